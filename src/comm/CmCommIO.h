// The framing of a server connection, in either role: it turns the connection's byte stream
// (CmStream) into checked, numbered and optionally enciphered exchanges. The client sends request
// frames and receives reply frames; the server receives the requests and sends the replies; file
// data moves in either direction behind a 48-byte file header. Both ends run this one codec, so
// their layouts and cipher chains cannot drift (docs/formats/protocol.md).
//
// One object per connection, used by one thread at a time; it keeps no process state. Every
// value that comes from the peer (lengths, counts, texts) is checked before it sizes anything.
// After any failure the connection's state is unknown; the caller decides whether to reconnect.
// A failure after which the stream cannot be read in step again (an oversized text or count)
// also closes the stream.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/DesCipher.h"
#include "base/CallContext.h"
#include "base/FileRawIo.h"
#include "comm/CmStream.h"
#include "comm/FrameFormat.h"
#include "comm/SessionCipher.h"
#include "comm/TransferProgress.h"

namespace bueng {

enum class CommRole { kClient, kServer };

// One exchange as the client builds it; the framing does not keep it.
struct CommRequest {
  uint32_t type = 0;
  const uint8_t* requestData = nullptr;  // may be null when requestLength is 0
  uint32_t requestLength = 0;            // at most 5000
  uint8_t* replyBuffer = nullptr;        // may be null when replyLength is 0
  uint32_t replyLength = 0;              // the exact payload length of a successful reply
};

// A request as the server role received it.
struct ReceivedRequest {
  uint8_t sequence = 0;
  bool repeated = false;  // the number of the request before (a resend after a reconnect)
  uint32_t type = 0;
  uint32_t replyLength = 0;  // what the client expects from a successful reply
  std::vector<uint8_t> payload;
};

// How the client receives a file.
struct ReceiveFileOptions {
  // Continue the partial file of the target (or the target itself when no partial one exists)
  // instead of starting anew.
  bool append = false;
  // The transfer continues an earlier one: bytesTotal is left alone.
  bool continuation = false;
  // Largest count the server may announce.
  uint64_t maxBytes = frame::kMaxReceiveCount;
  // Free bytes that must remain on the target's volume.
  uint64_t minimumFreeBytes = 0;
};

class CmCommIO {
 public:
  static constexpr uint32_t kDefaultHeaderTimeoutMs = 300000;
  static constexpr uint32_t kDefaultReceiveTimeoutMs = 90000;
  static constexpr uint32_t kDefaultSendTimeoutMs = 90000;
  // Every wait is bounded: a time-out of 0 means the default, and none is longer than this.
  static constexpr uint32_t kMaxTimeoutMs = 3600000;

  CmCommIO(CmStream& stream, TransferProgress& progress, CommRole role = CommRole::kClient);
  CmCommIO(const CmCommIO&) = delete;
  CmCommIO& operator=(const CmCommIO&) = delete;

  void SetTimeouts(uint32_t headerMs, uint32_t receiveMs, uint32_t sendMs);
  // Keys both directions and resets their chains.
  void SetSessionKey(const uint8_t (&key)[kDesBlockBytes]);
  void SetMessageEncryption(bool on) { messageEncryption_ = on; }
  void SetDataEncryption(bool on) { dataEncryption_ = on; }
  // Largest count of one transfer sent from a file (a multiple of 8, at most 0xFFFFFFF8).
  void SetMaxSendCount(uint32_t count);

  CommRole role() const { return role_; }
  bool messageEncryption() const { return messageEncryption_; }
  bool dataEncryption() const { return dataEncryption_; }
  // Client: the number of the last request sent. Server: of the last request received.
  uint8_t sequence() const { return sequence_; }
  uint32_t headerTimeout() const { return headerMs_; }
  uint32_t receiveTimeout() const { return receiveMs_; }
  uint32_t sendTimeout() const { return sendMs_; }

  // --- Client role.
  // Sends one request frame. A payload over 5000 bytes: 0x200007EE before anything is sent.
  // Unless `resend`, the sequence number is advanced first (a resend repeats the last one).
  [[nodiscard]] uint32_t SendRequest(CallContext& ctx, const CommRequest& request, bool resend);
  // Receives the reply to the last request. A reply with a nonzero status records that status as
  // the code with the server's text as the literal message (kind 1).
  [[nodiscard]] uint32_t ReceiveReply(CallContext& ctx, const CommRequest& request);
  // Sends up to `maxCount` bytes of the file from `offset`, announced with `serverPosition`. One
  // transfer carries at most the 32-bit count (0xFFFFFFF8); `remaining` (when given) tells how
  // many bytes of the file are left after it, which the caller sends as further transfers
  // resuming where this one ended. Unless `continuation`, bytesTotal is set to the count.
  [[nodiscard]] uint32_t SendFile(CallContext& ctx, std::u16string_view path, uint64_t offset,
                                  uint64_t maxCount, uint64_t serverPosition, bool continuation,
                                  uint64_t* remaining = nullptr);
  // Receives a file into the engine path `path`. The data goes to the partial file beside it
  // (PartialPathOf, 0600) and takes the target's name only when the whole count arrived and was
  // flushed; a failed or cancelled transfer leaves the target as it was and the partial file for
  // a resume (options.append).
  [[nodiscard]] uint32_t ReceiveFile(CallContext& ctx, std::u16string_view path,
                                     const ReceiveFileOptions& options);

  // --- Server role.
  // Receives one request frame. The sequence number must be the last one or the next (a client
  // that reconnected resends with the number of its last exchange).
  [[nodiscard]] uint32_t ReceiveRequest(CallContext& ctx, ReceivedRequest& request);
  // Answers the last request received: status 0 with the reply data (exactly the length the
  // request expects, else 0x200007EE), or a nonzero status with a text (sent with its zero byte;
  // at most 4095 bytes are sent).
  [[nodiscard]] uint32_t SendReply(CallContext& ctx, uint32_t status, const uint8_t* payload,
                                   uint32_t length);
  [[nodiscard]] uint32_t SendErrorReply(CallContext& ctx, uint32_t status, std::string_view text);
  // Sends `count` bytes from the source behind a file-receive header, continuing the outgoing
  // chain of the reply before it.
  [[nodiscard]] uint32_t ServeFile(CallContext& ctx, ContentSource& source, uint64_t count);
  // Receives a file-send header: the count that follows and the position the client announced.
  [[nodiscard]] uint32_t AcceptFileHeader(CallContext& ctx, uint32_t& count, uint64_t& position);
  // Receives the `count` bytes announced into the sink (a block of length 0 ends the stream).
  [[nodiscard]] uint32_t AcceptFileData(CallContext& ctx, ContentSink& sink, uint32_t count);

 private:
  [[nodiscard]] uint32_t CheckRole(CallContext& ctx, CommRole role);
  // Receives a frame's header, deciphered from a reset chain when messages are enciphered.
  [[nodiscard]] uint32_t ReceiveHeader(CallContext& ctx, uint8_t* header);
  // Receives the frame's payload (padded), deciphers it continuing the header's chain and checks
  // the checksum over the header's first `summedBytes` and the payload's true length.
  [[nodiscard]] uint32_t ReceivePayload(CallContext& ctx, const uint8_t* header, size_t summedBytes,
                                        uint32_t checksum, uint8_t* payload, uint32_t length);
  // Sends `count` data bytes from the source in blocks (the header was sent).
  [[nodiscard]] uint32_t SendBlocks(CallContext& ctx, ContentSource& source, uint64_t count,
                                    const std::u16string* name);
  // Receives `count` data bytes into the sink in blocks (the header was received).
  [[nodiscard]] uint32_t ReceiveBlocks(CallContext& ctx, ContentSink& sink, uint64_t count,
                                       const std::u16string* name);
  // Closes the stream after a failure that leaves it out of step; ctx keeps its error.
  void GiveUpStream();

  CmStream& stream_;
  TransferProgress& progress_;
  CommRole role_;
  SessionCipher cipher_;
  bool messageEncryption_ = false;
  bool dataEncryption_ = false;
  uint8_t sequence_ = 0;
  uint32_t expectedReply_ = 0;  // server: the reply length the last request expects
  uint32_t headerMs_ = kDefaultHeaderTimeoutMs;
  uint32_t receiveMs_ = kDefaultReceiveTimeoutMs;
  uint32_t sendMs_ = kDefaultSendTimeoutMs;
  uint32_t maxSendCount_ = frame::kMaxSendCount;
  std::vector<uint8_t> frame_;  // frames and file data blocks, enciphered in place
};

// The partial file beside a download's target: its name followed by ".part".
std::u16string PartialPathOf(std::u16string_view target);

}  // namespace bueng
