// Restoring files of a set kept on a local medium. The set's newest catalog is walked with an
// entry selection (SelectionWalk.h) at the revision that an as-of time selects; every selected
// file is copied from the medium's one copy of it, to its own path or below a destination
// folder. Each copy goes through the restore writer's safe path: written beside its target, its
// MD5 taken while it is written and checked against the catalog's digest, its times and
// attributes set from the catalog entry, and only then renamed into place. The medium keeps one
// version of a file, so a file whose asked-for version is older than that copy is reported as not
// matching and nothing is installed. Paths read from a catalog pass the restore path gate.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/CatalogBrowse.h"
#include "catalog/SelectionWalk.h"
#include "media/LocalMedia.h"
#include "platform/PosixMetadata.h"

namespace bueng {

class CallContext;

struct LocalRestoreRequest {
  std::span<const uint32_t> numbers;
  std::span<const uint64_t> keys;
  SelectionList* list = nullptr;
  uint64_t asOf = kNewestRevisionTime;
  // Selections to restore; negative: no limit. A selected folder restores everything below it
  // beyond the count.
  int64_t count = -1;
  std::u16string mediaRoot;
  std::u16string location;
  std::u16string setName;
  std::u16string destination;  // empty: each file to its own path
  bool keepRelative = false;
  uint32_t overwrite = 0;  // 1: existing files may be replaced
};

// What became of one selected file.
struct LocalRestoreOutcome {
  std::u16string path;
  uint32_t number = UINT32_MAX;
  size_t listItem = SelectionList::kNone;
  uint32_t code = 0;
};

struct LocalRestoreResult {
  uint32_t restored = 0;
  uint64_t bytes = 0;
  std::vector<LocalRestoreOutcome> files;
};

// Runs one local restore with the installed handler's CheckCapacity, BeginRead and EndRead; the
// copies themselves are the engine's own. A file that cannot be restored is reported to the host
// (Progress::FailedFile) and skipped; a nonzero answer stops the restore with 0x200008B5.
[[nodiscard]] uint32_t LocalRestore(CallContext& ctx, LocalMediaHandler& media,
                                    const LocalRestoreRequest& request,
                                    LocalRestoreResult* result = nullptr);

}  // namespace bueng
