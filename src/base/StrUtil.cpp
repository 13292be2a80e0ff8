/*
 * Implements the bounded text helpers. The 16-bit routines first look for a terminator within the
 * capacity, then copy or append unit by unit, and answer null when the result had to be cut. That
 * lets JoinPath, JoinPath3 and JoinFolderName chain StrCopyN, EnsureTrailingBackslash and
 * StrAppendN and stop at the first failure. Every UTF-8 copy goes through MbCopy, which steps by
 * MbCharLen so that a cut never splits a character. FormatCount writes the decimal digits in
 * reverse, inserts the separators that GroupingOf finds in the locale table, then reverses the
 * whole string.
 */
#include "base/StrUtil.h"

#include <cassert>
#include <cstring>

#include "base/NameOrder.h"

namespace bueng {
namespace {

// Units before the terminator, 0 for a null text; it has no bound, so it is used only where the
// text must already be terminated.
size_t Len(const char16_t* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

// Bytes of the UTF-8 character at s, reading at most `avail` bytes (s[0] != 0); a byte that begins
// no valid sequence is one. A sequence cut by `avail` answers its full length (more than avail).
size_t MbCharLen(const char* s, size_t avail = 4) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t want = 1;
  // Lead bytes 0xC2–0xDF start 2-byte, 0xE0–0xEF 3-byte and 0xF0–0xF4 4-byte sequences; 0x80–0xC1
  // and 0xF5–0xFF keep want 1.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    want = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    want = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    want = 4;
  }
  for (size_t i = 1; i < want; ++i) {
    // The limit was reached before the sequence was fully checked, so the full length is answered
    // and the caller sees that it overruns; e.g. avail 2 with a 3-byte lead gives 3.
    if (i >= avail) return want;
    // A byte whose top bits are not 10 makes the lead a lone byte, so the next call starts again
    // at s + 1; a terminator (top bits 00) also stops here, so reading never passes it.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return want;
}

// Copies whole characters of src into dst while fewer than maxChars were copied and the next one
// leaves room for the terminator within cap; terminates. True when src's end was reached.
bool MbCopy(char* dst, size_t cap, const char* src, size_t maxChars) {
  size_t used = 0, chars = 0;
  bool whole = true;
  while (*src) {
    const size_t len = MbCharLen(src);
    // Stops before a character that would exceed the count or leave no byte for the terminator;
    // e.g. cap 4, used 1 and a 3-byte character need 1 + 3 + 1 = 5 > 4.
    if (chars >= maxChars || used + len + 1 > cap) {
      whole = false;
      break;
    }
    std::memcpy(dst + used, src, len);
    used += len;
    src += len;
    ++chars;
  }
  // Terminated even when cut, because each copy kept one byte free; when nothing is copied this
  // needs cap >= 1, which every caller checks.
  dst[used] = 0;
  return whole;
}

// Digit grouping and separator of a locale.
struct LocaleGrouping {
  // Matched exactly first, then by its low 10 bits (the primary language) in GroupingOf.
  uint32_t lcid;
  char16_t separator;
  uint8_t first;  // digits in the group next to the decimal point
  uint8_t rest;   // digits in every further group
};

// Entry 0 is the default result; for a primary language the first entry listed wins the fallback,
// e.g. en-US for English and de-DE for German.
constexpr LocaleGrouping kGroupings[] = {
    {0x0409, u',', 3, 3},       // en-US (the default)
    {0x0809, u',', 3, 3},       // en-GB
    {0x0C09, u',', 3, 3},       // en-AU
    {0x1009, u',', 3, 3},       // en-CA
    {0x0407, u'.', 3, 3},       // de-DE
    {0x0C07, u'.', 3, 3},       // de-AT
    {0x0807, u'\u2019', 3, 3},  // de-CH
    {0x040C, u'\u00A0', 3, 3},  // fr-FR
    {0x0C0C, u'\u00A0', 3, 3},  // fr-CA
    {0x0410, u'.', 3, 3},       // it-IT
    {0x0C0A, u'.', 3, 3},       // es-ES
    {0x080A, u',', 3, 3},       // es-MX
    {0x0416, u'.', 3, 3},       // pt-BR
    {0x0816, u'\u00A0', 3, 3},  // pt-PT
    {0x0413, u'.', 3, 3},       // nl-NL
    {0x0406, u'.', 3, 3},       // da-DK
    {0x041D, u'\u00A0', 3, 3},  // sv-SE
    {0x0414, u'\u00A0', 3, 3},  // nb-NO
    {0x040B, u'\u00A0', 3, 3},  // fi-FI
    {0x0415, u'\u00A0', 3, 3},  // pl-PL
    {0x0405, u'\u00A0', 3, 3},  // cs-CZ
    {0x040E, u'\u00A0', 3, 3},  // hu-HU
    {0x0419, u'\u00A0', 3, 3},  // ru-RU
    {0x041F, u'.', 3, 3},       // tr-TR
    {0x0408, u'.', 3, 3},       // el-GR
    {0x0411, u',', 3, 3},       // ja-JP
    {0x0412, u',', 3, 3},       // ko-KR
    {0x0804, u',', 3, 3},       // zh-CN
    {0x0404, u',', 3, 3},       // zh-TW
    {0x0439, u',', 3, 2},       // hi-IN
};

const LocaleGrouping& GroupingOf(uint32_t lcid) {
  for (const auto& g : kGroupings) {
    if (g.lcid == lcid) return g;
  }
  // Another sublanguage of a listed language takes that language's first entry.
  const uint32_t primary = lcid & 0x3FF;
  // A primary of 0, which covers 0, 0x400 and 0x800, skips the fallback and ends at entry 0; e.g.
  // 0x1407 has primary 0x007 and takes de-DE.
  if (primary != 0 && lcid != 0x400 && lcid != 0x800) {
    for (const auto& g : kGroupings) {
      if ((g.lcid & 0x3FF) == primary) return g;
    }
  }
  return kGroupings[0];
}

}  // namespace

// Reads at most max units, so a text whose terminator sits at index max also answers
// kStrNoTerminator; max 0 always does.
uint32_t StrLenMax(const char16_t* text, uint32_t max) {
  if (!text) return 0;
  for (uint32_t i = 0; i < max; ++i) {
    if (text[i] == 0) return i;
  }
  return kStrNoTerminator;
}

const char16_t* StrEnd(const char16_t* text) {
  return text ? text + Len(text) : nullptr;
}
char16_t* StrEnd(char16_t* text) {
  return text ? text + Len(text) : nullptr;
}

bool StrEqN(const char16_t* a, const char16_t* b, size_t n) {
  // Sizes above the int32_t range mean no limit, so the compare then runs to the terminators.
  return StrCompareNoCaseN(a, b, n > 0x7FFFFFFF ? kNoLimit : static_cast<int32_t>(n)) == 0;
}

int StrCompareNoCaseN(const char16_t* a, const char16_t* b, int32_t n) {
  // A null text compares as empty.
  if (!a) a = u"";
  if (!b) b = u"";
  const size_t limit = n < 0 ? SIZE_MAX : static_cast<size_t>(n);
  for (size_t i = 0; i < limit; ++i) {
    const char16_t fa = FoldChar(a[i]);
    const char16_t fb = FoldChar(b[i]);
    if (fa != fb) return fa < fb ? -1 : 1;
    // The folded units are equal here, so both texts ended at the same place.
    if (fa == 0) return 0;
  }
  // The limit was reached without a difference, so n = 0 always compares equal.
  return 0;
}

char16_t* StrCopyN(char16_t* dst, const char16_t* src, size_t cap) {
  // Nothing is written when cap is 0.
  if (!dst || cap == 0) return nullptr;
  if (!src) src = u"";
  size_t i = 0;
  // At most cap - 1 units; e.g. cap 4 and "abcde" leave "abc" and answer null, since src[3] is not
  // the terminator.
  for (; i + 1 < cap && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return src[i] == 0 ? dst : nullptr;
}

char16_t* StrAppendN(char16_t* dst, size_t cap, const char16_t* src, int32_t n) {
  if (!dst) return nullptr;
  size_t len = 0;
  while (len < cap && dst[len]) ++len;
  // A dst with no terminator within cap is left untouched.
  if (len >= cap) return nullptr;
  if (!src) src = u"";
  const size_t limit = n < 0 ? SIZE_MAX : static_cast<size_t>(n);
  size_t i = 0;
  while (src[i] && i < limit && len + 1 < cap) dst[len++] = src[i++];
  dst[len] = 0;
  // Success needs src's terminator before the limit; e.g. src "ab" with n 2 copies both units yet
  // answers null, as the header's "shorter than n" requires.
  return (src[i] == 0 && i < limit) ? dst : nullptr;
}

char16_t* JoinPath(char16_t* dst, size_t cap, const char16_t* a, const char16_t* b) {
  // Stops when a is cut, so b is never appended after a truncated a.
  if (!StrCopyN(dst, a, cap)) return nullptr;
  return StrAppendN(dst, cap, b, kNoLimit);
}

void JoinPath3(char16_t* dst, size_t cap, const char16_t* a, const char16_t* b, const char16_t* c) {
  // c is appended only when a and b fitted whole.
  if (JoinPath(dst, cap, a, b)) StrAppendN(dst, cap, c, kNoLimit);
}

char16_t* EnsureTrailingBackslash(char16_t* text, size_t cap) {
  if (!text) return nullptr;
  size_t len = 0;
  while (len < cap && text[len]) ++len;
  if (len >= cap) return nullptr;
  // A text already ending in a backslash is returned unchanged, even when its buffer is full.
  if (len > 0 && text[len - 1] == u'\\') return text;
  // Room is needed for the backslash and the terminator: len + 2 units.
  if (len + 2 > cap) return nullptr;
  text[len] = u'\\';
  text[len + 1] = 0;
  return text;
}

void RemoveTrailingBackslash(char16_t* text) {
  // Len gives 0 for a null text, so nothing happens then.
  const size_t len = Len(text);
  if (len > 0 && text[len - 1] == u'\\') text[len - 1] = 0;
}

void RemoveTrailingBackslash(char16_t* text, size_t cap) {
  if (!text) return;
  size_t len = 0;
  while (len < cap && text[len]) ++len;
  if (len >= cap) return;
  if (len > 0 && text[len - 1] == u'\\') text[len - 1] = 0;
}

char16_t* JoinFolderName(char16_t* dst, size_t cap, const char16_t* folder, const char16_t* name) {
  if (!StrCopyN(dst, folder, cap)) return nullptr;
  if (!EnsureTrailingBackslash(dst, cap)) return nullptr;
  // Exactly one leading backslash is dropped: folder "C:\a" and name "\b" give "C:\a\b", while a
  // name starting with two backslashes still yields a doubled one.
  if (name && name[0] == u'\\') ++name;
  return StrAppendN(dst, cap, name, kNoLimit);
}

char16_t* ReplaceAll(char16_t* text, size_t cap, const char16_t* newText, const char16_t* oldText) {
  if (!text) return nullptr;
  const size_t oldLen = Len(oldText);
  const size_t newLen = Len(newText);
  // An empty oldText would match at every position, so the text is answered unchanged.
  if (oldLen == 0) return text;
  size_t len = Len(text);
  size_t pos = 0;
  while (pos + oldLen <= len) {
    if (std::memcmp(text + pos, oldText, oldLen * sizeof(char16_t)) != 0) {
      ++pos;
      continue;
    }
    // The length after this one replacement; e.g. len 10, old 2, new 5 give 13, which needs cap >=
    // 14.
    const size_t after = len - oldLen + newLen;
    if (after + 1 > cap) return nullptr;
    // Shifts the tail with its terminator (+1); memmove because source and destination overlap in
    // either direction.
    std::memmove(text + pos + newLen, text + pos + oldLen,
                 (len - pos - oldLen + 1) * sizeof(char16_t));
    std::memcpy(text + pos, newText, newLen * sizeof(char16_t));
    len = after;
    // Skips past the inserted text, so a newText that contains oldText is not replaced again; with
    // an empty newText, pos stays on the closed gap.
    pos += newLen;
  }
  return text;
}

int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

uint64_t ParseHex64(std::u16string_view text) {
  // More than 16 digits would shift bits out of 64, so they answer 0, as does any non-digit; an
  // empty text leaves value 0.
  if (text.size() > 16) return 0;
  uint64_t value = 0;
  for (char16_t c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return 0;
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  return value;
}

uint64_t ParseHex64(const char16_t* text) {
  if (!text) return 0;
  // Scanning at most 17 units tells a text of 17 or more units from one of 16 without reading
  // further; the longer one gets kStrNoTerminator and fails the test below.
  const uint32_t len = StrLenMax(text, 17);
  if (len > 16) return 0;
  return ParseHex64(std::u16string_view(text, len));
}

std::u16string FormatCount(uint64_t value, uint32_t locale) {
  // 20 digits hold the largest uint64_t value.
  char16_t digits[20];
  size_t n = 0;
  // A do-while loop, so 0 still produces the digit "0".
  do {
    digits[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value);
  const LocaleGrouping& g = GroupingOf(locale);
  std::u16string out;
  size_t inGroup = 0, groupSize = g.first;
  // Digits run least significant first, and a separator goes before the digit that starts a new
  // group; e.g. hi-IN (3, 2) turns 1234567 into "765,43,21", which is reversed below to
  // "12,34,567".
  for (size_t i = 0; i < n; ++i) {
    if (inGroup == groupSize) {
      out.push_back(g.separator);
      inGroup = 0;
      groupSize = g.rest;
    }
    out.push_back(digits[i]);
    ++inGroup;
  }
  return std::u16string(out.rbegin(), out.rend());
}

size_t FormatCount(uint64_t value, char16_t* dst, size_t cap, uint32_t locale) {
  if (!dst || cap == 0) return 0;
  const std::u16string text = FormatCount(value, locale);
  // All or nothing: a text that does not fit leaves dst empty and answers 0, which is never a real
  // length because at least one digit is produced.
  if (text.size() + 1 > cap) {
    dst[0] = 0;
    return 0;
  }
  std::memcpy(dst, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return text.size();
}

void RemoveTrailingBackslash(std::u16string& text) {
  if (!text.empty() && text.back() == u'\\') text.pop_back();
}

void EnsureTrailingBackslash(std::u16string& text) {
  if (text.empty() || text.back() != u'\\') text.push_back(u'\\');
}

std::u16string JoinFolderName(std::u16string_view folder, std::u16string_view name) {
  std::u16string out(folder);
  // An empty folder becomes "\", so the result then starts with a backslash.
  EnsureTrailingBackslash(out);
  if (!name.empty() && name[0] == u'\\') name.remove_prefix(1);
  out += name;
  return out;
}

char* MbCopyChars(char* dst, const char* src, size_t n) {
  if (!dst) return nullptr;
  if (!src) src = "";
  // n counts the terminator as one character, so n - 1 characters are copied; n 0 answers null
  // unless src is empty. SIZE_MAX as capacity sets no byte bound.
  return MbCopy(dst, SIZE_MAX, src, n == 0 ? 0 : n - 1) ? dst : nullptr;
}

char* MbCopyBytes(char* dst, size_t cap, const char* src) {
  if (!dst || cap == 0) return nullptr;
  if (!src) src = "";
  return MbCopy(dst, cap, src, SIZE_MAX) ? dst : nullptr;
}

char* MbCopyCharsBytes(char* dst, size_t cap, const char* src, size_t n) {
  if (!dst || cap == 0) return nullptr;
  if (!src) src = "";
  // Same character rule as MbCopyChars, with the real byte capacity added.
  return MbCopy(dst, cap, src, n == 0 ? 0 : n - 1) ? dst : nullptr;
}

char* MbAppend(char* dst, size_t cap, const char* src, size_t n) {
  if (!dst || cap == 0) return nullptr;
  size_t len = 0;
  while (len < cap && dst[len]) ++len;
  if (len >= cap) {
    // No terminator: cut the text to whole characters within the capacity.
    size_t used = 0;
    // Walks whole characters, with avail set to the bytes left, so a sequence cut at cap - 1
    // reports its full length and is dropped; e.g. cap 5 holding "ab" then a 3-byte character is
    // left as "ab".
    while (used < cap - 1) {
      const size_t k = MbCharLen(dst + used, cap - 1 - used);
      if (used + k > cap - 1) break;
      used += k;
    }
    dst[used] = 0;
    return nullptr;
  }
  // The free tail includes the terminator's old byte, so cap - len is at least 1.
  return MbCopyCharsBytes(dst + len, cap - len, src, n) ? dst : nullptr;
}

std::string PrintableText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above pass, so UTF-8 sequences stay intact.
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

void FoldKey(uint8_t* out, size_t outSize, const uint8_t* in, size_t inSize) {
  assert(outSize <= inSize && "keyOutSize <= keyInSize");
  // outSize 0 writes nothing and also keeps i % outSize from dividing by zero.
  if (outSize == 0) return;
  // Reached only when the assert is compiled out.
  if (outSize > inSize) {
    std::memcpy(out, in, inSize);
    std::memset(out + inSize, 0, outSize - inSize);
    return;
  }
  std::memcpy(out, in, outSize);
  // Byte i of in lands on out[i % outSize]; e.g. outSize 4 and inSize 10 give out[0..3] = in[0..3]
  // ^ in[4..7], then out[0..1] ^= in[8..9].
  for (size_t i = outSize; i < inSize; ++i) out[i % outSize] ^= in[i];
}

}  // namespace bueng
