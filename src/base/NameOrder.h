// The engine's one order of names, as the rest of the engine uses it: the locale-independent fold
// and the total order of the platform layer (platform/NameFold.h), which the directory search
// follows too.
#pragma once
#include <string_view>

#include "platform/NameFold.h"

namespace bueng {

using platform::CompareNames;
using platform::CompareNamesNoCase;
using platform::FoldChar;
using platform::FoldString;
using platform::NamesEqualIgnoreCase;

// Strict weak order of names for sorting and ordered containers.
struct NameLess {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const {
    return CompareNames(a, b) < 0;
  }
};

}  // namespace bueng
