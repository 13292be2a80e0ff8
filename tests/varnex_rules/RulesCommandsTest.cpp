// The rules and select commands of varnex, run as a user runs them: the built program on real
// folders, drive C mapped to a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "varnex/RulesCommands.h"

namespace {

namespace fs = std::filesystem;

// Result of one run: status stays -1 unless the program exited normally, so a signal never matches
// an expected status; out and err hold all it wrote to each stream.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps a string in single quotes for the shell; each quote inside becomes '\'' (close, escaped
// quote, reopen), so it's turns into 'it'\''s' and no argument is split or expanded.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class VarnexRules : public ::testing::Test {
 protected:
  // Drive C gets d/a.txt (2 bytes), d/sub/b.txt (3 bytes) and empty/deeper with no files; these
  // sizes make the 5 bytes the select test expects.
  void SetUp() override {
    root_ = tmp_ / "c";
    fs::create_directories(root_ + "/d/sub");
    tmp_.write("c/d/a.txt", "aa");
    tmp_.write("c/d/sub/b.txt", "bbb");
    fs::create_directories(root_ + "/empty/deeper");
  }

  // Runs varnex in drive C's root folder with `drives` as BUENG_DRIVES.
  Outcome Varnex(const std::vector<std::string>& args, const std::string& drives = "",
                 const std::string& env = "") {
    // cd makes relative arguments resolve against drive C's root; `env` comes first so its
    // assignments and BUENG_DRIVES all apply to the one command, and an empty `drives` maps only C
    // to root_.
    std::string command = "cd " + Quote(root_) + " && " + env +
                          " BUENG_DRIVES=" + Quote(drives.empty() ? "C=" + root_ : drives) + " " +
                          Quote(BUENG_VARNEX);
    for (const std::string& a : args) command += " " + Quote(a);
    // Output files lie beside drive C, not in it, so no walk of C sees them; stdin from /dev/null
    // keeps a prompt from waiting. Each run overwrites the last out and err.
    command += " >" + Quote(tmp_ / "out") + " 2>" + Quote(tmp_ / "err") + " </dev/null";
    Outcome r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Slurp(tmp_ / "out");
    r.err = Slurp(tmp_ / "err");
    return r;
  }
  bool Exists(const std::string& name) const { return fs::exists(root_ + "/" + name); }

  bueng::test::TempDir tmp_;
  std::string root_;
};

// Each case pairs arguments with the exit status and a piece of the error text they must give;
// none may leave l.icl behind, whichever stage refused it.
TEST_F(VarnexRules, BadInputIsRefusedAndCreatesNothing) {
  fs::create_directories(root_ + "/-odd");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"rules", "add", "l.icl", "--exlude", "d"}, 2, "unknown option '--exlude'"},
      {{"rules", "add", "l.icl", ""}, 2, "cannot be empty"},
      {{"rules", "add", "l.icl", "d/a.txt", "C:\\a\\?"}, 1, "not valid"},
      {{"rules", "add", "l.icl", "/elsewhere/x"}, 1, "no mapped drive"},
      {{"rules", "add", "l.icl", "\xff"}, 1, "not valid UTF-8"},
      {{"rules", "--drive"}, 2, "--drive wants LETTER=FOLDER"},
      {{"rules", "list", ""}, 2, "list file name is empty"},
      {{"rules", "list", "d"}, 1, "'d' is a folder, not a list file"},
      {{"rules", "remove", "l.icl", "0"}, 1, "The file, folder or entry was not found"},
      {{"select", "l.icl"}, 1, "not found"},
  };
  for (const auto& c : cases) {
    const Outcome r = Varnex(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(Exists("l.icl")) << c.args.back();
  }
  // A drive list with an item that maps nothing is named.
  const Outcome r = Varnex({"rules", "list", "l.icl"}, "garbage");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("BUENG_DRIVES='garbage'"), std::string::npos) << r.err;
}

// d/ with its trailing slash becomes the whole-folder pattern C:\d\*\*, --exclude applies to the
// next path until --include switches back, and -- ends the options. A missing path, a path on an
// unmapped drive and a folder named without a slash only warn, and the run exits 0.
TEST_F(VarnexRules, AddTakesFoldersOptionsAndWarns) {
  const Outcome r = Varnex({"rules", "add", "l.icl", "d/", "--exclude", "d/sub/", "--include", "--",
                            "nothere/x", "D:\\x\\y", "d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("include  C:\\d\\*\\*"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("exclude  C:\\d\\sub\\*\\*"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("include  C:\\nothere\\x"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'D:\\x\\y' lies on no mapped drive"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'d' is a folder"), std::string::npos) << r.err;

  // A read-only list file is left as it is.
  const std::string before = Slurp(root_ + "/l.icl");
  ::chmod((root_ + "/l.icl").c_str(), 0444);
  // With the list file made read-only, a failed add must leave its bytes exactly as before.
  const Outcome ro = Varnex({"rules", "add", "l.icl", "d/x"});
  EXPECT_EQ(ro.status, 1);
  EXPECT_NE(ro.err.find("Access was denied"), std::string::npos) << ro.err;
  EXPECT_EQ(Slurp(root_ + "/l.icl"), before);
  // No rule at index 7 exists in this list, so remove must name it.
  const Outcome rm = Varnex({"rules", "remove", "l.icl", "7"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_NE(rm.err.find("holds no rule '7'"), std::string::npos) << rm.err;
}

TEST_F(VarnexRules, TestAndSelectAnswerAsTheWalkDoes) {
  // The list includes d/ and empty/; d then gets a FIFO, a dangling link, a link to a folder
  // outside d, and a name holding byte 0xff, which is not valid UTF-8.
  ASSERT_EQ(Varnex({"rules", "add", "l.icl", "d/", "empty/"}).status, 0);
  ASSERT_EQ(::mkfifo((root_ + "/d/fifo").c_str(), 0600), 0);
  fs::create_symlink("nowhere", root_ + "/d/broken");
  fs::create_directories(root_ + "/real");
  tmp_.write("c/real/r.txt", "r");
  fs::create_directory_symlink(root_ + "/real", root_ + "/d/linked");
  const int bad = ::open((root_ + "/d/bad\xff.txt").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(bad, 0);
  ::close(bad);

  // C:\..\..\d\a.txt climbs above the root and is answered as C:\d\a.txt; d/linked/r.txt and
  // C:\real\r.txt reach one file, but only the path through the link is refused for it.
  const Outcome t = Varnex({"rules", "test", "l.icl", "C:\\..\\..\\d\\a.txt", "C:\\d\\fifo",
                            "d/broken", "d/linked/r.txt", "C:\\real\\r.txt"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("selected      C:\\d\\a.txt: by rule 0 (include C:\\d\\*\\*)\n"),
            std::string::npos)
      << t.out;
  EXPECT_NE(t.out.find("not selected  C:\\d\\fifo (a socket, FIFO"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("not selected  C:\\d\\broken (a symbolic link"), std::string::npos);
  EXPECT_NE(t.out.find("not selected  C:\\d\\linked\\r.txt (below the symbolic link"),
            std::string::npos);
  EXPECT_NE(t.out.find("not selected  C:\\real\\r.txt: no rule names it\n"), std::string::npos)
      << t.out;

  // Selected are a.txt (2 bytes) and sub/b.txt (3 bytes): 2 files, 5 bytes, in d and d/sub. The
  // FIFO, the dangling link and the bad name are the 3 skipped items, listed as select prints
  // them.
  const Outcome s = Varnex({"select", "--verbose", "l.icl"});
  ASSERT_EQ(s.status, 0) << s.err;
  // The empty folders are walked but hold nothing selected.
  EXPECT_NE(s.out.find("2 files, 5 bytes (5 B) selected, in 2 folders that hold selected files"),
            std::string::npos)
      << s.out;
  EXPECT_NE(s.out.find("3 skipped: "), std::string::npos) << s.out;
  for (const char* listed : {"/d/fifo: a socket, FIFO or device", "/d/broken: a symbolic link",
                             "/d/bad\xef\xbf\xbd.txt: a name that is no engine name"}) {
    EXPECT_NE(s.out.find(listed), std::string::npos) << listed << "\n" << s.out;
  }
  EXPECT_EQ(Varnex({"select", "l.icl"}).out.find("  skipped  "), std::string::npos);
}

// Rule indices follow the order added: 0 is d/, 1 is tmp/, 2 excludes d/sub/. TMPDIR makes C:\tmp
// the engine's temporary folder, so its built-in exclusion decides t.txt although rule 1 includes
// it.
TEST_F(VarnexRules, TestSaysWhichRuleOrBuiltInExclusionDecided) {
  tmp_.write("c/tmp/t.txt", "t");
  ASSERT_EQ(Varnex({"rules", "add", "l.icl", "d/", "tmp/", "--exclude", "d/sub/"}).status, 0);
  const Outcome t =
      Varnex({"rules", "test", "l.icl", "d/a.txt", "d/sub/b.txt", "tmp/t.txt", "empty/gone.txt"},
             "", "TMPDIR=" + Quote(root_ + "/tmp"));
  ASSERT_EQ(t.status, 0) << t.err;
  // The whole output is compared, so spacing, order and each trailing newline matter; gone.txt
  // lies in no ruled folder and does not exist, and both are reported.
  EXPECT_EQ(t.out,
            "selected      C:\\d\\a.txt: by rule 0 (include C:\\d\\*\\*)\n"
            "not selected  C:\\d\\sub\\b.txt: excluded by rule 2 (exclude C:\\d\\sub\\*\\*)\n"
            "not selected  C:\\tmp\\t.txt: excluded: built-in exclusion of the engine's temporary "
            "folder\n"
            "not selected  C:\\empty\\gone.txt: no rule names it (no such file)\n");
}

// A path longer than an engine path may be is answered about (the engine once answered success
// for a path it had not converted, and varnex then named the list file or stale memory).
TEST_F(VarnexRules, TestAnswersAboutAnOverLongPath) {
  ASSERT_EQ(Varnex({"rules", "add", "l.icl", "d/"}).status, 0);
  const std::string longName(300, 'n');
  const Outcome t = Varnex({"rules", "test", "l.icl", "d/" + longName + "/x.txt", "d/a.txt"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("not selected  C:\\d\\" + longName + "\\x.txt: the path has 311 characters"),
            std::string::npos)
      << t.out;
  EXPECT_NE(t.out.find("selected      C:\\d\\a.txt: by rule 0"), std::string::npos) << t.out;
  EXPECT_EQ(t.out.find("l.icl"), std::string::npos) << t.out;
}

// Each text is either accepted with exactly the code shown or refused; refusals include the empty
// text, a bare letter, a sign, a value past 32 bits such as 0x1FFFFFFFF, and a word.
TEST(VarnexExplainCode, ReadsTheFormsVarnexPrints) {
  const struct {
    const char* text;
    bool ok;
    uint32_t code;
  } cases[] = {
      {"5", true, 5},
      {"0x20000069", true, 0x20000069},
      {"0x80070005", true, 5},
      {"A105", true, 0x20000069},
      {"a105:", true, 0x20000069},
      {"W19", true, 19},
      {"H0-16389", true, 0x80004005},
      {"H7-5", true, 5},
      {"0x8004D00A", true, 0x8004D00A},
      {"", false, 0},
      {"A", false, 0},
      {"A70000", false, 0},
      {"W-1", false, 0},
      {"H0", false, 0},
      {"-5", false, 0},
      {"0x1FFFFFFFF", false, 0},
      {"twelve", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t code = 0;
    EXPECT_EQ(varnex::ParseExplainCode(c.text, code), c.ok) << c.text;
    // code is only compared for accepted texts; what a refused parse leaves in it is not checked.
    if (c.ok) {
      EXPECT_EQ(code, c.code) << c.text;
    }
  }
}

}  // namespace
