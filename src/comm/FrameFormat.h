// The byte layout of the framed protocol, shared by the client and the server role of CmCommIO
// (docs/formats/protocol.md). All integers are little-endian; cipher blocks are 8 bytes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng::frame {

inline constexpr size_t kCipherBlock = 8;

// Request frame (client to server): 24-byte header, then the payload zero-padded to 8.
inline constexpr uint32_t kRequestMagic = 0x12AB34CD;
// Reply frame (server to client): 24-byte header, then the payload padded to 8.
inline constexpr uint32_t kReplyMagic = 0x56EF78AB;
inline constexpr size_t kHeaderBytes = 24;
// Field offsets of both headers.
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kChecksumAt = 4;
inline constexpr size_t kSequenceAt = 8;
inline constexpr size_t kTypeAt = 9;          // request: type; reply: status
inline constexpr size_t kLengthAt = 13;       // payload length
inline constexpr size_t kReplyLengthAt = 17;  // request only: the reply length expected
// The checksum covers header bytes 8..20 of a request and 8..16 of a reply, then the payload.
inline constexpr size_t kRequestSummedBytes = 13;
inline constexpr size_t kReplySummedBytes = 9;

// Largest request payload.
inline constexpr uint32_t kMaxRequestBytes = 5000;
// A reply's working buffer holds at least this many bytes.
inline constexpr uint32_t kMinReplyBuffer = 500;
// Largest error text a reply may carry (with its zero byte); a longer one cannot be a text and the
// connection is given up.
inline constexpr uint32_t kMaxErrorTextBytes = 4096;

// File transfers: a 48-byte header, then the data in blocks.
inline constexpr size_t kFileHeaderBytes = 48;
// Client to server: u32 count at 8, u64 server position at 12, 28 zero bytes.
inline constexpr uint32_t kFileSendMagic = 0x3745A43F;
inline constexpr size_t kFileSendCountAt = 8;
inline constexpr size_t kFileSendPositionAt = 12;
inline constexpr size_t kFileSendSummedBytes = 38;  // bytes 8..45
// Server to client: u64 count at 8, 32 bytes the client does not interpret (zero when written).
inline constexpr uint32_t kFileReceiveMagic = 0x345AB3F9;
inline constexpr size_t kFileReceiveCountAt = 8;
inline constexpr size_t kFileReceiveSummedBytes = 34;  // bytes 8..41
// File data moves in blocks of this size; enciphered data pads its last block to 8.
inline constexpr uint32_t kDataBlockBytes = 8192;
// Largest count of one transfer from the client: the 32-bit count, rounded down to whole cipher
// blocks so that a padded transfer never passes 2^32. A longer file goes as consecutive
// transfers, each resuming where the last one ended.
inline constexpr uint32_t kMaxSendCount = 0xFFFFFFF8u;
// Largest count a server may announce for a file to the client.
inline constexpr uint64_t kMaxReceiveCount = uint64_t{1} << 62;

// Rounds up to whole cipher blocks (no overflow for the counts above).
constexpr uint64_t PadToBlock(uint64_t n) {
  return (n + kCipherBlock - 1) & ~uint64_t{kCipherBlock - 1};
}

}  // namespace bueng::frame
