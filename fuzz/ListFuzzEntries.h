// Entry function of the list-file fuzz targets (one per use: restore, backup, entry), shared with
// the regression test that replays the saved inputs (tests/catalog/ListFuzzRegressionTest.cpp).
// Arbitrary bytes are loaded as a list file in memory; whatever the loader keeps must be
// returnable, in path order, readable whole (entry lists) and selectable by its own path. Aborts
// only when such an invariant breaks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "catalog/ListFileIo.h"
#include "platform/VolumeMap.h"

namespace bueng::fuzz {

inline void RequireList(bool condition) {
  if (!condition) std::abort();
}

inline void ListLoadInput(const uint8_t* data, size_t size, ListUse use) {
  MemoryByteSource source(std::span<const uint8_t>(data, size));
  CallContext ctx;
  SelectionList list;
  if (list.Load(ctx, source, use) != 0) {
    RequireList(list.size() == 0);
    return;
  }
  RequireList(list.size() <= size / listfmt::kHeadBytes);
  std::u16string previous;
  for (size_t i = 0; i < list.size(); ++i) {
    std::u16string text;
    uint64_t value = 0;
    RequireList(list.ItemText(ctx, i, text, value));
    RequireList(text.size() < listfmt::kMaxPathUnits);
    if (i > 0) {
      const int order = ComparePaths(previous, text);
      RequireList(use == ListUse::kEntry ? order <= 0 : order < 0);
    }
    if (use == ListUse::kEntry) {
      ListRecord record;
      RequireList(list.ReadRecord(ctx, i, record) == 0);
      RequireList(record.Path() == text);
    }
    if (use == ListUse::kBackup && !text.empty()) {
      const char16_t c = platform::UpperDriveLetter(text[0]);
      RequireList(c < u'A' || c > u'Z' || list.DriveListed(c));
    }
    if (!text.empty()) {
      size_t at = SelectionList::kNone;
      RequireList(list.Select(ctx, text, at) == 0);
      RequireList(at != SelectionList::kNone);
    }
    previous = std::move(text);
  }
}

}  // namespace bueng::fuzz
