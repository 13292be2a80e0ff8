/*
 * Digests files ahead of the compare loop on worker threads. Queue appends paths in walk order and
 * starts the workers on first use. A worker takes the first queued item only while fewer than
 * kMaxAheadFiles items precede it and the finished items total less than kMaxAheadBytes. Take
 * hands over a finished digest and discards earlier items the loop skipped. All item state is
 * guarded by lock_; work_ wakes workers and done_ wakes callers.
 */
#include "backup/DigestAhead.h"

#include <system_error>

#include "base/CallContext.h"
#include "base/FileIo32.h"

namespace bueng {

void DigestAhead::Queue(const std::u16string& path, uint64_t size) {
  std::lock_guard guard(lock_);
  // Once no thread could be started, every later Queue drops its file, and Take then finds
  // nothing.
  if (unavailable_) return;
  if (!started_) {
    started_ = true;
    for (unsigned i = 0; i < workerCount_; ++i) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    // Stop does not reset unavailable_, so this holds for the object's lifetime.
    if (workers_.empty()) {
      unavailable_ = true;
      started_ = false;
      return;
    }
  }
  items_.push_back(Item{path, size, State::kQueued, {}});
  work_.notify_one();
}

// Read from Work's wait predicate with lock_ held; only finished items the loop has not yet taken
// count toward the limit.
uint64_t DigestAhead::AheadBytes() const {
  uint64_t bytes = 0;
  for (const Item& item : items_)
    if (item.state == State::kDone || item.state == State::kFailed) bytes += item.size;
  return bytes;
}

bool DigestAhead::Take(const std::u16string& path, DigestResult& digest) {
  std::unique_lock guard(lock_);
  bool queued = false;
  // A path that was never queued leaves the queue untouched.
  for (const Item& item : items_) queued = queued || item.path == path;
  if (!queued) return false;
  // Files the loop passed without asking (excluded, new, vanished) are not needed any more; one
  // the worker is digesting stays until it is done with it.
  while (!items_.empty() && items_.front().path != path) {
    if (items_.front().state == State::kRunning) {
      done_.wait(guard, [this] { return items_.front().state != State::kRunning; });
      continue;
    }
    items_.pop_front();
    work_.notify_one();  // room ahead for one more
  }
  // The queue can be empty only when Stop cleared it while this call was waiting.
  if (items_.empty()) return false;
  // An item still kQueued is not waited for: it is removed undigested and Take returns false.
  done_.wait(guard, [this] { return items_.front().state != State::kRunning; });
  Item item = std::move(items_.front());
  items_.pop_front();
  work_.notify_one();
  if (item.state != State::kDone) return false;
  digest = item.digest;
  return true;
}

// Returns once nothing is queued or running, or on Stop. It also returns when no workers were
// started, since nothing would ever progress.
void DigestAhead::WaitUntilTried() {
  std::unique_lock guard(lock_);
  done_.wait(guard, [this] {
    size_t waiting = 0;
    for (const Item& item : items_)
      if (item.state == State::kQueued || item.state == State::kRunning) ++waiting;
    return waiting == 0 || stop_ || !started_;
  });
}

// After joining the workers, the queue and flags are reset so a later Queue starts fresh workers.
void DigestAhead::Stop() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
    work_.notify_all();
    done_.notify_all();
  }
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  std::lock_guard guard(lock_);
  items_.clear();
  started_ = false;
  stop_ = false;
}

void DigestAhead::Work() {
  std::unique_lock guard(lock_);
  for (;;) {
    Item* next = nullptr;
    work_.wait(guard, [&] {
      if (stop_) return true;
      size_t done = 0;
      next = nullptr;
      for (Item& item : items_) {
        if (item.state == State::kQueued) {
          next = &item;
          break;
        }
        ++done;
      }
      // Every item before the first queued one counts, whether running, done or failed, so a
      // worker idles until Take removes items.
      return next != nullptr && done < kMaxAheadFiles && AheadBytes() < kMaxAheadBytes;
    });
    if (stop_) return;
    // Marking the item kRunning keeps other workers off it and makes Take wait for it.
    next->state = State::kRunning;
    const std::u16string path = next->path;
    guard.unlock();
    // Plain contents only (the queue holds no encrypted files); the loop takes the attributes.
    CallContext ctx;
    DiskFile file;
    DigestResult digest;
    const bool ok = file.Open(ctx, path.c_str(), kFileOpenBackupRead) == 0 &&
                    DigestFile(ctx, file, digest, true, nullptr) == 0;
    // The file is closed even when its open failed.
    CallContext closing;
    (void)file.Close(closing);
    guard.lock();
    // The loop holds on to the item while it is running: it is still the one found above.
    for (Item& item : items_) {
      if (item.state == State::kRunning && item.path == path) {
        item.digest = digest;
        item.state = ok ? State::kDone : State::kFailed;
        break;
      }
    }
    // Only done_ is signalled: a finished item raises AheadBytes and frees no room, so waiting
    // workers are woken by Take instead.
    done_.notify_all();
  }
}

}  // namespace bueng
