// One backup round of a host folder into a data folder, timed, for bench/backup.sh:
//   bench_backup_round SOURCE_DIR DATA_DIR [--workers N]
// maps SOURCE_DIR as drive S and DATA_DIR as drive D, selects everything on S ("S:\*\*") and runs
// one round of the set "Bench" (a second call into the same DATA_DIR is incremental). Prints one
// JSON line: seconds, MB/s of the selected bytes, files, stored blocks, bytes of this round's
// archive and catalog, peak resident set.
//   bench_backup_round --verify DATA_DIR
// reassembles every file of the folder's newest revision and checks it against its digest (the
// restore path without the writes); prints one JSON line with seconds, MB/s and peak resident set.
// Exit status: 0, 1 for bad arguments, 2 when the round or the check failed.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "BenchMemory.h"
#include "backup/BackupRound.h"
#include "base/CallContext.h"
#include "base/Progress.h"
#include "catalog/SetFolder.h"
#include "platform/VolumeMap.h"
#include "restore/RevisionReader.h"
#include "select/InclExcl.h"

namespace {

using namespace bueng;
using Clock = std::chrono::steady_clock;

uint64_t Bytes(const JobCounter& c) {
  return (static_cast<uint64_t>(c.bytesHigh) << 32) | c.bytesLow;
}

double Mb(uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The absolute form of an existing folder, or "" when it is none.
std::string FolderOf(const char* arg) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::canonical(arg, ec);
  if (ec || !std::filesystem::is_directory(p, ec)) return {};
  return p.string();
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_backup_round SOURCE_DIR DATA_DIR [--workers N]\n"
               "       bench_backup_round --verify DATA_DIR\n");
  return 1;
}

int Round(const std::string& source, const std::string& data, unsigned workers) {
  if (platform::SetDriveRoot(u"S", source.c_str()) != 0 ||
      platform::SetDriveRoot(u"D", data.c_str()) != 0) {
    std::fprintf(stderr, "bench_backup_round: cannot map the folders\n");
    return 1;
  }
  CallContext ctx;
  RuleSet rules;
  if (rules.LoadIncludes(ctx, {u"S:\\*\\*"}, true) != 0) {
    std::fprintf(stderr, "bench_backup_round: rules: 0x%08X\n", ctx.GetCode());
    return 2;
  }
  BackupRoundOptions options;
  options.dataFolder = u"D:\\";
  options.setName = u"Bench";
  options.drives = {u'S'};
  options.rules = &rules;
  options.key = {0x42, 0x65, 0x6E, 0x63, 0x68, 0x4B, 0x65, 0x79};
  options.workers = workers;
  options.settings.minimumFreeSpaceKb = 0;

  bench::ResetPeakRss();
  BackupRoundResult result;
  const auto start = Clock::now();
  const uint32_t rc = RunBackupRound(ctx, options, result);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (rc != 0) {
    std::fprintf(stderr, "bench_backup_round: round failed: 0x%08X\n", ctx.GetCode());
    return 2;
  }
  const uint64_t selected = Bytes(result.stats.selected);
  std::printf(
      "{\"mode\":\"backup\",\"workers\":%u,\"seconds\":%.3f,\"mbps\":%.1f,"
      "\"files\":%u,\"selected_bytes\":%" PRIu64
      ",\"unchanged_files\":%u,\"deleted_files\":%u,\"retired_files\":%u,"
      "\"excluded_files\":%u,\"skipped_files\":%u,"
      "\"stored_files\":%u,\"stored_blocks\":%u,\"archive_bytes\":%" PRIu64
      ",\"catalog_bytes\":%" PRIu64 ",\"round_bytes\":%" PRIu64
      ",\"walk_code\":%u,\"peak_rss_kb\":%ld}\n",
      workers, seconds, seconds > 0 ? Mb(selected) / seconds : 0.0, result.stats.selected.files,
      selected, result.stats.unchanged.files, result.stats.deleted.files,
      result.stats.retired.files, result.stats.excluded.files, result.stats.skipped.files,
      result.stats.storedFiles.files, result.stats.archiveBlocks, result.archiveBytes,
      result.catalogBytes, result.archiveBytes + result.catalogBytes, result.walkCode,
      bench::PeakRssKb());
  return 0;
}

int Verify(const std::string& data) {
  if (platform::SetDriveRoot(u"D", data.c_str()) != 0) {
    std::fprintf(stderr, "bench_backup_round: cannot map the folder\n");
    return 1;
  }
  CallContext ctx;
  VerifyOptions options;
  options.archiveFolder = u"D:\\";
  if (FindNewestSetCatalog(ctx, u"D:\\", kAnySet, options.catalogPath) != 0) {
    std::fprintf(stderr, "bench_backup_round: no catalog: 0x%08X\n", ctx.GetCode());
    return 2;
  }
  bench::ResetPeakRss();
  VerifyReport report;
  const auto start = Clock::now();
  const uint32_t rc = VerifyRevision(ctx, options, report);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"mode\":\"verify\",\"seconds\":%.3f,\"mbps\":%.1f,\"files\":%" PRIu64
              ",\"verified_files\":%" PRIu64 ",\"failures\":%" PRIu64 ",\"bytes\":%" PRIu64
              ",\"blocks\":%" PRIu64 ",\"archives\":%" PRIu64 ",\"code\":%u,\"peak_rss_kb\":%ld}\n",
              seconds, seconds > 0 ? Mb(report.bytes) / seconds : 0.0, report.files,
              report.verifiedFiles, report.failures, report.bytes, report.blocks, report.archives,
              rc, bench::PeakRssKb());
  return rc == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--verify") == 0) {
    const std::string data = FolderOf(argv[2]);
    if (data.empty()) return Usage();
    return Verify(data);
  }
  if (argc != 3 && argc != 5) return Usage();
  unsigned workers = 2;
  if (argc == 5) {
    if (std::strcmp(argv[3], "--workers") != 0) return Usage();
    char* end = nullptr;
    const unsigned long n = std::strtoul(argv[4], &end, 10);
    if (end == argv[4] || *end != 0 || n > 64) return Usage();
    workers = static_cast<unsigned>(n);
  }
  const std::string source = FolderOf(argv[1]);
  const std::string data = FolderOf(argv[2]);
  if (source.empty() || data.empty()) return Usage();
  return Round(source, data, workers);
}
