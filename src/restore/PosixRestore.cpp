/*
 * Restores POSIX objects that carry no file data, hard-link groups and folder metadata.
 * MakeInstead makes an object directly when it has no data or when it can be linked to an earlier
 * name of its link group, and returns false when the caller must write the file itself. Submitted
 * records a group's first name and marks it writing, Written reports its outcome, and only after a
 * successful report do later names become links; WaitsForGroup answers whether that first write is
 * still pending. NoteFolder collects folder metadata and FinishFolders applies it, deepest folders
 * first.
 */
#include "restore/PosixRestore.h"

#include <algorithm>
#include <span>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "catalog/DbIo.h"
#include "catalog/PosixItem.h"
#include "platform/BeneathRoot.h"
#include "platform/PosixApply.h"
#include "platform/WinError.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "PosixRestore";

// The folder and the name of a target's relative path.
void SplitTarget(const RestoreTarget& target, std::string& folder, std::string& name) {
  // For "a/b/c" the folder is "a/b" and the name "c"; for "c" the folder is empty; for "a/" the
  // name is empty, which OpenTargetFolder refuses.
  const size_t slash = target.relative.find_last_of('/');
  folder = slash == std::string::npos ? std::string() : target.relative.substr(0, slash);
  name = slash == std::string::npos ? target.relative : target.relative.substr(slash + 1);
}

// Opens the folder a target lies in, beneath its root as the path gate resolved it, making the
// missing folders of the path (0700) as files do.
uint32_t OpenTargetFolder(const RestoreTarget& target, platform::BeneathFolder& folder,
                          std::string& name) {
  std::string folderPart;
  SplitTarget(target, folderPart, name);
  if (name.empty()) return win::kInvalidName;
  return folder.Open(target.hostRoot, folderPart, target.resolve, true);
}

// Counts separators, so "a/b" has depth 1 and a top-level name depth 0.
size_t Depth(const std::string& relative) {
  return static_cast<size_t>(std::count(relative.begin(), relative.end(), '/'));
}

}  // namespace

// Returns the kPosixMissed bits for whatever could not be applied. When the final mode can't be
// given, only the mode bit comes back and no other metadata is applied.
uint32_t ApplyPosixToRestored(platform::Replacement& out, const platform::PosixMetadata& meta) {
  // The replacement's own final mode first (once only), so that Commit changes nothing after.
  if (out.GiveFinalMode() != 0) return platform::kPosixMissedMode;
  return platform::ApplyPosixMetadata(out.file().descriptor(), meta,
                                      platform::DefaultPosixApplyOptions());
}

void LogPosixMisses(uint32_t missed, const std::u16string& shown) {
  if (missed & platform::kPosixMissedOwner) LogText(u"Can't restore the owner of %s.", shown);
  if (missed & platform::kPosixMissedMode) LogText(u"Can't restore the mode of %s.", shown);
  if (missed & platform::kPosixMissedTimes)
    LogText(u"Can't restore time/date stamps on %s.", shown);
  if (missed & platform::kPosixMissedXattrs)
    LogText(u"Can't restore the extended attributes of %s.", shown);
}

bool PosixRestorePlan::MakeInstead(CallContext& fileCtx, const platform::PosixMetadata& meta,
                                   const RestoreTarget& target, const std::u16string& shown,
                                   bool replace, uint32_t& rc) {
  rc = 0;
  platform::BeneathFolder folder;
  std::string name;
  // Objects that MadeWithoutData accepts are created here with their metadata and no data. The
  // answer is true even on failure, with the error in `rc`, so the caller does not write them as
  // files.
  if (MadeWithoutData(meta)) {
    uint32_t err = OpenTargetFolder(target, folder, name);
    uint32_t missed = 0;
    if (!err)
      err = platform::CreatePosixObject(folder.descriptor(), name, meta, replace,
                                        platform::DefaultPosixApplyOptions(), missed);
    if (err == win::kNotSupported) {
      LogText(u"%s not recreated: sockets, and devices without root, are not made.", shown);
    } else if (err == win::kFileExists) {
      LogText(u"%s already exists.", shown);
    } else if (err) {
      LogText(u"File creation failed %s.", shown);
    }
    if (err) {
      // An existing name is reported with the engine's own kFileExists code, and any other failure
      // with its Windows code.
      rc = BU_FAIL_TEXTS(fileCtx, err == win::kFileExists ? code::kFileExists : err, shown);
      return true;
    }
    LogPosixMisses(missed, shown);
    return true;
  }
  // Group 0 means no link group. A link is made only once the group's first name has been restored
  // in place; otherwise false sends this name to be written as a file.
  if (meta.linkGroup == 0) return false;
  const auto group = groups_.find(meta.linkGroup);
  if (group == groups_.end() || !group->second.inPlace) return false;
  platform::BeneathFolder firstFolder;
  std::string firstName;
  // If the first name's folder can't be opened, this name is written as its own copy.
  if (OpenTargetFolder(group->second.first, firstFolder, firstName) != 0) return false;
  uint32_t err = OpenTargetFolder(target, folder, name);
  if (!err)
    err = platform::CreateHardLink(firstFolder.descriptor(), firstName, folder.descriptor(), name,
                                   replace);
  if (err == win::kFileExists) {
    LogText(u"%s already exists.", shown);
    rc = BU_FAIL_TEXTS(fileCtx, code::kFileExists, shown);
    return true;
  }
  // Another file system, or a first name gone meanwhile: the name gets a copy of its own.
  return err == 0;
}

bool PosixRestorePlan::WaitsForGroup(const platform::PosixMetadata& meta) const {
  if (meta.linkGroup == 0) return false;
  const auto group = groups_.find(meta.linkGroup);
  // True after the group's first name was submitted and before Written has reported on it.
  return group != groups_.end() && group->second.writing;
}

void PosixRestorePlan::Submitted(const platform::PosixMetadata& meta, const RestoreTarget& target) {
  if (meta.linkGroup == 0) return;
  Group& group = groups_[meta.linkGroup];
  // Only the first submission of a group becomes its first name; later ones, while it is being
  // written or after it is in place, leave it unchanged. groups_[] creates the entry on first
  // sight.
  if (group.inPlace || group.writing) return;
  group.first = target;
  group.writing = true;
}

void PosixRestorePlan::Written(uint64_t linkGroup, bool restored) {
  if (linkGroup == 0) return;
  const auto group = groups_.find(linkGroup);
  // Ignores groups that are not being written, so a second report for the same group changes
  // nothing.
  if (group == groups_.end() || !group->second.writing) return;
  group->second.writing = false;
  // A first name that failed is forgotten: the next name of the group is written as a file.
  if (restored)
    group->second.inPlace = true;
  else
    groups_.erase(group);
}

void PosixRestorePlan::NoteFolder(const RestoreTarget& target, const platform::PosixMetadata& meta,
                                  const std::u16string& shown) {
  // Only stored here; nothing is applied until FinishFolders.
  folders_.push_back({target, meta, shown});
}

void PosixRestorePlan::FinishFolders() {
  // Deepest first, and stable so folders of equal depth keep the order they were noted in; each
  // folder's mode and times are then applied only after every noted folder beneath it has been
  // opened.
  std::stable_sort(folders_.begin(), folders_.end(), [](const Folder& a, const Folder& b) {
    return Depth(a.target.relative) > Depth(b.target.relative);
  });
  for (const Folder& f : folders_) {
    platform::BeneathFolder folder;
    // A folder that can't be opened is logged and skipped; the others still get their metadata.
    if (folder.Open(f.target.hostRoot, f.target.relative, f.target.resolve, true) != 0) {
      LogText(u"Directory creation failed %s.", f.shown);
      continue;
    }
    LogPosixMisses(platform::ApplyPosixMetadata(folder.descriptor(), f.meta,
                                                platform::DefaultPosixApplyOptions()),
                   f.shown);
  }
  // Cleared, so a later call handles only folders noted after this one.
  folders_.clear();
}

}  // namespace bueng
