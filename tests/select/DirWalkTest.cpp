// The directory walk over real trees in a temporary folder mapped as drive W.
#include "select/DirWalk32.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

std::string U8(std::u16string_view s) {
  return Utf16ToUtf8(s);
}

// A drive letter mapped to a fresh temporary folder, with a session log below it.
class WalkTest : public ::testing::Test {
 protected:
  // W is the walked drive; L maps the parent folder, so the session log sits outside W and the
  // walk never lists it.
  void SetUp() override {
    root_ = tmp_ / "drive";
    tmp_.mkdir("drive");
    ASSERT_EQ(platform::SetDriveRoot(u"W", root_.c_str()), 0u);
    ASSERT_EQ(platform::SetDriveRoot(u"L", tmp_.path().c_str()), 0u);
    CallContext ctx;
    ASSERT_EQ(CreateSessionLog(ctx, u"L:\\walk.SLG", true), 0u);
  }
  // The log is closed before the drives are unmapped; failures here are ignored.
  void TearDown() override {
    CallContext ctx;
    (void)CloseSessionLog(ctx);
    (void)platform::SetDriveRoot(u"W", nullptr);
    (void)platform::SetDriveRoot(u"L", nullptr);
  }
  // Flushed first, so that lines still buffered appear in the text read back.
  std::string SessionLog() {
    CallContext ctx;
    (void)FlushSessionLog(ctx);
    return tmp_.read("walk.SLG");
  }
  void File(const std::string& rel, const std::string& bytes = "") {
    tmp_.write("drive/" + rel, bytes);
  }
  void Dir(const std::string& rel) { tmp_.mkdir("drive/" + rel); }

  // Walks W and records every callback as one line: "F path", "E path" or "f folder|name".
  uint32_t Walk(std::vector<std::string>& seen, const FolderFilterFn& filter = {},
                const FileFoundFn& onFile = {}) {
    CallContext ctx;
    FolderEnteredFn entered = [&](CallContext&, DirEntry& e, const std::u16string& folder) {
      EXPECT_TRUE(e.IsFolder());
      seen.push_back("E " + U8(folder));
      return 0u;
    };
    FileFoundFn found = [&](CallContext& c, DirEntry& e, const std::u16string& folder) {
      EXPECT_FALSE(e.IsFolder());
      seen.push_back("f " + U8(folder) + "|" + U8(e.Name()));
      return onFile ? onFile(c, e, folder) : 0u;
    };
    FolderFilterFn filt = [&](const std::u16string& folder) {
      seen.push_back("F " + U8(folder));
      return filter ? filter(folder) : true;
    };
    // A lowercase letter is passed, but the reported paths begin with "W:".
    return WalkDrive(ctx, u'w', entered, found, filt);
  }

  test::TempDir tmp_;
  std::string root_;
};

// Drops the filter questions ("F" lines) and keeps entered folders and found files.
std::vector<std::string> Visits(const std::vector<std::string>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) {
    if (s[0] != 'F') out.push_back(s);
  }
  return out;
}

TEST_F(WalkTest, FilesInNameOrderThenSubfoldersDepthFirst) {
  File("b.txt");
  File("A.txt");
  File("a.txt");
  File("Z/y");
  File("c/x");
  File("c/d/e");
  std::vector<std::string> seen;
  ASSERT_EQ(Walk(seen), 0u);
  // Every file of a folder comes before its subfolders, and each subfolder is finished before its
  // next sibling. Folder c comes before Z, which plain byte order would reverse.
  const std::vector<std::string> want = {
      "E W:\\",      "f W:\\|A.txt", "f W:\\|a.txt",   "f W:\\|b.txt", "E W:\\c\\",
      "f W:\\c\\|x", "E W:\\c\\d\\", "f W:\\c\\d\\|e", "E W:\\Z\\",    "f W:\\Z\\|y",
  };
  EXPECT_EQ(Visits(seen), want);
  // A small walk leaves the entry array at its initial size, and the session log records that
  // size.
  EXPECT_EQ(WalkEntryCapacity(), kWalkInitialEntries);
  EXPECT_NE(SessionLog().find("65536 Initial Dirwalk Entries"), std::string::npos);
}

TEST_F(WalkTest, EmptyRootAndUnmappedDrive) {
  std::vector<std::string> seen;
  ASSERT_EQ(Walk(seen), 0u);
  // The root is asked about and entered even when it is empty. With W unmapped, the result is the
  // same and the walk still returns 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"F W:\\", "E W:\\"}));
  (void)platform::SetDriveRoot(u"W", nullptr);
  seen.clear();
  EXPECT_EQ(Walk(seen), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"F W:\\", "E W:\\"}));
}

TEST_F(WalkTest, FilterAndCallbackAnswersCutFoldersShort) {
  File("a/1");
  File("a/2");
  File("a/sub/3");
  File("b/4");
  File("skip/5");
  std::vector<std::string> seen;
  // Folder paths reach the filter with a trailing backslash; a false answer keeps the folder from
  // being entered.
  FolderFilterFn filter = [](const std::u16string& f) { return f != u"W:\\skip\\"; };
  // A nonzero answer with a clear context ends the folder: no more files, no subfolders.
  FileFoundFn onFile = [](CallContext&, DirEntry& e, const std::u16string&) {
    return e.Name() == u"1" ? 1u : 0u;
  };
  ASSERT_EQ(Walk(seen, filter, onFile), 0u);
  // Folder a stops after file 1, so neither 2 nor sub is seen, but the walk goes on to b.
  const std::vector<std::string> want = {"E W:\\", "E W:\\a\\", "f W:\\a\\|1", "E W:\\b\\",
                                         "f W:\\b\\|4"};
  EXPECT_EQ(Visits(seen), want);

  // A callback that records an error stops every level and the walk returns it.
  seen.clear();
  FileFoundFn fail = [](CallContext& c, DirEntry&, const std::u16string&) {
    return c.SetError("test", 1, code::kCancelled);
  };
  // Nothing is seen after the first file, and that file's error becomes the walk's result.
  EXPECT_EQ(Walk(seen, {}, fail), code::kCancelled);
  EXPECT_EQ(Visits(seen), (std::vector<std::string>{"E W:\\", "E W:\\a\\", "f W:\\a\\|1"}));
}

TEST_F(WalkTest, SymlinkedFoldersAreNeitherEnteredNorReported) {
  File("real/x");
  File("target.txt", "abc");
  ASSERT_EQ(symlink((root_ + "/real").c_str(), (root_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/target.txt").c_str(), (root_ + "/filelink").c_str()), 0);
  std::vector<std::string> seen;
  std::vector<uint64_t> sizes;
  FileFoundFn onFile = [&](CallContext&, DirEntry& e, const std::u16string&) {
    sizes.push_back(e.disk.size);
    return 0u;
  };
  ASSERT_EQ(Walk(seen, {}, onFile), 0u);
  const std::vector<std::string> want = {"E W:\\", "f W:\\|filelink", "f W:\\|target.txt",
                                         "E W:\\real\\", "f W:\\real\\|x"};
  EXPECT_EQ(Visits(seen), want);
  // The sizes follow the walk order: filelink, target.txt, then x.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{3, 3, 0}));  // a link to a file is read through
}

// Records the FailedFile reports of a walk, with the code as the host receives it.
struct FailedFiles : NopProgress {
  using NopProgress::FailedFile;
  uint32_t FailedFile(const char16_t* path, const CallContext& ctx, uint32_t) override {
    reports.emplace_back(U8(path), NormalizeReturnCode(ctx.GetCode()));
    return 0;
  }
  std::vector<std::pair<std::string, uint32_t>> reports;
};

// A folder swapped after its parent listed it, for a link to a folder outside the drive or for
// an outside folder moved into its place, is not entered: nothing of the outside is reported, the
// swap is logged and reported as a failed folder, and the walk goes on.
TEST_F(WalkTest, FoldersSwappedAfterListingAreNotEntered) {
  File("a.txt");
  File("in1/mine1");
  File("in2/mine2");
  File("in3/mine3");
  File("z/last");
  tmp_.write("out1/secret1", "s");
  tmp_.write("out2/secret2", "s");
  bool swapped = false;
  // The swap happens during the root's first file callback, after the root has been listed but
  // before any subfolder is entered.
  FileFoundFn onFile = [&](CallContext&, DirEntry&, const std::u16string& folder) {
    if (folder == u"W:\\" && !swapped) {
      swapped = true;
      std::filesystem::rename(root_ + "/in1", tmp_ / "in1.away");
      std::filesystem::create_directory_symlink(tmp_ / "out1", root_ + "/in1");
      std::filesystem::rename(root_ + "/in3", tmp_ / "in3.away");
      std::filesystem::rename(tmp_ / "out2", root_ + "/in3");
    }
    return 0u;
  };
  FailedFiles failed;
  // While binding lives, the walk's failed-file reports go to failed.
  ProgressScope binding(&failed, nullptr);
  std::vector<std::string> seen;
  ASSERT_EQ(Walk(seen, {}, onFile), 0u);
  ASSERT_TRUE(swapped);
  // The reported paths have no trailing backslash, while the logged folder names below have one.
  const std::vector<std::pair<std::string, uint32_t>> reported = {{"W:\\in1", 1006},
                                                                  {"W:\\in3", 1006}};
  EXPECT_EQ(failed.reports, reported);
  // in1 and in3 are entered but show nothing of the outside; in2 and z are walked normally.
  const std::vector<std::string> want = {"E W:\\",      "f W:\\|a.txt",      "E W:\\in1\\",
                                         "E W:\\in2\\", "f W:\\in2\\|mine2", "E W:\\in3\\",
                                         "E W:\\z\\",   "f W:\\z\\|last"};
  EXPECT_EQ(Visits(seen), want);
  const std::string log = SessionLog();
  for (const char* folder : {"W:\\in1\\", "W:\\in3\\"}) {
    EXPECT_NE(log.find(std::string("replaced after it was listed: ") + folder), std::string::npos)
        << folder;
  }
}

TEST_F(WalkTest, MountPointsAreNotEntered) {
  Dir("mnt");
  File("mnt/below");
  // Mounting needs privileges, so the test is skipped where it fails.
  if (mount("none", (root_ + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  // Written after the mount, so this file lands inside the tmpfs, and below hides under it.
  tmp_.write("drive/mnt/inside", "x");
  std::vector<std::string> seen;
  const uint32_t rc = Walk(seen);
  // Unmounted before any assertion, so a failed check cannot leave the mount in place.
  umount((root_ + "/mnt").c_str());
  ASSERT_EQ(rc, 0u);
  // mnt is not even entered: only the root is seen.
  EXPECT_EQ(Visits(seen), (std::vector<std::string>{"E W:\\"}));
}

TEST_F(WalkTest, SpecialFilesAreSkippedAndLogged) {
  File("plain");
  // The fifo is not reported as a file, but its path appears in the session log.
  ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  std::vector<std::string> seen;
  ASSERT_EQ(Walk(seen), 0u);
  EXPECT_EQ(Visits(seen), (std::vector<std::string>{"E W:\\", "f W:\\|plain"}));
  EXPECT_NE(SessionLog().find("W:\\pipe"), std::string::npos);
}

// A folder the user may not read is left out, and reported as failed with 5 (refused).
TEST_F(WalkTest, RefusedFolderIsReportedAndTheWalkGoesOn) {
  File("a/1");
  File("locked/secret");
  File("z/2");
  ASSERT_EQ(chmod((root_ + "/locked").c_str(), 0), 0);
  const std::vector<std::string> want = {"E W:\\",         "E W:\\a\\", "f W:\\a\\|1",
                                         "E W:\\locked\\", "E W:\\z\\", "f W:\\z\\|2"};
  const std::vector<std::pair<std::string, uint32_t>> reported = {{"W:\\locked", 5}};
  // The non-root path: chmod 0 alone makes the folder unreadable.
  if (geteuid() != 0) {
    FailedFiles failed;
    ProgressScope binding(&failed, nullptr);
    std::vector<std::string> seen;
    ASSERT_EQ(Walk(seen), 0u);
    EXPECT_EQ(Visits(seen), want);
    EXPECT_EQ(failed.reports, reported);
    return;
  }
  // Access rights do not refuse root: walk in a child that has given them up.
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed before the user, because after setuid the process could no longer
    // change its group. Exit code 2 means the privileges could not be dropped.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    FailedFiles failed;
    ProgressScope binding(&failed, nullptr);
    std::vector<std::string> seen;
    const uint32_t rc = Walk(seen);
    // Exit code 1 means a wrong result or visit list, 3 wrong reports. _exit skips gtest's
    // teardown in the child.
    _exit(rc != 0 || Visits(seen) != want ? 1 : failed.reports != reported ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(WalkTest, BadNamesAreReportedAsFailed) {
  File("good");
  // Byte 0xFF cannot occur in valid UTF-8, so the name cannot be converted.
  const std::string bad = root_ +
                          "/bad\xff"
                          "name";
  ASSERT_EQ(close(open(bad.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  FailedFiles failed;
  ProgressScope binding(&failed, nullptr);
  std::vector<std::string> seen;
  ASSERT_EQ(Walk(seen), 0u);
  EXPECT_EQ(Visits(seen), (std::vector<std::string>{"E W:\\", "f W:\\|good"}));
  ASSERT_EQ(failed.reports.size(), 1u);
  // The bad byte is reported as U+FFFD, whose UTF-8 form is EF BF BD, and the file is not passed
  // to the callback.
  EXPECT_EQ(failed.reports[0].first, "W:\\bad\xEF\xBF\xBDname");
  EXPECT_NE(SessionLog().find("bad"), std::string::npos);
}

TEST_F(WalkTest, PathLimits) {
  // "W:\" + folder + "\" leaves room for names up to 259 characters in total.
  const std::string folder(200, 'f');
  Dir(folder);
  // base is 3 + 200 + 1 = 204, so fits has 55 characters (259 in total) and over has 56 (260).
  const size_t base = 3 + folder.size() + 1;  // "W:\" folder "\"
  const std::string fits(259 - base, 'a');    // full path of 259 characters
  const std::string over(260 - base, 'b');    // 260 characters
  File(folder + "/" + fits);
  File(folder + "/" + over);
  // A subfolder is entered only when its path, a backslash, "*.*" and the terminator fit.
  const std::string subFits(260 - base - 5, 'c');
  const std::string subOver(260 - base - 4, 'd');
  File(folder + "/" + subFits + "/in");
  File(folder + "/" + subOver + "/lost");
  FailedFiles failed;
  ProgressScope binding(&failed, nullptr);
  std::vector<std::string> seen;
  ASSERT_EQ(Walk(seen), 0u);
  const std::string w = "W:\\" + folder + "\\";
  const std::vector<std::string> want = {"E W:\\", "E " + w, "f " + w + "|" + fits,
                                         "E " + w + subFits + "\\", "f " + w + subFits + "\\|in"};
  EXPECT_EQ(Visits(seen), want);
  // The file, and the folder left out with everything below it.
  const std::vector<std::pair<std::string, uint32_t>> reported = {
      {w + over, code::kPathTooLong}, {w + subOver, code::kPathTooLong}};
  EXPECT_EQ(failed.reports, reported);
  const std::string log = SessionLog();
  EXPECT_NE(log.find("a path is too long:  " + w + over), std::string::npos);
  EXPECT_NE(log.find("a path is too long:  " + w + subOver), std::string::npos);
}

TEST_F(WalkTest, EntryArrayGrowsInSteps) {
  Dir("many");
  const std::string dir = root_ + "/many/";
  // One entry more than the initial capacity forces exactly one growth step.
  const size_t n = kWalkInitialEntries + 1;
  for (size_t i = 0; i < n; ++i) {
    const std::string p = dir + std::to_string(i);
    ASSERT_EQ(close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  }
  size_t files = 0;
  CallContext ctx;
  FileFoundFn onFile = [&](CallContext&, DirEntry&, const std::u16string&) {
    ++files;
    return 0u;
  };
  ASSERT_EQ(WalkDrive(ctx, u'W', {}, onFile, {}), 0u);
  EXPECT_EQ(files, n);
  EXPECT_EQ(WalkEntryCapacity(), kWalkInitialEntries + kWalkGrowth);
  // The next walk starts again from the initial size.
  ASSERT_EQ(WalkDrive(ctx, u'W', {}, {}, [](const std::u16string&) { return false; }), 0u);
  EXPECT_EQ(WalkEntryCapacity(), kWalkInitialEntries);
}

TEST(DirEntry, ShortAndLongNames) {
  platform::FindData d;
  d.attributes = 0x20;
  d.size = 0x100000000ull;
  // The name's length is checked in UTF-8 bytes: up to 12 fit in shortName and longNameLength
  // stays 0.
  d.name = u"abcdefghijkl";  // 12 characters: the short-name field holds it
  DirEntry e;
  e.FillFromSearch(d, 2);
  EXPECT_EQ(e.disk.longNameLength, 0u);
  EXPECT_STREQ(e.disk.shortName, "abcdefghijkl");
  EXPECT_EQ(e.Name(), u"abcdefghijkl");
  EXPECT_EQ(e.disk.depth, 2u);
  // A size above 32 bits is kept whole.
  EXPECT_EQ(e.disk.size, 0x100000000ull);
  d.name = u"abcdefghijklm";  // 13 characters
  e.FillFromSearch(d, 1);
  // For a longer name, longNameLength counts the bytes plus the terminator (13 + 1), and shortName
  // is left empty.
  EXPECT_EQ(e.disk.longNameLength, 14u);
  EXPECT_STREQ(e.disk.shortName, "");
  EXPECT_EQ(e.Name(), u"abcdefghijklm");
  d.name = u"\u00e9t\u00e9.txt";  // 7 characters, 9 UTF-8 bytes
  e.FillFromSearch(d, 1);
  // 9 UTF-8 bytes still fit the short field.
  EXPECT_EQ(e.disk.longNameLength, 0u);
  d.name = u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // 14 UTF-8 bytes
  e.FillFromSearch(d, 1);
  // 14 bytes plus the terminator.
  EXPECT_EQ(e.disk.longNameLength, 15u);
  EXPECT_EQ(e.LongNameUtf8().size(), 14u);

  DirEntry copy = e;
  e.Clear();
  // The copy keeps its long name after the original is cleared.
  EXPECT_EQ(copy.Name(), u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  EXPECT_FALSE(e.IsFolder());

  DirEntry root;
  root.FillRoot(u"C:\\");
  EXPECT_TRUE(root.IsFolder());
  EXPECT_EQ(root.disk.depth, 0u);
  // The root goes in shortName at depth 0 and counts as a folder.
  EXPECT_STREQ(root.disk.shortName, "C:\\");

  DiskEntry stored;
  stored.lastWriteTime = 132539328000000000ull;  // 2021-01-01 00:00:00 UTC, a Friday
  // 5 is the length of "long" plus its terminator.
  stored.longNameLength = 5;
  DirEntry fromCatalog;
  fromCatalog.FillFromDisk(stored, "long");
  EXPECT_EQ(fromCatalog.Name(), u"long");
  EXPECT_EQ(fromCatalog.lastWrite.year, 2021);
  EXPECT_EQ(fromCatalog.lastWrite.month, 1);
  EXPECT_EQ(fromCatalog.lastWrite.day, 1);
  // Friday is 5, so the count starts with Sunday at 0.
  EXPECT_EQ(fromCatalog.lastWrite.dayOfWeek, 5);
}

}  // namespace
}  // namespace bueng
