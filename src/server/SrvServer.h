// The reference server in one object: the store at the configured root, the accounts in it, the
// redirector's and the session server's listeners (TLS from the configured PEM files unless TLS
// is off), and a bounded set of connection threads. Start binds and begins serving; Stop stops
// accepting and ends the connections in flight: each finishes its exchange or is abandoned at its
// next wait, within a bound. The daemon (tools/varnex-server) wraps it with signals; tests run it
// in-process on loopback.
//
// One log line per session goes to the log sink: the configured log file (appended), standard
// error when none is configured, or a sink handed in by the caller.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/CallContext.h"
#include "server/SrvAccounts.h"
#include "server/SrvConfig.h"
#include "server/SrvConnection.h"
#include "server/Store.h"

namespace bueng {

class SrvRuntime;

// What the server and its administration commands work on: the store at the configured root
// and the accounts kept in it.
struct SrvState {
  std::unique_ptr<Store> store;
  std::unique_ptr<SrvAccounts> accounts;
};
// Opens the configured store (its root made 0700 when missing) and the accounts with the seal key
// (made when missing). `clock` times leases and login refusals.
[[nodiscard]] uint32_t OpenSrvState(CallContext& ctx, const SrvConfig& config, SrvState& state,
                                    const StoreClock& clock = SystemStoreClock(),
                                    SrvLoginLimits limits = {});

struct SrvServerOptions {
  // Replaces the configured log file (tests collect the lines).
  SrvLogSink log;
  // The clock of leases, login refusals and issued descriptors.
  const StoreClock* clock = nullptr;
  SrvLoginLimits loginLimits;
  // How long Stop waits for connections in flight before it abandons them.
  uint32_t stopGraceMs = 5000;
};

class SrvServer {
 public:
  explicit SrvServer(SrvConfig config, SrvServerOptions options = {});
  ~SrvServer();  // stops
  SrvServer(const SrvServer&) = delete;
  SrvServer& operator=(const SrvServer&) = delete;

  // Opens the state, loads the certificates, binds both listeners and starts accepting. Codes of
  // the store, of CmTlsContext::CreateServer (0x20000069 with the file) and of
  // CmListener::Listen (0x20000B00, 0x20000B01).
  [[nodiscard]] uint32_t Start(CallContext& ctx);
  // Stops accepting, ends the sessions in flight within the grace time and joins every thread.
  // Idempotent.
  void Stop();
  // Loads the certificate and key files again; connections accepted from now on use them. On
  // failure the old ones stay in use.
  [[nodiscard]] uint32_t ReloadCertificates(CallContext& ctx);

  // The bound ports (0 before Start).
  uint16_t redirectorPort() const;
  uint16_t sessionPort() const;
  // Connections being served now.
  uint32_t activeConnections() const;

  const SrvConfig& config() const { return config_; }
  // Valid between Start and destruction.
  Store& store();
  SrvAccounts& accounts();

 private:
  SrvConfig config_;
  SrvServerOptions options_;
  std::unique_ptr<SrvRuntime> runtime_;
};

}  // namespace bueng
