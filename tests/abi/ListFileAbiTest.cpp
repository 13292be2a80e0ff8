// The list-file operations (slots 62 to 66, 82, 89) as a host sees them: the library loaded with
// dlopen and driven through the C header only; the list's bytes are read back from the disk.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "abi/HostLibrary.h"
#include "bueng/bueng.h"
#include "support/TempDir.h"

namespace {

using bueng::hosttest::Lib;

// Le writes the low n bytes of v, least significant first. For example, Le(42, 8) gives 0x2A
// followed by seven zero bytes.
std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
// Each code unit becomes two little-endian bytes and no terminator is added, so "C:\p" gives 8
// bytes.
std::string Utf16Le(std::u16string_view text) {
  std::string s;
  for (char16_t c : text) s += Le(c, 2);
  return s;
}
// An expected list record has five 2-byte lengths followed by the five parts. An empty part adds
// length 0 and no bytes, so a text-only record is 10 header bytes plus the path.
std::string Record(const std::string (&parts)[5]) {
  std::string s;
  for (const auto& p : parts) s += Le(p.size(), 2);
  for (const auto& p : parts) s += p;
  return s;
}

class ListFileAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().engine, nullptr) << dlerror();
    ASSERT_EQ(Lib().setDriveRoot(u"R", tmp_.path().c_str()), 0u);
  }
  void TearDown() override {
    (void)V().ListDelete(E(), u"R:\\cleanup.lst");
    Lib().setDriveRoot(u"R", nullptr);
  }
  const BuEngInterfaceVtbl& V() { return *Lib().engine->vtbl; }
  BuEngInterface* E() { return Lib().engine; }
  bool Exists(const std::string& name) { return std::filesystem::exists(tmp_ / name); }

  // An entry record of layout 2 for folder + name with six bytes of entry variables.
  BuEngCatalogEntryRecord Entry(const char16_t* name) {
    // Brace initialisation zeroes every field not set below, including the rest of name.
    BuEngCatalogEntryRecord e{};
    e.attributes = 0x20;
    e.lastWriteTime = 0x01D0000000000001;
    e.size = 5;
    std::u16string_view n(name);
    std::copy(n.begin(), n.end(), e.name);
    e.revisionTime = 77;
    e.state = BUENG_ENTRY_STATE_PRESENT;
    // Both the length and the capacity count the terminator, so "C:\Data\" (8 units) gives 9.
    e.folderPathLength = static_cast<uint16_t>(folder_.size() + 1);
    e.folderPathCapacity = static_cast<uint16_t>(folder_.size() + 1);
    // folderPath points into folder_, so a record is only valid while the fixture lives and
    // folder_ is unchanged.
    e.folderPath = folder_.data();
    e.digestReserved = 3;
    e.md5[0] = 0xAA;
    // Six of the eight bytes in vars_ are in use (1 to 6), and capacity 8 is the limit the error
    // cases go past.
    e.variablesLength = 6;
    e.variablesCapacity = 8;
    e.variables = vars_;
    e.setDescriptor = 0x1234;
    return e;
  }

  bueng::test::TempDir tmp_;
  std::u16string folder_ = u"C:\\Data\\";
  uint8_t vars_[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(ListFileAbi, EveryAddReachesTheFile) {
  const char16_t* list = u"R:\\a.lst";
  ASSERT_EQ(V().ListAddText(E(), list, u"C:\\A\\b.txt"), 0u);
  ASSERT_EQ(V().ListAddTextWithValue(E(), list, 42, u"C:\\v"), 0u);
  const uint8_t data[] = {0xEE, 0xFF};
  BuEngPathRecordWithTarget rec{};
  rec.record.path = u"C:\\p";
  rec.record.value = 7;
  rec.record.dataLength = 2;
  rec.record.data = data;
  ASSERT_EQ(V().ListAddPath(E(), list, &rec.record), 0u);
  rec.target = u"D:\\t";
  ASSERT_EQ(V().ListAddPathWithTarget(E(), list, &rec), 0u);
  const BuEngCatalogEntryRecord e = Entry(u"f.txt");
  ASSERT_EQ(V().ListAddEntry(E(), list, 2, &e), 0u);
  // The file is read back only after the list is closed.
  ASSERT_EQ(V().ListClose(E(), list), 0u);

  const std::string path = Utf16Le(u"C:\\p");
  // The first four records hold, in turn: a path alone, a path with an 8-byte value, a path with a
  // value and two data bytes, and the same record with a target in the fifth part.
  std::string expected = Record({Utf16Le(u"C:\\A\\b.txt"), "", "", "", ""}) +
                         Record({Utf16Le(u"C:\\v"), Le(42, 8), "", "", ""}) +
                         Record({path, Le(7, 8), "\xEE\xFF", "", ""}) +
                         Record({path, Le(7, 8), "\xEE\xFF", "", Utf16Le(u"D:\\t")});
  const std::string bytes = tmp_.read("a.lst");
  // Only the prefix is compared because the entry record follows it.
  ASSERT_EQ(bytes.substr(0, expected.size()), expected);
  const std::string entry = bytes.substr(expected.size());
  const std::string full = Utf16Le(u"C:\\Data\\f.txt");
  // For example: 10 header bytes, then "C:\Data\f.txt" as 13 units (26 bytes), a 16-byte digest, 6
  // variable bytes and a 74-byte block, 132 bytes in all.
  ASSERT_EQ(entry.size(), 10 + full.size() + 16 + 6 + 74);
  // The header gives the part lengths 26, 16, 6, 74 and 0.
  EXPECT_EQ(entry.substr(0, 10), Le(full.size(), 2) + Le(16, 2) + Le(6, 2) + Le(74, 2) + Le(0, 2));
  EXPECT_EQ(entry.substr(10, full.size()), full);
  EXPECT_EQ(static_cast<uint8_t>(entry[10 + full.size()]), 0xAA);
  EXPECT_EQ(entry.substr(10 + full.size() + 16, 6), std::string("\1\2\3\4\5\6"));
  // The fixed block takes the last 74 bytes. Its fields sit at offsets 0 (attributes), 20 (last
  // write time), 50 (revision time), 62 (digestReserved) and 66 (set descriptor, 8 bytes to the
  // end).
  const std::string block = entry.substr(entry.size() - 74);
  EXPECT_EQ(block.substr(0, 4), Le(0x20, 4));
  EXPECT_EQ(block.substr(20, 8), Le(0x01D0000000000001, 8));
  EXPECT_EQ(block.substr(50, 8), Le(77, 8));
  EXPECT_EQ(block.substr(62, 4), Le(3, 4));
  EXPECT_EQ(block.substr(66, 8), Le(0x1234, 8));
}

TEST_F(ListFileAbi, EntryRecordsAreReadWithinTheirLayoutAndBuffers) {
  struct Case {
    const char* what;
    uint32_t structVersion;
    void (*edit)(BuEngCatalogEntryRecord&);
    uint32_t rc;
  };
  // Each case changes one field of an otherwise valid record and names the result expected.
  const Case cases[] = {
      {"variables longer than the buffer", 2,
       [](BuEngCatalogEntryRecord& e) { e.variablesLength = 9; }, BUENG_E_INVALID_ARGUMENT},
      {"variables without data", 2, [](BuEngCatalogEntryRecord& e) { e.variables = nullptr; },
       BUENG_E_INVALID_ARGUMENT},
      {"no folder length", 2, [](BuEngCatalogEntryRecord& e) { e.folderPathLength = 0; },
       BUENG_E_INVALID_ARGUMENT},
      {"folder beyond its capacity", 2,
       [](BuEngCatalogEntryRecord& e) { e.folderPathCapacity = 2; }, BUENG_E_INVALID_ARGUMENT},
      {"no name", 2, [](BuEngCatalogEntryRecord& e) { e.name[0] = 0; }, BUENG_E_INVALID_ARGUMENT},
      {"full path of 260 units", 2,
       [](BuEngCatalogEntryRecord& e) { std::fill(e.name, e.name + 252, u'n'); },
       BUENG_E_INVALID_ARGUMENT},
      {"full path of 259 units", 2,
       [](BuEngCatalogEntryRecord& e) {
         // 251 name units plus the 8 of "C:\Data\" make 259. The case above fills 252 units, and
         // the zeroed name ends it, making 260, so 259 is the longest full path accepted.
         std::fill(e.name, e.name + 251, u'n');
         e.name[251] = 0;
       },
       0},
      {"layout 3", 3, [](BuEngCatalogEntryRecord&) {}, BUENG_E_INVALID_ARGUMENT},
  };
  // Every case starts from a fresh record, and the list is deleted after each one so the next case
  // starts without it.
  for (const Case& c : cases) {
    BuEngCatalogEntryRecord e = Entry(u"f.txt");
    c.edit(e);
    EXPECT_EQ(V().ListAddEntry(E(), u"R:\\e.lst", c.structVersion, &e), c.rc) << c.what;
    ASSERT_EQ(V().ListDelete(E(), u"R:\\e.lst"), 0u);
  }

  // Layout 0 carries no digest or variables, layouts 0 and 1 no set descriptor; a folder without
  // its trailing backslash gets one.
  folder_ = u"C:\\Data";
  // The record is built after folder_ lost its backslash, so its folder length is now 8.
  for (uint32_t version : {0u, 1u}) {
    SCOPED_TRACE(version);
    BuEngCatalogEntryRecord e = Entry(u"f.txt");
    ASSERT_EQ(V().ListAddEntry(E(), u"R:\\e.lst", version, &e), 0u);
    ASSERT_EQ(V().ListClose(E(), u"R:\\e.lst"), 0u);
    const std::string bytes = tmp_.read("e.lst");
    // The backslash the engine adds sits between "C:\Data" and the name.
    const std::string full = Utf16Le(u"C:\\Data\\f.txt");
    // Layout 0 writes no variable bytes.
    const size_t vars = version == 0 ? 0 : 6;
    ASSERT_EQ(bytes.size(), 10 + full.size() + 16 + vars + 74);
    EXPECT_EQ(bytes.substr(10, full.size()), full);
    // Layout 0 still writes the 16 digest bytes, but as zeros.
    EXPECT_EQ(static_cast<uint8_t>(bytes[10 + full.size()]), version == 0 ? 0 : 0xAA);
    // The last 8 bytes are the set descriptor, written as zero for layouts 0 and 1.
    EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string(8, '\0'));
  }
}

TEST_F(ListFileAbi, ExistingListsAndDeletes) {
  ASSERT_EQ(V().ListAddText(E(), u"R:\\a.lst", u"C:\\a"), 0u);
  ASSERT_EQ(V().ListClose(E(), u"R:\\a.lst"), 0u);
  // A text add does not start on an existing list; an entry add replaces it.
  EXPECT_EQ(V().ListAddText(E(), u"R:\\a.lst", u"C:\\b"), 0x2000089Du);
  // A path without a drive is refused as an invalid argument.
  EXPECT_EQ(V().ListAddText(E(), u"R:\\a.lst", u"b"), BUENG_E_INVALID_ARGUMENT);
  // Deleting another list after a was closed leaves a alone; so does a never-written one.
  EXPECT_EQ(V().ListDelete(E(), u"R:\\b.lst"), 0u);
  EXPECT_TRUE(Exists("a.lst"));
  const BuEngCatalogEntryRecord e = Entry(u"x");
  ASSERT_EQ(V().ListAddEntry(E(), u"R:\\a.lst", 2, &e), 0u);
  ASSERT_EQ(V().ListClose(E(), u"R:\\a.lst"), 0u);
  // The replaced file now begins with the entry record, so offset 10 holds 'C', the first unit of
  // its full path.
  EXPECT_EQ(tmp_.read("a.lst").substr(10, 2), std::string("C\0", 2));
  // "C:\Data\x" is 9 units, so the size is 10 + 18 + 16 + 6 + 74 = 124 bytes.
  EXPECT_EQ(tmp_.read("a.lst").size(), 10u + 2 * 9 + 16 + 6 + 74);
  EXPECT_EQ(V().ListDelete(E(), u"R:\\a.lst"), 0u);
  // The closed list's file is gone after the delete.
  EXPECT_FALSE(Exists("a.lst"));
}

}  // namespace
