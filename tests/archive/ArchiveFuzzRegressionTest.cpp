// Replays the saved inputs of the archive area's fuzz targets (seeds written by the writers and
// the test encoder, and whatever the fuzzers saved) through their entry functions.
#include <gtest/gtest.h>

#include "support/FuzzReplay.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/ArchiveFuzzEntries.h"

namespace bueng {
namespace {

void Replay(const char* target, void (*entry)(const uint8_t*, size_t)) {
  testing::ReplayCorpus(target, entry);
}

TEST(ArchiveFuzzRegression, SavedInputs) {
  Replay("fuzz_explode", fuzz::ExplodeInput);
  Replay("fuzz_archive", fuzz::ArchiveInput);
  Replay("fuzz_returnfile", fuzz::ReturnFileInput);
  Replay("fuzz_package", fuzz::PackageInput);
}

}  // namespace
}  // namespace bueng
