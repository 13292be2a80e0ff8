// What a power loss takes from files, after a process that ran with the platform layer's
// power-loss journal (faults::TrackUnsynced) died: every file below a folder whose data was not
// all flushed to the device is cut back to the length that was there (0 for a file never
// flushed), the loss of delayed allocation. Renames are taken as durable: every replacement
// flushes its folder after renaming.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/Faults.h"

namespace bueng::test {

// Cuts the files below `folder` as the journal says; the number of files cut, or -1 when the
// journal cannot be read. A journal that is missing or empty belongs to a process killed before
// it began to keep one, which wrote nothing: nothing is cut.
inline int ApplyPowerLoss(const std::string& journal, const std::string& folder) {
  struct stat kept {};
  if (::stat(journal.c_str(), &kept) != 0 || kept.st_size == 0) return 0;
  std::vector<platform::faults::UnsyncedFile> unsynced;
  if (!platform::faults::UnsyncedFiles(journal, unsynced)) return -1;
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> synced;
  for (const auto& f : unsynced) synced[{f.device, f.inode}] = f.syncedLength;
  int cut = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto found = synced.find({st.st_dev, st.st_ino});
    if (found == synced.end() || static_cast<uint64_t>(st.st_size) <= found->second) continue;
    if (::truncate(it->path().c_str(), static_cast<off_t>(found->second)) == 0) ++cut;
  }
  return cut;
}

}  // namespace bueng::test
