#include "catalog/CatalogCursor.h"

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "catalog/DbFormat.h"

namespace bueng {

static constexpr const char kModule[] = "CatalogCursor";

uint32_t CatalogCursor::Open(CallContext& ctx, std::u16string_view catalogPath,
                             int64_t chunkLimit) {
  ctx.ClearError();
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
    BU_TRY(ctx, ReadBrowseEntry(ctx, db_, withVersions ? 0x7FFFFFFF : -1, withVersions, entry));
    haveEntry_ = true;
    calls_ = 0;
    return 0;
  }
}

uint32_t CatalogCursor::Answer(CallContext& ctx, uint32_t revision, PathVersion& version) {
  const RevisionRecord* rec = db_.Revision(revision);
  if (!rec) return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, db_.FullPath().c_str());
  version = PathVersion{attributes_, lastWriteTime_, size_, rec->backupTime, calls_, revision};
  ++calls_;
  return 0;
}

// The newest revision of the delivered file, and the walk's starting point.
uint32_t CatalogCursor::FirstRevision(CallContext& ctx, PathVersion& version) {
  BU_TRY(ctx, db_.RestartEntryRecords(ctx));
  EntryState state;
  bool changed = false;
  uint32_t deletion = 0;
  pending_.reset();
  BU_TRY(ctx, ResolveEntryState(ctx, db_, state, changed, deletion, pending_));
  const size_t visible = db_.VisibleRevisionCount();
  count_ = visible;
  if (visible >= 2 &&
      db_.Revision(visible - 1)->setDescriptor == db_.Revision(visible - 2)->setDescriptor)
    --count_;
  attributes_ = state.attributes;
  lastWriteTime_ = state.lastWriteTime;
  size_ = db_.Digest().bytes;
  if (db_.IsDeleted()) {
    const uint64_t d = db_.Size();
    size_ = state.size;
    if (d >= 1) {
      count_ = d;
      return Answer(ctx, static_cast<uint32_t>(d - 1), version);
    }
    pending_ = VersionRecord{dbfmt::kKindSuperseded, attributes_, lastWriteTime_, size_, 0};
  } else if (db_.IsBeyondLimit()) {
    BU_TRY(ctx, db_.RestartEntryRecords(ctx));
    VersionRecord v;
    do {
      BU_TRY(ctx, db_.NextVersion(ctx, v));
    } while (v.kind != dbfmt::kKindSuperseded && v.kind != dbfmt::kKindNew);
    pending_ = v;
    attributes_ = v.attributes;
    lastWriteTime_ = v.time;
    size_ = v.size;
    count_ = uint64_t{v.revision} + 1;
    return Answer(ctx, v.revision, version);
  } else {
    BU_TRY(ctx, db_.RestartEntryRecords(ctx));
    VersionRecord v;
    if (db_.NextVersion(ctx, v) != 0) {
      if (ctx.GetCode() != code::kNoMoreVersions) return BU_TRACE(ctx);
      ctx.ClearError();
      v = VersionRecord{dbfmt::kKindSuperseded, attributes_, lastWriteTime_, size_, 0};
    } else if (v.kind == dbfmt::kKindLastState || v.kind == dbfmt::kKindPresentAgain) {
      v.attributes = attributes_;
      v.time = lastWriteTime_;
      v.size = size_;
    }
    pending_ = v;
  }
  if (count_ == 0) return BU_FAIL(ctx, code::kNoMoreVersions);
  return Answer(ctx, static_cast<uint32_t>(count_ - 1), version);
}

uint32_t CatalogCursor::NextRevision(CallContext& ctx, PathVersion& version, bool& filled) {
  ctx.ClearError();
  filled = false;
  if (!db_.IsOpen()) return BU_FAIL(ctx, code::kInvalidArgument);
  if (!haveEntry_) return 0;
  if (calls_ == 0) {
    BU_TRY(ctx, FirstRevision(ctx, version));
    filled = true;
    return 0;
  }
  const uint32_t a = calls_;
  for (;;) {
    const uint64_t r = pending_ ? pending_->revision : 0;
    if (a + r < count_) {
      BU_TRY(ctx, Answer(ctx, static_cast<uint32_t>(count_ - a - 1), version));
      filled = true;
      return 0;
    }
    if (r == 0 || !pending_) return BU_FAIL(ctx, code::kNoMoreVersions);
    VersionRecord n;
    if (db_.NextVersion(ctx, n) != 0) {
      if (ctx.GetCode() != code::kNoMoreVersions) return BU_TRACE(ctx);
      if (pending_->kind != dbfmt::kKindSuperseded) return BU_TRACE(ctx);
      ctx.ClearError();
      attributes_ = pending_->attributes;
      lastWriteTime_ = pending_->time;
      size_ = pending_->size;
      pending_->revision = 0;
      continue;
    }
    attributes_ = pending_->attributes;
    lastWriteTime_ = pending_->time;
    size_ = pending_->size;
    if (pending_->kind == dbfmt::kKindLastState) count_ = a + uint64_t{n.revision};
    if (n.kind == dbfmt::kKindLastState || n.kind == dbfmt::kKindPresentAgain) {
      pending_->kind = n.kind;
      pending_->revision = n.revision;
    } else {
      pending_ = n;
    }
  }
}

}  // namespace bueng
