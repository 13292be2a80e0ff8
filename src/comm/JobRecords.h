// The payloads of the server's jobs and of the commit: undiff (types 50/51), restore job (52/53),
// validate (55/56), chunk committed (60), next restore package (62) and file preparation (66/67).
// A job's start and poll requests carry the same payload. Both roles, layout and constants here.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "comm/RequestCatalogue.h"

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
