// The records of key agreement and login, the payloads of request types 3, 4 and 1 and their
// replies. Both roles: the client encodes the requests and decodes the replies, the server decodes
// the requests and encodes the replies. The checks of the key values themselves are
// KeyAgreement's.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "comm/RequestCatalogue.h"

namespace bueng {

class CallContext;

using GroupNumber = std::array<uint8_t, wire::kGroupBytes>;  // big-endian
using ServerValue = std::array<uint8_t, wire::kServerValueBytes>;

struct KeyRequest {
  uint8_t connectionType = 0;
  uint32_t serverFailures = 0;
  uint8_t sessionType = 0;
  uint8_t sessionKind = 0;

  bool operator==(const KeyRequest&) const = default;
};

struct KeyReply {
  GroupNumber generator{};
  GroupNumber serverPublic{};
  GroupNumber prime{};
  ServerValue serverValue{};
  uint32_t headerTimeoutMs = 0;
  uint32_t receiveTimeoutMs = 0;
  uint32_t sendTimeoutMs = 0;
  bool plainDataAllowed = false;

  bool operator==(const KeyReply&) const = default;
};

struct KeyConfirm {
  GroupNumber clientPublic{};
  ServerValue serverValue{};

  bool operator==(const KeyConfirm&) const = default;
};

struct LoginRequest {
  uint32_t machineId = 0;
  // With a token login (tokenType not 0) the field carries 0xFF bytes instead.
  std::array<uint8_t, wire::kAccessTokenBytes> accessToken{};
  std::string clientLiteral = wire::login_request::kClientLiteral;
  std::string identity;  // at most 12 bytes
  uint8_t osFamily = 0;
  uint16_t loginCount = 0;
  std::u16string clientName;  // at most 47 units
  uint32_t tokenType = 0;
  std::array<uint8_t, wire::kAuthTokenBytes> authToken{};
  std::string vendorId;  // at most 8 bytes

  bool operator==(const LoginRequest&) const = default;
};

struct LoginReply {
  uint32_t machineId = 0;

  bool operator==(const LoginReply&) const = default;
};

// Encoders: a text longer than its field: 0x20000069. Decoders of a request (server role): a
// length its type does not have, a wrong mark or a text without its zero byte: 0x200007DC.
// Decoders of a reply (client role): a length other than the record's: 0x200007EE.

[[nodiscard]] uint32_t EncodeKeyRequest(CallContext& ctx, const KeyRequest& request,
                                        std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeKeyRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                        KeyRequest& request);

[[nodiscard]] uint32_t EncodeKeyReply(CallContext& ctx, const KeyReply& reply,
                                      std::vector<uint8_t>& out);
// The time-outs are moved into their bounds (wire::key_reply).
[[nodiscard]] uint32_t DecodeKeyReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                      KeyReply& reply);

[[nodiscard]] uint32_t EncodeKeyConfirm(CallContext& ctx, const KeyConfirm& confirm,
                                        std::vector<uint8_t>& out);
// Also refuses (0x200007DC) a confirmation that does not echo `serverValue` of the key reply.
[[nodiscard]] uint32_t DecodeKeyConfirm(CallContext& ctx, std::span<const uint8_t> bytes,
                                        const ServerValue& serverValue, KeyConfirm& confirm);

// 459 bytes, or 87 when tokenType is 0 and the client name is shorter than 14 units. A client
// name longer than 47 units is cut there.
[[nodiscard]] uint32_t EncodeLoginRequest(CallContext& ctx, const LoginRequest& request,
                                          std::vector<uint8_t>& out);
// The short form (tokenType 0, a name of at most 13 units) or the long one; the name must end
// inside its field, and a token login's access token field must be all 0xFF.
[[nodiscard]] uint32_t DecodeLoginRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                          LoginRequest& request);

[[nodiscard]] uint32_t EncodeLoginReply(CallContext& ctx, const LoginReply& reply,
                                        std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeLoginReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                        LoginReply& reply);

}  // namespace bueng
