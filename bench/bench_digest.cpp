// Whole-file digest speed: DigestFile over a 256 MiB file in the page cache, next to the
// openssl command-line digest of the same file, and block digests of 2048 bytes.
//
//   bench_digest --benchmark_counters_tabular=true
//
// Compare the bytes_per_second of BM_DigestFile with BM_OpensslDgstMd5.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "platform/VolumeMap.h"

extern char** environ;

namespace {

constexpr size_t kFileBytes = size_t{256} << 20;

// A 256 MiB file of pseudo-random bytes in a temporary folder mapped as drive B, read once so
// that it sits in the page cache. Removed at exit.
struct BenchFile {
  std::string folder;
  std::string hostPath;
  std::u16string enginePath = u"B:\\digest.bin";

  BenchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench_digest_XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    folder = pattern;
    hostPath = folder + "/digest.bin";
    (void)bueng::platform::SetDriveRoot(u"B", folder.c_str());
    std::vector<char> chunk(1 << 20);
    std::mt19937_64 gen(42);
    std::ofstream out(hostPath, std::ios::binary);
    for (size_t written = 0; written < kFileBytes; written += chunk.size()) {
      for (char& c : chunk) c = static_cast<char>(gen());
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    std::ifstream in(hostPath, std::ios::binary);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
  ~BenchFile() { std::filesystem::remove_all(folder); }
};

BenchFile& File() {
  static BenchFile file;
  return file;
}

void BM_DigestFile(benchmark::State& state) {
  BenchFile& f = File();
  bueng::CallContext ctx;
  bueng::DiskFile file;
  if (file.Open(ctx, f.enginePath.c_str(), 0)) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    bueng::DigestResult r;
    if (bueng::DigestFile(ctx, file, r, true) || r.bytes != kFileBytes) {
      state.SkipWithError("digest failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DigestFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same file through "openssl dgst -md5" (started without a shell, output discarded).
void BM_OpensslDgstMd5(benchmark::State& state) {
  BenchFile& f = File();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>("openssl"), const_cast<char*>("dgst"),
                             const_cast<char*>("-md5"), f.hostPath.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("openssl dgst failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_OpensslDgstMd5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Md5OfBlock(benchmark::State& state) {
  std::vector<uint8_t> block(2048);
  std::mt19937 gen(7);
  for (uint8_t& b : block) b = static_cast<uint8_t>(gen());
  uint8_t out[bueng::kMd5Bytes];
  for (auto _ : state) {
    bueng::Md5OfBlock(block.data(), static_cast<uint32_t>(block.size()), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_Md5OfBlock);

}  // namespace

BENCHMARK_MAIN();
