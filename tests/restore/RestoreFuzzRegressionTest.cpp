// Replays the saved inputs of the restore-list fuzz target (seeds written by the writer, and
// whatever the fuzzer saved) through its entry function.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/RestoreFuzzEntries.h"

namespace bueng {
namespace {

void Replay(const char* target, void (*entry)(const uint8_t*, size_t)) {
  const auto dir = std::filesystem::path(BUENG_SOURCE_DIR) / "fuzz" / "corpus" / target;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(e.path().filename().string());
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<uint8_t> b(std::istreambuf_iterator<char>(in), {});
    entry(b.data(), b.size());
    ++n;
  }
  EXPECT_GT(n, 0u) << target;
}

TEST(RestoreFuzzRegression, SavedInputs) {
  Replay("fuzz_restorerequest", fuzz::RestoreListInput);
}

}  // namespace
}  // namespace bueng
