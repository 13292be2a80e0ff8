// Rule parsing and matching over arbitrary rule texts (little-endian UTF-16).
#include <cstddef>
#include <cstdint>

#include "SelectFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::ParseRuleInput(data, size);
  return 0;
}
