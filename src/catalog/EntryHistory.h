// The history of one catalog entry, read from its version records (newest first; kinds in
// DbFormat.h): the state an entry shows at a revision (held with which data state, found missing,
// left out, not there yet), its version list, every record of its history, and its revisions one
// by one as the cursor hands them out. Browsing, the cursor, revision totals, restores as of a
// revision and the purge all ask here; nothing else decodes version records. Also the two keys
// that callers find entries and revisions by: PathKey and RevisionIndexAt.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "catalog/DbIo.h"

namespace bueng {

class CallContext;

// The index of the last visible revision not newer than `time`; -1 when every revision is newer
// (or there is none). 0xFFFFFFFFFFFFFFFF selects the newest.
inline constexpr uint64_t kNewestRevisionTime = ~uint64_t{0};
int RevisionIndexAt(const DbIo& db, uint64_t time);

// The 64-bit key of a full path: the MD5 of the exact path's UTF-16LE units (no case fold, so
// "a.txt" and "A.txt" differ), its two little-endian halves added.
uint64_t PathKey(std::u16string_view fullPath);

// The state of an entry at one revision.
struct EntryState {
  uint32_t revision = 0;  // visible revision index
  uint64_t descriptor = 0;
  uint64_t size = 0;
  uint64_t lastWriteTime = 0;
  uint32_t attributes = 0;
};

// One element of a version list: the state and the revision from which it held.
struct EntryVersion {
  uint32_t attributes = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
  uint16_t revision = 0;
  bool operator==(const EntryVersion&) const = default;
};

// What the history of the current entry tells at a cutoff revision.
struct EntryHistory {
  EntryState newest;     // the state the newest revision shows
  bool changed = false;  // a deleted entry resolved to another revision than it names
  uint32_t deletionRevision = 0;
  // The state shown at the cutoff, the backup time and descriptor of the revision it comes from.
  uint32_t attributes = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
  uint64_t revisionTime = 0;
  uint64_t descriptor = 0;
  // Whether the cutoff revision holds the entry: false when it began after the cutoff, was
  // found missing at or before it, or was missing at the cutoff and came back later.
  bool presentAtCutoff = true;
  // Whether the state shown at the cutoff is the newest one (nothing changed after it).
  bool newestAtCutoff = true;
  uint16_t firstRevision = 0;          // the revision in which the entry began
  std::vector<EntryVersion> versions;  // newest first; empty only for a negative cutoff
};

// The state of the current entry as the newest revision shows it. A version record that the
// walk of a deleted entry read ahead goes to `pending` for ReadEntryHistory. Records the rules do
// not allow and revision indices without a record: 0x200008B6; no data revision: 0x200008F8.
[[nodiscard]] uint32_t ResolveEntryState(CallContext& ctx, DbIo& db, EntryState& state,
                                         bool& changed, uint32_t& deletionRevision,
                                         std::optional<VersionRecord>& pending);

// The history of the current entry (a file with valid data) at cutoff revision `cutoff`: its
// newest state, the state shown at the cutoff, whether the cutoff holds it, and its version list.
// This is the one answer to what a revision holds: browsing and restores as of a revision both
// ask it. For a folder only presentAtCutoff and firstRevision mean something. A negative cutoff
// (a time before the first backup) selects nothing: the list stays empty.
[[nodiscard]] uint32_t ReadEntryHistory(CallContext& ctx, DbIo& db, int cutoff,
                                        EntryHistory& history);

// The revision index (rebased to the window) that holds the data of the current entry when it has
// no block records; 0x200008F8 when no version record tells. Reads the entry's version records
// from the first; afterwards the entry stands at its first block record again. Not open or no
// entry: 0x20000898.
[[nodiscard]] uint32_t FindDataRevision(CallContext& ctx, DbIo& db, uint16_t& revision);

// Whether the current entry (standing at its first block record) needs data of a revision that
// the window hides: a deleted entry does, a file with block records when one of them is hidden or
// beyond the chunk limit, any other file when its data revision is hidden or untold. A folder, or
// no window: no. Not open or not at the first block record: 0x20000898. The entry stands at its
// first block record again afterwards.
[[nodiscard]] uint32_t DependsOnHiddenRevisions(CallContext& ctx, DbIo& db, bool& depends);

// Whether a version record carries a data state (superseded or new), as against one that marks
// an absence (last state, present again).
bool IsDataState(const VersionRecord& version);

// Whether a version record is a state that a later revision replaced (that revision is its own).
bool IsSuperseded(const VersionRecord& version);

// The version records of the current entry that are not read yet, newest first: its whole history
// when asked right after NextEntry.
[[nodiscard]] uint32_t ReadWholeHistory(CallContext& ctx, DbIo& db,
                                        std::vector<VersionRecord>& records);

// One revision of the current entry and the state it shows.
struct RevisionStep {
  uint32_t revision = 0;  // visible revision index
  uint32_t attributes = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
};

// The revisions of the current entry one at a time, from the newest that holds it to the oldest,
// each with the state it shows (an entry that went missing is not held by the revisions of its
// absence). The first step reads the entry's records from its start.
class RevisionSteps {
 public:
  // Steps taken since the entry's first; 0: the next step is First.
  uint32_t Taken() const { return taken_; }
  // The newest revision that holds the entry. None: 0x200008B1; a revision without a record:
  // 0x200008B6.
  [[nodiscard]] uint32_t First(CallContext& ctx, DbIo& db, RevisionStep& step);
  // The next older revision: 0x200008B1 when there is none.
  [[nodiscard]] uint32_t Next(CallContext& ctx, DbIo& db, RevisionStep& step);

 private:
  [[nodiscard]] uint32_t Answer(CallContext& ctx, const DbIo& db, uint32_t revision,
                                RevisionStep& step);

  uint32_t taken_ = 0;
  uint64_t count_ = 0;
  uint32_t attributes_ = 0;
  uint64_t lastWriteTime_ = 0;
  uint64_t size_ = 0;
  std::optional<VersionRecord> pending_;
};

}  // namespace bueng
