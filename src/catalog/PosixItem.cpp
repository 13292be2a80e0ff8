/*
 * Converts an entry's Linux metadata to and from one catalog entry-variable item, and finds that
 * item among an entry's variables. EncodePosixItem writes a fixed prefix, then patches the flags
 * byte and the attribute count once the optional parts are known. DecodePosixItem reads the same
 * order back and rejects values the encoder cannot produce. FindPosixItem and CurrentPosixItem
 * locate the item by its leading signature and pass it to DecodePosixItem.
 */
#include "catalog/PosixItem.h"

#include <algorithm>

#include "base/ByteCodec.h"
#include "catalog/DbIo.h"

namespace bueng {

namespace {

constexpr uint8_t kFlagNames = 0x01;
constexpr uint8_t kFlagXattrs = 0x02;
constexpr size_t kMaxLinkTarget = 4095;
constexpr size_t kMaxName = 255;
constexpr uint32_t kNanosPerSecond = 1000000000u;

void PutTime(ByteWriter& w, const platform::PosixTime& t) {
  // Seconds are stored as raw 64 bits and read back as signed, so times before 1970 survive the
  // round trip.
  w.U64(static_cast<uint64_t>(t.seconds));
  w.U32(t.nanoseconds);
}

bool GetTime(ByteReader& r, platform::PosixTime& t) {
  t.seconds = r.I64();
  t.nanoseconds = r.U32();
  // Nanoseconds of 1000000000 or more make the item malformed.
  return r.ok() && t.nanoseconds < kNanosPerSecond;
}

std::string GetText(ByteReader& r, size_t length) {
  std::span<const uint8_t> s = r.Span(length);
  return std::string(s.begin(), s.end());
}

bool ValidKind(uint8_t k) {
  // This relies on the kinds from kRegular to kSocket having consecutive values.
  return k >= static_cast<uint8_t>(platform::PosixKind::kRegular) &&
         k <= static_cast<uint8_t>(platform::PosixKind::kSocket);
}

}  // namespace

bool EncodePosixItem(const platform::PosixMetadata& meta, std::vector<uint8_t>& out,
                     size_t* droppedXattrs) {
  if (droppedXattrs) *droppedXattrs = 0;
  // These limits are checked before out is cleared, so a refusal leaves out as it was.
  if (meta.linkTarget.size() > kMaxLinkTarget || meta.userName.size() > kMaxName ||
      meta.groupName.size() > kMaxName)
    return false;
  out.clear();
  ByteWriter w(out);
  const bool names = !meta.userName.empty() || !meta.groupName.empty();
  w.U32(kPosixItemSignature);
  w.U16(kPosixItemVersion);
  w.U8(static_cast<uint8_t>(meta.kind));
  // The flags byte is written as 0 here and patched at the end, once the optional parts are known.
  const size_t flagsAt = out.size();
  w.U8(0);
  // Only the permission and special bits are kept; the decoder rejects any mode above 07777.
  w.U32(meta.mode & 07777);
  w.U32(meta.uid);
  w.U32(meta.gid);
  PutTime(w, meta.accessTime);
  PutTime(w, meta.modifyTime);
  w.U64(meta.device);
  w.U64(meta.linkGroup);
  w.U16(static_cast<uint16_t>(meta.linkTarget.size()));
  w.Bytes(meta.linkTarget.data(), meta.linkTarget.size());
  uint8_t flags = 0;
  // When only one name is known, both are still written, the missing one with length 0.
  if (names) {
    flags |= kFlagNames;
    w.U8(static_cast<uint8_t>(meta.userName.size()));
    w.Bytes(meta.userName.data(), meta.userName.size());
    w.U8(static_cast<uint8_t>(meta.groupName.size()));
    w.Bytes(meta.groupName.data(), meta.groupName.size());
  }
  if (!meta.xattrs.empty()) {
    flags |= kFlagXattrs;
    const size_t countAt = out.size();
    w.U16(0);
    uint16_t count = 0;
    for (const platform::PosixXattr& x : meta.xattrs) {
      // Example: with out at 59990 bytes, a 4-byte name and a 10-byte value need 17 bytes, which
      // would reach 60007. That attribute is dropped, while smaller later ones may still fit.
      const size_t need = 1 + x.name.size() + 2 + x.value.size();
      if (x.name.empty() || x.name.size() > kMaxName || x.value.size() > 0xFFFF ||
          out.size() + need > kPosixItemMaxBytes || count == 0xFFFF) {
        if (droppedXattrs) ++*droppedXattrs;
        continue;
      }
      w.U8(static_cast<uint8_t>(x.name.size()));
      w.Bytes(x.name.data(), x.name.size());
      w.U16(static_cast<uint16_t>(x.value.size()));
      w.Bytes(x.value);
      ++count;
    }
    // The count is the number of attributes kept, which may be 0 with the flag still set.
    w.U16At(countAt, count);
  }
  out[flagsAt] = flags;
  return w.ok() && out.size() <= kPosixItemMaxBytes;
}

std::optional<platform::PosixMetadata> DecodePosixItem(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  if (r.U32() != kPosixItemSignature || !r.ok()) return std::nullopt;
  const uint16_t version = r.U16();
  // Any version from 1 upward is read; bytes after the version 1 fields are not examined.
  if (!r.ok() || version < 1) return std::nullopt;
  platform::PosixMetadata meta;
  const uint8_t kind = r.U8();
  const uint8_t flags = r.U8();
  if (!r.ok() || !ValidKind(kind)) return std::nullopt;
  meta.kind = static_cast<platform::PosixKind>(kind);
  meta.mode = r.U32();
  if (meta.mode > 07777) return std::nullopt;
  meta.uid = r.U32();
  meta.gid = r.U32();
  if (!GetTime(r, meta.accessTime) || !GetTime(r, meta.modifyTime)) return std::nullopt;
  meta.device = r.U64();
  meta.linkGroup = r.U64();
  const uint16_t targetLength = r.U16();
  if (targetLength > kMaxLinkTarget) return std::nullopt;
  meta.linkTarget = GetText(r, targetLength);
  if (meta.linkTarget.find('\0') != std::string::npos) return std::nullopt;
  if (flags & kFlagNames) {
    meta.userName = GetText(r, r.U8());
    meta.groupName = GetText(r, r.U8());
  }
  if (flags & kFlagXattrs) {
    const uint16_t count = r.U16();
    // The loop ends early once a read runs short, and the check after it then rejects the item.
    for (uint16_t i = 0; i < count && r.ok(); ++i) {
      platform::PosixXattr x;
      x.name = GetText(r, r.U8());
      const uint16_t valueLength = r.U16();
      std::span<const uint8_t> value = r.Span(valueLength);
      x.value.assign(value.begin(), value.end());
      // Values may hold any bytes; only names are checked for emptiness and NUL.
      if (x.name.empty() || x.name.find('\0') != std::string::npos) return std::nullopt;
      meta.xattrs.push_back(std::move(x));
    }
  }
  if (!r.ok()) return std::nullopt;
  return meta;
}

std::optional<platform::PosixMetadata> FindPosixItem(
    std::span<const std::span<const uint8_t>> items) {
  for (std::span<const uint8_t> item : items) {
    if (item.size() < 4) continue;
    ByteReader r(item);
    if (r.U32() != kPosixItemSignature) continue;
    // The first item with the signature decides the result: a malformed one gives nullopt without
    // looking at later items.
    return DecodePosixItem(item);
  }
  return std::nullopt;
}

std::optional<platform::PosixMetadata> CurrentPosixItem(const DbIo& db) {
  const size_t n = db.EntryVariableCount();
  if (n == 0) return std::nullopt;
  std::vector<std::span<const uint8_t>> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) items.push_back(db.EntryVariable(i));
  return FindPosixItem(items);
}

bool MadeWithoutData(const platform::PosixMetadata& meta) {
  return meta.kind != platform::PosixKind::kRegular && meta.kind != platform::PosixKind::kFolder;
}

}  // namespace bueng
