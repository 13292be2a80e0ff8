#include "platform/SearchAhead.h"

#include <algorithm>
#include <system_error>

namespace bueng::platform {
namespace {

// Finished results held at once; past this the worker waits for the walk to catch up.
constexpr size_t kMaxDone = 64;

}  // namespace

SearchAhead::SearchAhead() {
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

void SearchAhead::Hint(const std::vector<std::u16string>& patterns) {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The first pattern is left to the caller, who starts it at once; the worker takes the rest.
    for (size_t i = patterns.size(); i > 1; --i) {
      if (items_.try_emplace(patterns[i - 1]).second) stack_.push_back(patterns[i - 1]);
    }
  }
  changed_.notify_all();
}

uint32_t SearchAhead::Start(DirSearch& search, const std::u16string& pattern) {
  {
    std::unique_lock<std::mutex> guard(lock_);
    auto it = items_.find(pattern);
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
  return search.Start(pattern);
}

void SearchAhead::Forget(const std::vector<std::u16string>& patterns) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::u16string& pattern : patterns) {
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
    items_[pattern].state = State::kSearching;
    guard.unlock();
    DirSearch search;
    const uint32_t result = search.Start(pattern);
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
