// What a restore gives back of a Linux file when the catalog keeps its metadata (the entry's
// item, catalog/PosixItem.h) and the engine setting "KeepPosixMetadata" is on: a restored file's
// mode, owner, nanosecond times and extended attributes (after its data is verified, before it
// takes its name); symbolic links, FIFOs and device nodes made instead of written; the later
// names of a hard-linked file made links of the first one restored; folders' modes and times
// given after their contents. Every object is made beneath the folder the restore path gate
// resolved (RestorePath.h), never through a link. With the setting off, or an entry without the
// item, none of this happens and a restore is what it always was.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/PosixItem.h"
#include "platform/AtomicFile.h"
#include "platform/PosixMetadata.h"
#include "restore/RestorePath.h"
#include "settings/PosixSetting.h"

namespace bueng {

class CallContext;
class DbIo;

// Gives a restored file, its data checked, its final mode and then the item's owner, mode,
// extended attributes and times; call it after the Windows times and attributes, before the
// replacement commits. Answers what could not be given (platform::kPosixMissed*).
uint32_t ApplyPosixToRestored(platform::Replacement& out, const platform::PosixMetadata& meta);
// Logs what could not be given to the object shown as `shown` (the object stands).
void LogPosixMisses(uint32_t missed, const std::u16string& shown);

// One restore run's memory: the first restored name of each hard-link group and the folders
// whose modes and times are given once their contents are in place.
class PosixRestorePlan {
 public:
  // Makes the object `meta` describes at `target` when it is made rather than written: a link,
  // FIFO or device (answers true with the outcome in `rc`, the failure in `fileCtx`), or a later
  // name of a hard-link group whose first member is in place (linked to it). A socket, or a device
  // without root, is not recreated: 50, reported and logged. False: the entry is written as a file
  // (its group's first restored name is not known, or linking to it failed).
  bool MakeInstead(CallContext& fileCtx, const platform::PosixMetadata& meta,
                   const RestoreTarget& target, const std::u16string& shown, bool replace,
                   uint32_t& rc);
  // Whether a file of the entry's hard-link group is being written and not yet in place: the
  // caller waits for it before the entry (MakeInstead may then link to it).
  bool WaitsForGroup(const platform::PosixMetadata& meta) const;
  // A file of a hard-link group handed to the writer; Written when it is in place.
  void Submitted(const platform::PosixMetadata& meta, const RestoreTarget& target);
  void Written(uint64_t linkGroup, bool restored);

  // A folder whose mode and times are given by FinishFolders.
  void NoteFolder(const RestoreTarget& target, const platform::PosixMetadata& meta,
                  const std::u16string& shown);
  // Makes the noted folders that are missing (empty folders too) and gives them their mode,
  // owner, attributes and times, deepest first, so that no later write inside changes them.
  // A folder that cannot be opened or made is logged.
  void FinishFolders();

 private:
  struct Group {
    RestoreTarget first;
    bool inPlace = false;
    bool writing = false;
  };
  struct Folder {
    RestoreTarget target;
    platform::PosixMetadata meta;
    std::u16string shown;
  };
  std::unordered_map<uint64_t, Group> groups_;
  std::vector<Folder> folders_;
};

}  // namespace bueng
