/*
 * Fills DirEntry records from three sources (a directory search, a drive-root text and a stored
 * catalog record) and turns stored file times into calendar fields. Each Fill method first clears
 * an entry that was filled before, then sets the stored part. It then decides where the name
 * lives. SetName picks between the 14-byte short-name field and the long-name buffers by the
 * name's UTF-8 length, and keeps a UTF-16 copy beside it, which is what Name returns.
 */
#include "select/Entry32.h"

#include <cassert>
#include <cstring>

#include "platform/PlatformFs.h"
#include "platform/Utf.h"

namespace bueng {

namespace {

// UTF-8 bytes of a valid UTF-16 text (an unpaired surrogate counts as the 3 bytes of U+FFFD).
size_t Utf8Length(std::u16string_view text) {
  // Counts the bytes without converting, so SetName can choose the name's place first. Example:
  // "é" followed by a surrogate pair counts 2 + 4 = 6.
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      // A high surrogate followed by a low one is one code point outside the basic plane: 4 bytes
      // for both units, and the low unit is skipped.
      n += 4;
      ++i;
    } else {
      n += 3;
    }
  }
  return n;
}

}  // namespace

EntryTime EntryTimeFromFileTime(uint64_t fileTime) {
  EntryTime t;
  // The time of day comes from the remainder of whole days. Example: fileTime 0 gives
  // 00:00:00.000, and dayOfWeek is (0 + 1) % 7 = 1, Monday, with 0 as Sunday.
  const uint64_t ms = fileTime / 10000;
  int64_t days = static_cast<int64_t>(ms / 86400000);
  const uint64_t msOfDay = ms % 86400000;
  t.millisecond = static_cast<uint16_t>(msOfDay % 1000);
  t.second = static_cast<uint16_t>(msOfDay / 1000 % 60);
  t.minute = static_cast<uint16_t>(msOfDay / 60000 % 60);
  t.hour = static_cast<uint16_t>(msOfDay / 3600000);
  // 1601-01-01 was a Monday.
  t.dayOfWeek = static_cast<uint16_t>((days + 1) % 7);
  // Civil date from days since 1601-01-01, shifted to an era that starts on 0000-03-01.
  days += 584694;  // days from 0000-03-01 to 1601-01-01
  // 146097 is the number of days in 400 Gregorian years. Tracing fileTime 0: days 584694, era 4,
  // doe 306, yoe 0, doy 306, mp 10, day 1, month 1, year 0 + 1600 + 1 = 1601, giving 1601-01-01.
  const int64_t era = days / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // The shifted year starts in March so that February and its leap day end it; January and
  // February therefore count toward the next civil year.
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  t.year = static_cast<uint16_t>(year);
  t.month = static_cast<uint16_t>(month);
  t.day = static_cast<uint16_t>(day);
  return t;
}

// Resets every field, names included, so a refill keeps nothing of the entry it replaces.
void DirEntry::Clear() {
  valid = 0;
  disk = DiskEntry{};
  identity = platform::EntryIdentity{};
  posix.reset();
  creation = lastAccess = lastWrite = EntryTime{};
  longUtf8_.clear();
  longWide_.clear();
  shortWide_.clear();
}

void DirEntry::SetName(std::u16string_view wide) {
  const size_t n = Utf8Length(wide) + 1;
  // Example: "readme.txt" needs 11 bytes with its NUL and goes into the short field;
  // "document.docx" needs 14 and becomes a long name with LongNameLength 14.
  if (n <= kShortNameBytes - 1) {
    const std::string utf8 = Utf16ToUtf8(wide);
    std::memcpy(disk.shortName, utf8.data(), utf8.size());
    // Zeroing the rest of the field leaves it terminated and free of an earlier name's bytes.
    std::memset(disk.shortName + utf8.size(), 0, kShortNameBytes - utf8.size());
    disk.longNameLength = 0;
    shortWide_.assign(wide);
    longWide_.clear();
    longUtf8_.clear();
  } else {
    // No 8.3 alternate names exist on this platform: the short-name field stays empty.
    std::memset(disk.shortName, 0, kShortNameBytes);
    disk.longNameLength = static_cast<uint16_t>(n);
    assert(disk.longNameLength >= wide.size() + 1 && "fDiskEntry.LongNameLength >= name + 1");
    longWide_.assign(wide);
    longUtf8_ = Utf16ToUtf8(wide);
    shortWide_.clear();
  }
}

void DirEntry::FillFromSearch(const platform::FindData& found, uint16_t depth) {
  // The creation, lastAccess and lastWrite fields stay at their defaults here, because only
  // FillFromDisk derives them.
  if (valid) Clear();
  disk.attributes = found.attributes;
  disk.creationTime = found.creationTime;
  disk.lastAccessTime = found.lastAccessTime;
  disk.lastWriteTime = found.lastWriteTime;
  disk.size = found.size;
  disk.depth = depth;
  identity = found.identity;
  posix = found.posix;
  SetName(found.name);
  valid = 1;
}

void DirEntry::FillRoot(std::u16string_view root) {
  if (valid) Clear();
  const std::string utf8 = Utf16ToUtf8(root);
  // The root text is cut to 13 bytes so the field keeps its NUL; shortWide_ is rebuilt from the
  // stored bytes, so Name matches the field.
  const size_t n = utf8.size() < kShortNameBytes - 1 ? utf8.size() : kShortNameBytes - 1;
  std::memcpy(disk.shortName, utf8.data(), n);
  std::memset(disk.shortName + n, 0, kShortNameBytes - n);
  disk.attributes = kEntryAttrDirectory;
  disk.depth = 0;
  disk.longNameLength = 0;
  shortWide_ = Utf8ToUtf16(std::string_view(disk.shortName, n));
  valid = 1;
}

void DirEntry::FillFromDisk(const DiskEntry& stored, std::string_view longNameUtf8) {
  if (valid) Clear();
  disk = stored;
  // A stored record may lack a terminator; forcing one keeps the strlen below inside the field.
  disk.shortName[kShortNameBytes - 1] = 0;
  creation = EntryTimeFromFileTime(disk.creationTime);
  lastAccess = EntryTimeFromFileTime(disk.lastAccessTime);
  lastWrite = EntryTimeFromFileTime(disk.lastWriteTime);
  if (disk.longNameLength) {
    // The stored length counts the terminator; a shorter name given is taken as it is.
    const size_t n = longNameUtf8.size() < disk.longNameLength - 1u ? longNameUtf8.size()
                                                                    : disk.longNameLength - 1u;
    longUtf8_.assign(longNameUtf8.substr(0, n));
    // A NUL inside the given bytes ends the name there.
    const size_t end = longUtf8_.find('\0');
    if (end != std::string::npos) longUtf8_.resize(end);
    longWide_ = Utf8ToUtf16(longUtf8_);
  } else {
    shortWide_ = Utf8ToUtf16(std::string_view(disk.shortName, std::strlen(disk.shortName)));
  }
  valid = 1;
}

}  // namespace bueng
