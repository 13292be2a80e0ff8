// The block index of the previous catalog: every visible block record (De) of the previous
// catalog, sorted by its MD5 digest with each digest kept once, built by an external merge sort
// through temporary files in the engine's data folder and searched by digest. The compare loop
// asks it whether a block's data is stored anywhere in the set already.
//
// Temporary files, in the folder given to BuildIndex: "Varnex.SR1" (sorted runs of 2519
// records), "Varnex.SR2" (the first merge pass: one sorted group per up to 560 runs) and
// "Varnex.SRT" (the index). Which record survives among those of one digest is fixed: runs are
// sorted stably and merged in digest, then run order, so the record kept is the first in catalog
// order. The merge needs fewer than 560 groups; the collection stops with 0x200008AB as soon as
// a run would need a 560th.
//
// A small index is read into memory; a larger one stays in "Varnex.SRT" and is searched there
// through a table of the first record of every 20-bit digest prefix (MD5 digests are uniform, so
// a lookup reads about one small range). The answers are the same either way.
//
// A BlockIndex is an object of its own (two of them in different folders work side by side on
// different threads); the engine's compare loop uses one process-wide index through the free
// functions below. After any failure, and after Reset, an index is not ready (Find answers
// 0x2000089C, so the backup stores blocks instead of referring to them) and its temporary files
// are gone; so they are when the object ends.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

namespace bueng {

class CallContext;
class DbIo;
class Progress;
struct De;

class BlockIndex {
 public:
  BlockIndex();
  ~BlockIndex();
  BlockIndex(const BlockIndex&) = delete;
  BlockIndex& operator=(const BlockIndex&) = delete;

  // Builds and loads the index from the previous catalog (open, at its first entry). The
  // progress object is asked to cancel before each entry and each merged group (0x200008B5).
  // Allocation failure: 0x2000089A; an index file of the wrong size or order: 0x200008A8 (both
  // also reported to the diagnostic reporter).
  [[nodiscard]] uint32_t Build(CallContext& ctx, std::u16string_view folder, DbIo& previous,
                               Progress& progress);
  // 0 when the block's digest is in the index: its archive set and chunk number are copied into
  // `block`. 0x2000089C when it is not, or no index is ready (or the index file cannot be read).
  [[nodiscard]] uint32_t Find(CallContext& ctx, De& block);
  // Frees the index, closes and deletes the temporary files; the index is not ready afterwards.
  void Reset();

  bool Ready() const;
  // Records in the index, and records dropped for a digest already present.
  uint64_t RecordCount() const;
  uint64_t Duplicates() const;
  // Whether the loaded index is held in memory (else it is searched in its file).
  bool InMemory() const;

  // For tests. Records per run and runs per group (0 restores 2519 and 560), so that tests reach
  // the group limit and the second merge pass with few records.
  void SetGeometry(uint32_t runRecords, uint32_t groupRuns);
  // Index files up to this many bytes are read into memory (default 64 MiB).
  void SetMemoryLimit(uint64_t bytes);
  // The merge and load over a "Varnex.SR1" already in the folder that holds `records` records in
  // runs of the current run length (the collection step skipped).
  [[nodiscard]] uint32_t BuildFromRuns(CallContext& ctx, std::u16string_view folder,
                                       uint64_t records, Progress& progress);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The engine's process-wide index, which the functions below work on.
BlockIndex& EngineBlockIndex();
[[nodiscard]] uint32_t BuildIndex(CallContext& ctx, std::u16string_view folder, DbIo& previous,
                                  Progress& progress);
[[nodiscard]] uint32_t FindBlock(CallContext& ctx, De& block);
void ResetIndex();
bool IndexReady();
uint64_t IndexRecordCount();
uint64_t IndexDuplicates();
bool IndexInMemory();

namespace sortsrch::testing {
// BlockIndex::SetGeometry, SetMemoryLimit and BuildFromRuns (reporting to no progress object) on
// the engine's index.
void SetGeometry(uint32_t runRecords, uint32_t groupRuns);
void SetMemoryLimit(uint64_t bytes);
[[nodiscard]] uint32_t BuildFromRuns(CallContext& ctx, std::u16string_view folder,
                                     uint64_t records);
}  // namespace sortsrch::testing

}  // namespace bueng
