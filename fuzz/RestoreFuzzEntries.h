// Entry functions of the restore fuzz targets, shared with the regression test that replays their
// saved inputs (tests/restore/RestoreFuzzRegressionTest.cpp): the restore list, read whole, and
// the restore writer, which turns a return file into files. Each input is sealed afresh (anyone
// can recompute a seal) and written to a scratch file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/RstIo.h"
#include "base/CallContext.h"
#include "base/FileMd5.h"
#include "base/Progress.h"
#include "platform/VolumeMap.h"
#include "restore/RestoreCommon.h"

namespace bueng::fuzz {

inline void RestoreListInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("bueng-fuzz-rst-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    static const std::filesystem::path removeAtExit = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    (void)platform::SetDriveRoot(u"R", dir.string().c_str());
    return dir.string();
  }();
  std::vector<uint8_t> bytes(data, data + size);
  bytes.resize(size + kMd5Bytes);
  const Md5Digest seal = Md5Of(data, size);
  std::copy(seal.begin(), seal.end(), bytes.begin() + size);
  {
    std::ofstream out(folder + "/in.RST", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  CallContext ctx;
  RstIo list;
  if (list.OpenList(ctx, u"R:\\in.RST") != 0) {
    if (list.IsOpen()) std::abort();
    return;
  }
  for (int guard = 0; guard < 100000; ++guard) {
    RestoreListRecord rec;
    bool end = false;
    if (list.NextRecord(ctx, rec, end) != 0 || end) break;
    if (rec.selection.size() + rec.name.size() > size) std::abort();
  }
  (void)list.Close(ctx);
}

// The scratch folders of the writer target: below `outer`, the folder "box" holds the return file
// (drive "W"), the folder that stands for drive "C" (where files go back to their own places)
// and the destination folder (drive "D"); "outside" lies beyond both roots. No drive but the
// fuzz targets' scratch folders stays mapped, so no file can go back to a place of the machine.
struct RestoreWriterFolders {
  std::filesystem::path outer;
  std::filesystem::path box;
  std::filesystem::path drive;
  std::filesystem::path destination;
  std::filesystem::path outside;
};

inline const RestoreWriterFolders& WriterFolders() {
  static const RestoreWriterFolders folders = [] {
    RestoreWriterFolders f;
    f.outer = std::filesystem::temp_directory_path() /
              ("bueng-fuzz-rtnw-" + std::to_string(std::random_device{}()));
    f.box = f.outer / "box";
    f.drive = f.box / "drive";
    f.destination = f.box / "dest";
    f.outside = f.outer / "outside";
    for (const auto& dir : {f.drive, f.destination, f.outside})
      std::filesystem::create_directories(dir);
    static const std::filesystem::path removeAtExit = f.outer;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    const std::string scratch = (std::filesystem::temp_directory_path() / "bueng-fuzz-").string();
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
      const char16_t root[] = {letter, 0};
      std::string host;
      if (platform::GetDriveRoot(letter, host) && host.rfind(scratch, 0) != 0)
        (void)platform::SetDriveRoot(root, nullptr);
    }
    (void)platform::SetDriveRoot(u"W", f.box.string().c_str());
    (void)platform::SetDriveRoot(u"C", f.drive.string().c_str());
    (void)platform::SetDriveRoot(u"D", f.destination.string().c_str());
    return f;
  }();
  return folders;
}

// Whether `path` is `root` or lies below it.
inline bool WithinFolder(const std::filesystem::path& path, const std::filesystem::path& root) {
  const auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// The first byte picks where the files go: 0 to their own places (below drive "C"), 1 below the
// destination by their relative paths, 2 below it keeping the tree under the drive root. The rest
// is a return file's data region. The destination holds a link, Drive_C\Data, to the folder
// beyond the roots: a restore below a destination must never write through it. Whatever the
// return file holds, nothing may appear anywhere but below the two roots.
inline void RestoreWriterInput(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const RestoreWriterFolders& f = WriterFolders();
  std::error_code ec;
  for (const auto& dir : {f.drive, f.destination, f.outside}) {
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
  }
  std::filesystem::create_directories(f.destination / "Drive_C", ec);
  std::filesystem::create_directory_symlink(f.outside, f.destination / "Drive_C" / "Data", ec);
  {
    const Md5Digest seal = Md5Of(data + 1, size - 1);
    std::ofstream out(f.box / "in.rtn", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    out.write(reinterpret_cast<const char*>(seal.data()),
              static_cast<std::streamsize>(seal.size()));
  }
  const int mode = data[0] % 3;
  CallContext ctx;
  RestoreRunResult counts;
  (void)RestoreFromReturnFile(ctx, u"W:\\in.rtn", mode == 0 ? u"" : u"D:\\", mode == 2, 3,
                              CurrentProgress(), &counts);
  if (counts.restored > counts.attempted) std::abort();
  for (auto it = std::filesystem::recursive_directory_iterator(f.outer, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (p == f.box || p == f.box / "in.rtn" || p == f.outside) continue;
    if (!WithinFolder(p, f.drive) && !WithinFolder(p, f.destination)) std::abort();
  }
}

}  // namespace bueng::fuzz
