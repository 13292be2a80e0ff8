/*
 * Encodes and decodes the fixed-layout payloads of key agreement and login as pairs of free
 * functions that share only the wire constants. Each encoder clears `out`, writes the fields in
 * order with a ByteWriter and pads with zeros to the record's exact length. Each decoder first
 * resets its record to defaults, refuses a length the type cannot have, and then reads the fields
 * back in the same order. Failures go through BU_FAIL_TEXTS with the field's name as text, and
 * success returns 0.
 */
#include "comm/LoginRecords.h"

#include <algorithm>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "comm/WireText.h"

namespace bueng {

static constexpr const char kModule[] = "LoginRecords";

namespace {

namespace kq = wire::key_request;
namespace kr = wire::key_reply;
namespace kc = wire::key_confirm;
namespace lq = wire::login_request;
namespace lr = wire::login_reply;

// Moves a time-out into [kMinTimeoutMs, most]. With most at 600000, a sent 1000 becomes 5000 and
// 900000 becomes 600000. Both upper bounds used here are above 5000, so std::clamp's lower bound
// never exceeds its upper one.
uint32_t Clamp(uint32_t ms, uint32_t most) {
  return std::clamp(ms, kr::kMinTimeoutMs, most);
}

}  // namespace

uint32_t EncodeKeyRequest(CallContext&, const KeyRequest& request, std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  w.U16(kq::kMarkA);
  w.U16(kq::kMarkB);
  w.U8(request.connectionType);
  w.U32(request.serverFailures);
  w.U8(request.sessionType);
  w.U8(request.sessionKind);
  // Eleven bytes are written above, so 30 zeros bring the record to its 41 bytes.
  w.Zeros(kq::kBytes - out.size());
  return 0;
}

uint32_t DecodeKeyRequest(CallContext& ctx, std::span<const uint8_t> bytes, KeyRequest& request) {
  // The record is reset before the length check, so a refused request leaves the caller's record
  // at its defaults.
  request = {};
  if (bytes.size() != kq::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  // The || stops at a wrong first mark, so the second mark is read only when the first one
  // matches.
  if (r.U16() != kq::kMarkA || r.U16() != kq::kMarkB)
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "mark");
  request.connectionType = r.U8();
  request.serverFailures = r.U32();
  request.sessionType = r.U8();
  request.sessionKind = r.U8();
  return 0;
}

uint32_t EncodeKeyReply(CallContext&, const KeyReply& reply, std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  w.Bytes(reply.generator);
  w.Bytes(reply.serverPublic);
  w.Bytes(reply.prime);
  w.Bytes(reply.serverValue);
  w.U32(reply.headerTimeoutMs);
  w.U32(reply.receiveTimeoutMs);
  w.U32(reply.sendTimeoutMs);
  // Three 128-byte numbers, the 8-byte server value and three time-outs end at byte 404. Twelve
  // zeros reach the flags word at 416, and 60 more after it reach 480.
  w.Zeros(kr::kFlagsAt - out.size());
  w.U32(reply.plainDataAllowed ? kr::kPlainDataAllowed : 0);
  w.Zeros(kr::kBytes - out.size());
  return 0;
}

uint32_t DecodeKeyReply(CallContext& ctx, std::span<const uint8_t> bytes, KeyReply& reply) {
  reply = {};
  if (bytes.size() != kr::kBytes) return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "KeyReply");
  ByteReader r(bytes);
  r.Bytes(reply.generator.data(), reply.generator.size());
  r.Bytes(reply.serverPublic.data(), reply.serverPublic.size());
  r.Bytes(reply.prime.data(), reply.prime.size());
  r.Bytes(reply.serverValue.data(), reply.serverValue.size());
  // The numbers and time-outs are read in order up to byte 404. The flags word is then read at its
  // absolute offset, which passes over the gap the encoder zero-fills.
  reply.headerTimeoutMs = Clamp(r.U32(), kr::kMaxHeaderTimeoutMs);
  reply.receiveTimeoutMs = Clamp(r.U32(), kr::kMaxTransferTimeoutMs);
  reply.sendTimeoutMs = Clamp(r.U32(), kr::kMaxTransferTimeoutMs);
  reply.plainDataAllowed = (r.U32At(kr::kFlagsAt) & kr::kPlainDataAllowed) != 0;
  return 0;
}

uint32_t EncodeKeyConfirm(CallContext&, const KeyConfirm& confirm, std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  w.Bytes(confirm.clientPublic);
  w.Bytes(confirm.serverValue);
  // 136 bytes are written, so 30 zeros pad the record to 166.
  w.Zeros(kc::kBytes - out.size());
  return 0;
}

uint32_t DecodeKeyConfirm(CallContext& ctx, std::span<const uint8_t> bytes,
                          const ServerValue& serverValue, KeyConfirm& confirm) {
  confirm = {};
  if (bytes.size() != kc::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  r.Bytes(confirm.clientPublic.data(), confirm.clientPublic.size());
  r.Bytes(confirm.serverValue.data(), confirm.serverValue.size());
  // The echoed value must equal the server value this end sent in its key reply. On a mismatch,
  // `confirm` still holds the bytes that were read.
  if (confirm.serverValue != serverValue)
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "serverValue");
  return 0;
}

uint32_t EncodeLoginRequest(CallContext& ctx, const LoginRequest& request,
                            std::vector<uint8_t>& out) {
  std::u16string_view name = request.clientName;
  // Cutting at 47 units keeps room for the zero unit in the 48-unit field. A high surrogate (D800
  // to DBFF) left last would be split from its low half, so it is dropped too, leaving 46 units.
  if (name.size() > lq::kClientNameUnits) {
    name = name.substr(0, lq::kClientNameUnits);
    // A pair of surrogates is kept whole or left out.
    if (name.back() >= 0xD800 && name.back() < 0xDC00) name.remove_suffix(1);
  }
  // This is decided on the cut name. Only a login with tokenType 0 and at most 13 units uses the
  // 87-byte form.
  const bool isShort = request.tokenType == 0 && name.size() <= lq::kShortNameUnits;
  out.clear();
  ByteWriter w(out);
  w.U32(request.machineId);
  w.Zeros(4);
  // A token login puts 16 bytes of kTokenLoginMark where the access token goes, and the decoder
  // demands exactly that.
  if (request.tokenType != 0) {
    for (size_t i = 0; i < wire::kAccessTokenBytes; ++i) w.U8(lq::kTokenLoginMark);
  } else {
    w.Bytes(request.accessToken);
  }
  w.Zeros(4);
  if (!PutFieldText(w, request.clientLiteral, lq::kClientLiteralBytes, TextEnd::kFieldEnd))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "clientLiteral");
  // The 6-byte literal field ends at 34, and zeros fill up to the identity field at 44.
  w.Zeros(lq::kIdentityAt - out.size());
  if (!PutFieldText(w, request.identity, lq::kIdentityBytes, TextEnd::kFieldEnd))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "identity");
  w.U8(request.osFamily);
  w.U16(request.loginCount);
  if (!PutFieldText16(w, name, lq::kClientNameUnits + 1, TextEnd::kZero))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "clientName");
  // The name field starts at 59 and is written in full. Cutting to 87 keeps 14 units (28 bytes),
  // which is enough for up to 13 units and their zero unit.
  if (isShort) {
    out.resize(lq::kShortBytes);
    return 0;
  }
  w.U32(request.tokenType);
  if (request.tokenType != 0) {
    w.Bytes(request.authToken);
    if (!PutFieldText(w, request.vendorId, wire::kVendorIdBytes, TextEnd::kFieldEnd))
      return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "vendorId");
  }
  // With a token the fields end at 423; without one they end at 159, after the tokenType word.
  // Either way, zeros fill up to 459.
  w.Zeros(lq::kLongBytes - out.size());
  return 0;
}

uint32_t DecodeLoginRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                            LoginRequest& request) {
  request = {};
  // Only 87 and 459 are accepted, and the length alone selects the form.
  const bool isShort = bytes.size() == lq::kShortBytes;
  if (!isShort && bytes.size() != lq::kLongBytes)
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  request.machineId = r.U32();
  r.Skip(4);
  r.Bytes(request.accessToken.data(), request.accessToken.size());
  r.Skip(4);
  // The literal is only logged: it is cut, not refused.
  (void)ReadFieldText(r, lq::kClientLiteralBytes, TextEnd::kFieldEnd, request.clientLiteral);
  // Seek passes over the padding between the literal field and the identity at 44, however much
  // the literal read consumed.
  r.Seek(lq::kIdentityAt);
  (void)ReadFieldText(r, lq::kIdentityBytes, TextEnd::kFieldEnd, request.identity);
  request.osFamily = r.U8();
  request.loginCount = r.U16();
  // The short form's name field holds 14 units and ends exactly at byte 87. The long form's field
  // holds 48 units.
  const size_t nameUnits = isShort ? lq::kShortNameUnits + 1 : lq::kClientNameUnits + 1;
  if (!ReadFieldText16(r, nameUnits, TextEnd::kZero, request.clientName))
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "clientName");
  // The short form ends with the name, so tokenType stays 0.
  if (isShort) return 0;
  request.tokenType = r.U32();
  // The access token was read before tokenType was known, so it is checked here against the
  // token-login mark.
  if (request.tokenType != 0) {
    // A token login carries no access token: its field is all 0xFF.
    for (uint8_t b : request.accessToken)
      if (b != lq::kTokenLoginMark) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "accessToken");
    r.Bytes(request.authToken.data(), request.authToken.size());
    (void)ReadFieldText(r, wire::kVendorIdBytes, TextEnd::kFieldEnd, request.vendorId);
  }
  // Refuses the request when the reader reports a failed read.
  if (!r.ok()) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  return 0;
}

uint32_t EncodeLoginReply(CallContext&, const LoginReply& reply, std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  w.U32(reply.machineId);
  // Zeros pad the 4-byte machine id to the 34-byte reply.
  w.Zeros(lr::kBytes - out.size());
  return 0;
}

uint32_t DecodeLoginReply(CallContext& ctx, std::span<const uint8_t> bytes, LoginReply& reply) {
  reply = {};
  if (bytes.size() != lr::kBytes) return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "LoginReply");
  ByteReader r(bytes);
  // The machine id is read at its fixed offset rather than by reader position.
  reply.machineId = r.U32At(lr::kMachineIdAt);
  return 0;
}

}  // namespace bueng
