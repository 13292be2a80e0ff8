/*
 * Tests the profile that keeps, for each backup set, last-job keys such as LastBackup and the
 * chunk counters in an INI file on an emulated drive. Each test starts from an empty emulated
 * registry and no profile-path override, maps drive J to a fresh temporary folder and sets J:\base
 * as the base directory. TearDown undoes the mapping and clears the registry, the override and the
 * settings state, so no test sees another's data. Results are checked on the bytes of the file,
 * read straight from the temporary folder.
 */
#include "settings/LastJobProfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/EngineCodes.h"
#include "platform/VolumeMap.h"
#include "settings/BuSettings.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

class LastJobProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegClearAll();
    ResetProfilePath();
    // Paths on J: resolve inside dir_, so dir_.read("base/...") sees exactly what the profile code
    // wrote under J:\base.
    ASSERT_EQ(platform::SetDriveRoot(u"J", dir_.path().c_str()), 0u);
    CallContext ctx;
    ASSERT_EQ(SetBaseDirectory(ctx, u"J:\\base"), 0u);
    // After this call the profile path is J:\base\Varnex.LBU, as the first check of PathChoice
    // shows.
    ASSERT_EQ(DeriveDataDirectory(ctx, u"", u"\\\\\\Varnex"), 0u);
  }
  void TearDown() override {
    (void)platform::SetDriveRoot(u"J", nullptr);
    RegClearAll();
    ResetProfilePath();
    ResetSettingsState();
  }
  test::TempDir dir_;
};

TEST_F(LastJobProfileTest, PathChoice) {
  EXPECT_EQ(ProfileFilePath(nullptr), u"J:\\base\\Varnex.LBU");
  // A data directory without a trailing backslash gets one before the file name.
  RegWriteString(regkey::kEngineGroup, regkey::kDataDirectory, u"J:\\nobackslash");
  EXPECT_EQ(ProfileFilePath(nullptr), u"J:\\nobackslash\\Varnex.LBU");
  // An empty value, and below a deleted one, both fall back to a path at the root of the current
  // drive.
  RegWriteString(regkey::kEngineGroup, regkey::kDataDirectory, u"");
  EXPECT_EQ(ProfileFilePath(nullptr), u"\\Varnex.LBU");  // the root of the current drive
  RegDeleteValue(regkey::kEngineGroup, regkey::kDataDirectory);
  EXPECT_EQ(ProfileFilePath(nullptr), u"\\Varnex.LBU");

  CallContext ctx;
  // Flag 1 turns the override on: a null argument now yields the override, while an explicit path
  // given to ProfileFilePath still wins over it.
  ASSERT_EQ(SetProfilePath(ctx, 1, u"J:\\custom\\job.ini"), 0u);
  EXPECT_EQ(ProfileFilePath(nullptr), u"J:\\custom\\job.ini");
  EXPECT_EQ(ProfileFilePath(u"J:\\given.ini"), u"J:\\given.ini");
  uint32_t flag = 0;
  char16_t buf[260];
  GetProfilePath(&flag, buf);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(std::u16string(buf), u"J:\\custom\\job.ini");
  // Both out pointers may be null.
  GetProfilePath(nullptr, nullptr);

  EXPECT_EQ(SetProfilePath(ctx, 1, u""), code::kInvalidArgument);
  EXPECT_EQ(SetProfilePath(ctx, 1, nullptr), code::kInvalidArgument);
  // 260 characters are refused while 259 pass, so the path and its terminator fit a 260-unit
  // buffer such as buf.
  EXPECT_EQ(SetProfilePath(ctx, 1, std::u16string(260, u'a').c_str()), code::kInvalidArgument);
  ASSERT_EQ(SetProfilePath(ctx, 1, std::u16string(259, u'a').c_str()), 0u);
  // Flag 0 with null clears the override; GetProfilePath then reports flag 0 and an empty string.
  ASSERT_EQ(SetProfilePath(ctx, 0, nullptr), 0u);
  GetProfilePath(&flag, buf);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(buf[0], 0);
}

TEST_F(LastJobProfileTest, KeysOfASet) {
  // The data folder does not exist yet: it is created before the file is used.
  ASSERT_EQ(ProfileWriteText(u"My Set", kKeyLastBackup, u"00000000000000AB"), 0u);
  ASSERT_EQ(ProfileWriteInt(u"My Set", kKeyLastFullChunk, 3), 0u);
  ASSERT_EQ(ProfileWriteInt(u"My Set", kKeyTotalFullChunk, 12), 0u);
  ASSERT_EQ(ProfileWriteText(u"Other", kKeyLastBackup, u"X"), 0u);
  // Sections are named "Last" plus the set name, lines end in CRLF, keys stay in the order written
  // and each new section follows a blank line.
  EXPECT_EQ(
      dir_.read("base/Varnex.LBU"),
      "[LastMy Set]\r\nLastBackup=00000000000000AB\r\nLastFullChunk=3\r\nTotalFullChunk=12\r\n"
      "\r\n[LastOther]\r\nLastBackup=X\r\n");

  char16_t buf[260];
  // Set names match without regard to case.
  EXPECT_TRUE(ProfileReadText(u"my set", kKeyLastBackup, buf, 260));
  EXPECT_EQ(std::u16string(buf), u"00000000000000AB");
  EXPECT_EQ(ProfileReadInt(u"My Set", kKeyLastFullChunk, -1), 3);
  EXPECT_EQ(ProfileReadInt(u"Missing", kKeyLastFullChunk, -1), -1);
  EXPECT_FALSE(ProfileReadText(u"Missing", kKeyLastBackup, buf, 260));
  // A failed read still leaves an empty string in the buffer.
  EXPECT_EQ(buf[0], 0);

  // Clearing writes an empty value only over two characters or more.
  ASSERT_EQ(ProfileClearKey(u"Other", kKeyLastBackup), 0u);
  // The one-character value X is left as it was, so it is still found.
  EXPECT_TRUE(ProfileReadText(u"Other", kKeyLastBackup, buf, 260));
  ASSERT_EQ(ProfileClearKey(u"My Set", kKeyLastBackup), 0u);
  // The 16-character value was emptied, and an empty value reads as absent.
  EXPECT_FALSE(ProfileReadText(u"My Set", kKeyLastBackup, buf, 260));
  EXPECT_EQ(ProfileReadInt(u"My Set", kKeyTotalFullChunk, -1), 12);

  ASSERT_EQ(ProfileClearSet(u"My Set"), 0u);
  EXPECT_EQ(ProfileReadInt(u"My Set", kKeyTotalFullChunk, -1), -1);
  // Removing the set drops its header, its keys and the blank line that separated it from the next
  // section.
  EXPECT_EQ(dir_.read("base/Varnex.LBU"), "[LastOther]\r\nLastBackup=X\r\n");

  // A set name that would break the file apart is refused.
  EXPECT_EQ(ProfileWriteText(u"x]\r\n[LastOther", kKeyLastBackup, u"Y"), 87u);
  EXPECT_TRUE(ProfileReadText(u"Other", kKeyLastBackup, buf, 260));
  EXPECT_EQ(std::u16string(buf), u"X");
}

// The user made the profile read-only: writes and clears answer access denied and change nothing.
TEST_F(LastJobProfileTest, ReadOnlyProfileIsNotReplaced) {
  ASSERT_EQ(ProfileWriteText(u"Set", kKeyLastBackup, u"00000000000000AB"), 0u);
  const std::string before = dir_.read("base/Varnex.LBU");
  ::chmod((dir_ / "base/Varnex.LBU").c_str(), 0444);
  EXPECT_EQ(ProfileWriteText(u"Set", kKeyLastBackup, u"00000000000000CD"), 5u);
  EXPECT_EQ(ProfileWriteInt(u"Set", kKeyLastFullChunk, 3), 5u);
  EXPECT_EQ(ProfileClearKey(u"Set", kKeyLastBackup), 5u);
  EXPECT_EQ(ProfileClearSet(u"Set"), 5u);
  EXPECT_EQ(dir_.read("base/Varnex.LBU"), before);
}

TEST_F(LastJobProfileTest, SectionIsCutTo259Characters) {
  const std::u16string longName(300, u'n');
  // Worked example: "Last" plus the 300-character name is cut to 259 characters, which keeps only
  // the first 255 characters of the name.
  EXPECT_EQ(ProfileSection(longName.c_str()).size(), 259u);
  ASSERT_EQ(ProfileWriteInt(longName.c_str(), kKeyLastFullChunk, 5), 0u);
  // It shares those 255 characters, so its four z's fall past the cut and it names the same
  // section.
  const std::u16string sameCut = longName.substr(0, 255) + u"zzzz";
  EXPECT_EQ(ProfileReadInt(sameCut.c_str(), kKeyLastFullChunk, -1), 5);
  // A null set name gives the bare prefix.
  EXPECT_EQ(ProfileSection(nullptr), u"Last");
}

TEST_F(LastJobProfileTest, ExplicitPathAndServerEmulationSection) {
  // An empty set name also gives [Last]; with an explicit path the data directory is not used, and
  // the missing emu folder is created for the write.
  ASSERT_EQ(ProfileWriteText(u"", kKeyLastBackup, u"AA", u"J:\\emu\\server.lbu"), 0u);
  EXPECT_EQ(dir_.read("emu/server.lbu"), "[Last]\r\nLastBackup=AA\r\n");
  char16_t buf[8];
  // A buffer of 8 units is enough for the two characters and the terminator.
  EXPECT_TRUE(ProfileReadText(u"", kKeyLastBackup, buf, 8, u"J:\\emu\\server.lbu"));
}

}  // namespace
}  // namespace bueng
