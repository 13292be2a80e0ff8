// Splitting a path into its folder and its name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bueng {

class CallContext;

// The name starts after the last backslash; without one, after the last colon; without either the
// whole path is the name. The folder is everything before the name, with its trailing separator
// (empty when the path has neither). Either buffer may be absent. A name longer than nameCap - 1,
// or a path longer than folderCap - 1 when a folder buffer is given: 0x2000006B with the path.
[[nodiscard]] uint32_t SplitPath(CallContext& ctx, const char16_t* path, char16_t* folder,
                                 size_t folderCap, char16_t* name, size_t nameCap);
// The same into owned strings; cannot fail.
void SplitPath(std::u16string_view path, std::u16string& folder, std::u16string& name);

}  // namespace bueng
