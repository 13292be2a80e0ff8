// The payloads of the requests after login (check-in, transfers, server jobs, account requests):
// each through the encoder of one role and the decoder of the other, the fields at their offsets,
// and the refusals of peer bytes that are not a record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "comm/AccountRecords.h"
#include "comm/CheckInRecords.h"
#include "comm/JobRecords.h"
#include "comm/TransferRecords.h"

namespace bueng {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes `record`, checks the length, decodes the bytes and compares.
template <typename Record, typename Encode, typename Decode>
void RoundTrip(const Record& record, Encode encode, Decode decode, size_t length) {
  CallContext ctx;
  Bytes bytes;
  ASSERT_EQ(encode(ctx, record, bytes), 0u) << std::hex << ctx.GetCode();
  ASSERT_EQ(bytes.size(), length);
  Record back;
  ASSERT_EQ(decode(ctx, std::span<const uint8_t>(bytes), back), 0u) << std::hex << ctx.GetCode();
  EXPECT_EQ(back, record);
}

CheckInReply SampleCheckInReply() {
  CheckInReply rp;
  rp.upgradeMode = 3;
  rp.upgradeDirectory = std::string(259, 'd');  // its longest
  rp.upgradeProgram = "setup.exe";
  rp.upgradeBytes = 0x01020304;
  rp.upgradeFiles = {"a.dll", std::string(30, 'f'), "c.dat", "d.cfg"};
  rp.messageDirectory = "messages";
  rp.messageFile = std::string(64, 'm');
  rp.protectedLimitKb = 4096;
  rp.clientNameFirst = "First";
  rp.clientNameSecond = std::string(40, 's');
  rp.lastSetDescriptor = 0x01D9ABCDEF012345;
  rp.setNumber = 0x0A0B;
  rp.rolledSetDescriptor = 0x01D9000000000001;
  rp.newTokenFollows = true;
  for (size_t i = 0; i < rp.newToken.size(); ++i) rp.newToken[i] = static_cast<uint8_t>(0xA0 + i);
  rp.rulesWaiting = 1;
  rp.rulesBytes = 77;
  rp.setNameFollows = true;
  rp.setName = u"Σet " + std::u16string(43, u'n');  // 47 units
  rp.chunkCount = 12345;
  return rp;
}

// What the older 936-byte reply can carry: nothing past its end.
CheckInReply SampleOlderCheckInReply() {
  CheckInReply rp = SampleCheckInReply();
  rp.setName = u"ten units!";
  rp.chunkCount = 0;
  rp.olderFormat = true;
  return rp;
}

std::vector<ServerRule> SampleRules() {
  return {{1, 2, true, "/home/me/"},
          {0xFFFFFFFFFFFFFFFF, 0, false, "/home/me/*/*.iso"},
          {3, 4, true, ""}};
}

TEST(RequestRecords, EveryRecordCrossesToTheOtherRole) {
  const auto restoreJob = [](uint32_t type) {
    return std::make_pair(
        [type](CallContext& ctx, const RestoreJobRequest& r, Bytes& out) {
          return EncodeRestoreJobRequest(ctx, type, r, out);
        },
        [type](CallContext& ctx, std::span<const uint8_t> b, RestoreJobRequest& r) {
          return DecodeRestoreJobRequest(ctx, type, b, r);
        });
  };
  const auto [encodeStart, decodeStart] = restoreJob(wire::kRestoreStart);
  const auto [encodePoll, decodePoll] = restoreJob(wire::kRestorePoll);
  const auto [encodeNext, decodeNext] = restoreJob(wire::kNextRestorePackage);
  ValidatePollReply validated;
  validated.done = true;
  for (size_t i = 0; i < validated.digest.size(); ++i) validated.digest[i] = uint8_t(i * 7);
  ConfirmTokenRequest token;
  for (size_t i = 0; i < token.token.size(); ++i) token.token[i] = static_cast<uint8_t>(i + 1);

  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"check-in request",
       [] {
         RoundTrip(CheckInRequest{0x01D9ABCDEF012345}, &EncodeCheckInRequest, &DecodeCheckInRequest,
                   42);
       }},
      {"check-in reply",
       [] { RoundTrip(SampleCheckInReply(), &EncodeCheckInReply, &DecodeCheckInReply, 1034); }},
      {"check-in reply, older form",
       [] { RoundTrip(SampleOlderCheckInReply(), &EncodeCheckInReply, &DecodeCheckInReply, 936); }},
      {"upload file",
       [] {
         RoundTrip(UploadFileRequest{std::string(30, 'u'), kTransferEnciphered | kTransferResumed},
                   &EncodeUploadFileRequest, &DecodeUploadFileRequest, 65);
       }},
      {"download file",
       [] {
         RoundTrip(DownloadFileRequest{"", "restore.lst", 100000, kToTheEnd, kTransferEnciphered},
                   &EncodeDownloadFileRequest, &DecodeDownloadFileRequest, 333);
       }},
      {"download public file",
       [] {
         RoundTrip(DownloadFileRequest{std::string(259, 'p'), "upgrade.bin", 0, 4096, 0},
                   &EncodeDownloadFileRequest, &DecodeDownloadFileRequest, 333);
       }},
      {"upload chunk",
       [] {
         RoundTrip(UploadChunkRequest{7, 0x01D9ABCDEF012345, kTransferResumed, 0x01020304},
                   &EncodeUploadChunkRequest, &DecodeUploadChunkRequest, 46);
       }},
      {"download prepared",
       [] {
         RoundTrip(DownloadPreparedRequest{7, 0x01D9ABCDEF012345, 400000, kTransferEnciphered},
                   &EncodeDownloadPreparedRequest, &DecodeDownloadPreparedRequest, 50);
       }},
      {"position reply",
       [] {
         RoundTrip(PositionReply{0x0102030405060708}, &EncodePositionReply, &DecodePositionReply,
                   34);
       }},
      {"undiff",
       [] {
         RoundTrip(UndiffRequest{std::string(30, 'x')}, &EncodeUndiffRequest, &DecodeUndiffRequest,
                   35);
       }},
      {"restore start",
       [&] { RoundTrip(RestoreJobRequest{0x1122334455667788}, encodeStart, decodeStart, 12); }},
      {"restore poll", [&] { RoundTrip(RestoreJobRequest{42}, encodePoll, decodePoll, 12); }},
      {"next restore package",
       [&] { RoundTrip(RestoreJobRequest{43}, encodeNext, decodeNext, 12); }},
      {"restore poll reply",
       [] {
         RoundTrip(RestorePollReply{0xCAFE}, &EncodeRestorePollReply, &DecodeRestorePollReply, 10);
       }},
      {"validate chunk",
       [] {
         RoundTrip(ValidateRequest{0x01D9ABCDEF012345, 7, true, ChunkByte(0x01020304), ""},
                   &EncodeValidateRequest, &DecodeValidateRequest, 50);
       }},
      {"validate named file",
       [] {
         RoundTrip(ValidateRequest{0x01D9ABCDEF012345, 7, false, 0, std::string(30, 'v')},
                   &EncodeValidateRequest, &DecodeValidateRequest, 50);
       }},
      {"validate poll reply",
       [&] { RoundTrip(validated, &EncodeValidatePollReply, &DecodeValidatePollReply, 22); }},
      {"chunk committed",
       [] {
         RoundTrip(ChunkCommitRequest{0x01D9ABCDEF012345, 0x1FF, 0x300, 1ull << 40,
                                      std::string(259, 't')},
                   &EncodeChunkCommitRequest, &DecodeChunkCommitRequest, 290);
       }},
      {"restore package reply",
       [] {
         RoundTrip(RestorePackageReply{0x0200, 0x200008BC, std::string(499, 'w')},
                   &EncodeRestorePackageReply, &DecodeRestorePackageReply, 508);
       }},
      {"prepare",
       [] {
         RoundTrip(PrepareRequest{0x01D9ABCDEF012345, 9}, &EncodePrepareRequest,
                   &DecodePrepareRequest, 18);
       }},
      {"account usage",
       [] {
         RoundTrip(UsageRequest{std::string(259, 'a')}, &EncodeUsageRequest, &DecodeUsageRequest,
                   260);
       }},
      {"usage reply",
       [] {
         RoundTrip(UsageReply{1ull << 50, 12345}, &EncodeUsageReply, &DecodeUsageReply, 16);
       }},
      {"remove set",
       [] {
         RoundTrip(RemoveSetRequest{std::string(47, 'r')}, &EncodeRemoveSetRequest,
                   &DecodeRemoveSetRequest, 48);
       }},
      {"adjust quota",
       [] {
         RoundTrip(AdjustQuotaRequest{-5000000000, "Updated quota on server"},
                   &EncodeAdjustQuotaRequest, &DecodeAdjustQuotaRequest, 298);
       }},
      {"quota reply",
       [] {
         RoundTrip(QuotaReply{0xFFFFFFFF, 7}, &EncodeQuotaReply, &DecodeQuotaReply, 40);
       }},
      {"message received",
       [] {
         RoundTrip(MessageReceivedRequest{true, std::string(30, 'm')},
                   &EncodeMessageReceivedRequest, &DecodeMessageReceivedRequest, 62);
       }},
      {"confirm token",
       [&] { RoundTrip(token, &EncodeConfirmTokenRequest, &DecodeConfirmTokenRequest, 16); }},
      {"rules reply",
       [] { RoundTrip(SampleRules(), &EncodeRulesReply, &DecodeRulesReply, 4 + 3 * 18 + 9 + 16); }},
      {"no rules",
       [] { RoundTrip(std::vector<ServerRule>{}, &EncodeRulesReply, &DecodeRulesReply, 4); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    run();
  }
}

TEST(RequestRecords, RulesAppliedCarryTheTwoValuesOfEachRule) {
  CallContext ctx;
  Bytes b;
  ASSERT_EQ(EncodeRulesApplied(ctx, SampleRules(), b), 0u);
  ASSERT_EQ(b.size(), 3 * 16u);
  std::vector<ServerRule> back;
  ASSERT_EQ(DecodeRulesApplied(ctx, b, back), 0u);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].first, 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(back[2].second, 4u);
  EXPECT_TRUE(back[0].path.empty());
}

TEST(RequestRecords, JobReportReplyIsTheServersText) {
  CallContext ctx;
  std::string message;
  Bytes b(kJobReportReplyBytes, 0);
  b[0] = 'O', b[1] = 'K';
  b[5] = 'x';  // after the zero byte: not part of the text
  ASSERT_EQ(DecodeJobReportReply(ctx, b, message), 0u);
  EXPECT_EQ(message, "OK");
  std::fill(b.begin(), b.end(), 'f');  // a text may fill the reply
  ASSERT_EQ(DecodeJobReportReply(ctx, b, message), 0u);
  EXPECT_EQ(message, std::string(1024, 'f'));
  b.pop_back();
  EXPECT_EQ(DecodeJobReportReply(ctx, b, message), code::kFrameBadLength);
  EXPECT_TRUE(message.empty());
}

}  // namespace
}  // namespace bueng
