// Stands in for the implode decoder until its module (Explode.cpp) is in the tree: every imploded
// block then reads as damaged. Compiles to nothing once Explode.cpp sits beside this file.
#if !__has_include("Explode.cpp")
#include "archive/Explode.h"

namespace bueng {

static constexpr const char kModule[] = "ExplodeStub";

bool Explode(std::span<const uint8_t>, std::span<uint8_t>, size_t& produced) {
  (void)kModule;
  produced = 0;
  return false;
}

}  // namespace bueng
#endif
