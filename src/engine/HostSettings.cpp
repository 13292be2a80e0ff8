#include "engine/HostSettings.h"

#include <cstddef>
#include <string_view>

#include "base/EngineCodes.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"

namespace bueng::engine {

static constexpr const char kModule[] = "HostSettings";

namespace {

struct Setting {
  const char16_t* key;
  const char16_t* name;
};

// The names a host may set, each with the key the engine reads it from.
constexpr Setting kValues[] = {
    {regkey::kPersistentEngineGroup, regkey::kKeepPosixMetadata},
    {regkey::kPersistentEngineGroup, regkey::kVerboseDirectoryWalk},
    {regkey::kConnection, regkey::kRequireTls},
};
constexpr Setting kTexts[] = {
    {regkey::kConnection, regkey::kCaFile},
    {regkey::kConnection, regkey::kServiceDomain},
};

template <size_t N>
const Setting* Find(const Setting (&known)[N], const char16_t* name) {
  if (!name) return nullptr;
  const std::u16string_view given(name);
  for (const Setting& s : known)
    if (given == s.name) return &s;
  return nullptr;
}

}  // namespace

uint32_t SetHostValue(CallContext& ctx, const char16_t* name, uint32_t value) {
  const Setting* setting = Find(kValues, name);
  if (!setting) return BU_FAIL(ctx, code::kInvalidArgument);
  RegWriteDword(setting->key, setting->name, value);
  return 0;
}

uint32_t SetHostText(CallContext& ctx, const char16_t* name, const char16_t* text) {
  const Setting* setting = Find(kTexts, name);
  if (!setting || !text) return BU_FAIL(ctx, code::kInvalidArgument);
  // The text is read no further than its bound: a host's unterminated buffer is refused.
  size_t units = 0;
  while (units <= kMaxHostTextUnits && text[units] != 0) ++units;
  if (units > kMaxHostTextUnits) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, setting->name);
  RegWriteString(setting->key, setting->name, text);
  return 0;
}

}  // namespace bueng::engine
