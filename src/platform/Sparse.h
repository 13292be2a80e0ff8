// Sparse files: where a file holds data and where it holds holes (runs the file system keeps no
// blocks for, read as zeros), and a writer that leaves holes where the bytes it is given are
// zero, so a copy of a sparse file (on a medium, or restored) takes the room of its data only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/PlatformFile.h"

namespace bueng::platform {

// A run of a file that holds data.
struct DataExtent {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const DataExtent&) const = default;
};

// The runs of the open file that hold data, in order (SEEK_DATA and SEEK_HOLE; the file's
// position is kept). A file system that does not tell holes answers one run over the whole file.
[[nodiscard]] uint32_t ReadDataExtents(File& file, std::vector<DataExtent>& extents);

// The unit of a hole the writer leaves: a whole block of zeros at a multiple of it.
inline constexpr size_t kSparseBlockBytes = 4096;

// Writes a stream of bytes into a new file from its current position (its start, or its end):
// zeros that fill the rest of a block of kSparseBlockBytes at an aligned offset (a whole block,
// or as much of one as a write holds) are passed over by a seek, not written, so that whole blocks
// of zeros become holes, and Finish gives the file its final size when the stream ends in
// zeros. What is passed over was never written, so it reads as zeros on any file system. The
// file's fault seams apply to its writes.
class SparseWriter {
 public:
  explicit SparseWriter(File& file) : file_(file) {}
  [[nodiscard]] uint32_t Write(const uint8_t* data, size_t length);
  // Sets the size when the last bytes were passed over; call once after the last Write.
  [[nodiscard]] uint32_t Finish();
  uint64_t written() const { return position_ - start_; }

 private:
  [[nodiscard]] uint32_t WriteRun(const uint8_t* data, size_t length);
  File& file_;
  bool started_ = false;
  uint64_t start_ = 0;
  uint64_t position_ = 0;  // where the stream is
  uint64_t filePos_ = 0;   // where the file's position is
};

}  // namespace bueng::platform
