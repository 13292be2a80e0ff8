// The restore-list reader: opens a list, checks its seal and head, gives its header and (for the
// current version) its records one by one. Every length read from the list is checked against
// the list's data region before it is used.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ByteSource.h"
#include "base/FileIo32.h"

namespace bueng {

class CallContext;

struct RestoreListHeader {
  uint16_t version = 0;
  uint64_t jobId = 0;  // 0 in versions below 0x0200 (they have none)
  uint16_t flags = 0;
  uint32_t machineId = 0;
  std::array<uint8_t, 16> token{};
  std::string redirector;  // UTF-8, up to its first zero byte
  uint16_t port = 0;
  uint16_t oldValue = 0;       // versions below 0x0200: the value at header offset 26
  std::vector<uint8_t> bytes;  // the header as stored (82 or 28 bytes)
};

struct RestoreListRecord {
  uint64_t offset = 0;  // file offset of the record header
  uint64_t jobId = 0;
  uint16_t kind = 0;
  uint16_t firstFlag = 0;
  uint16_t restoreType = 0;
  uint16_t secondFlag = 0;
  uint16_t value = 0;
  std::vector<uint8_t> selection;  // a list-file image (select/IclFormat.h)
  std::string name;                // UTF-8 without its zero byte; empty when there is none
};

class RstIo {
 public:
  // Opens the list for reading. Already open: 0x20000898. A seal that does not match: 0x2000089B
  // (0x200008DD for 16 bytes or fewer). A wrong signature, a version above 0x0201, or a header
  // that does not fit before the seal: 0x2000100F. Any failure closes the file.
  [[nodiscard]] uint32_t OpenList(CallContext& ctx, const char16_t* path);
  // The same over any source (which must outlive the reader's use).
  [[nodiscard]] uint32_t Open(CallContext& ctx, ByteSource& source);
  // The next record (version 0x0201 only; older lists: 0x2000100F). At the end record `atEnd`
  // is set. A record header with a wrong signature, or lengths that pass the data region:
  // 0x2000100F.
  [[nodiscard]] uint32_t NextRecord(CallContext& ctx, RestoreListRecord& record, bool& atEnd);
  // Not open: 0x20000898.
  [[nodiscard]] uint32_t Close(CallContext& ctx);

  bool IsOpen() const { return source_ != nullptr; }
  const RestoreListHeader& header() const { return header_; }
  uint64_t firstRecord() const { return firstRecord_; }
  // Where the seal begins.
  uint64_t dataEnd() const { return dataEnd_; }
  // Where the next record is read.
  uint64_t nextRecord() const { return next_; }

 private:
  [[nodiscard]] uint32_t Damaged(CallContext& ctx, int line, uint64_t offset);
  // Closed: the source dropped, the file this reader opened closed.
  void Drop();

  DiskFile file_;
  FileByteSource fileSource_;
  ByteSource* source_ = nullptr;
  RestoreListHeader header_;
  uint64_t firstRecord_ = 0;
  uint64_t next_ = 0;
  uint64_t dataEnd_ = 0;
  bool ended_ = false;
};

}  // namespace bueng
