// The payloads of the server's jobs and of the commit: undiff (types 50/51), restore job (52/53),
// validate (55/56), chunk committed (60), next restore package (62) and file preparation (66/67).
// A job's start and poll requests carry the same payload. Both roles, layout and constants here.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "comm/RequestCatalogue.h"

namespace bueng::wire {

// Types 50/51.
namespace undiff_request {
inline constexpr size_t kBytes = ShapeOf(kUndiffStart)->requestBytes;
inline constexpr uint16_t kMark = 0xEEBE;
inline constexpr uint16_t kVersion = 0x0200;
inline constexpr size_t kMarkAt = 0;
inline constexpr size_t kVersionAt = 2;
inline constexpr size_t kNameAt = 4;
inline constexpr size_t kNameBytes = 31;  // with its zero byte
}  // namespace undiff_request

// Types 52/53.
namespace restore_job_request {
inline constexpr size_t kBytes = ShapeOf(kRestoreStart)->requestBytes;
inline constexpr uint16_t kMark = 0xEDBE;
inline constexpr uint16_t kVersion = 0x0200;
inline constexpr size_t kMarkAt = 0;
inline constexpr size_t kVersionAt = 2;
inline constexpr size_t kJobIdAt = 4;
}  // namespace restore_job_request

// Type 62: the same length, one 32-bit mark in place of mark and version.
namespace restore_package_request {
inline constexpr size_t kBytes = ShapeOf(kNextRestorePackage)->requestBytes;
inline constexpr uint32_t kMark = 0x0201DADA;
inline constexpr size_t kMarkAt = 0;
inline constexpr size_t kJobIdAt = 4;
}  // namespace restore_package_request

// The reply to type 53.
namespace restore_poll_reply {
inline constexpr size_t kBytes = ShapeOf(kRestorePoll)->replyBytes;
inline constexpr size_t kPackagesAt = 6;
}  // namespace restore_poll_reply

// Types 55/56.
namespace validate_request {
inline constexpr size_t kBytes = ShapeOf(kValidateStart)->requestBytes;
inline constexpr uint16_t kMark = 0xAAAA;
inline constexpr uint16_t kVersion = 0x0201;
inline constexpr size_t kMarkAt = 0;
inline constexpr size_t kVersionAt = 2;
inline constexpr size_t kSetDescriptorAt = 4;
inline constexpr size_t kSetNumberAt = 12;
inline constexpr size_t kChunkMarkAt = 14;
inline constexpr uint32_t kChunkMark = 1;  // 0 for a named file
inline constexpr size_t kChunkByteAt = 18;
inline constexpr size_t kNameAt = 19;
inline constexpr size_t kNameBytes = 31;  // with its zero byte
}  // namespace validate_request

// The reply to type 56.
namespace validate_poll_reply {
inline constexpr size_t kBytes = ShapeOf(kValidatePoll)->replyBytes;
inline constexpr uint16_t kMark = 0xAAAB;
inline constexpr uint16_t kMaxVersion = 0x0100;
inline constexpr size_t kMarkAt = 0;
inline constexpr size_t kVersionAt = 2;
inline constexpr size_t kDoneAt = 4;
inline constexpr size_t kDigestAt = 6;
}  // namespace validate_poll_reply

// Type 60.
namespace chunk_commit_request {
inline constexpr size_t kBytes = ShapeOf(kChunkCommitted)->requestBytes;
inline constexpr uint32_t kMark = 0x0200CCCC;
inline constexpr size_t kMarkAt = 0;
inline constexpr size_t kSetDescriptorAt = 4;
inline constexpr size_t kChunkByteAt = 12;
inline constexpr size_t kTotalByteAt = 13;
inline constexpr size_t kChunkNumberAt = 14;
inline constexpr size_t kTotalChunksAt = 18;
inline constexpr size_t kQuotaAt = 22;
inline constexpr size_t kTextAt = 30;
inline constexpr size_t kTextBytes = 260;  // with its zero byte
}  // namespace chunk_commit_request

// The reply to type 62.
namespace restore_package_reply {
inline constexpr size_t kBytes = ShapeOf(kNextRestorePackage)->replyBytes;
inline constexpr uint16_t kMark = 0xDADB;
inline constexpr uint16_t kEndVersion = 0x0201;  // the first version not understood
inline constexpr size_t kMarkAt = 0;
inline constexpr size_t kVersionAt = 2;
inline constexpr size_t kStatusAt = 4;
inline constexpr size_t kMessageAt = 8;
inline constexpr size_t kMessageBytes = 500;  // with its zero byte
}  // namespace restore_package_reply

// Types 66/67.
namespace prepare_request {
inline constexpr size_t kBytes = ShapeOf(kPrepareStart)->requestBytes;
inline constexpr uint16_t kMark = 0xDAAB;
inline constexpr uint16_t kVersion = 0x0100;
inline constexpr size_t kMarkAt = 0;
inline constexpr size_t kVersionAt = 2;
inline constexpr size_t kSetDescriptorAt = 4;
inline constexpr size_t kSetNumberAt = 12;
inline constexpr size_t kValueAt = 14;  // always 0
}  // namespace prepare_request

}  // namespace bueng::wire

namespace bueng {

class CallContext;

// Types 50/51: apply the uploaded catalog difference of that name on the server.
struct UndiffRequest {
  std::string diffName;  // UTF-8, at most 30 bytes

  bool operator==(const UndiffRequest&) const = default;
};

// Types 52/53 and 62: a restore job by its id.
struct RestoreJobRequest {
  uint64_t jobId = 0;

  bool operator==(const RestoreJobRequest&) const = default;
};

// Reply to type 53: packages still to come.
struct RestorePollReply {
  uint32_t packagesToCome = 0;

  bool operator==(const RestorePollReply&) const = default;
};

// Types 55/56: validate an uploaded archive chunk or named file by its digest. A chunk travels as
// one byte, the bitwise OR of the four bytes of its number (ChunkByte).
struct ValidateRequest {
  uint64_t setDescriptor = 0;
  uint16_t setNumber = 0;
  bool chunk = false;
  uint8_t chunkByte = 0;  // chunk only
  std::string fileName;   // named file only; UTF-8, at most 30 bytes

  bool operator==(const ValidateRequest&) const = default;
};
constexpr uint8_t ChunkByte(uint32_t chunkNumber) {
  return static_cast<uint8_t>(chunkNumber | chunkNumber >> 8 | chunkNumber >> 16 |
                              chunkNumber >> 24);
}

// Reply to type 56: whether the job is done and the digest of the stored bytes.
struct ValidatePollReply {
  uint16_t version = 0x0100;
  bool done = false;
  std::array<uint8_t, wire::kMd5FieldBytes> digest{};

  bool operator==(const ValidatePollReply&) const = default;
};

// Type 60: a chunk of the backup `setDescriptor` is complete, with the quota it uses.
struct ChunkCommitRequest {
  uint64_t setDescriptor = 0;
  uint32_t chunkNumber = 0;  // also sent in one byte (its low byte)
  uint32_t totalChunks = 0;  // likewise
  uint64_t quotaBytes = 0;
  std::string text;  // UTF-8, at most 259 bytes

  bool operator==(const ChunkCommitRequest&) const = default;
};

// Reply to type 62: the next restore package.
struct RestorePackageReply {
  uint16_t version = 0x0200;
  uint32_t status = 0;
  std::string message;  // 8-bit, at most 499 bytes

  bool operator==(const RestorePackageReply&) const = default;
};

// Types 66/67: prepare the set's file for a type 13 download.
struct PrepareRequest {
  uint64_t setDescriptor = 0;
  uint16_t setNumber = 0;

  bool operator==(const PrepareRequest&) const = default;
};

// Encoders: a text longer than its field: 0x20000069. Request decoders (server role): another
// length, a wrong mark or version, or a text that does not end inside its field: 0x200008AC for
// an undiff request, 0x200007DC for the others. Reply decoders (client role): another length:
// 0x200007EE; a validate reply with another mark than 0xAAAB or a version above 0x0100, or a
// restore package reply with another mark than 0xDADB or a version of 0x0201 or above:
// 0x200008AC.
[[nodiscard]] uint32_t EncodeUndiffRequest(CallContext& ctx, const UndiffRequest& request,
                                           std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeUndiffRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                           UndiffRequest& request);
[[nodiscard]] uint32_t EncodeRestoreJobRequest(CallContext& ctx, uint32_t type,
                                               const RestoreJobRequest& request,
                                               std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeRestoreJobRequest(CallContext& ctx, uint32_t type,
                                               std::span<const uint8_t> bytes,
                                               RestoreJobRequest& request);
[[nodiscard]] uint32_t EncodeRestorePollReply(CallContext& ctx, const RestorePollReply& reply,
                                              std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeRestorePollReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                              RestorePollReply& reply);
[[nodiscard]] uint32_t EncodeValidateRequest(CallContext& ctx, const ValidateRequest& request,
                                             std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeValidateRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                             ValidateRequest& request);
[[nodiscard]] uint32_t EncodeValidatePollReply(CallContext& ctx, const ValidatePollReply& reply,
                                               std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeValidatePollReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                               ValidatePollReply& reply);
[[nodiscard]] uint32_t EncodeChunkCommitRequest(CallContext& ctx, const ChunkCommitRequest& request,
                                                std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeChunkCommitRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                                ChunkCommitRequest& request);
[[nodiscard]] uint32_t EncodeRestorePackageReply(CallContext& ctx, const RestorePackageReply& reply,
                                                 std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeRestorePackageReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                                 RestorePackageReply& reply);
[[nodiscard]] uint32_t EncodePrepareRequest(CallContext& ctx, const PrepareRequest& request,
                                            std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodePrepareRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                            PrepareRequest& request);

}  // namespace bueng
