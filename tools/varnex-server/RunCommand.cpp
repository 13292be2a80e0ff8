/*
 * Carries out varnex-server run. It loads the state folder's configuration, installs the daemon
 * signal handlers, starts SrvServer and prints the bound redirector and session endpoints. It then
 * waits for signals in a loop until a stop signal arrives. A reload signal makes the server load
 * its certificates again and reports the result on stderr, and serving continues either way. After
 * the loop the server is stopped and the command returns kExitOk.
 */
#include "varnex-server/RunCommand.h"

#include <cstring>

#include "platform/DaemonSignals.h"
#include "server/SrvServer.h"
#include "varnex-server/ServerCli.h"
#include "varnex/Output.h"

namespace varnex_server {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "RunCommand";

const char kCommand[] = "run";

// How long the loop waits for a signal before it looks again; only signals wake it.
constexpr uint32_t kSignalWaitMs = 1000;

}  // namespace

void RunHelp(FILE* out) {
  std::fputs(
      "usage: varnex-server run --state DIR\n"
      "\n"
      "Serves the state folder in the foreground: the redirector and the session server listen\n"
      "where its configuration says. On start it prints one line for each bound listener on\n"
      "standard output:\n"
      "  redirector ADDRESS:PORT\n"
      "  session ADDRESS:PORT\n"
      "(the ports the system picked when the configuration asks for port 0). Each session\n"
      "writes one log line to the configured log file, else to standard error.\n"
      "\n"
      "Signals: SIGTERM or SIGINT stop the server (sessions in flight finish their exchange or\n"
      "are abandoned within a few seconds; nothing half-written is published) and it exits with\n"
      "0. SIGHUP loads the certificate and key files again: new connections use them; when they\n"
      "cannot be used the old ones stay. A server that was killed leaves a state folder the next\n"
      "run serves.\n",
      out);
}

int RunCommand(const std::vector<std::string>& args) {
  Options o;
  if (const int rc = ParseOptions(kCommand, args, {{"--state", true}}, o); rc != kExitOk) return rc;
  if (o.help()) return RunHelp(stdout), kExitOk;
  if (!o.operands.empty()) return UsageError(kCommand, "unexpected '" + o.operands[0] + "'");
  const std::string dir = StateFolder(kCommand, o);
  if (dir.empty()) return kExitUsage;
  bueng::CallContext ctx;
  // A missing configuration gets a message pointing to init; one that exists but cannot be read is
  // reported separately below.
  if (!bueng::SrvConfigExists(dir))
    return Failure(kCommand, dir +
                                 " holds no server configuration (make one with varnex-server "
                                 "init --state " +
                                 dir + ")");
  bueng::SrvConfig config;
  if (bueng::LoadSrvConfig(ctx, dir, config) != 0)
    return Failure(kCommand, "cannot read the configuration " + bueng::SrvConfigPath(dir) + ": " +
                                 ErrorText(ctx));
  // Handlers before the listeners: a signal sent as soon as the ports are printed is caught.
  if (const int err = bueng::platform::CatchDaemonSignals(); err != 0)
    return Failure(kCommand, "cannot catch signals: " + std::string(std::strerror(err)));

  bueng::SrvServer server(config);
  if (server.Start(ctx) != 0) return Failure(kCommand, "cannot start: " + ErrorText(ctx));
  // The ports come from the started server rather than the configuration, so a configured port 0
  // prints the port actually bound; the address comes from the configuration.
  std::printf(
      "redirector %s\n",
      bueng::FormatSrvEndpoint({config.redirector.address, server.redirectorPort()}).c_str());
  std::printf("session %s\n",
              bueng::FormatSrvEndpoint({config.session.address, server.sessionPort()}).c_str());
  // Flushed so that a process reading a pipe sees both endpoint lines at once, since stdout is
  // usually fully buffered when it is not a terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "varnex-server: serving %s (TLS %s)\n", varnex::Shown(dir).c_str(),
               config.tls ? "on" : "off");

  for (;;) {
    // Any result other than kStop or kReload, such as the wait timing out after kSignalWaitMs,
    // simply loops again.
    const bueng::platform::DaemonSignal signal = bueng::platform::WaitDaemonSignal(kSignalWaitMs);
    if (signal == bueng::platform::DaemonSignal::kStop) break;
    if (signal != bueng::platform::DaemonSignal::kReload) continue;
    // Each reload gets a fresh context, so an earlier failure's code cannot leak into this report.
    bueng::CallContext reload;
    if (server.ReloadCertificates(reload) == 0) {
      std::fprintf(stderr, "varnex-server: certificates loaded again\n");
    } else {
      std::fprintf(stderr,
                   "varnex-server: the certificates could not be loaded again, the old ones stay "
                   "in use: %s\n",
                   varnex::Shown(ErrorText(reload)).c_str());
    }
  }
  std::fprintf(stderr, "varnex-server: stopping\n");
  // Stop is reached only through a stop signal; after a successful start the command always exits
  // with kExitOk.
  server.Stop();
  std::fprintf(stderr, "varnex-server: stopped\n");
  return kExitOk;
}

}  // namespace varnex_server
