#include "settings/IniText.h"

#include <gtest/gtest.h>

namespace bueng {
namespace {

std::u16string Value(const IniText& ini, std::u16string_view s, std::u16string_view k) {
  auto v = ini.Get(s, k);
  return v ? *v : u"<missing>";
}

TEST(IniTextTest, LookupRules) {
  const IniText ini = IniText::Parse(
      "\xEF\xBB\xBF; comment\r\n"
      "orphan=before any section\r\n"
      "[LastSet1]\r\n"
      "  LastBackup =  0000000000000ABC  \n"
      "LastFullChunk=3\r"
      "Quoted=\"  spaced  \"\r\n"
      "Single='x'\r\n"
      "Half=\"x\r\n"
      "lastbackup=second occurrence\r\n"
      "no equals sign\r\n"
      "[ Other ]\r\n"
      "K=\r\n"
      "[lastset1]\r\n"
      "Later=ignored\r\n");
  EXPECT_FALSE(ini.damaged());
  EXPECT_EQ(Value(ini, u"LASTSET1", u"lastBACKUP"), u"0000000000000ABC");
  EXPECT_EQ(Value(ini, u"LastSet1", u"LastFullChunk"), u"3");
  EXPECT_EQ(Value(ini, u"LastSet1", u"Quoted"), u"  spaced  ");
  EXPECT_EQ(Value(ini, u"LastSet1", u"Single"), u"x");
  EXPECT_EQ(Value(ini, u"LastSet1", u"Half"), u"\"x");
  EXPECT_EQ(Value(ini, u"LastSet1", u"no equals sign"), u"<missing>");
  EXPECT_EQ(Value(ini, u"LastSet1", u"Later"), u"<missing>");  // first section of a name wins
  EXPECT_EQ(Value(ini, u"other", u"K"), u"");
  EXPECT_EQ(Value(ini, u"", u"orphan"), u"<missing>");
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::u16string>{u"LastSet1", u"Other"}));
  EXPECT_EQ(ini.KeyNames(u"lastset1"),
            (std::vector<std::u16string>{u"LastBackup", u"LastFullChunk", u"Quoted", u"Single",
                                         u"Half"}));
}

TEST(IniTextTest, EditsKeepCommentsAndRoundTrip) {
  IniText ini = IniText::Parse("; keep me\n[A]\nx=1\n; inner\n\n[B]\ny=2\n");
  ini.Set(u"a", u"Z", u"new");      // new key after the last non-blank line of [A]
  ini.Set(u"A", u"X", u"changed");  // existing key keeps its place and spelling
  ini.Set(u"Größe", u"Ä", u"ü");    // new section at the end
  EXPECT_TRUE(ini.DeleteKey(u"b", u"Y"));
  EXPECT_FALSE(ini.DeleteKey(u"b", u"Y"));
  // New lines take the file's own break.
  EXPECT_EQ(ini.Serialize(),
            "; keep me\n[A]\nx=changed\n; inner\nZ=new\n\n[B]\n\n"
            "[Größe]\n\xC3\x84=\xC3\xBC\n");
  const IniText again = IniText::Parse(ini.Serialize());
  EXPECT_EQ(again.Serialize(), ini.Serialize());
  EXPECT_EQ(Value(again, u"GRÖSSE", u"ä"), u"<missing>");  // no multi-letter folding
  EXPECT_EQ(Value(again, u"gröSSE", u"ä"), u"<missing>");
  EXPECT_EQ(Value(again, u"GRÖßE", u"ä"), u"ü");

  EXPECT_TRUE(ini.DeleteSection(u"a"));
  EXPECT_FALSE(ini.HasSection(u"A"));
  EXPECT_FALSE(ini.DeleteSection(u"A"));
}

TEST(IniTextTest, LinesNotChangedAreWrittenBackByteForByte) {
  using namespace std::string_literals;
  // Mixed breaks, blanks around names, a last line without break, a byte-order mark.
  const std::string file = "\xEF\xBB\xBF;  note\r\n[ S ]\r  a = 1 \nb=2\r\n\t\r\n[T]\nc=3"s;
  IniText ini = IniText::Parse(file);
  EXPECT_EQ(ini.Serialize(), file);
  ini.Set(u"T", u"d", u"4");
  EXPECT_EQ(ini.Serialize(), file + "\r\nd=4\r\n");
  ini.Set(u"s", u"B", u"5");
  EXPECT_EQ(ini.Serialize(),
            "\xEF\xBB\xBF;  note\r\n[ S ]\r  a = 1 \nb=5\r\n\t\r\n[T]\nc=3\r\nd=4\r\n");
}

TEST(IniTextTest, DamagedLinesAreKeptAndTheRestIsRead) {
  using namespace std::string_literals;
  // A comment in Latin-1, a value cut by zeros, a header in Latin-1 whose entries are not taken
  // for entries of the section above.
  const std::string file = "[S]\n; Gr\xFC\xDF\x65\na=1\nz=\0\0\nb=2\n[\xC4]\nc=3\n[T]\nd=4\n"s;
  IniText ini = IniText::Parse(file);
  EXPECT_TRUE(ini.damaged());
  EXPECT_EQ(Value(ini, u"S", u"a"), u"1");
  EXPECT_EQ(Value(ini, u"S", u"z"), u"<missing>");
  EXPECT_EQ(Value(ini, u"S", u"b"), u"2");
  EXPECT_EQ(Value(ini, u"S", u"c"), u"<missing>");
  EXPECT_EQ(Value(ini, u"T", u"d"), u"4");
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::u16string>{u"S", u"T"}));
  EXPECT_EQ(ini.KeyNames(u"S"), (std::vector<std::u16string>{u"a", u"b"}));
  ini.Set(u"S", u"e", u"5");
  ini.Set(u"T", u"d", u"6");
  const std::string written = ini.Serialize();
  EXPECT_EQ(written, "[S]\n; Gr\xFC\xDF\x65\na=1\nz=\0\0\nb=2\ne=5\n[\xC4]\nc=3\n[T]\nd=6\n"s);
  const IniText again = IniText::Parse(written);
  EXPECT_EQ(Value(again, u"S", u"e"), u"5");
  EXPECT_EQ(Value(again, u"S", u"c"), u"<missing>");
  EXPECT_EQ(again.Serialize(), written);
}

TEST(IniTextTest, ByteOrderMarksReadTheSameAfterARewrite) {
  // Only the first mark is not text: a second one is part of the first line, which is then no
  // header. A rewrite keeps both, so the file means what it meant.
  for (const std::string bom : {"\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF"}) {
    SCOPED_TRACE(bom.size());
    IniText ini = IniText::Parse(bom + "[S]\r\na=1\r\n");
    const auto before = Value(ini, u"S", u"a");
    ini.Set(u"U", u"k", u"v");
    const IniText again = IniText::Parse(ini.Serialize());
    EXPECT_EQ(Value(again, u"S", u"a"), before);
    EXPECT_EQ(again.SectionNames(), ini.SectionNames());
    EXPECT_TRUE(ini.Serialize().starts_with(bom + "[S]\r\n"));
  }
}

TEST(IniTextTest, NewSectionInEmptyFile) {
  // A text parsed from no bytes and one made empty are the same.
  for (IniText ini : {IniText::Parse(""), IniText()}) {
    ini.Set(u"Last", u"LastBackup", u"1");
    ini.Set(u"Next", u"k", u"v");
    EXPECT_EQ(ini.Serialize(), "[Last]\r\nLastBackup=1\r\n\r\n[Next]\r\nk=v\r\n");
  }
}

TEST(IniTextTest, DamagedLinesAreNotRead) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    const char16_t* a;  // value of [S] a
    const char16_t* b;  // value of [S] b
    bool damaged;
  };
  const Case cases[] = {
      {"[S]\na=1\nb=2", u"1", u"2", false},                      // last line without break
      {"[S]\na=1\nb=2\0\0\0\0"s, u"1", u"<missing>", true},      // zero-filled tail
      {"[S]\na=1\nb=2\0junk\nb=3\n"s, u"1", u"3", true},         // the next line is read
      {"[S]\na=1\nb=\xC3", u"1", u"<missing>", true},            // cut inside a character
      {"[S]\na=1\n\xFF\xFE garbage", u"1", u"<missing>", true},  // bytes that are not UTF-8
      {"[S]\na=\xED\xA0\x80\nb=2", u"<missing>", u"2", true},    // an encoded surrogate
      {"\xFF[S]\na=1\n", u"<missing>", u"<missing>", true},
      {"[S", u"<missing>", u"<missing>", false},  // header without bracket
      {"[S\na=1", u"1", u"<missing>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const IniText ini = IniText::Parse(c.bytes);
    EXPECT_EQ(Value(ini, u"S", u"a"), c.a);
    EXPECT_EQ(Value(ini, u"S", u"b"), c.b);
    EXPECT_EQ(ini.damaged(), c.damaged);
    EXPECT_EQ(ini.Serialize(), c.bytes);
  }
}

TEST(IniTextTest, NamesThatWouldChangeTheFileAreNotValid) {
  EXPECT_TRUE(IniText::ValidSection(u"LastMy Set"));
  EXPECT_FALSE(IniText::ValidSection(u"Last]\r\n[Other"));
  EXPECT_FALSE(IniText::ValidSection(u"   "));
  EXPECT_TRUE(IniText::ValidKey(u"LastBackup"));
  EXPECT_FALSE(IniText::ValidKey(u"a=b"));
  EXPECT_FALSE(IniText::ValidKey(u"[x"));
  EXPECT_FALSE(IniText::ValidKey(u";x"));
  EXPECT_TRUE(IniText::ValidValue(u""));
  EXPECT_TRUE(IniText::ValidValue(u"a=b]["));
  EXPECT_FALSE(IniText::ValidValue(u"x\n[S]"));
  EXPECT_FALSE(IniText::ValidValue(u"\xD800x"));  // would be written as another text
  EXPECT_FALSE(IniText::ValidKey(std::u16string(1, u'\xDC00')));
}

}  // namespace
}  // namespace bueng
