// The catalog writer: writes a catalog database (docs/formats/catalog.md) sequentially, entry by
// entry, back-patching an entry's header and digest when they changed while it was written.
//
// The catalog is written beside its final name and renamed over it only by a successful Close,
// after the file was flushed to the device: a failed or abandoned catalog never replaces the one
// it was meant to replace, and a closed catalog is on disk. Writes are buffered; the seal (MD5 of
// the whole file) is computed as the bytes become final, so Close hashes only the tail.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "catalog/DbRecords.h"
#include "platform/AtomicFile.h"
#include "select/Entry32.h"

namespace bueng {

class CallContext;
class DbIo;
class LogSink;

// A catalog variable given to Create: `data` null takes the previous catalog's variable of the
// same index (an empty variable when it has none).
struct CatalogVariable {
  uint32_t size = 0;
  const uint8_t* data = nullptr;
};

struct CatalogCreateArgs {
  std::u16string_view path;  // engine path; its final component is the catalog's own name
  bool overwrite = false;    // else an existing file is 0x2000089D
  uint64_t setDescriptor = 0;
  uint64_t backupTime = 0;
  DbIo* previous = nullptr;  // may be closed
  uint32_t machineId = 0;
  uint16_t engineVersion = 706;
  uint16_t revisionTag = 0;
  std::optional<std::array<uint8_t, 8>> archiveKey;
  std::span<const uint8_t> embedded;  // the embedded settings files section
  std::u16string_view setName;
  std::span<const uint8_t> account;     // the host's account record bytes; empty: none
  std::array<uint32_t, 4> osVersion{};  // major, minor, build, platform
  std::span<const CatalogVariable> variables;
  bool freshHistory = false;
  bool keepPreviousFormat = false;
  // KB that must stay free on the catalog's drive while it is written (and while blocks are
  // copied from the previous catalog); 0: no floor.
  uint64_t minimumFreeKb = 0;
  // Where the writer's lines worth logging go; null: nowhere.
  LogSink* log = nullptr;
};

// What BeginEntry writes besides the entry itself.
struct EntryStart {
  std::span<const uint8_t> variables;  // stored form (BuildEntryVariables); empty: none
  uint32_t blockCount = 0;
  uint32_t versionCount = 0;
  const FileDigest* digest = nullptr;  // null: zeros
  bool deleted = false;
  bool validWithoutBlocks = false;
  bool changedNow = false;
  bool newInRevision = false;
};

class NewDbIo : public DiskFile {
 public:
  NewDbIo();
  ~NewDbIo() override;

  // Writes prefix, header, variable area, key list, embedded files and revision table. Fails
  // before writing anything with 0x200008AB when the revision table would pass 65534 records
  // and with 0x20000069 when the archive key list would be empty.
  [[nodiscard]] uint32_t Create(CallContext& ctx, const CatalogCreateArgs& args);
  [[nodiscard]] uint32_t BeginEntry(CallContext& ctx, const DirEntry& entry,
                                    const EntryStart& start);
  [[nodiscard]] uint32_t AddBlock(CallContext& ctx, const De& block) override;
  [[nodiscard]] uint32_t AddVersion(CallContext& ctx, const VersionRecord& version) override;
  [[nodiscard]] uint32_t BlockWritten(CallContext& ctx, uint32_t count) override;
  // Kind 1 {attributes, last-write time, size}, kind 2 {0, last-write time, size}, kind 4
  // {0, time, 0}, kind 16 {attributes, last-write time, size}; each at the current revision.
  [[nodiscard]] uint32_t AddSupersededVersion(CallContext& ctx, const DiskEntry& image);
  [[nodiscard]] uint32_t AddLastStateVersion(CallContext& ctx, const DiskEntry& image);
  [[nodiscard]] uint32_t AddTimeVersion(CallContext& ctx, uint64_t backupTime);
  [[nodiscard]] uint32_t AddNewVersion(CallContext& ctx, const DiskEntry& image);
  void SetFileDigest(const FileDigest& digest) { pending_ = digest; }
  // The digest of the file entry written last (after EndEntry: as it stands in the catalog).
  const FileDigest& WrittenDigest() const { return written_digest_; }
  // Every block record added from now on is also appended to `into` (null: no longer).
  void CaptureBlocks(std::vector<De>* into) { capture_ = into; }
  [[nodiscard]] uint32_t EndEntry(CallContext& ctx);
  // Drops the entry begun last, as if BeginEntry had not been called: its bytes, its counts in
  // the trailer and its share of the chunk ledger. For a file whose reading failed after its
  // entry was begun. Not in an entry: 0x20000898.
  [[nodiscard]] uint32_t AbandonEntry(CallContext& ctx);
  // Copies the previous catalog's current entry unchanged.
  [[nodiscard]] uint32_t CopyEntry(CallContext& ctx, DbIo& previous, bool withBlocks);
  // Copies entries until the end of the previous catalog or (with stopAtRoot) its next root.
  [[nodiscard]] uint32_t CopyRest(CallContext& ctx, DbIo& previous, bool stopAtRoot,
                                  bool closeWhenDone, bool withBlocks);
  void SetChunkNumber(uint32_t chunk);
  // Trailer and seal; the file is flushed to the device and renamed to its final name. The
  // writer is closed afterwards whatever failed.
  [[nodiscard]] uint32_t Close(CallContext& ctx);
  // Drops the catalog being written; the file under the final name stays as it was.
  void Abandon();

  bool IsOpen() const { return open_; }
  uint16_t CurrentRevision() const { return currentRevision_; }
  std::u16string OwnName() const;
  [[nodiscard]] uint32_t CurrentChunk() const { return chunk_; }
  // The quota amounts per archive chunk number that an upload of the catalog commits: bytes of
  // file data, less what a purge took out (so an amount may be negative).
  const std::map<uint32_t, int64_t>& ChunkLedger() const { return ledger_; }
  void ClearChunkLedger() { ledger_.clear(); }
  void AddToChunkLedger(uint32_t chunk, int64_t amount) { ledger_[chunk] += amount; }
  // After Close: the seal.
  const Md5Digest& SealDigest() const { return seal_; }
  uint16_t FormatVersion() const { return formatVersion_; }
  uint64_t Position() const { return written_ + buf_.size(); }
  // The free-space floor Create was given, in KB.
  uint64_t MinimumFreeKb() const { return minimumFreeKb_; }

 private:
  [[nodiscard]] uint32_t WriteFile(CallContext& ctx, uint64_t pos, const uint8_t* data, size_t n);
  [[nodiscard]] uint32_t HashUpTo(CallContext& ctx, uint64_t limit);
  [[nodiscard]] uint32_t FlushBuffer(CallContext& ctx, uint64_t finalLimit);
  [[nodiscard]] uint32_t Patch(CallContext& ctx, uint64_t pos, std::span<const uint8_t> bytes);
  [[nodiscard]] uint32_t CheckFreeSpace(CallContext& ctx);
  void Reset();

  bool open_ = false;
  std::vector<De>* capture_ = nullptr;
  platform::Replacement out_;
  std::u16string path_;
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
  uint64_t hashed_ = 0;
  Md5State md5_;
  Md5Digest seal_{};
  uint64_t lastSpaceCheck_ = 0;
  bool spaceChecked_ = false;
  uint64_t minimumFreeKb_ = 0;
  LogSink* log_ = nullptr;

  uint16_t formatVersion_ = dbfmt::kFormatVersion;
  size_t deSize_ = dbfmt::kDeBytes;
  std::vector<uint8_t> header3850_;

  // The current entry.
  bool inEntry_ = false;
  bool entryIsFile_ = false;
  uint64_t entryPos_ = 0;
  uint64_t digestPos_ = 0;
  EntryHeader header_;
  uint32_t blocksAdded_ = 0;
  uint32_t versionsAdded_ = 0;
  bool needNewHeader_ = false;
  std::optional<uint32_t> pinnedChunk_;
  FileDigest written_digest_;
  FileDigest pending_;
  uint64_t currentFileSize_ = 0;

  CatalogTrailer trailer_;
  uint16_t currentRevision_ = 0;
  uint32_t chunk_ = 1;
  std::map<uint32_t, int64_t> ledger_;
};

}  // namespace bueng
