// varnex backs up what a Linux tree holds: links, FIFOs, hard links and folders without files
// are entries of their own, nothing is skipped as a special file, and the medium checks sound.
#include <fcntl.h>
#include <gtest/gtest.h>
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

// True when `what` occurs anywhere in `text`; an empty `what` is found in any text.
bool Has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// Wraps a path in single quotes so the shell that Varnex runs takes it as one word, spaces
// included.
std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VarnexPosix, LinksFifosAndEmptyFoldersAreBackedUpAndTheMediumChecksSound) {
  ASSERT_NE(std::getenv("VARNEX_BIN"), nullptr);
  bueng::test::TempDir tmp;
  tmp.write("src/a.txt", "alpha");
  tmp.write("src/d/b.txt", "beta");
  tmp.mkdir("src/empty");
  // Link targets are relative to the link's own folder, and "dangling" points at nothing, so the
  // backup has to store each link as an entry rather than follow it.
  fs::create_symlink("a.txt", tmp / "src/link");
  fs::create_symlink("d", tmp / "src/folder-link");
  fs::create_symlink("nowhere", tmp / "src/dangling");
  // The hard link shares a.txt's inode, so both names are one file.
  fs::create_hard_link(tmp / "src/a.txt", tmp / "src/d/hard");
  ASSERT_EQ(::mkfifo((tmp / "src/fifo").c_str(), 0600), 0);
  // The trailing space lets each subcommand be appended directly.
  const std::string global =
      "--base " + Quoted(tmp / "base") + " --drive " + Quoted("S=" + (tmp / "src")) + " ";
  const std::string medium = Quoted(tmp / "medium");

  // Errors are captured with stdout, so a warning about special files on stderr would also fail
  // the next check.
  const Outcome backup = Varnex(global + "backup --to " + medium + " " + Quoted(tmp / "src"), true);
  ASSERT_EQ(backup.status, 0) << backup.out;
  EXPECT_FALSE(Has(backup.out, "special")) << backup.out;
  // The run's log lands in the base folder; neither skip message may appear there.
  const std::string log = ReadAll(tmp / "base/Varnex.SLG");
  EXPECT_FALSE(Has(log, "Skipping a special file")) << log;
  EXPECT_FALSE(Has(log, "Skipping a symbolic link")) << log;

  const Outcome ls = Varnex(global + "ls -R --from " + medium + " " + Quoted(tmp / "src"));
  ASSERT_EQ(ls.status, 0) << ls.out;
  for (const char* name : {"empty/", "link", "folder-link", "dangling", "fifo", "hard"})
    EXPECT_TRUE(Has(ls.out, name)) << name << "\n" << ls.out;

  // Entries without data have no copy on the medium, and the medium is sound.
  const Outcome check = Varnex(global + "check --read-data --from " + medium, true);
  EXPECT_EQ(check.status, 0) << check.out;
  // A second backup onto the same medium must also succeed with these entries already recorded.
  const Outcome again = Varnex(global + "backup --to " + medium + " " + Quoted(tmp / "src"), true);
  EXPECT_EQ(again.status, 0) << again.out;
}

// What a backup recorded comes back: modes, nanosecond times, links as links (never followed),
// the FIFO, the hard-linked pair as one file, the folder without files; ls shows modes and
// link targets.
TEST(VarnexPosix, RestoreGivesBackWhatTheTreeWas) {
  ASSERT_NE(std::getenv("VARNEX_BIN"), nullptr);
  bueng::test::TempDir tmp;
  tmp.write("src/run.sh", "#!/bin/sh\n");
  tmp.write("src/d/secret", "s");
  tmp.mkdir("src/empty");
  fs::create_symlink("run.sh", tmp / "src/link");
  fs::create_symlink("../../outside", tmp / "src/d/up");
  fs::create_hard_link(tmp / "src/run.sh", tmp / "src/d/hard");
  ASSERT_EQ(::mkfifo((tmp / "src/fifo").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((tmp / "src/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp / "src/d/secret").c_str(), 0400), 0);
  ASSERT_EQ(::chmod((tmp / "src/empty").c_str(), 0750), 0);
  // utimensat takes access time first and modification time second, so only 1700000000.987654321
  // is checked after the restore.
  const struct timespec times[2] = {{1600000000, 123456789}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "src/d/secret").c_str(), times, 0), 0);
  const std::string global =
      "--base " + Quoted(tmp / "base") + " --drive " + Quoted("S=" + (tmp / "src")) + " ";
  const std::string medium = Quoted(tmp / "medium");
  ASSERT_EQ(Varnex(global + "backup --to " + medium + " " + Quoted(tmp / "src"), true).status, 0);

  const Outcome ls = Varnex(global + "ls -R --from " + medium + " " + Quoted(tmp / "src"));
  ASSERT_EQ(ls.status, 0) << ls.out;
  for (const char* shown : {"-rwxr-xr-x", "-r--------", "link -> run.sh", "prw-r-----"})
    EXPECT_TRUE(Has(ls.out, shown)) << shown << "\n" << ls.out;

  const fs::path out = tmp / "out";
  const Outcome restore =
      Varnex(global + "restore --from " + medium + " --target " + Quoted(out), true);
  ASSERT_EQ(restore.status, 0) << restore.out;
  const fs::path back = out / "Drive_S";
  // `mode` uses lstat, so links are examined themselves, and it leaves its result in the shared
  // `st`; the checks on st_mtim and S_ISDIR read the stat of the mode call just before them.
  struct stat st {};
  const auto mode = [&](const fs::path& p) {
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  };
  EXPECT_EQ(mode(back / "run.sh") & 07777, 0755u);
  EXPECT_EQ(mode(back / "d/secret") & 07777, 0400u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(mode(back / "empty") & 07777, 0750u);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(S_ISFIFO(mode(back / "fifo")));
  EXPECT_TRUE(S_ISLNK(mode(back / "link")));
  EXPECT_EQ(fs::read_symlink(back / "link"), "run.sh");
  EXPECT_EQ(fs::read_symlink(back / "d/up"), "../../outside");
  // The link to ../../outside was restored as a link and never followed, so nothing was created
  // outside the target.
  EXPECT_FALSE(fs::exists(tmp / "outside"));  // a link's target is data, never followed
  // The comma operator runs `mode` first, then reads the inode it stored.
  const ino_t first = (mode(back / "run.sh"), st.st_ino);
  // An equal inode means the pair was restored as one hard-linked file, not two copies.
  EXPECT_EQ((mode(back / "d/hard"), st.st_ino), first);
  EXPECT_EQ(ReadAll(back / "d/hard"), "#!/bin/sh\n");
}

}  // namespace
