/*
 * Tests CallContext, the error record passed through each call. SetError stores the module, line
 * and code and empties the numbered texts; SetText and SetTextInt fill texts afterwards; AddTrace
 * appends call sites up to a bound; Describe renders a message. It also checks the free functions
 * that normalize and classify return codes. Finally, a caller and callee pair checks the BU_TRY
 * and BU_FAIL_TEXTS macros.
 */
#include "base/CallContext.h"

#include <gtest/gtest.h>

#include <string>

#include "base/EngineCodes.h"

namespace bueng {
namespace {

std::u16string Text(const CallContext& ctx, int n) {
  return ctx.text(n);
}

TEST(CallContext, TraceIsBoundedAtFifty) {
  CallContext ctx;
  (void)ctx.SetError("BuEng", 1, code::kInvalidArgument);
  for (int i = 0; i < 60; ++i) (void)ctx.AddTrace("DbIo", i);
  EXPECT_EQ(ctx.traceCount(), 50);
  EXPECT_EQ(ctx.trace(49).line, 49);
}

TEST(CallContext, SetErrorEmptiesTextsAndSetTextAfterKeepsThem) {
  CallContext ctx;
  ctx.SetText(1, "before");
  (void)ctx.SetError("BuEng", 7, code::kInvalidArgument);
  EXPECT_EQ(Text(ctx, 1), u"");
  ctx.SetText(1, "after");
  // A null narrow string is stored as the text NULL.
  ctx.SetText(2, static_cast<const char*>(nullptr));
  // Integers are stored as signed decimal text.
  ctx.SetTextInt(4, -12);
  EXPECT_EQ(Text(ctx, 1), u"after");
  EXPECT_EQ(Text(ctx, 2), u"NULL");
  EXPECT_EQ(Text(ctx, 4), u"-12");
  EXPECT_EQ(ctx.hresult(), 0xA0070069u);
  EXPECT_EQ(ctx.kind(), CallContext::kRecorded);
}

TEST(CallContext, CodeZeroDescribesAsEmpty) {
  CallContext ctx;
  (void)ctx.SetError("BuEng", 1, 0);
  EXPECT_EQ(ctx.hresult(), 0u);
  char16_t buf[64] = u"junk";
  // For code zero, Describe writes an empty string over the old buffer contents, even when help is
  // asked for.
  ctx.Describe(buf, 64, true);
  EXPECT_EQ(std::u16string(buf), u"");
}

TEST(CallContext, LongTextsAreCutTo259Units) {
  CallContext ctx;
  std::u16string longText(400, u'x');
  ctx.SetText(1, longText.c_str());
  // Wide and UTF-8 inputs are both cut to 259 units.
  EXPECT_EQ(Text(ctx, 1).size(), 259u);
  std::string longUtf8(400, 'y');
  ctx.SetText(2, longUtf8.c_str());
  EXPECT_EQ(Text(ctx, 2).size(), 259u);
}

TEST(CallContext, NormalizeReturnCode) {
  struct Case {
    uint32_t in, out;
  } cases[] = {{0, 0},
               {3, 0x2000006B},
               {2, 2},
               {0x2000089A, 0x2000089A},
               {0x20002B0A, 0x20002B0A},
               {0x80004005, 0x80004005}};
  // Zero, 2 and codes already in full form pass through unchanged, while 3 becomes 0x2000006B. The
  // input is printed in hex so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(NormalizeReturnCode(c.in), c.out) << std::hex << c.in;
}

TEST(CallContext, ClassifyCode) {
  EXPECT_EQ(ClassifyCode(0xA0070069), CodeFamily::Engine);
  EXPECT_EQ(ClassifyCode(0xA0072EE0), CodeFamily::Undefined);  // 12000
  EXPECT_EQ(ClassifyCode(0x80070002), CodeFamily::Windows);
  EXPECT_EQ(ClassifyCode(0x80004005), CodeFamily::OtherHresult);
  EXPECT_EQ(ClassifyCode(0x20003000), CodeFamily::Undefined);
}

TEST(CallContext, LiteralTextIsTheMessage) {
  CallContext ctx;
  (void)ctx.SetErrorTextAnsi("CmMain", 3, 0x20000870, "server said no");
  char16_t buf[64];
  ctx.Describe(buf, 64, false);
  EXPECT_EQ(std::u16string(buf), u"server said no");
  // A capacity of 7 holds six units plus the terminator, so the message is cut to server.
  ctx.Describe(buf, 7, false);
  EXPECT_EQ(std::u16string(buf), u"server");
}

}  // namespace
}  // namespace bueng

namespace bueng {
namespace {
// The trace entry checked below carries this name as its module.
static constexpr const char kModule[] = "CallContextTest";

uint32_t Callee(CallContext& ctx, bool fail) {
  // Texts fill slots 1, 2 and 3 in argument order; NoText{} leaves slot 2 empty.
  if (fail) return BU_FAIL_TEXTS(ctx, 0x20000069u, u"first", NoText{}, int32_t{-7});
  return 0;
}

uint32_t Caller(CallContext& ctx, bool fail) {
  // When the callee fails, BU_TRY adds one trace entry for this site and returns the callee's code
  // unchanged. On success it adds none.
  BU_TRY(ctx, Callee(ctx, fail));
  return 0;
}

TEST(CallContext, TryAddsTheSiteAndFailWithTextsSetsTextsInOrder) {
  CallContext ctx;
  EXPECT_EQ(Caller(ctx, false), 0u);
  EXPECT_EQ(ctx.traceCount(), 0);
  EXPECT_EQ(Caller(ctx, true), 0x20000069u);
  EXPECT_EQ(std::u16string(ctx.text(1)), u"first");
  EXPECT_EQ(std::u16string(ctx.text(2)), u"");
  EXPECT_EQ(std::u16string(ctx.text(3)), u"-7");
  ASSERT_EQ(ctx.traceCount(), 1);
  EXPECT_STREQ(ctx.trace(0).module, "CallContextTest");
}

}  // namespace
}  // namespace bueng
