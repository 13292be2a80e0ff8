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

#include "base/FileIo32.h"
#include "platform/AtomicFile.h"

namespace bueng {

class CallContext;

// Where rebuilt bytes go.
class DifSink {
 public:
  virtual ~DifSink() = default;
  [[nodiscard]] virtual uint32_t Put(CallContext& ctx, const uint8_t* data, size_t n) = 0;
};

// Where copied ranges come from: the old file.
class DifSource {
 public:
  virtual ~DifSource() = default;
  virtual uint64_t Size() const = 0;
  // Exactly n bytes at `offset` (the range lies within Size()).
  [[nodiscard]] virtual uint32_t ReadAt(CallContext& ctx, uint64_t offset, uint8_t* out,
                                        size_t n) = 0;
};

// Bytes collected in memory.
class MemorySink final : public DifSink {
 public:
  [[nodiscard]] uint32_t Put(CallContext& ctx, const uint8_t* data, size_t n) override;
  std::vector<uint8_t> bytes;
};

// An old file held in memory.
class MemorySource final : public DifSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  [[nodiscard]] uint32_t ReadAt(CallContext& ctx, uint64_t offset, uint8_t* out, size_t n) override;

 private:
  std::span<const uint8_t> bytes_;
};

// An old file open for reading.
class DiskFileSource final : public DifSource {
 public:
  // Takes the file's size; 0 or the failure of the size query.
  [[nodiscard]] uint32_t Attach(CallContext& ctx, DiskFile& file);
  uint64_t Size() const override { return size_; }
  [[nodiscard]] uint32_t ReadAt(CallContext& ctx, uint64_t offset, uint8_t* out, size_t n) override;

 private:
  DiskFile* file_ = nullptr;
  uint64_t size_ = 0;
};

// The temporary file of a replacement.
class ReplacementSink final : public DifSink {
 public:
  ReplacementSink(platform::Replacement& out, std::u16string_view name) : out_(out), name_(name) {}
  [[nodiscard]] uint32_t Put(CallContext& ctx, const uint8_t* data, size_t n) override;

 private:
  platform::Replacement& out_;
  std::u16string name_;
};

enum class DifRecord { kNone, kInsert, kCopy };

class DifIo {
 public:
  DifIo() = default;
  DifIo(const DifIo&) = delete;
  DifIo& operator=(const DifIo&) = delete;

  // Opens the file and checks seal (0x2000089B), head, trailer and names (0x20000898).
  [[nodiscard]] uint32_t Open(CallContext& ctx, std::u16string_view path);
  // The same over a file image in memory (which must outlive the reader's use); the seal is
  // checked only when asked.
  [[nodiscard]] uint32_t OpenImage(CallContext& ctx, std::span<const uint8_t> image,
                                   bool verifySeal);
  // Reads the next record (skipping the literal bytes of an insert not copied); 0x20000899 at
  // the trailer; 0x20000898 for a malformed record or one that passes the trailer; 0x200008AB
  // when the output would pass 100 MiB.
  [[nodiscard]] uint32_t Next(CallContext& ctx);
  // The current insert record's bytes to the output (0x20000898 on a copy record).
  [[nodiscard]] uint32_t CopyInsert(CallContext& ctx, DifSink& out);
  // The current copy record's range of the old file to the output (0x20000898 on an insert
  // record or a range beyond the old file).
  [[nodiscard]] uint32_t CopyFromOld(CallContext& ctx, DifSource& old, DifSink& out);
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
  [[nodiscard]] uint32_t ReadAt(CallContext& ctx, uint64_t pos, uint8_t* out, size_t n);
  [[nodiscard]] uint32_t Malformed(CallContext& ctx, int line);

  bool open_ = false;
  DiskFile file_;
  std::span<const uint8_t> image_;
  bool useImage_ = false;
  uint64_t size_ = 0;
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
