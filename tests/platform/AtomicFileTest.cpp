#include "platform/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Faults.h"
#include "platform/PlatformFs.h"
#include "platform/WinError.h"
#include "support/MappedDrive.h"
#include "support/TempDir.h"

namespace bueng::platform {
namespace {

namespace fs = std::filesystem;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  // The names in the folder, sorted: a temporary file left behind shows up here.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  faults::ScopedReset resetFaults_;
};

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

// The temporary file is 0600 while it receives its contents, whatever the replaced file's mode;
// it takes its final mode (and, below a folder, the replaced file's owner) only at Commit.
TEST_F(AtomicFileTest, TemporaryIsPrivateUntilCommit) {
  const mode_t mask = ::umask(022);
  dir_.write("old-wide.ini", "old");
  ::chmod((dir_ / "old-wide.ini").c_str(), 0664);
  dir_.write("old-list.lst", "old");
  ::chmod((dir_ / "old-list.lst").c_str(), 0644);
  dir_.write("old-secret.ini", "old");
  ::chmod((dir_ / "old-secret.ini").c_str(), 0644);
  struct Case {
    const char* name;
    ReplaceMode mode;
    unsigned expected;
  } cases[] = {{"plain.ini", ReplaceMode::kKeepMode, 0644},
               {"old-wide.ini", ReplaceMode::kKeepMode, 0664},  // wider than the umask allows
               {"names.lst", ReplaceMode::kKeepModeElseOwnerOnly, 0600},
               {"old-list.lst", ReplaceMode::kKeepModeElseOwnerOnly, 0644},
               {"secret.ini", ReplaceMode::kOwnerOnly, 0600},
               {"old-secret.ini", ReplaceMode::kOwnerOnly, 0600}};
  for (const Case& c : cases) {
    Replacement r;
    ASSERT_EQ(r.Begin(dir_ / c.name, c.mode), 0u) << c.name;
    // The temporary file: hidden, beside the target, 12 hex digits, private.
    const std::string temp = fs::path(r.temporaryPath()).filename().string();
    EXPECT_EQ(fs::path(r.temporaryPath()).parent_path(), fs::path(dir_.path()));
    EXPECT_EQ(temp.rfind(std::string(".") + c.name + ".", 0), 0u) << temp;
    EXPECT_EQ(temp.size(), std::string(c.name).size() + 2 + 12 + 5) << temp;
    EXPECT_EQ(temp.substr(temp.size() - 5), ".tmp~");
    size_t written = 0;
    ASSERT_EQ(r.file().Write("x=1", 3, written), 0u);
    EXPECT_EQ(ModeOf(r.temporaryPath()), 0600u) << c.name;
    ASSERT_EQ(r.Commit(), 0u);
    EXPECT_EQ(dir_.read(c.name), "x=1");
    EXPECT_EQ(ModeOf(dir_ / c.name), c.expected) << c.name;
  }
  ::umask(mask);

  // Below a folder: a replaced file's mode and owner come at the end too, and a mode the caller
  // narrows after GiveFinalMode stays.
  dir_.write("restored/f", "old");
  ::chmod((dir_ / "restored/f").c_str(), 0644);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir_ / "restored/f").c_str(), 12345, 12345), 0);
  }
  for (const bool narrowed : {false, true}) {
    Replacement r;
    TargetState state;
    bool folderFailed = false;
    ASSERT_EQ(r.BeginBelow(dir_.path(), "restored/f", Resolve::kBeneath, state, folderFailed), 0u);
    EXPECT_TRUE(state.regular);
    EXPECT_EQ(ModeOf(r.temporaryPath()), 0600u);
    EXPECT_EQ(OwnerOf(r.temporaryPath()), ::geteuid());
    if (narrowed) {
      ASSERT_EQ(r.GiveFinalMode(), 0u);
      EXPECT_EQ(ModeOf(r.temporaryPath()), 0644u);
      ASSERT_EQ(::fchmod(r.file().descriptor(), 0444), 0);
    }
    ASSERT_EQ(r.Commit(), 0u);
    EXPECT_EQ(ModeOf(dir_ / "restored/f"), narrowed ? 0444u : 0644u);
    if (root) {
      EXPECT_EQ(OwnerOf(dir_ / "restored/f"), 12345u);
    }
    ::chmod((dir_ / "restored/f").c_str(), 0644);
  }
  // A new file below a folder ends 0600.
  Replacement fresh;
  TargetState state;
  bool folderFailed = false;
  ASSERT_EQ(fresh.BeginBelow(dir_.path(), "restored/g", Resolve::kBeneath, state, folderFailed),
            0u);
  ASSERT_EQ(fresh.CommitNew(), 0u);
  EXPECT_EQ(ModeOf(dir_ / "restored/g"), 0600u);
}

// On the way to a file at its own place, a symbolic link in a folder component is followed only
// when it belongs to the effective user or to root, also where one link leads through another.
TEST_F(AtomicFileTest, FollowTrustedFollowsOnlyLinksOfTheUserOrRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  test::TempDir outside;
  outside.mkdir("real");
  dir_.mkdir("home/real");
  dir_.mkdir("home/sub");
  const auto link = [&](const std::string& target, const std::string& at, uid_t owner) {
    ASSERT_EQ(::symlink(target.c_str(), (dir_ / at).c_str()), 0) << at;
    ASSERT_EQ(::lchown((dir_ / at).c_str(), owner, owner), 0) << at;
  };
  link(outside / "real", "home/mine", ::geteuid());
  link("sub/../real", "home/relative", 0);
  link(outside / "real", "home/theirs", 12345);
  link(dir_ / "home/theirs", "home/through", 0);  // root's link to another user's link
  link("missing", "home/dangling", 12345);
  const struct {
    const char* relative;
    uint32_t expected;
    std::string landsAt;
  } cases[] = {
      {"home/mine/f", 0, outside / "real/f"},      {"home/relative/f", 0, dir_ / "home/real/f"},
      {"home/theirs/t", win::kAccessDenied, ""},   {"home/through/u", win::kAccessDenied, ""},
      {"home/dangling/v", win::kAccessDenied, ""}, {"home/real/g", 0, dir_ / "home/real/g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    Replacement r;
    TargetState state;
    bool folderFailed = false;
    ASSERT_EQ(r.BeginBelow(dir_.path(), c.relative, Resolve::kFollowTrusted, state, folderFailed),
              c.expected);
    if (c.expected != 0) {
      EXPECT_TRUE(folderFailed);
      continue;
    }
    size_t written = 0;
    ASSERT_EQ(r.file().Write("new", 3, written), 0u);
    ASSERT_EQ(r.CommitNew(), 0u);
    std::string bytes;
    ASSERT_EQ(ReadWholeFile(c.landsAt, 100, bytes), 0u);
    EXPECT_EQ(bytes, "new");
  }
  // Nothing reached the other user's target; as laid out, their link is followed.
  EXPECT_EQ(Names(), (std::vector<std::string>{"home"}));
  EXPECT_EQ(test::FilesBelow(outside.path()).size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "home/missing"));
  Replacement r;
  TargetState state;
  bool folderFailed = false;
  EXPECT_EQ(r.BeginBelow(dir_.path(), "home/theirs/h", Resolve::kFollow, state, folderFailed), 0u);
}

// Whatever fails before the rename, the old file stays byte for byte and no temporary file is
// left; a failure to flush the folder after the rename is answered with the new file in place.
TEST_F(AtomicFileTest, AFailureLeavesTheOldFileAndNoTemporaryFile) {
  const std::string old = std::string("old\0contents", 12);
  dir_.write("list.icl", old);
  const std::vector<std::string> before = Names();
  struct Case {
    faults::Op op;
    uint32_t n;
    int err;
    uint32_t expected;
  } cases[] = {
      {faults::Op::Open, 1, ENOSPC, win::kDiskFull},
      {faults::Op::Write, 1, ENOSPC, win::kDiskFull},
      {faults::Op::Sync, 1, EIO, win::kIoDevice},
      {faults::Op::Rename, 1, EIO, win::kIoDevice},
      {faults::Op::Rename, 1, EXDEV, win::kNotSameDevice},
  };
  for (const Case& c : cases) {
    faults::Arm(c.op, c.n, c.err);
    EXPECT_EQ(ReplaceFileAtomically(dir_ / "list.icl", "new", ReplaceMode::kKeepMode), c.expected)
        << static_cast<int>(c.op);
    faults::Reset();
    EXPECT_EQ(dir_.read("list.icl"), old);
    EXPECT_EQ(Names(), before);
  }
  faults::Arm(faults::Op::Sync, 2, EIO);  // the folder's flush
  EXPECT_EQ(ReplaceFileAtomically(dir_ / "list.icl", "new", ReplaceMode::kKeepMode),
            win::kIoDevice);
  faults::Reset();
  EXPECT_EQ(dir_.read("list.icl"), "new");
  EXPECT_EQ(Names(), before);

  // Abandoned or dropped without a commit: the temporary file goes, the target stays.
  {
    Replacement r;
    ASSERT_EQ(r.Begin(dir_ / "list.icl", ReplaceMode::kKeepMode), 0u);
    EXPECT_TRUE(fs::exists(r.temporaryPath()));
  }
  EXPECT_EQ(Names(), before);
  EXPECT_EQ(dir_.read("list.icl"), "new");
}

TEST_F(AtomicFileTest, ReadOnlyFoldersAndLinksAreNeverWrittenThrough) {
  // The user's read-only file is refused (root could write it): the mode bits decide.
  dir_.write("ro.ini", "keep");
  ::chmod((dir_ / "ro.ini").c_str(), 0444);
  EXPECT_EQ(ReplaceFileAtomically(dir_ / "ro.ini", "new", ReplaceMode::kKeepMode),
            win::kAccessDenied);
  EXPECT_EQ(ReplaceFileAtomically(dir_ / "ro.ini", "new", ReplaceMode::kOwnerOnly),
            win::kAccessDenied);
  EXPECT_EQ(dir_.read("ro.ini"), "keep");
  // A link to it stands for it.
  fs::create_symlink(dir_ / "ro.ini", dir_ / "ro-link.ini");
  EXPECT_EQ(ReplaceFileAtomically(dir_ / "ro-link.ini", "new", ReplaceMode::kKeepMode),
            win::kAccessDenied);
  EXPECT_TRUE(fs::is_symlink(dir_ / "ro-link.ini"));
  // A folder at the name.
  dir_.mkdir("folder");
  EXPECT_EQ(ReplaceFileAtomically(dir_ / "folder", "new", ReplaceMode::kKeepMode),
            win::kAccessDenied);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));

  // A symbolic link at the target's name is replaced, the file it points to left alone.
  dir_.write("elsewhere.txt", "not yours");
  fs::create_symlink(dir_ / "elsewhere.txt", dir_ / "link.ini");
  ASSERT_EQ(ReplaceFileAtomically(dir_ / "link.ini", "mine", ReplaceMode::kKeepMode), 0u);
  EXPECT_FALSE(fs::is_symlink(dir_ / "link.ini"));
  EXPECT_EQ(dir_.read("link.ini"), "mine");
  EXPECT_EQ(dir_.read("elsewhere.txt"), "not yours");

  // A link planted at a temporary name is never opened or followed: the exclusive creation
  // passes it over, also when it dangles (O_CREAT alone would create its target).
  fs::create_symlink(dir_ / "victim", dir_ / ".x.planted.tmp~");
  File f;
  EXPECT_EQ(f.CreateExclusiveHost(dir_ / ".x.planted.tmp~", 0600), win::kFileExists);
  EXPECT_FALSE(fs::exists(dir_ / "victim"));
  fs::create_symlink(dir_ / "elsewhere.txt", dir_ / ".y.planted.tmp~");
  EXPECT_EQ(f.CreateExclusiveHost(dir_ / ".y.planted.tmp~", 0600), win::kFileExists);
  EXPECT_EQ(dir_.read("elsewhere.txt"), "not yours");
}

TEST_F(AtomicFileTest, CommitNewNeverReplaces) {
  dir_.write("taken.bin", "first");
  Replacement r;
  ASSERT_EQ(r.Begin(dir_ / "taken.bin", ReplaceMode::kKeepMode), 0u);
  size_t written = 0;
  ASSERT_EQ(r.file().Write("second", 6, written), 0u);
  EXPECT_EQ(r.CommitNew(), win::kFileExists);
  EXPECT_EQ(dir_.read("taken.bin"), "first");
  EXPECT_EQ(Names(), std::vector<std::string>{"taken.bin"});

  ASSERT_EQ(r.Begin(dir_ / "free.bin", ReplaceMode::kKeepMode), 0u);
  ASSERT_EQ(r.file().Write("third", 5, written), 0u);
  ASSERT_EQ(r.CommitNew(), 0u);
  EXPECT_EQ(dir_.read("free.bin"), "third");
  EXPECT_EQ(Names(), (std::vector<std::string>{"free.bin", "taken.bin"}));
}

// Read, change, replace under the folder's lock: two threads with locks of their own, each adding
// to a counter file, lose nothing. The lock is the object's, so threads exclude each other.
TEST_F(AtomicFileTest, FolderLockSerialisesReadChangeReplace) {
  const std::string counter = dir_ / "counter";
  ASSERT_EQ(ReplaceFileAtomically(counter, "0", ReplaceMode::kKeepMode), 0u);
  constexpr int kRounds = 50;
  auto add = [&] {
    for (int i = 0; i < kRounds; ++i) {
      FolderLock lock;
      ASSERT_EQ(lock.Acquire(counter), 0u);
      std::string text;
      ASSERT_EQ(ReadWholeFile(counter, 64, text), 0u);
      const std::string next = std::to_string(std::stoi(text) + 1);
      ASSERT_EQ(ReplaceFileAtomically(counter, next, ReplaceMode::kKeepMode), 0u);
    }
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(dir_.read("counter"), std::to_string(2 * kRounds));

  FolderLock missing;
  EXPECT_EQ(missing.Acquire(dir_ / "no/such/file"), win::kPathNotFound);
  EXPECT_FALSE(missing.held());
}

// A replacing move: one rename on one file system; across file systems a copy beside the target
// (with the source's mode, times and stored attributes), renamed over it, then the source goes.
TEST_F(AtomicFileTest, ReplacingMoveWithinAndAcrossFileSystems) {
  test::MappedDrive here(u'P');
  here.dir().write("a.log", "new log");
  here.dir().write("b.log", "old log");
  faults::Arm(faults::Op::Rename, 1, EIO);
  EXPECT_EQ(ReplaceFile(here("a.log"), here("b.log")), win::kIoDevice);
  faults::Reset();
  EXPECT_EQ(here.dir().read("b.log"), "old log");
  ::chmod(here.host("b.log").c_str(), 0444);
  EXPECT_EQ(ReplaceFile(here("a.log"), here("b.log")), win::kAccessDenied);
  ::chmod(here.host("b.log").c_str(), 0644);
  {
    File holder;
    ASSERT_EQ(holder.Open(here("b.log"), kGenericRead, kShareRead, kOpenExisting), 0u);
    EXPECT_EQ(ReplaceFile(here("a.log"), here("b.log")), win::kSharingViolation);
  }
  ASSERT_EQ(ReplaceFile(here("a.log"), here("b.log")), 0u);
  EXPECT_EQ(here.dir().read("b.log"), "new log");
  EXPECT_FALSE(fs::exists(here.host("a.log")));

  // Another file system: a folder in /dev/shm when that is one.
  std::string other = "/dev/shm/bueng-move-XXXXXX";
  if (!::mkdtemp(other.data())) GTEST_SKIP() << "no /dev/shm";
  struct stat a {
  }, b{};
  ::stat(other.c_str(), &a);
  ::stat(here.dir().path().c_str(), &b);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is no other file system here";
  }
  ASSERT_EQ(SetDriveRoot(u"Q", other.c_str()), 0u);
  here.dir().write("c.log", "moved across");
  ::chmod(here.host("c.log").c_str(), 0640);
  const bool xattrs = ::setxattr(here.host("c.log").c_str(), kDosAttribName, "0x22", 4, 0) == 0;
  const uint64_t stamp = FileTimeFromUnix(1000000000, 0);
  ASSERT_EQ(SetFileTimes(here("c.log"), nullptr, &stamp, &stamp), 0u);
  {
    std::FILE* f = std::fopen((other + "/c.log").c_str(), "w");
    std::fputs("old there", f);
    std::fclose(f);
  }
  faults::Arm(faults::Op::Write, 1, ENOSPC);
  EXPECT_EQ(ReplaceFile(here("c.log"), u"Q:\\c.log"), win::kDiskFull);
  faults::Reset();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(other)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"c.log"});
  EXPECT_TRUE(fs::exists(here.host("c.log")));

  ASSERT_EQ(ReplaceFile(here("c.log"), u"Q:\\c.log"), 0u);
  EXPECT_FALSE(fs::exists(here.host("c.log")));
  std::string moved;
  ASSERT_EQ(ReadWholeFile(other + "/c.log", 64, moved), 0u);
  EXPECT_EQ(moved, "moved across");
  EXPECT_EQ(ModeOf(other + "/c.log"), 0640u);
  FileInfo info;
  ASSERT_EQ(GetFileInfo(u"Q:\\c.log", info), 0u);
  EXPECT_EQ(info.lastWriteTime, stamp);
  if (xattrs) {
    EXPECT_EQ(info.attributes & kAttrStoredBits, kAttrHidden | kAttrArchive);
  }
  (void)SetDriveRoot(u"Q", nullptr);
  fs::remove_all(other);
}

}  // namespace
}  // namespace bueng::platform
