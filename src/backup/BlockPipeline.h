// The parallel block writer of a backup: the compare loop submits the blocks that must go into the
// archive; worker threads compress and encipher them (each with its own BlockEncoder) while the
// loop reads on, and the encoded blocks are appended to the archive file (NewArcIo) by the
// caller's thread, strictly in the order they were submitted. Each block's IV is drawn on the
// caller's thread when the block is submitted, so IVs follow block order and the archive is byte
// for byte the one NewSecIo writes from the same blocks and the same IVs, whatever the number of
// workers.
//
// One thread (the caller's) calls every member; workers never call back into the host, log or
// report progress. A failure anywhere (a block that cannot be encoded, an IV that cannot be drawn,
// a write) is sticky: it is answered, with its code and trace, by the next Submit, Drain or Close
// and by every call after it, and Close then drops the archive. Workers are joined before Close,
// Abandon and the destructor return. When no thread can be started the blocks are encoded on the
// caller's thread, as with no workers.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "archive/BlockCodec.h"
#include "archive/Encrypt.h"
#include "archive/NewArcIo.h"
#include "base/CallContext.h"
#include "catalog/DbRecords.h"

namespace bueng {

class BlockPipeline {
 public:
  // Blocks submitted and not yet appended, at most: Submit waits for the oldest beyond this.
  static constexpr size_t kMaxInFlight = 256;
  // Workers asked for beyond this are not started.
  static constexpr unsigned kMaxWorkers = 16;

  BlockPipeline();
  // An archive that was not closed is abandoned: nothing stays behind.
  ~BlockPipeline();
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  // Creates the archive file (NewArcIo::Create and its codes) under `key` (null: blocks are not
  // enciphered) and starts `workers` threads (0: every block is encoded on the caller's thread).
  // Already open: 0x20000898. A compressor or cipher that cannot be set up: 0x2000089A or
  // 0x2000089F, and no file is left.
  [[nodiscard]] uint32_t Create(CallContext& ctx, const char16_t* path, bool overwrite,
                                const ArchiveKey* key, bool digestPerChunk, uint64_t chunkLimit,
                                unsigned workers);
  // The no-compression switch, for the blocks submitted from now on.
  void SetCompression(bool on) { compress_ = on; }
  bool enciphers() const;

  // Hands over one block: `record` is its catalog record (BlockRecordOf(data, set)), `data` its
  // 1..2048 plain bytes, copied before the call returns. The block's IV is drawn now. With
  // kMaxInFlight blocks in flight, waits until the oldest quarter of them is encoded; appends the
  // finished blocks at the head of the queue.
  // Not open: 0x20000898. A record that does not describe `data`: 0x20000069 (the block is
  // refused, the pipeline goes on). An earlier failure, or an IV that cannot be drawn
  // (0x2000089F), or a failed append: the failure's code, for good.
  [[nodiscard]] uint32_t Submit(CallContext& ctx, const De& record, std::span<const uint8_t> data);
  // Waits until every submitted block is in the archive and puts into `newChunks` the numbers of
  // the chunks that began since the last Drain, in order. Called before a catalog entry is ended,
  // so that a chunk change is recorded in the entry whose block ended the chunk. Failures as
  // Submit.
  [[nodiscard]] uint32_t Drain(CallContext& ctx, std::vector<uint32_t>& newChunks);
  // Drains, stops the workers and closes the archive (NewArcIo::Close). Not open: 0x20000898. A
  // failure, earlier or now, leaves no file; the pipeline is closed afterwards in every case.
  [[nodiscard]] uint32_t Close(CallContext& ctx);
  // Stops the workers and drops the archive; nothing stays behind.
  void Abandon();

  bool IsOpen() const { return open_; }
  // Threads encoding blocks (fewer than asked for when a thread could not be started).
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // Blocks and payload bytes appended to the archive so far, and bytes of the file written (up to
  // date after a Drain).
  uint64_t BlockCount() const { return archive_.BlockCount(); }
  uint64_t PayloadBytes() const { return archive_.PayloadBytes(); }
  uint64_t WrittenBytes() const { return archive_.WrittenBytes(); }
  // The size of the file after Close.
  uint64_t ClosedSize() const { return archive_.ClosedSize(); }
  // The most the blocks submitted and not yet appended can add to the file.
  uint64_t MaxPendingBytes() const;
  // Whether appending the blocks in flight could end the current chunk: only then must a caller
  // that needs to know the chunk changes Drain (before it ends a catalog entry).
  bool ChunkMayEnd() const { return archive_.ChunkMayEnd(MaxPendingBytes()); }
  // Whether blocks already appended began chunks that no Drain has reported yet (with no workers
  // every block is appended at once, so this is how a chunk change shows).
  bool HasUnreportedChunks() const { return !newChunks_.empty(); }
  // Chunks as NewArcIo has them (of the blocks appended so far).
  uint64_t ChunkStart(uint32_t k) const { return archive_.ChunkStart(k); }
  uint32_t ChunkLength(uint32_t k) const { return archive_.ChunkLength(k); }
  uint32_t CurrentChunk() const { return archive_.CurrentChunk(); }

 private:
  struct Slot;

  void Work(BlockEncoder* encoder);
  // With the lock held: the block is encoded; wakes the caller when what it waits for is done.
  void MarkDone(Slot& slot);
  [[nodiscard]] uint32_t EncodeSlot(CallContext& ctx, BlockEncoder& encoder, Slot& slot);
  // Appends the finished blocks in order: every one before block `until`, waiting for them, and
  // those finished after them without a gap.
  [[nodiscard]] uint32_t AppendUntil(CallContext& ctx, uint64_t until);
  // Keeps the first failure (the caller's or a worker's context); the caller answers it.
  void RecordFailure(const CallContext& failed);
  [[nodiscard]] uint32_t AnswerFailure(CallContext& ctx);
  bool Failed();
  void StopWorkers();

  NewArcIo archive_;
  bool open_ = false;
  bool compress_ = true;
  std::vector<std::unique_ptr<BlockEncoder>> encoders_;  // worker i has encoder i
  std::unique_ptr<Slot[]> slots_;                        // block n in slot n % kMaxInFlight
  std::vector<uint32_t> newChunks_;
  std::vector<std::thread> threads_;

  std::mutex lock_;
  std::condition_variable queued_;    // workers: a block to encode, or stop
  std::condition_variable finished_;  // caller: a block encoded, or a failure
  uint64_t submitted_ = 0;            // blocks handed over
  uint64_t claimed_ = 0;              // blocks taken by a worker
  uint64_t finishedInOrder_ = 0;      // every block before this one is encoded
  uint64_t waitFor_ = 0;              // the caller waits until finishedInOrder_ reaches this
  bool callerWaits_ = false;
  uint64_t appended_ = 0;  // blocks in the archive (caller's thread only)
  bool stop_ = false;
  bool failed_ = false;
  CallContext failure_;
};

namespace testing {
// Makes every thread start of the block pipeline fail (to show that it then runs on the caller's
// thread).
void RefuseBlockPipelineThreads(bool refuse);
}  // namespace testing

}  // namespace bueng
