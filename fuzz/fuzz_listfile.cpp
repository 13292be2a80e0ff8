// The include/exclude list file reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "SelectFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::ListFileInput(data, size);
  return 0;
}
