// The common software library reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "LibraryFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::LibraryInput(data, size);
  return 0;
}
