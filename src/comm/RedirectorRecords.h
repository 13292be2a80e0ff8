// The redirector exchange: the request a client sends to the redirector and the reply that names
// the session server, raw over one connection. Both roles: the client encodes the request and
// decodes the reply, the redirector decodes the request and encodes the reply. Texts are 8-bit and
// end at their first zero byte.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "comm/RequestCatalogue.h"

namespace bueng {

class CallContext;

struct RedirectorRequest {
  uint16_t requestNumber = 0;
  uint8_t sessionType = 0;
  uint8_t sessionKind = 0;
  uint32_t sessionFlags = 0;
  uint32_t redirectorFailures = 0;  // failed redirector exchanges since the last good one
  uint32_t serverFailures = 0;      // failed server connections or logins in this series
  uint32_t lastError = 0;           // of the last failed server connection or login
  uint32_t machineId = 0;
  std::string identity;  // at most 20 bytes
  uint32_t osMajor = 0;
  uint32_t osMinor = 0;
  uint32_t osBuild = 0;
  uint32_t osPlatform = 0;
  uint32_t tokenType = 0;  // 0: the short form, without the token fields
  std::array<uint8_t, wire::kAuthTokenBytes> authToken{};
  std::string vendorId;  // at most 8 bytes

  bool operator==(const RedirectorRequest&) const = default;
};

struct RedirectorReply {
  uint16_t requestNumber = 0;
  uint32_t status = 0;  // 0: go ahead
  std::string message;  // with a non-zero status; at most 499 bytes
  uint64_t setDescriptor = 0;
  std::string serverHost;  // at most 15 bytes
  uint16_t serverPort = 0;
  uint32_t waitSeconds = 0;
  uint16_t redirectorToken = 0;

  bool operator==(const RedirectorReply&) const = default;
};

// The request in its form (451 bytes, or 183 when tokenType is 0) with its digest. A text longer
// than its field: 0x20000069.
[[nodiscard]] uint32_t EncodeRedirectorRequest(CallContext& ctx, const RedirectorRequest& request,
                                               std::vector<uint8_t>& out);
// Whether a length read from the first two bytes is one a request can have.
constexpr bool IsRedirectorRequestLength(uint16_t length) {
  return length == wire::redirector_request::kShortBytes ||
         length == wire::redirector_request::kLongBytes;
}
// A client's whole request. Another length than its form's, another format, a wrong digest, or an
// identity without its zero byte: 0x200007DC.
[[nodiscard]] uint32_t DecodeRedirectorRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                               RedirectorRequest& request);

// The 656-byte reply with its digest. A text longer than its field: 0x20000069.
[[nodiscard]] uint32_t EncodeRedirectorReply(CallContext& ctx, const RedirectorReply& reply,
                                             std::vector<uint8_t>& out);
// The redirector's reply to request `requestNumber`. Another length, request number or digest, a
// server host without its zero byte, and with a go-ahead port 0, or with a refusal a message
// without its zero byte: 0x20000AFB.
[[nodiscard]] uint32_t DecodeRedirectorReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                             uint16_t requestNumber, RedirectorReply& reply);

}  // namespace bueng
