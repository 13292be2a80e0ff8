/*
 * Reads a host catalog entry record into a HostEntry. It checks the layout version before the
 * pointer, then the folder path, the name and the full-path length, and copies the variables for
 * layouts 1 and 2. Each refusal records the invalid-argument code through BU_REQUIRE and can leave
 * out partly filled.
 */
#include "engine/HostEntryRecord.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "base/EngineCodes.h"
#include "base/StrUtil.h"
#include "engine/BuEngImp.h"

namespace bueng::engine {

static constexpr const char kModule[] = "HostEntryRecord";

namespace {

template <class T>
const T* HostPointer(uint64_t value) {
  // Turns a 64-bit field of the record into a pointer in this process; a zero field yields null.
  return reinterpret_cast<const T*>(static_cast<uintptr_t>(value));
}

}  // namespace

uint32_t ReadHostEntry(CallContext& ctx, const BuEngCatalogEntryRecord* entry,
                       uint32_t structVersion, HostEntry& out) {
  BU_REQUIRE(structVersion <= BUENG_MAX_STRUCT_VERSION, "structVersion");
  BU_REQUIRE(entry, "pEntry=NULL");
  out = HostEntry{};
  CatalogEntryFields& f = out.fields;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(entry),
                                       EntryRecordSize(structVersion));
  BU_REQUIRE(ReadEntryRecord(bytes, structVersion, f), "structVersion");

  BU_REQUIRE(f.folderPathLength != 0, "pEntry->folderPathLength");
  const char16_t* folder = HostPointer<char16_t>(f.folderPath);
  BU_REQUIRE(folder, "pEntry->folderPath=NULL");
  // The folder is read up to the smallest of the stated length, the capacity and 260 units,
  // stopping earlier at a terminator. Example: length 12 and capacity 8 read at most 8 units.
  const size_t limit = std::min<size_t>({f.folderPathLength, f.folderPathCapacity, BUENG_MAX_PATH});
  size_t units = 0;
  while (units < limit && folder[units] != 0) ++units;
  out.folder.assign(folder, units);
  BU_REQUIRE(StartsWithDriveRoot(out.folder.c_str()), "pEntry->folderPath");
  BU_REQUIRE(!f.name.empty(), "pEntry->name");
  out.fullPath = out.folder;
  EnsureTrailingBackslash(out.fullPath);
  out.fullPath += f.name;
  // With the joining backslash included, the full path must fit in 259 units plus a terminator.
  BU_REQUIRE(out.fullPath.size() < BUENG_MAX_PATH, "pEntry path too long");

  if (structVersion == 0) {
    f.digestReserved = 0;
    f.md5 = {};
  } else {
    BU_REQUIRE(f.variablesLength <= f.variablesCapacity, "pEntry->variablesLength");
    const uint8_t* data = HostPointer<uint8_t>(f.variables);
    // A null data pointer is accepted only with length 0, which assigns an empty vector.
    BU_REQUIRE(f.variablesLength == 0 || data, "pEntry->variables=NULL");
    out.variables.assign(data, data + f.variablesLength);
  }
  if (structVersion < 2) f.setDescriptor = 0;
  return 0;
}

}  // namespace bueng::engine
