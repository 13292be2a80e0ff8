// Whole-file reads and atomic file replacement, on host paths (UTF-8). A replacement writes a
// temporary file in the target's folder, flushes it to the device and renames it over the target,
// so that the target holds either its old or its new contents, never a mixture, whatever fails or
// crashes on the way. Every call answers 0 or a Windows error code; the fault seams of the layer
// (Faults.h) apply to its opens, writes, flushes and renames.
//
// The temporary file is named ".<target name>.<12 hex digits>.tmp~" in the target's folder (the
// digits random); it is created exclusively, so a name that exists already is passed over.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/BeneathRoot.h"
#include "platform/PlatformFile.h"

namespace bueng::platform {

// Reads the whole regular file. Missing: 2 (3 when a folder of the path is missing); not a
// regular file: 5; larger than maxBytes: 8.
[[nodiscard]] uint32_t ReadWholeFile(const std::string& hostPath, size_t maxBytes,
                                     std::string& bytes);

// Final mode of a replacement: the target's own mode (0666 less the umask for a new file); the
// target's own mode, but 0600 for a new file (files that hold users' names, of which a user may
// keep a copy of their own with a mode of their choosing); or 0600 always, for files that hold
// keys, tokens or other secrets.
enum class ReplaceMode { kKeepMode, kKeepModeElseOwnerOnly, kOwnerOnly };

// What stood at a target's name when a replacement began below a folder.
struct TargetState {
  bool exists = false;    // an entry of any kind (a dangling symbolic link too)
  bool regular = false;   // a regular file
  bool link = false;      // a symbolic link (replaced itself, never written through)
  bool readOnly = false;  // a regular file that its owner may not write
  uint64_t size = 0;      // a regular file's size in bytes
};

// The one way the engine replaces a file: the new contents are written beside the target under a
// unique name (created exclusively, never through a symbolic link, 0600 until it is given its
// final mode), flushed to the device, renamed over the target, and the folder is flushed so that
// the rename itself survives a crash. Until Commit succeeds the target is untouched; a replacement
// that is abandoned, or destroyed without Commit, removes its temporary file.
// Flushes everything written to the file system that holds `hostPath` (syncfs).
[[nodiscard]] uint32_t SyncFileSystemOf(const std::string& hostPath);

// The target folder of the last file begun below a root, kept open for the next one: a run of
// restores writes many files into each folder, and a folder resolved once (beneath the root) is
// not resolved again for each of them. Owned by the run; closed when it goes out of scope.
class FolderCache {
 public:
  FolderCache() = default;
  ~FolderCache() { Clear(); }
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;
  void Clear();

 private:
  friend class Replacement;
  std::string root_;
  std::string folder_;  // '/'-separated, relative to the root
  Resolve resolve_ = Resolve::kFollow;
  int fd_ = -1;
};

// The one way the engine replaces a file: the new contents are written beside the target under a
// unique name (created exclusively, never through a symbolic link), flushed to the device,
// renamed over the target, and the folder is flushed so that the rename itself survives a crash.
// The temporary file is 0600 and the engine's own while it receives contents that are not yet
// checked; it takes its final mode and owner (GiveFinalMode) only once they are whole. Until
// Commit succeeds the target is untouched; a replacement that is abandoned, or destroyed without
// Commit, removes its temporary file.
class Replacement {
 public:
  Replacement() = default;
  ~Replacement() { Abandon(); }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Starts replacing the file at `hostTarget` (which need not exist yet). A target that is not a
  // regular file, or one that is read-only (its owner may not write it), is refused with 5; a
  // symbolic link at the target's name is replaced itself, never written through (one that
  // points to a read-only file is refused with 5 as that file would be).
  [[nodiscard]] uint32_t Begin(const std::string& hostTarget, ReplaceMode mode);
  // Starts writing a restored file at `relative` ('/'-separated plain names) below the folder
  // `hostRoot`. The root is created when missing; missing folders of `relative` are created
  // (0700 less the umask; `folderFailed` tells when that or opening one failed). With
  // kBeneath every folder resolves beneath the root, also where a component on disk is a
  // symbolic link (openat2 with RESOLVE_BENEATH; without it each component is opened without
  // following links); a path that would leave the root is refused with 5. The target's folder
  // is opened once: the temporary file is created in it and Commit renames within it. A new file
  // ends 0600; one that replaces a regular file takes that file's mode and owner. An
  // existing target is not refused here (a folder or device at the name makes the rename fail):
  // `state` tells what stood there, and the caller decides.
  // With `cache`, the target's folder is taken from it when it is the folder of the previous
  // file (same root, folder and resolution), and kept in it for the next one.
  // A missing root is made as `root` says (CreateRootFolder).
  [[nodiscard]] uint32_t BeginBelow(const std::string& hostRoot, const std::string& relative,
                                    Resolve resolve, TargetState& state, bool& folderFailed,
                                    FolderCache* cache = nullptr,
                                    RootCreation root = RootCreation::kWithParents);
  // Opens the regular file that stood at the target's name when BeginBelow began, for reading,
  // in the target's folder and never through a link (a link or special file: 5; gone: 2).
  [[nodiscard]] uint32_t OpenTarget(File& file) const;
  // The new file ends with the permission bits `mode` and stays the engine's user's, whatever the
  // file it replaces had (a copy on someone else's medium never inherits what they chose). Call
  // it after Begin or BeginBelow, before GiveFinalMode.
  void SetFinalMode(uint32_t mode);
  // The temporary file, open for reading and writing; write the new contents through it.
  File& file() { return file_; }
  const std::string& temporaryPath() const { return temp_; }
  const std::string& target() const { return target_; }
  bool active() const { return !temp_.empty(); }
  // Gives the temporary file its final mode (see ReplaceMode) and, for a file that replaces a
  // regular file below a folder, that file's owner (a user who may not give a file away keeps it
  // as their own). Call it once the contents are whole and checked, before changing the mode
  // further (read-only, say); Commit calls it when the caller has not. Once only: later calls
  // answer 0 and change nothing.
  [[nodiscard]] uint32_t GiveFinalMode();
  // Flushes the new contents, renames them over the target and flushes the folder. When the
  // flush or the rename fails the replacement is abandoned and the target keeps its old contents;
  // when only the flush of the folder fails the new contents are in place (readers see them) but
  // the rename may not survive a crash, and that error is answered.
  [[nodiscard]] uint32_t Commit();
  // For a file that replaces nothing (a new name): Commit and CommitNew neither flush the data
  // nor the folder; the caller flushes the whole file system once (SyncFileSystemOf) before it
  // reports the files as safe. A crash before that loses only files that did not exist before.
  void DeferSync() { deferSync_ = true; }
  // Commit for a target that must not exist: the new file takes the name only while no file
  // stands there (80 when one does, the target untouched).
  [[nodiscard]] uint32_t CommitNew();
  // Removes the temporary file; the target is left as it was.
  void Abandon();

 private:
  [[nodiscard]] uint32_t Finish(bool replace);
  // The rest of BeginBelow once the target's folder is open as dirFd_ and name_ is set.
  [[nodiscard]] uint32_t BeginInFolder(const std::string& hostFolder, TargetState& state);

  void CloseFolder();

  File file_;
  std::string target_;
  std::string temp_;
  int dirFd_ = -1;        // the target's folder, for a replacement begun below a folder
  std::string name_;      // the target's name in it
  std::string tempName_;  // the temporary file's name in it
  bool deferSync_ = false;
  uint32_t finalMode_ = 0600;
  bool keepOwner_ = false;  // give the file finalUid_ and finalGid_
  bool finalGiven_ = false;
  uint32_t finalUid_ = 0;
  uint32_t finalGid_ = 0;
};

// Replaces the file's contents by `bytes` through a Replacement. On failure the target is
// unchanged and no temporary file is left.
[[nodiscard]] uint32_t ReplaceFileAtomically(const std::string& hostPath, std::string_view bytes,
                                             ReplaceMode mode);

// Renames `from` over `to` and flushes the folder of `to`: the one rename of a finished file into
// place (the target, if any, is replaced in one step, never deleted first). Both must lie on one
// file system (else 17).
[[nodiscard]] uint32_t RenameDurably(const std::string& from, const std::string& to);

// Gives the finished file `from` the name `to` only while nothing stands there (80 when an entry
// does; `from` is then left as it was): its data is flushed to the device first, the move is one
// rename (a link and an unlink where the file system has no rename that refuses to replace), and
// the folders of both names are flushed so that the move survives a crash. Both must lie on one
// file system (else 17).
[[nodiscard]] uint32_t PublishFile(const std::string& from, const std::string& to);

// Whether `name` is a name the replacement helper gives its temporary files:
// ".<target name>.<12 hexadecimal digits>.tmp~".
bool IsReplacementTemporaryName(std::string_view name);

// Removes from the folder (not below it) the temporary files that replacements left behind when
// their process died: regular files with such a name, last changed before `before` (a file time)
// and held open by no one (a replacement in progress holds its file open). A missing folder is
// no failure. Returns how many were removed.
size_t RemoveStaleTemporaries(const std::string& hostFolder, uint64_t before);
// The same for a folder given by its engine path.
size_t RemoveStaleTemporaries(std::u16string_view folder, uint64_t before);

// Creates the missing folders leading to the file (mode 0700 with `ownerOnly`, else 0777 less the
// umask).
[[nodiscard]] uint32_t CreateParentFolders(const std::string& hostPath, bool ownerOnly);

// An exclusive lock for a read-change-replace cycle on a file: whoever holds it may read the
// file, change it and replace it, knowing that no cooperating writer replaced it in between. It
// is taken on the file's folder, not on the file, because a replacement renames a new file over
// the old one and a lock on the old file would protect nothing afterwards. The lock belongs to
// this object (an open of the folder), not to the process: two locks in one process exclude each
// other as two processes do. It serialises the cycles on all files of the folder that use it.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() { Release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Waits until the folder that holds `hostFile` is locked. A missing folder: 3. Where the file
  // system keeps no such locks, nothing is excluded.
  [[nodiscard]] uint32_t Acquire(const std::string& hostFile);
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace bueng::platform
