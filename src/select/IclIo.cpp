/*
 * Reads and writes the include/exclude list file in four modes: reading a file, reading a caller's
 * image, writing a file, and writing into a caller's buffer. Reading verifies the MD5 seal before
 * ReadHead trusts the header, then returns the includes in order and the excludes from the
 * recorded exclude offset. Writing first emits the stamp with a zeroed header. The rules follow,
 * includes before any exclude. Closing appends the trailer, patches the header with the counts
 * gathered along the way and seals the image. A file is staged in memory and replaced in one step,
 * and every close or failed open ends in ResetState.
 */
#include "select/IclIo.h"

#include <algorithm>
#include <cstring>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "platform/AtomicFile.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "select/IclFormat.h"

namespace bueng {

static constexpr const char kModule[] = "IclIo";

namespace {

// The seal field holds exactly one MD5 digest.
static_assert(iclfmt::kSealBytes == kMd5Bytes);

// The signature and version that open the header and the trailer.
void WriteStamp(ByteWriter& out) {
  out.U16(iclfmt::kSignature);
  out.U16(iclfmt::kVersion);
}
bool GoodStamp(const uint8_t* stamp) {
  ByteReader in(stamp, iclfmt::kStampBytes);
  const uint16_t signature = in.U16At(iclfmt::kSignatureAt);
  const uint16_t version = in.U16At(iclfmt::kVersionAt);
  // Any version up to the current one is accepted, so files of an earlier version still open.
  return in.ok() && signature == iclfmt::kSignature && version <= iclfmt::kVersion;
}

}  // namespace

RuleFileIo::RuleFileIo() = default;

// Abandoning instead of closing means that a writer left open commits nothing when destroyed.
RuleFileIo::~RuleFileIo() {
  Abandon();
}

// Forgets the caller's image or buffer pointers too, so nothing points into caller memory once
// closed.
void RuleFileIo::ResetState() {
  mode_ = Mode::kClosed;
  includeCount_ = excludeCount_ = longest_ = 0;
  excludeOffset_ = 0;
  pos_ = dataEnd_ = 0;
  includesRead_ = excludesRead_ = 0;
  excludeWritten_ = false;
  image_ = nullptr;
  imageSize_ = 0;
  buffer_ = nullptr;
  capacity_ = 0;
  target_.clear();
  host_.clear();
  utf8_.clear();
  imageBytes_.clear();
}

// ---------------------------------------------------------------------------------------------
// Reading

uint32_t RuleFileIo::Fetch(CallContext& ctx, uint64_t pos, uint8_t* out, size_t n, size_t& got) {
  got = 0;
  if (mode_ == Mode::kReadBuffer) {
    // As a file read: what the image holds from `pos`, up to n bytes.
    ByteReader image(image_, imageSize_);
    // As with a file read at its end, a position past the image gives 0 bytes and success; callers
    // compare `got` with what they asked for.
    if (!image.Seek(pos)) return 0;
    got = static_cast<size_t>(std::min<uint64_t>(n, image.remaining()));
    if (!image.Bytes(out, got)) return BU_FAIL(ctx, code::kShortRead);
    return 0;
  }
  BU_TRY(ctx, SeekTo(ctx, pos));
  // A file read may return fewer bytes than asked, so it loops; a zero chunk is the end of the
  // file.
  while (got < n) {
    uint32_t chunk = 0;
    BU_TRY(ctx, Read(ctx, out + got, static_cast<uint32_t>(n - got), chunk));
    if (chunk == 0) break;
    got += chunk;
  }
  return 0;
}

// Checks the signatures, the version and the header against a file of `size` bytes (whose seal
// has been verified) and takes the header.
uint32_t RuleFileIo::ReadHead(CallContext& ctx, uint64_t size) {
  uint8_t head[iclfmt::kDataPos];
  uint8_t tail[iclfmt::kStampBytes];
  size_t got = 0;
  // The smallest valid file is the 14-byte header plus the 20-byte trailer, 34 bytes.
  if (size < iclfmt::kDataPos + iclfmt::kTrailerBytes) return BU_FAIL(ctx, code::kBadFileFormat);
  BU_TRY(ctx, Fetch(ctx, 0, head, sizeof head, got));
  if (got != sizeof head) return BU_FAIL(ctx, code::kShortRead);
  BU_TRY(ctx, Fetch(ctx, size - iclfmt::kTrailerBytes, tail, sizeof tail, got));
  if (got != sizeof tail) return BU_FAIL(ctx, code::kShortRead);
  if (!GoodStamp(head) || !GoodStamp(tail)) return BU_FAIL(ctx, code::kBadFileFormat);

  ByteReader header(head, sizeof head);
  includeCount_ = header.U16At(iclfmt::kIncludeCountAt);
  excludeCount_ = header.U16At(iclfmt::kExcludeCountAt);
  excludeOffset_ = header.U32At(iclfmt::kExcludeOffsetAt);
  longest_ = header.U16At(iclfmt::kLongestRuleAt);
  if (!header.ok()) return BU_FAIL(ctx, code::kBadFileFormat);
  dataEnd_ = size - iclfmt::kTrailerBytes;
  // The exclude offset must point into the rule area. Example: a 50-byte file has dataEnd_ 30, so
  // an offset from 14 to 29 passes.
  const bool offsetFits = excludeCount_ == 0
                              ? excludeOffset_ == 0
                              : excludeOffset_ >= iclfmt::kDataPos && excludeOffset_ < dataEnd_;
  const bool longestFits =
      includeCount_ + excludeCount_ == 0 || longest_ >= iclfmt::kMinLongestRule;
  if (!offsetFits || !longestFits) return BU_FAIL(ctx, code::kBadFileFormat);
  pos_ = iclfmt::kDataPos;
  return 0;
}

uint32_t RuleFileIo::OpenRead(CallContext& ctx, std::u16string_view path) {
  ctx.ClearError();
  if (mode_ != Mode::kClosed) return BU_FAIL(ctx, code::kWrongState);
  const std::u16string p(path);
  BU_TRY(ctx, Open(ctx, p.c_str(), kFileOpenRead));
  mode_ = Mode::kReadFile;
  uint64_t size = 0;
  uint32_t rc = GetSize64(ctx, size);
  // A file no longer than one digest cannot hold any sealed data.
  if (rc == 0 && size <= kMd5Bytes) rc = BU_FAIL(ctx, code::kTooShortForDigest);
  if (rc == 0 && VerifySealedFile(ctx, *this) != 0) rc = BU_TRACE(ctx);
  if (rc == 0 && ReadHead(ctx, size) != 0) rc = BU_TRACE(ctx);
  if (rc != 0) {
    // Closing with a throwaway context keeps the first error in ctx; the path is then attached as
    // its text.
    CallContext ignored;
    (void)DiskFile::Close(ignored);
    ResetState();
    ctx.SetText(1, p.c_str());
    return rc;
  }
  return 0;
}

uint32_t RuleFileIo::OpenBuffer(CallContext& ctx, const uint8_t* bytes, size_t size) {
  ctx.ClearError();
  if (mode_ != Mode::kClosed) return BU_FAIL(ctx, code::kWrongState);
  // A null pointer is refused only with a nonzero size.
  if (!bytes && size) return BU_FAIL(ctx, code::kInvalidArgument);
  BU_TRY(ctx, VerifySealedBuffer(ctx, bytes, size));
  mode_ = Mode::kReadBuffer;
  // The image is used in place, not copied, so the caller's bytes must outlive reading.
  image_ = bytes;
  imageSize_ = size;
  if (ReadHead(ctx, size) != 0) {
    ResetState();
    return BU_TRACE(ctx);
  }
  return 0;
}

uint32_t RuleFileIo::IncludeCount(CallContext& ctx, uint16_t& count) const {
  ctx.ClearError();
  count = 0;
  if (!reading()) return BU_FAIL(ctx, code::kWrongState);
  count = includeCount_;
  return 0;
}

uint32_t RuleFileIo::ExcludeCount(CallContext& ctx, uint16_t& count) const {
  ctx.ClearError();
  count = 0;
  if (!reading()) return BU_FAIL(ctx, code::kWrongState);
  count = excludeCount_;
  return 0;
}

// Reads the rule at the position: at most `longest` bytes, which must hold its NUL, inside the
// rule area. Moves the position past the NUL.
uint32_t RuleFileIo::ReadRule(CallContext& ctx, std::u16string& rule) {
  rule.clear();
  if (pos_ >= dataEnd_) return BU_FAIL(ctx, code::kWrongState);
  // The window is the longest rule or what is left of the rule area, whichever is smaller.
  // Example: longest 10, pos_ 20, dataEnd_ 25 gives 5. The rule's NUL must lie inside the window,
  // and an empty rule (NUL first) is refused.
  const size_t window = static_cast<size_t>(std::min<uint64_t>(longest_, dataEnd_ - pos_));
  utf8_.resize(window);
  size_t got = 0;
  if (Fetch(ctx, pos_, reinterpret_cast<uint8_t*>(utf8_.data()), window, got) != 0) {
    return BU_TRACE(ctx);
  }
  utf8_.resize(got);
  const size_t nul = utf8_.find('\0');
  if (nul == std::string::npos || nul == 0) return BU_FAIL(ctx, code::kWrongState);
  utf8_.resize(nul);
  rule = Utf8ToUtf16(utf8_);
  pos_ += nul + 1;
  return 0;
}

uint32_t RuleFileIo::ReadInclude(CallContext& ctx, std::u16string& rule) {
  ctx.ClearError();
  rule.clear();
  // Includes are refused once all are read or once the position has reached the exclude area.
  if (!reading() || includesRead_ >= includeCount_ ||
      (excludeOffset_ != 0 && pos_ >= excludeOffset_)) {
    return BU_FAIL(ctx, code::kWrongState);
  }
  BU_TRY(ctx, ReadRule(ctx, rule));
  ++includesRead_;
  return 0;
}

uint32_t RuleFileIo::ReadExclude(CallContext& ctx, std::u16string& rule) {
  ctx.ClearError();
  rule.clear();
  if (!reading() || excludesRead_ >= excludeCount_) return BU_FAIL(ctx, code::kWrongState);
  // Jumping to the exclude offset lets excludes be read without reading the includes first.
  if (pos_ < excludeOffset_) pos_ = excludeOffset_;
  BU_TRY(ctx, ReadRule(ctx, rule));
  ++excludesRead_;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Writing

uint32_t RuleFileIo::Emit(CallContext& ctx, const uint8_t* bytes, size_t n) {
  // In buffer mode without a buffer, bytes are only counted, which measures the size. A file is
  // built in imageBytes_. In every mode pos_ grows, so it ends as the total length.
  if (mode_ == Mode::kWriteBuffer) {
    if (buffer_) {
      if (pos_ + n > capacity_) return BU_FAIL(ctx, code::kBufferTooSmall);
      std::memcpy(buffer_ + pos_, bytes, n);
    }
  } else {
    imageBytes_.append(reinterpret_cast<const char*>(bytes), n);
  }
  pos_ += n;
  return 0;
}

// The stamp and a header of zeros, which PatchHeader fills in once the rules are written.
uint32_t RuleFileIo::EmitHead(CallContext& ctx) {
  ByteWriter head;
  WriteStamp(head);
  head.Zeros(iclfmt::kDataPos - iclfmt::kStampBytes);
  return Emit(ctx, head.data(), head.size());
}

uint32_t RuleFileIo::OpenWrite(CallContext& ctx, std::u16string_view path) {
  ctx.ClearError();
  if (mode_ != Mode::kClosed) return BU_FAIL(ctx, code::kWrongState);
  std::u16string full;
  std::string host;
  // The path is resolved before any state changes, so a failure leaves the object closed; nothing
  // reaches the disk before CloseWrite.
  uint32_t err = platform::FullPathName(path, full);
  if (err == 0) err = platform::EngineToHost(full, host);
  if (err != 0) {
    (void)BU_FAIL(ctx, err);
    ctx.SetText(1, std::u16string(path).c_str());
    return err;
  }
  ResetState();
  mode_ = Mode::kWriteFile;
  target_ = std::move(full);
  host_ = std::move(host);
  return EmitHead(ctx);
}

uint32_t RuleFileIo::BeginBuffer(CallContext& ctx, uint8_t* buffer, size_t capacity) {
  ctx.ClearError();
  if (mode_ != Mode::kClosed) return BU_FAIL(ctx, code::kWrongState);
  ResetState();
  mode_ = Mode::kWriteBuffer;
  buffer_ = buffer;
  // Without a buffer, the capacity is ignored and every Emit only measures.
  capacity_ = buffer ? capacity : 0;
  if (EmitHead(ctx) != 0) {
    ResetState();
    return BU_TRACE(ctx);
  }
  return 0;
}

uint32_t RuleFileIo::WriteRule(CallContext& ctx, std::u16string_view rule, bool exclude) {
  ctx.ClearError();
  // Includes must precede excludes in the layout, so an include after the first exclude is
  // refused.
  if (!writing() || rule.empty() || (!exclude && excludeWritten_)) {
    return BU_FAIL(ctx, code::kWrongState);
  }
  const std::string utf8 = Utf16ToUtf8(rule);
  const uint16_t count = exclude ? excludeCount_ : includeCount_;
  // Stopping at 0xFFFF keeps the 16-bit count from wrapping; an embedded NUL would split the rule
  // in two when read back.
  if (utf8.size() > iclfmt::kMaxRuleBytes || count >= iclfmt::kMaxRulesPerList ||
      utf8.find('\0') != std::string::npos) {
    return BU_FAIL(ctx, code::kInvalidArgument);
  }
  if (exclude && !excludeWritten_) {
    // The first exclude's position becomes the 32-bit exclude offset of the header.
    if (pos_ > UINT32_MAX) return BU_FAIL(ctx, code::kInvalidArgument);
    excludeOffset_ = static_cast<uint32_t>(pos_);
    excludeWritten_ = true;
  }
  if (Emit(ctx, reinterpret_cast<const uint8_t*>(utf8.c_str()), utf8.size() + 1) != 0) {
    return BU_TRACE(ctx);
  }
  // The longest rule counts the NUL; at most 0xFFFE + 1 bytes, it fits 16 bits.
  longest_ = std::max<uint16_t>(longest_, static_cast<uint16_t>(utf8.size() + 1));
  if (exclude) {
    ++excludeCount_;
  } else {
    ++includeCount_;
  }
  return 0;
}

uint32_t RuleFileIo::WriteInclude(CallContext& ctx, std::u16string_view rule) {
  return WriteRule(ctx, rule, false);
}

uint32_t RuleFileIo::WriteExclude(CallContext& ctx, std::u16string_view rule) {
  return WriteRule(ctx, rule, true);
}

// Appends the trailer with a zero digest and fills in the header.
uint32_t RuleFileIo::PatchHeader(CallContext& ctx) {
  // The trailer is appended first so pos_ is the final length; the header fields are then
  // overwritten in place within the image.
  ByteWriter trailer;
  WriteStamp(trailer);
  trailer.Zeros(iclfmt::kSealBytes);
  BU_TRY(ctx, Emit(ctx, trailer.data(), trailer.size()));
  uint8_t* image =
      mode_ == Mode::kWriteBuffer ? buffer_ : reinterpret_cast<uint8_t*>(imageBytes_.data());
  // A measuring buffer write has no image to patch; its length is still counted.
  if (!image) return 0;  // measuring only
  const size_t length = static_cast<size_t>(pos_);
  ByteWriter header(image, length, length);
  header.U16At(iclfmt::kIncludeCountAt, includeCount_);
  header.U16At(iclfmt::kExcludeCountAt, excludeCount_);
  header.U32At(iclfmt::kExcludeOffsetAt, excludeOffset_);
  header.U16At(iclfmt::kLongestRuleAt, longest_);
  if (!header.ok()) return BU_FAIL(ctx, code::kBufferTooSmall);
  return 0;
}

uint32_t RuleFileIo::CloseWrite(CallContext& ctx) {
  ctx.ClearError();
  if (mode_ != Mode::kWriteFile) return BU_FAIL(ctx, code::kWrongState);
  uint32_t rc = PatchHeader(ctx);
  // The image is sealed before the file is replaced, so no unsealed image reaches the disk.
  // ResetState runs even on failure, so the object is closed either way.
  if (rc == 0 &&
      SealBuffer(ctx, reinterpret_cast<uint8_t*>(imageBytes_.data()), imageBytes_.size()) != 0) {
    rc = BU_TRACE(ctx);
  }
  if (rc == 0) {
    const uint32_t err = platform::ReplaceFileAtomically(
        host_, imageBytes_, platform::ReplaceMode::kKeepModeElseOwnerOnly);
    if (err != 0) {
      rc = BU_FAIL(ctx, err);
      ctx.SetText(1, target_.c_str());
    }
  }
  ResetState();
  return rc;
}

uint32_t RuleFileIo::EndBuffer(CallContext& ctx, size_t& length) {
  ctx.ClearError();
  length = 0;
  if (mode_ != Mode::kWriteBuffer) return BU_FAIL(ctx, code::kWrongState);
  uint32_t rc = PatchHeader(ctx);
  // When measuring, the length is still pos_, the bytes a real buffer would need.
  if (rc == 0 && buffer_ && SealBuffer(ctx, buffer_, static_cast<size_t>(pos_)) != 0) {
    rc = BU_TRACE(ctx);
  }
  if (rc == 0) length = static_cast<size_t>(pos_);
  ResetState();
  return rc;
}

// Write modes finish and commit; a read file is closed; a read image or a closed object is only
// reset.
uint32_t RuleFileIo::Close(CallContext& ctx) {
  ctx.ClearError();
  switch (mode_) {
    case Mode::kWriteFile:
      return CloseWrite(ctx);
    case Mode::kWriteBuffer: {
      size_t length = 0;
      return EndBuffer(ctx, length);
    }
    case Mode::kReadFile: {
      const uint32_t rc = DiskFile::Close(ctx);
      ResetState();
      return rc;
    }
    default:
      ResetState();
      return 0;
  }
}

// A path or file that does not exist is not reported as an error.
uint32_t RuleFileLock::Acquire(CallContext& ctx, std::u16string_view path) {
  ctx.ClearError();
  std::u16string full;
  std::string host;
  uint32_t err = platform::FullPathName(path, full);
  if (err == 0) err = platform::EngineToHost(full, host);
  if (err == 0) err = lock_.Acquire(host);
  if (err == 0 || err == win::kPathNotFound || err == win::kFileNotFound) return 0;
  (void)BU_FAIL(ctx, err);
  ctx.SetText(1, std::u16string(path).c_str());
  return err;
}

// Drops pending writes without committing them, and closes the file only when reading one.
void RuleFileIo::Abandon() {
  if (mode_ == Mode::kReadFile) {
    CallContext ignored;
    (void)DiskFile::Close(ignored);
  }
  ResetState();
}

}  // namespace bueng
