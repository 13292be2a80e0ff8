// The reference server's request handling after login: see ServerFuzzEntries.h.
#include <cstddef>
#include <cstdint>

#include "ServerFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::ServerRequestsInput(data, size);
  return 0;
}
