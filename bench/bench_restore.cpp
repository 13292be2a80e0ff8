// The restore writer on a return file of real files, for bench/restore.sh:
//   bench_restore --build SOURCE_DIR RETURN_FILE
// writes a return file holding every regular file below SOURCE_DIR as a server sends it: keyed,
// each 2 KiB block compressed where that makes it shorter, with each file's digest; the first
// stored path is "C:\" and the path below SOURCE_DIR, the second "X:\" and the same. Names the
// engine cannot carry (':' and the other characters that Windows names refuse, invalid UTF-8,
// names that differ from an earlier one in case alone) are left out and counted.
//   bench_restore RETURN_FILE DEST_DIR
// restores the return file below the empty DEST_DIR keeping the tree (base length 3, so DEST_DIR
// mirrors SOURCE_DIR), long destinations allowed. Both print one JSON line; the restore reports
// seconds, MB/s of the restored bytes, files attempted and restored, and the peak resident set.
// Exit status: 0, 1 for bad arguments, 2 when building or restoring failed.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "BenchMemory.h"
#include "archive/BlockCodec.h"
#include "base/CallContext.h"
#include "base/Progress.h"
#include "platform/NameFold.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "restore/RestoreCommon.h"
#include "settings/EngineOptions.h"
#include "support/ReturnFileBuilder.h"
#include "support/ReturnFileItems.h"

namespace {

using namespace bueng;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr ArchiveKey kKey = {0x42, 0x65, 0x6E, 0x63, 0x68, 0x4B, 0x65, 0x79};

double Mb(uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_restore --build SOURCE_DIR RETURN_FILE\n"
               "       bench_restore RETURN_FILE DEST_DIR\n");
  return 1;
}

// The path below the source with backslashes, or "" when the engine cannot carry it.
std::string StoredTail(const fs::path& relative) {
  std::string tail;
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    if (name.find_first_of(":\\*?\"<>|") != std::string::npos) return {};
    std::u16string wide;
    if (!Utf8ToUtf16Strict(name, wide)) return {};
    if (!tail.empty()) tail += '\\';
    tail += name;
  }
  return tail;
}

int Build(const fs::path& source, const std::string& returnFile) {
  const auto start = Clock::now();
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(source))
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  CallContext ctx;
  BlockEncoder encoder;
  if (encoder.Init(ctx, &kKey) != 0) return 2;
  testing::ReturnFileBuilder rb;
  rb.keys = {kKey};
  std::set<std::u16string> folded;
  uint64_t bytes = 0, skipped = 0;
  std::vector<uint8_t> data;
  for (const fs::path& file : files) {
    const std::string tail = StoredTail(file.lexically_relative(source));
    if (tail.empty() || !folded.insert(platform::FoldString(Utf8ToUtf16(tail))).second) {
      ++skipped;
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    testing::ReturnFileItem item;
    if (testing::MakeReturnFileItem(ctx, encoder, "C:\\" + tail, "X:\\" + tail, data, item) != 0) {
      std::fprintf(stderr, "bench_restore: encoding %s: 0x%08X\n", file.c_str(), ctx.GetCode());
      return 2;
    }
    bytes += data.size();
    rb.files.push_back(std::move(item));
  }
  const std::vector<uint8_t> built = rb.Build();
  std::ofstream out(returnFile, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(built.data()),
            static_cast<std::streamsize>(built.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "bench_restore: cannot write %s\n", returnFile.c_str());
    return 2;
  }
  std::printf("{\"mode\":\"build\",\"seconds\":%.3f,\"files\":%zu,\"bytes\":%" PRIu64
              ",\"skipped_files\":%" PRIu64 ",\"return_file_bytes\":%zu}\n",
              Since(start), rb.files.size(), bytes, skipped, built.size());
  return 0;
}

int Restore(const fs::path& returnFile, const fs::path& dest) {
  if (platform::SetDriveRoot(u"R", returnFile.parent_path().c_str()) != 0 ||
      platform::SetDriveRoot(u"D", dest.parent_path().c_str()) != 0) {
    std::fprintf(stderr, "bench_restore: cannot map the folders\n");
    return 1;
  }
  options::SetReturnFileOption(1);
  const std::u16string path = u"R:\\" + Utf8ToUtf16(returnFile.filename().string());
  const std::u16string folder = u"D:\\" + Utf8ToUtf16(dest.filename().string());
  CallContext ctx;
  RestoreRunResult result;
  bench::ResetPeakRss();
  const auto start = Clock::now();
  const uint32_t rc = RestoreFromReturnFile(ctx, path, folder, true, 3, CurrentProgress(), &result);
  const double seconds = Since(start);
  const long peak = bench::PeakRssKb();
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest))
    if (e.is_regular_file()) bytes += e.file_size();
  std::printf("{\"mode\":\"restore\",\"seconds\":%.3f,\"mbps\":%.1f,\"bytes\":%" PRIu64
              ",\"attempted\":%u,\"restored\":%u,\"code\":%u,\"peak_rss_kb\":%ld}\n",
              seconds, seconds > 0 ? Mb(bytes) / seconds : 0.0, bytes, result.attempted,
              result.restored, rc ? ctx.GetCode() : 0u, peak);
  return rc == 0 && result.restored == result.attempted ? 0 : 2;
}

// The absolute form of an existing folder, or "" when it is none.
fs::path FolderOf(const char* arg) {
  std::error_code ec;
  const fs::path p = fs::canonical(arg, ec);
  if (ec || !fs::is_directory(p, ec)) return {};
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--build") == 0) {
    const fs::path source = FolderOf(argv[2]);
    if (source.empty()) return Usage();
    return Build(source, argv[3]);
  }
  if (argc != 3) return Usage();
  std::error_code ec;
  const fs::path returnFile = fs::canonical(argv[1], ec);
  const fs::path dest = FolderOf(argv[2]);
  if (ec || dest.empty()) return Usage();
  return Restore(returnFile, dest);
}
