/*
 * Steps through a catalog's file entries one at a time for the host, with the versions of the
 * current entry stepped through separately. Open refuses while a catalog is open; Next skips
 * folders and entries without valid data, fills a BrowseEntry and resets the revision stepper;
 * NextRevision then yields that entry's versions one per call.
 */
#include "catalog/CatalogCursor.h"

#include "base/CallContext.h"
#include "base/EngineCodes.h"

namespace bueng {

static constexpr const char kModule[] = "CatalogCursor";

uint32_t CatalogCursor::Open(CallContext& ctx, std::u16string_view catalogPath,
                             int64_t chunkLimit) {
  ctx.ClearError();
  // A second Open without Close fails with kWrongState.
  if (db_.IsOpen()) return BU_FAIL_TEXTS(ctx, code::kWrongState, path_.c_str());
  delivered_ = 0;
  haveEntry_ = false;
  BU_TRY(ctx, OpenForBrowse(ctx, db_, catalogPath, chunkLimit));
  path_ = catalogPath;
  return 0;
}

void CatalogCursor::Close() {
  CallContext ignore;
  if (db_.IsOpen()) (void)db_.Close(ignore);
  path_.clear();
  haveEntry_ = false;
}

uint32_t CatalogCursor::Next(CallContext& ctx, bool withVersions, BrowseEntry& entry) {
  ctx.ClearError();
  if (!db_.IsOpen()) return BU_FAIL(ctx, code::kInvalidArgument);
  haveEntry_ = false;
  for (;;) {
    if (db_.NextEntry(ctx) != 0) {
      if (ctx.GetCode() == code::kCatalogEnd) return BU_FAIL(ctx, code::kNoSuchItem);
      return BU_TRACE(ctx);
    }
    if (db_.IsFolder() || !db_.HasValidData()) continue;
    ++delivered_;
    // Both cutoffs show the newest state: -1 directly, 0x7FFFFFFF because cutoff + 1 reaches the
    // visible count of any catalog with at most 0x80000000 revisions.
    BU_TRY(ctx, ReadBrowseEntry(ctx, db_, withVersions ? 0x7FFFFFFF : -1, withVersions, entry));
    haveEntry_ = true;
    // A fresh stepper makes the next NextRevision start at this entry's first version.
    revisions_ = RevisionSteps{};
    return 0;
  }
}

uint32_t CatalogCursor::NextRevision(CallContext& ctx, PathVersion& version, bool& filled) {
  ctx.ClearError();
  filled = false;
  if (!db_.IsOpen()) return BU_FAIL(ctx, code::kInvalidArgument);
  // Without a current entry (before the first Next, after a failed one or after Close) it returns
  // 0 with filled false.
  if (!haveEntry_) return 0;
  RevisionStep step;
  // The first call takes First and later calls Next; position is Taken() - 1, so the first version
  // has position 0.
  if (revisions_.Taken() == 0)
    BU_TRY(ctx, revisions_.First(ctx, db_, step));
  else
    BU_TRY(ctx, revisions_.Next(ctx, db_, step));
  version = PathVersion{step.attributes,
                        step.lastWriteTime,
                        step.size,
                        db_.Revision(step.revision)->backupTime,
                        revisions_.Taken() - 1,
                        step.revision};
  filled = true;
  return 0;
}

}  // namespace bueng
