// The keyless 32-bit checksum of frames and file headers: c starts at 0 and each byte b turns it
// into T[(c ^ b) & 0xFF] ^ (c >> 8), with no final inversion. T is the table of the reflected
// polynomial 0xEDB88320 (the table of the common CRC-32), so the running value is that CRC's
// register without its initial and final inversion. Continuing over a second range feeds its bytes
// to the same running value.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace bueng {

// The 256 constants of the table.
const std::array<uint32_t, 256>& FrameChecksumTable();

class FrameChecksum {
 public:
  explicit FrameChecksum(uint32_t start = 0) : value_(start) {}
  // Feeds n bytes.
  FrameChecksum& Update(const uint8_t* data, size_t n);
  uint32_t value() const { return value_; }

 private:
  uint32_t value_;
};

}  // namespace bueng
