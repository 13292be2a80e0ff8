// The difference reader: opens a difference file (docs/formats/diff.md), checks its seal, head,
// trailer and names, and steps through its instruction records, copying literal bytes and ranges
// of the old file to an output.
//
// A difference file comes from disk or the network and is untrusted even when its seal matches
// (anyone can compute a seal): every insert's length is bounded by the trailer's position, every
// copy's range by the old file's size (64-bit arithmetic), each name by its field and the
// plain-name rule, and the output as a whole by the size limit of the difference's inputs
// (0x200008AB), so that a crafted difference cannot fill a disk.
//
// States: closed -> Open -> (Next -> CopyInsert | CopyFromOld)* -> 0x20000899 -> Close.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ByteSource.h"
#include "base/FileIo32.h"
#include "platform/AtomicFile.h"

namespace bueng {

class CallContext;

enum class DifRecord { kNone, kInsert, kCopy };

class DifIo {
 public:
  DifIo() = default;
  DifIo(const DifIo&) = delete;
  DifIo& operator=(const DifIo&) = delete;

  // Opens the file and checks seal (0x2000089B), head, trailer and names (0x20000898).
  [[nodiscard]] uint32_t Open(CallContext& ctx, std::u16string_view path);
  // The same over any source (which must outlive the reader's use); the seal is checked only
  // when asked.
  [[nodiscard]] uint32_t Open(CallContext& ctx, ByteSource& source, bool verifySeal);
  // Open over bytes in memory (a MemoryByteSource).
  [[nodiscard]] uint32_t OpenImage(CallContext& ctx, std::span<const uint8_t> image,
                                   bool verifySeal);
  // Reads the next record (skipping the literal bytes of an insert not copied); 0x20000899 at
  // the trailer; 0x20000898 for a malformed record or one that passes the trailer; 0x200008AB
  // when the output would pass 100 MiB.
  [[nodiscard]] uint32_t Next(CallContext& ctx);
  // The current insert record's bytes to the output (0x20000898 on a copy record).
  [[nodiscard]] uint32_t CopyInsert(CallContext& ctx, ByteSink& out);
  // The current copy record's range of the old file to the output (0x20000898 on an insert
  // record or a range beyond the old file).
  [[nodiscard]] uint32_t CopyFromOld(CallContext& ctx, ByteSource& old, ByteSink& out);
  void Close();

  bool IsOpen() const { return open_; }
  std::u16string_view OldName() const { return oldName_; }
  std::u16string_view NewName() const { return newName_; }
  DifRecord Record() const { return kind_; }
  [[nodiscard]] uint32_t RecordOffset() const { return offset_; }
  [[nodiscard]] uint32_t RecordLength() const { return length_; }
  uint64_t RecordPosition() const { return recordPos_; }
  uint64_t TrailerPosition() const { return trailerPos_; }
  // Bytes of output that the records read so far describe.
  uint64_t OutputBytes() const { return outputBytes_; }

 private:
  [[nodiscard]] uint32_t OpenCommon(CallContext& ctx);
  [[nodiscard]] uint32_t Malformed(CallContext& ctx, int line);

  bool open_ = false;
  DiskFile file_;
  FileByteSource fileSource_;
  MemoryByteSource memorySource_;
  ByteSource* source_ = nullptr;
  uint64_t trailerPos_ = 0;
  std::u16string oldName_;
  std::u16string newName_;

  uint64_t nextPos_ = 0;
  uint64_t recordPos_ = 0;
  DifRecord kind_ = DifRecord::kNone;
  bool consumed_ = false;
  uint32_t offset_ = 0;
  uint32_t length_ = 0;
  uint64_t outputBytes_ = 0;
  std::vector<uint8_t> piece_;
};

// Rebuilds the new file at `outPath` from the old file and the difference: the output is written
// beside its final name and takes it only when every record was applied. The names the
// difference carries go to *oldName and *newName when asked.
[[nodiscard]] uint32_t ApplyDiff(CallContext& ctx, std::u16string_view difPath,
                                 std::u16string_view oldPath, std::u16string_view outPath,
                                 std::u16string* oldName = nullptr,
                                 std::u16string* newName = nullptr);

}  // namespace bueng
