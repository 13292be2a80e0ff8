/*
 * Answers host questions from the process environment and the kernel. The path functions build on
 * EnvironmentValue, and each returns empty when no base variable is set; ReadOsVersion parses the
 * kernel release string from uname.
 */
#include "platform/HostInfo.h"

#include <cstdlib>
#include <ctime>

#include <sys/utsname.h>

namespace bueng::platform {
namespace {

// Stops at one character, so "/" stays the root and is not emptied.
void DropTrailingSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

}  // namespace

std::string EnvironmentValue(const char* name) {
  // A null name answers empty without calling getenv.
  const char* v = name ? std::getenv(name) : nullptr;
  return v ? std::string(v) : std::string();
}

std::string EngineHomeFolder() {
  std::string home = EnvironmentValue("BUENG_HOME");
  if (home.empty()) {
    std::string config = EnvironmentValue("XDG_CONFIG_HOME");
    if (config.empty()) {
      const std::string user = EnvironmentValue("HOME");
      if (user.empty()) return {};
      config = user + "/.config";
    }
    // Example: XDG_CONFIG_HOME "/x/" gives "/x/bueng", not "/x//bueng".
    DropTrailingSlashes(config);
    home = config + "/bueng";
  }
  DropTrailingSlashes(home);
  return home;
}

std::string UserRegistryFile() {
  const std::string home = EngineHomeFolder();
  return home.empty() ? std::string() : home + "/registry.ini";
}

std::string MachineRegistryFile() {
  const std::string path = EnvironmentValue("BUENG_MACHINE_REGISTRY");
  return path.empty() ? std::string("/etc/bueng/registry.ini") : path;
}

CalendarTime LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  CalendarTime t;
  // std::tm counts years from 1900 and months from 0.
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return t;
}

bool ReadOsVersion(OsVersion& out) {
  utsname u{};
  if (uname(&u) != 0) return false;
  // The release reads "6.1.0-18-amd64": the first three numbers count, missing ones are 0.
  uint32_t parts[3] = {0, 0, 0};
  const char* p = u.release;
  for (int i = 0; i < 3; ++i) {
    if (*p < '0' || *p > '9') break;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      // Clamped on every digit, so a long run of digits cannot overflow `v`.
      if (v > UINT32_MAX) v = UINT32_MAX;
      ++p;
    }
    parts[i] = static_cast<uint32_t>(v);
    if (*p != '.') break;
    ++p;
  }
  // A release that does not start with a digit, or whose major number is 0, is refused. Example:
  // "6.1" gives 6, 1, 0.
  if (parts[0] == 0) return false;
  out.major = parts[0];
  out.minor = parts[1];
  out.build = parts[2];
  out.platformId = kOsPlatformId;
  return true;
}

}  // namespace bueng::platform
