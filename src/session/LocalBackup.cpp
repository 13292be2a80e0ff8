#include "session/LocalBackup.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "backup/BackupMain.h"
#include "backup/BackupRound.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "base/StrUtil.h"
#include "catalog/DbFormat.h"
#include "catalog/DbIo.h"
#include "catalog/ListFileIo.h"
#include "catalog/SetFolder.h"
#include "platform/AtomicFile.h"
#include "platform/NameFold.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "select/InclExcl.h"
#include "settings/BuSettings.h"

namespace bueng {

static constexpr const char kModule[] = "LocalBackup";

namespace {

constexpr char16_t kSessionName[] = u"Local Backup";

std::u16string WithSeparator(std::u16string_view folder) {
  std::u16string out(folder);
  EnsureTrailingBackslash(out);
  return out;
}

std::u16string NameOf(std::u16string_view path) {
  const size_t slash = path.find_last_of(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// Opens a catalog with its seal checked and reads its own file name, the name of its set and the
// digest its seal holds.
uint32_t SealedCatalogNames(CallContext& ctx, const std::u16string& path, std::u16string& ownName,
                            std::u16string& setName, Md5Digest& sealed) {
  DbIo db;
  if (db.Open(ctx, path, DbOpenOptions{}, &sealed) == 0) {
    setName = db.SetName();
    (void)db.OwnName(ctx, ownName);
  }
  CallContext closing;
  (void)db.Close(closing);
  if (ctx.GetCode() != 0) return BU_TRACE(ctx);
  return 0;
}

// The medium's catalog copy, read through the handler and made ready to take its own name in the
// data folder. The handler writes into a file of ours under a unique name (made by the
// replacement helper: created exclusively, never through a link, 0600); its bytes are copied into
// a replacement of the catalog's own name, and that replacement is checked (its seal holds, it
// names itself as a catalog file) before Install renames it into place. Until then the data
// folder is unchanged, and a copy abandoned leaves no file behind.
class MediumCopy {
 public:
  // Reads the copy (between the handler's BeginRead and EndRead). A failure of the handler goes
  // to the host (FailedLmeFile) when `report`.
  uint32_t Stage(CallContext& ctx, LocalMediaHandler& media, const std::u16string& mediaRoot,
                 const std::u16string& dataFolder, bool report);
  // Whether the handler gave the copy (which may still have failed its checks).
  bool read() const { return read_; }
  const std::u16string& ownName() const { return ownName_; }
  const std::u16string& setName() const { return setName_; }
  const std::u16string& path() const { return target_; }
  // Renames the checked copy into place: over a file of its name when `replace`, else only while
  // no file stands there.
  uint32_t Install(CallContext& ctx, bool replace);

 private:
  uint32_t CopyInto(CallContext& ctx, const std::u16string& from, const Md5Digest& sealed);

  platform::Replacement landing_;
  platform::Replacement install_;
  bool read_ = false;
  std::u16string ownName_;
  std::u16string setName_;
  std::u16string target_;
};

uint32_t MediumCopy::Stage(CallContext& ctx, LocalMediaHandler& media,
                           const std::u16string& mediaRoot, const std::u16string& dataFolder,
                           bool report) {
  const std::u16string source = WithSeparator(mediaRoot) + kMediaCatalogName;
  uint32_t outCode = 0;
  if (media.PrepareRead(mediaRoot.c_str(), outCode) != 0)
    return BU_FAIL(ctx, MediaFailureCode(outCode));
  const std::u16string landingName = dataFolder + kFetchTemporaryName;
  BU_TRY(ctx, CreateDirectoryPath(ctx, landingName.c_str()));
  std::string host;
  std::u16string landed;
  if (const uint32_t err = platform::EngineToHost(landingName, host))
    return BU_FAIL_TEXTS(ctx, err, landingName);
  if (const uint32_t err = landing_.Begin(host, platform::ReplaceMode::kOwnerOnly))
    return BU_FAIL_TEXTS(ctx, err, landingName);
  if (const uint32_t err = platform::HostToEngine(landing_.temporaryPath(), landed))
    return BU_FAIL_TEXTS(ctx, err, landingName);
  // The handler opens the file itself, and an open held here would refuse it.
  (void)landing_.file().Close();
  MediaFileRecord record;
  record.path = source.c_str();
  BU_TRY(ctx, RestoreFromMedia(ctx, media, mediaRoot, landed, source, record, report));
  read_ = true;
  // The copy must be a sound catalog that names itself as a catalog file before it may take a
  // name in the data folder.
  Md5Digest sealed{};
  BU_TRY(ctx, SealedCatalogNames(ctx, landed, ownName_, setName_, sealed));
  if (!IsCatalogFileName(ownName_) ||
      !platform::NamesEqualIgnoreCase(std::u16string_view(ownName_).substr(16), kCatalogExtension))
    return BU_FAIL_TEXTS(ctx, code::kBadCatalogHeader, source, ownName_);
  target_ = dataFolder + ownName_;
  if (const uint32_t err = platform::EngineToHost(target_, host))
    return BU_FAIL_TEXTS(ctx, err, target_);
  if (const uint32_t err = install_.Begin(host, platform::ReplaceMode::kOwnerOnly))
    return BU_FAIL_TEXTS(ctx, err, target_);
  // What takes the name is checked, not only what the handler wrote: its seal holds over the
  // very contents that were checked.
  BU_TRY(ctx, CopyInto(ctx, landed, sealed));
  landing_.Abandon();
  return 0;
}

uint32_t MediumCopy::CopyInto(CallContext& ctx, const std::u16string& from,
                              const Md5Digest& sealed) {
  platform::File in;
  uint32_t err =
      in.Open(from, platform::kGenericRead, platform::kShareRead, platform::kOpenExisting);
  // The last bytes read are held back: they are the seal, not digested with the contents.
  std::vector<uint8_t> buffer(dbfmt::kSealBytes + (1u << 16));
  size_t held = 0;
  Md5State contents;
  while (err == 0) {
    size_t got = 0;
    err = in.Read(buffer.data() + held, buffer.size() - held, got);
    if (err != 0 || got == 0) break;
    size_t written = 0;
    err = install_.file().Write(buffer.data() + held, got, written);
    if (err == 0 && written != got) err = win::kDiskFull;
    held += got;
    if (held > dbfmt::kSealBytes) {
      const size_t digested = held - dbfmt::kSealBytes;
      contents.Update(buffer.data(), digested);
      std::copy(buffer.begin() + digested, buffer.begin() + held, buffer.begin());
      held = dbfmt::kSealBytes;
    }
  }
  (void)in.Close();
  if (err != 0) return BU_FAIL_TEXTS(ctx, err, target_);
  const Md5Digest digest = contents.Finish();
  if (held != dbfmt::kSealBytes || digest != sealed ||
      !std::equal(digest.begin(), digest.end(), buffer.begin()))
    return BU_FAIL_TEXTS(ctx, code::kDigestMismatch, target_);
  return 0;
}

uint32_t MediumCopy::Install(CallContext& ctx, bool replace) {
  if (const uint32_t err = replace ? install_.Commit() : install_.CommitNew())
    return BU_FAIL_TEXTS(ctx, err, target_);
  return 0;
}

// Reads the medium's catalog copy between the handler's BeginRead and EndRead.
uint32_t ReadMediumCopy(CallContext& ctx, LocalMediaHandler& media, const std::u16string& mediaRoot,
                        const std::u16string& dataFolder, MediumCopy& copy, bool report) {
  BU_TRY(ctx, BeginMediumRead(ctx, media, mediaRoot, nullptr, BaseFolder(), dataFolder));
  (void)copy.Stage(ctx, media, mediaRoot, dataFolder, report);
  EndMediumRead(ctx, media, mediaRoot);
  if (ctx.GetCode() != 0) return BU_TRACE(ctx);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The session

namespace {

class LocalSession {
 public:
  LocalSession(LocalMediaHandler& media, const LocalBackupRequest& request,
               LocalBackupResult& result)
      : media_(media), r_(request), result_(result) {}

  uint32_t Run(CallContext& ctx);

 private:
  uint32_t Work(CallContext& ctx);
  uint32_t OpenPrevious(CallContext& ctx);
  uint32_t TakeMediumCopy(CallContext& ctx, const SetCatalogDamage& damage);
  uint32_t Select(CallContext& ctx, bool& nothing);
  uint32_t CreateCatalog(CallContext& ctx);
  uint32_t Medium(CallContext& ctx);
  uint32_t Drives(CallContext& ctx);
  bool DriveSelected(char16_t letter);
  void End(CallContext& ctx);

  LocalMediaHandler& media_;
  const LocalBackupRequest& r_;
  LocalBackupResult& result_;
  std::u16string base_;
  std::u16string dataFolder_;
  uint64_t descriptor_ = 0;
  DbIo previous_;
  bool previousUsed_ = false;
  NewDbIo catalog_;
  bool catalogCreated_ = false;
  bool catalogClosed_ = false;
  RuleSet rules_;
  SelectionList list_;
  bool listMode_ = false;
  std::unique_ptr<CompareLoop> loop_;
  bool begun_ = false;
  uint32_t softStop_ = 0;
  platform::MediumLock lock_;
};

uint32_t LocalSession::Run(CallContext& ctx) {
  ctx.ClearError();
  result_ = LocalBackupResult{};
  if (!IsMediaRoot(r_.mediaRoot)) return BU_FAIL_TEXTS(ctx, code::kPathNotFound, r_.mediaRoot);
  BU_TRY(ctx, BeginLocalLogs(ctx, kSessionName));
  base_ = BaseFolder();

  if (LockMedium(ctx, r_.mediaRoot, lock_) == 0) (void)Work(ctx);
  End(ctx);
  return ctx.GetCode();
}

uint32_t LocalSession::Work(CallContext& ctx) {
  const uint64_t started = platform::FileTimeNow();
  BU_TRY(ctx, DeriveDataDirectory(ctx, r_.mediaRoot.c_str(), r_.location.c_str()));
  dataFolder_ = WithSeparator(DataDirectory());
  // Catalogs of sessions that died while writing them.
  platform::RemoveStaleTemporaries(dataFolder_, started);
  BU_TRY(ctx, ApplyLocalDefaults(ctx));
  BU_TRY(ctx, OpenPrevious(ctx));
  // After the previous catalog, which may have come from the medium with a later descriptor.
  descriptor_ = UniqueSetTime(dataFolder_);
  result_.setDescriptor = descriptor_;
  SessionLogText(u"SetDescriptor = %016I64X", descriptor_);

  bool nothing = false;
  BU_TRY(ctx, Select(ctx, nothing));
  if (nothing) return 0;
  if (CurrentProgress().CancelCheck() != 0) return BU_FAIL(ctx, code::kCancelled);
  StatusState(0, 0);
  BU_TRY(ctx, CreateCatalog(ctx));

  if (previous_.IsOpen()) {
    const auto reset = [&]() -> uint32_t {
      BU_TRY(ctx, previous_.Rewind(ctx));
      CallContext closing;
      if (r_.dropHistory) return previous_.Close(closing);
      if (previous_.NextEntry(ctx) == 0) return 0;
      if (ctx.GetCode() != code::kCatalogEnd) return BU_TRACE(ctx);
      ctx.ClearError();
      return previous_.Close(closing);
    };
    if (reset() != 0) {
      SessionLogError(ctx, u"Error resetting existing database");
      return BU_TRACE(ctx);
    }
  }

  CompareSettings settings = CompareSettingsFromEngine();
  // A local backup applies no end time, no free-space rules and no protected-data limit.
  settings.sessionEndTime = 0;
  settings.protectedDataLimitKb = 0;
  settings.sessionDataLimitKb = 0;
  settings.minimumFreeSpaceKb = 0;
  settings.hostMinimumKb = 0;
  settings.sessionTypeName = kSessionName;
  CompareTargets targets;
  targets.catalog = &catalog_;
  targets.previous = &previous_;
  targets.rules = listMode_ ? nullptr : &rules_;
  targets.list = listMode_ ? &list_ : nullptr;
  targets.backupTime = descriptor_;
  targets.setDescriptor = descriptor_;
  targets.media = &media_;
  targets.mediaRoot = r_.mediaRoot;
  targets.mediaDigestsCopies = r_.mediaDigestsCopies;
  // The medium and the engine's own folders are never data to protect, even below a named path.
  targets.ownFolders = {r_.mediaRoot, dataFolder_, BaseFolder()};
  loop_ = std::make_unique<CompareLoop>(settings, targets);
  InitJobStatistics(loop_->statistics(), descriptor_, kBackupBlockBytes, ProductVersion());
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    if (!DriveSelected(letter)) continue;
    CallContext measuring;
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    (void)GetDiskSpace(measuring, letter, &freeBytes, &totalBytes);
    loop_->statistics().totalBytes += totalBytes;
    loop_->statistics().usedBytes += totalBytes - std::min(freeBytes, totalBytes);
    SessionLogError(measuring, u"Drive %c: %I64d of %I64d bytes free", letter,
                    static_cast<int64_t>(freeBytes), static_cast<int64_t>(totalBytes));
  }

  BU_TRY(ctx, Medium(ctx));
  const uint32_t rc = Drives(ctx);
  EndMediumBackup(ctx, media_, r_.mediaRoot);
  return rc != 0 ? rc : ctx.GetCode();
}

// The set's previous catalog: the data folder's newest catalog of the set (FindNewestSetCatalog).
// Where that find is refused for a damaged catalog, the medium's catalog copy stands in when it
// is sound, names the set and is not older than the damaged catalog (the copy of the same
// session, or of a later one); the damaged catalog is then put aside when it may be the set's,
// never deleted. The copy also stands in where the data folder has no catalog of the set (the
// medium was backed up under another location, or on another machine). Damage with no such copy
// fails the session before anything is written, so the set never starts anew in silence, and
// never goes on from an older catalog.
uint32_t LocalSession::OpenPrevious(CallContext& ctx) {
  std::u16string newest;
  SetCatalogDamage damage;
  if (FindNewestSetCatalog(ctx, dataFolder_, r_.setName, newest, &damage) != 0) {
    const uint32_t rc = ctx.GetCode();
    const bool repairable = !damage.path.empty() && !IsDiskFailure(rc) && rc != code::kCancelled;
    if (rc != code::kNotFound && !repairable) {
      SessionLogError(ctx, u"Opening Existing Database");
      return BU_TRACE(ctx);
    }
    ctx.ClearError();
    return TakeMediumCopy(ctx, damage);
  }
  const uint32_t rc = OpenCatalogChecked(ctx, previous_, newest, -1);
  SessionLogError(ctx, u"Opening Existing Database");
  if (rc == 0) {
    previousUsed_ = true;
    return 0;
  }
  if (IsDiskFailure(rc) || rc == code::kCancelled) return BU_TRACE(ctx);
  ctx.ClearError();
  return TakeMediumCopy(ctx, SetCatalogDamage{newest, rc, true});
}

uint32_t LocalSession::TakeMediumCopy(CallContext& ctx, const SetCatalogDamage& damage) {
  const bool damaged = !damage.path.empty();
  const auto reportDamage = [&]() -> uint32_t {
    SessionLogText(u"Damaged catalog %s and no sound copy of set %s on the medium", damage.path,
                   r_.setName);
    return BU_FAIL_TEXTS(ctx, damage.code, damage.path);
  };
  MediumCopy copy;
  CallContext reading;
  if (ReadMediumCopy(reading, media_, r_.mediaRoot, dataFolder_, copy, false) != 0) {
    if (reading.GetCode() == code::kCancelled) {
      ctx = reading;
      return BU_TRACE(ctx);
    }
    if (damaged) return reportDamage();
    // A copy that was read and is not sound may be the set's history: it is not replaced.
    if (copy.read()) {
      ctx = reading;
      SessionLogError(ctx, u"The medium's catalog copy is damaged");
      return BU_TRACE(ctx);
    }
    SessionLogText(u"No catalog copy on the medium: the set starts");
    return 0;
  }
  if (!platform::NamesEqualIgnoreCase(copy.setName(), r_.setName)) {
    if (damaged) return reportDamage();
    SessionLogText(u"The medium's catalog copy belongs to set %s: the set starts", copy.setName());
    return 0;
  }
  if (damaged) {
    // A copy older than the damaged catalog would take changes made since for unchanged.
    if (CatalogNameDescriptor(copy.ownName()) < CatalogNameDescriptor(damage.path))
      return reportDamage();
    // A damaged catalog that may be another set's is left alone.
    const bool putAside =
        damage.namesSet || platform::NamesEqualIgnoreCase(NameOf(damage.path), copy.ownName());
    if (putAside && !PutCatalogAside(damage.path)) return reportDamage();
  }
  if (copy.Install(ctx, false) != 0) {
    SessionLogError(ctx, u"Taking the medium's catalog copy");
    return BU_TRACE(ctx);
  }
  SessionLogText(u"The medium's catalog copy %s is the set's history", copy.path());
  const uint32_t rc = previous_.OpenOrAlternate(ctx, copy.path(), std::nullopt, -1, false);
  SessionLogError(ctx, u"Opening Existing Database");
  if (rc != 0) return BU_TRACE(ctx);
  previousUsed_ = true;
  return 0;
}

uint32_t LocalSession::Select(CallContext& ctx, bool& nothing) {
  nothing = false;
  StatusMessage(153);
  uint32_t rc = 0;
  if (!r_.ruleFile.empty()) {
    listMode_ = false;
    rc = rules_.Load(ctx, r_.ruleFile);
    if (rc != 0) SessionLogError(ctx, u"Include/Exclude file error");
  } else {
    listMode_ = true;
    if (!r_.listFile.empty()) {
      rc = list_.LoadFile(ctx, r_.listFile, ListUse::kBackup, &MainLogSink());
    } else if (!r_.paths.empty()) {
      list_.LoadOwnedTexts(r_.paths, true);
    } else {
      return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, u"pFilesForBackup || listFilename");
    }
  }
  if (rc == code::kNotFound) {
    // Nothing to back up: the session ends without error.
    ctx.ClearError();
    nothing = true;
    return 0;
  }
  return rc;
}

bool LocalSession::DriveSelected(char16_t letter) {
  return listMode_ ? list_.DriveListed(letter) : rules_.DriveHasRules(letter);
}

uint32_t LocalSession::CreateCatalog(CallContext& ctx) {
  LocalCatalogArgs args;
  args.dataFolder = dataFolder_;
  args.setDescriptor = descriptor_;
  args.previous = &previous_;
  args.setName = r_.setName;
  args.account = r_.account;
  args.variables = r_.variables;
  args.ruleFile = r_.ruleFile;
  args.freshHistory = r_.dropHistory;
  BU_TRY(ctx, CreateLocalCatalog(ctx, args, catalog_, result_.catalogPath));
  catalogCreated_ = true;
  return 0;
}

uint32_t LocalSession::Medium(CallContext& ctx) {
  BU_TRY(ctx, BeginMediumBackup(ctx, media_, r_.mediaRoot, r_.setName, base_, dataFolder_, begun_));
  // A medium folder the handler has just made is locked now.
  if (!lock_.held()) BU_TRY(ctx, LockMedium(ctx, r_.mediaRoot, lock_));
  return 0;
}

uint32_t LocalSession::Drives(CallContext& ctx) {
  uint32_t rc = 0;
  for (char16_t letter = u'A'; letter <= u'Z' && rc == 0; ++letter) {
    if (!DriveSelected(letter)) continue;
    if (CurrentProgress().PhaseChange(2, 0, 0) != 0) return BU_FAIL(ctx, code::kCancelled);
    StatusState(1, letter);
    rc = loop_->RunDriveJob(ctx, letter);
    if (ctx.GetCode() == 0) {
      result_.selectedFiles = loop_->protectedFiles();
      result_.failedFiles = loop_->failedFiles();
    }
  }
  if (rc != 0 && rc != code::kQuotaExceeded && rc != code::kSpaceBeforeFile) return rc;
  softStop_ = rc;
  ctx.ClearError();
  StatusDir(u"");
  StatusFile(u"");
  BU_TRY(ctx, loop_->FinishDrive(ctx, false, true));
  if (previousUsed_) SessionLogText(u"Closing old database.");
  {
    CallContext closing;
    (void)previous_.Close(closing);
  }
  // The built-in handler flushes copies that replaced nothing with the medium at the end: they
  // must be on the device before the catalog that names them takes its name.
  std::string mediumHost;
  if (platform::EngineToHost(r_.mediaRoot, mediumHost) == 0) {
    const uint32_t err = platform::SyncFileSystemOf(mediumHost);
    if (err != 0 && err != win::kFileNotFound && err != win::kPathNotFound)
      return BU_FAIL_TEXTS(ctx, err, r_.mediaRoot);
  }
  SessionLogText(u"Closing new database.");
  catalogClosed_ = true;
  if (catalog_.Close(ctx) != 0) {
    SessionLogError(ctx, u"Unable to end new database.");
    return BU_TRACE(ctx);
  }
  SessionLogText(u"Saving new database");
  StatusState(2, 0);
  if (SaveCatalogToMedia(ctx, media_, result_.catalogPath, r_.mediaRoot) != 0) {
    SessionLogError(ctx, u"Error saving database file for local backup.");
    return BU_TRACE(ctx);
  }
  JobStatistics& stats = loop_->statistics();
  stats.walkProgress = stats.usedBytes;
  stats.catalogFileBytes = catalog_.Position();
  CallContext flushing;
  (void)FlushSessionLog(flushing);
  (void)FlushMainLog(flushing);
  return 0;
}

void LocalSession::End(CallContext& ctx) {
  ForceCloseCatalogs(catalog_, catalogCreated_ && !catalogClosed_, previous_);
  if (ctx.GetCode() == 0 && softStop_ != 0) (void)BU_FAIL(ctx, softStop_);
  if (loop_) result_.stats = loop_->statistics();
  if (ctx.GetCode() != 0) {
    // The data folder keeps the previous catalog; a catalog that was closed is removed.
    if (catalogClosed_ && !result_.catalogPath.empty())
      (void)platform::DeleteFile(result_.catalogPath);
  } else if (catalogCreated_ && CurrentSettings().removeTemporaryFiles != 0) {
    CleanCatalogFolder(dataFolder_, NameOf(result_.catalogPath), r_.setName);
    SessionLogText(u"Cleaning up temp files");
  }
  SessionLogText(u"End of Processing");
  WriteLocalSummary(ctx.GetCode(), ctx, kSessionName, result_.selectedFiles, result_.failedFiles);
  EndLocalLogs(ctx, kSessionName);
  if (ctx.GetCode() != 0) (void)BU_TRACE(ctx);
}

}  // namespace

uint32_t LocalBackupSession(CallContext& ctx, LocalMediaHandler& media,
                            const LocalBackupRequest& request, LocalBackupResult& result) {
  LocalSession session(media, request, result);
  return session.Run(ctx);
}

// ---------------------------------------------------------------------------------------------
// Fetch

uint32_t LocalFetchCatalog(CallContext& ctx, LocalMediaHandler& media,
                           std::u16string_view mediaRootView, std::u16string_view locationView,
                           uint32_t& count) {
  ctx.ClearError();
  count = 0;
  const std::u16string mediaRoot(mediaRootView);
  const std::u16string location(locationView);
  if (!IsMediaRoot(mediaRoot)) return BU_FAIL_TEXTS(ctx, code::kPathNotFound, mediaRoot);
  BU_TRY(ctx, DeriveDataDirectory(ctx, mediaRoot.c_str(), location.c_str()));
  const std::u16string dataFolder = WithSeparator(DataDirectory());

  BU_TRY(ctx, CheckMediumCapacity(ctx, media));
  platform::MediumLock lock;
  BU_TRY(ctx, LockMedium(ctx, mediaRoot, lock));
  MediumCopy copy;
  BU_TRY(ctx, ReadMediumCopy(ctx, media, mediaRoot, dataFolder, copy, true));
  BU_TRY(ctx, copy.Install(ctx, true));
  count = 1;
  return 0;
}

}  // namespace bueng
