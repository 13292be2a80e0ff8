/*
 * Walks a catalog entry by entry, decides each entry once through the EntrySelection, and tracks
 * the named folder whose subtree the walk is inside. NextSelectedEntry builds on Next: it returns
 * list-named folders and the files present at the cut-off. Each is filled from the catalog record
 * and then from the entry's history at the cut-off. With Linux metadata kept, it also gathers
 * folders into a tree held as posixFolders_ and openFolders_, marks them as files below them are
 * met, and HeldPosixFolders later filters them by the cut-off.
 */
#include "catalog/SelectionWalk.h"

#include "catalog/PosixItem.h"

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "catalog/EntryHistory.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "SelectionWalk";

std::u16string WithSeparator(std::u16string_view folder) {
  std::u16string out(folder);
  if (out.empty() || out.back() != u'\\') out.push_back(u'\\');
  return out;
}

// The state the catalog's history shows at revision `cutoff` (the one answer browsing gives
// too): its own attributes, last-write time and size, also in the image the restore stamps on
// the file, and whether the medium's copy (the newest version) holds it.
uint32_t StateAt(CallContext& ctx, DbIo& db, int cutoff, SelectedEntry& entry, bool& present,
                 bool* begun = nullptr) {
  EntryHistory history;
  BU_TRY(ctx, ReadEntryHistory(ctx, db, cutoff, history));
  present = history.presentAtCutoff;
  // NextSelectedEntry returns before reaching here when its cut-off is negative, so this cast only
  // sees non-negative values.
  if (begun) *begun = history.firstRevision <= static_cast<uint32_t>(cutoff);
  entry.newestVersion = history.newestAtCutoff;
  // Both copies take the cut-off's values, replacing what FillRecord read from the catalog record.
  entry.record.attributes = entry.disk.attributes = history.attributes;
  entry.record.lastWriteTime = entry.disk.lastWriteTime = history.lastWriteTime;
  entry.record.size = entry.disk.size = history.size;
  return 0;
}

void FillRecord(const DbIo& db, SelectedEntry& entry) {
  const DiskEntry& d = db.Record();
  entry.disk = d;
  CatalogEntryFields& f = entry.record;
  f = CatalogEntryFields{};
  f.attributes = d.attributes;
  f.creationTime = d.creationTime;
  f.lastAccessTime = d.lastAccessTime;
  f.lastWriteTime = d.lastWriteTime;
  f.size = d.size;
  for (size_t i = 0; i < f.shortName.size() && i < sizeof(d.shortName); ++i)
    f.shortName[i] = static_cast<uint8_t>(d.shortName[i]);
  f.name = std::u16string(db.Entry().Name());
  f.folderPathLength = static_cast<uint16_t>(db.FolderPath().size());
  f.md5 = db.Digest().md5;
  f.digestReserved = db.Digest().reserved;
  entry.path = db.FullPath();
  entry.digest = db.Digest();
}

// Keeps a selected folder with its Linux metadata, when the cut-off holds it.
uint32_t NotePosixFolder(CallContext& ctx, SelectionWalk& walk,
                         std::optional<platform::PosixMetadata> posix) {
  SelectedEntry folder;
  FillRecord(walk.Catalog(), folder);
  EntryHistory history;
  BU_TRY(ctx, ReadEntryHistory(ctx, walk.Catalog(), walk.Cutoff(), history));
  if (!history.presentAtCutoff) return 0;
  folder.folder = true;
  folder.posix = std::move(posix);
  walk.AddPosixFolder(std::move(folder));
  return 0;
}

}  // namespace

uint32_t SelectionWalk::Rewind(CallContext& ctx) {
  selection_.Restart();
  // Clearing the remembered folder keeps the first entries of a new pass from counting as below a
  // folder from the old pass.
  folderBelow_.clear();
  BU_TRY(ctx, db_.Rewind(ctx));
  return 0;
}

uint32_t SelectionWalk::Next(CallContext& ctx, bool& more, WalkedEntry& walked) {
  more = true;
  walked = WalkedEntry{};
  if (db_.NextEntry(ctx) != 0) {
    // Only the catalog's end turns into more = false; any other failure is passed up.
    if (ctx.GetCode() != code::kCatalogEnd) return BU_TRACE(ctx);
    ctx.ClearError();
    more = false;
    return 0;
  }
  BU_TRY(ctx, selection_.Decide(ctx, db_, walked.choice));
  const std::u16string& path = db_.FullPath();
  // Example: with folderBelow_ "C:\A\", the path "C:\A\b.txt" lies below it but "C:\AB" does not,
  // because the prefix includes the separator.
  walked.below = !folderBelow_.empty() && path.size() > folderBelow_.size() &&
                 path.compare(0, folderBelow_.size(), folderBelow_) == 0;
  // A folder named inside an already named folder does not replace it; only leaving the subtree
  // lets a new folder take over.
  if (!walked.below) {
    folderBelow_.clear();
    if (walked.choice.folder) {
      folderBelow_ = WithSeparator(path);
      folderItem_ = walked.choice.listItem;
    }
  }
  walked.folderItem = folderItem_;
  return 0;
}

void SelectionWalk::CloseFoldersAbove(const std::u16string& path) {
  while (!openFolders_.empty()) {
    const std::u16string& below = posixFolders_[openFolders_.back()].below;
    // The check starts at the innermost folder: the first open folder that holds path stops the
    // popping, since the folders outside it hold path too.
    if (path.size() > below.size() && path.compare(0, below.size(), below) == 0) break;
    openFolders_.pop_back();
  }
}

void SelectionWalk::AddPosixFolder(SelectedEntry folder) {
  GatheredFolder g;
  g.below = folder.path;
  if (g.below.empty() || g.below.back() != u'\\') g.below.push_back(u'\\');
  CloseFoldersAbove(folder.path);
  // After closing, the innermost remaining open folder becomes the parent; a folder with none
  // keeps SIZE_MAX.
  if (!openFolders_.empty()) g.parent = openFolders_.back();
  g.entry = std::move(folder);
  posixFolders_.push_back(std::move(g));
  openFolders_.push_back(posixFolders_.size() - 1);
}

void SelectionWalk::NoteFileBelow(const std::u16string& path, bool begun) {
  CloseFoldersAbove(path);
  // Every open folder is an ancestor of path, so each one learns of the file, and a single begun
  // file keeps filesBegun true.
  for (size_t i : openFolders_) {
    posixFolders_[i].holdsFiles = true;
    posixFolders_[i].filesBegun = posixFolders_[i].filesBegun || begun;
  }
}

std::vector<SelectedEntry> SelectionWalk::HeldPosixFolders() const {
  std::vector<bool> held(posixFolders_.size());
  std::vector<SelectedEntry> out;
  for (size_t i = 0; i < posixFolders_.size(); ++i) {
    const GatheredFolder& g = posixFolders_[i];
    // A parent is added before its children, so held[g.parent] is already set. A folder whose only
    // files began after the cut-off is not held, and neither is anything gathered below it.
    held[i] = (!g.holdsFiles || g.filesBegun) && (g.parent == SIZE_MAX || held[g.parent]);
    if (held[i]) out.push_back(g.entry);
  }
  return out;
}

uint32_t NextSelectedEntry(CallContext& ctx, SelectionWalk& walk, SelectedEntry& entry) {
  ctx.ClearError();
  if (walk.Cutoff() < 0) return BU_FAIL(ctx, code::kNoSuchItem);
  DbIo& db = walk.Catalog();
  for (;;) {
    bool more = false;
    WalkedEntry walked;
    BU_TRY(ctx, walk.Next(ctx, more, walked));
    if (!more) return BU_FAIL(ctx, code::kNoSuchItem);
    const EntryChoice& choice = walked.choice;
    if (choice.folder) {
      // A folder named inside an already named folder goes along with that folder and is not
      // returned on its own.
      if (walked.below) continue;
      entry = SelectedEntry{};
      FillRecord(db, entry);
      if (walk.KeepsPosix()) entry.posix = CurrentPosixItem(db);
      entry.folder = true;
      entry.listItem = choice.listItem;
      entry.number = choice.number;
      return 0;
    }
    // A folder is chosen with everything below it (a whole restore, or a listed folder).
    const bool chosen =
        choice.selected || walked.below || (db.IsFolder() && walk.Selection().Everything());
    std::optional<platform::PosixMetadata> posix;
    // The item is read only for entries that go with the restore, so only such folders get
    // gathered.
    if (walk.KeepsPosix() && chosen) posix = CurrentPosixItem(db);
    if (db.IsFolder()) {
      if (posix) BU_TRY(ctx, NotePosixFolder(ctx, walk, std::move(posix)));
      continue;
    }
    // Entries without valid data are skipped, except those made from their item alone, such as
    // links and FIFOs.
    if (!db.HasValidData() && !(posix && MadeWithoutData(*posix))) continue;
    if (!choice.selected && !walked.below) continue;
    entry = SelectedEntry{};
    FillRecord(db, entry);
    entry.posix = std::move(posix);
    bool present = true;
    bool begun = true;
    BU_TRY(ctx, StateAt(ctx, db, walk.Cutoff(), entry, present, &begun));
    // This is noted before the presence check, so a file removed by the cut-off but begun before
    // it still keeps its folders held.
    if (walk.KeepsPosix() && db.HasValidData()) walk.NoteFileBelow(entry.path, begun);
    if (!present) continue;
    entry.number = choice.number;
    entry.listItem = choice.selected ? choice.listItem : walked.folderItem;
    // A selected entry inside a named folder whose own list item is none takes that folder's item.
    if (walked.below && entry.listItem == SelectionList::kNone) entry.listItem = walked.folderItem;
    return 0;
  }
}

}  // namespace bueng
