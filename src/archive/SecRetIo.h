// The return-file reader: opens a return file (seal, head, the archive keys of the set), on disk or
// in memory through one ByteSource path, walks its
// files (file header, catalog entry record and long name) and delivers each file's data by
// decoding its archive blocks with the file's key list (docs/formats/return-file.md).
//
// Everything in the file is untrusted: nothing at or after the 16-byte seal is read as data, the
// end record is found within the data region, names must be plain names, and a block that no key
// opens puts the reader back where the call began, so that the caller can retry with another key
// list or skip the file and still find the next one. After any other fault in a file's blocks
// the reader refuses to go on (0x20000898): the position of the next file is no longer known.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "archive/BlockCodec.h"
#include "archive/BlockRunReader.h"
#include "archive/Encrypt.h"
#include "archive/RetFileHeaderIo.h"
#include "base/ByteSource.h"
#include "base/FileIo32.h"
#include "select/Entry32.h"

namespace bueng {

class CallContext;
class LogSink;

class SecRetIo {
 public:
  SecRetIo() = default;
  ~SecRetIo() = default;
  SecRetIo(const SecRetIo&) = delete;
  SecRetIo& operator=(const SecRetIo&) = delete;

  // Opens a return file read from `source`, which must outlive the reader's use of it. Already
  // open: 0x20000898. A seal that does not match fails a strict open (0x2000089B) and marks the
  // file unverified otherwise (and says so to `log`, null: nowhere); a file of 16 bytes or fewer:
  // 0x200008DD. A head with a wrong signature or a version above 0x0200: 0x20001011; a key list
  // that passes the data region: 0x2000089E. Any failure leaves the reader closed.
  [[nodiscard]] uint32_t Open(CallContext& ctx, ByteSource& source, bool strict,
                              LogSink* log = nullptr);
  // Opens the return file at `path` and reads it as above; the file's open errors besides.
  [[nodiscard]] uint32_t Open(CallContext& ctx, const char16_t* path, bool strict,
                              LogSink* log = nullptr);
  // Closes (0x20000898 when not open).
  [[nodiscard]] uint32_t Close(CallContext& ctx);
  bool IsOpen() const { return open_; }
  // Whether the seal matched.
  bool verified() const { return verified_; }
  uint16_t version() const { return version_; }
  std::span<const ArchiveKey> keys() const { return keys_; }
  // Replaces the key list used for the blocks (for a retry after 0x200008A0 or 0x200008A2).
  void SetKeys(std::span<const ArchiveKey> keys);

  // Skips what is left of the current file and reads the next file's header, entry record and
  // long name. Not open, or the blocks before were damaged: 0x20000898. The end record:
  // 0x20000899 (again on every later call). A header or record cut short by the end of the data
  // region: 0x2000089E. The header's codes (ReadReturnFileHeader); an entry record whose long
  // name is not ended by its only zero byte or whose name is not a plain name: 0x200008B6.
  [[nodiscard]] uint32_t NextFile(CallContext& ctx);
  const ReturnFileHeader& header() const { return header_; }
  const DirEntry& entry() const { return entry_; }
  // A file whose data has not all been delivered or skipped.
  bool InProgress() const { return inProgress_; }

  // Delivers the current file's next bytes into `out`: `got` of them; `endOfFile` once the last
  // byte was delivered. No file in progress: 0x20000898. No key of the list opens a block:
  // 0x200008A0 or 0x200008A2, and the reader is as it was before the call. A damaged block
  // header: 0x20000898; a block that passes the data region: 0x2000089E.
  [[nodiscard]] uint32_t ReadData(CallContext& ctx, std::span<uint8_t> out, size_t& got,
                                  bool& endOfFile);
  // Consumes the current file's remaining blocks without decoding them (nothing to do when no
  // file is in progress).
  [[nodiscard]] uint32_t SkipFile(CallContext& ctx);

  // Sets the creation, last-access and last-write times of a restored file, open in `restored`,
  // from the current entry. No current entry: 0x20000898.
  [[nodiscard]] uint32_t SetTimes(CallContext& ctx, DiskFile& restored) const;
  // Sets a restored file's read-only, hidden and system bits from the current entry (none of
  // them: the normal bit). No current entry: 0x20000898; the platform's error with the path.
  [[nodiscard]] uint32_t SetAttributes(CallContext& ctx, const char16_t* path) const;

  // Called for every block ReadData decodes, with the index of the key that opened it.
  void SetObserver(BlockRunReader::BlockSeen seen) { run_.SetObserver(std::move(seen)); }

 private:
  [[nodiscard]] uint32_t ReadHead(CallContext& ctx);
  [[nodiscard]] uint32_t ReadEntry(CallContext& ctx);
  void Reset();
  std::u16string_view SourceName() const {
    return source_ ? source_->Name() : std::u16string_view();
  }
  // The file opened by the path convenience, closed with the reader.
  [[nodiscard]] uint32_t CloseFile(CallContext& ctx);

  DiskFile file_;
  FileByteSource fileSource_;
  ByteSource* source_ = nullptr;
  bool open_ = false;
  bool verified_ = false;
  bool broken_ = false;
  bool atEnd_ = false;
  bool inProgress_ = false;
  uint16_t version_ = 0;
  uint64_t pos_ = 0;  // where the next item of the source is read
  uint64_t dataEnd_ = 0;
  std::vector<ArchiveKey> keys_;
  ReturnFileHeader header_;
  DirEntry entry_;
  BlockDecoder decoder_;
  BlockRunReader run_;
};

}  // namespace bueng
