// varnex and a backup server: the stored connection (server set, server show), the token kept
// private, and the account's quota and use (usage) from the server emulation and from the
// reference server on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/TempDir.h"
#include "varnex/VarnexRun.h"

namespace {

namespace fs = std::filesystem;

using varnex::test::Outcome;
using varnex::test::Varnex;

constexpr char kToken[] = "00112233445566778899aabbccddeeff";

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

class VarnexServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::getenv("VARNEX_BIN"), nullptr); }

  // varnex with this test's base folder; stderr follows stdout in the outcome.
  Outcome Run(const std::string& args, const std::string& prefix = "") {
    return Varnex("--base '" + base_.string() + "' " + args, true, prefix);
  }

  bueng::test::TempDir tmp_;
  fs::path base_ = fs::path(tmp_.path()) / "base";
};

// What set stores, show prints back; the token is in its own 0600 file and in no output.
TEST_F(VarnexServer, SetAndShowKeepTheTokenPrivate) {
  tmp_.write("certs/ca.pem", "-----BEGIN CERTIFICATE-----\n");
  const std::string certs = (fs::path(tmp_.path()) / "certs").string();
  // A relative CA path is stored absolute.
  const Outcome set =
      Run(std::string("server set backup.example.org:4433 --account 0123 --token ") + kToken +
              " --ca ca.pem",
          "env -C '" + certs + "'");
  ASSERT_EQ(set.status, 0) << set.out;
  const Outcome show = Run("server show");
  const Outcome json = Run("server show --json");
  EXPECT_EQ(show.status, 0) << show.out;
  EXPECT_TRUE(Has(show.out, "backup.example.org:4433")) << show.out;
  EXPECT_TRUE(Has(show.out, "(stored)")) << show.out;
  EXPECT_TRUE(Has(show.out, certs + "/ca.pem")) << show.out;
  EXPECT_EQ(json.status, 0);
  for (const char* field : {"\"host\":\"backup.example.org\"", "\"port\":4433",
                            "\"account\":\"123\"", "\"token\":\"(stored)\"", "\"tls\":true"})
    EXPECT_TRUE(Has(json.out, field)) << field << "\n" << json.out;
  EXPECT_TRUE(Has(json.out, "\"caFile\":\"" + certs + "/ca.pem\"")) << json.out;

  struct stat st {};
  ASSERT_EQ(::stat((base_ / "varnex-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(base_ / "varnex-token"), std::string(kToken) + "\n");
  const std::string upper = "00112233445566778899AABBCCDDEEFF";
  for (const std::string& text : {set.out, show.out, json.out, Read(base_ / "varnex-connection")}) {
    EXPECT_FALSE(Has(text, kToken)) << text;
    EXPECT_FALSE(Has(text, upper)) << text;
  }

  // --plain: stored with TLS off, and a warning.
  const Outcome plain =
      Run(std::string("server set 127.0.0.1:80 --account 5 --token ") + kToken + " --plain");
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_TRUE(Has(plain.out, "man in the middle")) << plain.out;
  const Outcome after = Run("server show --json");
  EXPECT_TRUE(Has(after.out, "\"tls\":false")) << after.out;
  EXPECT_TRUE(Has(after.out, "\"caFile\":\"\"")) << after.out;
}

// Usage errors end with status 2 and a message that names the fault, never the token.
TEST_F(VarnexServer, ArgumentErrors) {
  const std::string token = std::string(" --token ") + kToken;
  struct Case {
    std::string args;
    const char* message;
  };
  const Case cases[] = {
      {"server set host:0 --account 1" + token, "1 to 65535"},
      {"server set host:65536 --account 1" + token, "1 to 65535"},
      {"server set host:http --account 1" + token, "1 to 65535"},
      {"server set host --account 1" + token, "HOST:PORT"},
      {"server set 'bad host:80' --account 1" + token, "no host name"},
      {"server set --account 1" + token, "HOST:PORT"},
      {"server set host:80 --account 12a" + token, "decimal"},
      {"server set host:80 --account 4294967296" + token, "decimal"},
      {"server set host:80" + token, "decimal"},
      {"server set host:80 --account 1 --token 00112233445566778899aabbccddeef", "32 hexadecimal"},
      {"server set host:80 --account 1 --token 00112233445566778899aabbccddeefg", "32 hexadecimal"},
      {"server set host:80 --account 1", "32 hexadecimal"},
      {"server set host:80 --account 1 --ca /nonexistent/ca.pem" + token, "no readable file"},
      {"server set host:80 --account 1 --plain --ca /etc/hostname" + token, "--plain"},
      {"server", "set"},
      {"server frob", "unknown subcommand"},
      {"usage now", "no operands"},
  };
  for (const Case& c : cases) {
    const Outcome run = Run(c.args);
    EXPECT_EQ(run.status, 2) << c.args << "\n" << run.out;
    EXPECT_TRUE(Has(run.out, c.message)) << c.args << "\n" << run.out;
    EXPECT_FALSE(Has(run.out, kToken)) << c.args << "\n" << run.out;
  }
  EXPECT_FALSE(fs::exists(base_ / "varnex-token"));
  // Nothing stored yet: a failure that says what to run.
  const Outcome none = Run("usage");
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(Has(none.out, "varnex server set")) << none.out;
}

// The server emulation on drive Q answers the account's quota and use from its profile.
TEST_F(VarnexServer, UsageFromTheServerEmulation) {
  const fs::path emulation = fs::path(tmp_.path()) / "emulation";
  fs::create_directories(emulation);
  const std::string drives = "env BUENG_DRIVES='C=/;Q=" + emulation.string() + "'";
  ASSERT_EQ(
      Run(std::string("server set EMULATION_Q:1 --account 123 --token ") + kToken, drives).status,
      0);
  const Outcome first = Run("usage --json", drives);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(Has(first.out, "{\"quotaBytes\":107374182400,\"usedBytes\":0}")) << first.out;

  // The emulation's profile of machine 123 says what the account holds.
  const fs::path profile = emulation / "brserveremu" / "000000123" / "BRServerEmu.LBU";
  std::string text = Read(profile);
  const size_t at = text.find("QuotaMax=107374182400");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 21, "QuotaMax=2147483648\nQuotaUsed=536870912");
  std::ofstream(profile, std::ios::binary | std::ios::trunc) << text;
  const Outcome json = Run("usage --json", drives);
  EXPECT_TRUE(Has(json.out, "{\"quotaBytes\":2147483648,\"usedBytes\":536870912}")) << json.out;
  const Outcome human = Run("usage", drives);
  EXPECT_EQ(human.status, 0) << human.out;
  EXPECT_TRUE(Has(human.out, "2.0 GiB (2048 MiB)")) << human.out;
  EXPECT_TRUE(Has(human.out, "512 MiB (512 MiB), 25.0%")) << human.out;
  EXPECT_FALSE(Has(human.out, kToken)) << human.out;
}

// ---- The reference server on loopback --------------------------------------------------------

// Runs a shell command; its stdout, and its exit status in `status`.
std::string Shell(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = popen(("timeout 60 " + command).c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = pclose(pipe);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// The text of a JSON string member ("name":"text") or number member ("name":N).
std::string Member(const std::string& json, const std::string& name) {
  size_t at = json.find("\"" + name + "\"");
  if (at == std::string::npos) return {};
  at = json.find(':', at);
  if (at == std::string::npos) return {};
  ++at;
  while (at < json.size() && json[at] == ' ') ++at;
  if (at < json.size() && json[at] == '"') {
    const size_t end = json.find('"', at + 1);
    return end == std::string::npos ? std::string() : json.substr(at + 1, end - at - 1);
  }
  size_t end = at;
  while (end < json.size() && json[end] >= '0' && json[end] <= '9') ++end;
  return json.substr(at, end - at);
}

// `varnex-server run` in a state folder, its stdout in a file, stopped with SIGTERM at the end.
class Daemon {
 public:
  Daemon(const std::string& bin, const std::string& state, const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0 && ::dup2(out, 1) == 1)
        ::execl(bin.c_str(), bin.c_str(), "run", "--state", state.c_str(), nullptr);
      ::_exit(127);
    }
    // The ports are printed once both listeners are bound.
    for (int i = 0; i < 300 && (redirector.empty() || session.empty()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string text = Read(log);
      redirector = PortAfter(text, "redirector 127.0.0.1:");
      session = PortAfter(text, "session 127.0.0.1:");
    }
  }
  ~Daemon() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string redirector, session;  // the bound ports, empty until printed

 private:
  static std::string PortAfter(const std::string& text, const std::string& prefix) {
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return {};
    size_t end = at + prefix.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return end < text.size() ? text.substr(at + prefix.size(), end - at - prefix.size())
                             : std::string();
  }

  pid_t pid_ = -1;
};

// usage against a running reference server over TLS: the account's quota; a wrong token, a CA
// that did not sign the server's certificate and a stopped server each fail with their own
// one-line message and status 1.
TEST_F(VarnexServer, UsageFromTheReferenceServer) {
  const char* named = std::getenv("VARNEX_SERVER_BIN");
  const std::string server = named && *named ? named : BUENG_VARNEX_SERVER;
  ASSERT_TRUE(fs::exists(server)) << server;
  const std::string state = (fs::path(tmp_.path()) / "state").string();
  const std::string other = (fs::path(tmp_.path()) / "other").string();
  int status = -1;
  for (const std::string& dir : {state, other}) {
    Shell(server + " init --state '" + dir + "' --redirector 127.0.0.1:0 --listen 127.0.0.1:0 2>&1",
          status);
    ASSERT_EQ(status, 0) << dir;
  }
  const std::string added =
      Shell(server + " account add --state '" + state + "' alice --quota 2G --json", status);
  ASSERT_EQ(status, 0) << added;
  const std::string id = Member(added, "machineId");
  const std::string token = Member(added, "token");
  ASSERT_FALSE(id.empty()) << added;
  ASSERT_EQ(token.size(), 32u) << added;

  Daemon daemon(server, state, (fs::path(tmp_.path()) / "run.out").string());
  ASSERT_FALSE(daemon.redirector.empty()) << Read(fs::path(tmp_.path()) / "run.out");
  const std::string address = "127.0.0.1:" + daemon.redirector;
  const std::string account = " --account " + id + " --token ";
  // The tests' own trust anchor stays out of it: the CA comes from the stored connection.
  const std::string env = "env -u BUENG_CA_FILE";

  ASSERT_EQ(
      Run("server set " + address + account + token + " --ca '" + state + "/ca.pem'", env).status,
      0);
  const Outcome usage = Run("usage --json", env);
  EXPECT_EQ(usage.status, 0) << usage.out;
  EXPECT_TRUE(Has(usage.out, "\"quotaBytes\":2147483648,")) << usage.out;
  EXPECT_TRUE(Has(usage.out, "\"usedBytes\":0}")) << usage.out;
  EXPECT_FALSE(Has(usage.out, token)) << usage.out;

  struct Case {
    std::string ca;
    std::string token;
    const char* advice;
  };
  const Case failures[] = {
      {state, "0123456789abcdef0123456789abcdef", "check the account id and token"},
      {other, token, "is not trusted"},
  };
  for (const Case& c : failures) {
    ASSERT_EQ(Run("server set " + address + account + c.token + " --ca '" + c.ca + "/ca.pem'", env)
                  .status,
              0);
    const Outcome failed = Run("usage", env);
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_TRUE(Has(failed.out, c.advice)) << failed.out;
    EXPECT_EQ(std::count(failed.out.begin(), failed.out.end(), '\n'), 1) << failed.out;
    EXPECT_FALSE(Has(failed.out, c.token)) << failed.out;
  }

  // A stopped server: nothing listens on its port any more.
  ASSERT_EQ(
      Run("server set " + address + account + token + " --ca '" + state + "/ca.pem'", env).status,
      0);
  daemon.Stop();
  const Outcome unreachable = Run("usage", env);
  EXPECT_EQ(unreachable.status, 1) << unreachable.out;
  EXPECT_TRUE(Has(unreachable.out, "cannot be reached")) << unreachable.out;
  EXPECT_EQ(std::count(unreachable.out.begin(), unreachable.out.end(), '\n'), 1) << unreachable.out;
}

}  // namespace
