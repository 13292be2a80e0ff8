// The last-job profile: an INI file per data folder ("Varnex.LBU") that keeps what must survive
// between backups of a set, one section per set ("Last" + set name) with the keys "LastBackup",
// "LastFullChunk" and "TotalFullChunk". Read and written through the private-profile functions
// (settings/PrivateProfile.h), so every change rewrites the file atomically.
//
// Each function takes the set name first and an optional profile path last; a null path selects
// the stored profile path (SetProfilePath), else "Varnex.LBU" in the data folder. The folders
// leading to the file are created before each use (failures of that step are ignored).
#pragma once
#include <cstdint>
#include <string>

#include "base/CallContext.h"

namespace bueng {

inline constexpr char16_t kProfileFileName[] = u"Varnex.LBU";
inline constexpr char16_t kKeyLastBackup[] = u"LastBackup";
inline constexpr char16_t kKeyLastFullChunk[] = u"LastFullChunk";
inline constexpr char16_t kKeyTotalFullChunk[] = u"TotalFullChunk";

// Flag set: stores the full path of the profile file (null, empty or 260 characters or more:
// 0x20000069). Flag clear: forgets it, so the default path applies again.
[[nodiscard]] uint32_t SetProfilePath(CallContext& ctx, uint32_t flag, const char16_t* path);
// Whether a path is stored, and the path into a buffer of 260 characters; each output optional.
void GetProfilePath(uint32_t* flag, char16_t* buffer);

// The profile file used for `path` (null: the stored path or the default).
std::u16string ProfileFilePath(const char16_t* path);
// The section of a set: "Last" + set name, cut to 259 characters.
std::u16string ProfileSection(const char16_t* setName);

// Writers return 0 or the Windows error of the file rewrite (87 for a set name or text that holds
// a line break).
[[nodiscard]] uint32_t ProfileWriteText(const char16_t* setName, const char16_t* key,
                                        const char16_t* text, const char16_t* path = nullptr);
[[nodiscard]] uint32_t ProfileWriteInt(const char16_t* setName, const char16_t* key, int32_t value,
                                       const char16_t* path = nullptr);
// Reads a text key into buffer (size in characters, terminated; the empty text when missing).
// True only when the value has at least one character.
bool ProfileReadText(const char16_t* setName, const char16_t* key, char16_t* buffer, uint32_t size,
                     const char16_t* path = nullptr);
// Reads a text key (empty when missing); answers the error of a profile that exists but cannot be
// read, which is not the same as a missing one.
[[nodiscard]] uint32_t ProfileReadTextChecked(const char16_t* setName, const char16_t* key,
                                              std::u16string& value,
                                              const char16_t* path = nullptr);
// The key's decimal value, or `def` when missing or empty.
int32_t ProfileReadInt(const char16_t* setName, const char16_t* key, int32_t def,
                       const char16_t* path = nullptr);
// Writes an empty value when the key holds two characters or more.
[[nodiscard]] uint32_t ProfileClearKey(const char16_t* setName, const char16_t* key,
                                       const char16_t* path = nullptr);
// Removes the set's whole section.
[[nodiscard]] uint32_t ProfileClearSet(const char16_t* setName, const char16_t* path = nullptr);

// Forgets the stored profile path (the state at library load).
void ResetProfilePath();

}  // namespace bueng
