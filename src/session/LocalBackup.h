// The local backup: the selected files are copied whole, in their latest version, to a folder on a
// local or network disk (the medium) through a LocalMediaHandler, instead of being sent to the
// server as archives. The drives are walked and merged with the set's previous catalog by the
// compare loop in its local mode; the new catalog records each file's whole-file digest and the
// handler's value for its copy, no block records. At the end the catalog is kept in the set's
// data folder and copied to the medium as "backup.vdb"; LocalFetchCatalog brings that copy back
// so that another machine can browse and restore the medium.
//
// A session that fails deletes its new catalog, so the data folder keeps the previous one; copies
// already made on the medium stay. Everything runs under the engine lock.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/CallContext.h"
#include "base/Progress.h"
#include "catalog/DbRecords.h"
#include "catalog/NewDbIo.h"
#include "media/LocalMedia.h"
#include "media/LocalSessionLogs.h"
#include "media/MediaCalls.h"
#include "platform/MediumLock.h"
#include "session/LocalSet.h"

namespace bueng {

// Where a fetched catalog is written in the data folder before it takes its own name.
inline constexpr char16_t kFetchTemporaryName[] = u"01cc111122223333.VDB";

// What a local backup session works on.
struct LocalBackupRequest {
  // Rules mode when not empty: the include/exclude rule file.
  std::u16string ruleFile;
  // List mode (no rule file): the list file when not empty, else these paths ("C:\" selects a
  // whole drive, "C:\a\" a folder, "C:\a\b.txt" one file).
  std::u16string listFile;
  std::vector<std::u16string> paths;
  std::u16string mediaRoot;
  std::u16string location;
  std::u16string setName;
  std::span<const uint8_t> account;  // the host's account record, kept in the catalog's header
  bool dropHistory = false;          // the new catalog starts without the previous one
  std::vector<CatalogVariable> variables;
  // The handler fills MediaFileRecord::copyDigest (the built-in one does, a host's never).
  bool mediaDigestsCopies = false;
};

struct LocalBackupResult {
  uint64_t setDescriptor = 0;
  std::u16string catalogPath;
  uint32_t selectedFiles = 0;  // the summary counters
  uint32_t failedFiles = 0;
  JobStatistics stats{};
};

// Runs one local backup session. The result is filled as far as the session got.
[[nodiscard]] uint32_t LocalBackupSession(CallContext& ctx, LocalMediaHandler& media,
                                          const LocalBackupRequest& request,
                                          LocalBackupResult& result);

// Brings the medium's catalog copy into the data folder of `location` under the catalog's own
// name. `count` becomes 1 when a catalog was fetched.
[[nodiscard]] uint32_t LocalFetchCatalog(CallContext& ctx, LocalMediaHandler& media,
                                         std::u16string_view mediaRoot,
                                         std::u16string_view location, uint32_t& count);

}  // namespace bueng
