// Replays the saved inputs of the list-file fuzz targets (seed lists, and whatever the fuzzer
// saved) through their entry function, each with the use of its target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/ListFuzzEntries.h"

namespace bueng {
namespace {

TEST(ListFuzzRegression, SavedInputs) {
  const struct {
    const char* target;
    ListUse use;
  } targets[] = {{"fuzz_restorelist", ListUse::kRestore},
                 {"fuzz_backuplist", ListUse::kBackup},
                 {"fuzz_entrylist", ListUse::kEntry}};
  for (const auto& t : targets) {
    const auto dir = std::filesystem::path(BUENG_SOURCE_DIR) / "fuzz" / "corpus" / t.target;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      SCOPED_TRACE(e.path().string());
      std::ifstream in(e.path(), std::ios::binary);
      const std::vector<uint8_t> b(std::istreambuf_iterator<char>(in), {});
      // Every input under every use: the seeds of one use are odd inputs for the others.
      for (ListUse use : {ListUse::kRestore, ListUse::kBackup, ListUse::kEntry})
        fuzz::ListLoadInput(b.data(), b.size(), use);
      ++n;
    }
    EXPECT_GT(n, 0u) << t.target;
  }
}

}  // namespace
}  // namespace bueng
