// What the host tells the engine about its place: its environment, the engine's home folder and the
// files that stand for the two hives of the system registry, and the local calendar time.
#pragma once
#include <cstdint>
#include <string>

namespace bueng::platform {

// The value of an environment variable of the process (bytes as set); empty when it is not set.
// The one place where the engine reads its environment.
std::string EnvironmentValue(const char* name);

// The engine's home folder (UTF-8 host path, no trailing slash): $BUENG_HOME, else
// $XDG_CONFIG_HOME/bueng, else $HOME/.config/bueng; empty when none of them is set.
std::string EngineHomeFolder();
// The current user's hive: "registry.ini" in the home folder (empty when there is no home).
std::string UserRegistryFile();
// The machine's hive: $BUENG_MACHINE_REGISTRY when set (for tests and relocated installs), else
// /etc/bueng/registry.ini.
std::string MachineRegistryFile();

struct CalendarTime {
  int year = 0;   // e.g. 2012
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The current local time (time zone of the process).
CalendarTime LocalTimeNow();

// The operating system's version as the engine reports it to the service: the kernel's release
// numbers (major, minor, patch as the build number) and the platform identifier of this system.
struct OsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t platformId = 0;
};
inline constexpr uint32_t kOsPlatformId = 2;
// False when the system does not tell its release.
bool ReadOsVersion(OsVersion& out);

}  // namespace bueng::platform
