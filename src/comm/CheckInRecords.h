// The check-in exchange (request type 10): the request that names the set the session works on,
// and the server's reply with the state of the account and set (upgrade, messages, limits, the
// last complete backup, a new access token, waiting rules, the set's name). Both roles: the client
// encodes the request and decodes the reply, the server the other way round. The layout and its
// constants are here; texts are 8-bit unless said otherwise and end inside their field.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "comm/RequestCatalogue.h"

namespace bueng {

class CallContext;

struct CheckInRequest {
  uint64_t setDescriptor = 0;

  bool operator==(const CheckInRequest&) const = default;
};

// The reply comes in two sizes: the current 1034 bytes, and the older 936 bytes whose missing
// fields read as zero.
struct CheckInReply {
  uint8_t upgradeMode = 0;  // 3: upgrade now, 2: when the job allows it
  std::string upgradeDirectory;
  std::string upgradeProgram;
  uint32_t upgradeBytes = 0;              // disk space the upgrade needs
  std::vector<std::string> upgradeFiles;  // the count field is its size; at most 4 fit
  std::string messageDirectory;
  std::string messageFile;
  uint32_t protectedLimitKb = 0;
  std::string clientNameFirst;
  std::string clientNameSecond;
  uint64_t lastSetDescriptor = 0;  // of the last complete backup
  uint16_t setNumber = 0;
  uint64_t rolledSetDescriptor = 0;
  bool newTokenFollows = false;
  std::array<uint8_t, wire::kAccessTokenBytes> newToken{};
  uint32_t rulesWaiting = 0;  // nonzero: server rules wait for the client
  uint32_t rulesBytes = 0;    // size of the rules reply without its count
  bool setNameFollows = false;
  std::u16string setName;    // at most 47 units
  uint32_t chunkCount = 0;   // archive chunks of the last complete backup
  bool olderFormat = false;  // 936 bytes

  bool operator==(const CheckInReply&) const = default;
};

// Encoders: a text longer than its field: 0x20000069. Decoders of a request (server role): another
// length or mark: 0x200007DC. Decoders of a reply (client role): a length other than 1034 or 936,
// a text that does not end inside its field, or more upgrade files than fit: 0x200007EE.
[[nodiscard]] uint32_t EncodeCheckInRequest(CallContext& ctx, const CheckInRequest& request,
                                            std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeCheckInRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                                            CheckInRequest& request);
// The older form when reply.olderFormat is set (the fields it has no room for must be empty).
[[nodiscard]] uint32_t EncodeCheckInReply(CallContext& ctx, const CheckInReply& reply,
                                          std::vector<uint8_t>& out);
[[nodiscard]] uint32_t DecodeCheckInReply(CallContext& ctx, std::span<const uint8_t> bytes,
                                          CheckInReply& reply);

}  // namespace bueng
