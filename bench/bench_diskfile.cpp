// Sequential reads and writes of a 256 MiB file in 64 KiB blocks through DiskFile against plain
// read(2)/write(2) on the same file, and the cost of one engine-to-host path translation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/FileIo32.h"
#include "platform/VolumeMap.h"

namespace {

// Every pass moves data in blocks of this size; the file is 4096 of them (256 MiB / 64 KiB).
constexpr size_t kBlock = 64 * 1024;
constexpr size_t kFileBytes = 256u * 1024 * 1024;

// A temporary folder mapped as drive B: holding the 256 MiB file, made once.
struct Fixture {
  std::string folder;
  std::string hostFile;
  std::u16string engineFile = u"B:\\bench.bin";
  // Both the setup and the write passes send this same 64 KiB block of 'b' bytes, so no pass
  // spends time making data.
  std::vector<char> block = std::vector<char>(kBlock, 'b');

  // Falls back to /tmp when TMPDIR is unset or empty, maps the new folder as drive B and writes
  // the whole file with plain write(2), so the first read pass finds it complete.
  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bueng-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    folder = tmpl;
    hostFile = folder + "/bench.bin";
    (void)bueng::platform::SetDriveRoot(u"B", folder.c_str());
    const int fd = open(hostFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    for (size_t done = 0; done < kFileBytes; done += kBlock) {
      if (write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) std::abort();
    }
    close(fd);
  }
  // Removes the file before the folder, since rmdir only takes an empty folder.
  ~Fixture() {
    unlink(hostFile.c_str());
    rmdir(folder.c_str());
  }
};

// The function-local static builds the fixture on first use, so the 256 MiB file is written once
// per process and removed at exit.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

using Clock = std::chrono::steady_clock;

// Reads until read(2) returns 0 at the end or a negative error; Paired checks the returned total
// against kFileBytes to catch a short pass.
size_t PlainReadPass(Fixture& f, std::vector<char>& buf) {
  const int fd = open(f.hostFile.c_str(), O_RDONLY | O_CLOEXEC);
  size_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), kBlock);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

size_t DiskFileReadPass(Fixture& f, std::vector<char>& buf) {
  bueng::CallContext ctx;
  bueng::DiskFile file;
  if (file.Open(ctx, f.engineFile.c_str(), bueng::kFileOpenRead)) std::abort();
  size_t total = 0;
  for (;;) {
    uint32_t got = 0;
    // Ends on an error from Read or on a zero-byte read, the end of the file.
    if (file.Read(ctx, buf.data(), kBlock, got) || got == 0) break;
    total += got;
  }
  if (file.Close(ctx)) std::abort();
  return total;
}

// Truncates and rewrites all 4096 blocks from the fixture's block; the buffer argument is unused
// and is there only to fit Paired's signature.
size_t PlainWritePass(Fixture& f, std::vector<char>&) {
  const int fd = open(f.hostFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  size_t total = 0;
  for (; total < kFileBytes; total += kBlock) {
    if (write(fd, f.block.data(), kBlock) != static_cast<ssize_t>(kBlock)) std::abort();
  }
  close(fd);
  return total;
}

size_t DiskFileWritePass(Fixture& f, std::vector<char>&) {
  bueng::CallContext ctx;
  bueng::DiskFile file;
  if (file.Create(ctx, f.engineFile.c_str(), true, false)) std::abort();
  size_t total = 0;
  for (; total < kFileBytes; total += kBlock) {
    if (file.Write(ctx, f.block.data(), kBlock)) std::abort();
  }
  if (file.Close(ctx)) std::abort();
  return total;
}

// Runs the plain and the DiskFile pass in every iteration, in alternating order so that both see
// the same page cache and write-back state. The iteration time is the DiskFile pass; the counters
// give both throughputs and their ratio (DiskFile / plain).
template <size_t (*Plain)(Fixture&, std::vector<char>&),
          size_t (*Disk)(Fixture&, std::vector<char>&)>
void Paired(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<char> buf(kBlock);
  double plainSeconds = 0, diskSeconds = 0;
  size_t round = 0;
  for (auto _ : state) {
    double plain = 0, disk = 0;
    for (int k = 0; k < 2; ++k) {
      // Flips the order each round: in round 0, k=0 gives true==true, so plain runs first; in
      // round 1, k=0 gives true==false, so DiskFile runs first.
      const bool plainNow = (k == 0) == (round % 2 == 0);
      const auto t0 = Clock::now();
      const size_t n = plainNow ? Plain(f, buf) : Disk(f, buf);
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      // SkipWithError does not leave the loop here, so the pass's time is still recorded.
      if (n != kFileBytes) state.SkipWithError("short pass");
      (plainNow ? plain : disk) = secs;
    }
    ++round;
    plainSeconds += plain;
    diskSeconds += disk;
    // Manual timing reports only the DiskFile pass, so the benchmark's milliseconds are DiskFile's
    // alone.
    state.SetIterationTime(disk);
  }
  const double bytes = static_cast<double>(state.iterations()) * kFileBytes;
  state.counters["plain_MiBps"] = bytes / plainSeconds / (1 << 20);
  state.counters["diskfile_MiBps"] = bytes / diskSeconds / (1 << 20);
  // With equal bytes, a plain pass of 0.5 s and a DiskFile pass of 0.4 s give 1.25, meaning
  // DiskFile is faster.
  state.counters["ratio"] = plainSeconds / diskSeconds;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_SequentialRead(benchmark::State& state) {
  Paired<PlainReadPass, DiskFileReadPass>(state);
}
void BM_SequentialWrite(benchmark::State& state) {
  Paired<PlainWritePass, DiskFileWritePass>(state);
}

void BM_EngineToHost(benchmark::State& state) {
  // Called for its side effect of mapping drive B, so the path below resolves.
  Shared();
  const std::u16string path = u"B:\\Users\\someone\\Documents\\Projects\\2024\\report final.docx";
  std::string host;
  for (auto _ : state) {
    (void)bueng::platform::EngineToHost(path, host);
    benchmark::DoNotOptimize(host.data());
  }
}

BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(16);
// Fewer iterations than the read case, since each round writes 512 MiB.
BENCHMARK(BM_SequentialWrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
BENCHMARK(BM_EngineToHost);

}  // namespace

BENCHMARK_MAIN();
