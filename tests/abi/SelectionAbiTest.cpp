// The rule and selection operations (slots 0 to 13, 100 to 102) as a host sees them: the library
// loaded with dlopen and driven through the C header only. Drive S holds a small tree and drive R
// the list files; both are mapped for each test and unmapped afterwards.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "abi/HostLibrary.h"
#include "bueng/bueng.h"
#include "support/TempDir.h"

namespace {

using bueng::hosttest::Lib;

// A statistics progress object that counts folders and files and may ask to stop.
struct Counter {
  BuEngStatisticsProgress base;
  int folders = 0;
  int files = 0;
  bool stop = false;
};
Counter* Self(BuEngStatisticsProgress* p) {
  return reinterpret_cast<Counter*>(p);
}
uint32_t OnRule(BuEngStatisticsProgress*, int32_t, uint32_t, uint32_t) {
  return 0;
}
uint32_t OnDirectory(BuEngStatisticsProgress* p, const char16_t*, uint32_t, uint32_t) {
  ++Self(p)->folders;
  return Self(p)->stop ? 1 : 0;
}
uint32_t OnFile(BuEngStatisticsProgress* p, const char16_t*, const char16_t*,
                const BuEngRuleFileRecord*) {
  ++Self(p)->files;
  return 0;
}
uint32_t OnCancel(BuEngStatisticsProgress*) {
  return 0;
}
const BuEngStatisticsProgressVtbl kCounterVtbl = {OnRule, OnDirectory, OnFile, OnCancel};

BuEngRuleRecord Rule(uint32_t type, const std::u16string& text) {
  BuEngRuleRecord r{};
  r.type = type;
  std::copy(text.begin(), text.end(), r.text);
  return r;
}

class SelectionAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().engine, nullptr) << dlerror();
    tmp_.mkdir("S");
    tmp_.mkdir("R");
    ASSERT_EQ(Lib().setDriveRoot(u"S", (tmp_ / "S").c_str()), 0u);
    ASSERT_EQ(Lib().setDriveRoot(u"R", (tmp_ / "R").c_str()), 0u);
    tmp_.write("S/Data/a.txt", "aaaa");
    tmp_.write("S/Data/b.doc", "bb");
    tmp_.write("S/Data/Temp/c.txt", "ccc");
    tmp_.write("S/Other/d", "d");
  }
  void TearDown() override {
    Lib().setDriveRoot(u"S", nullptr);
    Lib().setDriveRoot(u"R", nullptr);
  }
  const BuEngInterfaceVtbl& V() { return *Lib().engine->vtbl; }
  BuEngInterface* E() { return Lib().engine; }

  static constexpr const char16_t* kList = u"R:\\Varnex.ICL";
  bueng::test::TempDir tmp_;
};

TEST_F(SelectionAbi, EditingAListFile) {
  const BuEngRuleRecord adds[] = {Rule(BUENG_RULE_INCLUDE, u"S:\\Data\\*\\*"),
                                  Rule(BUENG_RULE_EXCLUDE, u"S:\\Data\\Temp\\*\\*")};
  ASSERT_EQ(V().AddRules(E(), kList, adds, 2), 0u);  // creates the file
  const BuEngRuleRecord one = Rule(BUENG_RULE_INCLUDE, u"S:\\Other\\d");
  ASSERT_EQ(V().AddRule(E(), kList, &one), 0u);
  uint32_t count = 0;
  ASSERT_EQ(V().GetRuleCount(E(), kList, &count), 0u);
  EXPECT_EQ(count, 4u);  // two includes, the exclude and the catch-all

  BuEngRuleRecord r{};
  ASSERT_EQ(V().GetRule(E(), kList, 1, &r), 0u);
  EXPECT_EQ(r.type, BUENG_RULE_INCLUDE);
  EXPECT_EQ(std::u16string(r.text), u"S:\\Other\\d");
  ASSERT_EQ(V().GetRule(E(), kList, 2, &r), 0u);
  EXPECT_EQ(r.type, BUENG_RULE_EXCLUDE);
  EXPECT_EQ(V().GetRule(E(), kList, 4, &r), BUENG_E_INVALID_ARGUMENT);

  // Syntax errors: 0x20000FBC, and the file stays as it was.
  const std::string before = tmp_.read("R/Varnex.ICL");
  const BuEngRuleRecord bad = Rule(BUENG_RULE_INCLUDE, u"S:\\Data\\*.*");
  EXPECT_EQ(V().AddRules(E(), kList, &bad, 1), 0x20000FBCu);
  BuEngRuleRecord badReplace = Rule(BUENG_RULE_INCLUDE, u"S:x");
  EXPECT_EQ(V().ReplaceRule(E(), kList, 0, &badReplace), 0x20000FBCu);
  EXPECT_EQ(tmp_.read("R/Varnex.ICL"), before);

  // A replacement stays in its list; the record learns which.
  BuEngRuleRecord repl = Rule(BUENG_RULE_INCLUDE, u"S:\\Data\\Cache\\*\\*");
  ASSERT_EQ(V().ReplaceRule(E(), kList, 2, &repl), 0u);
  EXPECT_EQ(repl.type, BUENG_RULE_EXCLUDE);
  ASSERT_EQ(V().DeleteRule(E(), kList, 1), 0u);
  ASSERT_EQ(V().GetRuleCount(E(), kList, &count), 0u);
  EXPECT_EQ(count, 3u);

  uint32_t result = 7;
  ASSERT_EQ(V().TestPath(E(), kList, u"S:\\Data\\x\\y.txt", &result), 0u);
  EXPECT_EQ(result, 1u);
  ASSERT_EQ(V().TestPathInFolder(E(), kList, u"S:\\Data\\Cache\\", u"y.txt", &result), 0u);
  EXPECT_EQ(result, 0u);
  ASSERT_EQ(V().TestDrive(E(), kList, u's', &result), 0u);
  EXPECT_EQ(result, 1u);
  ASSERT_EQ(V().TestDrive(E(), kList, u'R', &result), 0u);
  EXPECT_EQ(result, 0u);
}

// A list file the user made read-only is not replaced: the add answers access denied (5).
TEST_F(SelectionAbi, ReadOnlyListFileRefusesAnAdd) {
  const BuEngRuleRecord add = Rule(BUENG_RULE_INCLUDE, u"S:\\Data\\*\\*");
  ASSERT_EQ(V().AddRules(E(), kList, &add, 1), 0u);
  const std::string before = tmp_.read("R/Varnex.ICL");
  ASSERT_EQ(::chmod((tmp_ / "R/Varnex.ICL").c_str(), 0444), 0);
  const BuEngRuleRecord more = Rule(BUENG_RULE_INCLUDE, u"S:\\Other\\d");
  EXPECT_EQ(V().AddRule(E(), kList, &more), 5u);
  EXPECT_EQ(V().AddRules(E(), kList, &more, 1), 5u);
  EXPECT_EQ(tmp_.read("R/Varnex.ICL"), before);
}

TEST_F(SelectionAbi, TotalsEstimatesAndPerRuleCounts) {
  const BuEngRuleRecord adds[] = {Rule(BUENG_RULE_INCLUDE, u"S:\\Data\\*\\*"),
                                  Rule(BUENG_RULE_INCLUDE, u"S:\\Other\\d"),
                                  Rule(BUENG_RULE_EXCLUDE, u"S:\\Data\\Temp\\*\\*")};
  ASSERT_EQ(V().AddRules(E(), kList, adds, 3), 0u);
  Counter progress{{&kCounterVtbl}};
  BuEngSelectionTotals totals{};
  uint32_t encrypted = 9;
  ASSERT_EQ(V().GetSelectionTotals(E(), kList, &totals, &progress.base, &encrypted), 0u);
  EXPECT_EQ(totals.files, 3u);
  EXPECT_EQ(totals.bytes, 7u);
  EXPECT_EQ(totals.growthBytes, 7u);
  EXPECT_EQ(encrypted, 0u);
  EXPECT_EQ(progress.files, 3);
  EXPECT_EQ(progress.folders, 3);  // S:\, Data, Other

  totals = {};
  ASSERT_EQ(V().GetBackupEstimate(E(), u"\\\\\\Varnex", u"loc", u"set", kList, &totals,
                                  &progress.base, &encrypted),
            0u);
  EXPECT_EQ(totals.files, 3u);
  EXPECT_EQ(totals.growthBytes, 7u);  // no catalog of the set: everything is new

  ASSERT_EQ(V().GetRuleSelectionTotals2(E(), kList, 1, &totals, nullptr), 0u);
  EXPECT_EQ(totals.files, 1u);
  EXPECT_EQ(totals.bytes, 1u);

  BuEngSelectionTotals items[2] = {};
  BuEngRuleCounts counts{0, 2, {}, items};
  ASSERT_EQ(V().GetRuleStatistics2(E(), kList, &counts, nullptr), 0u);
  EXPECT_EQ(counts.count, 2u);
  EXPECT_EQ(items[0].files, 2u);
  EXPECT_EQ(items[0].bytes, 6u);
  EXPECT_EQ(items[1].files, 1u);
  BuEngRuleCounts small{0, 1, {}, items};
  EXPECT_EQ(V().GetRuleStatistics2(E(), kList, &small, nullptr), 0x200008D7u);

  progress.stop = true;
  EXPECT_EQ(V().GetSelectionTotals2(E(), kList, &totals, &progress.base), BUENG_E_CANCELLED);
}

TEST_F(SelectionAbi, DamagedListFilesGiveTheirCodes) {
  const BuEngRuleRecord add = Rule(BUENG_RULE_INCLUDE, u"S:\\Data\\*");
  ASSERT_EQ(V().AddRules(E(), kList, &add, 1), 0u);
  const std::string good = tmp_.read("R/Varnex.ICL");
  uint32_t count = 0;
  BuEngSelectionTotals totals{};

  std::string bytes = good;
  bytes[bytes.size() - 3] ^= 0x40;
  tmp_.write("R/Varnex.ICL", bytes);
  EXPECT_EQ(V().GetRuleCount(E(), kList, &count), 0x2000089Bu);
  EXPECT_EQ(V().GetSelectionTotals2(E(), kList, &totals, nullptr), 0x2000089Bu);
  EXPECT_EQ(V().AddRules(E(), kList, &add, 1), 0x2000089Bu);  // not replaced by a new file
  EXPECT_EQ(tmp_.read("R/Varnex.ICL"), bytes);

  tmp_.write("R/Varnex.ICL", good.substr(0, 12));
  EXPECT_EQ(V().GetRuleCount(E(), kList, &count), 0x200008DDu);

  EXPECT_EQ(V().GetRuleCount(E(), u"R:\\none.ICL", &count), BUENG_E_NOT_FOUND);
  ASSERT_EQ(V().GetSelectionTotals2(E(), u"R:\\none.ICL", &totals, nullptr), 0u);
  EXPECT_EQ(totals.files, 0u);
}

}  // namespace

// A host whose file callback asks for the totals of a list again while the outer operation walks.
// The engine lock is recursive, so the nested call runs at once, inside the outer walk.
struct NestingHost {
  BuEngStatisticsProgress base;
  BuEngInterface* engine = nullptr;
  const char16_t* list = nullptr;
  int files = 0;
  int nested = 0;
  uint32_t nestedRc = 0xFFFFFFFF;
  BuEngSelectionTotals nestedTotals{};
};
uint32_t NestOnFile(BuEngStatisticsProgress* p, const char16_t*, const char16_t*,
                    const BuEngRuleFileRecord*) {
  NestingHost* h = reinterpret_cast<NestingHost*>(p);
  // The nested call reports to the same host: only the outer walk's first file nests again.
  if (++h->files == 1 && h->nested == 0) {
    ++h->nested;
    h->nestedRc = h->engine->vtbl->GetSelectionTotals2(h->engine, h->list, &h->nestedTotals, p);
  }
  return 0;
}
uint32_t NestOnDirectory(BuEngStatisticsProgress*, const char16_t*, uint32_t, uint32_t) {
  return 0;
}
const BuEngStatisticsProgressVtbl kNestingVtbl = {OnRule, NestOnDirectory, NestOnFile, OnCancel};

TEST_F(SelectionAbi, AProgressCallbackMayAskForTotalsAgain) {
  // Several subfolders, so that the outer walk searches ahead while the nested one runs.
  for (const char* f : {"S/Data/e/1", "S/Data/f/22", "S/Data/g/333", "S/Other/h/4444"}) {
    tmp_.write(f, f);
  }
  const BuEngRuleRecord adds[] = {Rule(BUENG_RULE_INCLUDE, u"S:\\Data\\*\\*"),
                                  Rule(BUENG_RULE_INCLUDE, u"S:\\Other\\*\\*"),
                                  Rule(BUENG_RULE_EXCLUDE, u"S:\\Data\\Temp\\*\\*")};
  ASSERT_EQ(V().AddRules(E(), kList, adds, 3), 0u);
  BuEngSelectionTotals plain{};
  ASSERT_EQ(V().GetSelectionTotals2(E(), kList, &plain, nullptr), 0u);
  BuEngSelectionTotals plainItems[2] = {};
  BuEngRuleCounts plainCounts{0, 2, {}, plainItems};
  ASSERT_EQ(V().GetRuleStatistics2(E(), kList, &plainCounts, nullptr), 0u);
  ASSERT_EQ(plain.files, 7u);

  {
    NestingHost host{{&kNestingVtbl}, E(), kList};
    BuEngSelectionTotals totals{};
    ASSERT_EQ(V().GetSelectionTotals2(E(), kList, &totals, &host.base), 0u);
    EXPECT_EQ(host.nested, 1);
    EXPECT_EQ(host.nestedRc, 0u);
    EXPECT_EQ(host.files, 2 * 7);  // the outer walk's files and the nested walk's
    for (const BuEngSelectionTotals* t : {&totals, &host.nestedTotals}) {
      // Packed fields are read through copies.
      EXPECT_EQ(uint64_t{t->files}, uint64_t{plain.files});
      EXPECT_EQ(uint64_t{t->bytes}, uint64_t{plain.bytes});
      EXPECT_EQ(uint64_t{t->growthBytes}, uint64_t{plain.growthBytes});
    }
  }
  {
    // Per-rule counts of the outer operation are not fed by the nested walk.
    NestingHost host{{&kNestingVtbl}, E(), kList};
    BuEngSelectionTotals items[2] = {};
    BuEngRuleCounts counts{0, 2, {}, items};
    ASSERT_EQ(V().GetRuleStatistics2(E(), kList, &counts, &host.base), 0u);
    EXPECT_EQ(host.nestedRc, 0u);
    EXPECT_EQ(uint64_t{host.nestedTotals.files}, uint64_t{plain.files});
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(uint64_t{items[i].files}, uint64_t{plainItems[i].files}) << i;
      EXPECT_EQ(uint64_t{items[i].bytes}, uint64_t{plainItems[i].bytes}) << i;
    }
  }
}

TEST_F(SelectionAbi, ExplainSelectionNamesTheDecidingRule) {
  auto explain =
      reinterpret_cast<BuEngExplainSelectionFn>(dlsym(Lib().handle, "BuEngExplainSelection"));
  ASSERT_NE(explain, nullptr);
  // The temporary folder lies on drive S for this test: its files are a built-in exclusion.
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string savedTmp = oldTmp ? oldTmp : "";
  setenv("TMPDIR", (tmp_ / "S/Tmp").c_str(), 1);
  tmp_.write("S/Tmp/t.txt", "t");
  const BuEngRuleRecord adds[] = {
      Rule(BUENG_RULE_INCLUDE, u"S:\\Data\\*\\*"), Rule(BUENG_RULE_INCLUDE, u"S:\\Other\\d"),
      Rule(BUENG_RULE_INCLUDE, u"S:\\Tmp\\*\\*"), Rule(BUENG_RULE_EXCLUDE, u"S:\\Data\\Temp\\*\\*"),
      Rule(BUENG_RULE_EXCLUDE, u"S:\\Data\\*.doc")};
  ASSERT_EQ(V().AddRules(E(), kList, adds, 5), 0u);
  const struct {
    const char16_t* path;
    uint32_t selected;
    int32_t rule;
    uint32_t builtIn;
  } cases[] = {
      {u"S:\\Data\\a.txt", 1, 0, 0},
      {u"S:\\Other\\d", 1, 1, 0},
      {u"S:\\Data\\b.doc", 0, 4, 0},
      {u"S:\\Data\\Temp\\c.txt", 0, 3, 0},  // below a folder the walk does not enter
      {u"S:\\Other\\e", 0, -1, 0},
      {u"S:\\Tmp\\t.txt", 0, -1, BUENG_BUILTIN_TEMPORARY_FOLDER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << &c - cases);
    uint32_t selected = 9, builtIn = 9, tested = 9;
    int32_t rule = 9;
    ASSERT_EQ(explain(kList, c.path, &selected, &rule, &builtIn), 0u);
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(rule, c.rule);
    EXPECT_EQ(builtIn, c.builtIn);
    // The same answer as TestPath.
    ASSERT_EQ(V().TestPath(E(), kList, c.path, &tested), 0u);
    EXPECT_EQ(tested, selected);
  }
  uint32_t selected = 0, builtIn = 0;
  int32_t rule = 0;
  EXPECT_EQ(explain(kList, u"S:\\Data\\a.txt", &selected, nullptr, &builtIn), 0x20000069u);
  EXPECT_EQ(explain(kList, u"S:\\Data\\", &selected, &rule, &builtIn), 0x20000069u);
  if (oldTmp) {
    setenv("TMPDIR", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}
