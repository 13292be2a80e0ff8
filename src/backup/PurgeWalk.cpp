#include "backup/PurgeWalk.h"

#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "catalog/DbIo.h"
#include "catalog/EntryHistory.h"
#include "catalog/EntrySelection.h"
#include "catalog/NewDbIo.h"
#include "catalog/SelectionWalk.h"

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

// The decision for the previous catalog's current entry. A purged folder takes everything below
// it along: a catalog never keeps an entry whose folder it lost.
void Decide(const PurgeWalkArgs& a, const WalkedEntry& walked, bool& purged, uint64_t& size,
            bool& remove) {
  const DbIo& previous = *a.previous;
  DecidePurge(walked.choice, a.mode, previous, purged, size);
  if (walked.below) {
    purged = true;
    const bool withCopy = previous.IsFolder() || previous.HasValidData();
    size = !previous.IsFolder() && previous.HasValidData() ? previous.Digest().bytes : 0;
    remove = withCopy;  // a file that never reached the medium has no copy to remove
    return;
  }
  remove = purged;
}

uint32_t Walk(CallContext& ctx, const PurgeWalkArgs& a) {
  DbIo& previous = *a.previous;
  // The selection sees every entry, so that entry numbers count as the host counted them.
  SelectionWalk walk(previous, *a.selection, RevisionIndexAt(previous, kNewestRevisionTime));
  // Counting pass.
  uint64_t total = 0;
  BU_TRY(ctx, walk.Rewind(ctx));
  for (;;) {
    bool more = false;
    WalkedEntry walked;
    BU_TRY(ctx, walk.Next(ctx, more, walked));
    if (!more) break;
    bool purged = false;
    bool remove = false;
    uint64_t size = 0;
    Decide(a, walked, purged, size, remove);
    if (purged) {
      total += size;
      if (remove && a.check) BU_TRY(ctx, a.check(ctx, PurgedPath(previous), total, total));
    }
  }
  if (a.catalog) a.catalog->ClearChunkLedger();

  // Purging pass.
  uint64_t done = 0;
  BU_TRY(ctx, walk.Rewind(ctx));
  for (;;) {
    bool more = false;
    WalkedEntry walked;
    BU_TRY(ctx, walk.Next(ctx, more, walked));
    if (!more) break;
    bool purged = false;
    bool remove = false;
    uint64_t size = 0;
    Decide(a, walked, purged, size, remove);
    if (purged) {
      if (a.catalog) a.catalog->AddToChunkLedger(kFirstChunk, -static_cast<int64_t>(size));
      done += size;
      if (remove && a.remove) BU_TRY(ctx, a.remove(ctx, PurgedPath(previous), total, done));
    } else if (a.catalog) {
      BU_TRY(ctx, a.catalog->CopyEntry(ctx, previous, true));
    }
  }
  return 0;
}

}  // namespace

void DecidePurge(const EntryChoice& choice, uint32_t mode, const DbIo& previous, bool& purged,
                 uint64_t& size) {
  purged = false;
  size = 0;
  if (!choice.selected) return;
  if (choice.folder) {
    purged = true;
    return;
  }
  const bool deletedBeyond = previous.IsDeleted() && previous.IsBeyondLimit();
  purged = (mode & (deletedBeyond ? purge::kDeletedBeyondLimit : purge::kSelected)) != 0;
  if (purged) size = previous.Digest().bytes;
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
