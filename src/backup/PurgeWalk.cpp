#include "backup/PurgeWalk.h"

#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "catalog/DbIo.h"
#include "catalog/EntrySelection.h"
#include "catalog/NewDbIo.h"

namespace bueng {

static constexpr const char kModule[] = "PurgeWalk";

namespace {

// The chunk whose quota amount a purge lowers (the first of the list).
constexpr uint32_t kFirstChunk = 1;

std::u16string PurgedPath(const DbIo& db) {
  std::u16string path = db.FullPath();
  if (db.IsFolder() && (path.empty() || path.back() != u'\\')) path.push_back(u'\\');
  return path;
}

// Advances the previous catalog; its end is no error (`more` turns false).
uint32_t Advance(CallContext& ctx, DbIo& db, bool& more) {
  more = true;
  if (db.NextEntry(ctx) == 0) return 0;
  if (ctx.GetCode() != code::kCatalogEnd) return BU_TRACE(ctx);
  ctx.ClearError();
  more = false;
  return 0;
}

// The decision for the previous catalog's current entry. A purged folder takes everything below
// it along: a catalog never keeps an entry whose folder it lost. `below` is the purged folder
// being walked through (with its backslash), or empty.
uint32_t Decide(CallContext& ctx, const PurgeWalkArgs& a, std::u16string& below, bool& purged,
                uint64_t& size, bool& remove) {
  const DbIo& previous = *a.previous;
  // The selection sees every entry, so that entry numbers count as the host counted them.
  BU_TRY(ctx, DecidePurge(ctx, *a.selection, a.mode, previous, purged, size));
  const std::u16string& path = previous.FullPath();
  if (!below.empty() && path.size() > below.size() && path.compare(0, below.size(), below) == 0) {
    purged = true;
    const bool withCopy = previous.IsFolder() || previous.HasValidData();
    size = !previous.IsFolder() && previous.HasValidData() ? previous.Digest().bytes : 0;
    remove = withCopy;  // a file that never reached the medium has no copy to remove
    return 0;
  }
  below.clear();
  remove = purged;
  if (purged && previous.IsFolder()) below = PurgedPath(previous);
  return 0;
}

uint32_t Walk(CallContext& ctx, const PurgeWalkArgs& a) {
  DbIo& previous = *a.previous;
  // Counting pass.
  uint64_t total = 0;
  std::u16string below;
  BU_TRY(ctx, previous.Rewind(ctx));
  bool more = false;
  BU_TRY(ctx, Advance(ctx, previous, more));
  while (more) {
    bool purged = false;
    bool remove = false;
    uint64_t size = 0;
    BU_TRY(ctx, Decide(ctx, a, below, purged, size, remove));
    if (purged) {
      total += size;
      if (remove && a.check) BU_TRY(ctx, a.check(ctx, PurgedPath(previous), total, total));
    }
    BU_TRY(ctx, Advance(ctx, previous, more));
  }
  if (a.catalog) a.catalog->ClearChunkLedger();

  // Purging pass.
  a.selection->Restart();
  below.clear();
  uint64_t done = 0;
  BU_TRY(ctx, previous.Rewind(ctx));
  BU_TRY(ctx, Advance(ctx, previous, more));
  while (more) {
    bool purged = false;
    bool remove = false;
    uint64_t size = 0;
    BU_TRY(ctx, Decide(ctx, a, below, purged, size, remove));
    if (purged) {
      if (a.catalog) a.catalog->AddToChunkLedger(kFirstChunk, -static_cast<int64_t>(size));
      done += size;
      if (remove && a.remove) BU_TRY(ctx, a.remove(ctx, PurgedPath(previous), total, done));
    } else if (a.catalog) {
      BU_TRY(ctx, a.catalog->CopyEntry(ctx, previous, true));
    }
    BU_TRY(ctx, Advance(ctx, previous, more));
  }
  return 0;
}

}  // namespace

uint32_t DecidePurge(CallContext& ctx, EntrySelection& selection, uint32_t mode,
                     const DbIo& previous, bool& purged, uint64_t& size) {
  purged = false;
  size = 0;
  EntryChoice choice;
  BU_TRY(ctx, selection.Decide(ctx, previous, choice));
  if (!choice.selected) return 0;
  if (choice.folder) {
    purged = true;
    return 0;
  }
  const bool deletedBeyond = previous.IsDeleted() && previous.IsBeyondLimit();
  purged = (mode & (deletedBeyond ? purge::kDeletedBeyondLimit : purge::kSelected)) != 0;
  if (purged) size = previous.Digest().bytes;
  return 0;
}

uint32_t PurgeWalk(CallContext& ctx, const PurgeWalkArgs& args, uint32_t& softStop) {
  ctx.ClearError();
  softStop = 0;
  if (!args.selection || !args.previous || !args.previous->IsOpen())
    return BU_FAIL(ctx, code::kWrongState);
  const uint32_t rc = Walk(ctx, args);
  if (rc != 0 && rc != code::kSpaceBeforeFile) {
    CallContext closing;
    (void)args.previous->Close(closing);
    if (args.catalog && args.catalog->IsOpen()) args.catalog->Abandon();
    return BU_TRACE(ctx);
  }
  softStop = rc;
  ctx.ClearError();
  {
    CallContext closing;
    (void)args.previous->Close(closing);
  }
  if (args.catalog) {
    SessionLogText(u"Closing new database.");
    if (args.catalog->Close(ctx) != 0) {
      SessionLogError(ctx, u"Unable to end new database.");
      return BU_TRACE(ctx);
    }
  }
  return 0;
}

}  // namespace bueng
