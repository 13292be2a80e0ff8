// One local backup of a host folder to a medium folder, timed, for bench/local.sh:
//   bench_local_backup SOURCE_DIR WORK_DIR
// maps SOURCE_DIR as drive S, WORK_DIR/medium as drive M and WORK_DIR/base as drive B (the
// engine's base folder), and backs up everything on S to the medium "M:\media" with the built-in
// handler (a second call with the same WORK_DIR is incremental). Prints one JSON line: seconds,
// MB/s of the selected bytes, files, files copied, unchanged files, peak resident set.
// Exit status: 0, 1 for bad arguments, 2 when the session failed.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchMemory.h"
#include "base/CallContext.h"
#include "base/Progress.h"
#include "media/BuiltInMedia.h"
#include "platform/VolumeMap.h"
#include "session/LocalBackup.h"
#include "settings/BuSettings.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"

namespace {

using namespace bueng;
using Clock = std::chrono::steady_clock;

uint64_t Bytes(const JobCounter& c) {
  return (static_cast<uint64_t>(c.bytesHigh) << 32) | c.bytesLow;
}

// The absolute form of a folder, created when missing; "" when it cannot be.
std::string Folder(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  const std::filesystem::path canonical = std::filesystem::canonical(p, ec);
  return ec ? std::string() : canonical.string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_local_backup SOURCE_DIR WORK_DIR\n");
    return 1;
  }
  const std::string source = Folder(argv[1]);
  const std::string medium = Folder(std::filesystem::path(argv[2]) / "medium");
  const std::string base = Folder(std::filesystem::path(argv[2]) / "base");
  if (source.empty() || medium.empty() || base.empty() ||
      platform::SetDriveRoot(u"S", source.c_str()) != 0 ||
      platform::SetDriveRoot(u"M", medium.c_str()) != 0 ||
      platform::SetDriveRoot(u"B", base.c_str()) != 0) {
    std::fprintf(stderr, "bench_local_backup: cannot map the folders\n");
    return 1;
  }
  CallContext ctx;
  if (SetBaseDirectory(ctx, u"B:\\") != 0) {
    std::fprintf(stderr, "bench_local_backup: base folder: 0x%08X\n", ctx.GetCode());
    return 2;
  }
  // BENCH_KEEP_POSIX_METADATA=1: the backup keeps Linux metadata and folders without files, as
  // varnex asks.
  if (const char* keep = std::getenv("BENCH_KEEP_POSIX_METADATA"); keep && *keep == '1') {
    RegWriteDword(regkey::kPersistentEngineGroup, regkey::kKeepPosixMetadata, 1);
    RegWriteDword(regkey::kPersistentEngineGroup, regkey::kVerboseDirectoryWalk, 1);
  }
  LocalBackupRequest request;
  request.paths = {u"S:\\"};
  request.mediaRoot = u"M:\\media";
  request.location = u"M:\\media";
  request.setName = u"Bench";
  request.mediaDigestsCopies = true;
  auto handler = MakeBuiltInMediaHandler();

  bench::ResetPeakRss();
  LocalBackupResult result;
  const auto start = Clock::now();
  const uint32_t rc = LocalBackupSession(ctx, *handler, request, result);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (rc != 0) {
    std::fprintf(stderr, "bench_local_backup: session failed: 0x%08X\n", ctx.GetCode());
    return 2;
  }
  const uint64_t selected = Bytes(result.stats.selected);
  std::printf(
      "{\"mode\":\"local-backup\",\"seconds\":%.3f,\"mbps\":%.1f,\"files\":%u,"
      "\"selected_bytes\":%" PRIu64
      ",\"copied_files\":%u,\"unchanged_files\":%u,\"failed_files\":%u,"
      "\"peak_rss_kb\":%ld}\n",
      seconds, seconds > 0 ? static_cast<double>(selected) / (1024.0 * 1024.0) / seconds : 0.0,
      result.stats.selected.files, selected, result.stats.storedFiles.files,
      result.stats.unchanged.files, result.failedFiles, bench::PeakRssKb());
  return 0;
}
