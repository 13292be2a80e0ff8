// Message texts: the compiled-in table, the resource manager's lookup order and libraries, and
// the messages of error codes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/KxDllHModMap.h"
#include "base/KxResMgr.h"
#include "base/MessageTable.h"
#include "base/TErrorMessage.h"
#include "platform/UserLanguage.h"
#include "platform/Utf.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

using platform::ScopedUserLanguage;

// Fills the buffer with '#' so the result holds only what FormatCodeMessage wrote before its
// terminator. The capacity counts that terminator, so a capacity of 4 leaves three characters, as
// in the cut cases below.
std::u16string CodeMessage(uint32_t hresult, size_t capacity = 512) {
  std::vector<char16_t> buf(capacity, u'#');
  FormatCodeMessage(buf.data(), capacity, hresult);
  return buf.data();
}

std::u16string Label(uint32_t hresult) {
  char16_t buf[64];
  CodeLabel(buf, 64, hresult);
  return buf;
}

// Copies the view that EngineMessageText returns; an empty result marks a number the compiled-in
// table has no text for.
std::u16string Text(uint16_t number) {
  return std::u16string(EngineMessageText(number));
}

// Every test starts from the manager's state at load: compiled-in table, no host table, no
// libraries, and an English-speaking user.
class Messages : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // InitResourceManager with no own table restores the compiled-in table, and an empty folder
  // drops every library. Running Reset both before and after each test keeps a host table or
  // library folder set by one test from reaching the next.
  static void Reset() {
    CallContext ctx;
    EXPECT_EQ(InitResourceManager(ctx, nullptr, false, 0, 0), 0u);
    SetHostStringTable(nullptr);
    SetLibraryFolder("");
  }
  // Hides the compiled-in table, as if the engine's own module held no strings.
  void HideEngineTable() {
    // Giving the manager an empty map as its own table makes lookups miss the engine's texts, so
    // they fall through to the per-language fallback texts.
    CallContext ctx;
    EXPECT_EQ(InitResourceManager(ctx, &empty_, false, 0, 0), 0u);
  }
  void WriteLibrary(const std::string& file, const std::string& lines) { dir_.write(file, lines); }

  // Set up before each test body, so that default lookups use 0x0409 whatever the machine's user
  // language is; a nested ScopedUserLanguage overrides it for its own scope.
  ScopedUserLanguage english_{0x0409};
  MapStringTable empty_;
  test::TempDir dir_;
};

TEST_F(Messages, EveryListedCodeAndTableNumberHasAText) {
  size_t count = 0;
  for (const CodeRange& r : ListedEngineCodeRanges()) {
    // Both ends of each range are listed codes, and count adds up every code in every range.
    for (uint32_t code = r.first; code <= r.last; ++code, ++count) {
      EXPECT_TRUE(IsListedEngineCode(code));
      EXPECT_FALSE(EngineMessageText(EngineMessageNumber(code)).empty()) << std::hex << code;
    }
  }
  // The total over all listed ranges, so it changes whenever a code is listed or dropped.
  EXPECT_EQ(count, 763u);
  EXPECT_FALSE(IsListedEngineCode(0x20000067));
  EXPECT_FALSE(IsListedEngineCode(0x20002B0A));
  for (uint16_t n = 10501; n <= 10530; ++n) EXPECT_FALSE(Text(n).empty()) << n;
  for (uint16_t n = 10550; n <= 10555; ++n) EXPECT_FALSE(Text(n).empty()) << n;
  EXPECT_EQ(Text(EngineMessageNumber(code::kNotAvailable)),
            u"This operation is not available in this version of the engine yet.");
  EXPECT_EQ(Text(20105), u"Invalid argument.");
  // The numbered texts end at 10530 and resume at 10550, so 10531 lies in the gap.
  EXPECT_TRUE(Text(10531).empty());
  EXPECT_TRUE(Text(20000 + 0x67).empty());
}

TEST_F(Messages, CodeMessagesByFamily) {
  struct Case {
    uint32_t hresult;
    std::u16string expected;
  } cases[] = {
      {HresultOf(code::kInvalidArgument), u"A105: " + Text(20105)},
      {HresultOf(code::kCancelled), u"A2229: " + Text(20002)},
      {HresultOf(code::kLiteral), u"A4: [literal]"},
      {HresultOf(2), u"W2: " + Text(10501)},
      {HresultOf(1234), u"W1234"},
      {HresultOf(19), u"W19: The medium is write-protected."},
      {HresultOf(183), u"W183: " + Text(10528)},
      {HresultOf(647), u"W647: " + Text(10511)},
      {HresultOf(650), u"W650: " + Text(10518)},
      {HresultOf(610), u"W610: " + Text(10519)},
      {0x80004005, u"H0-16389: " + Text(10552)},
      {0x80070057, u"W87: " + Text(10507)},
      {0x8004D00A, u"H4-53258"},
      {0x20003000, u"U536883200: Undefined error code (0x20003000)"},
      {0xA0072EE0, u"U2684825312: Undefined error code (0xA0072EE0)"},
      {0, u""},
  };
  // Each family has its own label letter. For 0x80070057 the low word 0x57 gives W87, like
  // HresultOf(87). For 0x80004005 facility 0 and code 0x4005 give H0-16389, and 0x8004D00A gives
  // H4-53258 with no text. Undefined values show their whole value in decimal and hex, and 0 gives
  // an empty string. A code without a text keeps the bare label (W1234). kCancelled is labelled
  // A2229 but uses text 20002, so the label number and the text number need not match.
  for (const auto& c : cases)
    EXPECT_EQ(CodeMessage(c.hresult), c.expected) << std::hex << c.hresult;

  EXPECT_EQ(Label(HresultOf(code::kInvalidArgument)), u"A105");
  EXPECT_EQ(Label(0x20003000), u"U536883200");
  EXPECT_EQ(Label(HresultOf(1234)), u"W1234");
  // Prefilled with "x", so the check proves that CodeHelp wrote an empty string.
  char16_t help[8] = u"x";
  CodeHelp(help, 8, HresultOf(code::kInvalidArgument));
  EXPECT_EQ(help[0], 0);
  // Cut to the capacity; a cut label keeps its digits.
  EXPECT_EQ(CodeMessage(HresultOf(code::kInvalidArgument), 4), u"A10");
  EXPECT_EQ(CodeMessage(HresultOf(1234), 4), u"W12");
}

// The German sublanguages 0x0407 and 0x0C07 share one fallback text, while 0x040C has none of its
// own and gets the English form.
TEST_F(Messages, FallbackTextsFollowTheUserLanguage) {
  HideEngineTable();
  struct Case {
    uint16_t language;
    std::u16string expected;
  } cases[] = {
      {0x0409, u"A105: Phrase #20105"},
      {0x0407, u"A105: ((20105: Anwendungsdatei fehlend))"},
      {0x0C07, u"A105: ((20105: Anwendungsdatei fehlend))"},
      {0x0C0A, u"A105: Frase numero 20105"},
      {0x0411, u"A105: ((20105: arimasen))"},
      {0x040C, u"A105: Phrase #20105"},
  };
  for (const auto& c : cases) {
    ScopedUserLanguage language(c.language);
    EXPECT_EQ(CodeMessage(HresultOf(code::kInvalidArgument)), c.expected) << c.language;
  }
  // Lookups outside the loop run under the fixture's English user again. W647 falls back to its
  // table number 10511, and W1234 still has no text.
  EXPECT_EQ(CodeMessage(HresultOf(647)), u"W647: Phrase #10511");
  EXPECT_EQ(CodeMessage(HresultOf(1234)), u"W1234");
  EXPECT_EQ(CodeMessage(HresultOf(code::kCancelled)), u"A2229: Phrase #20002");
}

TEST_F(Messages, FallbackWhenALibraryIsFoundButLacksTheMessage) {
  HideEngineTable();
  CallContext ctx;
  // With true, the kxr_ library files named after a language are searched. When such a library is
  // found but lacks the number, the fallback reads "Message #" instead of "Phrase #".
  ASSERT_EQ(InitResourceManager(ctx, &empty_, true, 0, 0), 0u);
  SetLibraryFolder(dir_.path());
  WriteLibrary("kxr_EnUs.msg", "1\tone\n");
  WriteLibrary("kxr_DeDe.msg", "1\teins\n");
  EXPECT_EQ(CodeMessage(HresultOf(code::kInvalidArgument)), u"A105: Message #20105");
  ScopedUserLanguage german(0x0407);
  EXPECT_EQ(CodeMessage(HresultOf(code::kInvalidArgument)),
            u"A105: ((20105: Zeichenfolge fehlend))");
}

TEST_F(Messages, LoadMessageRecordsWhyItFailed) {
  char16_t buf[32] = u"stale";
  CallContext ctx;
  // With no library at all, LoadMessage returns 0, empties the buffer and records
  // kNoLanguageLibrary with the requested number as text 2.
  EXPECT_EQ(LoadMessage(ctx, 0, 777, buf, 32), 0u);
  EXPECT_EQ(ctx.GetCode(), code::kNoLanguageLibrary);
  EXPECT_EQ(std::u16string(ctx.text(2)), u"777");
  EXPECT_EQ(buf[0], 0);

  // A library that is registered but cannot be read counts as not found; its error is given.
  MapStringTable own{{1, u"409 only.dll"}};
  ASSERT_EQ(InitResourceManager(ctx, &own, false, 1, 2), 0u);
  SetLibraryFolder(dir_.path());
  WriteLibrary("only.msg", "not a message line\n");
  // The unreadable file counts as no library, and text 1 carries the parse error 13 that
  // ParseMessageResource returns for malformed files.
  EXPECT_EQ(LoadMessage(ctx, 0, 777, buf, 32), 0u);
  EXPECT_EQ(ctx.GetCode(), code::kNoLanguageLibrary);
  EXPECT_EQ(std::u16string(ctx.text(1)), u"13");

  WriteLibrary("only.msg", "778\tfound\n");
  // Setting the folder again is needed because a library that failed is remembered until the
  // folder changes.
  SetLibraryFolder(dir_.path());
  EXPECT_EQ(LoadMessage(ctx, 0, 777, buf, 32), 0u);
  EXPECT_EQ(ctx.GetCode(), code::kMessageMissing);
  // The capacity of 4 counts the terminator, so three characters are copied and 3 is returned.
  EXPECT_EQ(LoadMessage(ctx, 0, 778, buf, 4), 3u);
  EXPECT_EQ(ctx.GetCode(), 0u);
  EXPECT_EQ(std::u16string(buf), u"fou");
}

// For 0x0C07 the order is: the language itself, its primary 0x0007, then 0x0400 and 0x0800, then
// every German sublanguage from 0x0407 up in steps of 0x0400 (skipping 0x0C07), then 0x0000, and
// last 0x0409 and 0x0009. Passing 0 uses the user language.
TEST_F(Messages, CandidateLanguagesOfAGermanVariant) {
  const std::vector<uint16_t> expected = {
      0x0C07, 0x0007, 0x0400, 0x0800, 0x0407, 0x0807, 0x1007, 0x1407, 0x1807, 0x1C07,
      0x2007, 0x2407, 0x2807, 0x2C07, 0x3007, 0x3407, 0x3807, 0x3C07, 0x4007, 0x4407,
      0x4807, 0x4C07, 0x5007, 0x5407, 0x5807, 0x5C07, 0x0000, 0x0409, 0x0009};
  EXPECT_EQ(CandidateLanguages(0x0C07), expected);
  ScopedUserLanguage austrian(0x0C07);
  EXPECT_EQ(CandidateLanguages(0), expected);
}

TEST_F(Messages, ModulesAreSearchedInLanguageOrder) {
  CallContext ctx;
  ASSERT_EQ(InitResourceManager(ctx, nullptr, true, 0, 0), 0u);
  SetLibraryFolder(dir_.path());
  WriteLibrary("kxr_De.msg", "500\tDe\n");
  WriteLibrary("kxr_DeDe.msg", "500\tDeDe\n501\tDeDe 501\n502\t\n");
  WriteLibrary("kxr_Neut.msg", "502\tNeutral\n");
  WriteLibrary("kxr_EnUs.msg", "502\tEnUs\n503\tEnUs 503\n20105\tArgument falsch: %1.\n");
  auto host = std::make_shared<MapStringTable>(
      MapStringTable{{500, u"Host"}, {504, u"Host 504"}, {20106, u"Host path"}});
  SetHostStringTable(host);
  ScopedUserLanguage austrian(0x0C07);

  struct Case {
    uint16_t language;
    uint16_t number;
    const char16_t* expected;
  } cases[] = {
      {0, 500, u"Host"},     // the default language asks the host program first
      {0x0C07, 500, u"De"},  // primary language before the host program
      {0x0C07, 501, u"DeDe 501"},
      {0x0C07, 502, u"Neutral"},  // an empty string is not a hit; neutral comes before 0x0409
      {0x0C07, 503, u"EnUs 503"},
      {0x0C07, 504, u"Host 504"},
      {0x0C07, 20105, u"Argument falsch: %1."},  // a library overrides the engine's own table
      {0x0C07, 20106, u"Host path"},
      {0x0C07, 20107, EngineMessageText(20107).data()},  // the engine's own table comes last
  };
  for (const auto& c : cases) {
    char16_t buf[64];
    // The return value is the length of the copied text, with no terminator counted.
    EXPECT_EQ(LoadMessage(ctx, c.language, c.number, buf, 64), std::u16string(c.expected).size());
    EXPECT_EQ(std::u16string(buf), c.expected) << c.language << " " << c.number;
  }
}

TEST_F(Messages, AMissingLibraryIsRememberedUntilTheFolderChanges) {
  CallContext ctx;
  ASSERT_EQ(InitResourceManager(ctx, nullptr, true, 0, 0), 0u);
  SetLibraryFolder(dir_.path());
  // This first lookup finds no kxr_EnUs file and remembers that. A file written afterwards is
  // ignored until SetLibraryFolder is called again, even with the same path.
  EXPECT_EQ(GetMessageText(600, u"fallback"), u"fallback");
  WriteLibrary("kxr_EnUs.msg", "600\tnow here\n");
  EXPECT_EQ(GetMessageText(600, u"fallback"), u"fallback");
  EXPECT_EQ(GetMessageText(600), u"");
  SetLibraryFolder(dir_.path());
  EXPECT_EQ(GetMessageText(600, u"fallback"), u"now here");
}

TEST_F(Messages, RegistrationFromTheOwnModule) {
  MapStringTable own{{1, u"407|my_de.dll"},
                     {2, u"0|zero.dll"},
                     {3, u"zz"},
                     {4, u"409|my_en.dll"},
                     {5, u"40A|not_in_range.dll"}};
  CallContext ctx;
  // Entries are "language|file". Entry 3 has no language, and the 0x040A lookup of 701 reaches the
  // English library rather than not_in_range.msg. With the bounds 1 and 5, entry 5 therefore takes
  // no part.
  ASSERT_EQ(InitResourceManager(ctx, &own, false, 1, 5), 0u);
  SetLibraryFolder(dir_.path());
  WriteLibrary("my_de.msg", "700\tdeutsch\n");
  WriteLibrary("my_en.msg", "700\tenglish\n701\tenglish 701\n");
  WriteLibrary("not_in_range.msg", "701\tspanish\n");
  char16_t buf[32];
  EXPECT_GT(LoadMessage(ctx, 0x0407, 700, buf, 32), 0u);
  EXPECT_EQ(std::u16string(buf), u"deutsch");
  EXPECT_GT(LoadMessage(ctx, 0x040A, 701, buf, 32), 0u);
  EXPECT_EQ(std::u16string(buf), u"english 701");
}

TEST_F(Messages, FormatMessageNumberUsesTheTextAsFormat) {
  SetHostStringTable(std::make_shared<MapStringTable>(
      MapStringTable{{314, u"Dialing %s (attempt %d)"}, {315, u"%s%s%s"}}));
  // The text is used as a printf-style format. Too few arguments return the format unchanged, and
  // an unknown number gives an empty string.
  EXPECT_EQ(FormatMessageNumber(314, {u"Office", 2}), u"Dialing Office (attempt 2)");
  EXPECT_EQ(FormatMessageNumber(315, {12}), u"%s%s%s");
  EXPECT_EQ(FormatMessageNumber(999, {1}), u"");
  char16_t buf[8];
  // A capacity of 8 keeps seven characters and the terminator, so "Dialing" is returned with
  // length 7.
  EXPECT_EQ(FormatMessageNumber(buf, 8, 314, {u"Office", 2}), 7u);
  EXPECT_EQ(std::u16string(buf), u"Dialing");
}

TEST(MessageResource, ParsesLinesAndRejectsMalformedFiles) {
  {
    MapStringTable table;
    CallContext ctx;
    const std::string file =
        "\xEF\xBB\xBF# comment\r\n\r\n1\tone\r\n65535\tlast\\tcol\\nline \\\\ C:\\\\x\n7\t\n"
        "20\tGr\xC3\xBC\xC3\x9F"
        "e";
    ASSERT_EQ(ParseMessageResource(ctx, file, table), 0u);
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.Find(1), u"one");
    EXPECT_EQ(table.Find(65535), u"last\tcol\nline \\ C:\\x");
    EXPECT_EQ(table.Find(7), u"");
    EXPECT_EQ(table.Find(20), u"Grüße");
  }
  struct Bad {
    std::string file;
    const char16_t* line;
  } bad[] = {
      {"1 one\n", u"1"},
      {"1\tok\n65536\ttoo big\n", u"2"},
      {"1\ta\n\n1\tagain\n", u"3"},
      {"x1\ttext\n", u"1"},
      {"\tno number\n", u"1"},
      {"000001\tsix digits\n", u"1"},
      {"2\tbad \\q escape\n", u"1"},
      {"2\tends in \\", u"1"},
      {"2\tbad \xFF utf8\n", u"1"},
      {"2\t" + std::string(kMaxResourceTextUnits + 1, 'x') + "\n", u"1"},
  };
  for (const Bad& b : bad) {
    MapStringTable table{{9, u"old"}};
    CallContext ctx;
    EXPECT_EQ(ParseMessageResource(ctx, b.file, table), 13u) << b.file.substr(0, 30);
    EXPECT_EQ(std::u16string(ctx.text(1)), b.line) << b.file.substr(0, 30);
    EXPECT_EQ(table.size(), 0u);
  }
}

TEST(MessageResource, FileNamesOfLibraries) {
  // A .dll extension, in any case, becomes .msg, and a name with no extension is kept. Empty
  // names, ".." and any path with a slash or backslash give "".
  EXPECT_EQ(ResourceFileName(u"kxr_DeDe.dll"), "kxr_DeDe.msg");
  EXPECT_EQ(ResourceFileName(u"KXR_EN.DLL"), "KXR_EN.msg");
  EXPECT_EQ(ResourceFileName(u"plain"), "plain");
  for (const char16_t* bad : {u"", u"../kxr_De.dll", u"sub/kxr.dll", u"..\\kxr.dll", u".."}) {
    EXPECT_EQ(ResourceFileName(bad), "") << Utf16ToUtf8(bad);
  }
}

}  // namespace
}  // namespace bueng
