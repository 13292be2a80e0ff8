#include "session/LocalRestore.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileRawIo.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "base/StrUtil.h"
#include "catalog/SetFolder.h"
#include "media/BuiltInMedia.h"
#include "media/LocalSessionLogs.h"
#include "media/MediaCalls.h"
#include "platform/AtomicFile.h"
#include "platform/PlatformFs.h"
#include "platform/WinError.h"
#include "restore/PosixRestore.h"
#include "restore/RestoreCommon.h"
#include "restore/RestorePath.h"
#include "settings/BuSettings.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "LocalRestore";

constexpr char16_t kSessionName[] = u"Local Restore";
// The copy is read and written this many bytes at a time.
constexpr size_t kCopyBufferBytes = size_t{1} << 20;
constexpr size_t kRelativeUnits = 1024;

std::u16string WithSeparator(std::u16string_view folder) {
  std::u16string out(folder);
  if (out.empty() || out.back() != u'\\') out.push_back(u'\\');
  return out;
}

// One file the walk chose, ready to be copied from the medium.
struct CopyJob {
  size_t slot = 0;  // its outcome in the result's file list
  SelectedEntry entry;
  std::u16string dest;  // the target as the host sees it
  RestoreTarget target;
  std::string key;  // the target's host path
};

// What copying one file came to. Workers fill it; the run's own thread reports it.
struct CopyDone {
  size_t slot = 0;
  std::string key;
  CallContext ctx;
  uint32_t rc = 0;
  const char16_t* logLine = nullptr;  // a session-log line with the target, or null
  uint32_t stampFailures = 0;
  std::string unsyncedRoot;  // set for a new file put in place without its own flush
  uint64_t bytes = 0;
  uint64_t linkGroup = 0;    // the file's hard-link group (Linux metadata), or 0
  uint32_t posixMissed = 0;  // what of the Linux metadata could not be given
  std::u16string dest;
};

// What each copying thread keeps from file to file.
struct CopyTools {
  platform::FolderCache folders;  // the folder of the last file written, kept open
  std::vector<uint8_t> buffer;    // the copy's data
};

// Copies one file from the medium beside its target, checks its digest as it is written, gives
// it the entry's times and attributes and puts it in place. Calls neither the host nor the logs.
void CopyFromMedium(const CopyJob& job, const std::u16string& mediaRoot, uint32_t overwrite,
                    CopyTools& tools, CopyDone& done) {
  const SelectedEntry& e = job.entry;
  const std::u16string& dest = job.dest;
  const RestoreTarget& target = job.target;
  CallContext& fileCtx = done.ctx;
  done.slot = job.slot;
  done.key = job.key;
  done.linkGroup = e.posix ? e.posix->linkGroup : 0;
  done.dest = dest;
  const auto fail = [&](const char16_t* line) {
    done.logLine = line;
    done.rc = fileCtx.GetCode();
  };
  std::u16string mediaPath;
  if (MediaPathFor(e.path, mediaPath) != 0) {
    (void)BU_FAIL_TEXTS(fileCtx, code::kPathNotFound, e.path);
    return fail(nullptr);
  }
  const std::u16string source = mediaRoot + mediaPath;
  // The copy is opened beneath the media root: whoever else writes the medium cannot make the
  // restore read through a link or block on a FIFO.
  // The medium keeps the newest version only: an older one asked for is not there.
  if (!e.newestVersion) {
    (void)BU_FAIL_TEXTS(fileCtx, code::kDigestMismatch, dest, source);
    return fail(u"Restored %s doesn't compare.");
  }
  platform::File copy;
  if (const uint32_t err = OpenMediumCopy(mediaRoot, e.path, copy)) {
    if (err == win::kFileNotFound || err == win::kPathNotFound)
      (void)BU_FAIL_TEXTS(fileCtx, code::kNotFound, source);
    else
      (void)BU_FAIL_TEXTS(fileCtx, err, source);
    return fail(nullptr);
  }
  FileSource data(std::move(copy));

  platform::Replacement out;
  platform::TargetState state;
  bool folderFailed = false;
  if (const uint32_t err = out.BeginBelow(target.hostRoot, target.relative, target.resolve, state,
                                          folderFailed, &tools.folders)) {
    (void)BU_FAIL_TEXTS(fileCtx, err, dest);
    return fail(folderFailed ? u"Directory creation failed %s." : u"File creation failed %s.");
  }
  if (state.exists && !state.regular && !state.link) {
    (void)BU_FAIL_TEXTS(fileCtx, win::kAccessDenied, dest);
    return fail(nullptr);
  }
  const bool raw = RestoresRawForm(e.disk.attributes);
  tools.buffer.resize(kCopyBufferBytes);
  if (state.exists && overwrite != 1) {
    // A file that already holds this version (a rerun of an interrupted restore) is restored.
    if (!raw && TargetHoldsVersion(out, state, e.record.size, e.digest.md5, tools.buffer)) {
      out.Abandon();
      return;
    }
    (void)BU_FAIL_TEXTS(fileCtx, code::kFileExists, dest);
    return fail(u"%s already exists.");
  }
  if (state.readOnly) {
    (void)BU_FAIL_TEXTS(fileCtx, win::kAccessDenied, dest);
    return fail(nullptr);
  }
  // A new file is flushed with all the others at the end of the run.
  if (!state.exists) out.DeferSync();
  Md5Digest digest{};
  uint32_t rawAttributes = 0;
  bool sourceFailed = false;
  if (const uint32_t err = WriteRestoredData(out, raw, data, tools.buffer, fileCtx, digest,
                                             rawAttributes, sourceFailed)) {
    out.Abandon();
    if (sourceFailed) (void)BU_FAIL_TEXTS(fileCtx, err, source);
    return fail(nullptr);
  }
  if (digest != e.digest.md5) {
    out.Abandon();
    (void)BU_FAIL_TEXTS(fileCtx, code::kDigestMismatch, dest, source);
    return fail(u"Restored %s doesn't compare.");
  }
  done.stampFailures = SetRestoredTimesAndAttributes(out, e.disk, raw, rawAttributes);
  if (e.posix) done.posixMissed = ApplyPosixToRestored(out, *e.posix);
  if (const uint32_t err = state.exists ? out.Commit() : out.CommitNew()) {
    (void)BU_FAIL_TEXTS(fileCtx, err == win::kFileExists ? code::kFileExists : err, dest);
    return fail(nullptr);
  }
  if (!state.exists) done.unsyncedRoot = target.hostRoot;
  done.bytes = e.digest.bytes;
}

// Copies files on one worker per core while the run's thread walks the catalog and talks to the
// host; with no worker to be had, each file is copied on the run's thread. At most kInFlight
// files are queued or being copied at once.
class CopyPool {
 public:
  static constexpr size_t kInFlight = 16;

  CopyPool(std::u16string mediaRoot, uint32_t overwrite)
      : mediaRoot_(std::move(mediaRoot)), overwrite_(overwrite) {}
  ~CopyPool() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  CopyPool(const CopyPool&) = delete;
  CopyPool& operator=(const CopyPool&) = delete;

  void Submit(CopyJob job) {
    std::unique_lock guard(lock_);
    if (!started_) Start();
    if (threads_.empty()) {
      guard.unlock();
      CopyDone done;
      CopyFromMedium(job, mediaRoot_, overwrite_, inlineTools_, done);
      guard.lock();
      done_.push_back(std::move(done));
      return;
    }
    room_.wait(guard, [this] { return queued_.size() + running_ < kInFlight; });
    queued_.push_back(std::move(job));
    work_.notify_one();
  }
  // The outcomes finished so far; with `all`, after every file submitted has finished.
  std::vector<CopyDone> Take(bool all) {
    std::unique_lock guard(lock_);
    if (all) finished_.wait(guard, [this] { return queued_.empty() && running_ == 0; });
    std::vector<CopyDone> out(std::make_move_iterator(done_.begin()),
                              std::make_move_iterator(done_.end()));
    done_.clear();
    return out;
  }

 private:
  void Start() {
    started_ = true;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  void Work() {
    CopyTools tools;
    std::unique_lock guard(lock_);
    for (;;) {
      work_.wait(guard, [this] { return stop_ || !queued_.empty(); });
      if (queued_.empty()) return;
      CopyJob job = std::move(queued_.front());
      queued_.pop_front();
      ++running_;
      guard.unlock();
      CopyDone done;
      CopyFromMedium(job, mediaRoot_, overwrite_, tools, done);
      guard.lock();
      --running_;
      done_.push_back(std::move(done));
      room_.notify_one();
      if (queued_.empty() && running_ == 0) finished_.notify_all();
    }
  }

  const std::u16string mediaRoot_;
  const uint32_t overwrite_;
  std::mutex lock_;
  std::condition_variable work_;      // workers: a file to copy, or stop
  std::condition_variable room_;      // the walk: room for one more file
  std::condition_variable finished_;  // the walk: every file submitted has finished
  std::deque<CopyJob> queued_;
  size_t running_ = 0;
  std::vector<CopyDone> done_;
  std::vector<std::thread> threads_;
  CopyTools inlineTools_;
  bool started_ = false;
  bool stop_ = false;
};

class LocalRestoreRun {
 public:
  LocalRestoreRun(LocalMediaHandler& media, const LocalRestoreRequest& r, LocalRestoreResult& res)
      : media_(media), r_(r), result_(res) {}

  uint32_t Run(CallContext& ctx);

 private:
  uint32_t Work(CallContext& ctx);
  uint32_t Walk(CallContext& ctx, DbIo& db);
  // The target of a file below the destination folder: its relative part.
  uint32_t RelativePart(CallContext& fileCtx, const SelectedEntry& e, std::u16string& relative);
  // Takes one file through the path gate into a copy job; its failure is in `fileCtx`.
  // kCancelled: the host stopped the run.
  uint32_t Prepare(CallContext& fileCtx, const SelectedEntry& e, CopyJob& job);
  // The path gate alone: the job's target and key for the entry.
  uint32_t Place(CallContext& fileCtx, const SelectedEntry& e, CopyJob& job);
  // Gives the selected folders their Linux metadata once the files below them are in place.
  void FinishPosixFolders(std::vector<SelectedEntry>& folders);
  // Reports a file that failed: logged and told to the host. kCancelled when the host stops.
  uint32_t Failed(const std::u16string& path, const CallContext& fileCtx);
  // Reports the files the pool finished (all of them with `all`). kCancelled when the host stops.
  uint32_t Report(CopyPool& pool, bool all);

  LocalMediaHandler& media_;
  const LocalRestoreRequest& r_;
  LocalRestoreResult& result_;
  std::u16string mediaRoot_;
  std::u16string destination_;
  // Targets that this run put in place: a later file never replaces one of them.
  std::unordered_set<std::string> restored_;
  // Targets handed to the pool and not reported yet.
  std::unordered_set<std::string> pending_;
  // Roots below which new files were put in place without their own flush.
  std::set<std::string> unsyncedRoots_;
  // Links, FIFOs, hard-link groups and folders when the Linux metadata is kept.
  PosixRestorePlan posix_;
};

uint32_t LocalRestoreRun::RelativePart(CallContext& fileCtx, const SelectedEntry& e,
                                       std::u16string& relative) {
  relative.clear();
  if (r_.keepRelative) {
    size_t from = std::u16string::npos;
    if (r_.list != nullptr && e.listItem != SelectionList::kNone) {
      std::u16string text;
      uint64_t value = 0;
      if (r_.list->ItemText(fileCtx, e.listItem, text, value)) {
        if (!text.empty() && text.back() == u'\\') text.pop_back();
        const size_t inner = text.find_last_of(u'\\');
        if (inner != std::u16string::npos && inner < e.path.size()) from = inner + 1;
      }
    } else {
      const size_t last = e.path.find_last_of(u'\\');
      if (last != std::u16string::npos) from = last + 1;
    }
    if (from != std::u16string::npos && from < e.path.size()) relative = e.path.substr(from);
    if (relative.empty()) {
      if (!fileCtx.Failed()) (void)BU_FAIL_TEXTS(fileCtx, win::kInvalidName, e.path);
      SessionLogText(u"Could not create destination for %s.", e.path);
      return fileCtx.GetCode();
    }
    return 0;
  }
  std::vector<char16_t> rel(kRelativeUnits);
  BU_TRY(fileCtx,
         MakeRelativeRestorePath(fileCtx, e.path.c_str(), nullptr, 0, rel.data(), rel.size()));
  relative = rel.data();
  return 0;
}

uint32_t LocalRestoreRun::Prepare(CallContext& fileCtx, const SelectedEntry& e, CopyJob& job) {
  SessionLogText(u"Restoring %s from %ls)", e.path, r_.mediaRoot);
  BU_TRY(fileCtx, Place(fileCtx, e, job));
  if (CurrentProgress().File(job.dest.c_str(), 0, 0) != 0)
    return BU_FAIL(fileCtx, code::kCancelled);
  job.entry = e;
  return 0;
}

uint32_t LocalRestoreRun::Place(CallContext& fileCtx, const SelectedEntry& e, CopyJob& job) {
  job.dest = e.path;
  // A stored path is refused unless it is an absolute path without empty, "." or ".."
  // components: it names both the target and the copy on the medium.
  if (!IsAbsoluteTarget(StripLongPathPrefix(e.path), false)) {
    SessionLogText(u"Could not create destination for %s.", e.path);
    return BU_FAIL_TEXTS(fileCtx, win::kInvalidName, e.path);
  }
  if (destination_.empty()) {
    BU_TRY(fileCtx, TargetAt(fileCtx, e.path, job.target));
  } else {
    std::u16string relative;
    BU_TRY(fileCtx, RelativePart(fileCtx, e, relative));
    job.dest = destination_ + relative;
    BU_TRY(fileCtx, TargetBelow(fileCtx, r_.destination, relative, job.target));
  }
  job.key = job.target.hostRoot + "/" + job.target.relative;
  return 0;
}

uint32_t LocalRestoreRun::Failed(const std::u16string& path, const CallContext& fileCtx) {
  SessionLogText(u"Could not restore %s.", path);
  if (CurrentProgress().FailedFile(path.c_str(), fileCtx, 0) != 0) return code::kCancelled;
  return 0;
}

uint32_t LocalRestoreRun::Report(CopyPool& pool, bool all) {
  uint32_t rc = 0;
  for (CopyDone& done : pool.Take(all)) {
    pending_.erase(done.key);
    LocalRestoreOutcome& outcome = result_.files[done.slot];
    outcome.code = done.rc;
    if (done.logLine) SessionLogText(done.logLine, done.dest);
    LogStampFailures(done.stampFailures, done.dest);
    LogPosixMisses(done.posixMissed, done.dest);
    posix_.Written(done.linkGroup, done.rc == 0);
    if (rc != 0) continue;  // the host stopped the run: what finished is recorded, not reported
    if (done.rc == 0) {
      ++result_.restored;
      result_.bytes += done.bytes;
      restored_.insert(done.key);
      if (!done.unsyncedRoot.empty()) unsyncedRoots_.insert(done.unsyncedRoot);
      // The bytes restored so far (the total is not known ahead).
      if (CurrentProgress().Transferring(result_.bytes, 0) != 0 ||
          CurrentProgress().CancelCheck() != 0)
        rc = code::kCancelled;
    } else {
      rc = Failed(outcome.path, done.ctx);
    }
  }
  return rc;
}

void LocalRestoreRun::FinishPosixFolders(std::vector<SelectedEntry>& folders) {
  for (const SelectedEntry& f : folders) {
    CallContext folderCtx;
    CopyJob job;
    if (Place(folderCtx, f, job) == 0) posix_.NoteFolder(job.target, *f.posix, job.dest);
  }
  posix_.FinishFolders();
}

uint32_t LocalRestoreRun::Walk(CallContext& ctx, DbIo& db) {
  EntrySelection selection(r_.numbers, r_.keys, r_.list);
  SelectionWalk walk(db, selection, RevisionIndexAt(db, r_.asOf));
  walk.KeepPosix(KeepPosixMetadataSetting());
  const bool unlimited = r_.count < 0 || selection.Everything();
  int64_t handled = 0;
  bool folderMode = false;
  CopyPool pool(mediaRoot_, r_.overwrite);
  const auto stop = [&]() {
    (void)Report(pool, true);
    return BU_FAIL(ctx, code::kCancelled);
  };
  while (unlimited || handled < r_.count || folderMode) {
    SelectedEntry e;
    if (NextSelectedEntry(ctx, walk, e) != 0) {
      if (ctx.GetCode() == code::kNoSuchItem && (unlimited || (folderMode && handled >= r_.count)))
        ctx.ClearError();
      break;
    }
    if (e.folder) {
      folderMode = true;
      if (e.posix) walk.AddPosixFolder(std::move(e));
      continue;
    }
    ++handled;
    const size_t slot = result_.files.size();
    result_.files.push_back({e.path, e.number, e.listItem, 0});
    CallContext fileCtx;
    CopyJob job;
    uint32_t rc = Prepare(fileCtx, e, job);
    if (rc == 0 && pending_.count(job.key) != 0) {
      // Two files of one target (a flattened restore): the first must be in place first.
      if (Report(pool, true) != 0) return stop();
    }
    if (rc == 0 && restored_.count(job.key) != 0) {
      SessionLogText(u"%s already exists.", job.dest);
      rc = BU_FAIL_TEXTS(fileCtx, code::kFileExists, job.dest);
    }
    if (rc == code::kCancelled) {
      result_.files[slot].code = rc;
      return stop();
    }
    if (rc != 0) {
      result_.files[slot].code = rc;
      if (Failed(e.path, fileCtx) != 0) return stop();
    } else {
      job.slot = slot;
      // Links and FIFOs are made here, and a later name of a hard-linked file is linked to the
      // first one once that is in place.
      if (e.posix && posix_.WaitsForGroup(*e.posix) && Report(pool, true) != 0) return stop();
      if (e.posix &&
          posix_.MakeInstead(fileCtx, *e.posix, job.target, job.dest, r_.overwrite == 1, rc)) {
        result_.files[slot].code = rc;
        if (rc == 0) {
          ++result_.restored;
          restored_.insert(job.key);
        } else if (Failed(e.path, fileCtx) != 0) {
          return stop();
        }
      } else {
        if (e.posix) posix_.Submitted(*e.posix, job.target);
        pending_.insert(job.key);
        pool.Submit(std::move(job));
      }
    }
    if (Report(pool, false) != 0) return stop();
  }
  if (Report(pool, true) != 0) return stop();
  std::vector<SelectedEntry> folders = walk.HeldPosixFolders();
  FinishPosixFolders(folders);
  return ctx.GetCode();
}

uint32_t LocalRestoreRun::Work(CallContext& ctx) {
  BU_TRY(ctx, DeriveDataDirectory(ctx, r_.mediaRoot.c_str(), r_.location.c_str()));
  std::u16string catalogPath;
  BU_TRY(ctx, FindNewestSetCatalog(ctx, DataDirectory(), r_.setName, catalogPath));
  if (!r_.destination.empty()) {
    if (!IsAbsoluteTarget(StripLongPathPrefix(r_.destination), true))
      return BU_FAIL_TEXTS(ctx, win::kInvalidName, r_.destination);
    destination_ = WithSeparator(r_.destination);
  }
  mediaRoot_ = WithSeparator(r_.mediaRoot);

  BU_TRY(ctx, CheckMediumCapacity(ctx, media_));
  const std::u16string base = WithSeparator(BaseFolder());
  const std::u16string dataFolder = WithSeparator(DataDirectory());
  BU_TRY(ctx, BeginMediumRead(ctx, media_, r_.mediaRoot, r_.setName.c_str(), base, dataFolder));

  {
    DbIo db;
    if (OpenCatalogChecked(ctx, db, catalogPath, -1) == 0) {
      (void)Walk(ctx, db);
      CallContext closing;
      (void)db.Close(closing);
    }
  }
  for (const std::string& root : unsyncedRoots_) {
    if (const uint32_t err = platform::SyncFileSystemOf(root)) {
      SessionLogText(u"Restored files below %hs could not be flushed to the device (%u).", root,
                     err);
      if (ctx.GetCode() == 0) (void)BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, root);
    }
  }
  EndMediumRead(ctx, media_, r_.mediaRoot);
  return ctx.GetCode();
}

uint32_t LocalRestoreRun::Run(CallContext& ctx) {
  ctx.ClearError();
  BU_TRY(ctx, BeginLocalLogs(ctx, kSessionName, 0));
  (void)Work(ctx);
  EndLocalLogs(ctx, kSessionName);
  return ctx.GetCode();
}

}  // namespace

uint32_t LocalRestore(CallContext& ctx, LocalMediaHandler& media,
                      const LocalRestoreRequest& request, LocalRestoreResult* result) {
  LocalRestoreResult own;
  LocalRestoreResult& out = result ? *result : own;
  out = LocalRestoreResult{};
  LocalRestoreRun run(media, request, out);
  return run.Run(ctx);
}

}  // namespace bueng
