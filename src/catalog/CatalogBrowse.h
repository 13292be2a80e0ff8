// Browsing a set's history without a session: which sets a data folder holds, which catalog is a
// set's newest, the state of an entry at a revision and its version list, and the folder index of
// one catalog at one revision. Everything is read from the set's newest catalog, whose revision
// table and version records carry the whole history of the set.
//
// The folder index keeps only folders in memory (with their totals and where their file run lies
// in the catalog); the files of a folder are read from the catalog when they are asked for.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/NameOrder.h"
#include "catalog/DbIo.h"

namespace bueng {

class CallContext;

// Opens a catalog for reading its history: verified (OpenCatalogChecked), the ".VDS" alternate
// allowed; a catalog whose seal does not match is read unverified and `sealMatched` tells so.
[[nodiscard]] uint32_t OpenForBrowse(CallContext& ctx, DbIo& db, std::u16string_view path,
                                     int64_t chunkLimit, bool* sealMatched = nullptr);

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

// One file of a folder as the index shows it at its revision.
struct FileDetail {
  std::u16string name;
  std::u16string fullPath;
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  char shortName[kShortNameBytes] = {};
  bool gone = false;  // not held by the index's revision, or beyond the chunk limit
  FileDigest digest;
  std::vector<uint8_t> entryVariables;
  EntryHistory history;
};

// One folder of the index with its totals at the index's revision.
struct FolderNode {
  std::u16string name;  // as the catalog holds it ("C:\" for a drive root)
  FolderNode* parent = nullptr;
  uint32_t attributes = 0;
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t revisionTime = 0;
  uint64_t entryPosition = 0;  // where the folder's entry starts in the catalog
  uint64_t ownBytes = 0;
  uint32_t ownFiles = 0;
  uint64_t subtreeBytes = 0;
  uint32_t subtreeFiles = 0;
  uint32_t subtreeFolders = 0;
  // Whether the index's revision holds the folder: it was not missing then, and it held a file
  // by then (or never held one; the catalog does not tell when an empty folder appeared). A
  // folder that is not held stays in the index, as its files do, for the history below it.
  bool present = true;
  std::map<std::u16string, std::unique_ptr<FolderNode>, NameLess> folders;  // key: no trailing '\'
};

// The folders of one catalog at one revision.
class FolderIndex {
 public:
  // Builds the index of `catalogPath` at the revision that `revisionTime` selects; reused as it
  // stands when the same file (path, size, inode, last-write time) and time were asked for last.
  // A time before the first backup gives an empty tree. A failure leaves the index invalid.
  [[nodiscard]] uint32_t Build(CallContext& ctx, std::u16string_view catalogPath,
                               int64_t chunkLimit, uint64_t revisionTime);
  bool Valid() const { return valid_; }
  int RevisionIndex() const { return revisionIndex_; }
  const std::vector<RevisionRecord>& Revisions() const { return revisions_; }
  // How many times the catalog was walked to build the index (for callers that measure reuse).
  uint32_t Builds() const { return builds_; }
  // Forgets the index and closes its catalog; the next Build reads the catalog again.
  void Clear();
  const FolderNode& Root() const { return root_; }

  // The folder of a path ("" is the root; "C:" or "C:\" a drive root): each component exactly,
  // else the first that equals it ignoring case. Invalid index or a missing component:
  // 0x200008AD.
  [[nodiscard]] uint32_t FindFolder(CallContext& ctx, std::u16string_view path,
                                    const FolderNode*& folder) const;
  // The files directly in a folder, in name order, read from the catalog.
  [[nodiscard]] uint32_t FolderFiles(CallContext& ctx, const FolderNode& folder,
                                     std::vector<FileDetail>& files);
  // One file by folder path and name (exact, else ignoring case). Missing folder: 0x200008AD;
  // missing file: 0x20000073.
  [[nodiscard]] uint32_t FindFile(CallContext& ctx, std::u16string_view folderPath,
                                  std::u16string_view name, FileDetail& file);
  // Every full path is looked up, whatever the others give; a missing one stays empty.
  [[nodiscard]] uint32_t FindFilesByPath(CallContext& ctx,
                                         const std::vector<std::u16string>& fullPaths,
                                         std::vector<std::optional<FileDetail>>& files);
  // The first file with valid data whose PathKey is `key` (one walk of the catalog); none:
  // 0x2000089C.
  [[nodiscard]] uint32_t FindFileByKey(CallContext& ctx, uint64_t key, FileDetail& file);

 private:
  [[nodiscard]] uint32_t ReadFile(CallContext& ctx, FileDetail& file);
  [[nodiscard]] uint32_t Walk(CallContext& ctx);

  bool valid_ = false;
  uint32_t builds_ = 0;
  std::u16string path_;
  uint64_t stampTime_ = 0;
  uint64_t stampSize_ = 0;
  uint64_t stampInode_ = 0;
  uint64_t revisionTime_ = 0;
  int revisionIndex_ = -1;
  std::vector<RevisionRecord> revisions_;
  FolderNode root_;
  std::unique_ptr<DbIo> db_;  // kept open for reading files on demand
};

}  // namespace bueng
