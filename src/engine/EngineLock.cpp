#include "engine/EngineLock.h"

namespace bueng::engine {

std::recursive_mutex& EngineMutex() {
  // Never destroyed: a host thread may still call while the process shuts down.
  static std::recursive_mutex* const mutex = new std::recursive_mutex;
  return *mutex;
}

}  // namespace bueng::engine
