// List files: the records each add writes, the one list being written, write failures, loading
// the three uses with damage, the path order and the selection of catalog entries.
#include "catalog/ListFileIo.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/ByteCodec.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "platform/Faults.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

// Each value becomes two bytes, low byte first, so Le16({20}) gives the bytes 0x14 0x00.
std::string Le16(std::initializer_list<uint16_t> values) {
  std::string s;
  for (uint16_t v : values) s += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  return s;
}
// Each UTF-16 unit takes two bytes, so a path of n units takes 2n: C:\A\b.txt, 10 units, takes 20.
std::string Utf16Le(std::u16string_view text) {
  std::string s;
  for (char16_t c : text) s += Le16({static_cast<uint16_t>(c)});
  return s;
}
// One record's bytes from its parts.
std::string Record(const std::array<std::string, 5>& parts) {
  // A record is a 10-byte head of five 16-bit part lengths, then the parts in order; an empty part
  // adds a 0 length and no bytes.
  std::string s;
  for (const auto& p : parts) s += Le16({static_cast<uint16_t>(p.size())});
  for (const auto& p : parts) s += p;
  return s;
}

class ListFileTest : public ::testing::Test {
 protected:
  // No test leaves a list being written to the next.
  void TearDown() override {
    // cleanup.lst is no test's list, so this delete removes no file a test made; it is there to
    // drop a list left being written.
    CallContext ctx;
    (void)ListDelete(ctx, Path("cleanup.lst"));
  }
  std::u16string Path(const std::string& name) const { return drive_(name); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(drive_.host(name)); }
  // Exists and Bytes look at the host file behind the mapped-drive path that Path hands to the
  // engine.
  std::string Bytes(const std::string& name) const { return drive_.dir().read(name); }
  // Adds the texts to a fresh list and closes it.
  void WriteTexts(const std::string& name, const std::vector<std::u16string>& texts) {
    CallContext ctx;
    for (const auto& t : texts) ASSERT_EQ(ListAddText(ctx, Path(name), t), 0u) << ctx.GetCode();
    ASSERT_EQ(ListClose(ctx, Path(name)), 0u);
  }
  std::vector<std::u16string> Texts(SelectionList& list) {
    std::vector<std::u16string> out;
    CallContext ctx;
    // Items come in the list's loaded order, which for restore lists is path order.
    for (size_t i = 0; i < list.size(); ++i) {
      std::u16string t;
      uint64_t v = 0;
      EXPECT_TRUE(list.ItemText(ctx, i, t, v));
      out.push_back(t);
    }
    return out;
  }

  test::MappedDrive drive_{u'T'};
};

TEST_F(ListFileTest, EachAddWritesItsRecordForm) {
  CallContext ctx;
  const auto list = Path("a.lst");
  CatalogEntryFields f;
  f.attributes = 0x20;
  f.creationTime = 1;
  f.lastAccessTime = 2;
  f.lastWriteTime = 3;
  f.size = 0x1122334455;
  // The three-unit short name fills 14 bytes of the block: its 3 bytes and 11 zeros.
  f.shortName = {'B', '~', '1'};
  f.revisionTime = 4;
  f.state = 2;
  f.digestReserved = 0xABCD;
  // Three MD5 bytes are stored as a 16-byte part, padded with zeros.
  f.md5 = {9, 8, 7};
  f.setDescriptor = 0x5566;
  const std::vector<uint8_t> vars = {1, 2, 3, 4, 5, 6};
  const std::vector<uint8_t> data = {0xEE, 0xFF};

  ASSERT_EQ(ListAddText(ctx, list, u"C:\\A\\b.txt"), 0u);
  ASSERT_EQ(ListAddTextWithValue(ctx, list, 0x0102030405060708, u"C:\\v"), 0u);
  ASSERT_EQ(ListAddPath(ctx, list, {u"C:\\p", 7, data, u"D:\\t"}), 0u);
  ASSERT_EQ(ListAddEntry(ctx, list, {u"C:\\e\\f", &f, vars}), 0u);
  EXPECT_FALSE(Exists("a.lst"));  // it takes its name when closed
  ASSERT_EQ(ListClose(ctx, list), 0u);

  // The block's fields, little-endian: attributes 4, three times of 8 each, size 8, short name 14,
  // revision time 8, state 4, reserved 4, set descriptor 8; 4 + 24 + 8 + 14 + 8 + 4 + 4 + 8 = 74.
  std::string block = std::string("\x20\0\0\0", 4) + std::string("\1\0\0\0\0\0\0\0", 8) +
                      std::string("\2\0\0\0\0\0\0\0", 8) + std::string("\3\0\0\0\0\0\0\0", 8) +
                      std::string("\x55\x44\x33\x22\x11\0\0\0", 8) + std::string("B~1") +
                      std::string(11, '\0') + std::string("\4\0\0\0\0\0\0\0", 8) +
                      std::string("\2\0\0\0", 4) + std::string("\xCD\xAB\0\0", 4) +
                      std::string("\x66\x55\0\0\0\0\0\0", 8);
  ASSERT_EQ(block.size(), listfmt::kBlockBytes);
  const std::string text = Record({Utf16Le(u"C:\\A\\b.txt"), "", "", "", ""});
  EXPECT_EQ(text.size(), 10u + 20u);
  EXPECT_EQ(text.substr(0, 10), Le16({20, 0, 0, 0, 0}));
  // The value sits as 8 bytes in part 1; a path record holds path, number, data, an empty part and
  // target; an entry record holds path, MD5, variable bytes and block.
  const std::string expected =
      text + Record({Utf16Le(u"C:\\v"), "\x08\x07\x06\x05\x04\x03\x02\x01", "", "", ""}) +
      Record({Utf16Le(u"C:\\p"), std::string("\7\0\0\0\0\0\0\0", 8), "\xEE\xFF", "",
              Utf16Le(u"D:\\t")}) +
      Record({Utf16Le(u"C:\\e\\f"), std::string("\x09\x08\x07", 3) + std::string(13, '\0'),
              std::string("\1\2\3\4\5\6"), block, ""});
  EXPECT_EQ(Bytes("a.lst"), expected);
  // The entry record's head: {2L, 16, 6, 74, 0}.
  EXPECT_EQ(expected.substr(expected.size() - 10 - 12 - 16 - 6 - 74, 10), Le16({12, 16, 6, 74, 0}));

  CatalogEntryFields back;
  ASSERT_TRUE(ReadEntryBlock(BuildEntryBlock(f), back));
  EXPECT_EQ(back.size, f.size);
  EXPECT_EQ(back.setDescriptor, f.setDescriptor);
  EXPECT_EQ(back.shortName, f.shortName);
}

TEST_F(ListFileTest, RefusedAddsWriteNothing) {
  CallContext ctx;
  const auto list = Path("r.lst");
  const std::u16string at259 = u"C:\\" + std::u16string(256, u'x');
  const std::u16string at260 = at259 + u"y";
  struct Case {
    const char* what;
    uint32_t rc;
  };
  // Each add runs while the array is built, so all refused adds happen before any check.
  const Case cases[] = {
      {"no drive", ListAddText(ctx, list, u"A\\b.txt")},
      {"empty list path", ListAddText(ctx, u"", u"C:\\a")},
      {"260 units", ListAddText(ctx, list, at260)},
      {"260-unit value text", ListAddTextWithValue(ctx, list, 1, at260)},
      {"260-unit target", ListAddPath(ctx, list, {u"C:\\a", 0, {}, at260})},
      {"260-unit entry path", ListAddEntry(ctx, list, {at260, nullptr, {}})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, code::kInvalidArgument) << c.what;
  // A refused add leaves no list open.
  EXPECT_FALSE(ListBeingWritten());
  ASSERT_EQ(ListAddText(ctx, list, at259), 0u);
  ASSERT_EQ(ListClose(ctx, list), 0u);
  // The one accepted record: a 10-byte head plus 2 × 259 bytes.
  EXPECT_EQ(Bytes("r.lst").size(), 10u + 2 * 259);
}

TEST_F(ListFileTest, OneListIsWrittenAtATime) {
  CallContext ctx;
  // Every add appends to the open list, whatever list path it names.
  ASSERT_EQ(ListAddText(ctx, Path("first.lst"), u"C:\\a"), 0u);
  // second.lst is only a name here: the add goes into first.lst, and closing under second.lst
  // closes first.lst.
  ASSERT_EQ(ListAddText(ctx, Path("second.lst"), u"C:\\b"), 0u);
  ASSERT_EQ(ListClose(ctx, Path("second.lst")), 0u);
  EXPECT_EQ(Bytes("first.lst"), Record({Utf16Le(u"C:\\a"), "", "", "", ""}) +
                                    Record({Utf16Le(u"C:\\b"), "", "", "", ""}));
  EXPECT_FALSE(Exists("second.lst"));

  // An existing list: the text adds refuse it, an entry add replaces it.
  EXPECT_EQ(ListAddText(ctx, Path("first.lst"), u"C:\\c"), code::kFileExists);
  // The refused add opened no list, so the entry add below starts a new one over first.lst.
  EXPECT_FALSE(ListBeingWritten());
  CatalogEntryFields f;
  ASSERT_EQ(ListAddEntry(ctx, Path("first.lst"), {u"C:\\e", &f, {}}), 0u);
  ASSERT_EQ(ListClose(ctx, Path("first.lst")), 0u);
  // A 10-byte head, 8 bytes for C:\e, a 16-byte MD5 part and the 74-byte block; the empty variable
  // part adds nothing: 108.
  EXPECT_EQ(Bytes("first.lst").size(), 10u + 8 + 16 + 74);
  // Closing a closed list is no error.
  EXPECT_EQ(ListClose(ctx, Path("first.lst")), 0u);
}

TEST_F(ListFileTest, DeleteTouchesOnlyTheNamedListAndTheOneBeingWritten) {
  CallContext ctx;
  WriteTexts("a.lst", {u"C:\\a"});
  // A list that was never written; then one of another name after a was closed.
  EXPECT_EQ(ListDelete(ctx, Path("never.lst")), 0u);
  EXPECT_EQ(ListDelete(ctx, Path("b.lst")), 0u);
  EXPECT_TRUE(Exists("a.lst"));
  // While a list is written, ListDelete drops it: its name never appears.
  ASSERT_EQ(ListAddText(ctx, Path("c.lst"), u"C:\\c"), 0u);
  EXPECT_EQ(ListDelete(ctx, Path("c.lst")), 0u);
  EXPECT_FALSE(ListBeingWritten());
  EXPECT_EQ(ListClose(ctx, Path("c.lst")), 0u);
  EXPECT_FALSE(Exists("c.lst"));
  // Only a.lst is left in the folder, so the dropped list left no file under any name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(drive_.dir().path()), {}), 1);
  EXPECT_EQ(ListDelete(ctx, Path("a.lst")), 0u);
  EXPECT_FALSE(Exists("a.lst"));
}

TEST_F(ListFileTest, AFailedWriteLeavesWholeRecords) {
  CallContext ctx;
  const auto list = Path("w.lst");
  ASSERT_EQ(ListAddText(ctx, list, u"C:\\one"), 0u);
  {
    platform::faults::ScopedReset reset;
    // The next write fails with ENOSPC; the add reports kWriteFailed and none of C:\two reaches
    // the file.
    platform::faults::Arm(platform::faults::Op::Write, 1, ENOSPC);
    EXPECT_EQ(ListAddText(ctx, list, u"C:\\two"), code::kWriteFailed);
  }
  // A write that stops inside the record (the file size limit) is cut back as well.
  {
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ is ignored so that passing the size limit makes the write fail instead of ending the
    // process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The first record is 10 + 12 = 22 bytes; 36 lets the next record's 10-byte head and 4 path
    // bytes in before the write stops.
    small.rlim_cur = 10 + 12 + 10 + 4;  // the first record and part of the next
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const uint32_t rc = ListAddText(ctx, list, u"C:\\three");
    // The limit and handler are restored before the check, so a failing check still leaves them
    // normal for later tests.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, code::kWriteFailed);
  }
  // After both failures the list is still open and the next add goes on from the last whole
  // record.
  ASSERT_EQ(ListAddText(ctx, list, u"C:\\four"), 0u);
  ASSERT_EQ(ListClose(ctx, list), 0u);
  EXPECT_EQ(Bytes("w.lst"), Record({Utf16Le(u"C:\\one"), "", "", "", ""}) +
                                Record({Utf16Le(u"C:\\four"), "", "", "", ""}));
}

TEST(ComparePaths, FilesOfAFolderComeBeforeItsSubfolders) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int sign;
  };
  const Case cases[] = {
      {u"C:\\A\\z.txt", u"C:\\A\\B\\a.txt", -1},
      {u"C:\\A", u"C:\\B.txt", -1},  // a folder entry among the names of its parent
      {u"C:\\Data\\", u"C:\\Data\\x.txt", -1},
      {u"C:\\Data\\", u"C:\\Data\\Sub\\y.txt", -1},
      {u"C:\\Data\\", u"C:\\Database\\z.txt", -1},
      {u"C:\\Data\\Sub\\y.txt", u"C:\\Database\\z.txt", -1},
      {u"C:\\a\\x", u"C:\\B\\x", -1},  // components fold
      {u"C:\\A\\x", u"C:\\a\\x", -1},  // then compare exactly
      {u"C:\\a.txt", u"C:\\A.txt", 1},
      {u"C:\\x", u"C:\\x", 0},
      {nullptr, u"C:\\x", -1},
      {nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    // Each pair is also compared reversed, so the order must be antisymmetric; null comes before
    // any path and equals null.
    const int ab = ComparePaths(c.a, c.b);
    const int ba = ComparePaths(c.b, c.a);
    // (ab > 0) - (ab < 0) reduces any int to -1, 0 or 1.
    EXPECT_EQ((ab > 0) - (ab < 0), c.sign) << (c.a ? "a" : "null");
    EXPECT_EQ((ba > 0) - (ba < 0), -c.sign);
  }
}

TEST_F(ListFileTest, LoadsEachUseInPathOrder) {
  CallContext ctx;
  ASSERT_EQ(ListAddTextWithValue(ctx, Path("r.lst"), 1, u"C:\\A\\B\\a.txt"), 0u);
  ASSERT_EQ(ListAddTextWithValue(ctx, Path("r.lst"), 2, u"d:\\x"), 0u);
  ASSERT_EQ(ListAddTextWithValue(ctx, Path("r.lst"), 3, u"C:\\A\\z.txt"), 0u);
  ASSERT_EQ(ListAddTextWithValue(ctx, Path("r.lst"), 4, u"C:\\A\\B\\a.txt"), 0u);
  ASSERT_EQ(ListClose(ctx, Path("r.lst")), 0u);

  SelectionList list;
  ASSERT_EQ(list.LoadFile(ctx, Path("r.lst"), ListUse::kRestore), 0u);
  // Restore use sorts by ComparePaths, so files of C:\A come before C:\A\B, and drops the later
  // C:\A\B\a.txt record.
  EXPECT_EQ(Texts(list),
            (std::vector<std::u16string>{u"C:\\A\\z.txt", u"C:\\A\\B\\a.txt", u"d:\\x"}));
  std::u16string t;
  uint64_t v = 0;
  ASSERT_TRUE(list.ItemText(ctx, 1, t, v));
  EXPECT_EQ(v, 1u);  // a path named twice keeps its first record
  // Restore use records no drives; backup use below records C and D and matches drive letters in
  // either case.
  EXPECT_FALSE(list.DriveListed(u'C'));

  ASSERT_EQ(list.LoadFile(ctx, Path("r.lst"), ListUse::kBackup), 0u);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_TRUE(list.DriveListed(u'c'));
  EXPECT_TRUE(list.DriveListed(u'D'));
  EXPECT_FALSE(list.DriveListed(u'E'));

  ASSERT_EQ(list.LoadFile(ctx, Path("r.lst"), ListUse::kEntry), 0u);
  // Entry use sorts too but keeps both C:\A\B\a.txt records in record order: index 1 holds value 1
  // and index 2 value 4.
  ASSERT_EQ(list.size(), 4u);  // duplicates stay, in record order
  ListRecord rec;
  ASSERT_EQ(list.ReadRecord(ctx, 1, rec), 0u);
  EXPECT_EQ(rec.Path(), u"C:\\A\\B\\a.txt");
  EXPECT_EQ(rec.parts[1], (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(list.ReadRecord(ctx, 2, rec), 0u);
  EXPECT_EQ(rec.parts[1][0], 4u);

  // A missing list answers its code and leaves the list empty.
  EXPECT_NE(list.LoadFile(ctx, Path("missing.lst"), ListUse::kRestore), 0u);
  EXPECT_EQ(list.size(), 0u);
}

TEST_F(ListFileTest, DamagedRecordsAreSkippedOrEndTheList) {
  const std::string good = Record({Utf16Le(u"C:\\good"), "", "", "", ""});
  // A path part of 3 bytes has an odd length and cannot be UTF-16.
  const std::string odd = Record({"\x41\0\x42", "", "", "", ""});
  const std::string tooLong =
      Record({Utf16Le(u"C:\\" + std::u16string(257, u'x')), "", "", "", ""});
  // entryCut is a record a restore list can read by its path alone, while an entry list needs its
  // MD5 part whole.
  const std::string entryCut = Record({Utf16Le(u"C:\\cut"), std::string(16, '\0'), "", "", ""});
  struct Case {
    const char* what;
    std::string bytes;
    size_t restoreItems;
    size_t entryItems;
  };
  // A bad path is skipped and the good record after it kept; a head or path cut short ends the
  // list; restore use needs only the path, so the later cases lose a record only for entry use.
  const Case cases[] = {
      {"odd path length", odd + good, 1, 1},
      {"path of 260 units", tooLong + good, 1, 1},
      {"head cut short", good + good.substr(0, 7), 1, 1},
      {"path cut short", good + good.substr(0, 14), 1, 1},
      {"later parts cut short", good + entryCut.substr(0, entryCut.size() - 3), 2, 1},
      {"part longer than the file", good + Le16({4, 0xFFFF, 0, 0, 0}) + std::string("C\0:\0", 4), 2,
       1},
      {"empty file", "", 0, 0},
  };
  // The items' texts and whole records (entry lists), read back on demand.
  const auto itemsOf = [](SelectionList& list, ListUse use) {
    std::vector<std::u16string> items;
    CallContext ctx;
    for (size_t i = 0; i < list.size(); ++i) {
      std::u16string text;
      uint64_t value = 0;
      EXPECT_TRUE(list.ItemText(ctx, i, text, value));
      items.push_back(text);
      if (use == ListUse::kEntry) {
        ListRecord record;
        EXPECT_EQ(list.ReadRecord(ctx, i, record), 0u);
        EXPECT_EQ(record.Path(), text);
      }
    }
    return items;
  };
  // The same bytes give the same items read from disk and from memory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drive_.dir().write("d.lst", c.bytes);
    const std::vector<uint8_t> image(c.bytes.begin(), c.bytes.end());
    for (const auto& [use, count] :
         {std::pair{ListUse::kRestore, c.restoreItems}, std::pair{ListUse::kEntry, c.entryItems}}) {
      CallContext ctx;
      SelectionList fromFile, fromMemory;
      MemoryByteSource source(image);
      ASSERT_EQ(fromFile.LoadFile(ctx, Path("d.lst"), use), 0u);
      // A file and a memory source of the same bytes must give equal counts and equal items.
      ASSERT_EQ(fromMemory.Load(ctx, source, use), 0u);
      EXPECT_EQ(fromFile.size(), count);
      EXPECT_EQ(fromMemory.size(), count);
      EXPECT_EQ(itemsOf(fromFile, use), itemsOf(fromMemory, use));
    }
  }
}

// The rule of the one-pass scan, written out: an item equal to the path, or an item naming a
// folder (ending in a backslash) that the path lies in.
bool SelectedByRule(const std::vector<std::u16string>& items, const std::u16string& p) {
  for (const auto& t : items) {
    if (t == p) return true;
    if (!t.empty() && t.back() == u'\\' && p.size() > t.size() && p.starts_with(t)) return true;
  }
  return false;
}

TEST_F(ListFileTest, SelectsEntriesByLookup) {
  // C:\A has no trailing backslash, so it selects C:\A itself but not C:\A\f.txt.
  WriteTexts("s.lst", {u"C:\\Data\\", u"C:\\B.txt", u"C:\\A", u"C:\\Data\\x.txt"});
  CallContext ctx;
  SelectionList list;
  ASSERT_EQ(list.LoadFile(ctx, Path("s.lst"), ListUse::kRestore), 0u);
  struct Case {
    const char16_t* path;
    const char16_t* by;  // null: not selected
  };
  // In catalog order: a folder's files, then its subfolders.
  const Case cases[] = {
      {u"C:\\B.txt", u"C:\\B.txt"},        {u"C:\\A", u"C:\\A"},
      {u"C:\\A\\f.txt", nullptr},          {u"C:\\Data", nullptr},
      {u"C:\\Data\\x.txt", u"C:\\Data\\"}, {u"C:\\Data\\Sub\\y.txt", u"C:\\Data\\"},
      {u"C:\\Database\\z.txt", nullptr},   {u"C:\\data\\x.txt", nullptr},
  };
  for (const Case& c : cases) {
    size_t at = 0;
    // Select sets at to the selecting item's index, or kNone when no item selects the path.
    ASSERT_EQ(list.Select(ctx, c.path, at), 0u);
    if (!c.by) {
      EXPECT_EQ(at, SelectionList::kNone) << std::string(c.path, c.path + 3);
      continue;
    }
    ASSERT_NE(at, SelectionList::kNone);
    std::u16string t;
    uint64_t v = 0;
    ASSERT_TRUE(list.ItemText(ctx, at, t, v));
    EXPECT_EQ(t, c.by);
  }
}

TEST_F(ListFileTest, AWalkEntersOnlyTheFoldersThatLeadToWhatIsListed) {
  WriteTexts("w.lst", {u"C:\\Data\\", u"C:\\Docs\\a\\b.txt", u"D:\\x.txt"});
  CallContext ctx;
  SelectionList file;
  ASSERT_EQ(file.LoadFile(ctx, Path("w.lst"), ListUse::kBackup), 0u);
  SelectionList memory;
  memory.LoadOwnedTexts({u"C:\\Data\\", u"C:\\Docs\\a\\b.txt", u"D:\\x.txt"}, true);
  const std::pair<const char16_t*, bool> cases[] = {
      {u"C:\\", true},
      {u"C:\\Data\\", true},
      {u"C:\\Data\\Deep\\", true},
      {u"C:\\Docs\\", true},
      {u"C:\\Docs\\a\\", true},
      {u"C:\\Docs\\b\\", false},
      {u"C:\\Docs\\a\\c\\", false},
      {u"C:\\Database\\", false},
      {u"C:\\Other\\", false},
      {u"D:\\", true},
      {u"D:\\y\\", false},
      {u"E:\\", false},
  };
  for (SelectionList* list : {&file, &memory}) {
    for (const auto& [folder, expected] : cases) {
      // may starts opposite to the answer, so the test fails unless MayHoldSelected sets it.
      bool may = !expected;
      ASSERT_EQ(list->MayHoldSelected(ctx, folder, may), 0u);
      EXPECT_EQ(may, expected) << Utf16ToUtf8(folder);
    }
  }
}

TEST_F(ListFileTest, LookupAgreesWithTheRuleOnRandomLists) {
  // A fixed seed repeats the same lists; names that differ only in case or share a prefix test
  // folding against exact compare.
  std::mt19937 rng(7);
  const std::u16string names[] = {u"a", u"B", u"ab", u"a.txt", u"Sub", u"sub"};
  auto randomPath = [&](bool folder) {
    std::u16string p = u"C:\\";
    const int depth = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < depth; ++i) {
      if (i) p += u'\\';
      p += names[rng() % std::size(names)];
    }
    if (folder) p += u'\\';
    return p;
  };
  for (int round = 0; round < 4; ++round) {
    std::vector<std::u16string> items;
    // About one path in three is a folder item ending in a backslash.
    for (int i = 0; i < 120; ++i) items.push_back(randomPath(rng() % 3 == 0));
    CallContext ctx;
    // Each round has its own name, since text adds refuse a list that already exists.
    const std::u16string name = Path("q" + std::to_string(round) + ".lst");
    for (const auto& t : items) ASSERT_EQ(ListAddText(ctx, name, t), 0u);
    ASSERT_EQ(ListClose(ctx, name), 0u);
    SelectionList fromFile;
    ASSERT_EQ(fromFile.LoadFile(ctx, name, ListUse::kRestore), 0u);
    SelectionList inMemory;
    inMemory.LoadOwnedTexts(items, true);
    for (int i = 0; i < 400; ++i) {
      const std::u16string p = randomPath(false);
      const bool expected = SelectedByRule(items, p);
      for (SelectionList* list : {&fromFile, &inMemory}) {
        size_t at = 0;
        ASSERT_EQ(list->Select(ctx, p, at), 0u);
        EXPECT_EQ(at != SelectionList::kNone, expected);
      }
    }
  }
}

TEST(SelectionListMemory, NullTextsSortFirstAndNeverSelect) {
  const char16_t* b = u"C:\\b";
  // The null-text item, given index 1, sorts first: position 0 maps back to 1 and ItemText refuses
  // it.
  std::vector<MemoryItem> items = {{b, 5, 0}, {{}, 6, 1}, {u"D:\\", 7, 2}};
  SelectionList list;
  list.LoadMemory(items, true);
  EXPECT_EQ(list.ItemIndex(0), 1u);
  EXPECT_TRUE(list.DriveListed(u'd'));
  CallContext ctx;
  size_t at = 0;
  ASSERT_EQ(list.Select(ctx, u"D:\\x", at), 0u);
  EXPECT_EQ(list.ItemIndex(at), 2u);
  ASSERT_EQ(list.Select(ctx, u"C:\\b", at), 0u);
  ASSERT_NE(at, SelectionList::kNone);
  std::u16string t;
  uint64_t v = 0;
  ASSERT_TRUE(list.ItemText(ctx, at, t, v));
  EXPECT_EQ(v, 5u);
  EXPECT_FALSE(list.ItemText(ctx, 0, t, v));
}

}  // namespace
}  // namespace bueng
