// The host's catalog entry record (BuEngCatalogEntryRecord) read into the engine's own form: the
// record's fields as bytes of its layout (catalog/CatalogEntryRecord.h), and the texts and data
// that its pointers name, read only within the lengths and capacities the record gives.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "bueng/bueng.h"
#include "catalog/CatalogEntryRecord.h"

namespace bueng::engine {

struct HostEntry {
  CatalogEntryFields fields;       // as the layout holds them; outside it zero
  std::u16string folder;           // the folder path as given
  std::u16string fullPath;         // folder, one backslash, name
  std::vector<uint8_t> variables;  // the entry variables
};

// Reads an entry record of layout `structVersion` (at most 2) for a list file. Refused with
// 0x20000069: no record; a folder-path length of 0; no folder path, or one that does not begin
// with a drive letter, a colon and a backslash within min(length, capacity) units; an empty
// name; a full path of 260 units or more; for layouts 1 and 2, a variables length above the
// record's capacity or a length without data. Layout 0 carries no MD5, digest word or
// variables; layouts 0 and 1 no set descriptor: those are zero.
[[nodiscard]] uint32_t ReadHostEntry(CallContext& ctx, const BuEngCatalogEntryRecord* entry,
                                     uint32_t structVersion, HostEntry& out);

}  // namespace bueng::engine
