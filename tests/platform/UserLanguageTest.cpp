/*
 * Tests how a locale name maps to a 16-bit language value, and a scoped override of UserLanguage.
 */
#include "platform/UserLanguage.h"

#include <gtest/gtest.h>

namespace bueng::platform {
namespace {

TEST(UserLanguage, LocaleNames) {
  struct Case {
    const char* locale;
    uint16_t language;
  } cases[] = {
      {"de_DE.UTF-8", 0x0407}, {"de_AT", 0x0C07},      {"de", 0x0407},
      {"en_US", 0x0409},       {"en_GB.utf8", 0x0809}, {"es", 0x0C0A},
      {"es_MX.UTF-8", 0x080A}, {"ja", 0x0411},         {"ja_JP.eucJP", 0x0411},
      {"zh_TW.Big5", 0x0404},  {"pt_BR", 0x0416},      {"fr_CA@euro", 0x0C0C},
      {"fr_XX", 0x040C},       {"C", 0x0409},          {"POSIX", 0x0409},
      {"C.UTF-8", 0x0409},     {"", 0x0409},           {"xx_YY", 0x0409},
  };
  // The part after '.' or '@' is ignored, and the region selects among a language's values. An
  // unknown region, such as fr_XX, gets the language's 0x04xx value. C, POSIX, the empty name and
  // unknown languages all give 0x0409.
  for (const Case& c : cases) EXPECT_EQ(LanguageFromLocaleName(c.locale), c.language) << c.locale;
}

TEST(UserLanguage, ForcedLanguageWinsUntilCleared) {
  const uint16_t fromSystem = UserLanguage();
  {
    // The forced value holds only while `forced` is alive; afterwards the system value returns.
    ScopedUserLanguage forced(0x0411);
    EXPECT_EQ(UserLanguage(), 0x0411);
  }
  EXPECT_EQ(UserLanguage(), fromSystem);
}

}  // namespace
}  // namespace bueng::platform
