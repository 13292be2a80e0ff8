// CallContext::Describe end to end, with the engine's message texts.
#include <gtest/gtest.h>

#include <string>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/KxResMgr.h"
#include "base/MessageTable.h"
#include "platform/UserLanguage.h"

namespace bueng {
namespace {

std::u16string Text(uint16_t number) {
  return std::u16string(EngineMessageText(number));
}

std::u16string Describe(CallContext& ctx, size_t capacity = 512, bool help = false) {
  std::u16string buf(capacity, u'#');
  ctx.Describe(buf.data(), capacity, help);
  // Converting through c_str stops at the terminator Describe wrote, so the # fill after it is
  // dropped.
  return buf.c_str();
}

std::u16string WithSite(CallContext& ctx, size_t capacity = 512) {
  std::u16string buf(capacity, u'#');
  ctx.DescribeWithSite(buf.data(), capacity, true);
  return buf.c_str();
}

class Describing : public ::testing::Test {
 protected:
  void SetUp() override {
    CallContext ctx;
    // Each test starts with the resource manager initialised for message lookups; a failure aborts
    // the test here.
    ASSERT_EQ(InitResourceManager(ctx, nullptr, false, 0, 0), 0u);
  }
  // Pins the user language to 0x0409 for the fixture's lifetime, so message texts match the
  // expected strings.
  platform::ScopedUserLanguage english_{0x0409};
};

TEST_F(Describing, WindowsErrorShowsItsSystemText) {
  CallContext ctx;
  (void)ctx.SetError("FileIo32", 10, 2);
  // A system code is printed with the LW prefix and its message text. A text that is set is
  // appended in parentheses.
  EXPECT_EQ(Describe(ctx), u"LW2: " + Text(10501));
  ctx.SetText(1, u"C:\\data\\a.txt");
  EXPECT_EQ(Describe(ctx), u"LW2: " + Text(10501) + u" (C:\\data\\a.txt)");
  (void)ctx.SetError("FileIo32", 11, 1234);
  // For 1234 only the prefix and number come out, with no colon and no text.
  EXPECT_EQ(Describe(ctx), u"LW1234");
}

TEST_F(Describing, RecordedHresultBecomesEngineCodeSix) {
  CallContext ctx;
  (void)ctx.SetError("BuEng", 3, 0x80004005);
  // A recorded HRESULT is reported as engine code 6, with the HRESULT printed as signed decimal:
  // 0x80004005 shows as -2147467259.
  EXPECT_EQ(Describe(ctx), u"LA6: A system function failed with result -2147467259.");
  // After Describe, GetCode and hresult report the converted code, not the one passed to SetError.
  EXPECT_EQ(ctx.GetCode(), code::kFailingHresult);
  EXPECT_EQ(ctx.hresult(), 0xA0070006u);
}

TEST_F(Describing, TextsGoToTheirMarkersOrIntoParentheses) {
  CallContext ctx;
  (void)ctx.SetError("BuEng", 524, code::kInvalidArgument);
  ctx.SetText(1, "pAmount=NULL");
  EXPECT_EQ(Describe(ctx), u"LA105: Invalid argument. (pAmount=NULL)");
  EXPECT_EQ(WithSite(ctx), u"LA105: Invalid argument. (pAmount=NULL) [BuEng-524]");

  (void)ctx.SetError("CmSet", 8, 0x2000006A);
  ctx.SetText(1, u"Software\\Net");
  ctx.SetText(2, u"ConnectionType");
  ctx.SetTextInt(3, 7);
  // This message has markers for texts 1 and 2, so those texts go into it. Text 3 has no marker
  // and goes in parentheses.
  EXPECT_EQ(Describe(ctx),
            u"LA106: The connection setting ConnectionType under Software\\Net is missing or not "
            u"valid. (7)");

  (void)ctx.SetError("BuLocal", 9, code::kPathNotFound);
  ctx.SetText(1, u"Q:\\media");
  EXPECT_EQ(Describe(ctx), u"LA107: " + Text(20107) + u" (Q:\\media)");
}

// Markers are replaced in one pass: a marker inside an inserted text shows as written.
TEST_F(Describing, MarkersInsideInsertedTextsAreNotExpanded) {
  CallContext ctx;
  (void)ctx.SetError("CmSet", 8, 0x2000006A);
  ctx.SetText(1, u"%2");
  ctx.SetText(2, u"X");
  EXPECT_EQ(Describe(ctx), u"LA106: The connection setting X under %2 is missing or not valid.");
  // Texts in parentheses too, and a text that names its own marker.
  (void)ctx.SetError("BuEng", 524, code::kInvalidArgument);
  // Texts 1 and 2 themselves contain markers, yet they show literally. Each text without a marker
  // gets its own parentheses, in slot order.
  ctx.SetText(1, u"%1%2");
  ctx.SetText(2, u"%3");
  ctx.SetTextInt(3, 7);
  EXPECT_EQ(Describe(ctx), u"LA105: Invalid argument. (%1%2) (%3) (7)");
}

TEST_F(Describing, CancelHelpAndCapacity) {
  CallContext ctx;
  (void)ctx.SetError("BuEng", 1, code::kCancelled);
  EXPECT_EQ(Describe(ctx), u"LA2229: " + Text(20002));
  // Asking for help appends two newlines.
  EXPECT_EQ(Describe(ctx, 512, true), u"LA2229: " + Text(20002) + u"\n\n");
  // Capacity 8 keeps seven units plus the terminator.
  EXPECT_EQ(Describe(ctx, 8), u"LA2229:");
  // The site is appended only while room is left, and cut to the capacity.
  (void)ctx.SetError("BuEng", 524, code::kNotAvailable);
  const std::u16string full = u"LA120: " + Text(20120) + u" [BuEng-524]";
  EXPECT_EQ(WithSite(ctx), full);
  // A capacity three less than the full length keeps all but the last four units, because one unit
  // goes to the terminator.
  EXPECT_EQ(WithSite(ctx, full.size() - 3), full.substr(0, full.size() - 4));
}

}  // namespace
}  // namespace bueng
