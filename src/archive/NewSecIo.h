// The archive block writer: takes a file's blocks with their catalog records, encodes each (MD5
// header, raw deflate when that is shorter, AES-256-CBC under the archive key) and appends it to
// the archive file, whose chunks it leaves to NewArcIo (docs/formats/archive-blocks.md).
//
// With a key set no block is ever stored in plain: a block that cannot be enciphered fails the
// write and nothing of it reaches the archive. Blocks are stored unenciphered only when the
// archive was created without a key.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "archive/BlockCodec.h"
#include "archive/Encrypt.h"
#include "archive/NewArcIo.h"
#include "catalog/DbRecords.h"

namespace bueng {

class CallContext;

class NewSecIo {
 public:
  NewSecIo() = default;
  NewSecIo(const NewSecIo&) = delete;
  NewSecIo& operator=(const NewSecIo&) = delete;

  // Creates the archive file (NewArcIo::Create and its codes) and keeps the key; without a key
  // (null) blocks are not enciphered. Already open: 0x20000898. A compressor or cipher that
  // cannot be set up: 0x2000089A or 0x2000089F, and no file is left.
  [[nodiscard]] uint32_t CreateArchive(CallContext& ctx, const char16_t* path, bool overwrite,
                                       const ArchiveKey* key, bool digestPerChunk,
                                       uint64_t chunkLimit);
  // The no-compression switch: off stores every block as it is (then enciphered when keyed).
  void SetCompression(bool on) { encoder_.SetCompression(on); }
  bool enciphers() const { return encoder_.enciphers(); }

  // Appends one block: `record` is the block's catalog record (BlockRecordOf(data, set)), `data`
  // its 1..2048 plain bytes. `newChunk` is the next chunk's number when this block ended a chunk,
  // else 0. Not open: 0x20000898; a record that does not describe `data`: 0x20000069; a block
  // that cannot be enciphered under the key: 0x2000089F (nothing written); write failures leave
  // the archive failed (NewArcIo::WriteBlock).
  [[nodiscard]] uint32_t WriteBlock(CallContext& ctx, const De& record,
                                    std::span<const uint8_t> data, uint32_t& newChunk);
  // Ends the current chunk, closes or drops the archive: as NewArcIo.
  [[nodiscard]] uint32_t EndChunk(CallContext& ctx) { return archive_.EndChunk(ctx); }
  [[nodiscard]] uint32_t Close(CallContext& ctx) { return archive_.Close(ctx); }
  void Abandon() { archive_.Abandon(); }

  bool IsOpen() const { return archive_.IsOpen(); }
  const NewArcIo& archive() const { return archive_; }

 private:
  NewArcIo archive_;
  BlockEncoder encoder_;
  std::vector<uint8_t> encoded_;
};

}  // namespace bueng
