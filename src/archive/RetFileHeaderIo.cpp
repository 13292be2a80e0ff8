// The per-file header of a return file.
#include "archive/RetFileHeaderIo.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "archive/ReturnFileFormat.h"
#include "base/ByteCodec.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "catalog/DbIo.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"

namespace bueng {
namespace {

// Names this module in the errors that the BU_FAIL macros raise.
static constexpr const char kModule[] = "RetFileHeaderIo";

// Every component of a path below its root is a plain name without a drive colon.
bool ComponentsArePlain(std::u16string_view rest) {
  // Splits at every backslash or slash, so for "a\b/c" it checks "a", "b" and "c" in turn and
  // stops after the part with no separator after it.
  while (true) {
    const size_t sep = rest.find_first_of(u"\\/");
    const std::u16string_view part = rest.substr(0, sep);
    // A colon anywhere in a component is refused, so no name below the root can carry a drive such
    // as "C:".
    if (!IsPlainEntryName(part) || part.find(u':') != std::u16string_view::npos) return false;
    if (sep == std::u16string_view::npos) return true;
    rest.remove_prefix(sep + 1);
  }
}

// An absolute path "X:\a\b" or "\\server\share\a" (after a "\\?\" or "\\?\UNC\" prefix), each
// component a plain name. With `relativeAllowed` a path without a root is taken as well, its
// components plain too. An empty path passes only as relative.
bool IsSafePath(std::u16string_view path, bool relativeAllowed) {
  // For "\\?\UNC\srv\shr" the rest is "srv\shr". It must be plain names and hold at least one
  // backslash, so a server alone is refused.
  if (path.starts_with(u"\\\\?\\UNC\\")) {
    path.remove_prefix(8);
    if (path.empty()) return false;
    std::u16string_view share = path;
    return ComponentsArePlain(share) && share.find(u'\\') != std::u16string_view::npos;
  }
  // The "\\?\" prefix is dropped and the rest is judged like an unprefixed path, so "\\?\C:\a"
  // passes as "C:\a".
  if (path.starts_with(u"\\\\?\\")) path.remove_prefix(4);
  if (path.size() >= 3 && platform::IsDriveLetter(path[0]) && path[1] == u':' &&
      (path[2] == u'\\' || path[2] == u'/'))
    return ComponentsArePlain(path.substr(3));
  if (path.starts_with(u"\\\\")) {
    path.remove_prefix(2);
    // Server, share and at least one name below them.
    const size_t seps =
        std::count_if(path.begin(), path.end(), [](char16_t c) { return c == u'\\' || c == u'/'; });
    // For "\\srv\shr\a" two separators remain after the leading pair, so "\\srv\shr" alone is
    // refused.
    return seps >= 2 && ComponentsArePlain(path);
  }
  if (!relativeAllowed) return false;
  // An empty path passes only here. An empty second path is therefore accepted, while an empty
  // first path, checked without `relativeAllowed`, is not.
  return path.empty() || ComponentsArePlain(path);
}

// A path field: `length` bytes whose last is its only zero byte, converted to wide text.
bool TakePath(std::span<const uint8_t> field, size_t length, std::u16string& out) {
  if (length == 0 || length > field.size()) return false;
  const std::string_view text(reinterpret_cast<const char*>(field.data()), length);
  // find returns the first zero, so this holds only when the last byte is the sole zero. With
  // length 4, "abc\0" passes while "a\0c\0" and "abcd" fail.
  if (text.find('\0') != length - 1) return false;
  out = Utf8ToUtf16(text.substr(0, length - 1));
  // The limit counts UTF-16 units after conversion, not the UTF-8 bytes of the field.
  return out.size() < retfmt::kPathUnits;
}

}  // namespace

size_t ReturnFileHeaderSize(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  if (!r.Has(retfmt::kFixedBytes)) return 0;
  // Every version below the current one has the fixed legacy size, whatever its lengths field
  // holds.
  if (r.U16At(retfmt::kOffVersion) < retfmt::kFileVersion) return retfmt::kLegacyBytes;
  // Example: path lengths 12 and 1 give kFixedBytes + 13 bytes.
  return retfmt::kFixedBytes + r.U16At(retfmt::kOffFirstLength) +
         size_t{r.U16At(retfmt::kOffSecondLength)};
}

uint32_t DecodeReturnFileHeader(CallContext& ctx, std::span<const uint8_t> bytes,
                                ReturnFileHeader& header) {
  ctx.ClearError();
  // The header is reset so that no field of an earlier decode survives a failure.
  header = ReturnFileHeader{};
  ByteReader r(bytes);
  if (!r.Has(retfmt::kFixedBytes)) return BU_FAIL_TEXTS(ctx, code::kShortRead, bytes.size());
  const uint16_t signature = r.U16();
  header.version = r.U16();
  // The version has only an upper bound; every lower version goes through the legacy branch.
  if (signature != retfmt::kFileSignature || header.version > retfmt::kFileVersion)
    return BU_FAIL_TEXTS(ctx, code::kBadReturnFileHeader, uint32_t{signature},
                         uint32_t{header.version});
  // The size is taken only after the version check, since an unknown version has no defined
  // layout.
  const size_t need = ReturnFileHeaderSize(bytes);
  if (bytes.size() < need) return BU_FAIL_TEXTS(ctx, code::kShortRead, bytes.size(), need);
  bool pathsOk = true;
  if (header.version == retfmt::kFileVersion) {
    header.firstLength = r.U16();
    header.secondLength = r.U16();
    header.blockCount = r.U64();
    header.flags = r.U16();
    r.Bytes(header.digest.data(), header.digest.size());
    // The length limits are checked before TakePath. r.Span then takes each path in turn right
    // after the fixed part, the second following the first.
    pathsOk = header.firstLength < retfmt::kPathLengthLimit &&
              header.secondLength < retfmt::kPathLengthLimit &&
              TakePath(r.Span(header.firstLength), header.firstLength, header.firstPath) &&
              TakePath(r.Span(header.secondLength), header.secondLength, header.secondPath);
  } else {
    const auto first = bytes.subspan(retfmt::kLegacyOffFirstPath, retfmt::kLegacyPathBytes);
    const auto second = bytes.subspan(retfmt::kLegacyOffSecondPath, retfmt::kLegacyPathBytes);
    // Each legacy length is the position of the first zero plus one, so a field holding "abc\0..."
    // gives 4.
    const auto firstEnd = std::find(first.begin(), first.end(), 0);
    const auto secondEnd = std::find(second.begin(), second.end(), 0);
    header.firstLength = static_cast<uint16_t>(firstEnd - first.begin() + 1);
    header.secondLength = static_cast<uint16_t>(secondEnd - second.begin() + 1);
    header.blockCount = r.U32At(retfmt::kLegacyOffBlockCount);
    header.flags = r.U16At(retfmt::kLegacyOffFlags);
    std::copy_n(bytes.begin() + retfmt::kLegacyOffDigest, kMd5Bytes, header.digest.begin());
    // Without a zero byte the length would be kLegacyPathBytes + 1, but the end checks fail first
    // and TakePath is never reached.
    pathsOk = firstEnd != first.end() && secondEnd != second.end() &&
              TakePath(first, header.firstLength, header.firstPath) &&
              TakePath(second, header.secondLength, header.secondPath);
  }
  header.headerBytes = need;
  // A bad path shape and an unsafe path share one code. The first path must be absolute; the
  // second may also be relative or empty.
  if (!pathsOk || !IsSafePath(header.firstPath, false) || !IsSafePath(header.secondPath, true))
    return BU_FAIL_TEXTS(ctx, code::kCatalogPathTooLong, header.firstPath, header.secondPath);
  return 0;
}

bool IsReturnFileEnd(std::span<const uint8_t> start, uint64_t bytesLeft) {
  ByteReader r(start);
  // The length test comes first, and r.ok() is read after U16 to confirm that `start` really held
  // the two signature bytes.
  return bytesLeft >= retfmt::kEndRecordBytes && r.U16() == retfmt::kHeadSignature && r.ok();
}

uint32_t ReadReturnFileHeader(CallContext& ctx, ByteSource& source, uint64_t position,
                              uint64_t dataEnd, ReturnFileHeader& header, uint32_t& got) {
  ctx.ClearError();
  got = 0;
  header = ReturnFileHeader{};
  // Clamping to the source's size keeps `left` from counting bytes a short source does not have.
  const uint64_t end = std::min(dataEnd, source.Size());
  const uint64_t left = end > position ? end - position : 0;
  std::vector<uint8_t> bytes(retfmt::kFixedBytes);
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, bytes.size()));
  BU_TRY(ctx, source.ReadAt(ctx, position, bytes.data(), want));
  got = want;
  const std::span<const uint8_t> head(bytes.data(), got);
  // The end record is tested before the short-read check because it is shorter than a header's
  // fixed part (28 bytes against 34).
  if (IsReturnFileEnd(head, left)) return BU_FAIL(ctx, code::kCatalogEnd);
  if (got < retfmt::kFixedBytes)
    return BU_FAIL_TEXTS(ctx, code::kShortRead, source.Name(), position);
  // A wrong signature or version is refused before the header's lengths size a read.
  CallContext probe;
  // The probe sees only the fixed part, so it usually fails for want of the paths. Only a bad
  // signature or version matters here, and its own context keeps that expected failure out of ctx.
  if (DecodeReturnFileHeader(probe, head, header) == code::kBadReturnFileHeader)
    return BU_FAIL_TEXTS(ctx, code::kBadReturnFileHeader, source.Name(), position);
  const size_t need = ReturnFileHeaderSize(head);
  // `need` comes from lengths the full decode has not yet checked, so it is bounded by `left`
  // before it sizes the buffer.
  if (need > left) return BU_FAIL_TEXTS(ctx, code::kShortRead, source.Name(), position);
  // resize keeps the `got` bytes already read, and the rest of the header is read after them.
  bytes.resize(need);
  BU_TRY(ctx, source.ReadAt(ctx, position + got, bytes.data() + got, need - got));
  BU_TRY(ctx, DecodeReturnFileHeader(ctx, bytes, header));
  return 0;
}

}  // namespace bueng
