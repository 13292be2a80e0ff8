/*
 * Encodes and decodes the fixed-size transfer request payloads and the position reply, one
 * Encode/Decode pair per record. Encoders clear `out`, write the fields in layout order through
 * ByteWriter and zero-pad to the record's byte count. Decoders reset the record, insist on the
 * exact length, check any marks, then read each numeric field at its fixed offset through
 * ByteReader. Texts go through PutFieldText and ReadFieldText, which keep them inside their field.
 * The encoders without texts never fail and ignore ctx.
 */
#include "comm/TransferRecords.h"

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "comm/WireText.h"

namespace bueng {

static constexpr const char kModule[] = "TransferRecords";

namespace {

namespace uf = wire::upload_file_request;
namespace df = wire::download_file_request;
namespace uc = wire::upload_chunk_request;
namespace dp = wire::download_prepared_request;
namespace pr = wire::position_reply;

}  // namespace

uint32_t EncodeUploadFileRequest(CallContext& ctx, const UploadFileRequest& request,
                                 std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  // PutFieldText pads the name to the full 31-byte field, so the flags land at kFlagsAt 31 with no
  // explicit seek.
  if (!PutFieldText(w, request.remoteName, wire::kRemoteNameBytes, TextEnd::kZero))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "remoteName");
  w.U32(request.flags);
  // Zero-pads from the current length up to the request size taken from the catalogue.
  w.Zeros(uf::kBytes - out.size());
  return 0;
}

uint32_t DecodeUploadFileRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                 UploadFileRequest& request) {
  // Reset first, so a rejected payload leaves the caller's record at its defaults: ReadFieldText
  // also clears the text it fails on.
  request = {};
  if (bytes.size() != uf::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  if (!ReadFieldText(r, wire::kRemoteNameBytes, TextEnd::kZero, request.remoteName))
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "remoteName");
  // The flags are read at their fixed offset, independent of how far the text read advanced the
  // reader.
  request.flags = r.U32At(uf::kFlagsAt);
  return 0;
}

uint32_t EncodeDownloadFileRequest(CallContext& ctx, const DownloadFileRequest& request,
                                   std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  if (!PutFieldText(w, request.directory, wire::kServerTextBytes, TextEnd::kZero))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "directory");
  if (!PutFieldText(w, request.remoteName, wire::kRemoteNameBytes, TextEnd::kZero))
    return out.clear(), BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "remoteName");
  // The fields follow back to back: directory 260 + name 31 = 291 for the offset, then 299 for the
  // count and 307 for the flags, matching the wire constants.
  w.U64(request.offset);
  w.U64(request.count);
  w.U32(request.flags);
  w.Zeros(df::kBytes - out.size());
  return 0;
}

uint32_t DecodeDownloadFileRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                   DownloadFileRequest& request) {
  request = {};
  if (bytes.size() != df::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  if (!ReadFieldText(r, wire::kServerTextBytes, TextEnd::kZero, request.directory))
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "directory");
  if (!ReadFieldText(r, wire::kRemoteNameBytes, TextEnd::kZero, request.remoteName))
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "remoteName");
  request.offset = r.U64At(df::kOffsetAt);
  request.count = r.U64At(df::kCountAt);
  request.flags = r.U32At(df::kFlagsAt);
  return 0;
}

uint32_t EncodeUploadChunkRequest(CallContext&, const UploadChunkRequest& request,
                                  std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  // Layout: set number at 0, the mark at 2, the descriptor at 3 to 10. The Zeros call pads the one
  // byte at 11, so the flags start at 12 and the chunk number at 16.
  w.U16(request.setNumber);
  w.U8(uc::kMark);
  w.U64(request.setDescriptor);
  w.Zeros(uc::kFlagsAt - out.size());
  w.U32(request.flags);
  w.U32(request.chunkNumber);
  w.Zeros(uc::kBytes - out.size());
  return 0;
}

uint32_t DecodeUploadChunkRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                  UploadChunkRequest& request) {
  request = {};
  if (bytes.size() != uc::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  // A payload whose mark byte differs is rejected before any field is read.
  if (bytes[uc::kMarkAt] != uc::kMark) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "mark");
  ByteReader r(bytes);
  request.setNumber = r.U16At(uc::kSetNumberAt);
  request.setDescriptor = r.U64At(uc::kSetDescriptorAt);
  request.flags = r.U32At(uc::kFlagsAt);
  request.chunkNumber = r.U32At(uc::kChunkNumberAt);
  return 0;
}

uint32_t EncodeDownloadPreparedRequest(CallContext&, const DownloadPreparedRequest& request,
                                       std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  // Same head as type 12 but with mark 0. One zero byte at 11 puts bytesReceived at 12, the flags
  // at 20 and the constant kValue at 24.
  w.U16(request.setNumber);
  w.U8(dp::kMark);
  w.U64(request.setDescriptor);
  w.Zeros(dp::kBytesReceivedAt - out.size());
  w.U64(request.bytesReceived);
  w.U32(request.flags);
  w.U32(dp::kValue);
  w.Zeros(dp::kBytes - out.size());
  return 0;
}

uint32_t DecodeDownloadPreparedRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                       DownloadPreparedRequest& request) {
  request = {};
  if (bytes.size() != dp::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  // Both the mark and the constant at kValueAt must match; a failure of either is reported as
  // "mark".
  if (bytes[dp::kMarkAt] != dp::kMark || r.U32At(dp::kValueAt) != dp::kValue)
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, "mark");
  request.setNumber = r.U16At(dp::kSetNumberAt);
  request.setDescriptor = r.U64At(dp::kSetDescriptorAt);
  request.bytesReceived = r.U64At(dp::kBytesReceivedAt);
  request.flags = r.U32At(dp::kFlagsAt);
  return 0;
}

uint32_t EncodePositionReply(CallContext&, const PositionReply& reply, std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  // The position fills the first 8 bytes and the rest of the reply is zero.
  w.U64(reply.position);
  w.Zeros(pr::kBytes - out.size());
  return 0;
}

uint32_t DecodePositionReply(CallContext& ctx, std::span<const uint8_t> bytes,
                             PositionReply& reply) {
  reply = {};
  // Unlike the request decoders, a wrong reply length is reported with the frame-length code.
  if (bytes.size() != pr::kBytes) return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "PositionReply");
  ByteReader r(bytes);
  reply.position = r.U64At(pr::kPositionAt);
  return 0;
}

}  // namespace bueng
