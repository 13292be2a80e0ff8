// Every input the framing's fuzz targets kept, replayed as an ordinary test.
#include <gtest/gtest.h>

#include "../../fuzz/CommFuzzEntries.h"
#include "support/FuzzReplay.h"

namespace bueng {
namespace {

TEST(CommFuzzRegression, ReplyFrames) {
  testing::ReplayCorpus("fuzz_replyframe", fuzz::ReplyFrameInput);
}

TEST(CommFuzzRegression, FileReceive) {
  testing::ReplayCorpus("fuzz_filereceive", fuzz::FileReceiveInput);
}

TEST(CommFuzzRegression, RequestFrames) {
  testing::ReplayCorpus("fuzz_requestframe", fuzz::RequestFrameInput);
}

}  // namespace
}  // namespace bueng
