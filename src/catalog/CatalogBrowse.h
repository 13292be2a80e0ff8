// Browsing a set's history without a session: which sets a data folder holds, which catalog is a
// set's newest, and the folder index of one catalog at one revision (entry states and version
// lists come from EntryHistory.h). Everything is read from the set's newest catalog, whose revision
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
#include "catalog/EntryHistory.h"

namespace bueng {

class CallContext;

// Opens a catalog for reading its history: verified (OpenCatalogChecked), the ".VDS" alternate
// allowed; a catalog whose seal does not match is read unverified and `sealMatched` tells so.
[[nodiscard]] uint32_t OpenForBrowse(CallContext& ctx, DbIo& db, std::u16string_view path,
                                     int64_t chunkLimit, bool* sealMatched = nullptr);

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
