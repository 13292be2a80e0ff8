// The records in which browsing hands entries, versions and revisions to the host, built from
// the catalog: an entry as a CatalogEntryFields with the texts and bytes its buffers would take,
// the versions of a path, and a revision with its totals. Writing them into the host's memory
// (within the host's counts and capacities) is the engine interface's part.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/CatalogBrowse.h"
#include "catalog/CatalogEntryRecord.h"

namespace bueng {

class CallContext;
class DbIo;

// One entry for the host: the record's fields (structVersion 2 form; a smaller layout writes
// fewer of them), the folder that holds it and its entry variables.
struct BrowseEntry {
  CatalogEntryFields fields;
  std::u16string folderPath;
  std::vector<uint8_t> variables;
  std::vector<EntryVersion> versions;  // newest first; only when asked for
  uint64_t pathKey = 0;
  bool isFolder = false;
};

// The current entry of an open reader as the cutoff revision shows it, its folder path with a
// trailing backslash. With `withVersions` the entry's version list is read too (its length is
// the host's version count); `history` receives what the state resolution found.
[[nodiscard]] uint32_t ReadBrowseEntry(CallContext& ctx, DbIo& db, int cutoff, bool withVersions,
                                       BrowseEntry& entry, EntryHistory* history = nullptr);

// A file of the folder index as its revision shows it; the folder path is taken as given.
BrowseEntry BrowseEntryOf(const FileDetail& file, std::u16string_view folderPath);

// One version of a path: the state and the revision from which it held.
struct PathVersion {
  uint32_t attributes = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
  uint64_t revisionTime = 0;
  uint32_t position = 0;
  uint32_t revision = 0;
};

// One revision of a set with what it counted.
struct RevisionTotals {
  uint64_t bytes = 0;
  uint32_t files = 0;
  uint64_t revisionTime = 0;
};

// Revision selection bits of the totals: files that are gone (deleted or beyond the chunk limit)
// and files that are present count for the newest revision.
inline constexpr uint32_t kCountGone = 1;
inline constexpr uint32_t kCountPresent = 2;

// The revisions of a catalog, newest first, at most `count` of them, and the number of visible
// revisions. With `withTotals` one pass over the entries counts, per revision, the files and
// bytes it recorded: the newest revision the files selected by `selection`, every older one the
// states that a later revision superseded. A catalog whose seal does not match is read
// unverified.
[[nodiscard]] uint32_t ListRevisions(CallContext& ctx, uint32_t selection,
                                     std::u16string_view catalogPath, int64_t chunkLimit,
                                     uint32_t count, bool withTotals, uint32_t& revisionCount,
                                     std::vector<RevisionTotals>& revisions);

// The folder path of an entry as the host sees it: with a trailing backslash.
std::u16string HostFolderPath(std::u16string_view folder);

}  // namespace bueng
