// The payloads that open a file transfer: uploads of a named file (type 5) and of an archive chunk
// (type 12) with the server's position reply, downloads of a named file (types 6 and 7) and of a
// file the server prepared (type 13). Both roles, layout and constants here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "comm/RequestCatalogue.h"

namespace bueng::wire {

// Width of a remote file name in the transfer and job requests, with its zero byte.
inline constexpr size_t kRemoteNameBytes = 31;
// Width of a server directory or a free text of the requests, with its zero byte.
inline constexpr size_t kServerTextBytes = 260;

// Type 5.
namespace upload_file_request {
inline constexpr size_t kBytes = ShapeOf(kUploadFile)->requestBytes;
inline constexpr size_t kNameAt = 0;
inline constexpr size_t kFlagsAt = 31;
}  // namespace upload_file_request

// Types 6 and 7.
namespace download_file_request {
inline constexpr size_t kBytes = ShapeOf(kDownloadFile)->requestBytes;
inline constexpr size_t kDirectoryAt = 0;
inline constexpr size_t kNameAt = 260;
inline constexpr size_t kOffsetAt = 291;
inline constexpr size_t kCountAt = 299;
inline constexpr size_t kFlagsAt = 307;
}  // namespace download_file_request

// Type 12.
namespace upload_chunk_request {
inline constexpr size_t kBytes = ShapeOf(kUploadChunk)->requestBytes;
inline constexpr size_t kSetNumberAt = 0;
inline constexpr size_t kMarkAt = 2;
inline constexpr uint8_t kMark = 1;
inline constexpr size_t kSetDescriptorAt = 3;
inline constexpr size_t kFlagsAt = 12;
inline constexpr size_t kChunkNumberAt = 16;
}  // namespace upload_chunk_request

// Type 13.
namespace download_prepared_request {
inline constexpr size_t kBytes = ShapeOf(kDownloadPrepared)->requestBytes;
inline constexpr size_t kSetNumberAt = 0;
inline constexpr size_t kMarkAt = 2;
inline constexpr uint8_t kMark = 0;
inline constexpr size_t kSetDescriptorAt = 3;
inline constexpr size_t kBytesReceivedAt = 12;
inline constexpr size_t kFlagsAt = 20;
inline constexpr size_t kValueAt = 24;
inline constexpr uint32_t kValue = 1;
}  // namespace download_prepared_request

// The reply to types 5 and 12.
namespace position_reply {
inline constexpr size_t kBytes = ShapeOf(kUploadChunk)->replyBytes;
static_assert(kBytes == ShapeOf(kUploadFile)->replyBytes);
inline constexpr size_t kPositionAt = 0;
}  // namespace position_reply

}  // namespace bueng::wire

namespace bueng {

class CallContext;

// Flags of a transfer request.
inline constexpr uint32_t kTransferEnciphered = 1;  // the file data travels enciphered
inline constexpr uint32_t kTransferResumed = 2;     // this attempt continues an earlier one
// The count of a download that runs to the end of the file.
inline constexpr uint64_t kToTheEnd = ~uint64_t{0};

// Type 5: a whole named file (logs, restore lists). Reply: PositionReply.
struct UploadFileRequest {
  std::string remoteName;  // UTF-8, at most 30 bytes
  uint32_t flags = 0;

  bool operator==(const UploadFileRequest&) const = default;
};

// Types 6 and 7: a named file from `offset`, `count` bytes (kToTheEnd: the rest). Type 7 names
// the public directory in `directory`; type 6 leaves it empty. No reply data.
struct DownloadFileRequest {
  std::string directory;   // at most 259 bytes
  std::string remoteName;  // UTF-8, at most 30 bytes
  uint64_t offset = 0;
  uint64_t count = kToTheEnd;
  uint32_t flags = 0;

  bool operator==(const DownloadFileRequest&) const = default;
};

// Type 12: one archive chunk of the backup `setDescriptor`. Reply: PositionReply.
struct UploadChunkRequest {
  uint16_t setNumber = 0;
  uint64_t setDescriptor = 0;
  uint32_t flags = 0;
  uint32_t chunkNumber = 0;

  bool operator==(const UploadChunkRequest&) const = default;
};

// Type 13: the file the server prepared for the set, continuing after `bytesReceived`. No reply
// data.
struct DownloadPreparedRequest {
  uint16_t setNumber = 0;
  uint64_t setDescriptor = 0;
  uint64_t bytesReceived = 0;
  uint32_t flags = 0;

  bool operator==(const DownloadPreparedRequest&) const = default;
};

// The 34-byte reply to an upload request: how many bytes of the transfer the server holds.
struct PositionReply {
  uint64_t position = 0;

  bool operator==(const PositionReply&) const = default;
};

// Encoders: a text longer than its field: 0x20000069. Request decoders (server role): another
// length, a wrong mark or a text that does not end inside its field: 0x200007DC. Reply decoders
// (client role): another length: 0x200007EE.
[[nodiscard]] uint32_t EncodeUploadFileRequest(CallContext& ctx, const UploadFileRequest& request,
                                               std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeUploadFileRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                               UploadFileRequest& request);
[[nodiscard]] uint32_t EncodeDownloadFileRequest(CallContext& ctx,
                                                 const DownloadFileRequest& request,
                                                 std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeDownloadFileRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                                 DownloadFileRequest& request);
[[nodiscard]] uint32_t EncodeUploadChunkRequest(CallContext& ctx, const UploadChunkRequest& request,
                                                std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeUploadChunkRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                                UploadChunkRequest& request);
[[nodiscard]] uint32_t EncodeDownloadPreparedRequest(CallContext& ctx,
                                                     const DownloadPreparedRequest& request,
                                                     std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeDownloadPreparedRequest(CallContext& ctx,
                                                     std::span<const uint8_t> bytes,
                                                     DownloadPreparedRequest& request);
[[nodiscard]] uint32_t EncodePositionReply(CallContext& ctx, const PositionReply& reply,
                                           std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodePositionReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                           PositionReply& reply);

}  // namespace bueng
