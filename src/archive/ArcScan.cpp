// Walks an archive file's bytes.
#include "archive/ArcScan.h"

#include <algorithm>

#include "archive/ArcFormat.h"
#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "ArcScan";

}  // namespace

// Resets scan, then walks the file head, blocks and trailers in order; it returns 0 once the last
// trailer ends the file exactly, and otherwise returns the failure from BU_FAIL_TEXTS after
// recording the damage offset and reason in scan.
uint32_t ScanArchive(CallContext& ctx, std::span<const uint8_t> bytes, ArchiveScan& scan) {
  ctx.ClearError();
  scan = ArchiveScan{};
  ByteReader r(bytes);
  // Both digest forms run alongside: from the file's start, and from the chunk's start.
  Md5State whole, chunk;
  size_t hashed = 0;
  // Feeds the bytes from the last hashed offset up to offset into both digest states, so each byte
  // is hashed exactly once per state.
  auto hashTo = [&](size_t offset) {
    whole.Update(bytes.data() + hashed, offset - hashed);
    chunk.Update(bytes.data() + hashed, offset - hashed);
    hashed = offset;
  };
  auto damaged = [&](uint64_t offset, const char* what) {
    scan.damageOffset = offset;
    scan.damage = what;
    return BU_FAIL_TEXTS(ctx, code::kBadFileFormat, offset, what);
  };

  if (!r.Has(arcfmt::kFileHeadBytes)) return damaged(0, "file head cut short");
  if (r.U16() != arcfmt::kFileSignature) return damaged(0, "file head signature");
  if (r.U16() != arcfmt::kVersion) return damaged(2, "file head version");
  // The 15 zero bytes of the file head are skipped without being checked.
  r.Skip(arcfmt::kFileHeadBytes - 4);
  ArchiveChunkInfo info;
  for (;;) {
    const size_t at = r.offset();
    if (!r.Has(2)) return damaged(at, "archive ends without a last trailer");
    const uint16_t signature = r.U16At(at);
    if (signature == arcfmt::kBlockSignature) {
      if (!r.Has(arcfmt::kBlockHeaderBytes)) return damaged(at, "block header cut short");
      const uint16_t plain = r.U16At(at + arcfmt::kBlockOffPlainSize);
      const uint16_t size = r.U16At(at + arcfmt::kBlockOffSize);
      // A block's plain size may be at most 2048, and its payload at most that plus 128: a plain
      // size of 2048 allows up to 2176 payload bytes.
      if (plain > arcfmt::kMaxPlainBlock)
        return damaged(at + arcfmt::kBlockOffPlainSize, "block size above 2048");
      if (size > plain + arcfmt::kBlockPad)
        return damaged(at + arcfmt::kBlockOffSize, "payload longer than the block allows");
      if (!r.Skip(arcfmt::kBlockHeaderBytes + size_t{size}))
        return damaged(at + arcfmt::kBlockHeaderBytes, "payload cut short");
      // info.blocks counts this chunk only, while scan.blocks and scan.payload run over the whole
      // file, because trailers store totals so far.
      ++info.blocks;
      ++scan.blocks;
      scan.payload += size;
      continue;
    }
    if (signature != arcfmt::kChunkSignature && signature != arcfmt::kFileSignature)
      return damaged(at, "neither a block nor a trailer");
    // A trailer.
    if (!r.Has(4)) return damaged(at, "trailer cut short");
    const uint16_t version = r.U16At(at + 2);
    info.trailer = at;
    info.longTrailer = version == arcfmt::kLongTrailerVersion;
    if (version != arcfmt::kVersion && !info.longTrailer) return damaged(at + 2, "trailer version");
    const size_t length = info.longTrailer ? arcfmt::kLongTrailerBytes : arcfmt::kShortTrailerBytes;
    if (!r.Has(length)) return damaged(at, "trailer cut short");
    // Short trailer: u32 blocks at +4 and u64 payload at +8 (4+4+8+16 = 32 bytes). Long trailer:
    // u64 blocks at +4 and u64 payload at +12 (4+8+8+8+16 = 44 bytes).
    info.blocksSoFar = info.longTrailer ? r.U64At(at + 4) : r.U32At(at + 4);
    info.payloadSoFar = r.U64At(at + (info.longTrailer ? 12 : 8));
    if (info.blocksSoFar != scan.blocks) return damaged(at + 4, "trailer block count");
    if (info.payloadSoFar != scan.payload) return damaged(at, "trailer payload count");
    const size_t digestAt = at + length - arcfmt::kDigestBytes;
    // The digest covers every byte before the digest field, including this trailer's own leading
    // fields.
    hashTo(digestAt);
    const auto stored = bytes.subspan(digestAt, arcfmt::kDigestBytes);
    const Md5Digest fromStart = whole.Peek(), fromChunk = chunk.Peek();
    info.digestOk = std::equal(stored.begin(), stored.end(), fromStart.begin()) ||
                    std::equal(stored.begin(), stored.end(), fromChunk.begin());
    // Only from the second chunk on, when the stored digest matches the chunk-only digest but not
    // the whole-file one.
    info.digestPerChunk = scan.chunks.size() > 0 &&
                          std::equal(stored.begin(), stored.end(), fromChunk.begin()) &&
                          !std::equal(stored.begin(), stored.end(), fromStart.begin());
    r.Skip(length);
    // This trailer's digest bytes enter both states, and the reset makes the next chunk's digest
    // start at its chunk head.
    hashTo(r.offset());
    chunk.Reset();
    info.end = r.offset();
    info.last = signature == arcfmt::kFileSignature;
    // The chunk is recorded before the digest check, so a failing scan still lists the chunk whose
    // digest failed.
    scan.chunks.push_back(info);
    if (!info.digestOk) return damaged(digestAt, "chunk digest does not match");
    if (info.last) {
      if (r.remaining() != 0) return damaged(r.offset(), "bytes after the last trailer");
      return 0;
    }
    const size_t head = r.offset();
    if (!r.Has(arcfmt::kChunkHeadBytes)) return damaged(head, "chunk head cut short");
    if (r.U16() != arcfmt::kChunkSignature || r.U16() != arcfmt::kVersion)
      return damaged(head, "chunk head");
    info = ArchiveChunkInfo{};
    info.start = head;
  }
}

}  // namespace bueng
