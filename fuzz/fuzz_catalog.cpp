// The catalog reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "CatalogFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::CatalogInput(data, size);
  return 0;
}
