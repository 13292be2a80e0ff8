// The built varnex-server as an administrator runs it: one-shot commands whose status and output
// are collected, and `run` as a child process that serves on loopback until a signal ends it. The
// program is $VARNEX_SERVER_BIN (ctest sets it), else the path the test program was built with.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace bueng::test {

inline std::string VarnexServerBin() {
  if (const char* p = std::getenv("VARNEX_SERVER_BIN"); p != nullptr && *p != 0) return p;
#ifdef BUENG_VARNEX_SERVER
  return BUENG_VARNEX_SERVER;
#else
  return {};
#endif
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child running varnex-server with `args`, its standard output and error in files of `dir`
// and its input from /dev/null. -1 when it could not be started.
inline pid_t SpawnVarnexServer(const std::vector<std::string>& args, const std::string& out,
                               const std::string& err) {
  std::vector<std::string> argv = {VarnexServerBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Everything the child needs is made before the fork: between fork and exec a child of a
  // threaded process may not allocate.
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int in = ::open("/dev/null", O_RDONLY);
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0)
    ::_exit(126);
  ::execv(raw[0], raw.data());
  ::_exit(127);
}

// The exit status of a child, waiting up to `ms` (then it is killed): its exit code, 128 and
// the signal's number when a signal ended it, -1 when it had to be killed.
inline int WaitForChild(pid_t pid, int ms) {
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a one-shot command to its end (at most a minute).
inline CommandResult RunVarnexServer(const std::vector<std::string>& args) {
  TempDir dir;
  CommandResult r;
  const pid_t pid = SpawnVarnexServer(args, dir / "out", dir / "err");
  if (pid < 0) return r;
  r.status = WaitForChild(pid, 60000);
  r.out = ReadText(dir / "out");
  r.err = ReadText(dir / "err");
  return r;
}

// The string value of a key in a one-line JSON object ("" when missing).
inline std::string JsonString(const std::string& json, const std::string& key) {
  std::smatch m;
  const std::regex re("\"" + key + "\":\"([^\"]*)\"");
  return std::regex_search(json, m, re) ? m[1].str() : std::string();
}
// The number value of a key in a one-line JSON object (0 when missing).
inline uint64_t JsonNumber(const std::string& json, const std::string& key) {
  std::smatch m;
  const std::regex re("\"" + key + "\":([0-9]+)");
  return std::regex_search(json, m, re) ? std::stoull(m[1].str()) : 0;
}

// A fresh state folder on loopback ports the system picks: `init` run on it.
inline CommandResult InitLoopbackState(const std::string& stateDir) {
  return RunVarnexServer(
      {"init", "--state", stateDir, "--redirector", "127.0.0.1:0", "--listen", "127.0.0.1:0"});
}

// `varnex-server run --state DIR` in the background. Killed when the object goes.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() {
    if (pid_ > 0) (void)Kill(SIGKILL);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts serving and waits (up to 30 s) until both bound ports were printed. False when the
  // server ended or printed nothing in that time; log() then tells why.
  bool Start(const std::string& stateDir) {
    pid_ = SpawnVarnexServer({"run", "--state", stateDir}, dir_ / "out", dir_ / "err");
    if (pid_ < 0) return false;
    const std::regex line("redirector [^\n]*:([0-9]+)\nsession [^\n]*:([0-9]+)\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      const std::string out = ReadText(dir_ / "out");
      if (std::regex_search(out, m, line)) {
        redirectorPort_ = static_cast<uint16_t>(std::stoi(m[1].str()));
        sessionPort_ = static_cast<uint16_t>(std::stoi(m[2].str()));
        return true;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Signal(int signo) const { ::kill(pid_, signo); }
  // Sends the signal and waits for the end (see WaitForChild).
  int Kill(int signo, int ms = 30000) {
    Signal(signo);
    const int status = WaitForChild(pid_, ms);
    pid_ = -1;
    return status;
  }

  uint16_t redirectorPort() const { return redirectorPort_; }
  uint16_t sessionPort() const { return sessionPort_; }
  std::string out() const { return ReadText(dir_ / "out"); }
  // What it wrote to standard error so far: its messages and the session log lines.
  std::string log() const { return ReadText(dir_ / "err"); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t redirectorPort_ = 0;
  uint16_t sessionPort_ = 0;
};

}  // namespace bueng::test
