// The archive block codec: one block of a file (at most 2048 bytes) and its catalog record `De`
// become a 29-byte header and a payload (raw deflate when that is shorter, then AES-256-CBC under
// the archive key), and back. Pure transformations on memory, shared by the archive writer, the
// return-file reader, the tools and the fuzz target (docs/formats/archive-blocks.md).
//
// Everything read is untrusted: header fields outside their ranges, ciphertexts that are not
// whole cipher blocks and decoded lengths other than the stated one get their codes; inflate and
// explode output is bounded by the block's stated size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "archive/BlockFormat.h"
#include "archive/Encrypt.h"
#include "catalog/DbRecords.h"

typedef struct z_stream_s z_stream;

namespace bueng {

class CallContext;

struct BlockHeader {
  De de;                     // digest, first bytes, size, archive set; chunk 0 as written
  uint16_t payloadSize = 0;  // `Size`: bytes of payload after the header
  uint16_t flags = 0;

  bool operator==(const BlockHeader&) const = default;
};

// The block record of plain bytes (1..2048 of them): their MD5, first two bytes and size.
De BlockRecordOf(std::span<const uint8_t> data, uint16_t archiveSet);

// Reads a header from the start of `bytes` (29 bytes, or 28 in the older layout). Fewer bytes:
// 0x2000089E. A signature other than 0xEDDE, a block size of 0 or above 2048, a payload size above
// the block size + 128, or unknown flag bits: 0x20000898.
[[nodiscard]] uint32_t ReadBlockHeader(CallContext& ctx, std::span<const uint8_t> bytes,
                                       bool legacy, BlockHeader& header);
// Writes the 29-byte header (or the older 28-byte one) into `out`.
void WriteBlockHeader(const BlockHeader& header, bool legacy, std::vector<uint8_t>& out);

// Encodes blocks: one compressor, reset for every block, and one cipher keyed once. One encoder
// per thread.
class BlockEncoder {
 public:
  BlockEncoder();
  ~BlockEncoder();
  BlockEncoder(const BlockEncoder&) = delete;
  BlockEncoder& operator=(const BlockEncoder&) = delete;

  // Sets up the compressor (0x2000089A when it cannot be had) and the key (none: blocks are not
  // enciphered).
  [[nodiscard]] uint32_t Init(CallContext& ctx, const ArchiveKey* key);
  void SetCompression(bool on) { compress_ = on; }
  bool enciphers() const { return cipher_.HasKey(); }

  // Header and payload of one block into `out` (at least abh::kMaxEncodedBytes); `length` is
  // their size. `record` describes `data` (BlockRecordOf). The block is compressed when that makes
  // it shorter (a compressor failure stores it as it is) and enciphered when a key is set; a block
  // that cannot be enciphered is not written: 0x2000089F.
  [[nodiscard]] uint32_t Encode(CallContext& ctx, const De& record, std::span<const uint8_t> data,
                                std::span<uint8_t> out, size_t& length);
  // The same with the block's IV drawn by the caller (NextBlockIv; unused without a key).
  [[nodiscard]] uint32_t Encode(CallContext& ctx, const De& record, std::span<const uint8_t> data,
                                const uint8_t (&iv)[kAesIvBytes], std::span<uint8_t> out,
                                size_t& length);
  // The IV of the next block: from NextIv when a key is set (its failure: 0x2000089F), else
  // left as it is (nothing is drawn).
  [[nodiscard]] uint32_t NextBlockIv(CallContext& ctx, uint8_t (&iv)[kAesIvBytes]) const;

 private:
  z_stream* zs_ = nullptr;
  AesBlockCipher cipher_;
  bool compress_ = true;
  uint8_t area_[abh::kDeflateAreaBytes];
};

// How one attempt to decode a block with one key ended.
enum class BlockVerdict { kGood, kWrongKey, kWrongLength };

// Decodes blocks with a list of archive keys, keeping the key that opened the last block current.
class BlockDecoder {
 public:
  BlockDecoder();
  ~BlockDecoder();
  BlockDecoder(const BlockDecoder&) = delete;
  BlockDecoder& operator=(const BlockDecoder&) = delete;

  // The key list (copied); the current key becomes the first.
  void SetKeys(std::span<const ArchiveKey> keys);
  size_t keyCount() const { return keys_.size(); }
  size_t keyIndex() const { return current_; }
  void SetKeyIndex(size_t index) { current_ = index < keys_.size() ? index : 0; }

  // Decodes one block: `payload` holds header.payloadSize bytes, `out` receives header.de.size
  // bytes (it must hold at least that many). An enciphered block tries the current key, then
  // every other key once (wrapping); the one that opens it stays current and its index goes to
  // `keyUsed` (-1 for a block that is not enciphered). A ciphertext that is not whole cipher blocks
  // or an enciphered block without keys: 0x200008A0. No key giving data of the stated length:
  // 0x200008A2 when the last attempt failed on the length, else 0x200008A0.
  [[nodiscard]] uint32_t Decode(CallContext& ctx, const BlockHeader& header,
                                std::span<const uint8_t> payload, std::span<uint8_t> out,
                                int& keyUsed);

  // One attempt with key `index` (ignored for a block that is not enciphered); the structural
  // checks of Decode are the caller's.
  BlockVerdict Attempt(const BlockHeader& header, std::span<const uint8_t> payload, size_t index,
                       std::span<uint8_t> out);

 private:
  AesBlockCipher* CipherFor(size_t index);

  std::vector<ArchiveKey> keys_;
  std::vector<std::unique_ptr<AesBlockCipher>> ciphers_;
  size_t current_ = 0;
  z_stream* zs_ = nullptr;
  bool inflateReady_ = false;
  uint8_t plain_[abh::kMaxPayloadBytes];
};

}  // namespace bueng
