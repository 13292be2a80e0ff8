// Catalog changes of a set kept on local media: a new revision of the set's catalog written from
// entries that the host supplies, without touching the medium. Entries are added or replaced
// (their data is assumed to be on the medium already), removed, or only the catalog variables
// are replaced. The new catalog is made from the newest catalog of a set, which may be another
// set (a catalog copied to a new set name).
//
// Every supplied entry is checked before anything is written; a change that fails deletes its new
// catalog, so the set keeps its previous one. Runs under the engine lock.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/CallContext.h"
#include "catalog/CatalogEntryRecord.h"
#include "catalog/NewDbIo.h"

namespace bueng {

// One entry that the host supplies (read from its entry record).
struct SuppliedEntry {
  // Attributes, times, size and name; the medium's value in digestReserved and the whole-file
  // MD5.
  CatalogEntryFields fields;
  std::u16string fullPath;         // the entry's folder path joined with its name
  std::vector<uint8_t> variables;  // its entry variables in their stored form (may be empty)
};

enum class CatalogChange : uint32_t {
  kAddOrReplace = 1,  // supplied entries are added, or replace the entries of the same path
  kRemove = 2,        // entries of the supplied paths are left out
  kVariablesOnly = 3  // no entries: only the catalog variables change
};

struct ModifyCatalogRequest {
  std::u16string mediaRoot;
  std::u16string location;
  std::u16string setName;        // the set the new catalog belongs to
  std::u16string lookupSetName;  // whose newest catalog it is made from; empty: setName
  std::span<const SuppliedEntry> entries;
  // The new catalog variables; empty: the previous catalog's.
  std::span<const CatalogVariable> variables;
  uint32_t structVersion = 0;  // the layout the entries came in (at most 2)
  CatalogChange mode = CatalogChange::kAddOrReplace;
};

// Writes the new catalog; its path goes to `catalogPath` on success (else it is empty).
// 0x20000069: structVersion above 2, an unknown mode, or a supplied path that is no plain path
// (see CheckSuppliedPath); 0x2000006B: the media root is neither a drive nor a network path.
[[nodiscard]] uint32_t ModifyCatalog(CallContext& ctx, const ModifyCatalogRequest& request,
                                     std::u16string& catalogPath);

// Splits a supplied full path into its components: a drive ("C:") first, then at least one
// name. Refused with 0x20000069: no drive, an empty, "." or ".." component, a name with "/" or
// NUL, a name of more than 255 units, or 260 components or more.
[[nodiscard]] uint32_t CheckSuppliedPath(CallContext& ctx, std::u16string_view fullPath,
                                         std::vector<std::u16string>& components);

}  // namespace bueng
