// A difference file applied to a fixed old file.
#include <cstddef>
#include <cstdint>

#include "DiffFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::DiffApplyInput(data, size);
  return 0;
}
