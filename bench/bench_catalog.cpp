// The catalog at scale: writes 1,000,000 file entries with 4 block records each (in folders of
// 1000 files), then opens, verifies and iterates the catalog, reading every block record. Prints
// entries per second for both passes, the catalog's size and the peak resident set; compare with
// `dd if=CATALOG of=/dev/null bs=1M` and `dd if=/dev/zero of=X bs=1M count=SIZE conv=fsync`.
// Run: bench_catalog [entries] (default 1000000); the catalog is left in $TMPDIR for dd.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchCatalog.h"
#include "BenchMemory.h"
#include "base/CallContext.h"
#include "catalog/DbIo.h"
#include "catalog/NewDbIo.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::PeakRssKb;

}  // namespace

int main(int argc, char** argv) {
  using namespace bueng;
  const uint64_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir =
      std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "bueng-bench-catalog";
  std::filesystem::create_directories(dir);
  (void)platform::SetDriveRoot(u"B", dir.string().c_str());
  const std::u16string path = u"B:\\0000000000000001.VDB";

  CallContext ctx;
  auto t0 = Clock::now();
  bench::BenchCatalog shape;
  shape.path = path;
  shape.files = files;
  const uint32_t written =
      bench::WriteBenchCatalog(ctx, shape, [](uint64_t i, bench::BenchFile& f) {
        f.name = "f" + std::to_string(i % 1000) + ".dat";
        f.size = 8192;
        f.start.changedNow = true;
        De b;
        b.size = 2048;
        for (int k = 0; k < 4; ++k) {
          b.md5[0] = static_cast<uint8_t>(i);
          b.md5[1] = static_cast<uint8_t>(k);
          f.blocks.push_back(b);
        }
      });
  if (written != 0) return std::printf("write failed %08X\n", written), 1;
  const double writeSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const long rssAfterWrite = PeakRssKb();
  const uint64_t bytes = std::filesystem::file_size(dir / "0000000000000001.VDB");

  t0 = Clock::now();
  uint64_t entries = 0, blocks = 0;
  {
    DbIo r;
    if (r.Open(ctx, path, {})) return std::printf("open failed %08X\n", ctx.GetCode()), 1;
    De b;
    while (r.NextEntry(ctx) == 0) {
      ++entries;
      while (r.NextBlock(ctx, b) == 0) ++blocks;
    }
    (void)r.Close(ctx);
  }
  const double readSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("catalog: %llu bytes (%.1f MiB), %llu entries, %llu block records\n",
              static_cast<unsigned long long>(bytes), bytes / 1048576.0,
              static_cast<unsigned long long>(entries), static_cast<unsigned long long>(blocks));
  std::printf("write (incl. seal, fsync, rename): %.2f s, %.0f file entries/s, %.1f MiB/s\n",
              writeSeconds, files / writeSeconds, bytes / 1048576.0 / writeSeconds);
  std::printf("open+verify+iterate: %.2f s, %.0f entries/s, %.1f MiB/s (file read twice)\n",
              readSeconds, entries / readSeconds, 2 * bytes / 1048576.0 / readSeconds);
  std::printf("peak RSS: %ld KiB after write, %ld KiB after read\n", rssAfterWrite, PeakRssKb());
  std::printf("catalog left at %s\n", (dir / "0000000000000001.VDB").c_str());
  return 0;
}
