/*
 * Encodes and decodes the fixed-layout records of the check-in exchange: a short request carrying
 * a mark and a set descriptor, and a long reply of texts and numbers at fixed offsets. The
 * kReplyTexts table drives both directions for the six 8-bit texts. The upgrade file list and the
 * UTF-16 set name are handled beside it, and numbers are written and read at absolute offsets. The
 * reply has a current and a shorter older form. The decoder pads the older form with zeros so that
 * one set of offsets serves both.
 */
#include "comm/CheckInRecords.h"

#include <algorithm>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "comm/WireText.h"

namespace bueng {

static constexpr const char kModule[] = "CheckInRecords";

namespace {

namespace cq = wire::check_in_request;
namespace cr = wire::check_in_reply;

// The reply's texts in the order they are laid out, for the encoder and the decoder alike.
struct TextField {
  size_t at;
  size_t width;
  // A pointer to the CheckInReply member, so one table entry both reads and writes the text
  // through reply.*text.
  std::string CheckInReply::*text;
  // Put into the error text when this field fails to encode or decode.
  const char* name;
};
// Only the single-text fields are listed: the upgrade file names are a counted list and the set
// name is UTF-16, so both are coded separately.
constexpr TextField kReplyTexts[] = {
    {cr::kUpgradeDirectoryAt, cr::kDirectoryBytes, &CheckInReply::upgradeDirectory,
     "upgradeDirectory"},
    {cr::kUpgradeProgramAt, cr::kFileNameBytes, &CheckInReply::upgradeProgram, "upgradeProgram"},
    {cr::kMessageDirectoryAt, cr::kDirectoryBytes, &CheckInReply::messageDirectory,
     "messageDirectory"},
    {cr::kMessageFileAt, cr::kMessageFileBytes, &CheckInReply::messageFile, "messageFile"},
    {cr::kClientNameFirstAt, cr::kClientNamePartBytes, &CheckInReply::clientNameFirst,
     "clientNameFirst"},
    {cr::kClientNameSecondAt, cr::kClientNamePartBytes, &CheckInReply::clientNameSecond,
     "clientNameSecond"},
};

}  // namespace

// The mark goes first and the descriptor follows; zeros then pad out to kBytes. The context is
// unused and the result is always 0.
uint32_t EncodeCheckInRequest(CallContext&, const CheckInRequest& request,
                              std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  w.U32(cq::kMark);
  w.U64(request.setDescriptor);
  w.Zeros(cq::kBytes - out.size());
  return 0;
}

uint32_t DecodeCheckInRequest(CallContext& ctx, std::span<const uint8_t> bytes,
                              CheckInRequest& request) {
  // Reset first, so a failed decode leaves a default request rather than a partial one.
  request = {};
  // The exact length is checked before any read, so the fixed-offset reads below stay inside the
  // span.
  if (bytes.size() != cq::kBytes) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "length");
  ByteReader r(bytes);
  if (r.U32At(cq::kMarkAt) != cq::kMark) return BU_FAIL_TEXTS(ctx, code::kBadRequest, "mark");
  request.setDescriptor = r.U64At(cq::kSetDescriptorAt);
  return 0;
}

uint32_t EncodeCheckInReply(CallContext& ctx, const CheckInReply& reply,
                            std::vector<uint8_t>& out) {
  out.clear();
  // This is checked before anything is written. kMaxUpgradeFiles is (456 - 302) / 31 = 4, so a
  // fifth name is rejected.
  if (reply.upgradeFiles.size() > cr::kMaxUpgradeFiles)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "upgradeFiles");
  // Every field is written into a zeroed record at its offset; the gaps stay zero.
  out.assign(cr::kBytes, 0);
  for (const TextField& f : kReplyTexts) {
    ByteWriter w(out.data() + f.at, f.width);
    // On any failure out is cleared, so the caller never holds a half-written record.
    if (!PutFieldText(w, reply.*f.text, f.width, TextEnd::kZero))
      return out.clear(), BU_FAIL_TEXTS(ctx, code::kInvalidArgument, f.name);
  }
  for (size_t i = 0; i < reply.upgradeFiles.size(); ++i) {
    // Name i starts at 302 + 31·i; the fourth name (i = 3) ends at byte 425, before the message
    // directory at 456.
    ByteWriter w(out.data() + cr::kUpgradeFilesAt + i * cr::kFileNameBytes, cr::kFileNameBytes);
    if (!PutFieldText(w, reply.upgradeFiles[i], cr::kFileNameBytes, TextEnd::kZero))
      return out.clear(), BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "upgradeFiles");
  }
  // The field is two bytes per unit: 48 units take 96 bytes from 914, ending exactly at
  // chunkCount's offset 1010.
  ByteWriter setName(out.data() + cr::kSetNameAt, 2 * cr::kSetNameUnits);
  if (!PutFieldText16(setName, reply.setName, cr::kSetNameUnits, TextEnd::kZero))
    return out.clear(), BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "setName");

  ByteWriter w(out.data(), out.size(), out.size());
  out[cr::kUpgradeModeAt] = reply.upgradeMode;
  // The count is the vector's size; the check above keeps it at most 4, so the cast loses nothing.
  w.U16At(cr::kUpgradeFileCountAt, static_cast<uint16_t>(reply.upgradeFiles.size()));
  w.U32At(cr::kUpgradeBytesAt, reply.upgradeBytes);
  w.U32At(cr::kProtectedLimitAt, reply.protectedLimitKb);
  w.U64At(cr::kLastSetDescriptorAt, reply.lastSetDescriptor);
  w.U16At(cr::kSetNumberAt, reply.setNumber);
  w.U64At(cr::kRolledSetDescriptorAt, reply.rolledSetDescriptor);
  out[cr::kNewTokenFollowsAt] = reply.newTokenFollows ? 1 : 0;
  std::copy(reply.newToken.begin(), reply.newToken.end(), out.begin() + cr::kNewTokenAt);
  w.U32At(cr::kRulesWaitingAt, reply.rulesWaiting);
  w.U32At(cr::kRulesBytesAt, reply.rulesBytes);
  w.U16At(cr::kSetNameFollowsAt, reply.setNameFollows ? 1 : 0);
  w.U32At(cr::kChunkCountAt, reply.chunkCount);

  // For example, chunkCount at 1010 lies past 936, so any nonzero chunkCount rejects the older
  // form. Of the set name, units 0 to 10 lie below 936, so a name of up to 11 units still passes.
  if (reply.olderFormat) {
    // The older form ends early: what it cannot carry must read back as the zero it becomes.
    if (std::any_of(out.begin() + cr::kOlderBytes, out.end(), [](uint8_t b) { return b != 0; }))
      return out.clear(), BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "olderFormat");
    out.resize(cr::kOlderBytes);
  }
  return 0;
}

uint32_t DecodeCheckInReply(CallContext& ctx, std::span<const uint8_t> bytes, CheckInReply& reply) {
  reply = {};
  // Any length other than the two forms is rejected before anything is copied.
  const bool older = bytes.size() == cr::kOlderBytes;
  if (!older && bytes.size() != cr::kBytes)
    return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "CheckInReply");
  // The older form is read as the current one whose missing bytes are zero.
  std::array<uint8_t, cr::kBytes> record{};
  // The copy pads the older form with zeros, so fields past its end decode as 0 or empty.
  std::copy(bytes.begin(), bytes.end(), record.begin());
  ByteReader r(record.data(), record.size());

  // Taken from the length, so re-encoding the decoded reply yields a record of the same size.
  reply.olderFormat = older;
  reply.upgradeMode = record[cr::kUpgradeModeAt];
  for (const TextField& f : kReplyTexts) {
    r.Seek(f.at);
    if (!ReadFieldText(r, f.width, TextEnd::kZero, reply.*f.text))
      return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, f.name);
  }
  // The count is validated before the vector is resized, so a corrupt count cannot grow the list
  // past 4 or read past the message directory.
  const uint16_t fileCount = r.U16At(cr::kUpgradeFileCountAt);
  if (fileCount > cr::kMaxUpgradeFiles)
    return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "upgradeFiles");
  r.Seek(cr::kUpgradeFilesAt);
  reply.upgradeFiles.resize(fileCount);
  // There is no seek per name: the loop relies on each read advancing the reader by one field
  // width.
  for (std::string& name : reply.upgradeFiles)
    if (!ReadFieldText(r, cr::kFileNameBytes, TextEnd::kZero, name))
      return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "upgradeFiles");
  r.Seek(cr::kSetNameAt);
  if (!ReadFieldText16(r, cr::kSetNameUnits, TextEnd::kZero, reply.setName))
    return BU_FAIL_TEXTS(ctx, code::kFrameBadLength, "setName");

  reply.upgradeBytes = r.U32At(cr::kUpgradeBytesAt);
  reply.protectedLimitKb = r.U32At(cr::kProtectedLimitAt);
  reply.lastSetDescriptor = r.U64At(cr::kLastSetDescriptorAt);
  reply.setNumber = r.U16At(cr::kSetNumberAt);
  reply.rolledSetDescriptor = r.U64At(cr::kRolledSetDescriptorAt);
  // Any nonzero byte reads as true, while the encoder writes 1.
  reply.newTokenFollows = record[cr::kNewTokenFollowsAt] != 0;
  std::copy_n(record.begin() + cr::kNewTokenAt, reply.newToken.size(), reply.newToken.begin());
  reply.rulesWaiting = r.U32At(cr::kRulesWaitingAt);
  reply.rulesBytes = r.U32At(cr::kRulesBytesAt);
  reply.setNameFollows = r.U16At(cr::kSetNameFollowsAt) != 0;
  reply.chunkCount = r.U32At(cr::kChunkCountAt);
  return 0;
}

}  // namespace bueng
