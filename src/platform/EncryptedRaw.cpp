#include "platform/EncryptedRaw.h"

#include <algorithm>
#include <cstring>

#include "platform/PlatformFs.h"
#include "platform/WinError.h"

namespace bueng::platform {
namespace {

void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint16_t Get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint32_t RawExport::Open(std::u16string_view path) {
  if (file_.IsOpen()) return win::kInvalidHandle;
  FileInfo info;
  if (uint32_t err = GetFileInfo(path, info)) return err;
  if (info.attributes & kAttrDirectory) return win::kAccessDenied;
  if (uint32_t err = file_.Open(path, kGenericRead, kShareRead, kOpenExisting)) return err;
  uint64_t size = 0;
  if (uint32_t err = file_.GetSize(size)) {
    file_.Close();
    return err;
  }
  std::memcpy(header_, kRawSignature, sizeof kRawSignature);
  Put16(header_ + 8, kRawVersion);
  Put16(header_ + 10, static_cast<uint16_t>(kRawHeaderSize));
  Put32(header_ + 12, info.attributes);
  Put64(header_ + 16, size);
  Put64(header_ + 24, 0);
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
    if (n == capacity) return 0;
  }
  if (remaining_ == 0) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity - got, remaining_));
  size_t n = 0;
  if (uint32_t err = file_.Read(out + got, want, n)) return err;
  if (n == 0) return win::kHandleEof;
  remaining_ -= n;
  got += n;
  return 0;
}

uint32_t RawExport::Close() {
  return file_.Close();
}

RawImport::~RawImport() {
  if (file_.IsOpen()) Abandon();
}

uint32_t RawImport::Create(std::u16string_view path) {
  if (file_.IsOpen()) return win::kInvalidHandle;
  headerGot_ = 0;
  headerSize_ = kRawHeaderSize;
  headerDone_ = false;
  attributes_ = 0;
  remaining_ = 0;
  error_ = 0;
  FileInfo existing;
  if (GetFileInfo(path, existing) == 0 && !(existing.attributes & kAttrDirectory))
    SetFileAttributes(path, kAttrNormal);
  if (uint32_t err = file_.Open(path, kGenericWrite, kShareNone, kCreateAlways)) return err;
  path_.assign(path);
  return 0;
}

uint32_t RawImport::Write(const void* data, size_t n) {
  if (error_) return error_;
  if (!file_.IsOpen()) return win::kInvalidHandle;
  const auto* in = static_cast<const unsigned char*>(data);
  while (n > 0 && !headerDone_) {
    // The fixed part first, then whatever the header size says.
    const size_t need = (headerGot_ < 12 ? 12 : headerSize_) - headerGot_;
    const size_t take = std::min(n, need);
    std::memcpy(header_ + headerGot_, in, take);
    headerGot_ += take;
    in += take;
    n -= take;
    if (headerGot_ == 12) {
      if (std::memcmp(header_, kRawSignature, sizeof kRawSignature) != 0 ||
          Get16(header_ + 8) == 0 || Get16(header_ + 8) > kRawVersion ||
          Get16(header_ + 10) < kRawHeaderSize || Get16(header_ + 10) > kRawMaxHeaderSize)
        return error_ = win::kInvalidData;
      headerSize_ = Get16(header_ + 10);
    }
    if (headerGot_ >= 12 && headerGot_ == headerSize_) {
      attributes_ = Get32(header_ + 12);
      remaining_ = Get64(header_ + 16);
      headerDone_ = true;
    }
  }
  if (n == 0) return 0;
  if (n > remaining_) return error_ = win::kInvalidData;
  size_t written = 0;
  if (uint32_t err = file_.Write(in, n, written)) return error_ = err;
  remaining_ -= n;
  return 0;
}

uint32_t RawImport::Finish() {
  if (!file_.IsOpen()) return error_ ? error_ : win::kInvalidHandle;
  uint32_t err = error_;
  if (!err && (!headerDone_ || remaining_ != 0)) err = win::kInvalidData;
  if (!err) err = file_.Flush();
  if (err) {
    Abandon();
    return error_ = err;
  }
  if ((err = file_.Close()) != 0 || (err = SetFileAttributes(path_, attributes_)) != 0) {
    DeleteFile(path_);
    return error_ = err;
  }
  return 0;
}

void RawImport::Abandon() {
  if (!file_.IsOpen()) return;
  file_.Close();
  DeleteFile(path_);
}

}  // namespace bueng::platform
