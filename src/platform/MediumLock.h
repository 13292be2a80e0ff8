// The lock that keeps two sessions from working on one medium at a time: an exclusive flock on a
// lock file in the medium's folder, taken without waiting. A backup, purge or fetch holds it for
// its whole run, so that two backups from different machines or base folders cannot both write
// copies and catalog copies to one medium and leave it with catalogs that disagree.
#pragma once
#include <cstdint>
#include <string>

namespace bueng::platform {

// The lock file's name in the medium's folder. It stays after the run (removing it would race
// with a session that has just opened it); it holds no bytes.
inline constexpr char kMediumLockName[] = "backup.lck";

class MediumLock {
 public:
  MediumLock() = default;
  ~MediumLock() { Release(); }
  MediumLock(const MediumLock&) = delete;
  MediumLock& operator=(const MediumLock&) = delete;

  // Locks the medium whose folder is `hostFolder`, without waiting. Another session holds it:
  // 33 (ERROR_LOCK_VIOLATION). A missing folder: 3 (nothing held). Where the lock file can
  // neither be made nor opened (a read-only medium), nothing is held and 0 is answered: such a
  // medium takes no writes, and readers do not exclude each other. A link, folder or special
  // file at the lock file's name is refused with 5, never followed.
  [[nodiscard]] uint32_t TryAcquire(const std::string& hostFolder);
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace bueng::platform
