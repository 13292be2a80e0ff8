// The restore writer over a return file of arbitrary bytes: files go back to their own places or
// below a destination, and nowhere else.
#include <cstddef>
#include <cstdint>

#include "RestoreFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::RestoreWriterInput(data, size);
  return 0;
}
