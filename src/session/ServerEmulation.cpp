/*
 * Answers backup-server requests and transfers from files in a local folder. Each machine has a
 * folder named by its nine-digit id, holding a profile with QuotaMax and QuotaUsed and set folders
 * "V" plus a name; a set folder holds the set job file, a job file per backup named by its hex
 * descriptor with a "Chunk<n>" section per chunk, the backup's archive data, catalogs and
 * differences. UploadSection stores chunk bytes and records Offset and Length, CommitChunk records
 * quota and recounts QuotaUsed, ValidatePoll digests recorded ranges, and downloads go through a
 * partial file renamed into place.
 */
#include "session/ServerEmulation.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "base/StrUtil.h"
#include "base/WFormat.h"
#include "catalog/DbIo.h"
#include "catalog/DifIo.h"
#include "catalog/SetFolder.h"
#include "comm/AccountRecords.h"
#include "comm/CheckInRecords.h"
#include "comm/JobRecords.h"
#include "comm/TransferRecords.h"
#include "platform/AtomicFile.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "settings/IniText.h"
#include "settings/PrivateProfile.h"

namespace bueng {

static constexpr const char kModule[] = "ServerEmulation";

namespace {

constexpr char16_t kProfileName[] = u"BRServerEmu.LBU";
constexpr char16_t kProfileSection[] = u"Last";
constexpr char16_t kQuotaMax[] = u"QuotaMax";
constexpr char16_t kQuotaUsed[] = u"QuotaUsed";
constexpr uint64_t kDefaultQuotaMax = 107374182400;  // 100 GiB
// The protected data limit (KB) answered when the profile gives no quota.
constexpr uint32_t kFallbackLimitKb = 60000000;

// Each set folder's own job file: the machine id and the last committed backup's descriptor, chunk
// and total.
constexpr char16_t kSetJobName[] = u"Varnex.LSJ";
constexpr char16_t kJobExtension[] = u".LSJ";
constexpr char16_t kJobSection[] = u"Job";
constexpr char16_t kMachineIdKey[] = u"MachineID";
constexpr char16_t kLastJobKey[] = u"LastSuccessfulJob";
constexpr char16_t kChunkKey[] = u"Chunk";
constexpr char16_t kTotalChunkKey[] = u"TotalChunk";
constexpr char16_t kBuildRevKey[] = u"BuildRev";
constexpr char16_t kBuildRev[] = u"1234";
constexpr char16_t kUploadedChunkKey[] = u"UploadedChunk";
// Per chunk of a backup, in the section "Chunk<n>" of its job file.
constexpr char16_t kChunkSectionPrefix[] = u"Chunk";
constexpr char16_t kOffsetKey[] = u"Offset";
constexpr char16_t kLengthKey[] = u"Length";
constexpr char16_t kQuotaKey[] = u"Quota";

constexpr size_t kPieceBytes = 8192;
constexpr size_t kSetNameUnits = 47;  // the set name field of the check-in reply
constexpr uint16_t kValidateVersion = 0x0100;

// The directory and reparse-point bits of file attributes.
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrReparsePoint = 0x400;

// A name that may be joined below a folder of the emulation: a plain name without a colon or a
// control character.
bool IsStoreName(std::u16string_view name) {
  // "data.bin" passes; "a:b", a name with a tab or DEL, and anything IsPlainEntryName refuses do
  // not, so a joined name stays one plain name inside its folder.
  if (!IsPlainEntryName(name)) return false;
  return std::none_of(name.begin(), name.end(),
                      [](char16_t c) { return c == u':' || c < 0x20 || c == 0x7F; });
}

// The UTF-8 name of a request as a store name; false when it is none.
bool StoreNameOf(std::string_view utf8, std::u16string& name) {
  // Invalid UTF-8 fails the strict conversion and is refused like a bad name.
  return Utf8ToUtf16Strict(utf8, name) && IsStoreName(name);
}

std::u16string Hex16(uint64_t value) {
  // Sixteen uppercase digits, zero-padded: 0x1A gives "000000000000001A".
  return Format(u"%016I64X", value);
}

std::u16string Decimal(uint64_t value) {
  return Format(u"%I64u", value);
}

// The archive data of one backup: "0.1.XXXX_XXXX_XXXX_XXXX.0", most significant group first.
std::u16string ArchiveDataName(uint64_t setDescriptor) {
  // Example: 0x0123456789ABCDEF gives "0.1.0123_4567_89AB_CDEF.0".
  return Format(u"0.1.%04X_%04X_%04X_%04X.0", static_cast<uint32_t>(setDescriptor >> 48 & 0xFFFF),
                static_cast<uint32_t>(setDescriptor >> 32 & 0xFFFF),
                static_cast<uint32_t>(setDescriptor >> 16 & 0xFFFF),
                static_cast<uint32_t>(setDescriptor & 0xFFFF));
}

std::u16string JobFileName(uint64_t setDescriptor) {
  // Twenty units, e.g. "0123456789ABCDEF.LSJ", the shape SumSetQuota looks for.
  return Hex16(setDescriptor) + kJobExtension;
}

std::u16string ChunkSection(uint32_t chunk) {
  return kChunkSectionPrefix + Decimal(chunk);
}

// The chunk number of a section "Chunk<n>"; none for any other section.
std::optional<uint32_t> ChunkOfSection(std::u16string_view section) {
  // Case-sensitive prefix, then only decimal digits: "Chunk7" and "Chunk07" give 7; "Chunk",
  // "Chunk0", "Chunk7x" and "Chunk-1" give none.
  const std::u16string_view prefix(kChunkSectionPrefix);
  if (section.size() <= prefix.size() || section.substr(0, prefix.size()) != prefix)
    return std::nullopt;
  uint32_t value = 0;
  const std::string digits = Utf16ToUtf8(section.substr(prefix.size()));
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  return value;
}

// A decimal value of a profile; none when missing or not a number.
std::optional<uint64_t> ReadDecimal(const IniText& ini, std::u16string_view section,
                                    std::u16string_view key) {
  const std::optional<std::u16string> text = ini.Get(section, key);
  // More than 20 units is refused before parsing, since UINT64_MAX has 20 digits; a sign, a space
  // or an overflowing value makes from_chars fail and gives none too.
  if (!text || text->empty() || text->size() > 20) return std::nullopt;
  const std::string digits = Utf16ToUtf8(*text);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A set descriptor of a job file: one to sixteen hexadecimal digits.
std::optional<uint64_t> ReadDescriptor(const IniText& ini) {
  const std::optional<std::u16string> text = ini.Get(kJobSection, kLastJobKey);
  // Up to sixteen hex digits always fit 64 bits; an empty or longer value, or any non-hex unit,
  // gives none.
  if (!text || text->empty() || text->size() > 16 ||
      !std::all_of(text->begin(), text->end(), [](char16_t c) { return IsHexDigit(c); }))
    return std::nullopt;
  return ParseHex64(*text);
}

[[nodiscard]] uint32_t HostOf(CallContext& ctx, std::u16string_view path, std::string& host) {
  if (const uint32_t err = platform::EngineToHost(path, host)) return BU_FAIL_TEXTS(ctx, err, path);
  return 0;
}

// A profile of the emulation: a missing one reads as empty, one that cannot be read fails.
[[nodiscard]] uint32_t LoadIni(CallContext& ctx, std::u16string_view path, IniText& ini) {
  std::string host;
  BU_TRY(ctx, HostOf(ctx, path, host));
  if (const uint32_t err = LoadProfileHost(host, ini)) return BU_FAIL_TEXTS(ctx, err, path);
  return 0;
}

// Rewrites a profile in one step (the old one stays whole until the new one takes its name).
[[nodiscard]] uint32_t StoreIni(CallContext& ctx, std::u16string_view path, const IniText& ini) {
  std::string host;
  BU_TRY(ctx, HostOf(ctx, path, host));
  if (const uint32_t err = StoreProfileHost(host, ini, true)) return BU_FAIL_TEXTS(ctx, err, path);
  return 0;
}

// Holds the lock of a profile's folder for one read-change-replace cycle.
[[nodiscard]] uint32_t LockFolderOf(CallContext& ctx, std::u16string_view path,
                                    platform::FolderLock& lock) {
  std::string host;
  BU_TRY(ctx, HostOf(ctx, path, host));
  if (const uint32_t err = lock.Acquire(host)) return BU_FAIL_TEXTS(ctx, err, path);
  return 0;
}

// Applies `change` to the profile at `path` under its folder's lock, in one rewrite.
template <typename Change>
[[nodiscard]] uint32_t UpdateIni(CallContext& ctx, std::u16string_view path, Change change) {
  // The folder lock is taken before the load and held through the store, so two updates that take
  // the same lock cannot both read the old text and lose one change.
  platform::FolderLock lock;
  BU_TRY(ctx, LockFolderOf(ctx, path, lock));
  IniText ini;
  BU_TRY(ctx, LoadIni(ctx, path, ini));
  change(ini);
  BU_TRY(ctx, StoreIni(ctx, path, ini));
  return 0;
}

[[nodiscard]] uint32_t PutReply(CallContext& ctx, const CommRequest& request,
                                const std::vector<uint8_t>& bytes) {
  // The reply must fill the host's buffer exactly: a length other than the encoded size fails with
  // kFrameBadLength, and a null buffer passes only for an empty reply of length 0.
  if (request.replyLength != bytes.size() || (!bytes.empty() && !request.replyBuffer))
    return BU_FAIL(ctx, code::kFrameBadLength);
  if (!bytes.empty()) std::memcpy(request.replyBuffer, bytes.data(), bytes.size());
  return 0;
}

std::span<const uint8_t> PayloadOf(const CommRequest& request) {
  // A null pointer reads as an empty payload whatever requestLength says.
  if (!request.requestData) return {};
  return {request.requestData, request.requestLength};
}

// Sets the progress for a transfer of `n` bytes from `base` on and reports its event.
void StartTransfer(TransferProgress& progress, CommEvent event, uint64_t base, uint64_t n) {
  progress.SetBaseOffset(base);
  progress.SetBytesDone(0);
  progress.SetBytesTotal(n);
  progress.SetEvent(event);
}

// Copies `n` bytes from the position of `in` to the position of `out` in pieces, reporting each
// piece through `progress` when given (a host that asks to stop ends the copy). An input that
// ends early: 0x200007EF.
[[nodiscard]] uint32_t CopyPieces(CallContext& ctx, platform::File& in, std::u16string_view inName,
                                  uint64_t n, platform::File& out, std::u16string_view outName,
                                  TransferProgress* progress) {
  // Pieces of 8192 bytes: n = 20000 takes reads of 8192, 8192 and 3616 when each read is full; a
  // short read only shortens that piece. A read of 0 before n bytes is the early end, and a
  // nonzero ReportTransfer answer after a piece ends the copy with that error.
  std::vector<uint8_t> piece(kPieceBytes);
  for (uint64_t done = 0; done < n;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), n - done));
    size_t got = 0, written = 0;
    if (const uint32_t err = in.Read(piece.data(), want, got))
      return BU_FAIL_TEXTS(ctx, err, inName);
    if (got == 0) return BU_FAIL_TEXTS(ctx, code::kFrameShortFile, inName);
    if (const uint32_t err = out.Write(piece.data(), got, written))
      return BU_FAIL_TEXTS(ctx, err, outName);
    done += got;
    if (progress) {
      progress->AddBytesDone(got);
      BU_TRY(ctx, progress->ReportTransfer(ctx));
    }
  }
  return 0;
}

// Copies the whole file `from`, when there is one, behind the position of `out`.
[[nodiscard]] uint32_t CopyWholeFile(CallContext& ctx, std::u16string_view from,
                                     platform::File& out, std::u16string_view outName) {
  // A missing source counts as empty and copies nothing; Serve relies on this to start a partial
  // file when its target does not exist yet.
  platform::File in;
  uint64_t size = 0;
  uint32_t err =
      in.Open(from, platform::kGenericRead, platform::kShareRead, platform::kOpenExisting);
  if (err == win::kFileNotFound || err == win::kPathNotFound) return 0;
  if (err == 0) err = in.GetSize(size);
  if (err) return BU_FAIL_TEXTS(ctx, err, from);
  BU_TRY(ctx, CopyPieces(ctx, in, from, size, out, outName, nullptr));
  return 0;
}

// Opens a file to read from `offset` on and sizes what can be had of `count` bytes there (all
// bits set: to the end). An offset beyond the file: 0x200007EF.
[[nodiscard]] uint32_t OpenRange(CallContext& ctx, std::u16string_view path, uint64_t offset,
                                 uint64_t count, platform::File& in, uint64_t& n) {
  // Example: a 1000-byte file, offset 400 and count with all bits set give n = 600; offset 1000
  // gives n = 0 and is accepted; offset 1001 fails. The file is left positioned at offset.
  uint64_t size = 0;
  uint32_t err =
      in.Open(path, platform::kGenericRead, platform::kShareRead, platform::kOpenExisting);
  if (err == 0) err = in.GetSize(size);
  if (err) return BU_FAIL_TEXTS(ctx, err, path);
  if (offset > size) return BU_FAIL_TEXTS(ctx, code::kFrameShortFile, path, offset);
  n = std::min(count, size - offset);
  if ((err = in.Seek(static_cast<int64_t>(offset), platform::SeekFrom::kBegin)) != 0)
    return BU_FAIL_TEXTS(ctx, err, path);
  return 0;
}

// The MD5 of `length` bytes of a file from `offset`.
[[nodiscard]] uint32_t DigestRange(CallContext& ctx, std::u16string_view path, uint64_t offset,
                                   uint64_t length, Md5Digest& digest) {
  platform::File in;
  uint64_t n = 0;
  BU_TRY(ctx, OpenRange(ctx, path, offset, length, in, n));
  // The whole length must exist: a file ending early fails at offset + n instead of digesting
  // fewer bytes.
  if (n < length) return BU_FAIL_TEXTS(ctx, code::kFrameShortFile, path, offset + n);
  Md5State md5;
  std::vector<uint8_t> piece(kPieceBytes * 4);
  for (uint64_t done = 0; done < n;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), n - done));
    size_t got = 0;
    if (const uint32_t err = in.Read(piece.data(), want, got)) return BU_FAIL_TEXTS(ctx, err, path);
    if (got == 0) return BU_FAIL_TEXTS(ctx, code::kFrameShortFile, path, offset + done);
    md5.Update(piece.data(), got);
    done += got;
  }
  digest = md5.Finish();
  return 0;
}

// Where an upload puts its bytes in the stored file.
enum class Placement {
  kFresh,  // a new file that takes the name only when whole
  kEnd,    // behind what the file holds
  kAt,     // at a position, cutting off what lies behind it
};

// Stores `count` bytes of the local file from `offset` into `target`; `start` and `length` tell
// where they went. A position beyond the stored file's end: 0x200007EF.
[[nodiscard]] uint32_t Store(CallContext& ctx, std::u16string_view localPath, uint64_t offset,
                             uint64_t count, std::u16string_view target, Placement placement,
                             uint64_t at, TransferProgress& progress, uint64_t& start,
                             uint64_t& length) {
  platform::File in;
  uint64_t n = 0;
  BU_TRY(ctx, OpenRange(ctx, localPath, offset, count, in, n));
  const std::u16string targetPath(target);
  BU_TRY(ctx, CreateDirectoryPath(ctx, targetPath.c_str()));
  StartTransfer(progress, CommEvent::kSendingFile, offset, n);

  // The replacement takes the target's name only on Commit, so a failed upload leaves the old
  // file; start is reported as 0.
  if (placement == Placement::kFresh) {
    platform::Replacement out;
    std::u16string full;
    BU_TRY(ctx,
           BeginFileReplacement(ctx, target, true, platform::ReplaceMode::kOwnerOnly, out, full));
    BU_TRY(ctx, CopyPieces(ctx, in, localPath, n, out.file(), target, &progress));
    if (const uint32_t err = out.Commit()) return BU_FAIL_TEXTS(ctx, err, target);
    start = 0;
    length = n;
    return 0;
  }

  // kEnd and kAt write the target itself, created when missing. kAt may not lie past the end, and
  // an earlier position cuts the file there: a 5000-byte file written at 3000 with n = 1500 ends
  // at 4500 bytes. `at` is read only for kAt.
  platform::File out;
  uint64_t end = 0;
  uint32_t err = out.Open(target, platform::kGenericWrite, platform::kShareNone,
                          platform::kOpenAlways, platform::kFlagOwnerOnly);
  if (err == 0) err = out.GetSize(end);
  if (err) return BU_FAIL_TEXTS(ctx, err, target);
  start = placement == Placement::kEnd ? end : at;
  if (start > end) return BU_FAIL_TEXTS(ctx, code::kFrameShortFile, target, start);
  if (start < end && (err = out.SetSize(start)) != 0) return BU_FAIL_TEXTS(ctx, err, target);
  if ((err = out.Seek(static_cast<int64_t>(start), platform::SeekFrom::kBegin)) != 0)
    return BU_FAIL_TEXTS(ctx, err, target);
  BU_TRY(ctx, CopyPieces(ctx, in, localPath, n, out, target, &progress));
  if ((err = out.Flush()) != 0 || (err = out.Close()) != 0) return BU_FAIL_TEXTS(ctx, err, target);
  length = n;
  return 0;
}

// A unique name beside `name` in its folder, of the form the stale-temporary cleaning knows.
std::u16string TemporaryNameBeside(std::u16string_view name) {
  static std::atomic<uint64_t> counter{0};
  // Clock time plus a process-wide counter, so two calls in one tick still differ, kept to 48 bits
  // for 12 hex digits: name "X" and value 0x1F give ".X.00000000001f.tmp~".
  const uint64_t unique = (platform::FileTimeNow() + ++counter) & 0xFFFFFFFFFFFFull;
  return u"." + std::u16string(name) + u"." + Format(u"%012I64x", unique) + u".tmp~";
}

bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  // Only a to z are folded; every other unit must match exactly: "ab" equals "AB".
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Whether the file is a sound catalog (seal and header) whose own name is `name`.
bool IsCatalogNamed(std::u16string_view path, std::u16string_view name) {
  // A scratch context, so a file that does not open as a catalog just gives false and sets no
  // error for the caller.
  CallContext probe;
  DbIo db;
  if (db.Open(probe, path, DbOpenOptions{}) != 0) return false;
  std::u16string own;
  const bool named = db.OwnName(probe, own) == 0 && EqualIgnoringAsciiCase(own, name);
  (void)db.Close(probe);
  return named;
}

void RemoveQuietly(std::u16string_view path) {
  (void)platform::DeleteFile(path);
}

// The names of the set folders below the machine folder ("V" and a store name), in the engine's
// name order.
[[nodiscard]] uint32_t ListSetFolders(CallContext& ctx, std::u16string_view machineFolder,
                                      std::vector<std::u16string>& names) {
  names.clear();
  // A missing machine folder gives an empty list, and the loop ends at the first nonzero answer of
  // Next. The bare folder "V" is skipped for its length, so a "*" selection in SetFolder never
  // picks it; reparse points are skipped too.
  platform::DirSearch search;
  const std::u16string pattern = std::u16string(machineFolder) + u"V*";
  uint32_t err = search.Start(pattern);
  if (err == win::kPathNotFound) return 0;
  if (err) return BU_FAIL_TEXTS(ctx, err, pattern);
  platform::FindData found;
  while ((err = search.Next(found)) == 0) {
    if ((found.attributes & kAttrDirectory) == 0 || (found.attributes & kAttrReparsePoint) != 0 ||
        found.name.size() < 2 || found.name[0] != u'V')
      continue;
    const std::u16string name = found.name.substr(1);
    if (IsStoreName(name)) names.push_back(name);
  }
  return 0;
}

// The quota of every committed chunk in the backup job files of one set folder.
[[nodiscard]] uint32_t SumSetQuota(CallContext& ctx, const std::u16string& setFolder,
                                   uint64_t& sum) {
  // Only 20-unit names whose first 16 units are hex digits count, and a missing set folder fails
  // here. A Chunk section without Quota adds 0, and the sum stops at UINT64_MAX: UINT64_MAX - 5
  // plus 10 stays UINT64_MAX. Quotas add to the caller's sum, so one sum runs over all sets.
  platform::DirSearch search;
  const std::u16string pattern = setFolder + u"*" + kJobExtension;
  uint32_t err = search.Start(pattern);
  if (err) return BU_FAIL_TEXTS(ctx, err, pattern);
  platform::FindData found;
  while ((err = search.Next(found)) == 0) {
    const std::u16string_view name = found.name;
    if ((found.attributes & kAttrDirectory) != 0 || name.size() != 16 + 4 ||
        !std::all_of(name.begin(), name.begin() + 16, [](char16_t c) { return IsHexDigit(c); }))
      continue;
    IniText job;
    BU_TRY(ctx, LoadIni(ctx, setFolder + found.name, job));
    for (const std::u16string& section : job.SectionNames()) {
      if (!ChunkOfSection(section)) continue;
      const uint64_t quota = ReadDecimal(job, section, kQuotaKey).value_or(0);
      sum = quota > UINT64_MAX - sum ? UINT64_MAX : sum + quota;
    }
  }
  return 0;
}

}  // namespace

ServerEmulation::ServerEmulation(std::u16string folder) : folder_(std::move(folder)) {
  // The trailing backslash lets every path here be built by plain concatenation.
  EnsureTrailingBackslash(folder_);
}

std::u16string ServerEmulation::MachineFolder() const {
  // Machine id 42 gives "000000042\" below the emulation folder.
  return folder_ + Format(u"%09u", machineId_) + u"\\";
}

std::u16string ServerEmulation::ProfilePath() const {
  return MachineFolder() + kProfileName;
}

void ServerEmulation::SetClientName(std::u16string name) {
  clientName_ = std::move(name);
}

uint32_t ServerEmulation::Init(CallContext& ctx, RedirectorReply& reply, uint32_t machineId) {
  ctx.ClearError();
  reply = RedirectorReply{};
  reply.status = 0;
  reply.setDescriptor = platform::FileTimeNow();
  // Set before ProfilePath, which depends on it; every later call works in this machine's folder.
  machineId_ = machineId;
  const std::u16string profile = ProfilePath();
  BU_TRY(ctx, CreateDirectoryPath(ctx, profile.c_str()));
  platform::FolderLock lock;
  BU_TRY(ctx, LockFolderOf(ctx, profile, lock));
  IniText ini;
  BU_TRY(ctx, LoadIni(ctx, profile, ini));
  // QuotaMax is written only when missing or not a number, so a value set in the profile is kept;
  // the check and write happen under the folder lock.
  if (!ReadDecimal(ini, kProfileSection, kQuotaMax)) {
    ini.Set(kProfileSection, kQuotaMax, Decimal(kDefaultQuotaMax));
    BU_TRY(ctx, StoreIni(ctx, profile, ini));
  }
  return 0;
}

uint32_t ServerEmulation::SetFolder(CallContext& ctx, uint32_t refusal, std::u16string& folder,
                                    std::u16string* setName, bool* found) {
  folder.clear();
  std::u16string name;
  // With sets listed as "a" and "b": "*" picks a, "*1" b, "*7" or an out-of-range number b
  // (clamped to the last), "*x" fails with `refusal`. With no sets, a caller passing `found` gets
  // false, an empty folder and 0; others get kNotFound.
  if (!clientName_.empty() && clientName_[0] == u'*') {
    // "*n": the n-th existing set ("*" alone: the first).
    const std::string digits = Utf16ToUtf8(std::u16string_view(clientName_).substr(1));
    uint64_t index = 0;
    if (!digits.empty()) {
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (ec == std::errc::result_out_of_range)
        index = UINT64_MAX;
      else if (ec != std::errc() || end != digits.data() + digits.size())
        return BU_FAIL_TEXTS(ctx, refusal, clientName_);
    }
    std::vector<std::u16string> sets;
    BU_TRY(ctx, ListSetFolders(ctx, MachineFolder(), sets));
    if (sets.empty()) {
      if (found) {
        *found = false;
        return 0;
      }
      return BU_FAIL_TEXTS(ctx, code::kNotFound, clientName_);
    }
    name = sets[static_cast<size_t>(std::min<uint64_t>(index, sets.size() - 1))];
  } else {
    // An empty client name is the set folder "V" itself.
    if (!clientName_.empty() && !IsStoreName(clientName_))
      return BU_FAIL_TEXTS(ctx, refusal, clientName_);
    name = clientName_;
  }
  // Machine 42 and name "docs" give the emulation folder plus "000000042\Vdocs\".
  folder = MachineFolder() + u"V" + name + u"\\";
  if (setName) *setName = name;
  if (found) *found = true;
  return 0;
}

uint32_t ServerEmulation::ReadQuota(CallContext& ctx, uint64_t& quotaMax, uint64_t& quotaUsed) {
  IniText ini;
  BU_TRY(ctx, LoadIni(ctx, ProfilePath(), ini));
  // Missing or non-numeric values read as 0.
  quotaMax = ReadDecimal(ini, kProfileSection, kQuotaMax).value_or(0);
  quotaUsed = ReadDecimal(ini, kProfileSection, kQuotaUsed).value_or(0);
  return 0;
}

uint32_t ServerEmulation::HandleRequest(CallContext& ctx, const CommRequest& request) {
  ctx.ClearError();
  switch (request.type) {
    case wire::kCheckIn:
      return CheckIn(ctx, request);
    case wire::kUndiffStart:
      return Undiff(ctx, request);
    case wire::kValidateStart: {
      ValidateRequest validate;
      // Only decoded to check its payload; the digest is computed on the poll.
      BU_TRY(ctx, DecodeValidateRequest(ctx, PayloadOf(request), validate));
      return PutReply(ctx, request, {});
    }
    case wire::kValidatePoll:
      return ValidatePoll(ctx, request);
    case wire::kChunkCommitted:
      return CommitChunk(ctx, request);
    case wire::kAccountUsage: {
      UsageRequest usage;
      BU_TRY(ctx, DecodeUsageRequest(ctx, PayloadOf(request), usage));
      UsageReply reply;
      BU_TRY(ctx, ReadQuota(ctx, reply.first, reply.second));
      std::vector<uint8_t> bytes;
      BU_TRY(ctx, EncodeUsageReply(ctx, reply, bytes));
      return PutReply(ctx, request, bytes);
    }
    case wire::kAccountQuota: {
      // Both values are bytes in the profile; shifting by 20 turns 107374182400 into 102400,
      // capped at UINT32_MAX.
      uint64_t quotaMax = 0, quotaUsed = 0;
      BU_TRY(ctx, ReadQuota(ctx, quotaMax, quotaUsed));
      QuotaReply reply;
      // In MiB, as the reference server answers.
      reply.first = static_cast<uint32_t>(std::min<uint64_t>(quotaMax >> 20, UINT32_MAX));
      reply.second = static_cast<uint32_t>(std::min<uint64_t>(quotaUsed >> 20, UINT32_MAX));
      std::vector<uint8_t> bytes;
      BU_TRY(ctx, EncodeQuotaReply(ctx, reply, bytes));
      return PutReply(ctx, request, bytes);
    }
    case wire::kRestoreStart:
    case wire::kNextRestorePackage:
      return ctx.SetErrorTextAnsi(
          kModule, __LINE__, code::kServerRefused,
          "The server emulation keeps no restore jobs: restores need a backup server.");
    default:
      // Accepted without effect; a reply reads as zeros.
      if (request.replyLength && request.replyBuffer)
        std::memset(request.replyBuffer, 0, request.replyLength);
      return 0;
  }
}

uint32_t ServerEmulation::CheckIn(CallContext& ctx, const CommRequest& request) {
  CheckInRequest checkIn;
  BU_TRY(ctx, DecodeCheckInRequest(ctx, PayloadOf(request), checkIn));
  CheckInReply reply;
  // The older reply shape is chosen when the host's buffer has the length of the check-in's
  // alternative reply.
  reply.olderFormat = request.replyLength == wire::ShapeOf(wire::kCheckIn)->replyAlternative;

  std::u16string setFolder, setName;
  bool found = false;
  BU_TRY(ctx, SetFolder(ctx, code::kInvalidArgument, setFolder, &setName, &found));

  IniText profile;
  BU_TRY(ctx, LoadIni(ctx, ProfilePath(), profile));
  const std::optional<uint64_t> quotaMax = ReadDecimal(profile, kProfileSection, kQuotaMax);
  // QuotaMax in KB: 107374182400 / 1024 = 104857600; a profile without a readable QuotaMax gets
  // kFallbackLimitKb.
  reply.protectedLimitKb =
      quotaMax ? static_cast<uint32_t>(std::min<uint64_t>(*quotaMax / 1024, UINT32_MAX))
               : kFallbackLimitKb;

  // When a "*" selection finds no sets the reply carries no set data; otherwise the folders
  // leading to the set job file are created first, so a named set's folder exists from its first
  // check-in.
  if (found) {
    const std::u16string setJob = setFolder + kSetJobName;
    BU_TRY(ctx, CreateDirectoryPath(ctx, setJob.c_str()));
    IniText job;
    BU_TRY(ctx, LoadIni(ctx, setJob, job));
    // Without a readable LastSuccessfulJob the reply keeps its defaults for the last backup.
    if (const std::optional<uint64_t> last = ReadDescriptor(job)) {
      reply.lastSetDescriptor = *last;
      reply.chunkCount = static_cast<uint32_t>(
          std::min<uint64_t>(ReadDecimal(job, kJobSection, kChunkKey).value_or(0), UINT32_MAX));
      reply.rolledSetDescriptor = 0;
      reply.setNumber = 0;
    }
    if (!reply.olderFormat && !setName.empty()) {
      reply.setNameFollows = true;
      // Names longer than 47 units are cut to fit the reply's field.
      reply.setName = setName.substr(0, kSetNameUnits);
    }
  }
  if (reply.olderFormat) reply.chunkCount = 0;  // the older reply has no room for it

  std::vector<uint8_t> bytes;
  BU_TRY(ctx, EncodeCheckInReply(ctx, reply, bytes));
  return PutReply(ctx, request, bytes);
}

uint32_t ServerEmulation::Undiff(CallContext& ctx, const CommRequest& request) {
  UndiffRequest undiff;
  BU_TRY(ctx, DecodeUndiffRequest(ctx, PayloadOf(request), undiff));
  std::u16string difName;
  // The difference file name must be a store name, so its path stays inside the set folder.
  if (!StoreNameOf(undiff.diffName, difName))
    return BU_FAIL_TEXTS(ctx, code::kBadJobRecord, undiff.diffName);
  std::u16string setFolder;
  BU_TRY(ctx, SetFolder(ctx, code::kInvalidArgument, setFolder));
  const std::u16string difPath = setFolder + difName;

  // The names the difference carries become paths in the set folder: catalog names only.
  std::u16string oldName, newName;
  {
    DifIo dif;
    BU_TRY(ctx, dif.Open(ctx, difPath));
    oldName = dif.OldName();
    newName = dif.NewName();
    dif.Close();
  }
  // Both names inside the difference must be catalog file names before they are joined to the set
  // folder.
  if (!IsCatalogFileName(oldName) || !IsCatalogFileName(newName))
    return BU_FAIL_TEXTS(ctx, code::kBadJobRecord, difName, newName);

  // The new catalog is built beside its name and takes it only when its seal and header show the
  // catalog the difference describes: a retried undiff never builds on an earlier attempt's
  // output, and garbage is never given a seal.
  const std::u16string target = setFolder + newName;
  const std::u16string temporary = setFolder + TemporaryNameBeside(newName);
  if (ApplyDiff(ctx, difPath, setFolder + oldName, temporary) != 0) {
    RemoveQuietly(temporary);
    return BU_TRACE(ctx);
  }
  if (!IsCatalogNamed(temporary, newName)) {
    RemoveQuietly(temporary);
    return BU_FAIL_TEXTS(ctx, code::kDigestMismatch, target, difName);
  }
  // Renamed durably onto the target; on any failure the temporary is removed.
  std::string hostTemporary, hostTarget;
  uint32_t err = platform::EngineToHost(temporary, hostTemporary);
  if (err == 0) err = platform::EngineToHost(target, hostTarget);
  if (err == 0) err = platform::RenameDurably(hostTemporary, hostTarget);
  if (err) {
    RemoveQuietly(temporary);
    return BU_FAIL_TEXTS(ctx, err, target);
  }
  return PutReply(ctx, request, {});
}

uint32_t ServerEmulation::ValidatePoll(CallContext& ctx, const CommRequest& request) {
  ValidateRequest validate;
  BU_TRY(ctx, DecodeValidateRequest(ctx, PayloadOf(request), validate));
  std::u16string setFolder;
  BU_TRY(ctx, SetFolder(ctx, code::kInvalidArgument, setFolder));

  ValidatePollReply reply;
  reply.version = kValidateVersion;
  // Example: chunks 1 and 3 carry the asked byte and a Length; with UploadedChunk 3, chunk 3 is
  // taken at once; with UploadedChunk 2, the highest match, 3, is taken. Sections without a Length
  // are ignored.
  if (validate.chunk) {
    // The chunk is found by its byte among the chunks uploaded for the backup; the chunk uploaded
    // last wins, then the highest number.
    IniText job;
    BU_TRY(ctx, LoadIni(ctx, setFolder + JobFileName(validate.setDescriptor), job));
    const std::optional<uint64_t> last = ReadDecimal(job, kJobSection, kUploadedChunkKey);
    std::optional<uint32_t> chosen;
    for (const std::u16string& section : job.SectionNames()) {
      const std::optional<uint32_t> chunk = ChunkOfSection(section);
      if (!chunk || ChunkByte(*chunk) != validate.chunkByte ||
          !ReadDecimal(job, section, kLengthKey))
        continue;
      if (last && *chunk == *last) {
        chosen = chunk;
        break;
      }
      if (!chosen || *chunk > *chosen) chosen = chunk;
    }
    if (!chosen)
      return BU_FAIL_TEXTS(ctx, code::kNotFound, ArchiveDataName(validate.setDescriptor),
                           validate.chunkByte);
    const std::u16string section = ChunkSection(*chosen);
    const uint64_t offset = ReadDecimal(job, section, kOffsetKey).value_or(0);
    const uint64_t length = ReadDecimal(job, section, kLengthKey).value_or(0);
    Md5Digest digest;
    // The recorded range must still lie wholly inside the archive data file, else DigestRange
    // fails.
    BU_TRY(ctx, DigestRange(ctx, setFolder + ArchiveDataName(validate.setDescriptor), offset,
                            length, digest));
    std::copy(digest.begin(), digest.end(), reply.digest.begin());
  } else {
    // A named file, or without a name the backup's catalog.
    std::u16string path;
    if (!validate.fileName.empty()) {
      std::u16string name;
      if (!StoreNameOf(validate.fileName, name))
        return BU_FAIL_TEXTS(ctx, code::kBadRequest, validate.fileName);
      path = setFolder + name;
    } else {
      // The catalog under its usual extension is tried first; the alternate extension is used when
      // that is no regular file.
      path = setFolder + CatalogFileName(validate.setDescriptor);
      uint64_t size = 0;
      if (platform::GetRegularFileSize(path, size) != 0)
        path = setFolder + CatalogFileName(validate.setDescriptor, kAlternateCatalogExtension);
    }
    Md5Digest digest;
    uint64_t size = 0;
    if (const uint32_t err = platform::GetRegularFileSize(path, size))
      return BU_FAIL_TEXTS(ctx, err, path);
    BU_TRY(ctx, DigestRange(ctx, path, 0, size, digest));
    std::copy(digest.begin(), digest.end(), reply.digest.begin());
  }
  // Every poll answers done, since the digest was computed within this call.
  reply.done = true;
  std::vector<uint8_t> bytes;
  BU_TRY(ctx, EncodeValidatePollReply(ctx, reply, bytes));
  return PutReply(ctx, request, bytes);
}

uint32_t ServerEmulation::CommitChunk(CallContext& ctx, const CommRequest& request) {
  ChunkCommitRequest commit;
  BU_TRY(ctx, DecodeChunkCommitRequest(ctx, PayloadOf(request), commit));
  // Chunk 0 is refused because ChunkOfSection ignores a "Chunk0" section.
  if (commit.chunkNumber == 0) return BU_FAIL(ctx, code::kBadRequest);
  std::u16string setFolder;
  BU_TRY(ctx, SetFolder(ctx, code::kInvalidArgument, setFolder));
  const std::u16string setJob = setFolder + kSetJobName;
  BU_TRY(ctx, CreateDirectoryPath(ctx, setJob.c_str()));

  const std::u16string last = Hex16(commit.setDescriptor);
  const std::u16string chunk = Decimal(commit.chunkNumber);
  const std::u16string total = Decimal(commit.totalChunks);
  auto recordCommit = [&](IniText& ini) {
    ini.Set(kJobSection, kLastJobKey, last);
    ini.Set(kJobSection, kBuildRevKey, kBuildRev);
    ini.Set(kJobSection, kChunkKey, chunk);
    ini.Set(kJobSection, kTotalChunkKey, total);
  };
  // The chunk's quota is set, never added: a resent commit leaves the same sum.
  BU_TRY(ctx, UpdateIni(ctx, setFolder + JobFileName(commit.setDescriptor), [&](IniText& ini) {
           recordCommit(ini);
           ini.Set(ChunkSection(commit.chunkNumber), kQuotaKey, Decimal(commit.quotaBytes));
         }));
  // The backup's job file is updated before the set job file, each under its own folder lock; the
  // quota is recounted only after both.
  BU_TRY(ctx, UpdateIni(ctx, setJob, [&](IniText& ini) {
           ini.Set(kJobSection, kMachineIdKey, Decimal(machineId_));
           recordCommit(ini);
         }));
  BU_TRY(ctx, RecountQuota(ctx));
  return PutReply(ctx, request, {});
}

uint32_t ServerEmulation::RecountQuota(CallContext& ctx) {
  // The sum is rebuilt from every set's job files each time rather than adjusted, so repeated
  // commits cannot drift it; the set list is taken before the lock.
  const std::u16string machine = MachineFolder();
  std::vector<std::u16string> sets;
  BU_TRY(ctx, ListSetFolders(ctx, machine, sets));
  // The lock of the machine folder keeps two sessions' recounts from crossing.
  platform::FolderLock lock;
  BU_TRY(ctx, LockFolderOf(ctx, ProfilePath(), lock));
  uint64_t sum = 0;
  for (const std::u16string& set : sets)
    BU_TRY(ctx, SumSetQuota(ctx, machine + u"V" + set + u"\\", sum));
  IniText profile;
  BU_TRY(ctx, LoadIni(ctx, ProfilePath(), profile));
  profile.Set(kProfileSection, kQuotaUsed, Decimal(sum));
  BU_TRY(ctx, StoreIni(ctx, ProfilePath(), profile));
  return 0;
}

uint32_t ServerEmulation::UploadFile(CallContext& ctx, std::u16string_view localPath,
                                     std::string_view remoteName, uint64_t offset, uint64_t count,
                                     bool append, TransferProgress& progress) {
  ctx.ClearError();
  std::u16string name;
  if (!StoreNameOf(remoteName, name))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, std::string(remoteName));
  std::u16string setFolder;
  BU_TRY(ctx, SetFolder(ctx, code::kInvalidArgument, setFolder));
  uint64_t start = 0, length = 0;
  // append continues behind the stored file; otherwise the file is replaced whole; the position
  // argument is unused for both.
  BU_TRY(ctx, Store(ctx, localPath, offset, count, setFolder + name,
                    append ? Placement::kEnd : Placement::kFresh, 0, progress, start, length));
  return 0;
}

uint32_t ServerEmulation::UploadSection(CallContext& ctx, uint64_t setDescriptor,
                                        uint32_t chunkNumber, std::u16string_view localPath,
                                        uint64_t offset, uint64_t count,
                                        TransferProgress& progress) {
  ctx.ClearError();
  if (chunkNumber == 0) return BU_FAIL(ctx, code::kInvalidArgument);
  std::u16string setFolder;
  BU_TRY(ctx, SetFolder(ctx, code::kInvalidArgument, setFolder));
  const std::u16string jobPath = setFolder + JobFileName(setDescriptor);

  // Chunk 1 starts the archive data anew; any other chunk follows the end of the chunk before it
  // when that one is recorded, so that a chunk sent again replaces its earlier attempt.
  Placement placement = Placement::kAt;
  uint64_t at = 0;
  // Example: Chunk2 recorded at Offset 0, Length 4096 puts chunk 3 at 4096, cutting off whatever
  // an earlier attempt left beyond. Chunk 1 goes at 0 and so truncates the file. A missing record,
  // or one whose end would overflow, falls back to the file's end.
  if (chunkNumber > 1) {
    IniText job;
    BU_TRY(ctx, LoadIni(ctx, jobPath, job));
    const std::u16string before = ChunkSection(chunkNumber - 1);
    const std::optional<uint64_t> beforeOffset = ReadDecimal(job, before, kOffsetKey);
    const std::optional<uint64_t> beforeLength = ReadDecimal(job, before, kLengthKey);
    if (beforeOffset && beforeLength && *beforeLength <= UINT64_MAX - *beforeOffset)
      at = *beforeOffset + *beforeLength;
    else
      placement = Placement::kEnd;
  }
  uint64_t start = 0, length = 0;
  BU_TRY(ctx, Store(ctx, localPath, offset, count, setFolder + ArchiveDataName(setDescriptor),
                    placement, at, progress, start, length));
  // Recorded only after the bytes are stored, so a failed store leaves the previous record; Offset
  // and Length are what Store actually wrote.
  BU_TRY(ctx, UpdateIni(ctx, jobPath, [&](IniText& ini) {
           const std::u16string section = ChunkSection(chunkNumber);
           ini.Set(section, kOffsetKey, Decimal(start));
           ini.Set(section, kLengthKey, Decimal(length));
           ini.Set(kJobSection, kUploadedChunkKey, Decimal(chunkNumber));
         }));
  return 0;
}

uint32_t ServerEmulation::Serve(CallContext& ctx, std::u16string_view source, uint64_t offset,
                                uint64_t count, std::u16string_view localPath, bool append,
                                TransferProgress& progress) {
  platform::File in;
  uint64_t n = 0;
  BU_TRY(ctx, OpenRange(ctx, source, offset, count, in, n));
  const std::u16string target(localPath);
  BU_TRY(ctx, CreateDirectoryPath(ctx, target.c_str()));

  // The bytes go to the partial file, which takes the target's name only when whole. Continuing
  // without a partial file starts it as a copy of the target.
  const std::u16string partial = PartialPathOf(localPath);
  const uint32_t access = platform::kGenericRead | platform::kGenericWrite;
  platform::File out;
  uint32_t err = 0;
  // Continuing opens the existing partial; when there is none, a new one is made as a copy of the
  // target (empty when the target is missing) and writing resumes at its end. Any other open error
  // fails below. Without append the partial is recreated empty.
  if (append) {
    err = out.Open(partial, access, platform::kShareNone, platform::kOpenExisting,
                   platform::kFlagOwnerOnly);
    if (err == win::kFileNotFound) {
      err = out.Open(partial, access, platform::kShareNone, platform::kCreateAlways,
                     platform::kFlagOwnerOnly);
      if (err == 0) BU_TRY(ctx, CopyWholeFile(ctx, target, out, partial));
    }
    if (err == 0) err = out.Seek(0, platform::SeekFrom::kEnd);
  } else {
    err = out.Open(partial, access, platform::kShareNone, platform::kCreateAlways,
                   platform::kFlagOwnerOnly);
  }
  if (err) return BU_FAIL_TEXTS(ctx, err, partial);

  StartTransfer(progress, CommEvent::kReceivingFile, offset, n);
  BU_TRY(ctx, CopyPieces(ctx, in, source, n, out, partial, &progress));
  // Flushed and closed before the rename so the renamed file holds every byte written.
  if ((err = out.Flush()) != 0 || (err = out.Close()) != 0) return BU_FAIL_TEXTS(ctx, err, partial);
  std::string hostPartial, hostTarget;
  BU_TRY(ctx, HostOf(ctx, partial, hostPartial));
  BU_TRY(ctx, HostOf(ctx, target, hostTarget));
  if ((err = platform::RenameDurably(hostPartial, hostTarget)) != 0)
    return BU_FAIL_TEXTS(ctx, err, target);
  return 0;
}

uint32_t ServerEmulation::DownloadFile(CallContext& ctx, std::string_view remoteName,
                                       uint64_t offset, uint64_t count,
                                       std::u16string_view localPath, bool append,
                                       TransferProgress& progress) {
  ctx.ClearError();
  std::u16string name;
  if (!StoreNameOf(remoteName, name))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, std::string(remoteName));
  std::u16string setFolder;
  BU_TRY(ctx, SetFolder(ctx, code::kInvalidArgument, setFolder));
  BU_TRY(ctx, Serve(ctx, setFolder + name, offset, count, localPath, append, progress));
  return 0;
}

uint32_t ServerEmulation::DownloadPrepared(CallContext& ctx, uint64_t setDescriptor,
                                           uint64_t bytesReceived, std::u16string_view localPath,
                                           bool append, TransferProgress& progress) {
  ctx.ClearError();
  (void)setDescriptor;  // the set's last committed backup decides
  std::u16string setFolder;
  BU_TRY(ctx, SetFolder(ctx, code::kInvalidArgument, setFolder));
  IniText job;
  BU_TRY(ctx, LoadIni(ctx, setFolder + kSetJobName, job));
  // The set job file's LastSuccessfulJob chooses the catalog; none recorded is kNotFound.
  const std::optional<uint64_t> last = ReadDescriptor(job);
  if (!last) return BU_FAIL_TEXTS(ctx, code::kNotFound, setFolder + kSetJobName);
  std::u16string catalog = setFolder + CatalogFileName(*last);
  uint64_t size = 0;
  if (platform::GetRegularFileSize(catalog, size) != 0)
    catalog = setFolder + CatalogFileName(*last, kAlternateCatalogExtension);
  // bytesReceived is the source offset, so a resumed download takes the rest of the catalog from
  // where the host stopped; kToTheEnd takes all that remains.
  BU_TRY(ctx, Serve(ctx, catalog, bytesReceived, kToTheEnd, localPath, append, progress));
  return 0;
}

}  // namespace bueng
