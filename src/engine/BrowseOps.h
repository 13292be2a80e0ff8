// The browsing operations of the interface over the sets of a data folder: set listing, the
// set description, revisions and their totals, the folder index queries, the versions of a
// path, the catalog cursor and the look-ups by number, key and path, and the catalog blob.
// Arguments are checked by the callers; every write into the host's memory stays within the
// count and capacities the host gave. The cursor and the folder index are process-wide and used
// under the engine lock.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/CallContext.h"
#include "bueng/bueng.h"

namespace bueng::engine::browse {

[[nodiscard]] uint32_t SetCount(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                                uint32_t* count);
// The set record of set `index`; `variable1` (48 bytes, optional) receives catalog variable 1.
[[nodiscard]] uint32_t SetInfo(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                               uint32_t index, BuEngAccountRecord* set, uint8_t* variable1);
// The description of the set's newest catalog; with `image` also its header ranges copied into
// the account image (cleared first unless it begins with the marker "\\\reg").
[[nodiscard]] uint32_t SetDescription(CallContext& ctx, const char16_t* mediaId,
                                      const char16_t* location, const char16_t* setName,
                                      BuEngSetDescription* description, BuEngAccountRecord* image);

[[nodiscard]] uint32_t Revisions(CallContext& ctx, uint32_t selection, const char16_t* mediaId,
                                 const char16_t* location, const char16_t* setName, uint32_t count,
                                 uint32_t* revisionCount, BuEngRevisionSummary* summaries,
                                 uint64_t* times);

[[nodiscard]] uint32_t FolderInfo(CallContext& ctx, const char16_t* mediaId,
                                  const char16_t* location, const char16_t* setName,
                                  const char16_t* folder, uint64_t revisionTime,
                                  BuEngFolderTotals* direct, BuEngFolderTotals* subtree);
[[nodiscard]] uint32_t FolderChildren(CallContext& ctx, const char16_t* mediaId,
                                      const char16_t* location, const char16_t* setName,
                                      const char16_t* folder, uint64_t revisionTime,
                                      uint32_t recursive, uint32_t count,
                                      BuEngFolderChildRecord* children);
[[nodiscard]] uint32_t FolderEntries(CallContext& ctx, const char16_t* mediaId,
                                     const char16_t* location, const char16_t* setName,
                                     const char16_t* folder, uint64_t revisionTime,
                                     uint32_t recursive, uint32_t count,
                                     BuEngCatalogEntryRecord* entries, uint32_t* versionCounts);
[[nodiscard]] uint32_t EntryRevisions(CallContext& ctx, const char16_t* mediaId,
                                      const char16_t* location, const char16_t* setName,
                                      const char16_t* path, uint64_t revisionTime, uint32_t count,
                                      uint32_t* revisionCount, BuEngEntryRevision* revisions);

// The catalog cursor.
[[nodiscard]] uint32_t OpenCursor(CallContext& ctx, const char16_t* mediaId,
                                  const char16_t* location, const char16_t* setName);
void CloseCursor();
// Closes the catalogs that the folder indexes keep open between queries (the next query builds
// its index again), so that an operation may replace or delete catalogs of the data folder. The
// host's catalog cursor stays open.
void ReleaseIndexes();
[[nodiscard]] uint32_t NextEntry(CallContext& ctx, uint32_t structVersion,
                                 BuEngCatalogEntryRecord* entry, uint64_t* pathKey);
[[nodiscard]] uint32_t CatalogInfo(CallContext& ctx, BuEngEntryRevision* revision);

[[nodiscard]] uint32_t FindCatalogEntry(CallContext& ctx, uint32_t number, const char16_t* mediaId,
                                        const char16_t* location, const char16_t* setName,
                                        BuEngCatalogEntryRecord* entry, uint64_t* pathKey,
                                        uint32_t* versionCount);
[[nodiscard]] uint32_t ScanCatalog(CallContext& ctx, uint64_t pathKey, uint32_t steps,
                                   const char16_t* mediaId, const char16_t* location,
                                   const char16_t* setName, BuEngEntryRevision* revision);
[[nodiscard]] uint32_t EntriesByKey(CallContext& ctx, const uint64_t* keys, uint32_t count,
                                    const char16_t* mediaId, const char16_t* location,
                                    const char16_t* setName, uint32_t structVersion, void* entries,
                                    uint32_t* versionCounts);
[[nodiscard]] uint32_t EntriesByPath(CallContext& ctx, const char16_t* const* paths, uint32_t count,
                                     const char16_t* mediaId, const char16_t* location,
                                     const char16_t* setName, uint32_t structVersion, void* entries,
                                     uint64_t* pathKeys, uint32_t* versionCounts);

// Catalog variable 0 into the caller's buffer (cut to `maxSize`); `size` = its full size.
[[nodiscard]] uint32_t CatalogBlob(CallContext& ctx, const char16_t* mediaId,
                                   const char16_t* location, const char16_t* setName, void* data,
                                   uint32_t maxSize, uint32_t& size);

// Full path -> recorded size of every file of the set's newest catalog; empty when the set has
// no catalog here (or its catalog is kept by the server).
[[nodiscard]] uint32_t RecordedSizes(CallContext& ctx, const char16_t* mediaId,
                                     const char16_t* location, const char16_t* setName,
                                     std::unordered_map<std::u16string, uint64_t>& sizes);

// BuEngVerifyCatalog: opens the catalog at `path` with its seal and header checked, and closes
// it; 0 for a sound one, else the code of what is wrong.
[[nodiscard]] uint32_t VerifyCatalog(CallContext& ctx, const char16_t* path);

}  // namespace bueng::engine::browse
