/*
 * Tests the file-system calls of the platform layer through a mapped drive. It covers how stat
 * modes and a stored extended attribute become Windows attributes, and how times are converted and
 * set. It also covers directory searches with their ordering, pattern matching, skipped entries
 * and handling of links and mount points, plus delete, move, folder, fault and drive queries. The
 * Search helper runs a DirSearch to exhaustion and checks that the end stays kNoMoreFiles; it can
 * keep the search so a test can inspect what was skipped. drive_(...) gives the Windows form of a
 * path and drive_.host(...) gives the host path.
 */
#include "platform/PlatformFs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/Faults.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "support/MappedDrive.h"

namespace bueng::platform {
namespace {

class PlatformFsTest : public ::testing::Test {
 protected:
  // True when the folder keeps user extended attributes.
  bool XattrsWork() {
    // The probe file sits inside the drive's folder, so the answer is for the file system the
    // tests actually use.
    drive_.dir().write(".probe", "");
    const std::string p = drive_.host(".probe");
    return setxattr(p.c_str(), "user.bueng-probe", "1", 1, 0) == 0;
  }

  std::vector<FindData> Search(const std::u16string& pattern, DirSearch* keep = nullptr) {
    DirSearch local;
    // A caller-supplied search is used when one is given, so its skipped() list outlives the
    // helper.
    DirSearch& s = keep ? *keep : local;
    std::vector<FindData> out;
    EXPECT_EQ(s.Start(pattern), 0u);
    FindData d;
    while (s.Next(d) == 0) out.push_back(d);
    // A further Next after the end still gives kNoMoreFiles, so the end is stable and not a
    // one-off error.
    EXPECT_EQ(s.Next(d), win::kNoMoreFiles);
    return out;
  }

  test::MappedDrive drive_;
  faults::ScopedReset resetFaults_;
};

TEST_F(PlatformFsTest, AttributesFromModeAndExtendedAttribute) {
  drive_.dir().write(".profile", "x");
  drive_.dir().mkdir("dir");
  FileInfo info;
  ASSERT_EQ(GetFileInfo(drive_(".profile"), info), 0u);
  // A leading dot does not make a file hidden; with nothing stored, a file reads as kAttrNormal
  // and a folder as kAttrDirectory.
  EXPECT_EQ(info.attributes, kAttrNormal);  // dot names are not hidden
  EXPECT_EQ(info.size, 1u);
  ASSERT_EQ(GetFileInfo(drive_("dir"), info), 0u);
  EXPECT_EQ(info.attributes, kAttrDirectory);
  // The empty relative path names the drive root; only its directory bit is checked.
  ASSERT_EQ(GetFileInfo(drive_(""), info), 0u);
  EXPECT_EQ(info.attributes & kAttrDirectory, kAttrDirectory);

  ASSERT_EQ(SetFileAttributes(drive_(".profile"), kAttrReadOnly), 0u);
  ASSERT_EQ(GetFileInfo(drive_(".profile"), info), 0u);
  EXPECT_EQ(info.attributes, kAttrReadOnly);
  struct stat st;
  ASSERT_EQ(stat(drive_.host(".profile").c_str(), &st), 0);
  // Read-only is kept in the mode bits, with every write bit cleared, and setting kAttrNormal
  // afterwards reads back as normal.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_EQ(SetFileAttributes(drive_(".profile"), kAttrNormal), 0u);
  ASSERT_EQ(GetFileInfo(drive_(".profile"), info), 0u);
  EXPECT_EQ(info.attributes, kAttrNormal);

  if (!XattrsWork()) GTEST_SKIP() << "no user extended attributes on this file system";
  const uint32_t all = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive | kAttrEncrypted;
  // kAttrDirectory is passed but not stored, because the read-back equals all without it.
  ASSERT_EQ(SetFileAttributes(drive_(".profile"), all | kAttrDirectory), 0u);
  ASSERT_EQ(GetFileInfo(drive_(".profile"), info), 0u);
  EXPECT_EQ(info.attributes, all);
  char text[32] = {};
  ASSERT_GT(getxattr(drive_.host(".profile").c_str(), kDosAttribName, text, sizeof text - 1), 0);
  // The stored bits are kept as text in the extended attribute.
  EXPECT_STREQ(text, "0x4026");
  ASSERT_EQ(SetFileAttributes(drive_(".profile"), kAttrNormal), 0u);
  ASSERT_EQ(GetFileInfo(drive_(".profile"), info), 0u);
  EXPECT_EQ(info.attributes, kAttrNormal);
  // Setting kAttrNormal removes the extended attribute altogether, so getxattr fails.
  EXPECT_LT(getxattr(drive_.host(".profile").c_str(), kDosAttribName, text, sizeof text), 0);
}

TEST_F(PlatformFsTest, TimesRoundTrip) {
  drive_.dir().write("t.txt", "x");
  // File times count 100 ns units, so 123456700 ns survives the round trip exactly.
  const uint64_t write = FileTimeFromUnix(1700000000, 123456700);  // 100 ns precision
  const uint64_t access = FileTimeFromUnix(1600000000, 0);
  const uint64_t creation = FileTimeFromUnix(1000, 0);
  ASSERT_EQ(SetFileTimes(drive_("t.txt"), &creation, &access, &write), 0u);
  FileInfo info;
  ASSERT_EQ(GetFileInfo(drive_("t.txt"), info), 0u);
  EXPECT_EQ(info.lastWriteTime, write);
  EXPECT_EQ(info.lastAccessTime, access);
  // The creation time is not the value passed in, yet it is still filled in.
  EXPECT_NE(info.creationTime, creation);  // a birth time cannot be set
  EXPECT_NE(info.creationTime, 0u);
  // A null pointer leaves that time as it was: only the write time is passed, and the access time
  // keeps the value set above.
  ASSERT_EQ(SetFileTimes(drive_("t.txt"), nullptr, nullptr, &access), 0u);
  ASSERT_EQ(GetFileInfo(drive_("t.txt"), info), 0u);
  EXPECT_EQ(info.lastWriteTime, access);
  EXPECT_EQ(info.lastAccessTime, access);

  // The Unix epoch expressed as a file time; UnixFromFileTime turns a file time back into seconds
  // and nanoseconds.
  EXPECT_EQ(FileTimeFromUnix(0, 0), 116444736000000000ULL);
  int64_t sec;
  uint32_t nsec;
  UnixFromFileTime(write, sec, nsec);
  EXPECT_EQ(sec, 1700000000);
  EXPECT_EQ(nsec, 123456700u);
}

TEST_F(PlatformFsTest, SearchReportsEntriesInNameOrderAndListsWhatItSkips) {
  drive_.dir().write("b.txt", "bb");
  drive_.dir().write("A.txt", "a");
  drive_.dir().write("a.txt", "aaa");
  drive_.dir().write("Z/y", "");
  drive_.dir().write("c/x", "");
  ASSERT_EQ(symlink(drive_.host("c").c_str(), drive_.host("linkdir").c_str()), 0);
  ASSERT_EQ(symlink(drive_.host("a.txt").c_str(), drive_.host("linkfile").c_str()), 0);
  ASSERT_EQ(symlink(drive_.host("gone").c_str(), drive_.host("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(drive_.host("pipe").c_str(), 0600), 0);
  // A backslash and an invalid UTF-8 byte do not make usable Windows names, so the search skips
  // these entries.
  drive_.dir().write("back\\slash", "");
  drive_.dir().write("bad\xFFname", "");

  DirSearch search;
  const std::vector<FindData> found = Search(drive_("*.*"), &search);
  std::vector<std::u16string> names;
  for (const auto& d : found) names.push_back(d.name);
  // Names sort by folded case first and then exactly, so A.txt precedes a.txt and c precedes Z;
  // the dangling link, the pipe and the bad names do not appear.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A.txt", u"a.txt", u"b.txt", u"c", u"linkdir",
                                                u"linkfile", u"Z"}));
  EXPECT_EQ(found[1].size, 3u);
  EXPECT_EQ(found[3].attributes, kAttrDirectory);
  // A link to a folder counts as a directory and a reparse point, while a link to a file on the
  // drive reads as its target, with normal attributes and the target's 3 bytes.
  EXPECT_EQ(found[4].attributes, kAttrDirectory | kAttrReparsePoint);  // not to be entered
  EXPECT_EQ(found[5].attributes, kAttrNormal);                         // read through
  EXPECT_EQ(found[5].size, 3u);

  struct Skip {
    SkippedEntry::Reason reason;
    std::u16string name;
  };
  // Skipped entries come in name order, each with a reason. The invalid byte shows as U+FFFD in
  // the name, while hostPath keeps the original bytes.
  std::vector<Skip> expected = {{SkippedEntry::kBadName, u"back\\slash"},
                                {SkippedEntry::kBadName, u"bad\uFFFDname"},
                                {SkippedEntry::kBrokenLink, u"dangling"},
                                {SkippedEntry::kNotAFile, u"pipe"}};
  ASSERT_EQ(search.skipped().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(search.skipped()[i].reason, expected[i].reason) << i;
    EXPECT_EQ(search.skipped()[i].name, expected[i].name) << i;
  }
  EXPECT_EQ(search.skipped()[1].hostPath, drive_.host("bad\xFFname"));
}

// A symbolic link to a file is read through only when its target lies inside a mapped root (this
// drive, another drive, or a drive mapped through a link to its folder); a link to a file
// anywhere else is a reparse point with the link's own size, and its target is not read.
TEST_F(PlatformFsTest, LinksToFilesOutsideTheMappedRootsAreNotReadThrough) {
  test::TempDir other, outside, viaLink;
  other.write("o.txt", "oooo");
  outside.write("secret.txt", "secret!");
  viaLink.write("v.txt", "vvvvv");
  const std::string linkedRoot = outside / "root-link";
  // V's root is itself a link into viaLink, so a target in viaLink counts as inside a mapped root.
  ASSERT_EQ(symlink(viaLink.path().c_str(), linkedRoot.c_str()), 0);
  ASSERT_EQ(SetDriveRoot(u"O", other.path().c_str()), 0u);
  ASSERT_EQ(SetDriveRoot(u"V", linkedRoot.c_str()), 0u);
  drive_.dir().write("mine.txt", "mm");
  struct Case {
    const char* link;
    std::string target;
    bool readThrough;
    uint64_t targetSize;
  };
  const Case cases[] = {
      {"l-same", drive_.host("mine.txt"), true, 2},
      {"l-relative", "mine.txt", true, 2},
      {"l-other", other / "o.txt", true, 4},
      {"l-via-root-link", viaLink / "v.txt", true, 5},
      {"l-outside", outside / "secret.txt", false, 0},
      {"l-outside-relative",
       "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/secret.txt", false, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(symlink(c.target.c_str(), drive_.host(c.link).c_str()), 0) << c.link;
  }
  // The pattern matches only the six links, not mine.txt.
  std::vector<FindData> found = Search(drive_("l-*"));
  ASSERT_EQ(found.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const auto it = std::find_if(found.begin(), found.end(),
                                 [&](const FindData& d) { return d.name == Utf8ToUtf16(c.link); });
    ASSERT_NE(it, found.end());
    FileInfo info;
    ASSERT_EQ(GetFileInfo(drive_(c.link), info), 0u);
    if (c.readThrough) {
      EXPECT_EQ(it->attributes, kAttrNormal);
      EXPECT_EQ(it->size, c.targetSize);
    } else {
      EXPECT_EQ(it->attributes, kAttrReparsePoint);
      // For a symbolic link, the size is the length of its target text, so it equals
      // c.target.size().
      EXPECT_EQ(it->size, c.target.size());  // the link's own size: its target text
    }
    // GetFileInfo and the search agree on attributes and size for each link.
    EXPECT_EQ(info.attributes, it->attributes);
    EXPECT_EQ(info.size, it->size);
  }
  (void)SetDriveRoot(u"O", nullptr);
  (void)SetDriveRoot(u"V", nullptr);
}

TEST_F(PlatformFsTest, SearchPatterns) {
  drive_.dir().write("x.VDB", "");
  drive_.dir().write("y.vdb", "");
  drive_.dir().write("z.txt", "");
  EXPECT_EQ(Search(drive_("*.VDB")).size(), 2u);
  EXPECT_EQ(Search(drive_("?.txt")).size(), 1u);
  EXPECT_EQ(Search(drive_("x.VDB")).size(), 1u);
  // Wildcard patterns ignore case, as *.VDB also finds y.vdb, but a pattern without wildcards
  // compares exactly.
  EXPECT_EQ(Search(drive_("X.vdb")).size(), 0u);  // a plain name matches exactly, as opens do
  EXPECT_EQ(Search(drive_("*")).size(), 3u);
  DirSearch s;
  EXPECT_EQ(s.Start(drive_("nofolder/*.*")), win::kPathNotFound);
  EXPECT_EQ(s.Start(u"Q:\\*.*"), win::kPathNotFound);
  // *.* also matches a name with no dot; ? takes exactly one unit, so axxbd has nothing left for
  // it between b and d.
  EXPECT_TRUE(MatchesPattern(u"*.*", u"noext"));
  EXPECT_TRUE(MatchesPattern(u"a*b?d", u"AxxBcD"));
  EXPECT_FALSE(MatchesPattern(u"a*b?d", u"axxbd"));
}

TEST_F(PlatformFsTest, MountPointsAreReparsePoints) {
  struct stat root, proc;
  // The test only makes sense when /proc is a different file system from /.
  if (stat("/", &root) != 0 || stat("/proc", &proc) != 0 || root.st_dev == proc.st_dev)
    GTEST_SKIP() << "no separate /proc";
  ASSERT_EQ(SetDriveRoot(u"R", "/"), 0u);
  bool seen = false;
  DirSearch s;
  ASSERT_EQ(s.Start(u"R:\\proc"), 0u);
  FindData d;
  // Searching for the plain name proc gives at most that one entry, and seen records that it was
  // found.
  if (s.Next(d) == 0) {
    seen = true;
    EXPECT_EQ(d.attributes & (kAttrDirectory | kAttrReparsePoint),
              kAttrDirectory | kAttrReparsePoint);
  }
  FileInfo info;
  EXPECT_EQ(GetFileInfo(u"R:\\proc", info), 0u);
  EXPECT_TRUE(info.attributes & kAttrReparsePoint);
  EXPECT_EQ(GetFileInfo(u"R:\\", info), 0u);
  EXPECT_FALSE(info.attributes & kAttrReparsePoint);  // a drive's root never is one
  (void)SetDriveRoot(u"R", nullptr);
  EXPECT_TRUE(seen);
}

TEST_F(PlatformFsTest, DeleteMoveAndFolders) {
  drive_.dir().write("a.txt", "a");
  drive_.dir().write("b.txt", "b");
  {
    File held;
    ASSERT_EQ(held.Open(drive_("a.txt"), kGenericRead, kShareRead, kOpenExisting), 0u);
    // An open handle blocks both delete and move with kSharingViolation; leaving the block closes
    // it.
    EXPECT_EQ(DeleteFile(drive_("a.txt")), win::kSharingViolation);
    EXPECT_EQ(MoveFile(drive_("a.txt"), drive_("c.txt")), win::kSharingViolation);
  }
  // MoveFile does not replace an existing target; it reports kAlreadyExists instead.
  EXPECT_EQ(MoveFile(drive_("a.txt"), drive_("b.txt")), win::kAlreadyExists);
  EXPECT_EQ(MoveFile(drive_("a.txt"), drive_("c.txt")), 0u);
  EXPECT_EQ(drive_.dir().read("c.txt"), "a");
  // After the move the source is gone, so a second move reports kFileNotFound.
  EXPECT_EQ(MoveFile(drive_("a.txt"), drive_("d.txt")), win::kFileNotFound);
  EXPECT_EQ(DeleteFile(drive_("c.txt")), 0u);
  EXPECT_EQ(DeleteFile(drive_("c.txt")), win::kFileNotFound);
  EXPECT_EQ(DeleteFile(drive_("no/c.txt")), win::kPathNotFound);

  EXPECT_EQ(CreateDirectory(drive_("d")), 0u);
  EXPECT_EQ(CreateDirectory(drive_("d")), win::kAlreadyExists);
  EXPECT_EQ(CreateDirectory(drive_("x/y")), win::kPathNotFound);
  // DeleteFile refuses a folder, and RemoveDirectory takes a folder only once it is empty.
  EXPECT_EQ(DeleteFile(drive_("d")), win::kAccessDenied);
  drive_.dir().write("d/f", "");
  EXPECT_EQ(RemoveDirectory(drive_("d")), win::kDirNotEmpty);
  EXPECT_EQ(DeleteFile(drive_("d/f")), 0u);
  EXPECT_EQ(RemoveDirectory(drive_("d")), 0u);
}

TEST_F(PlatformFsTest, InjectedFaultsOnRenameDeleteAndMkdir) {
  drive_.dir().write("a.txt", "a");
  faults::Arm(faults::Op::Rename, 1, EIO);
  EXPECT_EQ(MoveFile(drive_("a.txt"), drive_("b.txt")), win::kIoDevice);
  faults::Arm(faults::Op::Delete, 1, EACCES);
  EXPECT_EQ(DeleteFile(drive_("a.txt")), win::kAccessDenied);
  faults::Arm(faults::Op::Mkdir, 1, ENOSPC);
  EXPECT_EQ(CreateDirectory(drive_("d")), win::kDiskFull);
  // The failed rename and the failed delete left a.txt untouched.
  EXPECT_EQ(drive_.dir().read("a.txt"), "a");
}

TEST_F(PlatformFsTest, FreeSpaceAndDriveTypes) {
  uint64_t freeBytes = 0, total = 0;
  // The empty relative path asks about the drive root.
  ASSERT_EQ(GetDiskFreeSpace(drive_(""), freeBytes, total), 0u);
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeBytes, total);
  (void)SetDriveRoot(u"Q", nullptr);
  // With no root mapped for Q, it has no free space to report and gives kPathNotFound.
  EXPECT_EQ(GetDiskFreeSpace(u"Q:\\", freeBytes, total), win::kPathNotFound);
  EXPECT_EQ(GetDriveType(drive_.letter()), kDriveFixed);
  EXPECT_EQ(GetDriveType(u'Q'), kDriveNoRootDir);
  // Bit n of the logical drive mask stands for the letter 'A' + n, so the mapped letter's bit must
  // be set.
  EXPECT_TRUE(GetLogicalDrives() & (1u << (drive_.letter() - u'A')));
}

}  // namespace
}  // namespace bueng::platform
