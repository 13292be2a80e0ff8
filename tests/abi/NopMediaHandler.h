// The operations of a host's local-media handler that do nothing and succeed (a copy gets the
// media value 7, a restore fails), for host tests that replace one or two of them.
#pragma once
#include "bueng/bueng.h"

namespace bueng::hosttest {

// Static functions that fill the slots of a local-media handler table. Each one ignores the
// handler pointer and the strings, writes 0 to the out code and returns 0, except Restore, so a
// test can mix these with its own functions in one table.
struct NopMedia {
  static uint32_t Begin(BuEngLocalMediaHandler*, const char16_t*, const char16_t*, const char16_t*,
                        uint32_t* out, const char16_t*, uint64_t) {
    *out = 0;
    return 0;
  }
  static uint32_t End(BuEngLocalMediaHandler*, const char16_t*, uint32_t* out) {
    *out = 0;
    return 0;
  }
  static uint32_t BeginRead(BuEngLocalMediaHandler*, const char16_t*, const char16_t*,
                            const char16_t*, uint32_t* out, const char16_t*) {
    *out = 0;
    return 0;
  }
  static uint32_t EndRead(BuEngLocalMediaHandler*, const char16_t*, uint32_t* out, uint32_t) {
    *out = 0;
    return 0;
  }
  static uint32_t Prepare(BuEngLocalMediaHandler*, const char16_t*, uint32_t* out) {
    *out = 0;
    return 0;
  }
  static uint32_t BackUp(BuEngLocalMediaHandler*, const char16_t*, const char16_t*, const char16_t*,
                         BuEngMediaFileRecord* record, uint32_t* out, uint32_t) {
    // This writes through record without a null check, so the engine must pass a record here;
    // every copy made through this handler reports the media value 7.
    record->mediaValue = 7;
    *out = 0;
    return 0;
  }
  static uint32_t Restore(BuEngLocalMediaHandler*, const char16_t*, const char16_t*,
                          const char16_t*, const char16_t*, const BuEngMediaFileRecord*,
                          uint32_t* out, uint32_t) {
    *out = 0;
    // The out code stays 0 but the result is nonzero, so every restore through this handler fails.
    return 1;
  }
  static uint32_t Remove(BuEngLocalMediaHandler*, const char16_t*, const char16_t*, const char16_t*,
                         uint32_t* out) {
    *out = 0;
    return 0;
  }
  static uint32_t Verify(BuEngLocalMediaHandler*, const char16_t*, const void*,
                         const BuEngMediaFileRecord*, uint32_t* out) {
    *out = 0;
    return 0;
  }
  static uint32_t Capacity(BuEngLocalMediaHandler*, uint16_t* percent, uint32_t* out) {
    *percent = 100;
    *out = 0;
    return 0;
  }
};

}  // namespace bueng::hosttest
