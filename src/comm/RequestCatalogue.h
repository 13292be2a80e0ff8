// The session protocol's records and requests, shared by the client and the server role: the
// request types with the exact payload lengths of request and reply, and the byte layout of the
// records of the redirector exchange, key agreement and login (docs/formats/protocol.md). All
// integers are little-endian; the key agreement's numbers are big-endian.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace bueng::wire {

// Request types.
inline constexpr uint32_t kLogin = 1;
inline constexpr uint32_t kLogout = 2;
inline constexpr uint32_t kKeyRequest = 3;
inline constexpr uint32_t kKeyConfirm = 4;
inline constexpr uint32_t kUploadFile = 5;
inline constexpr uint32_t kDownloadFile = 6;
inline constexpr uint32_t kDownloadPublicFile = 7;
inline constexpr uint32_t kCheckIn = 10;
inline constexpr uint32_t kMessageReceived = 11;
inline constexpr uint32_t kUploadChunk = 12;
inline constexpr uint32_t kDownloadPrepared = 13;
inline constexpr uint32_t kConfirmToken = 14;
inline constexpr uint32_t kUndiffStart = 50;
inline constexpr uint32_t kUndiffPoll = 51;
inline constexpr uint32_t kRestoreStart = 52;
inline constexpr uint32_t kRestorePoll = 53;
inline constexpr uint32_t kJobReport = 54;
inline constexpr uint32_t kValidateStart = 55;
inline constexpr uint32_t kValidatePoll = 56;
inline constexpr uint32_t kChunkCommitted = 60;
inline constexpr uint32_t kNextRestorePackage = 62;
inline constexpr uint32_t kPrepareStart = 66;
inline constexpr uint32_t kPreparePoll = 67;
inline constexpr uint32_t kFetchRules = 68;
inline constexpr uint32_t kRulesApplied = 69;
inline constexpr uint32_t kAccountUsage = 70;
inline constexpr uint32_t kRemoveSet = 71;
inline constexpr uint32_t kAdjustQuota = 72;
inline constexpr uint32_t kAccountQuota = 73;

// Payload lengths of one request type. A length that depends on the request's contents (the short
// login, the older check-in reply, a reply only some requests get) is listed as its alternative;
// kVariable marks a length the table cannot fix (counted rules), kNone a missing alternative.
inline constexpr uint32_t kVariable = 0xFFFFFFFF;
inline constexpr uint32_t kNone = 0xFFFFFFFE;
struct RequestShape {
  uint32_t type;
  uint32_t requestBytes;
  uint32_t requestAlternative;
  uint32_t replyBytes;
  uint32_t replyAlternative;
};

inline constexpr std::array<RequestShape, 29> kCatalogue = {{
    {kLogin, 459, 87, 34, 0},
    {kLogout, 0, kNone, 0, kNone},
    {kKeyRequest, 41, kNone, 480, kNone},
    {kKeyConfirm, 166, kNone, 0, kNone},
    {kUploadFile, 65, kNone, 34, kNone},
    {kDownloadFile, 333, kNone, 0, kNone},
    {kDownloadPublicFile, 333, kNone, 0, kNone},
    {kCheckIn, 42, kNone, 1034, 936},
    {kMessageReceived, 62, kNone, 0, kNone},
    {kUploadChunk, 46, kNone, 34, kNone},
    {kDownloadPrepared, 50, kNone, 0, kNone},
    {kConfirmToken, 16, kNone, 0, kNone},
    {kUndiffStart, 35, kNone, 0, kNone},
    {kUndiffPoll, 35, kNone, 0, kNone},
    {kRestoreStart, 12, kNone, 0, kNone},
    {kRestorePoll, 12, kNone, 10, kNone},
    {kJobReport, 242, kNone, 1024, 0},
    {kValidateStart, 50, kNone, 0, kNone},
    {kValidatePoll, 50, kNone, 22, kNone},
    {kChunkCommitted, 290, kNone, 0, kNone},
    {kNextRestorePackage, 12, kNone, 508, kNone},
    {kPrepareStart, 18, kNone, 0, kNone},
    {kPreparePoll, 18, kNone, 0, kNone},
    {kFetchRules, 0, kNone, kVariable, kNone},
    {kRulesApplied, kVariable, kNone, 0, kNone},
    {kAccountUsage, 260, kNone, 16, kNone},
    {kRemoveSet, 48, kNone, 260, kNone},
    {kAdjustQuota, 298, kNone, 0, kNone},
    {kAccountQuota, 36, kNone, 40, kNone},
}};

// The shape of a request type; none for a type the catalogue does not know.
constexpr std::optional<RequestShape> ShapeOf(uint32_t type) {
  for (const RequestShape& s : kCatalogue)
    if (s.type == type) return s;
  return std::nullopt;
}

// Field widths shared by several records.
inline constexpr size_t kAuthTokenBytes = 256;
inline constexpr size_t kVendorIdBytes = 8;
inline constexpr size_t kAccessTokenBytes = 16;
inline constexpr size_t kMd5FieldBytes = 16;

// RedirectorRequest: client to redirector, raw (no framing). The long form carries a token login.
namespace redirector_request {
inline constexpr uint16_t kLongBytes = 451;
inline constexpr uint16_t kShortBytes = 183;  // tokenType 0
inline constexpr uint32_t kFormat = 2;
inline constexpr size_t kLengthAt = 0;
inline constexpr size_t kFormatAt = 2;
inline constexpr size_t kNumberAt = 6;
inline constexpr size_t kSessionTypeAt = 8;
inline constexpr size_t kSessionKindAt = 9;
inline constexpr size_t kSessionFlagsAt = 10;
inline constexpr size_t kRedirectorFailuresAt = 14;
inline constexpr size_t kServerFailuresAt = 18;
inline constexpr size_t kLastErrorAt = 22;
inline constexpr size_t kMachineIdAt = 26;
inline constexpr size_t kIdentityAt = 30;
inline constexpr size_t kIdentityBytes = 21;  // with its zero byte
inline constexpr size_t kOsMajorAt = 51;
inline constexpr size_t kOsMinorAt = 55;
inline constexpr size_t kOsBuildAt = 59;
inline constexpr size_t kOsPlatformAt = 63;
inline constexpr size_t kTokenTypeAt = 67;
inline constexpr size_t kAuthTokenAt = 71;
inline constexpr size_t kVendorIdAt = 327;
inline constexpr size_t kZerosAt = 335;
// Both forms end in the MD5 of all bytes before it.
constexpr size_t DigestAt(uint16_t length) {
  return length - kMd5FieldBytes;
}
}  // namespace redirector_request

// RedirectorReply: redirector to client, raw.
namespace redirector_reply {
inline constexpr uint16_t kBytes = 656;
inline constexpr size_t kLengthAt = 0;
inline constexpr size_t kNumberAt = 2;
inline constexpr size_t kStatusAt = 4;
inline constexpr size_t kMessageAt = 8;
inline constexpr size_t kMessageBytes = 500;  // with its zero byte
inline constexpr size_t kSetDescriptorAt = 508;
inline constexpr size_t kHostAt = 516;
inline constexpr size_t kHostBytes = 16;  // with its zero byte
inline constexpr size_t kPortAt = 532;
inline constexpr size_t kWaitSecondsAt = 534;
inline constexpr size_t kTokenAt = 538;
inline constexpr size_t kDigestAt = 640;
}  // namespace redirector_reply

// Key agreement: the group's numbers travel as 128 big-endian bytes.
inline constexpr size_t kGroupBytes = 128;
inline constexpr size_t kServerValueBytes = 8;

// KeyRequest (type 3), sent before the session is keyed.
namespace key_request {
inline constexpr size_t kBytes = ShapeOf(kKeyRequest)->requestBytes;
inline constexpr uint16_t kMarkA = 8;
inline constexpr uint16_t kMarkB = 6;
inline constexpr size_t kMarkAAt = 0;
inline constexpr size_t kMarkBAt = 2;
inline constexpr size_t kConnectionTypeAt = 4;
inline constexpr size_t kServerFailuresAt = 5;
inline constexpr size_t kSessionTypeAt = 9;
inline constexpr size_t kSessionKindAt = 10;
}  // namespace key_request

// KeyReply (reply to type 3).
namespace key_reply {
inline constexpr size_t kBytes = ShapeOf(kKeyRequest)->replyBytes;
inline constexpr size_t kGeneratorAt = 0;
inline constexpr size_t kPublicAt = 128;
inline constexpr size_t kPrimeAt = 256;
inline constexpr size_t kServerValueAt = 384;
inline constexpr size_t kHeaderTimeoutAt = 392;
inline constexpr size_t kReceiveTimeoutAt = 396;
inline constexpr size_t kSendTimeoutAt = 400;
inline constexpr size_t kFlagsAt = 416;
inline constexpr uint32_t kPlainDataAllowed = 1;
// The time-outs a reply may set, in ms; values outside are moved to the nearest bound.
inline constexpr uint32_t kMinTimeoutMs = 5000;
inline constexpr uint32_t kMaxHeaderTimeoutMs = 3600000;
inline constexpr uint32_t kMaxTransferTimeoutMs = 600000;
}  // namespace key_reply

// KeyConfirm (type 4).
namespace key_confirm {
inline constexpr size_t kBytes = ShapeOf(kKeyConfirm)->requestBytes;
inline constexpr size_t kPublicAt = 0;
inline constexpr size_t kServerValueAt = 128;
}  // namespace key_confirm

// LoginRequest (type 1), the first enciphered request. The short form ends after the client name's
// first 28 bytes.
namespace login_request {
inline constexpr size_t kLongBytes = ShapeOf(kLogin)->requestBytes;
inline constexpr size_t kShortBytes = ShapeOf(kLogin)->requestAlternative;
inline constexpr size_t kMachineIdAt = 0;
inline constexpr size_t kAccessTokenAt = 8;
inline constexpr size_t kClientLiteralAt = 28;
inline constexpr size_t kClientLiteralBytes = 6;
inline constexpr char kClientLiteral[] = "Kelbo";
inline constexpr size_t kIdentityAt = 44;
inline constexpr size_t kIdentityBytes = 12;  // no zero byte when full
inline constexpr size_t kOsFamilyAt = 56;
inline constexpr size_t kLoginCountAt = 57;
inline constexpr size_t kClientNameAt = 59;
inline constexpr size_t kClientNameUnits = 47;  // without its zero unit
inline constexpr size_t kShortNameUnits = 13;   // the longest name of the short form
inline constexpr size_t kTokenTypeAt = 155;
inline constexpr size_t kAuthTokenAt = 159;
inline constexpr size_t kVendorIdAt = 415;
inline constexpr uint8_t kTokenLoginMark = 0xFF;  // every byte of the access token field
}  // namespace login_request

// LoginReply: only a token login gets one.
namespace login_reply {
inline constexpr size_t kBytes = ShapeOf(kLogin)->replyBytes;
inline constexpr size_t kMachineIdAt = 0;
}  // namespace login_reply

}  // namespace bueng::wire
