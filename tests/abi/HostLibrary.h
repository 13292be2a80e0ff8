// The engine library as a host test loads it: dlopen of BUENG_TEST_LIB (or libbueng.so), then the
// interface object and the drive-mapping export, through the C header only. Loaded once.
#pragma once
#include <dlfcn.h>

#include <cstdlib>

#include "bueng/bueng.h"

namespace bueng::hosttest {

struct Engine {
  void* handle = nullptr;
  BuEngInterface* engine = nullptr;
  BuEngSetDriveRootFn setDriveRoot = nullptr;
  Engine() {
    const char* path = std::getenv("BUENG_TEST_LIB");
    handle = dlopen(path ? path : "libbueng.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    auto getInterface = reinterpret_cast<BuEngGetInterfaceFn>(dlsym(handle, "BuEngGetInterface"));
    setDriveRoot = reinterpret_cast<BuEngSetDriveRootFn>(dlsym(handle, "BuEngSetDriveRoot"));
    if (getInterface) getInterface(&engine);
  }
};

inline Engine& Lib() {
  static Engine lib;
  return lib;
}

}  // namespace bueng::hosttest
