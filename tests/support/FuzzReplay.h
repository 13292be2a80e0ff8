// Replays the saved inputs of a fuzz target (fuzz/corpus/<target>) through its entry function, so
// that every input a fuzzer ever kept stays an ordinary test.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace bueng::testing {

inline void ReplayCorpus(const char* target, void (*entry)(const uint8_t*, size_t)) {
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

}  // namespace bueng::testing
