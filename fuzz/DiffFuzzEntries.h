// Entry function of the difference fuzz target, shared with the regression test that replays the
// saved inputs (tests/catalog/DiffSortFuzzRegressionTest.cpp). Arbitrary bytes are opened as a
// difference file without the seal check (anyone can compute a seal) and applied in memory to a
// fixed old file; the reader must answer with codes, never crash, overrun or build more than the
// output limit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "catalog/DifFormat.h"
#include "catalog/DifIo.h"

namespace bueng::fuzz {

// The old file every input is applied to (seeds are differences against it).
inline const std::vector<uint8_t>& DiffFuzzOld() {
  static const std::vector<uint8_t> old = [] {
    std::mt19937 gen(20240611);
    std::vector<uint8_t> b(4096);
    for (auto& c : b) c = static_cast<uint8_t>(gen());
    return b;
  }();
  return old;
}

inline void DiffApplyInput(const uint8_t* data, size_t size) {
  DifIo dif;
  CallContext ctx;
  if (dif.OpenImage(ctx, std::span<const uint8_t>(data, size), false) != 0) {
    if (dif.IsOpen()) std::abort();
    return;
  }
  MemoryByteSource old(DiffFuzzOld());
  // Counts the output only: a crafted difference may describe up to the limit.
  struct CountingSink final : ByteSink {
    uint32_t Put(CallContext&, const uint8_t*, size_t n) override {
      bytes += n;
      return 0;
    }
    uint64_t bytes = 0;
  } sink;
  uint32_t rc;
  while ((rc = dif.Next(ctx)) == 0) {
    if (dif.Record() == DifRecord::kInsert) {
      if (dif.CopyInsert(ctx, sink) != 0) std::abort();  // bounded by Next
    } else if (dif.CopyFromOld(ctx, old, sink) != 0) {
      break;
    }
  }
  if (sink.bytes > diffmt::kMaxFileBytes || sink.bytes > dif.OutputBytes()) std::abort();
  dif.Close();
}

}  // namespace bueng::fuzz
