// Archive blocks: encoding, decoding with a key list, the legacy forms, and the table of hostile
// blocks that must get their codes without reading or writing past a buffer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "archive/BlockCodec.h"
#include "archive/DesCipher.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"

namespace bueng {
namespace {

// Three distinct keys; kKeyC is placed last in a list to test the key search, and kKeyB encodes
// blocks the decoder's list may lack.
constexpr ArchiveKey kKeyA = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr ArchiveKey kKeyB = {9, 9, 9, 9, 9, 9, 9, 9};
constexpr ArchiveKey kKeyC = {0xC0, 0xFF, 0xEE, 0, 1, 2, 3, 4};

// Seeded generator, so each call with the same n and seed yields the same bytes and the fixed
// payload sizes in the cases below stay stable.
std::vector<uint8_t> Random(size_t n, uint32_t seed = 7) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}
// A repeating 45-character sentence, which deflate shrinks well, unlike Random.
std::vector<uint8_t> Text(size_t n) {
  const std::string s = "the quick brown fox jumps over the lazy dog; ";
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(s[i % s.size()]);
  return v;
}
// windowBits -15 gives raw deflate with no zlib header or trailer; the output is sized by
// deflateBound so the single Z_FINISH call completes the stream.
std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Encoded {
  BlockHeader header;
  std::vector<uint8_t> bytes;  // header and payload
  // Skips the newer header's size only; blocks built with the legacy header need their own offset.
  std::span<const uint8_t> payload() const {
    return std::span<const uint8_t>(bytes).subspan(abh::kHeaderBytes);
  }
};

// The header is read back from the encoded bytes rather than taken from the encoder, so each test
// checks what a reader of the block would see.
Encoded Encode(const std::vector<uint8_t>& data, const ArchiveKey* key, bool compress = true) {
  BlockEncoder enc;
  CallContext ctx;
  EXPECT_EQ(enc.Init(ctx, key), 0u);
  enc.SetCompression(compress);
  Encoded e;
  e.bytes.resize(abh::kMaxEncodedBytes);
  size_t n = 0;
  EXPECT_EQ(enc.Encode(ctx, BlockRecordOf(data, 3), data, e.bytes, n), 0u);
  e.bytes.resize(n);
  EXPECT_EQ(ReadBlockHeader(ctx, e.bytes, false, e.header), 0u);
  return e;
}

// A block built by hand: the header with the given fields in front of the payload.
Encoded Build(const std::vector<uint8_t>& plain, uint16_t flags, std::vector<uint8_t> payload,
              bool legacy = false) {
  // Fields are set directly, with no check that flags and payload agree, so Build can produce the
  // hostile blocks used below.
  Encoded e;
  e.header.de = BlockRecordOf(plain, 0);
  e.header.flags = flags;
  e.header.payloadSize = static_cast<uint16_t>(payload.size());
  WriteBlockHeader(e.header, legacy, e.bytes);
  e.bytes.insert(e.bytes.end(), payload.begin(), payload.end());
  return e;
}

uint32_t Decode(BlockDecoder& d, const BlockHeader& h, std::span<const uint8_t> payload,
                std::vector<uint8_t>& out, int& key) {
  // The buffer is 0xCC-filled and larger than any block, but the decoder gets exactly de.size
  // bytes; out[de.size] staying 0xCC shows nothing was written past that span.
  out.assign(abh::kMaxBlockBytes + 64, 0xCC);
  CallContext ctx;
  return d.Decode(ctx, h, payload, std::span<uint8_t>(out).first(h.de.size), key);
}

// Fixed payload sizes follow one pattern: data rounded up to a multiple of 16, plus 16, so 2048
// gives 2064, 100 gives 16 + 112, and 1 or 16 bytes give 32.
TEST(BlockCodecTest, EncodedForms) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool key, compress;
    uint16_t flags;
    // Zero leaves the size unchecked where it depends on how well zlib compresses.
    size_t payload;  // 0: not fixed
  } cases[] = {
      {"incompressible, enciphered", Random(2048), true, true, 0x05, 2064},
      {"incompressible 100 bytes", Random(100), true, true, 0x05, 16 + 112},
      {"16 bytes that compress", std::vector<uint8_t>(16, 'a'), true, true, 0x0F, 32},
      {"compressible, enciphered", Text(2048), true, true, 0x0F, 0},
      {"compressible, no key", Text(2048), false, true, 0x0A, 0},
      {"stored, no key", Random(700), false, true, 0x00, 700},
      {"compression off", Text(2048), true, false, 0x05, 2064},
      {"one byte", {0x42}, true, true, 0x05, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded e = Encode(c.data, c.key ? &kKeyA : nullptr, c.compress);
    EXPECT_EQ(e.header.flags, c.flags);
    if (c.payload) {
      EXPECT_EQ(e.header.payloadSize, c.payload);
    }
    // Whatever form is chosen, the payload stays within the stated size plus the pad bound; the
    // header reader rejects anything larger.
    EXPECT_LE(e.header.payloadSize, e.header.de.size + abh::kPayloadPadBytes);
    EXPECT_EQ(e.bytes.size(), abh::kHeaderBytes + e.header.payloadSize);
    EXPECT_EQ(e.header.de, BlockRecordOf(c.data, 3));
    BlockDecoder d;
    d.SetKeys(std::vector<ArchiveKey>{kKeyA});
    std::vector<uint8_t> out;
    // Preset to 99 so a decoder that never writes the key index fails the check; the expected
    // value is the list position 0, or -1 for a block with no key.
    int key = 99;
    ASSERT_EQ(Decode(d, e.header, e.payload(), out, key), 0u);
    EXPECT_EQ(key, c.key ? 0 : -1);
    EXPECT_EQ(0, std::memcmp(out.data(), c.data.data(), c.data.size()));
    EXPECT_EQ(out[c.data.size()], 0xCC);
  }
}

TEST(BlockCodecTest, NoPlaintextWhenTheBlockCannotBeEnciphered) {
  BlockEncoder enc;
  CallContext ctx;
  ASSERT_EQ(enc.Init(ctx, &kKeyA), 0u);
  std::vector<uint8_t> out(abh::kMaxEncodedBytes, 0);
  const std::vector<uint8_t> data = Text(1000);
  // Preset to 77 so the test shows the encoder resets the written length to 0 when enciphering
  // fails.
  size_t n = 77;
  // The IV failure switch is reset right after the call, and EXPECT_EQ does not return early, so
  // later tests see a working source.
  testing::FailIvSource(true);
  EXPECT_EQ(enc.Encode(ctx, BlockRecordOf(data, 0), data, out, n), code::kEncipherFailed);
  testing::ResetIvSource();
  EXPECT_EQ(n, 0u);
}

TEST(BlockCodecTest, RightKeyLastIsFoundOnceAndStaysCurrent) {
  BlockDecoder d;
  d.SetKeys(std::vector<ArchiveKey>{kKeyA, kKeyB, kKeyC});
  std::vector<uint8_t> out;
  // Round 0 has to search the list to reach index 2; round 1 uses a different length and must
  // succeed with index 2 already current.
  for (int round = 0; round < 2; ++round) {
    const Encoded e = Encode(Text(900 + round), &kKeyC);
    int key = -5;
    ASSERT_EQ(Decode(d, e.header, e.payload(), out, key), 0u);
    EXPECT_EQ(key, 2);
    EXPECT_EQ(d.keyIndex(), 2u);
  }
  // A compressed block of another key: every key fails (the last on the inflated length), the
  // current one stays.
  const Encoded other = Encode(Text(500), &kKeyB);
  BlockDecoder onlyA;
  onlyA.SetKeys(std::vector<ArchiveKey>{kKeyA, kKeyC});
  // The current index is set to 1 before the failing decode, so the check below proves a failure
  // does not move it.
  onlyA.SetKeyIndex(1);
  int key = 0;
  EXPECT_EQ(Decode(onlyA, other.header, other.payload(), out, key), code::kWrongBlockLength);
  EXPECT_EQ(onlyA.keyIndex(), 1u);
}

TEST(BlockCodecTest, LegacyForms) {
  const std::vector<uint8_t> text = Text(1500);
  const std::vector<uint8_t> deflated = RawDeflate(text);
  // Output gets 8 bytes over the input to leave room for the cipher's padding; n trims it to what
  // was written.
  auto des = [](std::vector<uint8_t> in) {
    std::vector<uint8_t> out(in.size() + 8);
    size_t n = 0;
    CallContext ctx;
    EXPECT_EQ(EncryptLegacyBlock(ctx, in, out, n, kKeyB), 0u);
    out.resize(n);
    return out;
  };
  struct Case {
    const char* name;
    uint16_t flags;
    std::vector<uint8_t> payload;
    bool legacyHeader;
  } cases[] = {
      {"DES, stored, older header", 0x01, des(text), true},
      {"DES and deflate", 0x0B, des(deflated), false},
      {"deflate, no cipher, older header", 0x0A, deflated, true},
  };
  // The legacy DES payloads use kKeyB, the second key, so decoding them also exercises the key
  // search.
  BlockDecoder d;
  d.SetKeys(std::vector<ArchiveKey>{kKeyA, kKeyB});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded e = Build(text, c.flags, c.payload, c.legacyHeader);
    BlockHeader h;
    CallContext ctx;
    // The legacy flag selects which header layout is parsed; the payload offset then comes from
    // the matching header size.
    ASSERT_EQ(ReadBlockHeader(ctx, e.bytes, c.legacyHeader, h), 0u);
    EXPECT_EQ(h, e.header);
    const size_t headerBytes = c.legacyHeader ? abh::kLegacyHeaderBytes : abh::kHeaderBytes;
    std::vector<uint8_t> out;
    int key = 0;
    ASSERT_EQ(Decode(d, h, std::span<const uint8_t>(e.bytes).subspan(headerBytes), out, key), 0u);
    EXPECT_EQ(0, std::memcmp(out.data(), text.data(), text.size()));
  }
}

// Blocks from a damaged or hostile file: each gets its code, and nothing is written past the
// stated size.
TEST(BlockCodecTest, HostileBlocks) {
  const std::vector<uint8_t> text = Text(2048);
  const Encoded good = Encode(text, &kKeyA);
  // 65536 zero bytes deflate to a short stream that inflates far beyond the 2048 bytes the header
  // states.
  const std::vector<uint8_t> bomb = RawDeflate(std::vector<uint8_t>(65536, 0));
  const std::vector<uint8_t> short100 = RawDeflate(Text(100));
  // Overwrites two bytes of the good block, low byte first, at the given header offset.
  auto patched = [&](size_t at, uint16_t v) {
    std::vector<uint8_t> b = good.bytes;
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
    return b;
  };
  struct HeaderCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t rc;
  } headers[] = {
      {"signature", patched(abh::kSignatureAt, 0xEDDF), code::kWrongState},
      {"block size 0", patched(abh::kBlockSizeAt, 0), code::kWrongState},
      {"block size 2049", patched(abh::kBlockSizeAt, 2049), code::kWrongState},
      {"payload beyond size + 128", patched(abh::kPayloadSizeAt, 2048 + 129), code::kWrongState},
      {"unknown flag", patched(abh::kFlagsAt, 0x1F), code::kWrongState},
      {"cut header", std::vector<uint8_t>(good.bytes.begin(), good.bytes.begin() + 28),
       code::kShortRead},
  };
  for (const HeaderCase& c : headers) {
    SCOPED_TRACE(c.name);
    BlockHeader h;
    CallContext ctx;
    // Each patched header must be refused by the reader alone, before any payload is decoded.
    EXPECT_EQ(ReadBlockHeader(ctx, c.bytes, false, h), c.rc);
  }

  struct DecodeCase {
    const char* name;
    Encoded block;
    uint32_t rc;
  } blocks[] = {
      {"AES shorter than its IV", Build(text, 0x05, Random(8)), code::kWrongKey},
      {"AES not whole blocks", Build(text, 0x05, Random(40)), code::kWrongKey},
      {"DES not whole blocks", Build(text, 0x01, Random(12)), code::kWrongKey},
      {"AES of random bytes", Build(text, 0x0F, Random(1024)), code::kWrongBlockLength},
      {"inflates beyond the stated size", Build(text, 0x0A, bomb), code::kWrongBlockLength},
      {"inflates short of the stated size", Build(text, 0x0A, short100), code::kWrongBlockLength},
      {"deflate stream cut",
       Build(text, 0x0A, std::vector<uint8_t>(short100.begin(), short100.end() - 4)),
       code::kWrongBlockLength},
      {"stored shorter than its size", Build(text, 0x00, Text(2000)), code::kWrongBlockLength},
      {"stored, digest wrong", Build(text, 0x00, Random(2048)), code::kWrongKey},
      {"imploded garbage", Build(text, 0x02, Random(300)), code::kWrongBlockLength},
  };
  for (const DecodeCase& c : blocks) {
    SCOPED_TRACE(c.name);
    BlockDecoder d;
    d.SetKeys(std::vector<ArchiveKey>{kKeyA});
    std::vector<uint8_t> out;
    int key = 0;
    EXPECT_EQ(Decode(d, c.block.header, c.block.payload(), out, key), c.rc);
    // Checked for every hostile case, including those that fail early, since a partial write
    // before the failure would also show here.
    EXPECT_EQ(out[c.block.header.de.size], 0xCC) << "written past the stated size";
  }

  // A stated size larger than what the deciphered block holds: wrong length, not an MD5 of stale
  // bytes. The payload is AES of 100 bytes under the right key.
  const Encoded small = Encode(Random(100), &kKeyA);
  BlockHeader lying = small.header;
  // Doubles the stated size while the payload still deciphers to only 100 bytes.
  lying.de.size = 200;
  BlockDecoder d;
  d.SetKeys(std::vector<ArchiveKey>{kKeyA});
  std::vector<uint8_t> out;
  int key = 0;
  EXPECT_EQ(Decode(d, lying, small.payload(), out, key), code::kWrongBlockLength);
  // An enciphered block with no key list.
  BlockDecoder none;
  // A decoder given no keys at all must refuse an enciphered block rather than return its bytes.
  EXPECT_EQ(Decode(none, good.header, good.payload(), out, key), code::kWrongKey);
}

}  // namespace
}  // namespace bueng
