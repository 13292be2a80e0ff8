// Replays the saved inputs of the selection fuzz targets through their entry functions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/SelectFuzzEntries.h"

namespace bueng {
namespace {

// Collects every entry of fuzz/corpus/<target> below the source tree, in whatever order the
// directory yields them; a missing directory makes directory_iterator throw, which fails the test.
std::vector<std::filesystem::path> Inputs(const char* target) {
  const auto dir =
      std::filesystem::path(BUENG_SOURCE_DIR) / "fuzz" / "corpus" / target;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  return files;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> Bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(FuzzRegression, ListFileInputs) {
  const auto files = Inputs("fuzz_listfile");
  // An empty corpus would let the loop below pass without replaying anything.
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const std::vector<uint8_t> b = Bytes(f);
    // Nothing is checked: each input passes as long as the entry function returns without crashing
    // or throwing, and SCOPED_TRACE names the file when it does not.
    fuzz::ListFileInput(b.data(), b.size());
  }
}

TEST(FuzzRegression, ParseRuleInputs) {
  const auto files = Inputs("fuzz_parserule");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const std::vector<uint8_t> b = Bytes(f);
    fuzz::ParseRuleInput(b.data(), b.size());
  }
}

}  // namespace
}  // namespace bueng
