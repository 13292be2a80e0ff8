// The benchmarks' corpus of real files: regular files under some folders, in walk order, read
// into memory and cut into blocks of 2 KiB (a file's last block shorter).
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct Block {
  size_t at;
  uint16_t size;
  bool lastOfFile;  // the block ends its file
};

// Appends up to `limit` bytes of the files under `root` to `data` and their blocks to `blocks`.
inline void Collect(const std::string& root, size_t limit, std::vector<uint8_t>& data,
                    std::vector<Block>& blocks) {
  namespace fs = std::filesystem;
  const size_t stop = data.size() + limit;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator() && data.size() < stop; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    const size_t first = blocks.size();
    char buf[2048];
    while (data.size() < stop && in.read(buf, sizeof buf).gcount() > 0) {
      const size_t n = static_cast<size_t>(in.gcount());
      blocks.push_back({data.size(), static_cast<uint16_t>(n), false});
      data.insert(data.end(), buf, buf + n);
    }
    if (blocks.size() > first) blocks.back().lastOfFile = true;
  }
}

}  // namespace bench
