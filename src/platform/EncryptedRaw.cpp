/*
 * RawExport streams a file as a fixed header (signature, version, header size, attributes, data
 * length, a reserved field) followed by its bytes, and RawImport takes such a stream in pieces of
 * any size and writes the data out. An export is Open, then Read until it yields no bytes, then
 * Close. An import is Create (a file it owns) or Attach (a caller's File), then Write as data
 * arrives, then Finish or Abandon. Any error in an import sticks in error_, so each later Write
 * returns it again.
 */
#include "platform/EncryptedRaw.h"

#include <algorithm>
#include <cstring>

#include "base/ByteCodec.h"
#include "platform/PlatformFs.h"
#include "platform/WinError.h"

namespace bueng::platform {

uint32_t RawExport::Open(std::u16string_view path) {
  if (file_.IsOpen()) return win::kInvalidHandle;
  FileInfo info;
  if (uint32_t err = GetFileInfo(path, info)) return err;
  if (info.attributes & kAttrDirectory) return win::kAccessDenied;
  if (uint32_t err = file_.Open(path, kGenericRead, kShareRead, kOpenExisting)) return err;
  uint64_t size = 0;
  if (uint32_t err = file_.GetSize(size)) {
    (void)file_.Close();
    return err;
  }
  // The header is built once into header_ here; Read then hands it out across calls, with
  // headerSent_ tracking how much has gone.
  ByteWriter header(header_, sizeof header_);
  header.Bytes(kRawSignature, sizeof kRawSignature);
  header.U16(kRawVersion);
  header.U16(static_cast<uint16_t>(kRawHeaderSize));
  header.U32(info.attributes);
  header.U64(size);
  header.U64(0);  // reserved
  if (!header.ok() || header.size() != kRawHeaderSize) {
    (void)file_.Close();
    return win::kInvalidData;
  }
  headerSent_ = 0;
  remaining_ = size;
  return 0;
}

uint32_t RawExport::Read(void* buffer, size_t capacity, size_t& got) {
  got = 0;
  if (!file_.IsOpen()) return win::kInvalidHandle;
  auto* out = static_cast<unsigned char*>(buffer);
  if (headerSent_ < kRawHeaderSize) {
    const size_t n = std::min(capacity, kRawHeaderSize - headerSent_);
    std::memcpy(out, header_ + headerSent_, n);
    headerSent_ += n;
    got = n;
    // When the buffer holds no more than the rest of the header, only header bytes go out this
    // call, and the data starts on the next.
    if (n == capacity) return 0;
  }
  if (remaining_ == 0) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity - got, remaining_));
  size_t n = 0;
  if (uint32_t err = file_.Read(out + got, want, n)) return err;
  // A file that shrank below the length the header promised ends the stream with an error.
  if (n == 0) return win::kHandleEof;
  remaining_ -= n;
  got += n;
  return 0;
}

uint32_t RawExport::Close() {
  return file_.Close();
}

RawImport::~RawImport() {
  if (IsOpen()) Abandon();
}

void RawImport::Reset() {
  headerGot_ = 0;
  headerSize_ = kRawHeaderSize;
  headerDone_ = false;
  attributes_ = 0;
  remaining_ = 0;
  error_ = 0;
}

void RawImport::Attach(File& target) {
  if (IsOpen()) Abandon();
  Reset();
  out_ = &target;
}

uint32_t RawImport::Create(std::u16string_view path) {
  if (IsOpen()) return win::kInvalidHandle;
  Reset();
  FileInfo existing;
  // A file that already stands at the path has its attributes reset to normal before it is
  // recreated.
  if (GetFileInfo(path, existing) == 0 && !(existing.attributes & kAttrDirectory))
    (void)SetFileAttributes(path, kAttrNormal);
  if (uint32_t err = file_.Open(path, kGenericWrite, kShareNone, kCreateAlways, kFlagOwnerOnly))
    return err;
  path_.assign(path);
  out_ = &file_;
  return 0;
}

uint32_t RawImport::Write(const void* data, size_t n) {
  if (error_) return error_;
  if (!IsOpen()) return win::kInvalidHandle;
  const auto* in = static_cast<const unsigned char*>(data);
  while (n > 0 && !headerDone_) {
    // The fixed part first, then whatever the header size says.
    const size_t need = (headerGot_ < kRawLeadBytes ? kRawLeadBytes : headerSize_) - headerGot_;
    const size_t take = std::min(n, need);
    std::memcpy(header_ + headerGot_, in, take);
    headerGot_ += take;
    in += take;
    n -= take;
    if (headerGot_ == kRawLeadBytes) {
      ByteReader lead(header_, kRawLeadBytes);
      lead.Seek(kRawSignatureAt);
      const std::span<const uint8_t> signature = lead.Span(sizeof kRawSignature);
      const uint16_t version = lead.U16At(kRawVersionAt);
      const uint16_t size = lead.U16At(kRawHeaderSizeAt);
      if (!lead.ok() || std::memcmp(signature.data(), kRawSignature, sizeof kRawSignature) != 0 ||
          version == 0 || version > kRawVersion || size < kRawHeaderSize ||
          size > kRawMaxHeaderSize)
        return error_ = win::kInvalidData;
      headerSize_ = size;
    }
    // This is checked after the lead is parsed, so a header that is exactly the lead size
    // completes in the same pass.
    if (headerGot_ >= kRawLeadBytes && headerGot_ == headerSize_) {
      ByteReader header(header_, headerSize_);
      attributes_ = header.U32At(kRawAttributesAt);
      remaining_ = header.U64At(kRawDataLengthAt);
      if (!header.ok()) return error_ = win::kInvalidData;
      headerDone_ = true;
    }
  }
  if (n == 0) return 0;
  // Data beyond the length named in the header is refused.
  if (n > remaining_) return error_ = win::kInvalidData;
  size_t written = 0;
  if (uint32_t err = out_->Write(in, n, written)) return error_ = err;
  remaining_ -= n;
  return 0;
}

uint32_t RawImport::Finish() {
  if (!IsOpen()) return error_ ? error_ : win::kInvalidHandle;
  uint32_t err = error_;
  if (!err && (!headerDone_ || remaining_ != 0)) err = win::kInvalidData;
  // An attached target is only let go here: flushing and closing it stay with its owner.
  if (out_ != &file_) {
    out_ = nullptr;
    return error_ = err;
  }
  if (!err) err = file_.Flush();
  if (err) {
    Abandon();
    return error_ = err;
  }
  out_ = nullptr;
  // Attributes are set only after the file is closed. If either step fails, the partial file is
  // deleted.
  if ((err = file_.Close()) != 0 || (err = SetFileAttributes(path_, attributes_)) != 0) {
    (void)DeleteFile(path_);
    return error_ = err;
  }
  return 0;
}

void RawImport::Abandon() {
  if (!IsOpen()) return;
  // Only a file that Create made is closed and deleted; an attached one is just detached.
  const bool own = out_ == &file_;
  out_ = nullptr;
  if (!own) return;
  (void)file_.Close();
  (void)DeleteFile(path_);
}

}  // namespace bueng::platform
