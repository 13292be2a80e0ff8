// Entry function of the common software library fuzz target, shared with the regression test
// that replays the saved inputs (tests/catalog/LibraryFuzzRegressionTest.cpp). The input is
// written as a library file twice: as it stands (its seal rarely holds), and with a seal computed
// over it appended (anyone can compute a seal), so that every input reaches the page index and
// the lookups. Whatever opens must answer a lookup of a record's digest and size only when the
// file lists that record, and every record of a file whose records are sorted. Aborts only when
// such an invariant breaks.
#pragma once
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "catalog/CslFormat.h"
#include "catalog/CslIo.h"
#include "platform/VolumeMap.h"

namespace bueng::fuzz {

inline void RequireLibrary(bool condition) {
  if (!condition) std::abort();
}

// The host file that each input is written to, on drive W of a scratch folder made once.
inline const std::string& LibraryScratchFile() {
  static const std::string file = [] {
    char folder[] = "/tmp/bueng-libfuzz-XXXXXX";
    RequireLibrary(mkdtemp(folder) != nullptr);
    (void)platform::SetDriveRoot(u"W", folder);
    return std::string(folder) + "/input.csl";
  }();
  return file;
}

// A record of the file at `at` as a lookup key: its MD5 and its size words.
inline DigestResult LibraryKeyAt(const std::vector<uint8_t>& file, size_t at) {
  DigestResult key;
  ByteReader r(file.data() + at, cslfmt::kRecordBytes);
  const auto md5 = r.Span(cslfmt::kRecordMd5Bytes);
  std::copy(md5.begin(), md5.end(), key.md5.begin());
  key.bytes =
      (uint64_t{r.U16At(cslfmt::kRecordSizeHighAt)} << 16) | r.U16At(cslfmt::kRecordSizeLowAt);
  return key;
}

inline void LibraryOpenFile(const std::vector<uint8_t>& file) {
  const std::string& host = LibraryScratchFile();
  {
    FILE* f = std::fopen(host.c_str(), "wb");
    RequireLibrary(f != nullptr);
    RequireLibrary(file.empty() || std::fwrite(file.data(), 1, file.size(), f) == file.size());
    std::fclose(f);
  }
  CallContext ctx;
  CslIo library;
  if (library.OpenLibrary(ctx, u"W:\\input.csl", true) != 0) {
    RequireLibrary(!library.libraryOpen() && !library.IsOpen());
    return;
  }
  // The records the file holds: whole records between description and trailer.
  std::vector<DigestResult> records;
  const size_t size = file.size();
  if (size > cslfmt::kFrameBytes) {
    const size_t end = size - cslfmt::kTrailerBytes;
    for (size_t at = cslfmt::kFirstRecordAt; at + cslfmt::kRecordBytes <= end;
         at += cslfmt::kRecordBytes)
      records.push_back(LibraryKeyAt(file, at));
  }
  RequireLibrary(library.pageCount() ==
                 (records.size() + cslfmt::kPageRecords - 1) / cslfmt::kPageRecords);
  const auto listed = [&](const DigestResult& key) {
    return std::any_of(records.begin(), records.end(), [&](const DigestResult& r) {
      return r.md5 == key.md5 && static_cast<uint32_t>(r.bytes) == static_cast<uint32_t>(key.bytes);
    });
  };
  const bool sorted = std::adjacent_find(records.begin(), records.end(),
                                         [](const DigestResult& a, const DigestResult& b) {
                                           return !(a.md5 < b.md5);
                                         }) == records.end();
  // Each record (a bounded number of them), the same with a size that differs, and with an MD5
  // that differs in its last byte.
  const size_t step = std::max<size_t>(1, records.size() / 64);
  for (size_t i = 0; i < records.size(); i += step) {
    DigestResult keys[3] = {records[i], records[i], records[i]};
    keys[1].bytes ^= 1;
    keys[2].md5.back() ^= 0x80;
    for (int k = 0; k < 3; ++k) {
      const uint32_t rc = library.LookUp(ctx, keys[k]);
      RequireLibrary(rc == 0 || rc == code::kNoSuchItem);
      if (rc == 0) RequireLibrary(listed(keys[k]));
      if (k == 0 && sorted) RequireLibrary(rc == 0);
      if (sorted && rc != 0) RequireLibrary(!listed(keys[k]));
    }
  }
  RequireLibrary(library.CloseLibrary(ctx) == 0);
  RequireLibrary(library.LookUp(ctx, DigestResult{}) == code::kNoSuchItem);
}

inline void LibraryInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  LibraryOpenFile(file);
  file.resize(size + kMd5Bytes);
  const Md5Digest seal = Md5Of(data, size);
  std::memcpy(file.data() + size, seal.data(), seal.size());
  LibraryOpenFile(file);
}

}  // namespace bueng::fuzz
