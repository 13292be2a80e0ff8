// The one formatter of the engine: printf-style formats over char16_t with the conventions of the
// engine's message texts, and arguments that carry their type.
//
// Conversions: %s and %ls wide text, %hs 8-bit (UTF-8) text (each also accepts the other kind of
// text and converts it); %d %i %u %x %X with an optional l (32-bit); %I64d %I64u %I64x %I64X (or
// ll) 64-bit; %c one character; %% a percent sign. Flags - 0 + blank #, a width and a precision
// (digits or *, which takes a 32-bit argument).
//
// Message texts are formats too, so a format is never trusted: a conversion whose argument has
// another type (a number for %s, text or a 64-bit number for %d, ...) or that has no argument left
// is copied to the output as literal text, as is anything after % that is not a conversion above
// ("%1", "%n", "%f"). Each conversion consumes one argument even when it is printed literally.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace bueng {

// One formatting argument. It refers to text it was built from and must not outlive it (build
// the arguments in the call, as Format() does).
class FmtArg {
 public:
  enum class Type : uint8_t { kNone, kI32, kU32, kI64, kU64, kChar, kWide, kNarrow };

  FmtArg() = default;
  // Integers by signedness and size; char, char8_t and char16_t are characters.
  template <std::integral T>
  FmtArg(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::same_as<T, bool>) {
      type_ = Type::kU32;
      u_ = v ? 1 : 0;
    } else if constexpr (std::same_as<T, char16_t> || std::same_as<T, char> ||
                         std::same_as<T, char8_t>) {
      type_ = Type::kChar;
      u_ = static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(v));
    } else if constexpr (std::is_signed_v<T>) {
      type_ = sizeof(T) <= 4 ? Type::kI32 : Type::kI64;
      u_ = static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
      type_ = sizeof(T) <= 4 ? Type::kU32 : Type::kU64;
      u_ = static_cast<uint64_t>(v);
    }
  }
  FmtArg(const char16_t* text)  // NOLINT(google-explicit-constructor)
      : type_(Type::kWide), wide_(text ? std::u16string_view(text) : u"(null)") {}
  FmtArg(std::u16string_view text) : type_(Type::kWide), wide_(text) {}    // NOLINT
  FmtArg(const std::u16string& text) : type_(Type::kWide), wide_(text) {}  // NOLINT
  FmtArg(const char* text)  // NOLINT(google-explicit-constructor)
      : type_(Type::kNarrow), narrow_(text ? std::string_view(text) : "(null)") {}
  FmtArg(std::string_view text) : type_(Type::kNarrow), narrow_(text) {}    // NOLINT
  FmtArg(const std::string& text) : type_(Type::kNarrow), narrow_(text) {}  // NOLINT

  Type type() const { return type_; }
  uint64_t bits() const { return u_; }
  std::u16string_view wide() const { return wide_; }
  std::string_view narrow() const { return narrow_; }

 private:
  Type type_ = Type::kNone;
  uint64_t u_ = 0;
  std::u16string_view wide_;
  std::string_view narrow_;
};

// Formats into a new string.
std::u16string FormatW(std::u16string_view fmt, std::span<const FmtArg> args);
std::u16string FormatW(std::u16string_view fmt, std::initializer_list<FmtArg> args);

// Formats into buf: at most capacity - 1 units (never half of a surrogate pair) and a terminator.
// Returns the units written without the terminator; with capacity 0 nothing is written.
size_t FormatW(char16_t* buf, size_t capacity, std::u16string_view fmt,
               std::span<const FmtArg> args);
size_t FormatW(char16_t* buf, size_t capacity, std::u16string_view fmt,
               std::initializer_list<FmtArg> args);

// Variadic forms: Format(u"%s has %I64u bytes", name, size).
template <typename... Args>
std::u16string Format(std::u16string_view fmt, const Args&... args) {
  const FmtArg list[sizeof...(Args) + 1] = {FmtArg(args)..., FmtArg()};
  return FormatW(fmt, std::span<const FmtArg>(list, sizeof...(Args)));
}
template <typename... Args>
size_t FormatTo(char16_t* buf, size_t capacity, std::u16string_view fmt, const Args&... args) {
  const FmtArg list[sizeof...(Args) + 1] = {FmtArg(args)..., FmtArg()};
  return FormatW(buf, capacity, fmt, std::span<const FmtArg>(list, sizeof...(Args)));
}

}  // namespace bueng
