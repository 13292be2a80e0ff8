/*
 * Restores each file of a return file through one RestoreRun. Run opens the reader and calls
 * NextFile then RestoreOne for each file until the catalog ends, a read fails or the host stops.
 * It then flushes the roots of new files, may delete the return file, and logs the counts.
 * RestoreOne builds the destination, shortens one that is too long and passes it through the path
 * gate. It then opens a Replacement beside the target, decides about a file already there, pulls
 * the data through RestoreDataSource into WriteRestoredData, checks the digest, stamps times and
 * attributes, and commits. Each file's failure goes to the host in its own CallContext; ctx_ holds
 * the run's answer.
 */
#include "restore/RestoreCommon.h"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "archive/ReturnFileFormat.h"
#include "archive/SecRetIo.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "base/FullSplitPath.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "base/WFormat.h"
#include "platform/AtomicFile.h"
#include "platform/EncryptedRaw.h"
#include "platform/PlatformFs.h"
#include "platform/Sparse.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "restore/RestorePath.h"
#include "settings/BuSettings.h"
#include "settings/EngineOptions.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "RestoreCommon";

// Destinations of this many units or more need the long-path option.
constexpr size_t kMaxPathUnits = 260;
// An entry attribute bit that, with the encrypted bit, marks data in the raw form.
constexpr uint32_t kRawDataBit = 0x40000000u;
// The system error of a raw write that could not decrypt.
constexpr uint32_t kRawDecryptError = 1917;
// The restore's status state.
constexpr uint32_t kRestoreState = 6;

// Message numbers.
constexpr uint16_t kMsgRestoring = 295;
constexpr uint32_t kMsgExists = 296;
constexpr uint32_t kMsgReplacedAll = 297;
constexpr uint32_t kMsgReplaced = 298;
constexpr uint32_t kMsgCannotDecode = 299;
constexpr uint32_t kMsgNoCompare = 300;
constexpr uint32_t kMsgTimes = 301;
constexpr uint32_t kMsgAttributes = 302;
constexpr uint32_t kMsgSummaryOne = 303;
constexpr uint32_t kMsgSummary = 304;
constexpr uint32_t kMsgTooLong = 333;

// The attribute bits a restored file takes from its entry: read-only into the mode, hidden,
// system and archive into the stored bits; with none of them, the normal bit.
uint32_t RestoredAttributes(uint32_t entryBits) {
  // Every other entry bit is dropped: an entry whose only bit is outside these four comes back
  // with kAttrNormal, while read-only plus archive gives just those two.
  uint32_t bits = entryBits & (platform::kAttrReadOnly | platform::kAttrHidden |
                               platform::kAttrSystem | platform::kAttrArchive);
  return bits ? bits : platform::kAttrNormal;
}

// A separator is added only when the folder lacks one: "C:\Out\" and "C:\Out" both give
// "C:\Out\a.txt". An empty folder gives the part alone.
std::u16string JoinBelow(std::u16string_view folder, std::u16string_view part) {
  std::u16string out(folder);
  if (!out.empty() && out.back() != u'\\' && out.back() != u'/') out.push_back(u'\\');
  out.append(part);
  return out;
}

// Any failure of GetFileInfo counts as absent, so the "_copy n" search stops at a name it could
// not check.
bool Exists(const std::u16string& path) {
  platform::FileInfo info;
  return platform::GetFileInfo(path, info) == 0;
}

// One run: the reader, the counters, the host's answers.
class RestoreRun {
 public:
  RestoreRun(CallContext& ctx, std::u16string_view folder, bool keepTree, size_t baseLength,
             Progress& progress)
      : ctx_(ctx),
        progress_(progress),
        folder_(folder),
        keepTree_(keepTree),
        baseLength_(baseLength) {}

  uint32_t Run(std::u16string_view returnFile);
  RestoreRunResult counts() const { return counts_; }

 private:
  enum class Next { kGoOn, kStop };

  Next RestoreOne();
  // Logs `format` with `shown`, reports the file with `fileCtx`; kStop when the host asks to.
  Next Report(const std::u16string& shown, const CallContext& fileCtx);
  Next Fail(std::u16string_view format, const std::u16string& shown, const CallContext& fileCtx);
  Next Stop();
  // Pulls the data into the replacement's file; answers the failure in `fileCtx`.
  uint32_t WriteData(platform::Replacement& out, bool raw, CallContext& fileCtx,
                     RestoreDataSource& source, Md5Digest& digest, uint32_t& rawAttributes);

  CallContext& ctx_;
  Progress& progress_;
  std::u16string folder_;
  platform::FolderCache folders_;  // the folder of the last file written, kept open
  bool keepTree_;
  size_t baseLength_;
  bool longPaths_ = false;
  bool replaceAll_ = false;
  bool stopped_ = false;
  SecRetIo reader_;
  RestoreRunResult counts_;
  // Roots below which new files were put in place without their own flush: flushed once at the
  // end of the run.
  std::set<std::string> unsyncedRoots_;
  std::vector<uint8_t> buffer_;  // one file's data at a time
};

// The kCancelled recorded here in ctx_ is what Run returns, and stopped_ ends its loop.
RestoreRun::Next RestoreRun::Stop() {
  (void)BU_FAIL(ctx_, code::kCancelled);
  stopped_ = true;
  return Next::kStop;
}

RestoreRun::Next RestoreRun::Report(const std::u16string& shown, const CallContext& fileCtx) {
  // A nonzero answer from FailedFile is the host asking to stop the whole run, not just this file.
  if (progress_.FailedFile(shown.c_str(), fileCtx, 0) != 0) return Stop();
  return Next::kGoOn;
}

RestoreRun::Next RestoreRun::Fail(std::u16string_view format, const std::u16string& shown,
                                  const CallContext& fileCtx) {
  LogText(format, shown);
  return Report(shown, fileCtx);
}

uint32_t RestoreRun::WriteData(platform::Replacement& out, bool raw, CallContext& fileCtx,
                               RestoreDataSource& source, Md5Digest& digest,
                               uint32_t& rawAttributes) {
  bool sourceFailed = false;
  // One content block, reused for every file of the run.
  buffer_.resize(kContentBlockBytes);
  const uint32_t answer =
      WriteRestoredData(out, raw, source, buffer_, fileCtx, digest, rawAttributes, sourceFailed);
  // A failed write is already in fileCtx. For a failed source, a cut return file becomes
  // kSpaceBeforeFile, and any other failure takes the reader's context so the host sees its code
  // and texts.
  if (answer && sourceFailed) {
    if (source.stopped()) return BU_FAIL(fileCtx, code::kSpaceBeforeFile);
    fileCtx = source.readError();
  }
  return answer;
}

RestoreRun::Next RestoreRun::RestoreOne() {
  const ReturnFileHeader& header = reader_.header();
  const DirEntry& entry = reader_.entry();
  const std::u16string& stored = header.firstPath;
  CallContext fileCtx;

  // The destination, and the path that messages show.
  std::u16string dest;
  std::u16string relative;
  // Without a destination folder the file goes back to its stored path and relative stays unused.
  if (folder_.empty()) {
    dest = stored;
  } else {
    if (keepTree_) {
      // Example: secondPath "D:\Src\sub\a.txt" with baseLength 7 gives "sub\a.txt". A part
      // starting with a separator has an empty first name and fails the gate. A secondPath no
      // longer than baseLength leaves relative empty and the file fails.
      if (header.secondPath.size() > baseLength_) relative = header.secondPath.substr(baseLength_);
    } else {
      std::vector<char16_t> rel(retfmt::kPathUnits + 8);
      if (MakeRelativeRestorePath(fileCtx, stored.c_str(), nullptr, 0, rel.data(), rel.size()) == 0)
        relative = rel.data();
    }
    if (relative.empty()) {
      // Only a failure without a recorded code gets kInvalidName, so the host always receives a
      // reason.
      if (!fileCtx.Failed()) (void)BU_FAIL_TEXTS(fileCtx, win::kInvalidName, stored.c_str());
      return Fail(u"Could not create destination for %s.", stored, fileCtx);
    }
    dest = JoinBelow(folder_, relative);
  }
  // Messages keep showing this first destination even after dest is shortened below.
  const std::u16string shown = dest;

  // A destination too long for the host: the name alone below the destination folder (below
  // the stored path's drive or share without one), with "_copy n" while that name is taken.
  if (dest.size() >= kMaxPathUnits && !longPaths_) {
    std::u16string folderPart, name;
    SplitPath(dest, folderPart, name);
    std::u16string base = folder_;
    if (base.empty()) {
      std::vector<char16_t> root(retfmt::kPathUnits + 8);
      if (MakeRelativeRestorePath(fileCtx, stored.c_str(), root.data(), root.size(), nullptr, 0) ==
          0)
        base = root.data();
    }
    if (name.empty() || base.empty()) {
      if (!fileCtx.Failed()) (void)BU_FAIL_TEXTS(fileCtx, win::kInvalidName, shown.c_str());
      return Fail(u"Could not create destination for %s.", shown, fileCtx);
    }
    // The split is at the last dot: "a.tar.gz" gives "a.tar" and ".gz"; a name without a dot gets
    // an empty extension.
    const size_t dot = name.find_last_of(u'.');
    const std::u16string stem = dot == name.npos ? name : name.substr(0, dot);
    const std::u16string ext = dot == name.npos ? std::u16string() : name.substr(dot);
    dest = JoinBelow(base, name);
    // The search also stops once a "_copy n" name would reach the limit, leaving dest too long for
    // the check below.
    for (uint32_t n = 1; dest.size() < kMaxPathUnits && Exists(dest); ++n)
      dest = JoinBelow(base, Format(u"%s_copy %u%s", stem, n, ext));
    if (dest.size() < kMaxPathUnits) {
      LogText(u"Long restore pathname %s", shown);
      LogText(u"  changed to %s", dest);
      // The relative part is recomputed from the shortened name so that TargetBelow places the
      // file where the log says.
      relative = dest.substr(JoinBelow(base, u"").size());
    }
  }

  StatusDir(stored.c_str());
  StatusFile(shown.c_str());
  // Reached when even the name alone, or its last "_copy n" probe, does not fit.
  if (dest.size() >= kMaxPathUnits && !longPaths_) {
    (void)BU_FAIL_TEXTS(fileCtx, code::kPathTooLong, shown.c_str());
    LogText(u"Restore pathname too long %s.", shown);
    LogMessage(kMsgTooLong, shown);
    return Report(shown, fileCtx);
  }

  // Through the path gate: where on the host the file goes.
  RestoreTarget target;
  // TargetAt resolves a stored absolute path from its root with kFollowTrusted. TargetBelow
  // resolves the relative part beneath the destination folder with kBeneath.
  const uint32_t gate = folder_.empty() ? TargetAt(fileCtx, dest, target)
                                        : TargetBelow(fileCtx, folder_, relative, target);
  if (gate) return Fail(u"Could not create destination for %s.", shown, fileCtx);

  // The host may stop here, before any folder or temporary file is made.
  if (progress_.File(shown.c_str(), 0, 0) != 0) return Stop();

  // Beside the target: folders created, the temporary file made, what stood there known.
  platform::Replacement out;
  platform::TargetState state;
  bool folderFailed = false;
  // folderFailed tells a failure to create folders from a failure to create the temporary file,
  // which picks the message.
  if (const uint32_t err = out.BeginBelow(target.hostRoot, target.relative, target.resolve, state,
                                          folderFailed, &folders_)) {
    (void)BU_FAIL_TEXTS(fileCtx, err, dest.c_str());
    return Fail(folderFailed ? u"Directory creation failed %s." : u"File creation failed %s.", dest,
                fileCtx);
  }
  // A header flag allows replacing, or the host's earlier "replace all" answer does.
  bool replace = (header.flags & retfmt::kFlagMayReplace) != 0 || replaceAll_;
  // An existing object that is neither a regular file nor a link, such as a folder, is never
  // replaced.
  if (state.exists && !state.regular && !state.link) {
    (void)BU_FAIL_TEXTS(fileCtx, win::kAccessDenied, dest.c_str());
    return Fail(u"File creation failed %s.", dest, fileCtx);
  }
  const uint32_t attrs = entry.disk.attributes;
  const bool raw = RestoresRawForm(attrs);
  if (state.exists && !replace) {
    // A file that already holds this version counts as restored and is left as it is.
    buffer_.resize(kContentBlockBytes);
    // The check needs the header's digest and a non-raw entry; a match writes nothing and still
    // counts as restored.
    if (!raw && (header.flags & retfmt::kFlagHasDigest) &&
        TargetHoldsVersion(out, state, entry.disk.size, header.digest, buffer_)) {
      out.Abandon();
      ++counts_.restored;
      if (progress_.CancelCheck() != 0) return Stop();
      return Next::kGoOn;
    }
    LogMessage(kMsgExists, dest);
    // No question asked, or an answer of 0, keeps the existing file and fails this one. An answer
    // of 2 replaces this file and every later one. Any other nonzero answer replaces just this
    // file.
    uint32_t answer = 0;
    if (header.flags & retfmt::kFlagAskToReplace)
      answer = progress_.OverwriteCheck(dest.c_str(), 0, 0);
    if (answer == 0) {
      (void)BU_FAIL_TEXTS(fileCtx, win::kFileExists, dest.c_str());
      return Fail(u"%s already exists.", dest, fileCtx);
    }
    replace = true;
    if (answer == 2) replaceAll_ = true;
    LogMessage(answer == 2 ? kMsgReplacedAll : kMsgReplaced, dest);
  }
  // As on the host's own file system, a read-only file is not replaced.
  if (state.readOnly) {
    (void)BU_FAIL_TEXTS(fileCtx, win::kAccessDenied, dest.c_str());
    return Fail(u"File creation failed %s.", dest, fileCtx);
  }

  // A file that replaces nothing is flushed with all the others at the end of the run; one that
  // replaces a file is on the device before it takes that file's name.
  if (!state.exists) {
    out.DeferSync();
    unsyncedRoots_.insert(target.hostRoot);
  }
  RestoreDataSource source(ctx_, reader_);
  Md5Digest digest{};
  uint32_t rawAttributes = 0;
  const uint32_t result = WriteData(out, raw, fileCtx, source, digest, rawAttributes);
  // The reader cannot continue past cut data, so the run ends whatever the host answers. ctx_
  // already holds kSpaceBeforeFile from RestoreDataSource::Get, and Run returns that.
  if (source.stopped()) {
    // The return file ends inside this file's data: nothing after it can be read.
    out.Abandon();
    LogText(u"Error during restore %s.", dest);
    (void)progress_.FailedFile(dest.c_str(), fileCtx, 0);
    stopped_ = true;
    return Next::kStop;
  }
  // A raw write that could not decrypt reaches here too, because WriteRestoredData maps it to
  // kWrongBlockLength.
  if (result == code::kWrongKey || result == code::kWrongBlockLength) {
    out.Abandon();
    LogText(u"Can't decrypt or uncompress %s.", dest);
    LogMessage(kMsgCannotDecode, dest);
    return Report(dest, fileCtx);
  }
  if (result) {
    out.Abandon();
    return Fail(u"Error during restore %s.", dest, fileCtx);
  }
  if ((header.flags & retfmt::kFlagHasDigest) && digest != header.digest) {
    out.Abandon();
    (void)BU_FAIL_TEXTS(fileCtx, code::kDigestMismatch, dest.c_str());
    LogText(u"Restored %s doesn't compare.", dest);
    LogMessage(kMsgNoCompare, dest);
    return Report(dest, fileCtx);
  }
  // Stamp failures are only logged; the file is still committed.
  LogStampFailures(SetRestoredTimesAndAttributes(out, entry.disk, raw, rawAttributes), dest);
  // CommitNew is used when nothing stood at the target. If something appeared meanwhile and it
  // answers kFileExists, the file fails as "already exists".
  if (const uint32_t err = replace ? out.Commit() : out.CommitNew()) {
    (void)BU_FAIL_TEXTS(fileCtx, err, dest.c_str());
    return Fail(err == win::kFileExists ? u"%s already exists." : u"Close error on %s.", dest,
                fileCtx);
  }
  ++counts_.restored;
  if (progress_.CancelCheck() != 0) return Stop();
  return Next::kGoOn;
}

uint32_t RestoreRun::Run(std::u16string_view returnFile) {
  // The option lifts the limit of kMaxPathUnits, which skips the shortening and the too-long
  // failure in RestoreOne.
  longPaths_ = options::ReturnFileOption() != 0;
  StatusState(kRestoreState, 0);
  StatusMessage(kMsgRestoring);
  const std::u16string path(returnFile);
  uint32_t code = 0;
  bool opened = false;
  // The folder must be a drive or share root, optionally followed by a plain relative part; a bare
  // root is allowed.
  if (!folder_.empty() && !IsAbsoluteTarget(folder_, true)) {
    code = BU_FAIL_TEXTS(ctx_, win::kInvalidName, folder_.c_str());
    LogText(u"Could not create destination for %s.", folder_);
  } else if (reader_.Open(ctx_, path.c_str(), false, &MainLogSink())) {
    code = BU_TRACE(ctx_);
  } else {
    opened = true;
    LogText(u"Return File Open");
    for (;;) {
      CallContext next;
      // kCatalogEnd is the normal end and leaves code 0. kShortRead means the return file ends
      // inside a header and becomes kNoData. Any other failure copies the reader's context into
      // ctx_.
      if (reader_.NextFile(next)) {
        if (next.GetCode() == code::kCatalogEnd) break;
        if (next.GetCode() == code::kShortRead) {
          code = BU_FAIL(ctx_, code::kNoData);
        } else {
          ctx_ = next;
          code = BU_TRACE(ctx_);
        }
        break;
      }
      // Counted before RestoreOne, so a file that fails still counts as attempted.
      ++counts_.attempted;
      if (RestoreOne() == Next::kStop || stopped_) {
        // Either kCancelled from Stop or kSpaceBeforeFile from a cut file.
        code = ctx_.GetCode();
        break;
      }
    }
  }
  // The close result is ignored: the run's code is already decided.
  if (reader_.IsOpen()) {
    CallContext ignored;
    (void)reader_.Close(ignored);
  }
  // Flushing runs even after a failure, so the files already committed reach the device. A flush
  // failure becomes the run's code only when nothing failed before.
  for (const std::string& root : unsyncedRoots_) {
    if (const uint32_t err = platform::SyncFileSystemOf(root)) {
      LogText(u"Restored files below %hs could not be flushed to the device (%u).", root, err);
      if (code == 0) code = BU_FAIL_TEXTS(ctx_, code::kWriteFailed, err, root);
    }
  }
  if (CurrentSettings().removeTemporaryFiles == 1 && opened) {
    // The return file is deleted only when the run succeeded and every attempted file was
    // restored.
    if (code == 0 && counts_.restored == counts_.attempted) {
      (void)platform::DeleteFile(path);
    } else {
      LogText(u"Return file kept: %s", path);
    }
  }
  const uint32_t n = counts_.attempted;
  // The format joins "file" with " " or "s ", giving "1 file attempted" or "3 files attempted".
  LogText(u"%u file%sattempted, %u successful.", n, n == 1 ? u" " : u"s ", counts_.restored);
  LogMessage(n == 1 ? kMsgSummaryOne : kMsgSummary, n, counts_.restored);
  return code;
}

}  // namespace

bool RestoresRawForm(uint32_t attributes) {
  // Both bits are needed: an encrypted entry without kRawDataBit is restored as ordinary data.
  return (attributes & platform::kAttrEncrypted) && (attributes & kRawDataBit);
}

bool TargetHoldsVersion(const platform::Replacement& out, const platform::TargetState& state,
                        uint64_t size, const Md5Digest& md5, std::span<uint8_t> buffer) {
  // The cheap checks come first, so a missing, non-regular or wrong-sized target is rejected
  // without being read.
  if (!state.exists || !state.regular || state.size != size || buffer.empty()) return false;
  platform::File file;
  if (out.OpenTarget(file) != 0) return false;
  FileSource data(std::move(file));
  Md5State digest;
  const auto capacity = static_cast<uint32_t>(std::min<size_t>(buffer.size(), UINT32_MAX));
  for (;;) {
    uint32_t got = 0;
    if (data.Get(buffer.data(), capacity, got) != 0) return false;
    if (got == 0) break;
    digest.Update(buffer.data(), got);
    // A file that grew since BeginBelow looked at it is rejected as soon as it yields more than
    // `size` bytes.
    if (digest.bytes() > size) return false;
  }
  return digest.bytes() == size && digest.Finish() == md5;
}

// Example: data of 70,000 bytes with a 65,536-byte buffer gives reads of 65,536, then 4,464, then
// 0.
uint32_t WriteRestoredData(platform::Replacement& out, bool raw, ContentSource& source,
                           std::span<uint8_t> buffer, CallContext& fileCtx, Md5Digest& digest,
                           uint32_t& rawAttributes, bool& sourceFailed) {
  sourceFailed = false;
  platform::RawImport import;
  if (raw) import.Attach(out.file());
  // Whole blocks of zeros become holes: a sparse file comes back sparse.
  platform::SparseWriter sparse(out.file());
  Md5State md5;
  const auto capacity = static_cast<uint32_t>(std::min<size_t>(buffer.size(), UINT32_MAX));
  for (;;) {
    uint32_t length = 0;
    if (const uint32_t answer = source.Get(buffer.data(), capacity, length)) {
      sourceFailed = true;
      return answer;
    }
    // The digest is of the bytes as they are written: no second read of the file.
    md5.Update(buffer.data(), length);
    uint32_t err = 0;
    if (raw) {
      // The empty read that marks the end is what calls Finish on the import or sparse writer,
      // exactly once, before the loop ends.
      err = length == 0 ? import.Finish() : import.Write(buffer.data(), length);
    } else {
      err = length == 0 ? sparse.Finish() : sparse.Write(buffer.data(), length);
    }
    if (err) {
      // This error is turned into kWrongBlockLength, which RestoreOne reports as data it cannot
      // decrypt or uncompress.
      if (raw && err == kRawDecryptError) return BU_FAIL(fileCtx, code::kWrongBlockLength);
      return BU_FAIL_TEXTS(fileCtx, err, out.target().c_str());
    }
    if (length == 0) break;
  }
  digest = md5.Finish();
  rawAttributes = import.attributes();
  return 0;
}

uint32_t SetRestoredTimesAndAttributes(platform::Replacement& out, const DiskEntry& e, bool raw,
                                       uint32_t rawAttributes) {
  uint32_t failures = 0;
  // The contents are checked: the file takes its final mode and owner now, before its
  // attributes narrow the mode further. When that fails, Commit tries again and fails the file.
  if (out.GiveFinalMode() != 0) return kStampAttributes;
  if (platform::SetFileTimes(out.file(), &e.creationTime, &e.lastAccessTime, &e.lastWriteTime))
    failures |= kStampTimes;
  uint32_t bits = RestoredAttributes(e.attributes);
  // For a raw restore the normal bit is dropped and the stored bits come from the raw import. If
  // nothing is left, kAttrNormal is set below.
  if (raw) bits = (bits & ~platform::kAttrNormal) | (rawAttributes & platform::kAttrStoredBits);
  if (platform::SetFileAttributes(out.file(), bits ? bits : platform::kAttrNormal))
    failures |= kStampAttributes;
  return failures;
}

void LogStampFailures(uint32_t failures, const std::u16string& shown) {
  if (failures & kStampTimes) {
    LogText(u"Can't restore time/date stamps on %s.", shown);
    LogMessage(kMsgTimes, shown);
  }
  if (failures & kStampAttributes) {
    LogText(u"Can't Restore Attributes on %s.", shown);
    LogMessage(kMsgAttributes, shown);
  }
}

uint32_t RestoreDataSource::Get(uint8_t* buffer, uint32_t capacity, uint32_t& length) {
  length = 0;
  // Reads that return no bytes before the end are skipped, so a length of 0 goes back only at the
  // end of the data, which is the writer's end signal. Later calls also answer 0 bytes.
  while (!ended_) {
    size_t got = 0;
    bool endOfFile = false;
    if (const uint32_t err =
            reader_.ReadData(readCtx_, std::span<uint8_t>(buffer, capacity), got, endOfFile)) {
      // The cut is recorded in the run's context ctx_, not in readCtx_, so Run can return it.
      if (err == code::kShortRead) {
        stopped_ = true;
        return BU_FAIL(ctx_, code::kSpaceBeforeFile);
      }
      return err;
    }
    ended_ = endOfFile;
    if (got > 0) {
      length = static_cast<uint32_t>(got);
      return 0;
    }
  }
  return 0;
}

uint32_t MakeRelativeRestorePath(CallContext& ctx, const char16_t* path, char16_t* root,
                                 size_t rootCapacity, char16_t* relative, size_t relativeCapacity) {
  ctx.ClearError();
  if (!path) return BU_FAIL(ctx, code::kInvalidArgument);
  const std::u16string full = StripLongPathPrefix(path);
  std::u16string rootPart, relativePart;
  // The drive letter is uppercased: "c:\Data\a.txt" gives "Drive_C\Data\a.txt" with root "c:".
  if (full.size() >= 2 && platform::IsDriveLetter(full[0]) && full[1] == u':') {
    rootPart = full.substr(0, 2);
    relativePart = u"Drive_";
    relativePart.push_back(platform::UpperDriveLetter(full[0]));
    relativePart.append(full, 2);
  } else if (full.size() >= 2 && full[0] == u'\\' && full[1] == u'\\') {
    relativePart = full.substr(2);
    const size_t server = relativePart.find(u'\\');
    const size_t share =
        server == relativePart.npos ? relativePart.npos : relativePart.find(u'\\', server + 1);
    // Example: "\\srv\share\x" gives relative "srv\share\x" with the share separator at 9, so the
    // root is full.substr(0, 11), "\\srv\share". Without a separator after the share the whole
    // path is the root.
    rootPart = full.substr(0, share == relativePart.npos ? full.size() : share + 2);
  } else {
    relativePart = full;
  }
  // The capacity must leave room for the terminating zero, so a part of exactly rootCapacity units
  // fails.
  if ((root && rootPart.size() >= rootCapacity) ||
      (relative && relativePart.size() >= relativeCapacity))
    return BU_FAIL_TEXTS(ctx, code::kPathNotFound, path);
  if (root) std::copy(rootPart.c_str(), rootPart.c_str() + rootPart.size() + 1, root);
  if (relative)
    std::copy(relativePart.c_str(), relativePart.c_str() + relativePart.size() + 1, relative);
  return 0;
}

uint32_t RestoreFromReturnFile(CallContext& ctx, std::u16string_view returnFile,
                               std::u16string_view destinationFolder, bool keepTree,
                               size_t baseLength, Progress& progress, RestoreRunResult* result) {
  ctx.ClearError();
  RestoreRun run(ctx, destinationFolder, keepTree, baseLength, progress);
  const uint32_t code = run.Run(returnFile);
  // The counts are handed back even when the run fails.
  if (result) *result = run.counts();
  return code;
}

}  // namespace bueng
