// The walk of a catalog through the host's selection that restores and purges share: every entry
// in catalog order, each decided once by the EntrySelection (so that entry numbers count as the
// host counted them), and a folder that the list names taking everything below it along. On top
// of it, the restore's walk: the files that a cut-off revision holds, each as that revision shows
// it (EntryHistory.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/CatalogEntryRecord.h"
#include "catalog/DbIo.h"
#include "catalog/EntrySelection.h"
#include "platform/PosixMetadata.h"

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
  // The entry's Linux metadata, read only when the walk keeps it (SelectionWalk::KeepPosix).
  std::optional<platform::PosixMetadata> posix;
};

class SelectionWalk {
 public:
  // `cutoffRevision` is the revision whose files NextSelectedEntry returns.
  SelectionWalk(DbIo& catalog, EntrySelection& selection, int cutoffRevision)
      : db_(catalog), selection_(selection), cutoff_(cutoffRevision) {}

  DbIo& Catalog() const { return db_; }
  EntrySelection& Selection() const { return selection_; }
  int Cutoff() const { return cutoff_; }

  // With the Linux metadata kept, the restore's walk reads entries with their item, selects
  // entries made without data (links, FIFOs) too, and gathers the selected folders that have an
  // item (their modes and times are given after their contents).
  void KeepPosix(bool keep) { keepPosix_ = keep; }
  bool KeepsPosix() const { return keepPosix_; }
  // A folder to be given its metadata after its contents (the walk's own, or one a list names).
  void AddPosixFolder(SelectedEntry folder);
  // A file with data below the gathered folders: whether it had begun by the cut-off.
  void NoteFileBelow(const std::u16string& path, bool begun);
  // The gathered folders that the cut-off revision holds, as browsing shows them: a folder whose
  // files all began after the cut-off did not exist then (a folder that never held a file is
  // held), and nothing below a folder not held is held.
  std::vector<SelectedEntry> HeldPosixFolders() const;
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
  bool keepPosix_ = false;
  struct GatheredFolder {
    SelectedEntry entry;
    std::u16string below;  // its path with a separator: what lies below it starts so
    bool holdsFiles = false;
    bool filesBegun = false;
    size_t parent = SIZE_MAX;  // the nearest gathered folder above it
  };
  std::vector<GatheredFolder> posixFolders_;
  std::vector<size_t> openFolders_;  // gathered folders above the walk's position, outermost first
  // Drops the open folders that `path` does not lie below.
  void CloseFoldersAbove(const std::u16string& path);
};

// Advances the catalog to the next selected entry: a file present at the cut-off revision, or a
// folder that the list names (from then on everything below it is selected too). A negative
// cut-off (a time before the first backup) selects nothing. Nothing more: 0x2000089C.
[[nodiscard]] uint32_t NextSelectedEntry(CallContext& ctx, SelectionWalk& walk,
                                         SelectedEntry& entry);

}  // namespace bueng
