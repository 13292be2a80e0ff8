// Local backups and catalog fetches (slots 14, 46, 58) as a host sees them, through a host
// handler: failures that name no engine code, and a drive backed up through the handler.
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

// This is the code both sessions are expected to return when the handler fails with a code outside
// the engine's own.
constexpr uint32_t kMediaFailed = 0x20002AF8;

// A host handler that does nothing and answers `result` with out code 0 from BeginBackup and
// BeginRead.
struct FailingHandler {
  // base is the first member, so the engine's BuEngLocalMediaHandler pointer can be cast back to
  // the FailingHandler that holds it.
  BuEngLocalMediaHandler base;
  // Both Begin and BeginRead return this value, and tests may change it between calls.
  uint32_t result = 0;

  static FailingHandler* Self(BuEngLocalMediaHandler* h) {
    return reinterpret_cast<FailingHandler*>(h);
  }
  static uint32_t Begin(BuEngLocalMediaHandler* h, const char16_t*, const char16_t*,
                        const char16_t*, uint32_t* out, const char16_t*, uint64_t) {
    *out = 0;
    return Self(h)->result;
  }
  static uint32_t BeginRead(BuEngLocalMediaHandler* h, const char16_t*, const char16_t*,
                            const char16_t*, uint32_t* out, const char16_t*) {
    *out = 0;
    return Self(h)->result;
  }
  // The table is filled by position, so the functions must follow the order of the table's fields.
  static constexpr BuEngLocalMediaHandlerVtbl kVtbl = {Begin,
                                                       NopMedia::End,
                                                       BeginRead,
                                                       NopMedia::EndRead,
                                                       NopMedia::Prepare,
                                                       NopMedia::BackUp,
                                                       NopMedia::Restore,
                                                       NopMedia::Remove,
                                                       NopMedia::Verify,
                                                       NopMedia::Capacity};
  // Every instance points at the one static table.
  FailingHandler() { base.vtbl = &kVtbl; }
};

class LocalBackupAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().engine, nullptr) << dlerror();
    // S holds the source, M the medium and B the base directory.
    ASSERT_EQ(Lib().setDriveRoot(u"S", source_.path().c_str()), 0u);
    ASSERT_EQ(Lib().setDriveRoot(u"M", media_.path().c_str()), 0u);
    ASSERT_EQ(Lib().setDriveRoot(u"B", base_.path().c_str()), 0u);
    base_.mkdir("base");
    ASSERT_EQ(V().SetBaseDirectory(E(), u"B:\\base"), 0u);
    source_.write("a.txt", "alpha");
    source_.write("d/b.txt", "bravo");
    const char16_t set[] = u"Main";
    // Copying std::end(set) includes the terminator of "Main".
    std::copy(std::begin(set), std::end(set), account_->setName);
  }
  void TearDown() override {
    (void)V().SetLocalMediaHandler(E(), nullptr);
    for (const char16_t* d : {u"S", u"M", u"B"}) Lib().setDriveRoot(d, nullptr);
  }
  const BuEngInterfaceVtbl& V() { return *Lib().engine->vtbl; }
  BuEngInterface* E() { return Lib().engine; }
  uint32_t BackUpDrive(uint32_t& count) {
    return V().RunBackupDrives(E(), u"S", nullptr, u"M:\\", u"M:\\", account_.get(), 0, nullptr,
                               &count);
  }

  bueng::test::TempDir source_, media_, base_;
  std::unique_ptr<BuEngAccountRecord> account_ = std::make_unique<BuEngAccountRecord>();
};

TEST_F(LocalBackupAbi, TheServerMarkerKeepsItsAnswer) {
  uint32_t count = 0;
  // A medium path starting with three backslashes gets 0x20000078, before any source or medium is
  // used.
  EXPECT_EQ(V().RunBackupDrives(E(), u"S", nullptr, u"\\\\\\Varnex", u"M:\\", account_.get(), 0,
                                nullptr, &count),
            0x20000078u);
}

TEST_F(LocalBackupAbi, HostFailuresWithoutACodeAreMediumFailures) {
  FailingHandler handler;
  // This handler failure code is not one of the engine's codes, so the test expects it to be
  // turned into kMediaFailed.
  handler.result = 0x80004005;
  ASSERT_EQ(V().SetLocalMediaHandler(E(), &handler.base), 0u);
  uint32_t count = 9;
  EXPECT_EQ(BackUpDrive(count), kMediaFailed);
  // The count given as 9 is reset to 0 when the session fails.
  EXPECT_EQ(count, 0u);
  uint32_t fetched = 9;
  EXPECT_EQ(V().RunFetchSession(E(), u"M:\\", u"M:\\", account_.get(), nullptr, &fetched, nullptr),
            kMediaFailed);
  EXPECT_EQ(fetched, 0u);

  // Once the handler succeeds, the session does too.
  handler.result = 0;
  ASSERT_EQ(BackUpDrive(count), 0u);
  // Both files written in SetUp are counted.
  EXPECT_EQ(count, 2u);
}

TEST_F(LocalBackupAbi, ARestoreFromTheMediumBringsTheBytesBack) {
  uint32_t count = 0;
  ASSERT_EQ(BackUpDrive(count), 0u);
  bueng::test::TempDir target;
  ASSERT_EQ(Lib().setDriveRoot(u"T", target.path().c_str()), 0u);
  // The restored tree goes under T:\out, and the drive letter becomes a Drive_S folder.
  EXPECT_EQ(V().RestoreAllAsOf(E(), ~uint64_t{0}, u"M:\\", u"M:\\", account_.get(), 1, u"T:\\out",
                               0, 0, nullptr),
            0u);
  EXPECT_EQ(target.read("out/Drive_S/a.txt"), "alpha");
  EXPECT_EQ(target.read("out/Drive_S/d/b.txt"), "bravo");
  // T is unmapped before the target folder is removed at the end of the scope.
  Lib().setDriveRoot(u"T", nullptr);
}

// BuEngVerifyCatalog checks a catalog file as the engine does before it trusts one: the medium's
// catalog copy is sound after a backup; damage anywhere, a file that is no catalog and a missing
// file are each refused.
TEST_F(LocalBackupAbi, VerifyCatalogChecksTheSealAndTheHeader) {
  // BuEngVerifyCatalog is a separate export, not a vtable slot, so it is looked up with dlsym.
  const auto verify =
      reinterpret_cast<BuEngVerifyCatalogFn>(dlsym(Lib().handle, "BuEngVerifyCatalog"));
  ASSERT_NE(verify, nullptr);
  // A null path gets the same code as the malformed credential in the account tests.
  EXPECT_EQ(verify(nullptr), 0x20000069u);
  uint32_t count = 0;
  ASSERT_EQ(BackUpDrive(count), 0u);
  EXPECT_EQ(verify(u"M:\\backup.vdb"), 0u);
  const std::string good = media_.read("backup.vdb");
  std::string flipped = good;
  // A single bit is flipped a third of the way into the file.
  flipped[flipped.size() / 3] ^= 0x01;
  for (const std::string& bad :
       {flipped, good.substr(0, good.size() - 1), std::string("not a catalog at all")}) {
    media_.write("backup.vdb", bad);
    // Streaming the size identifies which bad version was accepted.
    EXPECT_NE(verify(u"M:\\backup.vdb"), 0u) << bad.size();
  }
  // The missing-file case comes last, once the copy is removed.
  fs::remove(media_.path() + "/backup.vdb");
  EXPECT_NE(verify(u"M:\\backup.vdb"), 0u);
}

}  // namespace

namespace {

TEST_F(LocalBackupAbi, TheHostsCatalogBlobTravelsWithTheBackup) {
  char blobBytes[] = "host blob";
  BuEngCatalogBlob32 in{};
  // sizeof counts the terminator, so the blob is 10 bytes.
  in.size = sizeof blobBytes;
  in.maxSize = sizeof blobBytes;
  in.data = blobBytes;
  uint32_t count = 0;
  ASSERT_EQ(
      V().RunBackupDrives32(E(), u"S", &in, u"M:\\", u"M:\\", account_.get(), 0, nullptr, &count),
      0u);
  // The zeroed 64-byte buffer lets EXPECT_STREQ read the returned text.
  char out[64] = {};
  BuEngCatalogBlob32 back{};
  back.maxSize = sizeof out;
  back.data = out;
  // The blob is read back for set "Main", the set the backup used.
  ASSERT_EQ(V().GetCatalogBlob32(E(), u"M:\\", u"M:\\", u"Main", &back), 0u);
  // The blob comes back with the same 10 bytes that were sent.
  EXPECT_EQ(back.size, sizeof blobBytes);
  EXPECT_STREQ(out, "host blob");
}

}  // namespace
