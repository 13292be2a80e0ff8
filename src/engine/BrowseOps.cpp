/*
 * Answers the host's catalog-browsing calls for local media. It finds a backup set's newest
 * catalog in the derived data folder, then reads it through a DbIo header, a FolderIndex built at
 * a revision time or a CatalogCursor, and copies the results into records the host owns. The
 * shared state is one process-wide BrowseState. `index` is rebuilt by each folder query and
 * `lookup` serves path look-ups. The shared `cursor` is opened by OpenCursor or EntriesByKey,
 * stepped by NextEntry and CatalogInfo, and closed by CloseCursor. FindCatalogEntry, ScanCatalog
 * and RecordedSizes use cursors of their own.
 */
#include "engine/BrowseOps.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/ByteCodec.h"
#include "base/EngineCodes.h"
#include "base/FullSplitPath.h"
#include "base/StrUtil.h"
#include "catalog/BrowseRecords.h"
#include "catalog/CatalogBrowse.h"
#include "catalog/CatalogCursor.h"
#include "catalog/DbFormat.h"
#include "catalog/DbIo.h"
#include "catalog/SetFolder.h"
#include "engine/BuEngImp.h"
#include "settings/BuSettings.h"

namespace bueng::engine::browse {

static constexpr const char kModule[] = "BrowseOps";

namespace {

// Process-wide browsing state (used under the engine lock).
struct BrowseState {
  FolderIndex index;   // the host's folder queries
  FolderIndex lookup;  // look-ups by path, always at the newest revision
  CatalogCursor cursor;
};

// This is a function-local static, built on first use and shared by every later call.
BrowseState& State() {
  static BrowseState state;
  return state;
}

// The data folder of local media; the server's catalogs are not reached from here yet.
uint32_t DataFolderOf(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                      std::u16string& folder) {
  // Either id carrying the server marker ends here with NotBuilt's failure, before any folder is
  // derived.
  if (IsServerMarker(mediaId) || IsServerMarker(location))
    return NotBuilt(ctx, "server catalog browsing");
  BU_TRY(ctx, DeriveDataDirectory(ctx, mediaId, location));
  // DataDirectory() is read only after the derivation for these ids has succeeded.
  folder = DataDirectory();
  return 0;
}

uint32_t SetCatalog(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                    const char16_t* setName, std::u16string& catalogPath) {
  std::u16string folder;
  BU_TRY(ctx, DataFolderOf(ctx, mediaId, location, folder));
  // Finds the newest catalog of `setName` in that folder. A missing set comes back as a failure in
  // ctx, and RecordedSizes tolerates its kNotFound.
  BU_TRY(ctx, FindNewestSetCatalog(ctx, folder, setName, catalogPath));
  return 0;
}

// Copies a text with its terminator into a buffer of `capacity` units only when it fits whole;
// otherwise the buffer holds an empty text. False when it did not fit; no buffer: true.
bool CopyWhole(char16_t* buffer, size_t capacity, std::u16string_view text) {
  if (!buffer) return true;
  // Example: a 10-unit text needs capacity 11. With capacity 10, only buffer[0] is zeroed and
  // false is returned.
  if (text.size() + 1 > capacity) {
    if (capacity > 0) buffer[0] = 0;
    return false;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return true;
}

// Writes an entry into the host's record of layout `structVersion`: the engine's fields, the
// folder path and entry variables each only when its buffer holds all of it. A folder path that
// does not fit: 0x2000089A (the record is filled otherwise).
uint32_t WriteEntry(CallContext& ctx, const BrowseEntry& e, uint32_t structVersion,
                    BuEngCatalogEntryRecord* rec) {
  CatalogEntryFields f = e.fields;
  // The length counts the terminator, so a 5-unit path gives 6. It is recorded even when the path
  // will not fit, which tells the host the size it needs.
  f.folderPathLength = static_cast<uint16_t>(e.folderPath.size() + 1);
  auto* bytes = reinterpret_cast<uint8_t*>(rec);
  (void)FillEntryRecord(std::span<uint8_t>(bytes, EntryRecordSize(structVersion)), structVersion,
                        f);
  // Variables exist only from layout 1 on. A blob larger than the buffer is skipped, not
  // truncated.
  if (structVersion >= 1 && rec->variables) {
    if (e.variables.size() <= rec->variablesCapacity)
      CopyBytes(rec->variables, e.variables.data(), e.variables.size());
  }
  // Without a path buffer nothing is checked. A path that does not fit fails only after every
  // other field has been written.
  if (rec->folderPath && !CopyWhole(rec->folderPath, rec->folderPathCapacity, e.folderPath))
    return BU_FAIL_TEXTS(ctx, code::kBufferTooSmall, e.folderPath.c_str());
  return 0;
}

// Records are packed at the size of the host's layout, so slot i starts i times that size from the
// base, not at a multiple of sizeof(BuEngCatalogEntryRecord).
BuEngCatalogEntryRecord* RecordAt(void* entries, uint32_t structVersion, size_t i) {
  return reinterpret_cast<BuEngCatalogEntryRecord*>(static_cast<uint8_t*>(entries) +
                                                    i * EntryRecordSize(structVersion));
}

// Clears the engine's part of a record (the caller's capacities and pointers stay).
void ClearRecord(BuEngCatalogEntryRecord* rec, uint32_t structVersion) {
  // The host's path buffer and its capacity live inside the record. They are saved before the
  // memset and put back after it.
  const uint16_t pathCapacity = rec->folderPathCapacity;
  char16_t* path = rec->folderPath;
  // For layout 0, only the bytes before digestReserved are cleared.
  std::memset(rec, 0, offsetof(BuEngCatalogEntryRecord, digestReserved));
  rec->folderPathCapacity = pathCapacity;
  rec->folderPath = path;
  // Layout 1 also clears the span up to setDescriptor, which holds the variables pointer and
  // capacity; these are kept the same way.
  if (structVersion >= 1) {
    const uint16_t varCapacity = rec->variablesCapacity;
    uint8_t* vars = rec->variables;
    std::memset(&rec->digestReserved, 0,
                offsetof(BuEngCatalogEntryRecord, setDescriptor) -
                    offsetof(BuEngCatalogEntryRecord, digestReserved));
    rec->variablesCapacity = varCapacity;
    rec->variables = vars;
  }
  // Layout 2 also clears setDescriptor.
  if (structVersion >= 2) rec->setDescriptor = 0;
}

void PutRevision(const PathVersion& v, BuEngEntryRevision* out) {
  // The output is zeroed first, so fields not copied here read as zero.
  std::memset(out, 0, sizeof *out);
  out->attributes = v.attributes;
  out->lastWriteTime = v.lastWriteTime;
  out->size = v.size;
  out->revisionTime = v.revisionTime;
  out->position = v.position;
  out->revisionIndex = v.revision;
}

// The folder index of a set at a revision time.
uint32_t IndexOf(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                 const char16_t* setName, uint64_t revisionTime, FolderIndex*& index) {
  std::u16string catalog;
  BU_TRY(ctx, SetCatalog(ctx, mediaId, location, setName, catalog));
  // Every folder query shares State().index, so the pointer handed back stays valid only until the
  // next Build.
  index = &State().index;
  BU_TRY(ctx, index->Build(ctx, catalog, -1, revisionTime));
  return 0;
}

std::u16string Join(std::u16string_view folder, std::u16string_view name) {
  std::u16string path(folder);
  // A separator is added only to a non-empty folder, so Join(u"", u"a") gives u"a".
  if (!path.empty()) EnsureTrailingBackslash(path);
  path += name;
  return path;
}

}  // namespace

// ---- Sets ------------------------------------------------------------------------------------

uint32_t SetCount(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                  uint32_t* count) {
  *count = 0;
  std::u16string folder;
  BU_TRY(ctx, DataFolderOf(ctx, mediaId, location, folder));
  std::vector<SetListing> sets;
  // The count covers every set ListSets finds in the data folder. It stays 0 on any failure.
  BU_TRY(ctx, ListSets(ctx, folder, sets));
  *count = static_cast<uint32_t>(sets.size());
  return 0;
}

namespace {

// The header ranges that the catalog writer copies out of an account record, copied back.
void CopyHeaderRanges(const DbIo& db, BuEngAccountRecord* rec) {
  const auto header = db.HeaderImage();
  auto* bytes = reinterpret_cast<uint8_t*>(rec);
  // A range is copied only when it lies wholly inside the header image. A shorter header leaves
  // those account bytes as they were.
  for (const auto& r : dbfmt::kAccountRanges)
    if (r.header + r.length <= header.size())
      std::memcpy(bytes + r.account, header.data() + r.header, r.length);
}

uint32_t OpenHeaderOnly(CallContext& ctx, DbIo& db, const std::u16string& path) {
  DbOpenOptions options;
  // Only the header is needed, so verification is skipped. A file without a catalog header is
  // refused as a malformed record.
  options.skipVerification = true;
  BU_TRY(ctx, db.Open(ctx, path, options));
  if (!db.HasCatalogHeader()) return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, path.c_str());
  return 0;
}

}  // namespace

uint32_t VerifyCatalog(CallContext& ctx, const char16_t* path) {
  ctx.ClearError();
  BU_REQUIRE(path, "catalogPath=NULL");
  BU_REQUIRE(IsUsablePath(path), "catalogPath too long");
  DbIo db;
  // Uses default options, not OpenHeaderOnly's skipped verification. The result is kept so the
  // database is closed before returning.
  const uint32_t rc = db.Open(ctx, path, DbOpenOptions{});
  const bool header = rc == 0 && db.HasCatalogHeader();
  // Close failures go to a separate context, so they cannot replace the open's result in ctx.
  CallContext closing;
  (void)db.Close(closing);
  // An open failure takes precedence over a missing header.
  if (rc != 0) return BU_TRACE(ctx);
  if (!header) return BU_FAIL_TEXTS(ctx, code::kBadCatalogHeader, path);
  return 0;
}

uint32_t SetInfo(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                 uint32_t index, BuEngAccountRecord* set, uint8_t* variable1) {
  std::u16string folder;
  BU_TRY(ctx, DataFolderOf(ctx, mediaId, location, folder));
  std::vector<SetListing> sets;
  BU_TRY(ctx, ListSets(ctx, folder, sets));
  // The index follows ListSets order, and an index past the last set fails with kNotFound.
  if (index >= sets.size()) return BU_FAIL_TEXTS(ctx, code::kNotFound, "no more sets");
  DbIo db;
  BU_TRY(ctx, OpenHeaderOnly(ctx, db, sets[index].catalogPath));
  std::memset(set->setName, 0, sizeof set->setName);
  const std::u16string& name = sets[index].setName;
  // The field is zeroed first, so a name shorter than the field stays zero-terminated.
  std::copy_n(name.begin(), std::min(name.size(), std::size(set->setName)), set->setName);
  CopyHeaderRanges(db, set);
  if (variable1) {
    // variable1 is treated as a 48-byte buffer. It is zeroed, then filled with up to 48 bytes of
    // variable 1 when the catalog has more than one variable.
    std::memset(variable1, 0, 48);
    if (db.VariableCount() > 1) {
      const auto v = db.Variable(1);
      CopyBytes(variable1, v.data(), std::min<size_t>(v.size(), 48));
    }
  }
  CallContext closing;
  (void)db.Close(closing);
  return 0;
}

uint32_t SetDescription(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                        const char16_t* setName, BuEngSetDescription* description,
                        BuEngAccountRecord* image) {
  // Zeroed first, so the early success below hands back an all-zero description.
  std::memset(description, 0, sizeof *description);
  std::u16string catalog;
  BU_TRY(ctx, SetCatalog(ctx, mediaId, location, setName, catalog));
  DbIo db;
  if (OpenHeaderOnly(ctx, db, catalog) != 0) {
    // A catalog that reports kCatalogEnd on open counts as success, with the description left
    // zeroed.
    if (ctx.GetCode() == code::kCatalogEnd) {
      ctx.ClearError();
      return 0;
    }
    return BU_TRACE(ctx);
  }
  description->setDescriptor = db.HeaderSetDescriptor();
  description->backupTime = db.HeaderBackupTime();
  description->machineId = db.HeaderMachineId();
  if (image) {
    static constexpr char16_t kRegMarker[] = u"\\\\\\reg";
    // An image whose account id starts with the six units of kRegMarker is left untouched. Any
    // other image is zeroed and refilled from the header.
    if (std::u16string_view(image->accountId, 6) != kRegMarker) {
      std::memset(image, 0, sizeof *image);
      CopyHeaderRanges(db, image);
    }
  }
  CallContext closing;
  (void)db.Close(closing);
  return 0;
}

// ---- Revisions -------------------------------------------------------------------------------

uint32_t Revisions(CallContext& ctx, uint32_t selection, const char16_t* mediaId,
                   const char16_t* location, const char16_t* setName, uint32_t count,
                   uint32_t* revisionCount, BuEngRevisionSummary* summaries, uint64_t* times) {
  *revisionCount = 0;
  // Both output arrays are zeroed over all `count` slots before anything can fail.
  if (summaries) std::memset(summaries, 0, size_t{count} * sizeof *summaries);
  if (times) std::memset(times, 0, size_t{count} * sizeof *times);
  std::u16string catalog;
  BU_TRY(ctx, SetCatalog(ctx, mediaId, location, setName, catalog));
  std::vector<RevisionTotals> list;
  // Without summaries, the caller's selection is replaced by 3 and totals are not requested; only
  // the times are used.
  BU_TRY(ctx, ListRevisions(ctx, summaries ? selection : 3, catalog, -1, count,
                            summaries != nullptr, *revisionCount, list));
  // At most `count` entries are copied, however long the list is.
  for (size_t i = 0; i < list.size() && i < count; ++i) {
    if (times) times[i] = list[i].revisionTime;
    if (summaries) {
      summaries[i].bytes = list[i].bytes;
      summaries[i].files = list[i].files;
      summaries[i].revisionTime = list[i].revisionTime;
    }
  }
  return 0;
}

// ---- Folder index queries --------------------------------------------------------------------

uint32_t FolderInfo(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                    const char16_t* setName, const char16_t* folder, uint64_t revisionTime,
                    BuEngFolderTotals* direct, BuEngFolderTotals* subtree) {
  *direct = {};
  *subtree = {};
  FolderIndex* index = nullptr;
  BU_TRY(ctx, IndexOf(ctx, mediaId, location, setName, revisionTime, index));
  const FolderNode* node = nullptr;
  // The node points into State().index and is read here before any other query can rebuild it.
  BU_TRY(ctx, index->FindFolder(ctx, folder, node));
  *direct = {node->ownBytes, node->ownFiles, static_cast<uint32_t>(node->folders.size())};
  *subtree = {node->subtreeBytes, node->subtreeFiles, node->subtreeFolders};
  return 0;
}

uint32_t FolderChildren(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                        const char16_t* setName, const char16_t* folder, uint64_t revisionTime,
                        uint32_t recursive, uint32_t count, BuEngFolderChildRecord* children) {
  // Each slot is cleared up to folderPathLength and its path buffer zero-filled, so slots past the
  // last one filled come back empty.
  for (uint32_t i = 0; i < count; ++i) {
    BuEngFolderChildRecord& c = children[i];
    std::memset(&c, 0, offsetof(BuEngFolderChildRecord, folderPathLength));
    c.folderPathLength = 0;
    if (c.folderPath) std::fill_n(c.folderPath, c.folderPathCapacity, u'\0');
  }
  FolderIndex* index = nullptr;
  BU_TRY(ctx, IndexOf(ctx, mediaId, location, setName, revisionTime, index));
  const FolderNode* node = nullptr;
  BU_TRY(ctx, index->FindFolder(ctx, folder, node));
  uint32_t filled = 0;
  // Depth first: each child, then (with the flag) its own children.
  auto walk = [&](auto& self, const FolderNode& parent, const std::u16string& path) -> void {
    // Children are visited in the map's key order. `filled` counts slots across all depths, so the
    // walk stops once `count` slots are used.
    for (const auto& [key, child] : parent.folders) {
      if (filled >= count) return;
      BuEngFolderChildRecord& c = children[filled++];
      c.attributes = child->attributes;
      c.creationTime = child->creationTime;
      c.lastAccessTime = child->lastAccessTime;
      c.lastWriteTime = child->lastWriteTime;
      // One unit is left for the terminator, which the clear above already wrote.
      const size_t n = std::min(key.size(), std::size(c.name) - 1);
      std::copy_n(key.begin(), n, c.name);
      c.revisionTime = child->revisionTime;
      // A folder the revision does not hold (missing by then, or not there yet) is listed for
      // the history below it, marked gone.
      c.state = child->present ? BUENG_ENTRY_STATE_FOLDER : BUENG_ENTRY_STATE_GONE;
      // The length counts the terminator and is set even when CopyWhole leaves the buffer empty.
      c.folderPathLength = static_cast<uint16_t>(path.size() + 1);
      (void)CopyWhole(c.folderPath, c.folderPathCapacity, path);
      // Grandchildren are listed under the path of their parent joined with its key.
      if (recursive) self(self, *child, Join(path, key));
    }
  };
  std::u16string start(folder);
  // The start folder's children get the folder with a trailing separator, while an empty folder
  // stays empty.
  if (!start.empty()) EnsureTrailingBackslash(start);
  walk(walk, *node, start);
  return 0;
}

uint32_t FolderEntries(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                       const char16_t* setName, const char16_t* folder, uint64_t revisionTime,
                       uint32_t recursive, uint32_t count, BuEngCatalogEntryRecord* entries,
                       uint32_t* versionCounts) {
  for (uint32_t i = 0; i < count; ++i) {
    // Slots are cleared as layout 2, the only layout this function writes, and the variable
    // buffers are zeroed.
    ClearRecord(&entries[i], 2);
    if (entries[i].variables) std::memset(entries[i].variables, 0, entries[i].variablesCapacity);
    if (versionCounts) versionCounts[i] = 0;
  }
  FolderIndex* index = nullptr;
  BU_TRY(ctx, IndexOf(ctx, mediaId, location, setName, revisionTime, index));
  const FolderNode* node = nullptr;
  BU_TRY(ctx, index->FindFolder(ctx, folder, node));
  uint32_t filled = 0;
  // The walk returns a status, so a FolderFiles failure at any depth aborts the listing through
  // BU_TRY. Reaching `count` stops it quietly.
  auto walk = [&](auto& self, const FolderNode& at, const std::u16string& path) -> uint32_t {
    if (filled >= count) return 0;
    std::vector<FileDetail> files;
    BU_TRY(ctx, index->FolderFiles(ctx, at, files));
    for (const FileDetail& file : files) {
      if (filled >= count) return 0;
      const BrowseEntry e = BrowseEntryOf(file, path);
      BuEngCatalogEntryRecord* rec = &entries[filled];
      CatalogEntryFields f = e.fields;
      f.folderPathLength = static_cast<uint16_t>(path.size() + 1);
      (void)FillEntryRecord(std::span<uint8_t>(reinterpret_cast<uint8_t*>(rec), sizeof *rec), 2, f);
      // A variables blob larger than its buffer is skipped, not truncated.
      if (rec->variables && e.variables.size() <= rec->variablesCapacity)
        CopyBytes(rec->variables, e.variables.data(), e.variables.size());
      (void)CopyWhole(rec->folderPath, rec->folderPathCapacity, path);
      if (versionCounts) versionCounts[filled] = static_cast<uint32_t>(e.versions.size());
      ++filled;
    }
    if (!recursive) return 0;
    for (const auto& [key, child] : at.folders) {
      // When the start folder is empty, its children's paths have no leading separator.
      const std::u16string childPath = path.empty() ? key : Join(path, key);
      BU_TRY(ctx, self(self, *child, childPath));
    }
    return 0;
  };
  // Unlike FolderChildren, entries in the start folder get `folder` as given, with no separator
  // added.
  BU_TRY(ctx, walk(walk, *node, std::u16string(folder)));
  return 0;
}

uint32_t EntryRevisions(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                        const char16_t* setName, const char16_t* path, uint64_t revisionTime,
                        uint32_t count, uint32_t* revisionCount, BuEngEntryRevision* revisions) {
  *revisionCount = 0;
  FolderIndex* index = nullptr;
  BU_TRY(ctx, IndexOf(ctx, mediaId, location, setName, revisionTime, index));
  std::u16string folder, name;
  SplitPath(path, folder, name);
  FileDetail file;
  BU_TRY(ctx, index->FindFile(ctx, folder, name, file));
  const auto& list = index->Revisions();
  uint32_t n = 0;
  // Versions are taken in history order, at most `count` of them, and the output index n becomes
  // each one's position.
  for (const EntryVersion& v : file.history.versions) {
    if (n >= count) break;
    // A version naming a revision past the index's list fails as a malformed record. The records
    // written so far stay, but revisionCount remains 0.
    if (v.revision >= list.size())
      return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, file.fullPath.c_str());
    // The revision time is the backupTime of that revision in the index, not a value stored with
    // the version.
    PutRevision({v.attributes, v.lastWriteTime, v.size, list[v.revision].backupTime, n, v.revision},
                &revisions[n]);
    ++n;
  }
  *revisionCount = n;
  return 0;
}

// ---- The catalog cursor ----------------------------------------------------------------------

uint32_t OpenCursor(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                    const char16_t* setName) {
  CatalogCursor& cursor = State().cursor;
  // There is one shared cursor, so opening while it is open fails with kWrongState naming its
  // catalog; CloseCursor must come first.
  if (cursor.IsOpen()) return BU_FAIL_TEXTS(ctx, code::kWrongState, cursor.CatalogPath().c_str());
  std::u16string catalog;
  BU_TRY(ctx, SetCatalog(ctx, mediaId, location, setName, catalog));
  BU_TRY(ctx, cursor.Open(ctx, catalog, -1));
  return 0;
}

void CloseCursor() {
  State().cursor.Close();
}

void ReleaseIndexes() {
  // Drops both indexes; the next folder query or path look-up builds them again.
  State().index.Clear();
  State().lookup.Clear();
}

uint32_t NextEntry(CallContext& ctx, uint32_t structVersion, BuEngCatalogEntryRecord* entry,
                   uint64_t* pathKey) {
  CatalogCursor& cursor = State().cursor;
  BrowseEntry e;
  // Steps the shared cursor, which OpenCursor must have opened. The key is handed back even when
  // writing the record then fails.
  BU_TRY(ctx, cursor.Next(ctx, false, e));
  *pathKey = e.pathKey;
  BU_TRY(ctx, WriteEntry(ctx, e, structVersion, entry));
  return 0;
}

uint32_t CatalogInfo(CallContext& ctx, BuEngEntryRevision* revision) {
  PathVersion v;
  bool filled = false;
  BU_TRY(ctx, State().cursor.NextRevision(ctx, v, filled));
  // When the cursor fills no revision, `revision` is left untouched.
  if (filled) PutRevision(v, revision);
  return 0;
}

namespace {

// Opens the set's catalog in a cursor of the caller's own.
uint32_t OpenOwn(CallContext& ctx, CatalogCursor& cursor, const char16_t* mediaId,
                 const char16_t* location, const char16_t* setName) {
  std::u16string catalog;
  BU_TRY(ctx, SetCatalog(ctx, mediaId, location, setName, catalog));
  BU_TRY(ctx, cursor.Open(ctx, catalog, -1));
  return 0;
}

}  // namespace

uint32_t FindCatalogEntry(CallContext& ctx, uint32_t number, const char16_t* mediaId,
                          const char16_t* location, const char16_t* setName,
                          BuEngCatalogEntryRecord* entry, uint64_t* pathKey,
                          uint32_t* versionCount) {
  // A private cursor leaves the shared one alone, but every call steps from the first entry up to
  // `number`.
  CatalogCursor cursor;
  BU_TRY(ctx, OpenOwn(ctx, cursor, mediaId, location, setName));
  BrowseEntry e;
  for (uint32_t i = 0;; ++i) {
    // The flag is true only for the wanted entry, the one whose versions are counted and written.
    BU_TRY(ctx, cursor.Next(ctx, i == number, e));
    if (i == number) break;
  }
  *pathKey = e.pathKey;
  *versionCount = static_cast<uint32_t>(e.versions.size());
  // This record is always written with layout 0.
  BU_TRY(ctx, WriteEntry(ctx, e, 0, entry));
  return 0;
}

uint32_t ScanCatalog(CallContext& ctx, uint64_t pathKey, uint32_t steps, const char16_t* mediaId,
                     const char16_t* location, const char16_t* setName,
                     BuEngEntryRevision* revision) {
  CatalogCursor cursor;
  BU_TRY(ctx, OpenOwn(ctx, cursor, mediaId, location, setName));
  BrowseEntry e;
  // Steps until the entry with `pathKey`. A key that is never found ends with the cursor's failure
  // at the catalog's end.
  do {
    BU_TRY(ctx, cursor.Next(ctx, false, e));
  } while (e.pathKey != pathKey);
  PathVersion v;
  bool filled = false;
  // steps + 1 revisions are read, so steps 0 gives the first revision and steps 2 the third. Only
  // the last one read is written.
  for (uint32_t i = 0; i <= steps; ++i) BU_TRY(ctx, cursor.NextRevision(ctx, v, filled));
  if (filled) PutRevision(v, revision);
  return 0;
}

uint32_t EntriesByKey(CallContext& ctx, const uint64_t* keys, uint32_t count,
                      const char16_t* mediaId, const char16_t* location, const char16_t* setName,
                      uint32_t structVersion, void* entries, uint32_t* versionCounts) {
  CatalogCursor& cursor = State().cursor;
  // Opens the shared cursor, so this fails with kWrongState if a cursor is already open. Every
  // path after the open closes it again.
  BU_TRY(ctx, OpenCursor(ctx, mediaId, location, setName));
  std::unordered_multimap<uint64_t, uint32_t> positions;
  // Maps each caller key to its slot index.
  for (uint32_t i = 0; i < count; ++i) positions.emplace(keys[i], i);
  if (versionCounts) std::fill_n(versionCounts, count, 0u);
  uint32_t rc = 0;
  // Stops once every key is matched or at the first failure. A key absent from the catalog runs
  // the cursor to its end, and that failure is returned.
  for (uint32_t done = 0; done < count && rc == 0;) {
    BrowseEntry e;
    if (cursor.Next(ctx, versionCounts != nullptr, e) != 0) {
      rc = BU_TRACE(ctx);
      break;
    }
    const auto it = positions.find(e.pathKey);
    if (it == positions.end()) continue;
    const uint32_t at = it->second;
    positions.erase(it);
    if (versionCounts) versionCounts[at] = static_cast<uint32_t>(e.versions.size());
    // A record's slot follows the caller's key order, not the catalog order.
    rc = WriteEntry(ctx, e, structVersion, RecordAt(entries, structVersion, at));
    ++done;
  }
  CloseCursor();
  return rc;
}

uint32_t EntriesByPath(CallContext& ctx, const char16_t* const* paths, uint32_t count,
                       const char16_t* mediaId, const char16_t* location, const char16_t* setName,
                       uint32_t structVersion, void* entries, uint64_t* pathKeys,
                       uint32_t* versionCounts) {
  // Refuses while the shared cursor is open, even though the look-up goes through the separate
  // `lookup` index.
  if (State().cursor.IsOpen())
    return BU_FAIL_TEXTS(ctx, code::kWrongState, State().cursor.CatalogPath().c_str());
  for (uint32_t i = 0; i < count; ++i) {
    // All slots are cleared first at the host's layout, so paths that are not found come back
    // empty.
    ClearRecord(RecordAt(entries, structVersion, i), structVersion);
    if (pathKeys) pathKeys[i] = 0;
    if (versionCounts) versionCounts[i] = 0;
  }
  std::u16string catalog;
  BU_TRY(ctx, SetCatalog(ctx, mediaId, location, setName, catalog));
  FolderIndex& lookup = State().lookup;
  // `lookup` is rebuilt at the newest revision on every call.
  BU_TRY(ctx, lookup.Build(ctx, catalog, -1, kNewestRevisionTime));
  std::vector<std::u16string> all(paths, paths + count);
  std::vector<std::optional<FileDetail>> found;
  BU_TRY(ctx, lookup.FindFilesByPath(ctx, all, found));
  uint32_t rc = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // A key names one exact path: a file found only ignoring case is not this path's.
    if (!found[i] || found[i]->fullPath != all[i]) continue;
    std::u16string folder, name;
    SplitPath(all[i], folder, name);
    // The record carries the folder in the host's form from HostFolderPath.
    const BrowseEntry e = BrowseEntryOf(*found[i], HostFolderPath(folder));
    if (pathKeys) pathKeys[i] = e.pathKey;
    if (versionCounts) versionCounts[i] = static_cast<uint32_t>(e.versions.size());
    // Each write gets its own context. Only the first failure is moved into ctx and returned, and
    // the remaining paths are still filled.
    CallContext one;
    if (WriteEntry(one, e, structVersion, RecordAt(entries, structVersion, i)) != 0 && rc == 0) {
      ctx = std::move(one);
      rc = BU_TRACE(ctx);
    }
  }
  return rc;
}

// ---- Blob and sizes --------------------------------------------------------------------------

uint32_t CatalogBlob(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                     const char16_t* setName, void* data, uint32_t maxSize, uint32_t& size) {
  size = 0;
  // The whole buffer is zeroed first. `size` reports the full blob even when only maxSize bytes
  // were copied, so a caller can see that a larger buffer is needed.
  if (data) std::memset(data, 0, maxSize);
  CatalogCursor& cursor = State().cursor;
  // Refuses while the shared cursor is open, as OpenCursor does.
  if (cursor.IsOpen()) return BU_FAIL_TEXTS(ctx, code::kWrongState, cursor.CatalogPath().c_str());
  std::u16string catalog;
  BU_TRY(ctx, SetCatalog(ctx, mediaId, location, setName, catalog));
  DbIo db;
  BU_TRY(ctx, OpenForBrowse(ctx, db, catalog, -1));
  if (db.VariableCount() > 0) {
    const auto v = db.Variable(0);
    if (data) CopyBytes(data, v.data(), std::min<size_t>(v.size(), maxSize));
    size = static_cast<uint32_t>(v.size());
  }
  CallContext closing;
  (void)db.Close(closing);
  return 0;
}

uint32_t RecordedSizes(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                       const char16_t* setName,
                       std::unordered_map<std::u16string, uint64_t>& sizes) {
  sizes.clear();
  // Server media yield an empty map and success, not DataFolderOf's NotBuilt failure.
  if (IsServerMarker(mediaId) || IsServerMarker(location)) return 0;
  std::u16string catalog;
  // A set without a catalog is not an error here: kNotFound is cleared and the map stays empty.
  if (SetCatalog(ctx, mediaId, location, setName, catalog) != 0) {
    if (ctx.GetCode() != code::kNotFound) return BU_TRACE(ctx);
    ctx.ClearError();
    return 0;
  }
  CatalogCursor cursor;
  BU_TRY(ctx, cursor.Open(ctx, catalog, -1));
  for (;;) {
    BrowseEntry e;
    if (cursor.Next(ctx, false, e) != 0) {
      // kNoSuchItem marks the end of the catalog and is cleared. Any other cursor failure is
      // returned with the map partly filled.
      if (ctx.GetCode() != code::kNoSuchItem) return BU_TRACE(ctx);
      ctx.ClearError();
      break;
    }
    // The key is the folder path followed by the name. try_emplace keeps the first size seen when
    // a key repeats.
    sizes.try_emplace(e.folderPath + e.fields.name, e.fields.size);
  }
  return 0;
}

}  // namespace bueng::engine::browse
