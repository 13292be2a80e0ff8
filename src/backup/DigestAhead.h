// Whole-file digests made ahead of the compare loop: while the loop works on one file of a
// folder, worker threads digest the folder's next files, so that on an incremental backup (where
// most files are unchanged and recognised by their digest alone) reading and hashing runs on two
// cores. The loop takes a digest when it reaches the file; one that is not ready yet it waits for,
// one the worker has not started it makes itself, and one the worker could not make (any failure)
// it makes again itself, so that failures are logged and reported on the loop's thread as before.
//
// The workers never call the host, log or touch the catalog; they stay at most a bounded number
// of bytes and files ahead of the loop and are joined by Stop and the destructor.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/FileMd5.h"

namespace bueng {

class DigestAhead {
 public:
  // Bytes and files the worker may have digested and not yet handed over.
  static constexpr uint64_t kMaxAheadBytes = 64ull << 20;
  static constexpr size_t kMaxAheadFiles = 256;

  // `workers` threads digest (at least one).
  explicit DigestAhead(unsigned workers = 1) : workerCount_(workers ? workers : 1) {}
  ~DigestAhead() { Stop(); }
  DigestAhead(const DigestAhead&) = delete;
  DigestAhead& operator=(const DigestAhead&) = delete;

  // Queues one file (engine path) for digesting; files are digested in the order queued. Starts
  // the worker on first use; when no thread can be started nothing is queued.
  void Queue(const std::u16string& path, uint64_t size);
  // The digest of `path`: true when the worker made it (waiting while it does). Files queued
  // before `path` that were not taken are dropped. False: the caller digests the file itself.
  bool Take(const std::u16string& path, DigestResult& digest);
  // Waits until the worker has tried every file queued (within its limits ahead); for tests.
  void WaitUntilTried();
  // Drops everything queued and joins the worker.
  void Stop();

 private:
  enum class State { kQueued, kRunning, kDone, kFailed };
  struct Item {
    std::u16string path;
    uint64_t size = 0;
    State state = State::kQueued;
    DigestResult digest;
  };
  void Work();
  uint64_t AheadBytes() const;

  std::mutex lock_;
  // Workers wait on `work_` for a file to digest (or room ahead); the loop waits on `done_` for a
  // digest. Two conditions, so that a change wakes only those who can act on it.
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Item> items_;
  bool stop_ = false;
  bool started_ = false;
  bool unavailable_ = false;
  unsigned workerCount_ = 1;
  std::vector<std::thread> workers_;
};

}  // namespace bueng
