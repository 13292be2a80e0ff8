#include "base/TErrorMessage.h"

namespace bueng {

// Placeholder until the string tables exist.
void FormatCodeMessage(char16_t* buf, size_t capacity, uint32_t) {
  if (capacity) buf[0] = 0;
}
void CodeLabel(char16_t* buf, size_t capacity, uint32_t) {
  if (capacity) buf[0] = 0;
}
void CodeHelp(char16_t* buf, size_t capacity, uint32_t) {
  if (capacity) buf[0] = 0;
}

}  // namespace bueng
