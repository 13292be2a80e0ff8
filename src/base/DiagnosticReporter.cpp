/*
 * Counts reported diagnostic events, keeps the latest one and writes each to the session log.
 * ReportFailure and ReportLoginEvent each build a reporter, report once and let it go.
 */
#include "base/DiagnosticReporter.h"

#include "base/Logging.h"

namespace bueng {
namespace {

struct Events {
  uint32_t count = 0;
  DiagnosticEvent last;
};

Events& E() {
  // One record, created on first use, that every reporter and the query functions share.
  static Events events;
  return events;
}

}  // namespace

DiagnosticReporter::DiagnosticReporter() = default;
DiagnosticReporter::~DiagnosticReporter() = default;

void DiagnosticReporter::Report(uint32_t /*reserved*/, const void* site, uint32_t eventId,
                                uint32_t code, uint32_t kind, uint8_t flag, uint8_t /*one8*/,
                                uint32_t /*one32*/, const void* /*extra*/) {
  Events& e = E();
  ++e.count;
  e.last = DiagnosticEvent{site, eventId, code, kind, flag};
  SessionLogText(u"Diagnostic Event %08X, Code 0x%08X, Kind %u", eventId, code, kind);
}

__attribute__((noinline)) uint32_t ReportFailure(CallContext& ctx, const char* module, int line,
                                                 uint32_t moduleId, uint32_t code) {
  // Kept out of line so that the return address is the reporting caller's site.
  const void* site = __builtin_return_address(0);
  {
    DiagnosticReporter reporter;
    reporter.Report(0, site, moduleId | static_cast<uint32_t>(line), code, kDiagKindFailure, 0, 1,
                    1, nullptr);
  }
  // The reporter is destroyed before the code is recorded.
  return ctx.SetError(module, line, code);
}

__attribute__((noinline)) void ReportLoginEvent() {
  const void* site = __builtin_return_address(0);
  DiagnosticReporter reporter;
  reporter.Report(0, site, 0, 0, kDiagKindLogin, 1, 1, 1, nullptr);
}

uint32_t DiagnosticEventCount() {
  return E().count;
}
DiagnosticEvent LastDiagnosticEvent() {
  return E().last;
}
void ResetDiagnosticEvents() {
  // Sets the count back to 0 and the latest event back to its defaults.
  E() = Events{};
}

}  // namespace bueng
