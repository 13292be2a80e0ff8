// Writes a set "Home" of three backup rounds into a data folder, for host tests that browse it
// through the C header (they link nothing of the engine but the header).
//   browse_set_maker <data folder> <source folder>
// Rounds at file times 1000, 2000 and 3000 past kBase: T:\d\keep.txt, chg.txt (changed in round
// 2), del.txt (gone in round 2), a.txt and A.txt (added in round 2), back.txt (gone in round 2,
// back in round 3).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "backup/BackupRound.h"
#include "base/CallContext.h"
#include "platform/VolumeMap.h"
#include "select/InclExcl.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const fs::path data = argv[1], source = argv[2];
  fs::create_directories(data);
  fs::create_directories(source / "d");
  if (bueng::platform::SetDriveRoot(u"T", source.c_str()) != 0 ||
      bueng::platform::SetDriveRoot(u"U", data.c_str()) != 0)
    return 3;
  auto write = [&](const char* name, const char* bytes) {
    std::ofstream(source / "d" / name, std::ios::binary | std::ios::trunc) << bytes;
  };
  bueng::CallContext ctx;
  bueng::RuleSet rules;
  if (rules.LoadIncludes(ctx, {u"T:\\*\\*"}, true) != 0) return 4;
  bueng::BackupRoundOptions options;
  options.dataFolder = u"U:\\";
  options.setName = u"Home";
  options.drives = {u'T'};
  options.rules = &rules;
  options.key = {1, 2, 3, 4, 5, 6, 7, 8};
  options.settings.minimumFreeSpaceKb = 0;
  constexpr uint64_t kBase = 133000000000000000ull;
  auto round = [&](uint64_t time) {
    options.backupTime = kBase + time;
    bueng::BackupRoundResult r;
    if (bueng::RunBackupRound(ctx, options, r) != 0) {
      std::fprintf(stderr, "round failed: %08x\n", ctx.GetCode());
      return false;
    }
    return true;
  };
  write("keep.txt", "k");
  write("chg.txt", "v1");
  write("del.txt", "x");
  write("back.txt", "b1");
  if (!round(1000)) return 5;
  write("chg.txt", "v22");
  fs::remove(source / "d" / "del.txt");
  fs::remove(source / "d" / "back.txt");
  write("a.txt", "lower");
  write("A.txt", "UPPER!");
  if (!round(2000)) return 5;
  write("back.txt", "b333");
  if (!round(3000)) return 5;
  return 0;
}
