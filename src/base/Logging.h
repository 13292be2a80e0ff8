// The engine's two text logs. The main log ("Varnex.LOG" in the base folder) grows across
// sessions and receives the user-facing lines, message texts selected by number. The session log
// receives the diagnostic lines of one session; it is created fresh as "Varnex.SLG" and later
// moved to the name of the backup set. Both are UTF-8 files written one record per call:
//
//   [lead]"[" MM/DD/YY-hh:mm:ss "]" TAB message [" " error description] [tail] CR LF
//
// where lead is CR LF when the message began with a line feed, tail is CR LF when the message was
// empty or ended in a line feed, and the error description is the attached context's message
// (only when its code is not 0).
//
// Writing never fails an operation: the writers return the code of the write, which callers may
// ignore; a log that is not open is skipped (0x20000898). The writers do not take the caller's
// context, so logging a failure never disturbs the error being reported. Used under the engine
// lock.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/CallContext.h"
#include "base/WFormat.h"

namespace bueng {

inline constexpr char16_t kLogBaseName[] = u"Varnex";
inline constexpr char16_t kMainLogExtension[] = u".LOG";
inline constexpr char16_t kSessionLogExtension[] = u".SLG";

// Largest formatted message and record, in characters.
inline constexpr size_t kLogMessageUnits = 1279;
inline constexpr size_t kLogRecordUnits = 8191;

// The calendar time of a record's time stamp.
struct LogTime {
  int year = 0;  // e.g. 2012
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The clock of the time stamps: local time by default. Tests install a fixed clock; null restores
// the default.
using LogClock = LogTime (*)();
void SetLogClock(LogClock clock);

// The record of one call as text (before UTF-8 conversion), cut to kLogRecordUnits.
std::u16string FormatLogRecord(const LogTime& time, std::u16string_view message,
                               const CallContext* error);

// Main log. Opens folder + "Varnex.LOG" (folder ends in a backslash) to append to it, and creates
// it only when it does not exist; when it cannot be opened for another reason it stays closed.
uint32_t OpenMainLog(CallContext& ctx, const char16_t* folder);
uint32_t FlushMainLog(CallContext& ctx);
uint32_t CloseMainLog(CallContext& ctx);
uint32_t LogTextV(std::u16string_view format, std::span<const FmtArg> args);
uint32_t LogMessageV(const CallContext* error, uint32_t number, std::span<const FmtArg> args);

template <typename... Args>
uint32_t LogText(std::u16string_view format, const Args&... args) {
  const FmtArg list[sizeof...(Args) + 1] = {FmtArg(args)..., FmtArg()};
  return LogTextV(format, std::span<const FmtArg>(list, sizeof...(Args)));
}
// The message text of `number` from the language resources (empty when missing), formatted.
template <typename... Args>
uint32_t LogMessage(uint32_t number, const Args&... args) {
  const FmtArg list[sizeof...(Args) + 1] = {FmtArg(args)..., FmtArg()};
  return LogMessageV(nullptr, number, std::span<const FmtArg>(list, sizeof...(Args)));
}
template <typename... Args>
uint32_t LogMessageError(const CallContext& error, uint32_t number, const Args&... args) {
  const FmtArg list[sizeof...(Args) + 1] = {FmtArg(args)..., FmtArg()};
  return LogMessageV(&error, number, std::span<const FmtArg>(list, sizeof...(Args)));
}

// Where a reader or writer of files hands the lines worth logging, so that it writes no log
// itself: the caller decides where they go (the main log, a session's own log, nowhere). A
// sink is used by one thread at a time.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // One formatted line (a record's message).
  virtual void Line(std::u16string_view text) = 0;
};
// The sink that writes each line to the main log (as LogText does).
LogSink& MainLogSink();
// Formats a line into `sink`; a null sink drops it.
template <typename... Args>
void LogTo(LogSink* sink, std::u16string_view format, const Args&... args) {
  if (sink != nullptr) sink->Line(Format(format, args...));
}

// Session log.
uint32_t CreateSessionLog(CallContext& ctx, const char16_t* path, bool overwrite);
// Moves the session log to folder + the descriptor as 16 upper-case hexadecimal digits + ".SLG"
// and reopens it there; a failed move leaves it closed under its old name.
uint32_t RenameSessionLog(CallContext& ctx, const char16_t* folder, uint64_t descriptor);
uint32_t ReopenSessionLog(CallContext& ctx);
uint32_t FlushSessionLog(CallContext& ctx);
uint32_t CloseSessionLog(CallContext& ctx);
uint32_t SessionLogTextV(const CallContext* error, std::u16string_view format,
                         std::span<const FmtArg> args);

template <typename... Args>
uint32_t SessionLogText(std::u16string_view format, const Args&... args) {
  const FmtArg list[sizeof...(Args) + 1] = {FmtArg(args)..., FmtArg()};
  return SessionLogTextV(nullptr, format, std::span<const FmtArg>(list, sizeof...(Args)));
}
template <typename... Args>
uint32_t SessionLogError(const CallContext& error, std::u16string_view format,
                         const Args&... args) {
  const FmtArg list[sizeof...(Args) + 1] = {FmtArg(args)..., FmtArg()};
  return SessionLogTextV(&error, format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// Paths of the open logs (empty when never opened), for the transmit of the logs.
std::u16string MainLogPath();
std::u16string SessionLogPath();

}  // namespace bueng
