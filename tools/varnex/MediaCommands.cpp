/*
 * Runs varnex's medium commands (backup, snapshots, ls, restore, forget, fetch, estimate and
 * check) through the engine's interface. RunMediaCommand first gives the engine the base folder,
 * then parses the command's options against its table and calls its handler; check goes to
 * RunCheck, which parses its own options. Handlers turn the medium folder into an engine root and
 * location with MediumPath. They turn typed host paths into engine paths through the drive map and
 * name the set in an account record. Results go to stdout as text or one JSON document, and
 * problems go to stderr.
 */
#include "MediaCommands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <system_error>

#include "Advice.h"
#include "DiskName.h"
#include "DriveMap.h"
#include "MediumId.h"
#include "Output.h"
#include "ProgressReport.h"

namespace varnex {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "MediaCommands";

namespace fs = std::filesystem;

// One command's help. `command` is what MediaCommandHelp matches, `synopsis` is printed by
// MediaUsage and heads the full help, and `details` follows it.
struct HelpText {
  const char* command;
  const char* synopsis;
  const char* details;
};

// The commands in the order MediaUsage lists them. check is listed here although it runs through
// RunCheck rather than the handler table.
const HelpText kHelp[] = {
    {"backup", "backup --to MEDIUM [--set NAME] [--rules LISTFILE] [PATH...]",
     "Backs up the named files and folders (or what the include/exclude list file selects) to the\n"
     "medium folder MEDIUM, which is created when missing (its parent folder must exist). The set\n"
     "is \"default\" unless --set names another. What the set held that the named paths do not\n"
     "reach is kept as it stood (a warning says so when the set's previous backup named more).\n"
     "Exit 3 when some files could not be backed up; exit 1, and no new revision, when the medium\n"
     "could not take the backup (full, read-only, in use by another backup).\n"
     "\n"
     "Limits: the medium keeps one copy of each file, the newest; older revisions are listed, but "
     "a\n"
     "file that changed since comes back only in its newest version. A backup keeps each file's\n"
     "contents, last-write time, read-only bit and DOS attributes. It does not keep owners,\n"
     "permission bits, empty folders, hard links or other extended attributes; a symbolic link\n"
     "to a file is backed up as that file, links to folders are not entered, and FIFOs, sockets\n"
     "and devices are skipped.\n"},
    {"snapshots", "snapshots --from MEDIUM [--set NAME]",
     "Lists the sets of the medium and their revisions, newest first, with backup times, file\n"
     "counts and sizes.\n"},
    {"ls", "ls --from MEDIUM [--set NAME] [--at TIME] [-R] [FOLDER]",
     "Lists the folders and files of FOLDER (default: the top of the set) as of the revision at\n"
     "TIME (\"YYYY-MM-DD[ HH:MM[:SS]]\" local time, or \"latest\", the default); -R lists the\n"
     "folders below as well. It shows what that revision holds, as a restore of it brings back.\n"},
    {"restore",
     "restore --from MEDIUM [--set NAME] [--at TIME] [--target DIR] [--overwrite never|always] "
     "[PATH...]",
     "Restores the named files and folders (a folder: everything below it), or the whole\n"
     "revision when no PATH is given, as of TIME. Files go back to their own paths, or below DIR\n"
     "(as DIR/Drive_C/...) with --target. Existing files are kept unless --overwrite always;\n"
     "one that already holds the version (same size and MD5) counts as restored, so a restore\n"
     "that was interrupted can be run again. Exit 3 when some files could not be restored.\n"
     "\n"
     "Limits: a medium keeps only the newest copy of each file, so an older version of a file "
     "that\n"
     "changed since cannot come back from it (it is named as skipped). A restored file that\n"
     "replaces another keeps that file's mode and owner; a new file is created 0600 and a new\n"
     "folder 0700.\n"},
    {"forget", "forget --from MEDIUM [--set NAME] (PATH... | --all)",
     "Removes the named files and folders from the set and their copies from the medium; --all\n"
     "removes the whole set.\n"},
    {"fetch", "fetch --from MEDIUM",
     "Reads the catalogs of the medium's sets into the base folder (on another machine, say).\n"},
    {"check", "check --from MEDIUM [--set NAME] [--read-data]",
     "Checks that every file of the newest revision has its copy on the medium with its size;\n"
     "--read-data also compares each copy's MD5. Exit 1 when a copy is missing or differs.\n"},
    {"estimate", "estimate --to MEDIUM [--set NAME] [--rules LISTFILE] [PATH...]",
     "Counts the files and bytes a backup would select and how much they grew against the\n"
     "set's newest revision.\n"},
};

// An account record naming the set.
std::unique_ptr<BuEngAccountRecord> AccountFor(const std::u16string& set) {
  // make_unique value-initializes the record, so every unit of setName starts at zero. Copying at
  // most one unit fewer than setName holds leaves a terminating zero. A longer name is cut short,
  // though SetNameOf keeps names to 47 units.
  auto account = std::make_unique<BuEngAccountRecord>();
  set.copy(account->setName, std::size(account->setName) - 1);
  return account;
}

bool SetNameOf(const std::string& command, const Options& options, std::u16string& set) {
  // Counts UTF-16 units, not characters, so a character above U+FFFF uses two. "default" is 7
  // units. An empty --set value fails, as does one of 48 units or more. The usage error is printed
  // here, and callers return kExitUsage.
  set = ToEngineText(options.Value("--set", "default"));
  if (set.empty() || set.size() >= 48) {
    UsageError(command, "a set name has 1 to 47 characters");
    return false;
  }
  return true;
}

// The engine path of a scratch file of this program in the base folder.
bool ScratchPath(const MediaContext& context, const std::u16string& name, std::u16string& path) {
  // Fails, after EnginePathOf has printed why, when the base folder lies on no mapped drive. A
  // separator is added only when the base path does not already end in one.
  if (!EnginePathOf(context, BaseFolder(context.global), path)) return false;
  if (path.empty() || path.back() != u'\\') path += u'\\';
  path += name;
  return true;
}

// The revision time of --at (newest when absent).
bool TimeOf(const std::string& command, const Options& options, uint64_t& time) {
  // Without --at, the newest revision is asked for. A value ParseTime rejects is a usage error
  // that quotes it.
  time = BUENG_NEWEST_REVISION;
  if (!options.Has("--at")) return true;
  if (ParseTime(options.Value("--at"), time)) return true;
  UsageError(command,
             "--at wants YYYY-MM-DD[ HH:MM[:SS]] or latest, not '" + options.Value("--at") + "'");
  return false;
}

std::string HostOf(const MediaContext& context, const std::u16string& engine) {
  std::string host;
  // A path the engine cannot map back is shown as its engine text rather than dropped.
  if (context.engine.EngineToHostPath(engine, host) != 0) host = ToHostText(engine.c_str());
  return host;
}

// Prints the files that failed and adds them to the JSON document; `explain` gives the text of a
// failure where the command knows more than the engine's code says.
void ReportFailures(const MediaContext& context, const ProgressReport& progress, Json& json,
                    const std::function<std::string(const FailedFile&)>& explain = {}) {
  // The skipped array is always written, and stays empty when nothing failed. Each failure also
  // prints one stderr line unless the output is JSON.
  json.OpenArray("skipped");
  for (const FailedFile& f : progress.failures()) {
    const std::string host = PathOnDisk(HostOf(context, f.path));
    const std::string why = explain ? explain(f) : context.engine.Explain(f.code);
    if (!context.global.json)
      std::fprintf(stderr, "varnex: skipped %s: %s\n", Shown(host).c_str(), why.c_str());
    json.Open().Field("path", host).Field("code", f.code).Field("message", why).Close();
  }
  json.CloseArray();
}

// The engine paths of typed host paths.
bool EnginePaths(const MediaContext& context, const std::vector<std::string>& hosts,
                 std::vector<std::u16string>& paths) {
  for (const std::string& host : hosts) {
    std::u16string path;
    if (!EnginePathOf(context, host, path)) return false;
    while (path.size() > 3 && path.back() == u'\\') path.pop_back();
    paths.push_back(path);
  }
  return true;
}

// A named path on a file system of its own is backed up (and estimated) through a drive of its
// own; false after printing why.
bool MapFileSystemsOf(const MediaContext& context, const char* command,
                      const std::vector<std::string>& operands) {
  // Operands are handled in order, each as an absolute host path. The first that cannot be mapped
  // stops the rest.
  for (const std::string& operand : operands)
    if (!MapFileSystemOf(context.engine, BaseFolder(context.global), AbsoluteHostPath(operand),
                         command))
      return false;
  return true;
}

// The medium and the base folder are never data to protect: where they lie below a named path
// the engine passes over them quietly, and one line says so.
void NoteOwnFoldersBelow(const MediaContext& context, const std::vector<std::string>& operands,
                         const std::string& medium) {
  // Prints nothing under --quiet. Paths are made absolute and resolved as far as they exist. A
  // trailing slash leaves no file name, so the parent is taken instead.
  if (context.global.quiet) return;
  const auto real = [](const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(AbsoluteHostPath(path), ec);
    if (!p.has_filename()) p = p.parent_path();
    return p;
  };
  std::string inside;
  const std::pair<const char*, std::string> own[] = {
      {"the medium ", medium}, {"the base folder ", BaseFolder(context.global)}};
  for (const auto& [what, folder] : own) {
    const fs::path ownPath = real(folder);
    for (const std::string& operand : operands) {
      const fs::path named = real(operand);
      // Tests, component by component, whether the own folder lies at or below the named path.
      // Example: named /home and medium /home/u/media match, so the medium is noted. Named
      // /home/u/media/x does not cover /home/u/media.
      if (std::mismatch(named.begin(), named.end(), ownPath.begin(), ownPath.end()).first !=
          named.end())
        continue;
      // Each own folder is named once, however many operands cover it, and the two are joined with
      // "and".
      inside += (inside.empty() ? "" : " and ") + std::string(what) + Shown(ownPath.string());
      break;
    }
  }
  if (!inside.empty())
    std::fprintf(stderr, "varnex backup: note: not backing up %s: never data to protect\n",
                 inside.c_str());
}

// The paths a backup named, kept in the catalog's blob so that the next backup of the set can
// tell whether it names less: the tag, then each engine path ended by a zero unit.
constexpr char16_t kRootsTag[] = u"varnex-roots";

// std::end of the tag array includes its terminating zero, so the tag is followed by a zero unit.
// Then come each path and its zero: varnex-roots, 0, C:\a\, 0, C:\b, 0.
std::vector<char16_t> RootsBlob(const std::vector<std::u16string>& paths) {
  std::vector<char16_t> blob(std::begin(kRootsTag), std::end(kRootsTag));
  for (const std::u16string& p : paths) {
    blob.insert(blob.end(), p.begin(), p.end());
    blob.push_back(u'\0');
  }
  return blob;
}

// The paths the set's newest revision was backed up from; none when the set is new, was backed
// up from a list file or by another host.
std::vector<std::u16string> PreviousRoots(const MediaContext& context, const Medium& medium,
                                          const std::u16string& set) {
  std::vector<char16_t> units(4096);
  // The blob is filled as size 0, capacity in bytes (8192 for 4096 units) and the buffer. Any
  // failing call, or a blob the engine reports as larger than the buffer, gives no roots.
  BuEngCatalogBlob32 blob{0, static_cast<uint32_t>(units.size() * sizeof(char16_t)), units.data()};
  std::vector<std::u16string> roots;
  if (context.engine.ops().GetCatalogBlob32(context.engine.api(), medium.root.c_str(),
                                            medium.location.c_str(), set.c_str(), &blob) != 0 ||
      blob.size > blob.maxSize)
    return roots;
  // blob.size counts bytes; halving it gives the number of UTF-16 units.
  const std::u16string_view text(units.data(), blob.size / sizeof(char16_t));
  // The tag view includes the tag's zero unit, as RootsBlob writes it. A blob that has the tag's
  // letters but no zero after them does not match.
  const std::u16string_view tag(kRootsTag, std::size(kRootsTag));
  if (text.substr(0, tag.size()) != tag) return roots;
  for (size_t at = tag.size(); at < text.size();) {
    const size_t end = text.find(u'\0', at);
    // A last path without its zero unit is dropped.
    if (end == std::u16string_view::npos) break;
    roots.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return roots;
}

// One line on stderr when this backup names less than the set's previous one did: what it does
// not name stays in the set as it stood, which a user who meant to drop it should know.
void WarnOfNarrowerBackup(const MediaContext& context, const std::vector<std::u16string>& before,
                          const std::vector<std::u16string>& now) {
  const auto covers = [](const std::u16string& named, const std::u16string& root) {
    return named == root ||
           (!named.empty() && named.back() == u'\\' && root.compare(0, named.size(), named) == 0);
  };
  for (const std::u16string& root : before) {
    if (std::any_of(now.begin(), now.end(), [&](const auto& n) { return covers(n, root); }))
      continue;
    std::fprintf(stderr,
                 "varnex backup: warning: this backup names less than the set's previous one "
                 "(%s); what it does not name is kept as it stood\n",
                 Shown(HostOf(context, root)).c_str());
    // Only the first uncovered root is named, so a backup prints this warning at most once.
    return;
  }
}

// Checks run from cheapest and least harmful to most: options, set name, drive mapping, the named
// sources and the list file. Only then does MediumPath run, which may create the medium folder and
// give it an id.
int Backup(const MediaContext& context, const Options& options) {
  const char* const cmd = "backup";
  if (!options.Has("--to")) return UsageError(cmd, "name the medium with --to MEDIUM");
  // Equal truth values mean both --rules and paths were given, or neither, and either case is a
  // usage error.
  if (options.Has("--rules") == !options.operands.empty())
    return UsageError(cmd, "name either paths or --rules LISTFILE");
  std::u16string set;
  Medium medium;
  if (!SetNameOf(cmd, options, set)) return kExitUsage;
  // The sources are checked before anything is made on the medium; a named path on a file system
  // of its own is mapped as a drive first, so that its engine path lies on that drive.
  if (!MapFileSystemsOf(context, cmd, options.operands)) return kExitFailure;
  std::vector<std::u16string> paths;
  if (!EnginePaths(context, options.operands, paths)) return kExitFailure;
  NoteOwnFoldersBelow(context, options.operands, options.Value("--to"));
  for (size_t i = 0; i < paths.size(); ++i) {
    std::error_code ec;
    // status follows symbolic links, so a link whose target is gone counts as missing and stops
    // the backup.
    const fs::file_status status = fs::status(AbsoluteHostPath(options.operands[i]), ec);
    if (!fs::exists(status)) {
      std::fprintf(stderr, "varnex backup: %s does not exist\n",
                   Shown(options.operands[i]).c_str());
      return kExitFailure;
    }
    // A folder is selected with everything below it by its trailing separator.
    if (fs::is_directory(status) && paths[i].back() != u'\\') paths[i] += u'\\';
  }
  if (options.Has("--rules")) {
    std::error_code ec;
    // Only the existence of the --rules list file is checked here; its contents are left to the
    // engine.
    if (!fs::is_regular_file(AbsoluteHostPath(options.Value("--rules")), ec)) {
      std::fprintf(stderr, "varnex backup: the list file %s does not exist\n",
                   Shown(options.Value("--rules")).c_str());
      return kExitFailure;
    }
  }
  if (!MediumPath(context, cmd, options.Value("--to"), MediumUse::kBackup, medium))
    return kExitFailure;
  auto account = AccountFor(set);
  ProgressReport progress(!context.global.quiet, &context.engine);
  {
    // The previous revision's size is what this backup is expected to go through.
    BuEngFolderTotals direct{}, subtree{};
    // When the set has no revision on this medium yet, the call fails and nothing is expected, so
    // progress runs without a total.
    if (context.engine.ops().GetFolderInfo(context.engine.api(), medium.root.c_str(),
                                           medium.location.c_str(), set.c_str(), u"", &direct,
                                           &subtree) == 0)
      progress.Expect(subtree.bytes);
  }
  uint32_t protectedFiles = 0;
  uint32_t rc = 0;
  const auto& ops = context.engine.ops();
  // A list-file backup passes no roots blob, unlike the paths branch below.
  if (options.Has("--rules")) {
    std::u16string list;
    if (!EnginePathOf(context, options.Value("--rules"), list)) return kExitFailure;
    rc = ops.RunBackup(context.engine.api(), list.c_str(), medium.root.c_str(),
                       medium.location.c_str(), account.get(), 0, progress.backup(),
                       &protectedFiles);
  } else {
    // The comparison uses the paths after folders got their trailing separator, which is also what
    // RootsBlob stores.
    WarnOfNarrowerBackup(context, PreviousRoots(context, medium, set), paths);
    std::vector<BuEngPathRecord> records(paths.size());
    // Each record points into `paths`, which must outlive the RunBackupPaths32 call.
    for (size_t i = 0; i < paths.size(); ++i) records[i].path = paths[i].c_str();
    std::vector<char16_t> roots = RootsBlob(paths);
    // This blob carries data: its size is the byte count of the tag and paths, and its capacity
    // field is 0.
    const BuEngCatalogBlob32 blob{static_cast<uint32_t>(roots.size() * sizeof(char16_t)), 0,
                                  roots.data()};
    rc = ops.RunBackupPaths32(context.engine.api(), records.data(),
                              static_cast<int32_t>(records.size()), &blob, medium.root.c_str(),
                              medium.location.c_str(), account.get(), 0, progress.backup(),
                              &protectedFiles);
  }
  progress.Finish();
  // stats starts zeroed and the call's answer is ignored, so any counter the engine does not fill
  // reports 0.
  BuEngSessionStatistics stats{};
  stats.tag = BUENG_SESSION_STATISTICS_TAG;
  stats.size = sizeof stats;
  (void)ops.GetLastSessionStatistics(context.engine.api(), &stats);
  // Joins the two 32-bit halves of a byte count. Example: bytesHigh 1 and bytesLow 5 give
  // 4294967301.
  const auto counter = [](const BuEngCounter& c) {
    return (static_cast<uint64_t>(c.bytesHigh) << 32) | c.bytesLow;
  };
  Json json;
  json.Open()
      .Field("command", cmd)
      .Field("medium", options.Value("--to"))
      .Field("set", ToHostText(set.c_str()))
      .Field("result", rc)
      .Flag("cancelled", rc == BUENG_E_CANCELLED)
      .Field("files", protectedFiles)
      .Field("selectedFiles", stats.job.selected.files)
      .Field("selectedBytes", counter(stats.job.selected))
      .Field("unchangedFiles", stats.job.unchanged.files)
      .Field("storedFiles", stats.job.storedFiles.files)
      .Field("storedBytes", counter(stats.job.storedFiles));
  // For the engine's code 123, on a file whose host name holds a backslash, the engine's message
  // gets advice to rename the file. Every other failure keeps the engine's message as it is.
  ReportFailures(context, progress, json, [&](const FailedFile& f) {
    // A '\' inside a name is the engine's separator: the name cannot be an engine path.
    if (f.code == 123 && PathOnDisk(HostOf(context, f.path)).find('\\') != std::string::npos)
      return context.engine.Explain(f.code) +
             " (the name holds '\\', which cannot stand in an engine path: rename it to back it "
             "up)";
    return context.engine.Explain(f.code);
  });
  json.Close();
  // In JSON mode the document is printed even on cancellation or failure, before the stderr
  // message.
  if (rc == BUENG_E_CANCELLED) {
    // A cancelled backup makes no revision: the files it copied are not yet the set's.
    if (context.global.json) json.Print();
    std::fprintf(stderr, "varnex: backup cancelled after %s; set %s keeps its previous revision\n",
                 Counted(progress.files(), "file").c_str(), Shown(ToHostText(set.c_str())).c_str());
    return kExitFailure;
  }
  // A session that failed recorded no revision, whatever files it reported on the way: the
  // medium still holds the previous one.
  if (rc != 0) {
    if (context.global.json) json.Print();
    return Fail(context.engine, "backup to " + options.Value("--to"), rc);
  }
  if (context.global.json) {
    json.Print();
  } else if (!context.global.quiet) {
    std::printf("backed up %s (%s selected, %u unchanged) to %s, set %s, in %.1f s\n",
                Counted(protectedFiles, "file").c_str(),
                HumanSize(counter(stats.job.selected)).c_str(), stats.job.unchanged.files,
                Shown(options.Value("--to")).c_str(), Shown(ToHostText(set.c_str())).c_str(),
                progress.seconds());
  }
  // A recorded revision with some files skipped exits kExitSkipped rather than kExitOk.
  return progress.failures().empty() ? kExitOk : kExitSkipped;
}

int Snapshots(const MediaContext& context, const Options& options) {
  const char* const cmd = "snapshots";
  if (!options.Has("--from")) return UsageError(cmd, "name the medium with --from MEDIUM");
  if (!options.operands.empty()) return UsageError(cmd, "takes no operands");
  Medium medium;
  if (!MediumPath(context, cmd, options.Value("--from"), MediumUse::kRead, medium))
    return kExitFailure;
  const auto& ops = context.engine.ops();
  BuEngInterface* api = context.engine.api();
  uint32_t sets = 0;
  // A medium no backup was made to has no set, which is an answer, not a failure.
  const uint32_t counted =
      ops.GetSetCount(api, medium.root.c_str(), medium.location.c_str(), &sets);
  // BUENG_E_NOT_FOUND on a medium where MediumHasCatalog finds no catalog means no set, and
  // listing continues with zero sets. Any other failure, or not-found beside an existing catalog,
  // is reported as a read failure.
  if (counted != 0 &&
      (counted != BUENG_E_NOT_FOUND || MediumHasCatalog(AbsoluteHostPath(options.Value("--from")))))
    return FailReading(context, medium, options.Value("--from"),
                       "sets of " + options.Value("--from"), counted);
  // An empty --set value shows every set. Otherwise only the set whose host-text name matches
  // exactly is shown.
  const std::string wanted = options.Value("--set");
  Json json;
  json.Open().Field("command", cmd).Field("medium", options.Value("--from")).OpenArray("sets");
  auto record = std::make_unique<BuEngSetRecord>();
  uint32_t shown = 0;
  for (uint32_t i = 0; i < sets; ++i) {
    // A failure on any set stops the listing, and the JSON gathered so far is not printed.
    if (uint32_t rc =
            ops.GetSetInfo(api, medium.root.c_str(), medium.location.c_str(), i, record.get()))
      return FailReading(context, medium, options.Value("--from"), "set " + std::to_string(i), rc);
    const std::u16string name(record->setName);
    if (!wanted.empty() && ToHostText(name.c_str()) != wanted) continue;
    ++shown;
    // Starts with room for 64 summaries. When count reports more, the vector grows to count and
    // the engine is asked again. Example: with 100 revisions the first call answers count 100, and
    // the second call fills all 100.
    std::vector<BuEngRevisionSummary> revisions(64);
    uint32_t count = 0;
    for (;;) {
      if (uint32_t rc =
              ops.GetRevisions(api, 2, medium.root.c_str(), medium.location.c_str(), name.c_str(),
                               static_cast<uint32_t>(revisions.size()), &count, revisions.data()))
        return FailReading(context, medium, options.Value("--from"),
                           "revisions of " + ToHostText(name.c_str()), rc);
      if (count <= revisions.size()) break;
      revisions.resize(count);
    }
    // Shrinks to the revisions actually returned, so the loop below sees only filled summaries.
    revisions.resize(count);
    json.Open().Field("name", ToHostText(name.c_str())).OpenArray("revisions");
    if (!context.global.json)
      std::printf("set %s: %u revision%s\n", Shown(ToHostText(name.c_str())).c_str(), count,
                  count == 1 ? "" : "s");
    // The engine counts, for the newest revision, the files present; for an older one, the
    // earlier versions that this revision replaced or removed. A medium keeps only the newest
    // copy of a file, so those versions live in the catalog alone.
    for (size_t i = 0; i < revisions.size(); ++i) {
      const BuEngRevisionSummary& r = revisions[i];
      json.Open()
          .Field("time", LocalTime(r.revisionTime))
          .Field("timeValue", r.revisionTime)
          .Field("unixTime", static_cast<uint64_t>(UnixSeconds(r.revisionTime)))
          .Field("files", r.files)
          .Field("bytes", r.bytes)
          .Field("counts", i == 0 ? "present files" : "earlier versions it replaced or removed")
          .Close();
      if (context.global.json) continue;
      const std::string when = LocalTime(r.revisionTime);
      // Revisions come newest first. Index 0 prints its totals, and the last index prints as the
      // first backup. A set with one revision prints only the newest line, since index 0 is tested
      // first.
      if (i == 0)
        std::printf("  %s  %8u files  %10s  (newest)\n", when.c_str(), r.files,
                    HumanSize(r.bytes).c_str());
      else if (i + 1 == revisions.size())
        std::printf("  %s  (first)\n", when.c_str());
      else if (r.files == 0)
        std::printf("  %s  changed or removed no file\n", when.c_str());
      else
        std::printf(
            "  %s  changed or removed %s (%s of earlier versions, kept in the catalog "
            "only)\n",
            when.c_str(), Counted(r.files, "file").c_str(), HumanSize(r.bytes).c_str());
    }
    json.CloseArray().Close();
  }
  json.CloseArray().Close();
  if (context.global.json) {
    json.Print();
  } else if (shown == 0) {
    // Reached in text mode only when no set matched, or when the medium holds none.
    std::printf("%s holds no backup set%s%s\n", Shown(options.Value("--from")).c_str(),
                wanted.empty() ? "" : " named ", Shown(wanted).c_str());
  }
  return kExitOk;
}

// One folder's listing as of a revision, and, recursively, the folders below it.
// Room for one listed entry's variables: the Linux metadata of a file with few extended
// attributes fits.
constexpr uint16_t kVariablesRoom = 2048;

// "-rwxr-xr-x" for a file's kind and mode, as ls -l shows them.
std::string ModeText(uint32_t kind, uint32_t mode) {
  // Starts from ? for an unknown kind and dashes for every permission. Example: a file of mode
  // 0755 gives -rwxr-xr-x.
  std::string text = "?---------";
  switch (kind) {
    case BUENG_POSIX_KIND_FILE:
      text[0] = '-';
      break;
    case BUENG_POSIX_KIND_FOLDER:
      text[0] = 'd';
      break;
    case BUENG_POSIX_KIND_SYMLINK:
      text[0] = 'l';
      break;
    case BUENG_POSIX_KIND_FIFO:
      text[0] = 'p';
      break;
    case BUENG_POSIX_KIND_CHAR_DEVICE:
      text[0] = 'c';
      break;
    case BUENG_POSIX_KIND_BLOCK_DEVICE:
      text[0] = 'b';
      break;
    case BUENG_POSIX_KIND_SOCKET:
      text[0] = 's';
      break;
    default:
      break;
  }
  const char* const rwx = "rwxrwxrwx";
  // Bit 0400 shifted right by i walks owner r, w, x, then group r, w, x, then other r, w, x,
  // matching the letters of rwx.
  for (int i = 0; i < 9; ++i)
    if (mode & (0400u >> i)) text[1 + i] = rwx[i];
  // Set-user, set-group and sticky bits take the place of an execute bit: lower case when it is
  // set too, upper case when it is not.
  const struct {
    uint32_t bit;
    size_t at;
    char with, without;
  } special[] = {{04000, 3, 's', 'S'}, {02000, 6, 's', 'S'}, {01000, 9, 't', 'T'}};
  // Positions 3, 6 and 9 hold the owner, group and other execute letters. Example: 04755 gives
  // -rwsr-xr-x, and 04644 gives -rwSr--r--.
  for (const auto& s : special)
    if (mode & s.bit) text[s.at] = text[s.at] == '-' ? s.without : s.with;
  return text;
}

// An owner or group by name, by number where the catalog has no name.
std::string OwnerText(const char* name, uint32_t id) {
  // A null or empty name falls back to the number: user id 1000 with no name shows as 1000.
  return name && *name ? Shown(name) : std::to_string(id);
}

// The kind names written to JSON. A kind outside these seven is written as unknown.
const char* PosixKindName(uint32_t kind) {
  switch (kind) {
    case BUENG_POSIX_KIND_FILE:
      return "file";
    case BUENG_POSIX_KIND_FOLDER:
      return "folder";
    case BUENG_POSIX_KIND_SYMLINK:
      return "symlink";
    case BUENG_POSIX_KIND_FIFO:
      return "fifo";
    case BUENG_POSIX_KIND_CHAR_DEVICE:
      return "char-device";
    case BUENG_POSIX_KIND_BLOCK_DEVICE:
      return "block-device";
    case BUENG_POSIX_KIND_SOCKET:
      return "socket";
    default:
      return "unknown";
  }
}

// Lists one set at one revision time. List adds to json and to the files and bytes totals across
// every folder it visits, so one Lister serves one ls run.
struct Lister {
  const MediaContext& context;
  Medium medium;
  std::u16string set;
  uint64_t time = 0;
  bool recursive = false;
  Json json;
  // Totals of the present files listed, summed over all folders when the listing is recursive.
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::u16string only;  // when a file was named: its name, the one entry listed

  static std::u16string Child(const std::u16string& folder, const char16_t* name) {
    if (folder.empty()) return std::u16string(name) + u"\\";
    return folder.back() == u'\\' ? folder + name : folder + u"\\" + name;
  }

  // Lists `folder` as of `time` and answers 0 or the first engine code. `header` prints the
  // folder's name above its lines, which -R uses for subfolders.
  uint32_t List(const std::u16string& folder, bool header) {
    const auto& ops = context.engine.ops();
    BuEngInterface* api = context.engine.api();
    const char16_t* m = medium.root.c_str();
    const char16_t* l = medium.location.c_str();
    BuEngFolderTotals direct{}, subtree{};
    // The folder's direct counts size the buffers. A folder missing at that revision fails here,
    // before anything is printed or added to JSON. Ls relies on this to retry the path as a file.
    if (uint32_t rc =
            ops.GetFolderInfoAt(api, m, l, set.c_str(), folder.c_str(), time, &direct, &subtree))
      return rc;
    // The extra element in each vector keeps it non-empty, so data() is valid even for an empty
    // folder.
    std::vector<BuEngFolderChildRecord> children(direct.folders + 1);
    std::vector<BuEngCatalogEntryRecord> entries(direct.files + 1);
    // Each entry's variables, where a catalog that keeps Linux metadata holds it; an entry whose
    // variables pass the room is listed without it.
    std::vector<uint8_t> variables(entries.size() * kVariablesRoom);
    // Each entry gets its own kVariablesRoom slice of one shared buffer. Example: 10 files take 11
    // × 2048 bytes.
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].variables = variables.data() + i * kVariablesRoom;
      entries[i].variablesCapacity = kVariablesRoom;
    }
    if (direct.folders > 0) {
      if (uint32_t rc = ops.GetFolderChildrenAt(api, m, l, set.c_str(), folder.c_str(), time, 0,
                                                direct.folders, children.data()))
        return rc;
    }
    if (direct.files > 0) {
      if (uint32_t rc = ops.GetFolderEntriesAt(api, m, l, set.c_str(), folder.c_str(), time, 0, 0,
                                               direct.files, entries.data(), nullptr))
        return rc;
    }
    // The top of the set has no host path, so shownFolder stays empty there.
    std::string shownFolder;
    if (!folder.empty() && context.engine.EngineToHostPath(folder, shownFolder) != 0)
      shownFolder = ToHostText(folder.c_str());
    if (header && !context.global.json) std::printf("\n%s:\n", Shown(shownFolder).c_str());
    // The engine marks what the revision asked for does not hold (deleted by then, or not there
    // yet) as gone: the listing shows what the revision holds, as a restore of it brings back.
    for (uint32_t i = 0; i < direct.folders && only.empty(); ++i) {
      const BuEngFolderChildRecord& c = children[i];
      // Only children in the folder state are listed; the others are what the revision does not
      // hold.
      if (c.state != BUENG_ENTRY_STATE_FOLDER) continue;
      std::string path;
      if (context.engine.EngineToHostPath(Child(folder, c.name), path) != 0)
        path = ToHostText(c.name);
      json.Open()
          .Field("path", path)
          .Field("type", "folder")
          .Field("modified", LocalTime(c.lastWriteTime));
      json.Close();
      if (!context.global.json)
        std::printf("d %10s  %s  %s/\n", "-", LocalTime(c.lastWriteTime).c_str(),
                    Shown(ToHostText(c.name)).c_str());
    }
    for (uint32_t i = 0; i < direct.files; ++i) {
      const BuEngCatalogEntryRecord& e = entries[i];
      // When a file was named, every other entry is passed over before it is counted.
      if (!only.empty() && only != e.name) continue;
      if (e.state != BUENG_ENTRY_STATE_PRESENT) continue;
      ++files;
      bytes += e.size;
      const std::string path = shownFolder + "/" + ToHostText(e.name);
      BuEngPosixMetadata posix{};
      // Metadata is read only when the variables fit the room given. A longer record is listed
      // without it, in the short format.
      const bool hasPosix = e.variablesLength <= kVariablesRoom &&
                            context.engine.ReadPosixMetadata(e.variables, e.variablesLength, posix);
      json.Open()
          .Field("path", path)
          .Field("type", "file")
          .Field("size", e.size)
          .Field("modified", LocalTime(e.lastWriteTime))
          .Field("revision", LocalTime(e.revisionTime));
      if (hasPosix) {
        json.Field("kind", PosixKindName(posix.kind))
            .Field("mode", posix.mode)
            .Field("uid", posix.uid)
            .Field("gid", posix.gid)
            .Field("user", std::string(posix.userName))
            .Field("group", std::string(posix.groupName));
        if (posix.kind == BUENG_POSIX_KIND_SYMLINK)
          json.Field("linkTarget", std::string(posix.linkTarget));
      }
      json.Close();
      if (!context.global.json && hasPosix) {
        std::string name = Shown(ToHostText(e.name));
        if (posix.kind == BUENG_POSIX_KIND_SYMLINK)
          name += " -> " + Shown(std::string(posix.linkTarget));
        std::printf("%s %s %s %10s  %s  %s\n", ModeText(posix.kind, posix.mode).c_str(),
                    OwnerText(posix.userName, posix.uid).c_str(),
                    OwnerText(posix.groupName, posix.gid).c_str(), HumanSize(e.size).c_str(),
                    LocalTime(e.lastWriteTime).c_str(), name.c_str());
      } else if (!context.global.json) {
        std::printf("- %10s  %s  %s\n", HumanSize(e.size).c_str(),
                    LocalTime(e.lastWriteTime).c_str(), Shown(ToHostText(e.name)).c_str());
      }
    }
    // Recursion comes after this folder's own lines and goes depth first. A subfolder's failure
    // stops the whole listing with its code.
    if (!recursive) return 0;
    for (uint32_t i = 0; i < direct.folders; ++i)
      if (children[i].state == BUENG_ENTRY_STATE_FOLDER)
        if (uint32_t rc = List(Child(folder, children[i].name), true)) return rc;
    return 0;
  }
};

int Ls(const MediaContext& context, const Options& options) {
  const char* const cmd = "ls";
  if (!options.Has("--from")) return UsageError(cmd, "name the medium with --from MEDIUM");
  if (options.operands.size() > 1) return UsageError(cmd, "name one folder");
  // The aggregate follows the field order: context, medium, set, time, recursive, json, files,
  // bytes, only.
  Lister lister{context, {}, {}, 0, options.Has("-R"), {}, 0, 0, {}};
  if (!SetNameOf(cmd, options, lister.set) || !TimeOf(cmd, options, lister.time)) return kExitUsage;
  if (!MediumPath(context, cmd, options.Value("--from"), MediumUse::kRead, lister.medium))
    return kExitFailure;
  std::u16string folder;
  if (!options.operands.empty()) {
    if (!EnginePathOf(context, options.operands[0], folder)) return kExitFailure;
    while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  }
  lister.json.Open().Field("command", cmd).OpenArray("entries");
  uint32_t rc = lister.List(folder, false);
  const size_t cut = folder.rfind(u'\\');
  // When the path is not a folder of the revision, its last component is tried as a file of the
  // parent folder. Example: C:\data\a.txt cuts at 7 and lists C:\data with only a.txt. C:\a.txt
  // cuts at 2, below 3, so its parent keeps the root separator as C:\.
  if (rc == BUENG_E_NOT_FOUND && cut != std::u16string::npos && cut + 1 < folder.size()) {
    // A file named: its folder's listing of that one file.
    lister.only = folder.substr(cut + 1);
    lister.recursive = false;
    rc = lister.List(folder.substr(0, cut < 3 ? cut + 1 : cut), false);
    // A parent that exists but holds no present entry of that name still counts as not found.
    if (rc == 0 && lister.files == 0) rc = BUENG_E_NOT_FOUND;
  }
  if (rc)
    return FailReading(context, lister.medium, options.Value("--from"),
                       options.operands.empty() ? "ls" : options.operands[0], rc);
  lister.json.CloseArray().Field("files", lister.files).Field("bytes", lister.bytes).Close();
  if (context.global.json) lister.json.Print();
  return kExitOk;
}

// Whether `path` names a file of the set (as of its newest revision) or a folder of it; a folder
// gets its trailing separator, which selects everything below it.
bool MarkSetPath(const MediaContext& context, const Medium& medium, const std::u16string& set,
                 std::u16string& path) {
  const auto& ops = context.engine.ops();
  BuEngInterface* api = context.engine.api();
  const char16_t* m = medium.root.c_str();
  const char16_t* l = medium.location.c_str();
  const char16_t* one[] = {path.c_str()};
  BuEngCatalogEntryRecord entry{};
  // The path is taken as a file when the engine finds it, bit 0x10 of its attributes is clear and
  // it is not in the folder state. Anything else is tried as a folder.
  if (ops.FindEntriesByPath(api, one, 1, m, l, set.c_str(), 2, &entry, nullptr, nullptr) == 0 &&
      (entry.attributes & 0x10) == 0 && entry.state != BUENG_ENTRY_STATE_FOLDER)
    return true;
  BuEngFolderTotals direct{}, subtree{};
  if (ops.GetFolderInfo(api, m, l, set.c_str(), path.c_str(), &direct, &subtree) != 0) return false;
  // A folder of the set gets its trailing separator, so C:\data becomes C:\data\. A path that is
  // neither file nor folder returns false, unchanged.
  if (path.back() != u'\\') path += u'\\';
  return true;
}

int Restore(const MediaContext& context, const Options& options) {
  const char* const cmd = "restore";
  if (!options.Has("--from")) return UsageError(cmd, "name the medium with --from MEDIUM");
  // never is the default. Any value other than never or always is a usage error.
  const std::string overwrite = options.Value("--overwrite", "never");
  if (overwrite != "never" && overwrite != "always")
    return UsageError(cmd, "--overwrite is never or always");
  std::u16string set, target;
  Medium medium;
  uint64_t time = 0;
  if (!SetNameOf(cmd, options, set) || !TimeOf(cmd, options, time)) return kExitUsage;
  if (!MediumPath(context, cmd, options.Value("--from"), MediumUse::kRead, medium))
    return kExitFailure;
  if (options.Has("--target")) {
    const std::string host = AbsoluteHostPath(options.Value("--target"));
    std::error_code ec;
    // Unlike the medium folder, a target is created together with all its missing parent folders.
    fs::create_directories(host, ec);
    if (ec) {
      std::fprintf(stderr, "varnex restore: cannot create %s: %s\n", Shown(host).c_str(),
                   ec.message().c_str());
      return kExitFailure;
    }
    if (!EnginePathOf(context, host, target)) return kExitFailure;
  }
  std::vector<std::u16string> paths;
  if (!EnginePaths(context, options.operands, paths)) return kExitFailure;
  // Every named path must be in the set before anything is restored. The first path that is not
  // stops the command.
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!MarkSetPath(context, medium, set, paths[i])) {
      std::fprintf(stderr, "varnex restore: %s is not in set %s\n",
                   Shown(options.operands[i]).c_str(), Shown(ToHostText(set.c_str())).c_str());
      return kExitFailure;
    }
  }
  auto account = AccountFor(set);
  const auto& ops = context.engine.ops();
  ProgressReport progress(!context.global.quiet, &context.engine);
  // --overwrite always passes 1 to the engine, and never passes 0.
  const uint32_t mode = overwrite == "always" ? 1 : 0;
  uint32_t rc = 0;
  // Giving no paths restores the whole revision at `time`.
  if (paths.empty()) {
    rc =
        ops.RestoreAllAsOf(context.engine.api(), time, medium.root.c_str(), medium.location.c_str(),
                           account.get(), 0, target.c_str(), 0, mode, progress.restore());
  } else {
    std::vector<const char16_t*> list;
    for (const std::u16string& p : paths) list.push_back(p.c_str());
    rc = ops.RestorePathsAsOf(context.engine.api(), list.data(), time,
                              static_cast<int32_t>(list.size()), medium.root.c_str(),
                              medium.location.c_str(), account.get(), 0, target.c_str(), 0, mode,
                              progress.restore());
  }
  progress.Finish();
  // The files the progress report saw, minus those that failed. Example: 10 seen with 2 failures
  // counts 8 restored.
  const uint64_t restored = progress.files() - progress.failures().size();
  Json json;
  json.Open()
      .Field("command", cmd)
      .Field("medium", options.Value("--from"))
      .Field("set", ToHostText(set.c_str()))
      .Field("result", rc)
      .Field("files", restored)
      .Field("bytes", progress.bytes());
  ReportFailures(context, progress, json, [&](const FailedFile& f) {
    return RestoreFailureText(context, medium, set, f.path, time, f.code);
  });
  json.Close();
  // When some files failed and the run was not cancelled, the summary is still printed and the
  // exit is kExitSkipped, whatever rc is. A cancelled run, or a failing rc with no file skipped,
  // goes to FailReading.
  const bool partial = !progress.failures().empty() && rc != BUENG_E_CANCELLED;
  if (rc != 0 && !partial)
    return FailReading(context, medium, options.Value("--from"), "restore", rc);
  if (context.global.json) {
    json.Print();
  } else if (!context.global.quiet) {
    std::printf("restored %s (%s), %zu skipped, in %.1f s\n", Counted(restored, "file").c_str(),
                HumanSize(progress.bytes()).c_str(), progress.failures().size(),
                progress.seconds());
  }
  return partial ? kExitSkipped : kExitOk;
}

// A list file of the engine's below the base folder, for one operation.
struct ScratchList {
  const Engine& engine;
  std::u16string path;
  // Deletes the engine's list file on every return path of the operation. An empty path deletes
  // nothing, and a failed delete is ignored.
  ~ScratchList() {
    if (!path.empty()) (void)engine.ops().ListDelete(engine.api(), path.c_str());
  }
};

int Forget(const MediaContext& context, const Options& options) {
  const char* const cmd = "forget";
  if (!options.Has("--from")) return UsageError(cmd, "name the medium with --from MEDIUM");
  // Exactly one of --all and paths must be given.
  if (options.Has("--all") == !options.operands.empty())
    return UsageError(cmd, "name either paths or --all");
  std::u16string set;
  Medium medium;
  if (!SetNameOf(cmd, options, set)) return kExitUsage;
  if (!MediumPath(context, cmd, options.Value("--from"), MediumUse::kRead, medium))
    return kExitFailure;
  auto account = AccountFor(set);
  const auto& ops = context.engine.ops();
  BuEngInterface* api = context.engine.api();
  const char16_t* m = medium.root.c_str();
  const char16_t* l = medium.location.c_str();
  ProgressReport progress(!context.global.quiet, &context.engine);
  uint32_t rc = 0;
  if (options.Has("--all")) {
    // --all purges the whole set named by the account record.
    rc = ops.PurgeBackupSet2(api, m, l, account.get(), progress.session());
  } else {
    std::vector<std::u16string> paths;
    if (!EnginePaths(context, options.operands, paths)) return kExitFailure;
    // Every path must name a file or a folder of the set.
    for (size_t i = 0; i < paths.size(); ++i) {
      if (!MarkSetPath(context, medium, set, paths[i])) {
        std::fprintf(stderr, "varnex forget: %s is not in set %s\n",
                     Shown(options.operands[i]).c_str(), Shown(ToHostText(set.c_str())).c_str());
        return kExitFailure;
      }
    }
    ScratchList list{context.engine, {}};
    // The list lives in the base folder. A list left by an earlier run is deleted first, with the
    // answer ignored, so the new list starts empty.
    if (!ScratchPath(context, u"varnex-forget.lst", list.path)) return kExitFailure;
    (void)ops.ListDelete(api, list.path.c_str());
    // A folder is forgotten file by file: the list names every file below it.
    std::vector<std::u16string> files;
    for (const std::u16string& p : paths) {
      if (p.back() != u'\\') {
        files.push_back(p);
        continue;
      }
      const std::u16string folder = p.size() > 3 ? p.substr(0, p.size() - 1) : p;
      BuEngFolderTotals direct{}, subtree{};
      if ((rc = ops.GetFolderInfo(api, m, l, set.c_str(), folder.c_str(), &direct, &subtree)) != 0)
        return Fail(context.engine, "forget", rc);
      // Every file below the folder is fetched in one call, each entry with its own BUENG_MAX_PATH
      // buffer for its folder path. The extra element keeps the vectors non-empty.
      std::vector<BuEngCatalogEntryRecord> entries(subtree.files + 1);
      std::vector<std::u16string> folders(subtree.files + 1, std::u16string(BUENG_MAX_PATH, u'\0'));
      for (uint32_t i = 0; i < subtree.files; ++i) {
        entries[i].folderPath = folders[i].data();
        entries[i].folderPathCapacity = BUENG_MAX_PATH;
      }
      if (subtree.files > 0 &&
          (rc = ops.GetFolderEntries(api, m, l, set.c_str(), folder.c_str(), 1, 0, subtree.files,
                                     entries.data(), nullptr)) != 0)
        return Fail(context.engine, "forget", rc);
      for (uint32_t i = 0; i < subtree.files; ++i) {
        std::u16string path(entries[i].folderPath);
        // Folder path and name are joined with one separator to give each file's full engine path.
        if (!path.empty() && path.back() != u'\\') path += u'\\';
        files.push_back(path + entries[i].name);
      }
    }
    // The first failure while writing the list stops the command before anything is purged; the
    // scratch list is still deleted on return.
    for (const std::u16string& p : files)
      if ((rc = ops.ListAddText(api, list.path.c_str(), p.c_str())) != 0)
        return Fail(context.engine, "forget list", rc);
    if ((rc = ops.ListClose(api, list.path.c_str())) != 0)
      return Fail(context.engine, "forget list", rc);
    // The list is closed first and only then purged from, so the engine reads the complete list.
    rc = ops.PurgeFromListFile(api, list.path.c_str(), m, l, account.get(), progress.session());
  }
  progress.Finish();
  if (rc != 0) return FailReading(context, medium, options.Value("--from"), "forget", rc);
  if (context.global.json) {
    Json json;
    json.Open().Field("command", cmd).Field("set", ToHostText(set.c_str())).Field("result", rc);
    json.Field("paths", static_cast<uint64_t>(options.operands.size()))
        .Flag("all", options.Has("--all"));
    json.Close().Print();
  } else if (!context.global.quiet) {
    if (options.Has("--all")) {
      std::printf("removed set %s from %s\n", Shown(ToHostText(set.c_str())).c_str(),
                  Shown(options.Value("--from")).c_str());
    } else {
      // The count is of the operands named, not of the files a folder expanded to.
      std::printf("removed %zu path%s from set %s\n", options.operands.size(),
                  options.operands.size() == 1 ? "" : "s", Shown(ToHostText(set.c_str())).c_str());
    }
  }
  return kExitOk;
}

int Fetch(const MediaContext& context, const Options& options) {
  const char* const cmd = "fetch";
  if (!options.Has("--from")) return UsageError(cmd, "name the medium with --from MEDIUM");
  if (!options.operands.empty()) return UsageError(cmd, "takes no operands");
  Medium medium;
  if (!MediumPath(context, cmd, options.Value("--from"), MediumUse::kRead, medium))
    return kExitFailure;
  // Checked before the engine runs, so a medium with no backup gets this explanation instead of an
  // engine code.
  if (!MediumHasCatalog(AbsoluteHostPath(options.Value("--from")))) {
    std::fprintf(stderr,
                 "varnex fetch: %s holds no backup.vdb, the catalog a backup leaves on a medium: "
                 "no backup was made to it, or its catalog was removed\n",
                 Shown(options.Value("--from")).c_str());
    return kExitFailure;
  }
  // Fetch reads every set of the medium, so the account names no set.
  auto account = AccountFor(u"");
  ProgressReport progress(!context.global.quiet, &context.engine);
  uint32_t count = 0;
  // count receives the number of sets fetched, which the summary reports.
  const uint32_t rc = context.engine.ops().RunFetchSession(
      context.engine.api(), medium.root.c_str(), medium.location.c_str(), account.get(), nullptr,
      &count, progress.session());
  progress.Finish();
  if (rc != 0) return Fail(context.engine, "fetch from " + options.Value("--from"), rc);
  if (context.global.json) {
    Json().Open().Field("command", cmd).Field("sets", count).Close().Print();
  } else if (!context.global.quiet) {
    std::printf("fetched %u set%s from %s\n", count, count == 1 ? "" : "s",
                Shown(options.Value("--from")).c_str());
  }
  return kExitOk;
}

int Estimate(const MediaContext& context, const Options& options) {
  const char* const cmd = "estimate";
  if (!options.Has("--to")) return UsageError(cmd, "name the medium with --to MEDIUM");
  if (options.Has("--rules") == !options.operands.empty())
    return UsageError(cmd, "name either paths or --rules LISTFILE");
  std::u16string set, list;
  Medium medium;
  if (!SetNameOf(cmd, options, set)) return kExitUsage;
  // kSurvey, like kBackup, makes a missing medium folder when its parent exists, but only kBackup
  // gives it an id.
  if (!MediumPath(context, cmd, options.Value("--to"), MediumUse::kSurvey, medium))
    return kExitFailure;
  const auto& ops = context.engine.ops();
  BuEngInterface* api = context.engine.api();
  ScratchList scratch{context.engine, {}};
  if (options.Has("--rules")) {
    if (!EnginePathOf(context, options.Value("--rules"), list)) return kExitFailure;
  } else {
    // The paths become include rules: a folder with everything below it, a file by itself.
    std::vector<std::u16string> paths;
    if (!MapFileSystemsOf(context, cmd, options.operands) ||
        !EnginePaths(context, options.operands, paths))
      return kExitFailure;
    if (!ScratchPath(context, u"varnex-estimate.ICL", list)) return kExitFailure;
    (void)ops.ListDelete(api, list.c_str());
    // Set only after the leftover list was deleted. From here on, the scratch list is removed on
    // every return, including the failures below.
    scratch.path = list;
    for (size_t i = 0; i < paths.size(); ++i) {
      std::error_code ec;
      const bool folder = fs::is_directory(AbsoluteHostPath(options.operands[i]), ec);
      BuEngRuleRecord rule{};
      rule.type = BUENG_RULE_INCLUDE;
      std::u16string text = paths[i];
      // A folder becomes a rule for everything below it: C:\data gives C:\data\*\*, and C:\, which
      // already ends in a separator, gives C:\*\*. A file becomes a rule for itself alone.
      if (folder) text += text.back() == u'\\' ? u"*\\*" : u"\\*\\*";
      // Texts of BUENG_MAX_PATH units or more are refused before they are copied into the rule.
      if (text.size() >= BUENG_MAX_PATH) {
        std::fprintf(stderr, "varnex estimate: %s is too long\n",
                     Shown(options.operands[i]).c_str());
        return kExitFailure;
      }
      text.copy(rule.text, text.size());
      if (uint32_t rc = ops.AddRule(api, list.c_str(), &rule))
        return Fail(context.engine, options.operands[i], rc);
    }
  }
  BuEngSelectionTotals totals{};
  // Every callback does nothing and answers 0, so an estimate prints no progress.
  static const BuEngStatisticsProgressVtbl kQuiet = {
      [](BuEngStatisticsProgress*, int32_t, uint32_t, uint32_t) { return 0u; },
      [](BuEngStatisticsProgress*, const char16_t*, uint32_t, uint32_t) { return 0u; },
      [](BuEngStatisticsProgress*, const char16_t*, const char16_t*, const BuEngRuleFileRecord*) {
        return 0u;
      },
      [](BuEngStatisticsProgress*) { return 0u; }};
  BuEngStatisticsProgress quiet{&kQuiet};
  const uint32_t rc = ops.GetBackupEstimate2(api, medium.root.c_str(), medium.location.c_str(),
                                             set.c_str(), list.c_str(), &totals, &quiet);
  if (rc != 0) return Fail(context.engine, "estimate", rc);
  if (context.global.json) {
    Json()
        .Open()
        .Field("command", cmd)
        .Field("set", ToHostText(set.c_str()))
        .Field("files", totals.files)
        .Field("bytes", totals.bytes)
        .Field("growthBytes", totals.growthBytes)
        .Close()
        .Print();
  } else {
    // Printed even under --quiet, since this branch does not check it.
    std::printf("%s, %s; %s more than set %s holds\n", Counted(totals.files, "file").c_str(),
                HumanSize(totals.bytes).c_str(), HumanSize(totals.growthBytes).c_str(),
                Shown(ToHostText(set.c_str())).c_str());
  }
  return kExitOk;
}

const std::vector<OptionSpec>& SpecsOf(const std::string& command) {
  // The options each command accepts. The flag is true for those the help shows with a value, and
  // false for -R, --all and --read-data, which stand alone.
  static const std::map<std::string, std::vector<OptionSpec>> kSpecs = {
      {"backup", {{"--to", true}, {"--set", true}, {"--rules", true}}},
      {"snapshots", {{"--from", true}, {"--set", true}}},
      {"ls", {{"--from", true}, {"--set", true}, {"--at", true}, {"-R", false}}},
      {"restore",
       {{"--from", true},
        {"--set", true},
        {"--at", true},
        {"--target", true},
        {"--overwrite", true}}},
      {"forget", {{"--from", true}, {"--set", true}, {"--all", false}}},
      {"fetch", {{"--from", true}}},
      {"check", {{"--from", true}, {"--set", true}, {"--read-data", false}}},
      {"estimate", {{"--to", true}, {"--set", true}, {"--rules", true}}},
  };
  // at throws for a command outside the table. RunMediaCommand reaches this only with check or a
  // command in kRun.
  return kSpecs.at(command);
}

}  // namespace

// Runs before every media command. It makes the base folder, then gives the engine its engine
// path, so the base folder must lie on a mapped drive.
bool PrepareBase(const MediaContext& context) {
  const std::string base = BaseFolder(context.global);
  if (!MakeBaseFolder(base)) return false;
  std::u16string engineBase;
  if (!EnginePathOf(context, base, engineBase)) return false;
  // Fail prints the engine's message and returns 1, so comparing its result with 0 turns it into
  // false.
  if (const uint32_t rc =
          context.engine.ops().SetBaseDirectory(context.engine.api(), engineBase.c_str()))
    return Fail(context.engine, "base folder " + base, rc) == 0;
  return true;
}

// The host path is made absolute first. On failure, the message names the path as typed and
// suggests --drive.
bool EnginePathOf(const MediaContext& context, const std::string& host, std::u16string& path) {
  const std::string absolute = AbsoluteHostPath(host);
  if (const uint32_t rc = context.engine.HostToEnginePath(absolute, path)) {
    std::fprintf(stderr, "varnex: %s lies on no mapped drive (map one with --drive X=FOLDER): %s\n",
                 Shown(host).c_str(), context.engine.Explain(rc).c_str());
    return false;
  }
  return true;
}

bool MediumPath(const MediaContext& context, const std::string& command, const std::string& host,
                MediumUse use, Medium& medium) {
  const std::string absolute = AbsoluteHostPath(host);
  std::error_code ec;
  // Only the medium folder itself is made: a missing parent is a disk that is not mounted (or a
  // path mistyped), and a chain of folders made there would fill the wrong file system.
  if (use != MediumUse::kRead && !fs::exists(fs::symlink_status(absolute, ec))) {
    const fs::path parent = fs::path(absolute).parent_path();
    if (!fs::is_directory(parent, ec)) {
      std::fprintf(stderr,
                   "varnex %s: the medium %s cannot be made: its parent folder %s does not "
                   "exist (is the disk mounted?)\n",
                   command.c_str(), Shown(host).c_str(), Shown(parent.string()).c_str());
      return false;
    }
    // 0700 keeps a new medium folder private. EEXIST is not treated as an error.
    if (::mkdir(absolute.c_str(), 0700) != 0 && errno != EEXIST)
      ec.assign(errno, std::generic_category());
  }
  // Any earlier error, or a path that is not a folder after following links, ends here, with the
  // system's message when there is one.
  if (ec || !fs::is_directory(absolute, ec)) {
    std::fprintf(stderr, "varnex %s: the medium %s is no folder%s%s\n", command.c_str(),
                 Shown(host).c_str(), ec ? ": " : "", ec ? ec.message().c_str() : "");
    return false;
  }
  if (!EnginePathOf(context, absolute, medium.root)) return false;
  MediumId id;
  std::string error;
  // A valid id file gives the location, a damaged one is an error, and a missing one falls
  // through.
  switch (ReadMediumId(absolute, id, error)) {
    case MediumIdState::kFound:
      medium.location = ToEngineText(LocationOf(id));
      return true;
    case MediumIdState::kBad:
      std::fprintf(stderr, "varnex %s: %s\n", command.c_str(), error.c_str());
      return false;
    case MediumIdState::kMissing:
      break;
  }
  // A medium without an id has the data folder of its path, as before media had ids.
  medium.location = medium.root;
  // Reading and surveying never give a medium an id.
  if (use != MediumUse::kBackup) return true;
  // A backup gives it its id. One that holds backups already keeps the data folder of this path,
  // where its sets' history is; when that folder has none (the medium was moved before it had an
  // id), the engine takes the history from the medium's catalog copy.
  const bool used = fs::exists(fs::symlink_status(fs::path(absolute) / "backup.vdb", ec));
  if (!CreateMediumId(absolute, used ? ToHostText(medium.root.c_str()) : std::string(), id,
                      error)) {
    std::fprintf(stderr, "varnex %s: cannot give the medium an id: %s\n", command.c_str(),
                 error.c_str());
    return false;
  }
  medium.location = ToEngineText(LocationOf(id));
  return true;
}

// Returns false, without touching status, only for a command that is none of these, so the caller
// can try its other commands. It returns true once status holds the exit status.
bool RunMediaCommand(const MediaContext& context, const std::string& command,
                     const std::vector<std::string>& args, int& status) {
  static const std::map<std::string, int (*)(const MediaContext&, const Options&)> kRun = {
      {"backup", Backup},     {"snapshots", Snapshots}, {"ls", Ls},
      {"restore", Restore},   {"forget", Forget},       {"fetch", Fetch},
      {"estimate", Estimate},
  };
  const auto it = kRun.find(command);
  if (it == kRun.end() && command != "check") return false;
  // The base folder is prepared before any option is parsed, so even a media command that ends in
  // a usage error makes it first.
  if (!PrepareBase(context)) {
    status = kExitFailure;
    return true;
  }
  if (command == "check") {
    status = RunCheck(context, args);
    return true;
  }
  Options options;
  status = ParseOptions(command, args, SpecsOf(command), options);
  // A usage error from parsing is returned as it is; the handler runs only after kExitOk.
  if (status == kExitOk) status = it->second(context, options);
  return true;
}

int ParseMediaOptions(const std::string& command, const std::vector<std::string>& args,
                      Options& options) {
  return ParseOptions(command, args, SpecsOf(command), options);
}

void MediaUsage(FILE* out) {
  // Prints one synopsis line per command, indented by two spaces.
  for (const HelpText& h : kHelp) std::fprintf(out, "  %s\n", h.synopsis);
}

std::string MediaCommandHelp(const std::string& command) {
  // The full help is usage, the synopsis, a blank line and the details. An unknown command gets an
  // empty string.
  for (const HelpText& h : kHelp)
    if (command == h.command)
      return std::string("usage: varnex ") + h.synopsis + "\n\n" + h.details;
  return {};
}

}  // namespace varnex
