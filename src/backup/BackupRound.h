// A backup round into a folder: the previous catalog of the set (named by the set's "LastBackup"
// in the folder's last-job profile) is opened and indexed, every drive is compared with it, and a
// new catalog and one archive file of the blocks not stored before are written into the folder.
// The archive is in place before the catalog that refers to it, and the profile names the new
// catalog only once both are; a round that fails leaves the folder as it was (apart from the
// block index's temporary files, which it removes, and a damaged previous catalog, which it puts
// aside as "<name>.BAD" and starts the set anew).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/Encrypt.h"
#include "backup/BackupMain.h"

namespace bueng {

class CallContext;
class DbIo;
class RuleSet;

inline constexpr unsigned kWorkersPerCore = ~0u;

struct BackupRoundOptions {
  std::u16string dataFolder;  // engine path of the folder that receives catalog and archive
  std::u16string setName;
  std::vector<char16_t> drives;  // walked in this order
  RuleSet* rules = nullptr;      // which files are selected
  ArchiveKey key{};              // the archive key of this round's blocks
  uint32_t machineId = 0;
  uint64_t backupTime = 0;     // file time; 0: now
  unsigned workers = 1;        // threads that compress and encipher blocks; 0: none
  uint64_t chunkLimit = 0;     // archive chunk limit in bytes; 0: one chunk
  std::u16string libraryPath;  // the common software library; empty: none
  CompareSettings settings;    // limits and switches of the compare loop
};

struct BackupRoundResult {
  uint32_t walkCode = 0;  // 0, or the soft stop that ended the walk
  std::u16string catalogPath;
  std::u16string archivePath;
  std::u16string previousCatalogPath;  // empty: the round had no previous catalog
  uint64_t setDescriptor = 0;
  uint64_t catalogBytes = 0;
  uint64_t archiveBytes = 0;
  bool catalogChanged = false;
  JobStatistics stats{};
};

// The compare loop's limits and switches from the engine's settings (last settings load) and the
// host's options.
CompareSettings CompareSettingsFromEngine();

// Runs one round. A soft stop (0x200008D5, 0x200008EF, 0x200008FF) ends the walk but still writes
// the catalog of everything compared, and is reported in walkCode; any other failure writes
// nothing and returns its code.
[[nodiscard]] uint32_t RunBackupRound(CallContext& ctx, const BackupRoundOptions& options,
                                      BackupRoundResult& result);

// Opens the set's newest local catalog: the folder's file named by the profile key "LastBackup"
// of the set (16 hexadecimal digits + ".VDB"). `found` tells whether the profile names one;
// `path` (optional) receives its path, or the folder + "file.VDB" when none is named. A damaged
// catalog (0x2000089B, 0x200008DD) is put aside as "<name>.BAD" unless `keepDamaged`, and the
// open's code is returned; with `tryAlternate` a catalog that cannot be opened is tried once more
// with the extension ".VDS".
[[nodiscard]] uint32_t OpenPreviousCatalog(CallContext& ctx, DbIo& previous,
                                           std::u16string_view dataFolder,
                                           std::u16string_view setName, int64_t chunkLimit,
                                           std::optional<uint32_t> machineId, bool tryAlternate,
                                           bool keepDamaged, bool& found, std::u16string* path);

// Renames a damaged catalog to "<name>.BAD" beside it (a damaged catalog may be the only local
// history: it is kept, never deleted) and logs what happened; false when it kept its name.
bool PutCatalogAside(const std::u16string& path);

}  // namespace bueng
