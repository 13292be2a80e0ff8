/*
 * Tests settings loading and the host setters against the registry emulation. Drive S maps to a
 * temporary folder that holds the session log, and the log clock is fixed so log lines come out
 * the same on every run. SetUp clears the registry, settings state and profile path before it maps
 * the drive and creates the log. TearDown closes the log before it unmaps the drive and clears
 * state. The Dword and String helpers return a sentinel or "<missing>" when a read fails, which
 * lets a test assert that a value was never written.
 */
#include "settings/BuSettings.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "platform/VolumeMap.h"
#include "settings/LastJobProfile.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

using namespace regkey;

// Installed as the log clock in SetUp so every log line carries the same timestamp.
LogTime FixedTime() {
  return LogTime{2012, 3, 7, 14, 5, 9};
}

// The sentinel is returned whenever the read fails, including for a missing value or one of
// another type.
uint32_t Dword(const char16_t* key, const char16_t* name) {
  uint32_t v = 0xDEADBEEF;
  return RegReadDword(key, name, &v) ? v : 0xDEADBEEF;
}
std::u16string String(const char16_t* key, const char16_t* name) {
  std::u16string s;
  return RegGetString(key, name, s) ? s : u"<missing>";
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegClearAll();
    ResetSettingsState();
    ResetProfilePath();
    ASSERT_EQ(platform::SetDriveRoot(u"S", dir_.path().c_str()), 0u);
    SetLogClock(FixedTime);
    CallContext ctx;
    ASSERT_EQ(CreateSessionLog(ctx, u"S:\\Varnex.SLG", true), 0u);
  }
  void TearDown() override {
    CallContext ctx;
    CloseSessionLog(ctx);
    SetLogClock(nullptr);
    (void)platform::SetDriveRoot(u"S", nullptr);
    RegClearAll();
    ResetSettingsState();
    ResetProfilePath();
  }
  // Writes a machine id and a 16-byte access token, which is enough for LoadSettings to treat the
  // machine as registered (see RegistrationIsChecked).
  void Register() {
    RegWriteDword(kPersistent, kMachineId, 4711);
    const uint8_t token[16] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 9};
    RegWriteBinary(kPersistent, kAccessToken, token, 16);
  }
  // Flushes first so the file holds every line written so far.
  std::string SessionLog() {
    CallContext ctx;
    FlushSessionLog(ctx);
    return dir_.read("Varnex.SLG");
  }

  test::TempDir dir_;
};

TEST_F(SettingsTest, LoadWritesDefaultsAndReadsTheRest) {
  Register();
  CallContext ctx;
  ASSERT_EQ(SetBaseDirectory(ctx, u"S:\\base"), 0u);
  // With the data directory removed, the load must derive it from the base folder, which gives
  // "S:\\base\\Database\\".
  RegDeleteValue(kEngineGroup, kDataDirectory);
  ASSERT_EQ(LoadSettings(ctx), 0u);
  const SessionSettings& s = CurrentSettings();
  EXPECT_EQ(s.productVersion, u"2.01.0294");
  EXPECT_EQ(s.machineId, 4711u);
  // The token halves are XORed. Bytes 0–6 are equal, giving 0, and byte 7 is 8 ^ 9 = 1.
  const uint8_t key[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(0, std::memcmp(s.clientKey, key, 8));
  EXPECT_EQ(String(kEngineGroup, kDataDirectory), u"S:\\base\\Database\\");
  // Defaults written back.
  EXPECT_EQ(Dword(kPersistentEngineGroup, kMaximumArchiveSize), 10240u);
  EXPECT_EQ(Dword(kPersistentEngineGroup, kFileSplitArchiveSize), 9180u);
  EXPECT_EQ(Dword(kPersistentEngineGroup, kMinimumFreeSpace), 102400u);
  EXPECT_EQ(Dword(kPersistentEngineGroup, kTransmitUserLog), 0u);
  EXPECT_EQ(Dword(kPersistentEngineGroup, kRemoveSystemLogs), 1u);
  EXPECT_EQ(Dword(kPersistentEngineGroup, kRemoveTemporaryFiles), 1u);
  EXPECT_EQ(Dword(kPersistentEngineGroup, kNoScheduleJobsOnBattery), 1u);
  EXPECT_EQ(Dword(kPersistentEngineGroup, kLowBatteryPercentage), 15u);
  // Read without writing.
  EXPECT_EQ(s.dbCount, 350u);
  EXPECT_EQ(s.nonRootHiddenFiles, 1u);
  EXPECT_EQ(Dword(kEngineGroup, kDBCount), 0xDEADBEEFu);
  EXPECT_EQ(Dword(kPersistentEngineGroup, kNonRootHiddenFiles), 0xDEADBEEFu);

  const std::string log = SessionLog();
  EXPECT_NE(log.find("Product Version = 2.01.0294\r\n"), std::string::npos);
  EXPECT_NE(log.find("MachineID = 4711\r\n"), std::string::npos);
  EXPECT_NE(log.find("Registry Processed\r\n"), std::string::npos);
}

// When the split size is absent or larger than the maximum, it is replaced by a value derived from
// the maximum and written back: 10240 gives 9180, 20000 gives 18000, 150 gives 90. A smaller
// explicit value such as 5000 is kept.
TEST_F(SettingsTest, ArchiveSplitSizeFollowsTheMaximum) {
  Register();
  const struct {
    uint32_t maximum;
    uint32_t split;  // 0: absent
    uint32_t expected;
  } cases[] = {
      {10240, 0, 9180}, {20000, 0, 18000}, {10240, 5000, 5000}, {10240, 10241, 9180}, {150, 0, 90}};
  for (const auto& c : cases) {
    RegWriteDword(kPersistentEngineGroup, kMaximumArchiveSize, c.maximum);
    if (c.split)
      RegWriteDword(kPersistentEngineGroup, kFileSplitArchiveSize, c.split);
    else
      RegDeleteValue(kPersistentEngineGroup, kFileSplitArchiveSize);
    CallContext ctx;
    ASSERT_EQ(LoadSettings(ctx), 0u);
    EXPECT_EQ(Dword(kPersistentEngineGroup, kFileSplitArchiveSize), c.expected);
    EXPECT_EQ(CurrentSettings().fileSplitArchiveSizeKb, c.expected);
  }
}

// Each case starts from an empty registry. A machine id with a 16-byte token passes. Without a
// machine id, only a nonzero token type passes (2 passes; 0 or absent fails). A missing token, or
// one of 15 or 17 bytes, fails. The code is both returned and left in the context.
TEST_F(SettingsTest, RegistrationIsChecked) {
  const uint8_t token16[16] = {9};
  const uint8_t token15[15] = {9};
  const uint8_t token17[17] = {9};
  const struct {
    bool machineId;
    int tokenType;  // -1: absent
    const uint8_t* token;
    uint32_t tokenSize;
    uint32_t expected;
  } cases[] = {
      {true, -1, token16, 16, 0},
      {false, -1, token16, 16, code::kNotRegistered},
      {false, 0, token16, 16, code::kNotRegistered},
      {false, 2, token16, 16, 0},
      {true, -1, nullptr, 0, code::kNotRegistered},
      {true, -1, token15, 15, code::kNotRegistered},
      {true, -1, token17, 17, code::kNotRegistered},
  };
  for (const auto& c : cases) {
    RegClearAll();
    if (c.machineId) RegWriteDword(kPersistent, kMachineId, 5);
    if (c.tokenType >= 0) RegWriteDword(kPersistent, kTokenType, c.tokenType);
    if (c.token) RegWriteBinary(kPersistent, kAccessToken, c.token, c.tokenSize);
    CallContext ctx;
    EXPECT_EQ(LoadSettings(ctx), c.expected);
    EXPECT_EQ(ctx.GetCode(), c.expected);
  }
  // "Registry Processed" is logged after a failure too.
  const std::string log = SessionLog();
  // Counts every occurrence of the line, one per LoadSettings call, giving seven for the seven
  // cases.
  size_t count = 0;
  for (size_t at = 0; (at = log.find("Registry Processed", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, std::size(cases));
}

TEST_F(SettingsTest, OneShotValues) {
  Register();
  // Both values apply to a single load only. The temporary version is deleted once read, and a
  // purge flag of 1 is reset, so the second load returns to the built-in version and 0.
  RegWriteString(kRoot, kTempProductVersion, u"9.99.9999");
  RegWriteDword(kPersistentEngineGroup, kPurgeDeletedEntries, 1);
  CallContext ctx;
  ASSERT_EQ(LoadSettings(ctx), 0u);
  EXPECT_EQ(CurrentSettings().productVersion, u"9.99.9999");
  EXPECT_EQ(CurrentSettings().purgeDeletedEntries, 1u);
  EXPECT_EQ(String(kRoot, kTempProductVersion), u"<missing>");
  ASSERT_EQ(LoadSettings(ctx), 0u);
  EXPECT_EQ(CurrentSettings().productVersion, u"2.01.0294");
  EXPECT_EQ(CurrentSettings().purgeDeletedEntries, 0u);
  EXPECT_NE(SessionLog().find("Temporary Product Version = 9.99.9999\r\n"), std::string::npos);

  // A value other than 1 stays; a version that does not fit 66 bytes is not used.
  RegWriteDword(kPersistentEngineGroup, kPurgeDeletedEntries, 2);
  // 33 units plus terminator make 68 bytes, more than 66, so the built-in version is used instead.
  RegWriteString(kRoot, kTempProductVersion, std::u16string(33, u'9').c_str());
  ASSERT_EQ(LoadSettings(ctx), 0u);
  EXPECT_EQ(CurrentSettings().productVersion, u"2.01.0294");
  EXPECT_EQ(Dword(kPersistentEngineGroup, kPurgeDeletedEntries), 2u);
}

TEST_F(SettingsTest, BaseAndDataFolders) {
  CallContext ctx;
  // A missing base directory and an empty one both fail with the same code.
  EXPECT_EQ(LoadBaseDirectory(ctx), code::kNoBaseDirectory);
  RegWriteString(kRoot, kBaseDirectory, u"");
  EXPECT_EQ(LoadBaseDirectory(ctx), code::kNoBaseDirectory);

  // A trailing backslash is added, and the data directory gets the same path. A path that already
  // ends in a backslash is stored unchanged.
  ASSERT_EQ(SetBaseDirectory(ctx, u"D:\\data"), 0u);
  EXPECT_EQ(String(kRoot, kBaseDirectory), u"D:\\data\\");
  EXPECT_EQ(String(kEngineGroup, kDataDirectory), u"D:\\data\\");
  EXPECT_EQ(BaseFolder(), u"D:\\data\\");
  ASSERT_EQ(SetBaseDirectory(ctx, u"D:\\other\\"), 0u);
  EXPECT_EQ(String(kRoot, kBaseDirectory), u"D:\\other\\");

  RegWriteString(kRoot, kBaseDirectory, u"E:\\x");
  ASSERT_EQ(LoadBaseDirectory(ctx), 0u);
  EXPECT_EQ(BaseFolder(), u"E:\\x\\");

  const struct {
    const char16_t* location;
    const char16_t* expected;
  } cases[] = {{u"srv:1/a", u"E:\\x\\SRV_1_A\\"},
               {u"\\\\\\varnex", u"E:\\x\\"},
               {u"F:\\Backups\\", u"E:\\x\\F__BACKUPS_\\"},
               {u"größe", u"E:\\x\\GRÖßE\\"}};
  for (const auto& c : cases) {
    ASSERT_EQ(DeriveDataDirectory(ctx, u"", c.location), 0u);
    EXPECT_EQ(DataDirectory(), c.expected);
  }

  const std::u16string tooLong(259, u'a');
  EXPECT_EQ(SetBaseDirectory(ctx, tooLong.c_str()), code::kInvalidArgument);  // no room for "\"
  EXPECT_EQ(SetBaseDirectory(ctx, nullptr), code::kInvalidArgument);
  EXPECT_EQ(DeriveDataDirectory(ctx, u"", tooLong.c_str()), code::kInvalidArgument);
}

TEST_F(SettingsTest, DefaultsStep) {
  // On empty state this writes connection type 2, the default redirector name, port 443, and
  // "c:\\vnx\\" as both base and data directory.
  ApplyConnectionDefaults(u"Set");
  EXPECT_EQ(Dword(kConnection, kConnectionType), 2u);
  EXPECT_EQ(String(kConnection, kRedirName), kDefaultRedirName);
  EXPECT_EQ(Dword(kConnection, kRedirPort), 443u);
  EXPECT_EQ(Dword(kPersistentEngineGroup, kRemoveTemporaryFiles), 1u);
  EXPECT_EQ(String(kRoot, kBaseDirectory), u"c:\\vnx\\");
  EXPECT_EQ(String(kEngineGroup, kDataDirectory), u"c:\\vnx\\");

  // Values the host stored are kept.
  RegWriteDword(kConnection, kConnectionType, 1);
  CallContext ctx;
  (void)SetRedirectorName(ctx, u"redir.example.org");
  SetRedirectorPort(8443);
  (void)SetBaseDirectory(ctx, u"S:\\base");
  dir_.write("base/Varnex.LBU", "[LastSet]\r\nLastFullChunk=17\r\n");
  // Returns LastFullChunk from the set's section of Varnex.LBU in the base folder and keeps it in
  // the settings; a set without a section gives -1.
  EXPECT_EQ(ApplyConnectionDefaults(u"Set"), 17);
  EXPECT_EQ(CurrentSettings().lastFullChunk, 17);
  EXPECT_EQ(ApplyConnectionDefaults(u"Other"), -1);
  // Connection type is forced back to 2, while the redirector name, port and base directory that
  // the host stored are kept.
  EXPECT_EQ(Dword(kConnection, kConnectionType), 2u);
  EXPECT_EQ(String(kConnection, kRedirName), u"redir.example.org");
  EXPECT_EQ(Dword(kConnection, kRedirPort), 8443u);
  EXPECT_EQ(String(kRoot, kBaseDirectory), u"S:\\base\\");
}

TEST_F(SettingsTest, HostSetters) {
  CallContext ctx;
  const struct {
    uint32_t size;
    uint32_t expected;
  } sizes[] = {{0x7FFFF, code::kInvalidArgument},
               {0x80000000, code::kInvalidArgument},
               {0x80000, 0},
               {0x7FFFFFFF, 0}};
  for (const auto& c : sizes) EXPECT_EQ(SetMaximumArchiveSize(ctx, 1, c.size), c.expected);
  EXPECT_EQ(Dword(kPersistentEngineGroup, kMaximumArchiveSize), 0x7FFFFFFFu / 1024);
  ASSERT_EQ(SetMaximumArchiveSize(ctx, 1, 0x80000), 0u);
  EXPECT_EQ(Dword(kPersistentEngineGroup, kMaximumArchiveSize), 512u);
  EXPECT_FALSE(ArchiveSizeDefaultRequested());
  // A first argument of 0 stores nothing and only raises the request flag.
  // RestoreDefaultArchiveSize then writes 10240 and clears the flag.
  ASSERT_EQ(SetMaximumArchiveSize(ctx, 0, 0x100000), 0u);
  EXPECT_EQ(Dword(kPersistentEngineGroup, kMaximumArchiveSize), 512u);  // nothing stored now
  EXPECT_TRUE(ArchiveSizeDefaultRequested());
  RestoreDefaultArchiveSize();
  EXPECT_EQ(Dword(kPersistentEngineGroup, kMaximumArchiveSize), 10240u);
  EXPECT_FALSE(ArchiveSizeDefaultRequested());

  dir_.mkdir("arc");
  dir_.write("file", "x");
  // A missing path and a regular file both fail and leave the archive directory empty. An existing
  // directory is stored with a trailing backslash.
  EXPECT_EQ(SetArchiveDirectory(ctx, u"S:\\missing"), code::kPathNotFound);
  EXPECT_EQ(SetArchiveDirectory(ctx, u"S:\\file"), code::kPathNotFound);
  EXPECT_EQ(ArchiveDirectory(), u"");
  ASSERT_EQ(SetArchiveDirectory(ctx, u"S:\\arc"), 0u);
  EXPECT_EQ(ArchiveDirectory(), u"S:\\arc\\");

  SetRedirectorPort(444);
  EXPECT_EQ(Dword(kConnection, kRedirPort), 444u);
  EXPECT_EQ(SetRedirectorName(ctx, nullptr), code::kInvalidArgument);
}

}  // namespace
}  // namespace bueng
