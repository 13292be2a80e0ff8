// Searching folders ahead of a walk. A walk spends most of its time in the kernel, reading each
// entry's status and stored attributes; one worker thread, alive only as long as this object,
// searches the folders the walk announced while the walk works on the current one. Results are
// the same as the walk's own searches: a folder is searched once, by whichever thread gets to it
// first, and a folder the walk reaches before the worker is searched by the walk itself. Either
// way the folder must still be the object the walk listed (DirSearch::Start with `listed`). One
// thread (the walk's) calls Hint, Start and Forget.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/PlatformFs.h"

namespace bueng::platform {

class SearchAhead {
 public:
  // `keepPosix`: the searches keep Linux metadata (DirSearch::KeepPosixMetadata).
  explicit SearchAhead(bool keepPosix = false);
  ~SearchAhead();
  SearchAhead(const SearchAhead&) = delete;
  SearchAhead& operator=(const SearchAhead&) = delete;

  // A search the caller will start: the pattern of a listed folder and the folder as listed.
  struct Announced {
    std::u16string pattern;
    EntryIdentity listed;
  };

  // Searches the caller will start next, in the order it will start them. Later hints come
  // first: a depth-first walk announces a folder's subfolders just before it enters them.
  void Hint(const std::vector<Announced>& searches);
  // Starts `search` on `pattern` (with `listed` as DirSearch::Start takes it): with the result
  // searched ahead when there is one for the same folder (waiting for it when the worker is at
  // it), else by searching now. Answers as DirSearch::Start.
  [[nodiscard]] uint32_t Start(DirSearch& search, const std::u16string& pattern,
                               const EntryIdentity* listed);
  // Drops what was announced but will not be started after all.
  void Forget(const std::vector<Announced>& searches);

 private:
  enum class State { kWaiting, kSearching, kDone };
  struct Item {
    State state = State::kWaiting;
    bool forgotten = false;
    EntryIdentity listed;
    uint32_t result = 0;
    DirSearch search;
  };

  void Work();

  std::mutex lock_;
  std::condition_variable changed_;
  std::unordered_map<std::u16string, Item> items_;
  std::vector<std::u16string> stack_;  // waiting patterns, the next to search last
  size_t done_ = 0;                    // finished results not yet taken
  bool stop_ = false;
  bool keepPosix_ = false;
  std::thread worker_;
};

}  // namespace bueng::platform
