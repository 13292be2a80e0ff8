/*
 * Derives from a catalog entry's version records, read newest first, the state its newest revision
 * shows, the state and version list at a cutoff revision, the revision holding data for an entry
 * without block records, and whether the entry needs hidden revisions. ResolveEntryState underlies
 * the rest: it may read one record ahead into `pending`, which ReadEntryHistory and RevisionSteps
 * consume before reading further. FindDataRevision and DependsOnHiddenRevisions restart the
 * entry's records when done, so the entry stands at its first block record again.
 * RevisionSteps::First must precede Next, which counts revision indices down from count_ using
 * taken_ and the pending record's revision.
 */
#include "catalog/EntryHistory.h"

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "catalog/DbFormat.h"

namespace bueng {

static constexpr const char kModule[] = "EntryHistory";

bool IsSuperseded(const VersionRecord& version) {
  return version.kind == dbfmt::kKindSuperseded;
}

bool IsDataState(const VersionRecord& version) {
  return version.kind == dbfmt::kKindSuperseded || version.kind == dbfmt::kKindNew;
}

// Stops at the first visible revision whose backup time is newer than `time` and returns the index
// before it. For example, with backup times 10, 20, 30: time 25 gives 1, time 5 gives -1, and
// kNewestRevisionTime gives 2.
int RevisionIndexAt(const DbIo& db, uint64_t time) {
  const size_t count = db.VisibleRevisionCount();
  for (size_t i = 0; i < count; ++i)
    if (db.Revision(i)->backupTime > time) return static_cast<int>(i) - 1;
  return static_cast<int>(count) - 1;
}

uint64_t PathKey(std::u16string_view fullPath) {
  std::vector<uint8_t> bytes;
  bytes.reserve(fullPath.size() * 2);
  ByteWriter w(bytes);
  for (char16_t c : fullPath) w.U16(c);
  const Md5Digest d = Md5Of(bytes.data(), bytes.size());
  ByteReader r(d.data(), d.size());
  const uint64_t low = r.U64();
  // The two halves are added as unsigned 64-bit values, so the sum wraps rather than overflowing.
  return low + r.U64();
}

namespace {

// The bound is checked on the 64-bit index before it is narrowed to size_t, so a huge index yields
// null instead of a truncated one.
const RevisionRecord* RevisionOrNull(const DbIo& db, uint64_t index) {
  return index < db.VisibleRevisionCount() ? db.Revision(static_cast<size_t>(index)) : nullptr;
}

// An index with no visible revision is reported as a malformed record. Otherwise the revision
// index and that revision's set descriptor go into `state`.
uint32_t SetRevision(CallContext& ctx, const DbIo& db, uint64_t index, EntryState& state) {
  const RevisionRecord* rec = RevisionOrNull(db, index);
  if (!rec) return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, db.FullPath().c_str());
  state.revision = static_cast<uint32_t>(index);
  state.descriptor = rec->setDescriptor;
  return 0;
}

uint32_t Malformed(CallContext& ctx, const DbIo& db) {
  return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, db.FullPath().c_str());
}

// The state of a deleted entry: the one it had before the backup that found it missing.
uint32_t DeletedEntryWalk(CallContext& ctx, DbIo& db, EntryState& state, bool& changed,
                          uint32_t& deletionRevision, std::optional<VersionRecord>& pending) {
  // A deleted entry's size field holds the revision that found it missing, plus one. For example,
  // size 3 with 5 visible revisions gives d = 2. Size 0 falls back to revision 0 with size 0, and
  // a size past the visible revisions is malformed.
  const uint64_t sizeField = db.Size();
  if (sizeField == 0 || sizeField - 1 >= db.VisibleRevisionCount()) {
    if (sizeField != 0) return Malformed(ctx, db);
    state.size = 0;
    return SetRevision(ctx, db, 0, state);
  }
  const uint64_t d = sizeField - 1;
  BU_TRY(ctx, SetRevision(ctx, db, d, state));
  deletionRevision = static_cast<uint32_t>(d);
  VersionRecord r;
  // The walk needs at least one record, and the loop requires it to be superseded.
  if (db.NextVersion(ctx, r) != 0) {
    if (ctx.GetCode() == code::kNoMoreVersions) return Malformed(ctx, db);
    return BU_TRACE(ctx);
  }
  uint64_t revision = 0;
  // Each superseded record supplies the state and the revision before the one that replaced it (0
  // stays 0). A following data state, or a present-again at or below that revision, is handed back
  // in `pending`. A present-again exactly one above must be followed by a last-state record, and
  // then the loop reads on.
  for (;;) {
    if (r.kind != dbfmt::kKindSuperseded) return Malformed(ctx, db);
    state.attributes = r.attributes;
    state.lastWriteTime = r.time;
    state.size = r.size;
    revision = r.revision ? r.revision - 1u : 0u;
    VersionRecord n;
    if (db.NextVersion(ctx, n) != 0) {
      if (ctx.GetCode() != code::kNoMoreVersions) return BU_TRACE(ctx);
      ctx.ClearError();
      break;
    }
    if (IsDataState(n)) {
      pending = n;
      break;
    }
    if (n.kind != dbfmt::kKindPresentAgain) return Malformed(ctx, db);
    if (n.revision <= revision) {
      pending = n;
      break;
    }
    if (n.revision > revision + 1) return Malformed(ctx, db);
    VersionRecord last;
    if (db.NextVersion(ctx, last) != 0) {
      if (ctx.GetCode() == code::kNoMoreVersions) return Malformed(ctx, db);
      return BU_TRACE(ctx);
    }
    if (last.kind != dbfmt::kKindLastState) return Malformed(ctx, db);
    if (db.NextVersion(ctx, r) != 0) {
      if (ctx.GetCode() != code::kNoMoreVersions) return BU_TRACE(ctx);
      ctx.ClearError();
      break;
    }
  }
  BU_TRY(ctx, SetRevision(ctx, db, revision, state));
  // `changed` tells the caller that the walk settled on a revision other than the one the size
  // field names.
  changed = revision != d;
  return 0;
}

}  // namespace

uint32_t ResolveEntryState(CallContext& ctx, DbIo& db, EntryState& state, bool& changed,
                           uint32_t& deletionRevision, std::optional<VersionRecord>& pending) {
  ctx.ClearError();
  state = EntryState{};
  changed = false;
  deletionRevision = 0;
  pending.reset();
  const size_t count = db.VisibleRevisionCount();
  // An entry with no visible revision cannot be resolved and is treated as malformed.
  if (count == 0) return Malformed(ctx, db);
  BU_TRY(ctx, SetRevision(ctx, db, count - 1, state));
  state.size = db.Digest().bytes;
  state.lastWriteTime = db.Record().lastWriteTime;
  state.attributes = db.Attributes();
  if (db.IsFolder() || !db.HasValidData()) return 0;
  if (db.IsDeleted()) {
    BU_TRY(ctx, DeletedEntryWalk(ctx, db, state, changed, deletionRevision, pending));
  } else if (db.IsBeyondLimit()) {
    VersionRecord v;
    do {
      BU_TRY(ctx, db.NextVersion(ctx, v));
    } while (!IsDataState(v));
    state.size = v.size;
    const uint64_t revision =
        v.kind == dbfmt::kKindNew ? v.revision : (v.revision ? v.revision - 1u : 0u);
    BU_TRY(ctx, SetRevision(ctx, db, revision, state));
  } else if (!db.HasBlockData()) {
    uint16_t revision = 0;
    BU_TRY(ctx, FindDataRevision(ctx, db, revision));
    BU_TRY(ctx, SetRevision(ctx, db, revision, state));
  }
  return 0;
}

uint32_t ReadEntryHistory(CallContext& ctx, DbIo& db, int cutoff, EntryHistory& history) {
  history = EntryHistory{};
  std::optional<VersionRecord> pending;
  BU_TRY(ctx, ResolveEntryState(ctx, db, history.newest, history.changed, history.deletionRevision,
                                pending));
  history.attributes = history.newest.attributes;
  history.lastWriteTime = history.newest.lastWriteTime;
  history.size = history.newest.size;
  history.revisionTime = db.Revision(history.newest.revision)->backupTime;
  history.descriptor = history.newest.descriptor;
  // A negative cutoff keeps only the newest state, and `versions` stays empty.
  if (cutoff < 0) return 0;
  const auto j = static_cast<uint32_t>(cutoff);

  // The element being built: the state that held from the revision where the next older record
  // says it began. A gap is a period in which the entry was absent.
  struct Current {
    EntryVersion state;
    bool gap = false;
    bool shown = true;  // the first element: the state the cutoff shows
  } current;
  auto& list = history.versions;
  // Pushes the element being built, stamped with the revision it began in. The first element
  // instead takes the cutoff state held in `history`, which superseded records newer than the
  // cutoff may have replaced.
  auto close = [&](uint16_t from) {
    EntryVersion e = current.state;
    if (current.shown) e = {history.attributes, history.lastWriteTime, history.size, 0};
    e.revision = from;
    list.push_back(e);
  };
  uint16_t first = 0;
  for (;;) {
    VersionRecord v;
    if (pending) {
      v = *pending;
      pending.reset();
    } else if (db.NextVersion(ctx, v) != 0) {
      if (ctx.GetCode() != code::kNoMoreVersions) return BU_TRACE(ctx);
      ctx.ClearError();
      break;
    }
    // A new record is the entry's oldest, so its revision is where the entry began, and the walk
    // ends there.
    if (v.kind == dbfmt::kKindNew) {
      first = v.revision;
      break;
    }
    if (v.kind == dbfmt::kKindSuperseded) {
      const EntryVersion older{v.attributes, v.time, v.size, 0};
      // Records come newest first, so each one newer than the cutoff overwrites the cutoff state,
      // and the last such record wins. For example, with cutoff 3 and superseded records at 6 then
      // 4, the state from the record at 4 is shown.
      if (v.revision > j) {
        // Changed after the cutoff: this is the state the cutoff shows.
        const RevisionRecord* rec = RevisionOrNull(db, v.revision);
        if (!rec) return Malformed(ctx, db);
        history.attributes = v.attributes;
        history.lastWriteTime = v.time;
        history.size = v.size;
        history.revisionTime = rec->backupTime;
        history.descriptor = rec->setDescriptor;
        if (current.gap) current = {older, false, false};
        history.presentAtCutoff = true;
        history.newestAtCutoff = false;
      } else if (current.gap) {
        current = {older, false, false};  // the state before the entry went missing
      } else {
        close(v.revision);
        current = {older, false, false};
      }
    } else if (v.kind == dbfmt::kKindPresentAgain) {
      // A present-again at or before the cutoff closes the element that began at its revision,
      // unless a gap is already open. In every case a gap starts here, since the entry was absent
      // just before this revision.
      if (v.revision <= j) {
        if (!current.gap) close(v.revision);
      } else {
        history.presentAtCutoff = false;  // absent at the cutoff until it came back
        history.newestAtCutoff = false;
      }
      current = {EntryVersion{}, true, false};
    } else if (v.kind != dbfmt::kKindLastState) {
      // Last-state records carry nothing for the list and are passed over; any other kind is
      // malformed.
      return Malformed(ctx, db);
    }
  }
  // The list is never left empty and never ends on an open gap.
  if (!current.gap || list.empty()) close(first);
  history.firstRevision = first;
  // Not there yet at the cutoff, or found missing at or before it (a deleted entry keeps the
  // revision that found it missing in its size).
  if (first > j || (db.IsDeleted() && db.Size() <= j)) history.presentAtCutoff = false;
  return 0;
}

uint32_t FindDataRevision(CallContext& ctx, DbIo& db, uint16_t& revision) {
  ctx.ClearError();
  BU_TRY(ctx, db.RestartEntryRecords(ctx));
  bool pairOpen = false;
  bool pairSeen = false;
  uint16_t a = 0;
  uint16_t b = 0;
  uint32_t rc = 0;
  bool found = false;
  for (;;) {
    VersionRecord v;
    if (db.NextVersion(ctx, v) != 0) {
      if (ctx.GetCode() != code::kNoMoreVersions) rc = BU_TRACE(ctx);
      break;
    }
    // A last-state record opens a pair. The next superseded record closes it, and only while a
    // pair is open does a superseded record not count as the data state.
    if (v.kind == dbfmt::kKindLastState) {
      b = v.revision;
      pairOpen = true;
    } else if (v.kind == dbfmt::kKindSuperseded && pairOpen) {
      a = v.revision;
      pairOpen = false;
      pairSeen = true;
    } else if (IsDataState(v)) {
      revision = v.revision;
      found = true;
      break;
    }
  }
  {
    // The restart uses its own context and its result is dropped, so the error in `ctx` stays the
    // one from reading.
    CallContext restart;
    (void)db.RestartEntryRecords(restart);
  }
  if (rc != 0) return rc;
  ctx.ClearError();
  if (found) return 0;
  // If a pair was closed by a superseded record with a nonzero revision and none reopened,
  // revision 0 is returned. Otherwise `revision` holds the last last-state revision seen, and the
  // no-data-revision error is returned.
  if (pairSeen && !pairOpen && a != 0) {
    revision = 0;
    return 0;
  }
  revision = b;
  return BU_FAIL(ctx, code::kNoDataRevision);
}

uint32_t DependsOnHiddenRevisions(CallContext& ctx, DbIo& db, bool& depends) {
  ctx.ClearError();
  depends = false;
  // The reader's iteration states (DbIo.h): at the first block record, through reading versions.
  constexpr int kAtFirstBlock = 1;
  constexpr int kReadingVersions = 4;
  // A window starting at revision 0 hides nothing.
  if (db.WindowStart() == 0) return 0;
  // A folder whose records are being read, or stand to be read.
  const int state = db.IterationState();
  if (db.IsFolder() && state >= kAtFirstBlock && state <= kReadingVersions) return 0;
  if (!db.IsOpen() || state != kAtFirstBlock) return BU_FAIL(ctx, code::kWrongState);
  uint32_t rc = 0;
  if (db.IsDeleted()) {
    depends = true;
  } else if (db.BlockCount() > 0 || db.Size() == 0) {
    for (;;) {
      De block;
      // Blocks are stepped until the reader reports a hidden block (depends) or no more blocks
      // (does not). Any other error is returned after the restart.
      if (db.NextBlock(ctx, block) == 0) continue;
      if (ctx.GetCode() == code::kHiddenBlock) {
        depends = true;
        break;
      }
      if (ctx.GetCode() != code::kNoMoreBlocks) rc = BU_TRACE(ctx);
      break;
    }
  } else {
    uint16_t revision = 0;
    if (FindDataRevision(ctx, db, revision) == 0) {
      depends = revision == dbfmt::kHiddenRevision;
    } else if (ctx.GetCode() == code::kNoDataRevision) {
      depends = true;
    } else {
      rc = BU_TRACE(ctx);
    }
  }
  {
    CallContext restart;
    (void)db.RestartEntryRecords(restart);
  }
  if (rc != 0) return rc;
  ctx.ClearError();
  return 0;
}

uint32_t ReadWholeHistory(CallContext& ctx, DbIo& db, std::vector<VersionRecord>& records) {
  // On an error other than the end of the records, `records` keeps whatever was read before it.
  records.clear();
  for (;;) {
    VersionRecord v;
    if (db.NextVersion(ctx, v) != 0) {
      if (ctx.GetCode() != code::kNoMoreVersions) return BU_TRACE(ctx);
      ctx.ClearError();
      return 0;
    }
    records.push_back(v);
  }
}

// ---------------------------------------------------------------------------------------------
// Revision steps

uint32_t RevisionSteps::Answer(CallContext& ctx, const DbIo& db, uint32_t revision,
                               RevisionStep& step) {
  if (!db.Revision(revision))
    return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, db.FullPath().c_str());
  // Each answer uses the state currently held in the fields and advances taken_, which Next uses
  // to count down.
  step = RevisionStep{revision, attributes_, lastWriteTime_, size_};
  ++taken_;
  return 0;
}

uint32_t RevisionSteps::First(CallContext& ctx, DbIo& db, RevisionStep& step) {
  ctx.ClearError();
  BU_TRY(ctx, db.RestartEntryRecords(ctx));
  EntryState state;
  bool changed = false;
  uint32_t deletion = 0;
  pending_.reset();
  BU_TRY(ctx, ResolveEntryState(ctx, db, state, changed, deletion, pending_));
  const size_t visible = db.VisibleRevisionCount();
  count_ = visible;
  // When the two newest visible revisions share a set descriptor, the newest is not offered, and
  // stepping starts one lower.
  if (visible >= 2 &&
      db.Revision(visible - 1)->setDescriptor == db.Revision(visible - 2)->setDescriptor)
    --count_;
  attributes_ = state.attributes;
  lastWriteTime_ = state.lastWriteTime;
  size_ = db.Digest().bytes;
  // A deleted entry keeps the read position and pending record left by its walk. Its first answer
  // is the revision before the one that found it missing.
  if (db.IsDeleted()) {
    const uint64_t d = db.Size();
    size_ = state.size;
    if (d >= 1) {
      count_ = d;
      return Answer(ctx, db, static_cast<uint32_t>(d - 1), step);
    }
    pending_ = VersionRecord{dbfmt::kKindSuperseded, attributes_, lastWriteTime_, size_, 0};
  } else if (db.IsBeyondLimit()) {
    BU_TRY(ctx, db.RestartEntryRecords(ctx));
    VersionRecord v;
    do {
      BU_TRY(ctx, db.NextVersion(ctx, v));
    } while (!IsDataState(v));
    pending_ = v;
    attributes_ = v.attributes;
    lastWriteTime_ = v.time;
    size_ = v.size;
    count_ = uint64_t{v.revision} + 1;
    return Answer(ctx, db, v.revision, step);
  } else {
    BU_TRY(ctx, db.RestartEntryRecords(ctx));
    VersionRecord v;
    if (db.NextVersion(ctx, v) != 0) {
      if (ctx.GetCode() != code::kNoMoreVersions) return BU_TRACE(ctx);
      ctx.ClearError();
      // With no records, a superseded record at revision 0 stands in for them, so Next answers
      // every remaining index with the current state. A last-state or present-again record takes
      // the current state as well.
      v = VersionRecord{dbfmt::kKindSuperseded, attributes_, lastWriteTime_, size_, 0};
    } else if (v.kind == dbfmt::kKindLastState || v.kind == dbfmt::kKindPresentAgain) {
      v.attributes = attributes_;
      v.time = lastWriteTime_;
      v.size = size_;
    }
    pending_ = v;
  }
  if (count_ == 0) return BU_FAIL(ctx, code::kNoMoreVersions);
  return Answer(ctx, db, static_cast<uint32_t>(count_ - 1), step);
}

uint32_t RevisionSteps::Next(CallContext& ctx, DbIo& db, RevisionStep& step) {
  ctx.ClearError();
  const uint32_t a = taken_;
  for (;;) {
    const uint64_t r = pending_ ? pending_->revision : 0;
    // Indices at or above the pending record's revision show the state held now. For example, with
    // count_ 10, taken 1 and pending superseded at 6, Next answers 8, 7 and 6, then consumes the
    // pending record.
    if (a + r < count_) return Answer(ctx, db, static_cast<uint32_t>(count_ - a - 1), step);
    if (r == 0 || !pending_) return BU_FAIL(ctx, code::kNoMoreVersions);
    VersionRecord n;
    if (db.NextVersion(ctx, n) != 0) {
      if (ctx.GetCode() != code::kNoMoreVersions) return BU_TRACE(ctx);
      // Running out of records is an error unless the pending record is superseded. In that case
      // its state becomes current, and revision 0 lets every index left be answered with it.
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
    // After a last-state record, count_ is reset so that the indices counted from here start just
    // below the following record's revision.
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
