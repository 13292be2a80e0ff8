/*
 * Gives leases the system's time and gives Put a byte-span form that wraps the span in a byte
 * source and hands it to the backend's streaming Put.
 */
#include "server/Store.h"

#include "base/ByteSource.h"
#include "platform/PlatformFs.h"

namespace bueng {
namespace {

// File times count 100 ns units from 1601-01-01; this many lie before 1970-01-01.
constexpr uint64_t kFileTimeAt1970 = 116444736000000000ull;

class SystemClock final : public StoreClock {
 public:
  uint64_t NowMs() const override {
    const uint64_t now = platform::FileTimeNow();
    // Converts the file time to milliseconds: subtract the 1970 offset, then divide by 10000 (100
    // ns units to ms). A clock reading before 1970 yields 0 instead of wrapping.
    return now > kFileTimeAt1970 ? (now - kFileTimeAt1970) / 10000 : 0;
  }
};

}  // namespace

const StoreClock& SystemStoreClock() {
  static const SystemClock clock;
  return clock;
}

uint32_t Store::Put(CallContext& ctx, std::string_view key, std::span<const uint8_t> bytes) {
  MemoryByteSource source(bytes);
  return Put(ctx, key, source, bytes.size());
}

}  // namespace bueng
