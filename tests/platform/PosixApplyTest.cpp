/*
 * Tests that apply POSIX metadata to an open file, create objects without data beside a name in a
 * folder held open as a descriptor, and join hard links. Results are checked afterwards with
 * lstat, readlink and getxattr. Meta builds one fixed record, with owner 4321:4322 and distinct
 * second and nanosecond times, so each field can be told apart after applying. Cases that need
 * privileges are skipped, or branch, on RunningAsRoot. TemporaryLeft scans a folder for names
 * containing ".tmp~" after the creating calls.
 */
#include "platform/PosixApply.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/WinError.h"
#include "support/TempDir.h"

namespace bueng::platform {
namespace {

// Holds a directory descriptor for the creating calls and closes it when the Folder goes out of
// scope.
struct Folder {
  explicit Folder(const std::string& path)
      : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() { ::close(fd); }
  int fd;
};

// Access and modify times differ in both seconds and nanoseconds, so a swap of the two or a loss
// of the nanoseconds shows up.
PosixMetadata Meta(PosixKind kind, uint32_t mode) {
  PosixMetadata m;
  m.kind = kind;
  m.mode = mode;
  m.uid = 4321;
  m.gid = 4322;
  m.accessTime = {1600000000, 123456789};
  m.modifyTime = {1500000000, 987654321};
  return m;
}

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Whether a temporary object was left in the folder.
bool TemporaryLeft(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  bool left = false;
  while (const dirent* e = ::readdir(d))
    if (std::string(e->d_name).find(".tmp~") != std::string::npos) left = true;
  ::closedir(d);
  return left;
}

TEST(PosixApplyTest, FileTakesModeOwnerTimesAndAttributesAsWhoeverRuns) {
  struct Case {
    uint32_t mode;
    bool asRoot;
    uint32_t expectMode;
  };
  // Set-id bits only with the owner given: as root they stay, otherwise they go.
  const Case cases[] = {{0755, true, 0755},   {0644, true, 0644},   {0600, true, 0600},
                        {0444, true, 0444},   {04755, true, 04755}, {02750, true, 02750},
                        {01777, true, 01777}, {0755, false, 0755},  {0444, false, 0444},
                        {04755, false, 0755}, {06711, false, 0711}};
  // Root-only cases are skipped without root, while the asRoot=false cases run for every user.
  // Without the owner, the set-id bits are cleared: 06711 becomes 0711 and 04755 becomes 0755.
  const bool root = RunningAsRoot();
  for (const Case& c : cases) {
    if (c.asRoot && !root) continue;
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " asRoot " << c.asRoot);
    test::TempDir dir;
    dir.write("f", "data");
    const int fd = ::open((dir / "f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    PosixMetadata meta = Meta(PosixKind::kRegular, c.mode);
    meta.xattrs = {{"user.comment", {'h', 'i'}}};
    PosixApplyOptions options;
    options.asRoot = c.asRoot;
    // `missed` is compared below only with 0 and kPosixMissedXattrs.
    const uint32_t missed = ApplyPosixMetadata(fd, meta, options);
    ::close(fd);
    const struct stat st = Lstat(dir / "f");
    EXPECT_EQ(st.st_mode & 07777, c.expectMode);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    if (c.asRoot) {
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4322u);
    } else {
      // Without asRoot the owner is left alone, so the file stays with the effective user that
      // created it.
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    char value[8] = {};
    const ssize_t n = ::getxattr((dir / "f").c_str(), "user.comment", value, sizeof value);
    // A file system without user attributes refuses them with ENOTSUP, and the apply must then
    // report kPosixMissedXattrs. The `n > 0` guard keeps a negative length out of the string
    // constructor.
    if (n < 0 && errno == ENOTSUP) {
      EXPECT_EQ(missed, kPosixMissedXattrs);  // a file system without user attributes
    } else {
      EXPECT_EQ(std::string(value, n > 0 ? n : 0), "hi");
      EXPECT_EQ(missed, 0u);
    }
  }
}

TEST(PosixApplyTest, PrivilegedAttributesAreLeftOutWithoutRootAndReported) {
  test::TempDir dir;
  dir.write("f", "data");
  const int fd = ::open((dir / "f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  PosixMetadata meta = Meta(PosixKind::kRegular, 0644);
  meta.xattrs = {{"security.evil", {'x'}}, {"trusted.t", {'y'}}, {"other.ns", {'z'}}};
  PosixApplyOptions options;  // not as root
  // Attributes under security., trusted. and other.ns are all refused without root and reported.
  // The mode is still applied.
  EXPECT_EQ(ApplyPosixMetadata(fd, meta, options), kPosixMissedXattrs);
  ::close(fd);
  char value[4];
  EXPECT_LT(::getxattr((dir / "f").c_str(), "trusted.t", value, sizeof value), 0);
  EXPECT_EQ(Lstat(dir / "f").st_mode & 07777, 0644u);  // the data and the rest stand
}

TEST(PosixApplyTest, ObjectsWithoutDataAreMadeBesideTheirNameNeverFollowed) {
  test::TempDir dir;
  dir.mkdir("d");
  dir.write("outside", "keep");
  Folder folder(dir / "d");
  const PosixApplyOptions options = DefaultPosixApplyOptions();

  struct Case {
    const char* name;
    PosixKind kind;
    std::string target;
  };
  const Case links[] = {{"rel", PosixKind::kSymlink, "sub/file"},
                        {"dangling", PosixKind::kSymlink, "no/such/thing"},
                        {"abs", PosixKind::kSymlink, dir / "outside"},
                        {"up", PosixKind::kSymlink, "../outside"}};
  for (const Case& c : links) {
    SCOPED_TRACE(c.name);
    PosixMetadata meta = Meta(c.kind, 0777);
    meta.linkTarget = c.target;
    uint32_t missed = 0;
    // The false argument is `replace`. Each link stores its target exactly as given, whether
    // relative, dangling, absolute or climbing with "..". None is followed: the outside file still
    // holds "keep" afterwards.
    ASSERT_EQ(CreatePosixObject(folder.fd, c.name, meta, false, options, missed), 0u);
    const std::string path = dir / (std::string("d/") + c.name);
    EXPECT_TRUE(S_ISLNK(Lstat(path).st_mode));
    char buf[256] = {};
    ASSERT_GT(::readlink(path.c_str(), buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf), c.target);
    // This nanosecond value is read through lstat, so the time was set on the link itself and not
    // on its target.
    EXPECT_EQ(Lstat(path).st_mtim.tv_nsec, 987654321);
    if (RunningAsRoot()) {
      EXPECT_EQ(Lstat(path).st_uid, 4321u);
    }
  }
  EXPECT_EQ(dir.read("outside"), "keep");

  // A FIFO takes its mode; a name that is taken is kept without `replace`, replaced with it.
  PosixMetadata fifo = Meta(PosixKind::kFifo, 0640);
  // Without replace, an existing name yields win::kFileExists and its content stays. With replace,
  // a symlink takes the place of the regular file.
  uint32_t missed = 0;
  ASSERT_EQ(CreatePosixObject(folder.fd, "fifo", fifo, false, options, missed), 0u);
  EXPECT_TRUE(S_ISFIFO(Lstat(dir / "d/fifo").st_mode));
  EXPECT_EQ(Lstat(dir / "d/fifo").st_mode & 07777, 0640u);
  dir.write("d/taken", "old");
  EXPECT_EQ(CreatePosixObject(folder.fd, "taken", fifo, false, options, missed), win::kFileExists);
  EXPECT_EQ(dir.read("d/taken"), "old");
  PosixMetadata link = Meta(PosixKind::kSymlink, 0777);
  link.linkTarget = "elsewhere";
  ASSERT_EQ(CreatePosixObject(folder.fd, "taken", link, true, options, missed), 0u);
  EXPECT_TRUE(S_ISLNK(Lstat(dir / "d/taken").st_mode));

  // Sockets are never made; devices only as root.
  EXPECT_EQ(
      CreatePosixObject(folder.fd, "sock", Meta(PosixKind::kSocket, 0755), false, options, missed),
      win::kNotSupported);
  // Making a socket always returns kNotSupported. A device returns kNotSupported with
  // default-constructed options, and can only succeed with DefaultPosixApplyOptions under root.
  PosixMetadata device = Meta(PosixKind::kCharDevice, 0666);
  device.device = makedev(1, 3);
  PosixApplyOptions unprivileged;
  EXPECT_EQ(CreatePosixObject(folder.fd, "null", device, false, unprivileged, missed),
            win::kNotSupported);
  if (RunningAsRoot()) {
    const uint32_t err = CreatePosixObject(folder.fd, "null", device, false, options, missed);
    if (err == 0) {  // a container may forbid device nodes
      EXPECT_TRUE(S_ISCHR(Lstat(dir / "d/null").st_mode));
      EXPECT_EQ(Lstat(dir / "d/null").st_rdev, makedev(1, 3));
    }
  }
  // The replacing call and the refused calls leave no ".tmp~" entry behind in the folder.
  EXPECT_FALSE(TemporaryLeft(dir / "d"));
}

TEST(PosixApplyTest, HardLinkJoinsTheFileItselfAndIsQuietWhenAlreadyJoined) {
  test::TempDir dir;
  dir.mkdir("a");
  dir.mkdir("b");
  dir.write("a/first", "shared");
  dir.write("b/second", "old");
  Folder a(dir / "a");
  Folder b(dir / "b");
  // The link goes from a/first to b/second. Without replace, the existing name is kept. With
  // replace, both names share one inode with a link count of 2. Repeating the join returns 0 and
  // leaves the count at 2.
  EXPECT_EQ(CreateHardLink(a.fd, "first", b.fd, "second", false), win::kFileExists);
  EXPECT_EQ(dir.read("b/second"), "old");
  ASSERT_EQ(CreateHardLink(a.fd, "first", b.fd, "second", true), 0u);
  EXPECT_EQ(Lstat(dir / "a/first").st_ino, Lstat(dir / "b/second").st_ino);
  EXPECT_EQ(Lstat(dir / "a/first").st_nlink, 2u);
  ASSERT_EQ(CreateHardLink(a.fd, "first", b.fd, "second", true), 0u);
  EXPECT_EQ(Lstat(dir / "a/first").st_nlink, 2u);
  EXPECT_FALSE(TemporaryLeft(dir / "b"));
}

}  // namespace
}  // namespace bueng::platform
