/*
 * Builds and searches a sorted, deduplicated index of block records, keyed by their first 16
 * bytes, which Find compares with a block's md5. A build reads the blocks of every non-folder
 * entry of a catalog, sorts them in runs written to ".SR1", merges groups of runs into ".SR2" and
 * the groups into ".SRT", and keeps only the first record of each digest. It then checks ".SRT"
 * and either loads it into memory or keeps it open with a table of digest-prefix ranges. All state
 * sits in one IndexState behind a mutex, and a failed build resets it, so Find answers only after
 * a complete build. The engine shares one static BlockIndex through free functions, and the
 * testing namespace can change its geometry and memory limit.
 */
#include "catalog/SortSrch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/DiagnosticReporter.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/Progress.h"
#include "base/StrUtil.h"
#include "catalog/DbFormat.h"
#include "catalog/DbIo.h"
#include "catalog/DbRecords.h"

namespace bueng {

static constexpr const char kModule[] = "SortSrch";

namespace {

constexpr size_t kRecordBytes = dbfmt::kDeBytes;
// Only the first 16 bytes order and identify a record; the other bytes are carried along
// unchanged.
constexpr size_t kKeyBytes = 16;
constexpr uint32_t kRunRecords = 2519;  // 65494 bytes
constexpr uint32_t kGroupRuns = 560;
// Records a run reader holds at once.
constexpr uint32_t kReaderRecords = 78;
// Output is written in pieces of this size.
constexpr size_t kWriteBytes = 1 << 20;
// The on-disk search: one table entry per 20-bit digest prefix; ranges up to this many records
// are read at once, longer ones narrowed first one record at a time.
constexpr unsigned kPrefixBits = 20;
constexpr size_t kRangeRead = 512;
// Cancel checks while merging, every this many records.
constexpr uint64_t kCancelEvery = 1 << 20;

// The three temporary files all live in the build's folder: the sorted runs, the merged groups and
// the final index.
constexpr char16_t kRunsName[] = u"Varnex.SR1";
constexpr char16_t kGroupsName[] = u"Varnex.SR2";
constexpr char16_t kIndexName[] = u"Varnex.SRT";

using Rec = std::array<uint8_t, kRecordBytes>;

bool KeyLess(const Rec& a, const Rec& b) {
  return std::memcmp(a.data(), b.data(), kKeyBytes) < 0;
}

// The top 20 bits of the digest. For example, key bytes AB CD EF give 0xABCDE. Because the index
// is in digest order, the records that share a prefix form one contiguous range.
uint32_t PrefixOf(const uint8_t* key) {
  return (uint32_t{key[0]} << 12) | (uint32_t{key[1]} << 4) | (key[2] >> 4);
}

// `ready` is set only after a whole build has passed LoadIndex. The geometry and memory limit
// survive ResetLocked and change only through SetGeometry and SetMemoryLimit.
struct IndexState {
  std::mutex mu;
  bool ready = false;
  uint64_t count = 0;
  uint64_t duplicates = 0;
  std::vector<Rec> memory;  // the index when held in memory
  bool inMemory = false;
  std::vector<uint32_t> prefixes;  // on disk: first record of each digest prefix, and the end
  DiskFile runs, groups, index;
  std::u16string folder;  // of the temporary files, with its trailing backslash
  uint32_t runRecords = kRunRecords;
  uint32_t groupRuns = kGroupRuns;
  uint64_t memoryLimit = 64ull << 20;
};

std::u16string TempPath(const IndexState& s, const char16_t* name) {
  return s.folder + name;
}

// Closes the file and deletes it by path. With an empty folder it only closes, which BuildFromRuns
// relies on.
void DropFile(IndexState& s, DiskFile& file, const char16_t* name) {
  CallContext quiet;
  if (file.IsOpen()) (void)file.Close(quiet);
  if (s.folder.empty()) return;
  const std::u16string path = TempPath(s, name);
  if (PathExists(quiet, path.c_str())) (void)ForceDeleteFile(quiet, path.c_str());
}

// The caller holds `mu`. The swaps release the vectors' memory rather than only emptying them.
void ResetLocked(IndexState& s) {
  s.ready = false;
  s.inMemory = false;
  s.count = s.duplicates = 0;
  std::vector<Rec>().swap(s.memory);
  std::vector<uint32_t>().swap(s.prefixes);
  DropFile(s, s.runs, kRunsName);
  DropFile(s, s.groups, kGroupsName);
  DropFile(s, s.index, kIndexName);
}

uint32_t Cancelled(CallContext& ctx, Progress& progress) {
  if (progress.CancelCheck() != 0) return BU_FAIL(ctx, code::kCancelled);
  return 0;
}

// Records appended to a file through a buffer.
class RecordWriter {
 public:
  // Add counts a record before it reaches the disk, so records() is the position of the next
  // record in the file. Flush must run before the file is closed, or the buffered tail is lost.
  explicit RecordWriter(DiskFile& file) : file_(file) { buf_.reserve(kWriteBytes); }
  uint32_t Add(CallContext& ctx, const uint8_t* rec) {
    buf_.insert(buf_.end(), rec, rec + kRecordBytes);
    ++records_;
    // Flushing when the next record would cross 1 MiB keeps every write within kWriteBytes.
    if (buf_.size() + kRecordBytes > kWriteBytes) BU_TRY(ctx, Flush(ctx));
    return 0;
  }
  uint32_t Flush(CallContext& ctx) {
    if (buf_.empty()) return 0;
    BU_TRY(ctx, file_.Write(ctx, buf_.data(), static_cast<uint32_t>(buf_.size())));
    buf_.clear();
    return 0;
  }
  uint64_t records() const { return records_; }

 private:
  DiskFile& file_;
  std::vector<uint8_t> buf_;
  uint64_t records_ = 0;
};

// A cursor over one sorted run (or group) of a file.
struct RunReader {
  uint64_t first = 0;  // record index of the run's first record in the file
  uint64_t count = 0;
  uint64_t consumed = 0;
  uint32_t order = 0;  // position of the run: among equal digests the lower one wins
  std::vector<Rec> buf;
  size_t at = 0;

  const Rec& Current() const { return buf[at]; }
  // Reads up to 78 records starting at the run's position `first + consumed`.
  uint32_t Fill(CallContext& ctx, DiskFile& in) {
    const uint64_t n = std::min<uint64_t>(kReaderRecords, count - consumed);
    buf.resize(static_cast<size_t>(n));
    at = 0;
    BU_TRY(ctx, in.SeekTo(ctx, (first + consumed) * kRecordBytes));
    BU_TRY(ctx, in.ReadExact(ctx, buf.data(), static_cast<uint32_t>(n * kRecordBytes)));
    return 0;
  }
  // Moves to the next record; false when the run is exhausted.
  uint32_t Advance(CallContext& ctx, DiskFile& in, bool& more) {
    ++consumed;
    more = consumed < count;
    // A refill happens only when the buffer is used up. For example, with count 100 the first fill
    // holds 78 records, and reaching the 78th triggers a fill of the remaining 22.
    if (more && ++at == buf.size()) BU_TRY(ctx, Fill(ctx, in));
    return 0;
  }
};

// The heap's order: the greater record sinks; ties by run position.
struct ReaderAfter {
  // Used as the "less" of the std heap functions, so the heap's front is the smallest digest and,
  // among equal digests, the lowest run order.
  bool operator()(const RunReader* a, const RunReader* b) const {
    const int c = std::memcmp(a->Current().data(), b->Current().data(), kKeyBytes);
    return c > 0 || (c == 0 && a->order > b->order);
  }
};

// Merges the runs {first record, count} of `in` into `out`, each digest once.
uint32_t Merge(CallContext& ctx, DiskFile& in,
               const std::vector<std::pair<uint64_t, uint64_t>>& runs, RecordWriter& out,
               uint64_t& duplicates, Progress& progress) {
  std::vector<RunReader> readers;
  std::vector<RunReader*> heap;
  try {
    readers.resize(runs.size());
    heap.reserve(runs.size());
  } catch (const std::bad_alloc&) {
    return BU_REPORT(ctx, kDiagModuleSortSrch, code::kBufferTooSmall);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    RunReader& r = readers[i];
    r.first = runs[i].first;
    r.count = runs[i].second;
    r.order = static_cast<uint32_t>(i);
    // Empty runs take no place in the heap.
    if (r.count == 0) continue;
    BU_TRY(ctx, r.Fill(ctx, in));
    heap.push_back(&r);
  }
  std::make_heap(heap.begin(), heap.end(), ReaderAfter());
  bool haveLast = false;
  uint8_t last[kKeyBytes];
  for (uint64_t n = 1; !heap.empty(); ++n) {
    if (n % kCancelEvery == 0) BU_TRY(ctx, Cancelled(ctx, progress));
    std::pop_heap(heap.begin(), heap.end(), ReaderAfter());
    RunReader* r = heap.back();
    const Rec& rec = r->Current();
    // Output comes out in digest order, so a duplicate always directly follows its kept twin. The
    // copy that is kept is the one popped first, from the lowest run. Together with the stable
    // sort in Collect, this keeps the record met first in the catalog.
    if (haveLast && std::memcmp(last, rec.data(), kKeyBytes) == 0) {
      ++duplicates;
    } else {
      BU_TRY(ctx, out.Add(ctx, rec.data()));
      std::memcpy(last, rec.data(), kKeyBytes);
      haveLast = true;
    }
    bool more = false;
    BU_TRY(ctx, r->Advance(ctx, in, more));
    if (more) {
      std::push_heap(heap.begin(), heap.end(), ReaderAfter());
    } else {
      // An exhausted reader leaves the heap, and the merge ends when no reader is left.
      heap.pop_back();
    }
  }
  return 0;
}

// Merges the runs of ".SR1" into ".SRT" (through ".SR2" unless one group suffices).
uint32_t MergeAll(CallContext& ctx, IndexState& s, uint64_t records, Progress& progress) {
  const std::u16string runsPath = TempPath(s, kRunsName);
  const std::u16string groupsPath = TempPath(s, kGroupsName);
  const std::u16string indexPath = TempPath(s, kIndexName);
  // For example, 10 records with runRecords 4 give 3 runs starting at 0, 4 and 8, the last holding
  // 2 records. With groupRuns 2 this gives 2 groups.
  const uint64_t runCount = (records + s.runRecords - 1) / s.runRecords;
  const uint64_t groupCount = (runCount + s.groupRuns - 1) / s.groupRuns;
  // This is the same bound Collect keeps through maxRuns. The record count goes into the failure
  // text.
  if (groupCount >= s.groupRuns) return BU_FAIL_TEXTS(ctx, code::kLimitReached, records);

  // Collect leaves ".SR1" open for writing, so it is closed and reopened for reading. After
  // BuildFromRuns it is not open.
  if (s.runs.IsOpen()) BU_TRY(ctx, s.runs.Close(ctx));
  if (runCount == 0) {
    // No block records: an empty index.
    BU_TRY(ctx, s.index.Create(ctx, indexPath.c_str(), true, false));
    BU_TRY(ctx, s.index.Close(ctx));
    BU_TRY(ctx, s.runs.Delete(ctx));
    return 0;
  }
  BU_TRY(ctx, s.runs.Open(ctx, runsPath.c_str(), kFileOpenRead));
  BU_TRY(ctx, s.groups.Create(ctx, groupsPath.c_str(), true, false));
  std::vector<std::pair<uint64_t, uint64_t>> groups;  // first record, count in ".SR2"
  {
    RecordWriter out(s.groups);
    for (uint64_t g = 0; g < groupCount; ++g) {
      BU_TRY(ctx, Cancelled(ctx, progress));
      std::vector<std::pair<uint64_t, uint64_t>> runs;
      const uint64_t firstRun = g * s.groupRuns;
      const uint64_t endRun = std::min<uint64_t>(runCount, firstRun + s.groupRuns);
      for (uint64_t r = firstRun; r < endRun; ++r) {
        const uint64_t first = r * s.runRecords;
        runs.emplace_back(first, std::min<uint64_t>(s.runRecords, records - first));
      }
      // A group's start in ".SR2" is the writer's count before the merge. That count includes
      // records still buffered.
      const uint64_t before = out.records();
      BU_TRY(ctx, Merge(ctx, s.runs, runs, out, s.duplicates, progress));
      groups.emplace_back(before, out.records() - before);
    }
    BU_TRY(ctx, out.Flush(ctx));
  }
  BU_TRY(ctx, s.groups.Close(ctx));
  BU_TRY(ctx, s.runs.Delete(ctx));
  // A single group is already fully merged and deduplicated, so it is simply renamed to the index.
  if (groups.size() == 1) {
    BU_TRY(ctx, s.groups.MoveTo(ctx, indexPath.c_str()));
    return 0;
  }
  BU_TRY(ctx, s.groups.Open(ctx, groupsPath.c_str(), kFileOpenRead));
  BU_TRY(ctx, s.index.Create(ctx, indexPath.c_str(), true, false));
  RecordWriter out(s.index);
  BU_TRY(ctx, Cancelled(ctx, progress));
  BU_TRY(ctx, Merge(ctx, s.groups, groups, out, s.duplicates, progress));
  BU_TRY(ctx, out.Flush(ctx));
  BU_TRY(ctx, s.index.Close(ctx));
  BU_TRY(ctx, s.groups.Delete(ctx));
  return 0;
}

// Reports the index as damaged, with its path as text 1, and returns the resulting code.
uint32_t BadIndex(CallContext& ctx, int line, const std::u16string& path) {
  (void)ReportFailure(ctx, kModule, line, kDiagModuleSortSrch, code::kTooManyPages);
  ctx.SetText(1, path.c_str());
  return ctx.GetCode();
}

// Opens ".SRT" and checks that it holds `expected` records in strictly increasing digest order;
// reads it into memory when it is small, else builds the prefix table and keeps it open.
uint32_t LoadIndex(CallContext& ctx, IndexState& s, uint64_t expected) {
  const std::u16string path = TempPath(s, kIndexName);
  BU_TRY(ctx, s.index.Open(ctx, path.c_str(), kFileOpenRead));
  uint64_t size = 0;
  BU_TRY(ctx, s.index.GetSize64(ctx, size));
  // The first test guards the multiplication against overflow. A size mismatch means the file does
  // not hold exactly `expected` records.
  if (expected > UINT64_MAX / kRecordBytes || size != expected * kRecordBytes)
    return BadIndex(ctx, __LINE__, path);
  // An index at or below the limit (64 MiB by default) is searched in memory and its file closed.
  // A larger one stays open.
  s.inMemory = size <= s.memoryLimit;
  std::vector<Rec> chunk;
  try {
    if (s.inMemory) {
      s.memory.resize(static_cast<size_t>(expected));
    } else {
      // There is one entry per prefix plus an end entry, so Find can always read `prefixes[p +
      // 1]`.
      s.prefixes.assign((size_t{1} << kPrefixBits) + 1, 0);
      chunk.resize(kWriteBytes / kRecordBytes);
    }
  } catch (const std::bad_alloc&) {
    return BU_REPORT(ctx, kDiagModuleSortSrch, code::kBufferTooSmall);
  }
  uint32_t nextPrefix = 0;
  const Rec* previous = nullptr;
  Rec carried{};
  for (uint64_t done = 0; done < expected;) {
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>(expected - done, s.inMemory ? expected : chunk.size()));
    Rec* at = s.inMemory ? s.memory.data() + done : chunk.data();
    BU_TRY(ctx, s.index.ReadExact(ctx, at, static_cast<uint32_t>(n * kRecordBytes)));
    for (size_t i = 0; i < n; ++i) {
      // The order must be strict: an equal neighbour would be a duplicate the merge should have
      // dropped.
      if (previous && !KeyLess(*previous, at[i])) return BadIndex(ctx, __LINE__, path);
      previous = &at[i];
      if (!s.inMemory) {
        const uint32_t prefix = PrefixOf(at[i].data());
        while (nextPrefix <= prefix) s.prefixes[nextPrefix++] = static_cast<uint32_t>(done + i);
      }
    }
    if (!s.inMemory) {
      // The next read overwrites `chunk`, so the last record is copied to keep the order check
      // across chunk boundaries.
      carried = at[n - 1];
      previous = &carried;
    }
    done += n;
  }
  if (s.inMemory) {
    BU_TRY(ctx, s.index.Close(ctx));
  } else {
    // Prefixes above the last record's point to the end, so their ranges are empty.
    while (nextPrefix < s.prefixes.size())
      s.prefixes[nextPrefix++] = static_cast<uint32_t>(expected);
  }
  s.count = expected;
  return 0;
}

// Appends every visible block record of the catalog to ".SR1" in sorted runs of runRecords, and
// counts them in `records`.
uint32_t Collect(CallContext& ctx, IndexState& s, DbIo& db, Progress& progress, uint64_t& records) {
  const std::u16string runsPath = TempPath(s, kRunsName);
  std::vector<Rec> run;
  try {
    run.reserve(s.runRecords);
  } catch (const std::bad_alloc&) {
    return BU_REPORT(ctx, kDiagModuleSortSrch, code::kBufferTooSmall);
  }
  BU_TRY(ctx, s.runs.Create(ctx, runsPath.c_str(), true, false));
  RecordWriter out(s.runs);
  // With the defaults this is 559 × 560 = 313,040 runs, that is 788,547,760 records.
  const uint64_t maxRuns = uint64_t{s.groupRuns - 1} * s.groupRuns;
  uint64_t runsWritten = 0;
  const auto writeRun = [&]() -> uint32_t {
    // A run past maxRuns would need a group beyond the limit of the merge.
    if (runsWritten == maxRuns) return BU_FAIL_TEXTS(ctx, code::kLimitReached, records);
    // The stable sort keeps catalog order among equal digests within a run.
    std::stable_sort(run.begin(), run.end(), KeyLess);
    for (const Rec& r : run) BU_TRY(ctx, out.Add(ctx, r.data()));
    ++runsWritten;
    run.clear();
    return 0;
  };
  for (;;) {
    BU_TRY(ctx, Cancelled(ctx, progress));
    const uint32_t rc = db.NextEntryRaw(ctx);
    if (rc == code::kCatalogEnd) break;
    // An entry whose path is too long still has its blocks collected; any other failure ends the
    // build.
    if (rc != 0 && rc != code::kPathTooLong) return BU_TRACE(ctx);
    if (db.IsFolder()) continue;
    for (;;) {
      De block;
      const uint32_t brc = db.NextBlock(ctx, block);
      if (brc == code::kNoMoreBlocks) break;
      // Hidden blocks are left out of the index.
      if (brc == code::kHiddenBlock) continue;
      BU_TRY(ctx, brc);
      Rec rec;
      ByteWriter w(rec.data(), rec.size());
      PutDe(w, block);
      run.push_back(rec);
      ++records;
      if (run.size() == s.runRecords) BU_TRY(ctx, writeRun());
    }
  }
  // Clears the end-of-catalog code that the loop left in `ctx`.
  ctx.ClearError();
  if (!run.empty()) BU_TRY(ctx, writeRun());
  BU_TRY(ctx, out.Flush(ctx));
  return 0;
}

uint32_t BuildLocked(CallContext& ctx, IndexState& s, std::u16string_view folder, DbIo* db,
                     uint64_t records, Progress& progress) {
  // The reset deletes the temporary files of the previous folder before the folder is switched.
  ResetLocked(s);
  s.folder.assign(folder);
  if (!s.folder.empty()) EnsureTrailingBackslash(s.folder);
  const auto run = [&]() -> uint32_t {
    if (db) BU_TRY(ctx, Collect(ctx, s, *db, progress, records));
    BU_TRY(ctx, MergeAll(ctx, s, records, progress));
    // The final index holds the collected records less the duplicates dropped in both merge
    // passes.
    BU_TRY(ctx, LoadIndex(ctx, s, records - s.duplicates));
    return 0;
  };
  // A failure deletes the partial files, and `ready` stays false.
  if (run() != 0) {
    ResetLocked(s);
    return BU_TRACE(ctx);
  }
  s.ready = true;
  return 0;
}

}  // namespace

struct BlockIndex::State : IndexState {};

BlockIndex::BlockIndex() : s_(std::make_unique<State>()) {}

// Deletes any temporary files still left from the last build.
BlockIndex::~BlockIndex() {
  Reset();
}

uint32_t BlockIndex::Build(CallContext& ctx, std::u16string_view folder, DbIo& previous,
                           Progress& progress) {
  ctx.ClearError();
  std::lock_guard lock(s_->mu);
  BU_TRY(ctx, BuildLocked(ctx, *s_, folder, &previous, 0, progress));
  return 0;
}

uint32_t BlockIndex::Find(CallContext& ctx, De& block) {
  ctx.ClearError();
  IndexState& s = *s_;
  std::lock_guard lock(s.mu);
  // Before any successful build, and after a failed one, every lookup answers "no such item".
  if (!s.ready) return BU_FAIL(ctx, code::kNoSuchItem);
  const uint8_t* key = block.md5.data();
  const auto keyLess = [key](const Rec& r) { return std::memcmp(r.data(), key, kKeyBytes) < 0; };
  Rec found;
  if (s.inMemory) {
    const auto it = std::partition_point(s.memory.begin(), s.memory.end(), keyLess);
    if (it == s.memory.end() || std::memcmp(it->data(), key, kKeyBytes) != 0)
      return BU_FAIL(ctx, code::kNoSuchItem);
    found = *it;
  } else {
    const uint32_t prefix = PrefixOf(key);
    uint64_t lo = s.prefixes[prefix];
    uint64_t hi = s.prefixes[prefix + 1];
    // I/O runs on a separate context, so a disk failure during lookup reaches the caller as "no
    // such item" rather than as the disk's code.
    CallContext io;
    Rec probe;
    // Narrow a long range one record at a time, then read what is left at once.
    while (hi - lo > kRangeRead) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (s.index.SeekTo(io, mid * kRecordBytes) != 0 ||
          s.index.ReadExact(io, probe.data(), kRecordBytes) != 0)
        return BU_FAIL(ctx, code::kNoSuchItem);
      if (keyLess(probe)) {
        lo = mid + 1;
      } else {
        hi = mid + 1;
        if (std::memcmp(probe.data(), key, kKeyBytes) == 0) lo = hi - 1;
      }
    }
    std::array<Rec, kRangeRead> range;
    const size_t n = static_cast<size_t>(hi - lo);
    // An empty range means no record has this prefix.
    if (n == 0) return BU_FAIL(ctx, code::kNoSuchItem);
    if (s.index.SeekTo(io, lo * kRecordBytes) != 0 ||
        s.index.ReadExact(io, range.data(), static_cast<uint32_t>(n * kRecordBytes)) != 0)
      return BU_FAIL(ctx, code::kNoSuchItem);
    const auto it = std::partition_point(range.begin(), range.begin() + n, keyLess);
    if (it == range.begin() + n || std::memcmp(it->data(), key, kKeyBytes) != 0)
      return BU_FAIL(ctx, code::kNoSuchItem);
    found = *it;
  }
  ByteReader r(found.data(), found.size());
  const De stored = GetDe(r);
  // Only these two fields are taken from the stored record; the rest of `block` is left as the
  // caller gave it.
  block.archiveSet = stored.archiveSet;
  block.chunk = stored.chunk;
  return 0;
}

void BlockIndex::Reset() {
  std::lock_guard lock(s_->mu);
  ResetLocked(*s_);
}

bool BlockIndex::Ready() const {
  std::lock_guard lock(s_->mu);
  return s_->ready;
}

uint64_t BlockIndex::RecordCount() const {
  std::lock_guard lock(s_->mu);
  return s_->ready ? s_->count : 0;
}

uint64_t BlockIndex::Duplicates() const {
  std::lock_guard lock(s_->mu);
  return s_->duplicates;
}

bool BlockIndex::InMemory() const {
  std::lock_guard lock(s_->mu);
  return s_->ready && s_->inMemory;
}

void BlockIndex::SetGeometry(uint32_t runRecords, uint32_t groupRuns) {
  std::lock_guard lock(s_->mu);
  // Zero records per run, or fewer than two runs per group, fall back to the defaults. With a
  // single run per group, maxRuns would be 0.
  s_->runRecords = runRecords ? runRecords : kRunRecords;
  s_->groupRuns = groupRuns >= 2 ? groupRuns : kGroupRuns;
}

void BlockIndex::SetMemoryLimit(uint64_t bytes) {
  std::lock_guard lock(s_->mu);
  s_->memoryLimit = bytes;
}

uint32_t BlockIndex::BuildFromRuns(CallContext& ctx, std::u16string_view folder, uint64_t records,
                                   Progress& progress) {
  ctx.ClearError();
  std::lock_guard lock(s_->mu);
  // The runs file is the caller's: keep it out of the reset at the start.
  s_->folder.clear();
  BU_TRY(ctx, BuildLocked(ctx, *s_, folder, nullptr, records, progress));
  return 0;
}

// ---- The engine's own index --------------------------------------------------------------

BlockIndex& EngineBlockIndex() {
  // One index is shared by the whole engine, built on first use and destroyed at exit, which
  // deletes its temporary files.
  static BlockIndex index;
  return index;
}

uint32_t BuildIndex(CallContext& ctx, std::u16string_view folder, DbIo& previous,
                    Progress& progress) {
  return EngineBlockIndex().Build(ctx, folder, previous, progress);
}

uint32_t FindBlock(CallContext& ctx, De& block) {
  return EngineBlockIndex().Find(ctx, block);
}

void ResetIndex() {
  EngineBlockIndex().Reset();
}

bool IndexReady() {
  return EngineBlockIndex().Ready();
}

uint64_t IndexRecordCount() {
  return EngineBlockIndex().RecordCount();
}

uint64_t IndexDuplicates() {
  return EngineBlockIndex().Duplicates();
}

bool IndexInMemory() {
  return EngineBlockIndex().InMemory();
}

namespace sortsrch::testing {

void SetGeometry(uint32_t runRecords, uint32_t groupRuns) {
  EngineBlockIndex().SetGeometry(runRecords, groupRuns);
}

void SetMemoryLimit(uint64_t bytes) {
  EngineBlockIndex().SetMemoryLimit(bytes);
}

uint32_t BuildFromRuns(CallContext& ctx, std::u16string_view folder, uint64_t records) {
  NopProgress quiet;
  return EngineBlockIndex().BuildFromRuns(ctx, folder, records, quiet);
}

}  // namespace sortsrch::testing

}  // namespace bueng
