// The block index at scale: a catalog of 50 million block records (1,000,000 file entries of 50
// blocks, every 50th block repeating an earlier digest) written by the catalog writer; then the
// index built from it (external sort through runs and groups), and 1,000,000 lookups, half of
// digests in the index. Prints build time, peak resident set during the build and the lookups,
// and lookups per second. The index file (1.3 GB) is searched on disk, not loaded.
// Run: bench_sortsrch [entries, default 1000000]; files go to $TMPDIR/bueng-bench-sortsrch.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchCatalog.h"
#include "BenchMemory.h"
#include "base/CallContext.h"
#include "base/Progress.h"
#include "catalog/DbIo.h"
#include "catalog/NewDbIo.h"
#include "catalog/SortSrch.h"
#include "platform/VolumeMap.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace bueng;

using bench::PeakRssKb;

using bench::ResetPeakRss;

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::array<uint8_t, 16> Digest(uint64_t n) {
  std::array<uint8_t, 16> d;
  const uint64_t a = SplitMix(2 * n), b = SplitMix(2 * n + 1);
  std::memcpy(d.data(), &a, 8);
  std::memcpy(d.data() + 8, &b, 8);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  constexpr uint32_t kBlocks = 50;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir =
      std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "bueng-bench-sortsrch";
  std::filesystem::create_directories(dir / "data");
  (void)platform::SetDriveRoot(u"B", dir.string().c_str());
  const std::u16string path = u"B:\\0000000000000001.VDB";

  CallContext ctx;
  auto t0 = Clock::now();
  uint64_t records = 0;
  bench::BenchCatalog shape;
  shape.path = path;
  shape.files = files;
  const uint32_t written =
      bench::WriteBenchCatalog(ctx, shape, [&records](uint64_t i, bench::BenchFile& f) {
        f.name = "f" + std::to_string(i % 1000);
        f.size = 2048 * kBlocks;
        De b;
        b.size = 2048;
        for (uint32_t k = 0; k < kBlocks; ++k, ++records) {
          b.md5 = Digest(records % 50 == 49 ? records / 2 : records);
          b.chunk = static_cast<uint32_t>(records);
          f.blocks.push_back(b);
        }
      });
  if (written != 0) return std::printf("write failed %08X\n", written), 1;
  std::printf("catalog: %llu block records, %.1f MiB, written in %.1f s\n",
              static_cast<unsigned long long>(records),
              std::filesystem::file_size(dir / "0000000000000001.VDB") / 1048576.0,
              std::chrono::duration<double>(Clock::now() - t0).count());

  DbIo db;
  if (db.Open(ctx, path, {})) return std::printf("open failed %08X\n", ctx.GetCode()), 1;
  ResetPeakRss();
  const long rssBefore = PeakRssKb();
  t0 = Clock::now();
  if (BuildIndex(ctx, u"B:\\data", db, gNopProgress))
    return std::printf("build failed %08X\n", ctx.GetCode()), 1;
  const double buildSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "index: %llu records (%llu duplicates dropped), %s, built in %.1f s "
      "(%.2f M records/s)\n",
      static_cast<unsigned long long>(IndexRecordCount()),
      static_cast<unsigned long long>(IndexDuplicates()),
      IndexInMemory() ? "in memory" : "searched in its file", buildSeconds,
      records / buildSeconds / 1e6);
  std::printf("peak RSS during the build: %ld KiB (%ld KiB when it started)\n", PeakRssKb(),
              rssBefore);

  std::mt19937_64 gen(3);
  const uint64_t lookups = 1000000;
  uint64_t found = 0;
  t0 = Clock::now();
  for (uint64_t i = 0; i < lookups; ++i) {
    De q;
    const uint64_t n = gen() % records;
    q.md5 = i % 2 ? Digest(n) : Digest(records + n);  // known, unknown
    if (FindBlock(ctx, q) == 0) ++found;
  }
  const double lookupSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("lookups: %llu (%llu found), %.0f lookups/s\n",
              static_cast<unsigned long long>(lookups), static_cast<unsigned long long>(found),
              lookups / lookupSeconds);
  std::printf("peak RSS through the lookups: %ld KiB\n", PeakRssKb());
  ResetIndex();
  (void)db.Close(ctx);
  return 0;
}
