// The include/exclude list file ("Varnex.ICL", ".BCL"): its reader and writer, on disk or in a
// memory buffer. The layout is in select/IclFormat.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/FileIo32.h"
#include "platform/AtomicFile.h"

namespace bueng {

class CallContext;

// Reader and writer of one rule file. States: closed -> reading (OpenRead or OpenBuffer) ->
// closed (Close); closed -> writing (OpenWrite or BeginBuffer) -> closed (CloseWrite or
// EndBuffer); while writing, includes come before excludes.
//
// A file is written under a temporary name beside the target and renamed over it only once it is
// complete, sealed and flushed to the device, so a failed write never replaces an existing file.
class RuleFileIo : public DiskFile {
 public:
  RuleFileIo();
  ~RuleFileIo() override;

  // Reading. OpenRead checks the seal (0x200008DD for 16 bytes or fewer, 0x2000089B for a wrong
  // digest), the signature and version (0x2000100C) and the header (0x2000100C when it does not
  // fit the file). Any failure closes the file again.
  [[nodiscard]] uint32_t OpenRead(CallContext& ctx, std::u16string_view path);
  // The same checks over a rule file image in memory; the bytes must stay valid while reading.
  [[nodiscard]] uint32_t OpenBuffer(CallContext& ctx, const uint8_t* bytes, size_t size);
  [[nodiscard]] uint32_t IncludeCount(CallContext& ctx, uint16_t& count) const;
  [[nodiscard]] uint32_t ExcludeCount(CallContext& ctx, uint16_t& count) const;
  // The next include (or exclude) rule; valid until the next read. 0x20000898 when not reading,
  // past the rules of that list, or when the rule is empty or not terminated within the longest
  // rule length.
  [[nodiscard]] uint32_t ReadInclude(CallContext& ctx, std::u16string& rule);
  [[nodiscard]] uint32_t ReadExclude(CallContext& ctx, std::u16string& rule);

  // Writing to a file.
  [[nodiscard]] uint32_t OpenWrite(CallContext& ctx, std::u16string_view path);
  // Writing into memory: with no buffer only the length is computed (EndBuffer reports it), so a
  // caller measures first and then writes into a buffer of that length. A buffer that turns out
  // too small fails with 0x2000089A.
  [[nodiscard]] uint32_t BeginBuffer(CallContext& ctx, uint8_t* buffer, size_t capacity);
  // Both forms: a non-empty rule (0x20000898 otherwise, or when an include follows an exclude);
  // 0x20000069 for a rule of more than 65534 UTF-8 bytes or a list of more than 65535 rules.
  [[nodiscard]] uint32_t WriteInclude(CallContext& ctx, std::u16string_view rule);
  [[nodiscard]] uint32_t WriteExclude(CallContext& ctx, std::u16string_view rule);
  // Finishes a file: trailer, header, seal, flush, rename over the target.
  [[nodiscard]] uint32_t CloseWrite(CallContext& ctx);
  // Finishes a buffer: trailer, header and (with a buffer) the seal; `length` gets the size.
  [[nodiscard]] uint32_t EndBuffer(CallContext& ctx, size_t& length);
  // Reading: closes. Writing a file: CloseWrite. Writing a buffer: EndBuffer.
  [[nodiscard]] uint32_t Close(CallContext& ctx);
  // Abandons a write: the temporary file is removed and the target left as it was.
  void Abandon();

  bool reading() const { return mode_ == Mode::kReadFile || mode_ == Mode::kReadBuffer; }
  bool writing() const { return mode_ == Mode::kWriteFile || mode_ == Mode::kWriteBuffer; }

 private:
  enum class Mode { kClosed, kReadFile, kReadBuffer, kWriteFile, kWriteBuffer };

  [[nodiscard]] uint32_t ReadHead(CallContext& ctx, uint64_t size);
  [[nodiscard]] uint32_t Fetch(CallContext& ctx, uint64_t pos, uint8_t* out, size_t n, size_t& got);
  [[nodiscard]] uint32_t ReadRule(CallContext& ctx, std::u16string& rule);
  [[nodiscard]] uint32_t WriteRule(CallContext& ctx, std::u16string_view rule, bool exclude);
  [[nodiscard]] uint32_t Emit(CallContext& ctx, const uint8_t* bytes, size_t n);
  [[nodiscard]] uint32_t EmitHead(CallContext& ctx);
  uint32_t PatchHeader(CallContext& ctx);
  void ResetState();

  Mode mode_ = Mode::kClosed;
  uint16_t includeCount_ = 0;
  uint16_t excludeCount_ = 0;
  uint32_t excludeOffset_ = 0;
  uint16_t longest_ = 0;
  uint64_t pos_ = 0;
  uint64_t dataEnd_ = 0;  // reading: where the trailer starts
  uint16_t includesRead_ = 0;
  uint16_t excludesRead_ = 0;
  bool excludeWritten_ = false;

  // Memory forms.
  const uint8_t* image_ = nullptr;  // reading
  size_t imageSize_ = 0;
  uint8_t* buffer_ = nullptr;  // writing (may be null: measuring only)
  size_t capacity_ = 0;

  // File writing: the target (engine and host path) and the image built for it.
  std::u16string target_;
  std::string host_;
  std::string imageBytes_;

  std::string utf8_;  // reading: the rule's bytes
};

// The lock of an edit of a list file: load, change and save under it, so that two processes (or
// two threads) that edit one list file at once never lose each other's changes. It is held on the
// list file's folder (platform::FolderLock), which outlives the rename that replaces the file.
class RuleFileLock {
 public:
  // Waits for the lock of the list file at `path`. A folder that does not exist holds no list
  // file to protect: no lock is taken and the edit's own load or save reports the path.
  [[nodiscard]] uint32_t Acquire(CallContext& ctx, std::u16string_view path);
  void Release() { lock_.Release(); }

 private:
  platform::FolderLock lock_;
};

}  // namespace bueng
