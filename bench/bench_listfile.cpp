// A restore list at scale: writes 1,000,000 paths (default) through ListAddText in scattered order,
// then loads the list for the restore use (read, sort, keep offsets) and selects 200,000 catalog
// paths against it. Prints the time of each phase and the peak resident set of the load alone.
// Run: bench_listfile [paths [lookups]]; the list is written in $TMPDIR and removed afterwards.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchMemory.h"
#include "base/CallContext.h"
#include "catalog/ListFileIo.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::StatusKb;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Path number k: 10 users x 100 projects x 10 folders x files, about 60 units.
std::u16string PathOf(uint64_t k) {
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "C:\\Users\\user%02u\\Documents\\project-%03u\\part%u\\file-%07llu.txt",
                static_cast<unsigned>(k % 10), static_cast<unsigned>((k / 10) % 100),
                static_cast<unsigned>((k / 1000) % 10), static_cast<unsigned long long>(k));
  return bueng::Utf8ToUtf16(buf);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bueng;
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir =
      std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "bueng-bench-listfile";
  std::filesystem::create_directories(dir);
  (void)platform::SetDriveRoot(u"B", dir.string().c_str());
  const std::u16string list = u"B:\\restore.lst";
  CallContext ctx;
  (void)ListDelete(ctx, list);

  // Scattered order: k = i * 7919 mod n visits every number once when n is not a multiple of
  // 7919.
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    if (ListAddText(ctx, list, PathOf(i * 7919 % n)) != 0) {
      std::fprintf(stderr, "add %llu failed: 0x%08X\n", static_cast<unsigned long long>(i),
                   ctx.GetCode());
      return 1;
    }
  }
  if (ListClose(ctx, list) != 0) return 1;
  const double writeSeconds = Seconds(t0);
  const auto bytes = std::filesystem::file_size(dir / "restore.lst");
  std::printf("write: %llu paths, %.1f MB, %.2f s (%.0f adds/s)\n",
              static_cast<unsigned long long>(n), bytes / 1e6, writeSeconds, n / writeSeconds);

  bench::ResetPeakRss();
  const long before = StatusKb("VmRSS:");
  SelectionList sel;
  t0 = Clock::now();
  if (sel.LoadFile(ctx, list, ListUse::kRestore) != 0) {
    std::fprintf(stderr, "load failed: 0x%08X\n", ctx.GetCode());
    return 1;
  }
  const double loadSeconds = Seconds(t0);
  std::printf("load and sort: %zu items, %.2f s; peak RSS %ld MB (%ld MB before), %ld MB after\n",
              sel.size(), loadSeconds, StatusKb("VmHWM:") / 1024, before / 1024,
              StatusKb("VmRSS:") / 1024);

  // Catalog paths in catalog order (sorted), half of them listed.
  const uint64_t lookups = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200000;
  uint64_t selected = 0;
  t0 = Clock::now();
  for (uint64_t i = 0; i < lookups; ++i) {
    size_t at = 0;
    const uint64_t k = i * (n / lookups) % n;
    std::u16string p = PathOf(k);
    if (i % 2) p.back() = u'x';  // not listed
    if (sel.Select(ctx, p, at) != 0) return 1;
    selected += at != SelectionList::kNone;
  }
  const double selectSeconds = Seconds(t0);
  std::printf("select: %llu lookups, %llu selected, %.2f s (%.0f lookups/s)\n",
              static_cast<unsigned long long>(lookups), static_cast<unsigned long long>(selected),
              selectSeconds, lookups / selectSeconds);
  sel.Clear();
  std::filesystem::remove_all(dir);
  return 0;
}
