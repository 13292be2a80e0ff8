// The diagnostic event reporter: a few internal failures are also reported as events, each in one
// construct / report / destroy sequence, and leave a line in the session log. The engine never
// looks at a result of the reporter; after a failure report it records the same code in its
// context as usual (ReportFailure).
#pragma once
#include <cstdint>

#include "base/CallContext.h"

namespace bueng {

// Module ids: the event id of a report is the reporting module's id OR the source line.
inline constexpr uint32_t kDiagModuleBackupMain = 0x00010000;
inline constexpr uint32_t kDiagModuleSortSrch = 0x00020000;
inline constexpr uint32_t kDiagModuleTransmit = 0x00030000;

// Report kinds.
inline constexpr uint32_t kDiagKindFailure = 1;
inline constexpr uint32_t kDiagKindLogin = 2;

// One reported event as the reporter keeps it.
struct DiagnosticEvent {
  const void* site = nullptr;  // return address of the reporting function
  uint32_t eventId = 0;
  uint32_t code = 0;
  uint32_t kind = 0;
  uint8_t flag = 0;
};

class DiagnosticReporter {
 public:
  DiagnosticReporter();
  ~DiagnosticReporter();
  DiagnosticReporter(const DiagnosticReporter&) = delete;
  DiagnosticReporter& operator=(const DiagnosticReporter&) = delete;

  // Reports one event. `reserved` is 0, `one8` and `one32` are 1 and `extra` is null at every
  // site; they are accepted and not used.
  void Report(uint32_t reserved, const void* site, uint32_t eventId, uint32_t code, uint32_t kind,
              uint8_t flag, uint8_t one8, uint32_t one32, const void* extra);
};

// The first form (kind 1, flag 0) for a failure at `module`/`line`: reports the event
// moduleId | line, then records `code` in the context with the same module and line. Returns the
// code. Use through BU_REPORT.
[[nodiscard]] uint32_t ReportFailure(CallContext& ctx, const char* module, int line,
                                     uint32_t moduleId, uint32_t code);
// The second form, used by the login step for a set name that begins with an asterisk: event id 0,
// code 0, kind 2, flag 1. Records nothing.
void ReportLoginEvent();

// The events reported since the last reset (count, and the latest), for tests and diagnostics.
uint32_t DiagnosticEventCount();
DiagnosticEvent LastDiagnosticEvent();
void ResetDiagnosticEvents();

}  // namespace bueng

// At a reporting site: `return BU_REPORT(ctx, kDiagModuleSortSrch, code::kBufferTooSmall);`
#define BU_REPORT(ctx, moduleId, code) \
  (::bueng::ReportFailure((ctx), kModule, __LINE__, (moduleId), (code)))
