// varnex as a user runs it: the built program on real folders, its exit statuses and output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs varnex with `args` (shell words), stdout captured, stderr discarded or (withErrors) captured
// after it; a run that does not end within a minute is stopped (status 124).
Outcome Varnex(const std::string& args, bool withErrors = false) {
  const char* bin = std::getenv("VARNEX_BIN");
  Outcome run;
  if (!bin) return run;
  const std::string command =
      "timeout 60 " + std::string(bin) + " " + args + (withErrors ? " 2>&1" : " 2>/dev/null");
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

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
             e.path().filename() != "varnex-medium";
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

}  // namespace
