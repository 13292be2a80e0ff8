// Connection settings from the registry and the options a new connection is made with.
#include "session/CmSet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/EngineCodes.h"
#include "platform/Utf.h"
#include "session/TransportState.h"
#include "settings/EngineOptions.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"

namespace bueng {
namespace {

using namespace regkey;

// Each test starts from a cleared registry emulation and default engine options, holding one
// complete record that reads without error, so a test changes only the value it is about.
class CmSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegClearAll();
    options::ResetOptions();
    // A complete record of a network connection with a token login.
    RegWriteDword(kConnection, kConnectionType, 2);
    RegWriteString(kConnection, kRedirName, u"redirector.example.test");
    // 0x1'01BB keeps 0x01BB as the port, which is 443, as ReadsTheRecordInOrder checks.
    RegWriteDword(kConnection, kRedirPort, 0x1'01BB);  // only the low 16 bits count
    // Stored without a trailing backslash; the read settings end in one ("C:\\vnx\\").
    RegWriteString(kRoot, kBaseDirectory, u"C:\\vnx");
    RegWriteDword(kPersistent, kMachineId, 123);
    // Exactly 16 bytes; a 15-byte value is rejected in EachBadValueNamesItsKeyAndValue.
    const std::string token(16, '\x5A');
    RegWriteBinary(kPersistent, kAccessToken, token.data(), 16);
    RegWriteDword(kPersistent, kTokenType, 1);
    // 256 bytes; the test reads back the last byte, index 255.
    const std::string auth(256, '\x11');
    RegWriteBinary(kPersistent, kAuthToken, auth.data(), 256);
    RegWriteString(kPersistent, kVendorId, u"VND1");
  }
  void TearDown() override {
    RegClearAll();
    options::ResetOptions();
    // ConnectionOptionsFollowTheEngineAndTheRegistry sets this variable, and it would override the
    // registry CA file in later tests if left behind.
    unsetenv("BUENG_CA_FILE");
  }
};

TEST_F(CmSetTest, ReadsTheRecordInOrder) {
  CallContext ctx;
  std::unique_ptr<ConnectionSettingsHolder> h;
  ASSERT_EQ(ReadConnectionSettings(ctx, h), 0u);
  const ConnectionSettings& s = h->settings;
  EXPECT_EQ(s.connectionType, 2u);
  EXPECT_EQ(std::u16string(s.redirName), u"redirector.example.test");
  EXPECT_EQ(s.redirPort, 443);
  EXPECT_EQ(std::u16string(s.baseDirectory), u"C:\\vnx\\");
  EXPECT_EQ(s.machineId, 123u);
  EXPECT_EQ(s.accessToken[15], 0x5A);
  EXPECT_EQ(s.tokenType, 1u);
  EXPECT_EQ(s.authToken[255], 0x11);
  EXPECT_EQ(std::u16string(s.vendorId), u"VND1");
  // A record with no EnableSSL value leaves TLS off.
  EXPECT_FALSE(TlsEnabled());  // no "EnableSSL"

  // Token type 0 ends the reading with the token login's values zero.
  RegWriteDword(kPersistent, kTokenType, 0);
  // Deleting the auth token would fail the read under token type 1, so a successful read here
  // shows type 0 stops before the token values are read.
  RegDeleteValue(kPersistent, kAuthToken);
  ASSERT_EQ(ReadConnectionSettings(ctx, h), 0u);
  EXPECT_EQ(h->settings.authToken[255], 0);
  EXPECT_EQ(h->settings.vendorId[0], 0);
}

TEST_F(CmSetTest, EnableSslTurnsTlsOnAndItsAbsenceLeavesIt) {
  CallContext ctx;
  std::unique_ptr<ConnectionSettingsHolder> h;
  RegWriteDword(kConnection, kEnableSSL, 1);
  ASSERT_EQ(ReadConnectionSettings(ctx, h), 0u);
  EXPECT_TRUE(TlsEnabled());
  EXPECT_NE(ClientTlsContext(), nullptr);
  // A value of 0 does not turn TLS off once it is on; only DisableTls does, and ConnectionOptions
  // then reports no TLS.
  RegWriteDword(kConnection, kEnableSSL, 0);
  ASSERT_EQ(ReadConnectionSettings(ctx, h), 0u);
  EXPECT_TRUE(TlsEnabled());
  DisableTls();
  EXPECT_FALSE(TlsEnabled());
  EXPECT_FALSE(ConnectionOptions().tls);
}

TEST_F(CmSetTest, EachBadValueNamesItsKeyAndValue) {
  struct Case {
    const char* what;
    std::function<void()> change;
    const char16_t* key;
    const char16_t* value;
  } cases[] = {
      {"no type", [] { RegDeleteValue(kConnection, kConnectionType); }, kConnection,
       kConnectionType},
      {"dial-up without entry", [] { RegWriteDword(kConnection, kConnectionType, 1); }, kConnection,
       kRasConnection},
      {"name too long",
       [] { RegWriteString(kConnection, kRedirName, std::u16string(50, u'a').c_str()); },
       kConnection, kRedirName},
      {"no port", [] { RegDeleteValue(kConnection, kRedirPort); }, kConnection, kRedirPort},
      {"no base folder", [] { RegDeleteValue(kRoot, kBaseDirectory); }, kRoot, kBaseDirectory},
      {"no machine", [] { RegDeleteValue(kPersistent, kMachineId); }, kPersistent, kMachineId},
      {"short access token",
       [] { RegWriteBinary(kPersistent, kAccessToken, "0123456789abcde", 15); }, kPersistent,
       kAccessToken},
      {"no auth token", [] { RegDeleteValue(kPersistent, kAuthToken); }, kPersistent, kAuthToken},
      {"vendor too long", [] { RegWriteString(kPersistent, kVendorId, u"12345678"); }, kPersistent,
       kVendorId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp clears the registry and rewrites the full record, so each case differs from a good
    // record by one change.
    SetUp();
    c.change();
    CallContext ctx;
    std::unique_ptr<ConnectionSettingsHolder> h;
    // Text 1 of the context holds the registry key and text 2 the value name of the setting that
    // failed.
    EXPECT_EQ(ReadConnectionSettings(ctx, h), code::kBadConnectionSetting);
    EXPECT_STREQ(ctx.module(), "CmSet");
    EXPECT_EQ(std::u16string(ctx.text(1)), c.key);
    EXPECT_EQ(std::u16string(ctx.text(2)), c.value);
  }
}

TEST_F(CmSetTest, ConnectionTypeOutOfRange) {
  RegWriteDword(kConnection, kConnectionType, 3);
  CallContext ctx;
  std::unique_ptr<ConnectionSettingsHolder> h;
  EXPECT_EQ(ReadConnectionSettings(ctx, h), code::kBadConnectionSetting);
  EXPECT_EQ(std::u16string(ctx.text(2)), kConnectionType);
  // Text 3 carries the rejected number as decimal text.
  EXPECT_EQ(std::u16string(ctx.text(3)), u"3");

  // A structure handed in directly is checked without the registry and fails with its own code;
  // type 1 passes here although the registry read rejects it without a dial-up entry.
  ConnectionSettings handedIn;
  handedIn.connectionType = 3;
  EXPECT_EQ(CheckConnectionSettings(ctx, handedIn), code::kBadConnectionType);
  handedIn.connectionType = 1;
  EXPECT_EQ(CheckConnectionSettings(ctx, handedIn), 0u);
}

TEST_F(CmSetTest, ConnectionOptionsFollowTheEngineAndTheRegistry) {
  CallContext ctx;
  // TLS is switched on through the engine, not through EnableSSL, and ConnectionOptions shares its
  // client context.
  ASSERT_EQ(EnableTls(ctx), 0u);
  options::SetThrottlePercent(40);
  RegWriteString(kConnection, kCaFile, u"/etc/ca-from-registry.pem");
  RegWriteString(kConnection, kServiceDomain, u"example.test");
  RegWriteDword(kConnection, kRequireTls, 1);
  CmWSockOptions o = ConnectionOptions();
  EXPECT_TRUE(o.tls);
  EXPECT_EQ(o.tlsContext, ClientTlsContext());
  EXPECT_EQ(o.bandwidthPercent, 40u);
  EXPECT_EQ(o.caFile, "/etc/ca-from-registry.pem");
  // The registry's "example.test" comes back with a leading dot.
  EXPECT_EQ(o.serviceDomain, ".example.test");
  EXPECT_TRUE(o.requireTls);
  // BUENG_CA_FILE takes precedence over the CA file in the registry.
  setenv("BUENG_CA_FILE", "/tmp/test-ca.pem", 1);
  EXPECT_EQ(ConnectionOptions().caFile, "/tmp/test-ca.pem");
}

}  // namespace
}  // namespace bueng
