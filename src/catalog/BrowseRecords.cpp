/*
 * Turns catalog entries into the BrowseEntry records handed to the host, and counts the files and
 * bytes each revision recorded. ReadBrowseEntry copies the reader's current record, then for a
 * file with valid data overwrites its size, times, attributes and state with what ReadEntryHistory
 * resolves at the cutoff. BrowseEntryOf builds the same record from a FileDetail of the folder
 * index. ListRevisions opens the catalog with OpenForBrowse, lists revision times newest first
 * and, when totals are wanted, walks every entry, with CountFile adding each file to slot 0 (the
 * newest revision) and each superseded version record to slot visible - 1 - revision.
 */
#include "catalog/BrowseRecords.h"

#include <algorithm>
#include <cstring>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/StrUtil.h"
#include "catalog/DbFormat.h"
#include "catalog/DbIo.h"

namespace bueng {

static constexpr const char kModule[] = "BrowseRecords";

std::u16string HostFolderPath(std::u16string_view folder) {
  std::u16string f(folder);
  // An empty folder stays empty instead of becoming a lone separator.
  if (!f.empty()) EnsureTrailingBackslash(f);
  return f;
}

uint32_t ReadBrowseEntry(CallContext& ctx, DbIo& db, int cutoff, bool withVersions,
                         BrowseEntry& entry, EntryHistory* history) {
  ctx.ClearError();
  // Resetting first keeps fields or versions from a previous call out of this entry.
  entry = BrowseEntry{};
  CatalogEntryFields& f = entry.fields;
  const DiskEntry& r = db.Record();
  f.name = db.Entry().Name();
  std::memcpy(f.shortName.data(), r.shortName, f.shortName.size());
  f.attributes = db.Attributes();
  f.creationTime = r.creationTime;
  f.lastAccessTime = r.lastAccessTime;
  f.lastWriteTime = r.lastWriteTime;
  f.size = db.Digest().bytes;
  f.digestReserved = db.Digest().reserved;
  f.md5 = db.Digest().md5;
  const auto vars = db.EntryVariableBytes();
  entry.variables.assign(vars.begin(), vars.end());
  f.variablesLength = static_cast<uint16_t>(entry.variables.size());
  entry.folderPath = HostFolderPath(db.FolderPath());
  entry.pathKey = PathKey(db.FullPath());
  entry.isFolder = db.IsFolder();
  // Folders and entries without valid data keep the raw record fields; no history is read for
  // them.
  if (entry.isFolder || !db.HasValidData()) return 0;
  EntryHistory h;
  // The newest state without a version list needs no version records beyond the resolution's.
  const bool newest = cutoff < 0 || static_cast<size_t>(cutoff) + 1 >= db.VisibleRevisionCount();
  // Passes -1 only when no version list is wanted and the cutoff shows the newest state; e.g. with
  // 5 visible revisions, cutoff 4 gives 4 + 1 >= 5, so -1 is passed. Otherwise the real cutoff is
  // passed.
  BU_TRY(ctx, ReadEntryHistory(ctx, db, !withVersions && newest ? -1 : cutoff, h));
  // Drops any versions the resolution read, so entry.versions and *history carry none unless they
  // were asked for.
  if (!withVersions) h.versions.clear();
  f.size = h.size;
  f.lastWriteTime = h.lastWriteTime;
  f.attributes = h.attributes;
  f.revisionTime = h.revisionTime;
  f.setDescriptor = h.descriptor;
  // The state follows the reader's deleted and beyond-limit flags, not presence at the cutoff.
  f.state = db.IsDeleted() || db.IsBeyondLimit() ? entryrec::kStateGone : entryrec::kStatePresent;
  entry.versions = std::move(h.versions);
  if (history) *history = std::move(h);
  return 0;
}

BrowseEntry BrowseEntryOf(const FileDetail& file, std::u16string_view folderPath) {
  BrowseEntry entry;
  CatalogEntryFields& f = entry.fields;
  f.name = file.name;
  std::memcpy(f.shortName.data(), file.shortName, f.shortName.size());
  f.attributes = file.history.attributes;
  f.creationTime = file.creationTime;
  f.lastAccessTime = file.lastAccessTime;
  f.lastWriteTime = file.history.lastWriteTime;
  f.size = file.history.size;
  f.revisionTime = file.history.revisionTime;
  f.setDescriptor = file.history.descriptor;
  f.state = file.gone ? entryrec::kStateGone : entryrec::kStatePresent;
  f.digestReserved = file.digest.reserved;
  f.md5 = file.digest.md5;
  entry.variables = file.entryVariables;
  f.variablesLength = static_cast<uint16_t>(entry.variables.size());
  // Unlike ReadBrowseEntry, no trailing backslash is added here.
  entry.folderPath = std::u16string(folderPath);
  entry.versions = file.history.versions;
  entry.pathKey = PathKey(file.fullPath);
  return entry;
}

namespace {

// What one file adds to the totals: the newest revision, then each superseded state.
uint32_t CountFile(CallContext& ctx, DbIo& db, uint32_t selection,
                   std::vector<RevisionTotals>& totals, size_t visible) {
  std::vector<VersionRecord> records;
  BU_TRY(ctx, ReadWholeHistory(ctx, db, records));
  const bool gone = db.IsDeleted() || db.IsBeyondLimit();
  const uint32_t bit = gone ? kCountGone : kCountPresent;
  // The newest slot counts the file only when `selection` has its kind's bit and at least one
  // revision was asked for.
  if ((selection & bit) != 0 && !totals.empty()) {
    uint64_t size = db.Digest().bytes;
    // A file beyond the chunk limit counts the size of its first data state, not the digest's;
    // with no data state the whole ListRevisions fails.
    if (db.IsBeyondLimit()) {
      auto it = std::find_if(records.begin(), records.end(), IsDataState);
      if (it == records.end())
        return BU_FAIL_TEXTS(ctx, code::kNoMoreVersions, db.FullPath().c_str());
      size = it->size;
    }
    totals[0].files += 1;
    totals[0].bytes += size;
  }
  for (const VersionRecord& v : records) {
    // Skips current states and revisions that map to slot 0 or past it: revision + 1 >= visible
    // means the newest revision or later.
    if (!IsSuperseded(v) || v.revision + 1u >= visible) continue;
    // E.g. with 5 visible revisions, revision 3 goes to slot 1 and revision 0 to slot 4.
    const size_t slot = visible - 1 - v.revision;
    if (slot >= totals.size()) continue;  // the caller asked for fewer revisions
    totals[slot].files += 1;
    totals[slot].bytes += v.size;
  }
  return 0;
}

}  // namespace

uint32_t ListRevisions(CallContext& ctx, uint32_t selection, std::u16string_view catalogPath,
                       int64_t chunkLimit, uint32_t count, bool withTotals, uint32_t& revisionCount,
                       std::vector<RevisionTotals>& revisions) {
  ctx.ClearError();
  revisionCount = 0;
  revisions.clear();
  DbIo db;
  BU_TRY(ctx, OpenForBrowse(ctx, db, catalogPath, chunkLimit));
  const size_t visible = db.VisibleRevisionCount();
  revisionCount = static_cast<uint32_t>(visible);
  // A count of 0 leaves no slots, so CountFile adds nothing anywhere.
  revisions.resize(std::min<size_t>(count, visible));
  for (size_t i = 0; i < revisions.size(); ++i)
    revisions[i].revisionTime = db.Revision(visible - 1 - i)->backupTime;
  uint32_t rc = 0;
  while (withTotals && rc == 0) {
    if (db.NextEntry(ctx) != 0) {
      // Reaching the catalog's end is the normal stop; its code is cleared so the call returns 0.
      if (ctx.GetCode() == code::kCatalogEnd)
        ctx.ClearError();
      else
        rc = BU_TRACE(ctx);
      break;
    }
    // Folders and entries without valid data add nothing to any revision.
    if (db.IsFolder() || !db.HasValidData()) continue;
    if (CountFile(ctx, db, selection, revisions, visible) != 0) rc = BU_TRACE(ctx);
  }
  // Closing reports into its own context so a close failure neither replaces ctx's error nor
  // changes the result.
  CallContext closing;
  (void)db.Close(closing);
  // On failure the totals are dropped, while revisionCount still holds the visible count.
  if (rc != 0) revisions.clear();
  return rc;
}

}  // namespace bueng
