// The raw form of files whose attributes say encrypted. Linux has no raw export of
// file-system-encrypted files, so the layer exports and imports them in a small self-describing
// form of its own: a header, then the file's bytes (platform/EncryptedRawFormat.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/EncryptedRawFormat.h"
#include "platform/PlatformFile.h"

namespace bueng::platform {

// Produces the raw form of a file, block by block.
class RawExport {
 public:
  // Opens the file and takes its attributes and size.
  [[nodiscard]] uint32_t Open(std::u16string_view path);
  // The next bytes of the raw form; `got` 0 after the last one. A file that shrank meanwhile:
  // ERROR_HANDLE_EOF (38).
  [[nodiscard]] uint32_t Read(void* buffer, size_t capacity, size_t& got);
  [[nodiscard]] uint32_t Close();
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
  [[nodiscard]] uint32_t Create(std::u16string_view path);
  // Rebuilds into `target`, a file the caller created and keeps (a file written beside its final
  // name, for instance): Finish checks that the form ended whole and flushes nothing; the
  // attributes the form carries are left to the caller (attributes()); Abandon leaves the file.
  void Attach(File& target);
  // The attribute bits of the form (once its header arrived).
  uint32_t attributes() const { return attributes_; }
  // Takes the next bytes of the raw form. A malformed header, a newer version or bytes beyond the
  // declared data: ERROR_INVALID_DATA (13). Errors are sticky.
  [[nodiscard]] uint32_t Write(const void* data, size_t n);
  // Ends the import: a form that ended early is ERROR_INVALID_DATA (13). The attributes that the
  // form carries are set. On any failure the file is removed.
  [[nodiscard]] uint32_t Finish();
  // Removes the partly written file.
  void Abandon();
  bool IsOpen() const { return out_ != nullptr; }

 private:
  void Reset();

  File file_;
  File* out_ = nullptr;  // file_, or the caller's file after Attach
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
