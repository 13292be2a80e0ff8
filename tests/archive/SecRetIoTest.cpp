// The return-file reader over files made by the test builder: every file's data and digest, key
// trial and retry, legacy block headers, and hostile files, each answered with its code whether
// the file is read from disk or from memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/BlockCodec.h"
#include "archive/SecRetIo.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "platform/PlatformFs.h"
#include "support/MappedDrive.h"
#include "support/ReturnFileBuilder.h"
#include "support/ReturnFileItems.h"

namespace bueng {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ReturnFileBuilder;
using testing::ReturnFileItem;

constexpr ArchiveKey kKeyA = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr ArchiveKey kKeyB = {8, 7, 6, 5, 4, 3, 2, 1};
constexpr ArchiveKey kKeyC = {5, 5, 5, 5, 5, 5, 5, 5};

Bytes Data(size_t n, uint32_t salt) {
  return testing::ItemBytes(n, salt);
}

// A file of the return file: its data cut into encoded blocks under `key` (none: not enciphered),
// with the 28-byte legacy headers when asked.
ReturnFileItem Item(const std::string& name, const Bytes& data, const ArchiveKey* key,
                    bool legacy = false) {
  ReturnFileItem f;
  f.firstPath = "C:\\Data\\" + name;
  f.secondPath = "Data\\" + name;
  f.flags = retfmt::kFlagHasDigest | (legacy ? retfmt::kFlagLegacyBlocks : 0);
  f.digest = Md5Of(data.data(), data.size());
  f.entry.size = data.size();
  f.entry.attributes = 0x20;
  f.entry.lastWriteTime = 133000000000000000ull;
  f.entry.creationTime = 132000000000000000ull;
  f.longName = name;
  BlockEncoder enc;
  CallContext ctx;
  EXPECT_EQ(enc.Init(ctx, key), 0u);
  Bytes out(abh::kMaxEncodedBytes);
  for (size_t at = 0; at < data.size(); at += abh::kMaxBlockBytes) {
    const std::span<const uint8_t> b =
        std::span(data).subspan(at, std::min<size_t>(abh::kMaxBlockBytes, data.size() - at));
    size_t n = 0;
    EXPECT_EQ(enc.Encode(ctx, BlockRecordOf(b, 0), b, out, n), 0u);
    Bytes block(out.begin(), out.begin() + n);
    if (legacy) {
      BlockHeader h;
      EXPECT_EQ(ReadBlockHeader(ctx, block, false, h), 0u);
      Bytes re;
      WriteBlockHeader(h, true, re);
      re.insert(re.end(), block.begin() + abh::kHeaderBytes, block.end());
      block = re;
    }
    f.blocks.push_back(block);
  }
  return f;
}

// Reads the current file to its end in pieces of `piece` bytes.
uint32_t ReadAll(SecRetIo& r, Bytes& into, size_t piece = 1000) {
  into.clear();
  Bytes buf(piece);
  for (bool eof = false; !eof;) {
    size_t got = 0;
    CallContext ctx;
    if (const uint32_t rc = r.ReadData(ctx, buf, got, eof)) return rc;
    into.insert(into.end(), buf.begin(), buf.begin() + got);
  }
  return 0;
}

struct Fixture {
  test::MappedDrive drive{u'R'};
  std::u16string Write(const Bytes& b, const std::string& name = "x.RTN") {
    drive.dir().write(name, std::string(b.begin(), b.end()));
    return drive(name);
  }
};

TEST(SecRetIoTest, EveryFileWithItsDataAndDigest) {
  Fixture fx;
  const Bytes a = Data(5000, 0), b = Data(4096 + 17, 1), c = Data(300, 2), d = Data(2049, 3);
  ReturnFileBuilder rb;
  // The right key last: the first block tries every key, later ones start with the right one.
  rb.keys = {kKeyB, kKeyC, kKeyA};
  rb.files = {Item("a.txt", a, &kKeyA), Item("b.bin", b, &kKeyA), Item("empty", {}, nullptr),
              Item("c.txt", c, nullptr), Item("d.bin", d, &kKeyA, true)};
  const Bytes expected[] = {a, b, {}, c, d};
  const auto path = fx.Write(rb.Build());

  CallContext ctx;
  SecRetIo r;
  ASSERT_EQ(r.Open(ctx, path.c_str(), true), 0u);
  EXPECT_TRUE(r.verified());
  EXPECT_EQ(r.keys().size(), 3u);
  std::vector<int> keysUsed;
  r.SetObserver([&](uint64_t, const BlockHeader&, int key) { keysUsed.push_back(key); });
  for (size_t i = 0; i < rb.files.size(); ++i) {
    SCOPED_TRACE(rb.files[i].longName);
    ASSERT_EQ(r.NextFile(ctx), 0u);
    EXPECT_EQ(r.entry().LongNameUtf8(), rb.files[i].longName);
    EXPECT_EQ(r.entry().disk.size, expected[i].size());
    Bytes got;
    ASSERT_EQ(ReadAll(r, got, i == 1 ? 700 : 4096), 0u);
    EXPECT_EQ(got, expected[i]);
    EXPECT_EQ(Md5Of(got.data(), got.size()), r.header().digest);
    EXPECT_FALSE(r.InProgress());
  }
  EXPECT_EQ(r.NextFile(ctx), code::kCatalogEnd);
  EXPECT_EQ(r.NextFile(ctx), code::kCatalogEnd);
  // 3 + 3 blocks under key A (index 2), 1 plain, 2 under key A.
  EXPECT_EQ(keysUsed, (std::vector<int>{2, 2, 2, 2, 2, 2, -1, 2, 2}));
  ASSERT_EQ(r.Close(ctx), 0u);
  EXPECT_EQ(r.Close(ctx), code::kWrongState);

  // Files left unread or half read are skipped by NextFile.
  ASSERT_EQ(r.Open(ctx, path.c_str(), true), 0u);
  ASSERT_EQ(r.NextFile(ctx), 0u);
  Bytes some(10);
  size_t got = 0;
  bool eof = false;
  ASSERT_EQ(r.ReadData(ctx, some, got, eof), 0u);
  ASSERT_EQ(r.NextFile(ctx), 0u);
  ASSERT_EQ(r.NextFile(ctx), 0u);
  ASSERT_EQ(r.NextFile(ctx), 0u);
  EXPECT_EQ(r.entry().LongNameUtf8(), "c.txt");
  ASSERT_EQ(r.SkipFile(ctx), 0u);
  EXPECT_EQ(r.ReadData(ctx, some, got, eof), code::kWrongState);
  ASSERT_EQ(r.NextFile(ctx), 0u);
  ASSERT_EQ(r.NextFile(ctx), code::kCatalogEnd);
}

TEST(SecRetIoTest, WrongKeyThenRightKeyAndTheNextFileIsStillFound) {
  Fixture fx;
  const Bytes a = Data(5000, 1), b = Data(3000, 0), c = Data(100, 2);
  ReturnFileBuilder rb;
  rb.keys = {kKeyB};
  rb.files = {Item("a", a, &kKeyA), Item("b", b, &kKeyA), Item("c", c, &kKeyB)};
  const auto path = fx.Write(rb.Build());
  CallContext ctx;
  SecRetIo r;
  ASSERT_EQ(r.Open(ctx, path.c_str(), true), 0u);
  ASSERT_EQ(r.NextFile(ctx), 0u);
  Bytes buf(8192);
  size_t got = 0;
  bool eof = false;
  // Incompressible data: stored, so the wrong key shows as a wrong MD5 or length.
  const uint32_t rc = r.ReadData(ctx, buf, got, eof);
  EXPECT_TRUE(rc == code::kWrongKey || rc == code::kWrongBlockLength) << std::hex << rc;
  EXPECT_EQ(got, 0u);
  // The same call again with the right key gets the whole file.
  r.SetKeys(std::vector<ArchiveKey>{kKeyB, kKeyA});
  Bytes back;
  ASSERT_EQ(ReadAll(r, back), 0u);
  EXPECT_EQ(back, a);
  // Without the key again: the next file fails (compressible: a wrong length), then is skipped,
  // and the third is found and read.
  r.SetKeys(std::vector<ArchiveKey>{kKeyB});
  ASSERT_EQ(r.NextFile(ctx), 0u);
  EXPECT_EQ(r.ReadData(ctx, buf, got, eof), code::kWrongBlockLength);
  ASSERT_EQ(r.NextFile(ctx), 0u);
  EXPECT_EQ(r.entry().LongNameUtf8(), "c");
  ASSERT_EQ(ReadAll(r, back), 0u);
  EXPECT_EQ(back, c);
  EXPECT_EQ(r.NextFile(ctx), code::kCatalogEnd);

  // An enciphered block and a return file without keys.
  rb.keys.clear();
  const auto bare = fx.Write(rb.Build(), "bare.RTN");
  SecRetIo r2;
  ASSERT_EQ(r2.Open(ctx, bare.c_str(), true), 0u);
  ASSERT_EQ(r2.NextFile(ctx), 0u);
  EXPECT_EQ(r2.ReadData(ctx, buf, got, eof), code::kWrongKey);
}

// Reseals bytes whose seal no longer fits after a change.
Bytes Reseal(Bytes b) {
  b.resize(b.size() - retfmt::kSealBytes);
  const Md5Digest d = Md5Of(b.data(), b.size());
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

TEST(SecRetIoTest, HostileFilesGetTheirCodes) {
  Fixture fx;
  const Bytes a = Data(5000, 1);
  ReturnFileBuilder rb;
  rb.keys = {kKeyA};
  rb.files = {Item("a", a, &kKeyA), Item("b", Data(100, 0), &kKeyA)};
  const Bytes good = rb.Build();
  const size_t first = rb.FirstFileOffset();
  const size_t entryAt = first + testing::EncodeReturnFileHeader(rb.files[0]).size();
  const size_t blockAt = entryAt + 50 + 2;  // entry record, long name "a" and its zero

  // Where it fails: in Open, NextFile (first or second), or reading the first file.
  enum Stage { kOpen, kFirst, kRead, kSecond };
  struct Case {
    const char* what;
    std::function<Bytes(Bytes)> damage;
    Stage stage;
    uint32_t code;
  };
  auto poke = [](size_t at, int v) {
    return [=](Bytes b) {
      b[at] = static_cast<uint8_t>(v);
      return Reseal(b);
    };
  };
  const Case cases[] = {
      {"seal",
       [](Bytes b) {
         b.back() ^= 1;
         return b;
       },
       kOpen, code::kDigestMismatch},
      {"sixteen bytes",
       [](Bytes b) {
         b.resize(16);
         return b;
       },
       kOpen, code::kTooShortForDigest},
      {"head signature", poke(0, 0), kOpen, code::kBadReturnFile},
      {"head version", poke(2, 0x01), kOpen, code::kBadReturnFile},  // 0x0201
      {"key count past the end", poke(5, 0x40), kOpen, code::kShortRead},
      {"file header signature", poke(first, 0), kFirst, code::kBadReturnFileHeader},
      {"file header version", poke(first + 2, 0x02), kFirst, code::kBadReturnFileHeader},
      {"path not absolute", poke(first + 35, 'x'), kFirst, code::kCatalogPathTooLong},
      {"path length", poke(first + 5, 0x0C), kFirst, code::kCatalogPathTooLong},  // 3072 + ...
      {"long name not ended", poke(blockAt - 1, 'z'), kFirst, code::kMalformedRecord},
      {"long name not plain", poke(blockAt - 2, '/'), kFirst, code::kMalformedRecord},
      {"header cut",
       [&](Bytes b) {
         b.resize(first + 20);
         b.resize(b.size() + 16);
         return Reseal(b);
       },
       kFirst, code::kShortRead},
      {"block signature", poke(blockAt, 0), kRead, code::kWrongState},
      {"block size", poke(blockAt + 21, 0x09), kRead, code::kWrongState},  // 2304 + ...
      {"block flags", poke(blockAt + 27, 0x10), kRead, code::kWrongState},
      {"digest", poke(blockAt + 2, good[blockAt + 2] ^ 0xFF), kRead, code::kWrongKey},
      {"blocks cut",
       [&](Bytes b) {
         b.resize(blockAt + 1000);
         b.resize(b.size() + 16);
         return Reseal(b);
       },
       kRead, code::kShortRead},
      {"one block more than there are", poke(first + 8, 4), kRead, code::kWrongState},
      {"no end record",
       [&](Bytes b) {
         b.erase(b.end() - 16 - retfmt::kEndRecordBytes, b.end() - 16);
         return Reseal(b);
       },
       kSecond, code::kShortRead},
      {"end record is the seal",
       [&](Bytes b) {
         b.erase(b.end() - 16 - retfmt::kEndRecordBytes, b.end() - 16);
         b.insert(b.end() - 16, {0xBE, 0xAD});
         return Reseal(b);
       },
       kSecond, code::kShortRead},
  };
  // Each damaged file gives the same answers read from disk and from memory.
  const auto check = [](const Case& c, SecRetIo& r, uint32_t rc) {
    CallContext ctx;
    if (c.stage == kOpen) {
      EXPECT_EQ(rc, c.code) << std::hex << rc;
      EXPECT_FALSE(r.IsOpen());
      return;
    }
    ASSERT_EQ(rc, 0u);
    rc = r.NextFile(ctx);
    if (c.stage == kFirst) {
      EXPECT_EQ(rc, c.code) << std::hex << rc;
      EXPECT_EQ(r.NextFile(ctx), code::kWrongState);
      return;
    }
    ASSERT_EQ(rc, 0u);
    Bytes back;
    rc = ReadAll(r, back);
    if (c.stage == kRead) {
      EXPECT_EQ(rc, c.code) << std::hex << rc;
      return;
    }
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(r.NextFile(ctx), 0u);
    ASSERT_EQ(ReadAll(r, back), 0u);
    EXPECT_EQ(r.NextFile(ctx), c.code);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes damaged = c.damage(good);
    {
      SCOPED_TRACE("file");
      const auto path = fx.Write(damaged);
      CallContext ctx;
      SecRetIo r;
      check(c, r, r.Open(ctx, path.c_str(), true));
    }
    {
      SCOPED_TRACE("memory");
      MemoryByteSource source(damaged);
      CallContext ctx;
      SecRetIo r;
      check(c, r, r.Open(ctx, source, true));
    }
  }

  // A wrong seal is tolerated when the open is not strict, and the file is marked unverified.
  Bytes sealBroken = good;
  sealBroken.back() ^= 1;
  const auto path = fx.Write(sealBroken);
  CallContext ctx;
  SecRetIo r;
  ASSERT_EQ(r.Open(ctx, path.c_str(), false), 0u);
  EXPECT_FALSE(r.verified());
  EXPECT_EQ(r.Open(ctx, path.c_str(), false), code::kWrongState);
  ASSERT_EQ(r.NextFile(ctx), 0u);
  Bytes back;
  ASSERT_EQ(ReadAll(r, back), 0u);
  EXPECT_EQ(back, a);
}

TEST(SecRetIoTest, TimesAndAttributesOfARestoredFile) {
  Fixture fx;
  ReturnFileBuilder rb;
  ReturnFileItem item = Item("a", Data(10, 0), nullptr);
  item.entry.attributes = 0x21;  // read-only and archive: only read-only is set
  rb.files = {item};
  const auto path = fx.Write(rb.Build());
  fx.drive.dir().write("restored", "0123456789");
  CallContext ctx;
  SecRetIo r;
  DiskFile out;
  ASSERT_EQ(out.Open(ctx, fx.drive("restored").c_str(), kFileOpenReadWrite), 0u);
  EXPECT_EQ(r.SetTimes(ctx, out), code::kWrongState);
  ASSERT_EQ(r.Open(ctx, path.c_str(), true), 0u);
  ASSERT_EQ(r.NextFile(ctx), 0u);
  ASSERT_EQ(r.SetTimes(ctx, out), 0u);
  uint64_t lastWrite = 0;
  ASSERT_EQ(out.GetTimes(ctx, nullptr, nullptr, &lastWrite), 0u);
  EXPECT_EQ(lastWrite, item.entry.lastWriteTime);
  ASSERT_EQ(out.Close(ctx), 0u);
  ASSERT_EQ(r.SetAttributes(ctx, fx.drive("restored").c_str()), 0u);
  platform::FileInfo info;
  ASSERT_EQ(platform::GetFileInfo(fx.drive("restored"), info), 0u);
  EXPECT_EQ(info.attributes & (platform::kAttrReadOnly | platform::kAttrArchive),
            platform::kAttrReadOnly);
}

}  // namespace
}  // namespace bueng
