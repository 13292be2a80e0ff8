#include "base/WFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/Utf.h"

namespace bueng {
namespace {

struct Case {
  const char16_t* format;
  std::vector<FmtArg> args;
  const char16_t* expected;
};

TEST(WFormat, Conversions) {
  const std::u16string wide = u"wide";
  const std::string utf8 =
      "Gr\xC3\xBC\xC3\x9F"
      "e";
  const Case cases[] = {
      // Text.
      {u"[%s]", {wide}, u"[wide]"},
      {u"[%ls]", {u"x"}, u"[x]"},
      {u"[%hs]", {"module"}, u"[module]"},
      {u"[%hs]", {utf8}, u"[Grüße]"},
      {u"[%s]", {"narrow"}, u"[narrow]"},  // either kind of text fits either conversion
      {u"[%hs]", {u"wide"}, u"[wide]"},
      {u"[%s]", {static_cast<const char16_t*>(nullptr)}, u"[(null)]"},
      {u"[%6s][%-6s]", {u"ab", u"cd"}, u"[    ab][cd    ]"},
      {u"[%.2s]", {u"abcdef"}, u"[ab]"},
      {u"[%.*s]", {3, u"abcdef"}, u"[abc]"},
      {u"[%.1s]", {u"\U0001F600x"}, u"[]"},  // a surrogate pair is never split
      // 32-bit integers.
      {u"%d %i", {-5, 7}, u"-5 7"},
      {u"%ld", {std::numeric_limits<int32_t>::min()}, u"-2147483648"},
      {u"%u %lu", {4294967295u, -1}, u"4294967295 4294967295"},
      {u"%x %X %lx %lX", {255, 255, 0xABCu, 0xABCu}, u"ff FF abc ABC"},
      {u"%#x %#X %#x", {255, 255, 0}, u"0xff 0XFF 0"},
      {u"[%5d][%-5d][%05d][%+d][% d]", {42, 42, -42, 5, 5}, u"[   42][42   ][-0042][+5][ 5]"},
      {u"[%.3d][%.0d][%8.3d][%08X]", {7, 0, 7, 0xBEEFu}, u"[007][][     007][0000BEEF]"},
      {u"[%*d][%*d]", {4, 7, -4, 7}, u"[   7][7   ]"},
      // 64-bit integers; 32-bit arguments widen.
      {u"%I64d", {std::numeric_limits<int64_t>::min()}, u"-9223372036854775808"},
      {u"%I64u", {std::numeric_limits<uint64_t>::max()}, u"18446744073709551615"},
      {u"%016I64X", {uint64_t{0x1234ABCD}}, u"000000001234ABCD"},
      {u"%I64x %lld", {uint64_t{0xFFFFFFFFFF}, int64_t{-2}}, u"ffffffffff -2"},
      {u"%I64d %I64u", {-3, 3u}, u"-3 3"},
      // Characters and percent signs.
      {u"%c%c%c", {u'x', 'y', 65}, u"xyA"},
      {u"100%% of %d%%", {5}, u"100% of 5%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatW(c.format, c.args), c.expected) << Utf16ToUtf8(c.format);
  }
}

// Message texts are formats: whatever does not fit is shown as written and never read as
// something else.
TEST(WFormat, MismatchesAndUnknownConversionsStayLiteral) {
  const Case cases[] = {
      {u"%s files", {12}, u"%s files"},                // number for text
      {u"%d files", {u"twelve"}, u"%d files"},         // text for number
      {u"%d bytes", {int64_t{1} << 40}, u"%d bytes"},  // 64-bit value for a 32-bit conversion
      {u"%c", {u"text"}, u"%c"},
      {u"%I64s|%hd", {u"a", 1}, u"%I64s|%hd"},
      {u"%d and %d", {1}, u"1 and %d"},  // no argument left
      {u"%s", {}, u"%s"},
      {u"%s %d", {5, u"x"}, u"%s %d"},                      // a mismatch still uses up its argument
      {u"Path %1 on %2: %s", {u"x"}, u"Path %1 on %2: x"},  // markers take no argument
      {u"%f %n %p %d", {3}, u"%f %n %p 3"},
      {u"%99999d|%d", {4}, u"%99999d|4"},  // absurd widths are not conversions
      {u"50%", {}, u"50%"},
      {u"%-", {}, u"%-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatW(c.format, c.args), c.expected) << Utf16ToUtf8(c.format);
  }
}

TEST(WFormat, VariadicFormBuildsTypedArguments) {
  const std::u16string name = u"C:\\data";
  const std::string tag = "DbIo";
  const size_t size = 5;
  const long long big = -7;
  EXPECT_EQ(Format(u"%s %hs %I64u %I64d %c %u", name, tag, size, big, u'!', 3u),
            u"C:\\data DbIo 5 -7 ! 3");
  EXPECT_EQ(Format(u"no arguments %d"), u"no arguments %d");
}

TEST(WFormat, BoundedFormCutsAndAlwaysTerminates) {
  char16_t buf[16];
  EXPECT_EQ(FormatTo(buf, 6, u"hello %s", u"world"), 5u);
  EXPECT_EQ(std::u16string(buf), u"hello");

  EXPECT_EQ(FormatTo(buf, 1, u"%d", 12345), 0u);
  EXPECT_EQ(buf[0], 0);

  buf[0] = u'q';
  EXPECT_EQ(FormatTo(buf, 0, u"%d", 1), 0u);
  EXPECT_EQ(buf[0], u'q');

  // The high half of a pair that does not fit is dropped with the low half.
  EXPECT_EQ(FormatTo(buf, 4, u"ab%s", u"\U0001F600"), 2u);
  EXPECT_EQ(std::u16string(buf), u"ab");

  // A huge padding stops at the end of the buffer.
  EXPECT_EQ(FormatTo(buf, 16, u"%9999d", 1), 15u);
  EXPECT_EQ(std::u16string(buf), std::u16string(15, u' '));
}

}  // namespace
}  // namespace bueng
