/*
 * Formats everything varnex prints for people or programs. Outside text is escaped for a terminal
 * (Shown) or for JSON (Quoted). Counts and byte sizes are put into words. Engine times, which are
 * 100 ns ticks since 1601, are converted to and from local calendar time. Json builds its document
 * as one string, text_. Its first_ flag is read by Key, so that every member after the first in an
 * object or array gets a leading comma. Open and OpenArray set the flag and the two closes clear
 * it. Callers must pair each open with its close, because nothing here checks the nesting.
 */
#include "Output.h"

#include <cstdio>
#include <ctime>

namespace varnex {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "Output";

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpoch = 116444736000000000ull;
// Ten million 100 ns ticks make one second. Both ParseTime and UnixSeconds convert with this
// factor.
constexpr uint64_t kTicksPerSecond = 10000000ull;

// A JSON string. Besides what JSON must escape, DEL and the C1 controls (U+0080..U+009F) are
// escaped too, so that a document shown on a terminal cannot steer it either.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  const auto escape = [&out](unsigned code) {
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\u%04x", code);
    out += esc;
  };
  // The text is scanned byte by byte. Only the two-byte C1 encodings (0xC2 followed by 0x80..0x9F)
  // are recognised as UTF-8 here. Every other byte at or above 0x80, valid UTF-8 or not, is copied
  // unchanged.
  for (size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          escape(c);
        } else if (c == 0xC2 && at + 1 < text.size() &&
                   static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[at + 1]) < 0xA0) {
          escape(static_cast<unsigned char>(text[++at]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void AppendEscape(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// The length of the well-formed UTF-8 sequence at text[at] (shortest form, no surrogates, at
// most U+10FFFF); 0 when the bytes there are none.
size_t Utf8Length(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // Leads 0x80..0xC1 (continuation bytes and overlong two-byte starts) and leads of 0xF5 and above
  // reach the final branch and give 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0 the second byte must be at least A0, which excludes overlong forms. After ED it may
    // be at most 9F, which excludes the surrogates U+D800..U+DFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // After F0 the second byte must be at least 90, which excludes overlong four-byte forms. After
    // F4 it may be at most 8F, so nothing goes past U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid, so nothing is read past the
  // end.
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  // Only the second byte has a narrowed range. The third and fourth bytes need only be
  // continuation bytes of the form 10xxxxxx.
  for (size_t i = 2; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  return length;
}

}  // namespace

// Walks the text one character at a time. ASCII controls are escaped. A byte that starts no valid
// sequence is escaped alone, so the next byte is judged afresh. A valid sequence is copied whole,
// except the two-byte C1 range.
std::string Shown(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F)
        AppendEscape(out, c);
      else
        out += static_cast<char>(c);
      ++at;
      continue;
    }
    const size_t length = Utf8Length(text, at);
    // Because the walk escapes one byte and moves on by one, a truncated 0xE2 0x82 followed by 'A'
    // shows as \xe2\x82A.
    if (length == 0) {
      AppendEscape(out, c);
      ++at;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
      // U+0080..U+009F, the C1 controls (CSI among them): shown by their code.
      AppendEscape(out, static_cast<unsigned char>(text[at + 1]));
      at += 2;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

// A count of 0 takes the plural. The y-to-ies change happens only when the letter before the y is
// not 'e', so "copy" gives "copies" and "key" gives "keys".
std::string Counted(uint64_t count, const std::string& noun) {
  std::string text = std::to_string(count) + " " + noun;
  if (count == 1) return text;
  if (noun.size() > 1 && noun.back() == 'y' && noun[noun.size() - 2] != 'e') {
    // The text ends with the noun, so replacing its last character turns the trailing y into i.
    text.back() = 'i';
    return text + "es";
  }
  return text + "s";
}

// Below 1024 the exact count is shown. Larger values are divided by 1024 until they fall under
// 1024 or reach PiB, and values below 10 keep one decimal. So 1536 gives "1.5 KiB" and 15360 gives
// "15 KiB".
std::string HumanSize(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

// Signed arithmetic lets a time before 1970 give negative seconds. The division truncates,
// dropping the sub-second ticks.
int64_t UnixSeconds(uint64_t engineTime) {
  return (static_cast<int64_t>(engineTime) - static_cast<int64_t>(kUnixEpoch)) /
         static_cast<int64_t>(kTicksPerSecond);
}

std::string LocalTime(uint64_t engineTime) {
  // A time of 0 is taken as no time at all.
  if (engineTime == 0) return "-";
  const time_t seconds = static_cast<time_t>(UnixSeconds(engineTime));
  struct tm local {};
  // localtime_r applies the local time zone. The 19-character result fits the 32-byte buffer.
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// "latest" maps to the largest possible value, which compares after every real time.
bool ParseTime(const std::string& text, uint64_t& engineTime) {
  if (text == "latest") {
    engineTime = UINT64_C(0xFFFFFFFFFFFFFFFF);
    return true;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int used = 0;
  int64_t span = 86400;  // seconds the text names
  char sep = 0;
  // The %n conversions are not counted in n. Each one records the characters consumed after a
  // complete stage, so used ends as the length of the longest stage parsed. The value of n tells
  // which stage was reached: 3 for a date, 4 for a date followed only by a separator, 6 with hours
  // and minutes, 7 with seconds.
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2d%n%c%2d:%2d%n:%2d%n", &y, &mo, &d, &used,
                            &sep, &h, &mi, &used, &s, &used);
  // Anything past the last complete stage, such as a trailing space, leaves used short of the
  // length and rejects the text.
  if (n < 3 || static_cast<size_t>(used) != text.size()) return false;
  if (n >= 4 && sep != ' ' && sep != 'T') return false;
  if (n == 4) return false;  // a separator without a time
  // This gives 86400 seconds for a date, 60 with minutes and 1 with seconds.
  if (n >= 6) span = n >= 7 ? 1 : 60;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970) return false;
  struct tm local {};
  local.tm_year = y - 1900;
  local.tm_mon = mo - 1;
  local.tm_mday = d;
  local.tm_hour = h;
  local.tm_min = mi;
  local.tm_sec = s;
  // A value of -1 lets mktime decide whether daylight saving applies on that date.
  local.tm_isdst = -1;
  const time_t seconds = mktime(&local);
  if (seconds == static_cast<time_t>(-1)) return false;
  // The result is the last tick of the named span. If "2024-05-01" starts at local second M, the
  // result is the epoch offset plus (M + 86400) seconds in ticks, minus one, which is the final
  // 100 ns of that day.
  engineTime = kUnixEpoch + static_cast<uint64_t>(seconds + span) * kTicksPerSecond - 1;
  return true;
}

// Writes the comma that separates members and, for object members, the quoted key followed by a
// colon. A null key serves array elements and the top-level value.
void Json::Key(const char* key) {
  if (!first_) text_ += ",";
  first_ = false;
  if (key) text_ += Quoted(key) + ":";
}

Json& Json::Open(const char* key) {
  Key(key);
  text_ += "{";
  // Inside a new container first_ is true, so its first member gets no comma.
  first_ = true;
  return *this;
}

Json& Json::Close() {
  text_ += "}";
  // Once closed, the container counts as a member of its parent, so the next sibling is preceded
  // by a comma.
  first_ = false;
  return *this;
}

Json& Json::OpenArray(const char* key) {
  Key(key);
  text_ += "[";
  first_ = true;
  return *this;
}

Json& Json::CloseArray() {
  text_ += "]";
  first_ = false;
  return *this;
}

Json& Json::Field(const char* key, const std::string& value) {
  Key(key);
  text_ += Quoted(value);
  return *this;
}

// Numbers are written unquoted in decimal. The int and uint32_t overloads pass through this one.
Json& Json::Field(const char* key, uint64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

Json& Json::Flag(const char* key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

void Json::Print() const {
  std::printf("%s\n", text_.c_str());
}

}  // namespace varnex
