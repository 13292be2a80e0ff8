// The core of every purge: the set's newest catalog is walked through the selection
// (SelectionWalk.h) and copied into a new catalog revision, leaving
// out the entries that the selection and the purge mode name; for each entry left out a removal
// step runs (a local purge deletes the file from the medium there). A purge adds no data, so the
// new catalog's quota amount for the first chunk drops by the purged bytes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "base/CallContext.h"

namespace bueng {

class DbIo;
class EntrySelection;
struct EntryChoice;
class NewDbIo;

namespace purge {
inline constexpr uint32_t kDeletedBeyondLimit = 1;  // deleted files beyond the chunk limit
inline constexpr uint32_t kSelected = 2;            // every other selected file
}  // namespace purge

// Called for an entry that is purged: its full path (a folder's with a trailing backslash), the
// bytes that the whole purge takes out and those taken out so far, this entry included. Nonzero
// (an engine code) ends the walk with that error.
using PurgeStep = std::function<uint32_t(CallContext& ctx, const std::u16string& path,
                                         uint64_t total, uint64_t done)>;

struct PurgeWalkArgs {
  EntrySelection* selection = nullptr;
  uint32_t mode = purge::kSelected;
  DbIo* previous = nullptr;    // open; closed when the walk ends
  NewDbIo* catalog = nullptr;  // null: nothing is written; else ended (closed) by the walk
  // Runs for each entry to be purged while they are counted, before anything is removed or
  // written: nonzero refuses the purge. May be empty.
  PurgeStep check;
  PurgeStep remove;  // may be empty
};

// Whether the selection's choice and the mode purge the previous catalog's current entry; `size`
// is what its purge takes out (the size in its digest).
void DecidePurge(const EntryChoice& choice, uint32_t mode, const DbIo& previous, bool& purged,
                 uint64_t& size);

// Counts the bytes to purge, then walks the previous catalog again copying what stays into the
// new catalog and running the removal step for what goes. A soft stop of the new catalog
// (0x200008EF) is no error: it goes to `softStop` and the catalog is still ended. On any other
// error the new catalog is abandoned (the file under its name is never written).
[[nodiscard]] uint32_t PurgeWalk(CallContext& ctx, const PurgeWalkArgs& args, uint32_t& softStop);

}  // namespace bueng
