// Block pipeline throughput on real files. Reads up to 128 MiB of regular files (half from
// /usr/share, half from /usr/lib, in walk order) into memory, cuts each file into blocks of 2 KiB
// and writes them, keyed and compressed, into an archive in a temporary folder through the block
// pipeline with 0, 1 and 2 workers. The caller's thread does what the compare loop does: the
// block's record (MD5) and Submit for every block, and a Drain at the end of every file (as before
// a catalog entry ends), or only once before Close. Wall-clock time, the best of three runs; the
// processor time of the whole process beside it. Run: bench_pipeline [MiB] [folders...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchCorpus.h"
#include "backup/BlockPipeline.h"
#include "base/CallContext.h"
#include "platform/VolumeMap.h"

namespace {

struct Run {
  double wall = 1e30;
  double cpu = 0;
  uint64_t archive = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace bueng;
  namespace fs = std::filesystem;
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
  std::vector<std::string> roots;
  for (int i = 2; i < argc; ++i) roots.push_back(argv[i]);
  if (roots.empty()) roots = {"/usr/share", "/usr/lib"};
  std::vector<uint8_t> data;
  std::vector<bench::Block> blocks;
  data.reserve(mib << 20);
  for (const std::string& r : roots) bench::Collect(r, (mib << 20) / roots.size(), data, blocks);
  const size_t files = std::count_if(blocks.begin(), blocks.end(),
                                     [](const bench::Block& b) { return b.lastOfFile; });
  const double mb = static_cast<double>(data.size()) / (1 << 20);
  std::printf("%.1f MiB in %zu blocks of %zu files from %zu folders\n", mb, blocks.size(), files,
              roots.size());

  const fs::path dir =
      fs::temp_directory_path() /
      ("bench_pipeline." +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  if (platform::SetDriveRoot(u"B", dir.c_str()) != 0) return 2;
  const ArchiveKey key = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  int status = 0;
  for (const bool perFile : {true, false}) {
    std::printf("%s\n", perFile ? "drain at every file end:" : "one drain before close:");
    for (unsigned workers : {0u, 1u, 2u}) {
      Run best;
      for (int round = 0; round < 3 && status == 0; ++round) {
        CallContext ctx;
        BlockPipeline p;
        const std::clock_t c0 = std::clock();
        const auto t0 = std::chrono::steady_clock::now();
        if (p.Create(ctx, u"B:\\bench.ARC", true, &key, true, 0x40000000, workers) != 0) {
          status = 2;
          break;
        }
        std::vector<uint32_t> chunks;
        for (const bench::Block& b : blocks) {
          const std::span<const uint8_t> in(data.data() + b.at, b.size);
          if (p.Submit(ctx, BlockRecordOf(in, 1), in) != 0) status = 3;
          if (perFile && b.lastOfFile && p.Drain(ctx, chunks) != 0) status = 3;
          if (status) break;
        }
        if (status == 0 && p.Close(ctx) != 0) status = 3;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (wall < best.wall) {
          best.wall = wall;
          best.cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
          best.archive = p.ClosedSize();
        }
      }
      if (status) break;
      std::printf("  %u workers  %8.1f MiB/s  (processor %.2f s for %.2f s, archive %.1f MiB)\n",
                  workers, mb / best.wall, best.cpu, best.wall, best.archive / double(1 << 20));
    }
  }
  (void)platform::SetDriveRoot(u"B", nullptr);
  fs::remove_all(dir);
  if (status) std::printf("pipeline failed (%d)\n", status);
  return status;
}
