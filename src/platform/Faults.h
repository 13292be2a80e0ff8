// Fault injection for tests: make the n-th open, read, write, rename, delete, folder creation or
// flush to the device (fsync) of
// the platform layer fail with a chosen errno, which then travels through the same errno table as
// a real failure, or kill the process there (a crash at that point). Process-wide; nothing is
// armed unless a test arms it.
//
// The power-loss journal: while it is on, the layer notes in a journal file which files got data
// that was not flushed to the device yet, and which were flushed (each file by device and inode).
// A test that kills the process reads the journal back (UnsyncedFiles) and cuts every such file
// to the length that was on the device: the data a power loss takes. Only data is modelled: a
// rename counts as durable once its folder was flushed, which every replacement does.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace bueng::platform::faults {

enum class Op { Open, Read, Write, Rename, Delete, Mkdir, Sync };

// Counting from now, the n-th call (n >= 1) of `op` fails with `err`; with `repeat`, every later
// call fails too (a disk that stays full). Arming again replaces the earlier setting.
void Arm(Op op, uint32_t n, int err, bool repeat = false);
// Counting from now, the process kills itself (SIGKILL) at the n-th call of `op`, before the
// system call is made.
void ArmKill(Op op, uint32_t n);
// Counts the calls of `op` from now on without failing any (Calls tells how many).
void StartCounting(Op op);
// The calls of `op` since it was armed or counting started.
uint32_t Calls(Op op);
void Disarm(Op op);
// Disarms every operation.
void Reset();

// Makes the layer behave as on a kernel without openat2 (a path resolved beneath a folder is then
// opened component by component); Reset turns it off again.
void SetOpenat2Missing(bool missing);
bool Openat2Missing();

// Makes FoldsNameCase answer that every file system folds the case of names (as vfat or exFAT
// would); Reset turns it off again.
void SetNameCaseFolded(bool folded);
bool NameCaseFolded();

// Called by the layer before the real system call: 0 to go on, else the errno to fail with.
int Hit(Op op);

// Starts the power-loss journal, appending to the file at `journalHostPath` (created when
// missing); false when it cannot be opened. The journal's own writes are neither counted nor
// faulted. Reset does not stop it; StopTracking does.
bool TrackUnsynced(const std::string& journalHostPath);
void StopTracking();

namespace detail {
extern std::atomic<bool> gTracking;
}
// Whether the journal is on: the layer's hooks below are called only then.
inline bool Tracking() {
  return detail::gTracking.load(std::memory_order_relaxed);
}

// Hooks of the layer, called only while Tracking(). The length of the open file `fd` (-1 when it
// cannot be told), taken before a change of its data.
int64_t LengthOf(int fd);
// `fd` was created (a new file: nothing of it is on the device).
void NoteCreated(int fd);
// Data of `fd` was written or its length set; `lengthBefore` was its length before.
void NoteData(int fd, int64_t lengthBefore);
// `fd` was flushed to the device.
void NoteSynced(int fd);
// The whole file system that holds `fd` was flushed.
void NoteSyncedAll(int fd);

// A file that had data not on the device when the journal ended.
struct UnsyncedFile {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t syncedLength = 0;  // what a power loss leaves of it
};
// Reads a journal back: every file whose data was changed after its last flush, with the length
// that was on the device. False when the journal cannot be read or is not one.
bool UnsyncedFiles(const std::string& journalHostPath, std::vector<UnsyncedFile>& files);

// Disarms every operation when it goes out of scope.
class ScopedReset {
 public:
  ScopedReset() = default;
  ~ScopedReset() { Reset(); }
  ScopedReset(const ScopedReset&) = delete;
  ScopedReset& operator=(const ScopedReset&) = delete;
};

}  // namespace bueng::platform::faults
