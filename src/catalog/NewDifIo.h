// The difference writer: writes a difference file (docs/formats/diff.md) of copy and insert
// instructions that rebuild a new catalog from an old one.
//
// The file is written beside its final name and renamed over it only by a successful Close,
// after it was sealed and flushed to the device. A writer that fails on the way (a write, the
// seal, the rename) removes what it wrote and is closed: no partial, unsealed difference file is
// ever found under the final name. Writes are buffered and hashed as they are written.
//
// States: closed -> Create -> open -> (Insert | Copy)* -> Close -> closed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/FileMd5.h"
#include "platform/AtomicFile.h"

namespace bueng {

class CallContext;

class NewDifIo {
 public:
  NewDifIo() = default;
  ~NewDifIo();
  NewDifIo(const NewDifIo&) = delete;
  NewDifIo& operator=(const NewDifIo&) = delete;

  // Writes head and names. Each name must be a plain file name of 1 to 30 bytes in UTF-8, else
  // 0x20000069; already open: 0x20000898; without `overwrite` an existing file is 0x2000089D.
  [[nodiscard]] uint32_t Create(CallContext& ctx, std::u16string_view path,
                                std::u16string_view oldName, std::u16string_view newName,
                                bool overwrite);
  // An insert record and its `length` literal bytes.
  [[nodiscard]] uint32_t Insert(CallContext& ctx, const uint8_t* data, uint32_t length);
  // A copy record: `length` bytes of the old file from `oldOffset`.
  [[nodiscard]] uint32_t Copy(CallContext& ctx, uint32_t oldOffset, uint32_t length);
  // Trailer and seal; the file is flushed and renamed to its final name. Closed afterwards
  // whatever failed.
  [[nodiscard]] uint32_t Close(CallContext& ctx);
  // Drops the file being written; the final name is left as it was.
  void Abandon();

  bool IsOpen() const { return open_; }
  // Bytes of the file so far (after Close: its size).
  uint64_t Position() const { return written_ + buf_.size(); }
  // After Close: the seal.
  const Md5Digest& SealDigest() const { return seal_; }

 private:
  [[nodiscard]] uint32_t Flush(CallContext& ctx);
  [[nodiscard]] uint32_t WriteOut(CallContext& ctx, const uint8_t* data, size_t n);
  // A failure after Create: the file is dropped and the code answered.
  [[nodiscard]] uint32_t Broken(CallContext& ctx);

  bool open_ = false;
  platform::Replacement out_;
  std::u16string path_;
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
  Md5State md5_;
  Md5Digest seal_{};
};

}  // namespace bueng
