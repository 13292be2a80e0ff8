// One walked or catalogued file or folder: the record that carries an entry through the directory
// walk, the compare loop and the catalog. Its first part mirrors the catalog's entry record; the
// rest is working memory (the name in UTF-8 and UTF-16, broken-down times).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/PlatformFs.h"

namespace bueng {

// The file attribute bit of a folder and of a file kept encrypted by the file system.
inline constexpr uint32_t kEntryAttrDirectory = 0x10;
inline constexpr uint32_t kEntryAttrEncrypted = 0x4000;

// Bytes of the short-name field, terminator included.
inline constexpr size_t kShortNameBytes = 14;

// The part of an entry that the catalog stores (attributes to LongNameLength).
struct DiskEntry {
  uint32_t attributes = 0;
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
  char shortName[kShortNameBytes] = {};  // UTF-8, NUL-terminated
  uint16_t depth = 0;                    // 0 for a drive root, 1 for entries directly in it, ...
  uint16_t longNameLength = 0;  // 0: the short name is the whole name; else UTF-8 bytes + NUL
};

// A calendar time broken down as the catalog readers present it.
struct EntryTime {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t dayOfWeek = 0;  // 0 = Sunday
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t millisecond = 0;
};
// The calendar time (UTC) of a file time (100 ns units since 1601-01-01).
EntryTime EntryTimeFromFileTime(uint64_t fileTime);

class DirEntry {
 public:
  DirEntry() = default;
  // Copies the stored part and the names; the copy owns its own buffers.
  DirEntry(const DirEntry& other) = default;
  DirEntry& operator=(const DirEntry& other) = default;
  DirEntry(DirEntry&& other) noexcept = default;
  DirEntry& operator=(DirEntry&& other) noexcept = default;

  // An entry found by a directory search, at `depth` (> 0). A name whose UTF-8 form with its
  // terminator fits 13 bytes lives in the short-name field (LongNameLength 0); a longer name gets
  // LongNameLength = its UTF-8 length + 1 and an empty short name (no 8.3 alternate exists here).
  void FillFromSearch(const platform::FindData& found, uint16_t depth);
  // A drive root such as "C:\" (depth 0, a folder; the root text in the short-name field).
  void FillRoot(std::u16string_view root);
  // An entry read from a catalog: the stored part and its UTF-8 long name (empty when
  // LongNameLength is 0); the broken-down times are derived from the file times.
  void FillFromDisk(const DiskEntry& disk, std::string_view longNameUtf8);

  void Clear();

  // The entry's name (the long name when there is one, else the short-name field).
  std::u16string_view Name() const { return disk.longNameLength ? longWide_ : shortWide_; }
  // The same name as a terminated text.
  const char16_t* NameText() const {
    return disk.longNameLength ? longWide_.c_str() : shortWide_.c_str();
  }
  // The UTF-8 long name with its terminator excluded (empty when LongNameLength is 0).
  std::string_view LongNameUtf8() const { return longUtf8_; }
  bool IsFolder() const { return valid != 0 && (disk.attributes & kEntryAttrDirectory) != 0; }
  bool IsEncrypted() const { return (disk.attributes & kEntryAttrEncrypted) != 0; }

  int32_t valid = 0;
  DiskEntry disk;
  // Filled only by FillFromSearch: the object the search listed (see platform::EntryIdentity).
  platform::EntryIdentity identity;
  // Filled only by FillFromSearch in a walk that keeps Linux metadata (null otherwise).
  std::shared_ptr<const platform::PosixEntry> posix;
  // Filled only by FillFromDisk.
  EntryTime creation;
  EntryTime lastAccess;
  EntryTime lastWrite;

 private:
  void SetName(std::u16string_view wide);

  std::string longUtf8_;
  std::u16string longWide_;
  std::u16string shortWide_;
};

}  // namespace bueng
