// varnex as a user runs it: the built program on real folders, its exit statuses and output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "varnex/VarnexRun.h"

namespace {

namespace fs = std::filesystem;

using varnex::test::Outcome;
using varnex::test::Varnex;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(VarnexCli, ExitStatusesOfTheCommandLine) {
  ASSERT_NE(std::getenv("VARNEX_BIN"), nullptr);
  struct Case {
    const char* args;
    int status;
  };
  const Case cases[] = {
      {"", 2},
      {"frobnicate", 2},
      {"--frobnicate version", 2},
      {"backup --frobnicate", 2},
      {"backup --to", 2},
      {"--help", 0},
      {"--version", 0},
      {"version --json", 0},
      {"backup --help", 0},
      {"--help snapshots", 0},
      {"ls --help", 0},
      {"restore --help", 0},
      {"forget --help", 0},
      {"fetch --help", 0},
      {"check --help", 0},
      {"estimate --help", 0},
      {"explain --help", 0},
      {"rules --help", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Varnex(c.args).status, c.status) << c.args;
  EXPECT_NE(Varnex("restore --help").out.find("--overwrite never|always"), std::string::npos);
}

// The base folder holds the catalogs, logs and keys of every backup: varnex makes it private
// (each folder it creates on the way too), and what the engine keeps in it is private as well.
TEST(VarnexCli, BaseFolderIsPrivate) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("src/a.txt", "alpha");
  const fs::path base = root / "home/base";
  const std::string global =
      "--quiet --base '" + base.string() + "' --drive 'S=" + (root / "src").string() + "' ";
  ASSERT_EQ(Varnex(global + "backup --to '" + (root / "medium").string() + "' '" +
                   (root / "src").string() + "'")
                .status,
            0);
  const auto mode = [](const fs::path& p) {
    return static_cast<unsigned>(fs::symlink_status(p).permissions() & fs::perms::mask);
  };
  EXPECT_EQ(mode(root / "home"), 0700u);
  EXPECT_EQ(mode(base), 0700u);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    if (e.is_directory()) {
      EXPECT_EQ(mode(e.path()), 0700u) << e.path();
    } else {
      ++files;
      EXPECT_EQ(mode(e.path()) & 077, 0u) << e.path();
    }
  }
  EXPECT_GT(files, 0u);
}

TEST(VarnexCli, BackupBrowseRestoreCheckAndForget) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("src/docs/a.txt", "alpha, first");
  tmp.write("src/docs/b.txt", "bravo");
  tmp.write("src/photos/2026/p.jpg", "not really a photo");
  // Drive S: is the tree, so a backup walks it alone.
  const std::string global = "--quiet --base '" + (root / "base").string() +
                             "' --drive 'S=" + (root / "src").string() + "' ";
  const std::string medium = "'" + (root / "medium").string() + "'";
  const std::string src = "'" + (root / "src").string() + "'";

  ASSERT_EQ(Varnex(global + "backup --to " + medium + " " + src).status, 0);
  EXPECT_EQ(Read(root / "medium/Drive_S/docs/a.txt"), "alpha, first");
  // Revision times are told apart by the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  tmp.write("src/docs/a.txt", "alpha, second and longer");
  ASSERT_EQ(Varnex(global + "backup --to " + medium + " " + src).status, 0);

  const Outcome snapshots = Varnex(global + "snapshots --json --from " + medium);
  ASSERT_EQ(snapshots.status, 0);
  ASSERT_EQ(Count(snapshots.out, "\"timeValue\":"), 2u) << snapshots.out;
  // Newest first: the second "time" is the first revision's.
  const size_t second = snapshots.out.find("\"time\":\"", snapshots.out.find("\"time\":\"") + 1);
  const std::string firstTime = snapshots.out.substr(second + 8, 19);

  const Outcome ls = Varnex(global + "ls -R --from " + medium + " " + src);
  EXPECT_EQ(ls.status, 0);
  for (const char* name : {"docs/", "a.txt", "b.txt", "p.jpg"})
    EXPECT_NE(ls.out.find(name), std::string::npos) << name << "\n" << ls.out;

  // As of the first revision: unchanged files come back; a.txt changed since and the medium
  // keeps one version, so it is skipped (exit 3).
  const std::string target = "'" + (root / "out").string() + "'";
  EXPECT_EQ(
      Varnex(global + "restore --from " + medium + " --at '" + firstTime + "' --target " + target)
          .status,
      3);
  EXPECT_EQ(Read(root / "out/Drive_S/docs/b.txt"), "bravo");
  EXPECT_EQ(Read(root / "out/Drive_S/photos/2026/p.jpg"), "not really a photo");
  EXPECT_FALSE(fs::exists(root / "out/Drive_S/docs/a.txt"));
  // The newest revision of one folder restores whole.
  EXPECT_EQ(Varnex(global + "restore --from " + medium + " --target '" + (root / "new").string() +
                   "' " + src + "/docs")
                .status,
            0);
  EXPECT_EQ(Read(root / "new/Drive_S/docs/a.txt"), "alpha, second and longer");

  EXPECT_EQ(Varnex(global + "check --read-data --from " + medium).status, 0);
  const fs::path copy = root / "medium/Drive_S/photos/2026/p.jpg";
  fs::rename(copy, root / "p.jpg");
  const Outcome check = Varnex(global + "check --json --from " + medium);
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("\"problem\":\"missing\""), std::string::npos) << check.out;
  // A copy of other contents but the same size is found by reading it.
  fs::rename(root / "p.jpg", copy);
  std::ofstream(copy, std::ios::binary) << "NOT really a photo";
  EXPECT_EQ(Varnex(global + "check --from " + medium).status, 0);
  EXPECT_EQ(Varnex(global + "check --read-data --from " + medium).status, 1);

  EXPECT_EQ(Varnex(global + "forget --from " + medium + " " + src + "/docs/b.txt").status, 0);
  EXPECT_FALSE(fs::exists(root / "medium/Drive_S/docs/b.txt"));
  EXPECT_TRUE(fs::exists(root / "medium/Drive_S/docs/a.txt"));
  EXPECT_EQ(Varnex(global + "ls --from " + medium + " " + src + "/docs").out.find("b.txt"),
            std::string::npos);
  EXPECT_EQ(Varnex(global + "forget --from " + medium + " " + src + "/none.txt").status, 1);

  EXPECT_EQ(Varnex(global + "forget --all --from " + medium).status, 0);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "medium"))
    files += e.is_regular_file() && e.path().filename() != "backup.vdb" &&
             e.path().filename() != "varnex-medium" && e.path().filename() != "backup.lck";
  EXPECT_EQ(files, 0u);
}

// A medium is known by the id stored on it: moved or renamed it keeps its history, and a medium
// without an id (backed up before media had one) is given one and keeps its history too.
TEST(VarnexCli, AMovedMediumKeepsItsHistory) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("src/a.txt", "alpha");
  tmp.write("src/b.txt", "bravo");
  const std::string global = "--quiet --base '" + (root / "base").string() +
                             "' --drive 'S=" + (root / "src").string() + "' ";
  const std::string src = "'" + (root / "src").string() + "'";
  const auto backup = [&](const char* medium) {
    return Varnex(global + "backup --json --to '" + (root / medium).string() + "' " + src);
  };
  const auto revisions = [&](const char* medium) {
    const Outcome o = Varnex(global + "snapshots --json --from '" + (root / medium).string() + "'");
    EXPECT_EQ(o.status, 0);
    return Count(o.out, "\"timeValue\":");
  };

  ASSERT_EQ(backup("m1").status, 0);
  const fs::path id = root / "m1/varnex-medium";
  ASSERT_TRUE(fs::is_regular_file(id));
  EXPECT_EQ(fs::status(id).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string first = Read(id);

  struct Step {
    const char* from;  // renamed to `to` before the backup
    const char* to;
    const char* change;  // the file changed before it
    bool dropId;         // the medium loses its id first
    size_t dataFolders;  // in the base folder afterwards: the id keeps the medium's data folder
  };
  const auto dataFolders = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root / "base")) n += e.is_directory();
    return n;
  };
  const size_t before = dataFolders();
  const Step steps[] = {{"m1", "m2", "a.txt", false, before},
                        {"m2", "m2", "b.txt", true, before + 1},
                        {"m2", "m3", "a.txt", false, before + 1}};
  size_t expected = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.from) + " -> " + step.to);
    // Revision times are told apart by the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    tmp.write(std::string("src/") + step.change, std::string("changed before ") + step.to);
    if (step.dropId) fs::remove(root / step.from / "varnex-medium");
    if (std::string(step.from) != step.to) fs::rename(root / step.from, root / step.to);
    const Outcome run = backup(step.to);
    ASSERT_EQ(run.status, 0);
    // Incremental: the other file is unchanged, only the changed one is stored.
    EXPECT_NE(run.out.find("\"unchangedFiles\":1"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"storedFiles\":1"), std::string::npos) << run.out;
    EXPECT_EQ(revisions(step.to), ++expected);
    EXPECT_EQ(dataFolders(), step.dataFolders);
  }
  EXPECT_NE(Read(root / "m3/varnex-medium"), first);
}

// A medium someone else can write: a copy swapped for a FIFO, for a link to a file of the same
// contents outside the medium, or lying below a folder swapped for such a link is reported, never
// followed and never waited on.
TEST(VarnexCli, CheckReportsCopiesThatAreNoRegularFiles) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("src/a.txt", "alpha");
  tmp.write("src/b.txt", "bravo");
  tmp.write("src/sub/c.txt", "charlie");
  const std::string global = "--quiet --base '" + (root / "base").string() +
                             "' --drive 'S=" + (root / "src").string() + "' ";
  const std::string medium = "'" + (root / "medium").string() + "'";
  ASSERT_EQ(Varnex(global + "backup --to " + medium + " '" + (root / "src").string() + "'").status,
            0);
  ASSERT_EQ(Varnex(global + "check --read-data --from " + medium).status, 0);
  const fs::path drive = root / "medium/Drive_S";
  // Outside the medium, copies of the same contents.
  tmp.write("elsewhere/b.txt", "bravo");
  tmp.write("elsewhere/sub/c.txt", "charlie");
  fs::remove(drive / "a.txt");
  ASSERT_EQ(::mkfifo((drive / "a.txt").c_str(), 0600), 0);
  fs::remove(drive / "b.txt");
  fs::create_symlink(root / "elsewhere/b.txt", drive / "b.txt");
  fs::remove_all(drive / "sub");
  fs::create_directory_symlink(root / "elsewhere/sub", drive / "sub");

  for (const char* options : {"check --json", "check --json --read-data"}) {
    const Outcome check = Varnex(global + options + " --from " + medium);
    EXPECT_EQ(check.status, 1) << options << "\n" << check.out;
    EXPECT_EQ(Count(check.out, "\"problem\":\"not a regular file on the medium\""), 3u)
        << options << "\n"
        << check.out;
  }
}

// A file name holding terminal controls comes out escaped wherever varnex prints it as text.
TEST(VarnexCli, NamesWithControlCharactersAreEscaped) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  const std::string name = "x\x1b]0;owned\x07\nforged\x7f\xc2\x9b.txt";
  const std::string shown = "x\\x1b]0;owned\\x07\\x0aforged\\x7f\\x9b.txt";
  tmp.write("src/" + name, "contents");
  const std::string global = "--quiet --base '" + (root / "base").string() +
                             "' --drive 'S=" + (root / "src").string() + "' ";
  const std::string medium = "'" + (root / "medium").string() + "'";
  ASSERT_EQ(Varnex(global + "backup --to " + medium + " '" + (root / "src").string() + "'").status,
            0);
  ASSERT_TRUE(fs::exists(root / "medium/Drive_S" / name));

  const auto expectEscaped = [&](const Outcome& run, const std::string& what) {
    EXPECT_NE(run.out.find(shown), std::string::npos) << what << "\n" << run.out;
    EXPECT_EQ(run.out.find_first_of("\x1b\x07\x7f"), std::string::npos) << what;
    EXPECT_EQ(run.out.find("\xc2\x9b"), std::string::npos) << what;
    EXPECT_EQ(run.out.find("\nforged"), std::string::npos) << what;
  };
  expectEscaped(Varnex(global + "ls --from " + medium + " '" + (root / "src").string() + "'"),
                "ls");
  // JSON escapes them in its own way.
  const Outcome json =
      Varnex(global + "ls --json --from " + medium + " '" + (root / "src").string() + "'");
  EXPECT_NE(json.out.find("x\\u001b]0;owned\\u0007\\nforged\\u007f\\u009b.txt"), std::string::npos)
      << json.out;
  // A restore beside a file of that name skips it and says so on stderr.
  tmp.write("out/Drive_S/" + name, "in the way");
  const Outcome restore = Varnex(
      global + "restore --from " + medium + " --target '" + (root / "out").string() + "'", true);
  EXPECT_EQ(restore.status, 3) << restore.out;
  expectEscaped(restore, "restore");
  fs::remove(root / "medium/Drive_S" / name);
  const Outcome check = Varnex(global + "check --from " + medium, true);
  EXPECT_EQ(check.status, 1);
  expectEscaped(check, "check");
}

// What varnex says when something cannot be done tells the user why and what to run next.
TEST(VarnexCli, FailuresSayWhyAndWhatToDo) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("src/a.txt", "alpha, first");
  tmp.write("src/b.txt", "bravo");
  const std::string global =
      "--base '" + (root / "base").string() + "' --drive 'S=" + (root / "src").string() + "' ";
  const std::string medium = "'" + (root / "medium").string() + "'";
  const std::string src = "'" + (root / "src").string() + "'";
  ASSERT_EQ(Varnex(global + "--quiet backup --to " + medium + " " + src).status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  tmp.write("src/a.txt", "alpha, second");
  ASSERT_EQ(Varnex(global + "--quiet backup --to " + medium + " " + src).status, 0);
  const Outcome snapshots = Varnex(global + "snapshots --json --from " + medium);
  const size_t second = snapshots.out.find("\"time\":\"", snapshots.out.find("\"time\":\"") + 1);
  ASSERT_NE(second, std::string::npos) << snapshots.out;
  const std::string firstTime = snapshots.out.substr(second + 8, 19);

  // The older version of a changed file is no longer on the medium: said so, not "damaged".
  const Outcome older = Varnex(global + "restore --from " + medium + " --at '" + firstTime +
                                   "' --target '" + (root / "out").string() + "'",
                               true);
  EXPECT_EQ(older.status, 3);
  EXPECT_NE(older.out.find("a.txt: a newer version replaced this copy on the medium"),
            std::string::npos)
      << older.out;
  EXPECT_NE(older.out.find("restored 1 file ("), std::string::npos) << older.out;

  // A new machine (another base folder) is told to fetch the medium's catalogs first.
  const std::string elsewhere =
      "--base '" + (root / "other").string() + "' --drive 'S=" + (root / "src").string() + "' ";
  for (const char* command : {"snapshots", "ls", "restore --target '/nonexistent/x'", "check"}) {
    const Outcome run = Varnex(elsewhere + command + " --from " + medium, true);
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_NE(run.out.find("run 'varnex fetch --from "), std::string::npos) << command << "\n"
                                                                            << run.out;
  }

  // A damaged catalog of this machine is named, and fetching mends it.
  fs::path catalog;
  for (const auto& e : fs::recursive_directory_iterator(root / "base"))
    if (e.path().extension() == ".VDB" && e.path() > catalog) catalog = e.path();
  ASSERT_FALSE(catalog.empty());
  {
    std::fstream f(catalog, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200);
    f.write("XXXX", 4);
  }
  const Outcome damaged = Varnex(global + "ls --from " + medium, true);
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.out.find("the catalog " + catalog.string() + " on this machine is damaged"),
            std::string::npos)
      << damaged.out;
  EXPECT_EQ(Varnex(global + "--quiet fetch --from " + medium).status, 0);
  EXPECT_EQ(Varnex(global + "ls --from " + medium).status, 0);

  // A medium without a catalog says so.
  fs::create_directories(root / "empty");
  const Outcome empty = Varnex(global + "fetch --from '" + (root / "empty").string() + "'", true);
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.out.find("holds no backup.vdb"), std::string::npos) << empty.out;
  const Outcome none = Varnex(global + "snapshots --from '" + (root / "empty").string() + "'");
  EXPECT_NE(none.out.find("holds no backup set"), std::string::npos) << none.out;
}

// Names the engine cannot hold are named as they are on disk, with a text that says why.
TEST(VarnexCli, NamesTheEngineCannotHoldAreShownAsOnDisk) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("src/ok.txt", "fine");
  tmp.write("src/back\\slash.txt", "slash");
  tmp.write("src/bad\xffname.txt", "bytes");
  const std::string global =
      "--base '" + (root / "base").string() + "' --drive 'S=" + (root / "src").string() + "' ";
  const Outcome run = Varnex(
      global + "backup --to '" + (root / "medium").string() + "' '" + (root / "src").string() + "'",
      true);
  EXPECT_EQ(run.status, 3) << run.out;
  EXPECT_NE(run.out.find((root / "src").string() + "/back\\slash.txt: W123"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find((root / "src").string() + "/bad\\xffname.txt: W1113: The name is not "
                                                   "valid UTF-8"),
            std::string::npos)
      << run.out;
}

// Smaller answers: a mistyped command, ls of a file, counts of older revisions, JSON forms.
TEST(VarnexCli, AnswersFitTheQuestion) {
  const Outcome typo = Varnex("snapshot --from /nowhere", true);
  EXPECT_EQ(typo.status, 2);
  EXPECT_NE(typo.out.find("did you mean 'snapshots'?"), std::string::npos) << typo.out;
  const Outcome explain = Varnex("--json explain A2203");
  EXPECT_EQ(explain.status, 0);
  EXPECT_EQ(explain.out.rfind("{\"command\":\"explain\",\"codes\":[{", 0), 0u) << explain.out;
  // The help of backup and restore says what a medium and a Linux backup do not keep.
  for (const char* command : {"backup", "restore"}) {
    const Outcome help = Varnex(std::string(command) + " --help");
    EXPECT_NE(help.out.find("Limits: "), std::string::npos) << command;
    EXPECT_NE(help.out.find("newest"), std::string::npos) << command;
  }
  EXPECT_NE(Varnex("backup --help").out.find("does not keep owners"), std::string::npos);

  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("src/docs/a.txt", "alpha");
  tmp.write("src/docs/b.txt", "bravo");
  const std::string global =
      "--base '" + (root / "base").string() + "' --drive 'S=" + (root / "src").string() + "' ";
  const std::string medium = "'" + (root / "medium").string() + "'";
  const std::string src = "'" + (root / "src").string() + "'";
  ASSERT_EQ(Varnex(global + "--quiet backup --to " + medium + " " + src).status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  tmp.write("src/docs/a.txt", "alpha, changed");
  ASSERT_EQ(Varnex(global + "--quiet backup --to " + medium + " " + src).status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  tmp.write("src/docs/c.txt", "charlie");
  ASSERT_EQ(Varnex(global + "--quiet backup --to " + medium + " " + src).status, 0);

  const Outcome ls = Varnex(global + "ls --from " + medium + " " + src + "/docs/a.txt");
  EXPECT_EQ(ls.status, 0);
  EXPECT_NE(ls.out.find("a.txt"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("b.txt"), std::string::npos) << ls.out;
  EXPECT_EQ(Varnex(global + "ls --from " + medium + " " + src + "/docs/none.txt").status, 1);

  // The older revisions' counts are shown with what they count.
  const Outcome text = Varnex(global + "snapshots --from " + medium);
  EXPECT_NE(text.out.find("changed or removed 1 file (5 B of earlier versions"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("(first)"), std::string::npos) << text.out;
  const Outcome json = Varnex(global + "snapshots --json --from " + medium);
  EXPECT_EQ(Count(json.out, "\"unixTime\":"), 3u) << json.out;
  const size_t at = json.out.find("\"unixTime\":");
  const long long unix = std::atoll(json.out.c_str() + at + 11);
  EXPECT_LE(std::llabs(unix - static_cast<long long>(std::time(nullptr))), 120) << json.out;
}

// A path the user names is backed up wherever it lies: a file system other than its drive's gets a
// drive of its own, remembered in the base folder so that the next backup, ls, restore and check
// see the same engine paths. With no free letter the backup is refused, never "0 files".
TEST(VarnexCli, APathOnAnotherFileSystemGetsADriveOfItsOwn) {
  struct stat shm {};
  struct stat above {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat("/", &above) != 0 || shm.st_dev == above.st_dev)
    GTEST_SKIP() << "/dev/shm is no file system of its own here";
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  struct stat here {};
  ASSERT_EQ(::stat(root.c_str(), &here), 0);
  if (here.st_dev == shm.st_dev) GTEST_SKIP() << "the temporary folder lies on /dev/shm";
  const fs::path shared = fs::path("/dev/shm") / ("varnex-" + root.filename().string());
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removed{shared};
  fs::create_directories(shared / "dir/sub");
  std::ofstream(shared / "dir/a.txt") << "alpha";
  std::ofstream(shared / "dir/sub/b.txt") << "bravo";
  const std::string global = "--quiet --base '" + (root / "base").string() + "' ";
  const std::string medium = "'" + (root / "medium").string() + "'";
  const std::string named = "'" + (shared / "dir").string() + "'";

  const Outcome first = Varnex(global + "backup --json --to " + medium + " " + named, true);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("\"files\":2"), std::string::npos) << first.out;
  // D: is the first free letter; it stands for /dev/shm.
  EXPECT_EQ(Read(root / "medium/Drive_D" / shared.filename() / "dir/sub/b.txt"), "bravo");
  const fs::path map = root / "base/varnex-drives";
  EXPECT_EQ(Read(map), "D=/dev/shm\n");
  EXPECT_EQ(fs::status(map).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const Outcome second = Varnex(global + "backup --json --to " + medium + " " + named);
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.out.find("\"unchangedFiles\":2"), std::string::npos) << second.out;
  const Outcome ls = Varnex(global + "ls -R --from " + medium + " " + named);
  EXPECT_EQ(ls.status, 0);
  for (const char* name : {"a.txt", "b.txt"})
    EXPECT_NE(ls.out.find(name), std::string::npos) << name << "\n" << ls.out;
  EXPECT_EQ(Varnex(global + "check --read-data --from " + medium).status, 0);
  EXPECT_EQ(Varnex(global + "restore --from " + medium + " --target '" + (root / "out").string() +
                   "' " + named)
                .status,
            0);
  EXPECT_EQ(Read(root / "out/Drive_D" / shared.filename() / "dir/a.txt"), "alpha");

  // Every letter taken: refused with a message and status 1.
  std::string drives = "C=/";
  for (char letter = 'D'; letter <= 'Z'; ++letter)
    drives += std::string(";") + letter + "=" + root.string();
  ::setenv("BUENG_DRIVES", drives.c_str(), 1);
  const Outcome full = Varnex(
      "--quiet --base '" + (root / "base2").string() + "' backup --to " + medium + " " + named,
      true);
  ::unsetenv("BUENG_DRIVES");
  EXPECT_EQ(full.status, 1) << full.out;
  EXPECT_NE(full.out.find("no drive letter is free"), std::string::npos) << full.out;
}

// A --drive given once holds for the later runs with the same base folder.
TEST(VarnexCli, ADriveGivenOnceIsRemembered) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("src/a.txt", "alpha");
  const std::string base = "--quiet --base '" + (root / "base").string() + "' ";
  const std::string medium = "'" + (root / "medium").string() + "'";
  const std::string src = "'" + (root / "src").string() + "'";
  ASSERT_EQ(
      Varnex(base + "--drive 'S=" + (root / "src").string() + "' backup --to " + medium + " " + src)
          .status,
      0);
  ASSERT_TRUE(fs::exists(root / "medium/Drive_S/a.txt"));
  const Outcome ls = Varnex(base + "ls --json --from " + medium + " " + src);
  EXPECT_EQ(ls.status, 0);
  EXPECT_NE(ls.out.find("a.txt"), std::string::npos) << ls.out;
  tmp.write("src/b.txt", "bravo");
  ASSERT_EQ(Varnex(base + "backup --to " + medium + " " + src).status, 0);
  EXPECT_TRUE(fs::exists(root / "medium/Drive_S/b.txt"));
}

// What a backup has to leave out is named on stderr and ends it with status 3: a folder whose path
// reaches the length limit, and, for a user without the rights, a folder and a file they may not
// read, each with its own reason (never the medium's failure).
TEST(VarnexCli, FoldersAndFilesLeftOutAreNamedAsSkipped) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("src/ok.txt", "fine");
  // "S:\deep\" + 200 + "\" leaves too little room for a folder of 60 characters and its search.
  const std::string deep = "deep/" + std::string(200, 'a') + "/" + std::string(60, 'b');
  tmp.write("src/" + deep + "/lost.txt", "too deep");
  const std::string global =
      "--base '" + (root / "base").string() + "' --drive 'S=" + (root / "src").string() + "' ";
  const std::string src = "'" + (root / "src").string() + "'";
  const Outcome deepRun =
      Varnex(global + "backup --to '" + (root / "medium").string() + "' " + src, true);
  EXPECT_EQ(deepRun.status, 3) << deepRun.out;
  EXPECT_NE(deepRun.out.find("skipped " + (root / "src" / deep).string() + ":"), std::string::npos)
      << deepRun.out;
  EXPECT_EQ(Read(root / "medium/Drive_S/ok.txt"), "fine");

  if (geteuid() != 0 || std::system("setpriv --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv to run varnex as another user";
  fs::remove_all(root / "src/deep");
  tmp.write("src/private/secret.txt", "root's");
  tmp.write("src/locked.txt", "root's too");
  fs::permissions(root / "src/private", fs::perms::owner_all);
  fs::permissions(root / "src/locked.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  for (const char* folder : {"base2", "medium2"}) {
    fs::create_directory(root / folder);
    ASSERT_EQ(::chown((root / folder).c_str(), 65534, 65534), 0);
  }
  const Outcome run =
      Varnex("--base '" + (root / "base2").string() + "' --drive 'S=" + (root / "src").string() +
                 "' backup --to '" + (root / "medium2").string() + "' " + src,
             true, "setpriv --reuid=65534 --regid=65534 --clear-groups ");
  EXPECT_EQ(run.status, 3) << run.out;
  EXPECT_NE(run.out.find("skipped " + (root / "src/private").string() + ": W5"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("skipped " + (root / "src/locked.txt").string() + ": W5"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("A11000"), std::string::npos) << run.out;
  EXPECT_EQ(Read(root / "medium2/Drive_S/ok.txt"), "fine");
}

// A backup of one file takes that file alone; a medium and a base folder inside the folder backed
// up are passed over quietly (one note, not skipped), run after run.
TEST(VarnexCli, NamedFilesAndFoldersHoldingTheMediumBackUpCleanly) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("src/docs/a.txt", "alpha");
  tmp.write("src/docs/b.txt", "bravo");
  tmp.write("src/docs/sub/c.txt", "charlie");
  // A neighbour whose name cannot be an engine path is no concern of a backup of a.txt.
  tmp.write("src/docs/bad\xff.txt", "unnamed");
  const std::string global =
      "--base '" + (root / "src/.base").string() + "' --drive 'S=" + (root / "src").string() + "' ";
  const std::string medium = "'" + (root / "src/backup").string() + "'";

  const Outcome one = Varnex(
      global + "backup --to " + medium + " '" + (root / "src/docs/a.txt").string() + "'", true);
  EXPECT_EQ(one.status, 0) << one.out;
  EXPECT_EQ(one.out.find("skipped"), std::string::npos) << one.out;
  EXPECT_EQ(Read(root / "src/backup/Drive_S/docs/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(root / "src/backup/Drive_S/docs/b.txt"));
  fs::remove(root / "src/docs/bad\xff.txt");

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const Outcome all =
        Varnex(global + "backup --to " + medium + " '" + (root / "src").string() + "'", true);
    EXPECT_EQ(all.status, 0) << all.out;
    EXPECT_EQ(all.out.find("skipped"), std::string::npos) << all.out;
    EXPECT_EQ(Count(all.out, "note:"), 1u) << all.out;
    EXPECT_EQ(Read(root / "src/backup/Drive_S/docs/sub/c.txt"), "charlie");
    EXPECT_FALSE(fs::exists(root / "src/backup/Drive_S/backup"));
    EXPECT_FALSE(fs::exists(root / "src/backup/Drive_S/.base"));
  }
}

// What a revision holds, shown and restored: deleted files and folders are gone from the newest
// revision (named by its own time too) and in the older one, a folder that came later is not;
// a file's old version comes back with its own times, a name with a colon comes back, and a
// rerun restore finds its files in place.
TEST(VarnexCli, ListingsAndRestoresShowWhatTheRevisionHolds) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("src/docs/kept.txt", "kept");
  tmp.write("src/docs/deleted.txt", "deleted later");
  tmp.write("src/gone-folder/inside.txt", "inside");
  tmp.write("src/docs/at 12:30.txt", "a colon is part of a Linux name");
  const auto written = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(root / "src/docs/deleted.txt", written);
  const std::string global = "--quiet --base '" + (root / "base").string() +
                             "' --drive 'S=" + (root / "src").string() + "' ";
  const std::string medium = "'" + (root / "medium").string() + "'";
  const std::string src = "'" + (root / "src").string() + "'";
  ASSERT_EQ(Varnex(global + "backup --to " + medium + " " + src).status, 0);
  // Revision times are told apart by the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  fs::remove(root / "src/docs/deleted.txt");
  fs::remove_all(root / "src/gone-folder");
  tmp.write("src/later-folder/new.txt", "new");
  ASSERT_EQ(Varnex(global + "backup --to " + medium + " " + src).status, 0);

  const Outcome snapshots = Varnex(global + "snapshots --json --from " + medium);
  ASSERT_EQ(Count(snapshots.out, "\"time\":\""), 2u) << snapshots.out;
  const size_t newestAt = snapshots.out.find("\"time\":\"");
  const size_t firstAt = snapshots.out.find("\"time\":\"", newestAt + 1);
  const std::string newest = snapshots.out.substr(newestAt + 8, 19);
  const std::string first = snapshots.out.substr(firstAt + 8, 19);

  struct Case {
    std::string at;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  const std::vector<std::string> newestHolds{"kept.txt", "later-folder/", "new.txt"};
  const std::vector<std::string> newestLacks{"deleted.txt", "gone-folder", "inside.txt"};
  const Case cases[] = {
      {"", newestHolds, newestLacks},
      {" --at '" + newest + "'", newestHolds, newestLacks},
      {" --at '" + first + "'",
       {"kept.txt", "deleted.txt", "gone-folder/", "inside.txt"},
       {"later-folder", "new.txt"}},
  };
  for (const Case& c : cases) {
    const Outcome ls = Varnex(global + "ls -R --from " + medium + c.at + " " + src);
    EXPECT_EQ(ls.status, 0) << c.at;
    for (const std::string& name : c.shown)
      EXPECT_NE(ls.out.find(name), std::string::npos) << c.at << ": " << name << "\n" << ls.out;
    for (const std::string& name : c.hidden)
      EXPECT_EQ(ls.out.find(name), std::string::npos) << c.at << ": " << name << "\n" << ls.out;
  }

  // The first revision: the deleted file with its own last-write time, the deleted folder whole.
  const std::string restore = global + "restore --from " + medium + " --at '" + first +
                              "' --target '" + (root / "out").string() + "'";
  ASSERT_EQ(Varnex(restore).status, 0);
  const fs::path deleted = root / "out/Drive_S/docs/deleted.txt";
  EXPECT_EQ(Read(deleted), "deleted later");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(fs::last_write_time(deleted) - written)
                .count(),
            0);
  EXPECT_EQ(Read(root / "out/Drive_S/gone-folder/inside.txt"), "inside");
  EXPECT_EQ(Read(root / "out/Drive_S/docs/at 12:30.txt"), "a colon is part of a Linux name");
  EXPECT_FALSE(fs::exists(root / "out/Drive_S/later-folder"));
  // Run again (as after an interruption): every file is in place already; one that differs is
  // kept and named.
  const Outcome again = Varnex(restore, true);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out.find("already exists"), std::string::npos) << again.out;
  tmp.write("out/Drive_S/docs/kept.txt", "KEPT");
  const Outcome changed = Varnex(restore, true);
  EXPECT_EQ(changed.status, 3) << changed.out;
  EXPECT_EQ(Count(changed.out, "varnex: skipped"), 1u) << changed.out;
  EXPECT_EQ(Read(root / "out/Drive_S/docs/kept.txt"), "KEPT");
}

// A backup of one folder to a set that held the whole tree keeps the rest of the set as it stood,
// and says once that it names less than the set's previous backup.
TEST(VarnexCli, ABackupOfOneFolderKeepsTheRestOfTheSet) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("src/docs/a.txt", "alpha");
  tmp.write("src/other/b.txt", "bravo");
  tmp.write("src/top.txt", "top");
  const std::string global = "--quiet --base '" + (root / "base").string() +
                             "' --drive 'S=" + (root / "src").string() + "' ";
  const std::string medium = "'" + (root / "medium").string() + "'";
  const std::string src = "'" + (root / "src").string() + "'";
  const std::string docs = "'" + (root / "src/docs").string() + "'";
  ASSERT_EQ(Varnex(global + "backup --to " + medium + " " + src).status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  tmp.write("src/docs/c.txt", "charlie");
  const Outcome narrower = Varnex(global + "backup --to " + medium + " " + docs, true);
  EXPECT_EQ(narrower.status, 0) << narrower.out;
  EXPECT_EQ(Count(narrower.out, "warning: this backup names less"), 1u) << narrower.out;
  EXPECT_EQ(Count(narrower.out, "\n"), 1u) << narrower.out;

  const Outcome ls = Varnex(global + "ls -R --from " + medium + " " + src);
  EXPECT_EQ(ls.status, 0);
  for (const char* name : {"other/", "b.txt", "top.txt", "a.txt", "c.txt"})
    EXPECT_NE(ls.out.find(name), std::string::npos) << name << "\n" << ls.out;
  // The same folder again names as much as the backup before it: no warning.
  const Outcome same = Varnex(global + "backup --to " + medium + " " + docs, true);
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out.find("warning"), std::string::npos) << same.out;
}

// Ctrl-C during a backup: it says "cancelled", makes no revision and exits 1, never "backed up".
TEST(VarnexCli, ACancelledBackupSaysSo) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  for (int i = 0; i < 4000; ++i)
    tmp.write("src/f" + std::to_string(i / 100) + "/" + std::to_string(i) + ".txt",
              std::string(2000, static_cast<char>('a' + i % 26)));
  const std::string global =
      "--base '" + (root / "base").string() + "' --drive 'S=" + (root / "src").string() + "' ";
  const std::string medium = "'" + (root / "medium").string() + "'";
  const Outcome run =
      Varnex(global + "backup --to " + medium + " '" + (root / "src").string() + "'", true,
             "timeout --preserve-status -s INT 0.1");
  if (run.status == 0) GTEST_SKIP() << "the backup ended before it could be interrupted";
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("backup cancelled after "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("backed up"), std::string::npos) << run.out;
  const Outcome snapshots = Varnex(global + "snapshots --json --from " + medium);
  EXPECT_EQ(Count(snapshots.out, "\"unixTime\":"), 0u) << snapshots.out;
}

}  // namespace
