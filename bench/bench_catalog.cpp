// The catalog at scale: writes 1,000,000 file entries with 4 block records each (in folders of
// 1000 files), then opens, verifies and iterates the catalog, reading every block record. Prints
// entries per second for both passes, the catalog's size and the peak resident set; compare with
// `dd if=CATALOG of=/dev/null bs=1M` and `dd if=/dev/zero of=X bs=1M count=SIZE conv=fsync`.
// Run: bench_catalog [entries] (default 1000000); the catalog is left in $TMPDIR for dd.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchMemory.h"
#include "base/CallContext.h"
#include "catalog/DbIo.h"
#include "catalog/NewDbIo.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::PeakRssKb;

bueng::DirEntry Entry(const std::string& name, uint16_t depth, bool folder, uint64_t size) {
  bueng::DiskEntry d;
  d.attributes = folder ? bueng::kEntryAttrDirectory : 0x20;
  d.lastWriteTime = 133000000000000000ull;
  d.size = size;
  d.depth = depth;
  std::memcpy(d.shortName, name.data(), std::min<size_t>(name.size(), 13));
  bueng::DirEntry e;
  e.FillFromDisk(d, {});
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bueng;
  const uint64_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir =
      std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "bueng-bench-catalog";
  std::filesystem::create_directories(dir);
  (void)platform::SetDriveRoot(u"B", dir.string().c_str());
  const std::u16string path = u"B:\\0000000000000001.VDB";

  CallContext ctx;
  auto t0 = Clock::now();
  {
    NewDbIo w;
    CatalogCreateArgs a;
    a.path = path;
    a.overwrite = true;
    a.setDescriptor = 1;
    a.archiveKey = std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
    if (w.Create(ctx, a)) return std::printf("create failed %08X\n", ctx.GetCode()), 1;
    if (w.BeginEntry(ctx, Entry("C:\\", 0, true, 0), {})) return 1;
    EntryStart s;
    s.blockCount = 4;
    s.changedNow = true;
    De b;
    b.size = 2048;
    for (uint64_t i = 0; i < files; ++i) {
      if (i % 1000 == 0 && w.BeginEntry(ctx, Entry("d" + std::to_string(i / 1000), 1, true, 0), {}))
        return 1;
      if (w.BeginEntry(ctx, Entry("f" + std::to_string(i % 1000) + ".dat", 2, false, 8192), s))
        return std::printf("begin failed %08X\n", ctx.GetCode()), 1;
      for (int k = 0; k < 4; ++k) {
        b.md5[0] = static_cast<uint8_t>(i);
        b.md5[1] = static_cast<uint8_t>(k);
        if (w.AddBlock(ctx, b)) return 1;
      }
    }
    if (w.Close(ctx)) return std::printf("close failed %08X\n", ctx.GetCode()), 1;
  }
  const double writeSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const long rssAfterWrite = PeakRssKb();
  const uint64_t bytes = std::filesystem::file_size(dir / "0000000000000001.VDB");

  t0 = Clock::now();
  uint64_t entries = 0, blocks = 0;
  {
    DbIo r;
    if (r.Open(ctx, path, {})) return std::printf("open failed %08X\n", ctx.GetCode()), 1;
    De b;
    while (r.NextEntry(ctx) == 0) {
      ++entries;
      while (r.NextBlock(ctx, b) == 0) ++blocks;
    }
    (void)r.Close(ctx);
  }
  const double readSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("catalog: %llu bytes (%.1f MiB), %llu entries, %llu block records\n",
              static_cast<unsigned long long>(bytes), bytes / 1048576.0,
              static_cast<unsigned long long>(entries), static_cast<unsigned long long>(blocks));
  std::printf("write (incl. seal, fsync, rename): %.2f s, %.0f file entries/s, %.1f MiB/s\n",
              writeSeconds, files / writeSeconds, bytes / 1048576.0 / writeSeconds);
  std::printf("open+verify+iterate: %.2f s, %.0f entries/s, %.1f MiB/s (file read twice)\n",
              readSeconds, entries / readSeconds, 2 * bytes / 1048576.0 / readSeconds);
  std::printf("peak RSS: %ld KiB after write, %ld KiB after read\n", rssAfterWrite, PeakRssKb());
  std::printf("catalog left at %s\n", (dir / "0000000000000001.VDB").c_str());
  return 0;
}
