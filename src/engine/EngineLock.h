// The engine lock: one process-wide recursive lock under which every interface operation that
// reads or writes shared engine state runs, so operations never overlap. Recursive, so an
// operation that calls another does not block itself.
#pragma once
#include <mutex>

namespace bueng::engine {

// The lock itself (constructed on first use, lives until the library unloads).
std::recursive_mutex& EngineMutex();

// Holds the engine lock for its lifetime.
class EngineLock {
 public:
  EngineLock() : guard_(EngineMutex()) {}
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> guard_;
};

}  // namespace bueng::engine
