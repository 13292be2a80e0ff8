// The catalog reader: opens a catalog database (docs/formats/catalog.md), checks its seal and
// every count and length read from it against the file, and walks its entries in file order with
// a small state machine per entry (block records, then version records).
//
// Iteration states of the current entry: 0 at an entry boundary, 1 at its first block record,
// 2 reading block records, 3 at its first version record, 4 reading version records.
//
// Reads are buffered (one read call per 256 KiB, not per record). What an entry's version records
// tell is read in EntryHistory.h.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ByteSource.h"
#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "catalog/DbRecords.h"
#include "select/Entry32.h"

namespace bueng {

class CallContext;

// How Open treats a catalog.
struct DbOpenOptions {
  bool readWrite = false;             // open mode 1 (read-write) instead of 0 (read)
  bool skipVerification = false;      // do not check the seal
  std::optional<uint32_t> machineId;  // when given, the header's MachineId must equal it
  int64_t chunkLimit = -1;            // highest archive chunk known complete; -1: no limit
};

class DbIo : public DiskFile {
 public:
  DbIo();
  ~DbIo() override;

  // Opens and checks the catalog and reads everything up to its first entry. Already open:
  // 0x20000898. The seal's digest goes to *digest when asked. A failed Open leaves it closed.
  [[nodiscard]] uint32_t Open(CallContext& ctx, std::u16string_view path,
                              const DbOpenOptions& options, Md5Digest* digest = nullptr);
  // The same over any source of the catalog's bytes (which must outlive the reader's use); the
  // seal's digest is not kept. A file source's file is the caller's to close.
  [[nodiscard]] uint32_t Open(CallContext& ctx, ByteSource& source, const DbOpenOptions& options);
  // Open over a catalog image in memory (a MemoryByteSource).
  [[nodiscard]] uint32_t OpenImage(CallContext& ctx, std::span<const uint8_t> image,
                                   const DbOpenOptions& options);
  // Open with verification; a missing file with `tryAlternate` is tried once more with the
  // extension of its name replaced by ".VDS".
  [[nodiscard]] uint32_t OpenOrAlternate(CallContext& ctx, std::u16string_view path,
                                         std::optional<uint32_t> machineId, int64_t chunkLimit,
                                         bool tryAlternate);
  [[nodiscard]] uint32_t OpenUnverified(CallContext& ctx, std::u16string_view path,
                                        std::optional<uint32_t> machineId, int64_t chunkLimit);
  // Frees everything and closes the file (hides DiskFile::Close).
  [[nodiscard]] uint32_t Close(CallContext& ctx);
  bool IsOpen() const { return open_; }

  // Back to the first entry; the path state is cleared.
  [[nodiscard]] uint32_t Rewind(CallContext& ctx);
  // Hides every leading revision whose set descriptor is at most `descriptor`.
  void SetWindow(uint64_t descriptor);
  // Goes back to an entry that an earlier walk found at `position` (EntryPosition()), with the
  // names of the folders above it (as NextEntry read them, root first): the next NextEntry reads
  // that entry again. A position outside the entries: 0x20000898.
  [[nodiscard]] uint32_t SeekEntry(CallContext& ctx, uint64_t position,
                                   const std::vector<std::u16string>& folders);
  // The next entry visible under the chunk limit; 0x20000899 at the end.
  [[nodiscard]] uint32_t NextEntry(CallContext& ctx);
  // The next entry without the chunk-limit filter.
  [[nodiscard]] uint32_t NextEntryRaw(CallContext& ctx);
  // The next block record of the current entry (0x200008A4: no more). A record of a hidden
  // revision or beyond the chunk limit is delivered with 0x200008E1 recorded.
  [[nodiscard]] uint32_t NextBlock(CallContext& ctx, De& block);
  // The next version record (0x200008B1: no more), its revision rebased to the window.
  [[nodiscard]] uint32_t NextVersion(CallContext& ctx, VersionRecord& version);
  // Back to the current entry's first block record, as NextEntry left it: its block and version
  // records are read again from the start. Not open, no entry, or a damaged catalog: 0x20000898.
  [[nodiscard]] uint32_t RestartEntryRecords(CallContext& ctx);
  // Every visible block record of the current entry through sink.AddBlock. On a catalog file at
  // a drive path, the drive of this catalog must keep `minimumFreeKb` and room for the records free
  // (else 0x200008BB).
  [[nodiscard]] uint32_t CopyBlocksTo(CallContext& ctx, DiskFile& sink, uint64_t minimumFreeKb);
  // Every version record of a visible revision through sink.AddVersion.
  [[nodiscard]] uint32_t CopyVersionsTo(CallContext& ctx, DiskFile& sink);

  // The current entry (valid while open).
  const DirEntry& Entry() const { return entry_; }
  // The entry record image: attributes, times, size, short name, depth, long-name length.
  const DiskEntry& Record() const { return entry_.disk; }
  uint16_t EntryDepth() const { return open_ ? entry_.disk.depth : 0; }
  uint64_t Size() const { return open_ ? entry_.disk.size : 0; }
  uint32_t Attributes() const { return open_ ? entry_.disk.attributes : 0; }
  const std::u16string& FullPath() const { return fullPath_; }
  const std::u16string& FolderPath() const { return folderPath_; }
  uint32_t BlockCount() const { return open_ ? blockCount_ : 0; }
  uint32_t VersionCount() const { return open_ ? versionCount_ : 0; }
  uint32_t EntryChunk() const { return open_ ? header_.chunk : 0; }
  uint8_t EntryFlags() const { return open_ ? header_.flags : 0; }
  bool IsFolder() const { return open_ && (entry_.disk.attributes & kEntryAttrDirectory) != 0; }
  bool IsDeleted() const { return open_ && (header_.flags & dbfmt::kEntryFlagDeleted) != 0; }
  bool HasValidData() const;
  bool HasBlockData() const;
  bool IsBeyondLimit() const;
  bool IsWholeFileReference() const { return open_ && wholeFileReference_; }
  bool HasValidWholeReference() const { return HasValidData() && IsWholeFileReference(); }
  bool PresentAgainBeyondLimit() const { return open_ && presentAgain_; }
  const FileDigest& Digest() const { return digest_; }
  // The entry variables in their stored form (u16 n, n sizes, data); empty when none.
  std::span<const uint8_t> EntryVariableBytes() const { return entryVariables_; }
  size_t EntryVariableCount() const { return entryVariableItems_.size(); }
  std::span<const uint8_t> EntryVariable(size_t i) const;

  // Catalog-wide data.
  uint16_t FormatVersion() const { return formatVersion_; }
  bool HasCatalogHeader() const { return sizes_.hasHeader; }
  // Header and the first 804 bytes of the variable area.
  std::span<const uint8_t> HeaderImage() const { return header3850_; }
  uint16_t HeaderEngineVersion() const;
  uint32_t HeaderMachineId() const;
  uint64_t HeaderSetDescriptor() const;
  uint64_t HeaderBackupTime() const;
  std::u16string SetName() const;
  // The catalog's own file name: 16 hexadecimal digits and an extension, else 0x2000100A.
  [[nodiscard]] uint32_t OwnName(CallContext& ctx, std::u16string& name) const;
  const std::vector<std::array<uint8_t, 8>>& ArchiveKeys() const { return keys_; }
  // Position and length of the embedded settings files.
  uint64_t EmbeddedPosition() const { return embeddedPos_; }
  uint32_t EmbeddedLength() const { return embeddedLength_; }
  // The Dbhx block as stored (empty when the catalog has no variables).
  std::span<const uint8_t> VariableArea() const { return variableArea_; }
  size_t VariableCount() const { return variables_.size(); }
  std::span<const uint8_t> Variable(size_t i) const;
  // The revision table: head values, all records, the window.
  uint32_t RevisionHeadWord() const { return revisionHeadWord_; }
  uint16_t RevisionTableVersion() const { return revisionTableVersion_; }
  size_t TotalRevisionCount() const { return revisions_.size(); }
  size_t WindowStart() const { return windowStart_; }
  size_t VisibleRevisionCount() const { return revisions_.size() - windowStart_; }
  // The revision record at a visible index; null beyond the visible count.
  const RevisionRecord* Revision(size_t visibleIndex) const;
  const std::vector<RevisionRecord>& AllRevisions() const { return revisions_; }
  int64_t ChunkLimit() const { return chunkLimit_; }
  uint64_t FileSize() const { return fileSize_; }
  // Where the current entry starts, and the trailer once the end was reached.
  uint64_t EntryPosition() const { return entryPos_; }
  const std::optional<CatalogTrailer>& Trailer() const { return trailer_; }
  int IterationState() const { return state_; }

 private:
  enum State : int {
    kBoundary = 0,
    kAtBlocks = 1,
    kInBlocks = 2,
    kAtVersions = 3,
    kInVersions = 4,
    kBroken = 5
  };

  // The last measure of the free space that CopyBlocksTo checks.
  static constexpr uint64_t kFreeSpaceInterval = 10'000'000;  // one second in file time
  static constexpr uint64_t kFreeSpaceMarginKb = 1024;
  bool freeMeasured_ = false;
  uint64_t freeKb_ = 0;
  uint64_t freeMeasuredAt_ = 0;
  [[nodiscard]] uint32_t OpenCommon(CallContext& ctx, const DbOpenOptions& options,
                                    Md5Digest* digest);
  [[nodiscard]] uint32_t ReadPrologue(CallContext& ctx, const DbOpenOptions& options);
  [[nodiscard]] uint32_t ReadVariableArea(CallContext& ctx, uint32_t length, uint16_t hdrVersion);
  [[nodiscard]] uint32_t ReadEntryHeader(CallContext& ctx);
  [[nodiscard]] uint32_t PlaceEntry(CallContext& ctx);
  [[nodiscard]] uint32_t CheckBeyondLimit(CallContext& ctx, bool& skip);
  void Reset();

  // Buffered access to the source.
  [[nodiscard]] uint32_t Fetch(CallContext& ctx, void* out, size_t n);
  [[nodiscard]] uint32_t FillAt(CallContext& ctx, uint64_t pos);
  // Bytes left before the trailer from the current position.
  uint64_t RoomBeforeTrailer() const;
  void SeekAbs(uint64_t pos) { pos_ = pos; }
  // The current entry's records are read again from its first block record.
  void BackToFirstBlock();

  bool open_ = false;
  FileByteSource fileSource_;
  MemoryByteSource memorySource_;
  ByteSource* source_ = nullptr;  // one of the two above, or the caller's
  uint64_t fileSize_ = 0;
  uint64_t pos_ = 0;
  std::vector<uint8_t> buf_;
  uint64_t bufStart_ = 0;
  size_t bufLen_ = 0;

  uint16_t formatVersion_ = 0;
  DbRecordSizes sizes_;
  std::vector<uint8_t> header3850_;
  std::vector<uint8_t> variableArea_;
  std::vector<std::span<const uint8_t>> variables_;
  std::vector<std::array<uint8_t, 8>> keys_;
  uint64_t embeddedPos_ = 0;
  uint32_t embeddedLength_ = 0;
  uint16_t revisionTableVersion_ = 0;
  uint32_t revisionHeadWord_ = 0;
  std::vector<RevisionRecord> revisions_;
  size_t windowStart_ = 0;
  int64_t chunkLimit_ = -1;
  uint64_t firstEntryPos_ = 0;

  // The current entry.
  int state_ = kBoundary;
  bool entryValid_ = false;
  uint64_t entryPos_ = 0;
  uint64_t entryEnd_ = 0;
  uint64_t firstBlockPos_ = 0;
  uint64_t firstVersionPos_ = 0;
  EntryHeader header_;
  std::vector<uint8_t> entryVariables_;
  std::vector<std::span<const uint8_t>> entryVariableItems_;
  DirEntry entry_;
  FileDigest digest_;
  uint32_t blockCount_ = 0;
  uint32_t versionCount_ = 0;
  uint32_t blocksRead_ = 0;
  uint32_t versionsRead_ = 0;
  bool wholeFileReference_ = false;
  bool presentAgain_ = false;
  std::vector<std::u16string> dirs_;
  int lastDepth_ = 0;
  std::u16string folderPath_;
  std::u16string fullPath_;
  std::optional<CatalogTrailer> trailer_;
};

// Whether a name read from a catalog is a plain name: not empty, not "." or "..", and free of
// "\", "/" and NUL.
bool IsPlainEntryName(std::u16string_view name);
// Whether a root name is "X:\" with X a letter.
bool IsDriveRootName(std::u16string_view name);
// Builds the stored form of entry variables (u16 n, n u16 sizes, the data back to back); false
// when a size or the whole does not fit 16 bits.
bool BuildEntryVariables(std::span<const std::span<const uint8_t>> items,
                         std::vector<uint8_t>& out);
// Splits the stored form; false when it is malformed.
bool SplitEntryVariables(std::span<const uint8_t> bytes,
                         std::vector<std::span<const uint8_t>>& items);

}  // namespace bueng
