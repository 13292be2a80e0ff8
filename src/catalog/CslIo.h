// The common software library file: the whole-file digests (MD5 and size) of files that the
// service already keeps for everybody. A file listed there is stored as a reference instead of
// its data. The file is sealed; its records are sorted by MD5 and read in pages, so that only the
// first record of every page stays in memory and a lookup reads at most one page. The layout is
// in catalog/CslFormat.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/FileIo32.h"
#include "base/FileMd5.h"

namespace bueng {

class CallContext;

class CslIo : public DiskFile {
 public:
  CslIo();
  ~CslIo() override;

  // Opens the library, verifies its seal (0x2000089B) and reads head and description; with
  // `loadIndex` builds the page index. Already open: 0x20000898; missing: 0x200008AD. Any failure
  // closes the file.
  [[nodiscard]] uint32_t OpenLibrary(CallContext& ctx, const char16_t* path, bool loadIndex);
  // 0 when the library lists the file (its MD5 and the low 32 bits of its size); 0x2000089C
  // otherwise, and when the library is not open or has no page index.
  [[nodiscard]] uint32_t LookUp(CallContext& ctx, const DigestResult& digest);
  // Frees the index and the page buffer and closes the file; nothing when not open.
  [[nodiscard]] uint32_t CloseLibrary(CallContext& ctx);

  bool libraryOpen() const { return open_; }
  size_t pageCount() const { return pageCount_; }

 private:
  [[nodiscard]] uint32_t LoadPage(CallContext& ctx, size_t page);
  void Release();

  bool open_ = false;
  uint64_t firstRecord_ = 0;        // file position of the first record
  uint64_t recordsEnd_ = 0;         // where the trailer starts
  std::vector<uint8_t> pageIndex_;  // the first record of every page
  size_t pageCount_ = 0;
  std::vector<uint8_t> page_;  // one page of records
  size_t pageHeld_ = SIZE_MAX;
  size_t pageRecords_ = 0;
};

}  // namespace bueng
