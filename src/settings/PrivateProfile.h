// The private-profile functions: read and write keys of profile (INI) files with the rules of
// settings/IniText.h. Files are UTF-8; every change rewrites the whole file atomically (temporary
// file, flush, rename), so a failure leaves the old file or the new one, never a mixture. A file
// that cannot be read is never overwritten.
//
// File names are engine paths ("C:\vnx\Database\Varnex.LBU"); the *Host forms take host paths.
// Results are Windows error codes (0 = success).
#pragma once
#include <cstdint>
#include <string>

#include "settings/IniText.h"

namespace bueng {

// Largest profile file read (larger files read as missing and are never rewritten).
inline constexpr size_t kProfileMaxBytes = 16u << 20;

// Copies the key's value, or the default (trailing blanks removed; null reads as empty) when the
// file, section or key is missing, into buffer (size in characters), cut to size - 1 characters
// and terminated; returns the characters copied. A null key lists the section's keys, a null
// section the file's sections: each name terminated, the list ended by a second terminator; a
// list that does not fit is cut and the result is size - 2.
uint32_t PrivateProfileGetString(const char16_t* section, const char16_t* key, const char16_t* def,
                                 char16_t* buffer, uint32_t size, const char16_t* file);
// Reads the key's value into `value` (empty when the file, section or key is missing) and answers
// 0, or the error of a file that exists but cannot be read: a caller that must not take an
// unreadable file for a missing one uses this.
[[nodiscard]] uint32_t PrivateProfileReadValue(const char16_t* section, const char16_t* key,
                                               std::u16string& value, const char16_t* file);
// The key's value read as a signed decimal number (leading blanks skipped; text after the digits
// ignored; no digits: 0), or `def` when the key is missing or empty.
int32_t PrivateProfileGetInt(const char16_t* section, const char16_t* key, int32_t def,
                             const char16_t* file);
// Sets the key to the value. A null value deletes the key, a null key deletes the whole section.
// A name or value that would change the file's structure (a line break, "]" in a section name,
// "=" in a key): 87. A null section does nothing.
[[nodiscard]] uint32_t PrivateProfileWriteString(const char16_t* section, const char16_t* key,
                                                 const char16_t* value, const char16_t* file);

// Whole-file access on host paths. Load answers 0 with an empty text for a missing file, and the
// error (with an empty text) for a file that cannot be read.
[[nodiscard]] uint32_t LoadProfileHost(const std::string& hostPath, IniText& ini);
// Rewrites the file atomically; `ownerOnly` gives it mode 0600 (files that hold credentials).
[[nodiscard]] uint32_t StoreProfileHost(const std::string& hostPath, const IniText& ini,
                                        bool ownerOnly);
// Applies one write (as PrivateProfileWriteString) to a host file.
[[nodiscard]] uint32_t WriteProfileHost(const std::string& hostPath, const char16_t* section,
                                        const char16_t* key, const char16_t* value, bool ownerOnly);

}  // namespace bueng
