// Replays the saved inputs of the restore fuzz targets (seeds written by the writers, and
// whatever the fuzzer saved) through their entry functions: the restore list, the restore writer
// and the browsing of a set's catalog.
#include <gtest/gtest.h>

#include "support/FuzzReplay.h"

#include "../../fuzz/BrowseFuzzEntries.h"
#include "../../fuzz/RestoreFuzzEntries.h"

namespace bueng {
namespace {

TEST(RestoreFuzzRegression, SavedInputs) {
  testing::ReplayCorpus("fuzz_restorerequest", fuzz::RestoreListInput);
  testing::ReplayCorpus("fuzz_restorewriter", fuzz::RestoreWriterInput);
  testing::ReplayCorpus("fuzz_browse", fuzz::BrowseInput);
}

}  // namespace
}  // namespace bueng
