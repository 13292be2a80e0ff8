/*
 * Reads the bytes of a profile file into sections of lines and writes them back out. Each line
 * that is not edited keeps its original bytes and its own line break, so a rewrite changes only
 * the lines that were set. Parse splits lines on CR, LF or CRLF and takes the file's first break
 * as the break for new lines. It decodes each line strictly to UTF-16 and keeps any line that
 * fails as raw bytes, marked as damaged. Lookups go through FindSection, which matches only
 * headed, readable sections, ignores letter case and returns the first match. Set, DeleteKey and
 * DeleteSection edit the section list in place, and Serialize writes each section's header and
 * then its lines in order.
 */
#include "settings/IniText.h"

#include <algorithm>
#include <cstdint>

#include "platform/NameFold.h"
#include "platform/Utf.h"

namespace bueng {
namespace {

// Only a space or a tab counts as a blank, so any other whitespace stays part of a name or value.
bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t';
}

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The text of a line, or nothing when the line holds a zero byte or bytes that are not UTF-8.
bool ReadLine(std::string_view bytes, std::u16string& text) {
  // A line is readable only when it holds no zero byte and strict decoding succeeds. If either
  // check fails, the caller marks the line as damaged.
  return bytes.find('\0') == bytes.npos && Utf8ToUtf16Strict(bytes, text);
}

// A value enclosed in matching single or double quotes is read without them.
std::u16string_view Unquote(std::u16string_view v) {
  // At least two units are needed, so a lone quote is never stripped to nothing. For example, "a
  // b" in double quotes reads as a b, while 'x" keeps both of its marks.
  if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

bool HasBreak(std::u16string_view s) {
  // A zero unit counts as a break here too, so ValidValue rejects it.
  for (char16_t c : s)
    if (c == u'\r' || c == u'\n' || c == 0) return true;
  return false;
}

}  // namespace

IniText IniText::Parse(std::string_view bytes) {
  IniText doc;
  // The mark is kept in bom_ so that Serialize writes it back, and it is removed from the bytes so
  // it does not become part of the first line.
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (bytes.starts_with(kBom)) {
    doc.bom_ = kBom;
    bytes.remove_prefix(kBom.size());
  }
  bool breakSeen = false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // A line ends at the first CR or LF. A last line with no break ends at the end of the bytes.
    const size_t end = std::min(bytes.find_first_of("\r\n", pos), bytes.size());
    size_t next = end;
    // A CR followed by an LF is taken as one break, while a lone CR or a lone LF is also a break.
    // For example, "a\r\nb" gives line "a" with eol "\r\n", then line "b" with an empty eol.
    if (next < bytes.size() && bytes[next] == '\r') ++next;
    if (next < bytes.size() && bytes[next] == '\n') ++next;
    Line l;
    l.bytes = std::string(bytes.substr(pos, end - pos));
    l.eol = std::string(bytes.substr(end, next - end));
    pos = next;
    // Only the first break found sets newline_. A file with no break keeps the default "\r\n".
    if (!breakSeen && !l.eol.empty()) {
      doc.newline_ = l.eol;
      breakSeen = true;
    }

    if (!ReadLine(l.bytes, l.raw)) {
      doc.damaged_ = true;
      l.damaged = true;
      // With raw empty, a damaged line is never an entry, and Blank rejects it by its flag.
      l.raw.clear();
      // The break and the blanks are single bytes, so a damaged header is still seen as one.
      const size_t first = l.bytes.find_first_not_of(" \t");
      // A damaged header still opens a section, so the lines after it stay under it and are
      // written back in place. Because the section is not readable, no lookup finds it.
      if (first != l.bytes.npos && l.bytes[first] == '[') {
        Section s;
        s.headed = true;
        s.readable = false;
        s.header = std::move(l);
        doc.sections_.push_back(std::move(s));
      } else {
        // sections_ starts with one section and is never emptied here, so back() always exists.
        doc.sections_.back().lines.push_back(std::move(l));
      }
      continue;
    }

    const std::u16string_view line = Trim(l.raw);
    if (!line.empty() && line.front() == u'[') {
      // The name starts after "[", so it takes close - 1 units. For example, "[ Set ]x" has close
      // 6, which gives " Set " trimmed to "Set". Any text after "]" is ignored.
      const size_t close = line.find(u']');
      Section s;
      s.headed = true;
      // A header without its closing bracket names the rest of the line.
      s.name = std::u16string(
          Trim(line.substr(1, close == std::u16string_view::npos ? line.npos : close - 1)));
      s.header = std::move(l);
      doc.sections_.push_back(std::move(s));
      continue;
    }
    // A line counts as an entry only when it has non-blank text before its first "=" and does not
    // start with ";". So "=x" and " =x" are not entries, and ";k=v" is a comment.
    const size_t eq = line.find(u'=');
    if (!line.empty() && line.front() != u';' && eq != std::u16string_view::npos && eq > 0 &&
        !Trim(line.substr(0, eq)).empty()) {
      l.entry = true;
      l.key = std::u16string(Trim(line.substr(0, eq)));
      // The value is everything after the first "=", so "k=a=b" gives the value "a=b".
      l.value = std::u16string(Trim(line.substr(eq + 1)));
    }
    // Comments, blank lines and lines without a key are kept in order so they can be written back
    // unchanged.
    doc.sections_.back().lines.push_back(std::move(l));
  }
  return doc;
}

std::string IniText::Serialize() const {
  std::string out = bom_;
  bool open = false;  // the last line written has no break yet
  // `open` is true after a line that had no break. The next line then gets newline_ first, for
  // example when a key is added after a last line such as "a=1" with no break.
  const auto put = [&](const Line& l) {
    if (open) out += newline_;
    // A line that was not edited is copied byte for byte, so its spacing, quotes and encoding stay
    // as they were.
    if (!l.edited) {
      out += l.bytes;
    } else if (l.entry) {
      out += Utf16ToUtf8(l.key);
      out += '=';
      out += Utf16ToUtf8(l.value);
    } else {
      // Edited lines that are not entries, meaning added blank lines and new headers, are written
      // from raw.
      out += Utf16ToUtf8(l.raw);
    }
    out += l.eol;
    open = l.eol.empty();
  };
  for (const Section& s : sections_) {
    if (s.headed) put(s.header);
    for (const Line& l : s.lines) put(l);
  }
  return out;
}

IniText::Line IniText::NewLine() const {
  Line l;
  // The line is marked as edited so that Serialize writes its raw text rather than its bytes,
  // which are empty.
  l.edited = true;
  l.eol = newline_;
  return l;
}

bool IniText::Blank(const Line& l) {
  // A damaged line has an empty raw text but is not blank, so Set never places a new key or
  // section before it as if it were spacing.
  return !l.entry && !l.damaged && Trim(l.raw).empty();
}

IniText::Section* IniText::FindSection(std::u16string_view name) {
  for (Section& s : sections_)
    if (s.headed && s.readable && platform::NamesEqualIgnoreCase(s.name, name)) return &s;
  return nullptr;
}

const IniText::Section* IniText::FindSection(std::u16string_view name) const {
  for (const Section& s : sections_)
    if (s.headed && s.readable && platform::NamesEqualIgnoreCase(s.name, name)) return &s;
  return nullptr;
}

std::optional<std::u16string> IniText::Get(std::u16string_view section,
                                           std::u16string_view key) const {
  // The arguments are trimmed because the stored names were trimmed when parsed.
  const Section* s = FindSection(Trim(section));
  if (!s) return std::nullopt;
  key = Trim(key);
  // The first matching key wins. Quotes are removed only from the text returned; the stored value
  // keeps them.
  for (const Line& l : s->lines)
    if (l.entry && platform::NamesEqualIgnoreCase(l.key, key))
      return std::u16string(Unquote(Trim(l.value)));
  return std::nullopt;
}

bool IniText::HasSection(std::u16string_view section) const {
  return FindSection(Trim(section)) != nullptr;
}

std::vector<std::u16string> IniText::SectionNames() const {
  std::vector<std::u16string> names;
  for (const Section& s : sections_) {
    if (!s.headed || !s.readable) continue;
    bool seen = false;
    // Duplicates are found by a linear search that ignores case, and the first spelling is kept,
    // so [A] followed by [a] gives "A" once.
    for (const auto& n : names) seen = seen || platform::NamesEqualIgnoreCase(n, s.name);
    if (!seen) names.push_back(s.name);
  }
  return names;
}

std::vector<std::u16string> IniText::KeyNames(std::u16string_view section) const {
  std::vector<std::u16string> names;
  const Section* s = FindSection(Trim(section));
  if (!s) return names;
  for (const Line& l : s->lines) {
    if (!l.entry) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || platform::NamesEqualIgnoreCase(n, l.key);
    if (!seen) names.push_back(l.key);
  }
  return names;
}

void IniText::Set(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
  section = Trim(section);
  key = Trim(key);
  Section* s = FindSection(section);
  if (!s) {
    // A new section goes at the end, after a blank line when the file has text already.
    const Section& last = sections_.back();
    bool needBlank = last.headed;
    if (!last.lines.empty()) needBlank = !Blank(last.lines.back());
    if (needBlank) sections_.back().lines.push_back(NewLine());
    Section fresh;
    fresh.headed = true;
    fresh.name = std::u16string(section);
    fresh.header = NewLine();
    fresh.header.raw = u"[" + fresh.name + u"]";
    sections_.push_back(std::move(fresh));
    s = &sections_.back();
  }
  for (Line& l : s->lines) {
    // Only the first matching line is changed. Later duplicates stay as they are, and Get never
    // reads them because the first match wins.
    if (l.entry && platform::NamesEqualIgnoreCase(l.key, key)) {
      l.value = std::u16string(value);
      // Once edited, the line is written as key=value, so its original spacing and quotes are
      // lost.
      l.edited = true;
      return;
    }
  }
  // A new key goes after the last line of the section that is not blank.
  size_t at = s->lines.size();
  while (at > 0 && Blank(s->lines[at - 1])) --at;
  // The loop above steps back over trailing blank lines. For example, with lines "a=1" and "", at
  // is 1, so the new key goes in before the blank line that separates the next section.
  Line l = NewLine();
  l.entry = true;
  l.key = std::u16string(key);
  l.value = std::u16string(value);
  s->lines.insert(s->lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(l));
}

bool IniText::DeleteKey(std::u16string_view section, std::u16string_view key) {
  Section* s = FindSection(Trim(section));
  key = Trim(key);
  if (!s) return false;
  const size_t before = s->lines.size();
  // Every line of the key is removed, not only the first one.
  std::erase_if(s->lines, [&](const Line& l) {
    return l.entry && platform::NamesEqualIgnoreCase(l.key, key);
  });
  return s->lines.size() != before;
}

bool IniText::DeleteSection(std::u16string_view section) {
  section = Trim(section);
  const size_t before = sections_.size();
  // Every headed section with the name is removed, including duplicates that lookups never reach.
  std::erase_if(sections_, [&](const Section& s) {
    return s.headed && platform::NamesEqualIgnoreCase(s.name, section);
  });
  return sections_.size() != before;
}

bool IniText::ValidSection(std::u16string_view name) {
  // A "]" anywhere is rejected because Parse ends a header name at its first "]".
  return !Trim(name).empty() && ValidValue(name) && name.find(u']') == name.npos;
}

bool IniText::ValidKey(std::u16string_view key) {
  // A key starting with "[" or ";" would read back as a header or a comment, and an "=" inside it
  // would move the split between key and value.
  const std::u16string_view t = Trim(key);
  return !t.empty() && ValidValue(key) && key.find(u'=') == key.npos && t.front() != u'[' &&
         t.front() != u';';
}

bool IniText::ValidValue(std::u16string_view value) {
  std::string utf8;
  // Strict conversion rejects lone surrogates, so a value that passes reads back as the same text
  // after a round trip through UTF-8.
  return !HasBreak(value) && Utf16ToUtf8Strict(value, utf8);
}

}  // namespace bueng
