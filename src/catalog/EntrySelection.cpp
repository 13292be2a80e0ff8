/*
 * Decides, entry by entry in catalog order, whether a restore or purge walk takes each catalog
 * entry. The constructor copies and sorts the given numbers and keys so that Decide can
 * binary-search them. Decide hands out running entry numbers from next_, so it must be called once
 * per entry in walk order, and Restart resets the count. The list selection is consulted through
 * ListNames, which asks SelectionList::Select.
 */
#include "catalog/EntrySelection.h"

#include <algorithm>
#include <string>

#include "base/CallContext.h"
#include "catalog/DbIo.h"
#include "catalog/EntryHistory.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "EntrySelection";

}  // namespace

EntrySelection::EntrySelection(std::span<const uint32_t> numbers, std::span<const uint64_t> keys,
                               SelectionList* list)
    : numbers_(numbers.begin(), numbers.end()),
      keys_(keys.begin(), keys.end()),
      list_(list && list->size() > 0 ? list : nullptr) {
  std::sort(numbers_.begin(), numbers_.end());
  std::sort(keys_.begin(), keys_.end());
  // Tests the spans as given; the sorted copies hold the same elements.
  everything_ = numbers.empty() && keys.empty() && list_ == nullptr;
}

uint32_t EntrySelection::ListNames(CallContext& ctx, const DbIo& db, size_t& item) {
  item = SelectionList::kNone;
  const std::u16string& path = db.FullPath();
  // Files, an empty path and a path already ending in a backslash are looked up as they stand.
  if (!db.IsFolder() || path.empty() || path.back() == u'\\') {
    BU_TRY(ctx, list_->Select(ctx, path, item));
    return 0;
  }
  // A folder is named by a record of its path with the backslash (or by one of its ancestors),
  // else by a record of its path without it.
  BU_TRY(ctx, list_->Select(ctx, path + u'\\', item));
  // Example: folder "C:\a" is tried as "C:\a\" first; only when that finds nothing is "C:\a"
  // tried.
  if (item == SelectionList::kNone) BU_TRY(ctx, list_->Select(ctx, path, item));
  return 0;
}

uint32_t EntrySelection::Decide(CallContext& ctx, const DbIo& db, EntryChoice& choice) {
  ctx.ClearError();
  choice = EntryChoice{};
  if (db.IsFolder()) {
    // Without a list no folder is selected, and folders take no number.
    if (list_ == nullptr) return 0;
    BU_TRY(ctx, ListNames(ctx, db, choice.listItem));
    if (choice.listItem == SelectionList::kNone) return 0;
    choice.selected = true;
    choice.folder = true;
    choice.number = next_++;
    return 0;
  }
  // An entry without valid data takes no number, so the numbers count only files with valid data
  // and listed folders.
  if (!db.HasValidData()) return 0;
  choice.number = next_++;
  if (everything_) {
    choice.selected = true;
    return 0;
  }
  if (list_ != nullptr) {
    BU_TRY(ctx, ListNames(ctx, db, choice.listItem));
    if (choice.listItem != SelectionList::kNone) {
      choice.selected = true;
      return 0;
    }
  }
  // The path key is computed only when keys were given. Example: numbers {3, 7} select the files
  // numbered 3 and 7.
  choice.selected =
      std::binary_search(numbers_.begin(), numbers_.end(), choice.number) ||
      (!keys_.empty() && std::binary_search(keys_.begin(), keys_.end(), PathKey(db.FullPath())));
  return 0;
}

}  // namespace bueng
