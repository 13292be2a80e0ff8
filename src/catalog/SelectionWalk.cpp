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
uint32_t StateAt(CallContext& ctx, DbIo& db, int cutoff, SelectedEntry& entry, bool& present) {
  EntryHistory history;
  BU_TRY(ctx, ReadEntryHistory(ctx, db, cutoff, history));
  present = history.presentAtCutoff;
  entry.newestVersion = history.newestAtCutoff;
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
  walk.PosixFolders().push_back(std::move(folder));
  return 0;
}

}  // namespace

uint32_t SelectionWalk::Rewind(CallContext& ctx) {
  selection_.Restart();
  folderBelow_.clear();
  BU_TRY(ctx, db_.Rewind(ctx));
  return 0;
}

uint32_t SelectionWalk::Next(CallContext& ctx, bool& more, WalkedEntry& walked) {
  more = true;
  walked = WalkedEntry{};
  if (db_.NextEntry(ctx) != 0) {
    if (ctx.GetCode() != code::kCatalogEnd) return BU_TRACE(ctx);
    ctx.ClearError();
    more = false;
    return 0;
  }
  BU_TRY(ctx, selection_.Decide(ctx, db_, walked.choice));
  const std::u16string& path = db_.FullPath();
  walked.below = !folderBelow_.empty() && path.size() > folderBelow_.size() &&
                 path.compare(0, folderBelow_.size(), folderBelow_) == 0;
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
    if (walk.KeepsPosix() && chosen) posix = CurrentPosixItem(db);
    if (db.IsFolder()) {
      if (posix) BU_TRY(ctx, NotePosixFolder(ctx, walk, std::move(posix)));
      continue;
    }
    if (!db.HasValidData() && !(posix && MadeWithoutData(*posix))) continue;
    if (!choice.selected && !walked.below) continue;
    entry = SelectedEntry{};
    FillRecord(db, entry);
    entry.posix = std::move(posix);
    bool present = true;
    BU_TRY(ctx, StateAt(ctx, db, walk.Cutoff(), entry, present));
    if (!present) continue;
    entry.number = choice.number;
    entry.listItem = choice.selected ? choice.listItem : walked.folderItem;
    if (walked.below && entry.listItem == SelectionList::kNone) entry.listItem = walked.folderItem;
    return 0;
  }
}

}  // namespace bueng
