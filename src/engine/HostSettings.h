// The engine settings a host sets by name (BuEngSetEngineValue, BuEngSetEngineText): the values a
// host on Windows writes below the engine's keys, written into the engine's registry for the
// operations that follow. Only the names listed here are accepted.
#pragma once
#include <cstdint>

#include "base/CallContext.h"

namespace bueng::engine {

// "KeepPosixMetadata" and "VerboseDirectoryWalk" (the persistent engine group), "RequireTls"
// (the connection key). 0, or 0x20000069 for a null or another name.
[[nodiscard]] uint32_t SetHostValue(CallContext& ctx, const char16_t* name, uint32_t value);

// "CaFile" and "ServiceDomain" (the connection key); an empty text clears the setting. 0, or
// 0x20000069 for a null or another name, or a null text or one longer than kMaxHostTextUnits
// units (read no further than that).
[[nodiscard]] uint32_t SetHostText(CallContext& ctx, const char16_t* name, const char16_t* text);

inline constexpr uint32_t kMaxHostTextUnits = 4096;

}  // namespace bueng::engine
