/*
 * Reads a catalog database from a disk file, a caller's byte source or an in-memory image, and
 * walks its entries in file order. Opening verifies the seal unless told not to, then parses the
 * prefix, the catalog header or legacy head, the variable area, the archive keys and the revision
 * table, and leaves the position at the first entry. Each entry is a header, a record, an optional
 * long name, a digest for files, then its block records and its version records; NextBlock and
 * NextVersion read these through a small state machine that NextEntry resets. A stack of enclosing
 * folders rebuilds each full path from the entry depths. A revision window set by SetWindow and a
 * chunk limit hide some records and shift the remaining revision indices down.
 */
#include "catalog/DbIo.h"

#include <algorithm>
#include <cstring>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/StrUtil.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"

namespace bueng {

static constexpr const char kModule[] = "DbIo";

namespace {

// Buffer size for Fetch; a read that misses the buffer and is at least this long goes straight to
// its destination.
constexpr size_t kReadBuffer = 256 * 1024;

// The folder path of the enclosing folders: the root name (which ends in its separator), then the
// other names joined by one separator each.
std::u16string JoinFolders(const std::vector<std::u16string>& dirs) {
  // Example: {"C:\\", "a", "b"} gives "C:\\a\\b"; no separator is added after the root, whose name
  // already ends in one.
  std::u16string path;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i > 1) path += u'\\';
    path += dirs[i];
  }
  return path;
}

}  // namespace

bool IsPlainEntryName(std::u16string_view name) {
  // An entry name must be one path component: not empty, not "." or "..", and with no separator or
  // NUL anywhere in it.
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c == u'\\' || c == u'/' || c == 0) return false;
  }
  return true;
}

bool IsDriveRootName(std::u16string_view name) {
  // Only the three-unit form such as "D:\\" counts; "D:" or "D:\\x" do not.
  return name.size() == 3 && platform::IsDriveLetter(name[0]) && name[1] == u':' &&
         name[2] == u'\\';
}

bool BuildEntryVariables(std::span<const std::span<const uint8_t>> items,
                         std::vector<uint8_t>& out) {
  // The output is cleared first, so a false result also leaves it empty.
  out.clear();
  // No items encode as no bytes at all, not as a zero count word.
  if (items.empty()) return true;
  // Layout: a u16 count, one u16 size per item, then the items back to back. Example: items of 3
  // and 5 bytes need 2 + 4 + 8 = 14 bytes.
  uint64_t total = 2 + 2 * uint64_t{items.size()};
  for (const auto& item : items) total += item.size();
  // The whole encoding must fit the u16 variables length of an entry header, so both the count and
  // the total are capped at 0xFFFF.
  if (items.size() > 0xFFFF || total > 0xFFFF) return false;
  ByteWriter w(out);
  w.U16(static_cast<uint16_t>(items.size()));
  for (const auto& item : items) w.U16(static_cast<uint16_t>(item.size()));
  for (const auto& item : items) w.Bytes(item);
  return true;
}

bool SplitEntryVariables(std::span<const uint8_t> bytes,
                         std::vector<std::span<const uint8_t>>& items) {
  items.clear();
  // Empty input yields no items, matching what BuildEntryVariables writes for none.
  if (bytes.empty()) return true;
  ByteReader in(bytes);
  const uint16_t n = in.U16();
  if (!in.Has(2 * uint64_t{n})) return false;
  uint64_t sum = 0;
  for (uint16_t i = 0; i < n; ++i) sum += in.U16At(2 + 2 * uint64_t{i});
  // The declared sizes must add up exactly to the bytes after the size table; a short or padded
  // encoding is rejected.
  if (sum != bytes.size() - 2 - 2 * uint64_t{n}) return false;
  uint64_t at = 2 + 2 * uint64_t{n};
  for (uint16_t i = 0; i < n; ++i) {
    const uint16_t size = in.U16At(2 + 2 * uint64_t{i});
    // Each item is a view into `bytes`, so the items stay valid only while that buffer is
    // unchanged.
    items.push_back(bytes.subspan(static_cast<size_t>(at), size));
    at += size;
  }
  return true;
}

DbIo::DbIo() = default;
DbIo::~DbIo() = default;

// Returns every field to its closed state; the header image is refilled with zeros so the header
// accessors read zero until a catalog is opened.
void DbIo::Reset() {
  open_ = false;
  source_ = nullptr;
  fileSize_ = pos_ = bufStart_ = 0;
  bufLen_ = 0;
  formatVersion_ = 0;
  sizes_ = DbRecordSizes{};
  header3850_.assign(dbfmt::kHeaderImageBytes, 0);
  variableArea_.clear();
  variables_.clear();
  keys_.clear();
  embeddedPos_ = 0;
  embeddedLength_ = 0;
  revisionTableVersion_ = 0;
  revisionHeadWord_ = 0;
  revisions_.clear();
  windowStart_ = 0;
  // A chunk limit of -1 means no limit.
  chunkLimit_ = -1;
  firstEntryPos_ = 0;
  state_ = kBoundary;
  entryValid_ = false;
  entryPos_ = entryEnd_ = firstBlockPos_ = firstVersionPos_ = 0;
  header_ = EntryHeader{};
  entryVariables_.clear();
  entryVariableItems_.clear();
  entry_.Clear();
  digest_ = FileDigest{};
  blockCount_ = versionCount_ = blocksRead_ = versionsRead_ = 0;
  wholeFileReference_ = presentAgain_ = false;
  dirs_.clear();
  lastDepth_ = 0;
  folderPath_.clear();
  fullPath_.clear();
  trailer_.reset();
}

// ---------------------------------------------------------------------------------------------
// Buffered reading

uint32_t DbIo::FillAt(CallContext& ctx, uint64_t pos) {
  // Reading at or past the end leaves an empty buffer and still succeeds; Fetch turns that into a
  // short-read error.
  bufStart_ = pos;
  bufLen_ = 0;
  if (pos >= fileSize_) return 0;
  // Near the end of the file only the remaining bytes are read.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), fileSize_ - pos));
  BU_TRY(ctx, source_->ReadAt(ctx, pos, buf_.data(), want));
  bufLen_ = want;
  return 0;
}

uint32_t DbIo::Fetch(CallContext& ctx, void* out, size_t n) {
  auto* dst = static_cast<uint8_t*>(out);
  // The whole request is checked against the file size before anything is copied, so a short read
  // fails without moving the position.
  if (pos_ > fileSize_ || n > fileSize_ - pos_) {
    return BU_FAIL_TEXTS(ctx, code::kShortRead, name().c_str());
  }
  while (n > 0) {
    // Refill only when the position falls outside the buffered range; otherwise copy from what is
    // already held.
    if (pos_ < bufStart_ || pos_ >= bufStart_ + bufLen_) {
      if (n >= buf_.size()) {
        // A large read goes straight to its destination.
        BU_TRY(ctx, source_->ReadAt(ctx, pos_, dst, n));
        pos_ += n;
        // The buffer is dropped after a direct read so stale bytes are never served for a later
        // position.
        bufLen_ = 0;
        return 0;
      }
      BU_TRY(ctx, FillAt(ctx, pos_));
      if (bufLen_ == 0) return BU_FAIL_TEXTS(ctx, code::kShortRead, name().c_str());
    }
    const size_t at = static_cast<size_t>(pos_ - bufStart_);
    const size_t take = std::min(n, bufLen_ - at);
    std::memcpy(dst, buf_.data() + at, take);
    dst += take;
    pos_ += take;
    n -= take;
  }
  return 0;
}

uint64_t DbIo::RoomBeforeTrailer() const {
  // The space between the current position and the start of the 136-byte trailer, or 0 when
  // already past it; counts read from the file are checked against this before anything is
  // allocated.
  const uint64_t end = fileSize_ >= dbfmt::kTrailerBytes ? fileSize_ - dbfmt::kTrailerBytes : 0;
  return pos_ < end ? end - pos_ : 0;
}

// ---------------------------------------------------------------------------------------------
// Open and close

uint32_t DbIo::Open(CallContext& ctx, std::u16string_view path, const DbOpenOptions& options,
                    Md5Digest* digest) {
  ctx.ClearError();
  if (open_) return BU_FAIL_TEXTS(ctx, code::kWrongState, path);
  // Reset comes after the open check so a second Open cannot wipe a reader in use.
  Reset();
  const std::u16string p(path);
  BU_TRY(ctx,
         DiskFile::Open(ctx, p.c_str(), options.readWrite ? kFileOpenReadWrite : kFileOpenRead));
  source_ = &fileSource_;
  if (fileSource_.Attach(ctx, *this) != 0 || OpenCommon(ctx, options, digest) != 0) {
    // The close uses a throwaway context so the error that caused the failure stays in `ctx`.
    CallContext ignored;
    (void)DiskFile::Close(ignored);
    Reset();
    return BU_TRACE(ctx);
  }
  return 0;
}

uint32_t DbIo::OpenImage(CallContext& ctx, std::span<const uint8_t> image,
                         const DbOpenOptions& options) {
  ctx.ClearError();
  if (open_) return BU_FAIL(ctx, code::kWrongState);
  // The image is held in a member source so it lives as long as the reader; Open(source) then does
  // the parsing.
  memorySource_ = MemoryByteSource(image);
  BU_TRY(ctx, Open(ctx, memorySource_, options));
  return 0;
}

uint32_t DbIo::Open(CallContext& ctx, ByteSource& source, const DbOpenOptions& options) {
  ctx.ClearError();
  if (open_) return BU_FAIL(ctx, code::kWrongState);
  Reset();
  source_ = &source;
  // A caller's source is never closed here; only the reader's state is reset on failure.
  if (OpenCommon(ctx, options, nullptr) != 0) {
    Reset();
    return BU_TRACE(ctx);
  }
  return 0;
}

uint32_t DbIo::OpenOrAlternate(CallContext& ctx, std::u16string_view path,
                               std::optional<uint32_t> machineId, int64_t chunkLimit,
                               bool tryAlternate) {
  DbOpenOptions o;
  o.machineId = machineId;
  o.chunkLimit = chunkLimit;
  if (Open(ctx, path, o) == 0) return 0;
  // The alternate is tried only for a missing file; any other failure is returned as is.
  if (!tryAlternate || ctx.GetCode() != code::kNotFound) return BU_TRACE(ctx);
  // The extension of the final component is replaced; a dot in a folder name is not one.
  const size_t sep = path.find_last_of(u'\\');
  const size_t dot = path.find_last_of(u'.');
  // Example: "D:\\x.y\\cat" has its last dot inside a folder name, so no alternate is tried;
  // "D:\\x.y\\cat.dat" becomes "D:\\x.y\\cat.VDS".
  if (dot == std::u16string_view::npos || (sep != std::u16string_view::npos && dot < sep))
    return BU_TRACE(ctx);
  std::u16string alternate(path.substr(0, dot));
  alternate += u".VDS";
  BU_TRY(ctx, Open(ctx, alternate, o));
  return 0;
}

uint32_t DbIo::OpenUnverified(CallContext& ctx, std::u16string_view path,
                              std::optional<uint32_t> machineId, int64_t chunkLimit) {
  DbOpenOptions o;
  o.skipVerification = true;
  o.machineId = machineId;
  o.chunkLimit = chunkLimit;
  BU_TRY(ctx, Open(ctx, path, o));
  return 0;
}

uint32_t DbIo::OpenCommon(CallContext& ctx, const DbOpenOptions& options, Md5Digest* digest) {
  // Any negative limit is stored as -1, the off value.
  chunkLimit_ = options.chunkLimit < 0 ? -1 : options.chunkLimit;
  if (!options.skipVerification) {
    Md5Digest computed{};
    // The seal is checked before any parsing; the digest is reported only when this check ran.
    BU_TRY(ctx, source_->VerifySeal(ctx, computed.data()));
    if (digest) *digest = computed;
  }
  fileSize_ = source_->Size();
  buf_.resize(kReadBuffer);
  pos_ = 0;
  BU_TRY(ctx, ReadPrologue(ctx, options));
  // Entries start right after the prologue; Rewind and SeekEntry use this position.
  firstEntryPos_ = pos_;
  windowStart_ = 0;
  // Set last, so a failure anywhere above leaves the reader closed.
  open_ = true;
  return 0;
}

uint32_t DbIo::ReadPrologue(CallContext& ctx, const DbOpenOptions& options) {
  uint8_t prefix[dbfmt::kPrefixBytes];
  BU_TRY(ctx, Fetch(ctx, prefix, sizeof prefix));
  ByteReader pr(prefix, sizeof prefix);
  const uint16_t signature = pr.U16();
  formatVersion_ = pr.U16();
  if (signature != dbfmt::kPrefixSignature && signature != dbfmt::kPrefixSignatureOld)
    return BU_FAIL_TEXTS(ctx, code::kNotACatalog, name().c_str());
  // Older versions are read with the record sizes chosen for them; newer ones are refused.
  if (formatVersion_ > dbfmt::kFormatVersion)
    return BU_FAIL_TEXTS(ctx, code::kCatalogTooNew, name().c_str());
  sizes_ = RecordSizesOf(formatVersion_);

  if (sizes_.hasHeader) {
    // Every header version has its first 296 bytes; the header and first 804 bytes of the variable
    // area (3850 in all) are read only for the two versions that carry them.
    BU_TRY(ctx, Fetch(ctx, header3850_.data(), dbfmt::kHeaderFirstRead));
    ByteReader h(header3850_.data(), header3850_.size());
    const uint16_t hdrSignature = h.U16At(0);
    const uint16_t hdrVersion = h.U16At(2);
    if (hdrVersion == dbfmt::kHeaderVersionShortArea ||
        hdrVersion == dbfmt::kHeaderVersionLongArea) {
      BU_TRY(ctx, Fetch(ctx, header3850_.data() + dbfmt::kHeaderFirstRead,
                        dbfmt::kHeaderImageBytes - dbfmt::kHeaderFirstRead));
    }
    // Checked after reading; for other versions the rest of the image stays zero, so the variable
    // length read next is 0.
    if (hdrSignature != dbfmt::kHeaderSignature || hdrVersion > dbfmt::kHeaderVersionLongArea)
      return BU_FAIL_TEXTS(ctx, code::kBadCatalogHeader, name().c_str());
    const uint32_t length = h.U32At(dbfmt::kHdrVariableLength);
    BU_TRY(ctx, ReadVariableArea(ctx, length, hdrVersion));
    // Engines below 194 wrote no usable chunk numbers, so the limit is turned off whatever the
    // caller asked.
    if (HeaderEngineVersion() < dbfmt::kFirstChunkedEngine) chunkLimit_ = -1;
    if (options.machineId && *options.machineId != HeaderMachineId())
      return BU_FAIL_TEXTS(ctx, code::kMachineMismatch, name().c_str());
    // Archive keys and the embedded settings files, both bounded by the file.
    const uint32_t keyCount = h.U32At(dbfmt::kHdrKeyCount);
    // Keys are 8 bytes each; the count is bounded by the room before the trailer before the vector
    // is sized.
    if (uint64_t{keyCount} * dbfmt::kArchiveKeyBytes > RoomBeforeTrailer())
      return BU_FAIL_TEXTS(ctx, code::kBadCatalogHeader, name().c_str());
    keys_.resize(keyCount);
    for (auto& key : keys_) BU_TRY(ctx, Fetch(ctx, key.data(), key.size()));
    embeddedPos_ = pos_;
    embeddedLength_ = h.U32At(dbfmt::kHdrEmbeddedLength);
    if (embeddedLength_ > RoomBeforeTrailer())
      return BU_FAIL_TEXTS(ctx, code::kBadCatalogHeader, name().c_str());
    // The embedded settings files are skipped; only their position and length are kept for later
    // reads.
    pos_ += embeddedLength_;
  } else {
    uint8_t head[dbfmt::kLegacyHeadBytes];
    BU_TRY(ctx, Fetch(ctx, head, sizeof head));
    ByteReader lh(head, sizeof head);
    const uint16_t legacySignature = lh.U16At(0);
    const uint32_t machine = lh.U32At(2);
    if (legacySignature != dbfmt::kLegacyHeadMachine && legacySignature != dbfmt::kLegacyHeadAny)
      return BU_FAIL_TEXTS(ctx, code::kBadCatalogHeader, name().c_str());
    // Only the 0xAFDD head is checked against the machine id; 0xAFDE heads are accepted for any
    // machine.
    if (legacySignature == dbfmt::kLegacyHeadMachine && options.machineId &&
        *options.machineId != machine)
      return BU_FAIL_TEXTS(ctx, code::kMachineMismatch, name().c_str());
    // A legacy catalog gets a synthetic header image: the header signature, the current format
    // version, the machine id and the 13 name bytes of the head, so the header accessors work for
    // both kinds.
    ByteWriter hw(header3850_.data(), header3850_.size());
    hw.U16(dbfmt::kHeaderSignature);
    hw.U16(dbfmt::kFormatVersion);
    ByteWriter mw(header3850_.data() + dbfmt::kHdrMachineId, 4);
    mw.U32(machine);
    std::memcpy(header3850_.data() + dbfmt::kHdrOwnName, head + dbfmt::kLegacyHeadName,
                dbfmt::kLegacyHeadBytes - dbfmt::kLegacyHeadName);
  }

  // Revision table.
  uint8_t table[dbfmt::kRevisionHeadBytes];
  BU_TRY(ctx, Fetch(ctx, table, sizeof table));
  ByteReader t(table, sizeof table);
  const uint16_t revSignature = t.U16();
  revisionTableVersion_ = t.U16();
  revisionHeadWord_ = t.U32();
  const uint16_t count = t.U16();
  // A 0x0200 table goes with catalogs that have a header and any other version with legacy ones; a
  // mix is malformed.
  const bool versionMatches =
      (revisionTableVersion_ == dbfmt::kRevisionVersion) == sizes_.hasHeader;
  // An empty table, or one whose records would reach into the trailer, is rejected before the
  // records are allocated.
  if (revSignature != dbfmt::kRevisionSignature ||
      revisionTableVersion_ > dbfmt::kRevisionVersion || !versionMatches || count == 0 ||
      uint64_t{count} * sizes_.revision > RoomBeforeTrailer())
    return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str());
  std::vector<uint8_t> records(count * sizes_.revision);
  BU_TRY(ctx, Fetch(ctx, records.data(), records.size()));
  ByteReader rr(records.data(), records.size());
  revisions_.resize(count);
  // Records use the current or legacy layout, matching the per-record size in `sizes_`.
  for (auto& r : revisions_) r = sizes_.hasHeader ? GetRevision(rr) : GetLegacyRevision(rr);
  // Checked once after all records are parsed rather than after each one.
  if (!rr.ok()) return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str());
  return 0;
}

uint32_t DbIo::ReadVariableArea(CallContext& ctx, uint32_t length, uint16_t hdrVersion) {
  // A length with the top bit set is refused; an area longer than 804 bytes is allowed only with
  // the long-area header version and only when its extra bytes fit before the trailer.
  if (static_cast<int32_t>(length) < 0 ||
      (length > dbfmt::kVariableAreaMin && hdrVersion != dbfmt::kHeaderVersionLongArea) ||
      (length > dbfmt::kVariableAreaMin && length - dbfmt::kVariableAreaMin > RoomBeforeTrailer()))
    return BU_FAIL_TEXTS(ctx, code::kBadCatalogHeader, name().c_str());
  if (length == 0) return 0;
  variableArea_.resize(length);
  // The first 804 bytes are already in the header image; only the excess is read from the file.
  const size_t inImage = std::min<size_t>(length, dbfmt::kVariableAreaMin);
  std::memcpy(variableArea_.data(), header3850_.data() + dbfmt::kHeaderBytes, inImage);
  if (length > dbfmt::kVariableAreaMin) {
    BU_TRY(ctx, Fetch(ctx, variableArea_.data() + inImage, length - inImage));
  }
  ByteReader in(variableArea_.data(), variableArea_.size());
  const uint16_t signature = in.U16();
  const uint16_t version = in.U16();
  in.U16();  // table length
  const uint16_t words = in.U16();
  // Versions above 0x0100 store each size in two u16 words, low word first, so their word count
  // must be even. Example: version 0x0101 with 4 words gives two sizes and the data starts at 8 +
  // 8 = 16.
  const bool wide = version > dbfmt::kDbhxLastShortSizes;
  const uint64_t tableEnd = dbfmt::kDbhxHeadBytes + 2 * uint64_t{words};
  if (!in.ok() || signature != dbfmt::kDbhxSignature || tableEnd > length ||
      (wide && words % 2 != 0))
    return BU_FAIL_TEXTS(ctx, code::kBadCatalogHeader, name().c_str());
  const size_t n = wide ? words / 2 : words;
  uint64_t at = tableEnd;
  for (size_t i = 0; i < n; ++i) {
    uint64_t size =
        wide ? (uint64_t{in.U16At(8 + 4 * i)} | (uint64_t{in.U16At(8 + 4 * i + 2)} << 16))
             : in.U16At(8 + 2 * i);
    // Each size must fit in what is left of the area, so a size can never reach past the buffer.
    if (size > length - at) return BU_FAIL_TEXTS(ctx, code::kBadCatalogHeader, name().c_str());
    // Variables are views into `variableArea_`; both are cleared together in Reset.
    variables_.emplace_back(variableArea_.data() + at, static_cast<size_t>(size));
    at += size;
  }
  return 0;
}

uint32_t DbIo::Close(CallContext& ctx) {
  ctx.ClearError();
  // The file this reader opened is closed (and a reader never opened answers as DiskFile does).
  const bool wasFile = source_ == nullptr || source_ == &fileSource_;
  Reset();
  if (wasFile) BU_TRY(ctx, DiskFile::Close(ctx));
  return 0;
}

uint32_t DbIo::Rewind(CallContext& ctx) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  // Keeps the revision window and chunk limit; only the walk position and folder stack start over.
  pos_ = firstEntryPos_;
  state_ = kBoundary;
  entryValid_ = false;
  entryEnd_ = firstEntryPos_;
  dirs_.clear();
  lastDepth_ = 0;
  folderPath_.clear();
  fullPath_.clear();
  trailer_.reset();
  return 0;
}

void DbIo::SetWindow(uint64_t descriptor) {
  size_t i = 0;
  while (i < revisions_.size() && revisions_[i].setDescriptor <= descriptor) ++i;
  windowStart_ = i;
}

uint32_t DbIo::SeekEntry(CallContext& ctx, uint64_t position,
                         const std::vector<std::u16string>& folders) {
  ctx.ClearError();
  if (!open_ || position < firstEntryPos_ || position >= fileSize_)
    return BU_FAIL(ctx, code::kWrongState);
  BU_TRY(ctx, Rewind(ctx));
  // Since Rewind leaves no valid entry, NextEntryRaw resumes from `entryEnd_`, which is now the
  // given position.
  entryEnd_ = position;
  dirs_ = folders;
  // The folders are the ones enclosing the entry at `position`, root first, so the next entry's
  // depth is checked against them.
  lastDepth_ = static_cast<int>(dirs_.size()) - 1;
  folderPath_ = JoinFolders(dirs_);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Entries

uint32_t DbIo::NextEntryRaw(CallContext& ctx) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  // Catalogs without a header cannot be walked.
  if (!sizes_.hasHeader) return BU_FAIL_TEXTS(ctx, code::kNoCatalogHeader, name().c_str());
  // A broken walk stays broken until Rewind or SeekEntry.
  if (state_ == kBroken) return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str());
  // Skip what is left of the current entry.
  pos_ = entryValid_ ? entryEnd_ : (entryEnd_ ? entryEnd_ : firstEntryPos_);
  entryValid_ = false;
  state_ = kBroken;  // until the entry is read whole
  entryPos_ = pos_;
  wholeFileReference_ = presentAgain_ = false;
  BU_TRY(ctx, ReadEntryHeader(ctx));
  if (trailer_) {
    state_ = kBoundary;
    // The end position stays on the trailer, so each further call reports the end again.
    entryEnd_ = entryPos_;
    return BU_FAIL(ctx, code::kCatalogEnd);
  }
  BU_TRY(ctx, PlaceEntry(ctx));
  return ctx.GetCode();
}

uint32_t DbIo::ReadEntryHeader(CallContext& ctx) {
  uint8_t head[dbfmt::kEntryHeaderBytes];
  // The first 12 bytes are common to both entry header versions and to the trailer's start.
  BU_TRY(ctx, Fetch(ctx, head, dbfmt::kEntryHeaderPeek));
  ByteReader h(head, sizeof head);
  header_ = EntryHeader{};
  header_.signature = h.U16At(0);
  header_.version = h.U16At(2);
  // The prefix signature where an entry would start marks the trailer; it is reread whole from the
  // entry's start.
  if (header_.signature == dbfmt::kPrefixSignature) {
    pos_ = entryPos_;
    uint8_t tail[dbfmt::kTrailerBytes];
    BU_TRY(ctx, Fetch(ctx, tail, sizeof tail));
    ByteReader tr(tail, sizeof tail);
    trailer_ = GetTrailer(tr);
    return 0;
  }
  if (header_.signature != dbfmt::kEntrySignature ||
      (header_.version != dbfmt::kEntryVersion && header_.version != dbfmt::kEntryVersionShort))
    return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str(), entryPos_);
  // In the 19-byte version the block count is followed by the u16 variables length, flags, a u32
  // chunk and a u32 version count.
  header_.blockCount = h.U32At(4);
  if (header_.version == dbfmt::kEntryVersion) {
    BU_TRY(ctx, Fetch(ctx, head + dbfmt::kEntryHeaderPeek,
                      dbfmt::kEntryHeaderBytes - dbfmt::kEntryHeaderPeek));
    header_.variablesLength = h.U16At(8);
    header_.flags = head[10];
    header_.chunk = h.U32At(11);
    header_.versionCount = h.U32At(15);
  } else {
    // The 12-byte version has a u16 version count, a one-byte chunk and no variables, so the
    // variables length stays 0.
    header_.versionCount = h.U16At(8);
    header_.flags = head[10];
    header_.chunk = head[11];
  }
  entryVariables_.resize(header_.variablesLength);
  if (header_.variablesLength > RoomBeforeTrailer())
    return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str(), entryPos_);
  BU_TRY(ctx, Fetch(ctx, entryVariables_.data(), entryVariables_.size()));
  if (!SplitEntryVariables(entryVariables_, entryVariableItems_))
    return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str(), entryPos_);
  return 0;
}

uint32_t DbIo::PlaceEntry(CallContext& ctx) {
  uint8_t rec[dbfmt::kEntryRecordLong];
  // A 50-byte record is read first; the 58-byte form is recognised by 0xDEE3 and 0x0300 in its
  // first four bytes.
  BU_TRY(ctx, Fetch(ctx, rec, dbfmt::kEntryRecordShort));
  size_t recLen = dbfmt::kEntryRecordShort;
  {
    ByteReader peek(rec, 4);
    if (peek.U16() == dbfmt::kLongRecordMark && peek.U16() == dbfmt::kLongRecordVersion) {
      BU_TRY(ctx, Fetch(ctx, rec + dbfmt::kEntryRecordShort,
                        dbfmt::kEntryRecordLong - dbfmt::kEntryRecordShort));
      recLen = dbfmt::kEntryRecordLong;
    }
  }
  ByteReader rr(rec, recLen);
  DiskEntry disk = GetEntryRecord(rr);
  std::string longName;
  if (disk.longNameLength) {
    if (disk.longNameLength > RoomBeforeTrailer())
      return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str(), entryPos_);
    longName.resize(disk.longNameLength);
    BU_TRY(ctx, Fetch(ctx, longName.data(), longName.size()));
    // The stored length counts one terminating zero, which must end the name.
    if (longName.back() != '\0' || longName.find('\0') != longName.size() - 1)
      return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str(), entryPos_);
    // Example: a stored length of 6 holding "notes\0" yields "notes"; a NUL anywhere but the end
    // is malformed.
    longName.pop_back();
  }
  // A deleted entry keeps a revision index in its size: rebased like the others.
  if ((header_.flags & dbfmt::kEntryFlagDeleted) && windowStart_ > 0) {
    // Example: with a window start of 3, a size of 5 becomes 2 and sizes up to 3 become 0.
    disk.size = disk.size > windowStart_ ? disk.size - windowStart_ : 0;
  }
  entry_.FillFromDisk(disk, longName);
  const std::u16string_view entryName = entry_.Name();
  const bool folder = (disk.attributes & kEntryAttrDirectory) != 0;
  const int depth = disk.depth;

  // Depth 0 must be a drive root folder; deeper entries need a root already on the stack and may
  // be at most one level below the last folder.
  if (depth == 0) {
    if (!folder || !IsDriveRootName(entryName))
      return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str(), entryPos_);
  } else if (!IsPlainEntryName(entryName) || dirs_.empty() || depth > lastDepth_ + 1) {
    return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str(), entryPos_);
  }

  bool pathTooLong = false;
  if (folder) {
    // Folders at the same depth or deeper are closed first. Example: stack {"C:\\", "a", "b"} and
    // folder "c" at depth 2 give {"C:\\", "a", "c"} and path "C:\\a\\c".
    while (!dirs_.empty() && lastDepth_ >= depth) {
      dirs_.pop_back();
      --lastDepth_;
    }
    dirs_.emplace_back(entryName);
    lastDepth_ = depth;
    folderPath_ = JoinFolders(dirs_);
    fullPath_ = folderPath_;
    if (folderPath_.size() >= dbfmt::kMaxPathUnits) pathTooLong = true;
  } else {
    if (depth <= lastDepth_) {
      // A file shallower than the last folder closes the folders below its parent.
      while (dirs_.size() > static_cast<size_t>(depth)) dirs_.pop_back();
      // Example: a file at depth 1 under stack {"C:\\", "a", "b"} leaves {"C:\\"}, last depth 0
      // and folder path "C:\\".
      lastDepth_ = depth - 1;
      folderPath_ = JoinFolders(dirs_);
    }
    fullPath_ = folderPath_;
    // Depth 1 sits right under the root, whose name already ends in the separator.
    if (depth > 1) fullPath_ += u'\\';
    fullPath_ += entryName;
    uint8_t dig[dbfmt::kFileDigestBytes];
    // The digest is 44 or 23 bytes depending on the format version; folders carry none.
    BU_TRY(ctx, Fetch(ctx, dig, sizes_.digest));
    ByteReader dr(dig, sizes_.digest);
    digest_ = GetFileDigest(dr, sizes_.digest);
  }
  if (folder) digest_ = FileDigest{};

  // 0xFFFFFFFF means no blocks.
  blockCount_ = header_.blockCount == dbfmt::kBlockCountNone ? 0 : header_.blockCount;
  versionCount_ = header_.versionCount;
  const uint64_t records =
      uint64_t{blockCount_} * sizes_.de + uint64_t{versionCount_} * sizes_.version;
  // Block records come first, then version records; both must end before the trailer.
  if (records > RoomBeforeTrailer())
    return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str(), entryPos_);
  firstBlockPos_ = pos_;
  firstVersionPos_ = pos_ + uint64_t{blockCount_} * sizes_.de;
  entryEnd_ = pos_ + records;
  blocksRead_ = versionsRead_ = 0;
  state_ = kAtBlocks;
  // The entry is complete from here on, so even the path error below leaves it skippable by the
  // next call.
  entryValid_ = true;

  if (!folder && blockCount_ == 1) {
    uint8_t first[dbfmt::kDeBytes];
    BU_TRY(ctx, Fetch(ctx, first, sizes_.de));
    ByteReader br(first, sizes_.de);
    // A file whose single block has no archive set is a reference to a whole file; IsBeyondLimit
    // never hides such an entry.
    wholeFileReference_ = GetDe(br, sizes_.de).archiveSet == dbfmt::kNoArchive;
    // The peek must not consume the block, so NextBlock starts at the first one.
    pos_ = firstBlockPos_;
  }
  // An entry whose path does not fit 1024 units with its terminator is read whole and reported;
  // NextEntry passes over it.
  if (pathTooLong || fullPath_.size() >= dbfmt::kMaxPathUnits)
    return BU_FAIL_TEXTS(ctx, code::kPathTooLong, name().c_str(), entryPos_);
  return 0;
}

uint32_t DbIo::CheckBeyondLimit(CallContext& ctx, bool& skip) {
  skip = false;
  // Folders and entries within the chunk limit are never skipped here.
  if (IsFolder() || !IsBeyondLimit()) return 0;
  VersionRecord newest;
  if (versionCount_ == 0) {
    skip = true;
    return 0;
  }
  BU_TRY(ctx, NextVersion(ctx, newest));
  // The first version record decides: 'new' means the file did not exist within the limit, so the
  // entry is skipped; 'present again' is remembered; any kind other than these and 'superseded' is
  // malformed.
  if (newest.kind == dbfmt::kKindNew) {
    skip = true;
  } else if (newest.kind == dbfmt::kKindPresentAgain) {
    presentAgain_ = true;
  } else if (newest.kind != dbfmt::kKindSuperseded) {
    return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str(), entryPos_);
  }
  // The version read above is undone so the caller reads the entry's records from the first block.
  state_ = kAtBlocks;
  blocksRead_ = versionsRead_ = 0;
  pos_ = firstBlockPos_;
  return 0;
}

uint32_t DbIo::NextEntry(CallContext& ctx) {
  for (;;) {
    if (NextEntryRaw(ctx) != 0) {
      // Entries whose path is too long are passed over rather than ending the walk.
      if (ctx.GetCode() == code::kPathTooLong) continue;
      return BU_TRACE(ctx);
    }
    bool skip = false;
    BU_TRY(ctx, CheckBeyondLimit(ctx, skip));
    if (!skip) return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Block and version records

uint32_t DbIo::NextBlock(CallContext& ctx, De& block) {
  ctx.ClearError();
  if (!open_ || state_ == kBroken) return BU_FAIL(ctx, code::kWrongState);
  if (!entryValid_) return BU_FAIL(ctx, code::kNoMoreBlocks);
  // First call for an entry: an entry with no blocks goes straight to the version records.
  if (state_ == kAtBlocks) {
    blocksRead_ = 0;
    state_ = blockCount_ ? kInBlocks : kAtVersions;
  } else if (state_ == kInVersions) {
    // Asking for blocks after versions have started ends the block list.
    state_ = kAtVersions;
  }
  if (state_ != kInBlocks) return BU_FAIL(ctx, code::kNoMoreBlocks);
  // The position is derived from the count read, so reading versions in between does not disturb
  // the block sequence.
  pos_ = firstBlockPos_ + uint64_t{blocksRead_} * sizes_.de;
  uint8_t raw[dbfmt::kDeBytes];
  BU_TRY(ctx, Fetch(ctx, raw, sizes_.de));
  ByteReader br(raw, sizes_.de);
  block = GetDe(br, sizes_.de);
  if (++blocksRead_ == blockCount_) state_ = kAtVersions;
  uint16_t& s = block.archiveSet;
  // Indices past the table are malformed; 0xFFFE and 0xFFFF are the reserved values.
  if (s != dbfmt::kNoArchive && s != dbfmt::kHiddenRevision && s >= revisions_.size())
    return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str(), entryPos_);
  bool hidden = false;
  // Blocks in revisions before the window are reported as hidden; blocks of the newest revision
  // whose chunk is past the limit are hidden too but keep their index.
  if (s == dbfmt::kHiddenRevision || (s != dbfmt::kNoArchive && s < windowStart_)) {
    s = dbfmt::kHiddenRevision;
    hidden = true;
  } else if (s + size_t{1} == revisions_.size() && chunkLimit_ >= 0 &&
             int64_t{block.chunk} > chunkLimit_) {
    hidden = true;
  }
  // Example: window start 2 and five revisions: index 1 becomes 0xFFFE, index 3 becomes 1, and
  // index 4 with chunk 10 under limit 7 becomes 2 and is reported hidden.
  if (s != dbfmt::kNoArchive && s != dbfmt::kHiddenRevision)
    s = static_cast<uint16_t>(s - windowStart_);
  // A hidden block is still filled in and counted; callers decide whether to skip it.
  if (hidden) return BU_FAIL(ctx, code::kHiddenBlock);
  return 0;
}

uint32_t DbIo::NextVersion(CallContext& ctx, VersionRecord& version) {
  ctx.ClearError();
  if (!open_ || state_ == kBroken) return BU_FAIL(ctx, code::kWrongState);
  if (!entryValid_ || state_ == kBoundary) return BU_FAIL(ctx, code::kNoMoreVersions);
  // Any block state switches to versions and starts from the first version record.
  if (state_ == kAtBlocks || state_ == kInBlocks || state_ == kAtVersions) {
    state_ = kInVersions;
    versionsRead_ = 0;
  }
  if (versionsRead_ > versionCount_)
    return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str(), entryPos_);
  if (versionsRead_ == versionCount_) {
    // After the last record the entry is at its boundary, so CopyBlocksTo or CopyVersionsTo would
    // move to the next entry.
    state_ = kBoundary;
    return BU_FAIL(ctx, code::kNoMoreVersions);
  }
  pos_ = firstVersionPos_ + uint64_t{versionsRead_} * sizes_.version;
  uint8_t raw[dbfmt::kVersionBytes];
  BU_TRY(ctx, Fetch(ctx, raw, sizes_.version));
  ByteReader vr(raw, sizes_.version);
  version = GetVersion(vr, sizes_.version);
  if (++versionsRead_ == versionCount_) state_ = kBoundary;
  uint16_t& r = version.revision;
  if (r != dbfmt::kNoArchive && r != dbfmt::kHiddenRevision && r >= revisions_.size())
    return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, name().c_str(), entryPos_);
  // The same window rebasing as for blocks, with no chunk rule.
  if (r == dbfmt::kHiddenRevision || (r != dbfmt::kNoArchive && r < windowStart_)) {
    r = dbfmt::kHiddenRevision;
  } else if (r != dbfmt::kNoArchive) {
    r = static_cast<uint16_t>(r - windowStart_);
  }
  return 0;
}

uint32_t DbIo::RestartEntryRecords(CallContext& ctx) {
  ctx.ClearError();
  // Only a valid, unbroken entry can be restarted.
  if (!open_ || !entryValid_ || state_ == kBroken) return BU_FAIL(ctx, code::kWrongState);
  BackToFirstBlock();
  return 0;
}

void DbIo::BackToFirstBlock() {
  state_ = kAtBlocks;
  blocksRead_ = versionsRead_ = 0;
  pos_ = firstBlockPos_;
}

uint32_t DbIo::CopyBlocksTo(CallContext& ctx, DiskFile& sink, uint64_t minimumFreeKb) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  // At a boundary the next entry is read first, so the copy applies to it.
  if (state_ == kBoundary) BU_TRY(ctx, NextEntry(ctx));
  const std::u16string_view at = source_->Name();
  // Free space is checked only for a source named with a drive letter and an entry that has blocks
  // or a nonzero size.
  if ((blockCount_ > 0 || entry_.disk.size != 0) && at.size() > 1 && at[1] == u':') {
    // Example: 4096 blocks need 4096 * 26 / 1024 = 104 KB more than the given minimum.
    const uint64_t needKb = minimumFreeKb + (uint64_t{blockCount_} * dbfmt::kDeBytes) / 1024;
    // The drive's free space is measured again after a second, or when the last measure comes
    // near what is needed.
    const uint64_t now = platform::FileTimeNow();
    if (!freeMeasured_ || now - freeMeasuredAt_ >= kFreeSpaceInterval ||
        freeKb_ < 2 * needKb + kFreeSpaceMarginKb) {
      freeKb_ = GetFreeKBytes(at[0]);
      freeMeasuredAt_ = now;
      freeMeasured_ = true;
    }
    if (freeKb_ < needKb) {
      // The measure is dropped on a shortage so the next call measures again.
      freeMeasured_ = false;
      return BU_FAIL_TEXTS(ctx, code::kCatalogDiskFull, at[0], u"Can't set digests.");
    }
  }
  for (;;) {
    De block;
    if (NextBlock(ctx, block) != 0) {
      // Hidden blocks are not copied; reaching the end of the list ends the loop.
      if (ctx.GetCode() == code::kHiddenBlock) continue;
      if (ctx.GetCode() == code::kNoMoreBlocks) break;
      return BU_TRACE(ctx);
    }
    BU_TRY(ctx, sink.AddBlock(ctx, block));
  }
  // Clears the end-of-blocks code left by the last NextBlock call.
  ctx.ClearError();
  return 0;
}

uint32_t DbIo::CopyVersionsTo(CallContext& ctx, DiskFile& sink) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  if (state_ == kBoundary) BU_TRY(ctx, NextEntry(ctx));
  for (;;) {
    VersionRecord version;
    if (NextVersion(ctx, version) != 0) {
      if (ctx.GetCode() == code::kNoMoreVersions) break;
      // On failure the entry is closed off so a later copy moves on instead of resuming mid-list.
      if (state_ == kInVersions) state_ = kBoundary;
      return BU_TRACE(ctx);
    }
    // Versions of revisions before the window are not copied.
    if (version.revision == dbfmt::kHiddenRevision) continue;
    if (sink.AddVersion(ctx, version) != 0) {
      if (state_ == kInVersions) state_ = kBoundary;
      return BU_TRACE(ctx);
    }
  }
  ctx.ClearError();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Accessors

bool DbIo::HasValidData() const {
  if (!open_) return false;
  const bool file = !IsFolder();
  // An entry without blocks but with a nonzero size counts as valid only when flag 0x01 is set.
  if (blockCount_ == 0 && !(header_.flags & dbfmt::kEntryFlagValidWithoutBlocks) &&
      entry_.disk.size != 0)
    return false;
  // A deleted entry is valid only with a nonzero revision index left in its size after rebasing.
  if (IsDeleted() && entry_.disk.size == 0) return false;
  (void)file;
  return true;
}

bool DbIo::HasBlockData() const {
  // Blocks are expected for entries that are not deleted and either have blocks or are empty.
  return open_ && !IsDeleted() && (blockCount_ > 0 || entry_.disk.size == 0);
}

bool DbIo::IsBeyondLimit() const {
  // A closed reader treats every entry as beyond the limit.
  if (!open_) return true;
  return chunkLimit_ >= 0 && int64_t{header_.chunk} > chunkLimit_ && !wholeFileReference_;
}

std::span<const uint8_t> DbIo::EntryVariable(size_t i) const {
  // An index past the end yields an empty view; views stay valid until the next entry header is
  // read.
  return i < entryVariableItems_.size() ? entryVariableItems_[i] : std::span<const uint8_t>();
}

std::span<const uint8_t> DbIo::Variable(size_t i) const {
  return i < variables_.size() ? variables_[i] : std::span<const uint8_t>();
}

const RevisionRecord* DbIo::Revision(size_t visibleIndex) const {
  // Visible indices start at the window, matching the rebased indices from NextBlock and
  // NextVersion; past the table gives null.
  const size_t i = windowStart_ + visibleIndex;
  return i < revisions_.size() ? &revisions_[i] : nullptr;
}

uint16_t DbIo::HeaderEngineVersion() const {
  ByteReader h(header3850_.data(), header3850_.size());
  return h.U16At(dbfmt::kHdrEngineVersion);
}

uint32_t DbIo::HeaderMachineId() const {
  ByteReader h(header3850_.data(), header3850_.size());
  return h.U32At(dbfmt::kHdrMachineId);
}

uint64_t DbIo::HeaderSetDescriptor() const {
  ByteReader h(header3850_.data(), header3850_.size());
  return h.U64At(dbfmt::kHdrSetDescriptor);
}

uint64_t DbIo::HeaderBackupTime() const {
  ByteReader h(header3850_.data(), header3850_.size());
  return h.U64At(dbfmt::kHdrBackupTime);
}

std::u16string DbIo::SetName() const {
  ByteReader h(header3850_.data(), header3850_.size());
  h.Seek(dbfmt::kHdrSetName);
  // The set name is 48 UTF-16 units, cut at the first NUL.
  std::u16string s = h.Utf16(dbfmt::kSetNameUnits);
  const size_t end = s.find(u'\0');
  if (end != std::u16string::npos) s.resize(end);
  return s;
}

uint32_t DbIo::OwnName(CallContext& ctx, std::u16string& result) const {
  ctx.ClearError();
  result.clear();
  const char* field = reinterpret_cast<const char*>(header3850_.data() + dbfmt::kHdrOwnName);
  size_t n = 0;
  while (n < dbfmt::kOwnNameBytes - 1 && field[n]) ++n;
  const std::u16string candidate = Utf8ToUtf16(std::string_view(field, n));
  // The name must be 16 hex digits, a dot and at least one more unit, and be a plain entry name;
  // example: "00000000000000A1.cat" passes.
  bool good = candidate.size() > 17 && candidate[16] == u'.';
  for (size_t i = 0; good && i < 16; ++i) good = IsHexDigit(candidate[i]);
  if (good) good = IsPlainEntryName(candidate);
  if (!good) return BU_FAIL_TEXTS(ctx, code::kBadCatalogHeader, name().c_str());
  result = candidate;
  return 0;
}

}  // namespace bueng
