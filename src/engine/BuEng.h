// The engine interface object and its 107 operations. Each operation is a thin entry point: it
// takes the engine lock (except the few that only store a value), creates a CallContext, checks
// its arguments in the documented order, calls the subsystem that does the work and returns the
// context's normalised code. No exception crosses the interface.
#pragma once
#include <cstdint>
#include <new>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "bueng/bueng.h"
#include "engine/EngineLock.h"

namespace bueng::engine {

// The one interface object of the process.
BuEngInterface* Interface();

enum class Locking { kTake, kNone };

// Runs the body of one operation: the engine lock for its whole duration when asked, a fresh
// context, and one catch-all that turns an allocation failure into 0x20000064 and anything else
// into a recorded internal error. Returns the context's code as the host receives it.
template <class Body>
uint32_t RunOperation(Locking locking, Body&& body) noexcept {
  CallContext ctx;
  try {
    std::unique_lock<std::recursive_mutex> lock(EngineMutex(), std::defer_lock);
    if (locking == Locking::kTake) lock.lock();
    (void)body(ctx);
  } catch (const std::bad_alloc&) {
    (void)ctx.SetError("BuEng", __LINE__, code::kOutOfMemory);
  } catch (...) {
    (void)ctx.SetError("BuEng", __LINE__, code::kInternalError);
  }
  return ctx.GetReturnCode();
}

// GetErrorText (slot 38): the message text of `code`, recorded in a private context with module
// "bueng.dll" and line 1 and formatted into 1024 units. Writes the needed length (with the
// terminator), copies the text cut to `capacity`, and records 0x2000089A when `buffer` is null or
// smaller than needed. A null `needed` is 0x20000069.
[[nodiscard]] uint32_t GetErrorText(CallContext& ctx, uint32_t code, char16_t* buffer,
                                    uint32_t capacity, uint32_t* needed);

// GetLastSessionStatistics (slot 104): checks the record's tag and size and fills bytes 4 to 319
// from the stored statistics of the last session.
[[nodiscard]] uint32_t GetLastSessionStatistics(CallContext& ctx, BuEngSessionStatistics* stats);

}  // namespace bueng::engine
