// The compare loop: backs up one drive at a time by walking it in step with the previous catalog of
// the set and writing the new catalog entry by entry. New files are cut into blocks of at most
// 2048 bytes; a changed file is compared block by block with its previous version (an expected-
// block queue, then a sliding search through the block index of the previous catalog), so only
// blocks that the set does not hold yet go to the archive. Unchanged files are recognised by their
// whole-file digest and keep their block records; files that disappeared are retired with their
// history; files that cannot be read keep their previous entry.
//
// The loop enforces the free-space, session-data, protected-data and time limits (the soft stops
// 0x200008D5, 0x200008EF and 0x200008FF end a drive but keep everything compared so far) and keeps
// the job statistics record that the host receives through Stat.
//
// Blocks to be stored go through a BlockPipeline, which compresses and enciphers them on worker
// threads; the loop drains it whenever the archive's size matters (a possible chunk change before
// an entry ends, the session data limit), so the output equals that of a sequential run.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backup/PosixRecord.h"
#include "base/FileMd5.h"
#include "base/Progress.h"
#include "catalog/DbRecords.h"
#include "select/Entry32.h"

namespace bueng {

class BlockPipeline;
class DigestAhead;
class LocalMediaHandler;
class SelectionList;
class CallContext;
class CslIo;
class DbIo;
class NewDbIo;
class RawFileReader;
class RuleSet;

// Bytes of a block, and of the window in which a changed file is compared.
inline constexpr uint32_t kBackupBlockBytes = 2048;
inline constexpr uint32_t kCompareWindowBytes = 32768;
// Folders deeper than this are not recorded (0x200008F0).
inline constexpr size_t kPendingFolderSlots = 260;
// Expected-block records held at once for a changed file (refilled as they are consumed).
inline constexpr size_t kExpectedWindowRecords = 8192;

// Limits and switches of one backup job.
struct CompareSettings {
  uint32_t minimumFreeSpaceKb = 102400;  // must stay free on the archive's drive
  uint32_t hostMinimumKb = 0;            // further KB the host asks to keep free
  uint32_t sessionDataLimitKb = 0;       // no new file once the archive reaches it; 0: none
  uint64_t protectedDataLimitKb = 0;     // KB of selected data a session may protect; 0: none
  uint64_t sessionEndTime = 0;           // no work starts after it (file time); 0: none
  uint32_t stopWhenUnchanged = 0;        // 1: a space stop with an unchanged catalog ends the job
  bool rawEncryptedReading = false;      // files with the encryption attribute: raw form
  bool plainEncryptedReading = false;    // ... or plain contents; neither: excluded
  uint32_t rootHiddenFiles = 0;          // hidden files directly in a drive root
  uint32_t nonRootHiddenFiles = 1;       // hidden files elsewhere
  uint32_t verboseDirectoryWalk = 0;     // bit 0: new folders at once; bit 1: no folder filter
  bool purgeDeletedEntries = false;      // files found missing leave the catalog
  bool express = false;                  // express mode: excluded files in the catalog are kept
  bool keepPosixMetadata = false;        // entries carry their Linux metadata (PosixRecord.h)
  // Without a previous catalog: true stores blocks at once; false records digests only.
  bool firstBackupStoresBlocks = true;
  // The sliding search after a miss runs when the run of misses is shorter than the first
  // threshold or a multiple of the second. Bytes inserted into a block leave two blocks in a row
  // that the index does not hold (the one holding the insertion, then the inserted bytes before
  // the next known block): a run of two searches finds the known blocks after an insertion of
  // less than one block again. Each search costs up to 2048 digests, so a file whose blocks are
  // all new pays for two and then one per 1024 blocks.
  uint32_t missThreshold1 = 2;
  uint32_t missThreshold2 = 1024;
  std::u16string sessionTypeName = u"Backup";
  // On an incremental backup, digest the next files of a folder on a second thread.
  bool digestAhead = true;
};

// What one job works on. The previous catalog, when open, stands at its first entry.
struct CompareTargets {
  NewDbIo* catalog = nullptr;
  DbIo* previous = nullptr;  // null or closed: no previous catalog
  BlockPipeline* archive = nullptr;
  RuleSet* rules = nullptr;
  CslIo* library = nullptr;   // null or closed: no common software library
  char16_t archiveDrive = 0;  // engine drive letter of the archive's folder; 0: not checked
  uint64_t backupTime = 0;    // file time of this backup
  uint64_t setDescriptor = 0;
  // Free KB of the archive's drive at the start of the drive job (for the space stop).
  uint32_t startFreeKb = 0;
  // A local backup: new and changed files are copied whole to the medium through this handler
  // instead of being cut into blocks, and their entries carry the whole-file digest with the
  // handler's value (FileDigest::reserved) and no block records.
  LocalMediaHandler* media = nullptr;
  std::u16string mediaRoot;
  // The handler fills MediaFileRecord::copyDigest: a new file is read once, by its copy.
  bool mediaDigestsCopies = false;
  // List mode: only files that an item of the list selects are backed up (no rules).
  SelectionList* list = nullptr;
  // Folders the walk passes over quietly wherever they lie (the medium, the engine's base and
  // data folders): neither entered nor reported.
  std::vector<std::u16string> ownFolders;
};

// What a catalog change supplies for a file instead of reading it: its digest (the medium's value
// in `reserved`) and its entry variables in their stored form.
struct SuppliedFile {
  FileDigest digest;
  std::span<const uint8_t> variables;
};

// Zeroes the record and fills its constant fields.
void InitJobStatistics(JobStatistics& stats, uint64_t setDescriptor, uint16_t blockSize,
                       std::u16string_view versionText);
// Adds `bytes` and one file (or `files`) to a counter.
void AddToCounter(JobCounter& counter, uint64_t bytes, uint32_t files = 1);
uint64_t CounterBytes(const JobCounter& counter);

class CompareLoop {
 public:
  CompareLoop(const CompareSettings& settings, const CompareTargets& targets);
  ~CompareLoop();
  CompareLoop(const CompareLoop&) = delete;
  CompareLoop& operator=(const CompareLoop&) = delete;

  // One drive: logs, status, the walk in step with the previous catalog, and the retirement of
  // the previous catalog's rest of the drive after a soft stop. Returns the walk's code.
  [[nodiscard]] uint32_t RunDriveJob(CallContext& ctx, char16_t drive);
  // Retires what is left of the previous catalog (files) and copies its folders; with
  // `stopAtRoot` only up to its next drive root. `close` closes the previous catalog afterwards.
  [[nodiscard]] uint32_t FinishDrive(CallContext& ctx, bool stopAtRoot, bool close);

  // A catalog change: merges one supplied entry (a folder, or a file with `file`) with the
  // previous catalog, positioned as a walked entry is, without reading or copying anything.
  // `replace` (adding entries): a new or matched file is written from the supplied data and a new
  // folder waits until a file below it is written; otherwise (removing entries) those are left
  // out. A matched folder and every previous entry passed on the way are copied.
  [[nodiscard]] uint32_t MergeSuppliedEntry(CallContext& ctx, const DirEntry& entry,
                                            const std::u16string& folder, const SuppliedFile* file,
                                            bool replace);

  JobStatistics& statistics() { return stats_; }
  const JobStatistics& statistics() const { return stats_; }
  bool catalogChanged() const { return catalogChanged_; }
  bool spaceExhausted() const { return spaceExhausted_; }
  bool encryptedFilesSkipped() const { return encryptedSkipped_; }
  // Protected and failed file counts of the last drive job that ended without error.
  uint32_t protectedFiles() const { return protectedFiles_; }
  uint32_t failedFiles() const { return failedFiles_; }
  // Bytes of file data the job took (sizes of new files, growth of changed ones).
  uint64_t sessionBytes() const { return sessionBytes_; }

 private:
  enum class Action { kMatch, kNew, kIgnore, kKeepExpress, kElsewhere, kRetireExcluded, kRetire };
  struct FileRead;

  uint32_t OnBackupFolder(CallContext& ctx, DirEntry& entry, const std::u16string& folder);
  uint32_t OnBackupFile(CallContext& ctx, DirEntry& entry, const std::u16string& folder);
  [[nodiscard]] uint32_t ProcessEntry(CallContext& ctx, DirEntry& entry,
                                      const std::u16string& folder);
  [[nodiscard]] uint32_t ProcessStep(CallContext& ctx, DirEntry& entry,
                                     const std::u16string& folder, bool& again);
  Action Position(const DirEntry& entry, const std::u16string& folder) const;
  bool Excluded(const DirEntry& entry, const std::u16string& folder, bool match);
  [[nodiscard]] uint32_t NewDbEntry(CallContext& ctx, const DirEntry& entry,
                                    const std::u16string& folder);
  [[nodiscard]] uint32_t NewFile(CallContext& ctx, const DirEntry& entry,
                                 const std::u16string& folder);
  [[nodiscard]] uint32_t CompareFiles(CallContext& ctx, const DirEntry& entry,
                                      const std::u16string& folder, bool rewrite, uint64_t growth,
                                      bool& openFailed);
  [[nodiscard]] uint32_t CompareFolder(CallContext& ctx, const DirEntry& entry);
  // The local forms of a new and of a matched file (see CompareTargets::media).
  [[nodiscard]] uint32_t LocalNewFile(CallContext& ctx, const DirEntry& entry,
                                      const std::u16string& folder);
  // Writes a file entry that holds a whole-file digest and no block records (local media).
  [[nodiscard]] uint32_t WriteWholeFileEntry(CallContext& ctx, const DirEntry& entry,
                                             const FileDigest& digest,
                                             std::span<const uint8_t> variables);
  [[nodiscard]] uint32_t LocalCompareFile(CallContext& ctx, const DirEntry& entry,
                                          const std::u16string& folder, bool rewrite,
                                          bool& keepPrevious);
  // Reads the whole file's digest (made ahead when `ahead`). False: it could not be read (why in
  // `why`, the context clear); a stop of the engine is answered in `rc`.
  bool DigestForMedia(CallContext& ctx, const std::u16string& source, bool ahead,
                      FileDigest& digest, CallContext& why, uint32_t& rc);
  // Copies the file to the medium. `known`: its digest when read before (else taken from the
  // copy or read afterwards). `copied` false: the copy failed and was reported to the host.
  [[nodiscard]] uint32_t CopyToMedia(CallContext& ctx, const DirEntry& entry,
                                     const std::u16string& source, const FileDigest* known,
                                     FileDigest& digest, bool& copied);
  // `keep`: counted as retired while kept (else as deleted); `foundMissing`: the walk found the
  // file gone (only then may the entry leave the catalog).
  [[nodiscard]] uint32_t DeleteDbEntry(CallContext& ctx, bool keep, bool foundMissing);
  // Whether the previous entry lies outside what a list of paths selects (a file the list does
  // not name, a folder that holds nothing it names). A backup of some paths says nothing of the
  // rest of the set: such an entry stays in the new revision as it stands, never retired.
  bool OutsideList(const DbIo& previous) const;
  // The previous entry that the walk did not meet: kept as it stands outside a list's paths,
  // else retired (DeleteDbEntry with `keep` and `foundMissing`).
  [[nodiscard]] uint32_t PassPrevious(CallContext& ctx, bool keep, bool foundMissing);
  [[nodiscard]] uint32_t WritePendingFolders(CallContext& ctx, uint16_t belowDepth);
  [[nodiscard]] uint32_t AdvancePrevious(CallContext& ctx);
  [[nodiscard]] uint32_t SpaceStop(CallContext& ctx, uint32_t code, const std::u16string& source,
                                   bool inNewEntry);
  [[nodiscard]] uint32_t LibraryReference(CallContext& ctx, const DigestResult& digest,
                                          bool& listed);
  [[nodiscard]] uint32_t StoreBlocksOfNewFile(CallContext& ctx, FileRead& read);
  [[nodiscard]] uint32_t CompareBlocks(CallContext& ctx, FileRead& read, const DbIo& previous);
  [[nodiscard]] uint32_t EndFileBlocks(CallContext& ctx);
  // Reads a file's contents as blocks into the entry begun (opening the file unless open, else
  // from its start). `failed`: the file could not be read (why in `why`), its entry was abandoned.
  // Nonzero: the engine stopped the reading or the catalog failed.
  [[nodiscard]] uint32_t ReadBlocks(CallContext& ctx, RawFileReader& reader,
                                    const std::u16string& source, uint64_t size, bool compare,
                                    FileDigest& digest, bool& failed, CallContext& why);
  void QueueDigests(const std::u16string& folder, const DirEntry* files, size_t count);
  // Linux metadata (PosixRecord.h): `variables` with the entry's item after them when the walk
  // read its metadata (a view of posixVariables_), else `variables` as they are. A hard-linked
  // file met first becomes the pending anchor of its inode, its block records captured.
  std::span<const uint8_t> WithPosixItem(const DirEntry& entry, std::span<const uint8_t> variables);
  // The pending anchor is complete when its entry was written, else dropped.
  void EndLinkAnchor(bool written);
  // Whether the file is written without reading it: an entry without data, or (blocks) a later
  // link of an inode whose first link this backup wrote.
  bool WrittenWithoutReading(const DirEntry& entry) const;
  // Writes such an entry, new or (`match`) in step with the previous catalog's entry: no data,
  // or the first link's digest and block records; a new version when the data or the metadata
  // changed.
  [[nodiscard]] uint32_t WriteWithoutReading(CallContext& ctx, const DirEntry& entry, bool match);
  [[nodiscard]] uint32_t FileFailed(CallContext& ctx, const std::u16string& path,
                                    const CallContext& why);

  // The block machinery shared by both readers.
  [[nodiscard]] uint32_t TakeBlock(CallContext& ctx, FileRead& read, De& record,
                                   const uint8_t* data);
  [[nodiscard]] uint32_t ProcessWindow(CallContext& ctx, FileRead& read, bool final);
  [[nodiscard]] uint32_t SearchKnownBlock(CallContext& ctx, const uint8_t* at, size_t available,
                                          const De& first, uint32_t& take);
  [[nodiscard]] uint32_t AfterBlock(CallContext& ctx, const char16_t* what);
  [[nodiscard]] uint32_t RefillExpected(CallContext& ctx);
  bool FindIndexed(De& record);

  // Space and limit rules.
  uint32_t RequiredKb(uint64_t extraKb, uint32_t minimumFactorTenths) const;
  uint32_t ArchiveDriveFreeKb();
  bool MinimumRuleHolds(char16_t drive, const char16_t* label);
  bool FileRuleHolds(const char16_t* label, uint64_t size, uint32_t freeKb);
  bool ProtectedLimitReached(uint64_t extra) const;
  bool PastEndTime() const;
  bool SessionDataLimitReached(CallContext& ctx);
  bool PreviousOpen() const;
  void PassStatistics();

  CompareSettings settings_;
  CompareTargets t_;
  JobStatistics stats_{};
  bool catalogChanged_ = false;
  bool spaceExhausted_ = false;
  bool encryptedSkipped_ = false;
  // The identities of CompareTargets::ownFolders that exist, taken at each drive job.
  std::vector<platform::EntryIdentity> ownIdentities_;
  uint32_t protectedFiles_ = 0;
  uint32_t failedFiles_ = 0;
  uint64_t sessionBytes_ = 0;
  uint16_t revision_ = 0;
  // The last measure of the archive drive's free space.
  bool freeMeasured_ = false;
  uint64_t freeKbAtMeasure_ = 0;
  uint64_t writtenAtMeasure_ = 0;
  uint64_t measuredAt_ = 0;

  // Pending folders: new folders not written yet, by depth.
  std::array<std::unique_ptr<DirEntry>, kPendingFolderSlots> pending_;
  size_t pendingDepth_ = kPendingFolderSlots;

  std::unique_ptr<DigestAhead> ahead_;

  // Linux metadata: the variables of the entry being begun, and the hard links met so far.
  std::vector<uint8_t> posixVariables_;
  HardLinkMap links_;

  // The expected-block queue of the changed file being compared.
  std::deque<De> expected_;
  bool expectedMore_ = false;  // the previous entry has block records not queued yet
  uint64_t expectedQueued_ = 0;
  DbIo* expectedFrom_ = nullptr;
};

}  // namespace bueng
