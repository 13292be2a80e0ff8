// The parallel block writer: with any number of workers it writes byte for byte the archive the
// sequential block writer (NewSecIo) writes from the same blocks and IVs, and reports each chunk
// change at the drain that follows the block which caused it. A failure on any thread is answered
// at the next call, the archive is dropped and no thread is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/NewSecIo.h"
#include "backup/BlockPipeline.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "platform/Faults.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

// The same key is given to both writers, so keyed archives can be compared byte for byte.
constexpr ArchiveKey kKey = {1, 3, 5, 7, 9, 11, 13, 15};
// Both writers draw IVs from this one seed, so their enciphered output can match exactly.
constexpr uint64_t kSeed = 0x5EED;
// The chunk limit is kept small so that a 3000-block run crosses many chunk boundaries; the first
// test asserts more than ten chunk starts.
constexpr uint64_t kChunkLimit = 64 * 1024;

// A catalog entry's blocks: of irregular count; text that deflates well or random bytes that do
// not; mostly whole blocks, now and then a short one of any size.
struct Entry {
  std::vector<std::vector<uint8_t>> blocks;
  bool compression = true;
};

// Builds entries from a fixed seed until exactly blockCount blocks exist, so every call with the
// same count returns the same data.
std::vector<Entry> Entries(size_t blockCount) {
  std::mt19937 rng(11);
  std::vector<Entry> out;
  for (size_t done = 0; done < blockCount;) {
    Entry e;
    // Entries 3, 10, 17 and so on are written with compression off, so both settings are
    // exercised.
    e.compression = out.size() % 7 != 3;
    // The last entry is clamped to what is left: with 5 blocks remaining and a draw of 30, n is 5,
    // so the total is exactly blockCount.
    const size_t n = std::min<size_t>(blockCount - done, 1 + rng() % 40);
    const bool text = rng() % 3 != 0;
    for (size_t i = 0; i < n; ++i) {
      // One block in four gets a size from 1 to kMaxBlockBytes; that size can still come out as a
      // whole block.
      const size_t size = rng() % 4 == 0 ? 1 + rng() % abh::kMaxBlockBytes : abh::kMaxBlockBytes;
      std::vector<uint8_t> b(size);
      // Text repeats the 7-character pattern, shifted by the running block count, and bumps one
      // byte in sixteen by one; otherwise every byte is random.
      for (size_t j = 0; j < size; ++j)
        b[j] = text ? static_cast<uint8_t>("backup "[(j + done) % 7] + (rng() % 16 == 0))
                    : static_cast<uint8_t>(rng());
      e.blocks.push_back(std::move(b));
    }
    done += n;
    out.push_back(std::move(e));
  }
  return out;
}

// Everything the two writers are compared on: the file's bytes, when chunks changed, and the
// archive's own counters.
struct Written {
  std::string file;
  std::vector<std::vector<uint32_t>> chunksPerEntry;
  std::vector<uint64_t> writtenPerEntry;  // archive bytes once the entry's blocks are in
  // closedSize is the size the archive reports once closed; the first test compares it with the
  // real file's length.
  uint64_t blocks = 0, payload = 0, closedSize = 0;
  std::vector<uint64_t> chunkStarts;
};

// The reference run: the sequential writer reports a new chunk through newChunk at the very block
// that caused it, and those chunks are grouped per entry.
Written WithNewSecIo(const std::vector<Entry>& entries, const ArchiveKey* key) {
  test::MappedDrive drive(u'P');
  // The IV seed is set before creation and reset after Close, so the next writer starts from the
  // same IV sequence.
  testing::UseDeterministicIvs(kSeed);
  Written w;
  CallContext ctx;
  NewSecIo io;
  EXPECT_EQ(io.CreateArchive(ctx, drive("a.ARC").c_str(), false, key, true, kChunkLimit), 0u);
  for (const Entry& e : entries) {
    io.SetCompression(e.compression);
    std::vector<uint32_t> chunks;
    for (const auto& b : e.blocks) {
      uint32_t newChunk = 0;
      EXPECT_EQ(io.WriteBlock(ctx, BlockRecordOf(b, 2), b, newChunk), 0u);
      // Zero means the block stayed in the current chunk.
      if (newChunk) chunks.push_back(newChunk);
    }
    w.chunksPerEntry.push_back(chunks);
    // Sampled after each entry so the pipeline's count after its Drain can be checked against the
    // same point.
    w.writtenPerEntry.push_back(io.archive().WrittenBytes());
  }
  EXPECT_EQ(io.Close(ctx), 0u);
  testing::ResetIvSource();
  w.file = drive.dir().read("a.ARC");
  w.blocks = io.archive().BlockCount();
  w.payload = io.archive().PayloadBytes();
  w.closedSize = io.archive().ClosedSize();
  // Chunks are numbered from 1 up to CurrentChunk.
  for (uint32_t k = 1; k <= io.archive().CurrentChunk(); ++k)
    w.chunkStarts.push_back(io.archive().ChunkStart(k));
  return w;
}

// Submits an entry's blocks, then drains once per entry; the chunk changes are collected from
// Drain rather than from each Submit.
Written WithPipeline(const std::vector<Entry>& entries, const ArchiveKey* key, unsigned workers,
                     unsigned expectWorkers) {
  test::MappedDrive drive(u'P');
  testing::UseDeterministicIvs(kSeed);
  Written w;
  CallContext ctx;
  BlockPipeline p;
  EXPECT_EQ(p.Create(ctx, drive("a.ARC").c_str(), false, key, true, kChunkLimit, workers), 0u);
  // expectWorkers can differ from the request: when threads are refused, none run.
  EXPECT_EQ(p.workers(), expectWorkers);
  EXPECT_EQ(p.enciphers(), key != nullptr);
  for (const Entry& e : entries) {
    p.SetCompression(e.compression);
    for (const auto& b : e.blocks) EXPECT_EQ(p.Submit(ctx, BlockRecordOf(b, 2), b), 0u);
    // Seeded with 99, which the reference never records, so the comparison only passes if Drain
    // replaces the vector's contents instead of appending to them.
    std::vector<uint32_t> chunks = {99};
    EXPECT_EQ(p.Drain(ctx, chunks), 0u);
    w.chunksPerEntry.push_back(chunks);
    // Read after Drain, so it must equal the sequential writer's count after the same entry.
    w.writtenPerEntry.push_back(p.WrittenBytes());
  }
  EXPECT_EQ(p.Close(ctx), 0u);
  EXPECT_FALSE(p.IsOpen());
  testing::ResetIvSource();
  w.file = drive.dir().read("a.ARC");
  w.blocks = p.BlockCount();
  w.payload = p.PayloadBytes();
  w.closedSize = p.ClosedSize();
  for (uint32_t k = 1; k <= p.CurrentChunk(); ++k) w.chunkStarts.push_back(p.ChunkStart(k));
  return w;
}

// Each case must reproduce the reference archive for its key setting exactly.
TEST(BlockPipelineTest, SameArchiveAndChunkChangesAsTheSequentialWriter) {
  const std::vector<Entry> entries = Entries(3000);
  struct Case {
    unsigned workers;
    bool keyed;
    bool refuseThreads;
    unsigned running;
  };
  // The cases cover workers 0, 1, 2 and 4, an unkeyed run, and 2 requested with threads refused,
  // which must run 0.
  const Case cases[] = {
      {0, true, false, 0}, {1, true, false, 1},  {2, true, false, 2},
      {4, true, false, 4}, {2, false, false, 2}, {2, true, true, 0},
  };
  // Each reference is built once and shared by every case with the same key setting.
  const Written keyed = WithNewSecIo(entries, &kKey);
  const Written plain = WithNewSecIo(entries, nullptr);
  ASSERT_GT(keyed.chunkStarts.size(), 10u);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "workers " << c.workers << " keyed " << c.keyed
                                      << " threads refused " << c.refuseThreads);
    // The refusal switch is global, so it is turned off again right after the run to keep it from
    // reaching later cases.
    testing::RefuseBlockPipelineThreads(c.refuseThreads);
    const Written got = WithPipeline(entries, c.keyed ? &kKey : nullptr, c.workers, c.running);
    testing::RefuseBlockPipelineThreads(false);
    const Written& want = c.keyed ? keyed : plain;
    EXPECT_TRUE(got.file == want.file) << "archives differ";
    EXPECT_EQ(got.chunksPerEntry, want.chunksPerEntry);
    EXPECT_EQ(got.writtenPerEntry, want.writtenPerEntry);
    EXPECT_EQ(got.blocks, want.blocks);
    EXPECT_EQ(got.payload, want.payload);
    // The pipeline's reported closed size must be the reference file's actual length.
    EXPECT_EQ(got.closedSize, want.file.size());
    EXPECT_EQ(got.chunkStarts, want.chunkStarts);
  }
}

// Each case injects one fault partway through, or none at all, and then checks the answers and the
// drive directory.
TEST(BlockPipelineTest, AFailureIsAnsweredAtTheNextCallAndLeavesNothing) {
  const std::vector<Entry> entries = Entries(600);
  enum class Fault { kIvSource, kWrite, kNone };
  struct Case {
    Fault fault;
    unsigned workers;
  };
  const Case cases[] = {{Fault::kIvSource, 0}, {Fault::kIvSource, 2}, {Fault::kWrite, 0},
                        {Fault::kWrite, 2},    {Fault::kWrite, 4},    {Fault::kNone, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "fault " << static_cast<int>(c.fault) << " workers " << c.workers);
    // The scope clears any armed fault when the case ends.
    platform::faults::ScopedReset faults;
    test::MappedDrive drive(u'P');
    CallContext ctx;
    {
      BlockPipeline p;
      ASSERT_EQ(p.Create(ctx, drive("a.ARC").c_str(), false, &kKey, true, kChunkLimit, c.workers),
                0u);
      // Half the blocks go through; then the fault, and every call from then on answers it.
      size_t submitted = 0;
      uint32_t first = 0;
      for (const Entry& e : entries) {
        for (const auto& b : e.blocks) {
          // The fault is set up just before the 301st submit, so some blocks are already in the
          // archive.
          if (submitted++ == 300) {
            if (c.fault == Fault::kIvSource) testing::FailIvSource(true);
            // A write fails with ENOSPC.
            if (c.fault == Fault::kWrite)
              platform::faults::Arm(platform::faults::Op::Write, 1, ENOSPC);
          }
          // A fault may show up at a Submit or at the following Drain, depending on which thread
          // met it; the first nonzero code ends both loops.
          first = p.Submit(ctx, BlockRecordOf(b, 2), b);
          if (first) break;
        }
        std::vector<uint32_t> chunks;
        if (!first) first = p.Drain(ctx, chunks);
        if (first) break;
      }
      // The IV source is restored before the calls below, so their answers can only come from the
      // failure already recorded.
      testing::FailIvSource(false);
      const uint32_t want = c.fault == Fault::kIvSource ? code::kEncipherFailed
                            : c.fault == Fault::kWrite  ? code::kWriteFailed
                                                        : 0u;
      EXPECT_EQ(first, want);
      if (c.fault != Fault::kNone) {
        // The failure must have left a trace in the context.
        EXPECT_GT(ctx.traceCount(), 0);
        // Any block will do: the call must return the stored failure without writing.
        const std::vector<uint8_t>& b = entries[0].blocks[0];
        EXPECT_EQ(p.Submit(ctx, BlockRecordOf(b, 2), b), want);
        std::vector<uint32_t> chunks;
        EXPECT_EQ(p.Drain(ctx, chunks), want);
        EXPECT_EQ(p.Close(ctx), want);
        EXPECT_FALSE(p.IsOpen());
      }
      // With no fault, blocks are submitted without a Drain or Close, so the destructor must stop
      // the threads and drop the archive.
      if (c.fault == Fault::kNone) {
        // The pipeline is dropped by its destructor with blocks in flight.
        for (const auto& b : entries.back().blocks)
          ASSERT_EQ(p.Submit(ctx, BlockRecordOf(b, 2), b), 0u);
      }
    }
    // Once the pipeline's scope has ended, nothing may remain on the drive in any case.
    std::vector<std::string> left;
    for (const auto& f : std::filesystem::directory_iterator(drive.dir().path()))
      left.push_back(f.path().filename().string());
    // gtest only streams the message when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

}  // namespace
}  // namespace bueng
