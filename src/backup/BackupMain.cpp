/*
 * Runs the backup of one drive as a merge of a directory walk with the previous catalog
 * (t_.previous), writing the new catalog (t_.catalog). Each walked folder and file reaches
 * ProcessEntry, where Position places it against the previous catalog's current entry. Previous
 * entries that come first are copied, retired or written as deleted, and the step repeats until
 * the walked entry is matched or new. Without a medium, file data is read through FileRead in
 * blocks. Each block is looked up in the block index; when unknown, it is given the current
 * revision and submitted to the archive pipeline, while changed files are matched against a queue
 * of the previous version's block records. With a medium (t_.media), files are digested and copied
 * whole, and the entry holds only the digest. Shared state includes the parked folder entries, the
 * hard-link anchors, the free-space estimate and the job statistics passed to the host.
 */
#include "backup/BackupMain.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <thread>

#include "archive/BlockCodec.h"
#include "backup/BlockPipeline.h"
#include "backup/DigestAhead.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/FileRawIo.h"
#include "base/Logging.h"
#include "base/NameOrder.h"
#include "catalog/CslIo.h"
#include "catalog/DbIo.h"
#include "catalog/EntryHistory.h"
#include "catalog/ListFileIo.h"
#include "catalog/NewDbIo.h"
#include "catalog/SortSrch.h"
#include "media/MediaCalls.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "select/DirWalk32.h"
#include "select/InclExcl.h"

namespace bueng {

static constexpr const char kModule[] = "BackupMain";

namespace {

// Marks a block record not yet tied to a revision. NewBlock and ProcessWindow start every record
// with it, and LibraryReference's record keeps it.
constexpr uint16_t kNoArchiveSet = 0xFFFF;
// Stamped into every JobStatistics by InitJobStatistics.
constexpr uint32_t kRecordMagic = 0x00F20DF0;
constexpr uint16_t kRecordVersion = 42;
// A window that is not the last keeps fewer bytes than this for the next turn.
constexpr size_t kCompareCarryBytes = 4096;
// The free space of the archive's drive is measured again after this many bytes of blocks.
constexpr uint64_t kSpaceCheckBytes = 1 << 20;
// ... or after this long (file time units: one second).
constexpr uint64_t kSpaceCheckInterval = 10'000'000;

// Saturates instead of truncating: 5,000,000,000 KB becomes 0xFFFFFFFF, where a plain cast would
// keep only the low 32 bits.
uint32_t CapKb(uint64_t kb) {
  return kb > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(kb);
}

// Only a path with a colon as its second character gives a drive. A UNC or relative path gives
// zero, which MinimumRuleHolds treats as no rule to check.
char16_t DriveOf(std::u16string_view path) {
  return path.size() >= 2 && path[1] == u':' ? platform::UpperDriveLetter(path[0]) : u'\0';
}

// A read failure of the file itself (as opposed to a stop the engine asked for).
bool IsReadFailure(uint32_t code) {
  // These codes are stops of the engine or the host: cancel, time, full catalog disk, memory and
  // buffer size. Callers return them as errors, while any other code marks the file as unreadable
  // and skips it.
  return code != code::kCancelled && code != code::kTimeOver && code != code::kCatalogDiskFull &&
         code != code::kOutOfMemory && code != code::kBufferTooSmall;
}

}  // namespace

void AddToCounter(JobCounter& counter, uint64_t bytes, uint32_t files) {
  // The counter keeps its bytes as two 32-bit halves. The sum is taken in 64 bits so a carry
  // reaches the high half: low 0xFFFFFF00 plus 0x200 gives high + 1 and low 0x100.
  const uint64_t total = CounterBytes(counter) + bytes;
  counter.bytesLow = static_cast<uint32_t>(total);
  counter.bytesHigh = static_cast<uint32_t>(total >> 32);
  counter.files += files;
}

uint64_t CounterBytes(const JobCounter& counter) {
  return (uint64_t{counter.bytesHigh} << 32) | counter.bytesLow;
}

void InitJobStatistics(JobStatistics& stats, uint64_t setDescriptor, uint16_t blockSize,
                       std::u16string_view versionText) {
  // The record is reset first, so the unused tail of productVersion is zero. A UTF-8 version text
  // longer than the field is cut at the field's size.
  stats = JobStatistics{};
  stats.magic = kRecordMagic;
  stats.recordVersion = kRecordVersion;
  stats.blockSize = blockSize;
  const std::string utf8 = Utf16ToUtf8(versionText);
  std::memcpy(stats.productVersion, utf8.data(),
              std::min(utf8.size(), sizeof stats.productVersion));
  stats.zero = 0;
  stats.setDescriptor = setDescriptor;
}

// ---------------------------------------------------------------------------------------------
// The reading of one file: the state the block readers share while its contents stream by.

struct CompareLoop::FileRead final : public ContentSink {
  CompareLoop* loop = nullptr;
  std::u16string name;  // full path, for progress
  uint64_t size = 0;
  bool compare = false;  // a changed file compared with its previous version
  Md5State whole;
  uint64_t bytesRead = 0;
  // Sized by ReadBlocks: one backup block when storing, a compare window when comparing.
  std::vector<uint8_t> buffer;
  // The number of bytes waiting in buffer, counted from its start.
  size_t held = 0;
  // Set once by Finish. Every later Put returns inner's code, or kWrongState when inner holds
  // none.
  bool stopped = false;
  bool changed = false;
  // Makes the file count in storedFiles only once, at its first block that is new in this
  // revision.
  bool firstStored = false;
  // Counts consecutive compare blocks that matched neither the expected record nor the index.
  // ProcessWindow uses it to ration SearchKnownBlock.
  uint32_t misses = 0;
  CallContext inner;  // why the reading was stopped by the engine

  uint32_t Put(const uint8_t* data, uint32_t length) override {
    if (stopped) return inner.GetCode() ? inner.GetCode() : code::kWrongState;
    uint32_t rc = 0;
    // A zero length ends the data. A compare flushes what the window holds as final, a store
    // writes its short last block, and Finish reports the file in either case.
    if (length == 0) {
      rc = compare ? loop->ProcessWindow(inner, *this, true) : FinalBlock();
      Finish();
      return rc;
    }
    // A cancel is checked once per piece, not per block. With rc set, the loop does not run, and
    // Finish marks the read stopped.
    if (CurrentProgress().CancelCheck() != 0) rc = BU_FAIL(inner, code::kCancelled);
    while (rc == 0 && length > 0) {
      const size_t room = buffer.size() - held;
      // Fast path for storing with nothing buffered. For example, 2.5 blocks of incoming data give
      // two blocks taken straight from data, and the half block is copied into buffer on the next
      // turn. Compares always go through the window, which the block search needs.
      if (!compare && held == 0 && length >= kBackupBlockBytes) {
        // Whole blocks straight from the incoming data.
        const uint32_t whole = length - length % kBackupBlockBytes;
        for (uint32_t at = 0; rc == 0 && at < whole; at += kBackupBlockBytes)
          rc = NewBlock(data + at, kBackupBlockBytes);
        data += whole;
        length -= whole;
        continue;
      }
      const size_t n = std::min<size_t>(room, length);
      std::memcpy(buffer.data() + held, data, n);
      held += n;
      data += n;
      length -= static_cast<uint32_t>(n);
      // When storing, a full buffer is exactly one block, which is written and emptied. When
      // comparing, ProcessWindow consumes the buffer and leaves held at the carried-over tail.
      if (held == buffer.size()) {
        if (compare) {
          rc = loop->ProcessWindow(inner, *this, false);
        } else {
          rc = NewBlock(buffer.data(), kBackupBlockBytes);
          held = 0;
        }
      }
    }
    // Any failure ends the reading, so every later Put returns this code through stopped.
    if (rc != 0) Finish();
    return rc;
  }

  uint32_t FinalBlock() {
    if (held == 0) return 0;
    // The last block may be shorter than kBackupBlockBytes; it is exactly the held bytes.
    const uint32_t rc = NewBlock(buffer.data(), static_cast<uint32_t>(held));
    held = 0;
    return rc;
  }

  uint32_t NewBlock(const uint8_t* data, uint32_t n) {
    // A block the index does not know is new in this revision, which makes TakeBlock submit it to
    // the archive. Every block then goes through AfterBlock's space and time checks.
    De record = BlockRecordOf({data, n}, kNoArchiveSet);
    if (!loop->FindIndexed(record)) record.archiveSet = loop->revision_;
    BU_TRY(inner, loop->TakeBlock(inner, *this, record, data));
    return loop->AfterBlock(inner, u"Can't process blocks.");
  }

  void Finish() {
    if (stopped) return;
    // Reports the file's collection to the host once. A cancel there is recorded in inner only
    // when no earlier code is, so the first reason wins.
    stopped = true;
    if (CurrentProgress().Collecting(name.c_str(), size, 0) != 0 && inner.GetCode() == 0)
      (void)BU_FAIL(inner, code::kCancelled);
  }
};

// ---------------------------------------------------------------------------------------------

CompareLoop::CompareLoop(const CompareSettings& settings, const CompareTargets& targets)
    : settings_(settings), t_(targets) {
  // missThreshold2 is used as a modulus in ProcessWindow, so zero is raised to 1. With 1, every
  // miss leaves remainder 0 and the search is never rationed.
  if (settings_.missThreshold2 == 0) settings_.missThreshold2 = 1;
  // Blocks new in this session carry this revision; with no catalog it is 0.
  revision_ = t_.catalog ? t_.catalog->CurrentRevision() : 0;
}

CompareLoop::~CompareLoop() = default;

bool CompareLoop::PreviousOpen() const {
  return t_.previous != nullptr && t_.previous->IsOpen();
}

void CompareLoop::PassStatistics() {
  StatusStat(&stats_);
}

bool CompareLoop::PastEndTime() const {
  return settings_.sessionEndTime != 0 && platform::FileTimeNow() > settings_.sessionEndTime;
}

// Zero disables the limit. With a 1000 KB limit, 1,000,000 bytes selected and 24,000 more:
// 1,024,000 / 1024 = 1000, so the limit is reached.
bool CompareLoop::ProtectedLimitReached(uint64_t extra) const {
  if (settings_.protectedDataLimitKb == 0) return false;
  return (extra + CounterBytes(stats_.selected)) / 1024 >= settings_.protectedDataLimitKb;
}

uint32_t CompareLoop::RequiredKb(uint64_t extraKb, uint32_t minimumFactorTenths) const {
  // The minimum is scaled in tenths: factor 10 takes it as is, factor 15 takes it one and a half
  // times. For example, minimum 2000 KB, factor 15, a 300 KB file and a 100 KB host minimum give
  // 300 + 3000 + 100 = 3400 KB.
  const uint64_t minimum = uint64_t{settings_.minimumFreeSpaceKb} * minimumFactorTenths / 10;
  return CapKb(extraKb + minimum + settings_.hostMinimumKb);
}

uint32_t CompareLoop::ArchiveDriveFreeKb() {
  // Free space is measured again after a megabyte of output or a second; in between, what this
  // job wrote since is taken off the last measure.
  const uint64_t written =
      (t_.archive ? t_.archive->WrittenBytes() : 0) + (t_.catalog ? t_.catalog->Position() : 0);
  const uint64_t now = platform::FileTimeNow();
  // A written total below the last measured one also forces a new measure, so the subtractions
  // never wrap. For example, 10,000 KB measured free and 512 KB written since gives 9,488 KB.
  if (!freeMeasured_ || written < writtenAtMeasure_ ||
      written - writtenAtMeasure_ >= kSpaceCheckBytes || now - measuredAt_ >= kSpaceCheckInterval) {
    freeMeasured_ = true;
    freeKbAtMeasure_ = GetFreeKBytes(t_.archiveDrive);
    writtenAtMeasure_ = written;
    measuredAt_ = now;
  }
  const uint64_t since = (written - writtenAtMeasure_) / 1024;
  return freeKbAtMeasure_ > since ? static_cast<uint32_t>(freeKbAtMeasure_ - since) : 0;
}

bool CompareLoop::MinimumRuleHolds(char16_t drive, const char16_t* label) {
  if (drive == 0) return true;
  // The archive's drive uses the running estimate; any other drive is measured on every call.
  const uint32_t freeKb = drive == t_.archiveDrive ? ArchiveDriveFreeKb() : GetFreeKBytes(drive);
  const uint32_t required = RequiredKb(0, 10);
  if (freeKb >= required) return true;
  SessionLogText(u"%s Space on %c: %u KB, min required: %u KB", label, drive, freeKb, required);
  return false;
}

bool CompareLoop::FileRuleHolds(const char16_t* label, uint64_t size, uint32_t freeKb) {
  if (t_.archiveDrive == 0) return true;
  // Each file needs its own size plus one and a half times the minimum free space.
  const uint32_t required = RequiredKb(size / 1024, 15);
  if (freeKb >= required) return true;
  SessionLogText(u"(%s) Space on drive %c: %u KB, disk required: %u KB, (file size:%I64u KB)",
                 label, t_.archiveDrive, freeKb, required, size / 1024);
  return false;
}

bool CompareLoop::SessionDataLimitReached(CallContext& ctx) {
  if (settings_.sessionDataLimitKb == 0 || t_.archive == nullptr) return false;
  const uint64_t limit = uint64_t{settings_.sessionDataLimitKb} * 1024;
  // Blocks still in the pipeline count once they are written: drain only when they could
  // carry the archive over the limit, so the answer is that of a sequential writer.
  if (t_.archive->WrittenBytes() + t_.archive->MaxPendingBytes() >= limit) {
    std::vector<uint32_t> chunks;
    // A drain failure answers false and leaves its code in ctx, which NewFile and CompareFiles
    // check right after.
    if (t_.archive->Drain(ctx, chunks) != 0) return false;
    // Each chunk number the drain returns is set in the catalog.
    for (uint32_t c : chunks) t_.catalog->SetChunkNumber(c);
  }
  return t_.archive->WrittenBytes() >= limit;
}

bool CompareLoop::FindIndexed(De& record) {
  // The lookup's error is discarded, so any failure counts as not indexed.
  CallContext probe;
  return FindBlock(probe, record) == 0;
}

// ---------------------------------------------------------------------------------------------
// Drive job and walk callbacks

uint32_t CompareLoop::RunDriveJob(CallContext& ctx, char16_t drive) {
  ctx.ClearError();
  // The drive letter is upper-cased before it is logged or walked.
  drive = platform::UpperDriveLetter(drive);
  if (CurrentProgress().CancelCheck() != 0) return BU_FAIL(ctx, code::kCancelled);
  LogMessage(151, drive);
  StatusMessage(151, {drive});
  SessionLogText(u"%s %sJob Started on Drive %c:.", settings_.sessionTypeName,
                 settings_.express ? u"Express " : u"", drive);
  StatusMessage(152, {drive});
  SessionLogText(u"Start Traversal of %c", drive);
  SessionLogText(u"Starting directory recursion.");

  // The identities of the engine's own folders are gathered again for each drive. A folder whose
  // identity cannot be read is not recognised during the walk.
  ownIdentities_.clear();
  for (const std::u16string& own : t_.ownFolders) {
    platform::EntryIdentity identity;
    if (!own.empty() && platform::GetFolderIdentity(own, identity) == 0)
      ownIdentities_.push_back(identity);
  }
  const FolderEnteredFn onFolder = [this](CallContext& c, DirEntry& e, const std::u16string& f) {
    return OnBackupFolder(c, e, f);
  };
  const FileFoundFn onFile = [this](CallContext& c, DirEntry& e, const std::u16string& f) {
    return OnBackupFile(c, e, f);
  };
  FolderFilterFn filter;
  // Bit 2 of verboseDirectoryWalk makes the walk enter every folder. Otherwise a list, or failing
  // that the include rules, prunes folders that cannot hold a selected path.
  if ((settings_.verboseDirectoryWalk & 2) == 0 && t_.list != nullptr) {
    // A list selects paths: only the folders on the way to them, and below listed folders, are
    // walked (a list that cannot be read walks the folder rather than miss what it selects).
    filter = [this](const std::u16string& folder) {
      CallContext probe;
      bool may = true;
      return t_.list->MayHoldSelected(probe, folder, may) != 0 || may;
    };
  } else if ((settings_.verboseDirectoryWalk & 2) == 0 && t_.rules != nullptr) {
    filter = [this](const std::u16string& folder) { return t_.rules->MayHoldIncluded(folder); };
  }
  FilesListedFn listed;
  // Digests made ahead are taken only by the compares of matched files (CompareFiles,
  // LocalCompareFile), so the workers start only with an open previous catalog.
  if (settings_.digestAhead && PreviousOpen()) {
    // The loop itself mostly waits for the digests: one worker per core.
    if (!ahead_) ahead_ = std::make_unique<DigestAhead>(std::thread::hardware_concurrency());
    listed = [this](const std::u16string& folder, const DirEntry* files, size_t count) {
      QueueDigests(folder, files, count);
    };
  }
  const uint32_t walked =
      WalkDrive(ctx, drive, onFolder, onFile, filter, listed, settings_.keepPosixMetadata);
  // The workers stop once the walk returns, whatever its result.
  if (ahead_) ahead_->Stop();
  SessionLogError(ctx, u"Recursion response");

  // A completed walk and the soft stops (quota, space before a file, session data limit) still
  // pass the previous catalog's remaining entries for this drive, up to its next depth-0 entry or
  // its end. Any other result skips this pass.
  if (walked == 0 || walked == code::kQuotaExceeded || walked == code::kSpaceBeforeFile ||
      walked == code::kSessionDataLimit) {
    // The walk's result is saved and restored after the pass, so a soft stop still reaches the
    // caller. An error during the pass replaces it.
    const CallContext walkResult = ctx;
    ctx.ClearError();
    // What the walk did not reach of this drive: outside a list's paths it stays as it stands;
    // anything else is retired, found missing when the walk completed (and may then leave the
    // catalog), set aside after a soft stop.
    const bool foundMissing = walked == 0;
    uint32_t rc = 0;
    while (rc == 0 && PreviousOpen() && t_.previous->EntryDepth() != 0) {
      rc = PassPrevious(ctx, true, foundMissing);
      if (rc == 0) rc = AdvancePrevious(ctx);
    }
    if (rc == 0) ctx = walkResult;
  }
  SessionLogError(ctx, u"End Traversal of %c", drive);
  // The protected and failed counts are kept only for a job that ended without error.
  if (ctx.GetCode() == 0) {
    protectedFiles_ = stats_.selected.files;
    failedFiles_ = stats_.skipped.files;
  }
  SessionLogText(u"%s Job Ended.", settings_.sessionTypeName);
  return ctx.GetCode();
}

void CompareLoop::QueueDigests(const std::u16string& folder, const DirEntry* files, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const DirEntry& e = files[i];
    // Empty and encrypted files are not queued. Only the include rules are checked here, not a
    // list or the hidden-file settings.
    if (e.disk.size == 0 || e.IsEncrypted()) continue;
    // A later link of an inode is never read; the first is digested when it is compared.
    if (t_.media == nullptr && IsHardLinked(e)) continue;
    if (t_.rules != nullptr && !t_.rules->IsIncluded(folder, e.Name())) continue;
    ahead_->Queue(folder + std::u16string(e.Name()), e.disk.size);
  }
}

uint32_t CompareLoop::OnBackupFolder(CallContext& ctx, DirEntry& entry,
                                     const std::u16string& folder) {
  if (PastEndTime()) return BU_FAIL(ctx, code::kTimeOver);
  // Below the root, a walked folder whose identity is one of the engine's own is left out. The
  // context is cleared, and 1 rather than an engine code is returned to the walk.
  if (entry.disk.depth > 0 && std::find(ownIdentities_.begin(), ownIdentities_.end(),
                                        entry.identity) != ownIdentities_.end()) {
    SessionLogText(u"Leaving out the medium or the engine's own folder %s", folder);
    ctx.ClearError();
    return 1;
  }
  if (settings_.keepPosixMetadata && !entry.posix && entry.disk.depth > 0)
    SessionLogText(u"The Linux metadata of %s could not be read: kept without it", folder);
  // Folder statistics and walk progress are counted before ProcessEntry runs, even when it then
  // fails.
  stats_.greatestDepth = std::max(stats_.greatestDepth, entry.disk.depth);
  ++stats_.foldersWalked;
  stats_.walkProgress += 1;
  if (CurrentWalkProgress().Directory(folder.c_str(), 0, 0) != 0)
    return BU_FAIL(ctx, code::kCancelled);
  return ProcessEntry(ctx, entry, folder);
}

uint32_t CompareLoop::OnBackupFile(CallContext& ctx, DirEntry& entry,
                                   const std::u16string& folder) {
  // Before each file, three checks run in order: free space on the archive's drive, then the end
  // time, then the protected-data limit.
  if (!MinimumRuleHolds(t_.archiveDrive, u"Can't process file."))
    return BU_FAIL_TEXTS(ctx, code::kSpaceBeforeFile, t_.archiveDrive);
  if (PastEndTime()) return BU_FAIL(ctx, code::kTimeOver);
  if (ProtectedLimitReached(0)) return BU_FAIL(ctx, code::kQuotaExceeded);
  if (settings_.keepPosixMetadata && !entry.posix)
    SessionLogText(u"The Linux metadata of %s%s could not be read: kept without it", folder,
                   entry.Name());
  const uint32_t rc = ProcessEntry(ctx, entry, folder);
  // Walk progress counts the file's size whether or not processing succeeded.
  stats_.walkProgress += entry.disk.size;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// The merge of a walked entry with the previous catalog

CompareLoop::Action CompareLoop::Position(const DirEntry& entry,
                                          const std::u16string& folder) const {
  // Compares the walked entry with the previous catalog's current one in catalog order. With no
  // previous catalog, everything is new. A shallower previous entry comes later, so the walked one
  // is new. A previous entry on an earlier drive is Elsewhere. A deeper previous entry lies below
  // a folder the walk has left, so it is retired.
  if (!PreviousOpen()) return Action::kNew;
  const DbIo& p = *t_.previous;
  const uint16_t dDepth = entry.disk.depth;
  const uint16_t pDepth = p.EntryDepth();
  if (pDepth < dDepth) return Action::kNew;
  const std::u16string& pPath = p.FullPath();
  const char16_t pDrive = pPath.empty() ? u'\0' : platform::UpperDriveLetter(pPath[0]);
  const char16_t dDrive = folder.empty() ? u'\0' : platform::UpperDriveLetter(folder[0]);
  if (pDrive < dDrive) return Action::kElsewhere;
  if (dDepth < pDepth) return Action::kRetire;
  const bool pFolder = p.IsFolder();
  const bool dFolder = (entry.disk.attributes & kEntryAttrDirectory) != 0;
  // At equal depth, a previous name that sorts first is gone (Retire), and one that sorts after
  // makes the walked entry New. For example, previous "a.txt" against walked "b.txt" retires
  // a.txt, and ProcessStep runs again.
  if (pFolder == dFolder) {
    const int order = CompareNames(p.Entry().Name(), entry.Name());
    if (order == 0) return Action::kMatch;
    return order < 0 ? Action::kRetire : Action::kNew;
  }
  // A previous folder against a walked file makes the file New; a previous file against a walked
  // folder is retired. So at one depth, files come before folders.
  return pFolder ? Action::kNew : Action::kRetire;
}

bool CompareLoop::Excluded(const DirEntry& entry, const std::u16string& folder, bool match) {
  // When a list is present, it alone decides, and a list that cannot be read excludes the entry.
  // Otherwise the include rules decide.
  if (t_.list != nullptr) {
    CallContext probe;
    size_t item = SelectionList::kNone;
    if (t_.list->Select(probe, folder + std::u16string(entry.Name()), item) != 0 ||
        item == SelectionList::kNone)
      return true;
  } else if (t_.rules != nullptr && !t_.rules->IsIncluded(folder, entry.Name())) {
    return true;
  }
  // The hidden setting depends on depth: depth 1 uses the root setting. For a hidden entry, 0
  // excludes it, 1 goes on to the encryption check, and any other value includes it at once,
  // encrypted or not.
  const uint32_t hiddenSetting =
      entry.disk.depth == 1 ? settings_.rootHiddenFiles : settings_.nonRootHiddenFiles;
  if (entry.disk.attributes & platform::kAttrHidden) {
    if (hiddenSetting == 0) {
      SessionLogText(u"Hidden File Excluded, %s", entry.Name());
      return true;
    }
    if (hiddenSetting != 1) return false;
  }
  // Encrypted files need raw or plain encrypted reading to be included. Only a new file is logged
  // and flagged; an encrypted match is excluded without a log line.
  if (entry.IsEncrypted() && !settings_.rawEncryptedReading && !settings_.plainEncryptedReading) {
    if (!match) {
      SessionLogText(u"Encrypted File Excluded, %s%s", folder, entry.Name());
      encryptedSkipped_ = true;
    }
    return true;
  }
  return false;
}

uint32_t CompareLoop::ProcessEntry(CallContext& ctx, DirEntry& entry,
                                   const std::u16string& folder) {
  ctx.ClearError();
  // A step may consume a previous entry without handling the walked one, so steps run until the
  // walked entry is handled.
  for (;;) {
    bool again = false;
    if (ProcessStep(ctx, entry, folder, again) != 0) {
      SessionLogError(ctx, u"ProcessEntry error");
      return ctx.GetCode();
    }
    if (!again) return 0;
  }
}

uint32_t CompareLoop::ProcessStep(CallContext& ctx, DirEntry& entry, const std::u16string& folder,
                                  bool& again) {
  Action action = Position(entry, folder);
  const bool isFile = (entry.disk.attributes & kEntryAttrDirectory) == 0;
  // A file the walk meets on the way to a listed path, but the list does not name: its entry
  // stays as it stands, as entries of folders the walk does not enter do.
  if (action == Action::kMatch && isFile && OutsideList(*t_.previous)) {
    BU_TRY(ctx, t_.catalog->CopyEntry(ctx, *t_.previous, true));
    return AdvancePrevious(ctx);
  }
  // Exclusion is tested only for matched and new files. An excluded new file is ignored. An
  // excluded match is kept as it stands in express mode and retired otherwise.
  if (isFile && action != Action::kElsewhere && action != Action::kRetire) {
    const bool match = action == Action::kMatch;
    if (Excluded(entry, folder, match)) {
      if (!match) {
        action = Action::kIgnore;
      } else {
        action = settings_.express ? Action::kKeepExpress : Action::kRetireExcluded;
      }
    }
  }
  bool rewrite = false;
  if (action == Action::kMatch || action == Action::kKeepExpress) {
    // rewrite is set by DependsOnHiddenRevisions. It makes a match count as changed in
    // CompareFiles and LocalCompareFile, and makes an express keep compare the file instead of
    // copying its entry.
    BU_TRY(ctx, DependsOnHiddenRevisions(ctx, *t_.previous, rewrite));
  }
  StatusMessage(149);
  DbIo* p = t_.previous;
  // A matched file: compared block by block, or (local) copied when it changed. A file that
  // cannot be read or copied keeps its previous entry.
  const auto matchFile = [&](uint64_t growth) -> uint32_t {
    // Dataless entries and later hard links are written from what is already known, without
    // reading the file.
    if (WrittenWithoutReading(entry)) return WriteWithoutReading(ctx, entry, true);
    bool keepPrevious = false;
    if (t_.media != nullptr) {
      sessionBytes_ += growth;
      BU_TRY(ctx, LocalCompareFile(ctx, entry, folder, rewrite, keepPrevious));
    } else {
      BU_TRY(ctx, CompareFiles(ctx, entry, folder, rewrite, growth, keepPrevious));
    }
    // A hard-link anchor begun for this entry is completed only when the new entry was written
    // from the file; otherwise the anchor is dropped.
    EndLinkAnchor(!keepPrevious);
    if (keepPrevious) {
      // The compare may have read the previous entry's block records: the kept entry
      // copies all of them.
      BU_TRY(ctx, p->RestartEntryRecords(ctx));
      BU_TRY(ctx, DeleteDbEntry(ctx, true, false));
    }
    return 0;
  };
  switch (action) {
    case Action::kMatch: {
      if (!isFile) {
        BU_TRY(ctx, CompareFolder(ctx, entry));
      } else {
        const uint64_t size = entry.disk.size;
        // When the previous entry holds no valid data, the whole size counts as growth.
        const uint64_t growth = p->HasValidData() ? size - p->Size() : size;
        if (CurrentWalkProgress().File(folder.c_str(), entry.NameText(), size, 0, growth) != 0)
          return BU_FAIL(ctx, code::kCancelled);
        StatusMessage(181);
        BU_TRY(ctx, matchFile(growth));
      }
      // A match consumes both entries, so the previous catalog moves on as well.
      return AdvancePrevious(ctx);
    }
    case Action::kNew:
      if (isFile) {
        if (CurrentWalkProgress().File(folder.c_str(), entry.NameText(), entry.disk.size, 0,
                                       entry.disk.size) != 0)
          return BU_FAIL(ctx, code::kCancelled);
        StatusMessage(184);
      }
      if (isFile && WrittenWithoutReading(entry)) return WriteWithoutReading(ctx, entry, false);
      {
        const uint64_t before = t_.catalog->Position();
        const uint32_t rc = NewDbEntry(ctx, entry, folder);
        // A file that could not be read left no entry: its inode has no anchor yet.
        EndLinkAnchor(rc == 0 && t_.catalog->Position() > before);
        return rc;
      }
    case Action::kIgnore:
      // An ignored new file leaves the previous catalog where it is; only the excluded count
      // grows.
      AddToCounter(stats_.excluded, entry.disk.size);
      PassStatistics();
      return 0;
    case Action::kKeepExpress:
      if (rewrite) {
        const uint64_t size = entry.disk.size;
        BU_TRY(ctx, matchFile(p->HasValidData() ? size - p->Size() : size));
      } else {
        BU_TRY(ctx, t_.catalog->CopyEntry(ctx, *p, true));
        AddToCounter(stats_.unchanged, p->Size());
      }
      return AdvancePrevious(ctx);
    case Action::kElsewhere:
      // The previous entry belongs to an earlier drive. Its folders are copied, entries outside
      // the list are copied, and other files are written as deleted. again is set so the same
      // walked entry is placed once more against the next previous entry.
      if (p->IsFolder()) {
        BU_TRY(ctx, t_.catalog->CopyEntry(ctx, *p, true));
        AddToCounter(stats_.unchanged, 0);
      } else if (OutsideList(*p)) {
        BU_TRY(ctx, t_.catalog->CopyEntry(ctx, *p, true));
      } else {
        AddToCounter(stats_.excluded, entry.disk.size);
        PassStatistics();
        StatusMessage(182);
        BU_TRY(ctx, DeleteDbEntry(ctx, true, false));
      }
      BU_TRY(ctx, AdvancePrevious(ctx));
      again = true;
      return 0;
    case Action::kRetireExcluded:
    case Action::kRetire: {
      // RetireExcluded writes the matched entry as deleted and ends the step. Retire passes the
      // previous entry: it is copied when outside a list, otherwise written as deleted with
      // found-missing set. Retire then asks for another step, since the walked entry still has to
      // be placed.
      const bool excluded = action == Action::kRetireExcluded;
      if (excluded) {
        AddToCounter(stats_.excluded, entry.disk.size);
        PassStatistics();
      }
      StatusFile(p->FullPath().c_str());
      StatusMessage(excluded ? 182 : 183);
      BU_TRY(ctx, excluded ? DeleteDbEntry(ctx, true, false) : PassPrevious(ctx, false, true));
      BU_TRY(ctx, AdvancePrevious(ctx));
      // An excluded match is done with; a retired entry makes room for the walked one.
      again = !excluded;
      return 0;
    }
  }
  return 0;
}

// Works like ProcessStep, but for an entry the host supplies with its digest and variables, so the
// file is never read. With replace false, nothing new is written: previous entries that come first
// and matched folders are copied, and matched files are passed over.
uint32_t CompareLoop::MergeSuppliedEntry(CallContext& ctx, const DirEntry& entry,
                                         const std::u16string& folder, const SuppliedFile* file,
                                         bool replace) {
  ctx.ClearError();
  const bool isFile = (entry.disk.attributes & kEntryAttrDirectory) == 0;
  if (isFile && file == nullptr) return BU_FAIL(ctx, code::kInvalidArgument);
  const auto writeFile = [&]() -> uint32_t {
    if ((settings_.verboseDirectoryWalk & 1) == 0)
      BU_TRY(ctx, WritePendingFolders(ctx, entry.disk.depth));
    if (WriteWholeFileEntry(ctx, entry, file->digest, file->variables) != 0) {
      SessionLogError(ctx, u"NewDbEntry error on %s", entry.Name());
      return BU_TRACE(ctx);
    }
    return 0;
  };
  for (;;) {
    switch (Position(entry, folder)) {
      case Action::kMatch:
        if (!isFile) {
          BU_TRY(ctx, t_.catalog->CopyEntry(ctx, *t_.previous, true));
          // The matched folder is written now, so the pending slots at its depth and below are
          // cleared, and WritePendingFolders starts below it.
          pendingDepth_ = size_t{entry.disk.depth} + 1;
          for (size_t d = entry.disk.depth; d < kPendingFolderSlots; ++d) pending_[d].reset();
        } else if (replace) {
          BU_TRY(ctx, writeFile());
        }
        return AdvancePrevious(ctx);
      case Action::kNew:
        if (!replace) return 0;
        if (isFile) return writeFile();
        return NewDbEntry(ctx, entry, folder);
      default:
        // The previous entry comes first in the catalog's order: it stays as it was.
        BU_TRY(ctx, t_.catalog->CopyEntry(ctx, *t_.previous, true));
        BU_TRY(ctx, AdvancePrevious(ctx));
        break;
    }
  }
}

uint32_t CompareLoop::AdvancePrevious(CallContext& ctx) {
  // At the previous catalog's end, the catalog is closed. PreviousOpen then becomes false and
  // Position answers New for every later entry.
  if (!PreviousOpen()) return 0;
  if (t_.previous->NextEntry(ctx) == 0) return 0;
  if (ctx.GetCode() != code::kCatalogEnd) return BU_TRACE(ctx);
  ctx.ClearError();
  CallContext closing;
  (void)t_.previous->Close(closing);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// New entries

uint32_t CompareLoop::WritePendingFolders(CallContext& ctx, uint16_t belowDepth) {
  // Writes the parked ancestors of an entry at belowDepth, starting from pendingDepth_. For
  // example, with folders parked at depths 1 and 2, pendingDepth_ 1 and a file at depth 3, slots 1
  // and 2 are written and pendingDepth_ becomes 3.
  for (size_t d = pendingDepth_; d < belowDepth && d < kPendingFolderSlots; ++d) {
    if (!pending_[d]) continue;
    EntryStart folderStart;
    folderStart.variables = WithPosixItem(*pending_[d], {});
    if (t_.catalog->BeginEntry(ctx, *pending_[d], folderStart) != 0) {
      // A full catalog disk is logged with the free space of the catalog's own drive, not the
      // archive's.
      if (ctx.GetCode() == code::kCatalogDiskFull) {
        const char16_t drive = DriveOf(t_.catalog->name());
        SessionLogText(
            u"Can't add new database entry. Space on drive %c: %u KB, disk required: "
            u"%u KB",
            drive, GetFreeKBytes(drive), RequiredKb(0, 10));
      }
      return BU_TRACE(ctx);
    }
    BU_TRY(ctx, t_.catalog->EndEntry(ctx));
    // A written slot is cleared so a second file in the same folder does not write it again.
    pending_[d].reset();
    catalogChanged_ = true;
  }
  pendingDepth_ = std::max<size_t>(pendingDepth_, belowDepth);
  return 0;
}

uint32_t CompareLoop::NewDbEntry(CallContext& ctx, const DirEntry& entry,
                                 const std::u16string& folder) {
  // Files go to the medium or to the block path. A folder is written at once under bit 1 of
  // verboseDirectoryWalk, and otherwise parked until a file below it is written.
  if ((entry.disk.attributes & kEntryAttrDirectory) == 0) {
    if ((t_.media != nullptr ? LocalNewFile(ctx, entry, folder) : NewFile(ctx, entry, folder)) !=
        0) {
      SessionLogError(ctx, u"NewDbEntry error on %s", entry.Name());
      return BU_TRACE(ctx);
    }
    return 0;
  }
  if (settings_.verboseDirectoryWalk & 1) {
    EntryStart folderStart;
    folderStart.variables = WithPosixItem(entry, {});
    BU_TRY(ctx, t_.catalog->BeginEntry(ctx, entry, folderStart));
    BU_TRY(ctx, t_.catalog->EndEntry(ctx));
    catalogChanged_ = true;
    return 0;
  }
  const size_t depth = entry.disk.depth;
  // The depth must fit the pending slots; deeper folders fail with kPathTooLong.
  if (depth >= kPendingFolderSlots) return BU_FAIL_TEXTS(ctx, code::kPathTooLong, folder);
  // Parking a folder at depth d drops any folders parked at d and below, which are siblings and
  // their children that received no file. It also lowers pendingDepth_ to d.
  for (size_t d = depth; d < kPendingFolderSlots; ++d) pending_[d].reset();
  pending_[depth] = std::make_unique<DirEntry>(entry);
  pendingDepth_ = std::min(pendingDepth_, depth);
  return 0;
}

uint32_t CompareLoop::FileFailed(CallContext& ctx, const std::u16string& path,
                                 const CallContext& why) {
  // The host may cancel on the report. Otherwise the error is cleared and the walk goes on to the
  // next file.
  if (CurrentProgress().FailedFile(path.c_str(), why, 0) != 0)
    return BU_FAIL(ctx, code::kCancelled);
  ctx.ClearError();
  return 0;
}

uint32_t CompareLoop::SpaceStop(CallContext& ctx, uint32_t stopCode, const std::u16string& source,
                                bool inNewEntry) {
  // With stopWhenUnchanged 1, a session that changed nothing in the catalog stops with
  // kCatalogDiskFull instead of stopCode. Otherwise stopCode is used, and spaceExhausted_ is set
  // only when even the start-of-session free space fails the rule for a 0-byte file. Any other
  // setting always sets spaceExhausted_.
  if (settings_.stopWhenUnchanged == 1) {
    if (!catalogChanged_) {
      SessionLogText(inNewEntry ? u"No database changes at db entry loop check"
                                : u"No database changes at compare loop check");
      (void)BU_FAIL_TEXTS(ctx, code::kCatalogDiskFull, t_.archiveDrive);
    } else if (!FileRuleHolds(inNewEntry ? u"Leave loop for db entry" : u"Leave compare loop", 0,
                              t_.startFreeKb)) {
      spaceExhausted_ = true;
      (void)BU_FAIL_TEXTS(ctx, stopCode, t_.archiveDrive);
    } else {
      (void)BU_FAIL_TEXTS(ctx, stopCode, t_.archiveDrive);
    }
  } else {
    spaceExhausted_ = true;
    (void)BU_FAIL_TEXTS(ctx, stopCode, t_.archiveDrive);
  }
  // The stop is set aside while the host is told, then put back so the caller returns it.
  const CallContext stop = ctx;
  if (CurrentProgress().FailedFile(source.c_str(), stop, 0) != 0)
    return BU_FAIL(ctx, code::kCancelled);
  ctx = stop;
  return ctx.GetCode();
}

uint32_t CompareLoop::LibraryReference(CallContext& ctx, const DigestResult& digest, bool& listed) {
  listed = false;
  if (t_.library == nullptr || !t_.library->libraryOpen()) return 0;
  CallContext probe;
  // A failed lookup means the file is not in the library, and it is read as usual.
  if (t_.library->LookUp(probe, digest) != 0) return 0;
  listed = true;
  AddToCounter(stats_.libraryFiles, digest.bytes);
  FileDigest fd;
  fd.md5 = digest.md5;
  fd.bytes = digest.bytes;
  t_.catalog->SetFileDigest(fd);
  De ref;
  ref.md5 = digest.md5;
  // The byte count is split over the record's two 16-bit fields. For example, 0x00123456 bytes
  // give firstBytes 0x0012 and size 0x3456.
  ref.firstBytes = static_cast<uint16_t>(digest.bytes >> 16);
  ref.size = static_cast<uint16_t>(digest.bytes);
  // The reference points to no archive block: it has no revision and chunk 0.
  ref.archiveSet = kNoArchiveSet;
  ref.chunk = 0;
  BU_TRY(ctx, t_.catalog->AddBlock(ctx, ref));
  return 0;
}

uint32_t CompareLoop::NewFile(CallContext& ctx, const DirEntry& entry,
                              const std::u16string& folder) {
  // The steps run in this order: parked folders, the protected-data limit, free space, the session
  // limit, counting, opening, an optional whole-file digest, BeginEntry, then blocks or a library
  // reference, a new-version record, a pipeline drain and EndEntry.
  if ((settings_.verboseDirectoryWalk & 1) == 0)
    BU_TRY(ctx, WritePendingFolders(ctx, entry.disk.depth));
  const uint64_t size = entry.disk.size;
  if (ProtectedLimitReached(size)) return BU_FAIL(ctx, code::kQuotaExceeded);
  const std::u16string source = folder + std::u16string(entry.Name());
  if (!FileRuleHolds(u"Loop for db entry", size, ArchiveDriveFreeKb()))
    return SpaceStop(ctx, code::kSpaceBeforeFile, source, true);
  if (SessionDataLimitReached(ctx)) return SpaceStop(ctx, code::kSessionDataLimit, source, true);
  // SessionDataLimitReached may answer false while leaving a drain error in ctx.
  if (ctx.GetCode() != 0) return BU_TRACE(ctx);

  AddToCounter(stats_.selected, size);
  PassStatistics();
  RawFileReader reader(settings_.rawEncryptedReading);
  const auto unreadable = [&](const CallContext& why, const char16_t* logLine) -> uint32_t {
    SessionLogText(logLine, source);
    LogMessage(180, entry.Name(), folder);
    AddToCounter(stats_.unreadable, size);
    AddToCounter(stats_.skipped, size);
    return FileFailed(ctx, source, why);
  };
  if (reader.OpenForBackup(ctx, source.c_str()) != 0) {
    const CallContext why = ctx;
    return unreadable(why, u"Error Opening %s, ignoring");
  }

  const bool hasPrevious = PreviousOpen();
  const bool libraryOpen = t_.library != nullptr && t_.library->libraryOpen();
  // A first backup (no previous catalog) stores blocks only when firstBackupStoresBlocks is set.
  // Otherwise its entry holds the digest with a block count of 0.
  const bool storeBlocks = hasPrevious || settings_.firstBackupStoresBlocks;
  // The whole-file digest is needed before the blocks only to look the file up in the library
  // (or when no blocks are stored at all); otherwise it comes from the one read of the blocks.
  DigestResult digest;
  bool digested = false;
  if (libraryOpen || !storeBlocks) {
    if (reader.DigestAll(ctx, source.c_str(), digest.md5.data(), digest.bytes,
                         &CurrentProgress()) != 0) {
      if (!IsReadFailure(ctx.GetCode())) return BU_TRACE(ctx);
      const CallContext why = ctx;
      return unreadable(why, u"Error Reading %s, ignoring");
    }
    digested = true;
    if (CurrentProgress().CancelCheck() != 0) return BU_FAIL(ctx, code::kCancelled);
  }

  sessionBytes_ += size;
  FileDigest first;
  if (digested) {
    first.md5 = digest.md5;
    first.bytes = digest.bytes;
  }
  EntryStart start;
  // Ceiling division, capped at 32 bits: two and a half blocks of data give 3.
  start.blockCount = storeBlocks
                         ? static_cast<uint32_t>(std::min<uint64_t>(
                               (size + kBackupBlockBytes - 1) / kBackupBlockBytes, 0xFFFFFFFFu))
                         : 0;
  start.digest = &first;
  start.changedNow = true;
  start.variables = WithPosixItem(entry, {});
  BU_TRY(ctx, t_.catalog->BeginEntry(ctx, entry, start));
  catalogChanged_ = true;

  if (!storeBlocks) {
    t_.catalog->SetFileDigest(first);
  } else {
    bool listed = false;
    // A file found in the library gets one reference record instead of its blocks.
    if (digested) BU_TRY(ctx, LibraryReference(ctx, digest, listed));
    if (!listed) {
      FileDigest fd;
      bool failed = false;
      CallContext why;
      BU_TRY(ctx, ReadBlocks(ctx, reader, source, size, false, fd, failed, why));
      if (failed) return unreadable(why, u"Error Reading %s, ignoring");
      // The digest made from the blocks is the one stored. A difference from the first read is
      // only logged.
      if (digested && fd.md5 != digest.md5) {
        SessionLogText(u"File changed while it was read: %s", source);
      }
      t_.catalog->SetFileDigest(fd);
    }
  }
  // In revision 0, a block entry gets no new-version record.
  if (revision_ != 0) BU_TRY(ctx, t_.catalog->AddNewVersion(ctx, entry.disk));
  // When a chunk may end or earlier chunks are unreported, the pipeline is drained before EndEntry
  // so the chunk numbers are set first.
  BU_TRY(ctx, EndFileBlocks(ctx));
  return t_.catalog->EndEntry(ctx);
}

// ---------------------------------------------------------------------------------------------
// Local backup: whole files to the medium

namespace {

MediaFileRecord MediaRecordOf(const DirEntry& entry, const std::u16string& source) {
  MediaFileRecord record;
  // record.path points into source, so the record must not outlive that string.
  record.path = source.c_str();
  record.size = entry.disk.size;
  record.time = MediaRecordTime(entry.disk.lastWriteTime);
  record.attributes = entry.disk.attributes;
  return record;
}

}  // namespace

bool CompareLoop::DigestForMedia(CallContext& ctx, const std::u16string& source, bool ahead,
                                 FileDigest& digest, CallContext& why, uint32_t& rc) {
  rc = 0;
  DigestResult made;
  // A digest made ahead is used only when asked for and found; otherwise the file is opened and
  // digested here.
  if (!ahead || !ahead_ || !ahead_->Take(source, made)) {
    RawFileReader reader(settings_.rawEncryptedReading);
    if (reader.OpenForBackup(ctx, source.c_str()) != 0 ||
        reader.DigestAll(ctx, source.c_str(), made.md5.data(), made.bytes, &CurrentProgress()) !=
            0) {
      // There are two ways to return false. A non-zero rc is an engine stop, which the caller
      // returns. rc zero with why set is a file that cannot be read, which the caller skips.
      if (!IsReadFailure(ctx.GetCode())) {
        rc = BU_TRACE(ctx);
        return false;
      }
      why = ctx;
      ctx.ClearError();
      return false;
    }
  }
  digest = FileDigest{};
  digest.md5 = made.md5;
  digest.bytes = made.bytes;
  return true;
}

uint32_t CompareLoop::CopyToMedia(CallContext& ctx, const DirEntry& entry,
                                  const std::u16string& source, const FileDigest* known,
                                  FileDigest& digest, bool& copied) {
  copied = false;
  MediaFileRecord record = MediaRecordOf(entry, source);
  record.digest = known;
  FileDigest fromCopy;
  // copyDigest is offered only when the handler digests its copies; record.copyDigested tells
  // whether it did.
  if (t_.mediaDigestsCopies) record.copyDigest = &fromCopy;
  uint32_t outCode = 0;
  if (BackUpToMedia(ctx, *t_.media, t_.mediaRoot, nullptr, source.c_str(), record, outCode, 1) !=
      0) {
    if (ctx.GetCode() == code::kCancelled) return BU_TRACE(ctx);
    // A medium that is full or write-protected takes no file of this backup: the session ends
    // with that reason instead of recording a revision that holds none of them.
    if (MediumCannotTake(ctx.GetCode())) return BU_TRACE(ctx);
    // Reported to the host already: the file is left out of this backup.
    ctx.ClearError();
    return 0;
  }
  // The handler's digest of the copy is preferred. A difference from the digest made before
  // copying is logged as a change during reading.
  if (record.copyDigested) {
    if (known != nullptr && known->md5 != fromCopy.md5)
      SessionLogText(u"File changed while it was read: %s", source);
    digest = FileDigest{};
    digest.md5 = fromCopy.md5;
    digest.bytes = fromCopy.bytes;
  } else if (known != nullptr) {
    digest = *known;
  } else {
    // Asked for the copy's digest, the handler gave none: the file is read once more.
    CallContext why;
    uint32_t rc = 0;
    if (!DigestForMedia(ctx, source, false, digest, why, rc)) {
      if (rc != 0) return rc;
      SessionLogText(u"Error Reading %s, ignoring", source);
      return FileFailed(ctx, source, why);
    }
  }
  // reserved carries the handler's value for the copy. LocalCompareFile keeps it for a file that
  // is not copied again.
  digest.reserved = record.mediaValue;
  copied = true;
  return 0;
}

uint32_t CompareLoop::LocalNewFile(CallContext& ctx, const DirEntry& entry,
                                   const std::u16string& folder) {
  if ((settings_.verboseDirectoryWalk & 1) == 0)
    BU_TRY(ctx, WritePendingFolders(ctx, entry.disk.depth));
  const uint64_t size = entry.disk.size;
  const std::u16string source = folder + std::u16string(entry.Name());
  AddToCounter(stats_.selected, size);
  PassStatistics();
  if (CurrentProgress().PhaseChange(3, 0, 0) != 0) return BU_FAIL(ctx, code::kCancelled);
  // A handler that digests its copy reads the file once; any other gets the digest first.
  FileDigest known;
  const bool digestFirst = !t_.mediaDigestsCopies;
  if (digestFirst) {
    CallContext why;
    uint32_t rc = 0;
    if (!DigestForMedia(ctx, source, false, known, why, rc)) {
      if (rc != 0) return rc;
      SessionLogText(u"Error Reading %s, ignoring", source);
      LogMessage(180, entry.Name(), folder);
      AddToCounter(stats_.unreadable, size);
      AddToCounter(stats_.skipped, size);
      return FileFailed(ctx, source, why);
    }
  }
  if (CurrentProgress().PhaseChange(5, 0, 0) != 0) return BU_FAIL(ctx, code::kCancelled);
  FileDigest digest;
  bool copied = false;
  BU_TRY(ctx, CopyToMedia(ctx, entry, source, digestFirst ? &known : nullptr, digest, copied));
  // A file the handler refused has already been reported to the host. It is counted as skipped,
  // and no entry is written.
  if (!copied) {
    AddToCounter(stats_.skipped, size);
    return 0;
  }
  sessionBytes_ += size;
  AddToCounter(stats_.storedFiles, size);
  return WriteWholeFileEntry(ctx, entry, digest, {});
}

uint32_t CompareLoop::WriteWholeFileEntry(CallContext& ctx, const DirEntry& entry,
                                          const FileDigest& digest,
                                          std::span<const uint8_t> variables) {
  catalogChanged_ = true;
  EntryStart start;
  start.variables = WithPosixItem(entry, variables);
  start.digest = &digest;
  // The entry is valid with no block records, because its data is the medium's copy.
  start.validWithoutBlocks = true;
  start.changedNow = true;
  BU_TRY(ctx, t_.catalog->BeginEntry(ctx, entry, start));
  t_.catalog->SetFileDigest(digest);
  // A copy on a medium leaves no block records to tell the revision that holds the data, so the
  // entry says it with a version record also in the set's first revision.
  BU_TRY(ctx, t_.catalog->AddNewVersion(ctx, entry.disk));
  return t_.catalog->EndEntry(ctx);
}

uint32_t CompareLoop::LocalCompareFile(CallContext& ctx, const DirEntry& entry,
                                       const std::u16string& folder, bool rewrite,
                                       bool& keepPrevious) {
  keepPrevious = false;
  DbIo& p = *t_.previous;
  const uint64_t size = entry.disk.size;
  const std::u16string source = folder + std::u16string(entry.Name());
  const auto fail = [&]() {
    SessionLogError(ctx, u"compareFiles error");
    return BU_TRACE(ctx);
  };
  const auto keep = [&]() {
    AddToCounter(stats_.unchanged, size);
    AddToCounter(stats_.skipped, size);
    keepPrevious = true;
  };
  AddToCounter(stats_.selected, size);
  PassStatistics();
  FileDigest now;
  {
    CallContext why;
    uint32_t rc = 0;
    if (!DigestForMedia(ctx, source, true, now, why, rc)) {
      if (rc != 0) return fail();
      SessionLogText(u"Error Reading %s, ignoring", source);
      keep();
      return FileFailed(ctx, source, why);
    }
  }
  if (CurrentProgress().CancelCheck() != 0) return BU_FAIL(ctx, code::kCancelled);

  const FileDigest previousDigest = p.Digest();
  // The file counts as changed when rewrite is set, the previous entry holds no valid data, or the
  // digest or byte count differs.
  const bool changed = rewrite || !p.HasValidData() || now.md5 != previousDigest.md5 ||
                       now.bytes != previousDigest.bytes;
  // Metadata alone makes a new version; the medium's copy of the data stays as it is.
  const bool metaChanged =
      entry.posix && PosixMetadataChanged(p.EntryVariableBytes(), *entry.posix);
  if (metaChanged) catalogChanged_ = true;
  bool copy = changed;
  if (!copy) {
    // The medium must still hold the copy the previous backup made.
    MediaFileRecord record = MediaRecordOf(entry, source);
    record.digest = &previousDigest;
    uint32_t outCode = 0;
    // A copy the medium cannot verify is made again, even for an unchanged file.
    copy = t_.media->VerifyFile(t_.mediaRoot.c_str(), nullptr, record, outCode) != 0;
  }
  FileDigest written = now;
  if (!copy) {
    // An unchanged file keeps the previous copy's handler value in reserved.
    written.reserved = previousDigest.reserved;
    AddToCounter(stats_.unchanged, size);
  } else {
    if (CurrentProgress().PhaseChange(5, 0, 0) != 0) return BU_FAIL(ctx, code::kCancelled);
    bool copied = false;
    BU_TRY(ctx, CopyToMedia(ctx, entry, source, &now, written, copied));
    if (!copied) {
      keep();
      return 0;
    }
    catalogChanged_ = true;
    AddToCounter(stats_.storedFiles, size);
  }

  EntryStart start;
  // The previous entry's variables and version count carry over; changedNow is set only when the
  // data was copied.
  start.variables = WithPosixItem(entry, p.EntryVariableBytes());
  start.versionCount = p.VersionCount();
  start.digest = &written;
  start.validWithoutBlocks = true;
  start.changedNow = copy;
  if (t_.catalog->BeginEntry(ctx, entry, start) != 0) return fail();
  t_.catalog->SetFileDigest(written);
  const DiskEntry previousImage = p.Record();
  // A previously deleted entry gets a time version and its last state. A data or metadata-only
  // change gets a superseded version.
  if (p.IsDeleted()) {
    catalogChanged_ = true;
    if (t_.catalog->AddTimeVersion(ctx, t_.backupTime) != 0 ||
        t_.catalog->AddLastStateVersion(ctx, previousImage) != 0)
      return fail();
  } else if ((changed || metaChanged) &&
             t_.catalog->AddSupersededVersion(ctx, previousImage) != 0) {
    return fail();
  }
  if (p.CopyVersionsTo(ctx, *t_.catalog) != 0 || t_.catalog->EndEntry(ctx) != 0) return fail();
  return 0;
}

uint32_t CompareLoop::ReadBlocks(CallContext& ctx, RawFileReader& reader,
                                 const std::u16string& source, uint64_t size, bool compare,
                                 FileDigest& digest, bool& failed, CallContext& why) {
  failed = false;
  FileRead read;
  read.loop = this;
  read.name = source;
  read.size = size;
  read.compare = compare;
  read.buffer.resize(compare ? kCompareWindowBytes : kBackupBlockBytes);
  uint32_t rc = 0;
  // DigestAll may already have read the file, so it is opened if closed, or rewound if open,
  // before the blocks are read.
  if (!reader.isOpen()) {
    rc = reader.OpenForBackup(ctx, source.c_str());
  } else if (reader.file().IsOpen()) {
    rc = reader.file().Rewind(ctx);
  }
  if (rc == 0) rc = reader.ReadAll(ctx, read);
  // A code in the sink's own context means the engine stopped the reading. That code replaces ctx,
  // the pipeline is drained with a discarded context, and the entry fails.
  if (rc != 0 && read.inner.GetCode() != 0) {
    // The engine stopped the reading (cancel, time, space): the entry fails.
    ctx = read.inner;
    CallContext draining;
    (void)EndFileBlocks(draining);
    return BU_TRACE(ctx);
  }
  if (rc != 0) {
    // The file could not be read: its entry goes, and what was counted of it as blocks went by.
    why = ctx;
    failed = true;
    ctx.ClearError();
    BU_TRY(ctx, EndFileBlocks(ctx));
    BU_TRY(ctx, t_.catalog->AbandonEntry(ctx));
    // A compare counted the file once and its bytes block by block in TakeBlock, and both are
    // taken back here. A store counted its full size earlier and keeps that count.
    if (compare) {
      const uint64_t counted = CounterBytes(stats_.selected) - read.bytesRead;
      stats_.selected.bytesLow = static_cast<uint32_t>(counted);
      stats_.selected.bytesHigh = static_cast<uint32_t>(counted >> 32);
      stats_.selected.files -= 1;
    }
    return 0;
  }
  // The digest covers exactly the bytes that passed through TakeBlock.
  digest.md5 = read.whole.Peek();
  digest.bytes = read.bytesRead;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Entries in both

uint32_t CompareLoop::CompareFiles(CallContext& ctx, const DirEntry& entry,
                                   const std::u16string& folder, bool rewrite, uint64_t growth,
                                   bool& openFailed) {
  // Writes a matched file's new entry in this order: limit and space checks, a whole-file digest,
  // and BeginEntry from the previous entry. It then either copies the previous block records
  // (unchanged) or compares blocks against them, and finally writes the version history.
  openFailed = false;
  DbIo& p = *t_.previous;
  expected_.clear();
  expectedMore_ = false;
  const uint64_t size = entry.disk.size;
  const auto fail = [&]() {
    expected_.clear();
    expectedMore_ = false;
    SessionLogError(ctx, u"compareFiles error");
    return BU_TRACE(ctx);
  };
  if (ProtectedLimitReached(size)) return BU_FAIL(ctx, code::kQuotaExceeded);
  const std::u16string source = folder + std::u16string(entry.Name());
  if (!FileRuleHolds(u"Loop for compare", size, ArchiveDriveFreeKb()))
    return SpaceStop(ctx, code::kSpaceBeforeFile, source, false);
  if (SessionDataLimitReached(ctx)) return SpaceStop(ctx, code::kSessionDataLimit, source, false);
  if (ctx.GetCode() != 0) return fail();

  // Only the growth over the previous size counts toward the session bytes here.
  sessionBytes_ += growth;
  PassStatistics();
  RawFileReader reader(settings_.rawEncryptedReading);
  const auto unreadable = [&](const CallContext& why, const char16_t* logLine) -> uint32_t {
    SessionLogText(logLine, source);
    AddToCounter(stats_.selected, size);
    AddToCounter(stats_.unchanged, size);
    AddToCounter(stats_.skipped, size);
    openFailed = true;
    return FileFailed(ctx, source, why);
  };
  DigestResult digest;
  // A digest made ahead by the second thread; otherwise the file is opened and digested here.
  if (!ahead_ || !ahead_->Take(source, digest)) {
    if (reader.OpenForBackup(ctx, source.c_str()) != 0) {
      const CallContext why = ctx;
      return unreadable(why, u"Error Opening %s, ignoring");
    }
    if (reader.DigestAll(ctx, source.c_str(), digest.md5.data(), digest.bytes,
                         &CurrentProgress()) != 0) {
      if (!IsReadFailure(ctx.GetCode())) return fail();
      const CallContext why = ctx;
      return unreadable(why, u"Error Reading %s, ignoring");
    }
  }
  if (CurrentProgress().CancelCheck() != 0) return BU_FAIL(ctx, code::kCancelled);

  const FileDigest previousDigest = p.Digest();
  // Metadata alone makes a new version without reading the data again.
  const bool metaChanged =
      entry.posix && PosixMetadataChanged(p.EntryVariableBytes(), *entry.posix);
  if (metaChanged) catalogChanged_ = true;
  EntryStart start;
  start.variables = WithPosixItem(entry, p.EntryVariableBytes());
  start.blockCount = p.BlockCount();
  start.versionCount = p.VersionCount();
  start.digest = &previousDigest;
  start.validWithoutBlocks = p.HasValidData();
  start.changedNow = rewrite;
  if (t_.catalog->BeginEntry(ctx, entry, start) != 0) return fail();

  const bool beyond = p.IsBeyondLimit();
  // The file counts as changed when rewrite is set, the previous entry is beyond the limit, it has
  // no blocks although the file is not empty, or the digest differs.
  const bool changed =
      rewrite || beyond || (p.BlockCount() == 0 && size != 0) || digest.md5 != previousDigest.md5;
  FileDigest now;
  now.md5 = digest.md5;
  now.bytes = digest.bytes;
  if (!changed) {
    AddToCounter(stats_.selected, size);
    if (p.IsWholeFileReference()) AddToCounter(stats_.wholeFileRefs, size);
    // An unchanged file reuses the previous block records, and its whole size counts as selected
    // at once.
    if (p.CopyBlocksTo(ctx, *t_.catalog, t_.catalog->MinimumFreeKb()) != 0) return fail();
    t_.catalog->SetFileDigest(now);
  } else {
    catalogChanged_ = true;
    bool listed = false;
    if (LibraryReference(ctx, digest, listed) != 0) return fail();
    if (!listed) {
      // A compare counts the file here and its bytes per block in TakeBlock.
      AddToCounter(stats_.selected, 0, 1);
      // The expected-block queue: the previous version's block records, a window at a time.
      expectedFrom_ = &p;
      expectedMore_ = true;
      expectedQueued_ = 0;
      if (RefillExpected(ctx) != 0) return fail();
      FileDigest fd;
      bool failed = false;
      CallContext why;
      if (ReadBlocks(ctx, reader, source, size, true, fd, failed, why) != 0) return fail();
      // The queue is cleared even after an unreadable file, so the next compare starts empty.
      expected_.clear();
      expectedMore_ = false;
      if (failed) return unreadable(why, u"Error Reading %s, ignoring");
      if (fd.md5 != digest.md5) SessionLogText(u"File changed while it was read: %s", source);
      t_.catalog->SetFileDigest(fd);
    }
  }

  // The history: the previous state when it differs.
  const DiskEntry previousImage = p.Record();
  if (p.IsDeleted()) {
    if (t_.catalog->AddTimeVersion(ctx, t_.backupTime) != 0 ||
        t_.catalog->AddLastStateVersion(ctx, previousImage) != 0)
      return fail();
  } else if (!beyond) {
    if ((changed || metaChanged) && t_.catalog->AddSupersededVersion(ctx, previousImage) != 0)
      return fail();
  } else {
    // Past the limit, the last state is recorded with the backup time as its write time. Its size
    // field holds the previous revision number: revision_ - 1, or 0.
    DiskEntry image = previousImage;
    image.lastWriteTime = t_.backupTime;
    image.size = revision_ ? revision_ - 1u : 0u;
    if (t_.catalog->AddTimeVersion(ctx, t_.backupTime) != 0 ||
        t_.catalog->AddLastStateVersion(ctx, image) != 0)
      return fail();
    if (p.PresentAgainBeyondLimit()) {
      VersionRecord again{1, previousImage.attributes, t_.backupTime, 0,
                          static_cast<uint16_t>(revision_ ? revision_ - 1u : 0u)};
      if (t_.catalog->AddVersion(ctx, again) != 0) return fail();
    }
  }
  if (p.CopyVersionsTo(ctx, *t_.catalog) != 0) return fail();
  if (EndFileBlocks(ctx) != 0 || t_.catalog->EndEntry(ctx) != 0) return fail();
  return 0;
}

uint32_t CompareLoop::CompareFolder(CallContext& ctx, const DirEntry& entry) {
  DbIo& p = *t_.previous;
  const auto fail = [&]() {
    SessionLogError(ctx, u"Directory Compare failure %s", entry.Name());
    return BU_TRACE(ctx);
  };
  EntryStart start;
  start.variables = WithPosixItem(entry, p.EntryVariableBytes());
  start.versionCount = p.VersionCount();
  if (t_.catalog->BeginEntry(ctx, entry, start) != 0) return fail();
  // The matched folder is written now: the pending slots at its depth and below are cleared, and
  // later parked ancestors start below it.
  pendingDepth_ = size_t{entry.disk.depth} + 1;
  for (size_t d = entry.disk.depth; d < kPendingFolderSlots; ++d) pending_[d].reset();
  // A folder present again after being deleted gets a time version and its last state.
  if (p.IsDeleted()) {
    catalogChanged_ = true;
    if (t_.catalog->AddTimeVersion(ctx, t_.backupTime) != 0 ||
        t_.catalog->AddLastStateVersion(ctx, p.Record()) != 0)
      return fail();
  }
  if (p.CopyVersionsTo(ctx, *t_.catalog) != 0 || t_.catalog->EndEntry(ctx) != 0) return fail();
  return 0;
}

uint32_t CompareLoop::DeleteDbEntry(CallContext& ctx, bool keep, bool foundMissing) {
  DbIo& p = *t_.previous;
  const auto fail = [&]() {
    SessionLogError(ctx, u"DeleteDbEntry error %s", p.Entry().Name());
    return BU_TRACE(ctx);
  };
  // The entry is counted only the first time it is deleted: as retired when keep is set, as
  // deleted otherwise. Folders are not counted.
  const bool wasDeleted = p.IsDeleted();
  const bool isFile = !p.IsFolder();
  if (!wasDeleted) {
    catalogChanged_ = true;
    if (isFile) AddToCounter(keep ? stats_.retired : stats_.deleted, p.Size());
  }
  // Only what the walk found missing leaves the catalog; entries set aside keep their history.
  if (settings_.purgeDeletedEntries && foundMissing) return 0;

  const bool beyond = p.IsBeyondLimit();
  const bool presentAgain = p.PresentAgainBeyondLimit();
  DirEntry image = p.Entry();
  if (!wasDeleted) {
    // A newly deleted entry's image records the backup time as its write time. Its size field
    // holds the revision, or one less when beyond the limit. An entry already deleted keeps its
    // image.
    image.disk.lastWriteTime = t_.backupTime;
    image.disk.size = beyond && revision_ ? revision_ - 1u : revision_;
  }
  const FileDigest previousDigest = p.Digest();
  EntryStart start;
  start.variables = p.EntryVariableBytes();
  start.blockCount = p.BlockCount();
  // A newly deleted entry gets one more version, the superseded record added below.
  start.versionCount = p.VersionCount() + (wasDeleted ? 0 : 1);
  start.digest = &previousDigest;
  start.deleted = true;
  start.validWithoutBlocks = isFile;
  if (t_.catalog->BeginEntry(ctx, image, start) != 0) return fail();
  // An entry present again beyond the limit is written with an empty digest.
  if (presentAgain) {
    catalogChanged_ = true;
    t_.catalog->SetFileDigest(FileDigest{});
  } else {
    t_.catalog->SetFileDigest(previousDigest);
  }
  if (p.CopyBlocksTo(ctx, *t_.catalog, t_.catalog->MinimumFreeKb()) != 0) return fail();
  if (!wasDeleted && !beyond) {
    if (t_.catalog->AddSupersededVersion(ctx, p.Record()) != 0) return fail();
  } else if (presentAgain) {
    catalogChanged_ = true;
    VersionRecord again{1, p.Attributes(), p.Record().lastWriteTime, 0,
                        static_cast<uint16_t>(revision_ ? revision_ - 1u : 0u)};
    if (t_.catalog->AddVersion(ctx, again) != 0) return fail();
  }
  if (p.CopyVersionsTo(ctx, *t_.catalog) != 0 || t_.catalog->EndEntry(ctx) != 0) return fail();
  return 0;
}

bool CompareLoop::OutsideList(const DbIo& previous) const {
  if (t_.list == nullptr) return false;
  CallContext probe;
  size_t item = SelectionList::kNone;
  // A list that cannot be read tells nothing: the entry is taken as selected.
  if (t_.list->Select(probe, previous.FullPath(), item) != 0 || item != SelectionList::kNone)
    return false;
  // A file the list does not select is outside it.
  if (!previous.IsFolder()) return true;
  std::u16string folder = previous.FullPath();
  // A folder path is queried with a trailing backslash. The folder is outside only when the list
  // says nothing below it can be selected.
  if (folder.empty() || folder.back() != u'\\') folder += u'\\';
  bool may = true;
  return t_.list->MayHoldSelected(probe, folder, may) == 0 && !may;
}

uint32_t CompareLoop::PassPrevious(CallContext& ctx, bool keep, bool foundMissing) {
  // Entries outside a list are copied unchanged; any other entry is written as deleted.
  if (OutsideList(*t_.previous)) return t_.catalog->CopyEntry(ctx, *t_.previous, true);
  return DeleteDbEntry(ctx, keep, foundMissing);
}

uint32_t CompareLoop::FinishDrive(CallContext& ctx, bool stopAtRoot, bool close) {
  ctx.ClearError();
  uint32_t rc = 0;
  // With stopAtRoot, every entry up to the next depth-0 entry is passed. Otherwise folders are
  // copied and files passed, up to the catalog's end.
  while (PreviousOpen() && (!stopAtRoot || t_.previous->EntryDepth() != 0)) {
    if (stopAtRoot || !t_.previous->IsFolder()) {
      rc = PassPrevious(ctx, true, false);
    } else {
      rc = t_.catalog->CopyEntry(ctx, *t_.previous, true);
    }
    if (rc != 0) break;
    if ((rc = t_.previous->NextEntry(ctx)) != 0) break;
  }
  // The previous catalog is closed when asked and all went well, or when its end was reached.
  // Reaching the end is not an error.
  if (PreviousOpen() && ((rc == 0 && close) || rc == code::kCatalogEnd)) {
    CallContext closing;
    (void)t_.previous->Close(closing);
  }
  if (rc == code::kCatalogEnd) {
    ctx.ClearError();
    rc = 0;
  }
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Blocks

uint32_t CompareLoop::RefillExpected(CallContext& ctx) {
  // Fills the queue up to kExpectedWindowRecords. Hidden blocks are skipped. Any other stop ends
  // the queue for this file and is logged unless it is the normal end. Always returns 0.
  while (expectedMore_ && expected_.size() < kExpectedWindowRecords) {
    De record;
    if (expectedFrom_->NextBlock(ctx, record) != 0) {
      const uint32_t why = ctx.GetCode();
      ctx.ClearError();
      if (why == code::kHiddenBlock) continue;  // hidden or beyond the chunk limit: left out
      expectedMore_ = false;
      if (why != code::kNoMoreBlocks) {
        SessionLogText(u"Initial List Fill warning on %s, %ld of %ld blocks",
                       expectedFrom_->Entry().Name(), static_cast<int64_t>(expectedQueued_),
                       static_cast<int64_t>(expectedFrom_->BlockCount()));
      }
      break;
    }
    expected_.push_back(record);
    ++expectedQueued_;
  }
  return 0;
}

uint32_t CompareLoop::TakeBlock(CallContext& ctx, FileRead& read, De& record, const uint8_t* data) {
  const uint32_t n = record.size;
  // Every block feeds the whole-file digest and byte count.
  read.whole.Update(data, n);
  read.bytesRead += n;
  if (read.compare) AddToCounter(stats_.selected, n, 0);
  // A block new in this revision is counted in the archive totals and sent to the pipeline. Every
  // block, new or known, gets a record in the catalog.
  if (record.archiveSet == revision_) {
    read.changed = true;
    const uint64_t stored =
        (uint64_t{stats_.archiveBytesCarries} << 32 | stats_.archiveBytesLow) + n;
    stats_.archiveBytesLow = static_cast<uint32_t>(stored);
    stats_.archiveBytesCarries = static_cast<uint32_t>(stored >> 32);
    ++stats_.archiveBlocks;
    if (!read.firstStored) {
      read.firstStored = true;
      AddToCounter(stats_.storedFiles, read.size);
    }
    if (t_.archive == nullptr) return BU_FAIL(ctx, code::kWrongState);
    BU_TRY(ctx, t_.archive->Submit(ctx, record, {data, n}));
  }
  BU_TRY(ctx, t_.catalog->AddBlock(ctx, record));
  return 0;
}

uint32_t CompareLoop::AfterBlock(CallContext& ctx, const char16_t* what) {
  if (!MinimumRuleHolds(t_.archiveDrive, what))
    return BU_FAIL_TEXTS(ctx, code::kCatalogDiskFull, t_.archiveDrive);
  if (PastEndTime()) return BU_FAIL(ctx, code::kTimeOver);
  return 0;
}

uint32_t CompareLoop::SearchKnownBlock(CallContext& ctx, const uint8_t* at, size_t available,
                                       const De& first, uint32_t& take) {
  // By default the whole block is taken, or what is left if that is less.
  take = static_cast<uint32_t>(std::min<size_t>(available, kBackupBlockBytes));
  if (CurrentProgress().CancelCheck() != 0) return BU_FAIL(ctx, code::kCancelled);
  // Slides one byte at a time looking for a block-sized window the index knows, only while a whole
  // block still fits in what is available. Found at offset 0, a full block is taken. Found at
  // offset 300, only 300 bytes are taken, and the known block starts the next turn. Offset 0
  // reuses the md5 already in first.
  for (size_t b = 0; b < kBackupBlockBytes && b + kBackupBlockBytes <= available; ++b) {
    De probe = first;
    if (b != 0) probe.md5 = Md5Of(at + b, kBackupBlockBytes);
    if (FindIndexed(probe)) {
      take = b == 0 ? kBackupBlockBytes : static_cast<uint32_t>(b);
      return 0;
    }
  }
  return 0;
}

uint32_t CompareLoop::ProcessWindow(CallContext& ctx, FileRead& read, bool final) {
  uint8_t* buf = read.buffer.data();
  size_t o = 0;
  size_t left = read.held;
  // Blocks are cut from the window one at a time, each checked against the expected queue and then
  // against the index.
  while (left > 0) {
    if (CurrentProgress().CancelCheck() != 0) return BU_FAIL(ctx, code::kCancelled);
    // A window that is not the last keeps a short tail for the next turn. For example, 1,000 bytes
    // left are moved to the front and held, so a later search has a full block and more to slide
    // over.
    if (!final && left < kCompareCarryBytes) {
      std::memmove(buf, buf + o, left);
      read.held = left;
      return 0;
    }
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, kBackupBlockBytes));
    De record = BlockRecordOf({buf + o, n}, kNoArchiveSet);
    if (expected_.empty()) BU_TRY(ctx, RefillExpected(ctx));
    // With no expected records left, the data runs past the previous version and counts as
    // changed.
    if (expected_.empty()) {
      read.changed = true;
      if (!FindIndexed(record)) record.archiveSet = revision_;
    } else if (expected_.front().md5 == record.md5) {
      record.archiveSet = expected_.front().archiveSet;
      record.chunk = expected_.front().chunk;
      expected_.pop_front();
      read.misses = 0;
      if (expected_.size() < kExpectedWindowRecords / 2) BU_TRY(ctx, RefillExpected(ctx));
    } else {
      uint32_t take = n;
      // After missThreshold1 misses, the search runs only on every missThreshold2-th miss. For
      // example, with 4 and 3, misses 4 and 5 skip it and miss 6 searches.
      const bool ration =
          read.misses >= settings_.missThreshold1 && read.misses % settings_.missThreshold2 != 0;
      if (!ration) BU_TRY(ctx, SearchKnownBlock(ctx, buf + o, left, record, take));
      // When the search takes a shorter prefix, the record is computed again over that prefix.
      if (take != n) record = BlockRecordOf({buf + o, take}, kNoArchiveSet);
      read.changed = true;
      ++read.misses;
      // A block found in the index ends the run of misses. Otherwise it is new in this revision.
      if (FindIndexed(record)) {
        read.misses = 0;
      } else {
        record.archiveSet = revision_;
      }
      n = take;
    }
    BU_TRY(ctx, TakeBlock(ctx, read, record, buf + o));
    o += n;
    left -= n;
    BU_TRY(ctx, AfterBlock(ctx, u"Can't compare blocks."));
  }
  // A window processed to its end leaves nothing held.
  read.held = 0;
  return 0;
}

uint32_t CompareLoop::EndFileBlocks(CallContext& ctx) {
  if (t_.archive == nullptr) return 0;
  // A chunk may end only once the blocks in flight are written: wait for them when they could,
  // or when blocks already written began a chunk.
  if (!t_.archive->ChunkMayEnd() && !t_.archive->HasUnreportedChunks()) return 0;
  std::vector<uint32_t> chunks;
  BU_TRY(ctx, t_.archive->Drain(ctx, chunks));
  // The chunk numbers the drain returns are set in the catalog.
  for (uint32_t c : chunks) t_.catalog->SetChunkNumber(c);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Linux metadata

std::span<const uint8_t> CompareLoop::WithPosixItem(const DirEntry& entry,
                                                    std::span<const uint8_t> variables) {
  // Without Linux metadata, the given variables are returned unchanged.
  if (!entry.posix) return variables;
  platform::PosixMetadata meta = entry.posix->meta;
  // Every link of an inode shares one group: the catalog position where the first link's entry
  // begins. That entry's blocks are captured into the anchor.
  if (IsHardLinked(entry)) {
    if (const HardLinkMap::Anchor* anchor = links_.Find(entry.identity)) {
      meta.linkGroup = anchor->group;
    } else {
      // The first link: its group is where its entry begins.
      meta.linkGroup = t_.catalog->Position();
      t_.catalog->CaptureBlocks(links_.Begin(entry.identity, meta.linkGroup));
    }
  }
  // The result points into posixVariables_, which the next call overwrites. Metadata that does not
  // fit is left out, and the variables are returned as given.
  if (!VariablesWithPosixItem(variables, meta, posixVariables_)) {
    SessionLogText(u"The Linux metadata of %s does not fit its entry: kept without it",
                   entry.Name());
    return variables;
  }
  return posixVariables_;
}

void CompareLoop::EndLinkAnchor(bool written) {
  // Stops the capture begun by WithPosixItem. A written entry completes the anchor with its
  // digest. Otherwise the anchor is dropped, so the next link of the inode becomes the first.
  if (!links_.pending()) return;
  t_.catalog->CaptureBlocks(nullptr);
  if (written) {
    links_.Complete(t_.catalog->WrittenDigest());
  } else {
    links_.Drop();
  }
}

bool CompareLoop::WrittenWithoutReading(const DirEntry& entry) const {
  if (IsDatalessEntry(entry)) return true;
  // With a medium, every link is read. In block mode, a link whose inode already has an anchor
  // reuses its blocks.
  return t_.media == nullptr && IsHardLinked(entry) && links_.Find(entry.identity) != nullptr;
}

uint32_t CompareLoop::WriteWithoutReading(CallContext& ctx, const DirEntry& entry, bool match) {
  const HardLinkMap::Anchor* anchor =
      IsDatalessEntry(entry) ? nullptr : links_.Find(entry.identity);
  // A new entry, with no previous one, writes its parked folders first.
  DbIo* p = match ? t_.previous : nullptr;
  if (p == nullptr && (settings_.verboseDirectoryWalk & 1) == 0)
    BU_TRY(ctx, WritePendingFolders(ctx, entry.disk.depth));
  // Without data the digest is that of no bytes, as an empty file has.
  FileDigest digest;
  // A later link takes the anchor's digest and byte count.
  if (anchor != nullptr) {
    digest = anchor->digest;
  } else {
    digest.md5 = Md5Of(nullptr, 0);
  }
  AddToCounter(stats_.selected, entry.disk.size);
  PassStatistics();
  bool changed = true;
  // Compared with the previous entry, the file counts as changed when the digest, byte count or
  // Linux metadata differs. Without an anchor, it is also changed when the previous entry has no
  // Linux item.
  if (p != nullptr) {
    const FileDigest before = p->Digest();
    const bool dataChanged = before.md5 != digest.md5 || before.bytes != digest.bytes;
    changed = dataChanged || PosixMetadataChanged(p->EntryVariableBytes(), *entry.posix) ||
              (anchor == nullptr && !HasPosixItem(p->EntryVariableBytes()));
  }
  if (changed) catalogChanged_ = true;
  AddToCounter(changed ? stats_.storedFiles : stats_.unchanged, entry.disk.size);
  EntryStart start;
  start.variables =
      WithPosixItem(entry, p != nullptr ? p->EntryVariableBytes() : std::span<const uint8_t>());
  start.versionCount = p != nullptr ? p->VersionCount() : 0;
  // A later link copies the anchor's block records. A dataless entry has none and is valid without
  // blocks.
  start.blockCount = anchor != nullptr ? static_cast<uint32_t>(anchor->blocks.size()) : 0;
  start.digest = &digest;
  start.validWithoutBlocks = anchor == nullptr;
  start.changedNow = changed;
  const auto fail = [&]() {
    SessionLogError(ctx, u"NewDbEntry error on %s", entry.Name());
    return BU_TRACE(ctx);
  };
  if (t_.catalog->BeginEntry(ctx, entry, start) != 0) return fail();
  if (anchor != nullptr) {
    for (const De& block : anchor->blocks)
      if (t_.catalog->AddBlock(ctx, block) != 0) return fail();
  }
  t_.catalog->SetFileDigest(digest);
  if (p == nullptr) {
    // A new entry gets a new-version record except in block mode's revision 0.
    if ((revision_ != 0 || t_.media != nullptr) && t_.catalog->AddNewVersion(ctx, entry.disk) != 0)
      return fail();
  } else {
    if (p->IsDeleted()) {
      if (t_.catalog->AddTimeVersion(ctx, t_.backupTime) != 0 ||
          t_.catalog->AddLastStateVersion(ctx, p->Record()) != 0)
        return fail();
    } else if (changed && t_.catalog->AddSupersededVersion(ctx, p->Record()) != 0) {
      return fail();
    }
    if (p->CopyVersionsTo(ctx, *t_.catalog) != 0) return fail();
  }
  if (t_.catalog->EndEntry(ctx) != 0) return fail();
  return 0;
}

}  // namespace bueng
