#include "base/Logging.h"

#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/KxResMgr.h"
#include "platform/HostInfo.h"
#include "platform/Utf.h"

namespace bueng {

static constexpr const char kModule[] = "Logging";

namespace {

constexpr uint32_t kModeReadWrite = 2;
constexpr size_t kDescriptionUnits = 1000;

struct Logs {
  DiskFile main;
  DiskFile session;
  LogClock clock = nullptr;
};

Logs& L() {
  static Logs logs;
  return logs;
}

LogTime Now() {
  if (L().clock) return L().clock();
  const platform::CalendarTime t = platform::LocalTimeNow();
  return LogTime{t.year, t.month, t.day, t.hour, t.minute, t.second};
}

// Formats and writes one record; the code of the write.
uint32_t WriteRecord(DiskFile& file, const CallContext* error, std::u16string_view message) {
  const std::u16string record = FormatLogRecord(Now(), message, error);
  const std::string bytes = Utf16ToUtf8(record);
  CallContext local;
  return file.Write(local, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::u16string FormatMessage(std::u16string_view format, std::span<const FmtArg> args) {
  char16_t buf[kLogMessageUnits + 1];
  const size_t n = FormatW(buf, std::size(buf), format, args);
  return std::u16string(buf, n);
}

// Opens a closed log again under its name, for reading and writing, at its end.
uint32_t ReopenAtEnd(CallContext& ctx, DiskFile& file) {
  BU_TRY(ctx, file.Reopen(ctx, kModeReadWrite));
  BU_TRY(ctx, file.SeekToEnd(ctx));
  return 0;
}

// Close, then (when that succeeded) reopen for reading and writing at the end.
uint32_t CloseAndReopen(CallContext& ctx, DiskFile& file) {
  ctx.ClearError();
  BU_TRY(ctx, file.Close(ctx));
  BU_TRY(ctx, ReopenAtEnd(ctx, file));
  return 0;
}

// A log that is still open is closed before it is opened anew; a failure of that close is dropped.
void CloseQuietly(DiskFile& file) {
  if (file.IsOpen()) {
    CallContext ignored;
    (void)file.Close(ignored);
  }
}

}  // namespace

void SetLogClock(LogClock clock) {
  L().clock = clock;
}

std::u16string FormatLogRecord(const LogTime& time, std::u16string_view message,
                               const CallContext* error) {
  const std::u16string stamp = Format(u"%02d/%02d/%02d-%02d:%02d:%02d", time.month, time.day,
                                      time.year % 100, time.hour, time.minute, time.second);
  std::u16string_view lead = u"";
  std::u16string_view tail = u"";
  if (!message.empty() && message.front() == u'\n') {
    message.remove_prefix(1);
    lead = u"\r\n";
  }
  if (message.empty()) {
    tail = u"\r\n";
  } else if (message.back() == u'\n') {
    message.remove_suffix(1);
    tail = u"\r\n";
  }
  const int length = static_cast<int>(message.size());
  char16_t buf[kLogRecordUnits + 1];
  size_t n;
  if (error && error->GetCode() != 0) {
    CallContext copy = *error;  // describing needs a context of its own
    char16_t description[kDescriptionUnits];
    copy.DescribeWithSite(description, kDescriptionUnits, false);
    n = FormatTo(buf, std::size(buf), u"%s[%s]\t%.*s %s%s\r\n", lead, stamp, length, message,
                 static_cast<const char16_t*>(description), tail);
  } else {
    n = FormatTo(buf, std::size(buf), u"%s[%s]\t%.*s%s\r\n", lead, stamp, length, message, tail);
  }
  return std::u16string(buf, n);
}

uint32_t OpenMainLog(CallContext& ctx, const char16_t* folder) {
  ctx.ClearError();
  DiskFile& file = L().main;
  CloseQuietly(file);
  std::u16string path = folder ? folder : u"";
  path += kLogBaseName;
  path += kMainLogExtension;
  if (file.Open(ctx, path.c_str(), kModeReadWrite) != 0) {
    // Only a log that is not there is created. Any other failure (another program holding it, an
    // I/O error) leaves it closed, so that the user's existing log is never replaced by an empty
    // one; its writes are skipped until the next open.
    BU_TRY(ctx, ctx.GetCode() != code::kNotFound);
    BU_TRY(ctx, file.Create(ctx, path.c_str(), true, false));
    return 0;
  }
  BU_TRY(ctx, file.SeekToEnd(ctx));
  return 0;
}

uint32_t FlushMainLog(CallContext& ctx) {
  BU_TRY(ctx, CloseAndReopen(ctx, L().main));
  return 0;
}

uint32_t CloseMainLog(CallContext& ctx) {
  ctx.ClearError();
  BU_TRY(ctx, L().main.Close(ctx));
  return 0;
}

uint32_t LogTextV(std::u16string_view format, std::span<const FmtArg> args) {
  return WriteRecord(L().main, nullptr, FormatMessage(format, args));
}

namespace {
class MainLogLines final : public LogSink {
 public:
  void Line(std::u16string_view text) override {
    (void)WriteRecord(L().main, nullptr, text.substr(0, kLogMessageUnits));
  }
};
}  // namespace

LogSink& MainLogSink() {
  static MainLogLines sink;
  return sink;
}

uint32_t LogMessageV(const CallContext* error, uint32_t number, std::span<const FmtArg> args) {
  std::u16string text;
  if (number <= 0xFFFF) text = GetMessageText(static_cast<uint16_t>(number));
  return WriteRecord(L().main, error, FormatMessage(text, args));
}

uint32_t CreateSessionLog(CallContext& ctx, const char16_t* path, bool overwrite) {
  ctx.ClearError();
  DiskFile& file = L().session;
  CloseQuietly(file);
  BU_TRY(ctx, file.Create(ctx, path, overwrite, false));
  return 0;
}

uint32_t RenameSessionLog(CallContext& ctx, const char16_t* folder, uint64_t descriptor) {
  ctx.ClearError();
  const std::u16string path =
      Format(u"%s%016I64X%s", folder ? folder : u"", descriptor, kSessionLogExtension);
  DiskFile& file = L().session;
  BU_TRY(ctx, file.MoveTo(ctx, path.c_str()));
  BU_TRY(ctx, ReopenAtEnd(ctx, file));
  return 0;
}

uint32_t ReopenSessionLog(CallContext& ctx) {
  ctx.ClearError();
  BU_TRY(ctx, ReopenAtEnd(ctx, L().session));
  return 0;
}

uint32_t FlushSessionLog(CallContext& ctx) {
  BU_TRY(ctx, CloseAndReopen(ctx, L().session));
  return 0;
}

uint32_t CloseSessionLog(CallContext& ctx) {
  ctx.ClearError();
  BU_TRY(ctx, L().session.Close(ctx));
  return 0;
}

uint32_t SessionLogTextV(const CallContext* error, std::u16string_view format,
                         std::span<const FmtArg> args) {
  return WriteRecord(L().session, error, FormatMessage(format, args));
}

std::u16string MainLogPath() {
  return L().main.name();
}
std::u16string SessionLogPath() {
  return L().session.name();
}

}  // namespace bueng
