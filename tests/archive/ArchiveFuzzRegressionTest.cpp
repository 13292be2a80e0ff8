// Replays the saved inputs of the archive area's fuzz targets (seeds written by the writers and
// the test encoder, and whatever the fuzzers saved) through their entry functions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/ArchiveFuzzEntries.h"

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

TEST(ArchiveFuzzRegression, SavedInputs) {
  Replay("fuzz_explode", fuzz::ExplodeInput);
  Replay("fuzz_archive", fuzz::ArchiveInput);
  Replay("fuzz_returnfile", fuzz::ReturnFileInput);
  Replay("fuzz_package", fuzz::PackageInput);
}

}  // namespace
}  // namespace bueng
