/*
 * Implements the fixed-width text fields. Writers check the fit first, then write the text plus
 * zero padding to exactly the field's width. Readers always take the whole field from the reader
 * and stop the text at its first zero unit.
 */
#include "comm/WireText.h"

#include <span>

#include "base/ByteCodec.h"

namespace bueng {

namespace {

template <typename Char>
bool Fits(std::basic_string_view<Char> text, size_t width, TextEnd end) {
  if (text.find(Char{0}) != std::basic_string_view<Char>::npos) return false;
  // Example: width 31 with kZero admits at most 30 units. An embedded zero is refused because
  // reading would cut the text there.
  return text.size() + (end == TextEnd::kZero ? 1 : 0) <= width;
}

}  // namespace

bool PutFieldText(ByteWriter& w, std::string_view text, size_t width, TextEnd end) {
  if (!Fits(text, width, end)) return false;
  w.Bytes(text.data(), text.size());
  w.Zeros(width - text.size());
  return true;
}

bool ReadFieldText(ByteReader& r, size_t width, TextEnd end, std::string& text) {
  const std::span<const uint8_t> field = r.Span(width);
  text.clear();
  if (field.size() != width) return false;
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  // A field with no zero fails only when kZero asks for one, and the text is left cleared.
  if (n == width && end == TextEnd::kZero) return false;
  text.assign(reinterpret_cast<const char*>(field.data()), n);
  return true;
}

bool PutFieldText16(ByteWriter& w, std::u16string_view text, size_t units, TextEnd end) {
  if (!Fits(text, units, end)) return false;
  w.Utf16(text);
  w.Zeros(2 * (units - text.size()));
  return true;
}

bool ReadFieldText16(ByteReader& r, size_t units, TextEnd end, std::u16string& text) {
  ByteReader field = r.Sub(2 * uint64_t{units});
  text.clear();
  if (!field.ok()) return false;
  for (size_t i = 0; i < units; ++i) {
    const char16_t c = static_cast<char16_t>(field.U16());
    if (c == 0) return true;
    text.push_back(c);
  }
  // As in the 8-bit reader, a failure leaves the text empty; the Sub call has already moved the
  // outer reader past the field.
  if (end == TextEnd::kZero) return text.clear(), false;
  return true;
}

}  // namespace bueng
