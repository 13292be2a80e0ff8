// Small text helpers for paths and names in fixed-size buffers, hexadecimal names, formatted counts
// and key folding.
//
// A capacity counts the terminator. Every helper keeps its result terminated within the capacity
// and answers null instead of the buffer when the result did not fit, so that callers can test for
// truncation. Case-insensitive comparisons use the engine's fold (NameOrder.h). 8-bit texts are
// UTF-8 and are cut only between whole characters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bueng {

// What StrLenMax answers for a text without a terminator within its limit.
inline constexpr uint32_t kStrNoTerminator = 0x7FFFFFFF;
// The usual capacity of a path buffer.
inline constexpr size_t kPathUnits = 260;
// A character limit of "none" for StrAppendN and StrCompareNoCaseN.
inline constexpr int32_t kNoLimit = -1;

// Characters before the terminator; kStrNoTerminator when `max` characters hold none.
uint32_t StrLenMax(const char16_t* text, uint32_t max);
// The address of the terminator; null for a null text.
const char16_t* StrEnd(const char16_t* text);
char16_t* StrEnd(char16_t* text);
// The first n characters are equal ignoring case (texts shorter than n compare up to their end).
bool StrEqN(const char16_t* a, const char16_t* b, size_t n);
// Compares the first n characters of each, folded; n = kNoLimit compares the whole texts.
int StrCompareNoCaseN(const char16_t* a, const char16_t* b, int32_t n);

// Copies src; when it does not fit (cap - 1 characters at most), dst holds the first cap - 1
// characters and the answer is null.
char16_t* StrCopyN(char16_t* dst, const char16_t* src, size_t cap);
// Appends src to dst's text until src's terminator, n characters (kNoLimit: no limit) or the
// capacity. dst when src's terminator was reached (src was shorter than n and fitted), else null
// with the text cut. A dst without a terminator within cap: null, dst unchanged.
char16_t* StrAppendN(char16_t* dst, size_t cap, const char16_t* src, int32_t n);
// StrCopyN of a, then StrAppendN of b without character limit.
char16_t* JoinPath(char16_t* dst, size_t cap, const char16_t* a, const char16_t* b);
// JoinPath of a and b, then c appended when that succeeded.
void JoinPath3(char16_t* dst, size_t cap, const char16_t* a, const char16_t* b, const char16_t* c);
// Appends a backslash unless the text ends with one. Null when the text has no terminator within
// cap or has no room for the backslash (the text unchanged). An empty text becomes "\".
char16_t* EnsureTrailingBackslash(char16_t* text, size_t cap);
// Removes one trailing backslash; the bounded form does nothing without a terminator within cap.
void RemoveTrailingBackslash(char16_t* text);
void RemoveTrailingBackslash(char16_t* text, size_t cap);
// folder, a backslash when it lacks one, then name without one leading backslash.
char16_t* JoinFolderName(char16_t* dst, size_t cap, const char16_t* folder, const char16_t* name);
// Replaces every occurrence of oldText by newText in place, left to right, never searching the
// inserted text again. Null when a replacement would not fit cap; the ones made so far remain.
char16_t* ReplaceAll(char16_t* text, size_t cap, const char16_t* newText, const char16_t* oldText);
// The value of a hexadecimal digit (either case); -1 for any other character.
int HexDigitValue(char16_t c);
inline bool IsHexDigit(char16_t c) {
  return HexDigitValue(c) >= 0;
}
// A text of at most 16 hexadecimal digits (either case) as a number; 0 for a null or empty text, a
// longer text or any other character.
uint64_t ParseHex64(const char16_t* text);
uint64_t ParseHex64(std::u16string_view text);
// The number in decimal with the digit grouping of the locale (a Windows locale identifier; 0 and
// the user and system defaults mean en-US) and no fractional part. Answers the length, or 0 (and
// an empty dst when cap > 0) when it does not fit.
size_t FormatCount(uint64_t value, char16_t* dst, size_t cap, uint32_t locale = 0);
std::u16string FormatCount(uint64_t value, uint32_t locale = 0);

// Owned-string forms; they cannot fail.
void RemoveTrailingBackslash(std::u16string& text);
void EnsureTrailingBackslash(std::u16string& text);
std::u16string JoinFolderName(std::u16string_view folder, std::u16string_view name);

// 8-bit (UTF-8) helpers: n counts characters, cap bytes. Every one terminates its result, also
// when it answers null. A byte that does not begin a valid sequence counts as one character.
//
// Copies at most n - 1 characters; null when src is longer.
char* MbCopyChars(char* dst, const char* src, size_t n);
// Copies whole characters while the next one leaves room for the terminator; null when one did
// not fit.
char* MbCopyBytes(char* dst, size_t cap, const char* src);
// Both limits: dst only when src ended before n characters and within cap.
char* MbCopyCharsBytes(char* dst, size_t cap, const char* src, size_t n);
// Appends src after dst's text as MbCopyCharsBytes does into the remaining capacity; null when dst
// has no terminator within cap (dst is then cut to cap - 1 bytes at a character boundary).
char* MbAppend(char* dst, size_t cap, const char* src, size_t n);
// A text from outside (a server, a file) fit for a log line: every control character (below
// 0x20, and 0x7F) becomes '?', so that it cannot forge or break lines.
std::string PrintableText(std::string_view text);

// out = the first outSize bytes of in, then each further block of outSize bytes of in combined
// into out byte by byte with XOR (a last partial block into the first bytes of out). Requires
// outSize <= inSize; otherwise out is in followed by zeros.
void FoldKey(uint8_t* out, size_t outSize, const uint8_t* in, size_t inSize);

}  // namespace bueng
