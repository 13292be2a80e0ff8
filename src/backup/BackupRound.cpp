/*
 * Runs one backup round into a folder. The set's last catalog name is read from the folder's
 * profile, and that catalog is opened, indexed and used to choose a set descriptor. The descriptor
 * names a new catalog and a new archive. A CompareLoop walks each drive against the previous
 * catalog and hands new blocks to a BlockPipeline. The archive is closed before the catalog, and
 * the profile's LastBackup is written last, so the profile never names a catalog that was not
 * closed. Failures during the walk abandon both new files through one lambda.
 */
#include "backup/BackupRound.h"

#include <algorithm>
#include <thread>

#include "archive/NewArcIo.h"
#include "backup/BlockPipeline.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "base/StrUtil.h"
#include "catalog/CslIo.h"
#include "catalog/DbIo.h"
#include "catalog/NewDbIo.h"
#include "catalog/SortSrch.h"
#include "platform/AtomicFile.h"
#include "platform/PlatformFs.h"
#include "settings/BuSettings.h"
#include "settings/EngineOptions.h"
#include "settings/LastJobProfile.h"

namespace bueng {

static constexpr const char kModule[] = "BackupRound";

namespace {

// Length of a catalog file's stem; IsCatalogStem accepts only stems of exactly this many hex
// digits.
constexpr size_t kCatalogNameDigits = 16;

// An empty folder stays empty, which RunBackupRound rejects; "D:\Data" becomes "D:\Data\", and
// "D:\Data\" is unchanged.
std::u16string WithSeparator(std::u16string_view folder) {
  std::u16string out(folder);
  if (!out.empty() && out.back() != u'\\') out.push_back(u'\\');
  return out;
}

// A catalog name from the profile: exactly the 16 hexadecimal digits the engine writes, so a
// value edited to reach another folder ("..\x") is never opened.
bool IsCatalogStem(std::u16string_view stem) {
  if (stem.size() != kCatalogNameDigits) return false;
  return std::all_of(stem.begin(), stem.end(), IsHexDigit);
}

// Stem of a catalog's file name ("0123456789ABCDEF.VDB" -> "0123456789ABCDEF").
std::u16string StemOf(std::u16string_view path) {
  // The dot is searched only in the part after the last backslash, so "C:\a.b\file" gives "file",
  // not "C:\a".
  const size_t slash = path.find_last_of(u'\\');
  std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of(u'.');
  return std::u16string(dot == std::u16string_view::npos ? name : name.substr(0, dot));
}

}  // namespace

bool PutCatalogAside(const std::u16string& path) {
  CallContext moving;
  DiskFile damaged;
  // The suffix is added to the whole name, extension kept: "X.VDB" is put aside as "X.VDB.BAD".
  std::u16string aside = path + u".BAD";
  // The open left the name in the object: MoveTo needs one.
  if (damaged.Open(moving, path.c_str(), kFileOpenRead) == 0 && damaged.Close(moving) == 0 &&
      damaged.MoveTo(moving, aside.c_str()) == 0) {
    LogText(u"Damaged catalog %s put aside as %s", path, aside);
    return true;
  }
  LogText(u"Damaged catalog %s could not be put aside", path);
  return false;
}

CompareSettings CompareSettingsFromEngine() {
  const SessionSettings& s = CurrentSettings();
  CompareSettings c;
  c.minimumFreeSpaceKb = s.minimumFreeSpaceKb;
  c.hostMinimumKb = options::MinimumFreeSpace();
  c.sessionDataLimitKb = options::SessionDataLimit();
  c.stopWhenUnchanged = options::StopWhenUnchanged();
  const options::EncryptedFileHandling encrypted = options::GetEncryptedFileHandling();
  c.rawEncryptedReading = encrypted.rawReading != 0;
  c.plainEncryptedReading = encrypted.plainReading != 0;
  c.rootHiddenFiles = s.rootHiddenFiles;
  c.nonRootHiddenFiles = s.nonRootHiddenFiles;
  c.verboseDirectoryWalk = s.verboseDirectoryWalk;
  c.keepPosixMetadata = s.keepPosixMetadata != 0;
  // Unlike the other switches, which take any nonzero value as on, this one is on only for the
  // value 1.
  c.purgeDeletedEntries = s.purgeDeletedEntries == 1;
  c.firstBackupStoresBlocks = s.firstBackupStoresBlocks != 0;
  return c;
}

uint32_t OpenPreviousCatalog(CallContext& ctx, DbIo& previous, std::u16string_view dataFolder,
                             std::u16string_view setName, int64_t chunkLimit,
                             std::optional<uint32_t> machineId, bool tryAlternate, bool keepDamaged,
                             bool& found, std::u16string* path) {
  ctx.ClearError();
  StatusMessage(185);
  found = false;
  const std::u16string folder = WithSeparator(dataFolder);
  // Preset so the caller has a path to log even when the profile names no catalog or names an
  // invalid one.
  if (path) *path = folder + u"file.VDB";
  const std::u16string profile = folder + kProfileFileName;
  const std::u16string set(setName);
  // A profile that cannot be read is not a missing one: the set's history is still there.
  std::u16string value;
  if (const uint32_t err =
          ProfileReadTextChecked(set.c_str(), kKeyLastBackup, value, profile.c_str()))
    return BU_FAIL_TEXTS(ctx, err, profile.c_str());
  // No LastBackup value means the set has no history yet: success, with found still false.
  if (value.empty()) return 0;
  // A rejected name is treated like a missing one (success, found false), so the caller starts the
  // set anew rather than failing.
  if (!IsCatalogStem(value)) {
    LogText(u"LastBackup of %s is not a catalog name: %s", set, value);
    return 0;
  }
  found = true;
  std::u16string catalog = folder + value + u".VDB";
  // At most two opens: the ".VDB" file and, only with tryAlternate, the ".VDS" file beside it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (path) *path = catalog;
    const uint32_t rc = previous.OpenOrAlternate(ctx, catalog, machineId, chunkLimit, false);
    SessionLogError(ctx, u"Opening Existing Database");
    if (rc == 0) return 0;
    // Only these two codes count as damage; a too-short catalog is always put aside, and a digest
    // mismatch is put aside only when keepDamaged is false.
    if (rc == code::kTooShortForDigest || rc == code::kDigestMismatch) {
      if (rc == code::kDigestMismatch && keepDamaged) return BU_TRACE(ctx);
      // A damaged catalog may be the only local history: it is kept aside, never deleted.
      (void)PutCatalogAside(catalog);
    }
    if (!tryAlternate || attempt == 1) return BU_TRACE(ctx);
    // The close uses its own context so the open's error in ctx is neither overwritten nor mixed
    // with the close's; ctx is then cleared for the retry.
    CallContext closing;
    (void)previous.Close(closing);
    ctx.ClearError();
    // Only the extension changes: "F:\0123456789ABCDEF.VDB" is retried as
    // "F:\0123456789ABCDEF.VDS".
    catalog = catalog.substr(0, catalog.find_last_of(u'.')) + u".VDS";
  }
  return BU_TRACE(ctx);
}

uint32_t RunBackupRound(CallContext& ctx, const BackupRoundOptions& options,
                        BackupRoundResult& result) {
  ctx.ClearError();
  result = BackupRoundResult{};
  const std::u16string folder = WithSeparator(options.dataFolder);
  if (folder.empty() || options.drives.empty()) return BU_FAIL(ctx, code::kInvalidArgument);
  const uint64_t started = platform::FileTimeNow();
  // A backupTime of 0 means the round's start time.
  const uint64_t backupTime = options.backupTime ? options.backupTime : started;
  // Files of rounds that died while replacing a file in the folder.
  platform::RemoveStaleTemporaries(folder, started);

  DbIo previous;
  bool found = false;
  std::u16string previousPath;
  // No alternate is tried and keepDamaged is false, so a damaged catalog is put aside here and the
  // round goes on without it.
  if (OpenPreviousCatalog(ctx, previous, folder, options.setName, -1, options.machineId, false,
                          false, found, &previousPath) != 0) {
    // A catalog that could not be read (the disk failed, not the catalog) is still the set's
    // history: the round fails rather than start the set anew without it.
    if (IsDiskFailure(ctx.GetCode())) return BU_TRACE(ctx);
    // Without a usable previous catalog the set starts anew: every file is stored again.
    LogText(u"Previous catalog %s unusable (0x%08X); the set starts anew", previousPath,
            ctx.GetCode());
    // The failed catalog is closed with a separate context before ctx is cleared, so the round
    // continues as a new set.
    CallContext closing;
    (void)previous.Close(closing);
    ctx.ClearError();
  }
  // ResetIndex runs on every return from here on, including each BU_TRY exit, so the block index
  // never outlives the round.
  struct IndexGuard {
    ~IndexGuard() { ResetIndex(); }
  } indexGuard;
  // The descriptor is strictly greater than the previous catalog's. With backupTime 100 and a
  // previous descriptor of 150, it becomes 151.
  uint64_t descriptor = backupTime;
  if (previous.IsOpen()) {
    result.previousCatalogPath = previousPath;
    descriptor = std::max(descriptor, previous.HeaderSetDescriptor() + 1);
    BU_TRY(ctx, BuildIndex(ctx, folder, previous, CurrentProgress()));
    BU_TRY(ctx, previous.Rewind(ctx));
    // A catalog with no entries (kCatalogEnd on the first read) is closed, but its path stays in
    // the result and its descriptor has already raised the new one. Any other read error fails the
    // round.
    if (previous.NextEntry(ctx) != 0) {
      if (ctx.GetCode() != code::kCatalogEnd) return BU_TRACE(ctx);
      ctx.ClearError();
      CallContext closing;
      (void)previous.Close(closing);
    }
  }
  result.setDescriptor = descriptor;
  result.catalogPath = SetFileName(folder, descriptor, u".VDB");
  result.archivePath = SetFileName(folder, descriptor, u".ARC");

  NewDbIo catalog;
  CatalogCreateArgs args;
  args.path = result.catalogPath;
  args.setDescriptor = descriptor;
  args.backupTime = backupTime;
  args.previous = &previous;
  args.machineId = options.machineId;
  args.archiveKey = options.key;
  args.setName = options.setName;
  args.minimumFreeKb = options::MinimumFreeSpace();
  args.log = &MainLogSink();
  BU_TRY(ctx, catalog.Create(ctx, args));

  BlockPipeline archive;
  unsigned workers = options.workers;
  // hardware_concurrency may return 0, hence at least one worker; the pipeline itself caps the
  // count it uses.
  if (workers == kWorkersPerCore) workers = std::max(1u, std::thread::hardware_concurrency());
  if (archive.Create(ctx, result.archivePath.c_str(), false, &options.key, false,
                     options.chunkLimit, workers) != 0) {
    // The archive could not be created, so the catalog just created is dropped as well.
    catalog.Abandon();
    return BU_TRACE(ctx);
  }

  CslIo library;
  if (!options.libraryPath.empty()) {
    CallContext opening;
    // An unusable library is only logged; the round runs without it.
    if (library.OpenLibrary(opening, options.libraryPath.c_str(), true) != 0)
      LogText(u"Common software library %s not used (0x%08X)", options.libraryPath,
              opening.GetCode());
  }

  CompareTargets targets;
  targets.catalog = &catalog;
  targets.previous = &previous;
  targets.archive = &archive;
  targets.rules = options.rules;
  targets.library = &library;
  // The drive letter only for paths such as "E:\Backups\"; for other paths the value is '\0' and
  // no starting free space is measured.
  targets.archiveDrive = folder.size() >= 2 && folder[1] == u':' ? folder[0] : u'\0';
  targets.backupTime = backupTime;
  targets.setDescriptor = descriptor;
  targets.startFreeKb = targets.archiveDrive ? GetFreeKBytes(targets.archiveDrive) : 0;
  CompareLoop loop(options.settings, targets);
  InitJobStatistics(loop.statistics(), descriptor, kBackupBlockBytes, ProductVersion());
  for (char16_t drive : options.drives) {
    // Used and total bytes of the drives to be walked, for the host's progress.
    CallContext measuring;
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    // A drive whose space cannot be read is left out of the totals. The used figure clamps free
    // space to total, so it cannot wrap below zero.
    if (GetDiskSpace(measuring, drive, &freeBytes, &totalBytes) == 0) {
      loop.statistics().totalBytes += totalBytes;
      loop.statistics().usedBytes += totalBytes - std::min(freeBytes, totalBytes);
    }
  }

  // Drops the archive and the catalog and closes the library. It returns ctx's current code with a
  // trace, so it must be called while ctx still holds the failure.
  const auto discard = [&]() {
    archive.Abandon();
    catalog.Abandon();
    CallContext closing;
    (void)library.CloseLibrary(closing);
    return BU_TRACE(ctx);
  };
  uint32_t walkCode = 0;
  for (char16_t drive : options.drives) {
    const uint32_t rc = loop.RunDriveJob(ctx, drive);
    // These soft stops end the walk, and the remaining drives are skipped. Their code is kept in
    // walkCode and ctx is cleared, so the drive is finished and the catalog written as after a
    // full walk.
    if (rc == code::kQuotaExceeded || rc == code::kSpaceBeforeFile ||
        rc == code::kSessionDataLimit) {
      walkCode = rc;
      ctx.ClearError();
      break;
    }
    if (rc != 0) return discard();
  }
  // Runs after the drive loop whether the walk ended normally or by a soft stop.
  if (loop.FinishDrive(ctx, false, true) != 0) return discard();
  // The archive is in place and on the device before the catalog that refers to it.
  if (archive.Close(ctx) != 0) return discard();
  {
    CallContext closing;
    (void)library.CloseLibrary(closing);
  }
  result.stats = loop.statistics();
  result.stats.archiveFileBytes = archive.ClosedSize();
  result.catalogChanged = loop.catalogChanged();
  result.walkCode = walkCode;
  result.archiveBytes = archive.ClosedSize();
  // Not discarded on failure: the profile still names the previous catalog, so the set's history
  // is unchanged.
  if (catalog.Close(ctx) != 0) {
    // The archive stays: nothing refers to it, and the next round writes its own.
    return BU_TRACE(ctx);
  }
  result.catalogBytes = catalog.Position();
  result.stats.catalogFileBytes = result.catalogBytes;
  // The stored stem is what OpenPreviousCatalog reads in the next round, where it must pass
  // IsCatalogStem. If this write fails, the new catalog and archive are on disk but the profile
  // still names the old catalog.
  if (const uint32_t err = ProfileWriteText(options.setName.c_str(), kKeyLastBackup,
                                            StemOf(result.catalogPath).c_str(),
                                            (folder + kProfileFileName).c_str())) {
    return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, folder + kProfileFileName);
  }
  return 0;
}

}  // namespace bueng
