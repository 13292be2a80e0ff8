// A request payload's decoder of a peer's bytes: see RequestFuzzEntries.h.
#include <cstddef>
#include <cstdint>

#include "RequestFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::RequestReplyInput(data, size);
  return 0;
}
