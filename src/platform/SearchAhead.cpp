#include "platform/SearchAhead.h"

#include <algorithm>
#include <system_error>

namespace bueng::platform {
namespace {

// Finished results held at once; past this the worker waits for the walk to catch up.
constexpr size_t kMaxDone = 64;

}  // namespace

SearchAhead::SearchAhead(bool keepPosix) : keepPosix_(keepPosix) {
  try {
    worker_ = std::thread([this] { Work(); });
  } catch (const std::system_error&) {
    // No thread to be had: the walk searches every folder itself.
  }
}

SearchAhead::~SearchAhead() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SearchAhead::Hint(const std::vector<Announced>& searches) {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The first search is left to the caller, who starts it at once; the worker takes the rest.
    for (size_t i = searches.size(); i > 1; --i) {
      const Announced& a = searches[i - 1];
      const auto [it, added] = items_.try_emplace(a.pattern);
      if (!added) continue;
      it->second.listed = a.listed;
      stack_.push_back(a.pattern);
    }
  }
  changed_.notify_all();
}

uint32_t SearchAhead::Start(DirSearch& search, const std::u16string& pattern,
                            const EntryIdentity* listed) {
  {
    std::unique_lock<std::mutex> guard(lock_);
    auto it = items_.find(pattern);
    if (it != items_.end() && (!listed || it->second.listed != *listed)) {
      // Announced as another folder (or not as a listed one): not this search's result.
      if (it->second.state == State::kWaiting) {
        stack_.erase(std::find(stack_.begin(), stack_.end(), pattern));
        items_.erase(it);
      } else if (it->second.state == State::kSearching) {
        it->second.forgotten = true;
      } else {
        items_.erase(it);
        --done_;
      }
      it = items_.end();
    }
    if (it != items_.end()) {
      if (it->second.state == State::kWaiting) {
        // Not begun: the walk searches it itself rather than wait for the worker.
        stack_.erase(std::find(stack_.begin(), stack_.end(), pattern));
        items_.erase(it);
      } else {
        it->second.forgotten = false;  // wanted after all
        changed_.wait(guard, [&] { return items_.at(pattern).state == State::kDone; });
        it = items_.find(pattern);
        search = std::move(it->second.search);
        const uint32_t result = it->second.result;
        items_.erase(it);
        --done_;
        guard.unlock();
        changed_.notify_all();
        return result;
      }
    }
  }
  return search.Start(pattern, listed);
}

void SearchAhead::Forget(const std::vector<Announced>& searches) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Announced& a : searches) {
      const std::u16string& pattern = a.pattern;
      auto it = items_.find(pattern);
      if (it == items_.end()) continue;
      switch (it->second.state) {
        case State::kWaiting:
          stack_.erase(std::find(stack_.begin(), stack_.end(), pattern));
          items_.erase(it);
          break;
        case State::kSearching:
          it->second.forgotten = true;  // the worker drops it when it is done
          break;
        case State::kDone:
          items_.erase(it);
          --done_;
          break;
      }
    }
  }
  changed_.notify_all();
}

void SearchAhead::Work() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return stop_ || (!stack_.empty() && done_ < kMaxDone); });
    if (stop_) return;
    const std::u16string pattern = std::move(stack_.back());
    stack_.pop_back();
    Item& taken = items_[pattern];
    taken.state = State::kSearching;
    const EntryIdentity listed = taken.listed;
    guard.unlock();
    DirSearch search;
    search.KeepPosixMetadata(keepPosix_);
    const uint32_t result = search.Start(pattern, &listed);
    guard.lock();
    Item& item = items_[pattern];
    if (item.forgotten) {
      items_.erase(pattern);
    } else {
      item.search = std::move(search);
      item.result = result;
      item.state = State::kDone;
      ++done_;
    }
    changed_.notify_all();
  }
}

}  // namespace bueng::platform
