// The catalog difference at its size limit: two catalogs of about 100 MiB written by the catalog
// writer, the second with 1% of its file entries changed (time, digest and one block record) and
// one more revision; then two unrelated 100 MiB files (the difference must be abandoned early).
// Prints time and difference size, and checks that applying the difference rebuilds the new
// catalog byte for byte.
// Run: bench_diff [percent changed, default 1]; files are left in $TMPDIR/bueng-bench-diff.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "BenchCatalog.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "catalog/ComputeDiff.h"
#include "catalog/DbIo.h"
#include "catalog/DifIo.h"
#include "catalog/NewDbIo.h"
#include "platform/VolumeMap.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace bueng;

// Writes a catalog of `files` entries of 1..64 blocks; entries with i % 100 < percent changed
// when `changed`.
int WriteCatalog(const std::u16string& path, uint64_t files, uint64_t descriptor, DbIo* previous,
                 bool changed, unsigned percent) {
  CallContext ctx;
  bench::BenchCatalog shape;
  shape.path = path;
  shape.descriptor = descriptor;
  shape.backupTime = bench::kBenchTime + descriptor;
  shape.previous = previous;
  shape.files = files;
  // Both calls seed the generator with 42, and each entry draws the same number of values whether
  // it changes or not, because a change only XORs or adds to values already drawn. Unchanged
  // entries of the old and new catalog therefore come out byte-equal.
  std::mt19937_64 gen(42);
  const auto fill = [&](uint64_t i, bench::BenchFile& f) {
    // The count is 1 to 64 blocks; a draw of 130 gives 130 % 64 = 2, so 3 blocks.
    const uint32_t blocks = 1 + gen() % 64;
    // With percent 1, entries 0, 100, 200 and so on change; 100 or more changes every entry.
    const bool change = changed && i % 100 < percent;
    // This is drawn even for unchanged entries, so the sequence stays aligned between the two
    // catalogs.
    const uint32_t changedBlock = static_cast<uint32_t>(gen() % blocks);
    // A changed entry has every digest byte flipped by 0x5A against its old value.
    for (auto& c : f.digest.md5) c = static_cast<uint8_t>(gen() ^ (change ? 0x5A : 0));
    f.digest.bytes = blocks * 2048ull;
    // Pointing `start.digest` at the entry's own digest makes the writer store it.
    f.start.digest = &f.digest;
    // Names repeat every 1000 files, which is the default `perFolder`, so they are unique within
    // each folder "dN".
    f.name = "f" + std::to_string(i % 1000);
    f.size = f.digest.bytes;
    // Changed entries are one time unit later; file i's time is kBenchTime + 7i.
    f.lastWrite = bench::kBenchTime + i * 7 + (change ? 1 : 0);
    for (uint32_t k = 0; k < blocks; ++k) {
      De b;
      const uint64_t x = gen(), y = gen();
      std::memcpy(b.md5.data(), &x, 8);
      std::memcpy(b.md5.data() + 8, &y, 8);
      // Only one block record of a changed entry differs.
      if (change && k == changedBlock) b.md5[3] ^= 0xFF;
      b.size = 2048;
      b.chunk = 1;
      f.blocks.push_back(b);
    }
  };
  // Any writer failure becomes 1; the writer's code is dropped.
  return bench::WriteBenchCatalog(ctx, shape, fill) != 0 ? 1 : 0;
}

// The whole file is read into memory; a file that cannot be opened yields an empty vector.
std::vector<char> ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned percent = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir =
      std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "bueng-bench-diff";
  std::filesystem::create_directories(dir);
  (void)platform::SetDriveRoot(u"B", dir.string().c_str());
  const std::u16string oldPath = u"B:\\0000000000000001.VDB";
  const std::u16string newPath = u"B:\\0000000000000002.VDB";
  const std::u16string outPath = u"B:\\0000000000000002.DIF";
  // About 1.0 KB per entry: 100,000 entries come close to 100 MiB.
  const uint64_t files = 98000;
  // The old catalog has no previous revision; its descriptor is 1.
  if (WriteCatalog(oldPath, files, 1, nullptr, false, 0)) return std::puts("write failed"), 1;
  {
    CallContext ctx;
    // The open old catalog is passed as `previous`, and the block ends its use once the new
    // catalog is written.
    DbIo prev;
    if (prev.Open(ctx, oldPath, {})) return 1;
    if (WriteCatalog(newPath, files, 2, &prev, true, percent)) return std::puts("write failed"), 1;
  }
  const auto oldSize = std::filesystem::file_size(dir / "0000000000000001.VDB");
  const auto newSize = std::filesystem::file_size(dir / "0000000000000002.VDB");
  std::printf("catalogs: old %.1f MiB, new %.1f MiB, %u%% of %llu file entries changed\n",
              oldSize / 1048576.0, newSize / 1048576.0, percent,
              static_cast<unsigned long long>(files));

  CallContext ctx;
  DiffArgs a;
  a.oldPath = oldPath;
  a.newPath = newPath;
  a.outPath = outPath;
  // The difference runs first with both prefilters on and then with both off, each time writing to
  // the same output path.
  for (const bool prefilter : {true, false}) {
    const auto t0 = Clock::now();
    const uint32_t rc = ComputeDiff(ctx, a, DiffTuning{prefilter, prefilter});
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc == 0) {
      std::printf(
          "diff%s: %.2f s, difference %llu bytes (%.2f%% of the new catalog)\n",
          prefilter ? "" : " (MD5 at every position)", s,
          static_cast<unsigned long long>(std::filesystem::file_size(dir / "0000000000000002.DIF")),
          100.0 * std::filesystem::file_size(dir / "0000000000000002.DIF") / newSize);
    } else {
      std::printf("diff%s: %.2f s, abandoned with 0x%08X\n",
                  prefilter ? "" : " (MD5 at every position)", s, rc);
    }
    // Applying the first run's difference to the old catalog must rebuild the new one; the
    // byte-for-byte comparison reads both files fully.
    if (rc == 0 && prefilter) {
      const auto t1 = Clock::now();
      if (ApplyDiff(ctx, outPath, oldPath, u"B:\\rebuilt.VDB"))
        return std::printf("apply failed %08X\n", ctx.GetCode()), 1;
      std::printf("apply: %.2f s, rebuilt catalog %s\n",
                  std::chrono::duration<double>(Clock::now() - t1).count(),
                  ReadAll(dir / "rebuilt.VDB") == ReadAll(dir / "0000000000000002.VDB")
                      ? "identical"
                      : "DIFFERENT");
    }
  }

  // Two unrelated files of 100 MiB.
  {
    // A different seed gives unrelated content, and the second file continues the first file's
    // stream, so the two differ.
    std::mt19937_64 gen(1);
    for (const char* name : {"u1.bin", "u2.bin"}) {
      // 100 MiB is 13,107,200 words of 8 bytes.
      std::vector<uint64_t> words(100 * 1048576 / 8);
      for (auto& w : words) w = gen();
      std::ofstream(dir / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(words.data()), words.size() * 8);
    }
    a.oldPath = u"B:\\u1.bin";
    a.newPath = u"B:\\u2.bin";
    const auto t0 = Clock::now();
    // The default tuning is used; the code is only printed against the expected one, and the exit
    // status stays 0 either way.
    const uint32_t rc = ComputeDiff(ctx, a);
    std::printf("unrelated 100 MiB files: %.2f s, 0x%08X (0x200008B4 expected)\n",
                std::chrono::duration<double>(Clock::now() - t0).count(), rc);
  }
  return 0;
}
