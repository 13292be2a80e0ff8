/*
 * Opens catalogs for browsing and builds the FolderIndex: a tree of FolderNode built in one pass
 * over a catalog, with each folder's file count and bytes at a chosen revision, its presence and
 * subtree totals. Build reuses the previous tree when the catalog's directory stamp and the
 * revision time match; otherwise it clears, opens, copies the revision table, walks and totals.
 * The reader stays open afterwards and all lookups share it: FolderFiles seeks to a folder's
 * stored entry position and reads its run of files, FindFile and FindFilesByPath go through
 * FolderFiles, and FindFileByKey rewinds and scans the whole catalog, so each repositions before
 * reading.
 */
#include "catalog/CatalogBrowse.h"

#include <algorithm>
#include <cstring>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FullSplitPath.h"
#include "base/StrUtil.h"
#include "catalog/CatalogStampCache.h"
#include "catalog/SetFolder.h"
#include "platform/PlatformFs.h"

namespace bueng {

static constexpr const char kModule[] = "CatalogBrowse";

uint32_t OpenForBrowse(CallContext& ctx, DbIo& db, std::u16string_view path, int64_t chunkLimit,
                       bool* sealMatched) {
  // Stays true unless the unverified fallback below is taken.
  if (sealMatched) *sealMatched = true;
  if (OpenCatalogChecked(ctx, db, path, chunkLimit) == 0) return 0;
  // Only a seal mismatch falls back to reading unverified; every other failure is returned as it
  // is.
  if (ctx.GetCode() != code::kDigestMismatch) return BU_TRACE(ctx);
  if (sealMatched) *sealMatched = false;
  (void)db.Close(ctx);
  BU_TRY(ctx, db.OpenUnverified(ctx, path, std::nullopt, chunkLimit));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Folder index

namespace {

uint32_t Malformed(CallContext& ctx, const DbIo& db) {
  return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, db.FullPath().c_str());
}

std::u16string KeyOf(std::u16string_view name) {
  // Drops one trailing backslash so "C:\" is keyed as "C:", the form FindFolder's components take.
  if (!name.empty() && name.back() == u'\\') name.remove_suffix(1);
  return std::u16string(name);
}

// The names of the folders from the root down to `node` as the catalog holds them.
std::vector<std::u16string> FolderNames(const FolderNode& node) {
  std::vector<std::u16string> names;
  // The root has no parent, so it is left out; a top-level folder gives one name, which makes its
  // depth 0 as in Walk.
  for (const FolderNode* n = &node; n && n->parent; n = n->parent) names.push_back(n->name);
  std::reverse(names.begin(), names.end());
  return names;
}

size_t DepthOf(const FolderNode& node) {
  return FolderNames(node).size() - 1;
}

template <typename Map>
auto FindName(Map& map, std::u16string_view name) -> decltype(map.begin()) {
  // An exact match wins; only then is the first key equal ignoring case, in map order, taken.
  auto it = map.find(name);
  if (it != map.end()) return it;
  return std::find_if(map.begin(), map.end(),
                      [&](const auto& kv) { return NamesEqualIgnoreCase(kv.first, name); });
}

// What the walk learns of a folder's presence at the index's revision.
struct FolderPresence {
  bool ownPresent = true;   // its own records: not missing at the revision
  bool holdsFiles = false;  // a file lies below it, at any revision
  bool beganBy = false;     // a file below it had begun by the revision
};

// Marks the folders the revision does not hold; a folder below one not held is not held either.
void MarkPresence(FolderNode& node, const std::map<const FolderNode*, FolderPresence>& facts,
                  bool parentPresent) {
  const auto it = facts.find(&node);
  // A folder the walk recorded nothing for counts as present and holding no files.
  const FolderPresence f = it == facts.end() ? FolderPresence{} : it->second;
  // E.g. a folder that holds files, none of which had begun by the revision, is not present even
  // though its own records were not missing.
  node.present = parentPresent && f.ownPresent && (!f.holdsFiles || f.beganBy);
  for (auto& [name, child] : node.folders) MarkPresence(*child, facts, node.present);
}

// subtreeFolders counts every folder below: A holding B, B holding C gives A 2 and B 1.
void Totals(FolderNode& node) {
  node.subtreeBytes = node.ownBytes;
  node.subtreeFiles = node.ownFiles;
  node.subtreeFolders = static_cast<uint32_t>(node.folders.size());
  for (auto& [name, child] : node.folders) {
    Totals(*child);
    node.subtreeBytes += child->subtreeBytes;
    node.subtreeFiles += child->subtreeFiles;
    node.subtreeFolders += child->subtreeFolders;
  }
}

}  // namespace

// The stamps and revision time stay, but valid_ false keeps Build from reusing them.
void FolderIndex::Clear() {
  valid_ = false;
  root_ = FolderNode{};
  revisions_.clear();
  revisionIndex_ = -1;
  path_.clear();
  if (db_) {
    CallContext ignore;
    (void)db_->Close(ignore);
  }
  db_.reset();
}

uint32_t FolderIndex::Build(CallContext& ctx, std::u16string_view catalogPath, int64_t chunkLimit,
                            uint64_t revisionTime) {
  ctx.ClearError();
  platform::FindData stamp;
  {
    platform::DirSearch search;
    // When the catalog cannot be found the stamp stays zeroed.
    if (search.Start(catalogPath) != 0 || search.Next(stamp) != 0) stamp = {};
  }
  // Reuse needs a valid index and the same path, last-write time, size, inode and revision time as
  // the last build.
  if (valid_ && path_ == catalogPath && stampTime_ == stamp.lastWriteTime &&
      stampSize_ == stamp.size && stampInode_ == stamp.identity.inode &&
      revisionTime_ == revisionTime)
    return 0;
  Clear();
  db_ = std::make_unique<DbIo>();
  if (OpenCatalogChecked(ctx, *db_, catalogPath, chunkLimit) != 0) {
    const uint32_t rc = BU_TRACE(ctx);
    // Clearing again closes the reader and leaves the index invalid.
    Clear();
    return rc;
  }
  for (size_t i = 0; i < db_->VisibleRevisionCount(); ++i) revisions_.push_back(*db_->Revision(i));
  revisionTime_ = revisionTime;
  // A time before the first backup gives -1, so no walk runs and the tree stays empty.
  revisionIndex_ = RevisionIndexAt(*db_, revisionTime);
  // Counts each build that reached the walk, including one whose walk then fails.
  ++builds_;
  if (revisionIndex_ >= 0 && Walk(ctx) != 0) {
    const uint32_t rc = BU_TRACE(ctx);
    Clear();
    return rc;
  }
  Totals(root_);
  path_ = catalogPath;
  stampTime_ = stamp.lastWriteTime;
  stampSize_ = stamp.size;
  stampInode_ = stamp.identity.inode;
  valid_ = true;
  return 0;
}

uint32_t FolderIndex::Walk(CallContext& ctx) {
  DbIo& db = *db_;
  // atDepth holds the path to the last folder seen; index 0 is the root.
  std::vector<FolderNode*> atDepth{&root_};  // element e + 1: the folder at depth e
  std::map<const FolderNode*, FolderPresence> presence;
  for (;;) {
    if (db.NextEntry(ctx) != 0) {
      if (ctx.GetCode() == code::kCatalogEnd) break;
      return BU_TRACE(ctx);
    }
    const size_t depth = db.EntryDepth();
    if (db.IsFolder()) {
      // A folder at depth d needs its parent at depth d - 1 already on the path: depth 2 needs at
      // least three elements.
      if (depth + 1 > atDepth.size()) return Malformed(ctx, db);
      // Truncating drops the previous branch's deeper folders so the new folder hangs under the
      // right parent.
      atDepth.resize(depth + 1);
      FolderNode* parent = atDepth[depth];
      auto node = std::make_unique<FolderNode>();
      node->name = db.Entry().Name();
      node->parent = parent;
      const DiskEntry& r = db.Record();
      node->attributes = r.attributes;
      node->creationTime = r.creationTime;
      node->lastAccessTime = r.lastAccessTime;
      node->lastWriteTime = r.lastWriteTime;
      // Every folder takes the newest revision's backup time.
      node->revisionTime = revisions_.back().backupTime;
      node->entryPosition = db.EntryPosition();
      FolderNode* raw = node.get();
      // Two folders with the same key under one parent, such as "C:\" and "C:", make the catalog
      // malformed.
      if (!parent->folders.try_emplace(KeyOf(node->name), std::move(node)).second)
        return Malformed(ctx, db);
      atDepth.push_back(raw);
      EntryHistory own;
      BU_TRY(ctx, ReadEntryHistory(ctx, db, revisionIndex_, own));
      presence[raw].ownPresent = own.presentAtCutoff;
      continue;
    }
    // Files without data or beyond the chunk limit add neither bytes nor presence.
    if (!db.HasValidData() || db.IsBeyondLimit()) continue;
    // A file at depth 0 would lie in the root, which holds no files.
    if (depth == 0 || depth >= atDepth.size()) return Malformed(ctx, db);
    FolderNode* folder = atDepth[depth];
    EntryHistory history;
    BU_TRY(ctx, ReadEntryHistory(ctx, db, revisionIndex_, history));
    folder->ownBytes += history.size;
    ++folder->ownFiles;
    const bool began = history.firstRevision <= static_cast<uint32_t>(revisionIndex_);
    // Marks each enclosing folder, from the top-level one (atDepth[1]) down to the file's own.
    for (size_t d = 1; d <= depth; ++d) {
      FolderPresence& f = presence[atDepth[d]];
      f.holdsFiles = true;
      f.beganBy = f.beganBy || began;
    }
  }
  // Clears the catalog-end code the loop stopped on.
  ctx.ClearError();
  // The root is never marked; its children start with a present parent.
  for (auto& [name, child] : root_.folders) MarkPresence(*child, presence, true);
  return 0;
}

uint32_t FolderIndex::FindFolder(CallContext& ctx, std::u16string_view path,
                                 const FolderNode*& folder) const {
  ctx.ClearError();
  folder = nullptr;
  if (!valid_) return BU_FAIL(ctx, code::kNotFound);
  const FolderNode* node = &root_;
  // Components are split on backslashes: "C:\Data" gives "C:" then "Data", and "C:\" gives just
  // "C:".
  while (!path.empty()) {
    const size_t cut = path.find(u'\\');
    const std::u16string_view part = path.substr(0, cut);
    path = cut == std::u16string_view::npos ? std::u16string_view() : path.substr(cut + 1);
    // An empty component, from a leading or doubled backslash, is not found.
    if (part.empty()) return BU_FAIL(ctx, code::kNotFound);
    auto it = FindName(node->folders, part);
    if (it == node->folders.end())
      return BU_FAIL_TEXTS(ctx, code::kNotFound, std::u16string(part).c_str());
    node = it->second.get();
  }
  folder = node;
  return 0;
}

uint32_t FolderIndex::ReadFile(CallContext& ctx, FileDetail& file) {
  DbIo& db = *db_;
  file = FileDetail{};
  file.name = db.Entry().Name();
  file.fullPath = db.FullPath();
  const DiskEntry& r = db.Record();
  file.creationTime = r.creationTime;
  file.lastAccessTime = r.lastAccessTime;
  std::memcpy(file.shortName, r.shortName, sizeof file.shortName);
  file.digest = db.Digest();
  const auto vars = db.EntryVariableBytes();
  file.entryVariables.assign(vars.begin(), vars.end());
  // The file's state is resolved at the index's revision.
  BU_TRY(ctx, ReadEntryHistory(ctx, db, revisionIndex_, file.history));
  // Gone as the index's revision shows it (a time before the first backup: as the newest does).
  file.gone =
      db.IsBeyondLimit() || (revisionIndex_ < 0 ? db.IsDeleted() : !file.history.presentAtCutoff);
  return 0;
}

uint32_t FolderIndex::FolderFiles(CallContext& ctx, const FolderNode& folder,
                                  std::vector<FileDetail>& files) {
  ctx.ClearError();
  files.clear();
  if (!valid_) return BU_FAIL(ctx, code::kNotFound);
  if (folder.parent == nullptr || revisionIndex_ < 0) return 0;  // the root holds no files
  DbIo& db = *db_;
  // The names above the folder, without the folder itself, go to SeekEntry with the stored
  // position.
  std::vector<std::u16string> above = FolderNames(folder);
  above.pop_back();
  const size_t depth = DepthOf(folder);
  BU_TRY(ctx, db.SeekEntry(ctx, folder.entryPosition, above));
  BU_TRY(ctx, db.NextEntry(ctx));
  // The entry read at the stored position must be this folder, or the catalog is treated as
  // malformed.
  if (!db.IsFolder() || db.Entry().Name() != folder.name) return Malformed(ctx, db);
  // The folder's files directly follow its entry, before its subfolders.
  for (;;) {
    if (db.NextEntry(ctx) != 0) {
      if (ctx.GetCode() == code::kCatalogEnd) break;
      return BU_TRACE(ctx);
    }
    // The run ends at the next folder or at an entry of another depth.
    if (db.IsFolder() || db.EntryDepth() != depth + 1) break;
    if (!db.HasValidData() || db.IsBeyondLimit()) continue;
    FileDetail file;
    BU_TRY(ctx, ReadFile(ctx, file));
    files.push_back(std::move(file));
  }
  // Clears the catalog-end code the loop may have stopped on.
  ctx.ClearError();
  // A stable sort keeps catalog order among names CompareNames finds equal.
  std::stable_sort(files.begin(), files.end(), [](const FileDetail& a, const FileDetail& b) {
    return CompareNames(a.name, b.name) < 0;
  });
  return 0;
}

uint32_t FolderIndex::FindFile(CallContext& ctx, std::u16string_view folderPath,
                               std::u16string_view name, FileDetail& file) {
  const FolderNode* folder = nullptr;
  BU_TRY(ctx, FindFolder(ctx, folderPath, folder));
  std::vector<FileDetail> files;
  BU_TRY(ctx, FolderFiles(ctx, *folder, files));
  // Each call rereads the folder's files from the catalog; an exact name is preferred over a match
  // ignoring case.
  auto it =
      std::find_if(files.begin(), files.end(), [&](const FileDetail& f) { return f.name == name; });
  if (it == files.end())
    it = std::find_if(files.begin(), files.end(),
                      [&](const FileDetail& f) { return NamesEqualIgnoreCase(f.name, name); });
  if (it == files.end()) return BU_FAIL_TEXTS(ctx, code::kNoData, std::u16string(name).c_str());
  file = std::move(*it);
  return 0;
}

uint32_t FolderIndex::FindFilesByPath(CallContext& ctx,
                                      const std::vector<std::u16string>& fullPaths,
                                      std::vector<std::optional<FileDetail>>& files) {
  ctx.ClearError();
  files.assign(fullPaths.size(), std::nullopt);
  for (size_t i = 0; i < fullPaths.size(); ++i) {
    std::u16string folder, name;
    SplitPath(fullPaths[i], folder, name);
    FileDetail file;
    // Each lookup reports into its own context, so a missing folder or file leaves its slot empty
    // without stopping the loop or leaving an error in ctx.
    CallContext one;
    if (FindFile(one, folder, name, file) == 0) {
      files[i] = std::move(file);
    } else if (one.GetCode() != code::kNotFound && one.GetCode() != code::kNoData) {
      // Any other failure moves into ctx and ends the loop, leaving later slots empty.
      ctx = std::move(one);
      return BU_TRACE(ctx);
    }
  }
  return 0;
}

uint32_t FolderIndex::FindFileByKey(CallContext& ctx, uint64_t key, FileDetail& file) {
  ctx.ClearError();
  if (!valid_) return BU_FAIL(ctx, code::kNotFound);
  DbIo& db = *db_;
  // Rewinding lets a scan start at the catalog's beginning wherever earlier reads left the reader.
  BU_TRY(ctx, db.Rewind(ctx));
  for (;;) {
    if (db.NextEntry(ctx) != 0) {
      // Reaching the end without a match reports kNoSuchItem rather than the catalog-end code.
      if (ctx.GetCode() == code::kCatalogEnd) return BU_FAIL(ctx, code::kNoSuchItem);
      return BU_TRACE(ctx);
    }
    // The first file with valid data whose key matches is returned, whatever its state.
    if (db.IsFolder() || !db.HasValidData() || PathKey(db.FullPath()) != key) continue;
    return ReadFile(ctx, file);
  }
}

}  // namespace bueng
