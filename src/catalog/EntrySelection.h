// The one entry selection that a restore and a purge walk a catalog with. A caller may give
// entry numbers, 64-bit path keys (PathKey of the full path) and a sorted list selection, in any
// combination; when it gives none of them, every file with valid data is selected.
//
// Entry numbers count, from 0, the files with valid data and the folders that the list selection
// names, in catalog order. A list record ending in a backslash names a folder and everything
// below it; a folder entry is selected only through the list.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "catalog/ListFileIo.h"

namespace bueng {

class CallContext;
class DbIo;

// What the selection says of one catalog entry.
struct EntryChoice {
  bool selected = false;
  bool folder = false;                     // a folder that the list names
  size_t listItem = SelectionList::kNone;  // the list item that selected it, if any
  uint32_t number = UINT32_MAX;            // its entry number; UINT32_MAX: it takes none
};

class EntrySelection {
 public:
  // Empty spans and a null (or empty) list are not given. The list must outlive the selection.
  EntrySelection(std::span<const uint32_t> numbers, std::span<const uint64_t> keys,
                 SelectionList* list);

  // Whether nothing was given: every file with valid data is selected.
  bool Everything() const { return everything_; }

  // The decision for the catalog's current entry. The running number advances for every entry
  // that takes a number, so each entry of a walk is decided once, in order. A read failure of
  // the list is answered.
  [[nodiscard]] uint32_t Decide(CallContext& ctx, const DbIo& db, EntryChoice& choice);

  // Back to entry number 0 for a new walk.
  void Restart() { next_ = 0; }

 private:
  [[nodiscard]] uint32_t ListNames(CallContext& ctx, const DbIo& db, size_t& item);

  std::vector<uint32_t> numbers_;  // sorted
  std::vector<uint64_t> keys_;     // sorted
  SelectionList* list_ = nullptr;
  bool everything_ = true;
  uint32_t next_ = 0;
};

}  // namespace bueng
