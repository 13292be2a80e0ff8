// A session record's decoder of a peer's bytes: see RecordFuzzEntries.h.
#include <cstddef>
#include <cstdint>

#include "RecordFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::RedirectorRequestInput(data, size);
  return 0;
}
