// bueng-dump --verify DATAFOLDER [CATALOG].
#include "DumpVerify.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/CallContext.h"
#include "catalog/SetFolder.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "restore/RevisionReader.h"

namespace bueng::dump {
namespace {

// The module name is kept here only for reference; the line `(void)kModule` further down marks it
// as used.
static constexpr const char kModule[] = "DumpVerify";

std::string U8(std::u16string_view s) {
  return Utf16ToUtf8(s);
}

}  // namespace

// Checks the arguments, maps the data folder to drive Z, picks the catalog, runs VerifyRevision,
// then prints each problem and two summary lines. It returns 1 for bad arguments or paths, 2 when
// no catalog is found or the revision did not verify, and 0 otherwise.
int VerifyCommand(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bueng-dump --verify DATAFOLDER [CATALOG]\n");
    return 1;
  }
  std::error_code ec;
  // weakly_canonical resolves the path even when its tail does not exist, so the is_directory test
  // below makes the decision; an error from either call sets ec and is reported as "not a folder".
  const std::string folder = std::filesystem::weakly_canonical(argv[1], ec).string();
  if (ec || !std::filesystem::is_directory(folder, ec)) {
    std::fprintf(stderr, "bueng-dump: %s: not a folder\n", argv[1]);
    return 1;
  }
  // The data folder is drive Z; a catalog elsewhere is read through drive Y.
  (void)platform::SetDriveRoot(u"Z", folder.c_str());
  CallContext ctx;
  VerifyOptions options;
  // Archives are read through the drive Z root that was just mapped onto the data folder, not
  // through the host path.
  options.archiveFolder = u"Z:\\";
  if (argc == 3) {
    const std::filesystem::path catalog = std::filesystem::weakly_canonical(argv[2], ec);
    if (ec || !std::filesystem::is_regular_file(catalog, ec)) {
      std::fprintf(stderr, "bueng-dump: %s: not found\n", argv[2]);
      return 1;
    }
    (void)platform::SetDriveRoot(u"Y", catalog.parent_path().c_str());
    // Only the catalog's parent folder is mapped, to drive Y; the catalog is then named by that
    // drive plus its file name converted to UTF-16.
    options.catalogPath = u"Y:\\" + Utf8ToUtf16(catalog.filename().string());
  } else if (FindNewestSetCatalog(ctx, u"Z:\\", kAnySet, options.catalogPath) != 0) {
    std::printf("no catalog in %s: code 0x%08X\n", folder.c_str(), ctx.GetCode());
    return 2;
  }
  std::printf("catalog %s\n", U8(options.catalogPath).c_str());

  VerifyReport report;
  // The clock times only VerifyRevision, not the catalog lookup or the printing.
  const auto start = std::chrono::steady_clock::now();
  const uint32_t rc = VerifyRevision(ctx, options, report);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const VerifyProblem& p : report.problems)
    std::printf("FAIL %s: 0x%08X %s\n", U8(p.path).c_str(), p.code, p.text.c_str());
  // Bytes are converted with 1024*1024, so 52428800 bytes in 2.0 s prints 25.0 MB/s; a zero
  // duration prints 0.0 instead of dividing.
  const double mb = static_cast<double>(report.bytes) / (1024.0 * 1024.0);
  std::printf("%" PRIu64 " files: %" PRIu64 " verified (%" PRIu64 " empty), %" PRIu64
              " failed, %" PRIu64 " in the library, %" PRIu64 " digest only; %" PRIu64 " folders\n",
              report.files, report.verifiedFiles, report.emptyFiles, report.failures,
              report.libraryFiles, report.digestOnlyFiles, report.folders);
  std::printf(
      "%" PRIu64 " bytes in %" PRIu64 " blocks from %" PRIu64 " archives, %.3f s, %.1f MB/s\n",
      report.bytes, report.blocks, report.archives, seconds, seconds > 0 ? mb / seconds : 0.0);
  std::printf("%s\n", rc == 0 ? "revision verified" : "revision NOT verified");
  (void)kModule;
  // The exit code follows rc alone; the problem lines printed above do not change it.
  return rc == 0 ? 0 : 2;
}

}  // namespace bueng::dump
