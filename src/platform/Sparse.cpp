#include "platform/Sparse.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/PlatformErrors.h"
#include "platform/WinError.h"

namespace bueng::platform {
namespace {

bool AllZero(const uint8_t* data, size_t length) {
  return length == 0 || (data[0] == 0 && std::memcmp(data, data + 1, length - 1) == 0);
}

}  // namespace

uint32_t ReadDataExtents(File& file, std::vector<DataExtent>& extents) {
  extents.clear();
  const int fd = file.descriptor();
  if (fd < 0) return win::kInvalidHandle;
  uint64_t size = 0;
  if (const uint32_t err = file.GetSize(size)) return err;
  const off_t kept = ::lseek(fd, 0, SEEK_CUR);
  if (kept < 0) return WinErrorFromErrno(errno);
  uint32_t err = 0;
  off_t at = 0;
  while (static_cast<uint64_t>(at) < size) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole after `at`
      if (errno == EINVAL || errno == EOPNOTSUPP) {
        // No word on holes: the whole file is data.
        extents.clear();
        if (size > 0) extents.push_back({0, size});
      } else {
        err = WinErrorFromErrno(errno);
      }
      break;
    }
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      err = WinErrorFromErrno(errno);
      break;
    }
    if (static_cast<uint64_t>(hole) > size) hole = static_cast<off_t>(size);
    if (hole > data)
      extents.push_back({static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data)});
    at = hole;
  }
  if (::lseek(fd, kept, SEEK_SET) < 0 && !err) err = WinErrorFromErrno(errno);
  if (err) extents.clear();
  return err;
}

uint32_t SparseWriter::WriteRun(const uint8_t* data, size_t length) {
  if (length == 0) return 0;
  if (filePos_ != position_) {
    if (const uint32_t err = file_.Seek(static_cast<int64_t>(position_), SeekFrom::kBegin))
      return err;
    filePos_ = position_;
  }
  size_t written = 0;
  if (const uint32_t err = file_.Write(data, length, written)) return err;
  if (written != length) return win::kWriteFault;
  filePos_ += length;
  position_ += length;
  return 0;
}

uint32_t SparseWriter::Write(const uint8_t* data, size_t length) {
  if (!started_) {
    if (const uint32_t err = file_.GetPosition(start_)) return err;
    position_ = filePos_ = start_;
    started_ = true;
  }
  size_t done = 0;
  size_t runStart = 0;  // the start of bytes to be written in one call
  while (done < length) {
    const uint64_t at = position_ + (done - runStart);  // the offset of data[done]
    const size_t intoBlock = static_cast<size_t>(at % kSparseBlockBytes);
    const size_t step = std::min(length - done, kSparseBlockBytes - intoBlock);
    // A block's zeros are passed over also where the block straddles two writes: its halves
    // are passed over one after the other, and the file reads zeros there all the same.
    if (AllZero(data + done, step)) {
      if (const uint32_t err = WriteRun(data + runStart, done - runStart)) return err;
      position_ += step;  // a hole: passed over
      done += step;
      runStart = done;
      continue;
    }
    done += step;
  }
  return WriteRun(data + runStart, done - runStart);
}

uint32_t SparseWriter::Finish() {
  if (!started_ || filePos_ == position_) return 0;
  // The stream ended in a hole: the file reaches its end without writing it.
  if (const uint32_t err = file_.SetSize(position_)) return err;
  if (const uint32_t err = file_.Seek(static_cast<int64_t>(position_), SeekFrom::kBegin))
    return err;
  filePos_ = position_;
  return 0;
}

}  // namespace bueng::platform
