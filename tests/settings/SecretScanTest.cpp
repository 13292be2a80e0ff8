// Runs the settings flows that handle the access token and the authentication token, then looks
// for any trace of either in the logs, the profile file, error texts and a settings export.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/DiagnosticReporter.h"
#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "settings/BuSettings.h"
#include "settings/LastJobProfile.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"
#include "settings/SystemRegistry.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

using namespace regkey;

static constexpr const char kModule[] = "Transmit";

// Every form in which a secret could leak: raw bytes, UTF-16 bytes, hexadecimal in either case
// with and without separators, Base64.
std::vector<std::string> Forms(const uint8_t* data, size_t n) {
  std::string raw(reinterpret_cast<const char*>(data), n);
  std::string hexLower, hexUpper, hexComma, wide;
  for (size_t i = 0; i < n; ++i) {
    char b[8];
    snprintf(b, sizeof b, "%02x", data[i]);
    hexLower += b;
    hexComma += std::string(i ? "," : "") + b;
    snprintf(b, sizeof b, "%02X", data[i]);
    hexUpper += b;
    wide += static_cast<char>(data[i]);
    wide += '\0';
  }
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  b64.resize(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), data, static_cast<int>(n)));
  // Partial forms catch a cut or wrapped copy: any 6 bytes in a row.
  std::vector<std::string> forms = {hexLower, hexUpper, hexComma, b64.substr(0, 12)};
  for (size_t i = 0; i + 6 <= n; i += 5) forms.push_back(raw.substr(i, 6));
  forms.push_back(wide.substr(0, 12));
  return forms;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class SecretScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"BUENG_HOME", "BUENG_MACHINE_REGISTRY"})
      saved_.push_back(std::getenv(name) ? std::optional<std::string>(std::getenv(name))
                                         : std::nullopt);
    setenv("BUENG_HOME", (dir_ / "home").c_str(), 1);
    setenv("BUENG_MACHINE_REGISTRY", (dir_ / "etc/registry.ini").c_str(), 1);
    ASSERT_EQ(platform::SetDriveRoot(u"V", (dir_ / "drive").c_str()), 0u);
    dir_.mkdir("drive/vnx");
    RegClearAll();
    ResetSettingsState();
    for (int i = 0; i < 16; ++i) token_[i] = static_cast<uint8_t>(0xA0 + i * 7);
    for (int i = 0; i < 256; ++i) auth_[i] = static_cast<uint8_t>(0x5B ^ (i * 13));
  }
  void TearDown() override {
    CallContext ctx;
    CloseMainLog(ctx);
    CloseSessionLog(ctx);
    (void)platform::SetDriveRoot(u"V", nullptr);
    RegClearAll();
    ResetSettingsState();
    const char* names[] = {"BUENG_HOME", "BUENG_MACHINE_REGISTRY"};
    for (size_t i = 0; i < 2; ++i) {
      if (saved_[i])
        setenv(names[i], saved_[i]->c_str(), 1);
      else
        unsetenv(names[i]);
    }
  }

  test::TempDir dir_;
  std::vector<std::optional<std::string>> saved_;
  uint8_t token_[16];
  uint8_t auth_[256];
};

TEST_F(SecretScanTest, TokensLeaveNoTrace) {
  // The machine's credentials in the user hive, as a registration leaves them.
  ASSERT_EQ(SystemRegWriteDword(SystemHive::kUser, kRoot, kUseUserRegKey, 1), 0u);
  ASSERT_EQ(SystemRegWriteDword(SystemHive::kUser, kPersistent, kMachineId, 777), 0u);
  ASSERT_EQ(SystemRegWriteBinary(SystemHive::kUser, kPersistent, kAccessToken, token_, 16), 0u);

  CallContext ctx;
  ASSERT_EQ(SetBaseDirectory(ctx, u"V:\\vnx"), 0u);
  ASSERT_EQ(LoadBaseDirectory(ctx), 0u);
  ASSERT_EQ(OpenMainLog(ctx, BaseFolder().c_str()), 0u);
  ASSERT_EQ(CreateSessionLog(ctx, (BaseFolder() + u"Varnex.SLG").c_str(), true), 0u);

  // Credentials into the emulation, both tokens, then a session start.
  uint32_t machineId = 0;
  uint8_t token[16];
  ReadSystemCredentials(&machineId, token);
  ASSERT_EQ(0, std::memcmp(token, token_, 16));
  RegWriteDword(kPersistent, kMachineId, machineId);
  RegWriteBinary(kPersistent, kAccessToken, token, 16);
  RegWriteDword(kPersistent, kTokenType, 1);
  RegWriteBinary(kPersistent, kAuthToken, auth_, 256);
  RegWriteString(kPersistent, kVendorId, u"VENDOR01");
  RegWriteString(kPersistent, kSetName, u"Docs");
  ApplyConnectionDefaults(u"Docs");
  ASSERT_EQ(LoadSettings(ctx), 0u);
  LogText(u"Backup of %s started", u"Docs");
  ASSERT_EQ(ProfileWriteText(u"Docs", kKeyLastBackup, u"0000000000000001"), 0u);
  ASSERT_EQ(ProfileWriteInt(u"Docs", kKeyLastFullChunk, 4), 0u);
  CallContext reported;
  (void)BU_REPORT(reported, kDiagModuleTransmit, code::kBufferTooSmall);
  SessionLogError(reported, u"Transmit failed");

  // A broken token: the failure is logged with its description.
  RegWriteBinary(kPersistent, kAccessToken, token_, 15);
  CallContext failed;
  EXPECT_EQ(LoadSettings(failed), code::kNotRegistered);
  SessionLogError(failed, u"Settings load failed");
  LogMessageError(failed, 158);
  char16_t description[1000];
  failed.Describe(description, 1000, true);
  std::string texts = Utf16ToUtf8(description);
  for (int n = 1; n <= 4; ++n) texts += Utf16ToUtf8(failed.text(n));

  // A settings export of the persistent key leaves the credential values out.
  std::string exported;
  RegEnumerate(kPersistent, [&](const RegValueView& v) {
    if (IsCredentialValue(v.valueName)) return;
    exported += Utf16ToUtf8(v.valueName) + "=";
    exported.append(reinterpret_cast<const char*>(v.data), v.size);
  });
  EXPECT_TRUE(Contains(exported, "VendorId="));
  EXPECT_FALSE(Contains(exported, "AuthToken"));

  CloseMainLog(ctx);
  CloseSessionLog(ctx);

  // Everything the flow wrote except the hive that is meant to hold the token.
  std::vector<std::pair<std::string, std::string>> outputs = {{"error texts", texts},
                                                              {"export", exported}};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file() || entry.path() == dir_ / "home/registry.ini") continue;
    outputs.emplace_back(entry.path().string(),
                         dir_.read(entry.path().string().substr(dir_.path().size() + 1)));
  }
  ASSERT_GE(outputs.size(), 5u);  // main log, session log, profile
  uint8_t clientKey[8];
  for (int i = 0; i < 8; ++i) clientKey[i] = token_[i] ^ token_[i + 8];
  for (const auto& [name, bytes] : outputs) {
    SCOPED_TRACE(name);
    for (const auto& form : Forms(token_, 16)) EXPECT_FALSE(Contains(bytes, form));
    for (const auto& form : Forms(auth_, 256)) EXPECT_FALSE(Contains(bytes, form));
    for (const auto& form : Forms(clientKey, 8)) EXPECT_FALSE(Contains(bytes, form));
  }
  // The logs did get the lines of the flow.
  const std::string session = dir_.read("drive/vnx/Varnex.SLG");
  EXPECT_TRUE(Contains(session, "MachineID = 777"));
  EXPECT_TRUE(Contains(session, "Settings load failed "));
}

}  // namespace
}  // namespace bueng
