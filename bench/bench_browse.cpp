// Browsing at scale: writes a catalog of N files (default 1,000,000) in folders of 10,000 files
// with the catalog writer, then times what a host's browsing asks: the set listing and the
// set's catalog, the first folder query (one walk of the catalog builds the folder index), a
// folder query on a 10,000-file folder, the same again (index reused), and one entry by path.
// Prints plain lines and the peak resident set (the index keeps folders only).
// Run: bench_browse [files]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchCatalog.h"
#include "BenchMemory.h"
#include "base/CallContext.h"
#include "catalog/CatalogBrowse.h"
#include "catalog/NewDbIo.h"
#include "catalog/SetFolder.h"
#include "platform/VolumeMap.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kPerFolder = 10000;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bueng;
  const uint64_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir =
      std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "bueng-bench-browse";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  (void)platform::SetDriveRoot(u"B", dir.string().c_str());
  const std::u16string path = u"B:\\0000000000000001.VDB";

  CallContext ctx;
  auto t0 = Clock::now();
  bench::BenchCatalog shape;
  shape.path = path;
  shape.backupTime = bench::kBenchTime;
  shape.setName = u"Bench";
  shape.files = files;
  shape.perFolder = kPerFolder;
  const uint32_t written =
      bench::WriteBenchCatalog(ctx, shape, [](uint64_t i, bench::BenchFile& f) {
        f.name = "f" + std::to_string(i % kPerFolder) + ".dat";
        f.size = 4096;
        f.start.changedNow = true;
        De b;
        b.size = 4096;
        b.md5[0] = static_cast<uint8_t>(i);
        f.blocks.push_back(b);
      });
  if (written != 0) return std::printf("write failed %08X\n", written), 1;
  std::printf("files: %llu in folders of %llu; catalog %.1f MiB written in %.2f s\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(kPerFolder),
              std::filesystem::file_size(dir / "0000000000000001.VDB") / 1048576.0, Since(t0));

  t0 = Clock::now();
  std::vector<SetListing> sets;
  std::u16string catalog;
  if (ListSets(ctx, u"B:\\", sets) || FindNewestSetCatalog(ctx, u"B:\\", u"Bench", catalog))
    return std::printf("set listing failed %08X\n", ctx.GetCode()), 1;
  std::printf("set listing and set catalog: %.3f ms (%zu set)\n", Since(t0) * 1e3, sets.size());

  FolderIndex index;
  t0 = Clock::now();
  if (index.Build(ctx, catalog, -1, kNewestRevisionTime))
    return std::printf("index failed %08X\n", ctx.GetCode()), 1;
  std::printf("folder index build (verify + one walk): %.2f s, %u files, %u folders\n", Since(t0),
              index.Root().subtreeFiles, index.Root().subtreeFolders);

  const FolderNode* folder = nullptr;
  std::vector<FileDetail> list;
  for (int pass = 0; pass < 2; ++pass) {
    t0 = Clock::now();
    if (index.Build(ctx, catalog, -1, kNewestRevisionTime) ||
        index.FindFolder(ctx, u"C:\\d0", folder) || index.FolderFiles(ctx, *folder, list))
      return std::printf("folder query failed %08X\n", ctx.GetCode()), 1;
    std::printf("folder query on C:\\d0 (%zu files), index reused: %.1f ms\n", list.size(),
                Since(t0) * 1e3);
  }
  t0 = Clock::now();
  FileDetail file;
  if (index.FindFile(ctx, u"C:\\d0", u"f9999.dat", file))
    return std::printf("entry by path failed %08X\n", ctx.GetCode()), 1;
  std::printf("entry by path C:\\d0\\f9999.dat: %.1f ms\n", Since(t0) * 1e3);
  std::printf("peak RSS: %ld KiB\n", bench::PeakRssKb());
  std::filesystem::remove_all(dir);
  return 0;
}
