#include "media/BuiltInMedia.h"

#include <array>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "base/FileRawIo.h"
#include "base/FullSplitPath.h"
#include "base/StrUtil.h"
#include "platform/AtomicFile.h"
#include "platform/BeneathRoot.h"
#include "platform/NameFold.h"
#include "platform/PlatformFs.h"
#include "platform/PosixApply.h"
#include "platform/Sparse.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "settings/EngineOptions.h"
#include "settings/PosixSetting.h"

namespace bueng {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "BuiltInMedia";

constexpr uint32_t kEFail = 0x80004005;
constexpr uint32_t kSharingViolationResult = 0x80070020;  // the source lies on the medium itself
constexpr uint32_t kAlreadyExistsResult = 0x800700B7;     // a name taken in another case
constexpr uint32_t kEncryptedAttribute = 0x4000;
constexpr uint32_t kRawFormBit = 0x40000000;

std::u16string View(const char16_t* text) {
  return text ? std::u16string(text) : std::u16string();
}

// The media root with one trailing backslash.
std::u16string RootWithSeparator(const char16_t* mediaRoot) {
  std::u16string root = View(mediaRoot);
  EnsureTrailingBackslash(root);
  return root;
}

// A copy's place on the medium: the medium's host folder, and the copy's folder ('/'-separated,
// empty for the root itself) and name below it.
struct MediumPlace {
  std::string root;
  std::string folder;
  std::string name;
  std::string relative() const { return folder.empty() ? name : folder + "/" + name; }
};

// The place of `rest`, a path below the media root in engine form. A name that could lead
// elsewhere ("..", an empty name): 123.
uint32_t PlaceBelow(const char16_t* mediaRoot, std::u16string_view rest, MediumPlace& place) {
  place = MediumPlace{};
  if (const uint32_t err = platform::EngineToHost(View(mediaRoot), place.root)) return err;
  std::string relative;
  if (!platform::HostRelativePath(rest, relative)) return win::kInvalidName;
  const size_t slash = relative.find_last_of('/');
  if (slash != std::string::npos) place.folder = relative.substr(0, slash);
  place.name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
  return 0;
}

// The place of the copy of the file (or folder) at the engine path `machinePath`.
uint32_t PlaceOfCopy(const char16_t* mediaRoot, std::u16string_view machinePath,
                     MediumPlace& place) {
  std::u16string mediaPath;
  if (MediaPathFor(machinePath, mediaPath) != 0) return kEFail;
  return PlaceBelow(mediaRoot, mediaPath, place);
}

// The place of a full path on the medium given by the caller; one that does not lie below the
// media root is refused (5): the handler touches nothing but the medium.
uint32_t PlaceOfPath(const char16_t* mediaRoot, std::u16string_view path, MediumPlace& place) {
  const std::u16string root = RootWithSeparator(mediaRoot);
  if (path.size() <= root.size() || path.substr(0, root.size()) != root) return win::kAccessDenied;
  return PlaceBelow(mediaRoot, path.substr(root.size()), place);
}

// Opens the copy at `place` for reading, beneath the media root: a link or special file in its
// place, or a folder link on the way, is refused (5), never followed.
uint32_t OpenCopyAt(const MediumPlace& place, platform::File& copy) {
  platform::BeneathFolder folder;
  if (const uint32_t err =
          folder.Open(place.root, place.folder, platform::Resolve::kBeneath, false))
    return err;
  return folder.OpenRegular(place.name, copy);
}

// A failing operation: the handler's out code, and its result as an HRESULT.
uint32_t Failed(uint32_t& outCode, uint32_t result) {
  outCode = code::kMediaFailed;
  return result;
}

// A failure of the medium itself (its folder cannot be made, it takes no file): the out code is
// the failure's own Windows code, so that the caller records the real reason.
uint32_t FailedOnMedium(uint32_t& outCode, uint32_t err) {
  outCode = err;
  return HresultOf(err);
}

// The name a backup's first write to the medium is tried under (its temporary file only).
constexpr char kProbeName[] = "backup.vdb";

// Streams a file's bytes into a replacement's temporary file, digesting them on the way.
class CopySink final : public ContentSink {
 public:
  explicit CopySink(platform::File& out) : out_(out) {}
  uint32_t Put(const uint8_t* data, uint32_t length) override {
    // Whole blocks of zeros become holes: a sparse file takes the room of its data only.
    if (const uint32_t err = length == 0 ? out_.Finish() : out_.Write(data, length)) {
      failed_ = true;
      return err;
    }
    if (length == 0) return 0;
    md5_.Update(data, length);
    bytes_ += length;
    return 0;
  }
  Md5Digest Finish() { return md5_.Finish(); }
  uint64_t bytes() const { return bytes_; }
  // Whether a write to the medium failed (as opposed to the reading that feeds it).
  bool failed() const { return failed_; }

 private:
  platform::SparseWriter out_;
  bool failed_ = false;
  Md5State md5_;
  uint64_t bytes_ = 0;
};

class BuiltInMediaHandler final : public LocalMediaHandler {
 public:
  uint32_t BeginBackup(const char16_t* mediaRoot, const char16_t*, const char16_t* baseFolder,
                       uint32_t& outCode, const char16_t* dataFolder, uint64_t) override {
    outCode = 0;
    started_ = platform::FileTimeNow();
    swept_.clear();
    checked_.Close();
    guarded_.clear();
    for (const char16_t* folder : {mediaRoot, dataFolder, baseFolder}) {
      std::string resolved;
      if (folder && *folder && platform::ResolvedHostPath(folder, resolved) == 0)
        guarded_.push_back(resolved);
    }
    guardsKnown_ = true;
    // A medium that folds the case of names keeps one file for "A.txt" and "a.txt": learn it
    // now, so that the second name is refused instead of overwriting the first.
    foldsCase_ = false;
    copied_.clear();
    std::string host;
    if (!mediaRoot || platform::EngineToHost(mediaRoot, host) != 0) return 0;
    // The medium folder itself is made when missing, never the folders above it: a missing
    // parent is a disk that is not mounted, and the backup must not land on another one.
    if (const uint32_t err = platform::CreateRootFolder(host, platform::RootCreation::kItselfOnly))
      return FailedOnMedium(outCode, err);
    // A medium that takes no file (read-only, write-protected, out of room for a new name) is
    // known before anything is walked, with its own reason.
    {
      platform::Replacement probe;
      if (const uint32_t err =
              probe.Begin(host + "/" + kProbeName, platform::ReplaceMode::kOwnerOnly))
        return FailedOnMedium(outCode, err);
    }
    bool folds = false;
    if (platform::FoldsNameCase(mediaRoot, folds) == 0) foldsCase_ = folds;
    return 0;
  }

  uint32_t EndBackup(const char16_t* mediaRoot, uint32_t& outCode) override {
    outCode = 0;
    // Copies that replaced nothing were not flushed one by one: flush the medium once.
    std::string host;
    if (!mediaRoot || platform::EngineToHost(mediaRoot, host) != 0) return 0;
    if (const uint32_t err = platform::SyncFileSystemOf(host))
      return Failed(outCode, HresultOf(err));
    return 0;
  }

  uint32_t BeginRead(const char16_t*, const char16_t*, const char16_t*, uint32_t& outCode,
                     const char16_t*) override {
    outCode = 0;
    return 0;
  }
  uint32_t EndRead(const char16_t*, uint32_t& outCode, uint32_t) override {
    outCode = 0;
    return 0;
  }
  uint32_t PrepareRead(const char16_t*, uint32_t& outCode) override {
    outCode = 0;
    return 0;
  }

  uint32_t BackUpFile(const char16_t* mediaRoot, const char16_t* destination,
                      const char16_t* source, MediaFileRecord& record, uint32_t& outCode,
                      uint32_t flag) override {
    outCode = 0;
    if (!source || !mediaRoot) return Failed(outCode, kEFail);
    MediumPlace place;
    if (destination) {
      if (const uint32_t err = PlaceOfPath(mediaRoot, destination, place))
        return Failed(outCode, HresultOf(err));
    } else {
      std::u16string mediaPath;
      if (MediaPathFor(source, mediaPath) != 0) return Failed(outCode, kEFail);
      if (SourceOnMedium(mediaRoot, source)) return Failed(outCode, kSharingViolationResult);
      if (foldsCase_ && NameTakenInOtherCase(RootWithSeparator(mediaRoot) + mediaPath))
        return Failed(outCode, kAlreadyExistsResult);
      if (const uint32_t err = PlaceBelow(mediaRoot, mediaPath, place))
        return Failed(outCode, HresultOf(err));
    }
    bool sourceFailed = false;
    const uint32_t err = Copy(source, place, record, flag == 0, sourceFailed);
    // A file that cannot be opened or read is the source's failure, not the medium's: its own
    // code (5 for a file the user may not read) goes to the caller.
    if (err && sourceFailed) {
      outCode = err;
      return HresultOf(err);
    }
    if (err) return Failed(outCode, HresultOf(err));
    record.mediaValue = 1;
    return 0;
  }

  uint32_t RestoreFile(const char16_t* mediaRoot, const char16_t* destination,
                       const char16_t* source, const char16_t* machinePath,
                       const MediaFileRecord& record, uint32_t& outCode,
                       uint32_t overwrite) override {
    outCode = 0;
    if (!destination || !mediaRoot) return Failed(outCode, code::kInvalidArgument);
    MediumPlace place;
    const uint32_t placed =
        source ? PlaceOfPath(mediaRoot, source, place)
               : PlaceOfCopy(mediaRoot, machinePath ? machinePath : destination, place);
    if (placed) return Failed(outCode, placed == kEFail ? kEFail : HresultOf(placed));
    // The copy is read beneath the media root: a link or special file planted in its place, or a
    // folder link on the way, is refused and never followed.
    platform::File copy;
    if (const uint32_t err = OpenCopyAt(place, copy)) {
      if (err == win::kFileNotFound || err == win::kPathNotFound)
        return Failed(outCode, code::kNotFound);
      return Failed(outCode, HresultOf(err));
    }
    platform::FileInfo existing;
    if (!overwrite && platform::GetFileInfo(destination, existing) == 0)
      return Failed(outCode, code::kFileExists);
    std::string host;
    if (const uint32_t err = platform::EngineToHost(destination, host)) return Failed(outCode, err);
    if (const uint32_t err = platform::CreateParentFolders(host, true)) return Failed(outCode, err);
    CallContext ctx;
    const bool raw = (record.attributes & kRawFormBit) && (record.attributes & kEncryptedAttribute);
    RawFileWriter writer;
    FileSource from(std::move(copy));
    if (writer.OpenForRestore(ctx, destination, raw) || writer.WriteAll(ctx, from) ||
        writer.Close(ctx)) {
      CallContext ignored;
      (void)writer.Close(ignored);
      return Failed(outCode, ctx.GetCode());
    }
    return 0;
  }

  uint32_t RemoveFile(const char16_t* mediaRoot, const char16_t* path, const char16_t* machinePath,
                      uint32_t& outCode) override {
    outCode = 0;
    // A folder is named with a trailing backslash (or found to be one); it goes only when it is
    // empty, and one that still holds something, or that is gone already, is no failure.
    std::u16string named = path ? View(path) : View(machinePath);
    const bool folderNamed = !named.empty() && named.back() == u'\\';
    while (!named.empty() && named.back() == u'\\') named.pop_back();
    if (!mediaRoot || (!path && !machinePath)) return Failed(outCode, kEFail);
    MediumPlace place;
    const uint32_t placed =
        path ? PlaceOfPath(mediaRoot, named, place) : PlaceOfCopy(mediaRoot, named, place);
    if (placed) return Failed(outCode, placed == kEFail ? kEFail : HresultOf(placed));
    // The copy's folder is resolved beneath the media root without following links: a folder
    // swapped for a link to somewhere else is refused, and nothing outside the medium is removed.
    platform::BeneathFolder folder;
    uint32_t err = folder.Open(place.root, place.folder, platform::Resolve::kBeneath, false);
    // A copy whose folder is gone already was removed, by an earlier run that failed later on,
    // say: a purge picks up from there rather than fail for good.
    if (err == win::kFileNotFound || err == win::kPathNotFound) return 0;
    if (err) return Failed(outCode, HresultOf(err));
    platform::BeneathEntry entry;
    if ((err = folder.Inspect(place.name, entry)) != 0) return Failed(outCode, HresultOf(err));
    if (entry.kind == platform::EntryKind::kMissing) return 0;
    if (entry.kind == platform::EntryKind::kFolder) {
      err = folder.RemoveFolder(place.name);
      if (err == 0 || err == win::kDirNotEmpty || err == win::kFileNotFound ||
          err == win::kPathNotFound)
        return 0;
      return Failed(outCode, HresultOf(err));
    }
    // A folder named for removal that is no folder (a link in its place, say) is left alone.
    if (folderNamed) return 0;
    err = folder.Remove(place.name);
    if (err == 0 || err == win::kFileNotFound || err == win::kPathNotFound) return 0;
    return Failed(outCode, HresultOf(err));
  }

  uint32_t VerifyFile(const char16_t* mediaRoot, const void*, const MediaFileRecord& record,
                      uint32_t& outCode) override {
    outCode = 0;
    // The copy must still be there with the size recorded for it; a lost or shortened copy makes
    // the engine copy the file again.
    // Only a regular file found beneath the media root counts: a link or special file in its
    // place is no copy.
    MediumPlace place;
    if (!mediaRoot || !record.path || PlaceOfCopy(mediaRoot, record.path, place) != 0)
      return Failed(outCode, kEFail);
    // Files of one folder are checked one after another: its folder is resolved once, and again
    // when a copy is not found in it (the folder may have been replaced meanwhile).
    platform::BeneathEntry entry;
    const bool cached =
        checked_.IsOpen() && place.root == checkedRoot_ && place.folder == checkedFolder_;
    if (!cached || checked_.Inspect(place.name, entry) != 0 ||
        entry.kind == platform::EntryKind::kMissing) {
      checked_.Close();
      if (checked_.Open(place.root, place.folder, platform::Resolve::kBeneath, false) != 0)
        return Failed(outCode, kEFail);
      checkedRoot_ = place.root;
      checkedFolder_ = place.folder;
      if (checked_.Inspect(place.name, entry) != 0) return Failed(outCode, kEFail);
    }
    if (entry.kind != platform::EntryKind::kRegular) return Failed(outCode, kEFail);
    const uint64_t expected = record.digest ? record.digest->bytes : record.size;
    if (entry.size != expected && entry.size != record.size) return Failed(outCode, kEFail);
    return 0;
  }

  uint32_t CheckCapacity(uint16_t& percent, uint32_t& outCode) override {
    outCode = 0;
    if (percent >= 100) {
      percent = 100;
      return 0;
    }
    outCode = code::kMediaUnusable;
    return kEFail;
  }

 private:
  // True when the source lies at or below the media root, the data folder or the base folder,
  // compared by resolved host paths (links, "." and ".." resolved).
  bool SourceOnMedium(const char16_t* mediaRoot, const char16_t* source) {
    if (!guardsKnown_) {
      std::string resolved;
      if (platform::ResolvedHostPath(mediaRoot, resolved) == 0) guarded_.push_back(resolved);
      guardsKnown_ = true;
    }
    std::u16string folder, name;
    SplitPath(source, folder, name);
    if (folder != lastFolder_ || !lastFolderKnown_) {
      std::string resolved;
      lastFolderInside_ = false;
      if (platform::ResolvedHostPath(folder, resolved) == 0) {
        for (const std::string& guard : guarded_)
          if (platform::HostPathAtOrBelow(resolved, guard)) lastFolderInside_ = true;
      }
      lastFolder_ = folder;
      lastFolderKnown_ = true;
    }
    return lastFolderInside_;
  }

  // On a case-folding medium: true when this session copied a name that differs from `target`
  // only in case (the copy would overwrite it).
  bool NameTakenInOtherCase(const std::u16string& target) {
    const std::u16string folded = platform::FoldString(target);
    const uint64_t foldedKey = FoldedMd5(folded.data(), folded.size() * sizeof(char16_t));
    const uint64_t exactKey = FoldedMd5(target.data(), target.size() * sizeof(char16_t));
    const auto [it, inserted] = copied_.emplace(foldedKey, exactKey);
    return !inserted && it->second != exactKey;
  }

  // Copies `source` (its raw form when raw reading is on and it is encrypted) to `place`: written
  // beside, renamed into place, in a folder resolved beneath the media root (missing folders are
  // made 0700). The copy gets the permission bits of the file read and belongs to the engine's
  // user, never what an older copy had. A copy that replaces an older copy is flushed before it
  // takes the name; a new one is flushed with the medium at the end. The catalog copy flushes
  // the whole medium first, so that it never names a copy that a crash could lose.
  // Copies `source` to `place`; `sourceFailed` tells a failure to open or read the source from
  // one of the medium.
  uint32_t Copy(const char16_t* source, const MediumPlace& place, MediaFileRecord& record,
                bool catalogCopy, bool& sourceFailed) {
    sourceFailed = false;
    if (catalogCopy) {
      if (const uint32_t err = platform::SyncFileSystemOf(place.root)) return err;
    }
    CallContext ctx;
    RawFileReader reader(options::GetEncryptedFileHandling().rawReading != 0);
    if (reader.OpenForBackup(ctx, source)) {
      sourceFailed = true;
      return ctx.GetCode();
    }
    const uint32_t mode = reader.permissions();
    platform::Replacement out;
    platform::TargetState state;
    bool folderFailed = false;
    uint32_t err = out.BeginBelow(place.root, place.relative(), platform::Resolve::kBeneath, state,
                                  folderFailed, &folders_, platform::RootCreation::kItselfOnly);
    if (!err) out.SetFinalMode(mode ? mode : 0600);
    if (err) {
      out.Abandon();
      CallContext ignored;
      (void)reader.Close(ignored);
      return err;
    }
    // Copies left half made by a session that died in this folder go before the first copy.
    if (swept_.insert(place.folder).second) {
      platform::BeneathFolder folder;
      if (folder.Open(place.root, place.folder, platform::Resolve::kBeneath, false) == 0)
        folder.RemoveStaleTemporaries(started_);
    }
    if (!state.regular && !catalogCopy) out.DeferSync();
    CopySink sink(out.file());
    const uint32_t readFailed = reader.ReadAll(ctx, sink);
    const uint32_t readCode = readFailed ? ctx.GetCode() : 0;
    // With the Linux metadata kept, from the source still open: its nanosecond times, extended
    // attributes and (as root) owner; the mode stays the source's bits at most, given on commit.
    const bool timesCopied = !readFailed && !catalogCopy && !reader.isRaw() &&
                             KeepPosixMetadataSetting() &&
                             (platform::CopyPosixMetadata(reader.file().handle(), out.file(),
                                                          platform::DefaultPosixApplyOptions()) &
                              platform::kPosixMissedTimes) == 0;
    CallContext closing;
    (void)reader.Close(closing);
    if (readFailed) {
      out.Abandon();
      // A sink's write to the medium fails the read as well: only the reader's own errors are
      // the source's.
      sourceFailed = !sink.failed();
      return readCode ? readCode : 30;  // ERROR_READ_FAULT
    }
    const uint64_t lastWrite = reader.attributes().lastWriteTime;
    if (lastWrite && !timesCopied)
      (void)platform::SetFileTimes(out.file(), nullptr, nullptr, &lastWrite);
    if (const uint32_t commitErr = out.Commit()) return commitErr;
    if (record.copyDigest) {
      const Md5Digest md5 = sink.Finish();
      std::copy(md5.begin(), md5.end(), record.copyDigest->md5.begin());
      record.copyDigest->bytes = sink.bytes();
      record.copyDigested = true;
    }
    return 0;
  }

  std::vector<std::string> guarded_;
  bool guardsKnown_ = false;
  std::u16string lastFolder_;
  bool lastFolderKnown_ = false;
  bool lastFolderInside_ = false;
  bool foldsCase_ = false;
  std::unordered_map<uint64_t, uint64_t> copied_;
  platform::BeneathFolder checked_;  // the folder of the last copy checked, beneath the root
  std::string checkedRoot_;
  std::string checkedFolder_;
  platform::FolderCache folders_;          // the folder of the last copy, resolved beneath the root
  uint64_t started_ = 0;                   // when the session began (file time)
  std::unordered_set<std::string> swept_;  // folders (below the root) cleared of stale temporaries
};

}  // namespace

uint32_t MediaPathFor(std::u16string_view path, std::u16string& mediaPath) {
  // A long-path prefix before a drive letter ("\\?\C:\...") is not part of the path.
  if (path.size() >= 4 && path.substr(0, 4) == u"\\\\?\\") path.remove_prefix(4);
  if (path.size() < 2 || !platform::IsDriveLetter(path[0]) || path[1] != u':') return kEFail;
  mediaPath = u"Drive_";
  mediaPath += path[0];
  std::u16string_view rest = path.substr(2);
  if (!rest.empty() && rest.front() != u'\\') mediaPath += u'\\';
  mediaPath += rest;
  return 0;
}

uint32_t OpenMediumCopy(std::u16string_view mediaRoot, std::u16string_view path,
                        platform::File& copy) {
  const std::u16string root(mediaRoot);
  MediumPlace place;
  if (const uint32_t err = PlaceOfCopy(root.c_str(), path, place)) return err;
  return OpenCopyAt(place, copy);
}

std::unique_ptr<LocalMediaHandler> MakeBuiltInMediaHandler() {
  return std::make_unique<BuiltInMediaHandler>();
}

}  // namespace bueng
