// The archive block writer: blocks written through NewSecIo read back from the archive file as the
// same bytes, keyed or not, compressible or not, across chunks; never plaintext under a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "archive/ArcFormat.h"
#include "archive/ArcScan.h"
#include "archive/BlockRunReader.h"
#include "archive/NewSecIo.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

constexpr ArchiveKey kKey = {9, 8, 7, 6, 5, 4, 3, 2};

// Blocks of a file: text that deflates well, or random bytes that do not.
std::vector<std::vector<uint8_t>> Blocks(bool compressible, size_t total) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> out;
  for (size_t done = 0; done < total;) {
    const size_t n = std::min<size_t>(total - done, abh::kMaxBlockBytes);
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
      b[i] =
          compressible ? static_cast<uint8_t>('a' + (done + i) % 7) : static_cast<uint8_t>(rng());
    out.push_back(std::move(b));
    done += n;
  }
  return out;
}

struct Case {
  bool keyed;
  bool compressible;
  bool compression;
  uint16_t flags;  // of every block written
};

TEST(NewSecIoTest, BlocksReadBackFromTheArchiveAcrossChunks) {
  const Case cases[] = {
      {true, true, true, 0x0F},   {true, false, true, 0x05}, {false, true, true, 0x0A},
      {false, false, true, 0x00}, {true, true, false, 0x05}, {false, true, false, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "keyed " << c.keyed << " compressible " << c.compressible
                                      << " compression " << c.compression);
    test::MappedDrive drive(u'R');
    // 11 blocks (the last one short) in chunks of a few blocks.
    const auto blocks = Blocks(c.compressible, 10 * 2048 + 16);
    CallContext ctx;
    NewSecIo w;
    ASSERT_EQ(
        w.CreateArchive(ctx, drive("a.ARC").c_str(), false, c.keyed ? &kKey : nullptr, true, 100),
        0u);
    w.SetCompression(c.compression);
    EXPECT_EQ(w.enciphers(), c.keyed);
    uint32_t chunksSeen = 1;
    for (const auto& b : blocks) {
      uint32_t newChunk = 0;
      ASSERT_EQ(w.WriteBlock(ctx, BlockRecordOf(b, 3), b, newChunk), 0u);
      if (newChunk) {
        EXPECT_EQ(newChunk, ++chunksSeen);
      }
    }
    ASSERT_EQ(w.Close(ctx), 0u);
    const std::string s = drive.dir().read("a.ARC");
    const std::vector<uint8_t> bytes(s.begin(), s.end());
    ArchiveScan scan;
    ASSERT_EQ(ScanArchive(ctx, bytes, scan), 0u) << scan.damage;
    EXPECT_EQ(scan.blocks, blocks.size());
    EXPECT_GT(scan.chunks.size(), 1u);

    // Each chunk's blocks, read back with the block reader.
    DiskFile f;
    ASSERT_EQ(f.Open(ctx, drive("a.ARC").c_str(), kFileOpenRead), 0u);
    FileByteSource src;
    ASSERT_EQ(src.Attach(ctx, f), 0u);
    BlockDecoder dec;
    dec.SetKeys(std::vector<ArchiveKey>{kKey});
    std::vector<uint8_t> back;
    for (size_t k = 0; k < scan.chunks.size(); ++k) {
      const ArchiveChunkInfo& chunk = scan.chunks[k];
      BlockRunReader run;
      run.Begin(chunk.start + (k == 0 ? arcfmt::kFileHeadBytes : arcfmt::kChunkHeadBytes),
                chunk.blocks, false, chunk.trailer);
      run.SetObserver([&](uint64_t, const BlockHeader& h, int key) {
        EXPECT_EQ(h.flags, c.flags);
        EXPECT_EQ(h.de.archiveSet, 3u);
        EXPECT_EQ(key, c.keyed ? 0 : -1);
        if (c.flags == 0x05) {
          EXPECT_EQ(h.payloadSize, AesPayloadBytes(h.de.size));
        }
      });
      std::vector<uint8_t> out(3000);
      for (bool eof = false; !eof;) {
        size_t got = 0;
        ASSERT_EQ(run.Read(ctx, src, dec, out, got, eof), 0u);
        back.insert(back.end(), out.begin(), out.begin() + got);
      }
    }
    std::vector<uint8_t> all;
    for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    EXPECT_EQ(back, all);
  }
}

TEST(NewSecIoTest, NoPlaintextUnderAKey) {
  test::MappedDrive drive(u'R');
  const auto blocks = Blocks(false, 2048);
  const auto& b = blocks[0];
  CallContext ctx;
  NewSecIo w;
  uint32_t newChunk = 0;
  EXPECT_EQ(w.WriteBlock(ctx, BlockRecordOf(b, 0), b, newChunk), code::kWrongState);
  ASSERT_EQ(w.CreateArchive(ctx, drive("a.ARC").c_str(), false, &kKey, false, 0), 0u);
  EXPECT_EQ(w.CreateArchive(ctx, drive("b.ARC").c_str(), false, &kKey, false, 0),
            code::kWrongState);
  // A record that does not describe the bytes is refused.
  EXPECT_EQ(w.WriteBlock(ctx, BlockRecordOf(std::span(b).first(100), 0), b, newChunk),
            code::kInvalidArgument);
  // The IV source fails: the block is refused and nothing of it reaches the archive.
  testing::FailIvSource(true);
  EXPECT_EQ(w.WriteBlock(ctx, BlockRecordOf(b, 0), b, newChunk), code::kEncipherFailed);
  testing::FailIvSource(false);
  EXPECT_EQ(w.archive().BlockCount(), 0u);
  ASSERT_EQ(w.Close(ctx), 0u);
  const std::string s = drive.dir().read("a.ARC");
  EXPECT_EQ(s.find(std::string(b.begin(), b.begin() + 64)), std::string::npos);
  ArchiveScan scan;
  EXPECT_EQ(ScanArchive(ctx, std::vector<uint8_t>(s.begin(), s.end()), scan), 0u);
  EXPECT_EQ(scan.blocks, 0u);
}

}  // namespace
}  // namespace bueng
