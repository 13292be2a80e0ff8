/*
 * Maps a POSIX locale name to a system language identifier through the kLanguages table, and
 * answers the user's language. That is a forced value when one is set, else one read from the
 * environment once per process. LanguageFromLocaleName takes the leading letters as the language
 * and the letters after '_' or '-' as the territory, ignoring any codeset or modifier. An unknown
 * language gives kLangEnglishUs; an unknown or absent territory gives the language's main variant.
 */
#include "platform/UserLanguage.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace bueng::platform {
namespace {

struct Territory {
  const char* code;
  uint16_t id;
};
struct Language {
  const char* code;
  uint16_t main;  // the language's main variant
  // Unused slots are zero-initialized, so their code is null, and the lookup skips them.
  Territory territories[8];
};

// ISO 639 language and ISO 3166 territory to the system's language identifiers.
constexpr Language kLanguages[] = {
    {"ar", 0x0401, {{"SA", 0x0401}, {"EG", 0x0C01}, {"MA", 0x1801}}},
    {"cs", 0x0405, {}},
    {"da", 0x0406, {}},
    {"de",
     0x0407,
     {{"DE", 0x0407}, {"CH", 0x0807}, {"AT", 0x0C07}, {"LU", 0x1007}, {"LI", 0x1407}}},
    {"el", 0x0408, {}},
    {"en",
     0x0409,
     {{"US", 0x0409},
      {"GB", 0x0809},
      {"AU", 0x0C09},
      {"CA", 0x1009},
      {"NZ", 0x1409},
      {"IE", 0x1809},
      {"ZA", 0x1C09},
      {"IN", 0x4009}}},
    {"es",
     0x0C0A,
     {{"ES", 0x0C0A},
      {"MX", 0x080A},
      {"AR", 0x2C0A},
      {"CO", 0x240A},
      {"CL", 0x340A},
      {"US", 0x540A}}},
    {"fi", 0x040B, {}},
    {"fr",
     0x040C,
     {{"FR", 0x040C}, {"BE", 0x080C}, {"CA", 0x0C0C}, {"CH", 0x100C}, {"LU", 0x140C}}},
    {"he", 0x040D, {}},
    {"hu", 0x040E, {}},
    {"it", 0x0410, {{"IT", 0x0410}, {"CH", 0x0810}}},
    {"ja", 0x0411, {}},
    {"ko", 0x0412, {}},
    {"nl", 0x0413, {{"NL", 0x0413}, {"BE", 0x0813}}},
    {"nb", 0x0414, {}},
    {"no", 0x0414, {}},
    {"pl", 0x0415, {}},
    {"pt", 0x0416, {{"BR", 0x0416}, {"PT", 0x0816}}},
    {"ro", 0x0418, {}},
    {"ru", 0x0419, {}},
    {"sv", 0x041D, {{"SE", 0x041D}, {"FI", 0x081D}}},
    {"tr", 0x041F, {}},
    {"uk", 0x0422, {}},
    {"zh",
     0x0804,
     {{"CN", 0x0804}, {"TW", 0x0404}, {"HK", 0x0C04}, {"SG", 0x1004}, {"MO", 0x1404}}},
};

// 0 = nothing forced.
std::atomic<uint32_t> gForced{0};

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

uint16_t FromEnvironment() {
  // Only the first non-empty variable decides: LC_ALL=C gives kLangEnglishUs even when LANG names
  // another language.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return LanguageFromLocaleName(value);
  }
  return kLangEnglishUs;
}

}  // namespace

uint16_t LanguageFromLocaleName(std::string_view locale) {
  size_t i = 0;
  std::string lang, territory;
  // For "pt_BR.UTF-8", lang becomes "pt" and territory "BR"; reading stops at '.', and each part
  // is capped at 8 letters.
  while (i < locale.size() && IsAsciiLetter(locale[i]) && lang.size() < 8)
    lang += Lower(locale[i++]);
  if (i < locale.size() && (locale[i] == '_' || locale[i] == '-')) {
    ++i;
    while (i < locale.size() && IsAsciiLetter(locale[i]) && territory.size() < 8) {
      territory += Upper(locale[i++]);
    }
  }
  for (const Language& l : kLanguages) {
    if (lang != l.code) continue;
    for (const Territory& t : l.territories) {
      // "de_AT" matches the "AT" entry of "de"; "de_XX" finds no entry and falls to the main
      // variant below.
      if (t.code && territory == t.code) return t.id;
    }
    return l.main;
  }
  return kLangEnglishUs;
}

uint16_t UserLanguage() {
  const uint32_t forced = gForced.load(std::memory_order_relaxed);
  if (forced != 0) return static_cast<uint16_t>(forced & 0xFFFF);
  // Evaluated once per process: environment changes after the first call are not seen.
  static const uint16_t fromEnvironment = FromEnvironment();
  return fromEnvironment;
}

void ForceUserLanguage(uint16_t language) {
  // Bit 16 marks a forced value, so forcing language 0 still differs from the 0 that means nothing
  // forced; UserLanguage keeps only the low 16 bits.
  gForced.store(0x10000u | language, std::memory_order_relaxed);
}

void ClearForcedUserLanguage() {
  gForced.store(0, std::memory_order_relaxed);
}

}  // namespace bueng::platform
