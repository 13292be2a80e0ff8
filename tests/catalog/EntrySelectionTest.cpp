// The selection that restores and purges walk a catalog with: entry numbers over the files with
// valid data and the folders a list names, path keys, and list records naming files or folders.
#include <gtest/gtest.h>

#include "catalog/CatalogBrowse.h"
#include "catalog/CatalogTestKit.h"
#include "catalog/EntrySelection.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

class EntrySelectionTest : public ::testing::Test {
 protected:
  // C:\dir\a.txt (data), C:\dir\b.txt (no data), C:\dir\sub\c.txt (data).
  void SetUp() override {
    CallContext ctx;
    NewDbIo w;
    ASSERT_EQ(w.Create(ctx, test::Args(path_, 10)), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, test::Root(), {}), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, test::Item("dir", 1, true), {}), 0u);
    const auto file = [&](const char* name, uint16_t depth, bool data) {
      EntryStart s;
      s.blockCount = data ? 1 : 0;
      s.changedNow = true;
      ASSERT_EQ(w.BeginEntry(ctx, test::Item(name, depth, false, 100), s), 0u);
      if (data) {
        ASSERT_EQ(w.AddBlock(ctx, test::Block(1)), 0u);
      }
    };
    file("a.txt", 2, true);
    file("b.txt", 2, false);
    ASSERT_EQ(w.BeginEntry(ctx, test::Item("sub", 2, true), {}), 0u);
    file("c.txt", 3, true);
    ASSERT_EQ(w.Close(ctx), 0u);
  }

  // "path#number" for each selected entry, "list:i" appended when a list item selected it.
  std::vector<std::string> Walk(EntrySelection& selection) {
    std::vector<std::string> out;
    CallContext ctx;
    DbIo db;
    EXPECT_EQ(db.Open(ctx, path_, {}), 0u);
    while (db.NextEntry(ctx) == 0) {
      EntryChoice choice;
      EXPECT_EQ(selection.Decide(ctx, db, choice), 0u);
      if (!choice.selected) continue;
      std::string s = Utf16ToUtf8(db.FullPath()) + "#" + std::to_string(choice.number);
      if (choice.folder) s += " folder";
      if (choice.listItem != SelectionList::kNone) s += " list:" + std::to_string(choice.listItem);
      out.push_back(s);
    }
    return out;
  }

  test::MappedDrive drive_{u'T'};
  std::u16string path_ = drive_("1.VDB");
};

TEST_F(EntrySelectionTest, NumbersKeysAndListRecords) {
  const uint64_t keyA = PathKey(u"C:\\dir\\a.txt");
  struct Case {
    std::vector<uint32_t> numbers;
    std::vector<uint64_t> keys;
    std::vector<std::u16string> list;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {}, {}, {"C:\\dir\\a.txt#0", "C:\\dir\\sub\\c.txt#1"}},
      {{1, 7}, {}, {}, {"C:\\dir\\sub\\c.txt#1"}},
      {{}, {keyA, 5}, {}, {"C:\\dir\\a.txt#0"}},
      // A listed folder takes a number of its own and selects everything below it.
      {{},
       {},
       {u"C:\\dir\\sub\\"},
       {"C:\\dir\\sub#1 folder list:0", "C:\\dir\\sub\\c.txt#2 list:0"}},
      {{}, {}, {u"C:\\dir\\sub"}, {"C:\\dir\\sub#1 folder list:0"}},
      // The list and the numbers together; a listed file without data is not selected.
      {{1},
       {},
       {u"C:\\dir\\b.txt", u"C:\\dir\\a.txt"},
       {"C:\\dir\\a.txt#0 list:0", "C:\\dir\\sub\\c.txt#1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.want));
    SelectionList list;
    list.LoadOwnedTexts(c.list, false);
    EntrySelection selection(c.numbers, c.keys, &list);
    EXPECT_EQ(selection.Everything(), c.numbers.empty() && c.keys.empty() && c.list.empty());
    EXPECT_EQ(Walk(selection), c.want);
  }
}

}  // namespace
}  // namespace bueng
