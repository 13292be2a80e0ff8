// Purges of a set kept on local media. LocalPurge writes a new catalog revision without the
// purged entries, deletes their files from the medium and stores the new catalog there;
// LocalPurgeSet deletes every file of a set from the medium, then its catalogs.
//
// Files are deleted through the installed LocalMediaHandler. A purged folder reaches the handler
// as its path with a trailing backslash; once every file is removed, the purged folders and the
// folders that held removed files are offered to the handler again, deepest first, so that those
// left empty go too (the built-in handler removes a folder only when it is empty).
//
// Sets of one data folder may share one medium. A purge that would delete a file that another
// set's newest catalog still names is refused before anything is deleted.
//
// A failed purge deletes its new catalog, so the set keeps its previous one; files already
// removed from the medium stay removed. A failed set purge keeps the set's catalogs.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "base/CallContext.h"
#include "media/LocalMedia.h"

namespace bueng {

class SelectionList;

namespace code {
// Another set's catalog names a file that the purge would delete from the shared medium.
inline constexpr uint32_t kMediaFileShared = 0x20000020;
}  // namespace code

struct LocalPurgeRequest {
  std::u16string mediaRoot;
  std::u16string location;
  std::u16string setName;
  // The selection: entry numbers, path keys and list items; none given selects every file.
  std::span<const uint32_t> numbers;
  std::span<const uint64_t> keys;
  SelectionList* list = nullptr;
  uint32_t mode = 2;                 // purge mode bits (PurgeWalk.h)
  std::span<const uint8_t> account;  // the host's account record for the new catalog's header
};

struct LocalPurgeResult {
  uint64_t setDescriptor = 0;
  std::u16string catalogPath;  // the new catalog (empty when none was kept)
  uint64_t purgedBytes = 0;
  uint32_t purgedEntries = 0;
};

[[nodiscard]] uint32_t LocalPurge(CallContext& ctx, LocalMediaHandler& media,
                                  const LocalPurgeRequest& request, LocalPurgeResult& result);

[[nodiscard]] uint32_t LocalPurgeSet(CallContext& ctx, LocalMediaHandler& media,
                                     const std::u16string& mediaRoot,
                                     const std::u16string& location, const std::u16string& setName);

// The removal step of the local purges: deletes `path`'s copy from the medium (the handler's
// output code on failure, 0x20002AF8 when it gave none), then reports the progress `done` of
// `total` (0x200008B5 when the host asks to stop).
[[nodiscard]] uint32_t RemoveFromMedia(CallContext& ctx, LocalMediaHandler& media,
                                       const std::u16string& mediaRoot, const std::u16string& path,
                                       uint64_t total, uint64_t done);

}  // namespace bueng
