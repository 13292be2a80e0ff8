// Local restores of a set whose catalog keeps Linux metadata: every kind of entry given back field
// by field as root and as an unprivileged user, links that point out of the destination made as
// links without touching anything there, and the same catalog restored with the setting off
// exactly as a catalog without the metadata is.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "base/CallContext.h"
#include "base/Progress.h"
#include "catalog/EntrySelection.h"
#include "media/BuiltInMedia.h"
#include "platform/PosixApply.h"
#include "session/LocalBackup.h"
#include "session/LocalRestore.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"
#include "support/FailedFiles.h"
#include "support/MappedDrive.h"
#include "support/PosixCatalog.h"
#include "support/SetCatalogs.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;
using platform::PosixKind;
using platform::PosixMetadata;

constexpr uint32_t kNobody = 65534;

// What a restored object is on disk, in the fields the metadata keeps.
struct Seen {
  char kind = '?';  // f file, d folder, l link, p FIFO, - missing
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtime = 0;
  long mtimeNs = 0;
  std::string linkTarget;
  std::string comment;  // user.comment
  uint64_t inode = 0;
};

// Whether the file system of the folder keeps user extended attributes.
bool UserAttributesKept(const std::string& folder) {
  return ::setxattr(folder.c_str(), "user.probe", "1", 1, 0) == 0 || errno != ENOTSUP;
}

Seen Look(const std::string& path) {
  Seen s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    s.kind = '-';
    return s;
  }
  s.kind = S_ISREG(st.st_mode)    ? 'f'
           : S_ISDIR(st.st_mode)  ? 'd'
           : S_ISLNK(st.st_mode)  ? 'l'
           : S_ISFIFO(st.st_mode) ? 'p'
                                  : '?';
  s.mode = st.st_mode & 07777;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.mtime = st.st_mtim.tv_sec;
  s.mtimeNs = st.st_mtim.tv_nsec;
  s.inode = st.st_ino;
  if (s.kind == 'l') {
    char buf[512] = {};
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n > 0) s.linkTarget.assign(buf, static_cast<size_t>(n));
  } else {
    char buf[64] = {};
    const ssize_t n = ::lgetxattr(path.c_str(), "user.comment", buf, sizeof buf);
    if (n > 0) s.comment.assign(buf, static_cast<size_t>(n));
  }
  return s;
}

// One entry of the table: its name below the source, what the source holds for it (a file's
// bytes; a link or FIFO is an empty file there, standing for what the catalog says it is), and
// its metadata.
struct Kind {
  const char* name;
  PosixKind kind;
  uint32_t mode;
  const char* linkTarget = "";
  uint32_t uid = 0;
  uint64_t linkGroup = 0;
  const char* comment = "";
};

class PosixRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::StartFreshSettings(base_());
    const Kind kinds[] = {
        {"m755", PosixKind::kRegular, 0755},
        {"m644", PosixKind::kRegular, 0644},
        {"m600", PosixKind::kRegular, 0600},
        {"m444", PosixKind::kRegular, 0444},
        {"m4755", PosixKind::kRegular, 04755},
        {"owned", PosixKind::kRegular, 0640, "", 4321},
        {"xattr.txt", PosixKind::kRegular, 0644, "", 0, 0, "hello"},
        {"hard1", PosixKind::kRegular, 0644, "", 0, 7},
        {"hard2", PosixKind::kRegular, 0644, "", 0, 7},
        {"ln_file", PosixKind::kSymlink, 0777, "m644"},
        {"ln_dir", PosixKind::kSymlink, 0777, "sub"},
        {"ln_dangling", PosixKind::kSymlink, 0777, "no/such/thing"},
        {"ln_relative_out", PosixKind::kSymlink, 0777, "../../../outside"},
        {"fifo", PosixKind::kFifo, 0640},
        {"sub", PosixKind::kFolder, 0750},
        {"sub/in.txt", PosixKind::kRegular, 0604},
        {"empty", PosixKind::kFolder, 0751},
    };
    int n = 0;
    for (const Kind& k : kinds) {
      const std::string name = k.name;
      // A folder's placeholder is left out of the catalog (test::GivePosixItems): the backup
      // records a folder that holds a file.
      if (k.kind == PosixKind::kFolder)
        source_.dir().write(name + "/placeholder", "");
      else if (k.kind == PosixKind::kRegular)
        source_.dir().write(name, k.linkGroup ? "shared bytes" : "bytes of " + name);
      else
        source_.dir().write(name, "");
      PosixMetadata m;
      m.kind = k.kind;
      m.mode = k.mode;
      m.uid = k.uid ? k.uid : ::geteuid();
      m.gid = k.uid ? k.uid + 1 : ::getegid();
      // Names of one hard-linked file share its times, as they share everything but the name.
      const int t = k.linkGroup ? 100 : n;
      m.accessTime = {1600000000 + t, 111111111};
      m.modifyTime = {1500000000 + t, 123456789u + static_cast<uint32_t>(t)};
      m.linkTarget = k.linkTarget;
      m.linkGroup = k.linkGroup;
      if (*k.comment)
        m.xattrs = {
            {"user.comment", std::vector<uint8_t>(k.comment, k.comment + std::strlen(k.comment))}};
      items_[source_(name)] = m;
      if (k.kind == PosixKind::kFolder) leftOut_.insert(source_(name + "/placeholder"));
      ++n;
    }
    // An absolute link to a file outside every folder the restore writes.
    outside_.dir().write("outside", "untouched");
    source_.dir().write("ln_absolute_out", "");
    PosixMetadata out;
    out.kind = PosixKind::kSymlink;
    out.mode = 0777;
    out.uid = ::geteuid();
    out.gid = ::getegid();
    out.linkTarget = outside_.host("outside");
    items_[source_("ln_absolute_out")] = out;

    LocalBackupRequest request = test::BackupRequestFor(source_(), media_());
    LocalBackupResult result;
    CallContext ctx;
    auto media = MakeBuiltInMediaHandler();
    ASSERT_EQ(LocalBackupSession(ctx, *media, request, result), 0u);
  }
  void TearDown() override { test::ClearSettings(); }

  void KeepPosix(bool on) {
    RegWriteDword(regkey::kPersistentEngineGroup, u"KeepPosixMetadata", on ? 1 : 0);
  }

  // Restores the whole set below target_(folder); answers the run's code and counts failures.
  uint32_t Restore(const std::string& folder, size_t& failed, SelectionList* list = nullptr) {
    LocalRestoreRequest r;
    r.list = list;
    r.mediaRoot = media_();
    r.location = media_();
    r.setName = u"Main";
    r.destination = target_(folder);
    r.overwrite = 1;
    reports_.failed.clear();
    ProgressScope scope(&reports_, &reports_);
    CallContext ctx;
    auto media = MakeBuiltInMediaHandler();
    const uint32_t rc = LocalRestore(ctx, *media, r);
    failed = reports_.failed.size();
    return rc;
  }

  // The restored path of a source name below target_(folder).
  std::string Restored(const std::string& folder, const std::string& name) const {
    return target_.host(folder + "/Drive_S/" + name);
  }

  // Checks every entry of the table field by field, as restored by a process that `asRoot` or
  // not, with the ids `uid` and `gid`.
  void ExpectGivenBack(const std::string& folder, bool asRoot, uint32_t uid, uint32_t gid) {
    for (const auto& [path, m] : items_) {
      std::string name;
      for (char16_t c : path.substr(3)) name.push_back(c == u'\\' ? '/' : static_cast<char>(c));
      SCOPED_TRACE(name);
      const Seen s = Look(Restored(folder, name));
      const char want = m.kind == PosixKind::kRegular  ? 'f'
                        : m.kind == PosixKind::kFolder ? 'd'
                        : m.kind == PosixKind::kFifo   ? 'p'
                                                       : 'l';
      ASSERT_EQ(s.kind, want);
      EXPECT_EQ(s.mtime, m.modifyTime.seconds);
      EXPECT_EQ(s.mtimeNs, static_cast<long>(m.modifyTime.nanoseconds));
      if (want == 'l') {
        EXPECT_EQ(s.linkTarget, m.linkTarget);
        continue;
      }
      const uint32_t mode = asRoot ? m.mode : m.mode & ~06000u;
      EXPECT_EQ(s.mode, mode) << std::oct << s.mode;
      EXPECT_EQ(s.uid, asRoot ? m.uid : uid);
      EXPECT_EQ(s.gid, asRoot ? m.gid : gid);
      if (!m.xattrs.empty() && UserAttributesKept(target_.host(folder))) {
        EXPECT_EQ(s.comment, "hello");
      }
    }
    EXPECT_EQ(Look(Restored(folder, "hard1")).inode, Look(Restored(folder, "hard2")).inode);
    EXPECT_EQ(outside_.dir().read("outside"), "untouched");
  }

  test::MappedDrive source_{u'S'};
  test::MappedDrive media_{u'M'};
  test::MappedDrive base_{u'B'};
  test::MappedDrive target_{u'T'};
  test::MappedDrive outside_{u'O'};
  test::FailedFiles reports_;
  std::map<std::u16string, PosixMetadata> items_;
  std::set<std::u16string> leftOut_;
};

TEST_F(PosixRestoreTest, EveryKindComesBackFieldByField) {
  test::GivePosixItems(media_(), items_, leftOut_);
  KeepPosix(true);
  size_t failed = 0;
  ASSERT_EQ(Restore("own", failed), 0u);
  EXPECT_EQ(failed, 0u);
  ExpectGivenBack("own", platform::RunningAsRoot(), ::geteuid(), ::getegid());
}

TEST_F(PosixRestoreTest, HardLinkWhoseFirstNameIsNotRestoredIsAFileOfItsOwn) {
  test::GivePosixItems(media_(), items_, leftOut_);
  KeepPosix(true);
  SelectionList list;
  list.LoadOwnedTexts({source_("hard2"), source_("m644")}, false);
  size_t failed = 0;
  ASSERT_EQ(Restore("second", failed, &list), 0u);
  EXPECT_EQ(failed, 0u);
  const Seen second = Look(Restored("second", "hard2"));
  EXPECT_EQ(second.kind, 'f');
  EXPECT_EQ(second.mode, 0644u);
  EXPECT_EQ(Look(Restored("second", "hard1")).kind, '-');
  std::ifstream in(Restored("second", "hard2"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "shared bytes");
}

// Runs `restore` in a child process with the ids of nobody; answers its exit code.
int AsNobody(const std::function<int()>& restore) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(90);
    ::_exit(restore());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(PosixRestoreTest, UnprivilegedRestoreDropsSetIdBitsAndKeepsItsOwnIds) {
  if (!platform::RunningAsRoot()) GTEST_SKIP() << "needs root to become another user";
  test::GivePosixItems(media_(), items_, leftOut_);
  KeepPosix(true);
  // Nobody may read the medium and the engine's folders and write the destination.
  for (const test::MappedDrive* d : {&media_, &base_, &target_}) {
    ASSERT_EQ(::chown(d->dir().path().c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(d->dir().path()))
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
  }
  const int rc = AsNobody([&] {
    size_t failed = 0;
    const uint32_t code = Restore("nobody", failed);
    return code != 0 ? 1 : failed != 0 ? 2 : 0;
  });
  ASSERT_EQ(rc, 0);
  ExpectGivenBack("nobody", false, kNobody, kNobody);
}

TEST_F(PosixRestoreTest, SettingOffRestoresAsACatalogWithoutTheMetadata) {
  // Today's restore of the plain catalog, then of the catalog with the items, the setting off.
  KeepPosix(false);
  test::GivePosixItems(media_(), {}, leftOut_);
  size_t failedPlain = 0;
  ASSERT_EQ(Restore("plain", failedPlain), 0u);
  test::GivePosixItems(media_(), items_, leftOut_);
  size_t failedOff = 0;
  ASSERT_EQ(Restore("off", failedOff), 0u);
  EXPECT_EQ(failedOff, failedPlain);
  EXPECT_EQ(test::FilesBelow(target_.host("off")), test::FilesBelow(target_.host("plain")));
  for (const auto& e : fs::recursive_directory_iterator(target_.host("plain"))) {
    const std::string relative = fs::relative(e.path(), target_.host("plain")).string();
    SCOPED_TRACE(relative);
    const Seen plain = Look(e.path().string());
    const Seen off = Look(target_.host("off/" + relative));
    EXPECT_EQ(off.kind, plain.kind);
    EXPECT_EQ(off.mode, plain.mode);
    EXPECT_EQ(off.uid, plain.uid);
    if (plain.kind == 'f') {
      EXPECT_EQ(off.mtime, plain.mtime);
    }
    EXPECT_EQ(off.comment, plain.comment);
    // New files owner-only, folders 0700, no links made.
    EXPECT_EQ(plain.mode, plain.kind == 'd' ? 0700u : 0600u);
  }
  EXPECT_NE(Look(target_.host("off/Drive_S/hard1")).inode,
            Look(target_.host("off/Drive_S/hard2")).inode);
}

TEST_F(PosixRestoreTest, SparseFileComesBackSparse) {
  // 64 MiB with three islands of data (1 MiB, 2 MiB, 1 KiB), added by a second backup.
  const std::string source = source_.host("sparse.img");
  constexpr off_t kSize = off_t{64} << 20;
  {
    const int fd = ::open(source.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string island(2 << 20, 's');
    ASSERT_EQ(::pwrite(fd, island.data(), 1 << 20, 0), 1 << 20);
    ASSERT_EQ(::pwrite(fd, island.data(), island.size(), off_t{20} << 20),
              static_cast<ssize_t>(island.size()));
    ASSERT_EQ(::pwrite(fd, island.data(), 1024, kSize - 1024), 1024);
    ::close(fd);
  }
  struct stat src {};
  ASSERT_EQ(::stat(source.c_str(), &src), 0);
  if (src.st_blocks * 512 > (off_t{8} << 20)) GTEST_SKIP() << "no holes in the temporary folder";
  LocalBackupRequest request = test::BackupRequestFor(source_(), media_());
  LocalBackupResult backup;
  CallContext ctx;
  auto media = MakeBuiltInMediaHandler();
  ASSERT_EQ(LocalBackupSession(ctx, *media, request, backup), 0u);
  struct stat onMedium {};
  ASSERT_EQ(::stat(media_.host("Drive_S/sparse.img").c_str(), &onMedium), 0);
  EXPECT_LE(onMedium.st_blocks, src.st_blocks + 64);

  size_t failed = 0;
  ASSERT_EQ(Restore("sparse", failed), 0u);
  EXPECT_EQ(failed, 0u);
  struct stat back {};
  ASSERT_EQ(::stat(Restored("sparse", "sparse.img").c_str(), &back), 0);
  EXPECT_EQ(back.st_size, kSize);
  EXPECT_LE(back.st_blocks, src.st_blocks + 64);
}

}  // namespace
}  // namespace bueng
