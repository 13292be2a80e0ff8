// Runs the built varnex (VARNEX_BIN) as a user would, for the tests of tests/varnex.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace varnex::test {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs varnex with `args` (shell words), stdout captured, stderr discarded or (withErrors) captured
// after it; a run that does not end within a minute is stopped (status 124). `prefix` (shell
// words) goes before the program: another user's identity or environment, say.
inline Outcome Varnex(const std::string& args, bool withErrors = false,
                      const std::string& prefix = "") {
  const char* bin = std::getenv("VARNEX_BIN");
  Outcome run;
  if (!bin) return run;
  const std::string command = "timeout 60 " + prefix + (prefix.empty() ? "" : " ") +
                              std::string(bin) + " " + args +
                              (withErrors ? " 2>&1" : " 2>/dev/null");
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

}  // namespace varnex::test
