// A run file of block records merged, loaded and searched.
#include <cstddef>
#include <cstdint>

#include "SortRunFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::SortRunInput(data, size);
  return 0;
}
