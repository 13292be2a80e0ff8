// Entry function of the restore-list fuzz target, shared with the regression test that replays
// its saved inputs (tests/restore/RestoreFuzzRegressionTest.cpp). The input is sealed afresh
// (anyone can recompute a seal), written to a scratch file and read whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/FileMd5.h"
#include "platform/VolumeMap.h"
#include "restore/RstIo.h"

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

}  // namespace bueng::fuzz
