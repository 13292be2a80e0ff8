// The one seam through which readers of engine files get their bytes and the difference's output
// leaves: a source read at any offset, which is a file or bytes in memory, and a sink. A reader
// that takes a ByteSource reads a file and an image in memory through the same code.
//
// (The contents of a user's files stream through ContentSink and ContentSource, base/FileRawIo.h.)
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "platform/AtomicFile.h"

namespace bueng {

class CallContext;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // The engine path of a file source; empty for bytes in memory.
  virtual std::u16string_view Name() const { return {}; }
  // Exactly n bytes at `offset`; a range beyond Size() or a failed read is an error.
  [[nodiscard]] virtual uint32_t ReadAt(CallContext& ctx, uint64_t offset, uint8_t* out,
                                        size_t n) = 0;
  // Checks that the last 16 bytes are the MD5 of all bytes before them: 0x2000089B when they
  // differ, 0x200008DD when there are 16 bytes or fewer. The computed digest goes to out[16]
  // when asked.
  [[nodiscard]] virtual uint32_t VerifySeal(CallContext& ctx, uint8_t* out) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual uint32_t Put(CallContext& ctx, const uint8_t* data, size_t n) = 0;
};

// Bytes in memory, which must outlive the source's use.
class MemoryByteSource final : public ByteSource {
 public:
  MemoryByteSource() = default;
  explicit MemoryByteSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  // A range beyond the bytes: 0x2000089E.
  [[nodiscard]] uint32_t ReadAt(CallContext& ctx, uint64_t offset, uint8_t* out, size_t n) override;
  [[nodiscard]] uint32_t VerifySeal(CallContext& ctx, uint8_t* out) override;

 private:
  std::span<const uint8_t> bytes_;
};

// A file open for reading, which the caller keeps open while the source is used.
class FileByteSource final : public ByteSource {
 public:
  // Takes the file's size; 0 or the failure of the size query.
  [[nodiscard]] uint32_t Attach(CallContext& ctx, DiskFile& file);
  uint64_t Size() const override { return size_; }
  std::u16string_view Name() const override;
  // Not attached: 0x20000898; else the file's seek and read errors.
  [[nodiscard]] uint32_t ReadAt(CallContext& ctx, uint64_t offset, uint8_t* out, size_t n) override;
  // VerifySealedFile over the file.
  [[nodiscard]] uint32_t VerifySeal(CallContext& ctx, uint8_t* out) override;

 private:
  DiskFile* file_ = nullptr;
  uint64_t size_ = 0;
};

// Bytes collected in memory.
class MemoryByteSink final : public ByteSink {
 public:
  [[nodiscard]] uint32_t Put(CallContext& ctx, const uint8_t* data, size_t n) override;
  std::vector<uint8_t> bytes;
};

// The temporary file of a replacement; a failed or short write is 0x200008E4 with the Windows
// code and `name` as its texts.
class ReplacementByteSink final : public ByteSink {
 public:
  ReplacementByteSink(platform::Replacement& out, std::u16string_view name)
      : out_(out), name_(name) {}
  [[nodiscard]] uint32_t Put(CallContext& ctx, const uint8_t* data, size_t n) override;

 private:
  platform::Replacement& out_;
  std::u16string name_;
};

}  // namespace bueng
