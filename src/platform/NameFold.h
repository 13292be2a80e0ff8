// The engine's one order of names: a locale-independent case fold (simple lower-case mapping of
// UTF-16 code units) and a total order built on it. Every sort, merge and search of names uses it.
#pragma once
#include <string>
#include <string_view>

namespace bueng::platform {

// The simple lower-case form of one UTF-16 code unit (ASCII, Latin-1, Latin Extended-A and
// Additional, Greek, Cyrillic, Armenian, full-width Latin); every other unit maps to itself.
char16_t FoldChar(char16_t c);

// Order of two names: folded units first, the exact units as a tie-break; <0, 0 or >0. Zero only
// for names that are exactly equal.
int CompareNames(std::u16string_view a, std::u16string_view b);

// Order of the folded units only (<0, 0, >0): 0 for names that differ in case alone.
int CompareNamesNoCase(std::u16string_view a, std::u16string_view b);

// True when the names are equal ignoring case.
bool NamesEqualIgnoreCase(std::u16string_view a, std::u16string_view b);

// The folded copy of a text.
std::u16string FoldString(std::u16string_view text);

}  // namespace bueng::platform
