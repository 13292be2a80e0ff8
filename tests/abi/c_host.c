/* A C11 host: includes the engine header and drives libbueng.so through dlopen only. */
#include <dlfcn.h>
#include <stdio.h>

#include "bueng/bueng.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  uint32_t (*getVersion)(uint32_t*) = (uint32_t (*)(uint32_t*))dlsym(lib, "BuEngGetVersion");
  uint32_t v = 0;
  if (!getVersion || getVersion(&v) != 0 || v != 706) return 1;
  if (getVersion(NULL) != 0x20000069u) return 1;
  puts("1 passed, 0 failed");
  return 0;
}
