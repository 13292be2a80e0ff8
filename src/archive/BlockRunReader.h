// The blocks of one file in a return file: read in order from the file's position, decoded with
// a key list, delivered into the caller's buffers with the part of a block that did not fit kept
// for the next call. The return-file reader runs one per file in progress.
//
// A call that fails because no key opens a block (0x200008A0, 0x200008A2) puts everything back as
// it was when the call began (the file position, the blocks read, the bytes kept over and the
// current key), so that the caller may retry with another key list, or skip the file and still
// find the next one.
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
class DiskFile;

class BlockRunReader {
 public:
  // Starts a file of `blockCount` blocks at the file's position; `legacyHeaders` for the 28-byte
  // block header. `dataEnd` is where the file's data region ends (nothing at or after it is read).
  void Begin(uint64_t blockCount, bool legacyHeaders, uint64_t dataEnd);
  bool InProgress() const { return read_ < count_ || carryAt_ < carry_.size(); }
  uint64_t blocksRead() const { return read_; }

  // Fills `out` with the file's next bytes: first what was kept from the last block, then whole
  // blocks; `got` is the count, `endOfFile` tells that the file's last byte was delivered. Header
  // and length faults: the codes of ReadBlockHeader, 0x2000089E for a block that passes the data
  // region; key faults as above, with the state put back.
  [[nodiscard]] uint32_t Read(CallContext& ctx, DiskFile& file, BlockDecoder& decoder,
                              std::span<uint8_t> out, size_t& got, bool& endOfFile);
  // Called for every block decoded by Read: its file offset, header and the index of the key that
  // opened it (-1 when it is not enciphered). For tools that show which key opened which block.
  using BlockSeen = std::function<void(uint64_t offset, const BlockHeader&, int keyUsed)>;
  void SetObserver(BlockSeen seen) { seen_ = std::move(seen); }

  // Consumes the remaining blocks without deciphering them.
  [[nodiscard]] uint32_t Skip(CallContext& ctx, DiskFile& file);

 private:
  // Reads the block at `pos` (the file's position, which the caller follows) and advances it.
  [[nodiscard]] uint32_t NextBlock(CallContext& ctx, DiskFile& file, uint64_t& pos, BlockHeader& h,
                                   std::vector<uint8_t>& payload);

  uint64_t count_ = 0;
  uint64_t read_ = 0;
  uint64_t dataEnd_ = 0;
  bool legacy_ = false;
  std::vector<uint8_t> carry_;
  size_t carryAt_ = 0;
  std::vector<uint8_t> payload_;
  std::vector<uint8_t> plain_;
  BlockSeen seen_;
  // The next block's header, read together with the current block's payload.
  bool headerHeld_ = false;
  uint8_t heldHeader_[abh::kHeaderBytes] = {};
};

}  // namespace bueng
