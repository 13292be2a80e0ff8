// Text helpers shared by the printers of bueng-dump.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace bueng::dump {

// Lower-case hexadecimal of the bytes; at most `max` bytes, then "..." when there are more.
inline std::string Hex(std::span<const uint8_t> bytes, size_t max = SIZE_MAX) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  if (bytes.size() > max) out += "...";
  return out;
}
inline std::string Hex(const uint8_t* p, size_t n) {
  return Hex(std::span<const uint8_t>(p, n));
}

}  // namespace bueng::dump
