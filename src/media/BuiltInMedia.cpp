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
#include "platform/AtomicFile.h"
#include "platform/NameFold.h"
#include "platform/PlatformFs.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "settings/EngineOptions.h"

namespace bueng {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "BuiltInMedia";

constexpr uint32_t kEFail = 0x80004005;
constexpr uint32_t kSharingViolationResult = 0x80070020;  // the source lies on the medium itself
constexpr uint32_t kStringOverflow = 0x8007007A;          // a path does not fit its 260 characters
constexpr uint32_t kAlreadyExistsResult = 0x800700B7;     // a name taken in another case
constexpr size_t kMediaPathChars = 260;
constexpr uint32_t kEncryptedAttribute = 0x4000;
constexpr uint32_t kRawFormBit = 0x40000000;

std::u16string View(const char16_t* text) {
  return text ? std::u16string(text) : std::u16string();
}

// The media root with one trailing backslash.
std::u16string RootWithSeparator(const char16_t* mediaRoot) {
  std::u16string root = View(mediaRoot);
  if (root.empty() || root.back() != u'\\') root += u'\\';
  return root;
}

// A failing operation: the handler's out code, and its result as an HRESULT.
uint32_t Failed(uint32_t& outCode, uint32_t result) {
  outCode = code::kMediaFailed;
  return result;
}

// Streams a file's bytes into a replacement's temporary file, digesting them on the way.
class CopySink final : public ByteSink {
 public:
  explicit CopySink(platform::File& out) : out_(out) {}
  uint32_t Put(const uint8_t* data, uint32_t length) override {
    if (length == 0) return 0;
    size_t written = 0;
    if (const uint32_t err = out_.Write(data, length, written)) return err;
    if (written != length) return 29;  // ERROR_WRITE_FAULT
    md5_.Update(data, length);
    bytes_ += length;
    return 0;
  }
  Md5Digest Finish() { return md5_.Finish(); }
  uint64_t bytes() const { return bytes_; }

 private:
  platform::File& out_;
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
    if (mediaRoot && platform::EngineToHost(mediaRoot, host) == 0 &&
        platform::CreateParentFolders(host + "/probe", false) == 0) {
      bool folds = false;
      if (platform::FoldsNameCase(mediaRoot, folds) == 0) foldsCase_ = folds;
    }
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
    std::u16string target;
    if (destination) {
      target = destination;
    } else {
      std::u16string mediaPath;
      if (MediaPathFor(source, mediaPath) != 0) return Failed(outCode, kEFail);
      target = RootWithSeparator(mediaRoot) + mediaPath;
      if (SourceOnMedium(mediaRoot, source)) return Failed(outCode, kSharingViolationResult);
      if (foldsCase_ && NameTakenInOtherCase(target)) return Failed(outCode, kAlreadyExistsResult);
    }
    const uint32_t err = Copy(source, target, record, flag == 0);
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
    std::u16string from;
    if (source) {
      from = source;
    } else {
      std::u16string mediaPath;
      if (MediaPathFor(machinePath ? machinePath : destination, mediaPath) != 0)
        return Failed(outCode, kEFail);
      from = RootWithSeparator(mediaRoot) + mediaPath;
    }
    platform::FileInfo info;
    if (platform::GetFileInfo(from, info) != 0 || (info.attributes & 0x10))
      return Failed(outCode, code::kNotFound);
    platform::FileInfo existing;
    if (!overwrite && platform::GetFileInfo(destination, existing) == 0)
      return Failed(outCode, code::kFileExists);
    std::string host;
    if (const uint32_t err = platform::EngineToHost(destination, host)) return Failed(outCode, err);
    if (const uint32_t err = platform::CreateParentFolders(host, false))
      return Failed(outCode, err);
    CallContext ctx;
    const bool raw = (record.attributes & kRawFormBit) && (record.attributes & kEncryptedAttribute);
    RawFileWriter writer;
    if (writer.OpenForRestore(ctx, destination, raw) || writer.ImportFrom(ctx, from.c_str()) ||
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
    std::u16string target;
    if (path) {
      target = path;
    } else {
      if (!mediaRoot || !machinePath) return Failed(outCode, kEFail);
      std::u16string mediaPath;
      if (MediaPathFor(machinePath, mediaPath) != 0) return Failed(outCode, kEFail);
      const std::u16string root = RootWithSeparator(mediaRoot);
      if (root.size() >= kMediaPathChars || root.size() + mediaPath.size() >= kMediaPathChars)
        return Failed(outCode, kStringOverflow);
      target = root + mediaPath;
    }
    // A folder (named with a trailing backslash, or found to be one) goes only when it is empty;
    // one that still holds something, or that is gone already, is no failure.
    platform::FileInfo info;
    const bool named = !target.empty() && target.back() == u'\\';
    if (named || (platform::GetFileInfo(target, info) == 0 && (info.attributes & 0x10))) {
      if (named) target.pop_back();
      const uint32_t err = platform::RemoveDirectory(target);
      if (err == 0 || err == win::kDirNotEmpty || err == win::kFileNotFound ||
          err == win::kPathNotFound)
        return 0;
      return Failed(outCode, HresultOf(err));
    }
    // A copy that is gone already was removed, by an earlier run that failed later on, say: a
    // purge picks up from there rather than fail for good.
    const uint32_t err = platform::DeleteFile(target);
    if (err == 0 || err == win::kFileNotFound || err == win::kPathNotFound) return 0;
    return Failed(outCode, HresultOf(err));
  }

  uint32_t VerifyFile(const char16_t* mediaRoot, const void*, const MediaFileRecord& record,
                      uint32_t& outCode) override {
    outCode = 0;
    // The copy must still be there with the size recorded for it; a lost or shortened copy makes
    // the engine copy the file again.
    std::u16string mediaPath;
    if (!mediaRoot || !record.path || MediaPathFor(record.path, mediaPath) != 0)
      return Failed(outCode, kEFail);
    uint64_t size = 0;
    if (platform::GetRegularFileSize(RootWithSeparator(mediaRoot) + mediaPath, size) != 0)
      return Failed(outCode, kEFail);
    const uint64_t expected = record.digest ? record.digest->bytes : record.size;
    if (size != expected && size != record.size) return Failed(outCode, kEFail);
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

  // Copies `source` (its raw form when raw reading is on and it is encrypted) over `target`:
  // written beside, renamed into place. A copy that replaces an older copy is flushed before it
  // takes the name; a new one is flushed with the medium at the end. The catalog copy flushes
  // the whole medium first, so that it never names a copy that a crash could lose.
  uint32_t Copy(const char16_t* source, const std::u16string& target, MediaFileRecord& record,
                bool catalogCopy) {
    std::string host;
    if (const uint32_t err = platform::EngineToHost(target, host)) return err;
    // Files of one folder follow each other: its folders are made once.
    const std::string folder = host.substr(0, host.find_last_of('/') + 1);
    if (folder != madeFolder_) {
      if (const uint32_t err = platform::CreateParentFolders(host, false)) return err;
      madeFolder_ = folder;
      // Copies left half made by a session that died in this folder go before the first copy.
      if (swept_.insert(folder).second) platform::RemoveStaleTemporaries(folder, started_);
    }
    if (catalogCopy) {
      const size_t slash = host.find_last_of('/');
      const std::string folder = slash == 0 ? "/" : host.substr(0, slash);
      if (const uint32_t err = platform::SyncFileSystemOf(folder)) return err;
    }
    uint64_t existingSize = 0;
    const bool replacing = platform::GetRegularFileSize(target, existingSize) == 0;
    CallContext ctx;
    RawFileReader reader(options::GetEncryptedFileHandling().rawReading != 0);
    if (reader.OpenForBackup(ctx, source)) return ctx.GetCode();
    platform::Replacement out;
    if (const uint32_t err = out.Begin(host, platform::ReplaceMode::kKeepMode)) {
      madeFolder_.clear();  // the folder may have gone: make it again for the next file
      CallContext ignored;
      (void)reader.Close(ignored);
      return err;
    }
    if (!replacing && !catalogCopy) out.DeferSync();
    CopySink sink(out.file());
    const uint32_t readFailed = reader.ReadAll(ctx, sink);
    const uint32_t readCode = readFailed ? ctx.GetCode() : 0;
    CallContext closing;
    (void)reader.Close(closing);
    if (readFailed) {
      out.Abandon();
      return readCode ? readCode : 30;  // ERROR_READ_FAULT
    }
    const uint64_t lastWrite = reader.attributes().lastWriteTime;
    if (lastWrite) (void)platform::SetFileTimes(out.file(), nullptr, nullptr, &lastWrite);
    if (const uint32_t err = out.Commit()) return err;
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
  std::string madeFolder_;  // the host folder (with '/') whose folders were made last
  uint64_t started_ = 0;    // when the session began (file time)
  std::unordered_set<std::string> swept_;  // folders cleared of stale temporary files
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

std::unique_ptr<LocalMediaHandler> MakeBuiltInMediaHandler() {
  return std::make_unique<BuiltInMediaHandler>();
}

}  // namespace bueng
