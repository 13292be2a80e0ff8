/*
 * Encodes and decodes the raw redirector request and reply, each of which ends in a 16-byte MD5
 * over every byte before it. Encoders write the fields in order and pad with zeros up to the
 * digest offset. AppendDigest then hashes what is in `out`, so the digest is always written last.
 * Decoders check the leading length word and the exact size, then the digest, and only then parse
 * fields. Because of that order, DigestMatches only ever sees a record of full length. Both
 * decoders reset their record first.
 */
#include "comm/RedirectorRecords.h"

#include <algorithm>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "comm/WireText.h"

namespace bueng {

static constexpr const char kModule[] = "RedirectorRecords";

namespace {

namespace rq = wire::redirector_request;
namespace rp = wire::redirector_reply;

// Appends the MD5 of everything written so far.
void AppendDigest(std::vector<uint8_t>& out) {
  // Hashes `out` as it stands, so it must run after the padding; the record then grows by 16
  // bytes. For example, a short request is padded to 167 bytes and ends at 183.
  const Md5Digest digest = Md5Of(out.data(), out.size());
  out.insert(out.end(), digest.begin(), digest.end());
}

// Whether the last 16 bytes are the MD5 of the bytes before them.
bool DigestMatches(std::span<const uint8_t> bytes) {
  // Needs at least 16 bytes. Both decoders call it only after the length has been fixed at 183,
  // 451 or 656.
  const size_t at = bytes.size() - wire::kMd5FieldBytes;
  const Md5Digest digest = Md5Of(bytes.data(), at);
  return std::equal(digest.begin(), digest.end(), bytes.begin() + at);
}

}  // namespace

uint32_t EncodeRedirectorRequest(CallContext& ctx, const RedirectorRequest& request,
                                 std::vector<uint8_t>& out) {
  // The form follows tokenType alone: 183 bytes for 0 and 451 otherwise. The length is also the
  // record's first field.
  const uint16_t length = request.tokenType == 0 ? rq::kShortBytes : rq::kLongBytes;
  out.clear();
  ByteWriter w(out);
  w.U16(length);
  w.U32(rq::kFormat);
  w.U16(request.requestNumber);
  w.U8(request.sessionType);
  w.U8(request.sessionKind);
  w.U32(request.sessionFlags);
  w.U32(request.redirectorFailures);
  w.U32(request.serverFailures);
  w.U32(request.lastError);
  w.U32(request.machineId);
  // The fields before it end at byte 30. The 21-byte identity field ends at 51, and the four OS
  // words and tokenType end at 71.
  if (!PutFieldText(w, request.identity, rq::kIdentityBytes, TextEnd::kZero))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "identity");
  w.U32(request.osMajor);
  w.U32(request.osMinor);
  w.U32(request.osBuild);
  w.U32(request.osPlatform);
  w.U32(request.tokenType);
  // Short form: zeros run from 71 up to the digest at 167. Long form: the token and vendor fields
  // end at 335 (kZerosAt), and 100 zeros reach the digest at 435.
  if (request.tokenType == 0) {
    w.Zeros(rq::DigestAt(length) - out.size());
  } else {
    w.Bytes(request.authToken.data(), request.authToken.size());
    if (!PutFieldText(w, request.vendorId, wire::kVendorIdBytes, TextEnd::kFieldEnd))
      return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "vendorId");
    w.Zeros(rq::DigestAt(length) - rq::kZerosAt);
  }
  AppendDigest(out);
  return 0;
}

uint32_t DecodeRedirectorRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                 RedirectorRequest& request) {
  request = {};
  ByteReader r(bytes);
  // The length word is read first to choose the form. It must be one of the two lengths and must
  // match the number of bytes given.
  const uint16_t length = r.U16();
  if (!IsRedirectorRequestLength(length) || bytes.size() != length)
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  // The digest is checked before any field is parsed.
  if (!DigestMatches(bytes)) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "digest");
  if (r.U32() != rq::kFormat) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "format");
  request.requestNumber = r.U16();
  request.sessionType = r.U8();
  request.sessionKind = r.U8();
  request.sessionFlags = r.U32();
  request.redirectorFailures = r.U32();
  request.serverFailures = r.U32();
  request.lastError = r.U32();
  request.machineId = r.U32();
  if (!ReadFieldText(r, rq::kIdentityBytes, TextEnd::kZero, request.identity))
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "identity");
  request.osMajor = r.U32();
  request.osMinor = r.U32();
  request.osBuild = r.U32();
  request.osPlatform = r.U32();
  request.tokenType = r.U32();
  // The short form is the form of tokenType 0 and only of it.
  if ((request.tokenType == 0) != (length == rq::kShortBytes))
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "tokenType");
  if (length == rq::kLongBytes) {
    r.Bytes(request.authToken.data(), request.authToken.size());
    if (!ReadFieldText(r, wire::kVendorIdBytes, TextEnd::kFieldEnd, request.vendorId))
      return BU_FAIL_TEXTS(ctx, code::kBadRequest, "vendorId");
  }
  // Refuses the request when the reader reports a failed read.
  if (!r.ok()) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  return 0;
}

uint32_t EncodeRedirectorReply(CallContext& ctx, const RedirectorReply& reply,
                               std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  // The reply has an 8-byte header, the message field to 508, the descriptor to 516 and the host
  // field to 532. The port, wait seconds and token end at 540.
  w.U16(rp::kBytes);
  w.U16(reply.requestNumber);
  w.U32(reply.status);
  if (!PutFieldText(w, reply.message, rp::kMessageBytes, TextEnd::kZero))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "message");
  w.U64(reply.setDescriptor);
  if (!PutFieldText(w, reply.serverHost, rp::kHostBytes, TextEnd::kZero))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "serverHost");
  w.U16(reply.serverPort);
  w.U32(reply.waitSeconds);
  w.U16(reply.redirectorToken);
  // A hundred zeros reach the digest at 640, and the digest closes the 656 bytes.
  w.Zeros(rp::kDigestAt - out.size());
  AppendDigest(out);
  return 0;
}

uint32_t DecodeRedirectorReply(CallContext& ctx, std::span<const uint8_t> bytes,
                               uint16_t requestNumber, RedirectorReply& reply) {
  reply = {};
  ByteReader r(bytes);
  // The size is checked before the length word is read, and both must be 656.
  if (bytes.size() != rp::kBytes || r.U16() != rp::kBytes)
    return BU_FAIL_TEXTS(ctx, code::kRedirectorBadReply, "length");
  if (!DigestMatches(bytes)) return BU_FAIL_TEXTS(ctx, code::kRedirectorBadReply, "digest");
  reply.requestNumber = r.U16();
  // A reply whose number differs from the request's is refused.
  if (reply.requestNumber != requestNumber)
    return BU_FAIL_TEXTS(ctx, code::kRedirectorBadReply, "requestNumber");
  reply.status = r.U32();
  // The message is read only with a refusal: a go-ahead leaves the field unread.
  const TextEnd messageEnd = reply.status != 0 ? TextEnd::kZero : TextEnd::kFieldEnd;
  if (!ReadFieldText(r, rp::kMessageBytes, messageEnd, reply.message))
    return BU_FAIL_TEXTS(ctx, code::kRedirectorBadReply, "message");
  if (reply.status == 0) reply.message.clear();
  reply.setDescriptor = r.U64();
  if (!ReadFieldText(r, rp::kHostBytes, TextEnd::kZero, reply.serverHost))
    return BU_FAIL_TEXTS(ctx, code::kRedirectorBadReply, "serverHost");
  reply.serverPort = r.U16();
  reply.waitSeconds = r.U32();
  reply.redirectorToken = r.U16();
  // A go-ahead must name a server, so port 0 or an empty host is refused. A refusal may leave both
  // empty.
  if (reply.status == 0 && (reply.serverPort == 0 || reply.serverHost.empty()))
    return BU_FAIL_TEXTS(ctx, code::kRedirectorBadReply, "serverPort");
  return 0;
}

}  // namespace bueng
