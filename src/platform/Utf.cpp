/*
 * Converts between UTF-8 and UTF-16 one code point at a time: a decoder for the source form reads
 * a code point and advances the index, and an encoder appends it in the target form. A bad
 * sequence costs one unit of input and puts one U+FFFD in the output, so the strict forms still
 * produce a complete text and only report the failure, while the plain forms drop that report.
 * WLen measures a zero-terminated UTF-16 text within a bound.
 */
#include "platform/Utf.h"

namespace bueng {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; returns false (and advances one byte) on a bad sequence.
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  int extra;
  char32_t min;
  // The lead byte fixes how many continuation bytes follow and the smallest code point that length
  // may carry; a stray continuation byte (0x80 to 0xBF) or a byte of 0xF8 and above lands in the
  // else branch.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return false;
  }
  // All `extra` continuation bytes must lie before the end. For "E2 82" at the end of the text, i
  // + 2 equals the size and the lead byte is rejected; the lone 0x82 then fails as a lead too, so
  // the pair gives two U+FFFD.
  if (i + extra >= s.size()) {
    ++i;
    return false;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    // Each continuation byte adds six payload bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF (lead bytes F5
  // to F7) and surrogate values, so the encoders only get scalar values or kReplacement.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += extra + 1;
  return true;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    // Example: U+1F600 leaves 0xF600, which splits into 0x3D and 0x200, giving the pair D83D DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point of UTF-16 at `i`; false on an unpaired surrogate.
bool DecodeUtf16(std::u16string_view s, size_t& i, char32_t& cp) {
  const char16_t u = s[i];
  if (u < 0xD800 || u > 0xDFFF) {
    cp = u;
    ++i;
    return true;
  }
  // Only a high surrogate followed by a low one pairs up; a lone low surrogate, or a high one at
  // the end or before anything else, fails and skips that single unit.
  if (u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
    cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
    i += 2;
    return true;
  }
  ++i;
  return false;
}

}  // namespace

bool Utf8ToUtf16Strict(std::string_view utf8, std::u16string& out) {
  out.clear();
  // Each UTF-8 byte yields at most one UTF-16 unit (a four-byte sequence gives two), so the input
  // size bounds the output.
  out.reserve(utf8.size());
  bool ok = true;
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    if (!DecodeUtf8(utf8, i, cp)) {
      // Decoding goes on after a failure; the replacement keeps the output complete and only the
      // return value carries the error.
      ok = false;
      cp = kReplacement;
    }
    AppendUtf16(out, cp);
  }
  return ok;
}

bool Utf16ToUtf8Strict(std::u16string_view utf16, std::string& out) {
  out.clear();
  out.reserve(utf16.size());
  bool ok = true;
  for (size_t i = 0; i < utf16.size();) {
    char32_t cp;
    if (!DecodeUtf16(utf16, i, cp)) {
      ok = false;
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return ok;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // The validity flag is dropped; invalid input already stands as U+FFFD in `out`.
  Utf8ToUtf16Strict(utf8, out);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  Utf16ToUtf8Strict(utf16, out);
  return out;
}

// Reads up to the first zero unit or `limit` units, whichever comes first, so `text` must be
// readable that far when it has no terminator.
size_t WLen(const char16_t* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

}  // namespace bueng
