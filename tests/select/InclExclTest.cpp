// Rule syntax, matching and the three questions of a rule set.
#include "select/InclExcl.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "platform/VolumeMap.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"

namespace bueng {
namespace {

// One expected parse: the kind ParseRule returns (0 on an error), the error code and its character
// position, and the folder and file parts, which are compared only when folder is not null.
struct ParseCase {
  const char16_t* rule;
  int kind;
  int error;
  int pos;
  const char16_t* folder;
  const char16_t* file;
};

// The table shows the rules of the syntax. A drive letter, or "*" for every drive, must be
// followed by a colon. The folder part keeps its leading and trailing backslash, and a
// drive-relative folder such as "C:a\" becomes "\a\". At most one "*" may appear in the folder
// part and one in the file part. An optional tail after "|" must be exactly three quoted strings,
// the second at most three characters long. Error positions are 0-based indices into the rule: 10
// in "C:\Data\*.*" is the second star.
TEST(ParseRule, KindsErrorsAndParts) {
  const ParseCase cases[] = {
      {u"C:\\a\\b\\x.txt", 1, 0, 0, u"\\a\\b\\", u"x.txt"},
      {u"C:\\x.txt", 1, 0, 0, u"\\", u"x.txt"},
      {u"C:a\\x.txt", 1, 0, 0, u"\\a\\", u"x.txt"},
      {u"c:\\Data\\*", 2, 0, 0, u"\\Data\\", u"*"},
      {u"C:\\Data\\*\\x.txt", 3, 0, 0, u"\\Data\\*\\", u"x.txt"},
      {u"*:\\*\\*", 7, 0, 0, u"\\*\\", u"*"},
      {u"C:\\Data\\", 1, 0, 0, u"\\Data\\", u""},
      {u"C:\\a\\x|\"t\"\"abc\"\"\"", 1, 0, 0, u"\\a\\", u"x"},
      {u"", 0, kRuleEmpty, 0, nullptr, nullptr},
      {u"CX\\a", 0, kRuleNoColon, 1, nullptr, nullptr},
      {u"C\\", 0, kRuleShortFolder, 1, nullptr, nullptr},
      {u"C:x.txt", 0, kRuleNoBackslash, 7, nullptr, nullptr},
      {u"C:\\a:b\\x", 0, kRuleStrayColon, 4, nullptr, nullptr},
      {u"C:\\a\\x?.txt", 0, kRuleBadCharacter, 6, nullptr, nullptr},
      {u"C:\\a\\x|\"t\"", 0, kRuleBadCharacter, 10, nullptr, nullptr},
      {u"C:\\a\\x|\"t\"\"abcd\"\"\"", 0, kRuleBadCharacter, 14, nullptr, nullptr},
      {u"C:\\a\\x|\"t\"\"a\"\"b\"z", 0, kRuleBadCharacter, 16, nullptr, nullptr},
      {u"1:\\a\\x", 0, kRuleBadDrive, 0, nullptr, nullptr},
      {u"C:\\Data\\*.*", 0, kRuleSecondStar, 10, nullptr, nullptr},
      {u"C:\\*\\a*\\x", 0, kRuleSecondStar, 6, nullptr, nullptr},
      {u"C:\\a\\\\b\\x", 0, kRuleDoubleBackslash, 4, nullptr, nullptr},
  };
  for (const ParseCase& c : cases) {
    // Each char16_t is narrowed to char, which reads correctly only because every rule in the
    // table is ASCII.
    SCOPED_TRACE(std::string(c.rule, c.rule + std::char_traits<char16_t>::length(c.rule)).c_str());
    ParsedRule p;
    EXPECT_EQ(ParseRule(c.rule, p), c.kind);
    // The returned kind is also stored in the parsed rule, and it stays 0 when parsing fails.
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.errorPos, c.pos);
    if (c.folder) {
      EXPECT_EQ(p.folder, c.folder);
      EXPECT_EQ(p.file, c.file);
    }
  }
  // A lowercase drive letter is stored in uppercase, and the three tail strings are kept apart
  // from the file part "x".
  ParsedRule p;
  ASSERT_EQ(ParseRule(u"c:\\a\\x|\"one\"\"ab\"\"three\"", p), 1);
  EXPECT_EQ(p.drive, u'C');
  EXPECT_TRUE(p.hasTail);
  EXPECT_EQ(p.tail[0], u"one");
  EXPECT_EQ(p.tail[1], u"ab");
  EXPECT_EQ(p.tail[2], u"three");
  EXPECT_EQ(p.file, u"x");
}

// A rule set without built-ins holding the given user rules.
void LoadRules(RuleSet& set, std::vector<std::u16string> includes,
               std::vector<std::u16string> excludes, bool builtIns = false) {
  // The third argument is !builtIns, so the default call passes true; LoadIncludes must report 0.
  CallContext ctx;
  ASSERT_EQ(set.LoadIncludes(ctx, includes, !builtIns), 0u);
  // Each exclude is added by replacing nothing, which appends it to the list; the result of
  // ReplaceRule is not checked here.
  for (const auto& e : excludes) set.ReplaceRule(RuleSet::List::kExclude, {}, e);
}

// One lookup: a folder path ending in a backslash, a name in that folder, and whether IsIncluded
// should select it.
struct MatchCase {
  const char16_t* folder;
  const char16_t* name;
  bool included;
};

TEST(RuleSet, IncludeWithoutFolderStarSelectsOneLevel) {
  RuleSet set;
  LoadRules(set, {u"C:\\Data\\*"}, {});
  const MatchCase cases[] = {
      {u"C:\\Data\\", u"a.txt", true},
      {u"c:\\data\\", u"A.TXT", true},
      {u"C:\\Data\\Sub\\", u"b.txt", false},
      {u"D:\\Data\\", u"a.txt", false},
      {u"C:\\Data", u"a.txt", false},  // not a folder path
      {u"C:\\", u"Data", false},
  };
  for (const MatchCase& c : cases) EXPECT_EQ(set.IsIncluded(c.folder, c.name), c.included);
  EXPECT_TRUE(set.MayHoldIncluded(u"C:\\"));
  EXPECT_TRUE(set.MayHoldIncluded(u"C:\\Data\\"));
  EXPECT_FALSE(set.MayHoldIncluded(u"C:\\Other\\"));
  EXPECT_FALSE(set.MayHoldIncluded(u"C:\\Data\\Sub\\"));
  EXPECT_FALSE(set.MayHoldIncluded(u"D:\\"));
}

// A rule that fails to parse takes no part at all: it selects nothing, opens no folder and gives
// its drive no rules.
TEST(RuleSet, InvalidRuleSelectsNothing) {
  RuleSet set;
  LoadRules(set, {u"C:\\Data\\*.*"}, {});
  EXPECT_FALSE(set.IsIncluded(u"C:\\Data\\", u"a.txt"));
  EXPECT_FALSE(set.MayHoldIncluded(u"C:\\"));
  EXPECT_FALSE(set.DriveHasRules(u'C'));
  RuleSet q;
  LoadRules(q, {u"C:\\Data\\a?.txt"}, {});
  EXPECT_FALSE(q.IsIncluded(u"C:\\Data\\", u"ab.txt"));
}

// "\*\" after Data matches Data itself and any depth below it, but not a sibling such as DataX.
// The exclude on Temp wins there, so Temp and its subfolders are neither selected nor walked.
TEST(RuleSet, FolderStarSelectsTheFolderAndEverythingBelow) {
  RuleSet set;
  LoadRules(set, {u"C:\\Data\\*\\*"}, {u"C:\\Data\\Temp\\*\\*"});
  const MatchCase cases[] = {
      {u"C:\\Data\\", u"a", true},        {u"C:\\Data\\x\\y\\", u"a", true},
      {u"C:\\Data\\Temp\\", u"a", false}, {u"C:\\Data\\Temp\\deep\\", u"a", false},
      {u"C:\\DataX\\", u"a", false},      {u"C:\\", u"a", false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.folder, c.folder + std::char_traits<char16_t>::length(c.folder)));
    EXPECT_EQ(set.IsIncluded(c.folder, c.name), c.included);
  }
  EXPECT_TRUE(set.MayHoldIncluded(u"C:\\"));
  EXPECT_TRUE(set.MayHoldIncluded(u"C:\\Data\\"));
  EXPECT_TRUE(set.MayHoldIncluded(u"C:\\Data\\x\\"));
  EXPECT_FALSE(set.MayHoldIncluded(u"C:\\Data\\Temp\\"));
  EXPECT_FALSE(set.MayHoldIncluded(u"C:\\Data\\Temp\\deep\\"));
}

// The same both-star rule sits in both lists: the include wins, and ruleIndex counts within the
// include list.
TEST(RuleSet, FullTieGoesToTheIncludeAndKindsDecideFirst) {
  RuleSet set;
  LoadRules(set, {u"C:\\Data\\*\\*.doc", u"C:\\Keep\\a.txt"},
            {u"C:\\Data\\*\\*.doc", u"C:\\Keep\\*"});
  InclusionDetail d;
  EXPECT_TRUE(set.IsIncluded(u"C:\\Data\\x\\", u"r.doc", &d));
  EXPECT_EQ(d.kind, kRuleBothStar);
  EXPECT_EQ(d.ruleIndex, 0);
  EXPECT_FALSE(d.byBuiltIn);
  // Kind 1 include beats a kind 2 exclude, whatever the scores.
  EXPECT_TRUE(set.IsIncluded(u"C:\\Keep\\", u"a.txt", &d));
  EXPECT_EQ(d.kind, kRuleExact);
  EXPECT_EQ(d.ruleIndex, 1);
  // No include matches b.txt, so it stays out.
  EXPECT_FALSE(set.IsIncluded(u"C:\\Keep\\", u"b.txt"));
}

// All three includes match C:\a\b\x.txt, and the deciding index stays 0, the first rule, although
// the later rules name deeper folders.
TEST(RuleSet, DecidingIndexIsTheFirstRuleOfTheBestKind) {
  RuleSet set;
  LoadRules(set, {u"*:\\*\\*", u"C:\\*\\*.txt", u"C:\\a\\*\\*.txt"}, {});
  InclusionDetail d;
  ASSERT_TRUE(set.IsIncluded(u"C:\\a\\b\\", u"x.txt", &d));
  EXPECT_EQ(d.ruleIndex, 0);
  // A more specific kind moves the index.
  RuleSet s2;
  // Here the second rule is a file-star rule for the exact folder; it outranks the every-drive
  // rule and decides with index 1.
  LoadRules(s2, {u"*:\\*\\*", u"C:\\a\\b\\*.txt"}, {});
  ASSERT_TRUE(s2.IsIncluded(u"C:\\a\\b\\", u"x.txt", &d));
  EXPECT_EQ(d.ruleIndex, 1);
  EXPECT_EQ(d.kind, kRuleFileStar);
}

// The built-in exclusion of pagefile.sys beats even an exact include. It applies in any folder and
// in any case, but only to that exact name. The built-in rows also leave out ~WOA123 and keep the
// recycle and volume information folders from being walked.
TEST(RuleSet, BuiltInsWinOverAnExactInclude) {
  RuleSet set;
  LoadRules(set, {u"C:\\pagefile.sys", u"C:\\*\\*"}, {}, /*builtIns=*/true);
  InclusionDetail d;
  EXPECT_FALSE(set.IsIncluded(u"C:\\", u"pagefile.sys", &d));
  EXPECT_TRUE(d.byBuiltIn);
  EXPECT_FALSE(set.IsIncluded(u"C:\\x\\", u"PAGEFILE.SYS"));
  EXPECT_TRUE(set.IsIncluded(u"C:\\", u"pagefile.sys2"));
  EXPECT_FALSE(set.IsIncluded(u"C:\\x\\", u"~WOA123"));
  EXPECT_FALSE(set.MayHoldIncluded(u"C:\\$Recycle.Bin\\"));
  EXPECT_FALSE(set.MayHoldIncluded(u"C:\\System Volume Information\\x\\"));
  EXPECT_TRUE(set.MayHoldIncluded(u"C:\\Boots\\"));
}

// A rule for every drive does not by itself make D count. D gets rules, and the every-drive
// include starts to apply there, only once a rule naming D is added, even an exclude. The drive
// letter is compared without case.
TEST(RuleSet, DriveConditions) {
  RuleSet set;
  LoadRules(set, {u"*:\\Docs\\*\\*"}, {});
  EXPECT_FALSE(set.DriveHasRules(u'D'));
  EXPECT_FALSE(set.IsIncluded(u"D:\\Docs\\", u"a"));
  EXPECT_FALSE(set.MayHoldIncluded(u"D:\\"));
  set.ReplaceRule(RuleSet::List::kExclude, {}, u"D:\\Docs\\private\\*\\*");
  EXPECT_TRUE(set.DriveHasRules(u'd'));
  EXPECT_TRUE(set.IsIncluded(u"D:\\Docs\\", u"a"));
  EXPECT_TRUE(set.MayHoldIncluded(u"D:\\"));
  EXPECT_FALSE(set.IsIncluded(u"D:\\Docs\\private\\", u"a"));
  EXPECT_FALSE(set.DriveHasRules(u'E'));

  // An empty set selects nothing and walks nothing.
  RuleSet empty;
  EXPECT_FALSE(empty.DriveHasRules(u'C'));
  EXPECT_FALSE(empty.IsIncluded(u"C:\\", u"a"));
  EXPECT_FALSE(empty.MayHoldIncluded(u"C:\\"));
}

// An every-drive include with a folder star makes every folder of C worth walking, except the
// excluded Windows tree.
TEST(RuleSet, RulesForEveryDriveReachIntoSubfolders) {
  RuleSet set;
  LoadRules(set, {u"*:\\*\\*.doc"}, {u"C:\\Windows\\*\\*"});
  EXPECT_TRUE(set.IsIncluded(u"C:\\Users\\me\\", u"a.doc"));
  EXPECT_TRUE(set.MayHoldIncluded(u"C:\\"));
  EXPECT_TRUE(set.MayHoldIncluded(u"C:\\Users\\"));
  EXPECT_TRUE(set.MayHoldIncluded(u"C:\\Users\\me\\"));
  EXPECT_FALSE(set.MayHoldIncluded(u"C:\\Windows\\"));
  EXPECT_FALSE(set.IsIncluded(u"C:\\Windows\\", u"a.doc"));
}

TEST(RuleSet, FolderStarMayStandForNoLevelOnlyAtABackslash) {
  RuleSet set;
  LoadRules(set, {u"C:\\a*b\\x", u"C:\\p\\*\\q\\y"}, {});
  EXPECT_TRUE(set.IsIncluded(u"C:\\azzb\\", u"x"));
  EXPECT_TRUE(set.IsIncluded(u"C:\\ab\\", u"x"));    // "*" stands for no characters
  EXPECT_TRUE(set.IsIncluded(u"C:\\p\\q\\", u"y"));  // "*" stands for no level
  EXPECT_TRUE(set.IsIncluded(u"C:\\p\\r\\s\\q\\", u"y"));
  EXPECT_FALSE(set.IsIncluded(u"C:\\pq\\", u"y"));
}

TEST(RuleSet, ExcludeOfFilesInAFolderAgainstDeeperIncludes) {
  RuleSet set;
  LoadRules(set, {u"C:\\a\\*\\*"}, {u"C:\\a\\*"});
  // The kind 2 exclude covers only the files directly in C:\a\, while the folder-star include
  // still selects everything deeper.
  EXPECT_FALSE(set.IsIncluded(u"C:\\a\\", u"x"));
  EXPECT_TRUE(set.IsIncluded(u"C:\\a\\b\\", u"x"));
  // The exclude covers the files of C:\a\ only; the include that reaches below is compared as
  // kind 2 and wins the tie, so the folder is walked.
  EXPECT_TRUE(set.MayHoldIncluded(u"C:\\a\\"));
}

// BuiltInExclusions builds its rows from fixed entries, from the base directory and browser cache
// folders read from the emulated registry, and from the temporary folder in TMPDIR mapped back to
// a drive letter.
TEST(RuleSet, BuiltInRowsFromSettingsAndTheTemporaryFolder) {
  RegClearAll();
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string savedTmp = oldTmp ? oldTmp : "";
  // With Q mapped to /var, the temporary folder /var/tmp is written as Q:\tmp\*\*, the last row.
  setenv("TMPDIR", "/var/tmp", 1);
  ASSERT_EQ(platform::SetDriveRoot(u"Q", "/var"), 0u);
  std::vector<std::u16string> rows = BuiltInExclusions();
  ASSERT_EQ(rows.size(), 17u);  // the fixed rows and the temporary folder
  EXPECT_EQ(rows.front(), u"*:\\recycled\\*\\*");
  EXPECT_EQ(rows.back(), u"Q:\\tmp\\*\\*");

  // The base directory row comes first and the cache directory row last; the empty Netscape value
  // adds no row, hence 19 = 17 + 2.
  RegWriteString(regkey::kRoot, regkey::kBaseDirectory, u"C:\\base\\");
  RegWriteString(u"SOFTWARE\\Microsoft\\Internet Explorer\\Main", u"Cache_Directory", u"D:\\cache");
  RegWriteString(u"SOFTWARE\\Netscape\\Netscape Navigator\\Cache", u"Cache Dir", u"");
  rows = BuiltInExclusions();
  ASSERT_EQ(rows.size(), 19u);
  EXPECT_EQ(rows.front(), u"C:\\base\\*\\*");
  EXPECT_EQ(rows.back(), u"D:\\cache\\*\\*");

  // A temporary folder on no mapped drive adds no row.
  (void)platform::SetDriveRoot(u"Q", nullptr);
  // Unmapping Q drops the temporary-folder row: 19 - 1 = 18.
  EXPECT_EQ(BuiltInExclusions().size(), 18u);
  // Restores TMPDIR as it was found, unsetting it when it was not set before.
  if (oldTmp) {
    setenv("TMPDIR", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  RegClearAll();
}

// Without a base directory no default rule file can be made. With one, true gives
// <base>\Varnex.BCL, which holds no includes and only the catch-all exclude, while false names
// <base>\Varnex.ICL. A backslash is added after the stored "C:\base".
TEST(RuleSet, DefaultRuleFiles) {
  RegClearAll();
  RuleSet set;
  CallContext ctx;
  EXPECT_EQ(set.CreateDefaultRuleFile(ctx, false), code::kNoBaseDirectory);
  RegWriteString(regkey::kRoot, regkey::kBaseDirectory, u"C:\\base");
  ASSERT_EQ(set.CreateDefaultRuleFile(ctx, true), 0u);
  EXPECT_EQ(set.path(), u"C:\\base\\Varnex.BCL");
  EXPECT_TRUE(set.Rules(RuleSet::List::kInclude).empty());
  EXPECT_EQ(set.Rules(RuleSet::List::kExclude), std::vector<std::u16string>{u"*:\\*\\*"});
  std::u16string path;
  ASSERT_EQ(DefaultRuleFilePath(ctx, false, path), 0u);
  EXPECT_EQ(path, u"C:\\base\\Varnex.ICL");
  RegClearAll();
}

TEST(RuleSet, ReplaceAndGetRule) {
  RuleSet set;
  EXPECT_FALSE(set.ReplaceRule(RuleSet::List::kInclude, {}, u"C:\\x"));  // no list yet
  LoadRules(set, {u"C:\\a\\*", u"C:\\b\\*", u"c:\\A\\*"}, {});
  EXPECT_FALSE(set.ReplaceRule(RuleSet::List::kInclude, {}, {}));
  // The removal matches without regard to case and drops both "C:\a\*" and "c:\A\*".
  EXPECT_TRUE(set.ReplaceRule(RuleSet::List::kInclude, u"C:\\A\\*", {}));
  EXPECT_EQ(set.Rules(RuleSet::List::kInclude), std::vector<std::u16string>{u"C:\\b\\*"});
  EXPECT_TRUE(set.ReplaceRule(RuleSet::List::kInclude, {}, u"C:\\c\\*"));
  // Replacing a rule with itself moves it to the end: the add had made the list {b, c}, and now it
  // is {c, b}.
  EXPECT_TRUE(set.ReplaceRule(RuleSet::List::kInclude, u"C:\\b\\*", u"C:\\b\\*"));
  EXPECT_EQ(set.Rules(RuleSet::List::kInclude),
            (std::vector<std::u16string>{u"C:\\c\\*", u"C:\\b\\*"}));

  char16_t buf[8];
  size_t index = 0;
  // GetRule copies the rule at index together with its NUL, returns its length (6) and moves index
  // on to the next rule.
  EXPECT_EQ(set.GetRule(RuleSet::List::kInclude, index, buf, 8), 6u);
  EXPECT_EQ(std::u16string(buf), u"C:\\c\\*");
  EXPECT_EQ(index, 1u);
  // A buffer of 6 cannot hold 6 characters and a NUL: 0 is returned, yet index still advances.
  EXPECT_EQ(set.GetRule(RuleSet::List::kInclude, index, buf, 6), 0u);  // does not fit
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(set.GetRule(RuleSet::List::kInclude, index, buf, 8), 0u);  // at the end
  // An index past the end is set back to the rule count, 2.
  index = 99;
  EXPECT_EQ(set.GetRule(RuleSet::List::kInclude, index, buf, 8), 0u);
  EXPECT_EQ(index, 2u);
  // The exclude list ends with exactly one catch-all.
  EXPECT_EQ(set.Rules(RuleSet::List::kExclude), std::vector<std::u16string>{u"*:\\*\\*"});
}

}  // namespace
}  // namespace bueng
