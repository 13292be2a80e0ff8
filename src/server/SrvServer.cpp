/*
 * Runs the server: SrvServer holds at most one SrvRuntime, which owns the store, accounts, sets,
 * descriptors, both listeners and the TLS context. Start opens the state and listeners, then one
 * accepting thread per listener hands each accepted socket to a detached thread that serves one
 * redirector exchange or one session. A count of active connections, guarded by mutex_, caps
 * accepting and lets Stop wait: Stop raises stopping_, joins the accepting threads, closes the
 * listeners, waits up to the grace time, then raises abandon_, which the connection threads'
 * progress objects report as a cancel, and waits for the count to reach zero. Log lines from every
 * thread pass one mutex to the caller's sink, the log file or standard error.
 */
#include "server/SrvServer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/EngineCodes.h"
#include "comm/CmListener.h"
#include "comm/CmTls.h"
#include "comm/CmWSock.h"
#include "server/SrvRedirector.h"
#include "server/SrvSets.h"
#include "server/StoreFolder.h"

namespace bueng {

namespace {

constexpr const char kModule[] = "SrvServer";

// How long an accepting thread waits before it looks at the stop flag again.
constexpr uint32_t kAcceptSliceMs = 200;

// A progress object whose cancel is a flag of the server.
class FlagProgress final : public TransferProgress {
 public:
  explicit FlagProgress(const std::atomic<bool>& flag) : flag_(flag) {}
  // Transports and framings polling this see a cancel as soon as the shared flag is raised.
  int IsCancelled() override { return flag_.load() ? 1 : 0; }

 private:
  const std::atomic<bool>& flag_;
};

std::string TimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the caller's tm, so concurrent calls share no static storage.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

uint32_t OpenSrvState(CallContext& ctx, const SrvConfig& config, SrvState& state,
                      const StoreClock& clock, SrvLoginLimits limits) {
  // Only the folder backend exists; any other name fails before anything is opened.
  if (config.storageBackend != "folder")
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "storage", "backend");
  auto store = std::make_unique<StoreFolder>(clock);
  BU_TRY(ctx, store->Open(ctx, config.Resolve(config.storageRoot)));
  SrvSealKey key{};
  BU_TRY(ctx, SrvAccounts::LoadOrCreateSealKey(ctx, config.Resolve(config.sealKeyFile), key));
  // The accounts refer to *store, which keeps its address when the unique_ptr is moved into state
  // below.
  state.accounts = std::make_unique<SrvAccounts>(*store, key, clock, limits);
  // The local copy of the seal key is zeroed once the accounts are constructed.
  key.fill(0);
  state.store = std::move(store);
  return 0;
}

// Everything a started server runs with.
class SrvRuntime {
 public:
  SrvRuntime(const SrvConfig& config, const SrvServerOptions& options)
      : config_(config),
        options_(options),
        clock_(options.clock ? *options.clock : SystemStoreClock()) {}

  uint32_t Start(CallContext& ctx) {
    BU_TRY(ctx, OpenSrvState(ctx, config_, state_, clock_, options_.loginLimits));
    sets_ = std::make_unique<SrvSets>(*state_.store);
    descriptors_ = std::make_unique<SrvDescriptors>(config_.nodeId, clock_);
    services_.store = state_.store.get();
    services_.accounts = state_.accounts.get();
    services_.sets = sets_.get();
    services_.descriptors = descriptors_.get();
    services_.loginDeadlineMs = config_.loginDeadlineMs;
    services_.idleDeadlineMs = config_.idleDeadlineMs;
    // Routes the connections' lines through this runtime's Log, so they share its lock and
    // destination.
    services_.log = [this](std::string_view line) { Log(line); };
    // A caller's sink replaces the log file, which is then never opened.
    if (!options_.log && !config_.logFile.empty()) {
      logFile_.open(config_.Resolve(config_.logFile), std::ios::app);
      if (!logFile_) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, config_.logFile);
    }
    // Loaded before listening so the first accepted connection already has a context.
    if (config_.tls) BU_TRY(ctx, LoadCertificates(ctx));
    BU_TRY(ctx, redirector_.Listen(ctx, config_.redirector.address, config_.redirector.port));
    BU_TRY(ctx, session_.Listen(ctx, config_.session.address, config_.session.port));
    // Threads start last: if an earlier step fails, SrvServer::Start's Stop(0) finds nothing to
    // join and no active connection.
    redirectorThread_ = std::thread([this] { AcceptLoop(redirector_, true); });
    sessionThread_ = std::thread([this] { AcceptLoop(session_, false); });
    return 0;
  }

  void Stop(uint32_t graceMs) {
    // exchange makes a second call return at once, as when an explicit Stop is followed by the
    // destructor.
    if (stopped_.exchange(true)) return;
    stopping_ = true;
    // The accept loops look at stopping_ at least every accept slice; they are joined before the
    // listeners close so none uses a closed listener.
    if (redirectorThread_.joinable()) redirectorThread_.join();
    if (sessionThread_.joinable()) sessionThread_.join();
    redirector_.Close();
    session_.Close();
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for with a predicate answers false only when the grace time ran out with connections
    // still active.
    if (!idle_.wait_for(lock, std::chrono::milliseconds(graceMs),
                        [this] { return active_ == 0; })) {
      // What is still in flight ends at its next wait.
      abandon_ = true;
      // No bound here: this relies on each connection thread seeing abandon_ as a cancel and
      // decrementing the count.
      idle_.wait(lock, [this] { return active_ == 0; });
    }
  }

  uint32_t LoadCertificates(CallContext& ctx) {
    std::unique_ptr<CmTlsContext> made;
    BU_TRY(ctx, CmTlsContext::CreateServer(ctx, config_.Resolve(config_.certificateFile),
                                           config_.Resolve(config_.keyFile), made));
    std::lock_guard<std::mutex> lock(tlsMutex_);
    // Connections hold their own shared_ptr, so a replaced context lives until they end. A failed
    // load returns before the lock and leaves tls_ as it was.
    tls_ = std::shared_ptr<CmTlsContext>(std::move(made));
    return 0;
  }

  uint16_t redirectorPort() const { return redirector_.port(); }
  uint16_t sessionPort() const { return session_.port(); }
  uint32_t active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
  }
  SrvState& state() { return state_; }

 private:
  // Copied under the lock so a concurrent reload cannot swap the pointer mid-read.
  std::shared_ptr<CmTlsContext> Tls() {
    std::lock_guard<std::mutex> lock(tlsMutex_);
    return tls_;
  }

  void Log(std::string_view line) {
    std::lock_guard<std::mutex> lock(logMutex_);
    // The sink runs under logMutex_, so lines from connection threads arrive one at a time.
    if (options_.log) return options_.log(line);
    std::ostream& out = logFile_.is_open() ? static_cast<std::ostream&>(logFile_) : std::cerr;
    out << TimeStamp() << ' ' << line << '\n';
    out.flush();
  }

  void AcceptLoop(CmListener& listener, bool redirector) {
    // Each thread has its own progress object: the framing and transport change theirs.
    FlagProgress acceptProgress(stopping_);
    while (!stopping_.load()) {
      CallContext ctx;
      platform::Socket accepted;
      // A timeout or failed accept just loops back to look at the stop flag.
      if (listener.AcceptSocket(ctx, kAcceptSliceMs, acceptProgress, accepted) != 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked and incremented under the lock that also guards the decrement, so the limit
        // holds across all threads.
        if (active_ >= config_.maxConnections) {
          // Beyond the limit a connection is closed at once (the client tries again later).
          accepted.Close();
          continue;
        }
        ++active_;
      }
      // The socket moves into a holder captured by the detached thread; only active_ ties that
      // thread to the runtime's life.
      auto socket = std::make_shared<platform::Socket>(std::move(accepted));
      std::thread([this, socket, redirector] {
        if (redirector)
          ServeRedirector(std::move(*socket));
        else
          ServeSession(std::move(*socket));
        // The last touch of the runtime: Stop may destroy it as soon as the count is 0.
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
        idle_.notify_all();
      }).detach();
    }
  }

  void ServeRedirector(platform::Socket&& socket) {
    // Cancelled by abandon_, not stopping_, so connections in flight keep running through the
    // grace time after Stop begins.
    FlagProgress progress(abandon_);
    CmWSock stream(progress, CmWSockOptions{});
    const std::shared_ptr<CmTlsContext> tls = config_.tls ? Tls() : nullptr;
    CallContext ctx;
    // Adopting, including any TLS handshake, is bounded by the login deadline; a failure ends the
    // connection without a log line.
    if (stream.Adopt(ctx, std::move(socket), tls.get(), config_.loginDeadlineMs) != 0) return;
    SrvRedirectorSetup setup;
    setup.accounts = state_.accounts.get();
    setup.descriptors = descriptors_.get();
    setup.publicHost = config_.publicHost;
    // A public port of 0 advertises the port the session listener actually bound.
    setup.publicPort = config_.publicPort ? config_.publicPort : session_.port();
    setup.readTimeoutMs = config_.loginDeadlineMs;
    SrvRedirectorOutcome outcome;
    const uint32_t rc = ServeRedirectorExchange(ctx, stream, setup, outcome);
    char status[16];
    // Logs the stream's code when no reply went out, else the status sent; "0x" and eight hex
    // digits fit the 16-byte buffer.
    std::snprintf(status, sizeof status, "0x%08X", rc != 0 ? rc : outcome.status);
    Log("redirector address=" + LoggableText(stream.peerAddress(), 64) + " account=" +
        std::to_string(outcome.machineId) + " status=" + status + (rc != 0 ? " (no reply)" : ""));
    CallContext closing;
    (void)stream.Close(closing);
  }

  void ServeSession(platform::Socket&& socket) {
    FlagProgress progress(abandon_);
    CmWSock stream(progress, CmWSockOptions{});
    const std::shared_ptr<CmTlsContext> tls = config_.tls ? Tls() : nullptr;
    CallContext ctx;
    if (stream.Adopt(ctx, std::move(socket), tls.get(), config_.loginDeadlineMs) != 0) return;
    {
      // The inner scope destroys the connection, which frees its set, before the stream is closed.
      SrvConnection connection(services_, stream, progress, stream.peerAddress(), stream.secure());
      connection.Run();
      Log(FormatSessionRecord(connection.record()));
    }
    CallContext closing;
    (void)stream.Close(closing);
  }

  // Refer to SrvServer's members, which outlive the runtime.
  const SrvConfig& config_;
  const SrvServerOptions& options_;
  const StoreClock& clock_;
  SrvState state_;
  std::unique_ptr<SrvSets> sets_;
  std::unique_ptr<SrvDescriptors> descriptors_;
  SrvServices services_;
  CmListener redirector_;
  CmListener session_;
  std::mutex tlsMutex_;
  std::shared_ptr<CmTlsContext> tls_;
  std::mutex logMutex_;
  std::ofstream logFile_;
  // stopping_ ends the accept loops, abandon_ cancels connections in flight, and stopped_ makes
  // Stop run once.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandon_{false};
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  // Guarded by mutex_; idle_ is notified each time it drops.
  uint32_t active_ = 0;
  std::thread redirectorThread_;
  std::thread sessionThread_;
};

SrvServer::SrvServer(SrvConfig config, SrvServerOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

SrvServer::~SrvServer() {
  Stop();
}

uint32_t SrvServer::Start(CallContext& ctx) {
  // The runtime is kept after Stop, so a stopped server cannot be started again.
  if (runtime_) return BU_FAIL_TEXTS(ctx, code::kWrongState, "started");
  auto runtime = std::make_unique<SrvRuntime>(config_, options_);
  const uint32_t rc = runtime->Start(ctx);
  if (rc != 0) {
    // A partly started runtime is stopped with no grace before it is discarded.
    runtime->Stop(0);
    return BU_TRACE(ctx);
  }
  runtime_ = std::move(runtime);
  return 0;
}

void SrvServer::Stop() {
  if (runtime_) runtime_->Stop(options_.stopGraceMs);
}

uint32_t SrvServer::ReloadCertificates(CallContext& ctx) {
  if (!runtime_) return BU_FAIL_TEXTS(ctx, code::kWrongState, "not started");
  // Without TLS there is nothing to reload, which counts as success.
  if (!config_.tls) return 0;
  BU_TRY(ctx, runtime_->LoadCertificates(ctx));
  return 0;
}

uint16_t SrvServer::redirectorPort() const {
  return runtime_ ? runtime_->redirectorPort() : 0;
}
uint16_t SrvServer::sessionPort() const {
  return runtime_ ? runtime_->sessionPort() : 0;
}
uint32_t SrvServer::activeConnections() const {
  return runtime_ ? runtime_->active() : 0;
}
Store& SrvServer::store() {
  return *runtime_->state().store;
}
SrvAccounts& SrvServer::accounts() {
  return *runtime_->state().accounts;
}

}  // namespace bueng
