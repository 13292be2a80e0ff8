#include "platform/HostInfo.h"

#include <cstdlib>
#include <ctime>

namespace bueng::platform {
namespace {

void DropTrailingSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

}  // namespace

std::string EnvironmentValue(const char* name) {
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
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return t;
}

}  // namespace bueng::platform
