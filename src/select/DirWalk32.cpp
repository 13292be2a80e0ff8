#include "select/DirWalk32.h"

#include <atomic>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "platform/PlatformFs.h"
#include "platform/SearchAhead.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"

namespace bueng {

static constexpr const char kModule[] = "DirWalk32";

namespace {

constexpr char16_t kTooLong[] = u"Unable to process backup because a path is too long:  %s%s";

// The state of one drive walk, owned by the WalkDrive call: a walk started from one of another
// walk's callbacks has its own. The entry array is shared by every level of the walk: a folder's
// files are stored from index 0 and handed to FileFound before any subfolder is entered, so a
// descent may reuse the array. Each folder is searched once; the subfolders that still wait for
// their turn are kept by their level, so memory grows with the depth and the widest folder, never
// with the tree.
struct Walker {
  std::vector<DirEntry> entries;
  const FolderEnteredFn* folderEntered = nullptr;
  const FileFoundFn* fileFound = nullptr;
  const FilesListedFn* filesListed = nullptr;
  const FolderFilterFn* folderFilter = nullptr;
  platform::DirSearch search;
  platform::FindData found;
  platform::SearchAhead* ahead = nullptr;  // searches announced subfolders meanwhile
};

// The entry array's size at the end of the last finished walk (diagnostics only).
std::atomic<size_t> gLastEntryCapacity{0};

// Writes the path-too-long line to both logs.
void LogTooLong(CallContext& ctx, const std::u16string& folder, std::u16string_view name) {
  SessionLogError(ctx, kTooLong, folder, name);
  LogText(kTooLong, folder, name);
}

// Whether the caller walks (or selects) `path`, a folder's path or a file's: its folder filter,
// asked as for a folder, passes it. What the caller would pass over is left out without a report:
// a backup of one named file never reports its neighbours.
bool Wanted(const Walker& w, const std::u16string& path) {
  return !*w.folderFilter || (*w.folderFilter)(path.back() == u'\\' ? path : path + u'\\');
}

// Logs what the search matched but could not report. A name that is no engine name is a file the
// user may expect to be protected: it also goes to FailedFile.
void ReportSkipped(const Walker& w, const std::vector<platform::SkippedEntry>& skipped,
                   const std::u16string& folder) {
  for (const platform::SkippedEntry& s : skipped) {
    if (s.reason == platform::SkippedEntry::kBadName) {
      if (!Wanted(w, folder + s.name)) continue;
      CallContext err;
      const uint32_t why = s.name.find(u'\\') != std::u16string::npos ? win::kInvalidName
                                                                      : win::kNoUnicodeTranslation;
      (void)err.SetError(kModule, __LINE__, why);
      err.SetText(1, s.hostPath.c_str());
      SessionLogError(err, u"Skipping a name that is not a valid path: %hs", s.hostPath);
      LogText(u"Skipping a name that is not a valid path: %hs", s.hostPath);
      const std::u16string path = folder + s.name;
      (void)CurrentWalkProgress().FailedFile(path.c_str(), err, 0);
    } else if (s.reason == platform::SkippedEntry::kBrokenLink) {
      SessionLogText(u"Skipping a symbolic link whose target is missing: %s%s", folder, s.name);
    } else {
      SessionLogText(u"Skipping a special file (socket, FIFO or device): %s%s", folder, s.name);
    }
  }
}

// Reports a folder or file that the walk leaves out to the host as a failed file: nothing a
// user may expect to be protected is passed over silently. A folder is named without its
// trailing backslash (a drive root keeps it).
void ReportLeftOut(std::u16string path, const CallContext& why) {
  if (path.size() > 3 && path.back() == u'\\') path.pop_back();
  (void)CurrentWalkProgress().FailedFile(path.c_str(), why, 0);
}

// A folder whose search could not be started: gone since it was listed (nothing to protect any
// more), else refused, unreadable or replaced, which is written to both logs and reported.
void ReportUnsearched(const std::u16string& path, uint32_t started) {
  if (started == win::kFileNotFound || started == win::kPathNotFound) return;
  CallContext why;
  (void)why.SetError(kModule, __LINE__, started);
  why.SetText(1, path.c_str());
  if (started == win::kFileInvalid) {
    SessionLogText(u"Skipping a folder that was replaced after it was listed: %s", path);
    LogText(u"Skipping a folder that was replaced after it was listed: %s", path);
  } else {
    SessionLogError(why, u"Skipping a folder that cannot be read: %s", path);
    LogText(u"Skipping a folder that cannot be read: %s", path);
  }
  ReportLeftOut(path, why);
}

uint32_t WalkFolder(CallContext& ctx, Walker& w, DirEntry& folderEntry, uint16_t depth,
                    std::u16string& path) {
  if (depth > 0) {
    path.append(folderEntry.Name());
    path.push_back(u'\\');
  }
  const size_t pathLength = path.size();

  if (*w.folderFilter && !(*w.folderFilter)(path)) return ctx.GetCode();
  if (*w.folderEntered && (*w.folderEntered)(ctx, folderEntry, path) != 0) return ctx.GetCode();

  const uint16_t childDepth = static_cast<uint16_t>(depth + 1);
  // One search of the folder yields its files and its subfolders, both in name order.
  std::vector<platform::FindData> subfolders;
  size_t fileCount = 0;
  (void)BU_FAIL(ctx, code::kSearchFailed);  // pending until the search has run
  // Below the root the folder must still be the one its parent's search listed: one replaced
  // meanwhile (by a link or another folder) is not searched, so the walk never leaves the tree.
  const platform::EntryIdentity listed = folderEntry.identity;
  const uint32_t started = w.ahead->Start(w.search, path + u"*.*", depth > 0 ? &listed : nullptr);
  if (started != 0) ReportUnsearched(path, started);
  if (started == 0) {
    ReportSkipped(w, w.search.skipped(), path);
    for (;;) {
      const uint32_t err = w.search.Next(w.found);
      if (err == win::kNoMoreFiles) break;
      if (err != 0) {
        w.search.Close();
        return BU_FAIL(ctx, code::kSearchFailed);
      }
      if (w.found.attributes & platform::kAttrDirectory) {
        if (w.found.attributes & platform::kAttrReparsePoint) continue;
        subfolders.push_back(std::move(w.found));
        continue;
      }
      if (pathLength + w.found.name.size() + 1 > kWalkPathUnits) {
        (void)BU_FAIL(ctx, code::kPathTooLong);
        LogTooLong(ctx, path, w.found.name);
        if (Wanted(w, path + w.found.name)) ReportLeftOut(path + w.found.name, ctx);
        continue;
      }
      if (fileCount == w.entries.size()) w.entries.resize(w.entries.size() + kWalkGrowth);
      w.entries[fileCount++].FillFromSearch(w.found, childDepth);
    }
    w.search.Close();
  }
  ctx.ClearError();

  if (*w.filesListed && fileCount > 0) (*w.filesListed)(path, w.entries.data(), fileCount);
  if (*w.fileFound) {
    for (size_t i = 0; i < fileCount; ++i) {
      if ((*w.fileFound)(ctx, w.entries[i], path) != 0) return ctx.GetCode();
    }
  }

  // The subfolders are searched ahead while this walk descends into the first of them.
  std::vector<platform::SearchAhead::Announced> announced;
  for (const platform::FindData& sub : subfolders) {
    if (pathLength + sub.name.size() + 5 <= kWalkPathUnits) {
      announced.push_back({path + sub.name + u"\\*.*", sub.identity});
    }
  }
  w.ahead->Hint(announced);

  DirEntry child;
  for (const platform::FindData& sub : subfolders) {
    // Room for the backslash, "*.*" and the terminator of the next level's search pattern.
    if (pathLength + sub.name.size() + 5 > kWalkPathUnits) {
      // Left out with everything below it, unless the caller would not have walked it anyway.
      const std::u16string full = path + sub.name + u"\\";
      if (!Wanted(w, full)) continue;
      (void)BU_FAIL(ctx, code::kPathTooLong);
      LogTooLong(ctx, path, sub.name);
      ReportLeftOut(full, ctx);
      ctx.ClearError();
      continue;
    }
    child.FillFromSearch(sub, childDepth);
    const uint32_t result = WalkFolder(ctx, w, child, childDepth, path);
    path.resize(pathLength);
    if (result != 0) return result;
  }
  // Subfolders the folder filter passed over were searched ahead for nothing.
  w.ahead->Forget(announced);
  ctx.ClearError();
  return 0;
}

}  // namespace

uint32_t WalkDrive(CallContext& ctx, char16_t drive, const FolderEnteredFn& folderEntered,
                   const FileFoundFn& fileFound, const FolderFilterFn& folderFilter,
                   const FilesListedFn& filesListed, bool keepPosixMetadata) {
  ctx.ClearError();
  Walker w;
  w.folderEntered = &folderEntered;
  w.fileFound = &fileFound;
  w.filesListed = &filesListed;
  w.folderFilter = &folderFilter;
  w.entries.resize(kWalkInitialEntries);
  SessionLogText(u"%d Initial Dirwalk Entries", static_cast<int32_t>(w.entries.size()));

  std::u16string path;
  path.reserve(300);
  path.push_back(platform::UpperDriveLetter(drive));
  path.append(u":\\");
  DirEntry root;
  root.FillRoot(path);
  w.search.KeepPosixMetadata(keepPosixMetadata);
  platform::SearchAhead ahead(keepPosixMetadata);
  w.ahead = &ahead;
  const uint32_t result = WalkFolder(ctx, w, root, 0, path);
  w.ahead = nullptr;
  gLastEntryCapacity.store(w.entries.size(), std::memory_order_relaxed);
  BU_TRY(ctx, result);
  return ctx.GetCode();
}

size_t WalkEntryCapacity() {
  return gLastEntryCapacity.load(std::memory_order_relaxed);
}

}  // namespace bueng
