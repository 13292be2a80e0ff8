/*
 * Keeps drive-letter mappings across runs in the "varnex-drives" file of the base folder, one
 * LETTER=FOLDER line each. ApplyRememberedDrives hands the remembered ones to the engine at start,
 * and RememberDrives merges new ones in and rewrites the file. MapFileSystemOf maps a file system
 * that no drive root covers to the first free letter from D, then remembers it.
 */
#include "DriveMap.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Output.h"
#include "PrivateFile.h"

namespace varnex {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "DriveMap";

namespace fs = std::filesystem;

constexpr const char kMapName[] = "varnex-drives";

std::vector<DriveMapping> ReadMap(const std::string& base) {
  std::vector<DriveMapping> map;
  std::ifstream in(base + "/" + kMapName);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    // Lines without '=', with nothing before it or nothing after it, are skipped. The first '='
    // splits the line, so a folder may itself hold '='. A missing file gives an empty map.
    if (eq == std::string::npos || eq == 0 || eq + 1 >= line.size()) continue;
    map.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return map;
}

// Writes the map beside its name (0600), flushes it and renames it into place.
bool WriteMap(const std::string& base, const std::vector<DriveMapping>& map) {
  std::string text;
  for (const auto& [drive, folder] : map) text += drive + "=" + folder + "\n";
  const std::string target = base + "/" + kMapName;
  std::string failed;
  // A nonzero result is an errno value, which strerror reports; a failed folder sync after a good
  // write is ignored.
  const int err = WritePrivateFile(base, kMapName, text, true, failed);
  if (err == 0) {
    (void)SyncFolder(base);
    return true;
  }
  std::fprintf(stderr, "varnex: cannot write the drive map %s: %s\n", Shown(target).c_str(),
               std::strerror(err));
  return false;
}

// The device of a host path (links followed); false when it cannot be read.
bool DeviceOf(const std::string& path, dev_t& device) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  device = st.st_dev;
  return true;
}

// The mount point of the file system that holds `path`: its highest folder on the same device.
std::string MountPointOf(const fs::path& path, dev_t device) {
  fs::path at = path;
  // Climbs one parent at a time while the parent is on the same device; "/" has no relative path
  // and ends the walk. For example, with /mnt/usb on its own device, /mnt/usb/photos gives
  // /mnt/usb.
  while (at.has_relative_path()) {
    dev_t above = 0;
    if (!DeviceOf(at.parent_path().string(), above) || above != device) break;
    at = at.parent_path();
  }
  return at.string();
}

bool DriveMapped(const Engine& engine, char letter) {
  // A letter counts as mapped when the engine can turn its root "X:\" into a host path.
  std::string host;
  return engine.EngineToHostPath(std::u16string{static_cast<char16_t>(letter), u':', u'\\'},
                                 host) == 0;
}

}  // namespace

void ApplyRememberedDrives(const Engine& engine, const std::string& base, bool quiet) {
  for (const auto& [drive, folder] : ReadMap(base)) {
    std::error_code ec;
    // A folder that is gone, or one the engine refuses, stays unmapped; with `quiet` nothing is
    // printed.
    if (!fs::is_directory(folder, ec) || engine.SetDriveRoot(ToEngineText(drive), folder) != 0) {
      if (!quiet)
        std::fprintf(stderr,
                     "varnex: warning: remembered drive %s=%s left unmapped: no such folder\n",
                     Shown(drive).c_str(), Shown(folder).c_str());
    }
  }
}

bool RememberDrives(const std::string& base, const std::vector<DriveMapping>& mappings) {
  // With nothing to remember, the base folder is left untouched.
  if (mappings.empty()) return true;
  if (!MakeBaseFolder(base)) return false;
  std::vector<DriveMapping> map = ReadMap(base);
  for (const DriveMapping& m : mappings) {
    // A new mapping replaces any earlier one with its letter or its folder, so one folder is not
    // remembered under two letters.
    std::erase_if(map, [&](const DriveMapping& old) {
      return old.first == m.first || old.second == m.second;
    });
    map.push_back(m);
  }
  return WriteMap(base, map);
}

bool MapFileSystemOf(const Engine& engine, const std::string& base, const std::string& path,
                     const std::string& command) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  dev_t device = 0;
  // Returning true lets the command go on and report the missing path itself.
  if (ec || !DeviceOf(real.string(), device)) return true;  // the command reports what is missing
  // A path on no drive, or below a share, is the command's to report.
  std::u16string enginePath;
  if (engine.HostToEnginePath(real.string(), enginePath) != 0 || enginePath.size() < 3 ||
      enginePath[1] != u':')
    return true;
  std::string driveRoot;
  dev_t rootDevice = 0;
  if (engine.EngineToHostPath(enginePath.substr(0, 3), driveRoot) != 0 ||
      !DeviceOf(driveRoot, rootDevice) || rootDevice == device)
    return true;
  const std::string mount = MountPointOf(real, device);
  // Takes the first letter from D to Z that is unmapped and that the engine accepts for the mount
  // point, then remembers it.
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    if (DriveMapped(engine, letter)) continue;
    const std::string drive(1, letter);
    if (engine.SetDriveRoot(ToEngineText(drive), mount) != 0) continue;
    return RememberDrives(base, {{drive, mount}});
  }
  std::fprintf(stderr,
               "varnex %s: %s lies on the file system mounted at %s, and no drive letter is free "
               "to map it; map it with --drive LETTER=FOLDER\n",
               command.c_str(), Shown(path).c_str(), Shown(mount).c_str());
  // Reached only when every letter is taken or refused, after telling the user to map one by hand.
  return false;
}

}  // namespace varnex
