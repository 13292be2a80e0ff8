// What varnex prints: human sizes and times, the parsing of typed times, and JSON documents.
#pragma once
#include <cstdint>
#include <string>

namespace varnex {

// A name or other outside text as the terminal may be given it: control characters (C0, DEL and
// C1) and bytes that are no valid UTF-8 come out as \xNN escapes, so a file name can neither
// move the cursor, retitle or clear the terminal, nor forge a line of output. Every text printer
// of names, on stdout and stderr, passes them through here; JSON escapes on its own.
std::string Shown(const std::string& text);

// A count with its noun, singular for one: "1 file", "2 files" ("copy" gives "copies").
std::string Counted(uint64_t count, const std::string& noun);

// "512 B", "1.5 KiB", "3.2 GiB".
std::string HumanSize(uint64_t bytes);
// An engine time (100 ns units since 1601-01-01 UTC) as local "YYYY-MM-DD HH:MM:SS"; "-" for 0.
std::string LocalTime(uint64_t engineTime);
// Seconds since 1970 of an engine time.
int64_t UnixSeconds(uint64_t engineTime);
// Reads "YYYY-MM-DD[ HH:MM[:SS]]" (local time, 'T' also separates) into the engine time of the
// last instant of what it names (the whole day, minute or second); "latest" is the newest
// revision. False when the text is no such time.
bool ParseTime(const std::string& text, uint64_t& engineTime);

// A JSON document written in order; commas and escapes are its business.
class Json {
 public:
  Json& Open(const char* key = nullptr);  // an object, as a member when key is given
  Json& Close();
  Json& OpenArray(const char* key = nullptr);
  Json& CloseArray();
  Json& Field(const char* key, const std::string& value);
  Json& Field(const char* key, const char* value) { return Field(key, std::string(value)); }
  Json& Field(const char* key, uint64_t value);
  Json& Field(const char* key, int value) { return Field(key, static_cast<uint64_t>(value)); }
  Json& Field(const char* key, uint32_t value) { return Field(key, static_cast<uint64_t>(value)); }
  Json& Flag(const char* key, bool value);
  // Prints the document and a newline to stdout.
  void Print() const;

 private:
  void Key(const char* key);
  std::string text_;
  bool first_ = true;
};

}  // namespace varnex
