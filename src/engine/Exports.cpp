// The library's exported entry points.
#include "bueng/bueng.h"

#include "base/EngineCodes.h"

extern "C" {

BUENG_API uint32_t BuEngGetVersion(uint32_t* version) {
  if (!version) return bueng::code::kInvalidArgument;
  *version = 706;
  return 0;
}

}  // extern "C"
