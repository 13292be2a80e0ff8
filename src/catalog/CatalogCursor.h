// A cursor over the files of one catalog: the files with valid data in catalog order, each as
// the newest revision shows it, and, for the file delivered last, its revisions one by one from
// the newest to the oldest.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "catalog/BrowseRecords.h"
#include "catalog/DbIo.h"
#include "catalog/EntryHistory.h"

namespace bueng {

class CallContext;

class CatalogCursor {
 public:
  // Opens a catalog for browsing (see OpenForBrowse). Already open: 0x20000898, and the open
  // catalog stays as it was.
  [[nodiscard]] uint32_t Open(CallContext& ctx, std::u16string_view catalogPath,
                              int64_t chunkLimit);
  void Close();
  bool IsOpen() const { return db_.IsOpen(); }
  const std::u16string& CatalogPath() const { return path_; }
  // Files delivered since Open.
  uint32_t Delivered() const { return delivered_; }

  // The next file with valid data, folders and other entries passed over; its versions are
  // counted when `withVersions`. The end of the catalog: 0x2000089C. Not open: 0x20000069.
  [[nodiscard]] uint32_t Next(CallContext& ctx, bool withVersions, BrowseEntry& entry);

  // The next older revision of the file delivered last (the first call gives the newest):
  // 0x200008B1 when there is none. Nothing delivered, or a folder: `filled` stays false.
  [[nodiscard]] uint32_t NextRevision(CallContext& ctx, PathVersion& version, bool& filled);

 private:
  DbIo db_;
  std::u16string path_;
  uint32_t delivered_ = 0;
  bool haveEntry_ = false;
  RevisionSteps revisions_;  // of the file delivered last
};

}  // namespace bueng
