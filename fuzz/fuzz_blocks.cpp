// The archive block decoder over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "BlockFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::BlockInput(data, size);
  return 0;
}
