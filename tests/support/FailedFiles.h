// A do-nothing progress that records each file reported as failed with its code.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "base/CallContext.h"
#include "base/Progress.h"

namespace bueng::test {

class FailedFiles final : public NopProgress {
 public:
  uint32_t FailedFile(const char16_t* path, const CallContext& ctx, uint32_t) override {
    failed[path] = ctx.GetCode();
    return 0;
  }
  std::map<std::u16string, uint32_t> failed;
};

}  // namespace bueng::test
