// The framing's decoder of a peer's bytes: see CommFuzzEntries.h.
#include <cstddef>
#include <cstdint>

#include "CommFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::RequestFrameInput(data, size);
  return 0;
}
