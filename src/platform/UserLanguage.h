// The language the operating system reports for the user, as a 16-bit language identifier
// (primary language in the low 10 bits, sub-language above: 0x0407 German (Germany)).
#pragma once
#include <cstdint>
#include <string_view>

namespace bueng::platform {

inline constexpr uint16_t kLangEnglishUs = 0x0409;

// The user's language: from the first non-empty of LC_ALL, LC_MESSAGES and LANG, read once;
// 0x0409 when none is set or the locale is C, POSIX or unknown. A forced language wins.
uint16_t UserLanguage();

// The language identifier of a POSIX locale name ("de_DE.UTF-8@euro", "en_US", "ja"); 0x0409
// for C, POSIX, an empty name or a language this table does not know. A known language with an
// unknown or missing territory gives that language's main variant ("es" -> 0x0C0A).
uint16_t LanguageFromLocaleName(std::string_view locale);

// Test seam: makes UserLanguage() answer `language` until cleared.
void ForceUserLanguage(uint16_t language);
void ClearForcedUserLanguage();

// Forces a language for the lifetime of a scope.
class ScopedUserLanguage {
 public:
  explicit ScopedUserLanguage(uint16_t language) { ForceUserLanguage(language); }
  ~ScopedUserLanguage() { ClearForcedUserLanguage(); }
  ScopedUserLanguage(const ScopedUserLanguage&) = delete;
  ScopedUserLanguage& operator=(const ScopedUserLanguage&) = delete;
};

}  // namespace bueng::platform
