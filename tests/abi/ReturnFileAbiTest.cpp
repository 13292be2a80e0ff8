// The return-file operations (slots 70 and 71) as a host sees them: a return file made as a server
// makes one, processed through the C header, and the restored files' bytes read back from the disk.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "abi/HostLibrary.h"
#include "archive/BlockCodec.h"
#include "base/CallContext.h"
#include "bueng/bueng.h"
#include "support/ReturnFileItems.h"
#include "support/TempDir.h"

namespace {

using bueng::hosttest::Lib;
using bueng::testing::ReturnFileBuilder;
using bueng::testing::ReturnFileItem;
using Bytes = std::vector<uint8_t>;

constexpr bueng::ArchiveKey kKey = {1, 2, 3, 4, 5, 6, 7, 8};

Bytes Data(size_t n, uint32_t salt) {
  return bueng::testing::ItemBytes(n, salt);
}

class ReturnFileAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().engine, nullptr) << dlerror();
    ASSERT_EQ(Lib().setDriveRoot(u"R", tmp_.path().c_str()), 0u);
  }
  void TearDown() override {
    (void)V().SetReturnFileOption(E(), 0);
    Lib().setDriveRoot(u"R", nullptr);
  }
  const BuEngInterfaceVtbl& V() { return *Lib().engine->vtbl; }
  BuEngInterface* E() { return Lib().engine; }

  // A file of the return file stored as `path`, enciphered under kKey when `keyed`.
  ReturnFileItem Item(const std::string& path, const Bytes& data, bool keyed) {
    bueng::BlockEncoder encoder;
    bueng::CallContext ctx;
    EXPECT_EQ(encoder.Init(ctx, keyed ? &kKey : nullptr), 0u);
    ReturnFileItem item;
    EXPECT_EQ(bueng::testing::MakeReturnFileItem(ctx, encoder, path, path, data, item), 0u);
    return item;
  }
  // Writes the return file below the temporary folder; its engine path.
  const char16_t* Write(const std::vector<ReturnFileItem>& files) {
    ReturnFileBuilder rb;
    rb.keys = {kKey};
    rb.files = files;
    const Bytes built = rb.Build();
    tmp_.write("job.RTN", std::string(built.begin(), built.end()));
    return u"R:\\job.RTN";
  }
  uint32_t Process(const char16_t* destination) {
    return V().ProcessReturnFile(E(), u"R:\\job.RTN", account_.get(), destination);
  }
  std::string Read(const std::string& name) { return tmp_.read(name); }
  static std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

  bueng::test::TempDir tmp_;
  std::unique_ptr<BuEngAccountRecord> account_ = std::make_unique<BuEngAccountRecord>();
};

TEST_F(ReturnFileAbi, FilesComeBackBelowTheDestinationOrAtTheirOwnPaths) {
  const Bytes a = Data(5000, 0), b = Data(4096 + 17, 1), c = Data(300, 2);
  struct Case {
    const char16_t* destination;
    std::string prefix;  // where the stored "R:\orig\..." files land, below the folder
  };
  const Case cases[] = {
      {u"R:\\out", "out/Drive_R/orig/"},
      {u"", "orig/"},
  };
  for (const Case& c0 : cases) {
    SCOPED_TRACE(c0.prefix);
    std::filesystem::remove_all(tmp_ / "out");
    std::filesystem::remove_all(tmp_ / "orig");
    Write({Item("R:\\orig\\a.txt", a, true), Item("R:\\orig\\sub\\b.bin", b, false),
           Item("R:\\orig\\empty", {}, false), Item("R:\\orig\\c.txt", c, true)});
    ASSERT_EQ(Process(c0.destination), 0u);
    EXPECT_EQ(Read(c0.prefix + "a.txt"), Str(a));
    EXPECT_EQ(Read(c0.prefix + "sub/b.bin"), Str(b));
    EXPECT_EQ(Read(c0.prefix + "empty"), "");
    EXPECT_EQ(Read(c0.prefix + "c.txt"), Str(c));
  }
}

// Without a progress object nobody is asked: an existing file is kept unless the return file
// allows replacing it.
TEST_F(ReturnFileAbi, ExistingFilesAreReplacedOnlyWhenTheReturnFileAllowsIt) {
  const Bytes fresh = Data(3000, 3);
  tmp_.write("out/Drive_C/Data/keep.txt", "old");
  tmp_.write("out/Drive_C/Data/ask.txt", "old");
  tmp_.write("out/Drive_C/Data/replace.txt", "old");
  ReturnFileItem keep = Item("C:\\Data\\keep.txt", fresh, true);
  ReturnFileItem ask = Item("C:\\Data\\ask.txt", fresh, true);
  ask.flags |= bueng::retfmt::kFlagAskToReplace;
  ReturnFileItem replace = Item("C:\\Data\\replace.txt", fresh, true);
  replace.flags |= bueng::retfmt::kFlagMayReplace;
  Write({keep, ask, replace});
  ASSERT_EQ(Process(u"R:\\out"), 0u);
  EXPECT_EQ(Read("out/Drive_C/Data/keep.txt"), "old");
  EXPECT_EQ(Read("out/Drive_C/Data/ask.txt"), "old");
  EXPECT_EQ(Read("out/Drive_C/Data/replace.txt"), Str(fresh));
}

// A destination of 260 units or more is shortened to the destination folder and the file's name
// unless the return-file option allows long destinations.
TEST_F(ReturnFileAbi, TheOptionDecidesAboutLongDestinations) {
  const Bytes data = Data(2500, 4);
  // "R:\" + folder + "\" + name stays below 260 units; with "\Drive_C\Data" it does not.
  const std::string folder(180, 'f');
  const std::string name = std::string(66, 'n') + ".txt";
  const std::u16string destination = u"R:\\" + std::u16string(folder.begin(), folder.end());
  const std::string inTree = folder + "/Drive_C/Data/" + name;
  const std::string flat = folder + "/" + name;
  for (const uint32_t option : {0u, 1u}) {
    SCOPED_TRACE(option);
    std::filesystem::remove_all(tmp_ / folder);
    Write({Item("C:\\Data\\" + name, data, true)});
    ASSERT_EQ(V().SetReturnFileOption(E(), option), 0u);
    ASSERT_EQ(Process(destination.c_str()), 0u);
    EXPECT_EQ(std::filesystem::exists(tmp_ / inTree), option != 0);
    EXPECT_EQ(std::filesystem::exists(tmp_ / flat), option == 0);
    EXPECT_EQ(Read(option ? inTree : flat), Str(data));
  }
}

}  // namespace
