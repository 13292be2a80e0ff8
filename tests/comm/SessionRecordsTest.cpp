// The records of the redirector exchange, key agreement and login: each one through the encoder of
// one role and the decoder of the other, the fields at their offsets, and the refusals of peer
// bytes that are not a record.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "comm/LoginRecords.h"
#include "comm/RedirectorRecords.h"

namespace bueng {
namespace {

// Every encoder and decoder here reports 0 on success and a nonzero code otherwise, and each
// encoder writes the whole record into the vector it is given.
template <typename Record>
using Encoder = uint32_t (*)(CallContext&, const Record&, std::vector<uint8_t>&);

// Encodes, checks the length, decodes with `decode` and compares.
template <typename Record, typename Decode>
void RoundTrip(const Record& record, Encoder<Record> encode, Decode decode, size_t length) {
  CallContext ctx;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(encode(ctx, record, bytes), 0u);
  ASSERT_EQ(bytes.size(), length);
  Record back;
  // On a refusal the context's code is printed in hex, which tells the failed check apart when the
  // return value alone is not enough.
  ASSERT_EQ(decode(ctx, std::span<const uint8_t>(bytes), back), 0u) << std::hex << ctx.GetCode();
  // The record type needs an operator== over all its fields, so every field must survive the trip
  // unchanged.
  EXPECT_EQ(back, record);
}

// Token type 0 gives the short form (183 bytes, digest at 167) and any other value the long form
// (451 bytes, digest at 435), which adds the token and vendor fields.
RedirectorRequest SampleRedirectorRequest(uint32_t tokenType) {
  RedirectorRequest rq;
  rq.requestNumber = 7;
  rq.sessionType = 2;
  rq.sessionKind = 3;
  rq.sessionFlags = 0x01020304;
  rq.redirectorFailures = 1;
  rq.serverFailures = 2;
  rq.lastError = 0x20000AF7;
  rq.machineId = 424242;
  // Twenty characters plus the zero byte fill the 21-byte identity field exactly; the encoder
  // refuses 21 characters.
  rq.identity = std::string(20, 'i');
  rq.osMajor = 6;
  rq.osMinor = 1;
  rq.osBuild = 7601;
  rq.osPlatform = 2;
  rq.tokenType = tokenType;
  if (tokenType != 0) {
    // Values 1, 2, 3, … make a shifted or reversed token visible; the first one lands at byte 71.
    for (size_t i = 0; i < rq.authToken.size(); ++i) rq.authToken[i] = static_cast<uint8_t>(i + 1);
    rq.vendorId = "VENDOR01";  // fills its field
  }
  return rq;
}

// Status 0 is a go-ahead carrying host and port; any other status is a refusal carrying the
// 499-character text. Both encode to 656 bytes, so the fields have fixed places.
RedirectorReply SampleRedirectorReply(uint32_t status) {
  RedirectorReply rp;
  rp.requestNumber = 7;
  rp.status = status;
  rp.setDescriptor = 0x01D9ABCDEF012345;
  // The host field spans bytes 516 to 531, so 15 characters leave byte 531 for the zero byte.
  rp.serverHost = status ? "" : "192.168.100.200";  // 15 bytes
  rp.serverPort = status ? 0 : 2600;
  rp.waitSeconds = 90;
  rp.redirectorToken = 0xBEEF;
  // The text field spans bytes 8 to 507; 499 characters leave byte 507 for the zero byte.
  if (status) rp.message = std::string(499, 'm');
  return rp;
}

KeyReply SampleKeyReply() {
  KeyReply rp;
  for (size_t i = 0; i < wire::kGroupBytes; ++i) {
    rp.generator[i] = static_cast<uint8_t>(i);
    rp.serverPublic[i] = static_cast<uint8_t>(i * 3);
    // With kGroupBytes bytes per value, p begins at 256 and the server value at 384, which puts
    // kGroupBytes at 128.
    rp.prime[i] = static_cast<uint8_t>(255 - i);
  }
  rp.serverValue = {1, 2, 3, 4, 5, 6, 7, 8};
  // All three timeouts lie inside the decoder's bounds, or the round trip would compare unequal
  // after the clamping shown further down.
  rp.headerTimeoutMs = 300000;
  rp.receiveTimeoutMs = 90000;
  rp.sendTimeoutMs = 60000;
  rp.plainDataAllowed = true;
  return rp;
}

// The name is UTF-16 from offset 59. The short form holds just the name and its zero unit: 13
// units give 59 + 2 × 14 = 87 bytes. A 47-unit name or any token type gives the long form of 459
// bytes, with a 48-unit name field, token type at 155 and token from 159.
LoginRequest SampleLogin(uint32_t tokenType, size_t nameUnits) {
  LoginRequest rq;
  rq.machineId = 424242;
  for (size_t i = 0; i < rq.accessToken.size(); ++i)
    rq.accessToken[i] = tokenType ? 0xFF : static_cast<uint8_t>(0x40 + i);
  rq.identity = std::string(12, 'i');  // fills its field
  rq.osFamily = 4;
  rq.loginCount = 3;
  for (size_t i = 0; i < nameUnits; ++i) rq.clientName.push_back(static_cast<char16_t>(0x3B1 + i));
  rq.tokenType = tokenType;
  if (tokenType) {
    rq.authToken.fill(0x5A);
    rq.vendorId = "VENDOR01";
  }
  return rq;
}

// ASSERT inside RoundTrip returns only from that helper, so a failing case is labelled by
// SCOPED_TRACE and the loop still runs every later case.
TEST(SessionRecords, EveryRecordCrossesToTheOtherRole) {
  const auto decodeReply = [](CallContext& ctx, std::span<const uint8_t> b, RedirectorReply& r) {
    return DecodeRedirectorReply(ctx, b, 7, r);
  };
  // DecodeKeyConfirm takes the value the server sent and expects the confirm to echo it.
  const ServerValue serverValue = {9, 8, 7, 6, 5, 4, 3, 2};
  const auto decodeConfirm = [&](CallContext& ctx, std::span<const uint8_t> b, KeyConfirm& r) {
    return DecodeKeyConfirm(ctx, b, serverValue, r);
  };
  KeyConfirm confirm;
  confirm.clientPublic.fill(0xC3);
  confirm.serverValue = serverValue;

  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"redirector request, short",
       [] {
         RoundTrip(SampleRedirectorRequest(0), &EncodeRedirectorRequest, &DecodeRedirectorRequest,
                   183);
       }},
      {"redirector request, token",
       [] {
         RoundTrip(SampleRedirectorRequest(1), &EncodeRedirectorRequest, &DecodeRedirectorRequest,
                   451);
       }},
      {"redirector reply, go ahead",
       [&] { RoundTrip(SampleRedirectorReply(0), &EncodeRedirectorReply, decodeReply, 656); }},
      {"redirector reply, refusal",
       [&] {
         RoundTrip(SampleRedirectorReply(0x200007DE), &EncodeRedirectorReply, decodeReply, 656);
       }},
      {"key request",
       [] {
         RoundTrip(KeyRequest{1, 5, 2, 3}, &EncodeKeyRequest, &DecodeKeyRequest, 41);
       }},
      {"key reply", [] { RoundTrip(SampleKeyReply(), &EncodeKeyReply, &DecodeKeyReply, 480); }},
      {"key confirm", [&] { RoundTrip(confirm, &EncodeKeyConfirm, decodeConfirm, 166); }},
      {"login, short name",
       [] { RoundTrip(SampleLogin(0, 13), &EncodeLoginRequest, &DecodeLoginRequest, 87); }},
      {"login, long name",
       [] { RoundTrip(SampleLogin(0, 47), &EncodeLoginRequest, &DecodeLoginRequest, 459); }},
      {"login, token",
       [] { RoundTrip(SampleLogin(1, 2), &EncodeLoginRequest, &DecodeLoginRequest, 459); }},
      {"login reply",
       [] { RoundTrip(LoginReply{0x01020304}, &EncodeLoginReply, &DecodeLoginReply, 34); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    run();
  }
}

// Lengths are little-endian, as the key request bytes below show: 0x11223344 goes out as 44 33 22
// 11.
TEST(SessionRecords, FieldsSitAtTheirOffsets) {
  CallContext ctx;
  std::vector<uint8_t> b;

  ASSERT_EQ(EncodeRedirectorRequest(ctx, SampleRedirectorRequest(0), b), 0u);
  ByteReader r(b);
  EXPECT_EQ(r.U16At(0), 183);
  EXPECT_EQ(r.U32At(2), 2u);
  EXPECT_EQ(r.U32At(26), 424242u);
  // The identity runs from byte 30 to 50, and its last byte is the zero byte.
  EXPECT_EQ(b[50], 0);  // the identity's zero byte
  // The short request ends with the MD5 of its first 167 bytes in bytes 167 to 182.
  const Md5Digest shortDigest = Md5Of(b.data(), 167);
  EXPECT_TRUE(std::equal(shortDigest.begin(), shortDigest.end(), b.begin() + 167));

  ASSERT_EQ(EncodeRedirectorRequest(ctx, SampleRedirectorRequest(1), b), 0u);
  // Byte 71 is the first token byte, which holds 1 in the sample.
  EXPECT_EQ(b[71], 1);
  EXPECT_EQ(std::string(b.begin() + 327, b.begin() + 335), "VENDOR01");
  const Md5Digest longDigest = Md5Of(b.data(), 435);
  EXPECT_TRUE(std::equal(longDigest.begin(), longDigest.end(), b.begin() + 435));

  ASSERT_EQ(EncodeRedirectorReply(ctx, SampleRedirectorReply(0), b), 0u);
  ByteReader rp(b);
  EXPECT_EQ(rp.U64At(508), 0x01D9ABCDEF012345u);
  EXPECT_EQ(rp.U16At(532), 2600);
  EXPECT_EQ(rp.U32At(534), 90u);
  EXPECT_EQ(rp.U16At(538), 0xBEEF);

  ASSERT_EQ(EncodeKeyRequest(ctx, KeyRequest{1, 0x11223344, 2, 3}, b), 0u);
  // The first four bytes, 8 0 6 0, do not come from the record; the decoder refuses any value
  // other than 6 at byte 2.
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 11),
            (std::vector<uint8_t>{8, 0, 6, 0, 1, 0x44, 0x33, 0x22, 0x11, 2, 3}));

  ASSERT_EQ(EncodeKeyReply(ctx, SampleKeyReply(), b), 0u);
  ByteReader kr(b);
  EXPECT_EQ(b[256], 255);  // p starts here
  EXPECT_EQ(b[384], 1);    // the server value
  EXPECT_EQ(kr.U32At(392), 300000u);
  // The word at 416 is 1 for plainDataAllowed = true.
  EXPECT_EQ(kr.U32At(416), 1u);

  ASSERT_EQ(EncodeLoginRequest(ctx, SampleLogin(1, 2), b), 0u);
  ByteReader lr(b);
  EXPECT_EQ(b[8], 0xFF);
  // The encoder writes these six bytes itself; none of the record's fields holds them.
  EXPECT_EQ(std::string(b.begin() + 28, b.begin() + 34), std::string("Kelbo", 6));
  EXPECT_EQ(b[56], 4);
  EXPECT_EQ(lr.U16At(57), 3);
  // The first unit of the name, 0x3B1, starts at 59, right after the 2-byte login count at 57.
  EXPECT_EQ(lr.U16At(59), 0x3B1);
  EXPECT_EQ(lr.U32At(155), 1u);
  EXPECT_EQ(b[159], 0x5A);
}

// Writes the MD5 of all bytes before the last 16 into them again after a change.
std::vector<uint8_t> Reseal(std::vector<uint8_t> b) {
  // Mutated records that must get past the digest check are resealed first, so that the check
  // under test is the one that fails.
  CallContext ctx;
  EXPECT_EQ(SealBuffer(ctx, b.data(), b.size()), 0u);
  return b;
}

template <typename Record>
std::vector<uint8_t> Encode(Encoder<Record> encode, const Record& record) {
  CallContext ctx;
  std::vector<uint8_t> b;
  EXPECT_EQ(encode(ctx, record, b), 0u);
  return b;
}

template <typename F>
std::vector<uint8_t> Changed(std::vector<uint8_t> b, F change) {
  change(b);
  return b;
}

TEST(SessionRecords, PeerBytesThatAreNoRecordAreRefused) {
  const auto shortRq = Encode(&EncodeRedirectorRequest, SampleRedirectorRequest(0));
  const auto longRq = Encode(&EncodeRedirectorRequest, SampleRedirectorRequest(1));
  const auto reply = Encode(&EncodeRedirectorReply, SampleRedirectorReply(0));
  const auto refusal = Encode(&EncodeRedirectorReply, SampleRedirectorReply(5));
  const auto keyRq = Encode(&EncodeKeyRequest, KeyRequest{1, 0, 2, 3});
  const auto keyRp = Encode(&EncodeKeyReply, SampleKeyReply());
  KeyConfirm confirm;
  confirm.serverValue = {1, 1, 1, 1, 1, 1, 1, 1};
  const auto keyCf = Encode(&EncodeKeyConfirm, confirm);
  const auto shortLogin = Encode(&EncodeLoginRequest, SampleLogin(0, 13));
  const auto longLogin = Encode(&EncodeLoginRequest, SampleLogin(0, 47));
  const auto loginRp = Encode(&EncodeLoginReply, LoginReply{1});

  using Bytes = std::vector<uint8_t>;
  const auto redirRq = [](const Bytes& b) {
    CallContext ctx;
    RedirectorRequest r;
    return DecodeRedirectorRequest(ctx, b, r);
  };
  const auto redirRp = [](const Bytes& b) {
    CallContext ctx;
    RedirectorReply r;
    return DecodeRedirectorReply(ctx, b, 7, r);
  };
  const auto keyRequest = [](const Bytes& b) {
    CallContext ctx;
    KeyRequest r;
    return DecodeKeyRequest(ctx, b, r);
  };
  const auto keyReply = [](const Bytes& b) {
    CallContext ctx;
    KeyReply r;
    return DecodeKeyReply(ctx, b, r);
  };
  const auto keyConfirm = [](const Bytes& b) {
    CallContext ctx;
    KeyConfirm r;
    return DecodeKeyConfirm(ctx, b, {1, 1, 1, 1, 1, 1, 1, 1}, r);
  };
  const auto login = [](const Bytes& b) {
    CallContext ctx;
    LoginRequest r;
    return DecodeLoginRequest(ctx, b, r);
  };
  const auto loginReply = [](const Bytes& b) {
    CallContext ctx;
    LoginReply r;
    return DecodeLoginReply(ctx, b, r);
  };
  // The comma operator resizes the copy and then returns it.
  const auto cut = [](Bytes b, size_t n) { return b.resize(n), b; };

  struct Case {
    const char* name;
    std::function<uint32_t(const Bytes&)> decode;
    Bytes bytes;
    uint32_t code;
  };
  // Resealed cases reach checks past the digest; the others fail on the length or the digest
  // itself. For example, bytes C3 01 claim 0x01C3 = 451, the long form's length, on a 183-byte
  // short request, and 0x8F in place of 0x90 makes the reply claim 655 of its 656 bytes.
  const Case cases[] = {
      {"request cut short", redirRq, cut(shortRq, 182), code::kBadRequest},
      {"request longer than its form", redirRq, Changed(shortRq, [](Bytes& b) { b.push_back(0); }),
       code::kBadRequest},
      {"request of another length", redirRq,
       Changed(shortRq, [](Bytes& b) { b[0] = 0xC3, b[1] = 1; }), code::kBadRequest},
      {"request digest", redirRq, Changed(longRq, [](Bytes& b) { b[100] ^= 1; }),
       code::kBadRequest},
      {"request format", redirRq, Reseal(Changed(shortRq, [](Bytes& b) { b[2] = 3; })),
       code::kBadRequest},
      {"identity without end", redirRq, Reseal(Changed(shortRq, [](Bytes& b) { b[50] = 'x'; })),
       code::kBadRequest},
      {"short form of a token login", redirRq,
       Reseal(Changed(shortRq, [](Bytes& b) { b[67] = 1; })), code::kBadRequest},
      {"long form without a token", redirRq, Reseal(Changed(longRq, [](Bytes& b) { b[67] = 0; })),
       code::kBadRequest},
      {"reply cut short", redirRp, cut(reply, 655), code::kRedirectorBadReply},
      {"reply length field", redirRp, Reseal(Changed(reply, [](Bytes& b) { b[0] = 0x8F; })),
       code::kRedirectorBadReply},
      {"reply to another request", redirRp, Reseal(Changed(reply, [](Bytes& b) { b[2] = 8; })),
       code::kRedirectorBadReply},
      {"reply digest", redirRp, Changed(reply, [](Bytes& b) { b[600] ^= 1; }),
       code::kRedirectorBadReply},
      {"host without end", redirRp, Reseal(Changed(reply, [](Bytes& b) { b[531] = 'h'; })),
       code::kRedirectorBadReply},
      {"go ahead to port 0", redirRp, Reseal(Changed(reply, [](Bytes& b) { b[532] = b[533] = 0; })),
       code::kRedirectorBadReply},
      {"refusal text without end", redirRp,
       Reseal(Changed(refusal, [](Bytes& b) { b[507] = 'm'; })), code::kRedirectorBadReply},
      {"go ahead with an unread text filling its field", redirRp,
       Reseal(Changed(reply, [](Bytes& b) { std::fill(b.begin() + 8, b.begin() + 508, 'm'); })), 0},
      {"key request length", keyRequest, cut(keyRq, 40), code::kBadRequest},
      {"key request mark", keyRequest, Changed(keyRq, [](Bytes& b) { b[2] = 7; }),
       code::kBadRequest},
      {"key reply length", keyReply, cut(keyRp, 479), code::kFrameBadLength},
      {"key confirm length", keyConfirm, cut(keyCf, 165), code::kBadRequest},
      {"key confirm echoes another value", keyConfirm, Changed(keyCf, [](Bytes& b) { b[135] = 2; }),
       code::kBadRequest},
      {"login of another length", login, cut(longLogin, 458), code::kBadRequest},
      {"short login name without end", login, Changed(shortLogin, [](Bytes& b) { b[85] = 'n'; }),
       code::kBadRequest},
      {"long login name without end", login, Changed(longLogin, [](Bytes& b) { b[153] = 'n'; }),
       code::kBadRequest},
      {"login reply length", loginReply, cut(loginRp, 33), code::kFrameBadLength},
  };
  // Each decode runs with a fresh context, so no code carries over from one case to the next.
  for (const Case& c : cases) EXPECT_EQ(c.decode(c.bytes), c.code) << c.name;
}

// 0 and 4999 are raised to kMinTimeoutMs and 0xFFFFFFFF is lowered to kMaxTransferTimeoutMs, so
// kMinTimeoutMs must be above 4999.
TEST(SessionRecords, KeyReplyTimeoutsAreKeptInBounds) {
  KeyReply sent = SampleKeyReply();
  sent.headerTimeoutMs = 0;
  sent.receiveTimeoutMs = 0xFFFFFFFF;
  sent.sendTimeoutMs = 4999;
  const auto bytes = Encode(&EncodeKeyReply, sent);
  CallContext ctx;
  KeyReply got;
  ASSERT_EQ(DecodeKeyReply(ctx, bytes, got), 0u);
  EXPECT_EQ(got.headerTimeoutMs, wire::key_reply::kMinTimeoutMs);
  EXPECT_EQ(got.receiveTimeoutMs, wire::key_reply::kMaxTransferTimeoutMs);
  EXPECT_EQ(got.sendTimeoutMs, wire::key_reply::kMinTimeoutMs);
}

TEST(SessionRecords, EncodersKeepTextsInsideTheirFields) {
  CallContext ctx;
  std::vector<uint8_t> b;
  RedirectorRequest rq = SampleRedirectorRequest(0);
  // Twenty-one characters fill the 21-byte field and leave no room for the zero byte.
  rq.identity = std::string(21, 'i');  // leaves no room for the zero byte
  EXPECT_EQ(EncodeRedirectorRequest(ctx, rq, b), code::kInvalidArgument);
  RedirectorReply rp = SampleRedirectorReply(0);
  // Sixteen characters need 17 bytes, one more than the 16-byte host field holds.
  rp.serverHost = "host.example.org";
  EXPECT_EQ(EncodeRedirectorReply(ctx, rp, b), code::kInvalidArgument);

  // A client name past 47 units is cut there, a pair of surrogates never split.
  LoginRequest login = SampleLogin(0, 46);
  // 46 units plus a surrogate pair at units 46 and 47 plus "xyz" make 51 units. Cutting at 47
  // would keep only the first half of the pair, so the whole pair is dropped and 46 units remain.
  login.clientName += u"\U0001F600xyz";
  ASSERT_EQ(EncodeLoginRequest(ctx, login, b), 0u);
  LoginRequest back;
  ASSERT_EQ(DecodeLoginRequest(ctx, b, back), 0u);
  EXPECT_EQ(back.clientName, login.clientName.substr(0, 46));
  // Here the pair sits at units 45 and 46 and ends inside the 47-unit limit, so the cut keeps it
  // whole and drops only "xyz".
  login.clientName = SampleLogin(0, 45).clientName + u"\U0001F600xyz";
  ASSERT_EQ(EncodeLoginRequest(ctx, login, b), 0u);
  ASSERT_EQ(DecodeLoginRequest(ctx, b, back), 0u);
  EXPECT_EQ(back.clientName, login.clientName.substr(0, 47));
}

}  // namespace
}  // namespace bueng
