// The archive reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "ArchiveFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::ArchiveInput(data, size);
  return 0;
}
