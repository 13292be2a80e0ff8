/*
 * Implements the engine's file object and free file helpers on top of the platform layer, turning
 * each platform error into a CallContext record made with SetError and one or two texts. Most
 * DiskFile operations clear the context, check that the handle is open, make one platform call and
 * report failures with the stored resolved name. Open, Create and MoveTo replace name_ with a full
 * path, and later operations, Reopen included, work from it. A process-wide table of drive
 * alternate roots, guarded by a mutex, gives Open and Reopen a second place to try when a direct
 * open fails.
 */
#include "base/FileIo32.h"

#include <cstring>
#include <map>
#include <mutex>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/StrUtil.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"

namespace bueng {

// Module name passed to SetError with every failure recorded here.
static constexpr const char kModule[] = "FileIo32";

namespace {

// Used both as the reserve size for name_ and as the length at which Create adds the long-path
// prefix.
constexpr size_t kNameUnits = 260;

// Records `code` at `line` with a text or two.
uint32_t Fail(CallContext& ctx, int line, uint32_t code, const char16_t* text1,
              const char16_t* text2 = nullptr) {
  // The code returned by SetError is what the caller returns, so the texts are attached to the
  // record already set.
  const uint32_t rc = ctx.SetError(kModule, line, code);
  if (text1) ctx.SetText(1, text1);
  if (text2) ctx.SetText(2, text2);
  return rc;
}

// Records `code` at `line` with a number as first text and a second text.
uint32_t FailNumber(CallContext& ctx, int line, uint32_t code, uint32_t number,
                    const char16_t* text2) {
  const uint32_t rc = ctx.SetError(kModule, line, code);
  // The number, usually a Windows error, becomes text 1, so the message shows it in decimal beside
  // the name in text 2.
  ctx.SetTextUInt(1, number);
  if (text2) ctx.SetText(2, text2);
  return rc;
}

// Both slash forms count, because CreateParentDirectories and AlternatePath work on paths as given
// as well as on resolved ones.
bool IsSep(char16_t c) {
  return c == u'\\' || c == u'/';
}

// Drive letter, stored upper case, mapped to an alternate folder that ends in a backslash; lock
// guards every access to table.
struct AlternateRoots {
  std::mutex lock;
  std::map<char16_t, std::u16string> table;
};

AlternateRoots& Alternates() {
  // Allocated once and never destroyed, so lookups still work while static objects are torn down
  // at exit.
  static AlternateRoots* roots = new AlternateRoots;
  return *roots;
}

// The same path under the drive's alternate root; false when the drive has none.
bool AlternatePath(const std::u16string& resolved, std::u16string& alternate) {
  // Only "X:\..." forms have a drive to map; UNC and relative names return false. For example,
  // "D:\data\x.db" with the root "E:\snap\" gives "E:\snap\data\x.db", because the first three
  // units are dropped and the root supplies the separator.
  if (resolved.size() < 3 || resolved[1] != u':' || !IsSep(resolved[2])) return false;
  std::u16string folder;
  if (!GetAlternateRoot(resolved[0], folder)) return false;
  alternate = folder + resolved.substr(3);
  return true;
}

struct ModeParams {
  uint32_t access;
  uint32_t share;
  uint32_t flags;
};

// Modes 0 and 3, and any other value, fall to the default shared read; callers reject values above
// their own limit first.
ModeParams ParamsOf(uint32_t mode) {
  switch (mode) {
    case kFileOpenWrite:
      return {platform::kGenericWrite, platform::kShareNone, 0};
    case kFileOpenReadWrite:
      return {platform::kGenericRead | platform::kGenericWrite, platform::kShareNone, 0};
    case kFileOpenBackupRead:
      return {platform::kGenericRead, platform::kShareRead, platform::kFlagBackupSemantics};
    default:
      return {platform::kGenericRead, platform::kShareRead, 0};
  }
}

}  // namespace

DiskFile::DiskFile() {
  // Resolved names are usually below the long-path length, so one reservation covers most of them.
  name_.reserve(kNameUnits);
}

DiskFile::~DiskFile() {
  (void)file_.Close();
}

// The base class only accepts the notice; it keeps no count.
uint32_t DiskFile::BlockWritten(CallContext& ctx, uint32_t) {
  ctx.ClearError();
  return 0;
}

uint32_t DiskFile::AddBlock(CallContext& ctx, const De&) {
  ctx.ClearError();
  return BU_FAIL(ctx, code::kWrongState);
}

uint32_t DiskFile::AddVersion(CallContext& ctx, const VersionRecord&) {
  ctx.ClearError();
  return BU_FAIL(ctx, code::kWrongState);
}

// On failure `into` is emptied, so a failed Open or Create leaves name_ empty and a later Reopen,
// Delete or MoveTo sees no name.
uint32_t DiskFile::Resolve(CallContext& ctx, const char16_t* path, std::u16string& into) {
  const uint32_t err = platform::FullPathName(std::u16string_view(path, WLen(path)), into);
  if (err == 0) return 0;
  into.clear();
  return Fail(ctx, __LINE__, err, path);
}

uint32_t DiskFile::NotOpen(CallContext& ctx, int line) {
  return Fail(ctx, line, code::kWrongState, name_.c_str());
}

uint32_t DiskFile::Open(CallContext& ctx, const char16_t* path, uint32_t mode) {
  ctx.ClearError();
  // Mode 4 is the highest valid mode here; Reopen stops at 2.
  if (!path || mode > kFileOpenBackupRead) return BU_FAIL(ctx, code::kInvalidArgument);
  if (IsOpen()) return Fail(ctx, __LINE__, code::kWrongState, path);
  BU_TRY(ctx, Resolve(ctx, path, name_));
  const ModeParams p = ParamsOf(mode);
  const uint32_t err = file_.Open(name_, p.access, p.share, platform::kOpenExisting, p.flags);
  if (err == 0) return 0;
  // A missing file or folder is final: the alternate root is tried only for other errors, such as
  // access or sharing failures.
  if (err == win::kFileNotFound || err == win::kPathNotFound)
    return Fail(ctx, __LINE__, code::kNotFound, path);
  std::u16string alternate;
  if (AlternatePath(name_, alternate) &&
      file_.Open(alternate, p.access, p.share, platform::kOpenExisting, p.flags) == 0)
    return 0;
  // When the alternate open also fails, its error is dropped and the first attempt's error is
  // reported.
  return Fail(ctx, __LINE__, err, path);
}

uint32_t DiskFile::Reopen(CallContext& ctx, uint32_t mode) {
  ctx.ClearError();
  // Modes 3 and 4 are rejected, so Reopen never asks for backup semantics and passes no flags.
  if (mode > kFileOpenReadWrite) return BU_FAIL(ctx, code::kInvalidArgument);
  // An object that is still open, or that has no stored name, cannot be reopened.
  if (IsOpen() || name_.empty()) return Fail(ctx, __LINE__, code::kWrongState, name_.c_str());
  const ModeParams p = ParamsOf(mode);
  uint32_t err = file_.Open(name_, p.access, p.share, platform::kOpenExisting);
  if (err == 0) return 0;
  std::u16string alternate;
  if (AlternatePath(name_, alternate)) {
    err = file_.Open(alternate, p.access, p.share, platform::kOpenExisting);
    if (err == 0) return 0;
  }
  // Unlike Open, a failed alternate attempt replaces err, so the alternate path's error is the one
  // reported.
  return Fail(ctx, __LINE__, err, name_.c_str());
}

uint32_t DiskFile::Create(CallContext& ctx, const char16_t* path, bool overwrite, bool longPath) {
  ctx.ClearError();
  if (!path) return BU_FAIL(ctx, code::kInvalidArgument);
  if (IsOpen()) return Fail(ctx, __LINE__, code::kWrongState, path);
  BU_TRY(ctx, Resolve(ctx, path, name_));
  // Long names are opened with the long-path prefix, as the system needs them.
  const std::u16string openName =
      (longPath && name_.size() >= kNameUnits && name_[0] != u'\\') ? u"\\\\?\\" + name_
      : (longPath && name_.size() >= kNameUnits) ? u"\\\\?\\UNC\\" + name_.substr(2)
                                                 : name_;
  if (overwrite) {
    // Clearing attributes first lets kCreateAlways replace a read-only file; a file that does not
    // exist yet is not an error.
    const uint32_t err = platform::SetFileAttributes(openName, platform::kAttrNormal);
    if (err != 0 && err != win::kFileNotFound) return Fail(ctx, __LINE__, err, path);
  }
  // The attribute call and the open both use openName, so a long name gets the prefix at each
  // step.
  const uint32_t err = file_.Open(
      openName, platform::kGenericRead | platform::kGenericWrite, platform::kShareNone,
      overwrite ? platform::kCreateAlways : platform::kCreateNew, platform::kFlagOwnerOnly);
  // Both "already exists" codes map to the engine's kFileExists, which a kCreateNew open returns
  // when the file is there.
  if (err == win::kAlreadyExists || err == win::kFileExists)
    return Fail(ctx, __LINE__, code::kFileExists, path);
  if (err) return Fail(ctx, __LINE__, err, path);
  return 0;
}

uint32_t DiskFile::Close(CallContext& ctx) {
  ctx.ClearError();
  // Closing a closed object succeeds and records nothing.
  if (!IsOpen()) return 0;
  if (const uint32_t err = file_.Close()) return Fail(ctx, __LINE__, err, name_.c_str());
  return 0;
}

uint32_t DiskFile::Read(CallContext& ctx, void* buffer, uint32_t capacity, uint32_t& got) {
  ctx.ClearError();
  // got is reset first, so any failure reports zero bytes read.
  got = 0;
  if (!IsOpen()) return NotOpen(ctx, __LINE__);
  size_t n = 0;
  if (const uint32_t err = file_.Read(buffer, capacity, n))
    return FailNumber(ctx, __LINE__, code::kReadFailed, err, name_.c_str());
  got = static_cast<uint32_t>(n);
  return 0;
}

uint32_t DiskFile::ReadExact(CallContext& ctx, void* buffer, uint32_t n) {
  uint32_t got = 0;
  BU_TRY(ctx, Read(ctx, buffer, n, got));
  // Only one Read is made, so a read that returns fewer bytes fails even when more data would
  // follow.
  if (got < n) return Fail(ctx, __LINE__, code::kShortRead, name_.c_str());
  return 0;
}

uint32_t DiskFile::Write(CallContext& ctx, const void* data, uint32_t n) {
  uint32_t written;
  return Write(ctx, data, n, written);
}

uint32_t DiskFile::Write(CallContext& ctx, const void* data, uint32_t n, uint32_t& written) {
  ctx.ClearError();
  written = 0;
  if (!IsOpen()) return NotOpen(ctx, __LINE__);
  size_t put = 0;
  uint32_t err = file_.Write(data, n, put);
  // written is set even on failure, so callers can see a partial write.
  written = static_cast<uint32_t>(put);
  // A short write with no system error is turned into a write fault, so a partial write is never
  // reported as success.
  if (err == 0 && put < n) err = win::kWriteFault;
  if (err) return FailNumber(ctx, __LINE__, code::kWriteFailed, err, name_.c_str());
  return 0;
}

uint32_t DiskFile::WriteText(CallContext& ctx, const char* text) {
  ctx.ClearError();
  // A null or empty text is a successful no-op and makes no system call.
  if (!text || !*text) return 0;
  BU_TRY(ctx, Write(ctx, text, static_cast<uint32_t>(std::strlen(text))));
  return 0;
}

uint32_t DiskFile::Flush(CallContext& ctx) {
  ctx.ClearError();
  if (!IsOpen()) return NotOpen(ctx, __LINE__);
  if (const uint32_t err = file_.Flush()) return Fail(ctx, __LINE__, err, name_.c_str());
  return 0;
}

uint32_t DiskFile::Seek(CallContext& ctx, int64_t distance, platform::SeekFrom from,
                        uint64_t* newPosition) {
  ctx.ClearError();
  if (!IsOpen()) return NotOpen(ctx, __LINE__);
  if (const uint32_t err = file_.Seek(distance, from, newPosition))
    return Fail(ctx, __LINE__, err, name_.c_str());
  return 0;
}

uint32_t DiskFile::GetPosition(CallContext& ctx, uint32_t& position) {
  uint64_t pos = 0;
  BU_TRY(ctx, GetPosition64(ctx, pos));
  // Positions past 32 bits fail with invalid parameter and leave `position` unchanged.
  if (pos > 0xFFFFFFFFu) return Fail(ctx, __LINE__, win::kInvalidParameter, name_.c_str());
  position = static_cast<uint32_t>(pos);
  return 0;
}

uint32_t DiskFile::GetPosition64(CallContext& ctx, uint64_t& position) {
  ctx.ClearError();
  if (!IsOpen()) return NotOpen(ctx, __LINE__);
  if (const uint32_t err = file_.GetPosition(position))
    return Fail(ctx, __LINE__, err, name_.c_str());
  return 0;
}

uint32_t DiskFile::SeekTo(CallContext& ctx, uint64_t offset) {
  // Offsets above INT64_MAX cannot be given to the signed Seek; the context is cleared here
  // because Seek, which would clear it, is never reached.
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    ctx.ClearError();
    return Fail(ctx, __LINE__, win::kInvalidParameter, name_.c_str());
  }
  if (Seek(ctx, static_cast<int64_t>(offset), platform::SeekFrom::kBegin, nullptr))
    return BU_TRACE(ctx);
  return 0;
}

// The int32 arguments widen to int64, so the default limit of -1 becomes kNoSkipLimit.
uint32_t DiskFile::Skip(CallContext& ctx, int32_t distance, int32_t limit) {
  BU_TRY(ctx, Skip64(ctx, distance, limit));
  return 0;
}

uint32_t DiskFile::Skip64(CallContext& ctx, int64_t distance, int64_t limit) {
  uint64_t current = 0;
  BU_TRY(ctx, GetPosition64(ctx, current));
  const int64_t now = static_cast<int64_t>(current);
  // A backward move past the start fails before any seek; for example, position 10 with distance
  // -20 gives -10.
  if (distance < 0 && now + distance < 0)
    return Fail(ctx, __LINE__, win::kNegativeSeek, name_.c_str());
  // Rejects a forward move whose sum would overflow int64 before the target is computed.
  if (distance > 0 && now > INT64_MAX - distance)
    return Fail(ctx, __LINE__, win::kInvalidParameter, name_.c_str());
  const int64_t target = now + distance;
  // The limit is checked before seeking, so a refused skip leaves the position as it was; for
  // example, position 100, distance 50 and limit 120 give target 150, which is refused.
  if (limit != kNoSkipLimit && target > limit)
    return Fail(ctx, __LINE__, code::kShortRead, name_.c_str());
  BU_TRY(ctx, Seek(ctx, target, platform::SeekFrom::kBegin, nullptr));
  return 0;
}

uint32_t DiskFile::Rewind(CallContext& ctx) {
  BU_TRY(ctx, Seek(ctx, 0, platform::SeekFrom::kBegin, nullptr));
  return 0;
}

uint32_t DiskFile::SeekToEnd(CallContext& ctx) {
  BU_TRY(ctx, Seek(ctx, 0, platform::SeekFrom::kEnd, nullptr));
  return 0;
}

uint32_t DiskFile::GetSize(CallContext& ctx, uint32_t& size) {
  uint64_t size64 = 0;
  BU_TRY(ctx, GetSize64(ctx, size64));
  // Sizes past 32 bits report kWrongState here, while GetPosition uses invalid parameter for the
  // same case.
  if (size64 > 0xFFFFFFFFu) return Fail(ctx, __LINE__, code::kWrongState, name_.c_str());
  size = static_cast<uint32_t>(size64);
  return 0;
}

uint32_t DiskFile::GetSize64(CallContext& ctx, uint64_t& size) {
  ctx.ClearError();
  if (!IsOpen()) return NotOpen(ctx, __LINE__);
  if (const uint32_t err = file_.GetSize(size)) return Fail(ctx, __LINE__, err, name_.c_str());
  return 0;
}

uint32_t DiskFile::GetTimes(CallContext& ctx, uint64_t* creation, uint64_t* lastAccess,
                            uint64_t* lastWrite) {
  ctx.ClearError();
  if (!IsOpen()) return NotOpen(ctx, __LINE__);
  platform::FileInfo info;
  if (const uint32_t err = platform::GetFileInfo(file_, info))
    return Fail(ctx, __LINE__, err, name_.c_str());
  if (creation) *creation = info.creationTime;
  if (lastAccess) *lastAccess = info.lastAccessTime;
  if (lastWrite) *lastWrite = info.lastWriteTime;
  return 0;
}

uint32_t DiskFile::SetTimes(CallContext& ctx, const uint64_t* creation, const uint64_t* lastAccess,
                            const uint64_t* lastWrite) {
  ctx.ClearError();
  if (!IsOpen()) return NotOpen(ctx, __LINE__);
  // With all three pointers null no platform call is made, even though the handle is open.
  if (!creation && !lastAccess && !lastWrite) return 0;
  if (const uint32_t err = platform::SetFileTimes(file_, creation, lastAccess, lastWrite))
    return Fail(ctx, __LINE__, err, name_.c_str());
  return 0;
}

uint32_t DiskFile::GetNamePart(CallContext& ctx, std::u16string& namePart) {
  ctx.ClearError();
  // Only backslashes count as separators, which fits the resolved names that name_ holds.
  const size_t sep = name_.find_last_of(u'\\');
  const size_t start = sep == std::u16string::npos ? 0 : sep + 1;
  // An empty name, or one ending in a backslash, has no final component.
  if (start >= name_.size()) return Fail(ctx, __LINE__, code::kWrongState, name_.c_str());
  namePart = name_.substr(start);
  return 0;
}

uint32_t DiskFile::GetNamePart(CallContext& ctx, char16_t* buffer, size_t capacity) {
  std::u16string part;
  BU_TRY(ctx, GetNamePart(ctx, part));
  // The buffer must hold the component plus its terminator: a 5-unit name needs a capacity of at
  // least 6.
  if (!buffer || part.size() + 1 > capacity)
    return Fail(ctx, __LINE__, code::kBufferTooSmall, name_.c_str());
  std::memcpy(buffer, part.c_str(), (part.size() + 1) * sizeof(char16_t));
  return 0;
}

uint32_t DiskFile::Delete(CallContext& ctx) {
  ctx.ClearError();
  if (name_.empty()) return 0;
  // The handle is closed first so the delete is not blocked by this object's own open handle; a
  // close failure is passed on.
  if (IsOpen() && Close(ctx)) return BU_TRACE(ctx);
  uint32_t err = platform::SetFileAttributes(name_, platform::kAttrNormal);
  // A file that is already missing passes this step, and DeleteFile then reports it.
  if (err != 0 && err != win::kFileNotFound) return Fail(ctx, __LINE__, err, name_.c_str());
  err = platform::DeleteFile(name_);
  if (err) return Fail(ctx, __LINE__, err, name_.c_str());
  return 0;
}

uint32_t DiskFile::MoveTo(CallContext& ctx, const char16_t* newPath) {
  ctx.ClearError();
  if (!newPath) return BU_FAIL(ctx, code::kInvalidArgument);
  if (name_.empty()) return Fail(ctx, __LINE__, code::kWrongState, newPath);
  if (IsOpen() && Close(ctx)) return BU_TRACE(ctx);
  std::u16string target;
  // The target is resolved before any folder is created, so a name that cannot be resolved creates
  // nothing.
  BU_TRY(ctx, Resolve(ctx, newPath, target));
  // Folders are created from newPath as given, not from the resolved target.
  BU_TRY(ctx, CreateParentDirectories(ctx, newPath));
  // One rename over whatever stands at the target: a failed move leaves it as it was.
  if (const uint32_t err = platform::ReplaceFile(name_, target))
    return Fail(ctx, __LINE__, err, name_.c_str(), newPath);
  // name_ changes only after the rename succeeds; on failure it still names the source.
  name_ = std::move(target);
  return 0;
}

uint32_t CreateDirectoryPath(CallContext& ctx, const char16_t* path) {
  ctx.ClearError();
  if (!path) return BU_FAIL(ctx, code::kInvalidArgument);
  std::u16string full;
  if (const uint32_t err = platform::FullPathName(std::u16string_view(path, WLen(path)), full))
    return FailNumber(ctx, __LINE__, code::kFolderNotCreated, err, path);
  // Only the folder part is created.
  full.resize(full.find_last_of(u'\\') + 1);

  size_t first;  // where the first folder name begins
  std::u16string out;
  // Drive paths start after "X:\", so the root itself is never created; every folder is made under
  // the "\\?\" prefix.
  if (full.size() > 2 && full[1] == u':') {
    first = 3;
    out = u"\\\\?\\";
  } else {
    // "\\server\share\": a server name, a separator, a share name and a further separator.
    const size_t server = full.find(u'\\', 2);
    const size_t share = server == std::u16string::npos ? server : full.find(u'\\', server + 1);
    // Needs "\\server\share\" in full; otherwise it fails with the bad-pathname error.
    if (full.size() <= 4 || share == std::u16string::npos)
      return FailNumber(ctx, __LINE__, code::kFolderNotCreated, win::kBadPathname, path);
    first = share + 1;
    out = u"\\\\?\\UNC\\";
    // The leading "\\" is dropped because "\\?\UNC\" replaces it, and first is moved back by the
    // same two units.
    full.erase(0, 2);
    first -= 2;
  }
  size_t appended = 0;
  // Each pass appends the text up to the next backslash and creates that folder. For example,
  // "C:\a\b\" creates "\\?\C:\a", then "\\?\C:\a\b"; "\\srv\sh\d\" becomes "srv\sh\d\" with first
  // 7 and creates "\\?\UNC\srv\sh\d".
  for (size_t pos = first; pos < full.size();) {
    const size_t cut = full.find(u'\\', pos);
    if (cut == std::u16string::npos) break;
    out.append(full, appended, cut - appended);
    appended = cut;
    const uint32_t err = platform::CreateDirectory(out, true);
    if (err != 0 && err != win::kAlreadyExists)
      return FailNumber(ctx, __LINE__, code::kFolderNotCreated, err, path);
    out += u'\\';
    appended = cut + 1;
    pos = cut + 1;
  }
  return 0;
}

uint32_t CreateDirectoryTree(CallContext& ctx, const char16_t* folder) {
  ctx.ClearError();
  if (!folder) return BU_FAIL(ctx, code::kInvalidArgument);
  std::u16string copy(folder, WLen(folder));
  // The added backslash makes the last folder part of the folder part that CreateDirectoryPath
  // keeps.
  copy += u'\\';
  BU_TRY(ctx, CreateDirectoryPath(ctx, copy.c_str()));
  return 0;
}

uint32_t CreateParentDirectories(CallContext& ctx, const char16_t* path) {
  ctx.ClearError();
  if (!path) return BU_FAIL(ctx, code::kInvalidArgument);
  const std::u16string p(path, WLen(path));
  size_t i = 0;
  // For "\\srv\share\a\f" i ends on the backslash after the share, so the first folder created is
  // "\\srv\share\a"; a path ending at the server or share name returns 0 here.
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    // Skip the server and the share name; nothing after the share creates nothing.
    i = 2;
    while (i < p.size() && !IsSep(p[i])) ++i;
    if (i >= p.size()) return 0;
    ++i;
    while (i < p.size() && !IsSep(p[i])) ++i;
    if (i >= p.size()) return 0;
  } else if (p.size() >= 2 && p[1] == u':') {
    i = 2;
  }
  size_t componentStart = i;
  for (size_t j = i; j < p.size(); ++j) {
    if (!IsSep(p[j])) continue;
    // Empty components, from doubled separators or the root, create nothing; the final component
    // has no separator after it and is never created.
    if (j > componentStart) {
      const std::u16string folder = p.substr(0, j);
      const uint32_t err = platform::CreateDirectory(folder);
      if (err != 0 && err != win::kAlreadyExists)
        return FailNumber(ctx, __LINE__, code::kFolderNotCreated, err, folder.c_str());
    }
    componentStart = j + 1;
  }
  return 0;
}

bool PathExists(CallContext& ctx, const char16_t* path) {
  ctx.ClearError();
  if (!path) {
    (void)BU_FAIL(ctx, code::kInvalidArgument);
    return false;
  }
  std::u16string copy(path, WLen(path));
  // One trailing backslash is removed so that a folder path names the folder entry itself.
  if (!copy.empty() && copy.back() == u'\\') copy.pop_back();
  std::u16string full;
  uint32_t err = platform::FullPathName(copy, full);
  // A resolved name that still ends in a backslash is a root, which a directory search cannot find
  // as an entry.
  if (err == 0 && !full.empty() && full.back() == u'\\') {
    // A drive root: there is no entry to search for, only the folder itself.
    platform::FileInfo info;
    err = platform::GetFileInfo(full, info);
    if (err == 0) return true;
  } else if (err == 0) {
    platform::DirSearch search;
    err = search.Start(copy);
    platform::FindData found;
    // The search uses the unresolved copy; a Next failure gives false without recording an error.
    if (err == 0) return search.Next(found) == 0;
  }
  // Only not-found errors are silent; every other failure, including resolution errors, is
  // recorded before returning false.
  if (err != win::kFileNotFound && err != win::kPathNotFound) (void)Fail(ctx, __LINE__, err, path);
  return false;
}

uint32_t GetDiskSpace(CallContext& ctx, char16_t drive, uint64_t* freeBytes, uint64_t* totalBytes) {
  ctx.ClearError();
  if (!freeBytes || !totalBytes) return BU_FAIL(ctx, code::kInvalidArgument);
  // Builds the root form "X:\" with its terminator from the drive letter.
  const char16_t root[] = {drive, u':', u'\\', 0};
  const uint32_t err = platform::GetDiskFreeSpace(root, *freeBytes, *totalBytes);
  if (err) {
    const uint32_t rc = FailNumber(ctx, __LINE__, code::kDiskSpaceQuery, err, nullptr);
    // Text 2 is set to the drive letter after FailNumber, which was given no second text.
    ctx.SetTextChar(2, drive);
    return rc;
  }
  return 0;
}

uint32_t GetFreeKBytes(char16_t drive) {
  // A local context takes any failure, and that failure is reported only as 0.
  CallContext ctx;
  uint64_t freeBytes = 0, totalBytes = 0;
  if (GetDiskSpace(ctx, drive, &freeBytes, &totalBytes)) return 0;
  // Shifting by 10 divides by 1024; 5 TiB free gives 5368709120 KB, which is clamped to
  // 0xFFFFFFFF.
  const uint64_t kb = freeBytes >> 10;
  return kb > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(kb);
}

uint32_t ForceDeleteFile(CallContext& ctx, const char16_t* path) {
  ctx.ClearError();
  if (!path) return BU_FAIL(ctx, code::kInvalidArgument);
  const std::u16string_view p(path, WLen(path));
  // Unlike Delete, a missing file already fails at the attribute step.
  if (const uint32_t err = platform::SetFileAttributes(p, platform::kAttrNormal))
    return Fail(ctx, __LINE__, err, path);
  if (const uint32_t err = platform::DeleteFile(p)) return Fail(ctx, __LINE__, err, path);
  return 0;
}

uint32_t GetFileSizeByName(CallContext& ctx, const char16_t* path, uint64_t& size) {
  ctx.ClearError();
  if (!path) return BU_FAIL(ctx, code::kInvalidArgument);
  platform::FileInfo info;
  // Every GetFileInfo failure is reported as not found, and the platform error is dropped.
  if (platform::GetFileInfo(std::u16string_view(path, WLen(path)), info) != 0)
    return Fail(ctx, __LINE__, code::kNotFound, path);
  size = info.size;
  return 0;
}

uint32_t SetAlternateRoot(char16_t driveLetter, const char16_t* folder) {
  if (!folder) return code::kInvalidArgument;
  std::u16string entry(folder, WLen(folder));
  EnsureTrailingBackslash(entry);
  AlternateRoots& roots = Alternates();
  std::lock_guard<std::mutex> guard(roots.lock);
  // The key is upper-cased, so 'd' and 'D' share one entry and a later call replaces the earlier
  // folder.
  roots.table[platform::UpperDriveLetter(driveLetter)] = std::move(entry);
  return 0;
}

bool GetAlternateRoot(char16_t driveLetter, std::u16string& folder) {
  AlternateRoots& roots = Alternates();
  std::lock_guard<std::mutex> guard(roots.lock);
  const auto it = roots.table.find(platform::UpperDriveLetter(driveLetter));
  if (it == roots.table.end()) return false;
  folder = it->second;
  return true;
}

uint32_t BeginFileReplacement(CallContext& ctx, std::u16string_view path, bool overwrite,
                              platform::ReplaceMode mode, platform::Replacement& out,
                              std::u16string& fullPath) {
  ctx.ClearError();
  std::u16string full;
  std::string host;
  uint32_t err = platform::FullPathName(path, full);
  // The resolved name is also converted to the host's narrow form, which the replacement object
  // takes.
  if (err == 0) err = platform::EngineToHost(full, host);
  if (err) return BU_FAIL_TEXTS(ctx, err, path);
  if (!overwrite) {
    // The existence test writes to its own context, so its errors never reach the caller's record.
    CallContext probe;
    if (PathExists(probe, full.c_str())) return BU_FAIL_TEXTS(ctx, code::kFileExists, path);
  }
  if ((err = out.Begin(host, mode)) != 0) return BU_FAIL_TEXTS(ctx, err, path);
  // fullPath is set only after the replacement has begun, so any failure leaves it untouched.
  fullPath = std::move(full);
  return 0;
}

}  // namespace bueng
