/*
 * ModifyCatalog refuses a bad request and splits every supplied path before any log or catalog
 * exists, then runs a CatalogChangeSession. Work finds the data folder and the lookup set's newest
 * catalog, carries its header account areas into the new catalog, merges the supplied entries
 * through a CompareLoop unless only variables change, copies the rest of the previous catalog and
 * closes both. End always follows Work and, from the context's error, either deletes the new
 * catalog or cleans the catalog folder.
 */
#include "session/ModifyCatalog.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "backup/BackupMain.h"
#include "backup/BackupRound.h"
#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "base/NameOrder.h"
#include "base/StrUtil.h"
#include "catalog/DbFormat.h"
#include "catalog/DbIo.h"
#include "catalog/SetFolder.h"
#include "media/LocalSessionLogs.h"
#include "platform/PlatformFs.h"
#include "platform/VolumeMap.h"
#include "session/LocalSet.h"
#include "settings/BuSettings.h"

namespace bueng {

static constexpr const char kModule[] = "ModifyCatalog";

namespace {

constexpr char16_t kSessionName[] = u"ModifyCatalog";
constexpr size_t kMaxNameUnits = 255;

// Two units, a colon second and a letter first after UpperDriveLetter: "c:" passes, "1:" and "C:x"
// fail.
bool IsDriveComponent(std::u16string_view c) {
  if (c.size() != 2 || c[1] != u':') return false;
  const char16_t d = platform::UpperDriveLetter(c[0]);
  return d >= u'A' && d <= u'Z';
}

// The account areas of a catalog header put back where an account record holds them, so that
// the new catalog's header carries the same account as the previous one.
std::vector<uint8_t> AccountSnapshotOf(const DbIo& db) {
  // A range that does not fit inside the header image is skipped, leaving its account bytes zero.
  const std::span<const uint8_t> header = db.HeaderImage();
  std::vector<uint8_t> account(dbfmt::kAccountBytesNeeded, 0);
  for (const auto& r : dbfmt::kAccountRanges) {
    if (r.header + r.length > header.size()) continue;
    std::memcpy(account.data() + r.account, header.data() + r.header, r.length);
  }
  return account;
}

// Holds references to the request and the split paths, so it must not outlive either; created_ and
// closed_ tell End whether the new catalog still needs abandoning or, after a failure, deleting.
class CatalogChangeSession {
 public:
  CatalogChangeSession(const ModifyCatalogRequest& r,
                       const std::vector<std::vector<std::u16string>>& paths)
      : r_(r), paths_(paths) {}

  uint32_t Work(CallContext& ctx);
  void End(CallContext& ctx);
  const std::u16string& catalogPath() const { return catalogPath_; }

 private:
  uint32_t MergeEntries(CallContext& ctx);

  const ModifyCatalogRequest& r_;
  const std::vector<std::vector<std::u16string>>& paths_;
  std::u16string dataFolder_;
  std::u16string catalogPath_;
  DbIo previous_;
  bool previousUsed_ = false;
  NewDbIo catalog_;
  bool created_ = false;
  bool closed_ = false;
};

uint32_t CatalogChangeSession::Work(CallContext& ctx) {
  BU_TRY(ctx, DeriveDataDirectory(ctx, r_.mediaRoot.c_str(), r_.location.c_str()));
  dataFolder_ = DataDirectory();
  EnsureTrailingBackslash(dataFolder_);
  const uint64_t descriptor = UniqueSetTime(dataFolder_);
  SessionLogText(u"SetDescriptor = %016I64X", descriptor);
  BU_TRY(ctx, ApplyLocalDefaults(ctx));

  const std::u16string& lookup = r_.lookupSetName.empty() ? r_.setName : r_.lookupSetName;
  std::u16string previousPath;
  // A set without a catalog yet is no error: kNotFound is cleared and the new catalog is made with
  // no previous one; any other search failure ends the session.
  if (FindNewestSetCatalog(ctx, dataFolder_, lookup, previousPath) != 0) {
    if (ctx.GetCode() != code::kNotFound) {
      SessionLogError(ctx, u"Opening Existing Database");
      return BU_TRACE(ctx);
    }
    ctx.ClearError();
  }
  std::vector<uint8_t> snapshot;
  if (!previousPath.empty()) {
    const uint32_t rc = OpenCatalogChecked(ctx, previous_, previousPath, -1);
    SessionLogError(ctx, u"Opening Existing Database");
    if (rc != 0) return BU_TRACE(ctx);
    previousUsed_ = true;
    if (previous_.Rewind(ctx) != 0) {
      SessionLogError(ctx, u"Error resetting existing database");
      return BU_TRACE(ctx);
    }
    snapshot = AccountSnapshotOf(previous_);
  }

  LocalCatalogArgs args;
  args.dataFolder = dataFolder_;
  args.setDescriptor = descriptor;
  args.previous = &previous_;
  args.setName = r_.setName;
  args.account = snapshot;
  args.variables = r_.variables;
  BU_TRY(ctx, CreateLocalCatalog(ctx, args, catalog_, catalogPath_));
  created_ = true;

  // An empty previous catalog ends at its first NextEntry: kCatalogEnd is cleared and the catalog
  // closed, so the merge and CopyRest see none.
  if (previous_.IsOpen() && previous_.NextEntry(ctx) != 0) {
    if (ctx.GetCode() != code::kCatalogEnd) return BU_TRACE(ctx);
    ctx.ClearError();
    CallContext closing;
    (void)previous_.Close(closing);
  }
  // For kVariablesOnly nothing is merged and CopyRest carries every previous entry over.
  if (r_.mode != CatalogChange::kVariablesOnly) BU_TRY(ctx, MergeEntries(ctx));
  if (previous_.IsOpen() && catalog_.CopyRest(ctx, previous_, false, true, true) != 0) {
    if (ctx.GetCode() != code::kCatalogEnd) return BU_TRACE(ctx);
    ctx.ClearError();
  }

  StatusDir(u"");
  StatusFile(u"");
  if (previousUsed_) SessionLogText(u"Closing old database.");
  {
    CallContext closing;
    (void)previous_.Close(closing);
  }
  SessionLogText(u"Closing new database.");
  // Set before Close so that End, when Close fails, deletes the file instead of abandoning the
  // catalog again.
  closed_ = true;
  if (catalog_.Close(ctx) != 0) {
    SessionLogError(ctx, u"Unable to end new database.");
    return BU_TRACE(ctx);
  }
  CallContext flushing;
  (void)FlushSessionLog(flushing);
  (void)FlushMainLog(flushing);
  return 0;
}

// Each supplied entry becomes its drive root, its folders and itself, merged in that order with
// the previous catalog; folders shared with the entry before are merged once.
uint32_t CatalogChangeSession::MergeEntries(CallContext& ctx) {
  CompareSettings settings = CompareSettingsFromEngine();
  settings.sessionTypeName = kSessionName;
  CompareTargets targets;
  targets.catalog = &catalog_;
  targets.previous = &previous_;
  CompareLoop loop(settings, targets);
  const bool replace = r_.mode == CatalogChange::kAddOrReplace;

  // Example: "C:\A\B\f" then "C:\A\C\g". The first merges C:\, A, B and f; for the second, C: and
  // A equal pastDirNames[0] and [1] and are skipped, C replaces B and cuts the list to three, and
  // g is merged. The last part is never stored here, so it is always merged, and folder still
  // grows for skipped names so later parents stay right.
  std::vector<std::u16string> pastDirNames;
  for (size_t i = 0; i < r_.entries.size(); ++i) {
    const SuppliedEntry& supplied = r_.entries[i];
    const std::vector<std::u16string>& parts = paths_[i];
    // CheckSuppliedPath guarantees at least two parts, so last is at least 1 and depth 0 is always
    // the drive.
    const size_t last = parts.size() - 1;
    std::u16string folder;
    for (size_t depth = 0; depth <= last; ++depth) {
      const std::u16string& name = parts[depth];
      const std::u16string parent = folder;
      folder += name;
      folder += u'\\';
      if (depth < last) {
        if (depth < pastDirNames.size()) {
          if (CompareNames(pastDirNames[depth], name) == 0) continue;
          pastDirNames[depth] = name;
          pastDirNames.resize(depth + 1);
        } else {
          pastDirNames.push_back(name);
        }
      }
      DirEntry entry;
      SuppliedFile file;
      const bool isFile = depth == last && (supplied.fields.attributes & kEntryAttrDirectory) == 0;
      if (depth == 0) {
        entry.FillRoot(folder);
      } else {
        platform::FindData found;
        found.name = name;
        found.attributes = kEntryAttrDirectory;
        // Folders above the entry get only the directory attribute and no times; the entry itself
        // takes the supplied attributes and times, with size 0 when it is a directory.
        if (depth == last) {
          const CatalogEntryFields& f = supplied.fields;
          found.attributes = f.attributes;
          found.creationTime = f.creationTime;
          found.lastAccessTime = f.lastAccessTime;
          found.lastWriteTime = f.lastWriteTime;
          found.size = isFile ? f.size : 0;
        }
        entry.FillFromSearch(found, static_cast<uint16_t>(depth));
      }
      if (isFile) {
        std::copy(supplied.fields.md5.begin(), supplied.fields.md5.end(), file.digest.md5.begin());
        file.digest.bytes = supplied.fields.size;
        file.digest.reserved = supplied.fields.digestReserved;
        file.variables = supplied.variables;
      }
      // The drive root is merged under itself; any other entry under the folder path before its
      // own name, e.g. "C:\A\" for B.
      BU_TRY(ctx, loop.MergeSuppliedEntry(ctx, entry, depth == 0 ? folder : parent,
                                          isFile ? &file : nullptr, replace));
    }
  }
  return 0;
}

void CatalogChangeSession::End(CallContext& ctx) {
  ForceCloseCatalogs(catalog_, created_ && !closed_, previous_);
  // On failure a closed new catalog is deleted (a pending one was already abandoned above) and
  // catalogPath_ emptied so the caller gets no path; on success the catalog folder is cleaned
  // around the new catalog's file name when removeTemporaryFiles is set.
  if (ctx.GetCode() != 0) {
    // The set keeps its previous catalog.
    if (closed_ && !catalogPath_.empty()) (void)platform::DeleteFile(catalogPath_);
    catalogPath_.clear();
  } else if (CurrentSettings().removeTemporaryFiles != 0) {
    const size_t slash = catalogPath_.find_last_of(u'\\');
    CleanCatalogFolder(dataFolder_, std::u16string_view(catalogPath_).substr(slash + 1),
                       r_.setName);
    SessionLogText(u"Cleaning up temp files");
  }
  SessionLogText(u"End of Processing");
  EndLocalLogs(ctx, kSessionName);
}

}  // namespace

uint32_t CheckSuppliedPath(CallContext& ctx, std::u16string_view fullPath,
                           std::vector<std::u16string>& components) {
  // Split at each backslash, keeping empty parts: "c:\A\b.txt" gives "c:", "A", "b.txt"; "C:"
  // alone gives one part and is refused; a trailing backslash leaves an empty last part. On
  // refusal the parts are cleared; on success "c:" becomes "C:" in place.
  components.clear();
  size_t start = 0;
  for (;;) {
    const size_t slash = fullPath.find(u'\\', start);
    components.emplace_back(fullPath.substr(
        start, slash == std::u16string_view::npos ? std::u16string_view::npos : slash - start));
    if (slash == std::u16string_view::npos) break;
    start = slash + 1;
  }
  const auto refuse = [&]() {
    components.clear();
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, std::u16string(fullPath));
  };
  if (components.size() < 2 || components.size() > kPendingFolderSlots) return refuse();
  if (!IsDriveComponent(components[0])) return refuse();
  components[0][0] = platform::UpperDriveLetter(components[0][0]);
  for (size_t i = 1; i < components.size(); ++i) {
    if (!IsPlainEntryName(components[i]) || components[i].size() > kMaxNameUnits) return refuse();
  }
  return 0;
}

uint32_t ModifyCatalog(CallContext& ctx, const ModifyCatalogRequest& request,
                       std::u16string& catalogPath) {
  // Checks run as structVersion, mode, media root, supplied paths, all before BeginLocalLogs, so a
  // refused request leaves no log and no catalog.
  ctx.ClearError();
  catalogPath.clear();
  if (request.structVersion > 2)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, u"structVersion");
  if (request.mode < CatalogChange::kAddOrReplace || request.mode > CatalogChange::kVariablesOnly)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, u"mode");
  if (!IsMediaRoot(request.mediaRoot))
    return BU_FAIL_TEXTS(ctx, code::kPathNotFound, request.mediaRoot);
  // Every supplied path is checked before a catalog is created.
  std::vector<std::vector<std::u16string>> paths(request.entries.size());
  for (size_t i = 0; i < request.entries.size(); ++i)
    BU_TRY(ctx, CheckSuppliedPath(ctx, request.entries[i].fullPath, paths[i]));

  BU_TRY(ctx, BeginLocalLogs(ctx, kSessionName));
  CatalogChangeSession session(request, paths);
  (void)session.Work(ctx);
  // Work's answer is dropped because End must run either way and the context already holds any
  // failure; the path is handed out only when that context shows none.
  session.End(ctx);
  if (ctx.GetCode() != 0) return BU_TRACE(ctx);
  catalogPath = session.catalogPath();
  return 0;
}

}  // namespace bueng
