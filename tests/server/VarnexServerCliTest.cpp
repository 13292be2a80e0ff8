// varnex-server as an administrator runs it: the built program on temporary state folders. init
// makes a private folder with a working authority; the account commands give tokens that log in;
// run serves on the ports it prints until a signal ends it, and a folder it was killed on serves
// again. Clients are the engine's own session over TLS, trusting the folder's ca.pem.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <csignal>
#include <cstdlib>

#include "comm/LoopbackPeer.h"
#include "session/CmMain.h"
#include "session/TransportState.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

using test::CommandResult;
using test::JsonNumber;
using test::JsonString;
using test::RunVarnexServer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr uint32_t kLoginRefused = 0x200007DE;
constexpr uint32_t kAccountDisabled = 0x200007D6;

uint32_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFF;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct Account {
  uint32_t machineId = 0;
  std::string token;  // hexadecimal
};

class VarnexServerCli : public test::SessionLogTest {
 protected:
  void SetUp() override {
    SessionLogTest::SetUp();
    ASSERT_FALSE(test::VarnexServerBin().empty()) << "VARNEX_SERVER_BIN is not set";
  }
  void TearDown() override {
    DisableTls();
    unsetenv("BUENG_CA_FILE");
    SessionLogTest::TearDown();
  }

  std::string State() const { return work_ / "state"; }

  void Init() {
    const CommandResult r = test::InitLoopbackState(State());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  Account Add(const std::string& name, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"account", "add", "--state", State(), name, "--json"};
    args.insert(args.end(), more.begin(), more.end());
    const CommandResult r = RunVarnexServer(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(JsonString(r.out, "account"), name);
    return {static_cast<uint32_t>(JsonNumber(r.out, "machineId")), JsonString(r.out, "token")};
  }

  // Logs the machine in through the redirector at `port`, over TLS that trusts the state
  // folder's authority; the session's code.
  uint32_t Login(uint16_t port, const Account& account) {
    CallContext ctx;
    if (EnableTls(ctx) != 0) return ctx.GetCode();
    setenv("BUENG_CA_FILE", (State() + "/ca.pem").c_str(), 1);
    ConnectionSettingsHolder holder;
    ConnectionSettings& s = holder.settings;
    s.connectionType = 2;
    std::u16string(u"127.0.0.1").copy(s.redirName, 9);
    s.redirPort = port;
    std::u16string(u"N:\\").copy(s.baseDirectory, 3);
    s.machineId = account.machineId;
    EXPECT_EQ(account.token.size(), 2 * sizeof s.accessToken);
    for (size_t i = 0; i < sizeof s.accessToken && 2 * i + 1 < account.token.size(); ++i)
      s.accessToken[i] = static_cast<uint8_t>(std::stoi(account.token.substr(2 * i, 2), 0, 16));
    test::FlagProgress progress;
    CmMainSetup setup;
    setup.progress = &progress;
    setup.identity = u"CLI-TEST";
    setup.clientName = u"cli-test";
    setup.settings = &holder;
    std::unique_ptr<CmMain> session;
    if (CmMain::Create(ctx, std::move(setup), session) != 0) return ctx.GetCode();
    // A retry never sleeps here: a refused login must come back at once.
    session->SetWait([](TransferProgress&, uint32_t) { return 0u; });
    return session->Open(ctx, 2, 3, 0x10) == 0 ? 0 : ctx.GetCode();
  }

  test::TempDir work_;
};

// init makes the folder private, keys 0600, a CA that signs a server certificate naming the given
// hosts, and a configuration; a second init on it is refused and changes nothing.
TEST_F(VarnexServerCli, InitMakesAPrivateFolderWithAWorkingAuthority) {
  const CommandResult r = RunVarnexServer({"init", "--state", State(), "--host", "backup.test",
                                           "--host", "10.9.8.7", "--listen", "0.0.0.0:0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(State() + "/ca.pem"));
  EXPECT_EQ(Mode(State()), 0700u);
  for (const char* secret : {"ca-key.pem", "server-key.pem", "seal.key", "server.ini"})
    EXPECT_EQ(Mode(State() + "/" + secret), 0600u) << secret;
  EXPECT_EQ(Mode(State() + "/store"), 0700u);

  // The server certificate is the authority's and names exactly the hosts given.
  X509* ca = nullptr;
  X509* cert = nullptr;
  if (FILE* f = std::fopen((State() + "/ca.pem").c_str(), "r")) {
    ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  if (FILE* f = std::fopen((State() + "/server.pem").c_str(), "r")) {
    cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(ca)), 1);
  EXPECT_EQ(X509_check_host(cert, "backup.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "10.9.8.7", 0), 1);
  EXPECT_NE(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  X509_free(ca);
  X509_free(cert);
  // Listening on every address, the redirector sends clients to the first host.
  EXPECT_THAT(test::ReadText(State() + "/server.ini"), HasSubstr("public_host=backup.test"));

  const std::string caBefore = test::ReadText(State() + "/ca.pem");
  const CommandResult again = RunVarnexServer({"init", "--state", State()});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("holds a server configuration already"));
  EXPECT_EQ(test::ReadText(State() + "/ca.pem"), caBefore);
}

// Typing mistakes are usage errors (2) with the command's name; a folder without configuration is
// a failure (1) that says to run init; every command has its help.
TEST_F(VarnexServerCli, MistakesAndHelp) {
  const std::string none = work_ / "none";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"frobnicate"}, 2, "unknown command"},
      {{"init"}, 2, "--state"},
      {{"init", "--state", State(), "--listen", "localhost"}, 2, "ADDRESS:PORT"},
      {{"init", "--state", State(), "--host", "a,DNS:b"}, 2, "no host name"},
      {{"account", "add", "--state", none, "x", "--quota", "10Q"}, 2, "500M or 10G"},
      {{"account", "add", "--state", none, "bad name"}, 2, "no account name"},
      {{"account", "rename", "--state", none}, 2, "unknown command"},
      {{"account", "add", "--state", none}, 2, "name the account"},
      {{"account", "list", "--state", none}, 1, "varnex-server init --state"},
      {{"run", "--state", none}, 1, "holds no server configuration"},
      {{"verify", "--state", none}, 1, "holds no server configuration"},
  };
  for (const Case& c : cases) {
    const CommandResult r = RunVarnexServer(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.says;
    EXPECT_THAT(r.err, HasSubstr(c.says)) << c.args[0];
  }
  for (const std::vector<std::string>& help :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"init", "--help"},
                                             {"run", "--help"},
                                             {"account", "add", "--help"},
                                             {"verify", "--help"}}) {
    const CommandResult r = RunVarnexServer(help);
    EXPECT_EQ(r.status, 0) << help[0];
    EXPECT_THAT(r.out, HasSubstr("usage: varnex-server")) << help[0];
  }
}

// Accounts: ids and tokens from add, names unique in any letter case, sizes with suffixes, and
// list showing quota, disabled and rotating accounts.
TEST_F(VarnexServerCli, AccountCommands) {
  Init();
  const Account alice = Add("alice", {"--quota", "10G"});
  EXPECT_THAT(alice.token, MatchesRegex("[0-9a-f]{32}"));
  const Account bob = Add("bob", {"--quota", "500m"});
  EXPECT_NE(alice.machineId, bob.machineId);
  EXPECT_NE(alice.token, bob.token);
  const CommandResult taken = RunVarnexServer({"account", "add", "--state", State(), "ALICE"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_THAT(taken.err, HasSubstr("exists already"));

  const CommandResult disabled = RunVarnexServer({"account", "disable", "--state", State(), "bob"});
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  const CommandResult rotated =
      RunVarnexServer({"account", "rotate-token", "--state", State(), "alice", "--json"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_THAT(JsonString(rotated.out, "token"), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(JsonString(rotated.out, "token"), alice.token);
  EXPECT_EQ(RunVarnexServer({"account", "disable", "--state", State(), "carol"}).status, 1);

  const CommandResult list = RunVarnexServer({"account", "list", "--state", State(), "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out,
              HasSubstr("{\"account\":\"alice\",\"machineId\":" + std::to_string(alice.machineId) +
                        ",\"quotaBytes\":10737418240,\"disabled\":false,"
                        "\"rotationPending\":true}"));
  EXPECT_THAT(list.out,
              HasSubstr("\"account\":\"bob\",\"machineId\":" + std::to_string(bob.machineId) +
                        ",\"quotaBytes\":524288000,\"disabled\":true"));
  const CommandResult text = RunVarnexServer({"account", "list", "--state", State()});
  EXPECT_THAT(text.out, HasSubstr("rotating"));
  EXPECT_THAT(text.out, HasSubstr("disabled"));
}

// run prints its ports, serves logins with the tokens add and rotate-token gave (wrong and
// disabled ones refused), never writes a token to its log, keeps serving through SIGHUP and ends
// with 0 on SIGTERM.
TEST_F(VarnexServerCli, RunServesUntilSigterm) {
  Init();
  const Account alice = Add("alice");
  const Account bob = Add("bob");
  ASSERT_EQ(RunVarnexServer({"account", "disable", "--state", State(), "bob"}).status, 0);
  test::ServerProcess server;
  ASSERT_TRUE(server.Start(State())) << server.log();
  EXPECT_NE(server.redirectorPort(), 0);
  EXPECT_NE(server.sessionPort(), 0);

  EXPECT_EQ(Login(server.redirectorPort(), alice), 0u) << server.log();
  Account wrong = alice;
  wrong.token.replace(0, 2, alice.token.substr(0, 2) == "00" ? "01" : "00");
  EXPECT_EQ(Login(server.redirectorPort(), wrong), kLoginRefused);
  EXPECT_EQ(Login(server.redirectorPort(), bob), kAccountDisabled);

  // A rotated token logs in while the server runs.
  const CommandResult rotated =
      RunVarnexServer({"account", "rotate-token", "--state", State(), "alice", "--json"});
  ASSERT_EQ(rotated.status, 0);
  const Account renewed{alice.machineId, JsonString(rotated.out, "token")};

  server.Signal(SIGHUP);
  // The reload is announced once it is done; a login after it uses the loaded certificates.
  for (int i = 0; i < 500 && server.log().find("loaded again") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(server.log(), HasSubstr("certificates loaded again"));
  EXPECT_EQ(Login(server.redirectorPort(), renewed), 0u) << server.log();

  EXPECT_EQ(server.Kill(SIGTERM), 0);
  const std::string log = server.log();
  for (const Account& a : {alice, bob, renewed}) {
    EXPECT_THAT(log, Not(HasSubstr(a.token)));
    EXPECT_THAT(log, Not(HasSubstr(Upper(a.token))));
  }
}

// A server killed outright leaves a folder that the next run serves and verify reads whole.
TEST_F(VarnexServerCli, AFolderKilledWhileServingServesAgain) {
  Init();
  const Account alice = Add("alice");
  {
    test::ServerProcess server;
    ASSERT_TRUE(server.Start(State())) << server.log();
    EXPECT_EQ(Login(server.redirectorPort(), alice), 0u) << server.log();
    EXPECT_EQ(server.Kill(SIGKILL), 128 + SIGKILL);
  }
  test::ServerProcess again;
  ASSERT_TRUE(again.Start(State())) << again.log();
  EXPECT_EQ(Login(again.redirectorPort(), alice), 0u) << again.log();
  EXPECT_EQ(again.Kill(SIGINT), 0);

  const CommandResult verify = RunVarnexServer({"verify", "--state", State(), "--json"});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_THAT(verify.out, HasSubstr("\"problems\":[]"));
}

}  // namespace
}  // namespace bueng
