// Browsing a set (folder index, catalog cursor, revision list, restore selection) over a catalog
// of arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "BrowseFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::fuzz::BrowseInput(data, size);
  return 0;
}
