// Catalog changes and purges of a local set as a host sees them: a new catalog with the host's
// blob (slot 73) leaves the medium alone; a purge (slots 31, 33) deletes from the medium, and a
// host handler that fails a deletion without naming a code fails the purge as a medium failure.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "abi/HostLibrary.h"
#include "abi/NopMediaHandler.h"
#include "bueng/bueng.h"
#include "support/TempDir.h"

namespace {

using bueng::hosttest::Lib;
using bueng::hosttest::NopMedia;
namespace fs = std::filesystem;

// A host handler that copies nothing and fails every deletion with out code 0.
struct RefusingHandler {
  // base must stay the first member. The engine is handed &base, and Remove casts that pointer
  // back to the whole RefusingHandler, which only works while base sits at the object's start.
  BuEngLocalMediaHandler base;
  // This counts the calls to Remove, and the test reads it after a purge.
  int removals = 0;

  static uint32_t BackUp(BuEngLocalMediaHandler*, const char16_t*, const char16_t*, const char16_t*,
                         BuEngMediaFileRecord*, uint32_t* out, uint32_t) {
    *out = 0;
    return 0;
  }
  static uint32_t Remove(BuEngLocalMediaHandler* h, const char16_t*, const char16_t*,
                         const char16_t*, uint32_t* out) {
    ++reinterpret_cast<RefusingHandler*>(h)->removals;
    *out = 0;
    // This fails the deletion with a nonzero result but out code 0. The test below expects the
    // purge to turn this into 0x20002AF8.
    return 0x80004005;
  }
  // The entries follow the slot order of BuEngLocalMediaHandlerVtbl. Only the BackUp and Remove
  // slots are replaced; the rest come from NopMedia. Being static constexpr, the table outlives
  // every handler that points at it.
  static constexpr BuEngLocalMediaHandlerVtbl kVtbl = {NopMedia::Begin,     NopMedia::End,
                                                       NopMedia::BeginRead, NopMedia::EndRead,
                                                       NopMedia::Prepare,   BackUp,
                                                       NopMedia::Restore,   Remove,
                                                       NopMedia::Verify,    NopMedia::Capacity};
  RefusingHandler() { base.vtbl = &kVtbl; }
};

class PurgeAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().engine, nullptr) << dlerror();
    // The letters S, M and B are mapped to three temporary folders, and TearDown unmaps them. All
    // paths in the tests go through these letters.
    ASSERT_EQ(Lib().setDriveRoot(u"S", source_.path().c_str()), 0u);
    ASSERT_EQ(Lib().setDriveRoot(u"M", media_.path().c_str()), 0u);
    ASSERT_EQ(Lib().setDriveRoot(u"B", base_.path().c_str()), 0u);
    // The folder is created before SetBaseDirectory names B:\base.
    base_.mkdir("base");
    ASSERT_EQ(V().SetBaseDirectory(E(), u"B:\\base"), 0u);
    source_.write("a.txt", "alpha");
    source_.write("d/b.txt", "bravo");
    const char16_t set[] = u"Main";
    // std::end of the literal array includes the terminating zero, so setName ends up
    // zero-terminated.
    std::copy(std::begin(set), std::end(set), account_->setName);
    uint32_t count = 0;
    // With no host handler, the first backup writes to the medium itself. The test later finds
    // Drive_S/a.txt below media_.
    ASSERT_EQ(V().SetLocalMediaHandler(E(), nullptr), 0u);
    ASSERT_EQ(V().RunBackupDrives(E(), u"S", nullptr, u"M:\\", u"M:\\", account_.get(), 0, nullptr,
                                  &count),
              0u);
    // The two files are a.txt and d/b.txt from drive S.
    ASSERT_EQ(count, 2u);
  }
  void TearDown() override {
    (void)V().SetLocalMediaHandler(E(), nullptr);
    for (const char16_t* d : {u"S", u"M", u"B"}) Lib().setDriveRoot(d, nullptr);
  }
  const BuEngInterfaceVtbl& V() { return *Lib().engine->vtbl; }
  BuEngInterface* E() { return Lib().engine; }

  bueng::test::TempDir source_, media_, base_;
  std::unique_ptr<BuEngAccountRecord> account_ = std::make_unique<BuEngAccountRecord>();
};

TEST_F(PurgeAbi, ANewBlobAndPurgesOfTheMedium) {
  // sizeof counts the terminating zero, so size and maxSize are 8. The blob read back then ends in
  // a zero, which EXPECT_STREQ needs.
  char blobBytes[] = "changed";
  BuEngCatalogBlob32 in{};
  in.size = sizeof blobBytes;
  in.maxSize = sizeof blobBytes;
  in.data = blobBytes;
  char16_t catalogPath[BUENG_MAX_PATH] = {};
  ASSERT_EQ(V().ModifyCatalogVariables32(E(), u"M:\\", u"M:\\", u"Main", &in, catalogPath), 0u);
  EXPECT_NE(catalogPath[0], 0);
  char out[32] = {};
  BuEngCatalogBlob32 back{};
  // maxSize bounds how much of the stored blob GetCatalogBlob32 may write into out.
  back.maxSize = sizeof out;
  back.data = out;
  ASSERT_EQ(V().GetCatalogBlob32(E(), u"M:\\", u"M:\\", u"Main", &back), 0u);
  EXPECT_STREQ(out, "changed");
  // Changing the catalog left the copied file on the medium.
  EXPECT_TRUE(fs::exists(media_ / "Drive_S/a.txt"));
  EXPECT_EQ(V().ModifyCatalogVariables32(E(), u"\\\\\\Varnex", u"M:\\", u"Main", &in, catalogPath),
            0x20000069u);

  RefusingHandler refusing;
  ASSERT_EQ(V().SetLocalMediaHandler(E(), &refusing.base), 0u);
  // Remove runs exactly once, and the purge then fails with the code the engine gives to a
  // handler's failed deletion.
  EXPECT_EQ(V().PurgeEntryNumber(E(), 0, u"M:\\", u"M:\\", account_.get(), nullptr), 0x20002AF8u);
  EXPECT_EQ(refusing.removals, 1);

  // The handler is dropped again so that PurgeVersions deletes from the medium through the engine.
  // Afterwards both a.txt and the folder d are gone.
  ASSERT_EQ(V().SetLocalMediaHandler(E(), nullptr), 0u);
  ASSERT_EQ(V().PurgeVersions(E(), u"M:\\", u"M:\\", 2, account_.get(), nullptr), 0u);
  EXPECT_FALSE(fs::exists(media_ / "Drive_S/a.txt"));
  EXPECT_FALSE(fs::exists(media_ / "Drive_S/d"));
}

TEST_F(PurgeAbi, EntriesOfAListFileJoinTheSet) {
  // The host writes one entry record into a list file and adds it to the set (slot 51).
  BuEngCatalogEntryRecord entry{};
  const char16_t name[] = u"added.txt";
  std::copy(std::begin(name), std::end(name), entry.name);
  char16_t folder[] = u"S:\\d\\";
  entry.folderPath = folder;
  // u"S:\\d\\" has 5 units plus the zero, so capacity and length are both 6; the length here
  // includes the zero.
  entry.folderPathCapacity = static_cast<uint16_t>(std::size(folder));
  entry.folderPathLength = entry.folderPathCapacity;
  entry.attributes = 0x20;
  entry.size = 11;
  entry.digestReserved = 1;
  entry.md5[0] = 0xAB;
  const std::u16string list = u"B:\\base\\entries.lst";
  ASSERT_EQ(V().ListAddEntry(E(), list.c_str(), 1, &entry), 0u);
  // The list is closed before ModifyCatalogFromList reads it.
  ASSERT_EQ(V().ListClose(E(), list.c_str()), 0u);
  char16_t catalogPath[BUENG_MAX_PATH] = {};
  ASSERT_EQ(V().ModifyCatalogFromList(E(), 1, list.c_str(), u"M:\\", u"M:\\", u"Main", catalogPath),
            0u);
  const char16_t* paths[] = {u"S:\\d\\added.txt", u"S:\\d\\b.txt"};
  BuEngCatalogEntryRecord found[2] = {};
  uint64_t keys[2] = {};
  // The lookup covers the entry added from the list and one from the first backup. found and keys
  // are filled in the order of paths.
  ASSERT_EQ(
      V().FindEntriesByPath(E(), paths, 2, u"M:\\", u"M:\\", u"Main", 2, found, keys, nullptr), 0u);
  EXPECT_EQ(std::u16string(found[0].name), u"added.txt");
  EXPECT_EQ(found[0].size, 11u);
  EXPECT_EQ(std::u16string(found[1].name), u"b.txt");

  // A list of plain paths holds no entries to add.
  const std::u16string paths2 = u"B:\\base\\paths.lst";
  ASSERT_EQ(V().ListAddText(E(), paths2.c_str(), u"S:\\a.txt"), 0u);
  ASSERT_EQ(V().ListClose(E(), paths2.c_str()), 0u);
  // A list holding only text paths has no entry records, so the change is refused with 0x20000069.
  EXPECT_EQ(
      V().ModifyCatalogFromList(E(), 1, paths2.c_str(), u"M:\\", u"M:\\", u"Main", catalogPath),
      0x20000069u);
}

}  // namespace
