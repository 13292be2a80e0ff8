/*
 * Splits a UTF-16 path into folder and name at the point just past the last backslash, or else
 * just past the last colon. One overload copies into caller buffers, checks their capacities and
 * reports failures on a CallContext. The other assigns owned strings and cannot fail.
 */
#include "base/FullSplitPath.h"

#include <cstring>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "platform/Utf.h"

namespace bueng {

static constexpr const char kModule[] = "FullSplitPath";

namespace {

// Returns the index just past the chosen separator, or 0 when there is none. "C:\a\b.txt" gives 5
// and "C:b.txt" gives 2.
size_t NameStart(std::u16string_view path) {
  size_t pos = path.find_last_of(u'\\');
  if (pos == std::u16string_view::npos) pos = path.find_last_of(u':');
  return pos == std::u16string_view::npos ? 0 : pos + 1;
}

}  // namespace

uint32_t SplitPath(CallContext& ctx, const char16_t* path, char16_t* folder, size_t folderCap,
                   char16_t* name, size_t nameCap) {
  ctx.ClearError();
  if (!path) return BU_FAIL(ctx, code::kInvalidArgument);
  const std::u16string_view whole(path, WLen(path));
  const size_t start = NameStart(whole);
  if (name) {
    const size_t len = whole.size() - start;
    if (nameCap == 0 || len > nameCap - 1) {
      const uint32_t rc = BU_FAIL(ctx, code::kPathNotFound);
      ctx.SetText(1, path);
      return rc;
    }
    std::memcpy(name, path + start, len * sizeof(char16_t));
    name[len] = 0;
  }
  if (folder) {
    // The capacity is measured against the whole path, not only the folder part. The name buffer
    // has already been written by the time this check can fail.
    if (folderCap == 0 || whole.size() > folderCap - 1) {
      const uint32_t rc = BU_FAIL(ctx, code::kPathNotFound);
      ctx.SetText(1, path);
      return rc;
    }
    std::memcpy(folder, path, start * sizeof(char16_t));
    folder[start] = 0;
  }
  return 0;
}

void SplitPath(std::u16string_view path, std::u16string& folder, std::u16string& name) {
  const size_t start = NameStart(path);
  folder.assign(path.substr(0, start));
  name.assign(path.substr(start));
}

}  // namespace bueng
