// Message resource files are read from the library folder: any bytes must parse or be refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/KxDllHModMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bueng::CallContext ctx;
  bueng::MapStringTable table;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bueng::ParseMessageResource(ctx, bytes, table) == 0) {
    for (uint32_t n = 0; n < 8; ++n) (void)table.Find(static_cast<uint16_t>(n));
  }
  return 0;
}
