/*
 * Implements a printf-style formatter over 16-bit text. Run walks the format once, copies literal
 * units, and parses each % specification into a Field that it passes, with the next argument, to
 * Convert. Convert prints integers, characters and strings through PutInteger and PutPadded. All
 * output goes through Out, which either appends to a std::u16string or fills a bounded buffer,
 * setting full once a unit is dropped, which stops Run. A specification that is malformed, finds
 * no argument left or does not fit its argument's type is printed as written.
 */
#include "base/WFormat.h"

#include "platform/Utf.h"

namespace bueng {
namespace {

// Widths and precisions above this are not conversions (they could only serve to blow up memory).
constexpr uint32_t kMaxField = 9999;

// 0xD800–0xDBFF begin a surrogate pair; this test keeps cuts from leaving the first half alone.
bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

// Output into a growing string or into a bounded buffer.
class Out {
 public:
  explicit Out(std::u16string* str) : str_(str) {}
  // limit excludes the terminator; FormatW passes capacity - 1 so that Finish can always write it.
  Out(char16_t* buf, size_t limit) : buf_(buf), limit_(limit) {}

  void Put(char16_t c) {
    if (str_) {
      str_->push_back(c);
    } else if (len_ < limit_) {
      buf_[len_++] = c;
    } else {
      // Once full, every further unit is dropped; Run checks full() only between items, so a
      // conversion may still try several more.
      full_ = true;
    }
  }
  void Put(std::u16string_view s) {
    if (str_) {
      str_->append(s);
      return;
    }
    for (char16_t c : s) Put(c);
  }
  void Fill(char16_t c, size_t n) {
    // Stops at the first dropped unit, so a wide pad does not keep looping.
    for (size_t i = 0; i < n && !full_; ++i) Put(c);
  }
  bool full() const { return full_; }

  // Bounded form: terminates, dropping a high surrogate whose partner was cut off.
  size_t Finish() {
    // A trailing high surrogate is dropped only when output was cut, since its low half may have
    // been the unit that was refused.
    if (full_ && len_ > 0 && IsHighSurrogate(buf_[len_ - 1])) --len_;
    buf_[len_] = 0;
    return len_;
  }

 private:
  // When set, each Put appends here and the bounded fields stay untouched.
  std::u16string* str_ = nullptr;
  char16_t* buf_ = nullptr;
  size_t limit_ = 0;
  size_t len_ = 0;
  bool full_ = false;
};

struct Field {
  // Flags parsed from '-', '0', '+', ' ' and '#', in any order and repetition.
  bool left = false, zero = false, plus = false, space = false, alt = false;
  bool hasPrecision = false;
  uint32_t width = 0, precision = 0;
  // k64 comes from "I64" or "ll"; kLong prints exactly as kDefault does, and kShort is rejected
  // only by the integer conversions.
  enum Length { kDefault, kShort, kLong, k64 } length = kDefault;
  char16_t conv = 0;
};

bool IsInteger(FmtArg::Type t) {
  return t == FmtArg::Type::kI32 || t == FmtArg::Type::kU32 || t == FmtArg::Type::kI64 ||
         t == FmtArg::Type::kU64;
}
// kChar counts as 32-bit, so a character argument also prints under %d or %x.
bool Is32(FmtArg::Type t) {
  return t == FmtArg::Type::kI32 || t == FmtArg::Type::kU32 || t == FmtArg::Type::kChar;
}

// Digits of a field: returns false when the number exceeds kMaxField.
bool ParseNumber(std::u16string_view fmt, size_t& i, uint32_t& value) {
  value = 0;
  while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') {
    value = value * 10 + (fmt[i] - u'0');
    ++i;
    // Checked after each digit, so the value is at most 99999 when rejected and cannot overflow.
    if (value > kMaxField) return false;
  }
  return true;
}

// Pads with spaces only; the 0 flag has no effect for %c and %s.
void PutPadded(Out& out, const Field& field, std::u16string_view body) {
  const size_t pad = field.width > body.size() ? field.width - body.size() : 0;
  if (!field.left) out.Fill(u' ', pad);
  out.Put(body);
  if (field.left) out.Fill(u' ', pad);
}

void PutInteger(Out& out, const Field& field, uint64_t magnitude, bool negative) {
  const bool hex = field.conv == u'x' || field.conv == u'X';
  const char16_t* digitSet = field.conv == u'X' ? u"0123456789ABCDEF" : u"0123456789abcdef";
  char16_t digits[24];
  size_t n = 0;
  // Precision 0 with value 0 prints no digits, so "%.0d" of 0 gives only padding.
  if (!(field.hasPrecision && field.precision == 0 && magnitude == 0)) {
    do {
      // Digits are collected least significant first and printed in reverse below.
      digits[n++] = digitSet[hex ? magnitude % 16 : magnitude % 10];
      magnitude = hex ? magnitude / 16 : magnitude / 10;
    } while (magnitude != 0);
  }
  std::u16string_view prefix;
  if (negative) {
    prefix = u"-";
  } else if (field.plus && !hex && field.conv != u'u') {
    prefix = u"+";
  } else if (field.space && !hex && field.conv != u'u') {
    prefix = u" ";
  } else if (field.alt && hex && n > 0 && !(n == 1 && digits[0] == u'0')) {
    prefix = field.conv == u'X' ? u"0X" : u"0x";
  }
  size_t zeros = field.hasPrecision && field.precision > n ? field.precision - n : 0;
  const size_t body = prefix.size() + zeros + n;
  // The 0 flag fills the width with zeros after the sign or prefix unless '-' or a precision is
  // given; e.g. %05d of -42 prints "-0042".
  if (field.zero && !field.left && !field.hasPrecision && field.width > body) {
    zeros += field.width - body;
  }
  const size_t total = prefix.size() + zeros + n;
  const size_t pad = field.width > total ? field.width - total : 0;
  if (!field.left) out.Fill(u' ', pad);
  out.Put(prefix);
  out.Fill(u'0', zeros);
  while (n > 0) out.Put(digits[--n]);
  if (field.left) out.Fill(u' ', pad);
}

// Prints one conversion; false when the argument does not fit it.
bool Convert(Out& out, const Field& field, const FmtArg& arg) {
  const FmtArg::Type t = arg.type();
  switch (field.conv) {
    case u'd':
    case u'i':
    case u'u':
    case u'x':
    case u'X': {
      // 'h' is rejected for integers, so such a specification prints as written.
      if (field.length == Field::kShort) return false;
      const bool is64 = field.length == Field::k64;
      // 64-bit specifications take any integer or a character; the others take only 32-bit values.
      if (is64 ? !(IsInteger(t) || t == FmtArg::Type::kChar) : !Is32(t)) return false;
      const bool isSigned = field.conv == u'd' || field.conv == u'i';
      uint64_t bits = arg.bits();  // 32-bit signed values are held sign-extended
      // Other lengths use the low 32 bits, which %d then reads as signed, so 0xFFFFFFFF prints -1.
      if (!is64) bits &= 0xFFFFFFFFu;
      if (isSigned) {
        const int64_t v =
            is64 ? static_cast<int64_t>(bits) : static_cast<int64_t>(static_cast<int32_t>(bits));
        // The magnitude comes from two's complement, so INT64_MIN gives 2^63 without signed
        // overflow.
        const uint64_t mag = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
        PutInteger(out, field, mag, v < 0);
      } else {
        PutInteger(out, field, bits, false);
      }
      return true;
    }
    case u'c': {
      if (field.length == Field::k64 || !Is32(t)) return false;
      // The low 16 bits make one unit; a zero character prints as padding only.
      const char16_t c = static_cast<char16_t>(arg.bits() & 0xFFFF);
      PutPadded(out, field, c ? std::u16string_view(&c, 1) : std::u16string_view());
      return true;
    }
    case u's': {
      if (field.length == Field::k64) return false;
      std::u16string converted;
      std::u16string_view text;
      if (t == FmtArg::Type::kWide) {
        text = arg.wide();
      } else if (t == FmtArg::Type::kNarrow) {
        // UTF-8 text is converted first, so a precision counts 16-bit units of the result.
        converted = Utf8ToUtf16(arg.narrow());
        text = converted;
      } else {
        return false;
      }
      if (field.hasPrecision && field.precision < text.size()) {
        size_t n = field.precision;
        // The cut moves back before a high surrogate so a pair is never split; e.g. precision 3 on
        // a text whose third unit begins a pair keeps 2 units.
        if (n > 0 && IsHighSurrogate(text[n - 1])) --n;
        text = text.substr(0, n);
      }
      PutPadded(out, field, text);
      return true;
    }
    default:
      return false;
  }
}

void Run(Out& out, std::u16string_view fmt, std::span<const FmtArg> args) {
  size_t next = 0;  // next unused argument
  // take advances next even when no argument remains, so every later specification also finds
  // none.
  auto take = [&](const FmtArg*& arg) {
    arg = next < args.size() ? &args[next] : nullptr;
    ++next;
    return arg != nullptr;
  };
  size_t i = 0;
  while (i < fmt.size() && !out.full()) {
    const char16_t c = fmt[i];
    if (c != u'%') {
      out.Put(c);
      ++i;
      continue;
    }
    const size_t start = i++;
    // "%%" prints one '%'.
    if (i < fmt.size() && fmt[i] == u'%') {
      out.Put(u'%');
      ++i;
      continue;
    }
    Field field;
    bool valid = true;
    for (; i < fmt.size(); ++i) {
      const char16_t f = fmt[i];
      if (f == u'-') {
        field.left = true;
      } else if (f == u'0') {
        field.zero = true;
      } else if (f == u'+') {
        field.plus = true;
      } else if (f == u' ') {
        field.space = true;
      } else if (f == u'#') {
        field.alt = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < fmt.size() && fmt[i] == u'*') {
      ++i;
      const FmtArg* arg;
      // '*' takes the next argument as the width; only 32-bit integer types are accepted.
      if (!take(arg) || !(arg->type() == FmtArg::Type::kI32 || arg->type() == FmtArg::Type::kU32)) {
        valid = false;
      } else {
        int64_t w = static_cast<int32_t>(arg->bits() & 0xFFFFFFFFu);
        // A negative width means left-justified with its magnitude; it is widened to int64_t first
        // so that negating INT32_MIN cannot overflow.
        if (w < 0) {
          field.left = true;
          w = -w;
        }
        if (w > kMaxField) valid = false;
        field.width = static_cast<uint32_t>(w);
      }
    } else if (!ParseNumber(fmt, i, field.width)) {
      valid = false;
    }
    // Precision.
    if (valid && i < fmt.size() && fmt[i] == u'.') {
      ++i;
      field.hasPrecision = true;
      if (i < fmt.size() && fmt[i] == u'*') {
        ++i;
        const FmtArg* arg;
        if (!take(arg) ||
            !(arg->type() == FmtArg::Type::kI32 || arg->type() == FmtArg::Type::kU32)) {
          valid = false;
        } else {
          const int32_t p = static_cast<int32_t>(arg->bits() & 0xFFFFFFFFu);
          // A negative precision counts as no precision.
          if (p < 0) {
            field.hasPrecision = false;
          } else if (static_cast<uint32_t>(p) > kMaxField) {
            valid = false;
          } else {
            field.precision = static_cast<uint32_t>(p);
          }
        }
      } else if (!ParseNumber(fmt, i, field.precision)) {
        valid = false;
      }
    }
    // Length.
    if (valid && i < fmt.size()) {
      const std::u16string_view rest = fmt.substr(i);
      // "I64" and "ll" are tried before the single-letter lengths so that their first letter is
      // not taken alone.
      if (rest.starts_with(u"I64")) {
        field.length = Field::k64;
        i += 3;
      } else if (rest.starts_with(u"ll")) {
        field.length = Field::k64;
        i += 2;
      } else if (rest[0] == u'l') {
        field.length = Field::kLong;
        ++i;
      } else if (rest[0] == u'h') {
        field.length = Field::kShort;
        ++i;
      }
    }
    if (valid && i < fmt.size()) {
      const char16_t conv = fmt[i];
      if (conv == u'd' || conv == u'i' || conv == u'u' || conv == u'x' || conv == u'X' ||
          conv == u'c' || conv == u's') {
        field.conv = conv;
        ++i;
        const FmtArg* arg;
        // On a missing or unfitting argument the specification prints as written, e.g. "%d" with a
        // string argument prints "%d"; the argument is still consumed.
        if (take(arg) && Convert(out, field, *arg)) continue;
        out.Put(fmt.substr(start, i - start));
        continue;
      }
    }
    // Not a conversion: the text so far is literal, and scanning goes on at the current unit.
    out.Put(fmt.substr(start, i - start));
  }
}

}  // namespace

std::u16string FormatW(std::u16string_view fmt, std::span<const FmtArg> args) {
  std::u16string result;
  // The growing form never sets full, so the whole format is processed.
  Out out(&result);
  Run(out, fmt, args);
  return result;
}

std::u16string FormatW(std::u16string_view fmt, std::initializer_list<FmtArg> args) {
  return FormatW(fmt, std::span<const FmtArg>(args.begin(), args.size()));
}

size_t FormatW(char16_t* buf, size_t capacity, std::u16string_view fmt,
               std::span<const FmtArg> args) {
  if (!buf || capacity == 0) return 0;
  // One unit is kept back for the terminator that Finish writes.
  Out out(buf, capacity - 1);
  Run(out, fmt, args);
  // The units written, without the terminator and after any cut high surrogate was dropped.
  return out.Finish();
}

size_t FormatW(char16_t* buf, size_t capacity, std::u16string_view fmt,
               std::initializer_list<FmtArg> args) {
  return FormatW(buf, capacity, fmt, std::span<const FmtArg>(args.begin(), args.size()));
}

}  // namespace bueng
