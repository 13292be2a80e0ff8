/*
 * Carries out the two purges of a set kept on local media. LocalPurge locks the medium and runs a
 * PurgeSession. Its Work derives the data folder, opens the set's newest catalog and creates a new
 * catalog from it. It then drives PurgeWalk with MediaRemoval's check and remove steps, sweeps
 * emptied folders and saves the new catalog to the medium. Finish always runs afterwards and
 * undoes what the session flags say was begun. LocalPurgeSet sends every entry of the newest
 * catalog through the same MediaRemoval, then removes the set's catalogs. MediaRemoval::Prepare
 * must run before its check step is used, because the check reads the names Prepare gathers.
 */
#include "session/LocalPurge.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <vector>

#include "backup/PurgeWalk.h"
#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "base/StrUtil.h"
#include "catalog/DbIo.h"
#include "catalog/EntrySelection.h"
#include "catalog/NewDbIo.h"
#include "catalog/SetFolder.h"
#include "media/LocalSessionLogs.h"
#include "media/MediaCalls.h"
#include "platform/NameFold.h"
#include "platform/PlatformFs.h"
#include "platform/WinError.h"
#include "session/LocalSet.h"
#include "settings/BuSettings.h"

namespace bueng {

static constexpr const char kModule[] = "LocalPurge";

namespace {

constexpr char16_t kPurgeName[] = u"Local Purge";
constexpr char16_t kPurgeSetName[] = u"Local Purge Set";

// Depth is the count of backslashes, so "D:\a\b\" has depth 3 and sorts before "D:\a\" (depth 2).
size_t DepthOf(const std::u16string& path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), u'\\'));
}

// The files that the other sets of the data folder still name (their newest catalogs' files with
// valid data): a purge must not delete their copies from a medium the sets share.
uint32_t OtherSetsFiles(CallContext& ctx, const std::u16string& dataFolder,
                        const std::u16string& setName, std::unordered_set<std::u16string>& files) {
  // Cleared first, so the set holds only names from this call; after a failure partway through, it
  // holds the names gathered up to then.
  files.clear();
  std::vector<SetListing> sets;
  BU_TRY(ctx, ListSets(ctx, dataFolder, sets));
  for (const SetListing& set : sets) {
    // The set being purged is skipped, with names compared ignoring case.
    if (platform::NamesEqualIgnoreCase(set.setName, setName)) continue;
    std::u16string newest;
    BU_TRY(ctx, FindNewestSetCatalog(ctx, dataFolder, set.setName, newest));
    DbIo db;
    BU_TRY(ctx, OpenCatalogChecked(ctx, db, newest, -1));
    // The walk uses its own context, so reaching the end of the catalog stops the loop without
    // touching ctx. Only a code other than kCatalogEnd is copied into ctx.
    CallContext walking;
    while (db.NextEntry(walking) == 0) {
      if (!db.IsFolder() && db.HasValidData()) files.insert(db.FullPath());
    }
    // The catalog is closed before the walk's code is checked, so the failure return below does
    // not leave it open.
    CallContext closing;
    (void)db.Close(closing);
    if (walking.GetCode() != code::kCatalogEnd) {
      ctx = walking;
      return BU_TRACE(ctx);
    }
  }
  return 0;
}

// What a purge deletes from the medium, and the folders to offer again afterwards.
class MediaRemoval {
 public:
  // root_ only refers to mediaRoot, so that string must outlive this object.
  MediaRemoval(LocalMediaHandler& media, const std::u16string& mediaRoot)
      : media_(media), root_(mediaRoot) {}

  uint32_t Prepare(CallContext& ctx, const std::u16string& dataFolder,
                   const std::u16string& setName) {
    return OtherSetsFiles(ctx, dataFolder, setName, shared_);
  }

  // Empty paths and folder paths (trailing backslash) always pass. A file that another set still
  // names fails with kMediaFileShared before the walk deletes anything.
  PurgeStep CheckStep() {
    return [this](CallContext& ctx, const std::u16string& path, uint64_t, uint64_t) -> uint32_t {
      if (shared_.empty() || path.empty() || path.back() == u'\\' || !shared_.count(path)) return 0;
      SessionLogText(u"%s is kept for another set on this medium; nothing was purged.", path);
      return BU_FAIL_TEXTS(ctx, code::kMediaFileShared, path);
    };
  }

  // Each successful removal is counted, folders included. Example: "D:\a\b\" is recorded as a
  // purged folder, and its parents are noted from "D:\a\b", which adds "D:\a\" but not the folder
  // itself.
  PurgeStep RemoveStep() {
    return [this](CallContext& ctx, const std::u16string& path, uint64_t total,
                  uint64_t done) -> uint32_t {
      BU_TRY(ctx, RemoveFromMedia(ctx, media_, root_, path, total, done));
      ++removed_;
      if (!path.empty() && path.back() == u'\\') {
        purgedFolders_.insert(path);
        NoteParents(path.substr(0, path.size() - 1));
      } else {
        NoteParents(path);
      }
      return 0;
    };
  }

  // The purged folders and those that held removed files, deepest first: each goes when it is
  // empty. A purged folder that the handler cannot remove fails the purge; the others stay.
  uint32_t SweepFolders(CallContext& ctx) {
    // Parents come first, then any purged folder not already among them. The stable sort puts
    // deeper paths first, so a child is offered before its parent; equal depths keep their set
    // order.
    std::vector<std::u16string> folders(parents_.begin(), parents_.end());
    for (const auto& f : purgedFolders_) {
      if (!parents_.count(f)) folders.push_back(f);
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const auto& a, const auto& b) { return DepthOf(a) > DepthOf(b); });
    for (const std::u16string& folder : folders) {
      CallContext removing;
      // A parent that cannot be removed is skipped, since it may still hold files. Only a purged
      // folder's failure is copied into ctx.
      if (RemoveMediumCopy(removing, media_, root_, nullptr, folder.c_str()) == 0) continue;
      if (!purgedFolders_.count(folder)) continue;
      ctx = removing;
      return BU_TRACE(ctx);
    }
    return 0;
  }

  uint32_t removed() const { return removed_; }

 private:
  // The folders above `path` below its drive root, each with a trailing backslash.
  void NoteParents(std::u16string path) {
    for (;;) {
      const size_t slash = path.find_last_of(u'\\');
      if (slash == std::u16string::npos) return;
      path.resize(slash);
      if (path.find(u'\\') == std::u16string::npos) return;  // the drive root stays
      if (!parents_.insert(path + u'\\').second) return;
    }
  }

  LocalMediaHandler& media_;
  const std::u16string& root_;
  // Files named by other sets' newest catalogs; filled by Prepare.
  std::unordered_set<std::u16string> shared_;
  // Folders the walk purged; a failure to remove one of these fails the sweep.
  std::set<std::u16string> purgedFolders_;
  // Folders above removed entries; ordered sets keep the sweep's order stable.
  std::set<std::u16string> parents_;
  uint32_t removed_ = 0;
};

// Whether the previous catalog has an entry (it then stands at its first entry).
uint32_t HasEntries(CallContext& ctx, DbIo& db, bool& any) {
  any = false;
  BU_TRY(ctx, db.Rewind(ctx));
  if (db.NextEntry(ctx) == 0) {
    any = true;
    return 0;
  }
  if (ctx.GetCode() != code::kCatalogEnd) return BU_TRACE(ctx);
  ctx.ClearError();
  return 0;
}

std::u16string FolderOf(std::u16string_view path) {
  std::u16string folder(path);
  EnsureTrailingBackslash(folder);
  return folder;
}

// Work may stop at any step; Finish reads the flags below to decide what to close, abandon or
// delete.
class PurgeSession {
 public:
  PurgeSession(LocalMediaHandler& media, const LocalPurgeRequest& r, LocalPurgeResult& result)
      : media_(media), r_(r), result_(result), removal_(media, r.mediaRoot) {}

  uint32_t Work(CallContext& ctx);
  void Finish(CallContext& ctx);

 private:
  LocalMediaHandler& media_;
  const LocalPurgeRequest& r_;
  LocalPurgeResult& result_;
  MediaRemoval removal_;
  std::u16string dataFolder_;
  DbIo previous_;
  NewDbIo catalog_;
  // Set as soon as the new catalog exists, so that Finish deals with it after any later failure.
  bool created_ = false;
  // Set once PurgeWalk owns the closing of the new catalog; Finish then leaves that catalog alone.
  bool closed_ = false;
  bool begun_ = false;
  // A stop code PurgeWalk may leave without failing; Finish turns it into a failure only when ctx
  // holds no error.
  uint32_t softStop_ = 0;
};

uint32_t PurgeSession::Work(CallContext& ctx) {
  BU_TRY(ctx, DeriveDataDirectory(ctx, r_.mediaRoot.c_str(), r_.location.c_str()));
  dataFolder_ = FolderOf(DataDirectory());
  const uint64_t descriptor = UniqueSetTime(dataFolder_);
  result_.setDescriptor = descriptor;
  SessionLogText(u"SetDescriptor = %016I64X", descriptor);
  BU_TRY(ctx, ApplyLocalDefaults(ctx));
  // The host can cancel here, before any catalog is opened.
  if (CurrentProgress().CancelCheck() != 0) return BU_FAIL(ctx, code::kCancelled);
  StatusState(0, 0);

  std::u16string previousPath;
  BU_TRY(ctx, FindNewestSetCatalog(ctx, dataFolder_, r_.setName, previousPath));
  BU_TRY(ctx, OpenCatalogChecked(ctx, previous_, previousPath, -1));
  LocalCatalogArgs args;
  args.dataFolder = dataFolder_;
  args.setDescriptor = descriptor;
  args.previous = &previous_;
  args.setName = r_.setName;
  args.account = r_.account;
  BU_TRY(ctx, CreateLocalCatalog(ctx, args, catalog_, result_.catalogPath));
  created_ = true;
  bool any = false;
  BU_TRY(ctx, HasEntries(ctx, previous_, any));
  // With no entries there is nothing to purge. The new catalog stays open, and Finish closes it.
  if (!any) return 0;

  BU_TRY(ctx, BeginMediumBackup(ctx, media_, r_.mediaRoot, r_.setName, BaseFolder(), dataFolder_,
                                begun_));
  // Prepare runs before the walk so that the check step sees the other sets' files.
  BU_TRY(ctx, removal_.Prepare(ctx, dataFolder_, r_.setName));
  EntrySelection selection(r_.numbers, r_.keys, r_.list);
  PurgeWalkArgs walk;
  walk.selection = &selection;
  walk.mode = r_.mode;
  walk.previous = &previous_;
  walk.catalog = &catalog_;
  walk.check = removal_.CheckStep();
  // Wraps the removal step so that purgedBytes follows the walk's running total after each
  // successful removal.
  walk.remove = [&](CallContext& c, const std::u16string& path, uint64_t total, uint64_t done) {
    BU_TRY(c, removal_.RemoveStep()(c, path, total, done));
    result_.purgedBytes = done;
    return 0u;
  };
  closed_ = true;  // the walk ends the new catalog whatever happens
  BU_TRY(ctx, PurgeWalk(ctx, walk, softStop_));
  // The count includes the folders removed as well as the files.
  result_.purgedEntries = removal_.removed();
  BU_TRY(ctx, removal_.SweepFolders(ctx));
  SessionLogText(u"Saving new database");
  StatusState(2, 0);
  if (SaveCatalogToMedia(ctx, media_, result_.catalogPath, r_.mediaRoot) != 0) {
    SessionLogError(ctx, u"Error saving database file for local backup.");
    return BU_TRACE(ctx);
  }
  // Flush failures go to a throwaway context and never fail the purge.
  CallContext flushing;
  (void)FlushSessionLog(flushing);
  (void)FlushMainLog(flushing);
  return 0;
}

void PurgeSession::Finish(CallContext& ctx) {
  // The medium backup is ended first, before any catalog is closed or deleted.
  if (begun_) EndMediumBackup(ctx, media_, r_.mediaRoot);
  if (created_ && !closed_) {
    SessionLogText(u"Forcing close new database on early exit.");
    if (ctx.GetCode() != 0) {
      // After a failure the new catalog is abandoned, not closed, because its file is deleted
      // below.
      catalog_.Abandon();
    } else if (catalog_.Close(ctx) != 0) {
      (void)BU_TRACE(ctx);
    }
  }
  if (previous_.IsOpen()) {
    SessionLogText(u"Forcing close old database on early exit.");
    CallContext closing;
    (void)previous_.Close(closing);
  }
  // A soft stop fails the purge only when no other error is already set.
  if (ctx.GetCode() == 0 && softStop_ != 0) (void)BU_FAIL(ctx, softStop_);
  if (ctx.GetCode() != 0) {
    // The set keeps its previous catalog.
    if (created_ && !result_.catalogPath.empty()) (void)platform::DeleteFile(result_.catalogPath);
    result_.catalogPath.clear();
  } else if (created_ && CurrentSettings().removeTemporaryFiles != 0) {
    // With no backslash, npos + 1 wraps to 0, and the whole path is used as the name to keep.
    const size_t slash = result_.catalogPath.find_last_of(u'\\');
    CleanCatalogFolder(dataFolder_, std::u16string_view(result_.catalogPath).substr(slash + 1),
                       r_.setName);
    SessionLogText(u"Cleaning up temp files");
  }
  SessionLogText(u"End of Processing");
  // The summary is written with the final code, whether or not the purge succeeded.
  WriteLocalSummary(ctx.GetCode(), ctx, kPurgeName, result_.purgedEntries, 0);
}

}  // namespace

uint32_t RemoveFromMedia(CallContext& ctx, LocalMediaHandler& media,
                         const std::u16string& mediaRoot, const std::u16string& path,
                         uint64_t total, uint64_t done) {
  BU_TRY(ctx, RemoveMediumCopy(ctx, media, mediaRoot, nullptr, path.c_str()));
  // The reported progress never exceeds the total. For example, done 120 of total 100 shows 100; a
  // total of 0 passes done unchanged.
  const uint64_t shown = total == 0 ? done : std::min(done, total);
  if (CurrentProgress().Transferring(shown, total) != 0) return BU_FAIL(ctx, code::kCancelled);
  return 0;
}

// The result is reset before any check, so an early failure returns an empty result.
uint32_t LocalPurge(CallContext& ctx, LocalMediaHandler& media, const LocalPurgeRequest& request,
                    LocalPurgeResult& result) {
  ctx.ClearError();
  result = LocalPurgeResult{};
  if (!IsMediaRoot(request.mediaRoot))
    return BU_FAIL_TEXTS(ctx, code::kPathNotFound, request.mediaRoot);
  BU_TRY(ctx, BeginLocalLogs(ctx, kPurgeName));
  PurgeSession session(media, request, result);
  platform::MediumLock lock;
  // Work runs only when the lock is taken. Finish always runs, and a locking failure already set
  // in ctx steers it.
  if (LockMedium(ctx, request.mediaRoot, lock) == 0) (void)session.Work(ctx);
  session.Finish(ctx);
  EndLocalLogs(ctx, kPurgeName);
  return ctx.GetCode() != 0 ? BU_TRACE(ctx) : 0;
}

uint32_t LocalPurgeSet(CallContext& ctx, LocalMediaHandler& media, const std::u16string& mediaRoot,
                       const std::u16string& location, const std::u16string& setName) {
  ctx.ClearError();
  if (!IsMediaRoot(mediaRoot)) return BU_FAIL_TEXTS(ctx, code::kPathNotFound, mediaRoot);
  BU_TRY(ctx, BeginLocalLogs(ctx, kPurgeSetName));
  DbIo catalog;
  bool begun = false;
  std::u16string catalogPath;
  std::u16string dataFolder;
  platform::MediumLock lock;
  // Each failed step returns early. The code after the call closes the catalog and ends the medium
  // backup that this lambda may have left open.
  const auto work = [&]() -> uint32_t {
    BU_TRY(ctx, LockMedium(ctx, mediaRoot, lock));
    BU_TRY(ctx, DeriveDataDirectory(ctx, mediaRoot.c_str(), location.c_str()));
    dataFolder = FolderOf(DataDirectory());
    BU_TRY(ctx, FindNewestSetCatalog(ctx, dataFolder, setName, catalogPath));
    BU_TRY(ctx, OpenCatalogChecked(ctx, catalog, catalogPath, -1));
    bool any = false;
    BU_TRY(ctx, HasEntries(ctx, catalog, any));
    if (any) {
      BU_TRY(ctx,
             BeginMediumBackup(ctx, media, mediaRoot, setName, BaseFolder(), dataFolder, begun));
      MediaRemoval removal(media, mediaRoot);
      BU_TRY(ctx, removal.Prepare(ctx, dataFolder, setName));
      EntrySelection everything({}, {}, nullptr);
      PurgeWalkArgs walk;
      walk.selection = &everything;
      // The selection is built with no numbers, keys or list, so every entry of the catalog is
      // selected.
      walk.mode = purge::kDeletedBeyondLimit | purge::kSelected;
      walk.previous = &catalog;
      walk.check = removal.CheckStep();
      walk.remove = removal.RemoveStep();
      uint32_t softStop = 0;
      BU_TRY(ctx, PurgeWalk(ctx, walk, softStop));
      BU_TRY(ctx, removal.SweepFolders(ctx));
    }
    // Every file is gone: now the catalogs. The medium's catalog copy goes only when it is this
    // set's (another set sharing the medium may have written it last).
    const std::u16string copy = FolderOf(mediaRoot) + kMediaCatalogName;
    bool ours = true;
    {
      // The probe has its own context: if the copy cannot be opened, ours stays true and the set
      // purge does not fail.
      DbIo onMedium;
      CallContext probing;
      if (onMedium.OpenUnverified(probing, copy, std::nullopt, -1) == 0) {
        ours = platform::NamesEqualIgnoreCase(onMedium.SetName(), setName);
        (void)onMedium.Close(probing);
      }
    }
    if (ours) {
      BU_TRY(ctx, RemoveMediumCopy(ctx, media, mediaRoot, copy.c_str(), catalogPath.c_str()));
    }
    // The catalog is closed before the catalog folder is cleaned.
    if (catalog.IsOpen()) {
      CallContext closing;
      (void)catalog.Close(closing);
    }
    // A catalog left behind would name copies that are gone: the purge has not ended.
    uint32_t failure = 0;
    // No catalog file name is kept, so the cleaning covers all of this set's catalogs.
    CleanCatalogFolder(dataFolder, u"", setName, &failure);
    if (failure != 0) return BU_FAIL_TEXTS(ctx, failure, dataFolder);
    const std::u16string alternate = AlternateCatalogPath(catalogPath);
    const uint32_t err = platform::DeleteFile(alternate);
    // A missing alternate catalog counts as already deleted.
    if (err != 0 && err != win::kFileNotFound && err != win::kPathNotFound)
      return BU_FAIL_TEXTS(ctx, err, alternate);
    return 0;
  };
  (void)work();
  // Reached again only when the work lambda returned before closing the catalog.
  if (catalog.IsOpen()) {
    CallContext closing;
    (void)catalog.Close(closing);
  }
  if (begun) EndMediumBackup(ctx, media, mediaRoot);
  EndLocalLogs(ctx, kPurgeSetName);
  return ctx.GetCode() != 0 ? BU_TRACE(ctx) : 0;
}

}  // namespace bueng
