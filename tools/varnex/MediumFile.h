// Files on a medium that someone else may write: each is opened beneath the medium's folder
// without following a symbolic link in any component, and only a regular file is read.
#pragma once
#include <string>

namespace varnex {

enum class MediumFileState {
  kOpened,      // a regular file, open for reading
  kMissing,     // no such file (or a folder on the way is missing)
  kNotRegular,  // a link, FIFO, device, socket or folder, or a path through a link or out of the
                // medium: never followed, never read
  kUnreadable,  // it could not be opened for another reason
};

struct MediumFile {
  MediumFileState state = MediumFileState::kUnreadable;
  int fd = -1;                  // open when kOpened; the caller closes it
  unsigned long long size = 0;  // of the opened file
};

// Opens `relative` ('/'-separated components, none empty, "." or "..") beneath the folder open
// as `mediumFd`: with openat2 confined beneath it and refusing every link, or, where the kernel
// has no openat2 (or `useOpenat2` is false), one component at a time with O_NOFOLLOW. The file
// is opened non-blocking, so a FIFO put in a copy's place cannot stall the reader, and fstat of
// that same descriptor decides that it is a regular file.
MediumFile OpenMediumFile(int mediumFd, const std::string& relative, bool useOpenat2 = true);

}  // namespace varnex
