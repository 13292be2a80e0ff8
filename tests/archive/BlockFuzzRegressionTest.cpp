// Replays the saved inputs of the block fuzz target (seed blocks written by the encoder, and
// whatever the fuzzer saved) through its entry function.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/BlockFuzzEntries.h"

namespace bueng {
namespace {

TEST(BlockFuzzRegression, SavedInputs) {
  const auto dir = std::filesystem::path(BUENG_SOURCE_DIR) / "fuzz" / "corpus" / "fuzz_blocks";
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(e.path().filename().string());
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<uint8_t> b(std::istreambuf_iterator<char>(in), {});
    fuzz::BlockInput(b.data(), b.size());
    ++n;
  }
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace bueng
