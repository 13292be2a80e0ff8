#include "platform/DaemonSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace bueng::platform {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "DaemonSignals";

// The self-pipe: [0] read by the loop, [1] written by the handlers. Both ends are non-blocking: a
// handler never waits on a full pipe (a signal that finds it full is dropped, and enough of its
// kind wait unread already), and a read never waits on an empty one.
int g_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

int Install() {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signo : {SIGTERM, SIGINT, SIGHUP})
    if (::sigaction(signo, &action, nullptr) != 0) return errno;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return errno;
  return 0;
}

}  // namespace

int CatchDaemonSignals() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] { result = Install(); });
  return result;
}

DaemonSignal WaitDaemonSignal(uint32_t ms) {
  if (g_pipe[0] < 0) return DaemonSignal::kNone;
  pollfd p{g_pipe[0], POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return DaemonSignal::kNone;
  unsigned char byte = 0;
  if (::read(g_pipe[0], &byte, 1) != 1) return DaemonSignal::kNone;
  return byte == SIGHUP ? DaemonSignal::kReload : DaemonSignal::kStop;
}

}  // namespace bueng::platform
