// varnex backs up what a Linux tree holds: links, FIFOs, hard links and folders without files
// are entries of their own, nothing is skipped as a special file, and the medium checks sound.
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

bool Has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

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
  fs::create_symlink("a.txt", tmp / "src/link");
  fs::create_symlink("d", tmp / "src/folder-link");
  fs::create_symlink("nowhere", tmp / "src/dangling");
  fs::create_hard_link(tmp / "src/a.txt", tmp / "src/d/hard");
  ASSERT_EQ(::mkfifo((tmp / "src/fifo").c_str(), 0600), 0);
  const std::string global =
      "--base " + Quoted(tmp / "base") + " --drive " + Quoted("S=" + (tmp / "src")) + " ";
  const std::string medium = Quoted(tmp / "medium");

  const Outcome backup = Varnex(global + "backup --to " + medium + " " + Quoted(tmp / "src"), true);
  ASSERT_EQ(backup.status, 0) << backup.out;
  EXPECT_FALSE(Has(backup.out, "special")) << backup.out;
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
  const Outcome again = Varnex(global + "backup --to " + medium + " " + Quoted(tmp / "src"), true);
  EXPECT_EQ(again.status, 0) << again.out;
}

}  // namespace
