// The engine's client session against a running varnex-server (another process, so that the
// script can read the daemon's own CPU time and memory from /proc). Accounts come from a file of
// lines "MACHINE_ID TOKEN_HEX" (as `varnex-server account add` made them); TLS trusts the CA file
// named by BUENG_CA_FILE. Prints one line that ends with the figure and its unit.
//   login:  sequential rounds of Create + Open + CloseSession for about SECONDS on the first
//           account (redirector, connect, key agreement, login, logout)
//   client: one client of the N-th account (a process holds one session, so the script starts
//           many of these for concurrency): when GO_FILE appears, Open, a check-in that makes or
//           finds the set, a usage query, and logout; with HOLD_FILE the session stays logged in
//           and idle while that file exists. Prints "armed", "ready" (with HOLD_FILE), then
//           "ok" or "failed" with the code and the seconds from the start.
//   bench_server login plain|tls REDIRECTOR_PORT ACCOUNTS SECONDS
//   bench_server client plain|tls REDIRECTOR_PORT ACCOUNTS N GO_FILE [HOLD_FILE]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/CallContext.h"
#include "comm/AccountRecords.h"
#include "comm/CheckInRecords.h"
#include "comm/RequestCatalogue.h"
#include "comm/TransferProgress.h"
#include "session/CmMain.h"
#include "session/TransportState.h"

using namespace bueng;

namespace {

struct Account {
  uint32_t machineId = 0;
  uint8_t token[16] = {};
};

int Usage() {
  std::fprintf(stderr,
               "usage: bench_server login plain|tls REDIRECTOR_PORT ACCOUNTS SECONDS\n"
               "       bench_server client plain|tls REDIRECTOR_PORT ACCOUNTS N GO_FILE "
               "[HOLD_FILE]\n");
  return 2;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool ReadAccounts(const char* path, std::vector<Account>& accounts) {
  std::ifstream in(path);
  uint32_t id = 0;
  std::string hex;
  while (in >> id >> hex) {
    if (hex.size() != 32) return false;
    Account a;
    a.machineId = id;
    for (size_t i = 0; i < 16; ++i)
      a.token[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    accounts.push_back(a);
  }
  return !accounts.empty();
}

// One client of the account for the set `setName`; waits before retries are not slept.
class Client {
 public:
  Client(uint16_t port, const Account& account, std::u16string setName) {
    ConnectionSettings& s = holder_.settings;
    s.connectionType = 2;
    std::u16string(u"127.0.0.1").copy(s.redirName, 9);
    s.redirPort = port;
    s.machineId = account.machineId;
    std::copy(std::begin(account.token), std::end(account.token), s.accessToken);
    CmMainSetup setup;
    setup.progress = &progress_;
    setup.identity = u"bench";
    setup.clientName = std::move(setName);
    setup.settings = &holder_;
    CallContext ctx;
    if (CmMain::Create(ctx, std::move(setup), session_) != 0) session_.reset();
  }
  // 0 or the code of the first step that failed.
  uint32_t Open() {
    if (!session_) return 1;
    CallContext ctx;
    return session_->Open(ctx, 2, 3, 0);
  }
  uint32_t CheckInAndUsage() {
    CallContext ctx;
    std::vector<uint8_t> out, in(1034);
    if (EncodeCheckInRequest(ctx, CheckInRequest{session_->setDescriptor()}, out) != 0) return 1;
    CommRequest checkIn{wire::kCheckIn, out.data(), static_cast<uint32_t>(out.size()), in.data(),
                        1034};
    if (session_->Exchange(ctx, checkIn, false) != 0) return ctx.GetCode();
    if (EncodeUsageRequest(ctx, UsageRequest{"bench"}, out) != 0) return 1;
    in.assign(16, 0);
    CommRequest usage{wire::kAccountUsage, out.data(), static_cast<uint32_t>(out.size()), in.data(),
                      16};
    if (session_->Exchange(ctx, usage, false) != 0) return ctx.GetCode();
    return 0;
  }
  uint32_t Close() {
    CallContext ctx;
    return session_->CloseSession(ctx);
  }

 private:
  ConnectionSettingsHolder holder_;
  TransferProgress progress_;
  std::unique_ptr<CmMain> session_;
};

int Logins(uint16_t port, const Account& account, double seconds) {
  uint64_t rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  do {
    Client c(port, account, u"Bench");
    if (c.Open() != 0 || c.Close() != 0) {
      std::fprintf(stderr, "login round %llu failed\n", static_cast<unsigned long long>(rounds));
      return 1;
    }
    ++rounds;
  } while (Since(start) < seconds);
  const double secs = Since(start);
  std::printf("login %llu rounds %.3f s %.1f login/s\n", static_cast<unsigned long long>(rounds),
              secs, rounds / secs);
  return 0;
}

// One client: waits until the file `go` exists (so that many processes start at once), then
// logs in, checks in and asks usage; with `hold`, says "ready" and stays logged in while that
// file exists; then logs out.
int OneClient(uint16_t port, const Account& account, const std::string& go,
              const std::string& hold) {
  Client c(port, account, u"Load");
  std::printf("armed\n");
  std::fflush(stdout);
  while (!std::ifstream(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  uint32_t rc = c.Open();
  if (rc == 0) rc = c.CheckInAndUsage();
  if (rc == 0 && !hold.empty()) {
    std::printf("ready\n");
    std::fflush(stdout);
    while (std::ifstream(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (rc == 0) rc = c.Close();
  std::printf("%s 0x%08X %.3f s\n", rc == 0 ? "ok" : "failed", rc, Since(start));
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return Usage();
  const std::string mode = argv[1];
  const std::string kind = argv[2];
  if (kind != "plain" && kind != "tls") return Usage();
  const uint16_t port = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 10));
  std::vector<Account> accounts;
  if (!ReadAccounts(argv[4], accounts)) {
    std::fprintf(stderr, "no accounts in %s\n", argv[4]);
    return 1;
  }
  if (kind == "tls") {
    CallContext ctx;
    if (EnableTls(ctx) != 0) {
      std::fprintf(stderr, "TLS: 0x%08X\n", ctx.GetCode());
      return 1;
    }
  }
  if (mode == "login") return Logins(port, accounts.front(), std::strtod(argv[5], nullptr));
  if (mode != "client" || argc < 7) return Usage();
  const size_t n = std::strtoul(argv[5], nullptr, 10);
  return OneClient(port, accounts[n % accounts.size()], argv[6], argc > 7 ? argv[7] : "");
}
