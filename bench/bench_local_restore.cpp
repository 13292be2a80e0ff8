// The local restore on a real tree, for bench/local.sh:
//   bench_local_restore WORK_DIR
// restores the newest revision of every file of the set "Bench" that bench_local_backup wrote to
// the medium WORK_DIR/medium (media root "M:\media", data folder and logs in WORK_DIR/base) into
// the empty folder WORK_DIR/restored (below "Drive_S"). Prints one JSON line:
// {"seconds":..,"bytes":..,"files":..,"code":..,"peak_rss_kb":..}, the bytes and files being those
// restored. Exit status: 0, 1 for bad arguments, 2 when the restore failed.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "BenchMemory.h"
#include "base/CallContext.h"
#include "media/BuiltInMedia.h"
#include "platform/VolumeMap.h"
#include "session/LocalRestore.h"
#include "settings/BuSettings.h"

namespace {

using namespace bueng;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int Usage() {
  std::fprintf(stderr, "usage: bench_local_restore WORK_DIR\n");
  return 1;
}

bool Map(const char16_t* letter, const fs::path& folder) {
  fs::create_directories(folder);
  return platform::SetDriveRoot(letter, fs::absolute(folder).c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Usage();
  const fs::path work = argv[1];
  const fs::path restored = work / "restored";
  if (!fs::is_directory(work / "medium") || (fs::exists(restored) && !fs::is_empty(restored)))
    return Usage();
  if (!Map(u"M", work / "medium") || !Map(u"B", work / "base") || !Map(u"T", restored)) return 2;
  CallContext ctx;
  if (SetBaseDirectory(ctx, u"B:\\") != 0) return 2;
  auto media = MakeBuiltInMediaHandler();
  LocalRestoreRequest request;
  request.mediaRoot = u"M:\\media";
  request.location = u"M:\\media";
  request.setName = u"Bench";
  request.destination = u"T:\\";
  request.overwrite = 0;
  LocalRestoreResult result;
  bench::ResetPeakRss();
  const auto start = Clock::now();
  const uint32_t code = LocalRestore(ctx, *media, request, &result);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"seconds\":%.3f,\"bytes\":%" PRIu64 ",\"files\":%" PRIu64
              ",\"code\":%u,\"peak_rss_kb\":%ld}\n",
              seconds, static_cast<uint64_t>(result.bytes), static_cast<uint64_t>(result.restored),
              code, bench::PeakRssKb());
  return code == 0 ? 0 : 2;
}
