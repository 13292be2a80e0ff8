// The walk of a catalog through the host's selection that restores and purges share: every entry
// in catalog order, each decided once by the EntrySelection (so that entry numbers count as the
// host counted them), and a folder that the list names taking everything below it along. On top
// of it, the restore's walk: the files that a cut-off revision holds, each as that revision shows
// it (EntryHistory.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalog/CatalogEntryRecord.h"
#include "catalog/DbIo.h"
#include "catalog/EntrySelection.h"

namespace bueng {

class CallContext;

// One entry of the walk as the selection sees it.
struct WalkedEntry {
  EntryChoice choice;  // the selection's own decision
  // It lies below a folder that the list named earlier in the walk (and goes with it); that
  // folder's list item.
  bool below = false;
  size_t folderItem = SelectionList::kNone;
};

class SelectionWalk {
 public:
  // `cutoffRevision` is the revision whose files NextSelectedEntry returns.
  SelectionWalk(DbIo& catalog, EntrySelection& selection, int cutoffRevision)
      : db_(catalog), selection_(selection), cutoff_(cutoffRevision) {}

  DbIo& Catalog() const { return db_; }
  int Cutoff() const { return cutoff_; }
  // Back to the catalog's first entry and entry number 0, for another pass.
  [[nodiscard]] uint32_t Rewind(CallContext& ctx);
  // Advances the catalog to its next entry and decides it; at the catalog's end `more` turns
  // false (no error).
  [[nodiscard]] uint32_t Next(CallContext& ctx, bool& more, WalkedEntry& walked);

 private:
  DbIo& db_;
  EntrySelection& selection_;
  int cutoff_;
  std::u16string folderBelow_;  // entries below this folder ("...\") go with it
  size_t folderItem_ = SelectionList::kNone;
};

// One entry that the restore's walk returns.
struct SelectedEntry {
  CatalogEntryFields record;  // the entry as the cut-off revision shows it
  DiskEntry disk;             // the entry record as the catalog holds it
  std::u16string path;
  FileDigest digest;
  size_t listItem = SelectionList::kNone;  // the list item that selected it
  uint32_t number = UINT32_MAX;
  bool folder = false;  // a folder that the list names (attribute 0x10)
  // The state at the cut-off is the newest one, the version a medium keeps.
  bool newestVersion = true;
};

// Advances the catalog to the next selected entry: a file present at the cut-off revision, or a
// folder that the list names (from then on everything below it is selected too). A negative
// cut-off (a time before the first backup) selects nothing. Nothing more: 0x2000089C.
[[nodiscard]] uint32_t NextSelectedEntry(CallContext& ctx, SelectionWalk& walk,
                                         SelectedEntry& entry);

}  // namespace bueng
