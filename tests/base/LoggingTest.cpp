/*
 * Tests log record formatting and the main and session logs. FormatLogRecord builds one record
 * from a timestamp, a message and an optional error context. The file tests map drive L to a
 * temporary directory and install a fixed clock; TearDown closes both logs and undoes the clock,
 * string table and drive mapping so nothing reaches the next test. The main log is created or
 * appended to in a directory and written as UTF-8. The session log is created at a path, can be
 * renamed into a directory under a hex name, and can be reopened. Writing to a closed log returns
 * kWrongState.
 */
#include "base/Logging.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/KxResMgr.h"
#include "platform/Faults.h"
#include "platform/VolumeMap.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

namespace faults = platform::faults;

LogTime FixedTime() {
  return LogTime{2012, 3, 7, 14, 5, 9};
}

// Expected timestamp for FixedTime: month/day/two-digit year, a dash, the time, then a tab.
constexpr char16_t kStamp[] = u"[03/07/12-14:05:09]\t";

TEST(LogRecordTest, Layout) {
  CallContext none;
  CallContext zero;
  zero.ClearError();
  // A leading line feed becomes a CRLF before the stamp. One trailing line feed becomes an extra
  // CRLF, giving a blank line. The message is never used as a format string.
  const struct {
    std::u16string_view message;
    const CallContext* error;
    std::u16string expected;
  } cases[] = {
      {u"Registry Processed", nullptr, std::u16string(kStamp) + u"Registry Processed\r\n"},
      {u"\nStart\n", nullptr, u"\r\n" + std::u16string(kStamp) + u"Start\r\n\r\n"},
      {u"", nullptr, std::u16string(kStamp) + u"\r\n\r\n"},
      {u"\n", nullptr, u"\r\n" + std::u16string(kStamp) + u"\r\n\r\n"},
      {u"a\n\n", nullptr, std::u16string(kStamp) + u"a\n\r\n\r\n"},  // only one line feed goes
      {u"code 0", &zero, std::u16string(kStamp) + u"code 0\r\n"},    // no error part, no blank
      {u"100% %s", &none, std::u16string(kStamp) + u"100% %s\r\n"},  // text is not a format
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogRecord(FixedTime(), c.message, c.error), c.expected);
  }
  // Years print modulo 100 with two digits.
  EXPECT_EQ(FormatLogRecord(LogTime{2005, 12, 31, 0, 0, 0}, u"x", nullptr).substr(0, 19),
            u"[12/31/05-00:00:00]");
}

TEST(LogRecordTest, ErrorDescriptionFollowsABlankWithoutSite) {
  CallContext err;
  (void)err.SetError("Logging", 77, code::kInvalidArgument);
  const std::u16string record = FormatLogRecord(FixedTime(), u"Open failed\n", &err);
  char16_t description[1000];
  CallContext copy = err;
  // The expected text is built from a copy that is described without the site. The message's
  // trailing line feed turns into a space before the description, and a blank line follows it.
  copy.DescribeWithSite(description, 1000, false);
  ASSERT_NE(description[0], 0);
  EXPECT_EQ(record, std::u16string(kStamp) + u"Open failed " + description + u"\r\n\r\n");
  EXPECT_EQ(record.find(u"[Logging-77]"), std::u16string::npos);
}

TEST(LogRecordTest, LongMessagesAreCut) {
  const std::u16string longText(20000, u'x');
  // Overlong messages are cut so the whole record is exactly kLogRecordUnits long.
  EXPECT_EQ(FormatLogRecord(FixedTime(), longText, nullptr).size(), kLogRecordUnits);
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform::SetDriveRoot(u"L", dir_.path().c_str()), 0u);
    SetLogClock(FixedTime);
  }
  void TearDown() override {
    CallContext ctx;
    CloseMainLog(ctx);
    CloseSessionLog(ctx);
    SetLogClock(nullptr);
    SetHostStringTable(nullptr);
    (void)platform::SetDriveRoot(u"L", nullptr);
  }
  std::string Stamp() const { return "[03/07/12-14:05:09]\t"; }

  test::TempDir dir_;
  faults::ScopedReset resetFaults_;
};

TEST_F(LoggingTest, MainLogCreatesAppendsAndWritesUtf8) {
  CallContext ctx;
  ASSERT_EQ(OpenMainLog(ctx, u"L:\\"), 0u);  // missing: created
  EXPECT_EQ(LogText(u"Größe %s: %d", u"✓ 日本", 5), 0u);
  ASSERT_EQ(CloseMainLog(ctx), 0u);
  EXPECT_EQ(dir_.read("Varnex.LOG"),
            Stamp() + "Gr\xC3\xB6\xC3\x9F\x65 \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC: 5\r\n");

  ASSERT_EQ(OpenMainLog(ctx, u"L:\\"), 0u);  // exists: appended
  EXPECT_EQ(LogText(u"second"), 0u);
  ASSERT_EQ(FlushMainLog(ctx), 0u);
  EXPECT_EQ(LogText(u"third"), 0u);
  ASSERT_EQ(CloseMainLog(ctx), 0u);
  const std::string text = dir_.read("Varnex.LOG");
  // The tail is two records: stamp + "second" + CRLF (stamp + 8 units) and stamp + "third" + CRLF
  // (stamp + 7). Together that is 2 × (stamp + 7) + 1.
  EXPECT_EQ(text.substr(text.size() - 2 * (Stamp().size() + 7) - 1),
            Stamp() + "second\r\n" + Stamp() + "third\r\n");
  EXPECT_EQ(MainLogPath(), u"L:\\Varnex.LOG");
}

TEST_F(LoggingTest, MessagesByNumber) {
  SetHostStringTable(std::make_shared<MapStringTable>(
      MapStringTable{{158, u"%s Session Started"}, {159, u"Percent: %d%%"}}));
  CallContext ctx;
  ASSERT_EQ(OpenMainLog(ctx, u"L:\\"), 0u);
  EXPECT_EQ(LogMessage(158, u"Scheduled Backup"), 0u);
  EXPECT_EQ(LogMessage(159, 50), 0u);
  // An unknown number logs an empty text, which gives the stamp and then a blank line.
  EXPECT_EQ(LogMessage(60000), 0u);  // missing: an empty text
  CallContext err;
  (void)err.SetError("Test", 1, code::kInvalidArgument);
  EXPECT_EQ(LogMessageError(err, 158, u"UI Backup"), 0u);
  CloseMainLog(ctx);
  const std::string text = dir_.read("Varnex.LOG");
  EXPECT_NE(text.find(Stamp() + "Scheduled Backup Session Started\r\n"), std::string::npos);
  EXPECT_NE(text.find(Stamp() + "Percent: 50%\r\n"), std::string::npos);
  EXPECT_NE(text.find(Stamp() + "\r\n\r\n"), std::string::npos);
  EXPECT_NE(text.find(Stamp() + "UI Backup Session Started "), std::string::npos);
}

TEST_F(LoggingTest, WritingAClosedLogIsSkipped) {
  EXPECT_EQ(LogText(u"nobody listens"), code::kWrongState);
  EXPECT_EQ(SessionLogText(u"nobody listens"), code::kWrongState);
  CallContext err;
  (void)err.SetError("Test", 1, code::kNotFound);
  EXPECT_EQ(SessionLogError(err, u"x"), code::kWrongState);
  EXPECT_EQ(err.GetCode(), code::kNotFound);  // the reported error is left alone
  CallContext ctx;
  // An unmapped drive makes the open fail, and the log stays closed.
  EXPECT_NE(OpenMainLog(ctx, u"Q:\\unmapped\\"), 0u);  // cannot be created: stays closed
  EXPECT_EQ(LogText(u"still skipped"), code::kWrongState);
}

TEST_F(LoggingTest, MainLogThatCannotBeOpenedIsKeptAsItIs) {
  const std::string before = Stamp() + "earlier session\r\n";
  struct Case {
    const char* what;
    bool heldByOther;
    int fault;
  } cases[] = {{"an I/O error", false, EIO}, {"another handle holds it", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.write("Varnex.LOG", before);
    DiskFile other;
    CallContext ctx;
    if (c.heldByOther) {
      ASSERT_EQ(other.Open(ctx, u"L:\\Varnex.LOG", kFileOpenReadWrite), 0u);
    }
    if (c.fault) faults::Arm(faults::Op::Open, 1, c.fault);
    EXPECT_NE(OpenMainLog(ctx, u"L:\\"), 0u);
    EXPECT_NE(ctx.GetCode(), code::kNotFound);
    EXPECT_EQ(LogText(u"lost"), code::kWrongState);  // skipped: the log stays closed
    faults::Reset();
    EXPECT_EQ(other.Close(ctx), 0u);
    EXPECT_EQ(dir_.read("Varnex.LOG"), before);
  }
}

TEST_F(LoggingTest, SessionLogIsRenamedAfterTheSet) {
  dir_.mkdir("Database");
  CallContext ctx;
  ASSERT_EQ(CreateSessionLog(ctx, u"L:\\Varnex.SLG", true), 0u);
  SessionLogText(u"%s Session Started", u"Scheduled Backup");
  // The log moves into the directory under the 16-digit hex of the number plus .SLG. Records
  // written before and after the rename end up in the same file.
  ASSERT_EQ(RenameSessionLog(ctx, u"L:\\Database\\", 0x00000000ABCDEF12ull), 0u);
  SessionLogText(u"Registry Processed");
  ASSERT_EQ(FlushSessionLog(ctx), 0u);
  SessionLogText(u"after flush");
  ASSERT_EQ(CloseSessionLog(ctx), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Varnex.SLG"));
  EXPECT_EQ(dir_.read("Database/00000000ABCDEF12.SLG"),
            Stamp() + "Scheduled Backup Session Started\r\n" + Stamp() + "Registry Processed\r\n" +
                Stamp() + "after flush\r\n");
  // Reopening appends to the renamed file.
  ASSERT_EQ(ReopenSessionLog(ctx), 0u);
  SessionLogText(u"reopened");
  CloseSessionLog(ctx);
  EXPECT_NE(dir_.read("Database/00000000ABCDEF12.SLG").find("reopened"), std::string::npos);
}

TEST_F(LoggingTest, FailedRenameLeavesTheLogClosedUnderItsOldName) {
  CallContext ctx;
  ASSERT_EQ(CreateSessionLog(ctx, u"L:\\Varnex.SLG", true), 0u);
  SessionLogText(u"before");
  faults::Arm(faults::Op::Rename, 1, EIO);
  // A failed rename leaves the log closed; ReopenSessionLog then appends under the old name.
  EXPECT_NE(RenameSessionLog(ctx, u"L:\\", 0x1234), 0u);
  faults::Reset();
  EXPECT_EQ(SessionLogText(u"lost"), code::kWrongState);
  ASSERT_EQ(ReopenSessionLog(ctx), 0u);
  SessionLogText(u"back");
  CloseSessionLog(ctx);
  EXPECT_EQ(dir_.read("Varnex.SLG"), Stamp() + "before\r\n" + Stamp() + "back\r\n");
}

TEST_F(LoggingTest, CreateOverwritesAFormerSessionLog) {
  dir_.write("Varnex.SLG", "old session\r\n");
  CallContext ctx;
  // Creating over an earlier session log replaces its content.
  ASSERT_EQ(CreateSessionLog(ctx, u"L:\\Varnex.SLG", true), 0u);
  SessionLogText(u"new");
  CloseSessionLog(ctx);
  EXPECT_EQ(dir_.read("Varnex.SLG"), Stamp() + "new\r\n");
}

}  // namespace
}  // namespace bueng
