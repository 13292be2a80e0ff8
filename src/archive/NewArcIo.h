// The archive-file writer: blocks arrive already encoded (block header and payload, from the
// block writer), are appended to the current chunk, and a chunk that has grown beyond the limit is
// closed with its trailer and digest. The archive is written beside its final name and renamed
// into place by Close, so a failed or abandoned archive leaves no file behind.
//
// Chunk digests are computed from the bytes as they are written (the digest placeholder is hashed
// once its value is known), which gives the same bytes as hashing the written file again.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/FileMd5.h"
#include "platform/AtomicFile.h"

namespace bueng {

class CallContext;

// folder + 16 upper-case hexadecimal digits of the descriptor + extension (".ARC", ".VDB",
// ".DIF").
std::u16string SetFileName(std::u16string_view folder, uint64_t descriptor,
                           std::u16string_view extension);

// Appends a chunk trailer with a zero digest: the short form while `blocks` is below 2^32, else
// the long form. `last` selects the signature of the last chunk.
void PutChunkTrailer(std::vector<uint8_t>& out, bool last, uint64_t blocks, uint64_t payload);

class NewArcIo {
 public:
  NewArcIo() = default;
  // An archive that was not closed is abandoned: nothing stays behind.
  ~NewArcIo() = default;
  NewArcIo(const NewArcIo&) = delete;
  NewArcIo& operator=(const NewArcIo&) = delete;

  // Starts the archive: file head, chunk 1. Already open: 0x20000898. An existing file without
  // `overwrite`: 0x2000089D. `chunkLimit` 0: one chunk. With `digestPerChunk` each chunk's digest
  // covers that chunk only, else the file from its first byte.
  [[nodiscard]] uint32_t Create(CallContext& ctx, const char16_t* path, bool overwrite,
                                bool digestPerChunk, uint64_t chunkLimit);
  // Appends one encoded block (its 29-byte header, then exactly the header's Size bytes of
  // payload; anything else is 0x20000069). When the chunk now exceeds the limit it is ended and
  // `newChunk` is the next chunk's number, else 0. Not open: 0x20000898. A failed write leaves
  // the archive failed: every later call fails and Close abandons it.
  [[nodiscard]] uint32_t WriteBlock(CallContext& ctx, std::span<const uint8_t> block,
                                    uint32_t& newChunk);
  // Ends the current chunk (trailer, digest) and starts the next. Not open: 0x20000898. The
  // chunk number would pass 0xFFFFFFFF: 0x200008EE, before anything is written.
  [[nodiscard]] uint32_t EndChunk(CallContext& ctx);
  // Writes the last trailer and puts the archive in place. Not open: 0x20000898. The archive is
  // closed afterwards in every case; a failure leaves no file.
  [[nodiscard]] uint32_t Close(CallContext& ctx);
  // Drops the archive; nothing stays behind.
  void Abandon();

  // File offset where chunk k starts (0 for k = 0 or beyond the current chunk).
  uint64_t ChunkStart(uint32_t k) const;
  // Length of chunk k; 0xFFFFFFFF for the current chunk; 0 for k = 0 or beyond. A finished chunk
  // longer than 0xFFFFFFFE bytes reports 0xFFFFFFFE.
  uint32_t ChunkLength(uint32_t k) const;
  [[nodiscard]] uint32_t CurrentChunk() const { return chunk_; }
  uint64_t BlockCount() const { return blocks_; }
  uint64_t PayloadBytes() const { return payload_; }
  // Bytes of the file written so far.
  uint64_t WrittenBytes() const { return size_; }
  // Whether blocks of `more` encoded bytes in all could make the current chunk pass its limit.
  bool ChunkMayEnd(uint64_t more) const { return limit_ != 0 && chunkLength_ + more > limit_; }
  // The size of the file after Close.
  uint64_t ClosedSize() const { return closedSize_; }
  bool IsOpen() const { return open_; }

 private:
  [[nodiscard]] uint32_t Emit(CallContext& ctx, std::span<const uint8_t> bytes, bool hash);
  [[nodiscard]] uint32_t WriteTrailer(CallContext& ctx, bool last);

  bool open_ = false;
  bool failed_ = false;
  bool digestPerChunk_ = false;
  bool overwrite_ = false;
  uint64_t limit_ = 0;
  uint64_t blocks_ = 0;
  uint64_t payload_ = 0;
  uint64_t chunkLength_ = 0;
  uint64_t size_ = 0;
  uint64_t closedSize_ = 0;
  uint32_t chunk_ = 0;
  std::vector<uint64_t> starts_;  // starts_[k - 1]: start of chunk k
  Md5State running_;
  std::u16string path_;
  platform::Replacement out_;
};

}  // namespace bueng
