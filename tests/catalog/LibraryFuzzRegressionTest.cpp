// Replays the saved inputs of the common software library fuzz target (seed libraries built from
// the layout, and whatever the fuzzer saved) through its entry function. With
// BUENG_FUZZ_SEEDS=<folder>, first writes the seeds to <folder>/fuzz_library.
#include <gtest/gtest.h>

#include "support/FuzzReplay.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../fuzz/LibraryFuzzEntries.h"

namespace bueng {
namespace {

using Bytes = std::vector<uint8_t>;

// A library's bytes up to its seal: head, description, n records sorted by MD5, trailer stamp.
Bytes LibraryBody(uint32_t n) {
  std::vector<DigestResult> entries;
  for (uint32_t i = 0; i < n; ++i) {
    DigestResult d;
    d.md5 = Md5Of(&i, sizeof i);
    d.bytes = uint64_t{i} * 70001 + 3;
    entries.push_back(d);
  }
  std::sort(entries.begin(), entries.end(),
            [](const DigestResult& a, const DigestResult& b) { return a.md5 < b.md5; });
  Bytes b(cslfmt::kFirstRecordAt + n * cslfmt::kRecordBytes + cslfmt::kTrailerStampBytes);
  ByteWriter w(b.data(), b.size());
  w.Zeros(cslfmt::kFirstRecordAt);  // head and description: not interpreted
  for (const DigestResult& d : entries) {
    w.Bytes(d.md5.data(), d.md5.size());
    w.U16(static_cast<uint16_t>(d.bytes >> 16));
    w.U16(static_cast<uint16_t>(d.bytes));
    w.U16(0);
  }
  w.U16(cslfmt::kTrailerSignature);
  w.U16(cslfmt::kTrailerVersion);
  EXPECT_TRUE(w.ok());
  return b;
}

Bytes Sealed(Bytes body) {
  const Md5Digest seal = Md5Of(body.data(), body.size());
  body.insert(body.end(), seal.begin(), seal.end());
  return body;
}

TEST(LibraryFuzzRegression, WritesSeedsWhenAsked) {
  const char* out = std::getenv("BUENG_FUZZ_SEEDS");
  if (!out) GTEST_SKIP() << "BUENG_FUZZ_SEEDS not set";
  const std::filesystem::path dir = std::filesystem::path(out) / "fuzz_library";
  std::filesystem::create_directories(dir);
  // Unsorted records: two swapped.
  Bytes unsorted = LibraryBody(6);
  std::swap_ranges(unsorted.begin() + cslfmt::kFirstRecordAt,
                   unsorted.begin() + cslfmt::kFirstRecordAt + cslfmt::kRecordBytes,
                   unsorted.begin() + cslfmt::kFirstRecordAt + 3 * cslfmt::kRecordBytes);
  // A record cut short before the trailer.
  Bytes partial = LibraryBody(4);
  partial.erase(partial.end() - cslfmt::kTrailerStampBytes - 7,
                partial.end() - cslfmt::kTrailerStampBytes);
  const std::pair<const char*, Bytes> seeds[] = {
      {"empty-body", LibraryBody(0)},  {"three-body", LibraryBody(3)},
      {"forty-body", LibraryBody(40)}, {"five-sealed", Sealed(LibraryBody(5))},
      {"unsorted-body", unsorted},     {"partial-record-body", partial},
      {"short-head", Bytes(50, 0x68)},
  };
  for (const auto& [name, bytes] : seeds)
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

TEST(LibraryFuzzRegression, SavedInputs) {
  testing::ReplayCorpus("fuzz_library", fuzz::LibraryInput);
}

}  // namespace
}  // namespace bueng
