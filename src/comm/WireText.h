// Texts in the fixed-width fields of the session records: written zero-padded to their width,
// read up to their first zero byte and never past their field.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace bueng {

class ByteReader;
class ByteWriter;

enum class TextEnd {
  kZero,      // the field holds a zero byte after the text
  kFieldEnd,  // a text may fill the whole field
};

// Writes `text` padded with zero bytes to `width`; false (nothing written) when it does not fit,
// a zero byte counted when `end` asks for one, or when it holds a zero byte itself.
[[nodiscard]] bool PutFieldText(ByteWriter& w, std::string_view text, size_t width, TextEnd end);
// Reads a field of `width` bytes (the reader moves past it) and its text up to the first zero
// byte; false when `end` asks for a zero byte and the field has none.
[[nodiscard]] bool ReadFieldText(ByteReader& r, size_t width, TextEnd end, std::string& text);
// The same for UTF-16 texts (little-endian code units), `units` wide.
[[nodiscard]] bool PutFieldText16(ByteWriter& w, std::u16string_view text, size_t units,
                                  TextEnd end);
[[nodiscard]] bool ReadFieldText16(ByteReader& r, size_t units, TextEnd end, std::u16string& text);

}  // namespace bueng
