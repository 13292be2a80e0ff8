/*
 * Tests the file-backed system hives. The user hive lives under BUENG_HOME, or under
 * XDG_CONFIG_HOME/bueng when that is unset, and the machine hive at BUENG_MACHINE_REGISTRY. Both
 * are text files with bracketed key sections and values typed "dword:" or "hex:". The fixture
 * saves both variables, points them into a temporary folder, and afterwards restores them or
 * unsets them when they were unset. The tests cover which hive is chosen, credential reads that
 * fall back to zeros, file modes and write round trips.
 */
#include "settings/SystemRegistry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "settings/RegistryKeys.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

// Points both hives into a temporary folder for one test.
class SystemRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Save("BUENG_HOME", savedHome_);
    Save("BUENG_MACHINE_REGISTRY", savedMachine_);
    setenv("BUENG_HOME", (dir_ / "home").c_str(), 1);
    setenv("BUENG_MACHINE_REGISTRY", (dir_ / "etc/registry.ini").c_str(), 1);
  }
  void TearDown() override {
    Restore("BUENG_HOME", savedHome_);
    Restore("BUENG_MACHINE_REGISTRY", savedMachine_);
  }
  // Leaves the optional empty when the variable is unset, so Restore knows to unset it.
  static void Save(const char* name, std::optional<std::string>& saved) {
    if (const char* v = std::getenv(name)) saved = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& saved) {
    if (saved)
      setenv(name, saved->c_str(), 1);
    else
      unsetenv(name);
  }

  test::TempDir dir_;
  std::optional<std::string> savedHome_, savedMachine_;
};

// Section header lines used to build hive files by hand.
constexpr char kRoot[] = "[Software\\Corvalen\\Varnex\\CurrentVersion]\n";
constexpr char kPersistent[] = "[Software\\Corvalen\\Varnex\\CurrentVersion\\Persistent]\n";

TEST_F(SystemRegistryTest, HivePathsFollowTheEnvironment) {
  EXPECT_EQ(SystemHiveFile(SystemHive::kUser), dir_ / "home/registry.ini");
  EXPECT_EQ(SystemHiveFile(SystemHive::kMachine), dir_ / "etc/registry.ini");
  // Without BUENG_HOME, the user hive path is built from XDG_CONFIG_HOME plus
  // "bueng/registry.ini".
  unsetenv("BUENG_HOME");
  setenv("XDG_CONFIG_HOME", (dir_ / "xdg/").c_str(), 1);
  EXPECT_EQ(SystemHiveFile(SystemHive::kUser), dir_ / "xdg/bueng/registry.ini");
  unsetenv("XDG_CONFIG_HOME");
}

// The user hive is chosen only when its root key holds UseUserRegKey as a dword equal to 1,
// matched without regard to case and with leading zeros allowed. dword:2, an untyped 1 and hex
// bytes all fall back to the machine hive.
TEST_F(SystemRegistryTest, RootChoice) {
  const struct {
    const char* userFile;  // null: no user hive file
    SystemHive expected;
  } cases[] = {
      {nullptr, SystemHive::kMachine},
      {"[Other]\nUseUserRegKey=dword:1\n", SystemHive::kMachine},  // no root key
      {"[Software\\Corvalen\\Varnex\\CurrentVersion]\n", SystemHive::kMachine},
      {"[software\\corvalen\\varnex\\currentversion]\nuseuserregkey=dword:00000001\n",
       SystemHive::kUser},
      {"[Software\\Corvalen\\Varnex\\CurrentVersion]\nUseUserRegKey=dword:2\n",
       SystemHive::kMachine},
      {"[Software\\Corvalen\\Varnex\\CurrentVersion]\nUseUserRegKey=1\n", SystemHive::kMachine},
      {"[Software\\Corvalen\\Varnex\\CurrentVersion]\nUseUserRegKey=hex:01,00,00,00\n",
       SystemHive::kMachine},
      // A subkey alone makes the root key exist, but then "UseUserRegKey" is missing.
      {"[Software\\Corvalen\\Varnex\\CurrentVersion\\Persistent]\nMachineId=dword:5\n",
       SystemHive::kMachine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userFile ? c.userFile : "(none)");
    // Each case starts with no user hive file.
    std::remove((dir_ / "home/registry.ini").c_str());
    if (c.userFile) dir_.write("home/registry.ini", c.userFile);
    EXPECT_EQ(ChooseSystemHive(), c.expected);
  }
}

TEST_F(SystemRegistryTest, CredentialsComeFromTheChosenHive) {
  dir_.write("etc/registry.ini", std::string(kPersistent) +
                                     "MachineId=dword:0000007B\n"
                                     "AccessToken=hex:00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,"
                                     "ee,ff\n");
  uint32_t id = 0;
  uint8_t token[16];
  // No user file exists, so the machine hive is read: dword 7B is 123.
  ReadSystemCredentials(&id, token);
  EXPECT_EQ(id, 123u);
  EXPECT_EQ(token[0], 0x00);
  EXPECT_EQ(token[10], 0xAA);
  EXPECT_EQ(token[15], 0xFF);

  dir_.write("home/registry.ini", std::string(kRoot) + "UseUserRegKey=dword:1\n" + kPersistent +
                                      "MachineId=dword:2\nAccessToken=hex:01,02\n");
  // The user hive is now chosen. Its two-byte token is copied and the remaining 14 bytes are
  // zero-filled.
  ReadSystemCredentials(&id, token);
  EXPECT_EQ(id, 2u);
  const uint8_t shortToken[16] = {1, 2};
  EXPECT_EQ(0, std::memcmp(token, shortToken, 16));
}

// The cases are untyped values, nine hex digits for a dword, a one-digit byte, non-hex text, a ';'
// separator, a hex machine id and a 17-byte token. Each yields id 0 and an all-zero token.
TEST_F(SystemRegistryTest, UnreadableValuesGiveZeros) {
  const char* bad[] = {
      "MachineId=7\nAccessToken=00112233445566778899aabbccddeeff\n",  // untyped
      "MachineId=dword:123456789\nAccessToken=hex:0,11\n",            // too long, short byte
      "MachineId=dword:xyz\nAccessToken=hex:00;11\n",                 // not hexadecimal
      "MachineId=hex:01\nAccessToken=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10\n",
  };
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    dir_.write("etc/registry.ini", std::string(kPersistent) + body);
    uint32_t id = 99;
    uint8_t token[16];
    // Pre-filled with 0x5A so a token left untouched by the read cannot pass as zeros.
    std::memset(token, 0x5A, sizeof token);
    ReadSystemCredentials(&id, token);
    EXPECT_EQ(id, 0u);
    const uint8_t zeros[16] = {};
    EXPECT_EQ(0, std::memcmp(token, zeros, 16));
  }
}

// A registry file holds credentials: it is 0600 from its very first write, whatever the umask,
// and a wider mode of an existing one is narrowed by the next write.
TEST_F(SystemRegistryTest, RegistryFilesAreOwnerOnlyFromTheFirstWrite) {
  // With umask 0, the 0600 seen below comes from the writer itself. The old mask is restored at
  // the end.
  const mode_t mask = ::umask(0);
  struct stat st {};
  ASSERT_EQ(SystemRegWriteDword(SystemHive::kUser, regkey::kPersistent, regkey::kMachineId, 7), 0u);
  ASSERT_EQ(::stat((dir_ / "home/registry.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(SystemRegWriteDword(SystemHive::kMachine, regkey::kPersistent, regkey::kMachineId, 7),
            0u);
  ASSERT_EQ(::stat((dir_ / "etc/registry.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::chmod((dir_ / "etc/registry.ini").c_str(), 0644);
  ASSERT_EQ(SystemRegWriteDword(SystemHive::kMachine, regkey::kPersistent, regkey::kMachineId, 8),
            0u);
  ASSERT_EQ(::stat((dir_ / "etc/registry.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(mask);
}

TEST_F(SystemRegistryTest, WritesRoundTripIntoOwnerOnlyFiles) {
  const uint8_t token[16] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_EQ(SystemRegWriteDword(SystemHive::kUser, regkey::kRoot, regkey::kUseUserRegKey, 1), 0u);
  ASSERT_EQ(
      SystemRegWriteDword(SystemHive::kUser, regkey::kPersistent, regkey::kMachineId, 0xABCDEF01),
      0u);
  ASSERT_EQ(
      SystemRegWriteBinary(SystemHive::kUser, regkey::kPersistent, regkey::kAccessToken, token, 16),
      0u);
  // Quotes and surrounding spaces survive the round trip. A string that reads like a typed dword
  // is refused with 87 instead of 0.
  ASSERT_EQ(SystemRegWriteString(SystemHive::kUser, regkey::kPersistent, regkey::kVendorId,
                                 u" \"quoted\" "),
            0u);
  EXPECT_EQ(
      SystemRegWriteString(SystemHive::kUser, regkey::kPersistent, regkey::kVendorId, u"dword:1"),
      87u);

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "home/registry.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The hive's folder is created owner-only too.
  ASSERT_EQ(::stat((dir_ / "home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(ChooseSystemHive(), SystemHive::kUser);
  uint32_t id = 0;
  uint8_t read[16];
  ReadSystemCredentials(&id, read);
  EXPECT_EQ(id, 0xABCDEF01u);
  EXPECT_EQ(0, std::memcmp(read, token, 16));
  std::u16string vendor;
  EXPECT_TRUE(
      SystemRegReadString(SystemHive::kUser, regkey::kPersistent, regkey::kVendorId, vendor));
  EXPECT_EQ(vendor, u" \"quoted\" ");

  // After the token is deleted, reading credentials gives an all-zero token.
  ASSERT_EQ(SystemRegDelete(SystemHive::kUser, regkey::kPersistent, regkey::kAccessToken), 0u);
  ReadSystemCredentials(&id, read);
  const uint8_t zeros[16] = {};
  EXPECT_EQ(0, std::memcmp(read, zeros, 16));
}

}  // namespace
}  // namespace bueng
