// Credentials from the host's account and the settings export.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive/AccountFormat.h"
#include "archive/SaveKey.h"
#include "base/ByteCodec.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "platform/WinError.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"
#include "settings/SystemRegistry.h"
#include "support/MappedDrive.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

using namespace regkey;

// Returns the raw bytes of the AccessToken value under the persistent key.
std::string Token() {
  std::string t;
  RegGetBinary(kPersistent, kAccessToken, t);
  return t;
}
// A missing value fails the test and returns 0.
uint32_t Dword(const char16_t* name) {
  uint32_t v = 0;
  EXPECT_TRUE(RegReadDword(kPersistent, name, &v)) << "missing value";
  return v;
}
// Lower-case hex, two digits per byte, matching the hex strings in the test cases.
std::string Hex(const std::string& bytes) {
  std::string s;
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

// Clears the emulated registry, and points BUENG_HOME and BUENG_MACHINE_REGISTRY into a temporary
// directory. TearDown puts back the earlier BUENG_HOME, or removes it if there was none.
class SaveKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegClearAll();
    if (const char* v = std::getenv("BUENG_HOME")) savedHome_ = v;
    setenv("BUENG_HOME", (dir_ / "home").c_str(), 1);
    setenv("BUENG_MACHINE_REGISTRY", (dir_ / "etc.ini").c_str(), 1);
  }
  void TearDown() override {
    RegClearAll();
    if (savedHome_)
      setenv("BUENG_HOME", savedHome_->c_str(), 1);
    else
      unsetenv("BUENG_HOME");
    unsetenv("BUENG_MACHINE_REGISTRY");
  }
  test::TempDir dir_;
  std::optional<std::string> savedHome_;
};

TEST_F(SaveKeyTest, TokensFromEachKindOfCredential) {
  const std::string token16 = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    const char16_t* accountId;
    const char16_t* credential;
    uint32_t tokenType;
    std::string token;  // hexadecimal
    uint32_t machineId;
  } cases[] = {
      {"hex credential", u"4711", u"00112233445566778899AABBCCDDEEFF", 0, token16, 4711},
      {"short hex fills leading bytes", u"12", u"abcd", 0, "abcd" + std::string(28, '0'), 12},
      {"keyring", u"99", u"x<keyring><a/><key>ABEiM0RVZneImaq7zN3u/w</key>", 5, token16, 0},
      {"keyring with padding", u"", u"<keyring><key>ABEiM0RVZneImaq7zN3u/w==</key>", 5, token16, 0},
      {"largest account number", u"4294967295", u"01", 0, "01" + std::string(30, '0'), 0xFFFFFFFFu},
      {"empty account: no account needed", u"", u"ff", 0, "ff" + std::string(30, '0'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegClearAll();
    AccountCredentials a;
    a.accountId = c.accountId;
    a.credential = c.credential;
    a.tokenType = c.tokenType;
    a.setName = u"Set A";
    a.vendorId = u"VENDOR1234";
    // Auth token bytes 0 to 255 let byte 7 show what was kept: 7 for a nonzero token type, 0 for
    // type 0.
    for (int i = 0; i < 256; ++i) a.authToken[i] = static_cast<uint8_t>(i);
    CallContext ctx;
    ASSERT_EQ(StoreCredentials(ctx, a), 0u);
    EXPECT_EQ(Hex(Token()), c.token);
    EXPECT_EQ(Dword(kMachineId), c.machineId);
    EXPECT_EQ(Dword(kTokenType), c.tokenType);
    std::u16string vendor, set;
    RegGetString(kPersistent, kVendorId, vendor);
    RegGetString(kPersistent, kSetName, set);
    // A vendor id is stored only for a nonzero token type, cut to its first eight characters:
    // "VENDOR1234" becomes "VENDOR12".
    EXPECT_EQ(vendor, c.tokenType ? u"VENDOR12" : u"");
    EXPECT_EQ(set, u"Set A");
    std::string auth;
    RegGetBinary(kPersistent, kAuthToken, auth);
    ASSERT_EQ(auth.size(), 256u);
    EXPECT_EQ(static_cast<uint8_t>(auth[7]), c.tokenType ? 7 : 0);
  }
}

// The derived token: MD5 of the account identifier and the program's salt, upper-cased. A known
// answer, so that the salt is never changed by accident (sets keyed with it would be lost).
TEST_F(SaveKeyTest, DerivedTokenKnownAnswer) {
  AccountCredentials a;
  a.accountId = u"123456";
  CallContext ctx;
  ASSERT_EQ(StoreCredentials(ctx, a), 0u);
  // Ten bytes: the six digits of the account id followed by the four characters of the salt.
  const Md5Digest want = Md5Of("123456K7RV", 10);
  EXPECT_EQ(Token(), std::string(want.begin(), want.end()));
  EXPECT_EQ(std::string(acct::kDerivedTokenSalt), "K7RV");
}

// A credential of three backslashes followed by REG makes StoreCredentials copy the machine id and
// access token from the machine hive. The account id is then left unparsed, so a non-numeric id is
// no error. The token type is stored as 0 even though 3 was passed.
TEST_F(SaveKeyTest, RegistryMarkerWritesBackTheSystemCredentials) {
  const uint8_t token[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  ASSERT_EQ(SystemRegWriteDword(SystemHive::kMachine, kPersistent, kMachineId, 777), 0u);
  ASSERT_EQ(SystemRegWriteBinary(SystemHive::kMachine, kPersistent, kAccessToken, token, 16), 0u);
  AccountCredentials a;
  a.accountId = u"not a number: not read";
  a.credential = u"\\\\\\REG";
  a.tokenType = 3;
  CallContext ctx;
  ASSERT_EQ(StoreCredentials(ctx, a), 0u);
  EXPECT_EQ(Token(), std::string(reinterpret_cast<const char*>(token), 16));
  EXPECT_EQ(Dword(kMachineId), 777u);
  EXPECT_EQ(Dword(kTokenType), 0u);
}

TEST_F(SaveKeyTest, MalformedCredentialsWriteNothing) {
  struct Case {
    const char* name;
    const char16_t* accountId;
    const char16_t* credential;
    uint32_t tokenType;
  } cases[] = {
      {"keyring without <keyring>", u"", u"<key>ABEiM0RVZneImaq7zN3u/w</key>", 1},
      {"keyring without <key>", u"", u"<keyring>ABEiM0RVZneImaq7zN3u/w", 1},
      {"keyring too short", u"", u"<keyring><key>ABEiM0RVZneImaq7zN3u/", 1},
      {"keyring outside the alphabet", u"", u"<keyring><key>ABEiM0RVZneImaq7zN3u-w", 1},
      {"empty keyring", u"", u"", 1},
      {"account id with letters", u"12a", u"", 0},
      {"account id too large", u"4294967296", u"", 0},
      {"negative account id", u"-1", u"", 0},
      {"hex with a non-digit", u"1", u"00112233445566778899aabbccddeeXf", 0},
      {"hex too long", u"1", u"00112233445566778899aabbccddeeff00", 0},
      {"hex odd", u"1", u"abc", 0},
      {"hex single digit", u"1", u"a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegClearAll();
    AccountCredentials a;
    a.accountId = c.accountId;
    a.credential = c.credential;
    a.tokenType = c.tokenType;
    a.setName = u"S";
    CallContext ctx;
    EXPECT_EQ(StoreCredentials(ctx, a), code::kInvalidArgument);
    bool any = false;
    // Enumerating the key proves that no value was written before the credential was refused.
    RegEnumerate(kPersistent, [&](const RegValueView&) { any = true; });
    EXPECT_FALSE(any);
  }
}

TEST_F(SaveKeyTest, AccountRecordFieldsMustEndInsideThem) {
  // A zero-filled record, so that any field shorter than its slot ends with a zero character.
  std::vector<uint8_t> rec(acct::kRecordBytes, 0);
  ByteWriter w(rec.data(), rec.size(), rec.size());
  auto put = [&](size_t at, std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) w.U16At(at + 2 * i, text[i]);
  };
  put(acct::kAccountIdOffset, u"4711");
  put(acct::kSetNameOffset, u"Home");
  put(acct::kCredentialOffset, u"abcd");
  put(acct::kVendorIdOffset, u"ABCDEFGH");  // fills its field: no terminator needed
  w.U32At(acct::kTokenTypeOffset, 2);
  // The last byte of the 256-byte auth token field.
  rec[acct::kAuthTokenOffset + 255] = 0x5A;
  AccountCredentials a;
  CallContext ctx;
  ASSERT_EQ(ReadAccountCredentials(ctx, rec, a), 0u);
  EXPECT_EQ(a.accountId, u"4711");
  EXPECT_EQ(a.setName, u"Home");
  EXPECT_EQ(a.credential, u"abcd");
  EXPECT_EQ(a.vendorId, u"ABCDEFGH");
  EXPECT_EQ(a.tokenType, 2u);
  EXPECT_EQ(a.authToken[255], 0x5A);
  // A credential that runs to the end of its 66000-byte field, and a short record.
  for (size_t i = 0; i < acct::kCredentialBytes; i += 2) w.U16At(acct::kCredentialOffset + i, u'1');
  EXPECT_EQ(ReadAccountCredentials(ctx, rec, a), code::kInvalidArgument);
  // A record one byte shorter than kRecordBytes is refused.
  EXPECT_EQ(ReadAccountCredentials(ctx, std::span(rec).first(acct::kRecordBytes - 1), a),
            code::kInvalidArgument);
}

// The export writes the persistent key and its subkeys as bracketed sections of name=typed-value
// lines. Values named like credentials are left out at any depth and in any letter case.
TEST_F(SaveKeyTest, SettingsExportHoldsNoCredentialUnderAnyKey) {
  test::MappedDrive drive(u'K');
  const std::u16string sub = std::u16string(kPersistent) + u"\\EngineGroup";
  const std::u16string deeper = sub + u"\\Inner";
  const uint8_t token[16] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                             0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0};
  RegWriteBinary(kPersistent, kAccessToken, token, 16);
  RegWriteDword(kPersistent, kMachineId, 4711);
  RegWriteString(kPersistent, kSetName, u"Home set");
  // A DWORD is written as signed, so 0xFFFFFFFE appears as D-2.
  RegWriteDword(kPersistent, u"Negative", 0xFFFFFFFEu);
  const uint8_t bin[3] = {0x0A, 0xFF, 0x10};
  // Binary values appear as B followed by comma-separated upper-case hex bytes, each followed by a
  // comma or, after the last, a space.
  RegWriteBinary(kPersistent, u"Blob", bin, 3);
  RegWriteDword(sub.c_str(), kMaximumArchiveSize, 10240);
  RegWriteBinary(sub.c_str(), u"accesstoken", token, 16);  // any letter case, under a subkey
  RegWriteDword(deeper.c_str(), kTokenType, 1);
  RegWriteBinary(deeper.c_str(), kAuthToken, token, 16);
  // This string would inject a root section and a MachineId line. The test expects the name
  // Injected to be absent, so the whole value is dropped.
  RegWriteString(deeper.c_str(), u"Injected", u"a\r\n[\\]\r\nMachineId=D1");
  RegWriteString(deeper.c_str(), u"Plain", u"x");

  CallContext ctx;
  ASSERT_EQ(SaveSettingsFile(ctx, drive(), kSettingsExportName), 0u);
  const std::string text = drive.dir().read("Varnex.SRK");
  // The persistent key itself is the [\] section. Subkeys are named by their last part only, such
  // as [\EngineGroup] and [\Inner].
  EXPECT_NE(text.find("[\\]"), std::string::npos) << text;
  EXPECT_NE(text.find("SetName=SHome set"), std::string::npos) << text;
  EXPECT_NE(text.find("Negative=D-2"), std::string::npos) << text;
  EXPECT_NE(text.find("Blob=B0A,FF,10 "), std::string::npos) << text;
  EXPECT_NE(text.find("[\\EngineGroup]"), std::string::npos) << text;
  EXPECT_NE(text.find("MaximumArchiveSize=D10240"), std::string::npos) << text;
  EXPECT_NE(text.find("[\\Inner]"), std::string::npos) << text;
  EXPECT_NE(text.find("Plain=Sx"), std::string::npos) << text;
  // "A1,A2" would show the token's bytes written under some other name.
  for (const char* secret :
       {"AccessToken", "accesstoken", "MachineId", "TokenType", "AuthToken", "A1,A2", "Injected"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;

  // No persistent key: 1168; the old file stays until a new one replaces it whole.
  RegClearAll();
  EXPECT_EQ(SaveSettingsFile(ctx, drive(), kSettingsExportName), win::kElementNotFound);
  // The failed export leaves the earlier Varnex.SRK byte for byte as it was.
  EXPECT_EQ(drive.dir().read("Varnex.SRK"), text);
}

}  // namespace
}  // namespace bueng
