/*
 * Encodes and decodes the byte payloads of the account requests, their replies and the small
 * notices, each function turning one struct into bytes or bytes back into it. Fixed-size records
 * are checked for their exact length before anything is read, then filled or read at the offsets
 * of the wire namespaces. The rules reply and its acknowledgement vary in size and are walked
 * field by field. Every function first clears or resets its output, so earlier contents never mix
 * with the new result.
 */
#include "comm/AccountRecords.h"

#include <algorithm>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "comm/WireText.h"

namespace bueng {

static constexpr const char kModule[] = "AccountRecords";

namespace {

namespace ur = wire::usage_reply;
namespace rs = wire::remove_set_request;
namespace aq = wire::adjust_quota_request;
namespace qr = wire::quota_reply;
namespace mr = wire::message_received_request;
namespace rr = wire::rules_reply;
namespace ra = wire::rules_applied;

// A request that is one text filling its record (types 70 and 71).
uint32_t EncodeNameRecord(CallContext& ctx, std::string_view name, size_t bytes,
                          std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  // The record is the text field and nothing else, so nothing is written before or after it; a
  // text too long for `bytes` fails as an invalid argument.
  if (!PutFieldText(w, name, bytes, TextEnd::kZero))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "name");
  return 0;
}

uint32_t DecodeNameRecord(CallContext& ctx, std::span<const uint8_t> bytes, size_t length,
                          std::string& name) {
  name.clear();
  // The length is checked before the reader is made, so the text read can never run past the
  // record; a request of any other size is refused even if its text would fit.
  if (bytes.size() != length) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  if (!ReadFieldText(r, length, TextEnd::kZero, name))
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "name");
  return 0;
}

}  // namespace

uint32_t EncodeUsageRequest(CallContext& ctx, const UsageRequest& request,
                            std::vector<uint8_t>& out) {
  return EncodeNameRecord(ctx, request.name, wire::usage_request::kBytes, out);
}

uint32_t DecodeUsageRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                            UsageRequest& request) {
  return DecodeNameRecord(ctx, bytes, wire::usage_request::kBytes, request.name);
}

uint32_t EncodeUsageReply(CallContext&, const UsageReply& reply, std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  // With first at 0 and second at 8, as in usage_reply's offsets, the reply is 16 bytes.
  w.U64(reply.first);
  w.U64(reply.second);
  return 0;
}

uint32_t DecodeUsageReply(CallContext& ctx, std::span<const uint8_t> bytes, UsageReply& reply) {
  // Reset before the length check, so a rejected reply leaves both values 0.
  reply = {};
  if (bytes.size() != ur::kBytes) return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "UsageReply");
  ByteReader r(bytes);
  reply.first = r.U64At(ur::kFirstAt);
  reply.second = r.U64At(ur::kSecondAt);
  return 0;
}

uint32_t EncodeRemoveSetRequest(CallContext& ctx, const RemoveSetRequest& request,
                                std::vector<uint8_t>& out) {
  return EncodeNameRecord(ctx, request.setName, rs::kBytes, out);
}

uint32_t DecodeRemoveSetRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                RemoveSetRequest& request) {
  return DecodeNameRecord(ctx, bytes, rs::kBytes, request.setName);
}

uint32_t EncodeAdjustQuotaRequest(CallContext& ctx, const AdjustQuotaRequest& request,
                                  std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  // The signed change travels as the bits of a 64-bit value: -1 goes out as all-ones and comes
  // back as -1 through the decoder's reverse cast.
  w.U64(static_cast<uint64_t>(request.change));
  if (!PutFieldText(w, request.text, aq::kTextBytes, TextEnd::kZero))
    return out.clear(), BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "text");
  // Pads to the record's full length after the 8-byte change and the text field.
  w.Zeros(aq::kBytes - out.size());
  return 0;
}

uint32_t DecodeAdjustQuotaRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                  AdjustQuotaRequest& request) {
  request = {};
  if (bytes.size() != aq::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  request.change = static_cast<int64_t>(r.U64At(aq::kChangeAt));
  // The text field starts at kTextAt, right after the change, whatever the reader's position.
  r.Seek(aq::kTextAt);
  if (!ReadFieldText(r, aq::kTextBytes, TextEnd::kZero, request.text))
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "text");
  return 0;
}

uint32_t EncodeQuotaRequest(CallContext&, std::vector<uint8_t>& out) {
  // The quota request carries no data: a record of its shaped length, all zero.
  out.assign(wire::quota_request::kBytes, 0);
  return 0;
}

uint32_t EncodeQuotaReply(CallContext&, const QuotaReply& reply, std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  // The reply's first four bytes stay zero, first sits at 4 and second at 8, then zeros to the
  // end; in 40 bytes that is 12 written and 28 padded.
  w.Zeros(qr::kFirstAt);
  w.U32(reply.first);
  w.U32(reply.second);
  w.Zeros(qr::kBytes - out.size());
  return 0;
}

uint32_t DecodeQuotaReply(CallContext& ctx, std::span<const uint8_t> bytes, QuotaReply& reply) {
  reply = {};
  if (bytes.size() != qr::kBytes) return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "QuotaReply");
  ByteReader r(bytes);
  reply.first = r.U32At(qr::kFirstAt);
  reply.second = r.U32At(qr::kSecondAt);
  return 0;
}

uint32_t EncodeMessageReceivedRequest(CallContext& ctx, const MessageReceivedRequest& request,
                                      std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  w.U8(request.fromMessageDirectory ? 1 : 0);
  if (!PutFieldText(w, request.fileName, mr::kNameBytes, TextEnd::kZero))
    return out.clear(), BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "fileName");
  w.Zeros(mr::kBytes - out.size());
  return 0;
}

uint32_t DecodeMessageReceivedRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                      MessageReceivedRequest& request) {
  request = {};
  if (bytes.size() != mr::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  // Any nonzero origin byte counts as from the message directory; the encoder writes only 1 or 0.
  // The name is read from the next byte.
  request.fromMessageDirectory = r.U8() != 0;
  if (!ReadFieldText(r, mr::kNameBytes, TextEnd::kZero, request.fileName))
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "fileName");
  return 0;
}

uint32_t EncodeConfirmTokenRequest(CallContext&, const ConfirmTokenRequest& request,
                                   std::vector<uint8_t>& out) {
  // The token is sent byte for byte, at the token array's length.
  out.assign(request.token.begin(), request.token.end());
  return 0;
}

uint32_t DecodeConfirmTokenRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                   ConfirmTokenRequest& request) {
  request = {};
  // The length is checked before the copy into the fixed-size token array.
  if (bytes.size() != wire::confirm_token_request::kBytes)
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  std::copy(bytes.begin(), bytes.end(), request.token.begin());
  return 0;
}

uint32_t DecodeJobReportReply(CallContext& ctx, std::span<const uint8_t> bytes,
                              std::string& message) {
  message.clear();
  if (bytes.size() != kJobReportReplyBytes)
    return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "JobReportReply");
  ByteReader r(bytes);
  (void)ReadFieldText(r, kJobReportReplyBytes, TextEnd::kFieldEnd, message);
  return 0;
}

uint32_t EncodeRulesReply(CallContext& ctx, const std::vector<ServerRule>& rules,
                          std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  w.U32(static_cast<uint32_t>(rules.size()));
  for (const ServerRule& rule : rules) {
    // A path holding a zero byte is refused because the decoder ends each path at its first zero
    // byte. Each rule takes 8 + 8 + 1 + path + 1 bytes, so a path "a" makes 19.
    if (rule.path.find('\0') != std::string::npos)
      return out.clear(), BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "path");
    w.U64(rule.first);
    w.U64(rule.second);
    w.U8(rule.include ? 1 : 0);
    w.Bytes(rule.path.data(), rule.path.size());
    w.U8(0);
  }
  return 0;
}

uint32_t DecodeRulesReply(CallContext& ctx, std::span<const uint8_t> bytes,
                          std::vector<ServerRule>& rules) {
  rules.clear();
  ByteReader r(bytes);
  const uint32_t count = r.U32();
  // Every rule takes at least its fixed part and a zero byte: a larger count is not believed.
  if (!r.ok() || count > r.remaining() / rr::kSmallestRule)
    return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "count");
  // With 40 bytes after the count, at most 40 / 18 = 2 rules are accepted, so the reservation
  // stays within what the bytes could hold.
  rules.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    ServerRule rule;
    rule.first = r.U64();
    rule.second = r.U64();
    rule.include = r.U8() != 0;
    // The path is looked for in the raw bytes from the reader's offset, just after the fixed part;
    // r.ok() tells whether those fixed reads ran out of bytes.
    const std::span<const uint8_t> rest = bytes.subspan(r.offset());
    const auto zero = std::find(rest.begin(), rest.end(), uint8_t{0});
    if (!r.ok() || zero == rest.end())
      return rules.clear(), BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "path");
    rule.path.assign(rest.begin(), zero);
    // Skips the path and its zero byte, so the next rule starts right after.
    r.Skip(rule.path.size() + 1);
    rules.push_back(std::move(rule));
  }
  // Bytes after the last counted rule reject the whole reply, and no partial rule list is
  // returned.
  if (r.remaining() != 0) return rules.clear(), BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "tail");
  return 0;
}

uint32_t EncodeRulesApplied(CallContext&, const std::vector<ServerRule>& rules,
                            std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  // Only the two values of each rule go out, with no count: the receiver derives the count from
  // the length.
  for (const ServerRule& rule : rules) {
    w.U64(rule.first);
    w.U64(rule.second);
  }
  return 0;
}

uint32_t DecodeRulesApplied(CallContext& ctx, std::span<const uint8_t> bytes,
                            std::vector<ServerRule>& rules) {
  rules.clear();
  if (bytes.size() % ra::kRuleBytes != 0) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  // The rule count comes from the length. 48 bytes give 3 rules, each with include false and an
  // empty path, and an empty payload gives no rules and succeeds.
  rules.resize(bytes.size() / ra::kRuleBytes);
  for (ServerRule& rule : rules) {
    rule.first = r.U64();
    rule.second = r.U64();
  }
  return 0;
}

}  // namespace bueng
