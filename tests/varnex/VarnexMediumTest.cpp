// varnex on media that cannot take a backup, or that another run holds: a full or read-only
// medium, a medium folder whose parent is missing, a damaged catalog copy, a medium in use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempDir.h"
#include "varnex/VarnexRun.h"

namespace {

namespace fs = std::filesystem;

using varnex::test::Outcome;
using varnex::test::Varnex;

bool Has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

// A source folder S (mapped as drive S), a base folder and a medium folder below one temporary
// folder.
class VarnexMedium : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("VARNEX_BIN"), nullptr);
    tmp_.write("src/a.txt", "alpha");
    global_ = "--quiet --base " + Quoted(tmp_ / "base") + " --drive " +
              Quoted("S=" + (tmp_ / "src")) + " ";
  }
  Outcome Backup(const std::string& medium, const std::string& prefix = "") {
    return Varnex(global_ + "backup --to " + Quoted(medium) + " " + Quoted(tmp_ / "src"), true,
                  prefix);
  }
  Outcome Snapshots(const std::string& medium) {
    return Varnex(global_ + "snapshots --from " + Quoted(medium), true);
  }

  bueng::test::TempDir tmp_;
  std::string global_;
};

// A medium that fills up during a backup: the run fails with the disk's own reason, names the
// medium, never says "backed up", and the medium keeps its previous revision.
TEST_F(VarnexMedium, AFullMediumFailsWithItsReason) {
  const std::string medium = tmp_ / "medium";
  tmp_.mkdir("medium");
  if (::mount("tmpfs", medium.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{medium};
  ASSERT_EQ(Backup(medium).status, 0);
  tmp_.write("src/big.bin", std::string(256 * 1024, 'x'));
  const Outcome full = Backup(medium);
  EXPECT_EQ(full.status, 1) << full.out;
  EXPECT_TRUE(Has(full.out, "There is not enough space on the disk")) << full.out;
  EXPECT_TRUE(Has(full.out, medium)) << full.out;
  EXPECT_FALSE(Has(full.out, "backed up")) << full.out;
  const Outcome revisions = Snapshots(medium);
  EXPECT_TRUE(Has(revisions.out, "1 revision\n")) << revisions.out;
}

// A medium its user can no longer write (the medium folder is someone else's): the run fails
// before it copies anything, with the reason, and never says "backed up".
TEST_F(VarnexMedium, AReadOnlyMediumFailsWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run varnex as another user";
  const std::string nobody =
      "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" + Quoted(tmp_ / "home") +
      " XDG_CONFIG_HOME=" + Quoted(tmp_ / "home/.config");
  const std::string medium = tmp_ / "medium";
  for (const char* folder : {"", "/base", "/home", "/medium"}) {
    if (*folder) tmp_.mkdir(folder + 1);
    ASSERT_EQ(::chmod((tmp_.path() + folder).c_str(), *folder ? 0777 : 0755), 0);
  }
  ASSERT_EQ(::chmod((tmp_ / "src").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_ / "src/a.txt").c_str(), 0644), 0);
  const Outcome first = Backup(medium, nobody);
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_EQ(::chmod(medium.c_str(), 0755), 0);
  tmp_.write("src/a.txt", "alpha, changed");
  const Outcome refused = Backup(medium, nobody);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_TRUE(Has(refused.out, "Access was denied")) << refused.out;
  EXPECT_TRUE(Has(refused.out, medium)) << refused.out;
  EXPECT_FALSE(Has(refused.out, "backed up")) << refused.out;
  EXPECT_EQ(tmp_.read("medium/Drive_S/a.txt"), "alpha");
}

// The sources are checked before the medium is touched, and only the medium folder itself is
// made: a folder whose parent is missing (an unmounted disk) is refused.
TEST_F(VarnexMedium, NothingIsMadeForAMissingSourceOrAMissingParent) {
  const std::string chain = tmp_ / "unmounted/usb/medium";
  const Outcome noSource = Varnex(
      global_ + "backup --to " + Quoted(chain) + " " + Quoted(tmp_ / "src/missing.txt"), true);
  EXPECT_EQ(noSource.status, 1);
  EXPECT_TRUE(Has(noSource.out, "does not exist")) << noSource.out;
  const Outcome noParent = Backup(chain);
  EXPECT_EQ(noParent.status, 1);
  EXPECT_TRUE(Has(noParent.out, "parent folder")) << noParent.out;
  EXPECT_FALSE(fs::exists(tmp_ / "unmounted"));
  EXPECT_EQ(Backup(tmp_ / "medium").status, 0);
  EXPECT_EQ(tmp_.read("medium/Drive_S/a.txt"), "alpha");
}

// check looks at the medium's catalog copy as well as the copies: a damaged, shortened, missing
// or replaced one is named, and the check fails.
TEST_F(VarnexMedium, CheckNamesABadCatalogCopyOnTheMedium) {
  const std::string medium = tmp_ / "medium";
  ASSERT_EQ(Backup(medium).status, 0);
  const std::string check = global_ + "check --from " + Quoted(medium);
  ASSERT_EQ(Varnex(check).status, 0);
  const std::string copy = medium + "/backup.vdb";
  const std::string good = tmp_.read("medium/backup.vdb");
  const struct {
    const char* what;
    std::string bytes;  // empty: no file; "->": a link to the good copy elsewhere
    const char* said;
  } cases[] = {
      {"a flipped byte",
       good.substr(0, good.size() / 2) + char(good[good.size() / 2] ^ 0x20) +
           good.substr(good.size() / 2 + 1),
       "damaged"},
      {"cut short", good.substr(0, good.size() - 100), "damaged"},
      {"missing", "", "missing"},
      {"a link", "->", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(copy);
    if (c.bytes == "->") {
      tmp_.write("elsewhere.vdb", good);
      fs::create_symlink(tmp_ / "elsewhere.vdb", copy);
    } else if (!c.bytes.empty()) {
      tmp_.write("medium/backup.vdb", c.bytes);
    }
    const Outcome run = Varnex(check, true);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(Has(run.out, "catalog copy " + copy + " is " + c.said)) << run.out;
  }
  fs::remove(copy);
  tmp_.write("medium/backup.vdb", good);
  EXPECT_EQ(Varnex(check).status, 0);
}

// A medium that another run holds is refused at once with a clear message, for a backup, a
// forget and a fetch; once it is free the backup runs.
TEST_F(VarnexMedium, AMediumInUseIsRefusedWithoutWaiting) {
  const std::string medium = tmp_ / "medium";
  ASSERT_EQ(Backup(medium).status, 0);
  tmp_.write("src/a.txt", "alpha, changed");
  const int held = ::open((medium + "/backup.lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // The backup runs from another base folder, as a second user of the medium would.
  const std::string other =
      "--quiet --base " + Quoted(tmp_ / "other-base") + " --drive " + Quoted("S=" + (tmp_ / "src"));
  for (const std::string& args :
       {other + " backup --to " + Quoted(medium) + " " + Quoted(tmp_ / "src"),
        global_ + "forget --from " + Quoted(medium) + " " + Quoted(tmp_ / "src/a.txt"),
        global_ + "fetch --from " + Quoted(medium)}) {
    SCOPED_TRACE(args);
    const Outcome run = Varnex(args, true);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(Has(run.out, "in use by another backup")) << run.out;
  }
  EXPECT_EQ(tmp_.read("medium/Drive_S/a.txt"), "alpha");
  ::close(held);
  EXPECT_EQ(Backup(medium).status, 0);
  EXPECT_EQ(tmp_.read("medium/Drive_S/a.txt"), "alpha, changed");
}

}  // namespace
