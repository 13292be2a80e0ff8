/*
 * Carries framed requests, replies and file transfers over a CmStream in the one role fixed at
 * construction. A request or reply is a fixed header plus a payload padded to the cipher block.
 * The checksum covers the header from its sequence byte on, plus the unpadded payload. Under
 * message encryption the frame is enciphered with a chain reset at each request or reply header.
 * File data follows a file header in blocks of kDataBlockBytes, enciphered only under data
 * encryption and continuing the header's chain. All calls share frame_, the cipher chains and
 * sequence_, and the server also keeps expectedReply_. A client therefore pairs SendRequest with
 * ReceiveReply, and a server answers each ReceiveRequest with SendReply or SendErrorReply.
 */
#include "comm/CmCommIO.h"

#include <algorithm>
#include <cstring>

#include "base/ByteCodec.h"
#include "base/EngineCodes.h"
#include "base/StrUtil.h"
#include "comm/FrameChecksum.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformFs.h"
#include "platform/VolumeMap.h"

namespace bueng {

static constexpr const char kModule[] = "CmCommIO";

using namespace frame;

namespace {

// Zero selects the default; any other value is capped at kMaxTimeoutMs.
uint32_t BoundedTimeout(uint32_t ms, uint32_t def) {
  if (ms == 0) return def;
  return std::min(ms, CmCommIO::kMaxTimeoutMs);
}

// The checksum of header bytes [8, 8 + summed) continued over the payload.
uint32_t ChecksumOf(const uint8_t* header, size_t summed, const uint8_t* payload, size_t n) {
  FrameChecksum sum;
  // Summing starts at kSequenceAt, past the magic and checksum fields, so the checksum can be
  // written in after it is computed without changing the sum.
  sum.Update(header + kSequenceAt, summed);
  sum.Update(payload, n);
  return sum.value();
}

// Free space is checked again after this many bytes of a download.
constexpr uint64_t kFreeSpaceInterval = 8u << 20;

// The partial file of a download: written block by block, its volume's free space checked every
// few megabytes against the floor.
class PartialFileSink final : public ContentSink {
 public:
  // floor_ is the free space to keep. path_ only views the caller's text, so that text must
  // outlive the sink.
  PartialFileSink(platform::File& file, std::u16string_view path, uint64_t floor)
      : file_(file), path_(path), floor_(floor) {}
  // A zero-length Put returns 0 without touching the file. The counter restarts after each check,
  // so checks fall near every 8 MiB written. If the free-space query itself fails, the write
  // simply continues.
  uint32_t Put(const uint8_t* data, uint32_t length) override {
    if (length == 0) return 0;
    size_t written = 0;
    // Write errors are returned raw; the block loop adds the file name.
    if (const uint32_t err = file_.Write(data, length, written)) return err;
    sinceCheck_ += length;
    if (sinceCheck_ >= kFreeSpaceInterval) {
      sinceCheck_ = 0;
      uint64_t freeBytes = 0, total = 0;
      if (platform::GetDiskFreeSpace(path_, freeBytes, total) == 0 && freeBytes < floor_)
        return code::kCatalogDiskFull;
    }
    return 0;
  }

 private:
  platform::File& file_;
  std::u16string_view path_;
  uint64_t floor_;
  uint64_t sinceCheck_ = 0;
};

// Copies the whole file `from` behind the current position of `to`.
uint32_t AppendFileTo(std::u16string_view from, platform::File& to) {
  platform::File in;
  if (const uint32_t err =
          in.Open(from, platform::kGenericRead, platform::kShareRead, platform::kOpenExisting))
    return err;
  // The buffer holds eight data blocks. Open errors come back unchanged, so ReceiveFile can tell a
  // missing target apart from other failures.
  std::vector<uint8_t> buf(kDataBlockBytes * 8);
  for (;;) {
    size_t got = 0, written = 0;
    if (const uint32_t err = in.Read(buf.data(), buf.size(), got)) return err;
    // End of input: the result of closing the source becomes the result of the copy.
    if (got == 0) return in.Close();
    if (const uint32_t err = to.Write(buf.data(), got, written)) return err;
  }
}

}  // namespace

// For example, u"a.dat" becomes u"a.dat.part".
std::u16string PartialPathOf(std::u16string_view target) {
  std::u16string p(target);
  p += u".part";
  return p;
}

CmCommIO::CmCommIO(CmStream& stream, TransferProgress& progress, CommRole role)
    : stream_(stream), progress_(progress), role_(role) {}

void CmCommIO::SetTimeouts(uint32_t headerMs, uint32_t receiveMs, uint32_t sendMs) {
  // Each argument is handled separately, so passing 0 for one keeps only that default.
  headerMs_ = BoundedTimeout(headerMs, kDefaultHeaderTimeoutMs);
  receiveMs_ = BoundedTimeout(receiveMs, kDefaultReceiveTimeoutMs);
  sendMs_ = BoundedTimeout(sendMs, kDefaultSendTimeoutMs);
}

void CmCommIO::SetSessionKey(const uint8_t (&key)[kDesBlockBytes]) {
  cipher_.SetKey(key);
}

void CmCommIO::SetMaxSendCount(uint32_t count) {
  // The mask rounds the count down to a multiple of kCipherBlock before clamping, and the clamp
  // lifts 0 to kCipherBlock.
  maxSendCount_ =
      std::clamp<uint32_t>(count & ~uint32_t{kCipherBlock - 1}, kCipherBlock, kMaxSendCount);
}

// The role is fixed at construction; each public operation checks it before touching the stream.
uint32_t CmCommIO::CheckRole(CallContext& ctx, CommRole role) {
  if (role_ != role) return BU_FAIL(ctx, code::kInvalidArgument);
  return 0;
}

void CmCommIO::GiveUpStream() {
  CallContext ignored;
  (void)stream_.Close(ignored);  // the caller's context keeps the error that caused this
}

// ----------------------------------------------------------------------------- client role

uint32_t CmCommIO::ReceiveHeader(CallContext& ctx, uint8_t* header) {
  // The full header is read under the header timeout. The incoming chain is reset for every
  // header, so the payload read next continues from it.
  BU_TRY(ctx, stream_.Receive(ctx, headerMs_, header, kHeaderBytes, nullptr));
  if (messageEncryption_) {
    cipher_.ResetIncoming();
    if (!cipher_.DecipherIncoming(header, kHeaderBytes))
      return BU_FAIL(ctx, code::kFrameDecipherFailed);
  }
  return 0;
}

uint32_t CmCommIO::ReceivePayload(CallContext& ctx, const uint8_t* header, size_t summedBytes,
                                  uint32_t checksum, uint8_t* payload, uint32_t length) {
  // Senders always pad to the block, even without encryption, so the padded size is read. Only
  // length bytes are checksummed: for a length of 5, PadToBlock(5) bytes arrive and 5 are summed.
  const size_t padded = PadToBlock(length);
  BU_TRY(ctx, stream_.Receive(ctx, receiveMs_, payload, padded, nullptr));
  if (messageEncryption_ && !cipher_.DecipherIncoming(payload, padded))
    return BU_FAIL(ctx, code::kFrameDecipherFailed);
  if (ChecksumOf(header, summedBytes, payload, length) != checksum)
    return BU_FAIL(ctx, code::kFrameBadChecksum);
  return 0;
}

uint32_t CmCommIO::SendRequest(CallContext& ctx, const CommRequest& request, bool resend) {
  ctx.ClearError();
  BU_TRY(ctx, CheckRole(ctx, CommRole::kClient));
  if (request.requestLength > kMaxRequestBytes) return BU_FAIL(ctx, code::kFrameBadLength);
  if (request.requestLength && !request.requestData) return BU_FAIL(ctx, code::kInvalidArgument);
  // A resend keeps the previous sequence number, so the server can recognise the repeat.
  if (!resend) ++sequence_;

  const size_t padded = PadToBlock(request.requestLength);
  // Zero-filling the frame keeps the padding bytes after the payload zero.
  frame_.assign(kHeaderBytes + padded, 0);
  ByteWriter w(frame_.data(), kHeaderBytes);
  w.U32(kRequestMagic);
  w.U32(0);  // checksum, below
  w.U8(sequence_);
  w.U32(request.type);
  w.U32(request.requestLength);
  w.U32(request.replyLength);
  w.Zeros(3);
  CopyBytes(frame_.data() + kHeaderBytes, request.requestData, request.requestLength);
  // The checksum is written last because it covers the payload; the bytes before kSequenceAt are
  // outside it.
  w.U32At(kChecksumAt, ChecksumOf(frame_.data(), kRequestSummedBytes, frame_.data() + kHeaderBytes,
                                  request.requestLength));
  if (!w.ok()) return BU_FAIL(ctx, code::kInternalError);

  if (messageEncryption_) {
    // Header and payload are enciphered as one chain from a fresh start, matching ReceiveHeader's
    // reset followed by ReceivePayload.
    cipher_.ResetOutgoing();
    if (!cipher_.EncipherOutgoing(frame_.data(), frame_.size()))
      return BU_FAIL(ctx, code::kFrameEncipherFailed);
  }
  BU_TRY(ctx, stream_.Send(ctx, sendMs_, frame_.data(), frame_.size()));
  return 0;
}

uint32_t CmCommIO::ReceiveReply(CallContext& ctx, const CommRequest& request) {
  ctx.ClearError();
  BU_TRY(ctx, CheckRole(ctx, CommRole::kClient));
  if (request.replyLength && !request.replyBuffer) return BU_FAIL(ctx, code::kInvalidArgument);
  // Room for the reply data or the largest error text a reply may carry.
  const uint64_t room =
      PadToBlock(std::max<uint64_t>({kMinReplyBuffer, kMaxErrorTextBytes, request.replyLength}));
  // The receive buffer is sized to the larger of the expected reply data and the longest error
  // text, so either kind of reply fits.
  frame_.resize(kHeaderBytes + room);
  uint8_t* header = frame_.data();
  uint8_t* payload = header + kHeaderBytes;

  BU_TRY(ctx, ReceiveHeader(ctx, header));
  ByteReader r(header, kHeaderBytes);
  const uint32_t magic = r.U32();
  const uint32_t checksum = r.U32();
  const uint8_t sequence = r.U8();
  const uint32_t status = r.U32();
  const uint32_t length = r.U32();
  if (magic != kReplyMagic) return BU_FAIL(ctx, code::kFrameBadMagic);
  if (sequence != sequence_) return BU_FAIL(ctx, code::kFrameBadSequence);
  // Success must carry exactly the length the caller's buffer expects; an error reply may be any
  // length up to room.
  if (status == 0 && length != request.replyLength) return BU_FAIL(ctx, code::kFrameBadLength);
  if (status != 0 && length > room) {
    // No text is that long; what follows cannot be read in step any more.
    (void)BU_FAIL(ctx, code::kFrameBadLength);
    GiveUpStream();
    return ctx.GetCode();
  }
  // The payload lands in frame_ and is copied to the caller only on success, so replyBuffer is
  // untouched on any failure.
  BU_TRY(ctx, ReceivePayload(ctx, header, kReplySummedBytes, checksum, payload, length));
  if (status != 0) {
    // The server's text up to its first zero byte, with control characters shown as '?'.
    const char* chars = reinterpret_cast<const char*>(payload);
    const std::string text = PrintableText(std::string_view(chars, strnlen(chars, length)));
    // The server's status becomes this call's error code, with its text attached.
    return ctx.SetErrorTextAnsi(kModule, __LINE__, status, text.c_str());
  }
  CopyBytes(request.replyBuffer, payload, length);
  return 0;
}

uint32_t CmCommIO::SendFile(CallContext& ctx, std::u16string_view path, uint64_t offset,
                            uint64_t maxCount, uint64_t serverPosition, bool continuation,
                            uint64_t* remaining) {
  ctx.ClearError();
  // remaining is zeroed first, so every failure reports 0 left.
  if (remaining) *remaining = 0;
  BU_TRY(ctx, CheckRole(ctx, CommRole::kClient));
  const std::u16string name(path);
  // The header is enciphered from a reset chain and the data continues it.
  if (messageEncryption_ || dataEncryption_) cipher_.ResetOutgoing();
  platform::File file;
  if (const uint32_t err =
          file.Open(path, platform::kGenericRead, platform::kShareRead, platform::kOpenExisting))
    return BU_FAIL_TEXTS(ctx, err, name);
  uint64_t size = 0;
  if (const uint32_t err = file.GetSize(size)) return BU_FAIL_TEXTS(ctx, err, name);
  const uint64_t rest = offset < size ? size - offset : 0;
  // For example, size 100, offset 40, maxCount 1000 and maxSendCount_ 50 give count 50 and
  // remaining 10. An offset at or past the end gives count 0, and a header announcing zero bytes
  // is still sent.
  const uint32_t count =
      static_cast<uint32_t>(std::min<uint64_t>({maxCount, rest, uint64_t{maxSendCount_}}));
  if (remaining) *remaining = rest - count;
  // A continuation keeps the byte total set by the first part.
  if (!continuation) progress_.SetBytesTotal(count);
  if (const uint32_t err = file.Seek(static_cast<int64_t>(offset), platform::SeekFrom::kBegin))
    return BU_FAIL_TEXTS(ctx, err, name);

  frame_.assign(kFileHeaderBytes, 0);
  ByteWriter w(frame_.data(), kFileHeaderBytes);
  w.U32(kFileSendMagic);
  w.U32(0);
  // The file-send header carries a 32-bit count, unlike the 64-bit count of the file-receive
  // header.
  w.U32(count);
  w.U64(serverPosition);
  w.Zeros(28);
  FrameChecksum sum;
  sum.Update(frame_.data() + kFileSendCountAt, kFileSendSummedBytes);
  w.U32At(kChecksumAt, sum.value());
  if (!w.ok()) return BU_FAIL(ctx, code::kInternalError);
  // The header is enciphered only under message encryption, but the chain was reset when either
  // kind is on, so data-only encryption also starts from a fresh chain.
  if (messageEncryption_ && !cipher_.EncipherOutgoing(frame_.data(), kFileHeaderBytes))
    return BU_FAIL(ctx, code::kFrameEncipherFailed);
  progress_.SetEvent(CommEvent::kSendingFile);
  BU_TRY(ctx, stream_.Send(ctx, sendMs_, frame_.data(), kFileHeaderBytes));
  // The opened, seeked file moves into the source, so the blocks start at offset.
  FileSource source(std::move(file));
  BU_TRY(ctx, SendBlocks(ctx, source, count, &name));
  return 0;
}

uint32_t CmCommIO::ReceiveFile(CallContext& ctx, std::u16string_view path,
                               const ReceiveFileOptions& options) {
  ctx.ClearError();
  BU_TRY(ctx, CheckRole(ctx, CommRole::kClient));
  const std::u16string name(path);
  // Data always goes to the partial file; the target is replaced only after every byte has
  // arrived.
  const std::u16string partial = PartialPathOf(path);
  platform::File file;
  const uint32_t access = platform::kGenericRead | platform::kGenericWrite;
  const uint32_t flags = platform::kFlagOwnerOnly;
  if (options.append) {
    uint32_t err = file.Open(partial, access, platform::kShareNone, platform::kOpenExisting, flags);
    if (err == 2) {
      // No partial file yet: it starts as a copy of the target, which stays as it is.
      err = file.Open(partial, access, platform::kShareNone, platform::kCreateAlways, flags);
      if (err == 0) {
        const uint32_t copyErr = AppendFileTo(path, file);
        if (copyErr != 2) err = copyErr;  // no target: the transfer starts at 0
      }
    }
    // Appending continues after whatever the partial file already holds.
    if (err == 0) err = file.Seek(0, platform::SeekFrom::kEnd);
    if (err) return BU_FAIL_TEXTS(ctx, err, name);
  } else if (const uint32_t err =
                 file.Open(partial, access, platform::kShareNone, platform::kCreateAlways, flags)) {
    return BU_FAIL_TEXTS(ctx, err, name);
  }

  // The header continues the incoming chain of the reply that announced the transfer.
  frame_.resize(kFileHeaderBytes);
  uint8_t* header = frame_.data();
  BU_TRY(ctx, stream_.Receive(ctx, receiveMs_, header, kFileHeaderBytes, nullptr));
  if (messageEncryption_ && !cipher_.DecipherIncoming(header, kFileHeaderBytes))
    return BU_FAIL(ctx, code::kFrameDecipherFailed);
  ByteReader r(header, kFileHeaderBytes);
  const uint32_t magic = r.U32();
  const uint32_t checksum = r.U32();
  const uint64_t count = r.U64();
  if (magic != kFileReceiveMagic) return BU_FAIL(ctx, code::kFrameBadMagic);
  // The checksum covers the header from its count field on.
  if (FrameChecksum().Update(header + kFileReceiveCountAt, kFileReceiveSummedBytes).value() !=
      checksum)
    return BU_FAIL(ctx, code::kFrameBadChecksum);
  // The announced bytes would still follow on the stream and cannot be consumed, so the stream is
  // closed rather than left out of step.
  if (count > options.maxBytes || count > kMaxReceiveCount) {
    (void)BU_FAIL_TEXTS(ctx, code::kFrameBadLength, name);
    GiveUpStream();
    return ctx.GetCode();
  }
  uint64_t freeBytes = 0, total = 0;
  // The first comparison keeps the unsigned subtraction from wrapping. For example, 100 MB free
  // with a 20 MB floor rejects a 90 MB count, since 80 < 90. If the free-space query fails, the
  // check is skipped.
  if (platform::GetDiskFreeSpace(path, freeBytes, total) == 0 &&
      (freeBytes < options.minimumFreeBytes || freeBytes - options.minimumFreeBytes < count)) {
    (void)BU_FAIL_TEXTS(ctx, code::kCatalogDiskFull, name);
    GiveUpStream();
    return ctx.GetCode();
  }
  if (!options.continuation) progress_.SetBytesTotal(count);
  progress_.SetEvent(CommEvent::kReceivingFile);
  // The sink keeps enforcing the same floor while the data arrives.
  PartialFileSink sink(file, path, options.minimumFreeBytes);
  BU_TRY(ctx, ReceiveBlocks(ctx, sink, count, &name));

  // Whole: flushed, then it takes the target's name in one step.
  if (const uint32_t err = file.Flush()) return BU_FAIL_TEXTS(ctx, err, name);
  if (const uint32_t err = file.Close()) return BU_FAIL_TEXTS(ctx, err, name);
  std::string hostPartial, hostTarget;
  // Both names are converted to host form before the rename.
  uint32_t err = platform::EngineToHost(partial, hostPartial);
  if (err == 0) err = platform::EngineToHost(path, hostTarget);
  if (err == 0) err = platform::RenameDurably(hostPartial, hostTarget);
  if (err) return BU_FAIL_TEXTS(ctx, err, name);
  return 0;
}

// ----------------------------------------------------------------------------- server role

uint32_t CmCommIO::ReceiveRequest(CallContext& ctx, ReceivedRequest& request) {
  ctx.ClearError();
  BU_TRY(ctx, CheckRole(ctx, CommRole::kServer));
  // The buffer is sized for the largest request, so any length that passes the check below fits.
  frame_.resize(kHeaderBytes + PadToBlock(kMaxRequestBytes));
  uint8_t* header = frame_.data();
  uint8_t* payload = header + kHeaderBytes;
  BU_TRY(ctx, ReceiveHeader(ctx, header));
  ByteReader r(header, kHeaderBytes);
  const uint32_t magic = r.U32();
  const uint32_t checksum = r.U32();
  const uint8_t sequence = r.U8();
  const uint32_t type = r.U32();
  const uint32_t length = r.U32();
  const uint32_t replyLength = r.U32();
  if (magic != kRequestMagic) return BU_FAIL(ctx, code::kFrameBadMagic);
  // Accepts a repeat of the current number or the next one; the cast lets 255 be followed by 0.
  if (sequence != sequence_ && sequence != static_cast<uint8_t>(sequence_ + 1))
    return BU_FAIL(ctx, code::kFrameBadSequence);
  if (length > kMaxRequestBytes) {
    (void)BU_FAIL(ctx, code::kFrameBadLength);
    GiveUpStream();
    return ctx.GetCode();
  }
  BU_TRY(ctx, ReceivePayload(ctx, header, kRequestSummedBytes, checksum, payload, length));
  // repeated is computed before sequence_ moves, so the caller can tell a resent request and
  // answer it again.
  request.repeated = sequence == sequence_;
  sequence_ = sequence;
  request.sequence = sequence;
  request.type = type;
  request.replyLength = replyLength;
  // Kept for SendReply, which must match the length the client asked for.
  expectedReply_ = replyLength;
  request.payload.assign(payload, payload + length);
  return 0;
}

uint32_t CmCommIO::SendReply(CallContext& ctx, uint32_t status, const uint8_t* payload,
                             uint32_t length) {
  ctx.ClearError();
  BU_TRY(ctx, CheckRole(ctx, CommRole::kServer));
  if (length && !payload) return BU_FAIL(ctx, code::kInvalidArgument);
  // The client accepts a successful reply of exactly the length it asked for, and no longer text.
  if (status == 0 ? length != expectedReply_ : length > kMaxErrorTextBytes)
    return BU_FAIL(ctx, code::kFrameBadLength);
  const size_t padded = PadToBlock(length);
  frame_.assign(kHeaderBytes + padded, 0);
  ByteWriter w(frame_.data(), kHeaderBytes);
  w.U32(kReplyMagic);
  w.U32(0);
  // The reply echoes the sequence of the request being answered.
  w.U8(sequence_);
  w.U32(status);
  w.U32(length);
  w.Zeros(7);
  CopyBytes(frame_.data() + kHeaderBytes, payload, length);
  w.U32At(kChecksumAt,
          ChecksumOf(frame_.data(), kReplySummedBytes, frame_.data() + kHeaderBytes, length));
  if (!w.ok()) return BU_FAIL(ctx, code::kInternalError);
  if (messageEncryption_) {
    cipher_.ResetOutgoing();
    if (!cipher_.EncipherOutgoing(frame_.data(), frame_.size()))
      return BU_FAIL(ctx, code::kFrameEncipherFailed);
  }
  BU_TRY(ctx, stream_.Send(ctx, sendMs_, frame_.data(), frame_.size()));
  return 0;
}

uint32_t CmCommIO::SendErrorReply(CallContext& ctx, uint32_t status, std::string_view text) {
  // The text is cut to kMaxErrorTextBytes - 1 bytes before the zero is added, so the reply never
  // exceeds kMaxErrorTextBytes and the client's strnlen finds its end. An empty text sends a lone
  // zero byte.
  std::string z(text.substr(0, kMaxErrorTextBytes - 1));
  z.push_back('\0');
  return SendReply(ctx, status, reinterpret_cast<const uint8_t*>(z.data()),
                   static_cast<uint32_t>(z.size()));
}

// A reply announcing the transfer has gone out first, since this header continues that reply's
// chain.
uint32_t CmCommIO::ServeFile(CallContext& ctx, ContentSource& source, uint64_t count) {
  ctx.ClearError();
  BU_TRY(ctx, CheckRole(ctx, CommRole::kServer));
  // This is the same ceiling the client enforces in ReceiveFile.
  if (count > kMaxReceiveCount) return BU_FAIL(ctx, code::kFrameBadLength);
  frame_.assign(kFileHeaderBytes, 0);
  ByteWriter w(frame_.data(), kFileHeaderBytes);
  w.U32(kFileReceiveMagic);
  w.U32(0);
  w.U64(count);
  w.Zeros(32);
  w.U32At(
      kChecksumAt,
      FrameChecksum().Update(frame_.data() + kFileReceiveCountAt, kFileReceiveSummedBytes).value());
  if (!w.ok()) return BU_FAIL(ctx, code::kInternalError);
  // The header continues the outgoing chain of the reply that announced the transfer.
  if (messageEncryption_ && !cipher_.EncipherOutgoing(frame_.data(), kFileHeaderBytes))
    return BU_FAIL(ctx, code::kFrameEncipherFailed);
  progress_.SetBytesTotal(count);
  progress_.SetEvent(CommEvent::kSendingFile);
  BU_TRY(ctx, stream_.Send(ctx, sendMs_, frame_.data(), kFileHeaderBytes));
  BU_TRY(ctx, SendBlocks(ctx, source, count, nullptr));
  return 0;
}

uint32_t CmCommIO::AcceptFileHeader(CallContext& ctx, uint32_t& count, uint64_t& position) {
  ctx.ClearError();
  count = 0;
  position = 0;
  BU_TRY(ctx, CheckRole(ctx, CommRole::kServer));
  // The client enciphers a file-send header from a reset chain.
  cipher_.ResetIncoming();
  frame_.resize(kFileHeaderBytes);
  uint8_t* header = frame_.data();
  BU_TRY(ctx, stream_.Receive(ctx, receiveMs_, header, kFileHeaderBytes, nullptr));
  if (messageEncryption_ && !cipher_.DecipherIncoming(header, kFileHeaderBytes))
    return BU_FAIL(ctx, code::kFrameDecipherFailed);
  ByteReader r(header, kFileHeaderBytes);
  const uint32_t magic = r.U32();
  const uint32_t checksum = r.U32();
  const uint32_t n = r.U32();
  const uint64_t p = r.U64();
  if (magic != kFileSendMagic) return BU_FAIL(ctx, code::kFrameBadMagic);
  if (FrameChecksum().Update(header + kFileSendCountAt, kFileSendSummedBytes).value() != checksum)
    return BU_FAIL(ctx, code::kFrameBadChecksum);
  // The outputs are set only after both checks, so any failure leaves them 0.
  count = n;
  position = p;
  return 0;
}

uint32_t CmCommIO::AcceptFileData(CallContext& ctx, ContentSink& sink, uint32_t count) {
  ctx.ClearError();
  BU_TRY(ctx, CheckRole(ctx, CommRole::kServer));
  progress_.SetBytesTotal(count);
  progress_.SetEvent(CommEvent::kReceivingFile);
  BU_TRY(ctx, ReceiveBlocks(ctx, sink, count, nullptr));
  // A final zero-length Put lets the sink report a failure once all data is in; a nonzero answer
  // fails the call.
  if (const uint32_t answer = sink.Put(nullptr, 0)) return BU_FAIL(ctx, answer);
  return 0;
}

// ----------------------------------------------------------------------------- both roles

uint32_t CmCommIO::SendBlocks(CallContext& ctx, ContentSource& source, uint64_t count,
                              const std::u16string* name) {
  // This reuses frame_, so nothing from an earlier frame survives a transfer.
  frame_.resize(kDataBlockBytes);
  uint8_t* block = frame_.data();
  uint64_t left = count;
  while (left > 0) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, kDataBlockBytes));
    uint32_t have = 0;
    // Get may return fewer bytes than asked, so the block is filled in a loop; a read of zero
    // bytes means the source ended before count.
    while (have < want) {
      uint32_t got = 0;
      if (const uint32_t err = source.Get(block + have, want - have, got))
        return name ? BU_FAIL_TEXTS(ctx, err, *name) : BU_FAIL(ctx, err);
      if (got == 0)
        return name ? BU_FAIL_TEXTS(ctx, code::kFrameShortFile, *name)
                    : BU_FAIL(ctx, code::kFrameShortFile);
      have += got;
    }
    left -= want;
    progress_.AddBytesDone(want);
    size_t raw = want;
    if (dataEncryption_) {
      // Only the last block can be short; its padding is zeroed before enciphering so the extra
      // bytes are defined.
      raw = PadToBlock(want);
      std::memset(block + want, 0, raw - want);
      if (!cipher_.EncipherOutgoing(block, raw)) return BU_FAIL(ctx, code::kFrameEncipherFailed);
    }
    BU_TRY(ctx, stream_.Send(ctx, sendMs_, block, raw));
    BU_TRY(ctx, progress_.ReportTransfer(ctx));
  }
  return 0;
}

uint32_t CmCommIO::ReceiveBlocks(CallContext& ctx, ContentSink& sink, uint64_t count,
                                 const std::u16string* name) {
  frame_.resize(kDataBlockBytes);
  uint8_t* block = frame_.data();
  uint64_t left = count;
  while (left > 0) {
    const uint32_t data = static_cast<uint32_t>(std::min<uint64_t>(left, kDataBlockBytes));
    // Enciphered blocks arrive padded to the cipher block. For example, with count =
    // kDataBlockBytes + 5, the second pass reads PadToBlock(5) bytes.
    const size_t raw = dataEncryption_ ? PadToBlock(data) : data;
    BU_TRY(ctx, stream_.Receive(ctx, receiveMs_, block, raw, nullptr));
    left -= data;
    progress_.AddBytesDone(data);
    BU_TRY(ctx, progress_.ReportTransfer(ctx));
    if (dataEncryption_ && !cipher_.DecipherIncoming(block, raw))
      return BU_FAIL(ctx, code::kFrameDecipherFailed);
    // Only the data bytes reach the sink; the deciphered padding is dropped.
    if (const uint32_t err = sink.Put(block, data))
      return name ? BU_FAIL_TEXTS(ctx, err, *name) : BU_FAIL(ctx, err);
  }
  return 0;
}

}  // namespace bueng
