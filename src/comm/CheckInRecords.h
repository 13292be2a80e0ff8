// The check-in exchange (request type 10): the request that names the set the session works on,
// and the server's reply with the state of the account and set (upgrade, messages, limits, the
// last complete backup, a new access token, waiting rules, the set's name). Both roles: the client
// encodes the request and decodes the reply, the server the other way round. The layout and its
// constants are here; texts are 8-bit unless said otherwise and end inside their field.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "comm/RequestCatalogue.h"

namespace bueng::wire {

// CheckInRequest (type 10).
namespace check_in_request {
inline constexpr size_t kBytes = ShapeOf(kCheckIn)->requestBytes;
inline constexpr uint32_t kMark = 0x0100DFAB;
inline constexpr size_t kMarkAt = 0;
inline constexpr size_t kSetDescriptorAt = 4;
}  // namespace check_in_request

// CheckInReply (reply to type 10). The older form ends at kOlderBytes, inside the set name; what
// it lacks reads as zero. Bytes 0..3 and the gaps between fields are not read.
namespace check_in_reply {
inline constexpr size_t kBytes = ShapeOf(kCheckIn)->replyBytes;
inline constexpr size_t kOlderBytes = ShapeOf(kCheckIn)->replyAlternative;
inline constexpr size_t kUpgradeModeAt = 4;
inline constexpr size_t kUpgradeDirectoryAt = 5;
inline constexpr size_t kDirectoryBytes = 260;  // with its zero byte
inline constexpr size_t kUpgradeProgramAt = 265;
inline constexpr size_t kFileNameBytes = 31;  // with its zero byte
inline constexpr size_t kUpgradeFileCountAt = 296;
inline constexpr size_t kUpgradeBytesAt = 298;
inline constexpr size_t kUpgradeFilesAt = 302;
inline constexpr size_t kMessageDirectoryAt = 456;
// The upgrade file names that fit before the message directory.
inline constexpr size_t kMaxUpgradeFiles = (kMessageDirectoryAt - kUpgradeFilesAt) / kFileNameBytes;
inline constexpr size_t kMessageFileAt = 716;
inline constexpr size_t kMessageFileBytes = 65;  // with its zero byte
inline constexpr size_t kProtectedLimitAt = 781;
inline constexpr size_t kClientNameFirstAt = 785;
inline constexpr size_t kClientNameSecondAt = 826;
inline constexpr size_t kClientNamePartBytes = 41;  // with its zero byte
inline constexpr size_t kLastSetDescriptorAt = 867;
inline constexpr size_t kSetNumberAt = 875;
inline constexpr size_t kRolledSetDescriptorAt = 879;
inline constexpr size_t kNewTokenFollowsAt = 887;
inline constexpr size_t kNewTokenAt = 888;
inline constexpr size_t kRulesWaitingAt = 904;
inline constexpr size_t kRulesBytesAt = 908;
inline constexpr size_t kSetNameFollowsAt = 912;
inline constexpr size_t kSetNameAt = 914;
inline constexpr size_t kSetNameUnits = 48;  // UTF-16, with its zero unit
inline constexpr size_t kChunkCountAt = 1010;
}  // namespace check_in_reply

}  // namespace bueng::wire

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
