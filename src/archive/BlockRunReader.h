// The blocks of one file in a return file: read in order from a byte source, decoded with
// a key list, delivered into the caller's buffers with the part of a block that did not fit kept
// for the next call. The return-file reader runs one per file in progress.
//
// The reader keeps its own position in the source, so a file on disk and an image in memory are
// read alike. A call that fails because no key opens a block (0x200008A0, 0x200008A2) puts
// everything back as it was when the call began (the position, the blocks read, the bytes kept
// over and the current key), so that the caller may retry with another key list, or skip the file
// and still find the next one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "archive/BlockCodec.h"

namespace bueng {

class CallContext;
class ByteSource;

class BlockRunReader {
 public:
  // Starts a file of `blockCount` blocks at offset `start` of the source; `legacyHeaders` for the
  // 28-byte block header. `dataEnd` is where the source's data region ends (nothing at or after it
  // is read).
  void Begin(uint64_t start, uint64_t blockCount, bool legacyHeaders, uint64_t dataEnd);
  // Where the next block not yet read begins (after the last block: where the file's blocks end).
  uint64_t position() const { return pos_; }
  bool InProgress() const { return read_ < count_ || carryAt_ < carry_.size(); }
  uint64_t blocksRead() const { return read_; }

  // Fills `out` with the file's next bytes: first what was kept from the last block, then whole
  // blocks; `got` is the count, `endOfFile` tells that the file's last byte was delivered. Header
  // and length faults: the codes of ReadBlockHeader, 0x2000089E for a block that passes the data
  // region; key faults as above, with the state put back.
  [[nodiscard]] uint32_t Read(CallContext& ctx, ByteSource& source, BlockDecoder& decoder,
                              std::span<uint8_t> out, size_t& got, bool& endOfFile);
  // Called for every block decoded by Read: its offset in the source, header and the index of the
  // key that opened it (-1 when it is not enciphered). For tools that show which key opened which
  // block.
  using BlockSeen = std::function<void(uint64_t offset, const BlockHeader&, int keyUsed)>;
  void SetObserver(BlockSeen seen) { seen_ = std::move(seen); }

  // Consumes the remaining blocks without deciphering them.
  [[nodiscard]] uint32_t Skip(CallContext& ctx, ByteSource& source);

 private:
  // Reads the block at the position and moves the position past it.
  [[nodiscard]] uint32_t NextBlock(CallContext& ctx, ByteSource& source, BlockHeader& h,
                                   std::vector<uint8_t>& payload);

  uint64_t count_ = 0;
  uint64_t read_ = 0;
  uint64_t dataEnd_ = 0;
  uint64_t pos_ = 0;
  bool legacy_ = false;
  std::vector<uint8_t> carry_;
  size_t carryAt_ = 0;
  std::vector<uint8_t> payload_;
  std::vector<uint8_t> plain_;
  BlockSeen seen_;
  // The header of the block at the position, read together with the block before's payload.
  bool headerHeld_ = false;
  uint8_t heldHeader_[abh::kHeaderBytes] = {};
};

}  // namespace bueng
