// Sequential reads and writes of a 256 MiB file in 64 KiB blocks through DiskFile against plain
// read(2)/write(2) on the same file, and the cost of one engine-to-host path translation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/FileIo32.h"
#include "platform/VolumeMap.h"

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr size_t kFileBytes = 256u * 1024 * 1024;

// A temporary folder mapped as drive B: holding the 256 MiB file, made once.
struct Fixture {
  std::string folder;
  std::string hostFile;
  std::u16string engineFile = u"B:\\bench.bin";
  std::vector<char> block = std::vector<char>(kBlock, 'b');

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bueng-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    folder = tmpl;
    hostFile = folder + "/bench.bin";
    bueng::platform::SetDriveRoot(u"B", folder.c_str());
    const int fd = open(hostFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    for (size_t done = 0; done < kFileBytes; done += kBlock) {
      if (write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) std::abort();
    }
    close(fd);
  }
  ~Fixture() {
    unlink(hostFile.c_str());
    rmdir(folder.c_str());
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_PlainRead(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<char> buf(kBlock);
  for (auto _ : state) {
    const int fd = open(f.hostFile.c_str(), O_RDONLY | O_CLOEXEC);
    size_t total = 0;
    for (;;) {
      const ssize_t n = read(fd, buf.data(), kBlock);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_DiskFileRead(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<char> buf(kBlock);
  bueng::CallContext ctx;
  for (auto _ : state) {
    bueng::DiskFile file;
    if (file.Open(ctx, f.engineFile.c_str(), bueng::kFileOpenRead)) state.SkipWithError("open");
    size_t total = 0;
    for (;;) {
      uint32_t got = 0;
      if (file.Read(ctx, buf.data(), kBlock, got) || got == 0) break;
      total += got;
    }
    file.Close(ctx);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_PlainWrite(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    const int fd = open(f.hostFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    for (size_t done = 0; done < kFileBytes; done += kBlock) {
      if (write(fd, f.block.data(), kBlock) != static_cast<ssize_t>(kBlock)) break;
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_DiskFileWrite(benchmark::State& state) {
  Fixture& f = Shared();
  bueng::CallContext ctx;
  for (auto _ : state) {
    bueng::DiskFile file;
    if (file.Create(ctx, f.engineFile.c_str(), true, false)) state.SkipWithError("create");
    for (size_t done = 0; done < kFileBytes; done += kBlock) {
      if (file.Write(ctx, f.block.data(), kBlock)) break;
    }
    file.Close(ctx);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_EngineToHost(benchmark::State& state) {
  Shared();
  const std::u16string path = u"B:\\Users\\someone\\Documents\\Projects\\2024\\report final.docx";
  std::string host;
  for (auto _ : state) {
    bueng::platform::EngineToHost(path, host);
    benchmark::DoNotOptimize(host.data());
  }
}

// Plain and DiskFile runs alternate so that both see the same page cache and write-back state.
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_DiskFileRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_DiskFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_EngineToHost);

}  // namespace

BENCHMARK_MAIN();
