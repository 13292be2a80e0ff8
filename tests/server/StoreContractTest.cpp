// What every storage backend of the server promises, run once per backend: immutable objects
// published whole and never replaced, ranged reads, listing in key order with paging, stagings
// that resume and publish, records changed by compare-and-swap, leases with expiry, and the key
// gate. Followed by what only the folder backend can show: full disks and failing flushes, and
// writers killed half-way.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "platform/AtomicFile.h"
#include "platform/Faults.h"
#include "platform/PlatformErrors.h"
#include "server/Store.h"
#include "server/StoreFolder.h"
#include "server/StoreKeys.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;
namespace faults = platform::faults;

// A clock the tests move by hand.
class ManualClock final : public StoreClock {
 public:
  // Returns whatever a test last stored in `now`. The value is atomic, so the store may read it
  // from any thread while the test thread moves it.
  uint64_t NowMs() const override { return now.load(); }
  std::atomic<uint64_t> now{1'000'000};
};

// One row of the parameterized suite. `name` is what gtest prints and adds to test names, and
// `open` builds the store the test will drive.
struct Backend {
  const char* name;
  // Opens a store over `folder` (a fresh temporary folder of the test).
  std::function<std::unique_ptr<Store>(const std::string& folder, const StoreClock& clock)> open;
};

// Lets gtest print a Backend parameter by its name instead of dumping its bytes.
void PrintTo(const Backend& backend, std::ostream* os) {
  *os << backend.name;
}

// Builds a folder store with the test's clock and opens it on a `store` subfolder inside the
// temporary folder.
std::unique_ptr<Store> OpenFolderStore(const std::string& folder, const StoreClock& clock) {
  auto store = std::make_unique<StoreFolder>(clock);
  CallContext ctx;
  // EXPECT rather than ASSERT: gtest's ASSERT macros return void, which a function returning a
  // pointer cannot do. A failed Open still hands back the store, and the test's own checks then
  // fail.
  EXPECT_EQ(store->Open(ctx, folder + "/store"), 0u);
  return store;
}

// Views the text's bytes without copying, so the span is only good while `text` lives. Every
// caller passes it straight into the call.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Makes a repeatable byte string of length `n`. Each step advances `x` and keeps its top eight
// bits. Different seeds give different contents, which lets a test tell whose bytes were
// published.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class StoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  // Runs before every test. `dir` and `clock` are members declared ahead of `store`, so they exist
  // when the backend opens over them.
  void SetUp() override { store = GetParam().open(dir.path(), clock); }

  // The code an operation answers.
  template <typename Op>
  uint32_t Answer(Op op) {
    // Each operation gets a fresh context, so text left by one call cannot carry into the next.
    CallContext ctx;
    return op(ctx);
  }
  // Reads a whole object: Stat gives its size, then one Read fetches that many bytes from offset
  // 0.
  std::string ReadAll(std::string_view key) {
    CallContext ctx;
    uint64_t size = 0;
    EXPECT_EQ(store->Stat(ctx, key, size), 0u) << key;
    MemoryByteSink sink;
    // If Stat failed, `size` stays 0, the read asks for nothing, and the result compares as empty.
    EXPECT_EQ(store->Read(ctx, key, 0, size, sink), 0u) << key;
    return std::string(sink.bytes.begin(), sink.bytes.end());
  }
  // ASSERT inside this void helper stops only the helper. The calling test goes on unless it
  // checks for fatal failures.
  void Put(std::string_view key, std::string_view bytes) {
    CallContext ctx;
    ASSERT_EQ(store->Put(ctx, key, Bytes(bytes)), 0u) << key;
  }

  // Declaration order is construction order: the folder and clock come first and outlive the
  // store, which is destroyed first.
  test::TempDir dir;
  ManualClock clock;
  std::unique_ptr<Store> store;
};

TEST_P(StoreContract, ObjectsPublishReadAndDelete) {
  // Larger than one piece of a copy, so that reads and writes in pieces are seen.
  const std::string big = Pattern((1 << 20) + 4099, 1);
  const std::string key = "a/7/s/1/b/00000000000000aa/chunk/00000001";
  Put(key, big);
  EXPECT_EQ(ReadAll(key), big);

  struct Range {
    uint64_t offset, length;
    uint32_t code;
  };
  // Here n = 1048576 + 4099 = 1052675. A read is allowed to end exactly at n: {n, 0} and {n-1, 1}
  // pass. {1000, 1048583} ends at 1049583, still inside. {n, 1}, {n+1, 0} and {3, n} reach past n.
  // {UINT64_MAX, 2} makes the sum wrap around to 1 in 64 bits, yet it must still answer
  // beyond-end.
  const uint64_t n = big.size();
  for (const Range& r : {Range{0, 0, 0}, Range{n, 0, 0}, Range{5, 10, 0}, Range{n - 1, 1, 0},
                         Range{1000, (1 << 20) + 7, 0}, Range{n, 1, kStoreBeyondEnd},
                         Range{n + 1, 0, kStoreBeyondEnd}, Range{3, n, kStoreBeyondEnd},
                         Range{UINT64_MAX, 2, kStoreBeyondEnd}}) {
    CallContext ctx;
    MemoryByteSink sink;
    EXPECT_EQ(store->Read(ctx, key, r.offset, r.length, sink), r.code)
        << r.offset << "+" << r.length;
    // Only successful reads are compared; a refused read says nothing about what reached the sink.
    if (r.code == 0) {
      EXPECT_EQ(std::string(sink.bytes.begin(), sink.bytes.end()), big.substr(r.offset, r.length));
    }
  }

  // An empty object is an object.
  Put("a/7/empty", "");
  EXPECT_EQ(ReadAll("a/7/empty"), "");

  uint64_t size = 0;
  MemoryByteSink sink;
  // The second key is the published key with its second segment changed from 7 to 8, so a near
  // miss is absent too.
  for (const char* absent : {"a/7/none", "a/8/s/1/b/00000000000000aa/chunk/00000001"}) {
    EXPECT_EQ(Answer([&](CallContext& c) { return store->Stat(c, absent, size); }), kStoreAbsent);
    EXPECT_EQ(Answer([&](CallContext& c) { return store->Read(c, absent, 0, 0, sink); }),
              kStoreAbsent);
  }
  // Delete is idempotent, and a deleted key can be published again.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Answer([&](CallContext& c) { return store->Delete(c, key); }), 0u);
  EXPECT_EQ(Answer([&](CallContext& c) { return store->Stat(c, key, size); }), kStoreAbsent);
  EXPECT_EQ(Answer([&](CallContext& c) { return store->Delete(c, "a/9/never/there"); }), 0u);
  // Publishing is refused only while an object exists; once it is deleted, the key takes new
  // contents.
  Put(key, "again");
  EXPECT_EQ(ReadAll(key), "again");
}

TEST_P(StoreContract, AnObjectIsNeverReplaced) {
  Put("a/1/r/0000000000000001/list", "first");
  // A second Put to a published key answers kStoreExists instead of overwriting it.
  EXPECT_EQ(Answer([&](CallContext& c) {
              return store->Put(c, "a/1/r/0000000000000001/list", Bytes("second"));
            }),
            kStoreExists);
  CallContext ctx;
  // A staging that would publish onto an existing key is refused the same way. The object keeps
  // "first" and the staging keeps its 5 bytes.
  ASSERT_EQ(store->StagingWrite(ctx, "a/1/staging/01", 0, Bytes("third")), 0u);
  EXPECT_EQ(store->StagingPublish(ctx, "a/1/staging/01", "a/1/r/0000000000000001/list"),
            kStoreExists);
  EXPECT_EQ(ReadAll("a/1/r/0000000000000001/list"), "first");
  uint64_t staged = 0;
  EXPECT_EQ(store->StagingSize(ctx, "a/1/staging/01", staged), 0u) << "the staging is kept";
  EXPECT_EQ(staged, 5u);

  // Writers racing for one key: one wins, the others are told, and the object is one of theirs,
  // whole.
  constexpr int kWriters = 4;
  std::vector<std::string> contents;
  // Sizes 300000 to 300003 with seeds 10 to 13 make every candidate distinct. A mix of two
  // writers' bytes would then match none of them.
  for (int i = 0; i < kWriters; ++i) contents.push_back(Pattern(300000 + i, 10 + i));
  // Atomic because all writer threads count into them at once.
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      CallContext c;
      const uint32_t code = store->Put(c, "a/1/race", Bytes(contents[i]));
      if (code == 0)
        ++won;
      else if (code == kStoreExists)
        ++refused;
      else
        ADD_FAILURE() << std::hex << code;
    });
  for (auto& t : writers) t.join();
  // Exactly one success and three kStoreExists; any other code has already been reported as a
  // failure inside the thread.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kWriters - 1);
  const std::string published = ReadAll("a/1/race");
  // The published bytes must equal one writer's whole contents.
  EXPECT_NE(std::find(contents.begin(), contents.end(), published), contents.end());
}

TEST_P(StoreContract, ListsInKeyOrderAndPages) {
  // '-' < '.' < '/' in byte order: a folder's keys do not come where its name would.
  const std::set<std::string> keys = {"k/a/b", "k/a/c", "k/a.c", "k/a-d/e",  "k/ab",
                                      "k/b",   "k2/x",  "j/x",   "k/a/c.idx"};
  // Each object's contents are its own key, which is enough for listing.
  for (const std::string& key : keys) Put(key, key);
  // The expected list comes from `std::set`, which orders strings by byte. For prefix "k/a" that
  // gives k/a-d/e, k/a.c, k/a/b, k/a/c, k/a/c.idx; then k/ab follows, since 'b' sorts after '/'.
  for (const std::string prefix : {"", "k", "k/", "k/a", "k/a/", "k/a/c", "k/z", "q/"}) {
    std::vector<std::string> expected;
    for (const std::string& key : keys)
      if (key.starts_with(prefix)) expected.push_back(key);
    // Page sizes of 1, 2 and 100 cover one key per call, pages that split a run of keys, and
    // everything at once.
    for (size_t max : {size_t{1}, size_t{2}, size_t{100}}) {
      std::vector<std::string> all, page;
      std::string after;
      // A page with nothing in it ends the walk. The guard stops a store that never returns an
      // empty page: prefix "" with pages of 1 needs 9 pages and one empty call, well under 20.
      for (int guard = 0; guard < 20; ++guard) {
        CallContext ctx;
        ASSERT_EQ(store->List(ctx, prefix, after, max, page), 0u) << prefix;
        ASSERT_LE(page.size(), max);
        if (page.empty()) break;
        all.insert(all.end(), page.begin(), page.end());
        // The next page starts after the last key returned, which is what keeps pages from
        // repeating or skipping keys.
        after = page.back();
      }
      // Concatenated pages must equal the full ordered list, so nothing is duplicated or dropped
      // at page edges.
      EXPECT_EQ(all, expected) << "prefix '" << prefix << "' by " << max;
    }
  }
  // `after` need not be a key that exists.
  std::vector<std::string> page;
  CallContext ctx;
  // "k/a." sorts after "k/a-d/e" and before "k/a.c", so the page starts at k/a.c. Three keys fill
  // it.
  ASSERT_EQ(store->List(ctx, "k/", "k/a.", 3, page), 0u);
  EXPECT_EQ(page, (std::vector<std::string>{"k/a.c", "k/a/b", "k/a/c"}));
}

TEST_P(StoreContract, StagingResumesAndPublishes) {
  const std::string staging = "a/3/staging/00000000000000ff";
  const std::string object = "a/3/s/2/b/0000000000000010/catalog";
  uint64_t size = 0;
  auto staged = [&] {
    CallContext c;
    EXPECT_EQ(store->StagingSize(c, staging, size), 0u);
    return size;
  };
  auto write = [&](uint64_t offset, std::string_view bytes) {
    return Answer(
        [&](CallContext& c) { return store->StagingWrite(c, staging, offset, Bytes(bytes)); });
  };
  EXPECT_EQ(Answer([&](CallContext& c) { return store->StagingSize(c, staging, size); }),
            kStoreAbsent);
  // Writing at 4 to a staging that does not exist is refused and creates nothing.
  EXPECT_EQ(write(4, "late"), kStoreBadArgument) << "a staging begins at 0";
  EXPECT_EQ(Answer([&](CallContext& c) { return store->StagingSize(c, staging, size); }),
            kStoreAbsent);

  // A new staging may start only at offset 0. The next write must start at the current size: 0 + 5
  // bytes, then 5 + 6 gives 11.
  EXPECT_EQ(write(0, "hello"), 0u);
  EXPECT_EQ(write(5, " world"), 0u);
  EXPECT_EQ(staged(), 11u);
  // 12 is past the size of 11, and a write may not leave a hole. The refused write leaves the size
  // at 11.
  EXPECT_EQ(write(12, "gap"), kStoreBadArgument);
  EXPECT_EQ(staged(), 11u);
  // A resumed upload rewrites from where it stands: nothing of the earlier attempt stays behind.
  EXPECT_EQ(write(3, "LO"), 0u);
  // Writing "LO" at 3 cuts the staging to 3 bytes and appends 2, giving "helLO" of size 5. The
  // next write at 5 appends "!".
  EXPECT_EQ(staged(), 5u);
  EXPECT_EQ(write(5, "!"), 0u);

  CallContext ctx;
  // Publishing turns the staged bytes into an object under another key and removes the staging.
  ASSERT_EQ(store->StagingPublish(ctx, staging, object), 0u);
  EXPECT_EQ(ReadAll(object), "helLO!");
  EXPECT_EQ(Answer([&](CallContext& c) { return store->StagingSize(c, staging, size); }),
            kStoreAbsent)
      << "published stagings are gone";
  // The staging is gone after publishing, so a second publish finds nothing.
  EXPECT_EQ(Answer([&](CallContext& c) { return store->StagingPublish(c, staging, "a/3/x"); }),
            kStoreAbsent);

  // Deleting is idempotent; a staging key and an object key do not touch.
  EXPECT_EQ(write(0, "again"), 0u);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Answer([&](CallContext& c) { return store->StagingDelete(c, staging); }), 0u);
  EXPECT_EQ(Answer([&](CallContext& c) { return store->StagingSize(c, staging, size); }),
            kStoreAbsent);
  // The same key may be a staging and an object at once. Writing the staging here leaves the
  // object's bytes as they were.
  EXPECT_EQ(write(0, "same key as an object"), 0u);
  EXPECT_EQ(Answer([&](CallContext& c) { return store->StagingWrite(c, object, 0, Bytes("x")); }),
            0u);
  EXPECT_EQ(ReadAll(object), "helLO!");
}

TEST_P(StoreContract, RecordsChangeByCompareAndSwap) {
  const std::string key = "a/4/account";
  std::string bytes;
  uint64_t version = 0;
  auto put = [&](std::string_view value, uint64_t expected) {
    return Answer(
        [&](CallContext& c) { return store->PutRecord(c, key, value, expected, version); });
  };
  EXPECT_EQ(Answer([&](CallContext& c) { return store->GetRecord(c, key, bytes, version); }),
            kStoreAbsent);
  // Expected version 0 means "create"; any other expected version on an absent record is a
  // mismatch.
  EXPECT_EQ(put("x", 1), kStoreVersionMismatch) << "nothing to change yet";
  // A created record starts at version 1; each accepted change adds 1 and returns the new version.
  ASSERT_EQ(put("one", 0), 0u);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(put("create again", 0), kStoreVersionMismatch);
  EXPECT_EQ(put("stale", 7), kStoreVersionMismatch);
  // Nine bytes with a zero inside: records are arbitrary bytes, not C strings.
  ASSERT_EQ(put(std::string("two\0bytes", 9), 1), 0u);
  EXPECT_EQ(version, 2u);
  ASSERT_EQ(put("", 2), 0u) << "an empty record is a record";
  CallContext ctx;
  ASSERT_EQ(store->GetRecord(ctx, key, bytes, version), 0u);
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(version, 3u);
  // Exactly kMaxRecordBytes is accepted and one byte more is refused. The refused write does not
  // move the version off 3, so the next put still expects 3.
  EXPECT_EQ(put(std::string(kMaxRecordBytes + 1, 'r'), 3), kStoreBadArgument);
  ASSERT_EQ(put(std::string(kMaxRecordBytes, 'r'), 3), 0u);
  ASSERT_EQ(store->GetRecord(ctx, key, bytes, version), 0u);
  EXPECT_EQ(bytes.size(), kMaxRecordBytes);
  // Records, objects and leases of one key do not touch.
  EXPECT_EQ(Answer([&](CallContext& c) { return store->Put(c, key, Bytes("object")); }), 0u);
  EXPECT_EQ(Answer([&](CallContext& c) { return store->Acquire(c, key, "o", 10); }), 0u);
  ASSERT_EQ(store->GetRecord(ctx, key, bytes, version), 0u);
  // Still 4 from the last PutRecord: neither the object Put nor the lease Acquire on the same key
  // changed the record.
  EXPECT_EQ(version, 4u);
}

TEST_P(StoreContract, ConcurrentCompareAndSwapHasOneWinnerPerRound) {
  const std::string key = "a/5/s/1/state";
  uint64_t version = 0;
  CallContext ctx;
  // Version 1 after this, so round r's writers all expect version r.
  ASSERT_EQ(store->PutRecord(ctx, key, "start", 0, version), 0u);
  constexpr int kThreads = 4;
  constexpr int kRounds = 30;
  // Indexed by round 1 to kRounds; slot 0 is not used. Each element is atomic since all threads
  // add to it.
  std::vector<std::atomic<int>> winners(kRounds + 1);
  std::atomic<int> otherFailures{0};
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 1; round <= kRounds; ++round) {
        // The first wait lines all threads up, so they try the same round together with the same
        // expected version.
        sync.arrive_and_wait();
        CallContext c;
        uint64_t got = 0;
        // Every thread expects version `round`. Only one can match; the others see
        // kStoreVersionMismatch.
        const uint32_t code = store->PutRecord(c, key, "thread " + std::to_string(t), round, got);
        if (code == 0)
          ++winners[round];
        else if (code != kStoreVersionMismatch)
          ++otherFailures;
        // The second wait keeps a fast thread from starting the next round while others still try
        // this one.
        sync.arrive_and_wait();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(otherFailures.load(), 0);
  for (int round = 1; round <= kRounds; ++round)
    EXPECT_EQ(winners[round].load(), 1) << "round " << round;
  std::string bytes;
  ASSERT_EQ(store->GetRecord(ctx, key, bytes, version), 0u);
  // The start record made version 1, and 30 rounds with one winner each add 30, giving 31.
  EXPECT_EQ(version, uint64_t{kRounds} + 1);
}

TEST_P(StoreContract, LeasesAreExclusiveUntilReleasedOrRunOut) {
  const std::string key = "a/6/s/1/lease";
  auto acquire = [&](const char* owner, uint64_t ttl) {
    return Answer([&](CallContext& c) { return store->Acquire(c, key, owner, ttl); });
  };
  auto renew = [&](const char* owner, uint64_t ttl) {
    return Answer([&](CallContext& c) { return store->Renew(c, key, owner, ttl); });
  };
  auto release = [&](const char* owner) {
    return Answer([&](CallContext& c) { return store->Release(c, key, owner); });
  };
  // Lease times below are offsets from this start, so moving `clock.now` alone decides expiry.
  const uint64_t t0 = clock.now;
  // Renew works only on a lease that is held; with none yet it answers absent.
  EXPECT_EQ(renew("A", 1000), kStoreAbsent);
  EXPECT_EQ(acquire("A", 1000), 0u);
  EXPECT_EQ(acquire("B", 1000), kStoreLeaseHeld);
  EXPECT_EQ(acquire("A", 1000), 0u) << "the holder may take it again";
  // At 999 ms the 1000 ms term from t0 still holds, so B is refused and A may renew.
  clock.now = t0 + 999;
  EXPECT_EQ(acquire("B", 1000), kStoreLeaseHeld);
  EXPECT_EQ(renew("A", 1000), 0u);
  clock.now = t0 + 1500;  // past the first term: only the renewal holds B off
  // A's first term has ended, but the renewal made at t0+999 runs to t0+1999. B may neither take,
  // renew nor release it.
  EXPECT_EQ(acquire("B", 1000), kStoreLeaseHeld);
  EXPECT_EQ(renew("B", 1000), kStoreLeaseHeld);
  EXPECT_EQ(release("B"), kStoreLeaseHeld);
  clock.now = t0 + 1998;  // A's renewed term ends at t0 + 1999
  // A renewal of 0 ms is accepted, but the lease ends at once. The next call finds no lease and
  // tells A to acquire.
  EXPECT_EQ(renew("A", 0), 0u) << "a lease of no time runs out at once";
  EXPECT_EQ(renew("A", 10), kStoreAbsent) << "a lease that ran out must be acquired again";
  // With A's lease gone, B takes it, and A is now the one refused.
  EXPECT_EQ(acquire("B", 1000), 0u);
  EXPECT_EQ(renew("A", 1000), kStoreLeaseHeld);
  EXPECT_EQ(release("A"), kStoreLeaseHeld);
  EXPECT_EQ(release("B"), 0u);
  EXPECT_EQ(release("B"), 0u) << "releasing a free lease is no failure";
  EXPECT_EQ(renew("B", 1000), kStoreAbsent);
  EXPECT_EQ(acquire("C", 1000), 0u);
  // An empty owner, or one longer than kMaxLeaseOwnerBytes, is refused.
  EXPECT_EQ(acquire("", 1000), kStoreBadArgument);
  EXPECT_EQ(acquire(std::string(kMaxLeaseOwnerBytes + 1, 'o').c_str(), 1), kStoreBadArgument);
  // Leases of other keys are apart.
  EXPECT_EQ(Answer([&](CallContext& c) { return store->Acquire(c, "a/6/s/2/lease", "B", 10); }),
            0u);
}

TEST_P(StoreContract, HostileKeysAreRefused) {
  // Each string breaks some rule of key shape: empty or stray slashes, dot segments, a leading
  // dot, uppercase, spaces, backslash, control or zero bytes, bytes outside the plain set, a
  // colon, or one byte over kMaxStoreKeyBytes.
  const std::string hostile[] = {"",           "/a",    "a/",
                                 "a//b",       "..",    "../a",
                                 "a/../b",     "a/./b", "a/.tmp",
                                 ".a",         "A/b",   "a b",
                                 "a\\b",       "a/b\n", std::string("a\0b", 3),
                                 "a/\xc3\xa9", "a:b",   std::string(kMaxStoreKeyBytes + 1, 'a')};
  const std::string good = "a/1/ok";
  Put(good, "ok");
  // The trace prints the key with escapes, so a failure shows which hostile key it was.
  for (const std::string& key : hostile) {
    SCOPED_TRACE(::testing::PrintToString(key));
    uint64_t size = 0, version = 0;
    std::string bytes;
    MemoryByteSink sink;
    std::vector<std::string> listed;
    // The operations that take a key. Both ends of a staging publish are tried, so a hostile key
    // is refused as source and as target.
    const std::function<uint32_t(CallContext&)> ops[] = {
        [&](CallContext& c) { return store->Put(c, key, Bytes("x")); },
        [&](CallContext& c) { return store->Read(c, key, 0, 0, sink); },
        [&](CallContext& c) { return store->Stat(c, key, size); },
        [&](CallContext& c) { return store->Delete(c, key); },
        [&](CallContext& c) { return store->StagingSize(c, key, size); },
        [&](CallContext& c) { return store->StagingWrite(c, key, 0, Bytes("x")); },
        [&](CallContext& c) { return store->StagingPublish(c, key, good); },
        [&](CallContext& c) { return store->StagingPublish(c, "a/1/staging/1", key); },
        [&](CallContext& c) { return store->StagingDelete(c, key); },
        [&](CallContext& c) { return store->GetRecord(c, key, bytes, version); },
        [&](CallContext& c) { return store->PutRecord(c, key, "x", 0, version); },
        [&](CallContext& c) { return store->Acquire(c, key, "o", 1); },
        [&](CallContext& c) { return store->Renew(c, key, "o", 1); },
        [&](CallContext& c) { return store->Release(c, key, "o"); },
    };
    // Every operation must answer kStoreBadArgument, never absent, so a bad key fails before the
    // store looks anything up.
    for (size_t i = 0; i < std::size(ops); ++i)
      EXPECT_EQ(Answer(ops[i]), kStoreBadArgument) << "operation " << i;
    // "" and "a/" begin keys (they list); every other one is refused as a prefix too.
    if (!key.empty() && key != "a/") {
      EXPECT_EQ(Answer([&](CallContext& c) { return store->List(c, key, "", 10, listed); }),
                kStoreBadArgument);
    }
  }
  // None of the refused calls may have touched the good object.
  EXPECT_EQ(ReadAll(good), "ok");
}

// One backend for now; the name generator gives test names ending in "Folder".
INSTANTIATE_TEST_SUITE_P(Backends, StoreContract,
                         ::testing::Values(Backend{"Folder", OpenFolderStore}),
                         [](const auto& info) { return std::string(info.param.name); });

// The folder backend's own promises: what the disk does to a write never shows as a torn or
// half-published object or record.
class StoreFolderTest : public ::testing::Test {
 protected:
  // `root` is the path the store opens over; Temporaries() and the reopening tests walk it.
  void SetUp() override {
    root = dir / "store";
    CallContext ctx;
    ASSERT_EQ(store.Open(ctx, root), 0u);
  }
  // Clears faults even when a test stops half-way through a loop, so none stay armed for the next
  // test.
  void TearDown() override { faults::Reset(); }

  // The temporary files of replacements anywhere below the store.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> found;
    // Walks every file and folder below the store, keeping those whose names mark them as
    // temporaries of a replacement.
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (platform::IsReplacementTemporaryName(e.path().filename().string()))
        found.push_back(e.path().string());
    return found;
  }
  // Fetches a record and its version, failing the test if the record cannot be read.
  std::string Record(std::string_view key, uint64_t& version) {
    CallContext ctx;
    std::string bytes;
    EXPECT_EQ(store.GetRecord(ctx, key, bytes, version), 0u);
    return bytes;
  }

  test::TempDir dir;
  std::string root;
  ManualClock clock;
  // Declared after `clock`, so the clock exists when the store is built with it.
  StoreFolder store{clock};
};

TEST_F(StoreFolderTest, DiskFailuresPublishNothing) {
  uint64_t version = 0;
  CallContext setup;
  // The record stands at version 1 holding "old", and the staging holds 6 bytes, before any fault
  // is armed.
  ASSERT_EQ(store.PutRecord(setup, "a/1/sets", "old", 0, version), 0u);
  ASSERT_EQ(store.StagingWrite(setup, "a/1/staging/1", 0, Bytes("staged")), 0u);
  struct Fault {
    faults::Op op;
    int err;
  };
  // The first write of the data, the flush of the data, the rename into place.
  for (const Fault f : {Fault{faults::Op::Write, ENOSPC}, Fault{faults::Op::Write, EIO},
                        Fault{faults::Op::Sync, EIO}, Fault{faults::Op::Sync, ENOSPC},
                        Fault{faults::Op::Rename, EIO}}) {
    // Names the fault in the trace by its enum value and errno number.
    SCOPED_TRACE(std::to_string(static_cast<int>(f.op)) + " " + std::to_string(f.err));
    // The error text the failed call must leave in its context: the platform error number for this
    // errno, written in decimal.
    const std::string failed = std::to_string(platform::WinErrorFromErrno(f.err));
    CallContext ctx;
    // Armed anew before each operation under test, and cleared with Reset before the checks that
    // must run without faults.
    faults::Arm(f.op, 1, f.err);
    EXPECT_EQ(store.Put(ctx, "a/1/object", Bytes(Pattern(5000, 2))), code::kWriteFailed);
    // Text slot 1 of the context carries the underlying error, so a caller sees why the write
    // failed and not just that it did.
    EXPECT_EQ(std::u16string(ctx.text(1)), std::u16string(failed.begin(), failed.end()));
    uint64_t size = 0;
    // A failed Put leaves no object, not even a partial one.
    EXPECT_EQ(store.Stat(ctx, "a/1/object", size), kStoreAbsent);

    faults::Arm(f.op, 1, f.err);
    EXPECT_EQ(store.PutRecord(ctx, "a/1/sets", "new", 1, version), code::kWriteFailed);
    // A failed change leaves the old bytes and version 1, so the same expected version still works
    // later.
    EXPECT_EQ(Record("a/1/sets", version), "old");
    EXPECT_EQ(version, 1u);

    if (f.op != faults::Op::Write) {  // publishing a staging writes nothing
      faults::Arm(f.op, 1, f.err);
      EXPECT_EQ(store.StagingPublish(ctx, "a/1/staging/1", "a/1/published"), code::kWriteFailed);
      EXPECT_EQ(store.Stat(ctx, "a/1/published", size), kStoreAbsent);
      EXPECT_EQ(store.StagingSize(ctx, "a/1/staging/1", size), 0u);
    }
    // Reset before walking for temporaries, so the walk itself hits no armed fault.
    faults::Reset();
    // Each failure cleaned up its temporary file before answering.
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  }
  // A staging write that fails leaves what was staged before it, to resume from.
  faults::Arm(faults::Op::Sync, 1, EIO);
  CallContext ctx;
  // Appending at 6 while the flush fails: the call fails, but the 6 bytes staged earlier stay.
  EXPECT_EQ(store.StagingWrite(ctx, "a/1/staging/1", 6, Bytes(" more")), code::kWriteFailed);
  faults::Reset();
  uint64_t staged = 0;
  ASSERT_EQ(store.StagingSize(ctx, "a/1/staging/1", staged), 0u);
  // Offset 6 is accepted again, which shows the staging still ends at 6 after the failed write.
  EXPECT_EQ(store.StagingWrite(ctx, "a/1/staging/1", 6, Bytes(" more")), 0u);
  // The failed Puts left the key free, so a whole object can be published there now.
  ASSERT_EQ(store.Put(ctx, "a/1/object", Bytes("whole")), 0u);
  ASSERT_EQ(store.StagingPublish(ctx, "a/1/staging/1", "a/1/published"), 0u);
  MemoryByteSink sink;
  // 6 staged bytes plus 5 appended make the 11 read here.
  ASSERT_EQ(store.Read(ctx, "a/1/published", 0, 11, sink), 0u);
  EXPECT_EQ(std::string(sink.bytes.begin(), sink.bytes.end()), "staged more");
}

TEST_F(StoreFolderTest, KilledWritersLeaveNothingVisibleAndTheStoreReopensClean) {
  uint64_t version = 0;
  CallContext setup;
  // Setup is as in the fault test: the record at version 1 and a 6-byte staging. Every killed
  // writer must leave exactly this.
  ASSERT_EQ(store.PutRecord(setup, "a/2/account", "before", 0, version), 0u);
  ASSERT_EQ(store.StagingWrite(setup, "a/2/staging/1", 0, Bytes("upload")), 0u);
  struct Kill {
    faults::Op op;
    uint32_t n;
    bool leavesTemporary;  // the kill comes after the temporary file was made
  };
  // Kills at the first open, the first and second data writes, the flush and the rename. Only the
  // open kill comes before any temporary exists.
  for (const Kill k : {Kill{faults::Op::Open, 1, false}, Kill{faults::Op::Write, 1, true},
                       Kill{faults::Op::Write, 2, true}, Kill{faults::Op::Sync, 1, true},
                       Kill{faults::Op::Rename, 1, true}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(k.op)) + " #" + std::to_string(k.n));
    // Each writer in a child process that dies (SIGKILL) at the k-th call of the operation.
    const std::function<void()> writers[] = {
        [&] {
          CallContext c;
          (void)store.Put(c, "a/2/object", Bytes(Pattern(3 << 20, 3)));
        },
        [&] {
          CallContext c;
          uint64_t v = 0;
          (void)store.PutRecord(c, "a/2/account", "after", 1, v);
        },
        [&] {
          CallContext c;
          (void)store.StagingPublish(c, "a/2/staging/1", "a/2/published");
        },
    };
    for (size_t w = 0; w < std::size(writers); ++w) {
      // Publishing a staging writes nothing; a record is written in one piece.
      if (k.op == faults::Op::Write && (w == 2 || (w == 1 && k.n > 1))) continue;
      // Each writer runs in a forked child, so only the child dies and the parent keeps its store
      // to inspect.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Armed only in the child, so the parent's later calls run without the kill.
        faults::ArmKill(k.op, k.n);
        writers[w]();
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // The kill must really have fired: a child that finished, or failed some other way, fails
      // here.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer " << w;
      // Temporaries are checked only for the object and record writers; the staging publish is not
      // counted.
      if (w < 2) {
        EXPECT_EQ(!Temporaries().empty(), k.leavesTemporary) << "writer " << w;
      }

      CallContext ctx;
      uint64_t size = 0;
      // Whatever point the kill reached, no object, published staging or changed record is
      // visible, and the staging still has its 6 bytes.
      EXPECT_EQ(store.Stat(ctx, "a/2/object", size), kStoreAbsent);
      EXPECT_EQ(store.Stat(ctx, "a/2/published", size), kStoreAbsent);
      EXPECT_EQ(Record("a/2/account", version), "before");
      EXPECT_EQ(store.StagingSize(ctx, "a/2/staging/1", size), 0u);
      EXPECT_EQ(size, 6u);
    }
    // Opening a store over the same root must clear what killed writers left, so the walk
    // afterwards finds no temporaries.
    StoreFolder reopened(clock);
    CallContext ctx;
    ASSERT_EQ(reopened.Open(ctx, root), 0u);
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  }
  CallContext ctx;
  // After all the kills, each write still succeeds; the record change still expects version 1.
  EXPECT_EQ(store.Put(ctx, "a/2/object", Bytes("now")), 0u);
  EXPECT_EQ(store.PutRecord(ctx, "a/2/account", "after", 1, version), 0u);
  EXPECT_EQ(store.StagingPublish(ctx, "a/2/staging/1", "a/2/published"), 0u);
}

// Compare-and-swap holds between processes as between threads: no increment is lost.
TEST_F(StoreFolderTest, ProcessesShareRecordsWithoutLostChanges) {
  constexpr int kProcesses = 3;
  constexpr int kIncrements = 20;
  uint64_t version = 0;
  CallContext ctx;
  // Created before the fork, so every child finds version 1 holding "0".
  ASSERT_EQ(store.PutRecord(ctx, "a/3/sets", "0", 0, version), 0u);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each child opens its own store over the same root, so the processes share only what is on
      // disk.
      StoreFolder own;
      CallContext c;
      if (own.Open(c, root) != 0) ::_exit(2);
      // `i` counts only accepted changes. A mismatch means another process got in first, and the
      // loop reads again and retries.
      for (int i = 0; i < kIncrements;) {
        std::string bytes;
        uint64_t v = 0, next = 0;
        if (own.GetRecord(c, "a/3/sets", bytes, v) != 0) ::_exit(3);
        // Stores the number read plus one, expecting the version read. The change is accepted only
        // if nobody changed the record in between.
        const uint32_t code =
            own.PutRecord(c, "a/3/sets", std::to_string(std::stoi(bytes) + 1), v, next);
        if (code == 0)
          ++i;
        else if (code != kStoreVersionMismatch) {
          // Distinct exit codes tell the parent why a child stopped: 2 open, 3 read, 4 a change
          // failed for a reason other than a mismatch.
          std::fprintf(stderr, "a child's change failed: 0x%08x\n", code);
          ::_exit(4);
        }
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // With no lost change, 3 × 20 = 60 increments give "60" and version 61.
  EXPECT_EQ(Record("a/3/sets", version), std::to_string(kProcesses * kIncrements));
  EXPECT_EQ(version, uint64_t{kProcesses * kIncrements} + 1);
}

TEST_F(StoreFolderTest, FilesAndFoldersAreTheServersOwn) {
  CallContext ctx;
  uint64_t version = 0;
  ASSERT_EQ(store.Put(ctx, "a/4/s/1/b/0000000000000001/catalog", Bytes("c")), 0u);
  ASSERT_EQ(store.PutRecord(ctx, "a/4/s/1/state", "s", 0, version), 0u);
  ASSERT_EQ(store.StagingWrite(ctx, "a/4/staging/2", 0, Bytes("u")), 0u);
  ASSERT_EQ(store.Acquire(ctx, "a/4/s/1/lease", "owner", 10), 0u);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Group and other permission bits must be clear on every file and folder below the store.
    const auto others = fs::perms::group_all | fs::perms::others_all;
    EXPECT_EQ(e.status().permissions() & others, fs::perms::none) << e.path();
    if (e.is_regular_file()) {
      ++files;
      // Regular files must not be executable by their owner either.
      EXPECT_EQ(e.status().permissions() & fs::perms::owner_exec, fs::perms::none) << e.path();
    }
  }
  // Four things were stored (object, record, staging and lease), and each must show up as exactly
  // one regular file.
  EXPECT_EQ(files, 4u);
}

}  // namespace
}  // namespace bueng
