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
  // One context serves both calls, and a nonzero return leaves its code in ctx, printed in hex.
  // The size check pins each record's fixed wire length, so a field that grows or shrinks fails
  // here before the decode runs.
  CallContext ctx;
  Bytes bytes;
  ASSERT_EQ(encode(ctx, record, bytes), 0u) << std::hex << ctx.GetCode();
  ASSERT_EQ(bytes.size(), length);
  Record back;
  ASSERT_EQ(decode(ctx, std::span<const uint8_t>(bytes), back), 0u) << std::hex << ctx.GetCode();
  EXPECT_EQ(back, record);
}

// Each text is set at or near its field's limit so that the round trip and the offset test reach
// the field ends. The 259-character directory leaves one byte for its zero in a 260-byte field,
// the 30-character file name fills a 31-byte slot, and the 47-unit set name plus its zero unit
// fills 96 bytes.
CheckInReply SampleCheckInReply() {
  CheckInReply rp;
  rp.upgradeMode = 3;
  rp.upgradeDirectory = std::string(259, 'd');  // its longest
  rp.upgradeProgram = "setup.exe";
  rp.upgradeBytes = 0x01020304;
  // Four names, the most the reply takes: the encoder refuses a fifth.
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
  // The set name drops to 10 units so that it and its zero unit fit the 22 bytes the older form
  // keeps from 914 on. chunkCount, which sits at 1010, goes to 0.
  CheckInReply rp = SampleCheckInReply();
  rp.setName = u"ten units!";
  rp.chunkCount = 0;
  rp.olderFormat = true;
  return rp;
}

// Each rule is written as 17 fixed bytes (two 64-bit values and a flag), then its path and a zero
// byte. These three rules take 3 * 18 bytes plus the path lengths 9 and 16, after the 4-byte
// count. The first value tests the full 64-bit range, and the third rule's empty path tests a lone
// zero byte.
std::vector<ServerRule> SampleRules() {
  return {{1, 2, true, "/home/me/"},
          {0xFFFFFFFFFFFFFFFF, 0, false, "/home/me/*/*.iso"},
          {3, 4, true, ""}};
}

TEST(RequestRecords, EveryRecordCrossesToTheOtherRole) {
  // The restore job encoder and decoder also take a message type. Binding it here gives the
  // three-argument form that RoundTrip calls.
  const auto restoreJob = [](uint32_t type) {
    return std::make_pair(
        [type](CallContext& ctx, const RestoreJobRequest& r, Bytes& out) {
          return EncodeRestoreJobRequest(ctx, type, r, out);
        },
        [type](CallContext& ctx, std::span<const uint8_t> b, RestoreJobRequest& r) {
          return DecodeRestoreJobRequest(ctx, type, b, r);
        });
  };
  // The three restore job types share one record and differ only in the four bytes that open it.
  const auto start = restoreJob(wire::kRestoreStart);
  const auto poll = restoreJob(wire::kRestorePoll);
  const auto next = restoreJob(wire::kNextRestorePackage);
  ValidatePollReply validated;
  validated.done = true;
  for (size_t i = 0; i < validated.digest.size(); ++i) validated.digest[i] = uint8_t(i * 7);
  ConfirmTokenRequest token;
  for (size_t i = 0; i < token.token.size(); ++i) token.token[i] = static_cast<uint8_t>(i + 1);

  // Each case runs one round trip, and its name goes through SCOPED_TRACE so a failure says which
  // record broke.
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
         // An empty directory and a full 259-character one both give 333 bytes, because every
         // field has a fixed size.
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
       [&] { RoundTrip(RestoreJobRequest{0x1122334455667788}, start.first, start.second, 12); }},
      {"restore poll", [&] { RoundTrip(RestoreJobRequest{42}, poll.first, poll.second, 12); }},
      {"next restore package",
       [&] { RoundTrip(RestoreJobRequest{43}, next.first, next.second, 12); }},
      {"restore poll reply",
       [] {
         RoundTrip(RestorePollReply{0xCAFE}, &EncodeRestorePollReply, &DecodeRestorePollReply, 10);
       }},
      {"validate chunk",
       [] {
         // A chunk validation carries a chunk byte and no name, and a file validation carries a
         // name and chunk byte 0. Both are 50 bytes.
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
         // 290 bytes, of which the text field is the last 260, starting at 30. Its 259 't's leave
         // room for the zero byte.
         RoundTrip(ChunkCommitRequest{0x01D9ABCDEF012345, 0x1FF, 0x300, 1ull << 40,
                                      std::string(259, 't')},
                   &EncodeChunkCommitRequest, &DecodeChunkCommitRequest, 290);
       }},
      {"restore package reply",
       [] {
         // 499 characters is the longest message: the 500-byte field from 8 needs a zero byte, and
         // 8 + 500 = 508.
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
         // A value below -2^32 shows that the amount is a signed 64-bit field.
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

// The applied form keeps only each rule's two 64-bit values, 16 bytes apiece, so the path does not
// come back and reads empty.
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
  // The decoder wants exactly kJobReportReplyBytes, which is 1024 as the filled case shows. The
  // message is the text up to the first zero byte.
  Bytes b(kJobReportReplyBytes, 0);
  b[0] = 'O', b[1] = 'K';
  b[5] = 'x';  // after the zero byte: outside the text
  ASSERT_EQ(DecodeJobReportReply(ctx, b, message), 0u);
  EXPECT_EQ(message, "OK");
  std::fill(b.begin(), b.end(), 'f');  // a text may fill the reply
  ASSERT_EQ(DecodeJobReportReply(ctx, b, message), 0u);
  EXPECT_EQ(message, std::string(1024, 'f'));
  // One byte short is refused, and message is left empty rather than keeping the previous decode's
  // text.
  b.pop_back();
  EXPECT_EQ(DecodeJobReportReply(ctx, b, message), code::kFrameBadLength);
  EXPECT_TRUE(message.empty());
}

// Encodes with the encoder of one role (the encoding must succeed).
template <typename Record, typename Encoder>
Bytes Encode(Encoder encode, const Record& record) {
  CallContext ctx;
  Bytes b;
  EXPECT_EQ(encode(ctx, record, b), 0u);
  return b;
}

// Runs a decoder on bytes and gives its code.
template <typename Record, typename Decode>
std::function<uint32_t(const Bytes&)> Decoder(Decode decode) {
  // Wraps a decoder so that each case runs as a function of its bytes alone, with a fresh context
  // and a fresh record on every call.
  return [decode](const Bytes& b) {
    CallContext ctx;
    Record r;
    return decode(ctx, std::span<const uint8_t>(b), r);
  };
}

// These helpers take the bytes by value, so each case alters its own copy and the shared encodings
// stay intact for the other cases.
template <typename F>
Bytes Changed(Bytes b, F change) {
  change(b);
  return b;
}

Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes Longer(Bytes b) {
  b.push_back(0);
  return b;
}

// Fills `n` bytes from `at` with a non-zero byte: a text field loses its end.
Bytes Filled(Bytes b, size_t at, size_t n) {
  std::fill(b.begin() + at, b.begin() + at + n, 'z');
  return b;
}

TEST(RequestRecords, FieldsSitAtTheirOffsets) {
  CallContext ctx;
  Bytes b;

  // The check-in request opens with AB DF 00 01, followed by the descriptor little-endian from 4.
  ASSERT_EQ(EncodeCheckInRequest(ctx, CheckInRequest{0x0102030405060708}, b), 0u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 12),
            (Bytes{0xAB, 0xDF, 0x00, 0x01, 8, 7, 6, 5, 4, 3, 2, 1}));

  ASSERT_EQ(EncodeCheckInReply(ctx, SampleCheckInReply(), b), 0u);
  ByteReader r(b);
  // Check-in reply layout: the mode byte sits at 4, the upgrade directory takes 260 bytes from 5
  // (its 259 'd's end at 263 and its zero is at 264), and the upgrade program takes 31 bytes from
  // 265.
  EXPECT_EQ(b[4], 3);
  EXPECT_EQ(b[5], 'd');
  EXPECT_EQ(b[263], 'd');
  EXPECT_EQ(b[264], 0);  // the directory's zero byte
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[265])), "setup.exe");
  // A 16-bit file count at 296 and the 32-bit upgrade size at 298, both little-endian, followed by
  // four 31-byte file slots from 302. The second slot starts at 333 and the fourth at 302 + 3 * 31
  // = 395.
  EXPECT_EQ(r.U16At(296), 4);
  EXPECT_EQ(r.U32At(298), 0x01020304u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[302])), "a.dll");
  EXPECT_EQ(b[333], 'f');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[302 + 3 * 31])), "d.cfg");
  // The message directory takes 260 bytes from 456 and the message file 65 bytes from 716. The
  // 32-bit limit is at 781, and the two 41-byte client names start at 785 and 826.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[456])), "messages");
  EXPECT_EQ(b[716], 'm');
  EXPECT_EQ(r.U32At(781), 4096u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[785])), "First");
  EXPECT_EQ(b[826], 's');
  // The set descriptor is at 867, the set number at 875 and the rolled descriptor at 879. The
  // token flag is at 887 and the 16 token bytes run from 888.
  EXPECT_EQ(r.U64At(867), 0x01D9ABCDEF012345u);
  EXPECT_EQ(r.U16At(875), 0x0A0B);
  EXPECT_EQ(r.U64At(879), 0x01D9000000000001u);
  EXPECT_EQ(b[887], 1);
  EXPECT_EQ(b[888], 0xA0);
  // Rules waiting and rules bytes are at 904 and 908 and the set-name flag at 912. The set name
  // follows as UTF-16 from 914: 47 units and a zero unit fill 96 bytes up to 1010, where the chunk
  // count sits.
  EXPECT_EQ(r.U32At(904), 1u);
  EXPECT_EQ(r.U32At(908), 77u);
  EXPECT_EQ(r.U16At(912), 1);
  EXPECT_EQ(r.U16At(914), u'Σ');
  EXPECT_EQ(r.U16At(914 + 2 * 47), 0);  // the set name's zero unit
  EXPECT_EQ(r.U32At(1010), 12345u);

  // Download request: the directory takes 260 bytes from 0 and the name 31 bytes from 260. The
  // start is at 291, the length at 299 and the flags at 307.
  ASSERT_EQ(EncodeDownloadFileRequest(ctx, {"pub", "n", 5, kToTheEnd, 1}, b), 0u);
  ByteReader d(b);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[0])), "pub");
  EXPECT_EQ(b[260], 'n');
  EXPECT_EQ(d.U64At(291), 5u);
  EXPECT_EQ(d.U64At(299), kToTheEnd);
  EXPECT_EQ(d.U32At(307), 1u);

  // Upload chunk: a 16-bit number, mark byte 1 at 2, the descriptor from 3 and a zero at 11, then
  // 32-bit flags from 12 and the 32-bit size from 16.
  ASSERT_EQ(EncodeUploadChunkRequest(ctx, {0x0102, 0x1112131415161718, 3, 0x21222324}, b), 0u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 20),
            (Bytes{2,    1, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12,
                   0x11, 0, 3, 0,    0,    0,    0x24, 0x23, 0x22, 0x21}));

  // Prepared download: laid out like the upload chunk but with mark byte 0 at 2. The 0x3132 value
  // takes 8 bytes from 12, the flags sit at 20, and a 1 sits at 24.
  ASSERT_EQ(EncodeDownloadPreparedRequest(ctx, {0x0102, 0x1112131415161718, 0x3132, 1}, b), 0u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 28),
            (Bytes{2, 1, 0, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0, 0x32, 0x31,
                   0, 0, 0, 0,    0,    0,    1,    0,    0,    0,    1,    0, 0,    0}));

  // A chunk is told by its byte; a named file by its name at 19 with 14 and 18 zero.
  ASSERT_EQ(EncodeValidateRequest(ctx, {0x1112131415161718, 0x0102, true, 0x37, ""}, b), 0u);
  // AA AA 01 02 opens the record. The descriptor runs from 4, the 16-bit number is at 12, the
  // chunk flag at 14 and the chunk byte at 18, with the name, here empty, from 19.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 20),
            (Bytes{0xAA, 0xAA, 0x01, 0x02, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13,
                   0x12, 0x11, 2,    1,    1,    0,    0,    0,    0x37, 0}));
  // ChunkByte turns a chunk number into the single byte stored at 18: 0x01020304 gives 0x07, and
  // 200 stays 200.
  EXPECT_EQ(ChunkByte(0x01020304), 0x07);
  EXPECT_EQ(ChunkByte(200), 200);
  ASSERT_EQ(EncodeValidateRequest(ctx, {1, 2, false, 0, "cat.vdb"}, b), 0u);
  EXPECT_EQ(Bytes(b.begin() + 14, b.begin() + 19), Bytes(5, 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[19])), "cat.vdb");

  // Commit: CC CC 00 02 opens the record and the descriptor runs from 4. Two check bytes sit at 12
  // and 13, the 32-bit values 0x1FF and 0x300 at 14 and 18, the 64-bit value at 22, and the text
  // from 30. The check bytes here are 0xFF and 0x00, one taken from each of the two 32-bit values.
  ASSERT_EQ(EncodeChunkCommitRequest(ctx, {0x1112131415161718, 0x1FF, 0x300, 0x4142, "q"}, b), 0u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 31),
            (Bytes{0xCC, 0xCC, 0x00, 0x02, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12,
                   0x11, 0xFF, 0x00, 0xFF, 0x01, 0,    0,    0x00, 0x03, 0,    0,
                   0x42, 0x41, 0,    0,    0,    0,    0,    0,    'q'}));

  // The message type picks the record's first four bytes: BE ED 00 02 for a start and DA DA 01 02
  // for the next package, each followed by the 8-byte job value.
  ASSERT_EQ(EncodeRestoreJobRequest(ctx, wire::kRestoreStart, {0x1112131415161718}, b), 0u);
  EXPECT_EQ(b, (Bytes{0xBE, 0xED, 0x00, 0x02, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}));
  ASSERT_EQ(EncodeRestoreJobRequest(ctx, wire::kNextRestorePackage, {1}, b), 0u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), (Bytes{0xDA, 0xDA, 0x01, 0x02, 1}));
  ASSERT_EQ(EncodeUndiffRequest(ctx, {"d"}, b), 0u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0xBE, 0xEE, 0x00, 0x02, 'd', 0}));
  // Prepare: AB DA 00 01, the descriptor, the 16-bit value at 12, and four zero bytes up to 18.
  ASSERT_EQ(EncodePrepareRequest(ctx, {0x1112131415161718, 0x0102}, b), 0u);
  EXPECT_EQ(b, (Bytes{0xAB, 0xDA, 0x00, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 2, 1,
                      0, 0, 0, 0}));

  // -2 as 64-bit little-endian two's complement is FE followed by seven FF, and the text starts at
  // 8.
  ASSERT_EQ(EncodeAdjustQuotaRequest(ctx, {-2, "t"}, b), 0u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 9),
            (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 't'}));
  // A one-byte flag, then the name from 1.
  ASSERT_EQ(EncodeMessageReceivedRequest(ctx, {true, "msg"}, b), 0u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), (Bytes{1, 'm', 's', 'g', 0}));
  // The quota request carries no values: it is 36 zero bytes.
  ASSERT_EQ(EncodeQuotaRequest(ctx, b), 0u);
  EXPECT_EQ(b, Bytes(36, 0));
  // One rule traced: count 1, then 0x0102 in 8 bytes, 3 in 8 bytes, flag 1, and '/a' with its zero
  // byte.
  ASSERT_EQ(EncodeRulesReply(ctx, {{0x0102, 3, true, "/a"}}, b), 0u);
  EXPECT_EQ(b, (Bytes{1, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, '/', 'a', 0}));
}

TEST(RequestRecords, RepliesAreReadFromTheirOffsets) {
  // Hand-built replies, as a server lays them out.
  CallContext ctx;
  // Restore poll reply: the packages still to come are a 32-bit value from 6, so 05 at 6 and 01 at
  // 9 read as 0x01000005.
  Bytes b(10, 0);
  b[6] = 5, b[9] = 1;
  RestorePollReply poll;
  ASSERT_EQ(DecodeRestorePollReply(ctx, b, poll), 0u);
  EXPECT_EQ(poll.packagesToCome, 0x01000005u);

  b.assign(22, 0);
  // AB AA is the mark and 00 01 is the version 0x0100. The 1 at 4 sets done, and the 16-byte
  // digest runs from 6 to 21.
  b[0] = 0xAB, b[1] = 0xAA, b[2] = 0x00, b[3] = 0x01, b[4] = 1, b[6] = 0x5A, b[21] = 0xA5;
  ValidatePollReply validated;
  ASSERT_EQ(DecodeValidatePollReply(ctx, b, validated), 0u);
  EXPECT_EQ(validated.version, 0x0100);
  EXPECT_TRUE(validated.done);
  EXPECT_EQ(validated.digest.front(), 0x5A);
  EXPECT_EQ(validated.digest.back(), 0xA5);

  b.assign(508, 0);
  // The DB DA mark is followed by version 0x0200 from 2. The status bytes BC 08 00 20 from 4 read
  // as 0x200008BC, and the message starts at 8.
  b[0] = 0xDB, b[1] = 0xDA, b[3] = 0x02, b[4] = 0xBC, b[5] = 0x08, b[7] = 0x20, b[8] = 'w';
  RestorePackageReply package;
  ASSERT_EQ(DecodeRestorePackageReply(ctx, b, package), 0u);
  EXPECT_EQ(package.version, 0x0200);
  EXPECT_EQ(package.status, 0x200008BCu);
  EXPECT_EQ(package.message, "w");

  b.assign(40, 0);
  b[4] = 1, b[8] = 2, b[0] = b[12] = b[39] = 0xEE;  // around the values: not read
  QuotaReply quota;
  ASSERT_EQ(DecodeQuotaReply(ctx, b, quota), 0u);
  EXPECT_EQ(quota, (QuotaReply{1, 2}));

  b.assign(16, 0);
  // Two 64-bit little-endian values, at 0 and 8. The 1 at byte 0 gives 1, and the 2 at byte 15,
  // the top byte of the second value, gives 0x0200000000000000.
  b[0] = 1, b[15] = 2;
  UsageReply usage;
  ASSERT_EQ(DecodeUsageReply(ctx, b, usage), 0u);
  EXPECT_EQ(usage, (UsageReply{1, 0x0200000000000000}));

  b.assign(34, 0xEE);
  // Only the 64-bit position at 0..7 is read: 0x10, six 0xEE bytes and a zero top byte. The 0xEE
  // bytes from 8 on are ignored.
  b[0] = 0x10, b[7] = 0;
  PositionReply position;
  ASSERT_EQ(DecodePositionReply(ctx, b, position), 0u);
  EXPECT_EQ(position.position, 0x00EEEEEEEEEEEE10u);
}

TEST(RequestRecords, OlderCheckInReplyReadsWhatItLacksAsZero) {
  // A full reply cut to the older length: the chunk count is gone, the set name keeps the units
  // that fit (11 of them, without a zero unit: the missing bytes supply it).
  Bytes b = Encode(&EncodeCheckInReply, SampleCheckInReply());
  // 936 = 914 + 22, so the cut keeps 11 of the set name's 47 units and drops everything from 936
  // on, including the chunk count at 1010.
  b.resize(936);
  CallContext ctx;
  CheckInReply got;
  ASSERT_EQ(DecodeCheckInReply(ctx, b, got), 0u);
  CheckInReply expected = SampleCheckInReply();
  expected.olderFormat = true;
  expected.chunkCount = 0;
  expected.setName = expected.setName.substr(0, 11);
  EXPECT_EQ(got, expected);

  // The older form cannot carry what lies past its end.
  CheckInReply tooMuch = SampleOlderCheckInReply();
  // A nonzero chunk count with olderFormat set has nowhere to go and is refused.
  tooMuch.chunkCount = 1;
  EXPECT_EQ(EncodeCheckInReply(ctx, tooMuch, b), code::kInvalidArgument);
  tooMuch = SampleOlderCheckInReply();
  // Twelve units need 24 bytes, more than the 22 the older form has from 914.
  tooMuch.setName = std::u16string(12, u'n');
  EXPECT_EQ(EncodeCheckInReply(ctx, tooMuch, b), code::kInvalidArgument);
}

TEST(RequestRecords, PeerBytesThatAreNoRecordAreRefused) {
  // Each record is encoded once by its own encoder. Every case below starts from one of these
  // encodings, and the helpers change a copy of it.
  const Bytes checkInRq = Encode(&EncodeCheckInRequest, CheckInRequest{1});
  const Bytes checkIn = Encode(&EncodeCheckInReply, SampleCheckInReply());
  const Bytes older = Encode(&EncodeCheckInReply, SampleOlderCheckInReply());
  const Bytes upload = Encode(&EncodeUploadFileRequest, UploadFileRequest{"log.txt", 0});
  const Bytes download = Encode(&EncodeDownloadFileRequest, DownloadFileRequest{"pub", "f"});
  const Bytes chunk = Encode(&EncodeUploadChunkRequest, UploadChunkRequest{1, 2, 0, 3});
  const Bytes prepared = Encode(&EncodeDownloadPreparedRequest, DownloadPreparedRequest{1, 2});
  const Bytes position = Encode(&EncodePositionReply, PositionReply{5});
  const Bytes undiff = Encode(&EncodeUndiffRequest, UndiffRequest{"diff"});
  const Bytes pollRq =
      Encode([](CallContext& c, const RestoreJobRequest& r,
                Bytes& o) { return EncodeRestoreJobRequest(c, wire::kRestorePoll, r, o); },
             RestoreJobRequest{1});
  const Bytes nextRq =
      Encode([](CallContext& c, const RestoreJobRequest& r,
                Bytes& o) { return EncodeRestoreJobRequest(c, wire::kNextRestorePackage, r, o); },
             RestoreJobRequest{1});
  const Bytes restorePoll = Encode(&EncodeRestorePollReply, RestorePollReply{1});
  const Bytes validateChunk = Encode(&EncodeValidateRequest, ValidateRequest{1, 2, true, 3, ""});
  const Bytes validateFile = Encode(&EncodeValidateRequest, ValidateRequest{1, 2, false, 0, "f"});
  const Bytes validated = Encode(&EncodeValidatePollReply, ValidatePollReply{});
  const Bytes commit = Encode(&EncodeChunkCommitRequest, ChunkCommitRequest{1, 2, 3, 4, "t"});
  const Bytes package = Encode(&EncodeRestorePackageReply, RestorePackageReply{});
  const Bytes prepare = Encode(&EncodePrepareRequest, PrepareRequest{1, 2});
  const Bytes usageRq = Encode(&EncodeUsageRequest, UsageRequest{"me"});
  const Bytes usage = Encode(&EncodeUsageReply, UsageReply{});
  const Bytes removeSet = Encode(&EncodeRemoveSetRequest, RemoveSetRequest{"set"});
  const Bytes adjust = Encode(&EncodeAdjustQuotaRequest, AdjustQuotaRequest{1, "t"});
  const Bytes quota = Encode(&EncodeQuotaReply, QuotaReply{});
  const Bytes message = Encode(&EncodeMessageReceivedRequest, MessageReceivedRequest{false, "m"});
  const Bytes token = Encode(&EncodeConfirmTokenRequest, ConfirmTokenRequest{});
  const Bytes rules = Encode(&EncodeRulesReply, SampleRules());

  const auto checkInRequest = Decoder<CheckInRequest>(&DecodeCheckInRequest);
  const auto checkInReply = Decoder<CheckInReply>(&DecodeCheckInReply);
  const auto uploadRequest = Decoder<UploadFileRequest>(&DecodeUploadFileRequest);
  const auto downloadRequest = Decoder<DownloadFileRequest>(&DecodeDownloadFileRequest);
  const auto chunkRequest = Decoder<UploadChunkRequest>(&DecodeUploadChunkRequest);
  const auto preparedRequest = Decoder<DownloadPreparedRequest>(&DecodeDownloadPreparedRequest);
  const auto positionReply = Decoder<PositionReply>(&DecodePositionReply);
  const auto undiffRequest = Decoder<UndiffRequest>(&DecodeUndiffRequest);
  // The restore job decoder also needs the message type, so it gets its own wrapper instead of
  // going through Decoder.
  const auto restoreJob = [](uint32_t type) {
    return [type](const Bytes& b) {
      CallContext ctx;
      RestoreJobRequest r;
      return DecodeRestoreJobRequest(ctx, type, b, r);
    };
  };
  const auto restorePollReply = Decoder<RestorePollReply>(&DecodeRestorePollReply);
  const auto validateRequest = Decoder<ValidateRequest>(&DecodeValidateRequest);
  const auto validateReply = Decoder<ValidatePollReply>(&DecodeValidatePollReply);
  const auto commitRequest = Decoder<ChunkCommitRequest>(&DecodeChunkCommitRequest);
  const auto packageReply = Decoder<RestorePackageReply>(&DecodeRestorePackageReply);
  const auto prepareRequest = Decoder<PrepareRequest>(&DecodePrepareRequest);
  const auto usageRequest = Decoder<UsageRequest>(&DecodeUsageRequest);
  const auto usageReply = Decoder<UsageReply>(&DecodeUsageReply);
  const auto removeSetRequest = Decoder<RemoveSetRequest>(&DecodeRemoveSetRequest);
  const auto adjustRequest = Decoder<AdjustQuotaRequest>(&DecodeAdjustQuotaRequest);
  const auto quotaReply = Decoder<QuotaReply>(&DecodeQuotaReply);
  const auto messageRequest = Decoder<MessageReceivedRequest>(&DecodeMessageReceivedRequest);
  const auto tokenRequest = Decoder<ConfirmTokenRequest>(&DecodeConfirmTokenRequest);
  const auto rulesReply = Decoder<std::vector<ServerRule>>(&DecodeRulesReply);
  const auto rulesApplied = Decoder<std::vector<ServerRule>>(&DecodeRulesApplied);
  // Writes a 16-bit value little-endian at position at, the byte order used by every mark and
  // version in these records.
  const auto setU16 = [](size_t at, uint16_t v) {
    return [at, v](Bytes& b) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
  };

  // Request decoders refuse with kBadRequest and reply decoders with kFrameBadLength. The undiff
  // request, and the mark and version of the validate and package replies, give kBadJobRecord
  // instead.
  const uint32_t kRequest = code::kBadRequest;
  const uint32_t kReply = code::kFrameBadLength;
  const uint32_t kJob = code::kBadJobRecord;
  struct Case {
    const char* name;
    std::function<uint32_t(const Bytes&)> decode;
    Bytes bytes;
    uint32_t code;
  };
  // Most cases alter one field of a good encoding. Three expect 0: the older reply's set name may
  // fill all 22 of its bytes without a zero unit, a chunk validation ignores the name bytes after
  // its chunk byte, and a validate reply with a version below 0x0100 is still read. The check-in
  // reply is accepted only at 936 or 1034 bytes, so 1000 is refused.
  const Case cases[] = {
      {"check-in request length", checkInRequest, Longer(checkInRq), kRequest},
      {"check-in request mark", checkInRequest, Changed(checkInRq, [](Bytes& b) { b[3] = 2; }),
       kRequest},
      {"check-in reply between the two lengths", checkInReply, Cut(checkIn, 1000), kReply},
      {"check-in reply longer", checkInReply, Longer(checkIn), kReply},
      {"upgrade directory without end", checkInReply, Filled(checkIn, 5, 260), kReply},
      {"upgrade program without end", checkInReply, Filled(checkIn, 265, 31), kReply},
      {"upgrade file without end", checkInReply, Filled(checkIn, 302 + 3 * 31, 31), kReply},
      {"five upgrade files", checkInReply, Changed(checkIn, setU16(296, 5)), kReply},
      {"upgrade file count of 0xFFFF", checkInReply, Changed(checkIn, setU16(296, 0xFFFF)), kReply},
      {"message directory without end", checkInReply, Filled(checkIn, 456, 260), kReply},
      {"message file without end", checkInReply, Filled(checkIn, 716, 65), kReply},
      {"first client name without end", checkInReply, Filled(checkIn, 785, 41), kReply},
      {"second client name without end", checkInReply, Filled(checkIn, 826, 41), kReply},
      {"set name without end", checkInReply, Filled(checkIn, 914, 96), kReply},
      {"older reply, directory without end", checkInReply, Filled(older, 5, 260), kReply},
      {"older reply, set name filling its bytes", checkInReply, Filled(older, 914, 22), 0},
      {"upload file length", uploadRequest, Cut(upload, 64), kRequest},
      {"upload file name without end", uploadRequest, Filled(upload, 0, 31), kRequest},
      {"download length", downloadRequest, Longer(download), kRequest},
      {"download directory without end", downloadRequest, Filled(download, 0, 260), kRequest},
      {"download name without end", downloadRequest, Filled(download, 260, 31), kRequest},
      {"upload chunk length", chunkRequest, Cut(chunk, 45), kRequest},
      {"upload chunk mark", chunkRequest, Changed(chunk, [](Bytes& b) { b[2] = 0; }), kRequest},
      {"prepared download length", preparedRequest, Cut(prepared, 49), kRequest},
      {"prepared download mark", preparedRequest, Changed(prepared, [](Bytes& b) { b[2] = 1; }),
       kRequest},
      {"prepared download value", preparedRequest, Changed(prepared, [](Bytes& b) { b[24] = 2; }),
       kRequest},
      {"position reply length", positionReply, Cut(position, 8), kReply},
      {"undiff length", undiffRequest, Cut(undiff, 34), kJob},
      {"undiff mark", undiffRequest, Changed(undiff, setU16(0, 0xEEBF)), kJob},
      {"undiff version", undiffRequest, Changed(undiff, setU16(2, 0x0201)), kJob},
      {"undiff name without end", undiffRequest, Filled(undiff, 4, 31), kJob},
      {"restore poll length", restoreJob(wire::kRestorePoll), Longer(pollRq), kRequest},
      {"restore poll version", restoreJob(wire::kRestorePoll), Changed(pollRq, setU16(2, 0x0100)),
       kRequest},
      {"restore poll read as a package request", restoreJob(wire::kNextRestorePackage), pollRq,
       kRequest},
      {"package request read as a restore poll", restoreJob(wire::kRestorePoll), nextRq, kRequest},
      {"restore job of another type", restoreJob(wire::kValidateStart), pollRq, kRequest},
      {"restore poll reply length", restorePollReply, Cut(restorePoll, 9), kReply},
      {"validate length", validateRequest, Cut(validateChunk, 49), kRequest},
      {"validate mark", validateRequest, Changed(validateChunk, setU16(0, 0xAAAB)), kRequest},
      {"validate version", validateRequest, Changed(validateChunk, setU16(2, 0x0200)), kRequest},
      {"validate neither chunk nor file", validateRequest,
       Changed(validateChunk, [](Bytes& b) { b[14] = 2; }), kRequest},
      {"validate file with a chunk byte", validateRequest,
       Changed(validateFile, [](Bytes& b) { b[18] = 1; }), kRequest},
      {"validate file name without end", validateRequest, Filled(validateFile, 19, 31), kRequest},
      {"validate chunk with bytes after its byte", validateRequest, Filled(validateChunk, 19, 31),
       0},
      {"validate reply length", validateReply, Longer(validated), kReply},
      {"validate reply mark", validateReply, Changed(validated, setU16(0, 0xAAAA)), kJob},
      {"validate reply version above 0x0100", validateReply, Changed(validated, setU16(2, 0x0101)),
       kJob},
      {"validate reply of an older version", validateReply, Changed(validated, setU16(2, 0x00FF)),
       0},
      {"commit length", commitRequest, Cut(commit, 289), kRequest},
      {"commit mark", commitRequest, Changed(commit, [](Bytes& b) { b[0] = 0xCD; }), kRequest},
      {"commit chunk byte disagrees", commitRequest, Changed(commit, [](Bytes& b) { b[12] = 9; }),
       kRequest},
      {"commit total byte disagrees", commitRequest, Changed(commit, [](Bytes& b) { b[13] = 9; }),
       kRequest},
      {"commit text without end", commitRequest, Filled(commit, 30, 260), kRequest},
      {"package reply length", packageReply, Cut(package, 507), kReply},
      {"package reply mark", packageReply, Changed(package, setU16(0, 0xDADA)), kJob},
      {"package reply version 0x0201", packageReply, Changed(package, setU16(2, 0x0201)), kJob},
      {"package reply message without end", packageReply, Filled(package, 8, 500), kReply},
      {"prepare length", prepareRequest, Longer(prepare), kRequest},
      {"prepare mark", prepareRequest, Changed(prepare, setU16(0, 0xDAAA)), kRequest},
      {"prepare value", prepareRequest, Changed(prepare, [](Bytes& b) { b[17] = 1; }), kRequest},
      {"usage length", usageRequest, Cut(usageRq, 259), kRequest},
      {"usage name without end", usageRequest, Filled(usageRq, 0, 260), kRequest},
      {"usage reply length", usageReply, Longer(usage), kReply},
      {"remove set length", removeSetRequest, Longer(removeSet), kRequest},
      {"remove set name without end", removeSetRequest, Filled(removeSet, 0, 48), kRequest},
      {"adjust quota length", adjustRequest, Cut(adjust, 297), kRequest},
      {"adjust quota text without end", adjustRequest, Filled(adjust, 8, 260), kRequest},
      {"quota reply length", quotaReply, Cut(quota, 12), kReply},
      {"message length", messageRequest, Cut(message, 61), kRequest},
      {"message name without end", messageRequest, Filled(message, 1, 31), kRequest},
      {"token length", tokenRequest, Longer(token), kRequest},
      {"rules reply without its count", rulesReply, Cut(rules, 3), kReply},
      {"rules count beyond the bytes", rulesReply, Changed(rules, [](Bytes& b) { b[0] = 4; }),
       kReply},
      {"rules count of 2^32-1", rulesReply,
       Changed(rules, [](Bytes& b) { std::fill(b.begin(), b.begin() + 4, 0xFF); }), kReply},
      {"rules with bytes after the last", rulesReply, Longer(rules), kReply},
      {"rules count short of the rules", rulesReply, Changed(rules, [](Bytes& b) { b[0] = 2; }),
       kReply},
      {"last rule path without its zero byte", rulesReply, Cut(rules, rules.size() - 1), kReply},
      {"rules applied, half a rule", rulesApplied, Bytes(17, 0), kRequest},
  };
  // Each decoder runs on its case's bytes with a fresh context. For the rules reply the count must
  // match the rules present: 2 of 3 leaves bytes over, 4 or 2^32-1 runs past the end, and a last
  // path cut before its zero byte has no end.
  for (const Case& c : cases) EXPECT_EQ(c.decode(c.bytes), c.code) << c.name;
}

TEST(RequestRecords, EncodersKeepTextsInsideTheirFields) {
  CallContext ctx;
  Bytes b;
  // refused holds only when the encoder returns kInvalidArgument and leaves b empty. It then
  // refills b, so each later refusal must clear the output itself.
  const auto refused = [&](uint32_t result) {
    const bool ok = result == code::kInvalidArgument && b.empty();
    b = {1};  // the next encoder must clear it again
    return ok;
  };
  CheckInReply reply = SampleCheckInReply();
  reply.upgradeFiles.push_back("e");  // a fifth name has no room
  EXPECT_TRUE(refused(EncodeCheckInReply(ctx, reply, b)));
  reply = SampleCheckInReply();
  // Each case breaks one limit by one. A 260-character directory leaves no room for the zero byte
  // of its 260-byte field, a 31-character file name fills its whole 31-byte slot, and a 48-unit
  // set name needs 98 bytes where 96 are available.
  reply.upgradeDirectory += 'd';
  EXPECT_TRUE(refused(EncodeCheckInReply(ctx, reply, b)));
  reply = SampleCheckInReply();
  reply.upgradeFiles[0] = std::string(31, 'f');
  EXPECT_TRUE(refused(EncodeCheckInReply(ctx, reply, b)));
  reply = SampleCheckInReply();
  reply.setName += u'n';
  EXPECT_TRUE(refused(EncodeCheckInReply(ctx, reply, b)));
  // The same rule holds for the other text fields: 31 characters in a 31-byte field, 260 in a
  // 260-byte field, and 48 in the remove-set field.
  EXPECT_TRUE(refused(EncodeUploadFileRequest(ctx, {std::string(31, 'u'), 0}, b)));
  EXPECT_TRUE(refused(EncodeDownloadFileRequest(ctx, {std::string(260, 'd'), "f"}, b)));
  EXPECT_TRUE(refused(EncodeDownloadFileRequest(ctx, {"pub", std::string(31, 'f')}, b)));
  EXPECT_TRUE(refused(EncodeUndiffRequest(ctx, {std::string(31, 'x')}, b)));
  EXPECT_TRUE(refused(EncodeValidateRequest(ctx, {1, 2, false, 0, std::string(31, 'v')}, b)));
  // A validate request must be either a chunk with no name or a file with chunk byte 0. Both set,
  // or a file with a chunk byte, is refused.
  EXPECT_TRUE(refused(EncodeValidateRequest(ctx, {1, 2, true, 3, "both"}, b)));
  EXPECT_TRUE(refused(EncodeValidateRequest(ctx, {1, 2, false, 3, "f"}, b)));
  EXPECT_TRUE(refused(EncodeChunkCommitRequest(ctx, {1, 2, 3, 4, std::string(260, 't')}, b)));
  // 500 characters leave no room for a zero byte in the 500-byte message field.
  EXPECT_TRUE(refused(EncodeRestorePackageReply(ctx, {0x0200, 1, std::string(500, 'w')}, b)));
  // kPrepareStart is not a restore job type, so the encoder refuses it.
  EXPECT_TRUE(refused(EncodeRestoreJobRequest(ctx, wire::kPrepareStart, {1}, b)));
  EXPECT_TRUE(refused(EncodeUsageRequest(ctx, {std::string(260, 'a')}, b)));
  EXPECT_TRUE(refused(EncodeRemoveSetRequest(ctx, {std::string(48, 'r')}, b)));
  EXPECT_TRUE(refused(EncodeAdjustQuotaRequest(ctx, {1, std::string(260, 't')}, b)));
  EXPECT_TRUE(refused(EncodeMessageReceivedRequest(ctx, {false, std::string(31, 'm')}, b)));
  // A rule path with a zero byte inside it would end early when read back, so it is refused.
  EXPECT_TRUE(refused(EncodeRulesReply(ctx, {{1, 2, true, std::string("a\0b", 3)}}, b)));
}

}  // namespace
}  // namespace bueng
