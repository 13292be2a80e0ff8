// The restore-request reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "RestoreFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::RestoreListInput(data, size);
  return 0;
}
