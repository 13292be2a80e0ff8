// The catalogs of the benchmarks, written by the catalog writer: a root "C:\", folders "d0",
// "d1", ... of `perFolder` files each, and every file as the benchmark describes it.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/CallContext.h"
#include "catalog/DbIo.h"
#include "catalog/NewDbIo.h"
#include "select/Entry32.h"

namespace bench {

inline constexpr uint64_t kBenchTime = 133000000000000000ull;

// A file or folder entry with its name as the short name (up to 13 bytes).
inline bueng::DirEntry BenchEntry(const std::string& name, uint16_t depth, bool folder,
                                  uint64_t size, uint64_t lastWrite = kBenchTime) {
  bueng::DiskEntry d;
  d.attributes = folder ? bueng::kEntryAttrDirectory : 0x20;
  d.lastWriteTime = lastWrite;
  d.size = size;
  d.depth = depth;
  std::memcpy(d.shortName, name.data(), std::min<size_t>(name.size(), 13));
  bueng::DirEntry e;
  e.FillFromDisk(d, {});
  return e;
}

// One file of a benchmark catalog, filled in for each file by the benchmark. The block count of
// `start` is taken from `blocks`.
struct BenchFile {
  std::string name;
  uint64_t size = 0;
  uint64_t lastWrite = kBenchTime;
  bueng::EntryStart start;
  bueng::FileDigest digest;  // written when start.digest points at it
  std::vector<bueng::De> blocks;
};

struct BenchCatalog {
  std::u16string path;
  uint64_t descriptor = 1;
  uint64_t backupTime = 0;
  bueng::DbIo* previous = nullptr;
  std::u16string_view setName;
  uint64_t files = 0;
  uint64_t perFolder = 1000;
};

// Writes the catalog; `fill(i, file)` describes file i (its blocks cleared before each call).
// 0, or the writer's code (in ctx).
template <typename Fill>
uint32_t WriteBenchCatalog(bueng::CallContext& ctx, const BenchCatalog& c, Fill&& fill) {
  bueng::NewDbIo w;
  bueng::CatalogCreateArgs a;
  a.path = c.path;
  a.overwrite = true;
  a.setDescriptor = c.descriptor;
  a.backupTime = c.backupTime;
  a.previous = c.previous;
  a.setName = c.setName;
  a.archiveKey = std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
  if (w.Create(ctx, a) != 0 || w.BeginEntry(ctx, BenchEntry("C:\\", 0, true, 0), {}) != 0)
    return ctx.GetCode();
  BenchFile f;
  for (uint64_t i = 0; i < c.files; ++i) {
    if (i % c.perFolder == 0 &&
        w.BeginEntry(ctx, BenchEntry("d" + std::to_string(i / c.perFolder), 1, true, 0), {}) != 0)
      return ctx.GetCode();
    f.blocks.clear();
    fill(i, f);
    f.start.blockCount = static_cast<uint32_t>(f.blocks.size());
    if (w.BeginEntry(ctx, BenchEntry(f.name, 2, false, f.size, f.lastWrite), f.start) != 0)
      return ctx.GetCode();
    for (const bueng::De& b : f.blocks) {
      if (w.AddBlock(ctx, b) != 0) return ctx.GetCode();
    }
  }
  return w.Close(ctx) != 0 ? ctx.GetCode() : 0;
}

}  // namespace bench
