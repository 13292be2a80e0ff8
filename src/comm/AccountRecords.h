// The payloads of the account requests and the small notices: account usage (type 70), set
// removal (71), quota change (72), account quota (73), a received message file (11), a new access
// token confirmed (14), the job report (54), and the server's include/exclude rules (68) with
// their acknowledgement (69). Both roles, layout and constants here.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "comm/RequestCatalogue.h"

namespace bueng::wire {

// Type 70 and its reply.
namespace usage_request {
inline constexpr size_t kBytes = ShapeOf(kAccountUsage)->requestBytes;
inline constexpr size_t kNameAt = 0;  // the whole request, with its zero byte
}  // namespace usage_request
namespace usage_reply {
inline constexpr size_t kBytes = ShapeOf(kAccountUsage)->replyBytes;
inline constexpr size_t kFirstAt = 0;
inline constexpr size_t kSecondAt = 8;
}  // namespace usage_reply

// Type 71.
namespace remove_set_request {
inline constexpr size_t kBytes = ShapeOf(kRemoveSet)->requestBytes;
inline constexpr size_t kNameAt = 0;  // the whole request, with its zero byte
}  // namespace remove_set_request

// Type 72.
namespace adjust_quota_request {
inline constexpr size_t kBytes = ShapeOf(kAdjustQuota)->requestBytes;
inline constexpr size_t kChangeAt = 0;
inline constexpr size_t kTextAt = 8;
inline constexpr size_t kTextBytes = 260;  // with its zero byte
}  // namespace adjust_quota_request

// Type 73 and its reply.
namespace quota_request {
inline constexpr size_t kBytes = ShapeOf(kAccountQuota)->requestBytes;
}  // namespace quota_request
namespace quota_reply {
inline constexpr size_t kBytes = ShapeOf(kAccountQuota)->replyBytes;
inline constexpr size_t kFirstAt = 4;
inline constexpr size_t kSecondAt = 8;
}  // namespace quota_reply

// Type 11.
namespace message_received_request {
inline constexpr size_t kBytes = ShapeOf(kMessageReceived)->requestBytes;
inline constexpr size_t kOriginAt = 0;  // 1: from the message directory, else 0
inline constexpr size_t kNameAt = 1;
inline constexpr size_t kNameBytes = 31;  // with its zero byte
}  // namespace message_received_request

// Type 14.
namespace confirm_token_request {
inline constexpr size_t kBytes = ShapeOf(kConfirmToken)->requestBytes;
}  // namespace confirm_token_request

// Type 68's reply: a count, then per rule its two values, the include flag and the path.
namespace rules_reply {
inline constexpr size_t kCountBytes = 4;
inline constexpr size_t kRuleFixedBytes = 17;                 // two values and the flag
inline constexpr size_t kSmallestRule = kRuleFixedBytes + 1;  // an empty path's zero byte
}  // namespace rules_reply

// Type 69: the two values of each rule applied.
namespace rules_applied {
inline constexpr size_t kRuleBytes = 16;
}  // namespace rules_applied

}  // namespace bueng::wire

namespace bueng {

class CallContext;

// Type 70 and its 16-byte reply.
struct UsageRequest {
  std::string name;  // UTF-8, at most 259 bytes

  bool operator==(const UsageRequest&) const = default;
};
struct UsageReply {
  uint64_t first = 0;
  uint64_t second = 0;

  bool operator==(const UsageReply&) const = default;
};

// Type 71; the 260-byte reply is not read.
struct RemoveSetRequest {
  std::string setName;  // UTF-8, at most 47 bytes

  bool operator==(const RemoveSetRequest&) const = default;
};

// Type 72.
struct AdjustQuotaRequest {
  int64_t change = 0;
  std::string text;  // UTF-8, at most 259 bytes

  bool operator==(const AdjustQuotaRequest&) const = default;
};

// Type 73 carries 36 zero bytes; its 40-byte reply two 32-bit values.
struct QuotaReply {
  uint32_t first = 0;
  uint32_t second = 0;

  bool operator==(const QuotaReply&) const = default;
};

// Type 11.
struct MessageReceivedRequest {
  bool fromMessageDirectory = false;
  std::string fileName;  // 8-bit, at most 30 bytes

  bool operator==(const MessageReceivedRequest&) const = default;
};

// Type 14.
struct ConfirmTokenRequest {
  std::array<uint8_t, wire::kAccessTokenBytes> token{};

  bool operator==(const ConfirmTokenRequest&) const = default;
};

// Type 54: the 242-byte job statistics record travels as it is; the reply is the server's
// message for the user, UTF-8 in 1024 bytes (ending at its first zero byte, or filling them).
inline constexpr size_t kJobReportBytes = wire::ShapeOf(wire::kJobReport)->requestBytes;
inline constexpr size_t kJobReportReplyBytes = wire::ShapeOf(wire::kJobReport)->replyBytes;

// One include/exclude rule of the server (type 68), acknowledged by its two values (type 69).
struct ServerRule {
  uint64_t first = 0;
  uint64_t second = 0;
  bool include = false;
  std::string path;  // UTF-8

  bool operator==(const ServerRule&) const = default;
};

// Encoders: a text longer than its field: 0x20000069. Request decoders (server role): another
// length, a wrong mark or a text that does not end inside its field: 0x200007DC. Reply decoders
// (client role): another length, a count the bytes cannot hold, a path without its zero byte:
// 0x200007EE.
[[nodiscard]] uint32_t EncodeUsageRequest(CallContext& ctx, const UsageRequest& request,
                                          std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeUsageRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                          UsageRequest& request);
[[nodiscard]] uint32_t EncodeUsageReply(CallContext& ctx, const UsageReply& reply,
                                        std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeUsageReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                        UsageReply& reply);
[[nodiscard]] uint32_t EncodeRemoveSetRequest(CallContext& ctx, const RemoveSetRequest& request,
                                              std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeRemoveSetRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                              RemoveSetRequest& request);
[[nodiscard]] uint32_t EncodeAdjustQuotaRequest(CallContext& ctx, const AdjustQuotaRequest& request,
                                                std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeAdjustQuotaRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                                AdjustQuotaRequest& request);
[[nodiscard]] uint32_t EncodeQuotaRequest(CallContext& ctx, std::vector<uint8_t>& out);
[[nodiscard]] uint32_t EncodeQuotaReply(CallContext& ctx, const QuotaReply& reply,
                                        std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeQuotaReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                        QuotaReply& reply);
[[nodiscard]] uint32_t EncodeMessageReceivedRequest(CallContext& ctx,
                                                    const MessageReceivedRequest& request,
                                                    std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeMessageReceivedRequest(CallContext& ctx,
                                                    std::span<const uint8_t> bytes,
                                                    MessageReceivedRequest& request);
[[nodiscard]] uint32_t EncodeConfirmTokenRequest(CallContext& ctx,
                                                 const ConfirmTokenRequest& request,
                                                 std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeConfirmTokenRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                                 ConfirmTokenRequest& request);
// The job report's reply text: up to the first zero byte, or all 1024 bytes; another length:
// 0x200007EE.
[[nodiscard]] uint32_t DecodeJobReportReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                            std::string& message);
// The rules reply: a 32-bit count, then per rule its two values, the include flag and the path
// with its zero byte.
[[nodiscard]] uint32_t EncodeRulesReply(CallContext& ctx, const std::vector<ServerRule>& rules,
                                        std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeRulesReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                        std::vector<ServerRule>& rules);
// The acknowledgement: 16 bytes per rule applied.
[[nodiscard]] uint32_t EncodeRulesApplied(CallContext& ctx, const std::vector<ServerRule>& rules,
                                          std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeRulesApplied(CallContext& ctx, std::span<const uint8_t> bytes,
                                          std::vector<ServerRule>& rules);

}  // namespace bueng
