/*
 * Encodes and decodes the fixed-length payloads of the server's job requests and their replies,
 * using the layouts in JobRecords.h. Each encoder clears `out`, then writes the fields in wire
 * order through ByteWriter, so the writes must match the offsets of the layout. Each decoder first
 * resets its target to defaults, then checks the exact length the request catalogue gives, then
 * the mark and version, and only then reads fields at fixed offsets. All return 0 on success, or
 * the code from BU_FAIL_TEXTS naming the field that failed.
 */
#include "comm/JobRecords.h"

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "comm/WireText.h"

namespace bueng {

static constexpr const char kModule[] = "JobRecords";

namespace {

namespace uq = wire::undiff_request;
namespace rj = wire::restore_job_request;
namespace rq = wire::restore_package_request;
namespace rl = wire::restore_poll_reply;
namespace vq = wire::validate_request;
namespace vr = wire::validate_poll_reply;
namespace cc = wire::chunk_commit_request;
namespace rr = wire::restore_package_reply;
namespace pq = wire::prepare_request;

// Start, poll and next-restore-package share one payload shape; both the encoder and the decoder
// refuse any other type before touching bytes.
bool IsRestoreJobType(uint32_t type) {
  return type == wire::kRestoreStart || type == wire::kRestorePoll ||
         type == wire::kNextRestorePackage;
}

}  // namespace

uint32_t EncodeUndiffRequest(CallContext& ctx, const UndiffRequest& request,
                             std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  w.U16(uq::kMark);
  w.U16(uq::kVersion);
  // PutFieldText fails when the name and its zero byte do not fit in the 31-byte field; `out` is
  // cleared so no partial payload is left behind.
  if (!PutFieldText(w, request.diffName, uq::kNameBytes, TextEnd::kZero))
    return out.clear(), BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "diffName");
  return 0;
}

uint32_t DecodeUndiffRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                             UndiffRequest& request) {
  request = {};
  // The length must equal the catalogue's request size exactly; a shorter or longer payload is
  // refused before any read.
  if (bytes.size() != uq::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadJobRecord, "length");
  ByteReader r(bytes);
  if (r.U16() != uq::kMark || r.U16() != uq::kVersion)
    return BU_FAIL_TEXTS(ctx, code::kBadJobRecord, "mark");
  if (!ReadFieldText(r, uq::kNameBytes, TextEnd::kZero, request.diffName))
    return BU_FAIL_TEXTS(ctx, code::kBadJobRecord, "diffName");
  return 0;
}

uint32_t EncodeRestoreJobRequest(CallContext& ctx, uint32_t type, const RestoreJobRequest& request,
                                 std::vector<uint8_t>& out) {
  out.clear();
  if (!IsRestoreJobType(type)) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "type");
  ByteWriter w(out);
  // Type 62 spends the same four bytes on one 32-bit mark, so the job id lands at offset 4 in both
  // layouts.
  if (type == wire::kNextRestorePackage) {
    w.U32(rq::kMark);
  } else {
    w.U16(rj::kMark);
    w.U16(rj::kVersion);
  }
  w.U64(request.jobId);
  return 0;
}

uint32_t DecodeRestoreJobRequest(CallContext& ctx, uint32_t type, std::span<const uint8_t> bytes,
                                 RestoreJobRequest& request) {
  // The assertion lets one length check and one job id read serve both layouts.
  static_assert(rj::kBytes == rq::kBytes && rj::kJobIdAt == rq::kJobIdAt);
  request = {};
  if (!IsRestoreJobType(type)) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "type");
  if (bytes.size() != rj::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  // The type picks which mark is checked, so a start or poll payload sent as type 62 is refused,
  // and the reverse too.
  const bool marked =
      type == wire::kNextRestorePackage
          ? r.U32At(rq::kMarkAt) == rq::kMark
          : r.U16At(rj::kMarkAt) == rj::kMark && r.U16At(rj::kVersionAt) == rj::kVersion;
  if (!marked) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "mark");
  request.jobId = r.U64At(rj::kJobIdAt);
  return 0;
}

uint32_t EncodeRestorePollReply(CallContext&, const RestorePollReply& reply,
                                std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  // The six bytes before the count are written as zeros; the decoder never looks at them.
  w.Zeros(rl::kPackagesAt);
  w.U32(reply.packagesToCome);
  return 0;
}

uint32_t DecodeRestorePollReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                RestorePollReply& reply) {
  reply = {};
  if (bytes.size() != rl::kBytes)
    return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "RestorePollReply");
  ByteReader r(bytes);
  // Only the count is read, so there is no mark to check; the length check above is the only test.
  reply.packagesToCome = r.U32At(rl::kPackagesAt);
  return 0;
}

uint32_t EncodeValidateRequest(CallContext& ctx, const ValidateRequest& request,
                               std::vector<uint8_t>& out) {
  out.clear();
  // A chunk has no name and a named file no chunk byte: the other field would not come back.
  if (request.chunk && !request.fileName.empty())
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "fileName");
  // The decoder refuses a nonzero chunk byte for a named file, so the encoder refuses to write
  // one.
  if (!request.chunk && request.chunkByte != 0)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "chunkByte");
  // The writes below add up to the layout: 2+2+8+2+4+1 = 19 = kNameAt.
  ByteWriter w(out);
  w.U16(vq::kMark);
  w.U16(vq::kVersion);
  w.U64(request.setDescriptor);
  w.U16(request.setNumber);
  // The chunk mark is 1 for a chunk and 0 for a named file; the decoder accepts no third value.
  w.U32(request.chunk ? vq::kChunkMark : 0);
  w.U8(request.chunkByte);
  if (!PutFieldText(w, request.fileName, vq::kNameBytes, TextEnd::kZero))
    return out.clear(), BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "fileName");
  return 0;
}

uint32_t DecodeValidateRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                               ValidateRequest& request) {
  request = {};
  if (bytes.size() != vq::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  if (r.U16At(vq::kMarkAt) != vq::kMark || r.U16At(vq::kVersionAt) != vq::kVersion)
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "mark");
  request.setDescriptor = r.U64At(vq::kSetDescriptorAt);
  request.setNumber = r.U16At(vq::kSetNumberAt);
  const uint32_t chunkMark = r.U32At(vq::kChunkMarkAt);
  // A chunk returns here, so the name field of a chunk payload is never read or checked.
  if (chunkMark == vq::kChunkMark) {
    request.chunk = true;
    request.chunkByte = bytes[vq::kChunkByteAt];
    return 0;
  }
  // Any other mark, or a stray chunk byte on a named file, is refused, so each payload has one
  // reading.
  if (chunkMark != 0 || bytes[vq::kChunkByteAt] != 0)
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "chunk");
  // The reader is placed at the name explicitly, whatever position the offset reads above left it
  // at.
  r.Seek(vq::kNameAt);
  if (!ReadFieldText(r, vq::kNameBytes, TextEnd::kZero, request.fileName))
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "fileName");
  return 0;
}

uint32_t EncodeValidatePollReply(CallContext&, const ValidatePollReply& reply,
                                 std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  w.U16(vr::kMark);
  w.U16(reply.version);
  // Written as 0 or 1; the decoder treats any nonzero value as done.
  w.U16(reply.done ? 1 : 0);
  // 2+2+2 = 6 = kDigestAt; the digest fills its fixed-size array.
  w.Bytes(reply.digest.data(), reply.digest.size());
  return 0;
}

uint32_t DecodeValidatePollReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                 ValidatePollReply& reply) {
  reply = {};
  if (bytes.size() != vr::kBytes)
    return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "ValidatePollReply");
  ByteReader r(bytes);
  if (r.U16At(vr::kMarkAt) != vr::kMark) return BU_FAIL_TEXTS(ctx, code::kBadJobRecord, "mark");
  reply.version = r.U16At(vr::kVersionAt);
  // Versions up to and including 0x0100 are accepted, so a reply encoded with a higher version
  // cannot be decoded.
  if (reply.version > vr::kMaxVersion) return BU_FAIL_TEXTS(ctx, code::kBadJobRecord, "version");
  reply.done = r.U16At(vr::kDoneAt) != 0;
  r.Seek(vr::kDigestAt);
  r.Bytes(reply.digest.data(), reply.digest.size());
  return 0;
}

uint32_t EncodeChunkCommitRequest(CallContext& ctx, const ChunkCommitRequest& request,
                                  std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  w.U32(cc::kMark);
  w.U64(request.setDescriptor);
  // The one-byte copies are the plain low bytes, not ChunkByte: for chunk 300 (0x12C) the copy is
  // 0x2C, while ChunkByte gives 0x2D.
  w.U8(static_cast<uint8_t>(request.chunkNumber));
  w.U8(static_cast<uint8_t>(request.totalChunks));
  // Offsets follow from the writes: mark 4 + set 8 = 12 for the byte copies, then 14 and 18 for
  // the full numbers, 22 for the quota and 30 for the text.
  w.U32(request.chunkNumber);
  w.U32(request.totalChunks);
  w.U64(request.quotaBytes);
  if (!PutFieldText(w, request.text, cc::kTextBytes, TextEnd::kZero))
    return out.clear(), BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "text");
  return 0;
}

uint32_t DecodeChunkCommitRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                  ChunkCommitRequest& request) {
  request = {};
  if (bytes.size() != cc::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  if (r.U32At(cc::kMarkAt) != cc::kMark) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "mark");
  request.setDescriptor = r.U64At(cc::kSetDescriptorAt);
  request.chunkNumber = r.U32At(cc::kChunkNumberAt);
  request.totalChunks = r.U32At(cc::kTotalChunksAt);
  request.quotaBytes = r.U64At(cc::kQuotaAt);
  // The one-byte copies must agree with the numbers: a request that says two things is refused.
  if (bytes[cc::kChunkByteAt] != static_cast<uint8_t>(request.chunkNumber) ||
      bytes[cc::kTotalByteAt] != static_cast<uint8_t>(request.totalChunks))
    return request = {}, BU_FAIL_TEXTS(ctx, code::kBadRequest, "chunkNumber");
  // The text starts at offset 30 and spans 260 bytes including its zero byte.
  r.Seek(cc::kTextAt);
  if (!ReadFieldText(r, cc::kTextBytes, TextEnd::kZero, request.text))
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "text");
  return 0;
}

uint32_t EncodeRestorePackageReply(CallContext& ctx, const RestorePackageReply& reply,
                                   std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  w.U16(rr::kMark);
  // The version is written unchecked; the decoder accepts only versions below 0x0201, so 0x0200
  // round-trips and 0x0201 does not.
  w.U16(reply.version);
  w.U32(reply.status);
  if (!PutFieldText(w, reply.message, rr::kMessageBytes, TextEnd::kZero))
    return out.clear(), BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "message");
  return 0;
}

uint32_t DecodeRestorePackageReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                   RestorePackageReply& reply) {
  reply = {};
  if (bytes.size() != rr::kBytes)
    return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "RestorePackageReply");
  ByteReader r(bytes);
  if (r.U16At(rr::kMarkAt) != rr::kMark) return BU_FAIL_TEXTS(ctx, code::kBadJobRecord, "mark");
  reply.version = r.U16At(rr::kVersionAt);
  if (reply.version >= rr::kEndVersion) return BU_FAIL_TEXTS(ctx, code::kBadJobRecord, "version");
  reply.status = r.U32At(rr::kStatusAt);
  r.Seek(rr::kMessageAt);
  // A message without its zero byte inside the 500-byte field is reported with kFrameBadLength,
  // not the mark code.
  if (!ReadFieldText(r, rr::kMessageBytes, TextEnd::kZero, reply.message))
    return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "message");
  return 0;
}

uint32_t EncodePrepareRequest(CallContext&, const PrepareRequest& request,
                              std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  w.U16(pq::kMark);
  w.U16(pq::kVersion);
  w.U64(request.setDescriptor);
  w.U16(request.setNumber);
  // The trailing u32 at offset 14 (2+2+8+2) is always 0, and the decoder refuses any other value
  // as a bad mark.
  w.U32(0);
  return 0;
}

uint32_t DecodePrepareRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                              PrepareRequest& request) {
  request = {};
  if (bytes.size() != pq::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  if (r.U16At(pq::kMarkAt) != pq::kMark || r.U16At(pq::kVersionAt) != pq::kVersion ||
      r.U32At(pq::kValueAt) != 0)
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "mark");
  request.setDescriptor = r.U64At(pq::kSetDescriptorAt);
  request.setNumber = r.U16At(pq::kSetNumberAt);
  return 0;
}

}  // namespace bueng
