// The Linux metadata of a backup's entries: the item an entry's variables carry
// (catalog/PosixItem.h), whether a matched entry changed in its metadata alone, and the hard links
// of one backup.
//
// The item goes after every other item of the entry's variables (those the host or a previous
// catalog put there keep their positions); an item of ours from the previous catalog is replaced.
// A change of metadata alone makes a new version of a file; the access time is recorded but never
// compared (reading a file changes it, the backup's own reads included), and link groups are
// compared only as present or not (their numbers are positions in one catalog).
//
// Hard links: regular files of one backup that share an inode (link count above 1, same device
// and inode) share a link group, the catalog position (NewDbIo::Position, DbIo's EntryPosition)
// at which the first of them that the backup wrote begins. A group may have a single member when
// the other links lie outside what the backup walks.
#pragma once
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "catalog/DbRecords.h"
#include "platform/PosixMetadata.h"
#include "platform/PosixStat.h"
#include "select/Entry32.h"

namespace bueng {

// A link, FIFO, device or socket found by a walk that keeps Linux metadata: an entry without
// data, never opened or read.
bool IsDatalessEntry(const DirEntry& entry);
// A regular file whose inode has more than one link.
bool IsHardLinked(const DirEntry& entry);

// `previous` (stored entry variables, maybe empty) without an item of ours, then the item of
// `meta`. False when the item or the whole does not fit an entry (`out` is then `previous`).
bool VariablesWithPosixItem(std::span<const uint8_t> previous, const platform::PosixMetadata& meta,
                            std::vector<uint8_t>& out);
// Whether `previousVariables` hold an item of ours.
bool HasPosixItem(std::span<const uint8_t> previousVariables);
// Whether `now` (as the walk read it) differs from the item among `previousVariables` in what
// makes a new version. False when they hold no item (a set backed up without the setting gains
// the items quietly).
bool PosixMetadataChanged(std::span<const uint8_t> previousVariables,
                          const platform::PosixEntry& now);

// The first written file of each hard-linked inode of one backup: its group, and once its entry
// is complete, its digest and block records, which later links take without reading the file.
class HardLinkMap {
 public:
  struct Anchor {
    uint64_t group = 0;
    FileDigest digest;
    std::vector<De> blocks;
  };

  // The anchor of `identity` once its entry was written; null otherwise.
  const Anchor* Find(const platform::EntryIdentity& identity) const;
  // The entry about to begin at `position` is the first of its inode: it is pending until
  // Complete or Drop. Returns the list that receives its block records.
  std::vector<De>* Begin(const platform::EntryIdentity& identity, uint64_t position);
  bool pending() const { return pending_; }
  uint64_t pendingPosition() const { return anchor_.group; }
  // The pending entry was written with `digest`: it becomes its inode's anchor.
  void Complete(const FileDigest& digest);
  // The pending entry was not written.
  void Drop();

 private:
  struct IdentityHash {
    size_t operator()(const platform::EntryIdentity& id) const {
      return std::hash<uint64_t>()(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
    }
  };
  std::unordered_map<platform::EntryIdentity, Anchor, IdentityHash> anchors_;
  bool pending_ = false;
  platform::EntryIdentity identity_;
  Anchor anchor_;
};

}  // namespace bueng
