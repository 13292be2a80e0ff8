#include "comm/FrameChecksum.h"

#include <zlib.h>

#include <limits>

namespace bueng {

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x77073096u && kTable[128] == 0xEDB88320u && kTable[255] == 0x2D02EF8Du);

}  // namespace

const std::array<uint32_t, 256>& FrameChecksumTable() {
  return kTable;
}

FrameChecksum& FrameChecksum::Update(const uint8_t* data, size_t n) {
  // zlib runs the same table-driven register many bytes at a time; it inverts the register before
  // and after, which the two inversions here undo.
  while (n > 0) {
    const uInt step = n > std::numeric_limits<uInt>::max() ? std::numeric_limits<uInt>::max()
                                                           : static_cast<uInt>(n);
    value_ = static_cast<uint32_t>(crc32(value_ ^ 0xFFFFFFFFu, data, step)) ^ 0xFFFFFFFFu;
    data += step;
    n -= step;
  }
  return *this;
}

}  // namespace bueng
