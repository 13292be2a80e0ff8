// Entry function of the sort-run fuzz target, shared with the regression test that replays the
// saved inputs (tests/catalog/DiffSortFuzzRegressionTest.cpp). The input is a run file of block
// records with a small geometry: byte 0 gives records per run (1..8) and runs per group (2..5);
// byte 1 says whether the runs are sorted first (as the collection does), whether the index is
// searched on disk, and whether the file is one record shorter than counted. The merge and load
// must answer with codes, never crash; over sorted runs every digest must be found with the
// record that came first.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "catalog/DbRecords.h"
#include "catalog/SortSrch.h"
#include "platform/VolumeMap.h"

namespace bueng::fuzz {

// A folder of its own for the temporary files, mapped as drive "S:".
inline const std::filesystem::path& SortRunFolder() {
  // Removed with everything in it when the process ends.
  struct Folder {
    std::filesystem::path path;
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder dir{[] {
    std::random_device rd;
    auto p =
        std::filesystem::temp_directory_path() / ("bueng-fuzz-sortrun-" + std::to_string(rd()));
    std::filesystem::create_directories(p);
    (void)platform::SetDriveRoot(u"S", p.string().c_str());
    return p;
  }()};
  return dir.path;
}

inline void SortRunInput(const uint8_t* data, size_t size) {
  constexpr size_t kRec = 26;
  if (size < 2) return;
  const uint32_t runRecords = 1 + (data[0] & 7);
  const uint32_t groupRuns = 2 + ((data[0] >> 3) & 3);
  const bool sortRuns = data[1] & 1;
  const bool onDisk = data[1] & 2;
  const bool shortFile = data[1] & 4;
  std::vector<std::array<uint8_t, kRec>> recs((size - 2) / kRec);
  for (size_t i = 0; i < recs.size(); ++i) std::memcpy(recs[i].data(), data + 2 + i * kRec, kRec);
  const auto keyLess = [](const auto& a, const auto& b) {
    return std::memcmp(a.data(), b.data(), 16) < 0;
  };
  if (sortRuns) {
    for (size_t at = 0; at < recs.size(); at += runRecords)
      std::stable_sort(recs.begin() + at,
                       recs.begin() + std::min(recs.size(), size_t{at + runRecords}), keyLess);
  }
  const std::filesystem::path& dir = SortRunFolder();
  {
    std::ofstream out(dir / "Varnex.SR1", std::ios::binary | std::ios::trunc);
    const size_t keep = recs.size() - (shortFile && !recs.empty() ? 1 : 0);
    for (size_t i = 0; i < keep; ++i)
      out.write(reinterpret_cast<const char*>(recs[i].data()), kRec);
  }
  sortsrch::testing::SetGeometry(runRecords, groupRuns);
  sortsrch::testing::SetMemoryLimit(onDisk ? 0 : 64ull << 20);
  CallContext ctx;
  const uint32_t rc = sortsrch::testing::BuildFromRuns(ctx, u"S:\\", recs.size());
  if (rc == 0 && sortRuns && !shortFile) {
    std::map<std::array<uint8_t, 16>, De> first;
    for (const auto& r : recs) {
      std::array<uint8_t, 16> key;
      std::memcpy(key.data(), r.data(), 16);
      ByteReader reader(r.data(), r.size());
      first.try_emplace(key, GetDe(reader));
    }
    if (IndexRecordCount() != first.size()) std::abort();
    for (const auto& [key, de] : first) {
      De q;
      q.md5 = key;
      if (FindBlock(ctx, q) != 0 || q.archiveSet != de.archiveSet || q.chunk != de.chunk)
        std::abort();
    }
  }
  if (rc != 0 && IndexReady()) std::abort();
  ResetIndex();
  sortsrch::testing::SetGeometry(0, 0);
  sortsrch::testing::SetMemoryLimit(64ull << 20);
}

}  // namespace bueng::fuzz
