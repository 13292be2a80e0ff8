// Walks an archive file's bytes: its chunks, their blocks and trailers, and checks every chunk
// digest. For people (bueng-dump) and for checking an archive before it is sent; every length
// read from the archive is checked against the bytes that are there.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bueng {

class CallContext;

struct ArchiveChunkInfo {
  uint64_t start = 0;        // offset of the chunk's first byte (file head or chunk head)
  uint64_t trailer = 0;      // offset of its trailer
  uint64_t end = 0;          // offset after its trailer
  uint64_t blocks = 0;       // blocks in this chunk
  uint64_t blocksSoFar = 0;  // as the trailer says
  uint64_t payloadSoFar = 0;
  bool longTrailer = false;
  bool last = false;  // the trailer says no chunk follows
  bool digestOk = false;
  bool digestPerChunk = false;  // the digest covers the chunk only (else from the file's start)
};

struct ArchiveScan {
  std::vector<ArchiveChunkInfo> chunks;
  uint64_t blocks = 0;
  uint64_t payload = 0;
  // The first damaged byte and what is wrong there (damaged only when `damage` is not empty).
  uint64_t damageOffset = 0;
  std::string damage;
};

// Scans an archive image. 0 when it is whole: file head, chunks of valid block headers whose
// payloads fit, trailers whose counts match the blocks before them and whose digests match (as
// either digest form), the last trailer at the end of the file. Otherwise 0x2000100C with the
// first damaged offset in `scan` (and in the error's first text).
[[nodiscard]] uint32_t ScanArchive(CallContext& ctx, std::span<const uint8_t> bytes,
                                   ArchiveScan& scan);

}  // namespace bueng
