// The local restore on a real tree, for the lead's shell script:
//   bench_local_restore --backup SOURCE_DIR WORK_DIR
// backs SOURCE_DIR up to the medium WORK_DIR/medium with the local backup session (data folder
// and logs in WORK_DIR/base);
//   bench_local_restore --restore SOURCE_DIR WORK_DIR
// restores the newest revision of every file into the empty folder WORK_DIR/restored (below
// "Drive_S"). Both print one JSON line: {"seconds":..,"bytes":..,"files":..,"code":..}, the bytes
// and files being those copied. Exit status: 0, 1 for bad arguments, 2 when the session failed.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "backup/LocalBackup.h"
#include "base/CallContext.h"
#include "media/BuiltInMedia.h"
#include "platform/VolumeMap.h"
#include "restore/LocalRestore.h"
#include "settings/BuSettings.h"

namespace {

using namespace bueng;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int Usage() {
  std::fprintf(stderr, "usage: bench_local_restore --backup|--restore SOURCE_DIR WORK_DIR\n");
  return 1;
}

bool Map(const char16_t* letter, const fs::path& folder) {
  fs::create_directories(folder);
  return platform::SetDriveRoot(letter, fs::absolute(folder).c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Usage();
  const bool backup = std::strcmp(argv[1], "--backup") == 0;
  if (!backup && std::strcmp(argv[1], "--restore") != 0) return Usage();
  const fs::path source = argv[2];
  const fs::path work = argv[3];
  if (!fs::is_directory(source)) return Usage();
  if (!Map(u"S", source) || !Map(u"M", work / "medium") || !Map(u"B", work / "base")) return 2;
  CallContext ctx;
  if (SetBaseDirectory(ctx, u"B:\\") != 0) return 2;
  auto media = MakeBuiltInMediaHandler();

  uint32_t code = 0;
  uint64_t bytes = 0;
  uint64_t files = 0;
  const auto start = Clock::now();
  if (backup) {
    LocalBackupRequest request;
    request.paths = {u"S:\\"};
    request.mediaRoot = u"M:\\";
    request.location = u"M:\\";
    request.setName = u"Bench";
    request.mediaDigestsCopies = true;
    LocalBackupResult result;
    code = LocalBackupSession(ctx, *media, request, result);
    files = result.selectedFiles;
  } else {
    const fs::path restored = work / "restored";
    if (fs::exists(restored) && !fs::is_empty(restored)) return Usage();
    if (!Map(u"T", restored)) return 2;
    LocalRestoreRequest request;
    request.mediaRoot = u"M:\\";
    request.location = u"M:\\";
    request.setName = u"Bench";
    request.destination = u"T:\\";
    request.overwrite = 0;
    LocalRestoreResult result;
    code = LocalRestore(ctx, *media, request, &result);
    bytes = result.bytes;
    files = result.restored;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"seconds\":%.3f,\"bytes\":%" PRIu64 ",\"files\":%" PRIu64 ",\"code\":%u}\n",
              seconds, bytes, files, code);
  return code == 0 ? 0 : 2;
}
