// The return-file writer: the mirror of the return-file reader (SecRetIo), for a server that
// sends files back (layout in archive/ReturnFileFormat.h). Head and keys, then per file its
// header (version 0x0301), catalog entry record and long name and its encoded archive blocks,
// then the end record and the seal, each piece put into a ByteSink as it is made while the MD5
// of everything runs along.
//
// States: Begin -> (AddFile -> AddBlock*)* -> Finish. The first failure (a refused argument, a
// step out of order, the sink's own failure) is kept and answered by every later call; the
// caller then abandons what the sink received.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "archive/ReturnFileFormat.h"
#include "base/FileMd5.h"
#include "catalog/DbRecords.h"

namespace bueng {

class ByteSink;
class CallContext;

// One file of a return file.
struct ReturnFileEntry {
  std::u16string_view firstPath;   // the file's full path at backup time (absolute)
  std::u16string_view secondPath;  // the path kept below a base when a restore keeps the tree
  uint16_t flags = 0;              // retfmt::kFlag...
  Md5Digest digest{};              // with retfmt::kFlagHasDigest: the file's MD5
  uint64_t blockCount = 0;         // blocks that AddBlock will add
  DiskEntry entry;                 // the catalog entry record; its long-name length is set here
  std::string_view longName;       // UTF-8; empty: none
};

class NewRetIo {
 public:
  explicit NewRetIo(ByteSink& sink) : sink_(sink) {}
  NewRetIo(const NewRetIo&) = delete;
  NewRetIo& operator=(const NewRetIo&) = delete;

  // The head and the archive keys. Called twice, or more than 65535 keys: 0x20000898 / 0x20000069.
  [[nodiscard]] uint32_t Begin(CallContext& ctx,
                               std::span<const std::array<uint8_t, retfmt::kKeyBytes>> keys);
  // A file's header, entry record and long name. The previous file must have received all its
  // blocks (else 0x20000898). A path that is empty or whose UTF-8 form with its zero byte reaches
  // 3073 bytes, or a long name of 65535 bytes or more: 0x20000069.
  [[nodiscard]] uint32_t AddFile(CallContext& ctx, const ReturnFileEntry& file);
  // One encoded archive block (block header and payload) of the current file; more blocks than
  // its header announced: 0x20000898.
  [[nodiscard]] uint32_t AddBlock(CallContext& ctx, std::span<const uint8_t> block);
  // The end record and the seal (the last file must be complete, else 0x20000898).
  [[nodiscard]] uint32_t Finish(CallContext& ctx);

  // Bytes put into the sink so far.
  uint64_t Position() const { return written_; }

 private:
  // Into the sink and, when `sealed`, into the seal's digest.
  [[nodiscard]] uint32_t Put(CallContext& ctx, std::span<const uint8_t> bytes, bool sealed = true);
  [[nodiscard]] uint32_t Refuse(CallContext& ctx, uint32_t code, int line);

  ByteSink& sink_;
  bool begun_ = false;
  bool finished_ = false;
  uint32_t error_ = 0;
  uint64_t blocksLeft_ = 0;
  uint64_t written_ = 0;
  Md5State md5_;
};

}  // namespace bueng
