// The text of a profile (INI) file in memory: sections of "key=value" lines, looked up with the
// private-profile rules (section and key names ignore letter case, the first match wins, names
// and values are trimmed of blanks and tabs, a value enclosed in matching quotes is read without
// them). Comments, blank lines and lines that are not entries are kept in place on rewrite.
//
// Parsing never fails: a damaged file (a zero byte or a byte sequence that is not UTF-8) is read
// up to the last whole line before the damage; the rest is dropped.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bueng {

class IniText {
 public:
  // Parses UTF-8 file bytes (a leading byte-order mark is not part of the text).
  static IniText Parse(std::string_view bytes);
  // The file bytes: lines read and not changed as they were read; new and changed lines in UTF-8,
  // ending in the file's first line break ("\r\n" when it has none).
  std::string Serialize() const;

  // True when Parse met a damaged line.
  bool damaged() const { return damaged_; }

  // The value of a key (quotes removed), or nothing when the section or key is missing.
  std::optional<std::u16string> Get(std::u16string_view section, std::u16string_view key) const;
  bool HasSection(std::u16string_view section) const;
  // Section names in file order (each name once, as first written).
  std::vector<std::u16string> SectionNames() const;
  // Key names of a section in file order (each once).
  std::vector<std::u16string> KeyNames(std::u16string_view section) const;

  // Sets a key, adding the section and key when missing. The value is stored as given.
  void Set(std::u16string_view section, std::u16string_view key, std::u16string_view value);
  // Removes every line of the key in the section; false when there was none.
  bool DeleteKey(std::u16string_view section, std::u16string_view key);
  // Removes the section with all its lines (every section of that name); false when missing.
  bool DeleteSection(std::u16string_view section);

  // Whether a text can be written as a section name, key or value without changing the file's
  // structure or being stored as another text: valid UTF-16 without line break or zero; a section
  // name has no "]", a key no "=" and does not begin with "[" or ";"; section names and keys are
  // not empty.
  static bool ValidSection(std::u16string_view name);
  static bool ValidKey(std::u16string_view key);
  static bool ValidValue(std::u16string_view value);

 private:
  struct Line {
    bool entry = false;    // key=value
    bool damaged = false;  // not readable: kept as written
    bool edited = false;   // written from key and value, not from `bytes`
    std::u16string key;
    std::u16string value;
    std::u16string raw;  // the text of a readable line
    std::string bytes;   // the line as read, without its break
    std::string eol;     // the line's break as read ("" for a last line without one)
  };
  struct Section {
    bool headed = false;   // false only for lines before the first section header
    bool readable = true;  // false for a damaged header: no name finds the section
    std::u16string name;
    Line header;  // the header line (bytes and break) when read from the file
    std::vector<Line> lines;
  };

  static bool Blank(const Line& l);
  // An empty line written by this text, ending in the file's break.
  Line NewLine() const;

  Section* FindSection(std::u16string_view name);
  const Section* FindSection(std::u16string_view name) const;

  // Never empty: the lines before the first header come first, also in a text made empty.
  std::vector<Section> sections_ = std::vector<Section>(1);
  std::string bom_;               // a leading byte-order mark as read
  std::string newline_ = "\r\n";  // break of new lines: the file's first
  bool damaged_ = false;
};

}  // namespace bueng
