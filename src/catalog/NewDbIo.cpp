/*
 * Writes a catalog file through a memory buffer. Create lays down the fixed front part, each entry
 * is framed by BeginEntry, any number of AddBlock or AddVersion calls and EndEntry, and Close
 * appends the trailer and seal before committing. buf_ holds the bytes from file offset written_
 * on, so Position() is written_ plus the buffer size. hashed_ marks how far the running MD5 has
 * gone and never covers bytes that may still be patched. Root slots, totals and a per-chunk ledger
 * of file sizes are kept in trailer_ and ledger_ as entries are added or abandoned.
 */
#include "catalog/NewDbIo.h"

#include <algorithm>
#include <cstring>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "catalog/DbIo.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"

namespace bueng {

static constexpr const char kModule[] = "NewDbIo";

namespace {

// Bytes kept in memory before they are written; the entry in progress stays in memory below
// kMaxHeld so that its back-patches need no write to the file.
constexpr size_t kFlushAt = 1 << 20;
constexpr size_t kMaxHeld = 8 << 20;
// Free space is checked again after this many bytes.
constexpr uint64_t kSpaceCheckEvery = 1 << 20;

// Reads the account bytes as 16-bit units and compares them with kMarker, including the array's
// terminating zero; the result also needs the reader's ok() after those reads.
bool IsAccountMarker(std::span<const uint8_t> account) {
  static constexpr char16_t kMarker[] = u"\\\\\\reg";
  ByteReader r(account);
  for (char16_t m : kMarker) {
    if (r.U16() != m) return false;
  }
  return r.ok();
}

}  // namespace

NewDbIo::NewDbIo() = default;

// A writer destroyed without Close abandons its output the same way an explicit Abandon call does.
NewDbIo::~NewDbIo() {
  Abandon();
}

// Returns every per-catalog field to its start state before Create writes a new file. The header
// image is refilled with zeros, so any field Create leaves unset stays zero, and the chunk number
// starts at 1.
void NewDbIo::Reset() {
  open_ = false;
  buf_.clear();
  written_ = hashed_ = 0;
  md5_.Reset();
  lastSpaceCheck_ = 0;
  spaceChecked_ = false;
  formatVersion_ = dbfmt::kFormatVersion;
  deSize_ = dbfmt::kDeBytes;
  header3850_.assign(dbfmt::kHeaderImageBytes, 0);
  inEntry_ = entryIsFile_ = needNewHeader_ = false;
  entryPos_ = digestPos_ = 0;
  header_ = EntryHeader{};
  blocksAdded_ = versionsAdded_ = 0;
  pinnedChunk_.reset();
  written_digest_ = pending_ = FileDigest{};
  currentFileSize_ = 0;
  trailer_ = CatalogTrailer{};
  currentRevision_ = 0;
  chunk_ = 1;
  ledger_.clear();
}

// Leaves buf_, the counters and the ledger as they are; the next Create clears them through Reset.
void NewDbIo::Abandon() {
  out_.Abandon();
  open_ = false;
  inEntry_ = false;
}

// ---------------------------------------------------------------------------------------------
// Output

uint32_t NewDbIo::WriteFile(CallContext& ctx, uint64_t pos, const uint8_t* data, size_t n) {
  // Always seeks first, so a read-back by HashUpTo or an earlier patch cannot leave the file
  // position wrong for this write.
  platform::File& f = out_.file();
  uint32_t err = f.Seek(static_cast<int64_t>(pos), platform::SeekFrom::kBegin);
  size_t put = 0;
  if (err == 0) err = f.Write(data, n, put);
  if (err == 0 && put < n) err = 29;  // ERROR_WRITE_FAULT
  if (err) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, path_);
  return 0;
}

// Extends the running MD5 to file offset limit, in file order. Example: with written_ = 3 MiB,
// hashed_ = 1 MiB and limit = 3.5 MiB, it reads 2 MiB back from the file in 64 KiB pieces, then
// hashes buf_[0, 0.5 MiB). A limit at or below hashed_ does nothing.
uint32_t NewDbIo::HashUpTo(CallContext& ctx, uint64_t limit) {
  if (limit <= hashed_) return 0;
  // Bytes already written (an entry larger than kMaxHeld) are read back once.
  if (hashed_ < written_) {
    platform::File& f = out_.file();
    std::vector<uint8_t> back(64 * 1024);
    uint32_t err = f.Seek(static_cast<int64_t>(hashed_), platform::SeekFrom::kBegin);
    const uint64_t end = std::min(limit, written_);
    while (err == 0 && hashed_ < end) {
      size_t got = 0;
      err = f.Read(back.data(), static_cast<size_t>(std::min<uint64_t>(back.size(), end - hashed_)),
                   got);
      if (err == 0 && got == 0) err = 38;  // ERROR_HANDLE_EOF
      if (err == 0) {
        md5_.Update(back.data(), got);
        hashed_ += got;
      }
    }
    if (err) return BU_FAIL_TEXTS(ctx, code::kReadFailed, err, path_);
  }
  if (limit > hashed_) {
    // Here hashed_ is at least written_, so the offset into buf_ cannot go negative; limit must
    // not pass Position().
    const size_t at = static_cast<size_t>(hashed_ - written_);
    const size_t n = static_cast<size_t>(limit - hashed_);
    md5_.Update(buf_.data() + at, n);
    hashed_ = limit;
  }
  return 0;
}

// Hashes up to finalLimit, then writes all of buf_ at written_ and empties it. Bytes between
// finalLimit and the new written_ are on disk but unhashed, so they can still be patched.
uint32_t NewDbIo::FlushBuffer(CallContext& ctx, uint64_t finalLimit) {
  BU_TRY(ctx, HashUpTo(ctx, finalLimit));
  if (buf_.empty()) return 0;
  BU_TRY(ctx, WriteFile(ctx, written_, buf_.data(), buf_.size()));
  written_ += buf_.size();
  buf_.clear();
  return 0;
}

uint32_t NewDbIo::Patch(CallContext& ctx, uint64_t pos, std::span<const uint8_t> bytes) {
  // Hashed bytes are final: changing them would make the seal disagree with the file, so such a
  // patch is refused.
  if (pos < hashed_) return BU_FAIL(ctx, code::kWrongState);
  // The start position alone decides whether the patch goes to buf_ or to the file.
  if (pos >= written_) {
    CopyBytes(buf_.data() + (pos - written_), bytes.data(), bytes.size());
    return 0;
  }
  BU_TRY(ctx, WriteFile(ctx, pos, bytes.data(), bytes.size()));
  return 0;
}

// Checks at most once per kSpaceCheckEvery bytes of output, and only for paths that begin with a
// drive letter and a colon. Example: after a check at 5 MiB, the next one runs at a Position() of
// 6 MiB or more.
uint32_t NewDbIo::CheckFreeSpace(CallContext& ctx) {
  const uint64_t at = Position();
  if (spaceChecked_ && at - lastSpaceCheck_ < kSpaceCheckEvery) return 0;
  spaceChecked_ = true;
  lastSpaceCheck_ = at;
  if (path_.size() < 2 || path_[1] != u':') return 0;
  if (GetFreeKBytes(path_[0]) < minimumFreeKb_)
    return BU_FAIL_TEXTS(ctx, code::kCatalogDiskFull, path_[0]);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Create

uint32_t NewDbIo::Create(CallContext& ctx, const CatalogCreateArgs& a) {
  ctx.ClearError();
  if (open_) return BU_FAIL_TEXTS(ctx, code::kWrongState, a.path);
  // A previous catalog that is closed counts as none.
  DbIo* prev = a.previous && a.previous->IsOpen() ? a.previous : nullptr;

  // Everything that can be refused is refused before a byte is written.
  const bool carryHistory = prev && !a.freshHistory;
  // The new revision comes after the previous visible ones. Example: 4 of them give 5 records, and
  // the new record's index is 4.
  const uint64_t revisionCount = carryHistory ? prev->VisibleRevisionCount() + 1 : 1;
  if (revisionCount > dbfmt::kMaxRevisions)
    return BU_FAIL_TEXTS(ctx, code::kLimitReached, a.path, static_cast<uint32_t>(revisionCount));
  std::vector<std::array<uint8_t, 8>> keys;
  if (prev) keys = prev->ArchiveKeys();
  // The given key is added only when the list lacks it. With no previous catalog and no key the
  // list stays empty, and Create fails.
  if (a.archiveKey && std::find(keys.begin(), keys.end(), *a.archiveKey) == keys.end())
    keys.push_back(*a.archiveKey);
  // Both counts are stored in 32-bit header fields.
  if (keys.empty() || keys.size() > 0xFFFFFFFFu || a.embedded.size() > 0xFFFFFFFFu)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, a.path);

  // Catalog variables.
  std::vector<uint8_t> area;
  // A given variable with data is used as is. One without data takes the previous variable of that
  // index, or an empty one when there is none.
  if (!a.variables.empty()) {
    std::vector<std::span<const uint8_t>> vars;
    for (size_t i = 0; i < a.variables.size(); ++i) {
      const CatalogVariable& v = a.variables[i];
      if (v.data) {
        vars.emplace_back(v.data, v.size);
      } else if (prev && i < prev->VariableCount()) {
        vars.push_back(prev->Variable(i));
      } else {
        vars.emplace_back();
      }
    }
    // Previous variables beyond the given count are kept, so a shorter list drops none of them.
    if (prev && a.variables.size() <= prev->VariableCount()) {
      for (size_t i = a.variables.size(); i < prev->VariableCount(); ++i)
        vars.push_back(prev->Variable(i));
    }
    // The area is four 16-bit words, then a low and a high 16-bit size half per variable, then the
    // data. Example: sizes 10, 0 and 5 give 8 + 12 = 20 = 4*(3+2) header bytes and 35 bytes in
    // all.
    uint64_t length = 4 * (uint64_t{vars.size()} + 2);
    for (const auto& v : vars) length += v.size();
    // The total must fit in 31 bits. The table's word count and its byte length each go into a
    // 16-bit field.
    if (length > 0x7FFFFFFF || 2 * vars.size() > 0xFFFF || 4 * (vars.size() + 2) > 0xFFFF)
      return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, a.path);
    ByteWriter w(area);
    w.U16(dbfmt::kDbhxSignature);
    w.U16(dbfmt::kDbhxVersion);
    w.U16(static_cast<uint16_t>(4 * (vars.size() + 2)));
    w.U16(static_cast<uint16_t>(2 * vars.size()));
    for (const auto& v : vars) {
      w.U16(static_cast<uint16_t>(v.size()));
      w.U16(static_cast<uint16_t>(v.size() >> 16));
    }
    for (const auto& v : vars) w.Bytes(v);
  } else if (prev) {
    const auto previousArea = prev->VariableArea();
    area.assign(previousArea.begin(), previousArea.end());
  }

  // The file, beside its final name.
  Reset();
  std::u16string full;
  // out_ is given a file beside the final name. full is the resolved path, used for messages, for
  // the own name and for the drive-letter space check.
  BU_TRY(ctx, BeginFileReplacement(ctx, a.path, a.overwrite, platform::ReplaceMode::kOwnerOnly,
                                   out_, full));
  path_ = full;
  minimumFreeKb_ = a.minimumFreeKb;
  log_ = a.log;

  // Only a previous format in [kFirst44ByteDigest, kFirst26ByteDe) is kept. It brings the legacy
  // block-record size that AddBlock uses.
  if (a.keepPreviousFormat && prev && prev->FormatVersion() >= dbfmt::kFirst44ByteDigest &&
      prev->FormatVersion() < dbfmt::kFirst26ByteDe) {
    formatVersion_ = prev->FormatVersion();
    deSize_ = dbfmt::kLegacyDeBytes;
  }

  // Header image.
  {
    ByteWriter h(header3850_.data(), header3850_.size());
    h.U16(dbfmt::kHeaderSignature);
    // An area longer than kVariableAreaMin selects the long-area header version.
    h.U16(area.size() > dbfmt::kVariableAreaMin ? dbfmt::kHeaderVersionLongArea
                                                : dbfmt::kHeaderVersionShortArea);
    h.U16(a.engineVersion);
    h.U32(a.machineId);
    h.U64(a.setDescriptor);
    h.U64(a.backupTime);
    const size_t sep = full.find_last_of(u'\\');
    std::string own = Utf16ToUtf8(sep == std::u16string::npos ? full : full.substr(sep + 1));
    // One byte is left for a terminating zero from the zero-filled image, which is where OwnName
    // stops.
    if (own.size() > dbfmt::kOwnNameBytes - 1) own.resize(dbfmt::kOwnNameBytes - 1);
    std::memcpy(header3850_.data() + dbfmt::kHdrOwnName, own.data(), own.size());
    ByteWriter sn(header3850_.data() + dbfmt::kHdrSetName, 2 * dbfmt::kSetNameUnits);
    sn.Utf16(a.setName.substr(0, dbfmt::kSetNameUnits));
    ByteWriter t(header3850_.data() + dbfmt::kHdrRevisionTag, 10);
    t.U16(a.revisionTag);
    t.U32(static_cast<uint32_t>(keys.size()));
    t.U32(static_cast<uint32_t>(a.embedded.size()));
    // Account ranges are copied only from a record long enough and not starting with the marker.
    // The OS version is written for any non-empty account.
    if (a.account.size() >= dbfmt::kAccountBytesNeeded && !IsAccountMarker(a.account)) {
      for (const auto& r : dbfmt::kAccountRanges)
        std::memcpy(header3850_.data() + r.header, a.account.data() + r.account, r.length);
    }
    if (!a.account.empty()) {
      ByteWriter os(header3850_.data() + dbfmt::kHdrOsVersion, 16);
      for (uint32_t v : a.osVersion) os.U32(v);
    }
    ByteWriter l(header3850_.data() + dbfmt::kHdrVariableLength, 4);
    l.U32(static_cast<uint32_t>(area.size()));
  }

  // buf_ is empty after Reset, so these bytes start at file offset 0.
  ByteWriter w(buf_);
  w.U16(dbfmt::kPrefixSignature);
  w.U16(formatVersion_);
  w.Bytes(header3850_.data(), dbfmt::kHeaderBytes);
  w.Bytes(area.data(), area.size());
  // The area always takes at least kVariableAreaMin bytes in the file; a short one is zero-padded.
  if (area.size() < dbfmt::kVariableAreaMin) w.Zeros(dbfmt::kVariableAreaMin - area.size());
  // The image also keeps the area's first bytes, at most kVariableAreaMin, right after the header.
  if (!area.empty())
    std::memcpy(header3850_.data() + dbfmt::kHeaderBytes, area.data(),
                std::min(area.size(), dbfmt::kVariableAreaMin));
  for (const auto& k : keys) w.Bytes(k.data(), k.size());
  w.Bytes(a.embedded);
  // Revision table.
  w.U16(dbfmt::kRevisionSignature);
  w.U16(dbfmt::kRevisionVersion);
  w.U32(carryHistory ? prev->RevisionHeadWord() : 0);
  w.U16(static_cast<uint16_t>(revisionCount));
  if (carryHistory) {
    for (size_t i = 0; i < prev->VisibleRevisionCount(); ++i) PutRevision(w, *prev->Revision(i));
  }
  PutRevision(w, RevisionRecord{a.setDescriptor, a.backupTime, a.revisionTag, 0});
  // The index of the record that PutRevision added last.
  currentRevision_ = static_cast<uint16_t>(revisionCount - 1);
  trailer_.version = formatVersion_;
  // The whole front part is hashed and written before open_ is set. On failure the file is
  // abandoned and the writer stays closed.
  if (FlushBuffer(ctx, Position()) != 0) {
    Abandon();
    return BU_TRACE(ctx);
  }
  open_ = true;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Entries

uint32_t NewDbIo::BeginEntry(CallContext& ctx, const DirEntry& entry, const EntryStart& start) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  // An entry still open is finished first; if that fails, the failure is reported as a state
  // error.
  if (inEntry_ && EndEntry(ctx) != 0) return BU_FAIL(ctx, code::kWrongState);
  std::vector<std::span<const uint8_t>> items;
  if (!SplitEntryVariables(start.variables, items))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, path_);
  // Everything before this entry is final now.
  if (buf_.size() >= kFlushAt) BU_TRY(ctx, FlushBuffer(ctx, Position()));
  // Hashing up to the entry start marks every earlier byte final.
  BU_TRY(ctx, HashUpTo(ctx, Position()));

  entryPos_ = Position();
  const DiskEntry& d = entry.disk;
  const bool folder = (d.attributes & kEntryAttrDirectory) != 0;
  if (d.depth == 0) {
    const std::u16string_view rootName = entry.Name();
    if (rootName.empty()) return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, path_);
    const char16_t letter = platform::UpperDriveLetter(rootName[0]);
    // Example: a root whose letter maps to 'C' fills roots[2]. rootCount counts every root, letter
    // or not.
    if (letter >= u'A' && letter <= u'Z') {
      if (entryPos_ > 0xFFFFFFFFu) {
        // The trailer's slot is 32 bits: a root beyond 4 GiB gets none.
        LogTo(log_, u"Catalog root entry %s beyond 4 GiB has no root slot.",
              std::u16string(rootName));
        trailer_.roots[letter - u'A'] = 0;
      } else {
        trailer_.roots[letter - u'A'] = static_cast<uint32_t>(entryPos_);
      }
    }
    ++trailer_.rootCount;
  }
  header_ = EntryHeader{};
  header_.blockCount = start.blockCount;
  header_.variablesLength = static_cast<uint16_t>(start.variables.size());
  header_.flags = static_cast<uint8_t>((start.deleted ? dbfmt::kEntryFlagDeleted : 0) |
                                       (start.validWithoutBlocks ? 0x01 : 0));
  // Unless changedNow is set the header carries chunk 0. A rewritten header in EndEntry carries
  // the current or pinned chunk instead.
  header_.chunk = start.changedNow ? chunk_ : 0;
  header_.versionCount = start.versionCount;
  ByteWriter w(buf_);
  PutEntryHeader(w, header_);
  w.Bytes(start.variables);
  entryIsFile_ = !folder;
  currentFileSize_ = folder ? 0 : d.size;
  // Each file's size is charged to the current chunk; SetChunkNumber and AbandonEntry move or
  // remove that share.
  if (!folder) ledger_[chunk_] += static_cast<int64_t>(d.size);
  PutEntryRecord(w, d);
  if (d.longNameLength) {
    const std::string_view longName = entry.LongNameUtf8();
    // Example: with longNameLength 6, the name "abcdefgh" is stored as "abcde" plus one zero byte.
    // A shorter name is zero-padded to 6 bytes.
    std::string stored(longName.substr(0, d.longNameLength - 1u));
    stored.resize(d.longNameLength, '\0');
    w.Bytes(stored.data(), stored.size());
  }
  if (!folder) {
    digestPos_ = Position();
    written_digest_ = start.digest ? *start.digest : FileDigest{};
    // The unset marker word is never stored.
    if (written_digest_.reserved == dbfmt::kUnsetDigestWord) written_digest_.reserved = 0;
    PutFileDigest(w, written_digest_);
  }
  // pending_ starts equal to what was written, so EndEntry patches the digest only when
  // SetFileDigest gave a different md5.
  pending_ = written_digest_;
  ++trailer_.entryTotal;
  blocksAdded_ = versionsAdded_ = 0;
  needNewHeader_ = false;
  pinnedChunk_.reset();
  inEntry_ = true;
  // A failure here leaves the entry begun.
  BU_TRY(ctx, CheckFreeSpace(ctx));
  return 0;
}

uint32_t NewDbIo::AddBlock(CallContext& ctx, const De& block) {
  ctx.ClearError();
  if (!open_ || !inEntry_) return BU_FAIL(ctx, code::kWrongState);
  ByteWriter w(buf_);
  PutDe(w, block, deSize_);
  if (capture_ != nullptr) capture_->push_back(block);
  ++blocksAdded_;
  ++trailer_.blockTotal;
  // An entry of very many blocks does not stay in memory: its bytes go out unhashed and are
  // read back once it is final.
  if (buf_.size() >= kMaxHeld) BU_TRY(ctx, FlushBuffer(ctx, entryPos_));
  return 0;
}

uint32_t NewDbIo::AddVersion(CallContext& ctx, const VersionRecord& version) {
  ctx.ClearError();
  if (!open_ || !inEntry_) return BU_FAIL(ctx, code::kWrongState);
  ByteWriter w(buf_);
  PutVersion(w, version);
  ++versionsAdded_;
  if (buf_.size() >= kMaxHeld) BU_TRY(ctx, FlushBuffer(ctx, entryPos_));
  return 0;
}

uint32_t NewDbIo::BlockWritten(CallContext& ctx, uint32_t count) {
  ctx.ClearError();
  // Counts one entry and the low 16 bits of count in the trailer; no bytes are written.
  ++trailer_.entryTotal;
  trailer_.blockTotal += count & 0xFFFF;
  return 0;
}

// Each of these four builds a VersionRecord at the revision index set by Create and passes it to
// AddVersion.
uint32_t NewDbIo::AddSupersededVersion(CallContext& ctx, const DiskEntry& image) {
  return AddVersion(ctx, VersionRecord{dbfmt::kKindSuperseded, image.attributes,
                                       image.lastWriteTime, image.size, currentRevision_});
}

uint32_t NewDbIo::AddLastStateVersion(CallContext& ctx, const DiskEntry& image) {
  return AddVersion(ctx, VersionRecord{dbfmt::kKindLastState, 0, image.lastWriteTime, image.size,
                                       currentRevision_});
}

uint32_t NewDbIo::AddTimeVersion(CallContext& ctx, uint64_t backupTime) {
  return AddVersion(ctx,
                    VersionRecord{dbfmt::kKindPresentAgain, 0, backupTime, 0, currentRevision_});
}

uint32_t NewDbIo::AddNewVersion(CallContext& ctx, const DiskEntry& image) {
  return AddVersion(ctx, VersionRecord{dbfmt::kKindNew, image.attributes, image.lastWriteTime,
                                       image.size, currentRevision_});
}

uint32_t NewDbIo::EndEntry(CallContext& ctx) {
  ctx.ClearError();
  if (!open_ || !inEntry_) return BU_FAIL(ctx, code::kWrongState);
  // Only the md5 fields are compared, so a change in the other digest fields alone is not patched.
  const bool digestChanged = entryIsFile_ && pending_.md5 != written_digest_.md5;
  const bool headerChanged = blocksAdded_ != header_.blockCount ||
                             versionsAdded_ != header_.versionCount || needNewHeader_;
  if (headerChanged) {
    header_.blockCount = blocksAdded_;
    header_.versionCount = versionsAdded_;
    // A chunk pinned by CopyEntry wins over the writer's current chunk.
    header_.chunk = pinnedChunk_ ? *pinnedChunk_ : chunk_;
    std::vector<uint8_t> bytes;
    ByteWriter w(bytes);
    PutEntryHeader(w, header_);
    BU_TRY(ctx, Patch(ctx, entryPos_, bytes));
  }
  if (digestChanged) {
    std::vector<uint8_t> bytes;
    ByteWriter w(bytes);
    PutFileDigest(w, pending_);
    BU_TRY(ctx, Patch(ctx, digestPos_, bytes));
    written_digest_ = pending_;
  }
  inEntry_ = false;
  return 0;
}

uint32_t NewDbIo::AbandonEntry(CallContext& ctx) {
  ctx.ClearError();
  if (!open_ || !inEntry_) return BU_FAIL(ctx, code::kWrongState);
  // When the entry is still wholly in buf_, cutting the buffer back to the entry start drops it.
  if (entryPos_ >= written_) {
    buf_.resize(static_cast<size_t>(entryPos_ - written_));
  } else {
    // A long entry went out already: later bytes overwrite it and the file is cut back to the
    // entry's start now, so nothing of it can survive behind a shorter rest.
    buf_.clear();
    written_ = entryPos_;
    if (const uint32_t err = out_.file().SetSize(entryPos_))
      return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, path_);
  }
  if (hashed_ > entryPos_) return BU_FAIL(ctx, code::kWrongState);
  --trailer_.entryTotal;
  // Reverts what BeginEntry and AddBlock added to the trailer totals.
  trailer_.blockTotal -= blocksAdded_;
  // Takes the file's size back from the current chunk, where BeginEntry or SetChunkNumber put it.
  if (currentFileSize_) {
    auto share = ledger_.find(chunk_);
    if (share != ledger_.end()) share->second -= static_cast<int64_t>(currentFileSize_);
  }
  currentFileSize_ = 0;
  blocksAdded_ = versionsAdded_ = 0;
  inEntry_ = false;
  return 0;
}

uint32_t NewDbIo::CopyEntry(CallContext& ctx, DbIo& previous, bool withBlocks) {
  ctx.ClearError();
  if (!open_ || !previous.IsOpen()) return BU_FAIL(ctx, code::kWrongState);
  EntryStart start;
  start.variables = previous.EntryVariableBytes();
  // Without blocks, the header is written with one block to match the single empty record added
  // below.
  start.blockCount = withBlocks ? previous.BlockCount() : 1;
  start.versionCount = previous.VersionCount();
  start.digest = &previous.Digest();
  start.deleted = previous.IsDeleted();
  start.validWithoutBlocks = previous.HasValidData();
  // Held by value. pending_ gets it with reserved cleared, and EndEntry patches the digest only if
  // its md5 differs from the one BeginEntry wrote.
  const FileDigest previousDigest = previous.Digest();
  BU_TRY(ctx, BeginEntry(ctx, previous.Entry(), start));
  if (withBlocks) {
    BU_TRY(ctx, previous.CopyBlocksTo(ctx, *this, minimumFreeKb_));
  } else {
    // The one empty block record stands for data kept elsewhere; this entry alone keeps the
    // previous entry's chunk number, the writer's own chunk and ledger stay as they are.
    BU_TRY(ctx, AddBlock(ctx, De{}));
    pinnedChunk_ = previous.EntryChunk();
    // Forces a header patch only when the written chunk differs from the pinned one.
    if (header_.chunk != *pinnedChunk_) needNewHeader_ = true;
  }
  if (previous.VersionCount() > 0) BU_TRY(ctx, previous.CopyVersionsTo(ctx, *this));
  pending_ = previousDigest;
  pending_.reserved = 0;
  BU_TRY(ctx, EndEntry(ctx));
  return 0;
}

uint32_t NewDbIo::CopyRest(CallContext& ctx, DbIo& previous, bool stopAtRoot, bool closeWhenDone,
                           bool withBlocks) {
  ctx.ClearError();
  uint32_t rc = 0;
  // The depth test comes before each copy, so with stopAtRoot a current entry that is a root is
  // not copied at all.
  while (previous.IsOpen() && (!stopAtRoot || previous.EntryDepth() != 0)) {
    if ((rc = CopyEntry(ctx, previous, withBlocks)) != 0) break;
    if ((rc = previous.NextEntry(ctx)) != 0) break;
  }
  // A previous catalog that reported its end is closed in any case. A clean stop is closed only on
  // request.
  if (previous.IsOpen() && ((rc == 0 && closeWhenDone) || rc == code::kCatalogEnd)) {
    // A separate context keeps a close error from overwriting ctx; rc is returned unchanged.
    CallContext closing;
    (void)previous.Close(closing);
  }
  return rc;
}

void NewDbIo::SetChunkNumber(uint32_t chunk) {
  // Moves the current file's share. Example: a 1000-byte file charged to chunk 1 gets ledger[1] -=
  // 1000 and ledger[3] += 1000 on SetChunkNumber(3).
  if (currentFileSize_) {
    auto old = ledger_.find(chunk_);
    if (old != ledger_.end()) old->second -= static_cast<int64_t>(currentFileSize_);
    ledger_[chunk] += static_cast<int64_t>(currentFileSize_);
  }
  chunk_ = chunk;
  if (inEntry_) needNewHeader_ = true;
}

std::u16string NewDbIo::OwnName() const {
  const char* field = reinterpret_cast<const char*>(header3850_.data() + dbfmt::kHdrOwnName);
  size_t n = 0;
  while (n < dbfmt::kOwnNameBytes - 1 && field[n]) ++n;
  return Utf8ToUtf16(std::string_view(field, n));
}

uint32_t NewDbIo::Close(CallContext& ctx) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  uint32_t rc = 0;
  // An entry left open is finished first, which applies any pending header or digest patch.
  if (inEntry_) rc = EndEntry(ctx);
  if (rc == 0) {
    ByteWriter w(buf_);
    // The trailer goes out with a zeroed digest.
    trailer_.digest = {};
    PutTrailer(w, trailer_);
    // The seal is the last kSealBytes of the trailer. It holds the MD5 of every byte before it,
    // and it lies in buf_ because the trailer was just appended.
    const uint64_t sealAt = Position() - dbfmt::kSealBytes;
    rc = HashUpTo(ctx, sealAt);
    if (rc == 0) {
      seal_ = md5_.Peek();
      std::memcpy(buf_.data() + (sealAt - written_), seal_.data(), seal_.size());
      // The seal bytes themselves are hashed too, so hashed_ reaches Position() before the final
      // flush.
      rc = HashUpTo(ctx, Position());
    }
    if (rc == 0) rc = FlushBuffer(ctx, Position());
    if (rc == 0) {
      if (const uint32_t err = out_.Commit()) rc = BU_FAIL_TEXTS(ctx, err, path_);
    }
  } else {
    rc = BU_TRACE(ctx);
  }
  // On any failure the output is abandoned and the file under the final name is not replaced.
  if (rc != 0) out_.Abandon();
  open_ = false;
  inEntry_ = false;
  return rc;
}

}  // namespace bueng
