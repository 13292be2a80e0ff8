// What the engine learnt about the catalog files of data folders, kept per file for as long as
// the file stays the same object with the same size and times: the set name its header holds
// (or the code its header gave) and whether its seal was found to match. Set-naming calls then
// read a catalog's header once, and a catalog that was verified is not hashed again.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace bueng {

namespace platform {
struct FindData;
}

struct CatalogStamp {
  uint64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  uint64_t lastWriteTime = 0;
  uint64_t creationTime = 0;
  bool operator==(const CatalogStamp&) const = default;
};

CatalogStamp StampOf(const platform::FindData& found);
// The stamp of a file by its path; false when no such file is found.
bool StampOfPath(std::u16string_view path, CatalogStamp& stamp);

// The header facts of a catalog: the code its header read gave, its set name.
struct CatalogHeaderFacts {
  uint32_t code = 0;
  bool hasHeader = false;
  std::u16string setName;
};

// Thread-safe; bounded (forgets everything when it grows past a few thousand files).
bool CachedHeader(std::u16string_view path, const CatalogStamp& stamp, CatalogHeaderFacts& facts);
void RememberHeader(std::u16string_view path, const CatalogStamp& stamp,
                    const CatalogHeaderFacts& facts);
bool IsKnownVerified(std::u16string_view path, const CatalogStamp& stamp);
void RememberVerified(std::u16string_view path, const CatalogStamp& stamp);

}  // namespace bueng
