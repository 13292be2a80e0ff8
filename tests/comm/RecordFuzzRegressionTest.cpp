// Every input the session records' fuzz targets kept, replayed as an ordinary test.
#include <gtest/gtest.h>

#include "../../fuzz/RecordFuzzEntries.h"
#include "../../fuzz/RequestFuzzEntries.h"
#include "support/FuzzReplay.h"

namespace bueng {
namespace {

// Each test hands ReplayCorpus the name of one fuzz target's kept corpus together with the entry
// function that target runs. Every stored input therefore goes through the same decoding path it
// took under the fuzzer, and a crash or failed check shows up as an ordinary test failure.
TEST(RecordFuzzRegression, RedirectorRequests) {
  testing::ReplayCorpus("fuzz_redirectorrequest", fuzz::RedirectorRequestInput);
}

TEST(RecordFuzzRegression, RedirectorReplies) {
  testing::ReplayCorpus("fuzz_redirectorreply", fuzz::RedirectorReplyInput);
}

TEST(RecordFuzzRegression, KeyReplies) {
  testing::ReplayCorpus("fuzz_keyreply", fuzz::KeyReplyInput);
}

TEST(RecordFuzzRegression, KeyConfirmations) {
  testing::ReplayCorpus("fuzz_keyconfirm", fuzz::KeyConfirmInput);
}

TEST(RecordFuzzRegression, LoginRequests) {
  testing::ReplayCorpus("fuzz_loginrequest", fuzz::LoginRequestInput);
}

TEST(RecordFuzzRegression, RequestReplies) {
  testing::ReplayCorpus("fuzz_requestreply", fuzz::RequestReplyInput);
}

TEST(RecordFuzzRegression, RequestPayloads) {
  testing::ReplayCorpus("fuzz_requestpayload", fuzz::RequestPayloadInput);
}

}  // namespace
}  // namespace bueng
