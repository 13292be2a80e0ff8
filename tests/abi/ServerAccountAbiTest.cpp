// The account queries as a host makes them against a running varnex-server: the redirector's
// name and port and TLS set through the interface, the state folder's CA trusted through
// BUENG_CA_FILE, and the account record carrying the machine id and the token that
// `varnex-server account add` printed. Usage, check and quota answer the account's quota and use;
// a wrong token is refused by the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "abi/HostLibrary.h"
#include "bueng/bueng.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace {

using bueng::hosttest::Lib;

constexpr uint64_t kQuota = 10ull << 30;  // the account's --quota 10G
constexpr uint32_t kLoginRefused = 0x200007DE;

// ASCII text (digits) as the host's UTF-16.
std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

template <size_t N>
void Put(char16_t (&field)[N], std::u16string_view text) {
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy(text.begin(), text.end(), field);
}

class ServerAccountAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().engine, nullptr) << dlerror();
    ASSERT_FALSE(bueng::test::VarnexServerBin().empty()) << "VARNEX_SERVER_BIN is not set";
    const std::string state = work_ / "state";
    const bueng::test::CommandResult init = bueng::test::InitLoopbackState(state);
    ASSERT_EQ(init.status, 0) << init.err;
    const bueng::test::CommandResult add = bueng::test::RunVarnexServer(
        {"account", "add", "--state", state, "host-test", "--quota", "10G", "--json"});
    ASSERT_EQ(add.status, 0) << add.err;
    ASSERT_TRUE(server_.Start(state)) << server_.log();

    ASSERT_EQ(Lib().setDriveRoot(u"V", work_.path().c_str()), 0u);
    work_.mkdir("base");
    ASSERT_EQ(V().SetBaseDirectory(E(), u"V:\\base"), 0u);
    ASSERT_EQ(V().SetRedirectorName(E(), u"127.0.0.1"), 0u);
    ASSERT_EQ(V().SetRedirectorPort(E(), server_.redirectorPort()), 0u);
    ASSERT_EQ(V().EnableSecureConnection(E(), 1), 0u);
    setenv("BUENG_CA_FILE", (state + "/ca.pem").c_str(), 1);
    Put(account_->accountId, Wide(std::to_string(bueng::test::JsonNumber(add.out, "machineId"))));
    Put(account_->setName, u"Main");
    token_ = bueng::test::JsonString(add.out, "token");
    Put(account_->credentials, Wide(token_));
  }
  void TearDown() override {
    unsetenv("BUENG_CA_FILE");
    (void)V().EnableSecureConnection(E(), 0);
    (void)V().SetRedirectorName(E(), u"");
  }

  const BuEngInterfaceVtbl& V() { return *Lib().engine->vtbl; }
  BuEngInterface* E() { return Lib().engine; }

  bueng::test::TempDir work_;
  bueng::test::ServerProcess server_;
  std::string token_;
  std::unique_ptr<BuEngAccountRecord> account_ = std::make_unique<BuEngAccountRecord>();
};

TEST_F(ServerAccountAbi, QueriesAnswerTheServersAccount) {
  uint64_t quota = 0, used = 7;
  ASSERT_EQ(V().GetAccountUsage(E(), account_.get(), &quota, &used, nullptr), 0u) << server_.log();
  EXPECT_EQ(quota, kQuota);
  EXPECT_EQ(used, 0u);

  EXPECT_EQ(V().CheckAccount(E(), account_.get()), 0u);

  // The reference server answers the two 32-bit values in MiB.
  uint32_t quotaMib = 0, usedMib = 7;
  ASSERT_EQ(V().GetAccountQuota(E(), account_.get(), &quotaMib, &usedMib, nullptr), 0u);
  EXPECT_EQ(quotaMib, kQuota >> 20);
  EXPECT_EQ(usedMib, 0u);

  // The credentials are hexadecimal digits in either letter case.
  std::string upper = token_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Put(account_->credentials, Wide(upper));
  EXPECT_EQ(V().CheckAccount(E(), account_.get()), 0u);
}

TEST_F(ServerAccountAbi, AWrongTokenIsRefusedByTheServer) {
  std::string wrong = token_;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  Put(account_->credentials, Wide(wrong));
  EXPECT_EQ(V().CheckAccount(E(), account_.get()), kLoginRefused);
  uint64_t quota = 0, used = 0;
  EXPECT_EQ(V().GetAccountUsage(E(), account_.get(), &quota, &used, nullptr), kLoginRefused);
}

}  // namespace
