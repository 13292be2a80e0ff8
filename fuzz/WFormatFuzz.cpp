// Message texts are used as formats: any format text with any arguments must format safely.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/WFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string format(size / 2, u'\0');
  for (size_t i = 0; i < format.size(); ++i) {
    format[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const std::u16string wide = u"text";
  const bueng::FmtArg args[] = {7, -1, uint64_t{1} << 40, wide, "narrow", u'c'};
  (void)bueng::FormatW(format, args);
  char16_t buf[64];
  (void)bueng::FormatW(buf, sizeof buf / sizeof buf[0], format, args);
  return 0;
}
