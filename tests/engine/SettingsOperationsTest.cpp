// The interface operations that store settings, driven through the operation table.
#include <gtest/gtest.h>

#include <string>

#include "base/EngineCodes.h"
#include "engine/BuEng.h"
#include "platform/VolumeMap.h"
#include "settings/BuSettings.h"
#include "settings/LastJobProfile.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

class SettingsOperationsTest : public ::testing::Test {
 protected:
  // Each test starts from an empty emulated registry, settings state and profile path, and maps
  // drive K to the temporary folder so that K: paths resolve on the host.
  void SetUp() override {
    RegClearAll();
    ResetSettingsState();
    ResetProfilePath();
    ASSERT_EQ(platform::SetDriveRoot(u"K", dir_.path().c_str()), 0u);
  }
  void TearDown() override {
    (void)platform::SetDriveRoot(u"K", nullptr);
    RegClearAll();
    ResetSettingsState();
    ResetProfilePath();
  }
  // v_ is bound through e_, so e_ must stay declared before it, because members are initialized in
  // declaration order.
  BuEngInterface* e_ = engine::Interface();
  const BuEngInterfaceVtbl& v_ = *e_->vtbl;
  test::TempDir dir_;
};

TEST_F(SettingsOperationsTest, StoreTheirValues) {
  std::u16string text;
  // The base directory comes back with a trailing backslash added, and it is stored under both the
  // root key and the engine group.
  ASSERT_EQ(v_.SetBaseDirectory(e_, u"K:\\base"), 0u);
  ASSERT_TRUE(RegGetString(regkey::kRoot, regkey::kBaseDirectory, text));
  EXPECT_EQ(text, u"K:\\base\\");
  ASSERT_TRUE(RegGetString(regkey::kEngineGroup, regkey::kDataDirectory, text));
  EXPECT_EQ(text, u"K:\\base\\");

  // The archive folder must already exist; once made, the same form is accepted and stored with a
  // trailing backslash.
  EXPECT_EQ(v_.SetArchiveDirectory(e_, u"K:\\missing"), code::kPathNotFound);
  dir_.mkdir("arc");
  ASSERT_EQ(v_.SetArchiveDirectory(e_, u"K:\\arc"), 0u);
  EXPECT_EQ(ArchiveDirectory(), u"K:\\arc\\");

  EXPECT_EQ(v_.SetRedirectorPort(e_, 8443), 0u);
  ASSERT_EQ(v_.SetRedirectorName(e_, u"redir.example.org"), 0u);
  uint32_t port = 0;
  EXPECT_TRUE(RegReadDword(regkey::kConnection, regkey::kRedirPort, &port));
  EXPECT_EQ(port, 8443u);
  ASSERT_TRUE(RegGetString(regkey::kConnection, regkey::kRedirName, text));
  EXPECT_EQ(text, u"redir.example.org");

  // The stored value is in KB: 0x100000 bytes is 1,048,576, and 1,048,576 / 1024 = 1024.
  ASSERT_EQ(v_.SetMaximumArchiveSize(e_, 1, 0x100000), 0u);
  uint32_t kb = 0;
  EXPECT_TRUE(RegReadDword(regkey::kPersistentEngineGroup, regkey::kMaximumArchiveSize, &kb));
  EXPECT_EQ(kb, 1024u);

  ASSERT_EQ(v_.SetProfilePath(e_, 1, u"K:\\job.lbu"), 0u);
  uint32_t isSet = 0;
  char16_t path[260];
  EXPECT_EQ(v_.GetProfilePath(e_, &isSet, path), 0u);
  EXPECT_EQ(isSet, 1u);
  EXPECT_EQ(std::u16string(path), u"K:\\job.lbu");
  // Null output pointers are accepted and still return 0.
  EXPECT_EQ(v_.GetProfilePath(e_, nullptr, nullptr), 0u);
  // Flag 0 with a null path clears the profile, so isSet reads back 0.
  ASSERT_EQ(v_.SetProfilePath(e_, 0, nullptr), 0u);
  EXPECT_EQ(v_.GetProfilePath(e_, &isSet, path), 0u);
  EXPECT_EQ(isSet, 0u);
}

}  // namespace
}  // namespace bueng
