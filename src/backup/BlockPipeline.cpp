// The parallel block writer of a backup.
#include "backup/BlockPipeline.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>

#include "base/EngineCodes.h"

namespace bueng {

static constexpr const char kModule[] = "BlockPipeline";

namespace {

std::atomic<bool> gRefuseThreads{false};

}  // namespace

// One block on its way: filled by the caller, encoded by one worker (or the caller), appended by
// the caller. `done` is guarded by the pipeline's lock; the rest belongs to whoever holds the
// block at the time.
struct BlockPipeline::Slot {
  De record;
  uint16_t size = 0;
  bool compress = true;
  bool done = false;
  uint8_t iv[kAesIvBytes] = {};
  size_t length = 0;
  uint8_t data[abh::kMaxBlockBytes];
  uint8_t encoded[abh::kMaxEncodedBytes];
};

BlockPipeline::BlockPipeline() = default;

BlockPipeline::~BlockPipeline() {
  Abandon();
}

bool BlockPipeline::enciphers() const {
  return !encoders_.empty() && encoders_[0]->enciphers();
}

uint32_t BlockPipeline::Create(CallContext& ctx, const char16_t* path, bool overwrite,
                               const ArchiveKey* key, bool digestPerChunk, uint64_t chunkLimit,
                               unsigned workers) {
  ctx.ClearError();
  if (open_) return BU_FAIL(ctx, code::kWrongState);
  workers = std::min(workers, kMaxWorkers);
  // The encoders first: an archive that could not take a single block is never started.
  encoders_.clear();
  for (unsigned i = 0; i < std::max(workers, 1u); ++i) {
    encoders_.push_back(std::make_unique<BlockEncoder>());
    BU_TRY(ctx, encoders_.back()->Init(ctx, key));
  }
  if (!slots_) slots_ = std::make_unique<Slot[]>(kMaxInFlight);
  BU_TRY(ctx, archive_.Create(ctx, path, overwrite, digestPerChunk, chunkLimit));
  submitted_ = claimed_ = finishedInOrder_ = appended_ = 0;
  stop_ = failed_ = false;
  newChunks_.clear();
  open_ = true;
  for (unsigned i = 0; i < workers && !gRefuseThreads.load(); ++i) {
    try {
      threads_.emplace_back([this, encoder = encoders_[i].get()] { Work(encoder); });
    } catch (const std::system_error&) {
      // No more threads to be had: those running share the work, or the caller does it all.
      break;
    }
  }
  return 0;
}

uint32_t BlockPipeline::EncodeSlot(CallContext& ctx, BlockEncoder& encoder, Slot& slot) {
  encoder.SetCompression(slot.compress);
  BU_TRY(ctx, encoder.Encode(ctx, slot.record, std::span<const uint8_t>(slot.data, slot.size),
                             slot.iv, slot.encoded, slot.length));
  return 0;
}

void BlockPipeline::Work(BlockEncoder* encoder) {
  CallContext ctx;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    queued_.wait(guard, [this] { return stop_ || (claimed_ < submitted_ && !failed_); });
    if (stop_) return;
    Slot& slot = slots_[claimed_++ % kMaxInFlight];
    guard.unlock();
    const uint32_t err = EncodeSlot(ctx, *encoder, slot);
    guard.lock();
    if (err != 0 && !failed_) {
      failure_ = ctx;
      failed_ = true;
    }
    MarkDone(slot);
  }
}

void BlockPipeline::MarkDone(Slot& slot) {
  slot.done = true;
  while (finishedInOrder_ < submitted_ && slots_[finishedInOrder_ % kMaxInFlight].done)
    ++finishedInOrder_;
  // The caller is woken once for all it waits for, not for every block.
  if (callerWaits_ && (failed_ || finishedInOrder_ >= waitFor_)) finished_.notify_one();
}

void BlockPipeline::RecordFailure(const CallContext& failed) {
  std::lock_guard<std::mutex> guard(lock_);
  if (failed_) return;
  failure_ = failed;
  failed_ = true;
}

uint32_t BlockPipeline::AnswerFailure(CallContext& ctx) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ctx = failure_;
  }
  return BU_TRACE(ctx);
}

bool BlockPipeline::Failed() {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_;
}

uint32_t BlockPipeline::AppendUntil(CallContext& ctx, uint64_t until) {
  uint64_t ready = 0;
  bool failed = false;
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (finishedInOrder_ < until && !failed_) {
      waitFor_ = until;
      callerWaits_ = true;
      finished_.wait(guard, [&] { return failed_ || finishedInOrder_ >= until; });
      callerWaits_ = false;
    }
    failed = failed_;
    ready = finishedInOrder_;
  }
  if (failed) return AnswerFailure(ctx);
  // The finished blocks are the caller's until their slots are handed out again.
  for (; appended_ < ready; ++appended_) {
    const Slot& slot = slots_[appended_ % kMaxInFlight];
    uint32_t newChunk = 0;
    if (archive_.WriteBlock(ctx, std::span<const uint8_t>(slot.encoded, slot.length), newChunk) !=
        0) {
      (void)BU_TRACE(ctx);
      RecordFailure(ctx);
      return ctx.GetCode();
    }
    if (newChunk != 0) newChunks_.push_back(newChunk);
  }
  return 0;
}

uint32_t BlockPipeline::Submit(CallContext& ctx, const De& record, std::span<const uint8_t> data) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  if (Failed()) return AnswerFailure(ctx);
  if (data.empty() || data.size() > abh::kMaxBlockBytes || record.size != data.size())
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "block");
  // The oldest block beyond the window goes into the archive before its slot is taken again.
  // Then the caller waits for a quarter of the window at once rather than for each block.
  if (submitted_ - appended_ == kMaxInFlight)
    BU_TRY(ctx, AppendUntil(ctx, appended_ + kMaxInFlight / 4));
  Slot& slot = slots_[submitted_ % kMaxInFlight];
  // The IV now, on this thread: IVs follow the order of the blocks, not of the workers.
  if (encoders_[0]->NextBlockIv(ctx, slot.iv) != 0) {
    (void)BU_TRACE(ctx);
    RecordFailure(ctx);
    return ctx.GetCode();
  }
  slot.record = record;
  slot.size = static_cast<uint16_t>(data.size());
  slot.compress = compress_;
  std::memcpy(slot.data, data.data(), data.size());
  if (threads_.empty()) {
    if (EncodeSlot(ctx, *encoders_[0], slot) != 0) {
      (void)BU_TRACE(ctx);
      RecordFailure(ctx);
      return ctx.GetCode();
    }
    std::lock_guard<std::mutex> guard(lock_);
    ++submitted_;
    MarkDone(slot);
  } else {
    {
      std::lock_guard<std::mutex> guard(lock_);
      slot.done = false;
      ++submitted_;
    }
    queued_.notify_one();
  }
  BU_TRY(ctx, AppendUntil(ctx, 0));
  return 0;
}

uint32_t BlockPipeline::Drain(CallContext& ctx, std::vector<uint32_t>& newChunks) {
  ctx.ClearError();
  newChunks.clear();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  if (Failed()) return AnswerFailure(ctx);
  BU_TRY(ctx, AppendUntil(ctx, submitted_));
  newChunks.swap(newChunks_);
  return 0;
}

uint32_t BlockPipeline::Close(CallContext& ctx) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  std::vector<uint32_t> ignored;
  if (Drain(ctx, ignored) != 0) {
    Abandon();
    return BU_TRACE(ctx);
  }
  StopWorkers();
  open_ = false;
  BU_TRY(ctx, archive_.Close(ctx));
  return 0;
}

void BlockPipeline::Abandon() {
  StopWorkers();
  if (open_) archive_.Abandon();
  open_ = false;
  newChunks_.clear();
}

void BlockPipeline::StopWorkers() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  queued_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

namespace testing {

void RefuseBlockPipelineThreads(bool refuse) {
  gRefuseThreads.store(refuse);
}

}  // namespace testing

uint64_t BlockPipeline::MaxPendingBytes() const {
  return (submitted_ - appended_) * abh::kMaxEncodedBytes;
}

}  // namespace bueng
