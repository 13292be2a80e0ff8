// The server's configuration file and its accounts on a store in a temporary folder: the
// configuration's keys survive a save and load and wrong values are named; account names are
// unique without regard to case and ids are never given twice, also to writers racing; logins
// are counted per account and per address; a rotation keeps only hashes and a sealed copy, never
// the token as it is.
#include "server/SrvAccounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "base/EngineCodes.h"
#include "server/SrvConfig.h"
#include "server/SrvSets.h"
#include "server/StoreFolder.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

class MovableClock final : public StoreClock {
 public:
  uint64_t NowMs() const override { return now.load(); }
  std::atomic<uint64_t> now{1700000000000};
};

TEST(SrvConfigTest, SavesLoadsAndNamesWrongValues) {
  test::TempDir dir;
  CallContext ctx;
  SrvConfig missing;
  EXPECT_EQ(LoadSrvConfig(ctx, dir.path(), missing), code::kNotFound);
  EXPECT_FALSE(SrvConfigExists(dir.path()));

  SrvConfig c;
  c.stateDir = dir.path();
  c.redirector = {"::1", 8443};
  c.session = {"0.0.0.0", 0};
  c.publicHost = "backup.example";
  c.publicPort = 4444;
  c.tls = false;
  c.storageRoot = "/srv/store";
  c.maxConnections = 7;
  c.idleDeadlineMs = 60000;
  c.nodeId = 3;
  c.logFile = "server.log";
  ASSERT_EQ(SaveSrvConfig(ctx, c), 0u);
  EXPECT_TRUE(SrvConfigExists(dir.path()));
  SrvConfig back;
  ASSERT_EQ(LoadSrvConfig(ctx, dir.path(), back), 0u);
  EXPECT_EQ(FormatSrvEndpoint(back.redirector), "[::1]:8443");
  EXPECT_EQ(FormatSrvEndpoint(back.session), "0.0.0.0:0");
  EXPECT_EQ(back.publicHost, "backup.example");
  EXPECT_EQ(back.publicPort, 4444);
  EXPECT_FALSE(back.tls);
  EXPECT_EQ(back.maxConnections, 7u);
  EXPECT_EQ(back.idleDeadlineMs, 60000u);
  EXPECT_EQ(back.loginDeadlineMs, 30000u);
  EXPECT_EQ(back.nodeId, 3u);
  EXPECT_EQ(back.Resolve(back.storageRoot), "/srv/store");
  EXPECT_EQ(back.Resolve(back.logFile), dir.path() + "/server.log");

  struct Case {
    const char* text;
    const char* section;
    const char* key;
  } cases[] = {
      {"[session]\nlisten=localhost\n", "session", "listen"},
      {"[redirector]\nlisten=::1:443\n", "redirector", "listen"},
      {"[server]\nnode=8\n", "server", "node"},
      {"[limits]\nmax_connections=0\n", "limits", "max_connections"},
      {"[limits]\nidle_seconds=ten\n", "limits", "idle_seconds"},
      {"[tls]\nenabled=maybe\n", "tls", "enabled"},
      {"[storage]\nbackend=cluster\n", "storage", "backend"},
      {"[session]\npublic_host=a-name-longer-than-15\n", "session", "public_host"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    dir.write("server.ini", k.text);
    CallContext bad;
    EXPECT_EQ(LoadSrvConfig(bad, dir.path(), back), code::kInvalidArgument);
    EXPECT_EQ(std::u16string(bad.text(1)),
              std::u16string(k.section, k.section + strlen(k.section)));
    EXPECT_EQ(std::u16string(bad.text(2)), std::u16string(k.key, k.key + strlen(k.key)));
  }
}

class SrvAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallContext ctx;
    ASSERT_EQ(store_.Open(ctx, dir_ / "store"), 0u);
    ASSERT_EQ(SrvAccounts::LoadOrCreateSealKey(ctx, dir_ / "seal.key", key_), 0u);
    accounts_ = std::make_unique<SrvAccounts>(store_, key_, clock_);
  }
  // Every byte the store keeps, its records and objects alike.
  std::string StoredBytes() {
    std::string all;
    for (const auto& [name, bytes] : test::FilesBelow(dir_ / "store")) all += bytes;
    return all;
  }
  static bool Holds(const std::string& haystack, const SrvToken& token) {
    return std::search(haystack.begin(), haystack.end(), token.begin(), token.end()) !=
           haystack.end();
  }

  test::TempDir dir_;
  MovableClock clock_;
  StoreFolder store_{clock_};
  SrvSealKey key_{};
  std::unique_ptr<SrvAccounts> accounts_;
};

TEST_F(SrvAccountsTest, NamesAreUniqueAndIdsNeverRepeat) {
  CallContext ctx;
  SrvAccount a;
  SrvToken t;
  ASSERT_EQ(accounts_->Add(ctx, "Office", 100, a, t), 0u);
  EXPECT_EQ(accounts_->Add(ctx, "office", 0, a, t), kStoreExists);
  for (const char* bad : {"", "with space", "slash/name", "a\nb"})
    EXPECT_EQ(accounts_->Add(ctx, bad, 0, a, t), code::kInvalidArgument) << bad;

  // Writers that race for the directory each get an id of their own.
  constexpr int kWriters = 8;
  std::vector<uint32_t> ids(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      CallContext c;
      SrvAccount made;
      SrvToken token;
      EXPECT_EQ(accounts_->Add(c, "racer" + std::to_string(i), 0, made, token), 0u);
      ids[i] = made.machineId;
    });
  for (std::thread& th : threads) th.join();
  std::set<uint32_t> distinct(ids.begin(), ids.end());
  distinct.insert(1);
  EXPECT_EQ(distinct.size(), kWriters + 1u);

  std::vector<SrvAccount> all;
  ASSERT_EQ(accounts_->List(ctx, all), 0u);
  ASSERT_EQ(all.size(), kWriters + 1u);
  EXPECT_EQ(all[0].name, "Office");
  SrvAccount found;
  ASSERT_EQ(accounts_->Find(ctx, "OFFICE", found), 0u);
  EXPECT_EQ(found.machineId, 1u);
  EXPECT_EQ(found.quotaBytes, 100u);
  EXPECT_EQ(accounts_->Find(ctx, "nobody", found), kStoreAbsent);
}

// Five failures refuse an account from anywhere and an address for any account, until 60 s
// after the last failure; a good login clears the count.
TEST_F(SrvAccountsTest, FailedLoginsAreCountedPerAccountAndAddress) {
  CallContext ctx;
  SrvAccount a, b;
  SrvToken ta, tb;
  ASSERT_EQ(accounts_->Add(ctx, "a", 0, a, ta), 0u);
  ASSERT_EQ(accounts_->Add(ctx, "b", 0, b, tb), 0u);
  SrvToken wrong = ta;
  wrong[15] ^= 0x80;
  SrvLoginResult r;

  // Four failures and a good login: the count starts again.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(accounts_->CheckLogin(ctx, a.machineId, wrong, "10.0.0.1", r), kSrvLoginRefused);
  EXPECT_EQ(accounts_->CheckLogin(ctx, a.machineId, ta, "10.0.0.1", r), 0u);

  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(accounts_->CheckLogin(ctx, a.machineId, wrong, "10.0.0.1", r), kSrvLoginRefused);
  struct Case {
    uint32_t machineId;
    const SrvToken* token;
    const char* address;
    uint32_t code;
  } cases[] = {
      {a.machineId, &ta, "10.0.0.9", kSrvLoginRefused},  // the account, from elsewhere
      {b.machineId, &tb, "10.0.0.1", kSrvLoginRefused},  // the address, for another account
      {b.machineId, &tb, "10.0.0.9", 0},                 // neither
  };
  for (const Case& c : cases) {
    CallContext check;
    EXPECT_EQ(accounts_->CheckLogin(check, c.machineId, *c.token, c.address, r), c.code)
        << c.machineId << " " << c.address;
  }
  clock_.now += 60000;
  EXPECT_EQ(accounts_->CheckLogin(ctx, a.machineId, ta, "10.0.0.1", r), 0u);
}

// A rotation: either token logs in until the new one is confirmed; the store and the seal key
// file never hold a token as it is; a sealed copy under another key does not open.
TEST_F(SrvAccountsTest, RotationKeepsHashesAndASealedCopy) {
  CallContext ctx;
  SrvAccount a;
  SrvToken old;
  ASSERT_EQ(accounts_->Add(ctx, "rot", 0, a, old), 0u);
  SrvToken fresh;
  ASSERT_EQ(accounts_->RotateToken(ctx, "rot", fresh), 0u);
  EXPECT_FALSE(Holds(StoredBytes(), old));
  EXPECT_FALSE(Holds(StoredBytes(), fresh));

  SrvLoginResult r;
  ASSERT_EQ(accounts_->CheckLogin(ctx, a.machineId, old, "x", r), 0u);
  EXPECT_FALSE(r.withPendingToken);
  ASSERT_EQ(accounts_->CheckLogin(ctx, a.machineId, fresh, "x", r), 0u);
  EXPECT_TRUE(r.withPendingToken);
  bool pending = false;
  SrvToken unsealed{};
  ASSERT_EQ(accounts_->PendingToken(ctx, a.machineId, pending, unsealed), 0u);
  EXPECT_TRUE(pending);
  EXPECT_EQ(unsealed, fresh);
  SrvAccounts otherKey(store_, SrvSealKey{1, 2, 3}, clock_);
  EXPECT_NE(otherKey.PendingToken(ctx, a.machineId, pending, unsealed), 0u);

  EXPECT_EQ(accounts_->ConfirmToken(ctx, a.machineId, old), kSrvLoginRefused);
  ASSERT_EQ(accounts_->ConfirmToken(ctx, a.machineId, fresh), 0u);
  ASSERT_EQ(accounts_->ConfirmToken(ctx, a.machineId, fresh), 0u);  // a repeat
  ASSERT_EQ(accounts_->PendingToken(ctx, a.machineId, pending, unsealed), 0u);
  EXPECT_FALSE(pending);
  EXPECT_EQ(accounts_->CheckLogin(ctx, a.machineId, old, "y", r), kSrvLoginRefused);
  EXPECT_EQ(accounts_->CheckLogin(ctx, a.machineId, fresh, "y", r), 0u);

  // The seal key file is kept and read back, not made anew.
  SrvSealKey again{};
  ASSERT_EQ(SrvAccounts::LoadOrCreateSealKey(ctx, dir_ / "seal.key", again), 0u);
  EXPECT_EQ(again, key_);
}

TEST(SrvSetsTest, NamesIdsAndEnumeration) {
  test::TempDir dir;
  StoreFolder store;
  CallContext ctx;
  ASSERT_EQ(store.Open(ctx, dir.path()), 0u);
  SrvSets sets(store);
  for (const char16_t* bad :
       {u"", u"*1", u"tab\there", u"0123456789012345678901234567890123456789012345678"})
    EXPECT_FALSE(SrvSets::IsSetName(bad));
  SrvSet s;
  bool created = false, found = true;
  ASSERT_EQ(sets.FindOrCreate(ctx, 9, u"Zeta", s, created), 0u);
  EXPECT_TRUE(created);
  ASSERT_EQ(sets.FindOrCreate(ctx, 9, u"alpha", s, created), 0u);
  EXPECT_EQ(s.id, 2);
  ASSERT_EQ(sets.FindOrCreate(ctx, 9, u"ZETA", s, created), 0u);
  EXPECT_FALSE(created);
  EXPECT_EQ(s.id, 1);
  ASSERT_EQ(sets.Find(ctx, 10, u"Zeta", s, found), 0u);
  EXPECT_FALSE(found);  // sets are the account's own
  ASSERT_EQ(sets.Enumerate(ctx, 9, 0, s, found), 0u);
  EXPECT_FALSE(found);  // no set has a backup yet
}

}  // namespace
}  // namespace bueng
