// Local purge bench: a real local backup of a generated tree of small files (100,000 by default,
// in folders of 1,000) to a medium folder with the built-in handler, then the purge of one entry
// (one version of one file). Prints JSON with the seconds of each step; peak RSS is measured from
// outside (/usr/bin/time).
//
//   bench_purge [files]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/CallContext.h"
#include "catalog/CatalogBrowse.h"
#include "media/BuiltInMedia.h"
#include "platform/VolumeMap.h"
#include "session/LocalBackup.h"
#include "session/LocalPurge.h"
#include "settings/BuSettings.h"

using namespace bueng;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 100000;
  const fs::path root = fs::temp_directory_path() / ("bench_purge_" + std::to_string(getpid()));
  const fs::path source = root / "source";
  const fs::path medium = root / "medium";
  const fs::path base = root / "base";
  for (const auto& p : {source, medium, base}) fs::create_directories(p);
  for (long i = 0; i < files; ++i) {
    const fs::path folder = source / ("f" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("file" + std::to_string(i) + ".txt")) << "contents of " << i;
  }
  if (platform::SetDriveRoot(u"S", source.c_str()) != 0 ||
      platform::SetDriveRoot(u"M", medium.c_str()) != 0 ||
      platform::SetDriveRoot(u"B", base.c_str()) != 0) {
    std::fprintf(stderr, "drive mapping failed\n");
    return 1;
  }
  CallContext ctx;
  if (SetBaseDirectory(ctx, u"B:\\") != 0) return 1;

  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  LocalBackupRequest backup;
  backup.paths = {u"S:\\"};
  backup.mediaRoot = u"M:\\";
  backup.location = u"M:\\";
  backup.setName = u"Bench";
  backup.mediaDigestsCopies = true;
  LocalBackupResult backedUp;
  const auto t0 = Clock::now();
  auto media = MakeBuiltInMediaHandler();
  if (LocalBackupSession(ctx, *media, backup, backedUp) != 0) {
    std::fprintf(stderr, "backup failed: 0x%08X\n", ctx.GetCode());
    return 1;
  }
  const auto t1 = Clock::now();

  const uint64_t key = PathKey(u"S:\\f0\\file0.txt");
  LocalPurgeRequest purge;
  purge.mediaRoot = u"M:\\";
  purge.location = u"M:\\";
  purge.setName = u"Bench";
  purge.keys = {&key, 1};
  LocalPurgeResult purged;
  media = MakeBuiltInMediaHandler();
  const auto t2 = Clock::now();
  const uint32_t rc = LocalPurge(ctx, *media, purge, purged);
  const auto t3 = Clock::now();
  std::printf(
      "{\"files\": %ld, \"backup_seconds\": %.3f, \"purge_one_entry_seconds\": %.3f, "
      "\"purge_code\": %u, \"purged_entries\": %u}\n",
      files, seconds(t0, t1), seconds(t2, t3), rc, purged.purgedEntries);
  fs::remove_all(root);
  return rc == 0 ? 0 : 1;
}
