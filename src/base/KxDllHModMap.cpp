/*
 * Reads message resource files into number-to-text tables and caches those tables by library name.
 * ParseMessageResource cuts the bytes into lines and hands each one to ParseLine, which checks the
 * number, the tab and the escapes and converts the text to UTF-16. ResourceFileName maps a library
 * name to a file name. LibraryCache::Get joins the two: on the first use of a name it reads the
 * file from the folder, then keeps the table or the load error for every later call.
 */
#include "base/KxDllHModMap.h"

#include "platform/ResourceFile.h"
#include "platform/Utf.h"
#include "platform/WinError.h"

namespace bueng {

static constexpr const char kModule[] = "KxDllHModMap";

namespace {

// A library requested while no folder is set is recorded as file-not-found.
constexpr uint32_t kNoFolder = win::kFileNotFound;

// One line of a resource file: "number<TAB>text". False when it is malformed.
bool ParseLine(std::string_view line, uint16_t& number, std::u16string& text) {
  size_t i = 0;
  uint32_t value = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    value = value * 10 + static_cast<uint32_t>(line[i] - '0');
    if (value > 0xFFFF) return false;
    ++i;
  }
  // Rejects a line with no digits, more than five digits (leading zeros, as in "000001", count
  // toward the five), nothing after the digits, or anything other than a tab after them.
  if (i == 0 || i > 5 || i >= line.size() || line[i] != '\t') return false;
  std::string raw;
  raw.reserve(line.size() - i);
  for (++i; i < line.size(); ++i) {
    const char c = line[i];
    if (c != '\\') {
      raw.push_back(c);
      continue;
    }
    // A backslash at the end of the line has nothing to escape, so the line fails.
    if (++i == line.size()) return false;
    switch (line[i]) {
      case 'n':
        raw.push_back('\n');
        break;
      case 't':
        raw.push_back('\t');
        break;
      case 'r':
        raw.push_back('\r');
        break;
      case '\\':
        raw.push_back('\\');
        break;
      default:
        return false;
    }
  }
  if (!Utf8ToUtf16Strict(raw, text) || text.size() > kMaxResourceTextUnits) return false;
  number = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

std::u16string_view MapStringTable::Find(uint16_t number) const {
  const auto it = texts_.find(number);
  return it == texts_.end() ? std::u16string_view() : std::u16string_view(it->second);
}

uint32_t ParseMessageResource(CallContext& ctx, std::string_view bytes, MapStringTable& table) {
  ctx.ClearError();
  // Lines gather in a local table, and the caller's table is replaced only after the last line
  // parses.
  MapStringTable parsed;
  // A UTF-8 byte order mark is skipped. lineNumber counts every line from 1, including blank and
  // comment lines, so a reported number matches the file.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  uint32_t lineNumber = 0;
  while (!bytes.empty()) {
    ++lineNumber;
    const size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    // A carriage return before the line feed is dropped, so CR LF and LF files parse alike; the
    // last line needs no line feed at all.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    uint16_t number = 0;
    std::u16string text;
    // A repeated number fails the whole file instead of replacing the earlier text.
    if (!ParseLine(line, number, text) || parsed.Contains(number)) {
      table = MapStringTable();
      (void)BU_FAIL(ctx, win::kInvalidData);
      ctx.SetTextUInt(1, lineNumber);
      return ctx.GetCode();
    }
    parsed.Set(number, std::move(text));
  }
  table = std::move(parsed);
  return 0;
}

std::string ResourceFileName(std::u16string_view libraryName) {
  if (libraryName.empty()) return {};
  for (char16_t c : libraryName) {
    if (c == u'/' || c == u'\\' || c == 0) return {};
  }
  std::u16string_view stem = libraryName;
  // Only a name longer than four units can lose a ".dll" suffix, so ".dll" on its own stays a
  // name. A name without that suffix is kept as it is and gets no ".msg".
  if (stem.size() > 4) {
    const std::u16string_view ext = stem.substr(stem.size() - 4);
    bool isDll = ext[0] == u'.';
    for (size_t k = 1; k < 4 && isDll; ++k) {
      const char16_t lower = ext[k] >= u'A' && ext[k] <= u'Z' ? ext[k] + 32 : ext[k];
      isDll = lower == u".dll"[k];
    }
    if (isDll) stem.remove_suffix(4);
  }
  std::string name = Utf16ToUtf8(stem);
  if (stem.size() != libraryName.size()) name += ".msg";
  // These two would not name a file inside the folder, so they are refused like names holding
  // separators.
  if (name == "." || name == "..") return {};
  return name;
}

const StringTable* LibraryCache::Get(const std::u16string& name, const std::string& folder,
                                     uint32_t& error) {
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    Entry entry;
    const std::string file = ResourceFileName(name);
    if (file.empty()) {
      entry.error = win::kInvalidName;
    } else if (folder.empty()) {
      entry.error = kNoFolder;
    } else {
      std::string bytes;
      entry.error = platform::ReadResourceFile(folder + "/" + file, kMaxResourceFileBytes, bytes);
      if (entry.error == 0) {
        auto table = std::make_unique<MapStringTable>();
        // Parsing uses a context of its own; only its returned code is kept, as the entry's error.
        CallContext parse;
        entry.error = ParseMessageResource(parse, bytes, *table);
        if (entry.error == 0) entry.table = std::move(table);
      }
    }
    // Failures are stored as well as successes, so a missing library is not read again until
    // Clear.
    it = entries_.emplace(name, std::move(entry)).first;
  }
  error = it->second.table ? 0 : it->second.error;
  return it->second.table.get();
}

}  // namespace bueng
