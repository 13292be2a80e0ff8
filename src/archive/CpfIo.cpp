// Package files: unpacking one beside itself.
#include "archive/CpfIo.h"

#include <vector>

#include "archive/CpfFormat.h"
#include "archive/Explode.h"
#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "catalog/DbIo.h"
#include "catalog/DbRecords.h"
#include "platform/AtomicFile.h"
#include "platform/PlatformFs.h"
#include "platform/VolumeMap.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "CpfIo";

// File times count 100-nanosecond ticks, so there are ten million per second.
constexpr uint64_t kTicksPerSecond = 10000000;

}  // namespace

// Checks a package head and its name held in `bytes`; the number passed with each failure is the
// offset where the fault lies (0, the name-length field, or the start of the name).
uint32_t DecodePackageHead(CallContext& ctx, std::span<const uint8_t> bytes, PackageHead& head) {
  ctx.ClearError();
  head = PackageHead{};
  ByteReader r(bytes);
  if (!r.Has(cpffmt::kHeadBytes) || r.U16() != cpffmt::kSignature)
    return BU_FAIL_TEXTS(ctx, code::kBadPackage, NoText{}, uint32_t{0});
  // This u16 is read only to step over it.
  r.U16();
  r.Bytes(head.digest.data(), head.digest.size());
  head.dosDate = r.U16();
  head.dosTime = r.U16();
  const uint16_t nameBytes = r.U16();
  // The name is UTF-16, so its byte count must be even, at most 260, and fully present after the
  // head.
  if (nameBytes > cpffmt::kMaxNameBytes || nameBytes % 2 != 0 || !r.Has(nameBytes))
    return BU_FAIL_TEXTS(ctx, code::kBadPackage, NoText{}, uint32_t{cpffmt::kOffNameLength});
  head.name = r.Utf16(nameBytes / 2);
  // A plain name: the package is unpacked beside itself, never anywhere else.
  if (!IsPlainEntryName(head.name) || head.name.find(u':') != std::u16string::npos)
    return BU_FAIL_TEXTS(ctx, code::kBadPackage, NoText{}, uint32_t{cpffmt::kHeadBytes});
  return 0;
}

bool FileTimeOfDosDateTime(uint16_t dosDate, uint16_t dosTime, uint64_t& fileTime) {
  const uint64_t midnight = FileTimeOfDosDate(dosDate);
  // A DOS time packs hours in bits 11-15, minutes in bits 5-10 and seconds halved in bits 0-4. For
  // example, 0x6A2F is 13:17:30, which adds 47850 s or 478,500,000,000 ticks to midnight.
  const unsigned hour = dosTime >> 11, minute = (dosTime >> 5) & 0x3F,
                 second = (dosTime & 0x1F) * 2;
  // A midnight of 0 means the date could not be converted, so the whole stamp is refused.
  if (midnight == 0 || hour > 23 || minute > 59 || second > 59) return false;
  fileTime = midnight + (hour * 3600ull + minute * 60ull + second) * kTicksPerSecond;
  return true;
}

uint32_t UnpackPackage(CallContext& ctx, const char16_t* packagePath, bool setTime,
                       std::u16string* outPath) {
  ctx.ClearError();
  if (!packagePath) return BU_FAIL(ctx, code::kPackageNoTemporary);
  std::u16string full;
  if (platform::FullPathName(packagePath, full) != 0)
    return BU_FAIL_TEXTS(ctx, code::kPackageNoTemporary, packagePath);
  // The folder keeps its trailing backslash. A path with none makes find_last_of return npos, and
  // npos + 1 wraps to 0, giving an empty folder.
  const std::u16string folder = full.substr(0, full.find_last_of(u'\\') + 1);

  DiskFile package;
  BU_TRY(ctx, package.Open(ctx, full.c_str(), kFileOpenRead));
  // Every format fault reports the bad-package code with the package's full path and the line that
  // found it.
  auto malformed = [&](int line) {
    return FailWithTexts(ctx, kModule, line, code::kBadPackage, full);
  };
  std::vector<uint8_t> bytes(cpffmt::kHeadBytes);
  uint32_t got = 0;
  BU_TRY(ctx, package.Read(ctx, bytes.data(), cpffmt::kHeadBytes, got));
  if (got != cpffmt::kHeadBytes) return malformed(__LINE__);
  const uint16_t nameBytes = ByteReader(bytes).U16At(cpffmt::kOffNameLength);
  // The name length is checked before the buffer grows, so a damaged head cannot make the read
  // below larger than 260 bytes.
  if (nameBytes > cpffmt::kMaxNameBytes) return malformed(__LINE__);
  bytes.resize(cpffmt::kHeadBytes + nameBytes);
  BU_TRY(ctx, package.Read(ctx, bytes.data() + cpffmt::kHeadBytes, nameBytes, got));
  PackageHead head;
  // DecodePackageHead checks the head again in full; its own error is replaced by one that names
  // the package path.
  if (got != nameBytes || DecodePackageHead(ctx, bytes, head) != 0) return malformed(__LINE__);

  const std::u16string target = folder + head.name;
  std::string hostTarget;
  if (platform::EngineToHost(target, hostTarget) != 0)
    return BU_FAIL_TEXTS(ctx, code::kPackageNoTemporary, full);
  platform::Replacement out;  // removed again by every return before Commit
  if (out.Begin(hostTarget, platform::ReplaceMode::kOwnerOnly) != 0)
    return BU_FAIL_TEXTS(ctx, code::kPackageNoTemporary, full);

  Md5State md5;
  // The expanded buffer holds 0xFFFF bytes, so any u16 expanded length fits and Explode cannot
  // write past it.
  std::vector<uint8_t> stored(cpffmt::kMaxStoredBytes), expanded(0xFFFF);
  for (;;) {
    uint8_t chunkHead[cpffmt::kChunkHeaderBytes];
    BU_TRY(ctx, package.Read(ctx, chunkHead, sizeof chunkHead, got));
    if (got != sizeof chunkHead) return malformed(__LINE__);
    ByteReader c(chunkHead, sizeof chunkHead);
    const uint16_t expandedBytes = c.U16();
    const uint16_t storedBytes = c.U16();
    // The end mark is tested before the stored-size limit, because its stored length 0xFFFF would
    // otherwise be refused as too large.
    if (expandedBytes == cpffmt::kEndExpanded && storedBytes == cpffmt::kEndStored) break;
    if (storedBytes > cpffmt::kMaxStoredBytes) return malformed(__LINE__);
    BU_TRY(ctx, package.Read(ctx, stored.data(), storedBytes, got));
    if (got != storedBytes) return malformed(__LINE__);
    std::span<const uint8_t> data(stored.data(), storedBytes);
    // Equal lengths mean the chunk is stored as is; otherwise it is exploded, and it must produce
    // exactly the stated length.
    if (storedBytes != expandedBytes) {
      size_t produced = 0;
      if (!Explode(data, std::span<uint8_t>(expanded.data(), expandedBytes), produced) ||
          produced != expandedBytes)
        return malformed(__LINE__);
      data = std::span<const uint8_t>(expanded.data(), expandedBytes);
    }
    size_t written = 0;
    if (const uint32_t err = out.file().Write(data.data(), data.size(), written))
      return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, target);
    md5.Update(data.data(), data.size());
  }
  // The digest covers the expanded bytes of every chunk, so a package that explodes cleanly but
  // holds the wrong content is still refused before Commit.
  if (md5.Finish() != head.digest) return malformed(__LINE__);
  if (setTime) {
    uint64_t time = 0;
    if (!FileTimeOfDosDateTime(head.dosDate, head.dosTime, time))
      return BU_FAIL_TEXTS(ctx, code::kPackageBadTime, full);
    // When asked, all three file times are set to the package's date and time.
    if (const uint32_t err = platform::SetFileTimes(out.file(), &time, &time, &time))
      return BU_FAIL_TEXTS(ctx, err, target);
  }
  // The package is closed before Commit, so a close failure leaves the target untouched.
  BU_TRY(ctx, package.Close(ctx));
  if (const uint32_t err = out.Commit()) return BU_FAIL_TEXTS(ctx, err, target);
  if (outPath) *outPath = target;
  return 0;
}

}  // namespace bueng
