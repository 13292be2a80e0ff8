// Replays the saved inputs of the difference and sort-run fuzz targets (seeds written by the
// writers, and whatever the fuzzers saved) through their entry functions. With
// BUENG_FUZZ_SEEDS=<folder>, first writes the seeds to <folder>/fuzz_diff and
// <folder>/fuzz_sortrun.
#include <gtest/gtest.h>

#include "support/FuzzReplay.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "../../fuzz/DiffFuzzEntries.h"
#include "../../fuzz/SortRunFuzzEntries.h"
#include "catalog/ComputeDiff.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

using Bytes = std::vector<uint8_t>;

// Hands the target's folder name and entry function to the shared corpus replayer; both replay
// tests below go through it.
void Replay(const char* target, void (*entry)(const uint8_t*, size_t)) {
  testing::ReplayCorpus(target, entry);
}

// Without BUENG_FUZZ_SEEDS the test is skipped, so an ordinary run writes nothing outside the test
// drive.
TEST(DiffSortFuzzRegression, WritesSeedsWhenAsked) {
  const char* out = std::getenv("BUENG_FUZZ_SEEDS");
  if (!out) GTEST_SKIP() << "BUENG_FUZZ_SEEDS not set";
  const std::filesystem::path diffDir = std::filesystem::path(out) / "fuzz_diff";
  const std::filesystem::path runDir = std::filesystem::path(out) / "fuzz_sortrun";
  std::filesystem::create_directories(diffDir);
  std::filesystem::create_directories(runDir);
  const auto write = [](const std::filesystem::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  };

  // The catalogs use the 16-digit .VDB names because the difference records the old and new file
  // names, and those names end up in every seed.
  test::MappedDrive drive(u'T');
  const Bytes& old = fuzz::DiffFuzzOld();
  drive.dir().write("0000000000000001.VDB", std::string(old.begin(), old.end()));
  // Assumes the writer's old image holds more than 3000 bytes: bytes 2000..2039 are flipped here,
  // and the next lines split the image at 3000.
  Bytes changed = old;
  for (size_t i = 2000; i < 2040; ++i) changed[i] ^= 0x33;
  // Rotates the old image: bytes 3000..end come first, then bytes 0..2999, so the difference has
  // to copy from two places in the old file.
  Bytes moved(old.begin() + 3000, old.end());
  moved.insert(moved.end(), old.begin(), old.begin() + 3000);
  const std::pair<const char*, Bytes> news[] = {
      {"identical", old}, {"middle-change", changed},
      {"moved", moved},   {"short", Bytes(old.begin(), old.begin() + 10)},
      {"empty", {}},
  };
  const std::u16string oldPath = drive("0000000000000001.VDB");
  const std::u16string newPath = drive("0000000000000002.VDB");
  const std::u16string outPath = drive("out.DIF");
  // Each case overwrites the same new file and the same out.DIF, then copies out.DIF's bytes into
  // a seed named after the case.
  for (const auto& [name, bytes] : news) {
    drive.dir().write("0000000000000002.VDB", std::string(bytes.begin(), bytes.end()));
    DiffArgs a;
    a.oldPath = oldPath;
    a.newPath = newPath;
    a.outPath = outPath;
    CallContext ctx;
    ASSERT_EQ(ComputeDiff(ctx, a), 0u) << name;
    const std::string d = drive.dir().read("out.DIF");
    write(diffDir / (std::string("seed-") + name + ".DIF"), Bytes(d.begin(), d.end()));
  }

  // Sort runs: geometry byte, flags byte, records with some repeated digests.
  std::mt19937 gen(5);
  // The geometry byte is gen() & 31, so it is always in 0..31; each flags value gets its own seed
  // of 2 + 20 * 26 = 522 bytes.
  for (const uint8_t flags : {1, 3, 0, 5}) {
    Bytes in = {static_cast<uint8_t>(gen() & 31), flags};
    for (int r = 0; r < 20; ++r) {
      Bytes rec(26);
      for (auto& c : rec) c = static_cast<uint8_t>(gen());
      // For every fourth record (r = 3, 7, ...), in.end() - 26 is the start of the previous
      // record. Its first 16 bytes overwrite the start of this record, so two records share a
      // digest.
      if (r % 4 == 3) std::copy(in.end() - 26, in.end() - 10, rec.begin());  // same digest
      in.insert(in.end(), rec.begin(), rec.end());
    }
    write(runDir / ("seed-flags" + std::to_string(flags)), in);
  }
}

TEST(DiffSortFuzzRegression, DiffInputs) {
  Replay("fuzz_diff", fuzz::DiffApplyInput);
}

TEST(DiffSortFuzzRegression, SortRunInputs) {
  Replay("fuzz_sortrun", fuzz::SortRunInput);
}

}  // namespace
}  // namespace bueng
