// Every input the server's fuzz target kept, replayed as an ordinary test.
#include <gtest/gtest.h>

#include "../../fuzz/ServerFuzzEntries.h"
#include "support/FuzzReplay.h"

namespace bueng {
namespace {

TEST(SrvFuzzRegression, ServerRequests) {
  testing::ReplayCorpus("fuzz_srvrequests", fuzz::ServerRequestsInput);
}

}  // namespace
}  // namespace bueng
