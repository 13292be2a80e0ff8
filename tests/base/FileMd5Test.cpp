/*
 * Tests the MD5 helpers. These are a one-shot block digest and a running Md5State, both checked
 * against RFC 1321 vectors, plus folding a digest, storing and loading a digest result, sealing a
 * buffer or file by writing a 16-byte digest after its data, and verifying that seal. File tests
 * share a fixture that writes the file on a mapped drive, resets injected faults and records
 * progress reports in globals. Several tests move the file position first, so they can check that
 * digesting and sealing put it back.
 */
#include "base/FileMd5.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/Progress.h"
#include "platform/Faults.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

// Lower-case hex, high nibble first. It defaults to one MD5 digest's length so digests compare as
// plain strings.
std::string Hex(const uint8_t* d, size_t n = kMd5Bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

struct Vector {
  const char* input;
  const char* md5;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(FileMd5, BlockAndStateMatchRfc1321Vectors) {
  for (const Vector& v : kRfc1321) {
    SCOPED_TRACE(v.input);
    const size_t n = std::strlen(v.input);
    uint8_t out[kMd5Bytes];
    Md5OfBlock(v.input, static_cast<uint32_t>(n), out);
    EXPECT_EQ(Hex(out), v.md5);

    // Byte by byte through a running state, looking at it halfway without disturbing it.
    Md5State state;
    for (size_t i = 0; i < n; ++i) {
      state.Update(v.input + i, 1);
      // A Peek in mid-stream must not finalise the state, or the full-input checks below would
      // fail.
      if (i == n / 2) (void)state.Peek();
    }
    EXPECT_EQ(state.bytes(), n);
    EXPECT_EQ(Hex(state.Peek().data()), v.md5);
    // Finish returns the digest and resets the state, so the next Finish gives the digest of the
    // empty string, the first vector.
    EXPECT_EQ(Hex(state.Finish().data()), v.md5);
    // Finishing starts the state over.
    EXPECT_EQ(state.bytes(), 0u);
    EXPECT_EQ(Hex(state.Finish().data()), kRfc1321[0].md5);
  }
}

TEST(FileMd5, CopiedStateContinuesIndependently) {
  Md5State a;
  a.Update("message ", 8);
  // b starts from the same 8 bytes as a, then the two diverge.
  Md5State b(a);
  a.Update("digest", 6);
  b.Update("DIGEST", 6);
  EXPECT_EQ(Hex(a.Peek().data()), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_NE(a.Peek(), b.Peek());

  Md5State c;
  c.Update("junk", 4);
  c = a;  // assignment replaces the running computation
  EXPECT_EQ(c.Peek(), a.Peek());
  EXPECT_EQ(c.bytes(), 14u);

  Md5State moved(std::move(a));
  EXPECT_EQ(Hex(moved.Peek().data()), "f96b697d7cb7938d525a2f31aaf161d0");
  // A moved-from state must still be usable and empty, so feeding "a" alone gives the digest of
  // "a".
  a.Update("a", 1);  // a moved-from state is fresh
  EXPECT_EQ(Hex(a.Peek().data()), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(FileMd5, FoldAndStoredDigestResult) {
  // MD5("abc") = 90 01 50 98 3c d2 4f b0 | d6 96 3f 7d 28 e1 7f 72
  EXPECT_EQ(FoldedMd5("abc", 3), 0xb04fd23c98500190ull ^ 0x727fe1287d3f96d6ull);

  DigestResult r{Md5Of("abc", 3), 0x0102030405060708ull};
  uint8_t stored[kDigestResultBytes];
  // The layout is the 16 digest bytes, then the byte count little-endian, so 0x0102030405060708 is
  // stored as 08 07 … 01. LoadDigestResult must give back the same value.
  StoreDigestResult(r, stored);
  EXPECT_EQ(Hex(stored, kDigestResultBytes),
            "900150983cd24fb0d6963f7d28e17f72"
            "0807060504030201");
  EXPECT_EQ(LoadDigestResult(stored), r);
}

TEST(FileMd5, SealBufferAndVerify) {
  CallContext ctx;
  // 17 data bytes followed by a 16-byte slot that SealBuffer fills with the digest of those 17
  // bytes.
  std::vector<uint8_t> buf(17 + 16, 0);
  std::memcpy(buf.data(), "message digest + ", 17);
  uint8_t out[kMd5Bytes] = {};
  ASSERT_EQ(SealBuffer(ctx, buf.data(), buf.size(), out), 0u);
  Md5Digest expected = Md5Of(buf.data(), 17);
  EXPECT_EQ(0, std::memcmp(buf.data() + 17, expected.data(), kMd5Bytes));
  EXPECT_EQ(0, std::memcmp(out, expected.data(), kMd5Bytes));
  EXPECT_EQ(VerifySealedBuffer(ctx, buf.data(), buf.size()), 0u);

  // Flipping any single bit, in the data or in the digest, must fail verification. The bit is
  // restored so each round starts from a valid seal.
  for (size_t i = 0; i < buf.size(); ++i) {
    buf[i] ^= 0x01;
    EXPECT_EQ(VerifySealedBuffer(ctx, buf.data(), buf.size()), code::kDigestMismatch) << i;
    buf[i] ^= 0x01;
  }

  // 17 bytes is the shortest: one byte of data.
  uint8_t one[17] = {'a'};
  // The out argument is optional. The digest of "a" lands right after the single data byte.
  ASSERT_EQ(SealBuffer(ctx, one, sizeof one), 0u);
  EXPECT_EQ(Hex(one + 1), "0cc175b9c0f1b6a831c399e269772661");

  // At 16 bytes or fewer there is no room for data plus digest. The error is attributed to the
  // FileMd5 module.
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}}) {
    EXPECT_EQ(SealBuffer(ctx, buf.data(), n), code::kTooShortForDigest) << n;
    EXPECT_STREQ(ctx.module(), "FileMd5");
    EXPECT_EQ(VerifySealedBuffer(ctx, buf.data(), n), code::kTooShortForDigest) << n;
  }
}

// Files on a mapped drive, and a progress object that records its File reports.
std::vector<std::pair<uint64_t, uint64_t>> gFileReports;
// Answer returned by every File report; a nonzero value makes DigestFile return kCancelled.
uint32_t gFileAnswer = 0;
struct RecordingProgress : NopProgress {
  using NopProgress::File;
  uint32_t File(const char16_t*, uint64_t size, uint64_t done) override {
    gFileReports.emplace_back(size, done);
    return gFileAnswer;
  }
};

class FileDigestTest : public ::testing::Test {
 protected:
  // The globals outlive each fixture instance, so every test starts them empty.
  void SetUp() override {
    gFileReports.clear();
    gFileAnswer = 0;
  }
  // Passing 0 keeps a buffer limit set by one test from carrying into the next.
  void TearDown() override { testing::LimitDigestBuffers(0); }

  // The same seed always gives the same bytes, so files are repeatable while different seeds stay
  // distinct.
  std::string Bytes(size_t n, uint32_t seed = 1) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
  }
  // Writes `bytes` and opens the file (mode 2: read and write).
  void Open(DiskFile& file, const std::string& bytes, uint32_t mode = 2) {
    drive_.dir().write("f.bin", bytes);
    ASSERT_EQ(file.Open(ctx_, drive_("f.bin").c_str(), mode), 0u);
  }
  uint64_t Position(DiskFile& file) {
    uint64_t pos = 0;
    EXPECT_EQ(file.GetPosition64(ctx_, pos), 0u);
    return pos;
  }
  // Data followed by its digest.
  std::string Sealed(const std::string& data) {
    Md5Digest d = Md5Of(data.data(), data.size());
    return data + std::string(d.begin(), d.end());
  }

  test::MappedDrive drive_;
  platform::faults::ScopedReset faults_;
  CallContext ctx_;
  RecordingProgress host_;
};

TEST_F(FileDigestTest, DigestFileCoversTheWholeFileAndKeepsThePosition) {
  // The sizes cover an empty file, a tiny one, exactly one 32768-byte read, one byte past it, and
  // several reads.
  for (size_t n : {size_t{0}, size_t{3}, size_t{32768}, size_t{32769}, size_t{100000}}) {
    SCOPED_TRACE(n);
    const std::string bytes = Bytes(n);
    DiskFile file;
    Open(file, bytes);
    // For n = 0 this is 0; otherwise a mid-file offset that DigestFile must restore.
    const uint64_t start = n / 2;  // a file opened somewhere in the middle
    ASSERT_EQ(file.SeekTo(ctx_, start), 0u);
    DigestResult r;
    ASSERT_EQ(DigestFile(ctx_, file, r, true), 0u);
    EXPECT_EQ(r.md5, Md5Of(bytes.data(), n));
    EXPECT_EQ(r.bytes, n);
    EXPECT_EQ(Position(file), start);
  }
  // The empty file has the digest of the empty string.
  DiskFile empty;
  Open(empty, "");
  // r is prefilled with other values to show DigestFile overwrites both the digest and the byte
  // count.
  DigestResult r{Md5Of("x", 1), 7};
  ASSERT_EQ(DigestFile(ctx_, empty, r, true), 0u);
  EXPECT_EQ(Hex(r.md5.data()), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(r.bytes, 0u);
}

TEST_F(FileDigestTest, DigestFileReportsEachReadAndStopsWhenTheHostCancels) {
  ProgressScope bind(nullptr, &host_);
  DiskFile file;
  Open(file, Bytes(70000));
  DigestResult r;
  ASSERT_EQ(DigestFile(ctx_, file, r, false), 0u);
  using Report = std::pair<uint64_t, uint64_t>;
  // One report comes before reading, with done 0, then one after each read of up to 32768 bytes:
  // 32768, 65536, and 70000 once the last 4464 bytes are in.
  EXPECT_EQ(gFileReports,
            (std::vector<Report>{{70000, 0}, {70000, 32768}, {70000, 65536}, {70000, 70000}}));

  gFileReports.clear();
  // A true last argument suppresses reports.
  ASSERT_EQ(DigestFile(ctx_, file, r, true), 0u);  // quiet
  EXPECT_TRUE(gFileReports.empty());

  gFileAnswer = 1;
  EXPECT_EQ(DigestFile(ctx_, file, r, false), code::kCancelled);
  EXPECT_STREQ(ctx_.module(), "FileMd5");
}

TEST_F(FileDigestTest, SmallerBuffersWhenTheFullOneCannotBeHad) {
  ProgressScope bind(nullptr, &host_);
  const std::string bytes = Bytes(5000);
  DiskFile file;
  Open(file, bytes);
  // With 1024-byte reads, 5000 bytes give reports at 0, 1024, 2048, 3072, 4096 and 5000, which is
  // six.
  testing::LimitDigestBuffers(2047);  // only 1024 bytes
  DigestResult r;
  ASSERT_EQ(DigestFile(ctx_, file, r, false), 0u);
  EXPECT_EQ(r.md5, Md5Of(bytes.data(), bytes.size()));
  ASSERT_EQ(gFileReports.size(), 6u);
  EXPECT_EQ(gFileReports[1].second, 1024u);
  uint8_t out[kMd5Bytes];
  // The region from offset 0 covers everything but the final 16 bytes, which a sealed file treats
  // as its digest.
  EXPECT_EQ(DigestFileRegion(ctx_, file, 0, out), 0u);
  EXPECT_EQ(0, std::memcmp(out, Md5Of(bytes.data(), bytes.size() - 16).data(), kMd5Bytes));

  // Below 1024 no buffer is usable, so both calls refuse with kBufferTooSmall.
  testing::LimitDigestBuffers(1023);
  EXPECT_EQ(DigestFile(ctx_, file, r, true), code::kBufferTooSmall);
  EXPECT_EQ(DigestFileRegion(ctx_, file, 0, out), code::kBufferTooSmall);
}

TEST_F(FileDigestTest, ReadFailuresArePassedOn) {
  DiskFile file;
  Open(file, Bytes(40000));
  // The injected EIO must surface as kReadFailed and leave at least one trace entry in the
  // context.
  platform::faults::Arm(platform::faults::Op::Read, 2, EIO);
  DigestResult r;
  EXPECT_EQ(DigestFile(ctx_, file, r, true), code::kReadFailed);
  EXPECT_GE(ctx_.traceCount(), 1);
  platform::faults::Arm(platform::faults::Op::Read, 1, EIO);
  EXPECT_EQ(VerifySealedFile(ctx_, file), code::kReadFailed);
}

TEST_F(FileDigestTest, SeventeenByteSealedFileCoversItsFirstByte) {
  DiskFile file;
  // One data byte, then a zeroed 16-byte digest slot.
  Open(file, std::string("a") + std::string(16, '\0'));
  uint8_t out[kMd5Bytes];
  ASSERT_EQ(SealFile(ctx_, file, 0, out), 0u);
  EXPECT_EQ(Hex(out), "0cc175b9c0f1b6a831c399e269772661");
  uint8_t verified[kMd5Bytes] = {};
  EXPECT_EQ(VerifySealedFile(ctx_, file, verified), 0u);
  EXPECT_EQ(0, std::memcmp(out, verified, kMd5Bytes));
  EXPECT_EQ(drive_.dir().read("f.bin"), Sealed("a"));
}

TEST_F(FileDigestTest, SealFileContinuesTheWritersRunningState) {
  // A writer hashed its header as it wrote it, then seals from the end of the header.
  const std::string header = Bytes(100, 2);
  const std::string body = Bytes(40000, 3);
  DiskFile file;
  Open(file, header + body + std::string(16, '\0'));
  Md5State running;
  running.Update(header.data(), header.size());
  // The position is moved away from the seal point to show that SealFile restores it.
  ASSERT_EQ(file.SeekTo(ctx_, 37), 0u);

  // Sealing starts at header.size() and continues running, which already covers the header, so the
  // written digest covers header and body.
  ASSERT_EQ(SealFile(ctx_, file, header.size(), nullptr, &running), 0u);
  EXPECT_EQ(Position(file), 37u);
  const std::string sealed = drive_.dir().read("f.bin");
  EXPECT_EQ(sealed, Sealed(header + body));
  // The state now covers the whole sealed file, digest included.
  EXPECT_EQ(running.bytes(), sealed.size());
  EXPECT_EQ(running.Finish(), Md5Of(sealed.data(), sealed.size()));
  EXPECT_EQ(VerifySealedFile(ctx_, file), 0u);
  EXPECT_EQ(Position(file), 37u);
}

TEST_F(FileDigestTest, DamagedSealedFilesAreRefused) {
  const std::string good = Sealed(Bytes(5000, 4));  // 5016 bytes
  struct Damage {
    const char* what;
    std::string bytes;
    uint32_t code;
  };
  auto flipped = [&](size_t at) {
    std::string s = good;
    s[at] ^= 0x80;
    return s;
  };
  // 17 bytes is still long enough to verify, so it fails by mismatch. 16 or fewer is refused as
  // too short.
  const Damage cases[] = {
      {"intact", good, 0},
      {"first byte", flipped(0), code::kDigestMismatch},
      {"middle", flipped(2500), code::kDigestMismatch},
      {"last data byte", flipped(4999), code::kDigestMismatch},
      {"first digest byte", flipped(5000), code::kDigestMismatch},
      {"last digest byte", flipped(5015), code::kDigestMismatch},
      {"one byte cut off", good.substr(0, good.size() - 1), code::kDigestMismatch},
      {"one byte added", good + "x", code::kDigestMismatch},
      {"17 bytes left", good.substr(0, 17), code::kDigestMismatch},
      {"16 bytes left", good.substr(0, 16), code::kTooShortForDigest},
      {"empty", "", code::kTooShortForDigest},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    DiskFile file;
    Open(file, c.bytes, 0);
    // 3 % (size + 1) keeps the seek inside the file: 3 for every non-empty case, and 0 for the
    // empty one, since 3 % 1 is 0.
    ASSERT_EQ(file.SeekTo(ctx_, 3 % (c.bytes.size() + 1)), 0u);
    uint8_t out[kMd5Bytes] = {};
    EXPECT_EQ(VerifySealedFile(ctx_, file, out), c.code);
    // Whenever there is data, out receives the digest of all but the last 16 bytes, even on a
    // mismatch.
    if (c.bytes.size() > 16) {
      // The computed digest is handed back, matching or not.
      const Md5Digest d = Md5Of(c.bytes.data(), c.bytes.size() - 16);
      EXPECT_EQ(0, std::memcmp(out, d.data(), kMd5Bytes));
    }
    if (c.code == 0) {
      EXPECT_EQ(Position(file), 3u);
    }
  }
}

TEST_F(FileDigestTest, RegionFromAnOffsetAndTheAbortFlag) {
  const std::string bytes = Bytes(3000, 5);
  DiskFile file;
  Open(file, bytes);
  uint8_t out[kMd5Bytes];
  uint64_t last = 0;
  // In a 3000-byte file the data ends at 3000 - 16 = 2984, which is reported through last. From
  // offset 1000 that is 1984 bytes.
  ASSERT_EQ(DigestFileRegion(ctx_, file, 1000, out, &last), 0u);
  EXPECT_EQ(last, 2984u);
  EXPECT_EQ(0, std::memcmp(out, Md5Of(bytes.data() + 1000, 1984).data(), kMd5Bytes));

  // A start at or past 2984 leaves no data before the trailing 16 bytes.
  for (uint64_t start : {uint64_t{2984}, uint64_t{2999}, uint64_t{5000}})
    EXPECT_EQ(DigestFileRegion(ctx_, file, start, out), code::kTooShortForDigest) << start;
  EXPECT_EQ(DigestFileRegion(ctx_, file, 2983, out), 0u);  // one byte of data

  // A raised abort flag stops the run and leaves the caller's state as it was.
  std::atomic<bool> abort{true};
  Md5State running;
  running.Update("abc", 3);
  // A raised abort flag ends the run with kDigestMismatch and leaves running at its 3 bytes.
  EXPECT_EQ(DigestFileRegion(ctx_, file, 0, out, nullptr, &running, &abort), code::kDigestMismatch);
  EXPECT_EQ(running.bytes(), 3u);
  abort = false;
  EXPECT_EQ(DigestFileRegion(ctx_, file, 0, out, nullptr, &running, &abort), 0u);
  // Without abort, running absorbs the 2984 data bytes after its own 3.
  EXPECT_EQ(running.bytes(), 3u + 2984u);
}

}  // namespace
}  // namespace bueng
