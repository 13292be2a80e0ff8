/*
 * Tests that BU_REPORT both records a failure in the CallContext and emits a diagnostic event, and
 * that ReportLoginEvent emits an event too. Each event is also written as a line to the session
 * log. The fixture maps drive R to a temporary folder, fixes the log clock, clears recorded events
 * and opens the session log there. Teardown closes the log and undoes the clock and the drive
 * mapping.
 */
#include "base/DiagnosticReporter.h"

#include <gtest/gtest.h>

#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "platform/VolumeMap.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

// ctx.module() is expected to report this same name after BU_REPORT.
static constexpr const char kModule[] = "SortSrch";

LogTime FixedTime() {
  return LogTime{2012, 3, 7, 14, 5, 9};
}

class DiagnosticReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform::SetDriveRoot(u"R", dir_.path().c_str()), 0u);
    // A fixed clock makes log timestamps the same on every run.
    SetLogClock(FixedTime);
    ResetDiagnosticEvents();
    CallContext ctx;
    ASSERT_EQ(CreateSessionLog(ctx, u"R:\\Varnex.SLG", true), 0u);
  }
  void TearDown() override {
    CallContext ctx;
    CloseSessionLog(ctx);
    SetLogClock(nullptr);
    (void)platform::SetDriveRoot(u"R", nullptr);
  }
  test::TempDir dir_;
};

TEST_F(DiagnosticReporterTest, FailureReportRecordsTheSameSiteAndCode) {
  CallContext ctx;
  // BU_REPORT sits on the next line, and that line number is what it records.
  const int line = __LINE__ + 1;
  const uint32_t rc = BU_REPORT(ctx, kDiagModuleSortSrch, code::kBufferTooSmall);
  EXPECT_EQ(rc, code::kBufferTooSmall);
  EXPECT_EQ(ctx.GetCode(), code::kBufferTooSmall);
  EXPECT_STREQ(ctx.module(), "SortSrch");
  EXPECT_EQ(ctx.line(), line);

  ASSERT_EQ(DiagnosticEventCount(), 1u);
  const DiagnosticEvent e = LastDiagnosticEvent();
  // The event id is the module constant ORed with the source line.
  EXPECT_EQ(e.eventId, kDiagModuleSortSrch | static_cast<uint32_t>(line));
  EXPECT_EQ(e.code, code::kBufferTooSmall);
  EXPECT_EQ(e.kind, kDiagKindFailure);
  EXPECT_EQ(e.flag, 0);
  EXPECT_NE(e.site, nullptr);

  CallContext closer;
  // The log is closed before it is read. The expected line shows the id as eight uppercase hex
  // digits.
  CloseSessionLog(closer);
  const std::string expected = "Diagnostic Event " + [&] {
    char buf[16];
    snprintf(buf, sizeof buf, "%08X", kDiagModuleSortSrch | static_cast<uint32_t>(line));
    return std::string(buf);
  }() + ", Code 0x2000089A, Kind 1\r\n";
  EXPECT_NE(dir_.read("Varnex.SLG").find(expected), std::string::npos);
}

TEST_F(DiagnosticReporterTest, LoginEventRecordsNothing) {
  ReportLoginEvent();
  ASSERT_EQ(DiagnosticEventCount(), 1u);
  const DiagnosticEvent e = LastDiagnosticEvent();
  EXPECT_EQ(e.eventId, 0u);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(e.kind, kDiagKindLogin);
  EXPECT_EQ(e.flag, 1);
  CallContext closer;
  CloseSessionLog(closer);
  EXPECT_NE(dir_.read("Varnex.SLG").find("Diagnostic Event 00000000, Code 0x00000000, Kind 2"),
            std::string::npos);
}

}  // namespace
}  // namespace bueng
