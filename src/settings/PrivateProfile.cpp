/*
 * Implements the private-profile calls on top of IniText. Each call maps the engine path to a host
 * path, loads the whole file up to kProfileMaxBytes, and then answers from the parsed text or
 * edits it and replaces the file. Readers treat an unreadable file as empty and answer their
 * defaults, except PrivateProfileReadValue, which returns the error. A writer holds the folder
 * lock across the whole read, change and replacement. A null section or key selects a list or a
 * deletion.
 */
#include "settings/PrivateProfile.h"

#include <string_view>

#include "platform/AtomicFile.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"

namespace bueng {
namespace {

// A missing file or folder counts as an empty profile, not as an error.
bool Missing(uint32_t err) {
  return err == win::kFileNotFound || err == win::kPathNotFound;
}

uint32_t HostOf(const char16_t* file, std::string& host) {
  // A null or empty file name is rejected before it is mapped.
  if (!file || !*file) return win::kInvalidParameter;
  return platform::EngineToHost(file, host);
}

// Copies a text into a caller's buffer of `size` characters, cut to size - 1, terminated.
uint32_t CopyOut(std::u16string_view text, char16_t* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  // When the cut falls just after a high surrogate, that unit is dropped so that half a pair is
  // never returned. For example, with size 3 and text "a" followed by a pair, n is 2, the unit at
  // 1 is high, and n becomes 1.
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  text.copy(buffer, n);
  buffer[n] = 0;
  return static_cast<uint32_t>(n);
}

// A list of terminated names ended by a second terminator.
uint32_t CopyList(const std::vector<std::u16string>& names, char16_t* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  // A buffer of one unit only has room for a terminator.
  if (size == 1) {
    buffer[0] = 0;
    return 0;
  }
  size_t at = 0;
  for (const std::u16string& name : names) {
    for (size_t i = 0; i <= name.size(); ++i) {  // with the name's terminator
      // One unit is kept free for the final terminator. For example, with size 6 and names "ab"
      // and "cd", the output is "ab\0c\0\0" and the call returns 4.
      if (at + 1 >= size) {
        // Cut: end with two terminators within the buffer.
        buffer[size - 2] = 0;
        buffer[size - 1] = 0;
        return size - 2;
      }
      buffer[at++] = i < name.size() ? name[i] : 0;
    }
  }
  // This is the list's second terminator. The returned count leaves it out.
  buffer[at] = 0;
  return static_cast<uint32_t>(at);
}

uint32_t Apply(IniText& ini, const char16_t* section, const char16_t* key, const char16_t* value,
               bool& changed) {
  changed = false;
  // The section is checked before anything is changed. A null key then removes the whole section.
  if (!IniText::ValidSection(section)) return win::kInvalidParameter;
  if (!key) {
    changed = ini.DeleteSection(section);
    return 0;
  }
  if (!IniText::ValidKey(key)) return win::kInvalidParameter;
  // A null value removes the key.
  if (!value) {
    changed = ini.DeleteKey(section, key);
    return 0;
  }
  if (!IniText::ValidValue(value)) return win::kInvalidParameter;
  ini.Set(section, key, value);
  // A set always counts as a change, even when the value is the same, so the file is rewritten.
  changed = true;
  return 0;
}

}  // namespace

uint32_t LoadProfileHost(const std::string& hostPath, IniText& ini) {
  std::string bytes;
  const uint32_t err = platform::ReadWholeFile(hostPath, kProfileMaxBytes, bytes);
  // For a read error other than a missing file, the text is emptied and the error returned. A
  // missing file gives an empty text and 0.
  if (err && !Missing(err)) {
    ini = IniText::Parse("");
    return err;
  }
  ini = IniText::Parse(bytes);
  return 0;
}

uint32_t StoreProfileHost(const std::string& hostPath, const IniText& ini, bool ownerOnly) {
  // ownerOnly picks the permission mode of the replacement file.
  return platform::ReplaceFileAtomically(
      hostPath, ini.Serialize(),
      ownerOnly ? platform::ReplaceMode::kOwnerOnly : platform::ReplaceMode::kKeepMode);
}

uint32_t WriteProfileHost(const std::string& hostPath, const char16_t* section, const char16_t* key,
                          const char16_t* value, bool ownerOnly) {
  // A null section does nothing and returns 0.
  if (!section) return 0;
  // Two writers of one file at once must not lose each other's change: read, change and replace
  // under the folder's lock. A missing folder is reported by the replacement.
  platform::FolderLock lock;
  const uint32_t lockErr = lock.Acquire(hostPath);
  // A missing path or file at locking time is let through, so the replacement reports it.
  if (lockErr && lockErr != win::kPathNotFound && lockErr != win::kFileNotFound) return lockErr;
  IniText ini;
  // A load error stops the write, so a file that cannot be read is never replaced by an empty
  // text.
  if (uint32_t err = LoadProfileHost(hostPath, ini)) return err;
  bool changed = false;
  if (uint32_t err = Apply(ini, section, key, value, changed)) return err;
  // When nothing changed, the file is left as it was.
  if (!changed) return 0;
  return StoreProfileHost(hostPath, ini, ownerOnly);
}

uint32_t PrivateProfileGetString(const char16_t* section, const char16_t* key, const char16_t* def,
                                 char16_t* buffer, uint32_t size, const char16_t* file) {
  IniText ini;
  std::string host;
  // A file that cannot be read reads as empty: the defaults are answered.
  if (HostOf(file, host) == 0) (void)LoadProfileHost(host, ini);
  // A null section lists the section names, and a null key lists the section's key names.
  if (!section) return CopyList(ini.SectionNames(), buffer, size);
  if (!key) return CopyList(ini.KeyNames(section), buffer, size);
  if (const auto value = ini.Get(section, key)) return CopyOut(*value, buffer, size);
  // Trailing spaces of the default are cut, so "x  " is answered as "x".
  std::u16string_view d = def ? std::u16string_view(def) : std::u16string_view();
  while (!d.empty() && d.back() == u' ') d.remove_suffix(1);
  return CopyOut(d, buffer, size);
}

uint32_t PrivateProfileReadValue(const char16_t* section, const char16_t* key,
                                 std::u16string& value, const char16_t* file) {
  value.clear();
  IniText ini;
  std::string host;
  // Unlike PrivateProfileGetString, errors in mapping or loading are returned.
  if (const uint32_t err = HostOf(file, host)) return err;
  if (const uint32_t err = LoadProfileHost(host, ini)) return err;
  if (const auto found = ini.Get(section, key)) value = *found;
  return 0;
}

int32_t PrivateProfileGetInt(const char16_t* section, const char16_t* key, int32_t def,
                             const char16_t* file) {
  // A null section or key gives the default without reading the file.
  if (!section || !key) return def;
  IniText ini;
  std::string host;
  if (HostOf(file, host) == 0) (void)LoadProfileHost(host, ini);  // unreadable: the default
  const auto value = ini.Get(section, key);
  if (!value || value->empty()) return def;
  std::u16string_view v = *value;
  while (!v.empty() && (v.front() == u' ' || v.front() == u'\t')) v.remove_prefix(1);
  // Leading blanks are skipped, then a sign, then digits up to the first non-digit. So "12ab"
  // reads as 12, "-7" becomes 0u - 7, which is -7 after the cast, and "abc" reads as 0, not `def`.
  bool negative = false;
  if (!v.empty() && (v.front() == u'-' || v.front() == u'+')) {
    negative = v.front() == u'-';
    v.remove_prefix(1);
  }
  uint32_t n = 0;
  for (char16_t c : v) {
    if (c < u'0' || c > u'9') break;
    n = n * 10 + static_cast<uint32_t>(c - u'0');  // wraps as the 32-bit result does
  }
  return static_cast<int32_t>(negative ? 0u - n : n);
}

uint32_t PrivateProfileWriteString(const char16_t* section, const char16_t* key,
                                   const char16_t* value, const char16_t* file) {
  std::string host;
  if (uint32_t err = HostOf(file, host)) return err;
  // Writes through this call keep the file's existing permission mode.
  return WriteProfileHost(host, section, key, value, false);
}

}  // namespace bueng
