// Memory figures of the benchmark's own process, from /proc/self.
#pragma once
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// A "Vm…:" field of /proc/self/status in KiB (-1 when absent).
inline long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// Peak resident set in KiB.
inline long PeakRssKb() {
  return StatusKb("VmHWM:");
}

// Resets the peak resident set to the current one.
inline void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace bench
