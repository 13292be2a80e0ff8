// bueng-dump's printers of archive files, return files, restore lists and package heads: their
// structure, and the offset of the first damaged byte when they are damaged.
#include "DumpArchive.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "DumpText.h"
#include "archive/ArcFormat.h"
#include "archive/ArcScan.h"
#include "archive/BlockFormat.h"
#include "archive/CpfFormat.h"
#include "archive/CpfIo.h"
#include "archive/RetFileHeaderIo.h"
#include "archive/ReturnFileFormat.h"
#include "archive/RstFormat.h"
#include "archive/RstIo.h"
#include "archive/SecRetIo.h"
#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "catalog/DbRecords.h"
#include "platform/Utf.h"

namespace bueng::dump {
namespace {

using Bytes = std::vector<uint8_t>;

std::string U8(std::u16string_view s) {
  return Utf16ToUtf8(s);
}

// Prints the damaged offset and returns 2, the exit status for damage, so callers can return its
// result directly.
int Damaged(uint64_t offset, const std::string& what) {
  std::printf("DAMAGED at file offset %" PRIu64 ": %s\n", offset, what.c_str());
  return 2;
}

// The last kMd5Bytes of the file must be the MD5 of every byte before them; a file no longer than
// a digest has nothing sealed and fails.
bool SealOk(const Bytes& b) {
  if (b.size() <= kMd5Bytes) return false;
  const Md5Digest d = Md5Of(b.data(), b.size() - kMd5Bytes);
  return std::equal(d.begin(), d.end(), b.end() - kMd5Bytes);
}

// ScanArchive fills the chunks it got through even when it fails, so every chunk prints before the
// damage; a chunk's digest covers that chunk alone or all from the file start.
int DumpArchiveFile(const Bytes& b) {
  CallContext ctx;
  ArchiveScan scan;
  const uint32_t rc = ScanArchive(ctx, b, scan);
  std::printf("archive file, %zu bytes\n", b.size());
  for (size_t i = 0; i < scan.chunks.size(); ++i) {
    const ArchiveChunkInfo& c = scan.chunks[i];
    std::printf(
        "chunk %zu: @%" PRIu64 "..%" PRIu64 " blocks %" PRIu64 ", trailer @%" PRIu64
        " %s form, %s, blocks so far %" PRIu64 ", payload so far %" PRIu64 ", digest %s%s\n",
        i + 1, c.start, c.end, c.blocks, c.trailer, c.longTrailer ? "long" : "short",
        c.last ? "last" : "more follow", c.blocksSoFar, c.payloadSoFar, c.digestOk ? "ok" : "WRONG",
        c.digestOk ? (c.digestPerChunk ? " (this chunk only)" : " (from the file start)") : "");
  }
  std::printf("%" PRIu64 " blocks, %" PRIu64 " payload bytes\n", scan.blocks, scan.payload);
  return rc ? Damaged(scan.damageOffset, scan.damage) : 0;
}

// Reads every file through the return-file reader with the file's own keys: which key opened
// each block, and whether the data matches the file's digest.
void PrintKeysUsed(const std::u16string& path) {
  CallContext ctx;
  SecRetIo reader;
  if (reader.Open(ctx, path.c_str(), false) != 0) {
    std::printf("reading: the return-file reader refused the file, code 0x%08X\n", ctx.GetCode());
    return;
  }
  std::printf("reading with the file's %zu keys:\n", reader.keys().size());
  // The observer is called for each block the reader opens; a negative key index means the block
  // was not enciphered.
  reader.SetObserver([](uint64_t at, const BlockHeader&, int key) {
    if (key < 0)
      std::printf("    block @%" PRIu64 ": not enciphered\n", at);
    else
      std::printf("    block @%" PRIu64 ": opened by key %d\n", at, key);
  });
  std::vector<uint8_t> buf(0x10000);
  for (unsigned n = 1;; ++n) {
    const uint32_t rc = reader.NextFile(ctx);
    if (rc == code::kCatalogEnd) break;
    if (rc != 0) {
      std::printf("  file %u: code 0x%08X\n", n, ctx.GetCode());
      break;
    }
    std::printf("  file %u: %s\n", n, U8(reader.entry().Name()).c_str());
    Md5State md5;
    bool whole = true;
    // Reads the file to its end while hashing it; the digest is compared only when every block was
    // read and the header carries one.
    for (bool eof = false; !eof;) {
      size_t got = 0;
      if (reader.ReadData(ctx, buf, got, eof) != 0) {
        std::printf("    no key opens the next block, or it is damaged: code 0x%08X\n",
                    ctx.GetCode());
        whole = false;
        break;
      }
      md5.Update(buf.data(), got);
    }
    if (whole && (reader.header().flags & retfmt::kFlagHasDigest)) {
      const Md5Digest d = md5.Peek();
      std::printf("    data md5 %s\n", d == reader.header().digest ? "ok" : "WRONG");
    }
    // After a failed read, the rest of the file is skipped to reach the next; if the skip fails
    // too, reading stops.
    if (!whole && reader.SkipFile(ctx) != 0) break;
  }
  (void)reader.Close(ctx);
}

// A return file is a head (signature, version, key count), the keys, extra bytes when any key
// exists, then file records up to an end record, with the seal last; reading stops at dataEnd, so
// the seal is never taken for a record.
int DumpReturnFile(const Bytes& b, const std::u16string& path) {
  std::printf("return file, %zu bytes, seal %s\n", b.size(), SealOk(b) ? "ok" : "WRONG");
  if (b.size() < retfmt::kSealBytes + retfmt::kHeadBytes + 2) return Damaged(0, "too short");
  const size_t dataEnd = b.size() - retfmt::kSealBytes;
  ByteReader r(b.data(), dataEnd);
  // Skips the signature, already matched by DumpArchiveFormats; the version thus sits at offset 2,
  // where a too-new version is reported.
  r.U16();
  const uint16_t version = r.U16();
  const uint16_t keys = r.U16();
  std::printf("version 0x%04X, %u keys\n", version, keys);
  if (version > retfmt::kMaxHeadVersion) return Damaged(2, "head version");
  for (unsigned k = 0; k < keys; ++k) {
    const auto key = r.Span(retfmt::kKeyBytes);
    if (!r.ok()) return Damaged(r.offset(), "key list cut short");
    std::printf("  key %u: %s\n", k, Hex(key.data(), key.size()).c_str());
  }
  if (keys && !r.Skip(retfmt::kExtraBytes)) return Damaged(r.offset(), "extra bytes cut short");
  for (unsigned n = 1;; ++n) {
    const size_t at = r.offset();
    // The end record must sit directly before the seal; bytes between them are reported at the
    // first byte after it. Only a whole structure goes on to the keyed read.
    if (IsReturnFileEnd(std::span<const uint8_t>(b.data() + at, dataEnd - at), dataEnd - at)) {
      std::printf("end record @%zu\n", at);
      if (dataEnd - at != retfmt::kEndRecordBytes)
        return Damaged(at + retfmt::kEndRecordBytes, "bytes after the end record");
      PrintKeysUsed(path);
      return 0;
    }
    CallContext ctx;
    ReturnFileHeader h;
    if (DecodeReturnFileHeader(ctx, std::span<const uint8_t>(b.data() + at, dataEnd - at), h)) {
      char what[64];
      std::snprintf(what, sizeof what, "file header (code 0x%08X)", ctx.GetCode());
      return Damaged(at, what);
    }
    // The decoded header states its own length, which is how far the reader moves.
    r.Skip(h.headerBytes);
    std::printf("file %u @%zu: header 0x%04X, %" PRIu64
                " blocks, flags 0x%02X, md5 %s\n  %s\n"
                "  kept as %s\n",
                n, at, h.version, h.blockCount, h.flags, Hex(h.digest.data(), 16).c_str(),
                U8(h.firstPath).c_str(), U8(h.secondPath).c_str());
    const size_t entryAt = r.offset();
    if (!r.Has(50)) return Damaged(entryAt, "entry record cut short");
    const DiskEntry e = GetEntryRecord(r);
    // Has guards the read up front and ok catches a read past the end inside GetEntryRecord; a
    // long name follows the record and is skipped, not printed.
    if (!r.ok()) return Damaged(entryAt, "entry record cut short");
    if (e.longNameLength && !r.Skip(e.longNameLength)) return Damaged(r.offset(), "long name");
    std::printf("  entry size %" PRIu64 " attrs 0x%X name %s\n", e.size, e.attributes, e.shortName);
    // Each file header says whether its blocks use the legacy layout, which puts the stored size
    // and flags at its own offsets; the plain size at offset 20 and the digest after the 2-byte
    // signature hold in both.
    const bool legacy = (h.flags & retfmt::kFlagLegacyBlocks) != 0;
    const size_t headerBytes = legacy ? abh::kLegacyHeaderBytes : abh::kHeaderBytes;
    const size_t sizeAt = legacy ? abh::kLegacyPayloadSizeAt : abh::kPayloadSizeAt;
    const size_t flagsAt = legacy ? abh::kLegacyFlagsAt : abh::kFlagsAt;
    for (uint64_t i = 0; i < h.blockCount; ++i) {
      const size_t blockAt = r.offset();
      if (!r.Has(headerBytes)) return Damaged(blockAt, "block header cut short");
      if (r.U16At(blockAt) != arcfmt::kBlockSignature) return Damaged(blockAt, "block signature");
      const uint16_t plain = r.U16At(blockAt + 20), size = r.U16At(blockAt + sizeAt);
      std::printf("    block @%zu: plain %u, stored %u, flags 0x%02X, md5 %s\n", blockAt, plain,
                  size, r.U16At(blockAt + flagsAt), Hex(b.data() + blockAt + 2, 16).c_str());
      // A plain size above the largest block, or a stored size more than kBlockPad past it, is
      // damage at the plain-size field, blockAt + 20.
      if (plain > arcfmt::kMaxPlainBlock || size > plain + arcfmt::kBlockPad)
        return Damaged(blockAt + 20, "block sizes out of range");
      if (!r.Skip(headerBytes + size_t{size})) return Damaged(blockAt, "payload cut short");
    }
  }
}

// Reads through RstIo by engine path, not the bytes; when opening fails no position is known, so
// the damage is put at offset 0.
int DumpRestoreList(const std::u16string& path) {
  CallContext ctx;
  RstIo list;
  if (list.OpenList(ctx, path.c_str()) != 0) {
    std::printf("restore list: open failed, code 0x%08X\n", ctx.GetCode());
    return Damaged(0, "seal, head or header");
  }
  const RestoreListHeader& h = list.header();
  std::printf("restore list, version 0x%04X\n", h.version);
  if (h.version >= rstfmt::kFirstLongHeaderVersion)
    std::printf("job id 0x%" PRIX64
                "%s, flags 0x%04X, machine %u, token %s, redirector \"%s\" "
                "port %u\n",
                h.jobId, h.jobId == rstfmt::kJobPlaceholder ? " (placeholder)" : "", h.flags,
                h.machineId, h.flags & rstfmt::kFlagConnection ? "present" : "none",
                h.redirector.c_str(), h.port);
  else
    std::printf("old header, value %u\n", h.oldValue);
  for (;;) {
    RestoreListRecord rec;
    bool end = false;
    // The offset is taken before NextRecord moves past the record, so damage points at the
    // record's start.
    const uint64_t at = list.nextRecord();
    if (list.NextRecord(ctx, rec, end) != 0) return Damaged(at, "record");
    if (end) break;
    std::printf("record @%" PRIu64 ": job 0x%" PRIX64
                " type %u flags %u/%u value %u, "
                "selection %zu bytes, name \"%s\"\n",
                rec.offset, rec.jobId, rec.restoreType, rec.firstFlag, rec.secondFlag, rec.value,
                rec.selection.size(), rec.name.c_str());
  }
  std::printf("end record\n");
  return 0;
}

// After the head and its UTF-16 name (2 bytes per unit) come chunks: a 2-byte expanded length, a
// 2-byte stored length, then the stored bytes; equal lengths mean stored as is, and the end-mark
// pair ends the list.
int DumpPackage(const Bytes& b) {
  CallContext ctx;
  PackageHead head;
  if (DecodePackageHead(ctx, b, head) != 0) return Damaged(0, "package head or name");
  std::printf("package for \"%s\", md5 %s, DOS date 0x%04X time 0x%04X\n", U8(head.name).c_str(),
              Hex(head.digest.data(), 16).c_str(), head.dosDate, head.dosTime);
  ByteReader r(b);
  r.Skip(cpffmt::kHeadBytes + head.name.size() * 2);
  for (;;) {
    const size_t at = r.offset();
    const uint16_t expanded = r.U16(), stored = r.U16();
    if (!r.ok()) return Damaged(at, "chunk header cut short");
    if (expanded == cpffmt::kEndExpanded && stored == cpffmt::kEndStored) break;
    std::printf("  chunk @%zu: %u bytes, stored %u (%s)\n", at, expanded, stored,
                expanded == stored ? "as is" : "imploded");
    // at + 2 is the stored-length field, which follows the 2-byte expanded length.
    if (stored > cpffmt::kMaxStoredBytes || !r.Skip(stored))
      return Damaged(at + 2, "stored length");
  }
  // The end mark is the 4 bytes just read.
  std::printf("end mark @%zu\n", r.offset() - 4);
  return 0;
}

}  // namespace

// Reads the whole file and chooses by its first 16-bit word; fewer than 2 bytes or an unknown
// signature gives -1, so main goes on to a catalog. Restore lists are read by engine path alone,
// return files by bytes and path.
int DumpArchiveFormats(const std::string& host, const std::u16string& path) {
  std::ifstream in(host, std::ios::binary);
  const Bytes b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (b.size() < 2) return -1;
  switch (ByteReader(b).U16At(0)) {
    case arcfmt::kFileSignature:
      return DumpArchiveFile(b);
    case retfmt::kHeadSignature:
      return DumpReturnFile(b, path);
    case rstfmt::kSignature:
      return DumpRestoreList(path);
    case cpffmt::kSignature:
      return DumpPackage(b);
    default:
      return -1;
  }
}

}  // namespace bueng::dump
