// The signals a foreground server answers: SIGTERM and SIGINT ask it to stop, SIGHUP to load its
// certificates again. The handlers only write the signal's number into a pipe of the process
// (write(2) is safe in a handler); the server's own loop waits on the pipe and does the work on its
// thread. SIGPIPE is ignored, so a log reader that went away never ends the server.
#pragma once
#include <cstdint>

namespace bueng::platform {

enum class DaemonSignal { kNone, kStop, kReload };

// Installs the handlers (once per process; later calls change nothing). 0, or the errno of the
// pipe or of sigaction.
[[nodiscard]] int CatchDaemonSignals();

// The next signal caught, waiting up to `ms` for one; kNone when none came in that time (or the
// handlers are not installed). Signals caught before the call are answered at once, in order.
DaemonSignal WaitDaemonSignal(uint32_t ms);

}  // namespace bueng::platform
