#include "platform/NameFold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bueng::platform {
namespace {

TEST(NameFoldTest, FoldsUpperToLowerAcrossScripts) {
  struct Case {
    char16_t upper, lower;
  } cases[] = {
      {u'A', u'a'},   {u'Z', u'z'},   {0xC0, 0xE0},      // À
      {0xDE, 0xFE},   {0x100, 0x101}, {0x130, 0x69},     // Ā, İ
      {0x139, 0x13A}, {0x178, 0xFF},  {0x17D, 0x17E},    // Ĺ, Ÿ, Ž
      {0x391, 0x3B1}, {0x3A3, 0x3C3}, {0x386, 0x3AC},    // Α, Σ, Ά
      {0x38F, 0x3CE}, {0x400, 0x450}, {0x410, 0x430},    // Ώ, Ѐ, А
      {0x42F, 0x44F}, {0x460, 0x461}, {0x4C1, 0x4C2},    // Я, Ѡ, Ӂ
      {0x531, 0x561}, {0x1E9E, 0xDF}, {0xFF21, 0xFF41},  // Ա, ẞ, Ａ
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FoldChar(c.upper), c.lower) << std::hex << int(c.upper);
    EXPECT_EQ(FoldChar(c.lower), c.lower) << std::hex << int(c.lower);
  }
  // Units without a simple lower case stay as they are.
  for (char16_t c : {u'1', u'_', char16_t(0xD7), char16_t(0xDF), char16_t(0x131), char16_t(0x3C2),
                     char16_t(0xD800), char16_t(0x4E00)})
    EXPECT_EQ(FoldChar(c), c) << std::hex << int(c);
}

TEST(NameFoldTest, OrderIsFoldedThenExact) {
  std::vector<std::u16string> names = {u"b.txt", u"a.txt", u"B.txt", u"A.txt", u"ab", u"Ä"};
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return CompareNames(a, b) < 0; });
  EXPECT_EQ(names,
            (std::vector<std::u16string>{u"A.txt", u"a.txt", u"ab", u"B.txt", u"b.txt", u"Ä"}));
  EXPECT_EQ(CompareNames(u"a.txt", u"a.txt"), 0);
  EXPECT_NE(CompareNames(u"a.txt", u"A.txt"), 0);
  EXPECT_EQ(CompareNamesNoCase(u"a.txt", u"A.TXT"), 0);
  EXPECT_LT(CompareNames(u"abc", u"ABCD"), 0);  // a prefix sorts first, whatever its case
  EXPECT_TRUE(NamesEqualIgnoreCase(u"ΣΊΣΥΦΟΣ", u"σίσυφοσ"));
  EXPECT_FALSE(NamesEqualIgnoreCase(u"abc", u"abcd"));
}

}  // namespace
}  // namespace bueng::platform
