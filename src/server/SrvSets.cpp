/*
 * Keeps each account's backup sets in one store record per machine id and locks single sets with
 * store leases. The record holds a format number, the next set id and the sets; readers decode it
 * whole, and FindOrCreate appends to it with an optimistic write that carries the version it read,
 * retrying when another session wrote first. Set ids come from the record's counter and are not
 * reused. StoredBytes sums the sizes of every object under the machine's key prefix, page by page.
 */
#include "server/SrvSets.h"

#include <algorithm>

#include "base/ByteCodec.h"
#include "base/EngineCodes.h"
#include "platform/NameFold.h"
#include "server/StoreKeys.h"

namespace bueng {

namespace {

constexpr const char kModule[] = "SrvSets";

constexpr uint32_t kSetsFormat = 1;
// Bounds FindOrCreate's read-modify-write retries when sessions keep changing the same record.
constexpr int kSwapAttempts = 64;
// Objects listed per page while usage is summed.
constexpr size_t kListPage = 1000;

struct SetsRecord {
  uint32_t nextId = 1;
  std::vector<SrvSet> sets;
};

std::string EncodeSets(const SetsRecord& r) {
  ByteWriter w;
  w.U32(kSetsFormat);
  w.U32(r.nextId);
  w.U32(static_cast<uint32_t>(r.sets.size()));
  for (const SrvSet& s : r.sets) {
    w.U16(s.id);
    // One byte holds the name's length in UTF-16 units, followed by the units.
    w.U8(static_cast<uint8_t>(s.name.size()));
    w.Utf16(s.name);
    w.U64(s.lastDescriptor);
    w.U32(s.chunkCount);
  }
  return std::string(w.buffer().begin(), w.buffer().end());
}

bool DecodeSets(std::string_view bytes, SetsRecord& r) {
  ByteReader in(bytes);
  if (in.U32() != kSetsFormat) return false;
  r.nextId = in.U32();
  const uint32_t count = in.U32();
  // An entry takes at least 15 bytes (id 2, length 1, descriptor 8, chunk count 4), so a count
  // that cannot fit is refused before the loop. Example: 30 bytes left allow at most 2 sets.
  if (!in.ok() || count > in.remaining() / 15) return false;
  r.sets.clear();
  for (uint32_t i = 0; i < count; ++i) {
    SrvSet s;
    s.id = in.U16();
    s.name = in.Utf16(in.U8());
    s.lastDescriptor = in.U64();
    s.chunkCount = in.U32();
    r.sets.push_back(std::move(s));
  }
  // A short read or trailing bytes reject the whole record.
  return in.ok() && in.remaining() == 0;
}

uint32_t ReadSets(CallContext& ctx, Store& store, uint32_t machineId, SetsRecord& r,
                  uint64_t& version) {
  const std::string key = SetsRecordKey(machineId);
  std::string bytes;
  const uint32_t rc = store.GetRecord(ctx, key, bytes, version);
  // A missing record means no sets yet: next id 1 and version 0, which the first write then
  // passes.
  if (rc == kStoreAbsent) {
    ctx.ClearError();
    r = SetsRecord{};
    version = 0;
    return 0;
  }
  BU_TRY(ctx, rc);
  if (!DecodeSets(bytes, r)) return BU_FAIL_TEXTS(ctx, code::kBadFileFormat, key);
  return 0;
}

// The first set whose name matches without regard to case wins.
const SrvSet* Named(const SetsRecord& r, std::u16string_view name) {
  for (const SrvSet& s : r.sets)
    if (platform::NamesEqualIgnoreCase(s.name, name)) return &s;
  return nullptr;
}

}  // namespace

bool SrvSets::IsSetName(std::u16string_view name) {
  // Refuses empty or overlong names, a leading '*', C0 controls, DEL and C1 controls.
  if (name.empty() || name.size() > kSrvMaxSetName || name.front() == u'*') return false;
  return std::none_of(name.begin(), name.end(),
                      [](char16_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); });
}

uint32_t SrvSets::List(CallContext& ctx, uint32_t machineId, std::vector<SrvSet>& sets) {
  SetsRecord r;
  uint64_t version = 0;
  BU_TRY(ctx, ReadSets(ctx, store_, machineId, r, version));
  sets = std::move(r.sets);
  // The record keeps creation order; callers get the sets by ascending id.
  std::sort(sets.begin(), sets.end(), [](const SrvSet& a, const SrvSet& b) { return a.id < b.id; });
  return 0;
}

uint32_t SrvSets::Find(CallContext& ctx, uint32_t machineId, std::u16string_view name, SrvSet& set,
                       bool& found) {
  SetsRecord r;
  uint64_t version = 0;
  BU_TRY(ctx, ReadSets(ctx, store_, machineId, r, version));
  const SrvSet* s = Named(r, name);
  found = s != nullptr;
  if (s) set = *s;
  return 0;
}

uint32_t SrvSets::FindOrCreate(CallContext& ctx, uint32_t machineId, std::u16string_view name,
                               SrvSet& set, bool& created) {
  if (!IsSetName(name)) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, std::u16string(name));
  for (int attempt = 0; attempt < kSwapAttempts; ++attempt) {
    SetsRecord r;
    uint64_t version = 0;
    BU_TRY(ctx, ReadSets(ctx, store_, machineId, r, version));
    if (const SrvSet* s = Named(r, name)) {
      set = *s;
      created = false;
      return 0;
    }
    // Ids are 16-bit and only grow, so once 65535 sets have been created (nextId 65536) no more
    // can be.
    if (r.nextId > UINT16_MAX)
      return BU_FAIL_TEXTS(ctx, kSrvNotOfAccount, "the account has no set numbers left");
    SrvSet fresh;
    fresh.id = static_cast<uint16_t>(r.nextId++);
    fresh.name = std::u16string(name);
    r.sets.push_back(fresh);
    uint64_t written = 0;
    const uint32_t rc =
        store_.PutRecord(ctx, SetsRecordKey(machineId), EncodeSets(r), version, written);
    if (rc == 0) {
      set = fresh;
      created = true;
      return 0;
    }
    // Any failure other than a version mismatch is returned at once.
    if (rc != kStoreVersionMismatch) return BU_TRACE(ctx);
    ctx.ClearError();  // another session changed the sets: read them anew
  }
  // Reached only after every attempt met a version mismatch.
  return BU_FAIL_TEXTS(ctx, kStoreVersionMismatch, SetsRecordKey(machineId));
}

uint32_t SrvSets::Enumerate(CallContext& ctx, uint32_t machineId, uint32_t n, SrvSet& set,
                            bool& found) {
  SetsRecord r;
  uint64_t version = 0;
  BU_TRY(ctx, ReadSets(ctx, store_, machineId, r, version));
  std::vector<SrvSet> backedUp;
  // Only sets with a nonzero last descriptor count as backed up.
  for (const SrvSet& s : r.sets)
    if (s.lastDescriptor != 0) backedUp.push_back(s);
  found = !backedUp.empty();
  if (!found) return 0;
  std::sort(backedUp.begin(), backedUp.end(), [](const SrvSet& a, const SrvSet& b) {
    return platform::CompareNamesNoCase(a.name, b.name) < 0;
  });
  // An index past the end gives the last set. Example: three backed-up sets and n = 7 give the
  // third by name order.
  set = backedUp[std::min<size_t>(n, backedUp.size() - 1)];
  return 0;
}

uint32_t SrvSets::Lock(CallContext& ctx, uint32_t machineId, uint16_t setId, std::string_view owner,
                       uint64_t ttlMs) {
  const uint32_t rc = store_.Acquire(ctx, SetLeaseKey(machineId, setId), owner, ttlMs);
  // A lease held by another owner becomes kSrvSetBusy with a retry hint; other failures pass
  // through.
  if (rc == kStoreLeaseHeld) {
    ctx.ClearError();
    return BU_FAIL_TEXTS(ctx, kSrvSetBusy,
                         "the backup set is in use by another session; try again later");
  }
  BU_TRY(ctx, rc);
  return 0;
}

void SrvSets::Unlock(uint32_t machineId, uint16_t setId, std::string_view owner) {
  // Release failures are dropped: unlocking has no one to report to.
  CallContext ignored;
  (void)store_.Release(ignored, SetLeaseKey(machineId, setId), owner);
}

uint32_t SrvSets::StoredBytes(CallContext& ctx, uint32_t machineId, uint64_t& bytes) {
  const std::string prefix = MachinePrefix(machineId);
  bytes = 0;
  std::string after;
  for (;;) {
    std::vector<std::string> keys;
    BU_TRY(ctx, store_.List(ctx, prefix, after, kListPage, keys));
    for (const std::string& key : keys) {
      uint64_t size = 0;
      const uint32_t rc = store_.Stat(ctx, key, size);
      if (rc == kStoreAbsent) {  // deleted since it was listed
        ctx.ClearError();
        continue;
      }
      BU_TRY(ctx, rc);
      bytes += size;
    }
    // A short page means the listing is done; after a full page the last key is the cursor for the
    // next. Example: 2500 objects are read as pages of 1000, 1000 and 500.
    if (keys.size() < kListPage) return 0;
    after = keys.back();
  }
}

}  // namespace bueng
