// One connection's byte stream as the framing sees it: exact sends and receives within a
// time-out, and an orderly close. The socket transport implements it, plain or TLS, in the
// client role and in the server role, so both ends of the framing run over the same seam.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/CallContext.h"

namespace bueng {

class CmStream {
 public:
  virtual ~CmStream() = default;
  // Sends all n bytes within timeoutMs, or records a failure (0x200003EA time-out,
  // 0x200003E9 connection closed or failed, 0x20000002 cancelled) and returns its code.
  [[nodiscard]] virtual uint32_t Send(CallContext& ctx, uint32_t timeoutMs, const uint8_t* data,
                                      size_t n) = 0;
  // Receives exactly n bytes within timeoutMs (same failures as Send). When `received` is not
  // null it holds the number of bytes that arrived, also after a failure.
  [[nodiscard]] virtual uint32_t Receive(CallContext& ctx, uint32_t timeoutMs, uint8_t* buffer,
                                         size_t n, size_t* received) = 0;
  // Orderly shutdown within a bounded drain; harmless when not connected.
  [[nodiscard]] virtual uint32_t Close(CallContext& ctx) = 0;
};

}  // namespace bueng
