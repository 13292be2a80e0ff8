// Fault injection for tests: make the n-th open, read, write, rename, delete, folder creation or
// flush to the device (fsync) of
// the platform layer fail with a chosen errno, which then travels through the same errno table as
// a real failure. Process-wide; nothing is armed unless a test arms it.
#pragma once
#include <cstdint>

namespace bueng::platform::faults {

enum class Op { Open, Read, Write, Rename, Delete, Mkdir, Sync };

// Counting from now, the n-th call (n >= 1) of `op` fails with `err`; with `repeat`, every later
// call fails too (a disk that stays full). Arming again replaces the earlier setting.
void Arm(Op op, uint32_t n, int err, bool repeat = false);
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

// Disarms every operation when it goes out of scope.
class ScopedReset {
 public:
  ScopedReset() = default;
  ~ScopedReset() { Reset(); }
  ScopedReset(const ScopedReset&) = delete;
  ScopedReset& operator=(const ScopedReset&) = delete;
};

}  // namespace bueng::platform::faults
