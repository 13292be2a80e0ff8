// Replays the saved inputs of the restore-list fuzz target (seeds written by the writer, and
// whatever the fuzzer saved) through its entry function.
#include <gtest/gtest.h>

#include "support/FuzzReplay.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/RestoreFuzzEntries.h"

namespace bueng {
namespace {

void Replay(const char* target, void (*entry)(const uint8_t*, size_t)) {
  testing::ReplayCorpus(target, entry);
}

TEST(RestoreFuzzRegression, SavedInputs) {
  Replay("fuzz_restorerequest", fuzz::RestoreListInput);
}

}  // namespace
}  // namespace bueng
