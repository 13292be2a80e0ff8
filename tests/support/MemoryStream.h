// A CmStream over memory, for fuzzing and benchmarks of the framing without a kernel in the way:
// Receive takes bytes from an input span (past its end: the connection is broken), Send appends
// to an output buffer that the caller may read and clear.
#pragma once
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "comm/CmStream.h"

namespace bueng::test {

class MemoryStream final : public CmStream {
 public:
  static constexpr uint32_t kBroken = 0x200003E9;

  void SetInput(std::span<const uint8_t> in) {
    in_ = in;
    at_ = 0;
  }
  std::vector<uint8_t>& output() { return out_; }
  // When false, sent bytes are counted but not kept.
  void KeepOutput(bool keep) { keep_ = keep; }
  uint64_t sentBytes() const { return sent_; }

  uint32_t Send(CallContext&, uint32_t, const uint8_t* data, size_t n) override {
    sent_ += n;
    if (keep_) out_.insert(out_.end(), data, data + n);
    return 0;
  }
  uint32_t Receive(CallContext& ctx, uint32_t, uint8_t* buffer, size_t n,
                   size_t* received) override {
    const size_t take = std::min(n, in_.size() - at_);
    if (take) std::memcpy(buffer, in_.data() + at_, take);
    at_ += take;
    if (received) *received = take;
    if (take < n) return ctx.SetError("MemoryStream", __LINE__, kBroken);
    return 0;
  }
  uint32_t Close(CallContext&) override { return 0; }

 private:
  std::span<const uint8_t> in_;
  size_t at_ = 0;
  std::vector<uint8_t> out_;
  bool keep_ = true;
  uint64_t sent_ = 0;
};

}  // namespace bueng::test
