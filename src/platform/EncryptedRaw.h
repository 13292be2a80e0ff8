// The raw form of files whose attributes say encrypted. Linux has no raw export of
// file-system-encrypted files, so the layer exports and imports them in a small self-describing
// form of its own (docs/formats/raw-encrypted.md):
//
//   offset  size  field
//   0       8     signature "BUENGRAW"
//   8       u16   version (1)
//   10      u16   header size in bytes (32; a reader skips header bytes it does not know)
//   12      u32   file attribute bits
//   16      u64   data length in bytes
//   24      u64   reserved, 0
//   32      ...   the file's bytes, exactly data length of them; nothing follows
//
// All numbers little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/PlatformFile.h"

namespace bueng::platform {

inline constexpr char kRawSignature[8] = {'B', 'U', 'E', 'N', 'G', 'R', 'A', 'W'};
inline constexpr uint16_t kRawVersion = 1;
inline constexpr size_t kRawHeaderSize = 32;
// Largest header a reader accepts (a later version may grow it).
inline constexpr size_t kRawMaxHeaderSize = 4096;

// Produces the raw form of a file, block by block.
class RawExport {
 public:
  // Opens the file and takes its attributes and size.
  uint32_t Open(std::u16string_view path);
  // The next bytes of the raw form; `got` 0 after the last one. A file that shrank meanwhile:
  // ERROR_HANDLE_EOF (38).
  uint32_t Read(void* buffer, size_t capacity, size_t& got);
  uint32_t Close();
  bool IsOpen() const { return file_.IsOpen(); }

 private:
  File file_;
  unsigned char header_[kRawHeaderSize] = {};
  size_t headerSent_ = 0;
  uint64_t remaining_ = 0;
};

// Rebuilds a file from its raw form, fed block by block.
class RawImport {
 public:
  ~RawImport();
  // Creates (or replaces) the file.
  uint32_t Create(std::u16string_view path);
  // Takes the next bytes of the raw form. A malformed header, a newer version or bytes beyond the
  // declared data: ERROR_INVALID_DATA (13). Errors are sticky.
  uint32_t Write(const void* data, size_t n);
  // Ends the import: a form that ended early is ERROR_INVALID_DATA (13). The attributes that the
  // form carries are set. On any failure the file is removed.
  uint32_t Finish();
  // Removes the partly written file.
  void Abandon();
  bool IsOpen() const { return file_.IsOpen(); }

 private:
  File file_;
  std::u16string path_;
  unsigned char header_[kRawMaxHeaderSize] = {};
  size_t headerGot_ = 0;
  size_t headerSize_ = kRawHeaderSize;
  bool headerDone_ = false;
  uint32_t attributes_ = 0;
  uint64_t remaining_ = 0;
  uint32_t error_ = 0;
};

}  // namespace bueng::platform
