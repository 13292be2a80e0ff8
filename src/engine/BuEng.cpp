/*
 * Builds the host-facing operation table that Interface() hands out, one Op function per slot,
 * each wrapping its work in RunOperation. Every Op first checks the host's arguments with the
 * shared Check helpers and BU_REQUIRE, which return at the first bad argument, and then passes the
 * call on to browse::, imp::, the local session runners or the list-file functions. Operations
 * that run a backup, purge, fetch or catalog change call browse::ReleaseIndexes before taking a
 * handler from CurrentMediaHandler, because the session may replace or delete catalogs that a
 * folder index holds open. Where a media id is the server marker, backups, restores, fetches and
 * purges answer through NotBuilt, and catalog changes reject it as an argument. The file-level
 * flag serverCursor is set by the two cursor-opening operations and read by NextCatalogEntry, so
 * it depends on which of them opened the current cursor.
 */
#include "engine/BuEng.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "backup/PurgeWalk.h"
#include "base/FileIo32.h"
#include "base/KxResMgr.h"
#include "base/Logging.h"
#include "catalog/CatalogBrowse.h"
#include "catalog/ListFileIo.h"
#include "engine/BrowseOps.h"
#include "engine/BuEngImp.h"
#include "engine/HostEntryRecord.h"
#include "engine/HostMediaHandler.h"
#include "engine/HostProgress.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "restore/RestoreCommon.h"
#include "session/AccountQuery.h"
#include "session/LocalBackup.h"
#include "session/LocalPurge.h"
#include "session/LocalRestore.h"
#include "session/ModifyCatalog.h"
#include "session/SessionStats.h"
#include "session/TransportState.h"
#include "settings/BuSettings.h"
#include "settings/EngineOptions.h"
#include "settings/LastJobProfile.h"

namespace bueng::engine {

static constexpr const char kModule[] = "BuEng";

// A path argument: not null, and fewer than 260 units before its terminator.
#define BU_REQUIRE_PATH(path, name)                   \
  do {                                                \
    BU_REQUIRE(path, name "=NULL");                   \
    BU_REQUIRE(IsUsablePath(path), name " too long"); \
  } while (0)
// Returns from the enclosing body, with a trace entry, when a check helper failed.
#define BU_CHECK(expr)                     \
  do {                                     \
    if ((expr) != 0) return BU_TRACE(ctx); \
  } while (0)

namespace {

// Locking mode for RunOperation: kLocked takes the engine lock for the whole operation and is used
// by every operation that touches sessions, catalogs, lists or the shared settings state.
constexpr Locking kLocked = Locking::kTake;
// The unlocked mode is used only by operations that just store a value through an options:: setter
// (transfer limit, encrypted-file handling, media handler, throttle, return-file option, quota
// check, stop-when-unchanged, free space, session data limit).
constexpr Locking kNoLock = Locking::kNone;
// All 64 bits set, the largest uint64_t; the folder queries that take no time from the host pass
// this as their revision time.
constexpr uint64_t kNewestTime = ~uint64_t{0};  // selects the newest revision

// Whether the catalog cursor was opened for the server's media (slot 49).
bool serverCursor = false;

// ---- Argument checks shared by several operations ----------------------------------------

uint32_t CheckLocation(CallContext& ctx, const char16_t* mediaId, const char16_t* location) {
  // Each BU_REQUIRE_PATH returns its failure code from this helper at once, so the media id is
  // reported before the location; callers wrap the helper in BU_CHECK, which turns any non-zero
  // result into a return with a trace entry.
  BU_REQUIRE_PATH(mediaId, "mediaId");
  BU_REQUIRE_PATH(location, "location");
  return 0;
}

// The checks run in argument order, so with both the location and the set name bad only the
// location is reported.
uint32_t CheckSet(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                  const char16_t* setName) {
  BU_CHECK(CheckLocation(ctx, mediaId, location));
  BU_REQUIRE_PATH(setName, "setName");
  return 0;
}

// The basic record has no version tag, so only its presence is checked; the field contents are
// left to the code that reads them.
uint32_t CheckAccount(CallContext& ctx, const BuEngAccountRecord* account) {
  BU_REQUIRE(account, "pAccount=NULL");
  return 0;
}

// The extended overload is chosen by the templates instantiated with BuEngAccountRecordEx; a
// record whose tag is neither of the two known tags is rejected before any other field of it is
// used.
uint32_t CheckAccount(CallContext& ctx, const BuEngAccountRecordEx* account) {
  BU_REQUIRE(account, "pAccount=NULL");
  const uint32_t tag = account->versionTag;
  BU_REQUIRE(tag == BUENG_ACCOUNT_TAG_V0 || tag == BUENG_ACCOUNT_TAG_V1, "versionTag");
  return 0;
}

// The bytes of the host's account record, as the credential reader takes them.
template <class Account>
std::span<const uint8_t> AccountBytes(const Account& account) {
  // `sizeof account` on the reference gives the size of the referenced type, so for an extended
  // record the span covers the whole extended record and not just its embedded basic one; the span
  // points into the host's memory and is valid only while that record is.
  return {reinterpret_cast<const uint8_t*>(&account), sizeof account};
}

uint32_t CheckStructVersion(CallContext& ctx, uint32_t structVersion) {
  // Values from 0 up to and including BUENG_MAX_STRUCT_VERSION pass; OpGetNextCatalogEntry always
  // uses 0, so only the other callers can ask for a later entry layout.
  BU_REQUIRE(structVersion <= BUENG_MAX_STRUCT_VERSION, "structVersion");
  return 0;
}

// Restore parameters: source and location are paths, the destination a text under 260 units
// (empty: each file to its own path).
uint32_t CheckRestore(CallContext& ctx, const char16_t* source, const char16_t* location,
                      const BuEngAccountRecord* account, const char16_t* destination) {
  // The source and location are checked before the account and the destination, so the first
  // failing argument in that order is the one reported.
  BU_REQUIRE_PATH(source, "source");
  BU_REQUIRE_PATH(location, "location");
  BU_CHECK(CheckAccount(ctx, account));
  // The path check only rejects null and overlong text, so an empty destination passes here and
  // reaches the restore as the "each file to its own path" case.
  BU_REQUIRE_PATH(destination, "destination");
  return 0;
}

// The local media of a catalog change: paths, and never the server.
uint32_t CheckLocalSet(CallContext& ctx, const char16_t* mediaRoot, const char16_t* location,
                       const char16_t* setName) {
  // All three texts are checked as paths before the server test, so IsServerMarker is only ever
  // given a non-null text of usable length.
  BU_REQUIRE_PATH(mediaRoot, "mediaRoot");
  BU_REQUIRE_PATH(location, "location");
  BU_REQUIRE_PATH(setName, "setName");
  // A catalog change is refused for the server marker, where the backups and restores would answer
  // through NotBuilt instead; the change always works on a local data folder.
  BU_REQUIRE(!IsServerMarker(mediaRoot), "mediaRoot");
  return 0;
}

// An array of path texts: present, a count above 0, every path usable.
uint32_t CheckPathArray(CallContext& ctx, const char16_t* const* paths, int32_t count) {
  // `count` is signed and comes from the host; a count of 0 or below, for example -1, fails before
  // the loop, so the loop never reads past an empty or negative count.
  BU_REQUIRE(paths, "paths=NULL");
  BU_REQUIRE(count > 0, "count");
  // Every element is checked, and the first null or overlong path stops the operation before any
  // path is used.
  for (int32_t i = 0; i < count; ++i) BU_REQUIRE_PATH(paths[i], "paths[i]");
  return 0;
}

// Blobs handed in: the data pointer is required when the blob has a size. `required` is clear
// where the blob may be left out.
template <class Blob>
uint32_t CheckBlobIn(CallContext& ctx, const Blob* blob, bool required) {
  // A missing blob is accepted only when the caller marks it optional (the backups);
  // ModifyVariables passes `required` set, so there a null blob fails.
  if (!blob) {
    BU_REQUIRE(!required, "pBlob=NULL");
    return 0;
  }
  // A blob of size 0 may have null data; ModifyVariables then gives the catalog a pointer to a
  // local zero byte rather than null.
  BU_REQUIRE(blob->size == 0 || blob->data, "pBlob->data=NULL");
  return 0;
}

// Blobs filled by the engine: the data pointer is required when the blob offers room.
template <class Blob>
uint32_t CheckBlobOut(CallContext& ctx, const Blob* blob) {
  // The output blob itself is always required; with maxSize 0 its data may be null, and
  // browse::CatalogBlob then receives a capacity of 0, so only the full size comes back.
  BU_REQUIRE(blob, "pBlob=NULL");
  BU_REQUIRE(blob->maxSize == 0 || blob->data, "pBlob->data=NULL");
  return 0;
}

// A list file of paths and entries (slots 62 to 66, 82, 89): a non-empty path.
uint32_t CheckListFile(CallContext& ctx, const char16_t* listFile) {
  // The path check lets an empty text through, so the next check rejects an empty file name
  // separately.
  BU_REQUIRE_PATH(listFile, "listFileName");
  BU_REQUIRE(listFile[0] != 0, "listFileName");
  return 0;
}

// A path text of a list record: usable and beginning with a drive letter, a colon and a
// backslash.
uint32_t CheckListText(CallContext& ctx, const char16_t* text) {
  BU_REQUIRE_PATH(text, "text");
  BU_REQUIRE(StartsWithDriveRoot(text), "text");
  return 0;
}

uint32_t CheckPathRecord(CallContext& ctx, const BuEngPathRecord* record) {
  BU_REQUIRE(record, "pPathRecord=NULL");
  const char16_t* path = record->path;
  BU_REQUIRE_PATH(path, "pPathRecord->path");
  // The first three units must be non-zero before StartsWithDriveRoot looks at them, so a two-unit
  // path such as "C:" fails here rather than being read past its terminator.
  BU_REQUIRE(path[0] != 0 && path[1] != 0 && path[2] != 0, "pPathRecord->path");
  BU_REQUIRE(StartsWithDriveRoot(path), "pPathRecord->path");
  // The record's data may be null only when its length is 0; PathParts relies on this and only
  // builds a data span for a non-zero length.
  BU_REQUIRE(record->dataLength == 0 || record->data, "pPathRecord->data=NULL");
  return 0;
}

// The list-file operations of the server restore and the purges share their shape.
uint32_t CheckSession(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                      const BuEngAccountRecord* account) {
  // The media id and location come first and the account after, as in the other helpers; the
  // account record's contents are not looked at here.
  BU_CHECK(CheckLocation(ctx, mediaId, location));
  BU_CHECK(CheckAccount(ctx, account));
  return 0;
}

// ---- Local media: backups and catalog fetches to a folder other than the server -------------

// The set name of an account record (48 units, ended by a zero when shorter).
std::u16string AccountSetName(const BuEngAccountRecord& account) {
  // Counts units up to the array's size, stopping at the first zero: "ABC" followed by zeros
  // yields a length of 3, and a name that fills every unit with no zero is taken whole at the
  // array's full length.
  size_t n = 0;
  while (n < std::size(account.setName) && account.setName[n] != 0) ++n;
  return std::u16string(account.setName, n);
}

// These overloads let the templates reach the basic record whether they were given the basic form
// or the extended one, which embeds the basic record as its `account` member.
const BuEngAccountRecord& BasicAccount(const BuEngAccountRecord* account) {
  return *account;
}
const BuEngAccountRecord& BasicAccount(const BuEngAccountRecordEx* account) {
  return account->account;
}

// The new catalog's variables from a backup's arguments: variable 0 is the host's catalog blob,
// variable 1 the 48-byte text of an extended account record.
template <class Blob, class Account>
void AddCatalogVariables(LocalBackupRequest& request, const Blob* blob, const Account* account) {
  // Decided at compile time from the template argument, so each instantiation has only one of the
  // two shapes of this function.
  constexpr bool kExtended = std::is_same_v<Account, BuEngAccountRecordEx>;
  // With no blob and a basic account the request gets no variables at all, and the new catalog
  // carries none.
  if (!blob && !kExtended) return;
  // Variable 0 is pushed even when the blob is absent, with size 0 and null data, so that for an
  // extended account the 48-byte text still lands at index 1; a blob of size 0 also gets null data
  // rather than its pointer.
  request.variables.push_back(
      {blob ? static_cast<uint32_t>(blob->size) : 0u,
       blob && blob->size ? static_cast<const uint8_t*>(blob->data) : nullptr});
  // `if constexpr` keeps the `variable1` access out of the basic instantiation, so it is only
  // compiled for BuEngAccountRecordEx.
  if constexpr (kExtended)
    request.variables.push_back(
        {static_cast<uint32_t>(sizeof account->variable1), account->variable1});
}

// Runs a local backup session with the current handler and keeps its statistics for
// GetLastSessionStatistics. `count` receives the files the session selected.
template <class Account>
uint32_t LocalBackup(CallContext& ctx, LocalBackupRequest& request, const char16_t* mediaRoot,
                     const char16_t* location, const Account* account, uint32_t dropHistory,
                     uint32_t* count) {
  // The set name is always taken from the basic record, so both account forms address the same set
  // for the same name.
  request.setName = AccountSetName(BasicAccount(account));
  // The credentials bytes are the whole record as the host passed it, including the extended part
  // for the Ex form.
  request.account = AccountBytes(*account);
  request.mediaRoot = mediaRoot;
  request.location = location;
  request.dropHistory = dropHistory != 0;
  browse::ReleaseIndexes();  // the session may replace or delete catalogs
  bool builtIn = false;
  // The handler is owned by this frame and is destroyed when LocalBackup returns, after the
  // statistics have been stored.
  const std::unique_ptr<LocalMediaHandler> media = CurrentMediaHandler(builtIn);
  // Only the built-in handler has the media keep digest copies; a handler installed by the host
  // leaves the flag false.
  request.mediaDigestsCopies = builtIn;
  SessionStats stats(kBackupSessionType);
  LocalBackupResult result;
  const uint32_t rc = LocalBackupSession(ctx, *media, request, result);
  // The selected-file count is written whether or not the session succeeded, so on a failure the
  // host sees whatever the result had reached.
  if (count) *count = result.selectedFiles;
  // Statistics are stored for every session result, failed ones included, with one round, so
  // GetLastSessionStatistics reports the last backup even when it returned an error.
  stats.Store(rc, result.selectedFiles, result.failedFiles, 1, result.setDescriptor, result.stats);
  return rc;
}

uint32_t LocalFetch(CallContext& ctx, const char16_t* mediaRoot, const char16_t* location,
                    uint32_t* count) {
  // Released before the handler is made, as for the backups, because fetching a catalog may
  // replace one that an index holds open.
  browse::ReleaseIndexes();  // the session may replace or delete catalogs
  bool builtIn = false;
  const std::unique_ptr<LocalMediaHandler> media = CurrentMediaHandler(builtIn);
  // `count` is dereferenced without a check; its only caller, FetchSession, has already required
  // it and set it to 0.
  return LocalFetchCatalog(ctx, *media, mediaRoot, location, *count);
}

// ---- Local media: purges and catalog changes ------------------------------------------------

// The purge dispatcher: a local media id runs the local purge with the selection given; the
// server's answers as it did.
uint32_t Purge(CallContext& ctx, const char* operation, const char16_t* mediaId,
               const char16_t* location, const BuEngAccountRecord* account,
               std::span<const uint32_t> numbers, std::span<const uint64_t> keys,
               SelectionList* list, uint32_t mode) {
  // The server marker is handled before the indexes are released, so asking for a server purge
  // leaves the open folder indexes in place.
  if (IsServerMarker(mediaId)) return NotBuilt(ctx, operation);
  LocalPurgeRequest request;
  request.mediaRoot = mediaId;
  request.location = location;
  // The set name comes from the account record, as in the backups, and is cut at its first zero.
  request.setName = AccountSetName(*account);
  // In this file each caller fills at most one of numbers, keys and list; PurgeVersions fills none
  // and lets `mode` alone choose what is removed.
  request.numbers = numbers;
  request.keys = keys;
  request.list = list;
  request.mode = mode;
  request.account = AccountBytes(*account);
  browse::ReleaseIndexes();  // the session may replace or delete catalogs
  bool builtIn = false;
  const std::unique_ptr<LocalMediaHandler> media = CurrentMediaHandler(builtIn);
  LocalPurgeResult result;
  return LocalPurge(ctx, *media, request, result);
}

// The path keys of host entry records.
uint32_t EntryKeys(CallContext& ctx, const BuEngCatalogEntryRecord* const* entries, int32_t count,
                   std::vector<uint64_t>& keys) {
  // Keys are appended, so callers pass an empty vector; reading stops at the first record
  // ReadHostEntry rejects, and the caller then returns before any purge runs.
  for (int32_t i = 0; i < count; ++i) {
    HostEntry entry;
    // Records are read with layout version 0, the basic entry layout, whatever the host uses
    // elsewhere.
    BU_TRY(ctx, ReadHostEntry(ctx, entries[i], 0, entry));
    keys.push_back(PathKey(entry.fullPath));
  }
  return 0;
}

// Runs a catalog change and copies the new catalog's path to the caller (260 units).
uint32_t RunCatalogChange(CallContext& ctx, ModifyCatalogRequest& request, char16_t* catalogPath) {
  // The output is cleared first, so a change that fails leaves the host an empty text rather than
  // an old path.
  catalogPath[0] = 0;
  browse::ReleaseIndexes();  // the change replaces the set's catalog
  std::u16string path;
  BU_TRY(ctx, ModifyCatalog(ctx, request, path));
  // At most BUENG_MAX_PATH - 1 units are copied, leaving room for the terminator; a path of
  // exactly BUENG_MAX_PATH units keeps its first BUENG_MAX_PATH - 1.
  const size_t n = std::min<size_t>(path.size(), BUENG_MAX_PATH - 1);
  std::copy_n(path.data(), n, catalogPath);
  catalogPath[n] = 0;
  return 0;
}

// Slots 52 and 55: the supplied records, spaced by the layout's size.
// A new revision of a local set with the supplied entries merged as `mode` says.
uint32_t ChangeSupplied(CallContext& ctx, CatalogChange mode, uint32_t structVersion,
                        const std::vector<SuppliedEntry>& supplied, const char16_t* mediaRoot,
                        const char16_t* location, const char16_t* setName, char16_t* catalogPath) {
  ModifyCatalogRequest request;
  request.mediaRoot = mediaRoot;
  request.location = location;
  request.setName = setName;
  request.entries = supplied;
  request.structVersion = structVersion;
  // The mode decides whether the supplied entries are added or replaced, or removed;
  // CopyCatalogToSet builds its own request and leaves the mode at its default.
  request.mode = mode;
  return RunCatalogChange(ctx, request, catalogPath);
}

uint32_t ChangeEntries(CallContext& ctx, CatalogChange mode, uint32_t structVersion,
                       const void* entries, int32_t count, const char16_t* mediaRoot,
                       const char16_t* location, const char16_t* setName, char16_t* catalogPath) {
  // Records are spaced by the size of the host's layout version, not by
  // sizeof(BuEngCatalogEntryRecord), so a smaller older layout is still walked correctly: record i
  // starts at byte stride * i, for example record 2 at 2 * stride.
  const size_t stride = EntryRecordSize(structVersion);
  std::vector<SuppliedEntry> supplied;
  for (int32_t i = 0; i < count; ++i) {
    const auto* record = reinterpret_cast<const BuEngCatalogEntryRecord*>(
        static_cast<const uint8_t*>(entries) + stride * static_cast<size_t>(i));
    HostEntry entry;
    // The first record that fails to read stops the change before any catalog is touched, because
    // the whole vector is built before ChangeSupplied runs.
    BU_TRY(ctx, ReadHostEntry(ctx, record, structVersion, entry));
    supplied.push_back({entry.fields, entry.fullPath, std::move(entry.variables)});
  }
  return ChangeSupplied(ctx, mode, structVersion, supplied, mediaRoot, location, setName,
                        catalogPath);
}

// Slot 51: the entry records of a list file (as ListAddEntry writes them) added to the set.
uint32_t ChangeEntriesFromList(CallContext& ctx, uint32_t structVersion, const char16_t* listFile,
                               const char16_t* mediaRoot, const char16_t* location,
                               const char16_t* setName, char16_t* catalogPath) {
  SelectionList list;
  // The list is loaded for entry use, the form ListAddEntry writes; records of the other kinds are
  // rejected one by one in the loop below.
  BU_TRY(ctx, list.LoadFile(ctx, listFile, ListUse::kEntry, &MainLogSink()));
  std::vector<SuppliedEntry> supplied;
  for (size_t i = 0; i < list.size(); ++i) {
    ListRecord record;
    BU_TRY(ctx, list.ReadRecord(ctx, i, record));
    SuppliedEntry entry;
    entry.fullPath = record.Path();
    // The value part must hold exactly as many bytes as the md5 field; for example, a path record
    // with no such value fails the size test.
    const auto& md5 = record.parts[listfmt::kPartValue];
    // A record that is not an entry record (a path or a text) cannot be added as an entry.
    if (entry.fullPath.empty() || md5.size() != entry.fields.md5.size() ||
        !ReadEntryBlock(record.parts[listfmt::kPartBlock], entry.fields))
      return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, listFile, entry.fullPath);
    // The digest is copied only after its size was checked against the destination, so the copy
    // always fits.
    std::copy(md5.begin(), md5.end(), entry.fields.md5.begin());
    const size_t slash = entry.fullPath.find_last_of(u'\\');
    // The entry's name is the text after the last backslash: "C:\dir\a.txt" gives "a.txt", and a
    // path with no backslash is taken whole.
    entry.fields.name = entry.fullPath.substr(slash == std::u16string::npos ? 0 : slash + 1);
    // The record's data part becomes the entry's catalog variables unchanged.
    entry.variables = record.parts[listfmt::kPartData];
    supplied.push_back(std::move(entry));
  }
  // Entries from a list file are always added or replaced; there is no removal from a list.
  return ChangeSupplied(ctx, CatalogChange::kAddOrReplace, structVersion, supplied, mediaRoot,
                        location, setName, catalogPath);
}

// The restore operations for a local medium: the selection of `request` from the set's newest
// catalog through the installed handler. The server marker keeps its own answer (`name`).
uint32_t RestoreFromMedium(CallContext& ctx, const char* name, const char16_t* source,
                           const char16_t* location, const BuEngAccountRecord* account,
                           const char16_t* destination, uint32_t keepRelative,
                           uint32_t overwriteMode, LocalRestoreRequest& request,
                           LocalRestoreResult* result = nullptr) {
  // The server marker answers before any request field is set or a handler is made.
  if (IsServerMarker(source)) return NotBuilt(ctx, name);
  request.setName = AccountSetName(BasicAccount(account));
  request.mediaRoot = source;
  request.location = location;
  request.destination = destination;
  // Any non-zero keepRelative means true; the entry-number and entry-record restores always pass
  // 0.
  request.keepRelative = keepRelative != 0;
  request.overwrite = overwriteMode;
  bool builtIn = false;
  const std::unique_ptr<LocalMediaHandler> media = CurrentMediaHandler(builtIn);
  // `result` defaults to null for operations that report only the return code; the per-file
  // outcomes exist only when a caller passes a result.
  return LocalRestore(ctx, *media, request, result);
}

// One code per selection: 0 when its file was restored, the file's failure, or 0x2000089C when
// the walk never reached it.
template <typename Matches>
void PutRestoreResults(const LocalRestoreResult& result, int32_t count, uint32_t* results,
                       Matches matches) {
  // Each selection starts as kNoSuchItem and is overwritten by every matching outcome, so when
  // several outcomes match, the last one wins; with 3 selections and outcomes for the first and
  // third, the second keeps kNoSuchItem.
  for (int32_t i = 0; i < count; ++i) {
    results[i] = code::kNoSuchItem;
    for (const LocalRestoreOutcome& o : result.files)
      if (matches(i, o)) results[i] = o.code;
  }
}

// ---- Slots 0 to 13: include/exclude rules and their statistics ------------------------------

uint32_t OpGetRuleCount(BuEngInterface*, const char16_t* listFile, uint32_t* count) {
  // The rule and statistics operations check nothing themselves; each passes the host's arguments
  // straight to its imp:: function under the engine lock.
  return RunOperation(kLocked,
                      [&](CallContext& ctx) { return imp::GetRuleCount(ctx, listFile, count); });
}

uint32_t OpAddRules(BuEngInterface*, const char16_t* listFile, const BuEngRuleRecord* rules,
                    uint32_t count) {
  return RunOperation(kLocked,
                      [&](CallContext& ctx) { return imp::AddRules(ctx, listFile, rules, count); });
}

uint32_t OpAddRule(BuEngInterface*, const char16_t* listFile, const BuEngRuleRecord* rule) {
  // A single rule goes through AddRules as an array of one, so one and many rules share the same
  // checks and writes.
  return RunOperation(kLocked,
                      [&](CallContext& ctx) { return imp::AddRules(ctx, listFile, rule, 1); });
}

uint32_t OpGetRule(BuEngInterface*, const char16_t* listFile, int32_t ruleIndex,
                   BuEngRuleRecord* rule) {
  return RunOperation(
      kLocked, [&](CallContext& ctx) { return imp::GetRule(ctx, listFile, ruleIndex, rule); });
}

uint32_t OpDeleteRule(BuEngInterface*, const char16_t* listFile, int32_t ruleIndex) {
  return RunOperation(kLocked,
                      [&](CallContext& ctx) { return imp::DeleteRule(ctx, listFile, ruleIndex); });
}

uint32_t OpReplaceRule(BuEngInterface*, const char16_t* listFile, int32_t ruleIndex,
                       BuEngRuleRecord* rule) {
  return RunOperation(
      kLocked, [&](CallContext& ctx) { return imp::ReplaceRule(ctx, listFile, ruleIndex, rule); });
}

uint32_t OpGetRuleStatistics(BuEngInterface*, const char16_t* listFile, BuEngRuleCounts* counts,
                             BuEngStatisticsProgress* progress, uint32_t* encryptedSkipped) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    return imp::GetRuleStatistics(ctx, listFile, counts, progress, encryptedSkipped);
  });
}

uint32_t OpGetRuleSelectionTotals(BuEngInterface*, const char16_t* listFile, uint32_t ruleIndex,
                                  BuEngSelectionTotals* totals, BuEngStatisticsProgress* progress,
                                  uint32_t* encryptedSkipped) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    return imp::GetRuleSelectionTotals(ctx, listFile, ruleIndex, totals, progress,
                                       encryptedSkipped);
  });
}

uint32_t OpGetBackupEstimate(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                             const char16_t* setName, const char16_t* listFile,
                             BuEngSelectionTotals* totals, BuEngStatisticsProgress* progress,
                             uint32_t* encryptedSkipped) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    return imp::GetBackupEstimate(ctx, mediaId, location, setName, listFile, totals, progress,
                                  encryptedSkipped);
  });
}

// Selection totals share the statistics state of the other statistics operations: locked.
uint32_t OpGetSelectionTotals(BuEngInterface*, const char16_t* listFile,
                              BuEngSelectionTotals* totals, BuEngStatisticsProgress* progress,
                              uint32_t* encryptedSkipped) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    return imp::GetSelectionTotals(ctx, listFile, totals, progress, encryptedSkipped);
  });
}

uint32_t OpGetRuleStatistics2(BuEngInterface*, const char16_t* listFile, BuEngRuleCounts* counts,
                              BuEngStatisticsProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    // The forms without an encrypted-skipped output use a local counter whose value is dropped, so
    // both forms run the same imp:: code.
    uint32_t encryptedSkipped = 0;
    return imp::GetRuleStatistics(ctx, listFile, counts, progress, &encryptedSkipped);
  });
}

uint32_t OpGetRuleSelectionTotals2(BuEngInterface*, const char16_t* listFile, uint32_t ruleIndex,
                                   BuEngSelectionTotals* totals,
                                   BuEngStatisticsProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    uint32_t encryptedSkipped = 0;
    return imp::GetRuleSelectionTotals(ctx, listFile, ruleIndex, totals, progress,
                                       &encryptedSkipped);
  });
}

uint32_t OpGetBackupEstimate2(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                              const char16_t* setName, const char16_t* listFile,
                              BuEngSelectionTotals* totals, BuEngStatisticsProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    uint32_t encryptedSkipped = 0;
    return imp::GetBackupEstimate(ctx, mediaId, location, setName, listFile, totals, progress,
                                  &encryptedSkipped);
  });
}

uint32_t OpGetSelectionTotals2(BuEngInterface*, const char16_t* listFile,
                               BuEngSelectionTotals* totals, BuEngStatisticsProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    uint32_t encryptedSkipped = 0;
    return imp::GetSelectionTotals(ctx, listFile, totals, progress, &encryptedSkipped);
  });
}

// ---- Slots 14 to 37: sessions, sets, the catalog cursor, restore and purge ------------------

uint32_t FetchSession(CallContext& ctx, const char16_t* destination, const char16_t* location,
                      const BuEngAccountRecord* account, uint32_t* count) {
  // The error state is cleared before any check, so an error text left by an earlier operation
  // does not survive into this one.
  ctx.ClearError();
  BU_REQUIRE_PATH(destination, "destination");
  BU_REQUIRE_PATH(location, "location");
  BU_CHECK(CheckAccount(ctx, account));
  BU_REQUIRE(count, "pCount=NULL");
  *count = 0;
  if (IsServerMarker(destination)) return NotBuilt(ctx, "RunFetchSession");
  return LocalFetch(ctx, destination, location, count);
}

uint32_t OpRunFetchSession(BuEngInterface*, const char16_t* destination, const char16_t* location,
                           const BuEngAccountRecord* account, const void*, uint32_t* count,
                           BuEngSessionProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    // Held as a local so that the host's progress object stays bound for the whole session call
    // and the binding ends on every return path, the early BU_ returns included.
    ProgressBinding bind(progress);
    return FetchSession(ctx, destination, location, account, count);
  });
}

uint32_t OpGetSetCount(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                       uint32_t* count) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckLocation(ctx, mediaId, location));
    BU_REQUIRE(count, "pCount=NULL");
    // The count pointer is required above, so SetCount always has somewhere to write.
    return browse::SetCount(ctx, mediaId, location, count);
  });
}

uint32_t OpGetSetInfo(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                      uint32_t setIndex, BuEngSetRecord* set) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckLocation(ctx, mediaId, location));
    BU_REQUIRE(set, "pSetRecord=NULL");
    // The basic form has no room for catalog variable 1, so none is asked for.
    return browse::SetInfo(ctx, mediaId, location, setIndex, set, nullptr);
  });
}

// A backup session driven by an include/exclude list file (slots 17 and 18).
uint32_t BackupWithRules(CallContext& ctx, const char16_t* listFile, const char16_t* mediaId,
                         const char16_t* location, const BuEngAccountRecord* account,
                         uint32_t dropHistory, uint32_t* count) {
  ctx.ClearError();
  BU_REQUIRE_PATH(listFile, "iclFileName");
  BU_CHECK(CheckSession(ctx, mediaId, location, account));
  // The count is checked and zeroed before the server test, as in FetchSession.
  BU_REQUIRE(count, "pCount=NULL");
  *count = 0;
  if (IsServerMarker(mediaId)) return NotBuilt(ctx, "RunBackup");
  LocalBackupRequest request;
  // Only the rule file drives the selection; the request's path list stays empty in this form.
  request.ruleFile = listFile;
  return LocalBackup(ctx, request, mediaId, location, account, dropHistory, count);
}

uint32_t OpRunBackup(BuEngInterface*, const char16_t* listFile, const char16_t* mediaId,
                     const char16_t* location, const BuEngAccountRecord* account,
                     uint32_t dropHistory, BuEngBackupProgress* progress, uint32_t* count) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    return BackupWithRules(ctx, listFile, mediaId, location, account, dropHistory, count);
  });
}

uint32_t OpRunBackup2(BuEngInterface*, const char16_t* listFile, const char16_t* mediaId,
                      const char16_t* location, const BuEngAccountRecord* account,
                      uint32_t dropHistory, BuEngBackupProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    // The second form has no count output, so a local receives the selected-file count and it is
    // dropped.
    uint32_t count = 0;
    return BackupWithRules(ctx, listFile, mediaId, location, account, dropHistory, &count);
  });
}

uint32_t ReadSetDescription(CallContext& ctx, uint32_t mode, const char16_t* mediaId,
                            const char16_t* location, const BuEngAccountRecord* account,
                            BuEngSetDescription* description) {
  ctx.ClearError();
  // Mode 1 is the only one accepted; ReadSetDescription does only checks and fills nothing, and
  // the caller reads the description afterwards.
  BU_REQUIRE(mode == 1, "mode");
  BU_CHECK(CheckSession(ctx, mediaId, location, account));
  BU_REQUIRE(description, "pDescription=NULL");
  return 0;
}

uint32_t OpReadSetDescriptor(BuEngInterface*, uint32_t mode, [[maybe_unused]] uint32_t flags,
                             const char16_t* mediaId, const char16_t* location,
                             const BuEngAccountRecord* account, BuEngSetDescription* description) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(ReadSetDescription(ctx, mode, mediaId, location, account, description));
    // `flags` is not used; the set name is taken from the account record's field as it stands.
    return browse::SetDescription(ctx, mediaId, location, account->setName, description, nullptr);
  });
}

uint32_t OpFindCatalogEntry(BuEngInterface*, uint32_t entryNumber, const char16_t* mediaId,
                            const char16_t* location, const BuEngAccountRecord* account,
                            BuEngCatalogEntryRecord* entry, uint64_t* pathKey,
                            uint32_t* versionCount) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckSession(ctx, mediaId, location, account));
    BU_REQUIRE(entry, "pEntry=NULL");
    // All three outputs are required, so FindCatalogEntry always has a place for the entry, its
    // path key and its version count.
    BU_REQUIRE(pathKey, "pPathKey=NULL");
    BU_REQUIRE(versionCount, "pVersionCount=NULL");
    return browse::FindCatalogEntry(ctx, entryNumber, mediaId, location, account->setName, entry,
                                    pathKey, versionCount);
  });
}

uint32_t OpScanCatalog(BuEngInterface*, uint64_t pathKey, uint32_t revision,
                       const char16_t* mediaId, const char16_t* location,
                       const BuEngAccountRecord* account, BuEngEntryRevision* revisionOut) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckSession(ctx, mediaId, location, account));
    BU_REQUIRE(revisionOut, "pRevision=NULL");
    // The host's `revision` goes to ScanCatalog as its `steps` argument.
    return browse::ScanCatalog(ctx, pathKey, revision, mediaId, location, account->setName,
                               revisionOut);
  });
}

uint32_t OpOpenCatalog(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                       const BuEngAccountRecord* account) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckSession(ctx, mediaId, location, account));
    // WLen limited to 48 finds a zero within the field's first 48 units; a set name that fills all
    // 48 without a terminator is rejected.
    BU_REQUIRE(WLen(account->setName, 48) < 48, "setName too long");
    // This opening never counts as a server cursor, even for the server marker, so
    // NextCatalogEntry never clears digestReserved for entries read through it.
    serverCursor = false;
    return browse::OpenCursor(ctx, mediaId, location, account->setName);
  });
}

uint32_t OpCloseCatalog(BuEngInterface*) {
  return RunOperation(kLocked, [&](CallContext&) {
    // serverCursor is left as it is; each of the two opening operations sets it again.
    browse::CloseCursor();
    return 0u;
  });
}

// The cursor's next entry (slots 24 and 50).
uint32_t NextCatalogEntry(CallContext& ctx, uint32_t structVersion, BuEngCatalogEntryRecord* entry,
                          uint64_t* pathKey, void* reserved) {
  ctx.ClearError();
  BU_CHECK(CheckStructVersion(ctx, structVersion));
  BU_REQUIRE(entry, "pEntry=NULL");
  BU_REQUIRE(pathKey, "pPathKey=NULL");
  // The reserved pointer must be null; any value is rejected before the cursor advances.
  BU_REQUIRE(!reserved, "reserved");
  BU_TRY(ctx, browse::NextEntry(ctx, structVersion, entry, pathKey));
  // Applied after NextEntry has filled the record: a cursor opened by OpOpenCatalogForFolder on
  // the server marker gets digestReserved cleared in layout version 2; other versions and local
  // cursors are left as read.
  if (serverCursor && structVersion == 2) entry->digestReserved = 0;
  return 0u;
}

uint32_t OpGetNextCatalogEntry(BuEngInterface*, BuEngCatalogEntryRecord* entry, uint64_t* pathKey,
                               void* reserved) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    // The basic slot always reads entries in layout version 0.
    return NextCatalogEntry(ctx, 0, entry, pathKey, reserved);
  });
}

uint32_t CatalogInfo(CallContext& ctx, BuEngEntryRevision* revision) {
  ctx.ClearError();
  // The revision output is required before the cursor is asked for its catalog's details.
  BU_REQUIRE(revision, "pRevision=NULL");
  return browse::CatalogInfo(ctx, revision);
}

uint32_t OpGetCatalogInfo(BuEngInterface*, BuEngEntryRevision* revision) {
  return RunOperation(kLocked, [&](CallContext& ctx) { return CatalogInfo(ctx, revision); });
}

uint32_t OpRestoreEntry(BuEngInterface*, uint32_t entryNumber, const char16_t* source,
                        const char16_t* location, const BuEngAccountRecord* account,
                        [[maybe_unused]] uint64_t value, const char16_t* destination,
                        uint32_t overwriteMode, BuEngRestoreProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    BU_CHECK(CheckRestore(ctx, source, location, account, destination));
    LocalRestoreRequest request;
    // The span points at the by-value parameter, which lives until the lambda and the restore have
    // returned.
    request.numbers = std::span<const uint32_t>(&entryNumber, 1);
    request.count = 1;
    // The entry-number restores never keep relative paths, and this form passes no result, so the
    // host gets only the return code.
    return RestoreFromMedium(ctx, "RestoreEntry", source, location, account, destination, 0,
                             overwriteMode, request);
  });
}

uint32_t OpRestoreEntriesByRecord(BuEngInterface*, const BuEngCatalogEntryRecord* const* entries,
                                  int32_t count, const char16_t* source, const char16_t* location,
                                  const BuEngAccountRecord* account,
                                  [[maybe_unused]] uint64_t value, const char16_t* destination,
                                  uint32_t overwriteMode, BuEngRestoreProgress* progress,
                                  uint32_t* results) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    BU_REQUIRE(entries, "pEntries=NULL");
    BU_REQUIRE(count > 0, "count");
    // Every element is checked before any is read, so the key loop below never dereferences a null
    // record.
    for (int32_t i = 0; i < count; ++i) BU_REQUIRE(entries[i], "pEntries[i]=NULL");
    BU_CHECK(CheckRestore(ctx, source, location, account, destination));
    BU_REQUIRE(results, "pResults=NULL");
    std::vector<uint64_t> keys(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      const BuEngCatalogEntryRecord& e = *entries[i];
      // A null folder path counts as empty, and the name is read up to its array size or first
      // zero; the two are joined as they stand, with no separator added, before the key is taken.
      std::u16string path = e.folderPath ? std::u16string(e.folderPath) : std::u16string();
      size_t n = 0;
      while (n < std::size(e.name) && e.name[n] != 0) ++n;
      path.append(e.name, n);
      keys[i] = PathKey(path);
    }
    LocalRestoreRequest request;
    request.keys = keys;
    request.count = count;
    LocalRestoreResult result;
    const uint32_t rc = RestoreFromMedium(ctx, "RestoreEntriesByRecord", source, location, account,
                                          destination, 0, overwriteMode, request, &result);
    // Outcomes are matched to selections by the key of the outcome's path, the same PathKey
    // computed for the selection.
    PutRestoreResults(result, count, results, [&](int32_t i, const LocalRestoreOutcome& o) {
      return PathKey(o.path) == keys[i];
    });
    // The session's code is returned while each file's own result sits in `results`; a restore
    // that never reached a file leaves kNoSuchItem there.
    return rc;
  });
}

uint32_t OpRestoreEntries(BuEngInterface*, const uint32_t* entryNumbers, int32_t count,
                          const char16_t* source, const char16_t* location,
                          const BuEngAccountRecord* account, [[maybe_unused]] uint64_t value,
                          const char16_t* destination, uint32_t overwriteMode,
                          BuEngRestoreProgress* progress, uint32_t* results) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    BU_REQUIRE(entryNumbers, "pEntryNumbers=NULL");
    BU_REQUIRE(count > 0, "count");
    BU_CHECK(CheckRestore(ctx, source, location, account, destination));
    BU_REQUIRE(results, "pResults=NULL");
    LocalRestoreRequest request;
    // The span refers to the host's own array for the call's length; no copy is taken.
    request.numbers = std::span<const uint32_t>(entryNumbers, static_cast<size_t>(count));
    request.count = count;
    LocalRestoreResult result;
    const uint32_t rc = RestoreFromMedium(ctx, "RestoreEntries", source, location, account,
                                          destination, 0, overwriteMode, request, &result);
    PutRestoreResults(result, count, results, [&](int32_t i, const LocalRestoreOutcome& o) {
      // Here outcomes are matched by entry number rather than by path key.
      return o.number == entryNumbers[i];
    });
    return rc;
  });
}

uint32_t PurgeSet(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                  const BuEngAccountRecord* account) {
  ctx.ClearError();
  BU_CHECK(CheckSession(ctx, mediaId, location, account));
  // The server marker answers before the indexes are released.
  if (IsServerMarker(mediaId)) return NotBuilt(ctx, "PurgeBackupSet");
  browse::ReleaseIndexes();  // the session may replace or delete catalogs
  bool builtIn = false;
  const std::unique_ptr<LocalMediaHandler> media = CurrentMediaHandler(builtIn);
  // The whole set named in the account record is purged through the current handler.
  return LocalPurgeSet(ctx, *media, mediaId, location, AccountSetName(*account));
}

uint32_t OpPurgeBackupSet(BuEngInterface*, const void*, const char16_t* mediaId,
                          const char16_t* location, const BuEngAccountRecord* account,
                          BuEngSessionProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    // Both slots share PurgeSet; the first form's extra pointer argument is not used.
    return PurgeSet(ctx, mediaId, location, account);
  });
}

uint32_t OpPurgeBackupSet2(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                           const BuEngAccountRecord* account, BuEngSessionProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    return PurgeSet(ctx, mediaId, location, account);
  });
}

uint32_t OpPurgeVersions(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                         uint32_t mode, const BuEngAccountRecord* account,
                         BuEngSessionProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    BU_CHECK(CheckSession(ctx, mediaId, location, account));
    // No selection is given; `mode` alone tells LocalPurge what to remove, and the server marker
    // answers through Purge's NotBuilt.
    return Purge(ctx, "PurgeVersions", mediaId, location, account, {}, {}, nullptr, mode);
  });
}

uint32_t OpPurgeEntry(BuEngInterface*, const BuEngCatalogEntryRecord* entry,
                      const char16_t* mediaId, const char16_t* location,
                      const BuEngAccountRecord* account, BuEngSessionProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    BU_REQUIRE(entry, "pEntry=NULL");
    BU_CHECK(CheckSession(ctx, mediaId, location, account));
    std::vector<uint64_t> keys;
    // The single record is handed over as a one-element array through its address.
    BU_CHECK(EntryKeys(ctx, &entry, 1, keys));
    return Purge(ctx, "PurgeEntry", mediaId, location, account, {}, keys, nullptr,
                 purge::kSelected);
  });
}

uint32_t OpPurgeEntryNumber(BuEngInterface*, uint32_t entryNumber, const char16_t* mediaId,
                            const char16_t* location, const BuEngAccountRecord* account,
                            BuEngSessionProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    BU_CHECK(CheckSession(ctx, mediaId, location, account));
    // The span covers the by-value parameter, which outlives the purge call.
    return Purge(ctx, "PurgeEntryNumber", mediaId, location, account, {&entryNumber, 1}, {},
                 nullptr, purge::kSelected);
  });
}

uint32_t OpPurgeEntries(BuEngInterface*, const BuEngCatalogEntryRecord* const* entries,
                        int32_t count, const char16_t* mediaId, const char16_t* location,
                        const BuEngAccountRecord* account, BuEngSessionProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    BU_REQUIRE(entries, "pEntries=NULL");
    BU_REQUIRE(count > 0, "count");
    // Every element is checked before EntryKeys reads any record.
    for (int32_t i = 0; i < count; ++i) BU_REQUIRE(entries[i], "pEntries[i]=NULL");
    BU_CHECK(CheckSession(ctx, mediaId, location, account));
    std::vector<uint64_t> keys;
    BU_CHECK(EntryKeys(ctx, entries, count, keys));
    return Purge(ctx, "PurgeEntries", mediaId, location, account, {}, keys, nullptr,
                 purge::kSelected);
  });
}

uint32_t OpPurgeEntryNumbers(BuEngInterface*, const uint32_t* entryNumbers, int32_t count,
                             const char16_t* mediaId, const char16_t* location,
                             const BuEngAccountRecord* account, BuEngSessionProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    BU_REQUIRE(entryNumbers, "pEntryNumbers=NULL");
    BU_REQUIRE(count > 0, "count");
    BU_CHECK(CheckSession(ctx, mediaId, location, account));
    return Purge(ctx, "PurgeEntryNumbers", mediaId, location, account,
                 {entryNumbers, static_cast<size_t>(count)}, {}, nullptr, purge::kSelected);
  });
}

uint32_t OpGetAccountUsage(BuEngInterface*, const BuEngAccountRecord* account, uint64_t* value1,
                           uint64_t* value2, BuEngSessionProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    BU_CHECK(CheckAccount(ctx, account));
    BU_REQUIRE(value1, "pValue1=NULL");
    BU_REQUIRE(value2, "pValue2=NULL");
    AccountCredentials credentials;
    // The credentials are read from the whole account record as raw bytes.
    BU_TRY(ctx, ReadAccountCredentials(ctx, AccountBytes(*account), credentials));
    UsageReply values;
    BU_TRY(ctx, QueryAccountUsage(ctx, credentials, values));
    *value1 = values.first;
    *value2 = values.second;
    return 0u;
  });
}

uint32_t OpCheckAccount(BuEngInterface*, const BuEngAccountRecord* account) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckAccount(ctx, account));
    AccountCredentials credentials;
    BU_TRY(ctx, ReadAccountCredentials(ctx, AccountBytes(*account), credentials));
    UsageReply values;
    // Only the query's result code is returned; the usage values are dropped, so a successful
    // query means the account checks out.
    return QueryAccountUsage(ctx, credentials, values);
  });
}

// ---- Slots 38 to 48: error texts and settings ------------------------------------------------

uint32_t OpGetErrorText(BuEngInterface*, uint32_t code, char16_t* buffer, uint32_t capacity,
                        uint32_t* needed) {
  // The work, including the buffer rules, is in GetErrorText at the end of this file.
  return RunOperation(
      kLocked, [&](CallContext& ctx) { return GetErrorText(ctx, code, buffer, capacity, needed); });
}

uint32_t OpSetBaseDirectory(BuEngInterface*, const char16_t* path) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_REQUIRE_PATH(path, "path");
    BU_CHECK(SetBaseDirectory(ctx, path));
    return 0u;
  });
}

uint32_t OpSetArchiveDirectory(BuEngInterface*, const char16_t* path) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_REQUIRE_PATH(path, "path");
    BU_CHECK(SetArchiveDirectory(ctx, path));
    return 0u;
  });
}

uint32_t OpSetCslFilePath(BuEngInterface*, const char16_t* path) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_REQUIRE_PATH(path, "path");
    options::SetCslFilePath(path);
    return 0u;
  });
}

uint32_t OpSetRedirectorPort(BuEngInterface*, uint32_t port) {
  return RunOperation(kLocked, [&](CallContext&) {
    SetRedirectorPort(port);
    return 0u;
  });
}

uint32_t OpSetTransferLimit(BuEngInterface*, uint32_t count) {
  return RunOperation(kNoLock, [&](CallContext&) {
    options::SetTransferLimit(count);
    return 0u;
  });
}

uint32_t OpSetEncryptedFileHandling(BuEngInterface*, uint32_t rawReading, uint32_t plainReading) {
  return RunOperation(kNoLock, [&](CallContext&) {
    options::SetEncryptedFileHandling(rawReading, plainReading);
    return 0u;
  });
}

uint32_t OpSetRedirectorName(BuEngInterface*, const char16_t* hostName) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_REQUIRE_PATH(hostName, "hostName");
    BU_CHECK(SetRedirectorName(ctx, hostName));
    return 0u;
  });
}

uint32_t OpSetLocalMediaHandler(BuEngInterface*, BuEngLocalMediaHandler* handler) {
  return RunOperation(kNoLock, [&](CallContext&) {
    options::SetLocalMediaHandler(ToOptions(handler));
    return 0u;
  });
}

uint32_t OpEnableSecureConnection(BuEngInterface*, uint32_t enable) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    // Zero disables TLS; any other value enables it, and only enabling can fail.
    if (enable == 0) {
      DisableTls();
    } else {
      BU_CHECK(EnableTls(ctx));
    }
    return 0u;
  });
}

uint32_t OpSetMaximumArchiveSize(BuEngInterface*, uint32_t persist, uint32_t size) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    // The size must lie within [0x80000, 0x80000000): 0x80000 passes, 0x7FFFF fails, and
    // 0x80000000 fails.
    BU_REQUIRE(size >= 0x80000u && size < 0x80000000u, "size");
    BU_CHECK(SetMaximumArchiveSize(ctx, persist, size));
    return 0u;
  });
}

// ---- Slots 49 to 57: browsing by folder, catalog changes, lookups, blobs --------------------

uint32_t OpOpenCatalogForFolder(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                                const char16_t* setName, const char16_t* folder) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckLocation(ctx, mediaId, location));
    // The name's presence is checked on its own here, unlike CheckSet's path check, and then it
    // must have a zero within 48 units.
    BU_REQUIRE(setName, "setName=NULL");
    BU_REQUIRE(WLen(setName, 48) < 48, "setName too long");
    BU_REQUIRE_PATH(folder, "folder");
    BU_TRY(ctx, browse::OpenCursor(ctx, mediaId, location, setName));
    // Set only after the cursor opened, so a failed open leaves the flag as the previous opening
    // set it.
    serverCursor = IsServerMarker(mediaId);
    return 0u;
  });
}

uint32_t OpGetNextCatalogEntryEx(BuEngInterface*, uint32_t structVersion,
                                 BuEngCatalogEntryRecord* entry, uint64_t* pathKey,
                                 void* reserved) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    return NextCatalogEntry(ctx, structVersion, entry, pathKey, reserved);
  });
}

uint32_t OpModifyCatalogFromList(BuEngInterface*, uint32_t structVersion, const char16_t* listFile,
                                 const char16_t* mediaRoot, const char16_t* location,
                                 const char16_t* setName, char16_t* catalogPath) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckStructVersion(ctx, structVersion));
    BU_REQUIRE_PATH(listFile, "listFileName");
    // The change is refused for the server marker, so the list's entries only reach a local set.
    BU_CHECK(CheckLocalSet(ctx, mediaRoot, location, setName));
    BU_REQUIRE(catalogPath, "pCatalogPath=NULL");
    return ChangeEntriesFromList(ctx, structVersion, listFile, mediaRoot, location, setName,
                                 catalogPath);
  });
}

// Slots 52 and 55: supplied entries, spaced by the layout's size.
uint32_t CheckModifyEntries(CallContext& ctx, uint32_t structVersion, const void* entries,
                            int32_t count, const char16_t* mediaRoot, const char16_t* location,
                            const char16_t* setName, char16_t* catalogPath) {
  // Validation for the add and remove slots: layout version, entry array, a count above 0, the
  // local set and the output path, in that order.
  ctx.ClearError();
  BU_CHECK(CheckStructVersion(ctx, structVersion));
  BU_REQUIRE(entries, "pEntries=NULL");
  BU_REQUIRE(count > 0, "count");
  BU_CHECK(CheckLocalSet(ctx, mediaRoot, location, setName));
  BU_REQUIRE(catalogPath, "pCatalogPath=NULL");
  return 0;
}

uint32_t OpModifyCatalogAddEntries(BuEngInterface*, uint32_t structVersion, const void* entries,
                                   int32_t count, const char16_t* mediaRoot,
                                   const char16_t* location, const char16_t* setName,
                                   char16_t* catalogPath) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckModifyEntries(ctx, structVersion, entries, count, mediaRoot, location, setName,
                                catalogPath));
    // Add and remove follow the same path and differ only in the change mode.
    return ChangeEntries(ctx, CatalogChange::kAddOrReplace, structVersion, entries, count,
                         mediaRoot, location, setName, catalogPath);
  });
}

uint32_t OpGetEntriesByNumber(BuEngInterface*, const uint64_t* pathKeys, int32_t count,
                              const char16_t* mediaId, const char16_t* location,
                              const char16_t* setName, uint32_t structVersion, void* entries,
                              uint32_t* versionCounts) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_REQUIRE(pathKeys, "pPathKeys=NULL");
    BU_REQUIRE(count > 0, "count");
    BU_CHECK(CheckSet(ctx, mediaId, location, setName));
    BU_CHECK(CheckStructVersion(ctx, structVersion));
    BU_REQUIRE(entries, "pEntries=NULL");
    // The host's signed count is cast only after it was required to be above 0, so the cast never
    // wraps.
    return browse::EntriesByKey(ctx, pathKeys, static_cast<uint32_t>(count), mediaId, location,
                                setName, structVersion, entries, versionCounts);
  });
}

uint32_t OpFindEntriesByPath(BuEngInterface*, const char16_t* const* paths, int32_t count,
                             const char16_t* mediaId, const char16_t* location,
                             const char16_t* setName, uint32_t structVersion, void* entries,
                             uint64_t* pathKeys, uint32_t* versionCounts) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckPathArray(ctx, paths, count));
    BU_CHECK(CheckSet(ctx, mediaId, location, setName));
    BU_CHECK(CheckStructVersion(ctx, structVersion));
    BU_REQUIRE(entries, "pEntries=NULL");
    // Checked after CheckPathArray, so every paths[i] is already known to be non-null and usable.
    for (int32_t i = 0; i < count; ++i) BU_REQUIRE(StartsWithDriveRoot(paths[i]), "paths[i]");
    return browse::EntriesByPath(ctx, paths, static_cast<uint32_t>(count), mediaId, location,
                                 setName, structVersion, entries, pathKeys, versionCounts);
  });
}

uint32_t OpModifyCatalogRemoveEntries(BuEngInterface*, uint32_t structVersion, const void* entries,
                                      int32_t count, const char16_t* mediaRoot,
                                      const char16_t* location, const char16_t* setName,
                                      char16_t* catalogPath) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckModifyEntries(ctx, structVersion, entries, count, mediaRoot, location, setName,
                                catalogPath));
    return ChangeEntries(ctx, CatalogChange::kRemove, structVersion, entries, count, mediaRoot,
                         location, setName, catalogPath);
  });
}

// Slots 56 and 73: the 16-bit form widens its sizes and then does what the 32-bit form does.
template <class Blob>
uint32_t ModifyVariables(CallContext& ctx, const char16_t* mediaRoot, const char16_t* location,
                         const char16_t* setName, const Blob* blob, char16_t* catalogPath) {
  ctx.ClearError();
  BU_CHECK(CheckLocalSet(ctx, mediaRoot, location, setName));
  BU_CHECK(CheckBlobIn(ctx, blob, true));
  BU_REQUIRE(catalogPath, "pCatalogPath=NULL");
  // The 16-bit form's size widens to the variable's size field here; that is the only difference
  // between the two slots.
  const CatalogVariable variable{blob->size, static_cast<const uint8_t*>(blob->data)};
  const uint8_t none = 0;
  // For an empty blob with null data the variable points at the local zero byte; `none` lives
  // until RunCatalogChange returns, which covers the whole change.
  const CatalogVariable given{variable.size, variable.data ? variable.data : &none};
  ModifyCatalogRequest request;
  request.mediaRoot = mediaRoot;
  request.location = location;
  request.setName = setName;
  // A one-element span over `given`; only variable 0 is replaced by the host's blob.
  request.variables = {&given, 1};
  // Only the variables change; the entries stay as in the set's current catalog.
  request.mode = CatalogChange::kVariablesOnly;
  return RunCatalogChange(ctx, request, catalogPath);
}

template <class Blob>
uint32_t OpModifyCatalogVariables(BuEngInterface*, const char16_t* mediaRoot,
                                  const char16_t* location, const char16_t* setName,
                                  const Blob* blob, char16_t* catalogPath) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    return ModifyVariables(ctx, mediaRoot, location, setName, blob, catalogPath);
  });
}

template <class Blob>
uint32_t CatalogBlob(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                     const char16_t* setName, Blob* blob) {
  ctx.ClearError();
  BU_CHECK(CheckSet(ctx, mediaId, location, setName));
  BU_CHECK(CheckBlobOut(ctx, blob));
  uint32_t size = 0;
  BU_TRY(ctx,
         browse::CatalogBlob(ctx, mediaId, location, setName, blob->data, blob->maxSize, size));
  using Size = decltype(blob->size);
  // The full size is clamped to the largest value the host's size field holds: with the 16-bit
  // blob, a full size of 70000 is reported as 65535; the 32-bit blob always receives the exact
  // size.
  blob->size = size > Size(~Size{0}) ? Size(~Size{0}) : static_cast<Size>(size);
  return 0u;
}

// Slots 57 and 74.
template <class Blob>
uint32_t OpGetCatalogBlob(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                          const char16_t* setName, Blob* blob) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    return CatalogBlob(ctx, mediaId, location, setName, blob);
  });
}

// ---- Slots 58 to 76: backups of drives and paths, restores, list files ----------------------

// Backups of drive letters and of path records; the blob's width and the account's form vary.
template <class Blob, class Account>
uint32_t BackupDrives(CallContext& ctx, const char16_t* drives, const Blob* blob,
                      const char16_t* mediaId, const char16_t* location, const Account* account,
                      uint32_t dropHistory, uint32_t* count) {
  ctx.ClearError();
  BU_REQUIRE_PATH(drives, "drives");
  BU_CHECK(CheckBlobIn(ctx, blob, false));
  BU_CHECK(CheckLocation(ctx, mediaId, location));
  BU_CHECK(CheckAccount(ctx, account));
  BU_REQUIRE(count, "pCount=NULL");
  *count = 0;
  // The server test comes after every argument check and the zeroed count, but before the drive
  // letters are read.
  if (IsServerMarker(mediaId)) return NotBuilt(ctx, "RunBackup");
  // Each drive letter selects its whole drive.
  LocalBackupRequest request;
  for (const char16_t* d = drives; *d != 0; ++d) {
    const char16_t letter = *d >= u'a' && *d <= u'z' ? static_cast<char16_t>(*d - 32) : *d;
    if (letter >= u'A' && letter <= u'Z') request.paths.push_back({letter, u':', u'\\'});
  }
  // A text with no letter at all fails here, after the count has already been set to 0.
  BU_REQUIRE(!request.paths.empty(), "drives");
  AddCatalogVariables(request, blob, account);
  return LocalBackup(ctx, request, mediaId, location, account, dropHistory, count);
}

template <class Blob, class Account>
uint32_t BackupPaths(CallContext& ctx, const BuEngPathRecord* paths, int32_t count,
                     const Blob* blob, const char16_t* mediaId, const char16_t* location,
                     const Account* account, uint32_t dropHistory, uint32_t* protectedCount) {
  ctx.ClearError();
  BU_REQUIRE(paths, "pPathRecords=NULL");
  BU_REQUIRE(count > 0, "count");
  BU_CHECK(CheckBlobIn(ctx, blob, false));
  BU_CHECK(CheckLocation(ctx, mediaId, location));
  BU_CHECK(CheckAccount(ctx, account));
  BU_REQUIRE(protectedCount, "pCount=NULL");
  *protectedCount = 0;
  if (IsServerMarker(mediaId)) return NotBuilt(ctx, "RunBackup");
  LocalBackupRequest request;
  for (int32_t i = 0; i < count; ++i) {
    // Each record is checked as it is added, so a bad record fails the operation before any
    // session runs; only the record's path is used for the backup.
    BU_CHECK(CheckPathRecord(ctx, &paths[i]));
    request.paths.push_back(paths[i].path);
  }
  AddCatalogVariables(request, blob, account);
  return LocalBackup(ctx, request, mediaId, location, account, dropHistory, protectedCount);
}

// Slots 58, 75 and 97.
template <class Blob, class Account>
uint32_t OpRunBackupDrives(BuEngInterface*, const char16_t* drives, const Blob* blob,
                           const char16_t* mediaId, const char16_t* location,
                           const Account* account, uint32_t dropHistory,
                           BuEngBackupProgress* progress, uint32_t* count) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    return BackupDrives(ctx, drives, blob, mediaId, location, account, dropHistory, count);
  });
}

// Slots 59, 76 and 98.
template <class Blob, class Account>
uint32_t OpRunBackupPaths(BuEngInterface*, const BuEngPathRecord* paths, int32_t count,
                          const Blob* blob, const char16_t* mediaId, const char16_t* location,
                          const Account* account, uint32_t dropHistory,
                          BuEngBackupProgress* progress, uint32_t* protectedCount) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    return BackupPaths(ctx, paths, count, blob, mediaId, location, account, dropHistory,
                       protectedCount);
  });
}

uint32_t OpRestoreFromListFile(BuEngInterface*, const char16_t* listFile, const char16_t* source,
                               const char16_t* location, const BuEngAccountRecord* account,
                               [[maybe_unused]] uint64_t value, const char16_t* destination,
                               uint32_t keepRelative, uint32_t overwriteMode,
                               BuEngRestoreProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    BU_REQUIRE_PATH(listFile, "listFileName");
    // Unlike the path restores, the list file itself must start with a drive root.
    BU_REQUIRE(StartsWithDriveRoot(listFile), "listFileName");
    BU_CHECK(CheckRestore(ctx, source, location, account, destination));
    if (IsServerMarker(source)) return NotBuilt(ctx, "RestoreFromListFile");
    SelectionList list;
    // The list is loaded for restore use, and its record count becomes the request's selection
    // count.
    BU_TRY(ctx, list.LoadFile(ctx, listFile, ListUse::kRestore, &MainLogSink()));
    LocalRestoreRequest request;
    request.list = &list;
    request.count = static_cast<int64_t>(list.size());
    return RestoreFromMedium(ctx, "RestoreFromListFile", source, location, account, destination,
                             keepRelative, overwriteMode, request);
  });
}

// Slots 61 and 90.
uint32_t RestorePathList(CallContext& ctx, const char16_t* const* paths, int32_t count,
                         const char16_t* source, const char16_t* location,
                         const BuEngAccountRecord* account, const char16_t* destination,
                         uint64_t time, uint32_t keepRelative, uint32_t overwriteMode) {
  ctx.ClearError();
  BU_CHECK(CheckPathArray(ctx, paths, count));
  BU_CHECK(CheckRestore(ctx, source, location, account, destination));
  std::vector<MemoryItem> items(static_cast<size_t>(count));
  // Each path becomes a memory item with the largest uint64_t as its value and its array index as
  // its position, so outcomes can be traced back to the host's order.
  for (int32_t i = 0; i < count; ++i) items[i] = MemoryItem{paths[i], UINT64_MAX, size_t(i)};
  SelectionList list;
  list.LoadMemory(items, false);
  LocalRestoreRequest request;
  request.list = &list;
  request.count = count;
  // The as-of time selects which revision is restored; OpRestorePaths passes kNewestRevisionTime,
  // OpRestorePathsAsOf the host's time.
  request.asOf = time;
  return RestoreFromMedium(ctx, "RestorePaths", source, location, account, destination,
                           keepRelative, overwriteMode, request);
}

uint32_t OpRestorePaths(BuEngInterface*, const char16_t* const* paths, int32_t count,
                        const char16_t* source, const char16_t* location,
                        const BuEngAccountRecord* account, [[maybe_unused]] uint64_t value,
                        const char16_t* destination, uint32_t keepRelative, uint32_t overwriteMode,
                        BuEngRestoreProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    return RestorePathList(ctx, paths, count, source, location, account, destination,
                           kNewestRevisionTime, keepRelative, overwriteMode);
  });
}

uint32_t OpListAddText(BuEngInterface*, const char16_t* listFile, const char16_t* text) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckListFile(ctx, listFile));
    BU_CHECK(CheckListText(ctx, text));
    return ListAddText(ctx, listFile, text);
  });
}

// Slots 63 and 82: the record's fields as a list record's parts.
ListPathParts PathParts(const BuEngPathRecord& record, const char16_t* target) {
  // Data is set only for a non-zero length and the target only when given, so an empty part stays
  // empty rather than pointing at host memory.
  ListPathParts parts;
  parts.path = record.path;
  parts.value = record.value;
  if (record.dataLength != 0)
    parts.data = {static_cast<const uint8_t*>(record.data), record.dataLength};
  if (target) parts.target = target;
  return parts;
}

uint32_t OpListAddPath(BuEngInterface*, const char16_t* listFile, const BuEngPathRecord* record) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckListFile(ctx, listFile));
    BU_CHECK(CheckPathRecord(ctx, record));
    return ListAddPath(ctx, listFile, PathParts(*record, nullptr));
  });
}

uint32_t OpListAddEntry(BuEngInterface*, const char16_t* listFile, uint32_t structVersion,
                        const BuEngCatalogEntryRecord* entry) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckListFile(ctx, listFile));
    HostEntry host;
    BU_CHECK(ReadHostEntry(ctx, entry, structVersion, host));
    // The list record takes the full path, the fields and the variables read from the host's
    // entry, the shape ChangeEntriesFromList reads back.
    return ListAddEntry(ctx, listFile, {host.fullPath, &host.fields, host.variables});
  });
}

uint32_t OpListDelete(BuEngInterface*, const char16_t* listFile) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckListFile(ctx, listFile));
    return ListDelete(ctx, listFile);
  });
}

uint32_t OpListClose(BuEngInterface*, const char16_t* listFile) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckListFile(ctx, listFile));
    return ListClose(ctx, listFile);
  });
}

uint32_t OpSetThrottlePercent(BuEngInterface*, uint32_t percent) {
  return RunOperation(kNoLock, [&](CallContext& ctx) {
    // 0 to 100 inclusive; 101 fails before the option is stored.
    BU_REQUIRE(percent <= 100, "percent");
    options::SetThrottlePercent(percent);
    return 0u;
  });
}

uint32_t OpPurgeFromListFile(BuEngInterface*, const char16_t* listFile, const char16_t* mediaId,
                             const char16_t* location, const BuEngAccountRecord* account,
                             BuEngSessionProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    BU_REQUIRE_PATH(listFile, "listFileName");
    BU_CHECK(CheckSession(ctx, mediaId, location, account));
    if (IsServerMarker(mediaId)) return NotBuilt(ctx, "PurgeFromListFile");
    SelectionList list;
    // Read with restore use, the same as RestoreFromListFile, so a restore list can also select
    // what is purged.
    BU_TRY(ctx, list.LoadFile(ctx, listFile, ListUse::kRestore, &MainLogSink()));
    return Purge(ctx, "PurgeFromListFile", mediaId, location, account, {}, {}, &list,
                 purge::kSelected);
  });
}

uint32_t OpRunFetchSession2(BuEngInterface*, const char16_t* destination, const char16_t* location,
                            const BuEngAccountRecord* account, const void*,
                            BuEngSessionProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    // The count from the fetch is dropped; the second form has no output for it.
    uint32_t count = 0;
    return FetchSession(ctx, destination, location, account, &count);
  });
}

// Return-file processing writes files and uses engine-wide state: it takes the lock. A
// destination folder lays the files out as a server restore without the keep-relative flag does
// (the folder, then "Drive_C\..." or "server\share\..."); an empty destination puts every file back
// at its own path. The operation has no progress object, so the host is never asked:
// an existing file is kept unless the return file itself allows replacing it.
uint32_t OpProcessReturnFile(BuEngInterface*, const char16_t* returnFile,
                             const BuEngAccountRecord* account, const char16_t* destination) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_REQUIRE_PATH(returnFile, "returnFile");
    BU_CHECK(CheckAccount(ctx, account));
    BU_REQUIRE_PATH(destination, "destination");
    // Unused without keep-tree: the length of a drive prefix, as a server restore passes it.
    constexpr size_t kDriveRootLength = 3;
    // `false` turns the keep-relative flag off; the drive-prefix length is passed anyway, and
    // progress comes from CurrentProgress rather than a binding made here.
    BU_TRY(ctx, RestoreFromReturnFile(ctx, returnFile, destination, false, kDriveRootLength,
                                      CurrentProgress()));
    return 0u;
  });
}

uint32_t OpSetReturnFileOption(BuEngInterface*, uint32_t value) {
  return RunOperation(kNoLock, [&](CallContext&) {
    options::SetReturnFileOption(value);
    return 0u;
  });
}

uint32_t OpCopyCatalogToSet(BuEngInterface*, uint32_t structVersion, const char16_t* mediaRoot,
                            const char16_t* location, const char16_t* lookupSetName,
                            const char16_t* newSetName, char16_t* catalogPath) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckStructVersion(ctx, structVersion));
    BU_REQUIRE_PATH(mediaRoot, "mediaRoot");
    BU_REQUIRE_PATH(location, "location");
    // The lookup set name is optional; when it is null the request's lookup name is left at its
    // default.
    BU_REQUIRE(!lookupSetName || IsUsablePath(lookupSetName), "lookupSetName too long");
    BU_REQUIRE_PATH(newSetName, "newSetName");
    BU_REQUIRE(!IsServerMarker(mediaRoot), "mediaRoot");
    BU_REQUIRE(catalogPath, "pCatalogPath=NULL");
    ModifyCatalogRequest request;
    request.mediaRoot = mediaRoot;
    request.location = location;
    request.setName = newSetName;
    if (lookupSetName) request.lookupSetName = lookupSetName;
    request.structVersion = structVersion;
    // The request has no entries and keeps its default mode; the new set's catalog path is copied
    // back as for the other changes.
    return RunCatalogChange(ctx, request, catalogPath);
  });
}

// ---- Slots 77 to 99: account values, folders, revisions, restores as of a time -------------

uint32_t OpGetAccountQuota(BuEngInterface*, const BuEngAccountRecord* account, uint32_t* value1,
                           uint32_t* value2, BuEngSessionProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    BU_CHECK(CheckAccount(ctx, account));
    BU_REQUIRE(value1, "pValue1=NULL");
    BU_REQUIRE(value2, "pValue2=NULL");
    AccountCredentials credentials;
    BU_TRY(ctx, ReadAccountCredentials(ctx, AccountBytes(*account), credentials));
    QuotaReply values;
    // Same flow as the usage query, with 32-bit outputs written only after the query has
    // succeeded.
    BU_TRY(ctx, QueryAccountQuota(ctx, credentials, values));
    *value1 = values.first;
    *value2 = values.second;
    return 0u;
  });
}

uint32_t OpReadSetDescriptorEx(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                               const BuEngAccountRecord* account, BuEngSetDescription* description,
                               BuEngAccountRecord* image) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    // Mode 1 is passed so the shared check accepts it; this form has no mode argument of its own.
    BU_CHECK(ReadSetDescription(ctx, 1, mediaId, location, account, description));
    // The image is required here, while the basic form passes null for it.
    BU_REQUIRE(image, "pAccountImage=NULL");
    return browse::SetDescription(ctx, mediaId, location, account->setName, description, image);
  });
}

// Folder queries (slots 79 to 81, 85 to 87); the forms without a time use the newest revision.
uint32_t FolderInfo(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                    const char16_t* setName, const char16_t* folder, uint64_t revisionTime,
                    BuEngFolderTotals* direct, BuEngFolderTotals* subtree) {
  ctx.ClearError();
  BU_CHECK(CheckSet(ctx, mediaId, location, setName));
  BU_REQUIRE_PATH(folder, "folder");
  BU_REQUIRE(direct, "pDirect=NULL");
  BU_REQUIRE(subtree, "pSubtree=NULL");
  // Both totals outputs are required, so browse::FolderInfo always fills the direct and the
  // subtree totals.
  return browse::FolderInfo(ctx, mediaId, location, setName, folder, revisionTime, direct, subtree);
}

uint32_t FolderChildren(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                        const char16_t* setName, const char16_t* folder, uint64_t revisionTime,
                        uint32_t recursive, uint32_t count, BuEngFolderChildRecord* children) {
  ctx.ClearError();
  BU_CHECK(CheckSet(ctx, mediaId, location, setName));
  BU_REQUIRE_PATH(folder, "folder");
  // The child array is required; `count` is passed on as the capacity without a check here.
  BU_REQUIRE(children, "pChildren=NULL");
  return browse::FolderChildren(ctx, mediaId, location, setName, folder, revisionTime, recursive,
                                count, children);
}

uint32_t FolderEntries(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                       const char16_t* setName, const char16_t* folder, uint64_t revisionTime,
                       uint32_t recursive, uint32_t count, BuEngCatalogEntryRecord* entries,
                       uint32_t* versionCounts) {
  ctx.ClearError();
  BU_CHECK(CheckSet(ctx, mediaId, location, setName));
  BU_REQUIRE_PATH(folder, "folder");
  BU_REQUIRE(entries, "pEntries=NULL");
  return browse::FolderEntries(ctx, mediaId, location, setName, folder, revisionTime, recursive,
                               count, entries, versionCounts);
}

uint32_t OpGetFolderInfo(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                         const char16_t* setName, const char16_t* folder, BuEngFolderTotals* direct,
                         BuEngFolderTotals* subtree) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    // The forms without a time all query the newest revision through this value.
    const uint64_t revisionTime = kNewestTime;
    return FolderInfo(ctx, mediaId, location, setName, folder, revisionTime, direct, subtree);
  });
}

uint32_t OpGetFolderChildren(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                             const char16_t* setName, const char16_t* folder, uint32_t recursive,
                             uint32_t count, BuEngFolderChildRecord* children) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    const uint64_t revisionTime = kNewestTime;
    return FolderChildren(ctx, mediaId, location, setName, folder, revisionTime, recursive, count,
                          children);
  });
}

uint32_t OpGetFolderEntries(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                            const char16_t* setName, const char16_t* folder, uint32_t recursive,
                            uint32_t, uint32_t count, BuEngCatalogEntryRecord* entries,
                            uint32_t* versionCounts) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    const uint64_t revisionTime = kNewestTime;
    // The unnamed uint32_t argument of this slot is ignored.
    return FolderEntries(ctx, mediaId, location, setName, folder, revisionTime, recursive, count,
                         entries, versionCounts);
  });
}

uint32_t OpListAddPathWithTarget(BuEngInterface*, const char16_t* listFile,
                                 const BuEngPathRecordWithTarget* record) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckListFile(ctx, listFile));
    BU_REQUIRE(record, "pPathRecord=NULL");
    BU_CHECK(CheckPathRecord(ctx, &record->record));
    // The target is optional, but when present it must be a usable path.
    BU_REQUIRE(!record->target || IsUsablePath(record->target), "pPathRecord->target too long");
    return ListAddPath(ctx, listFile, PathParts(record->record, record->target));
  });
}

uint32_t OpGetRevisions(BuEngInterface*, uint32_t selection, const char16_t* mediaId,
                        const char16_t* location, const char16_t* setName, uint32_t count,
                        uint32_t* revisionCount, BuEngRevisionSummary* revisions) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckSet(ctx, mediaId, location, setName));
    BU_REQUIRE(revisionCount, "pRevisionCount=NULL");
    BU_REQUIRE(revisions, "pRevisions=NULL");
    // The summary array is filled and the times array is passed as null.
    return browse::Revisions(ctx, selection, mediaId, location, setName, count, revisionCount,
                             revisions, nullptr);
  });
}

uint32_t OpGetRevisionTimes(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                            const char16_t* setName, uint32_t count, uint32_t* revisionCount,
                            uint64_t* times) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckSet(ctx, mediaId, location, setName));
    BU_REQUIRE(revisionCount, "pRevisionCount=NULL");
    BU_REQUIRE(times, "pTimes=NULL");
    // Selection 3 is passed with no summary array and the host's times array.
    return browse::Revisions(ctx, 3, mediaId, location, setName, count, revisionCount, nullptr,
                             times);
  });
}

uint32_t OpGetFolderInfoAt(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                           const char16_t* setName, const char16_t* folder, uint64_t revisionTime,
                           BuEngFolderTotals* direct, BuEngFolderTotals* subtree) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    return FolderInfo(ctx, mediaId, location, setName, folder, revisionTime, direct, subtree);
  });
}

uint32_t OpGetFolderChildrenAt(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                               const char16_t* setName, const char16_t* folder,
                               uint64_t revisionTime, uint32_t recursive, uint32_t count,
                               BuEngFolderChildRecord* children) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    return FolderChildren(ctx, mediaId, location, setName, folder, revisionTime, recursive, count,
                          children);
  });
}

uint32_t OpGetFolderEntriesAt(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                              const char16_t* setName, const char16_t* folder,
                              uint64_t revisionTime, uint32_t recursive, uint32_t, uint32_t count,
                              BuEngCatalogEntryRecord* entries, uint32_t* versionCounts) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    return FolderEntries(ctx, mediaId, location, setName, folder, revisionTime, recursive, count,
                         entries, versionCounts);
  });
}

uint32_t OpGetEntryRevisions(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                             const char16_t* setName, const char16_t* path, uint64_t revisionTime,
                             uint32_t count, uint32_t* revisionCount,
                             BuEngEntryRevision* revisions) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckSet(ctx, mediaId, location, setName));
    BU_REQUIRE_PATH(path, "path");
    BU_REQUIRE(revisionCount, "pRevisionCount=NULL");
    BU_REQUIRE(revisions, "pRevisions=NULL");
    // The revision time, the count and the output array go on unchanged; the path is checked only
    // for null and length.
    return browse::EntryRevisions(ctx, mediaId, location, setName, path, revisionTime, count,
                                  revisionCount, revisions);
  });
}

uint32_t OpListAddTextWithValue(BuEngInterface*, const char16_t* listFile, uint64_t value,
                                const char16_t* text) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckListFile(ctx, listFile));
    BU_CHECK(CheckListText(ctx, text));
    return ListAddTextWithValue(ctx, listFile, value, text);
  });
}

uint32_t OpRestorePathsAsOf(BuEngInterface*, const char16_t* const* paths, uint64_t time,
                            int32_t count, const char16_t* source, const char16_t* location,
                            const BuEngAccountRecord* account, [[maybe_unused]] uint64_t value,
                            const char16_t* destination, uint32_t keepRelative,
                            uint32_t overwriteMode, BuEngRestoreProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    // The same as OpRestorePaths except that the host's time replaces the newest-revision time.
    return RestorePathList(ctx, paths, count, source, location, account, destination, time,
                           keepRelative, overwriteMode);
  });
}

uint32_t OpRestoreAllAsOf(BuEngInterface*, uint64_t time, const char16_t* source,
                          const char16_t* location, const BuEngAccountRecord* account,
                          [[maybe_unused]] uint64_t value, const char16_t* destination,
                          uint32_t keepRelative, uint32_t overwriteMode,
                          BuEngRestoreProgress* progress) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    ProgressBinding bind(progress);
    BU_CHECK(CheckRestore(ctx, source, location, account, destination));
    LocalRestoreRequest request;
    // No numbers, keys or list are given; only the as-of time selects what is restored from the
    // set.
    request.asOf = time;
    return RestoreFromMedium(ctx, "RestoreAllAsOf", source, location, account, destination,
                             keepRelative, overwriteMode, request);
  });
}

uint32_t OpSetQuotaCheck(BuEngInterface*, uint32_t value) {
  return RunOperation(kNoLock, [&](CallContext&) {
    options::SetQuotaCheck(value);
    return 0u;
  });
}

uint32_t OpSetStopWhenUnchanged(BuEngInterface*, uint32_t value) {
  return RunOperation(kNoLock, [&](CallContext&) {
    options::SetStopWhenUnchanged(value);
    return 0u;
  });
}

// The alternate-root table is shared engine state: locked.
uint32_t OpSetAlternateRoot(BuEngInterface*, char16_t drive, const char16_t* folder) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_REQUIRE_PATH(folder, "folder");
    // A non-zero code from SetAlternateRoot is reported through BU_FAIL; the drive letter itself
    // is not checked here.
    if (const uint32_t rc = bueng::SetAlternateRoot(drive, folder)) return BU_FAIL(ctx, rc);
    return 0u;
  });
}

uint32_t OpSetMinimumFreeSpace(BuEngInterface*, int32_t kilobytes) {
  return RunOperation(kNoLock, [&](CallContext& ctx) {
    // A negative value is rejected before the cast, so -1 never becomes 4294967295.
    BU_REQUIRE(kilobytes >= 0, "kilobytes");
    options::SetMinimumFreeSpace(static_cast<uint32_t>(kilobytes));
    return 0u;
  });
}

uint32_t OpGetSetInfoEx(BuEngInterface*, const char16_t* mediaId, const char16_t* location,
                        uint32_t setIndex, BuEngSetRecordEx* set) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    BU_CHECK(CheckLocation(ctx, mediaId, location));
    BU_CHECK(CheckAccount(ctx, set));
    // The extended set record carries both the account record and the 48-byte variable 1 that
    // SetInfo fills.
    return browse::SetInfo(ctx, mediaId, location, setIndex, &set->account, set->variable1);
  });
}

// ---- Slots 100 to 106: rule tests, limits, statistics, the profile path ---------------------

uint32_t OpTestPath(BuEngInterface*, const char16_t* listFile, const char16_t* path,
                    uint32_t* result) {
  return RunOperation(kLocked,
                      [&](CallContext& ctx) { return imp::TestPath(ctx, listFile, path, result); });
}

uint32_t OpTestPathInFolder(BuEngInterface*, const char16_t* listFile, const char16_t* folder,
                            const char16_t* name, uint32_t* result) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    return imp::TestPathInFolder(ctx, listFile, folder, name, result);
  });
}

uint32_t OpTestDrive(BuEngInterface*, const char16_t* listFile, char16_t drive, uint32_t* result) {
  return RunOperation(
      kLocked, [&](CallContext& ctx) { return imp::TestDrive(ctx, listFile, drive, result); });
}

uint32_t OpSetSessionDataLimit(BuEngInterface*, uint32_t kilobytes) {
  return RunOperation(kNoLock, [&](CallContext&) {
    options::SetSessionDataLimit(kilobytes);
    return 0u;
  });
}

uint32_t OpGetLastSessionStatistics(BuEngInterface*, BuEngSessionStatistics* stats) {
  return RunOperation(kLocked,
                      [&](CallContext& ctx) { return GetLastSessionStatistics(ctx, stats); });
}

uint32_t OpSetProfilePath(BuEngInterface*, uint32_t set, const char16_t* path) {
  return RunOperation(kLocked, [&](CallContext& ctx) {
    if (set != 0) {
      BU_REQUIRE_PATH(path, "path");
      // A path is checked only when setting; clearing (`set` of 0) passes `path` through as given,
      // null included.
      BU_REQUIRE(path[0] != 0, "path");
    }
    BU_CHECK(SetProfilePath(ctx, set, path));
    return 0u;
  });
}

uint32_t OpGetProfilePath(BuEngInterface*, uint32_t* isSet, char16_t* path) {
  return RunOperation(kLocked, [&](CallContext&) {
    // Always returns 0; both outputs are handed to GetProfilePath as the host gave them.
    GetProfilePath(isSet, path);
    return 0u;
  });
}

// ---- The table, in slot order ----------------------------------------------------------------

constexpr BuEngInterfaceVtbl kOperations = {
    .GetRuleCount = OpGetRuleCount,
    .AddRules = OpAddRules,
    .AddRule = OpAddRule,
    .GetRule = OpGetRule,
    .DeleteRule = OpDeleteRule,
    .ReplaceRule = OpReplaceRule,
    .GetRuleStatistics = OpGetRuleStatistics,
    .GetRuleSelectionTotals = OpGetRuleSelectionTotals,
    .GetBackupEstimate = OpGetBackupEstimate,
    .GetSelectionTotals = OpGetSelectionTotals,
    .GetRuleStatistics2 = OpGetRuleStatistics2,
    .GetRuleSelectionTotals2 = OpGetRuleSelectionTotals2,
    .GetBackupEstimate2 = OpGetBackupEstimate2,
    .GetSelectionTotals2 = OpGetSelectionTotals2,
    .RunFetchSession = OpRunFetchSession,
    .GetSetCount = OpGetSetCount,
    .GetSetInfo = OpGetSetInfo,
    .RunBackup = OpRunBackup,
    .RunBackup2 = OpRunBackup2,
    .ReadSetDescriptor = OpReadSetDescriptor,
    .FindCatalogEntry = OpFindCatalogEntry,
    .ScanCatalog = OpScanCatalog,
    .OpenCatalog = OpOpenCatalog,
    .CloseCatalog = OpCloseCatalog,
    .GetNextCatalogEntry = OpGetNextCatalogEntry,
    .GetCatalogInfo = OpGetCatalogInfo,
    .RestoreEntry = OpRestoreEntry,
    .RestoreEntriesByRecord = OpRestoreEntriesByRecord,
    .RestoreEntries = OpRestoreEntries,
    .PurgeBackupSet = OpPurgeBackupSet,
    .PurgeBackupSet2 = OpPurgeBackupSet2,
    .PurgeVersions = OpPurgeVersions,
    .PurgeEntry = OpPurgeEntry,
    .PurgeEntryNumber = OpPurgeEntryNumber,
    .PurgeEntries = OpPurgeEntries,
    .PurgeEntryNumbers = OpPurgeEntryNumbers,
    .GetAccountUsage = OpGetAccountUsage,
    .CheckAccount = OpCheckAccount,
    .GetErrorText = OpGetErrorText,
    .SetBaseDirectory = OpSetBaseDirectory,
    .SetArchiveDirectory = OpSetArchiveDirectory,
    .SetCslFilePath = OpSetCslFilePath,
    .SetRedirectorPort = OpSetRedirectorPort,
    .SetTransferLimit = OpSetTransferLimit,
    .SetEncryptedFileHandling = OpSetEncryptedFileHandling,
    .SetRedirectorName = OpSetRedirectorName,
    .SetLocalMediaHandler = OpSetLocalMediaHandler,
    .EnableSecureConnection = OpEnableSecureConnection,
    .SetMaximumArchiveSize = OpSetMaximumArchiveSize,
    .OpenCatalogForFolder = OpOpenCatalogForFolder,
    .GetNextCatalogEntryEx = OpGetNextCatalogEntryEx,
    .ModifyCatalogFromList = OpModifyCatalogFromList,
    .ModifyCatalogAddEntries = OpModifyCatalogAddEntries,
    .GetEntriesByNumber = OpGetEntriesByNumber,
    .FindEntriesByPath = OpFindEntriesByPath,
    .ModifyCatalogRemoveEntries = OpModifyCatalogRemoveEntries,
    .ModifyCatalogVariables = OpModifyCatalogVariables<BuEngCatalogBlob16>,
    .GetCatalogBlob = OpGetCatalogBlob<BuEngCatalogBlob16>,
    .RunBackupDrives = OpRunBackupDrives<BuEngCatalogBlob16, BuEngAccountRecord>,
    .RunBackupPaths = OpRunBackupPaths<BuEngCatalogBlob16, BuEngAccountRecord>,
    .RestoreFromListFile = OpRestoreFromListFile,
    .RestorePaths = OpRestorePaths,
    .ListAddText = OpListAddText,
    .ListAddPath = OpListAddPath,
    .ListAddEntry = OpListAddEntry,
    .ListDelete = OpListDelete,
    .ListClose = OpListClose,
    .SetThrottlePercent = OpSetThrottlePercent,
    .PurgeFromListFile = OpPurgeFromListFile,
    .RunFetchSession2 = OpRunFetchSession2,
    .ProcessReturnFile = OpProcessReturnFile,
    .SetReturnFileOption = OpSetReturnFileOption,
    .CopyCatalogToSet = OpCopyCatalogToSet,
    .ModifyCatalogVariables32 = OpModifyCatalogVariables<BuEngCatalogBlob32>,
    .GetCatalogBlob32 = OpGetCatalogBlob<BuEngCatalogBlob32>,
    .RunBackupDrives32 = OpRunBackupDrives<BuEngCatalogBlob32, BuEngAccountRecord>,
    .RunBackupPaths32 = OpRunBackupPaths<BuEngCatalogBlob32, BuEngAccountRecord>,
    .GetAccountQuota = OpGetAccountQuota,
    .ReadSetDescriptorEx = OpReadSetDescriptorEx,
    .GetFolderInfo = OpGetFolderInfo,
    .GetFolderChildren = OpGetFolderChildren,
    .GetFolderEntries = OpGetFolderEntries,
    .ListAddPathWithTarget = OpListAddPathWithTarget,
    .GetRevisions = OpGetRevisions,
    .GetRevisionTimes = OpGetRevisionTimes,
    .GetFolderInfoAt = OpGetFolderInfoAt,
    .GetFolderChildrenAt = OpGetFolderChildrenAt,
    .GetFolderEntriesAt = OpGetFolderEntriesAt,
    .GetEntryRevisions = OpGetEntryRevisions,
    .ListAddTextWithValue = OpListAddTextWithValue,
    .RestorePathsAsOf = OpRestorePathsAsOf,
    .RestoreAllAsOf = OpRestoreAllAsOf,
    .SetQuotaCheck = OpSetQuotaCheck,
    .SetStopWhenUnchanged = OpSetStopWhenUnchanged,
    .SetAlternateRoot = OpSetAlternateRoot,
    .SetMinimumFreeSpace = OpSetMinimumFreeSpace,
    .GetSetInfoEx = OpGetSetInfoEx,
    .RunBackupDrivesEx = OpRunBackupDrives<BuEngCatalogBlob32, BuEngAccountRecordEx>,
    .RunBackupPathsEx = OpRunBackupPaths<BuEngCatalogBlob32, BuEngAccountRecordEx>,
    .GetCatalogInfo2 = OpGetCatalogInfo,  // the same operation in a second slot
    .TestPath = OpTestPath,
    .TestPathInFolder = OpTestPathInFolder,
    .TestDrive = OpTestDrive,
    .SetSessionDataLimit = OpSetSessionDataLimit,
    .GetLastSessionStatistics = OpGetLastSessionStatistics,
    .SetProfilePath = OpSetProfilePath,
    .GetProfilePath = OpGetProfilePath,
};

// The host receives the address of this object, whose only member points at the constant table, so
// every call goes through kOperations.
BuEngInterface gInterface = {&kOperations};

}  // namespace

BuEngInterface* Interface() {
  // The message texts are set up once, when the interface is first asked for: the engine's own
  // table as its module, no language library registered.
  static const bool resourcesReady = [] {
    // A local context keeps any setup error out of the host's first call; the result is computed
    // once, because a function-local static is initialised once and with thread-safe
    // initialisation.
    CallContext ctx;
    return InitResourceManager(ctx, nullptr, false, 0, 0) == 0;
  }();
  (void)resourcesReady;
  // The interface is returned whatever the resource setup returned.
  return &gInterface;
}

uint32_t GetErrorText(CallContext& ctx, uint32_t code, char16_t* buffer, uint32_t capacity,
                      uint32_t* needed) {
  ctx.ClearError();
  BU_REQUIRE(needed, "pNeeded=NULL");
  constexpr size_t kTextUnits = 1024;
  // A separate context carries the code to be described, so the host's call context keeps its own
  // error state.
  CallContext described;
  (void)described.SetError("bueng.dll", 1, code);
  char16_t text[kTextUnits];
  described.Describe(text, kTextUnits, false);
  // The length is counted within the buffer's 1024 units, so an unterminated text stops at the
  // buffer's end.
  const size_t length = WLen(text, kTextUnits);
  *needed = static_cast<uint32_t>(length + 1);
  if (buffer && capacity > 0) {
    // Copies as much as fits with room for the terminator: length 10 and capacity 5 copy 4 units
    // plus a zero, set `needed` to 11 and fail with kBufferTooSmall.
    size_t n = length < capacity - 1u ? length : capacity - 1u;
    // A cut never leaves half of a surrogate pair behind.
    if (n < length && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::memcpy(buffer, text, n * sizeof(char16_t));
    buffer[n] = 0;
  }
  // A null buffer fails after `needed` is set, so a host can ask for the size first; a capacity of
  // exactly length + 1 fits the whole text and returns 0.
  if (!buffer || capacity < length + 1) return BU_FAIL(ctx, code::kBufferTooSmall);
  return 0;
}

uint32_t GetLastSessionStatistics(CallContext& ctx, BuEngSessionStatistics* stats) {
  ctx.ClearError();
  BU_REQUIRE(stats, "pStatistics=NULL");
  // The tag and size are checked before anything is written, so a host structure with another tag
  // or a smaller size is never filled.
  BU_REQUIRE(stats->tag == BUENG_SESSION_STATISTICS_TAG, "tag");
  BU_REQUIRE(stats->size >= BUENG_SESSION_STATISTICS_SIZE, "size");
  const options::SessionStatistics last = options::LastSessionStatistics();
  stats->sessionType = last.sessionType;
  stats->resultCode = last.resultCode;
  stats->protectedFiles = last.protectedFiles;
  stats->failedFiles = last.failedFiles;
  stats->rounds = last.rounds;
  stats->setDescriptor = last.setDescriptor;
  stats->startTime = last.startTime;
  stats->endTime = last.endTime;
  const BuEngJobStatistics job = HostJobStatistics(last.job);
  // The job block is converted to the host's form and copied as raw bytes at the job field's
  // offset within the host structure.
  std::memcpy(reinterpret_cast<unsigned char*>(stats) + offsetof(BuEngSessionStatistics, job), &job,
              sizeof job);
  return 0;
}

}  // namespace bueng::engine
