/*
 * Checks the bounded UTF-16 and multibyte string helpers, whose limits count the terminator. A
 * helper that cannot fit its whole result writes what fits and returns nullptr, or 0 for counts,
 * instead of the buffer. Also covered are backslash handling in paths, replacement that never
 * rescans inserted text, hex parsing of up to 16 digits, locale-grouped counts and XOR folding of
 * keys.
 */
#include "base/StrUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace bueng {
namespace {

std::u16string Repeat(size_t n, char16_t c = u'a') {
  return std::u16string(n, c);
}

TEST(StrUtilTest, LengthAndComparison) {
  const std::u16string p259 = Repeat(259), p260 = Repeat(260);
  // With a limit of 260, 259 characters plus the terminator fit. 260 characters leave no
  // terminator within the limit, so the result is kStrNoTerminator.
  EXPECT_EQ(StrLenMax(p259.c_str(), 260), 259u);
  EXPECT_EQ(StrLenMax(p260.c_str(), 260), kStrNoTerminator);
  const char16_t* text = u"abc";
  EXPECT_EQ(StrEnd(text), text + 3);
  EXPECT_EQ(StrEnd(static_cast<const char16_t*>(nullptr)), nullptr);
  // The comparison ignores case and stops after n units. Strings equal and shorter than n still
  // compare equal.
  EXPECT_TRUE(StrEqN(u"ABCx", u"abcy", 3));
  EXPECT_FALSE(StrEqN(u"ABCx", u"abcy", 4));
  EXPECT_TRUE(StrEqN(u"ab", u"AB", 10));
  // Only the first four units, "Stra" and "STRA", are compared, so the differing tails do not
  // matter.
  EXPECT_EQ(StrCompareNoCaseN(u"Straße", u"STRASSE", 4), 0);
  EXPECT_LT(StrCompareNoCaseN(u"abc", u"ABD", kNoLimit), 0);
  EXPECT_GT(StrCompareNoCaseN(u"abcd", u"ABC", kNoLimit), 0);
  EXPECT_EQ(StrCompareNoCaseN(u"ΣΟΦΙΑ", u"σοφια", kNoLimit), 0);
}

TEST(StrUtilTest, CopyAndAppendReportTruncation) {
  char16_t buf[260];
  EXPECT_EQ(StrCopyN(buf, u"hello", 6), buf);
  // "hello" needs 6 units with its terminator, so a limit of 5 copies "hell" and reports the cut.
  EXPECT_EQ(StrCopyN(buf, u"hello", 5), nullptr);
  EXPECT_EQ(std::u16string(buf), u"hell");

  const std::u16string base = Repeat(250);
  StrCopyN(buf, base.c_str(), 260);
  EXPECT_EQ(StrAppendN(buf, 260, u".VDB", 5), buf);
  StrCopyN(buf, base.c_str(), 260);
  // The fourth argument limits the units taken from the source, and reaching it is reported even
  // though ".VDB" was appended whole.
  EXPECT_EQ(StrAppendN(buf, 260, u".VDB", 4), nullptr);  // appended, but n was reached
  EXPECT_EQ(std::u16string(buf), base + u".VDB");
  // 257 + 4 would need 262 units of 260, so only ".V" is added, giving 259 characters plus the
  // terminator.
  StrCopyN(buf, Repeat(257).c_str(), 260);
  EXPECT_EQ(StrAppendN(buf, 260, u".VDB", kNoLimit), nullptr);
  EXPECT_EQ(std::u16string(buf), Repeat(257) + u".V");
  // A destination with no terminator within its size is left untouched.
  char16_t unterminated[4] = {u'a', u'b', u'c', u'd'};
  EXPECT_EQ(StrAppendN(unterminated, 4, u"x", kNoLimit), nullptr);
  EXPECT_EQ(unterminated[3], u'd');

  EXPECT_EQ(JoinPath(buf, 260, u"C:\\a\\", u"b.txt"), buf);
  EXPECT_EQ(std::u16string(buf), u"C:\\a\\b.txt");
  JoinPath3(buf, 260, u"C:\\", u"data", u".VDB");
  EXPECT_EQ(std::u16string(buf), u"C:\\data.VDB");
  EXPECT_EQ(JoinPath(buf, 8, u"C:\\a\\", u"b.txt"), nullptr);
}

TEST(StrUtilTest, Backslashes) {
  char16_t buf[260];
  const struct {
    const char16_t *folder, *name;
  } joins[] = {{u"C:\\data", u"\\x.VDB"}, {u"C:\\data\\", u"x.VDB"}, {u"C:\\data", u"x.VDB"}};
  for (const auto& j : joins) {
    // Each pair ends up with exactly one backslash between folder and name, whichever side
    // supplied it.
    EXPECT_EQ(JoinFolderName(buf, 260, j.folder, j.name), buf);
    EXPECT_EQ(std::u16string(buf), u"C:\\data\\x.VDB");
    EXPECT_EQ(JoinFolderName(j.folder, j.name), u"C:\\data\\x.VDB");
  }
  StrCopyN(buf, Repeat(259).c_str(), 260);
  // Adding the backslash would need 261 units, so the buffer stays unchanged and nullptr is
  // returned.
  EXPECT_EQ(EnsureTrailingBackslash(buf, 260), nullptr);
  EXPECT_EQ(std::u16string(buf), Repeat(259));
  buf[0] = 0;
  EXPECT_EQ(EnsureTrailingBackslash(buf, 260), buf);
  EXPECT_EQ(std::u16string(buf), u"\\");
  EXPECT_EQ(EnsureTrailingBackslash(buf, 260), buf);
  EXPECT_EQ(std::u16string(buf), u"\\");
  StrCopyN(buf, u"C:\\a\\\\", 260);
  // Only one of the two trailing backslashes is removed.
  RemoveTrailingBackslash(buf);
  EXPECT_EQ(std::u16string(buf), u"C:\\a\\");
  RemoveTrailingBackslash(buf, 3);  // no terminator within 3: unchanged
  EXPECT_EQ(std::u16string(buf), u"C:\\a\\");
  std::u16string owned = u"C:\\a";
  EnsureTrailingBackslash(owned);
  EnsureTrailingBackslash(owned);
  EXPECT_EQ(owned, u"C:\\a\\");
  RemoveTrailingBackslash(owned);
  EXPECT_EQ(owned, u"C:\\a");
}

TEST(StrUtilTest, ReplaceAllNeverSearchesInsertedText) {
  char16_t buf[16];
  StrCopyN(buf, u"a%1b", 16);
  // The search resumes after each inserted text, so "%1" becomes "%1%1" once and does not grow
  // without end.
  EXPECT_EQ(ReplaceAll(buf, 16, u"%1%1", u"%1"), buf);
  EXPECT_EQ(std::u16string(buf), u"a%1%1b");
  StrCopyN(buf, u"xx-xx-xx", 16);
  // "yyy-yyy-xx" plus its terminator fills 11 units exactly, and the third replacement would need
  // 12.
  EXPECT_EQ(ReplaceAll(buf, 11, u"yyy", u"xx"), nullptr);  // the third one does not fit
  EXPECT_EQ(std::u16string(buf), u"yyy-yyy-xx");
  EXPECT_EQ(ReplaceAll(buf, 16, u"z", u""), buf);
}

TEST(StrUtilTest, ParseHex64) {
  EXPECT_EQ(ParseHex64(u"00000000000000FF"), 255u);
  EXPECT_EQ(ParseHex64(u"FF"), 255u);
  EXPECT_EQ(ParseHex64(u"ffffffffffffffff"), UINT64_MAX);
  EXPECT_EQ(ParseHex64(u"0123456789AbCdEf"), 0x0123456789ABCDEFull);
  // A prefix, 17 digits, an empty string and null all give 0, so 0 cannot tell a failure from "0".
  EXPECT_EQ(ParseHex64(u"0x1F"), 0u);
  EXPECT_EQ(ParseHex64(u"00000000000000FFF"), 0u);  // 17 digits
  EXPECT_EQ(ParseHex64(u""), 0u);
  EXPECT_EQ(ParseHex64(static_cast<const char16_t*>(nullptr)), 0u);
}

TEST(StrUtilTest, FormatCountGroupsDigitsByLocale) {
  const struct {
    uint64_t value;
    uint32_t locale;
    std::u16string text;
  } cases[] = {
      {0, 0, u"0"},
      {999, 0, u"999"},
      {1000, 0, u"1,000"},
      {1234567, 0x0409, u"1,234,567"},
      {18446744073709551615ull, 0, u"18,446,744,073,709,551,615"},
      {1234567, 0x0407, u"1.234.567"},
      {1234567, 0x040C, u"1\u00A0234\u00A0567"},
      {123456789, 0x0439, u"12,34,56,789"},
      {1234567, 0x0400, u"1,234,567"},  // the user default
      {1234567, 0x0807, u"1\u2019234\u2019567"},
      {1234567, 0x1407, u"1.234.567"},  // another German sublanguage
  };
  for (const auto& c : cases) {
    char16_t buf[40];
    EXPECT_EQ(FormatCount(c.value, buf, 40, c.locale), c.text.size()) << c.value;
    EXPECT_EQ(std::u16string(buf), c.text) << c.value;
  }
  char16_t small[5];
  // "12,345" needs 7 units with its terminator, so a capacity of 5 gives 0 and an empty buffer.
  EXPECT_EQ(FormatCount(12345, small, 5), 0u);
  EXPECT_EQ(small[0], 0);
}

TEST(StrUtilTest, MultibyteHelpersKeepWholeCharacters) {
  const char* text =
      "a\xC3\xA9\xE2\x82\xAC"
      "b";  // a é € b: 4 characters, 7 bytes
  char buf[16];
  // The limit counts characters plus the terminator: 5 copies all four, and 3 keeps two whole
  // characters.
  EXPECT_EQ(MbCopyChars(buf, text, 5), buf);
  EXPECT_STREQ(buf, text);
  EXPECT_EQ(MbCopyChars(buf, text, 3), nullptr);
  EXPECT_STREQ(buf, "a\xC3\xA9");
  EXPECT_EQ(MbCopyBytes(buf, 8, text), buf);
  // "aé" takes 3 bytes plus the terminator. The 3-byte "€" would overflow a capacity of 5, so the
  // copy stops at the whole character before it.
  EXPECT_EQ(MbCopyBytes(buf, 5, text), nullptr);  // "€" needs 3 bytes; only 1 left
  EXPECT_STREQ(buf, "a\xC3\xA9");
  EXPECT_EQ(MbCopyBytes(buf, 2, text), nullptr);
  EXPECT_STREQ(buf, "a");
  EXPECT_EQ(MbCopyCharsBytes(buf, 16, text, 5), buf);
  EXPECT_EQ(MbCopyCharsBytes(buf, 16, text, 4), nullptr);
  // The byte limit of 6 stops the copy before "€" even though 10 characters are allowed.
  EXPECT_EQ(MbCopyCharsBytes(buf, 6, text, 10), nullptr);
  EXPECT_STREQ(buf, "a\xC3\xA9");

  std::strcpy(buf, "x\xC3\xA9");
  // The limit of 3 covers both source characters plus the terminator.
  EXPECT_EQ(MbAppend(buf, 16, "\xE2\x82\xAC!", 3), buf);
  EXPECT_STREQ(buf, "x\xC3\xA9\xE2\x82\xAC!");
  std::strcpy(buf, "xy");
  EXPECT_EQ(MbAppend(buf, 5, "\xC3\xA9\xC3\xA9", 10), nullptr);
  EXPECT_STREQ(buf, "xy\xC3\xA9");
  char full[4] = {'a', '\xC3', '\xA9', 'b'};
  // Unlike StrAppendN, a buffer with no terminator is cut back to its last whole character and
  // terminated.
  EXPECT_EQ(MbAppend(full, 4, "c", 5), nullptr);  // no terminator: cut at a whole character
  EXPECT_STREQ(full, "a\xC3\xA9");
  // A byte that begins no character counts as one.
  EXPECT_EQ(MbCopyChars(buf, "\xFF\xC3", 3), buf);
  EXPECT_STREQ(buf, "\xFF\xC3");
}

TEST(StrUtilTest, FoldKeyXorsBlocks) {
  uint8_t in[16];
  for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(i * 17 + 3);
  uint8_t out[8];
  // Each input byte is XORed into out[i % out size]: 16 into 8 and 8 into 4 fold once, and 128
  // into 8 folds sixteen bytes into each output byte.
  FoldKey(out, 8, in, 16);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], in[i] ^ in[i + 8]);
  uint8_t four[4];
  FoldKey(four, 4, in, 8);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(four[i], in[i] ^ in[i + 4]);
  uint8_t big[128];
  for (int i = 0; i < 128; ++i) big[i] = static_cast<uint8_t>(i);
  FoldKey(out, 8, big, 128);
  for (int i = 0; i < 8; ++i) {
    uint8_t x = 0;
    for (int k = i; k < 128; k += 8) x ^= big[k];
    EXPECT_EQ(out[i], x);
  }
}

}  // namespace
}  // namespace bueng
