/*
 * Keeps one fault seam per operation and the power-loss journal. Set rewrites a seam under the
 * shared mutex and sets its atomic `armed` flag last. Hit runs before each system call: it reads
 * the flag without the lock, so an unarmed seam costs one atomic load, then counts under the lock
 * and returns an errno or kills the process. The journal is an append-only text file whose
 * descriptor lives in gJournal; each Note hook stats the descriptor and appends one record, and
 * UnsyncedFiles replays those records in order to find the files changed since their last flush.
 */
#include "platform/Faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

namespace bueng::platform::faults {
namespace {

// Must equal the number of Op enumerators: an Op is cast straight to an index into Seams::seam.
constexpr int kOps = 7;

// One operation's setting. Only `armed` is atomic, so Hit can test it without the lock; every
// other field is read and written only under Seams::lock. The call that makes `count` reach
// `target` fires.
struct Seam {
  std::atomic<bool> armed{false};
  uint32_t target = 0;
  uint32_t count = 0;
  int err = 0;
  bool repeat = false;
  bool kill = false;
};

// Built on first use by All(), which holds it in a function-local static.
struct Seams {
  std::mutex lock;
  Seam seam[kOps];
};

std::atomic<bool> gOpenat2Missing{false};
std::atomic<bool> gNameCaseFolded{false};

Seams& All() {
  static Seams seams;
  return seams;
}

// An `n` of 0 is taken as 1, so the next call fires. `count` restarts at 0, which is why counting
// runs from now. `armed` is set last, after the other fields are in place.
void Set(Op op, uint32_t n, int err, bool repeat, bool kill) {
  Seams& s = All();
  std::lock_guard<std::mutex> guard(s.lock);
  Seam& seam = s.seam[static_cast<int>(op)];
  seam.target = n == 0 ? 1 : n;
  seam.count = 0;
  seam.err = err;
  seam.repeat = repeat;
  seam.kill = kill;
  seam.armed.store(true, std::memory_order_release);
}

}  // namespace

namespace detail {
// Read inline by Tracking(); written only by TrackUnsynced and StopTracking.
std::atomic<bool> gTracking{false};
}

void Arm(Op op, uint32_t n, int err, bool repeat) {
  Set(op, n, err, repeat, false);
}

void ArmKill(Op op, uint32_t n) {
  Set(op, n, 0, false, true);
}

// With a target of UINT32_MAX, the count saturates before it could fire, and even then `err` is 0,
// so no call ever fails.
void StartCounting(Op op) {
  Set(op, UINT32_MAX, 0, true, false);
}

// The count survives Disarm, which clears only `armed`, so it can still be read after counting
// stops.
uint32_t Calls(Op op) {
  Seams& s = All();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.seam[static_cast<int>(op)].count;
}

void Disarm(Op op) {
  Seams& s = All();
  std::lock_guard<std::mutex> guard(s.lock);
  s.seam[static_cast<int>(op)].armed.store(false, std::memory_order_release);
}

void SetOpenat2Missing(bool missing) {
  gOpenat2Missing.store(missing, std::memory_order_relaxed);
}

bool Openat2Missing() {
  return gOpenat2Missing.load(std::memory_order_relaxed);
}

void SetNameCaseFolded(bool folded) {
  gNameCaseFolded.store(folded, std::memory_order_relaxed);
}

bool NameCaseFolded() {
  return gNameCaseFolded.load(std::memory_order_relaxed);
}

// Leaves the journal running; only StopTracking ends it.
void Reset() {
  gOpenat2Missing.store(false, std::memory_order_relaxed);
  gNameCaseFolded.store(false, std::memory_order_relaxed);
  for (int i = 0; i < kOps; ++i) Disarm(static_cast<Op>(i));
}

// Example: after Arm(Write, 3, ENOSPC), calls 1 and 2 return 0, and call 3 returns ENOSPC and
// disarms. With `repeat`, calls 4, 5 and later stay at or above the target and keep failing.
int Hit(Op op) {
  Seams& s = All();
  Seam& seam = s.seam[static_cast<int>(op)];
  if (!seam.armed.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> guard(s.lock);
  // Checked again under the lock: a Disarm may have come between the unlocked read and taking the
  // lock.
  if (!seam.armed.load(std::memory_order_relaxed)) return 0;
  // Saturates instead of wrapping, so a long-running count never drops back below the target.
  if (seam.count < UINT32_MAX) ++seam.count;
  if (seam.count < seam.target) return 0;
  // SIGKILL cannot be caught, so the process ends here, before the system call; ArmKill leaves
  // `err` at 0.
  if (seam.kill) ::kill(::getpid(), SIGKILL);
  if (!seam.repeat) seam.armed.store(false, std::memory_order_release);
  return seam.err;
}

// ---------------------------------------------------------------------------------------------
// The power-loss journal: one text line per record, each appended by one write.
//   C <device> <inode>                  created
//   D <device> <inode> <before> <after> data written or length set: the length before and after
//   S <device> <inode> <length>         flushed, with its length then
//   A <device>                          the whole file system flushed

namespace {

// UnsyncedFiles accepts a file only when its first line matches this text exactly.
constexpr char kJournalHeader[] = "bueng power-loss journal 1\n";

// -1 while no journal is open.
std::atomic<int> gJournal{-1};

void Append(const char* line, int length) {
  const int fd = gJournal.load(std::memory_order_relaxed);
  if (fd < 0 || length <= 0) return;
  // Only a write interrupted by a signal is retried; any other result is left as it is.
  while (::write(fd, line, static_cast<size_t>(length)) < 0 && errno == EINTR) {
  }
}

// Only regular files are recorded; a failed fstat records nothing.
bool Identify(int fd, struct stat& st) {
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool TrackUnsynced(const std::string& journalHostPath) {
  StopTracking();
  // The current journal is closed first, so one journal is open at most.
  const int fd = ::open(journalHostPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // The header goes only into an empty file, so reopening an existing journal continues its
  // records.
  if (::fstat(fd, &st) == 0 && st.st_size == 0)
    (void)!::write(fd, kJournalHeader, sizeof kJournalHeader - 1);
  // The descriptor is stored before tracking turns on, so a hook that sees Tracking() true finds
  // the journal open.
  gJournal.store(fd, std::memory_order_relaxed);
  detail::gTracking.store(true, std::memory_order_relaxed);
  return true;
}

void StopTracking() {
  detail::gTracking.store(false, std::memory_order_relaxed);
  // The exchange hands the descriptor to exactly one caller, which closes it.
  const int fd = gJournal.exchange(-1);
  if (fd >= 0) ::close(fd);
}

int64_t LengthOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void NoteCreated(int fd) {
  struct stat st {};
  if (!Identify(fd, st)) return;
  char line[96];
  Append(line, std::snprintf(line, sizeof line, "C %llu %llu\n",
                             static_cast<unsigned long long>(st.st_dev),
                             static_cast<unsigned long long>(st.st_ino)));
}

void NoteData(int fd, int64_t lengthBefore) {
  struct stat st {};
  if (!Identify(fd, st)) return;
  char line[128];
  Append(line, std::snprintf(line, sizeof line, "D %llu %llu %lld %lld\n",
                             static_cast<unsigned long long>(st.st_dev),
                             static_cast<unsigned long long>(st.st_ino),
                             static_cast<long long>(lengthBefore < 0 ? 0 : lengthBefore),
                             static_cast<long long>(st.st_size)));
}

void NoteSynced(int fd) {
  struct stat st {};
  if (!Identify(fd, st)) return;
  char line[128];
  Append(line, std::snprintf(line, sizeof line, "S %llu %llu %lld\n",
                             static_cast<unsigned long long>(st.st_dev),
                             static_cast<unsigned long long>(st.st_ino),
                             static_cast<long long>(st.st_size)));
}

void NoteSyncedAll(int fd) {
  struct stat st {};
  // Unlike the other hooks, this one records any kind of file, since only its device is written.
  if (::fstat(fd, &st) != 0) return;
  char line[64];
  Append(line,
         std::snprintf(line, sizeof line, "A %llu\n", static_cast<unsigned long long>(st.st_dev)));
}

bool UnsyncedFiles(const std::string& journalHostPath, std::vector<UnsyncedFile>& files) {
  files.clear();
  std::ifstream in(journalHostPath, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line + "\n" != kJournalHeader) return false;
  // `length` is the file's current length, `synced` the length known to be on the device, and
  // `dirty` means data changed since the last flush.
  struct State {
    uint64_t length = 0;
    uint64_t synced = 0;
    bool dirty = false;
  };
  std::map<std::pair<uint64_t, uint64_t>, State> states;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    char kind = 0;
    unsigned long long device = 0, inode = 0, a = 0, b = 0;
    fields >> kind >> device;
    if (kind != 'A') fields >> inode;
    if (kind == 'D') fields >> a >> b;
    if (kind == 'S') fields >> a;
    if (!fields) return false;  // a record cut short: no journal ends that way
    const auto key = std::make_pair(uint64_t{device}, uint64_t{inode});
    switch (kind) {
      case 'C':
        // A newly created file has nothing on the device, so its synced length is 0.
        states[key] = State{};
        break;
      case 'D': {
        auto [it, fresh] = states.try_emplace(key);
        // A file the journal did not see before was on the device as it was then.
        if (fresh) it->second.length = it->second.synced = a;
        it->second.length = b;
        it->second.dirty = true;
        break;
      }
      case 'S': {
        // An unseen file is added here and is then clean at the flushed length.
        State& st = states[key];
        st.length = st.synced = a;
        st.dirty = false;
        break;
      }
      case 'A':
        for (auto& [id, st] : states) {
          // Flushes every file the journal knows on that device; the inode of an 'A' record is
          // never read.
          if (id.first != device) continue;
          st.synced = st.length;
          st.dirty = false;
        }
        break;
      default:
        return false;
    }
  }
  // Clean files are left out; the map yields the rest ordered by device, then inode.
  for (const auto& [id, st] : states)
    if (st.dirty) files.push_back({id.first, id.second, st.synced});
  return true;
}

}  // namespace bueng::platform::faults
