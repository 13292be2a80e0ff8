/*
 * Turns one file block into a header plus payload and back. BlockRecordOf fills the block's
 * catalog record. BlockEncoder::Init must run before Encode, which deflates the block when that is
 * shorter, enciphers it when a key is set, and writes the header last. ReadBlockHeader
 * range-checks a header before BlockDecoder::Decode trusts it. Decode calls Attempt once per
 * candidate key: decipher, then inflate, explode or copy, then compare the output's MD5 with the
 * header's digest.
 */
#include "archive/BlockCodec.h"

#include <zlib.h>

#include <cstring>

#include "archive/DesCipher.h"
#include "archive/Explode.h"
#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"

namespace bueng {

static constexpr const char kModule[] = "BlockCodec";

namespace {

bool IsAes(uint16_t flags) {
  return (flags & abh::kFlagAes) != 0;
}
bool IsEnciphered(uint16_t flags) {
  return (flags & abh::kFlagEncrypted) != 0;
}
bool IsCompressed(uint16_t flags) {
  return (flags & abh::kFlagCompressed) != 0;
}

}  // namespace

De BlockRecordOf(std::span<const uint8_t> data, uint16_t archiveSet) {
  De de;
  Md5OfBlock(data.data(), static_cast<uint32_t>(data.size()), de.md5.data());
  ByteReader first(data);
  // The first two bytes are taken as a u16 in the reader's byte order; a one-byte block uses its
  // only byte, and an empty span gives 0.
  de.firstBytes = data.size() >= 2 ? first.U16() : (data.empty() ? 0 : data[0]);
  // Only 1..2048 bytes fit the record's u16 size; nothing here checks that.
  de.size = static_cast<uint16_t>(data.size());
  de.archiveSet = archiveSet;
  return de;
}

uint32_t ReadBlockHeader(CallContext& ctx, std::span<const uint8_t> bytes, bool legacy,
                         BlockHeader& h) {
  // The older layout has no chunk byte, so it needs one byte less and its payload size and flags
  // sit one offset earlier.
  const size_t need = legacy ? abh::kLegacyHeaderBytes : abh::kHeaderBytes;
  if (bytes.size() < need) return BU_FAIL(ctx, code::kShortRead);
  // Every field is read before any is checked, so `h` is partly filled even when a check below
  // fails.
  ByteReader r(bytes.first(need));
  const uint16_t signature = r.U16At(abh::kSignatureAt);
  r.Seek(abh::kDigestAt);
  r.Bytes(h.de.md5.data(), h.de.md5.size());
  h.de.firstBytes = r.U16At(abh::kFirstBytesAt);
  h.de.size = r.U16At(abh::kBlockSizeAt);
  h.de.archiveSet = r.U16At(abh::kArchiveSetAt);
  if (legacy) {
    h.de.chunk = 0;
    h.payloadSize = r.U16At(abh::kLegacyPayloadSizeAt);
    h.flags = r.U16At(abh::kLegacyFlagsAt);
  } else {
    r.Seek(abh::kChunkAt);
    h.de.chunk = r.U8();
    h.payloadSize = r.U16At(abh::kPayloadSizeAt);
    h.flags = r.U16At(abh::kFlagsAt);
  }
  if (signature != abh::kSignature)
    return BU_FAIL_TEXTS(ctx, code::kWrongState, "block header signature");
  if (h.de.size == 0 || h.de.size > abh::kMaxBlockBytes)
    return BU_FAIL_TEXTS(ctx, code::kWrongState, "block size");
  // The payload may exceed the block by the pad bytes to allow cipher filler, e.g. a 2048-byte
  // block with up to 2176 payload bytes.
  if (h.payloadSize > h.de.size + abh::kPayloadPadBytes)
    return BU_FAIL_TEXTS(ctx, code::kWrongState, "block payload size");
  if ((h.flags & ~abh::kKnownFlags) != 0)
    return BU_FAIL_TEXTS(ctx, code::kWrongState, "block flags");
  return 0;
}

namespace {

void PutHeader(ByteWriter& w, const BlockHeader& h, bool legacy) {
  w.U16(abh::kSignature);
  w.Bytes(h.de.md5.data(), h.de.md5.size());
  w.U16(h.de.firstBytes);
  w.U16(h.de.size);
  w.U16(h.de.archiveSet);
  // The chunk byte is written only in the newer layout; a chunk number above 255 is truncated to
  // its low byte.
  if (!legacy) w.U8(static_cast<uint8_t>(h.de.chunk));
  w.U16(h.payloadSize);
  w.U16(h.flags);
}

}  // namespace

void WriteBlockHeader(const BlockHeader& h, bool legacy, std::vector<uint8_t>& out) {
  ByteWriter w(out);
  PutHeader(w, h, legacy);
}

// --- encoder ---

BlockEncoder::BlockEncoder() = default;

BlockEncoder::~BlockEncoder() {
  if (zs_) {
    deflateEnd(zs_);
    delete zs_;
  }
}

// Calling Init again keeps the existing compressor and only rekeys, or clears the key when `key`
// is null.
uint32_t BlockEncoder::Init(CallContext& ctx, const ArchiveKey* key) {
  if (!zs_) {
    zs_ = new z_stream{};
    // Window bits of -15 give raw deflate with no zlib header or checksum, matching the
    // inflateInit2(-15) in BlockDecoder.
    if (deflateInit2(zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete zs_;
      zs_ = nullptr;
      return BU_FAIL_TEXTS(ctx, code::kBufferTooSmall, "compressor");
    }
  }
  if (key) {
    BU_TRY(ctx, cipher_.SetKey(ctx, *key));
  } else {
    cipher_.ClearKey();
  }
  return 0;
}

uint32_t BlockEncoder::NextBlockIv(CallContext& ctx, uint8_t (&iv)[kAesIvBytes]) const {
  if (cipher_.HasKey() && !NextIv(iv)) return BU_FAIL(ctx, code::kEncipherFailed);
  return 0;
}

uint32_t BlockEncoder::Encode(CallContext& ctx, const De& record, std::span<const uint8_t> data,
                              std::span<uint8_t> out, size_t& length) {
  length = 0;
  uint8_t iv[kAesIvBytes] = {};
  BU_TRY(ctx, NextBlockIv(ctx, iv));
  return Encode(ctx, record, data, iv, out, length);
}

uint32_t BlockEncoder::Encode(CallContext& ctx, const De& record, std::span<const uint8_t> data,
                              const uint8_t (&iv)[kAesIvBytes], std::span<uint8_t> out,
                              size_t& length) {
  length = 0;
  // Encode rejects a block before Init has built the compressor, and an `out` too small for the
  // largest possible block, so the body never needs a size check.
  if (data.empty() || data.size() > abh::kMaxBlockBytes || record.size != data.size() ||
      out.size() < abh::kMaxEncodedBytes || !zs_)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "block");
  BlockHeader h;
  h.de = record;
  // An encoded header always carries chunk 0, whatever the record says.
  h.de.chunk = 0;
  h.flags = 0;
  std::span<const uint8_t> payload = data;

  // A failed deflateReset, a stream that does not end within the area, or output no shorter than
  // the input all leave the block stored with no compression flags; e.g. 2048 bytes deflating to
  // 2048 or more stay stored.
  if (compress_ && deflateReset(zs_) == Z_OK) {
    zs_->next_in = const_cast<Bytef*>(data.data());
    zs_->avail_in = static_cast<uInt>(data.size());
    zs_->next_out = area_;
    zs_->avail_out = sizeof area_;
    if (deflate(zs_, Z_FINISH) == Z_STREAM_END && zs_->total_out < data.size()) {
      payload = std::span<const uint8_t>(area_, zs_->total_out);
      h.flags |= abh::kFlagCompressed | abh::kFlagDeflate;
    }
  }

  uint8_t* body = out.data() + abh::kHeaderBytes;
  size_t bodyLen = payload.size();
  if (cipher_.HasKey()) {
    // Never plaintext under a key: a block that cannot be enciphered is not written.
    BU_TRY(ctx, cipher_.EncryptBlock(ctx, payload, iv, out.subspan(abh::kHeaderBytes), bodyLen));
    h.flags |= abh::kFlagEncrypted | abh::kFlagAes;
  } else {
    std::memcpy(body, payload.data(), bodyLen);
  }
  h.payloadSize = static_cast<uint16_t>(bodyLen);

  // The header goes in last because payloadSize is known only once the body has been written.
  ByteWriter w(out.data(), abh::kHeaderBytes);
  PutHeader(w, h, false);
  length = abh::kHeaderBytes + bodyLen;
  return 0;
}

// --- decoder ---

BlockDecoder::BlockDecoder() = default;

BlockDecoder::~BlockDecoder() {
  if (zs_) {
    if (inflateReady_) inflateEnd(zs_);
    delete zs_;
  }
}

void BlockDecoder::SetKeys(std::span<const ArchiveKey> keys) {
  keys_.assign(keys.begin(), keys.end());
  ciphers_.clear();
  ciphers_.resize(keys_.size());
  current_ = 0;
}

AesBlockCipher* BlockDecoder::CipherFor(size_t index) {
  // Each key's cipher is built on first use and cached; if keying fails, nothing is cached, so
  // keying is tried again on the next call.
  if (!ciphers_[index]) {
    auto c = std::make_unique<AesBlockCipher>();
    CallContext scratch;
    if (c->SetKey(scratch, keys_[index]) != 0) return nullptr;
    ciphers_[index] = std::move(c);
  }
  return ciphers_[index].get();
}

BlockVerdict BlockDecoder::Attempt(const BlockHeader& h, std::span<const uint8_t> payload,
                                   size_t index, std::span<uint8_t> out) {
  const size_t want = h.de.size;
  // Attempt reports any disagreement with the header's stated sizes as a length failure rather
  // than a key failure.
  if (out.size() < want || payload.size() != h.payloadSize) return BlockVerdict::kWrongLength;
  std::span<const uint8_t> plain = payload;
  CallContext scratch;
  if (IsEnciphered(h.flags)) {
    if (index >= keys_.size()) return BlockVerdict::kWrongKey;
    size_t n = 0;
    if (IsAes(h.flags)) {
      AesBlockCipher* c = CipherFor(index);
      if (!c || c->DecryptBlock(scratch, payload, plain_, n) != 0) return BlockVerdict::kWrongKey;
    } else {
      // Enciphered without the AES flag means the older DES form, whose output here is exactly as
      // long as its input.
      if (DecryptLegacyBlock(scratch, payload, plain_, keys_[index]) != 0)
        return BlockVerdict::kWrongKey;
      n = payload.size();
    }
    plain = std::span<const uint8_t>(plain_, n);
  }

  size_t produced = 0;
  if (IsCompressed(h.flags)) {
    if (h.flags & abh::kFlagDeflate) {
      if (!zs_) zs_ = new z_stream{};
      if (!inflateReady_) {
        // The inflater is set up lazily on the first deflated block and reset for each later one.
        if (inflateInit2(zs_, -15) != Z_OK) return BlockVerdict::kWrongLength;
        inflateReady_ = true;
      } else if (inflateReset(zs_) != Z_OK) {
        return BlockVerdict::kWrongLength;
      }
      zs_->next_in = const_cast<Bytef*>(plain.data());
      zs_->avail_in = static_cast<uInt>(plain.size());
      zs_->next_out = out.data();
      zs_->avail_out = static_cast<uInt>(want);  // bounded: never more than the stated size
      const int rc = inflate(zs_, Z_FINISH);
      if (rc != Z_STREAM_END) return BlockVerdict::kWrongLength;
      produced = zs_->total_out;
    } else if (!Explode(plain, out.first(want), produced)) {
      return BlockVerdict::kWrongLength;
    }
  } else {
    // Stored: the plain bytes hold the block, then at most the filler of the last cipher block.
    const size_t filler =
        IsEnciphered(h.flags) ? (IsAes(h.flags) ? kAesBlockBytes : kDesBlockBytes) : 1;
    // Unenciphered stored data must be exactly the block size (filler 1). Enciphered data may
    // carry up to one cipher block minus one extra byte, e.g. 2048 wanted from 2063 AES bytes
    // passes when the AES cipher block is 16 bytes.
    if (plain.size() < want || plain.size() - want >= filler) return BlockVerdict::kWrongLength;
    std::memcpy(out.data(), plain.data(), want);
    produced = want;
  }
  if (produced != want) return BlockVerdict::kWrongLength;
  uint8_t md5[kMd5Bytes];
  Md5OfBlock(out.data(), static_cast<uint32_t>(want), md5);
  // A wrong key can still yield data of the right length, so the digest decides; a mismatch counts
  // as a wrong key.
  if (std::memcmp(md5, h.de.md5.data(), kMd5Bytes) != 0) return BlockVerdict::kWrongKey;
  return BlockVerdict::kGood;
}

uint32_t BlockDecoder::Decode(CallContext& ctx, const BlockHeader& h,
                              std::span<const uint8_t> payload, std::span<uint8_t> out,
                              int& keyUsed) {
  keyUsed = -1;
  if (payload.size() != h.payloadSize || out.size() < h.de.size)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "block buffers");
  if (!IsEnciphered(h.flags)) {
    // With no cipher there is only one attempt, and each verdict maps straight to its code.
    switch (Attempt(h, payload, 0, out)) {
      case BlockVerdict::kGood:
        return 0;
      case BlockVerdict::kWrongLength:
        return BU_FAIL(ctx, code::kWrongBlockLength);
      case BlockVerdict::kWrongKey:
        return BU_FAIL(ctx, code::kWrongKey);
    }
  }
  // Ciphertexts that no key can open.
  const size_t unit = IsAes(h.flags) ? kAesBlockBytes : kDesBlockBytes;
  const size_t least = IsAes(h.flags) ? kAesIvBytes : kDesBlockBytes;
  // These length checks run before any key is tried, so no key is spent on a ciphertext that
  // cannot be whole cipher blocks.
  if (payload.size() < least || payload.size() % unit != 0)
    return BU_FAIL_TEXTS(ctx, code::kWrongKey, "ciphertext length");
  if (keys_.empty()) return BU_FAIL_TEXTS(ctx, code::kWrongKey, "no archive key");
  BlockVerdict last = BlockVerdict::kWrongKey;
  // Trying starts at the key that opened the last block. For example, with three keys and current_
  // 2, the order is 2, 0, 1.
  const size_t start = current_ < keys_.size() ? current_ : 0;
  for (size_t i = 0; i < keys_.size(); ++i) {
    const size_t k = (start + i) % keys_.size();
    last = Attempt(h, payload, k, out);
    if (last == BlockVerdict::kGood) {
      current_ = k;
      keyUsed = static_cast<int>(k);
      return 0;
    }
  }
  // Only the final attempt's verdict chooses the code, so a length failure on an earlier key is
  // reported as a wrong key when a later key fails on the digest.
  return BU_FAIL(ctx,
                 last == BlockVerdict::kWrongLength ? code::kWrongBlockLength : code::kWrongKey);
}

}  // namespace bueng
