// The return-file reader.
#include "archive/SecRetIo.h"

#include <string>

#include "archive/ReturnFileFormat.h"
#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "base/Logging.h"
#include "catalog/DbFormat.h"
#include "catalog/DbIo.h"
#include "catalog/DbRecords.h"
#include "platform/PlatformFs.h"

namespace bueng {

static constexpr const char kModule[] = "SecRetIo";

// Returns every member to its default: the flags, position, data end, key list (in keys_ and in
// the decoder), header, entry and a block run with nothing to read. The ByteSource Open calls it
// before reading and on every failure, and Close calls it after closing, so a failed or closed
// reader holds no state from the last file.
void SecRetIo::Reset() {
  open_ = verified_ = broken_ = atEnd_ = inProgress_ = false;
  source_ = nullptr;
  version_ = 0;
  pos_ = 0;
  dataEnd_ = 0;
  keys_.clear();
  header_ = ReturnFileHeader{};
  entry_.Clear();
  decoder_.SetKeys({});
  run_.Begin(0, 0, false, 0);
}

// The decoder is handed keys_, the reader's own copy, rather than the caller's span. ReadHead uses
// this to install the key list it read from the head.
void SecRetIo::SetKeys(std::span<const ArchiveKey> keys) {
  keys_.assign(keys.begin(), keys.end());
  decoder_.SetKeys(keys_);
}

uint32_t SecRetIo::Open(CallContext& ctx, const char16_t* path, bool strict, LogSink* log) {
  ctx.ClearError();
  if (open_) return BU_FAIL(ctx, code::kWrongState);
  BU_TRY(ctx, file_.Open(ctx, path, kFileOpenRead));
  // The path overload reads through fileSource_, which is attached to file_, by way of the
  // ByteSource overload. If either step fails, the file is closed with a discarded context, so ctx
  // keeps the first error for the trace.
  if (fileSource_.Attach(ctx, file_) != 0 || Open(ctx, fileSource_, strict, log) != 0) {
    CallContext ignored;
    (void)CloseFile(ignored);
    return BU_TRACE(ctx);
  }
  return 0;
}

uint32_t SecRetIo::Open(CallContext& ctx, ByteSource& source, bool strict, LogSink* log) {
  ctx.ClearError();
  if (open_) return BU_FAIL(ctx, code::kWrongState);
  Reset();
  source_ = &source;
  auto fail = [&] {
    Reset();
    return BU_TRACE(ctx);
  };
  // The seal is checked before anything else is read. Only a digest mismatch on a non-strict open
  // is let through: the error is cleared and verified_ stays false. Any other code, and a mismatch
  // on a strict open, resets the reader and fails.
  const uint32_t seal = source.VerifySeal(ctx, nullptr);
  if (seal == code::kDigestMismatch && !strict) {
    ctx.ClearError();
    verified_ = false;
    LogTo(log, u"Return file %s: the seal does not match; read unverified.",
          std::u16string(source.Name()));
  } else if (seal != 0) {
    return fail();
  } else {
    verified_ = true;
  }
  // Every later bound check (head, key list, entry records, blocks) uses dataEnd_, not the
  // source's size.
  dataEnd_ = source.Size() - retfmt::kSealBytes;  // the seal check saw more than 16 bytes
  if (ReadHead(ctx) != 0) return fail();
  open_ = true;
  return 0;
}

uint32_t SecRetIo::ReadHead(CallContext& ctx) {
  constexpr size_t kFixed = retfmt::kHeadBytes + 2;
  if (dataEnd_ < kFixed) return BU_FAIL_TEXTS(ctx, code::kShortRead, source_->Name(), uint64_t{0});
  uint8_t head[kFixed];
  BU_TRY(ctx, source_->ReadAt(ctx, 0, head, kFixed));
  pos_ = kFixed;
  ByteReader r(head, kFixed);
  const uint16_t signature = r.U16();
  version_ = r.U16();
  const uint16_t count = r.U16();
  if (signature != retfmt::kHeadSignature || version_ > retfmt::kMaxHeadVersion)
    return BU_FAIL_TEXTS(ctx, code::kBadReturnFile, source_->Name(), uint32_t{signature},
                         uint32_t{version_});
  // With no keys, pos_ stays just after the fixed part and the key list stays empty.
  if (count == 0) return 0;
  // The size is computed in 64 bits, so even a count of 0xFFFF cannot overflow. The check
  // subtracts kFixed only after dataEnd_ >= kFixed was established. pos_ moves past the whole
  // list, extra bytes included, although only the count's key bytes are taken from it.
  const uint64_t listBytes = uint64_t{count} * retfmt::kKeyBytes + retfmt::kExtraBytes;
  if (dataEnd_ - kFixed < listBytes)
    return BU_FAIL_TEXTS(ctx, code::kShortRead, source_->Name(), uint64_t{kFixed});
  std::vector<uint8_t> list(listBytes);
  BU_TRY(ctx, source_->ReadAt(ctx, pos_, list.data(), list.size()));
  pos_ += listBytes;
  ByteReader kr(list);
  std::vector<ArchiveKey> keys(count);
  for (ArchiveKey& k : keys) kr.Bytes(k.data(), k.size());
  SetKeys(keys);
  return 0;
}

// Does anything only when the path overload opened file_. fileSource_ is replaced with an empty
// source before file_ is closed.
uint32_t SecRetIo::CloseFile(CallContext& ctx) {
  if (!file_.IsOpen()) return 0;
  fileSource_ = FileByteSource{};
  return file_.Close(ctx);
}

uint32_t SecRetIo::Close(CallContext& ctx) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  // The reader is reset even when closing the file fails, so it ends up closed either way and
  // returns the file's error.
  const uint32_t rc = CloseFile(ctx);
  Reset();
  return rc ? BU_TRACE(ctx) : 0;
}

uint32_t SecRetIo::ReadEntry(CallContext& ctx) {
  // Reads, at pos_, the short entry record, then the rest of the long record when its first two
  // 16-bit fields carry the long mark and version, then the long name. Each length is checked
  // against left, the bytes remaining before dataEnd_.
  const uint64_t at = pos_;
  auto malformed = [&] { return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, source_->Name(), at); };
  auto cut = [&] { return BU_FAIL_TEXTS(ctx, code::kShortRead, source_->Name(), at); };
  // left is zero when pos_ is at or past dataEnd_, so the cut check refuses every read below.
  const uint64_t left = dataEnd_ > at ? dataEnd_ - at : 0;
  uint8_t rec[dbfmt::kEntryRecordLong];
  if (left < dbfmt::kEntryRecordShort) return cut();
  BU_TRY(ctx, source_->ReadAt(ctx, at, rec, dbfmt::kEntryRecordShort));
  size_t recLen = dbfmt::kEntryRecordShort;
  {
    ByteReader peek(rec, 4);
    if (peek.U16() == dbfmt::kLongRecordMark && peek.U16() == dbfmt::kLongRecordVersion) {
      recLen = dbfmt::kEntryRecordLong;
      if (left < recLen) return cut();
      BU_TRY(ctx,
             source_->ReadAt(ctx, at + dbfmt::kEntryRecordShort, rec + dbfmt::kEntryRecordShort,
                             dbfmt::kEntryRecordLong - dbfmt::kEntryRecordShort));
    }
  }
  ByteReader rr(rec, recLen);
  const DiskEntry disk = GetEntryRecord(rr);
  std::string longName;
  if (disk.longNameLength) {
    // left - recLen cannot wrap, because left >= recLen was checked for whichever record length
    // applies.
    if (left - recLen < disk.longNameLength) return cut();
    longName.resize(disk.longNameLength);
    BU_TRY(ctx, source_->ReadAt(ctx, at + recLen, reinterpret_cast<uint8_t*>(longName.data()),
                                disk.longNameLength));
    // The stored length counts one terminating zero, which must end the name.
    if (longName.find('\0') != longName.size() - 1) return malformed();
    longName.pop_back();
  }
  // pos_ moves past the record and name before the name check, so a rejected name still leaves
  // pos_ beyond it. NextFile then marks the reader broken.
  pos_ = at + recLen + disk.longNameLength;
  entry_.FillFromDisk(disk, longName);
  if (!IsPlainEntryName(entry_.Name())) {
    entry_.Clear();
    return malformed();
  }
  return 0;
}

uint32_t SecRetIo::NextFile(CallContext& ctx) {
  ctx.ClearError();
  if (!open_ || broken_) return BU_FAIL_TEXTS(ctx, code::kWrongState, SourceName());
  if (atEnd_) return BU_FAIL(ctx, code::kCatalogEnd);
  // The unread blocks of the current file are skipped first; otherwise pos_ would still point into
  // that file's data.
  if (inProgress_) BU_TRY(ctx, SkipFile(ctx));
  header_ = ReturnFileHeader{};
  entry_.Clear();
  uint32_t got = 0;
  const uint32_t rc = ReadReturnFileHeader(ctx, *source_, pos_, dataEnd_, header_, got);
  // atEnd_ makes the end sticky: the check above answers every later call without reading.
  if (rc == code::kCatalogEnd) {
    atEnd_ = true;
    return BU_TRACE(ctx);
  }
  // Past a damaged header or record the next file's position is unknown.
  if (rc == 0) pos_ += header_.headerBytes;
  // After a header or entry failure, broken_ is set. NextFile, ReadData and SkipFile then all
  // refuse with kWrongState until the reader is closed.
  if (rc != 0 || ReadEntry(ctx) != 0) {
    broken_ = true;
    return BU_TRACE(ctx);
  }
  // The block run starts right after the long name, uses the header's block count and legacy flag,
  // and may not read past dataEnd_.
  run_.Begin(pos_, header_.blockCount, (header_.flags & retfmt::kFlagLegacyBlocks) != 0, dataEnd_);
  inProgress_ = true;
  return 0;
}

uint32_t SecRetIo::ReadData(CallContext& ctx, std::span<uint8_t> out, size_t& got,
                            bool& endOfFile) {
  ctx.ClearError();
  got = 0;
  endOfFile = false;
  if (!open_ || broken_ || !inProgress_) return BU_FAIL_TEXTS(ctx, code::kWrongState, SourceName());
  const uint32_t rc = run_.Read(ctx, *source_, decoder_, out, got, endOfFile);
  // A wrong key or block length leaves broken_ and inProgress_ as they were. The caller may then
  // call SetKeys and read again, or call SkipFile. Any other failure breaks the reader.
  if (rc == code::kWrongKey || rc == code::kWrongBlockLength) return BU_TRACE(ctx);
  if (rc != 0) {
    broken_ = true;
    return BU_TRACE(ctx);
  }
  if (endOfFile) {
    inProgress_ = false;
    // Once the last byte is delivered, pos_ takes the run's position, where NextFile reads the
    // next header.
    pos_ = run_.position();
  }
  return 0;
}

uint32_t SecRetIo::SkipFile(CallContext& ctx) {
  ctx.ClearError();
  if (!open_ || broken_) return BU_FAIL_TEXTS(ctx, code::kWrongState, SourceName());
  // Having no file in progress is not an error; pos_ is then already where the next file starts.
  if (!inProgress_) return 0;
  if (run_.Skip(ctx, *source_) != 0) {
    broken_ = true;
    return BU_TRACE(ctx);
  }
  inProgress_ = false;
  pos_ = run_.position();
  return 0;
}

uint32_t SecRetIo::SetTimes(CallContext& ctx, DiskFile& restored) const {
  ctx.ClearError();
  // entry_ is valid only after a successful NextFile; a rejected name clears it.
  if (!entry_.valid) return BU_FAIL(ctx, code::kWrongState);
  const DiskEntry& e = entry_.disk;
  BU_TRY(ctx, restored.SetTimes(ctx, &e.creationTime, &e.lastAccessTime, &e.lastWriteTime));
  return 0;
}

uint32_t SecRetIo::SetAttributes(CallContext& ctx, const char16_t* path) const {
  ctx.ClearError();
  if (!entry_.valid || !path) return BU_FAIL(ctx, code::kWrongState);
  constexpr uint32_t kKept = platform::kAttrReadOnly | platform::kAttrHidden |
                             platform::kAttrSystem | platform::kAttrNormal;
  uint32_t bits = entry_.disk.attributes & kKept;
  // The normal bit is kept only when it stands alone. Read-only with normal becomes read-only, and
  // a stored value with none of the kept bits becomes normal.
  if (bits & ~platform::kAttrNormal) bits &= ~platform::kAttrNormal;
  if (bits == 0) bits = platform::kAttrNormal;
  if (const uint32_t err = platform::SetFileAttributes(path, bits))
    return BU_FAIL_TEXTS(ctx, err, path);
  return 0;
}

}  // namespace bueng
