// Helpers of the catalog tests: entries, a small catalog written by the real writer, and resealing
// of a changed image.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/FileMd5.h"
#include "catalog/DbIo.h"
#include "catalog/NewDbIo.h"
#include "platform/Utf.h"
#include "select/Entry32.h"

namespace bueng::test {

inline DirEntry Root(const char* name = "C:\\") {
  DirEntry e;
  e.FillRoot(Utf8ToUtf16(name));
  return e;
}

inline DirEntry Item(const std::string& name, uint16_t depth, bool folder, uint64_t size = 0,
                     uint64_t mtime = 132000000000000000ull) {
  DiskEntry d;
  d.attributes = folder ? kEntryAttrDirectory : 0x20;
  d.creationTime = mtime - 1000;
  d.lastWriteTime = mtime;
  d.size = size;
  d.depth = depth;
  if (name.size() < kShortNameBytes) {
    std::memcpy(d.shortName, name.data(), name.size());
  } else {
    d.longNameLength = static_cast<uint16_t>(name.size() + 1);
  }
  DirEntry e;
  e.FillFromDisk(d, name);
  return e;
}

inline De Block(uint8_t seed, uint16_t set = 0, uint32_t chunk = 1, uint16_t size = 2048) {
  De b;
  b.md5.fill(seed);
  b.firstBytes = seed;
  b.size = size;
  b.archiveSet = set;
  b.chunk = chunk;
  return b;
}

inline std::array<uint8_t, 8> Key(uint8_t v) {
  std::array<uint8_t, 8> k;
  k.fill(v);
  return k;
}

// Writes the MD5 of all but the last 16 bytes over them.
inline void Reseal(std::vector<uint8_t>& image) {
  const Md5Digest d = Md5Of(image.data(), image.size() - 16);
  std::memcpy(image.data() + image.size() - 16, d.data(), 16);
}

inline CatalogCreateArgs Args(const std::u16string& path, uint64_t descriptor,
                              DbIo* previous = nullptr) {
  CatalogCreateArgs a;
  a.path = path;
  a.overwrite = true;
  a.setDescriptor = descriptor;
  a.backupTime = 133000000000000000ull + descriptor;
  a.previous = previous;
  a.machineId = 77;
  a.archiveKey = Key(static_cast<uint8_t>(descriptor));
  a.setName = u"Daily";
  return a;
}

// A catalog of the backup `descriptor` at `path`, written by the real writer: the root, a folder
// "Docs" and `files` empty files in it.
inline void WriteFolderCatalog(const std::u16string& path, uint64_t descriptor, int files) {
  CallContext ctx;
  NewDbIo w;
  ASSERT_EQ(w.Create(ctx, Args(path, descriptor)), 0u) << std::hex << ctx.GetCode();
  ASSERT_EQ(w.BeginEntry(ctx, Root(), {}), 0u);
  ASSERT_EQ(w.BeginEntry(ctx, Item("Docs", 1, true), {}), 0u);
  for (int i = 0; i < files; ++i)
    ASSERT_EQ(w.BeginEntry(ctx, Item("file" + std::to_string(i) + ".txt", 2, false, 0), {}), 0u);
  ASSERT_EQ(w.Close(ctx), 0u) << std::hex << ctx.GetCode();
}

}  // namespace bueng::test
