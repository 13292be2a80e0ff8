#include "media/BuiltInMedia.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "platform/Faults.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

namespace faults = platform::faults;
using test::MappedDrive;

constexpr uint32_t kEFail = 0x80004005;

bool HostExists(const std::string& path) {
  return std::filesystem::exists(path);
}

// Names left in a folder that are neither of the given ones (temporary copies).
size_t StrayFiles(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().find(".tmp~") != std::string::npos) ++n;
  return n;
}

// A machine drive (S:) with files to back up and a medium drive (M:) with its root folder.
class BuiltInMediaTest : public ::testing::Test {
 protected:
  MappedDrive machine{u'S'};
  MappedDrive medium{u'M'};
  std::unique_ptr<LocalMediaHandler> handler = MakeBuiltInMediaHandler();
  std::u16string root = medium("media");
  faults::ScopedReset resetFaults;

  void Begin() {
    uint32_t out = 7;
    const std::u16string base = machine("base\\");
    const std::u16string data = machine("base\\data\\");
    ASSERT_EQ(handler->BeginBackup(root.c_str(), u"Set", base.c_str(), out, data.c_str(), 0), 0u);
    EXPECT_EQ(out, 0u);
  }

  uint32_t BackUp(const std::u16string& source, uint32_t& out, FileDigest* digest = nullptr) {
    MediaFileRecord record;
    record.path = source.c_str();
    record.copyDigest = digest;
    const uint32_t rc = handler->BackUpFile(root.c_str(), nullptr, source.c_str(), record, out, 1);
    if (rc == 0) {
      EXPECT_EQ(record.mediaValue, 1u);
    }
    if (digest) {
      EXPECT_EQ(record.copyDigested, rc == 0);
    }
    return rc;
  }
};

TEST(MediaPathForTest, FormsDriveFolderNames) {
  struct Case {
    std::u16string path;
    uint32_t rc;
    std::u16string media;
  } cases[] = {
      {u"C:\\Users\\a\\notes.txt", 0, u"Drive_C\\Users\\a\\notes.txt"},
      {u"\\\\?\\D:\\x\\y", 0, u"Drive_D\\x\\y"},
      {u"E:\\", 0, u"Drive_E\\"},
      {u"\\\\server\\share\\x", kEFail, u""},
      {u"notes.txt", kEFail, u""},
      {u"1:\\x", kEFail, u""},
  };
  for (const Case& c : cases) {
    std::u16string media;
    EXPECT_EQ(MediaPathFor(c.path, media), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(media, c.media);
    }
  }
}

TEST_F(BuiltInMediaTest, CopiesBesideAndReplacesWithTheCopysOwnDigest) {
  Begin();
  machine.dir().write("docs/a.txt", "first version");
  FileDigest digest;
  uint32_t out = 9;
  ASSERT_EQ(BackUp(machine("docs\\a.txt"), out, &digest), 0u);
  EXPECT_EQ(out, 0u);
  const std::string copy = medium.host("media/Drive_S/docs/a.txt");
  EXPECT_EQ(medium.dir().read("media/Drive_S/docs/a.txt"), "first version");
  const Md5Digest expected = Md5Of("first version", 13);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), digest.md5.begin()));
  EXPECT_EQ(digest.bytes, 13u);
  // The copy keeps the source's last-write time (to the 100 ns of a file time).
  const auto skew = std::filesystem::last_write_time(copy) -
                    std::filesystem::last_write_time(machine.host("docs/a.txt"));
  EXPECT_LT(std::chrono::abs(skew), std::chrono::microseconds(1));

  machine.dir().write("docs/a.txt", "second, longer version");
  ASSERT_EQ(BackUp(machine("docs\\a.txt"), out), 0u);
  EXPECT_EQ(medium.dir().read("media/Drive_S/docs/a.txt"), "second, longer version");
  EXPECT_EQ(StrayFiles(medium.host("media/Drive_S/docs")), 0u);

  // A read that fails half-way leaves the older copy whole and nothing beside it; the failure is
  // the source's (its read code), not the medium's.
  machine.dir().write("docs/a.txt", std::string(300000, 'x'));
  faults::Arm(faults::Op::Read, 2, EIO);
  EXPECT_NE(BackUp(machine("docs\\a.txt"), out), 0u);
  EXPECT_EQ(out, code::kReadFailed);
  // A write to the medium that fails is the medium's.
  faults::Reset();
  faults::Arm(faults::Op::Write, 1, EIO);
  EXPECT_NE(BackUp(machine("docs\\a.txt"), out), 0u);
  EXPECT_EQ(out, code::kMediaFailed);
  faults::Reset();
  EXPECT_EQ(medium.dir().read("media/Drive_S/docs/a.txt"), "second, longer version");
  EXPECT_EQ(StrayFiles(medium.host("media/Drive_S/docs")), 0u);

  uint32_t endOut = 5;
  EXPECT_EQ(handler->EndBackup(root.c_str(), endOut), 0u);
  EXPECT_EQ(endOut, 0u);
}

TEST_F(BuiltInMediaTest, NeverCopiesTheMediumOrTheEnginesFoldersIntoThemselves) {
  // The medium lies on the machine drive itself (as on Linux, where C: is "/"), reached once
  // through a link, and the data folder is below the base folder.
  root = machine("backups\\medium");
  machine.dir().write("backups/medium/Drive_S/old.txt", "copy");
  machine.dir().write("base/data/0000000000000001.VDB", "catalog");
  machine.dir().write("base/Varnex.SLG", "log");
  machine.dir().write("home/mine.txt", "mine");
  ASSERT_EQ(symlink(machine.host("backups").c_str(), machine.host("link").c_str()), 0);
  machine.dir().write("backups/medium/note.txt", "note");
  Begin();
  for (const char* inside : {"backups\\medium\\Drive_S\\old.txt", "link\\medium\\note.txt",
                             "base\\data\\0000000000000001.VDB", "base\\Varnex.SLG"}) {
    uint32_t out = 0;
    EXPECT_EQ(BackUp(machine(inside), out), 0x80070020u) << inside;
    EXPECT_EQ(out, code::kMediaFailed);
  }
  EXPECT_FALSE(HostExists(machine.host("backups/medium/Drive_S/link")));
  EXPECT_FALSE(HostExists(machine.host("backups/medium/Drive_S/base")));
  uint32_t out = 0;
  EXPECT_EQ(BackUp(machine("home\\mine.txt"), out), 0u);
  EXPECT_EQ(machine.dir().read("backups/medium/Drive_S/home/mine.txt"), "mine");
}

TEST_F(BuiltInMediaTest, CaseFoldingMediumKeepsTheFirstOfTwoNamesThatDifferInCase) {
  faults::SetNameCaseFolded(true);
  Begin();
  machine.dir().write("d/A.txt", "upper");
  machine.dir().write("d/a.txt", "lower");
  uint32_t out = 0;
  ASSERT_EQ(BackUp(machine("d\\A.txt"), out), 0u);
  EXPECT_NE(BackUp(machine("d\\a.txt"), out), 0u);
  EXPECT_EQ(out, code::kMediaFailed);
  EXPECT_EQ(medium.dir().read("media/Drive_S/d/A.txt"), "upper");
  EXPECT_FALSE(HostExists(medium.host("media/Drive_S/d/a.txt")));
  // The same name again (a later copy of the same file) is not a clash.
  EXPECT_EQ(BackUp(machine("d\\A.txt"), out), 0u);
}

uint32_t ModeOf(const std::string& host) {
  struct stat st {};
  EXPECT_EQ(::lstat(host.c_str(), &st), 0) << host;
  return st.st_mode & 07777;
}

TEST_F(BuiltInMediaTest, CopiesKeepThePermissionsOfTheFileReadNeverTheOldCopys) {
  Begin();
  machine.dir().write("p/secret.txt", "private");
  machine.dir().write("p/tool", "#!/bin/sh");
  ASSERT_EQ(::chmod(machine.host("p/secret.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(machine.host("p/tool").c_str(), 0755), 0);
  // Whoever else writes the medium put an old copy there, readable by everyone and their own.
  medium.dir().write("media/Drive_S/p/secret.txt", "old copy");
  ASSERT_EQ(::chmod(medium.host("media/Drive_S/p/secret.txt").c_str(), 0666), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(medium.host("media/Drive_S/p/secret.txt").c_str(), 12345, 12345), 0);
  }
  uint32_t out = 0;
  ASSERT_EQ(BackUp(machine("p\\secret.txt"), out), 0u);
  ASSERT_EQ(BackUp(machine("p\\tool"), out), 0u);
  EXPECT_EQ(medium.dir().read("media/Drive_S/p/secret.txt"), "private");
  EXPECT_EQ(ModeOf(medium.host("media/Drive_S/p/secret.txt")), 0600u);
  EXPECT_EQ(ModeOf(medium.host("media/Drive_S/p/tool")), 0755u);
  struct stat st {};
  ASSERT_EQ(::stat(medium.host("media/Drive_S/p/secret.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Folders the handler makes on the medium are its user's alone.
  machine.dir().write("q/r/new.txt", "new");
  ASSERT_EQ(BackUp(machine("q\\r\\new.txt"), out), 0u);
  EXPECT_EQ(ModeOf(medium.host("media/Drive_S/q")), 0700u);
  EXPECT_EQ(ModeOf(medium.host("media/Drive_S/q/r")), 0700u);
}

TEST_F(BuiltInMediaTest, WithLinuxMetadataCopiesCarryTimesAttributesAndOwnerButNoMore) {
  Begin();
  RegWriteDword(regkey::kPersistentEngineGroup, u"KeepPosixMetadata", 1);
  machine.dir().write("k/tool", "#!/bin/sh");
  const std::string tool = machine.host("k/tool");
  ASSERT_EQ(::chmod(tool.c_str(), 04755), 0);
  const bool xattrs = ::setxattr(tool.c_str(), "user.comment", "hi", 2, 0) == 0;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(tool.c_str(), 4321, 4322), 0);
  }
  ASSERT_EQ(::chmod(tool.c_str(), 04755), 0);  // the change of owner cleared the set-user bit
  const timespec times[2] = {{1600000000, 111111111}, {1500000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tool.c_str(), times, 0), 0);
  uint32_t out = 0;
  const uint32_t rc = BackUp(machine("k\\tool"), out);
  RegDeleteValue(regkey::kPersistentEngineGroup, u"KeepPosixMetadata");
  ASSERT_EQ(rc, 0u);
  const std::string copy = medium.host("media/Drive_S/k/tool");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // never a set-id bit on the medium
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? 4321u : ::geteuid());
  char value[8] = {};
  if (xattrs) {
    EXPECT_EQ(::getxattr(copy.c_str(), "user.comment", value, sizeof value), 2);
  }
  EXPECT_EQ(ModeOf(medium.host("media/Drive_S/k")), 0700u);
}

TEST_F(BuiltInMediaTest, SparseSourceKeepsItsHolesOnTheMedium) {
  Begin();
  // 64 MiB with three islands of data: 1 MiB at the start, 2 MiB in the middle, 1 KiB at the end.
  const std::string source = machine.host("sparse.img");
  constexpr off_t kSize = off_t{64} << 20;
  {
    const int fd = ::open(source.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string island(1 << 20, 'x');
    ASSERT_EQ(::pwrite(fd, island.data(), island.size(), 0), static_cast<ssize_t>(island.size()));
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(::pwrite(fd, island.data(), island.size(), (off_t{30} << 20) + i * (1 << 20)),
                static_cast<ssize_t>(island.size()));
    ASSERT_EQ(::pwrite(fd, island.data(), 1024, kSize - 1024), 1024);
    ::close(fd);
  }
  struct stat src {};
  ASSERT_EQ(::stat(source.c_str(), &src), 0);
  if (src.st_blocks * 512 > (off_t{8} << 20)) GTEST_SKIP() << "no holes in the temporary folder";
  uint32_t out = 0;
  FileDigest digest;
  ASSERT_EQ(BackUp(machine("sparse.img"), out, &digest), 0u);
  struct stat copy {};
  ASSERT_EQ(::stat(medium.host("media/Drive_S/sparse.img").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_size, kSize);
  // The copy takes about the room of the source's data (3 MiB and a block), not 64 MiB.
  EXPECT_LE(copy.st_blocks, src.st_blocks + 64);
  EXPECT_EQ(digest.bytes, static_cast<uint64_t>(kSize));
}

TEST_F(BuiltInMediaTest, LinksAndSpecialFilesOnTheMediumAreNeverFollowed) {
  Begin();
  machine.dir().write("d/f.txt", "mine");
  uint32_t out = 0;
  FileDigest digest;
  ASSERT_EQ(BackUp(machine("d\\f.txt"), out, &digest), 0u);
  const std::u16string path = machine("d\\f.txt");
  MediaFileRecord record;
  record.path = path.c_str();
  record.digest = &digest;
  record.size = 4;
  // The user's live folder, laid out as the copy's folder is.
  test::MappedDrive elsewhere{u'O'};
  elsewhere.dir().write("live/f.txt", "live");
  const std::string copyFolder = medium.host("media/Drive_S/d");
  std::filesystem::remove_all(copyFolder);
  ASSERT_EQ(::symlink(elsewhere.host("live").c_str(), copyFolder.c_str()), 0);

  // A removal refuses the folder link and deletes nothing behind it.
  EXPECT_NE(handler->RemoveFile(root.c_str(), nullptr, path.c_str(), out), 0u);
  EXPECT_EQ(out, code::kMediaFailed);
  EXPECT_EQ(elsewhere.dir().read("live/f.txt"), "live");
  // The check finds no copy, and a restore reads nothing through the link.
  EXPECT_NE(handler->VerifyFile(root.c_str(), nullptr, record, out), 0u);
  const std::u16string target = machine("restored\\f.txt");
  EXPECT_NE(
      handler->RestoreFile(root.c_str(), target.c_str(), nullptr, path.c_str(), record, out, 1),
      0u);
  EXPECT_FALSE(HostExists(machine.host("restored/f.txt")));
  // A new copy is not written through the link either.
  machine.dir().write("d/f.txt", "mine, changed");
  EXPECT_NE(BackUp(machine("d\\f.txt"), out), 0u);
  EXPECT_EQ(elsewhere.dir().read("live/f.txt"), "live");
  EXPECT_EQ(std::filesystem::directory_iterator(elsewhere.host("live"))->path().filename(),
            "f.txt");

  // A FIFO in place of a copy is neither waited on nor counted as a copy.
  std::filesystem::remove(copyFolder);
  std::filesystem::create_directory(copyFolder);
  ASSERT_EQ(::mkfifo((copyFolder + "/f.txt").c_str(), 0600), 0);
  EXPECT_NE(handler->VerifyFile(root.c_str(), nullptr, record, out), 0u);
  EXPECT_NE(
      handler->RestoreFile(root.c_str(), target.c_str(), nullptr, path.c_str(), record, out, 1),
      0u);
  // A path named outright must lie on the medium.
  const std::u16string elsewhereFile = elsewhere("live\\f.txt");
  EXPECT_NE(handler->RemoveFile(root.c_str(), elsewhereFile.c_str(), path.c_str(), out), 0u);
  EXPECT_EQ(elsewhere.dir().read("live/f.txt"), "live");
}

TEST_F(BuiltInMediaTest, VerifyRemoveRestoreAndCapacity) {
  Begin();
  machine.dir().write("f.txt", "12345");
  uint32_t out = 0;
  FileDigest digest;
  ASSERT_EQ(BackUp(machine("f.txt"), out, &digest), 0u);
  const std::u16string path = machine("f.txt");
  MediaFileRecord record;
  record.path = path.c_str();
  record.digest = &digest;
  record.size = 5;
  EXPECT_EQ(handler->VerifyFile(root.c_str(), nullptr, record, out), 0u);
  medium.dir().write("media/Drive_S/f.txt", "123");  // shortened
  EXPECT_NE(handler->VerifyFile(root.c_str(), nullptr, record, out), 0u);
  EXPECT_EQ(out, code::kMediaFailed);
  medium.dir().write("media/Drive_S/f.txt", "12345");

  // Restore: to a new place; an existing target only with the overwrite flag; a missing copy.
  const std::u16string target = machine("restored\\f.txt");
  EXPECT_EQ(
      handler->RestoreFile(root.c_str(), target.c_str(), nullptr, path.c_str(), record, out, 0),
      0u);
  EXPECT_EQ(machine.dir().read("restored/f.txt"), "12345");
  EXPECT_EQ(
      handler->RestoreFile(root.c_str(), target.c_str(), nullptr, path.c_str(), record, out, 0),
      code::kFileExists);
  EXPECT_EQ(out, code::kMediaFailed);
  const std::u16string ghost = machine("ghost.txt");
  EXPECT_EQ(
      handler->RestoreFile(root.c_str(), target.c_str(), nullptr, ghost.c_str(), record, out, 1),
      code::kNotFound);

  // Remove: the copy goes; a second removal finds it gone, which is what was asked; a failure
  // to delete is the medium's; a path past 260 characters overflows.
  EXPECT_EQ(handler->RemoveFile(root.c_str(), nullptr, path.c_str(), out), 0u);
  EXPECT_FALSE(HostExists(medium.host("media/Drive_S/f.txt")));
  EXPECT_EQ(handler->RemoveFile(root.c_str(), nullptr, path.c_str(), out), 0u);
  {
    medium.dir().write("media/Drive_S/f.txt", "again");
    platform::faults::ScopedReset reset;
    platform::faults::Arm(platform::faults::Op::Delete, 1, EIO);
    EXPECT_NE(handler->RemoveFile(root.c_str(), nullptr, path.c_str(), out), 0u);
    EXPECT_EQ(out, code::kMediaFailed);
    EXPECT_TRUE(HostExists(medium.host("media/Drive_S/f.txt")));
  }
  // A copy whose medium path passes 260 characters is removed like any other: what can be backed
  // up can be forgotten.
  const std::string deep = std::string(200, 'n') + "/" + std::string(120, 'm') + ".txt";
  machine.dir().write(deep, "deep");
  const std::u16string longPath = machine(deep);
  ASSERT_EQ(BackUp(longPath, out), 0u);
  ASSERT_TRUE(HostExists(medium.host("media/Drive_S/" + deep)));
  EXPECT_EQ(handler->RemoveFile(root.c_str(), nullptr, longPath.c_str(), out), 0u);
  EXPECT_FALSE(HostExists(medium.host("media/Drive_S/" + deep)));

  for (auto [in, rc, after] : {std::tuple<uint16_t, uint32_t, uint16_t>{100, 0, 100},
                               {250, 0, 100},
                               {99, kEFail, 99},
                               {0, kEFail, 0}}) {
    uint16_t percent = in;
    out = 0;
    EXPECT_EQ(handler->CheckCapacity(percent, out), rc);
    EXPECT_EQ(percent, after);
    EXPECT_EQ(out, rc ? code::kMediaUnusable : 0u);
  }
}

}  // namespace
}  // namespace bueng
