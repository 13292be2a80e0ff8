// varnex: the command-line host of the bueng engine.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "bueng/bueng.h"

int main(int argc, char** argv) {
  (void)argc;
  std::string dir(argv[0]);
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  void* lib = dlopen((dir + "/libbueng.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "varnex: cannot load the engine: %s\n", dlerror());
    return 1;
  }
  auto getVersion = reinterpret_cast<uint32_t (*)(uint32_t*)>(dlsym(lib, "BuEngGetVersion"));
  uint32_t v = 0;
  getVersion(&v);
  std::printf("bueng engine version %u\n", v);
  return 0;
}
