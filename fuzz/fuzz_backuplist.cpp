// The list-file loader over arbitrary bytes, loading for the backup use.
#include <cstddef>
#include <cstdint>

#include "ListFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::ListLoadInput(data, size, bueng::ListUse::kBackup);
  return 0;
}
