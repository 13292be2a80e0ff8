#include "settings/IniText.h"

#include <algorithm>
#include <cstdint>

#include "platform/NameFold.h"
#include "platform/Utf.h"

namespace bueng {
namespace {

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t';
}

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Length of the longest prefix of `bytes` that is valid UTF-8 and holds no zero byte.
size_t ValidPrefix(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<uint8_t>(bytes[i]);
    if (b0 == 0) return i;
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<uint8_t>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return i;
    i += len;
  }
  return n;
}

// A value enclosed in matching single or double quotes is read without them.
std::u16string_view Unquote(std::u16string_view v) {
  if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

bool HasBreak(std::u16string_view s) {
  for (char16_t c : s)
    if (c == u'\r' || c == u'\n' || c == 0) return true;
  return false;
}

}  // namespace

IniText IniText::Parse(std::string_view bytes) {
  IniText doc;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  const size_t valid = ValidPrefix(bytes);
  if (valid < bytes.size()) {
    // Keep whole lines only: the line that holds the damage is dropped.
    doc.damaged_ = true;
    const size_t lastBreak = bytes.find_last_of("\r\n", valid == 0 ? 0 : valid - 1);
    bytes = (valid == 0 || lastBreak == std::string_view::npos) ? std::string_view()
                                                                : bytes.substr(0, lastBreak + 1);
  }
  const std::u16string text = Utf8ToUtf16(bytes);

  doc.sections_.push_back(Section{});  // lines before the first header
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
    const std::u16string_view raw(text.data() + pos, end - pos);
    pos = end;
    if (pos < text.size() && text[pos] == u'\r') ++pos;
    if (pos < text.size() && text[pos] == u'\n') ++pos;

    const std::u16string_view line = Trim(raw);
    if (!line.empty() && line.front() == u'[') {
      const size_t close = line.find(u']');
      Section s;
      s.headed = true;
      // A header without its closing bracket names the rest of the line.
      s.name = std::u16string(
          Trim(line.substr(1, close == std::u16string_view::npos ? line.npos : close - 1)));
      doc.sections_.push_back(std::move(s));
      continue;
    }
    Line l;
    const size_t eq = line.find(u'=');
    if (!line.empty() && line.front() != u';' && eq != std::u16string_view::npos && eq > 0 &&
        !Trim(line.substr(0, eq)).empty()) {
      l.entry = true;
      l.key = std::u16string(Trim(line.substr(0, eq)));
      l.value = std::u16string(Trim(line.substr(eq + 1)));
    } else {
      l.raw = std::u16string(raw);
    }
    doc.sections_.back().lines.push_back(std::move(l));
  }
  return doc;
}

std::string IniText::Serialize() const {
  std::u16string out;
  for (const Section& s : sections_) {
    if (s.headed) {
      out += u'[';
      out += s.name;
      out += u"]\r\n";
    }
    for (const Line& l : s.lines) {
      if (l.entry) {
        out += l.key;
        out += u'=';
        out += l.value;
      } else {
        out += l.raw;
      }
      out += u"\r\n";
    }
  }
  return Utf16ToUtf8(out);
}

IniText::Section* IniText::FindSection(std::u16string_view name) {
  for (Section& s : sections_)
    if (s.headed && platform::NamesEqualIgnoreCase(s.name, name)) return &s;
  return nullptr;
}

const IniText::Section* IniText::FindSection(std::u16string_view name) const {
  for (const Section& s : sections_)
    if (s.headed && platform::NamesEqualIgnoreCase(s.name, name)) return &s;
  return nullptr;
}

std::optional<std::u16string> IniText::Get(std::u16string_view section,
                                           std::u16string_view key) const {
  const Section* s = FindSection(Trim(section));
  if (!s) return std::nullopt;
  key = Trim(key);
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
    if (!s.headed) continue;
    bool seen = false;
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
    if (!last.lines.empty())
      needBlank = last.lines.back().entry || !Trim(last.lines.back().raw).empty();
    if (needBlank) sections_.back().lines.push_back(Line{});
    Section fresh;
    fresh.headed = true;
    fresh.name = std::u16string(section);
    sections_.push_back(std::move(fresh));
    s = &sections_.back();
  }
  for (Line& l : s->lines) {
    if (l.entry && platform::NamesEqualIgnoreCase(l.key, key)) {
      l.value = std::u16string(value);
      return;
    }
  }
  // A new key goes after the last line of the section that is not blank.
  size_t at = s->lines.size();
  while (at > 0 && !s->lines[at - 1].entry && Trim(s->lines[at - 1].raw).empty()) --at;
  Line l;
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
  std::erase_if(s->lines, [&](const Line& l) {
    return l.entry && platform::NamesEqualIgnoreCase(l.key, key);
  });
  return s->lines.size() != before;
}

bool IniText::DeleteSection(std::u16string_view section) {
  section = Trim(section);
  const size_t before = sections_.size();
  std::erase_if(sections_, [&](const Section& s) {
    return s.headed && platform::NamesEqualIgnoreCase(s.name, section);
  });
  return sections_.size() != before;
}

bool IniText::ValidSection(std::u16string_view name) {
  return !Trim(name).empty() && !HasBreak(name) && name.find(u']') == name.npos;
}

bool IniText::ValidKey(std::u16string_view key) {
  const std::u16string_view t = Trim(key);
  return !t.empty() && !HasBreak(key) && key.find(u'=') == key.npos && t.front() != u'[' &&
         t.front() != u';';
}

bool IniText::ValidValue(std::u16string_view value) {
  return !HasBreak(value);
}

}  // namespace bueng
