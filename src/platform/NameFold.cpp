/*
 * Folds one UTF-16 code unit to its simple lower case. ASCII is folded inline, units below 0x600
 * are looked up in a table that LowTable fills once from FoldSlow, and higher units go through
 * FoldSlow. Every unit folds on its own, so surrogate units map to themselves. The compare
 * functions fold unit by unit, and CompareNames adds an exact-unit tie-break, so only identical
 * names compare equal.
 */
#include "platform/NameFold.h"

#include <array>

namespace bueng::platform {
namespace {

// A run of case pairs, upper case first: `first`, `first` + 2, ... up to `last` are the upper
// cases, each followed by its lower case.
bool PairUpper(char16_t c, char16_t first, char16_t last) {
  // Example: PairUpper(0x102, 0x100, 0x12E) is true, an even offset, so 0x102 folds to 0x103;
  // 0x103 is false and stays as it is.
  return c >= first && c <= last && ((c - first) % 2 == 0);
}

char16_t FoldSlow(char16_t c) {
  if (c < 0x100) {
    // Adds 0x20 across 0xC0..0xDE, except 0xD7, which maps to itself.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 0x20);
    return c;
  }
  if (c < 0x180) {  // Latin Extended-A
    // These two units fold outside the pair pattern, to fixed targets.
    if (c == 0x130) return 0x69;
    if (c == 0x178) return 0xFF;
    if (PairUpper(c, 0x100, 0x12E) || PairUpper(c, 0x132, 0x136) || PairUpper(c, 0x14A, 0x176))
      return static_cast<char16_t>(c + 1);
    // These runs start on odd units; the parity is measured from `first`, so it still picks the
    // upper cases.
    if (PairUpper(c, 0x139, 0x147) || PairUpper(c, 0x179, 0x17D))
      return static_cast<char16_t>(c + 1);
    return c;
  }
  if (c >= 0x370 && c < 0x400) {  // Greek
    // 0x3A2 inside the range is not shifted.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<char16_t>(c + 0x20);
    switch (c) {
      case 0x370:
      case 0x372:
      case 0x376:
        return static_cast<char16_t>(c + 1);
      case 0x37F:
        return 0x3F3;
      case 0x386:
        return 0x3AC;
      case 0x388:
      case 0x389:
      case 0x38A:
        return static_cast<char16_t>(c + 0x25);
      case 0x38C:
        return 0x3CC;
      case 0x38E:
      case 0x38F:
        return static_cast<char16_t>(c + 0x3F);
      case 0x3CF:
        return 0x3D7;
      case 0x3F4:
        return 0x3B8;
      case 0x3F7:
        return 0x3F8;
      case 0x3F9:
        return 0x3F2;
      case 0x3FA:
        return 0x3FB;
      case 0x3FD:
      case 0x3FE:
      case 0x3FF:
        return static_cast<char16_t>(c - 0x82);
      default:
        break;
    }
    if (PairUpper(c, 0x3D8, 0x3EE)) return static_cast<char16_t>(c + 1);
    return c;
  }
  if (c >= 0x400 && c < 0x530) {  // Cyrillic and its supplement
    // Two offsets: 0x400..0x40F fold by 0x50, and 0x410..0x42F by 0x20.
    if (c <= 0x40F) return static_cast<char16_t>(c + 0x50);
    if (c <= 0x42F) return static_cast<char16_t>(c + 0x20);
    if (c == 0x4C0) return 0x4CF;
    if (PairUpper(c, 0x460, 0x480) || PairUpper(c, 0x48A, 0x4BE) || PairUpper(c, 0x4D0, 0x52E))
      return static_cast<char16_t>(c + 1);
    if (PairUpper(c, 0x4C1, 0x4CD)) return static_cast<char16_t>(c + 1);
    return c;
  }
  if (c >= 0x531 && c <= 0x556) return static_cast<char16_t>(c + 0x30);  // Armenian
  if (c >= 0x1E00 && c <= 0x1EFF) {  // Latin Extended Additional
    if (c == 0x1E9E) return 0xDF;
    if (PairUpper(c, 0x1E00, 0x1E94) || PairUpper(c, 0x1EA0, 0x1EFE))
      return static_cast<char16_t>(c + 1);
    return c;
  }
  if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char16_t>(c + 0x20);  // full-width Latin
  return c;
}

// The first 0x600 units (Latin up to Armenian) come from a table built once; the rest are rare.
struct LowTable {
  // Indexed by the code unit; it holds the folded unit for every value below 0x600.
  std::array<char16_t, 0x600> fold{};
  LowTable() {
    for (size_t i = 0; i < fold.size(); ++i) {
      fold[i] = (i >= 'A' && i <= 'Z') ? static_cast<char16_t>(i + 0x20)
                                       : FoldSlow(static_cast<char16_t>(i));
    }
  }
};

// A function-local static, built once on first use; C++ makes that first construction thread-safe.
const LowTable& Table() {
  static const LowTable table;
  return table;
}

}  // namespace

char16_t FoldChar(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
  // Below 0x600 here, so the index stays inside the table.
  if (c < 0x600) return Table().fold[c];
  return FoldSlow(c);
}

int CompareNamesNoCase(std::u16string_view a, std::u16string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t fa = FoldChar(a[i]);
    const char16_t fb = FoldChar(b[i]);
    if (fa != fb) return fa < fb ? -1 : 1;
  }
  // A common prefix orders the shorter name first: "ab" comes before "abc".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int CompareNames(std::u16string_view a, std::u16string_view b) {
  const int folded = CompareNamesNoCase(a, b);
  if (folded != 0) return folded;
  // Same length here; the first differing exact unit decides.
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool NamesEqualIgnoreCase(std::u16string_view a, std::u16string_view b) {
  // The size test answers unequal lengths without folding.
  return a.size() == b.size() && CompareNamesNoCase(a, b) == 0;
}

std::u16string FoldString(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = FoldChar(c);
  return out;
}

}  // namespace bueng::platform
