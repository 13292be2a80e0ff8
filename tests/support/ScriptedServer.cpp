/*
 * Runs two scripted peers on loopback listeners for tests, each on its own thread. That thread
 * accepts connections one at a time until the destructor sets the stop flag and joins. The
 * redirector reads one length-prefixed request per connection, records it and sends whatever bytes
 * the script returns. The session server performs the key agreement and answers logins. It passes
 * every other request to the script, or answers it with zeros. Both record what they received
 * under a mutex, and accessors copy those records out. The Answer* helpers let a script serve
 * uploads and downloads from a vector or a host file, optionally cut short.
 */
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileRawIo.h"
#include "comm/KeyAgreement.h"
#include "comm/RequestCatalogue.h"
#include "comm/TransferRecords.h"
#include "platform/PlatformFile.h"

namespace bueng::test {
namespace {

// How long the peers wait for a connection between looks at their stop flag.
constexpr uint32_t kAcceptSliceMs = 100;
// This timeout bounds every accepted stream and every framed receive and send, so a silent peer is
// dropped after ten seconds.
constexpr uint32_t kPeerTimeoutMs = 10000;

// Accepts connections until `stop`, handing each to `serve`.
template <typename Serve>
void AcceptLoop(CmListener& listener, StopProgress& progress, const CmTlsContext* tls,
                Serve serve) {
  // Stop is only checked between accepts. Each Accept gives up after kAcceptSliceMs, so a stop
  // request is noticed within about that time once the current connection is done.
  while (!progress.stop.load()) {
    CallContext ctx;
    CmWSock stream(progress, CmWSockOptions{});
    if (listener.Accept(ctx, kAcceptSliceMs, tls, kPeerTimeoutMs, stream) != 0) continue;
    serve(stream);
    CallContext closing;
    (void)stream.Close(closing);
  }
}

// Serves bytes [from, to) of a vector, with both ends clamped to its size. The vector is held by
// reference and must outlive the source.
class FromVector final : public ContentSource {
 public:
  FromVector(const std::vector<uint8_t>& v, uint64_t from, uint64_t to)
      : v_(v), at_(std::min<uint64_t>(from, v.size())), to_(std::min<uint64_t>(to, v.size())) {}
  uint32_t Get(uint8_t* buffer, uint32_t capacity, uint32_t& length) override {
    // Example: a 10-byte vector, from 4, to 100 and capacity 4 give 4 bytes, then 2, then 0 on
    // every later call.
    length = static_cast<uint32_t>(std::min<uint64_t>(capacity, to_ > at_ ? to_ - at_ : 0));
    if (length) std::memcpy(buffer, v_.data() + at_, length);
    at_ += length;
    return 0;
  }

 private:
  const std::vector<uint8_t>& v_;
  uint64_t at_, to_;
};

// Appends to a vector; refuses once `keepOnly` bytes are stored in all.
class IntoVector final : public ContentSink {
 public:
  IntoVector(std::vector<uint8_t>& v, uint64_t keepOnly) : v_(v), keepOnly_(keepOnly) {}
  uint32_t Put(const uint8_t* data, uint32_t length) override {
    // Stores only what fits before refusing. Example: keepOnly 5, 3 stored and a Put of 4 bytes
    // keeps 2 and returns kConnectionClosed.
    const uint64_t room = keepOnly_ > v_.size() ? keepOnly_ - v_.size() : 0;
    v_.insert(v_.end(), data, data + std::min<uint64_t>(length, room));
    return length > room ? code::kConnectionClosed : 0;
  }

 private:
  std::vector<uint8_t>& v_;
  uint64_t keepOnly_;
};

// Appends to an open file; refuses once the file holds `keepOnly` bytes.
class IntoFile final : public ContentSink {
 public:
  IntoFile(platform::File& file, uint64_t size, uint64_t keepOnly)
      : file_(file), size_(size), keepOnly_(keepOnly) {}
  uint32_t Put(const uint8_t* data, uint32_t length) override {
    // The file's size is tracked here, starting from the size it had when opened, not re-read from
    // the file.
    const uint64_t room = keepOnly_ > size_ ? keepOnly_ - size_ : 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, room));
    size_t written = 0;
    // A short write counts as a failure, not as a partial store.
    if (n != 0 && (file_.Write(data, n, written) != 0 || written != n)) return code::kWriteFailed;
    size_ += n;
    return length > room ? code::kConnectionClosed : 0;
  }

 private:
  platform::File& file_;
  uint64_t size_, keepOnly_;
};

// Reads an open file, positioned at the first byte to serve, up to the offset `to`.
class FromFile final : public ContentSource {
 public:
  // Never seeks; the caller must position the file at `from`.
  FromFile(platform::File& file, uint64_t from, uint64_t to) : file_(file), at_(from), to_(to) {}
  uint32_t Get(uint8_t* buffer, uint32_t capacity, uint32_t& length) override {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(capacity, to_ > at_ ? to_ - at_ : 0));
    size_t got = 0;
    // A read that returns fewer bytes than asked, even none, is passed on as that length without
    // an error.
    if (want != 0 && file_.Read(buffer, want, got) != 0) return code::kReadFailed;
    length = static_cast<uint32_t>(got);
    at_ += got;
    return 0;
  }

 private:
  platform::File& file_;
  uint64_t at_, to_;
};

// The flags of an upload request (types 5 and 12); false for a payload that does not decode.
bool UploadFlags(const ServerTurn& turn, uint32_t& flags) {
  CallContext ctx;
  // Any type other than an upload chunk is decoded as a whole-file upload request.
  if (turn.request.type == wire::kUploadChunk) {
    UploadChunkRequest request;
    if (DecodeUploadChunkRequest(ctx, turn.request.payload, request) != 0) return false;
    flags = request.flags;
  } else {
    UploadFileRequest request;
    if (DecodeUploadFileRequest(ctx, turn.request.payload, request) != 0) return false;
    flags = request.flags;
  }
  return true;
}

// Answers an upload with `position`, takes its data into `sink` and confirms it.
bool TakeUpload(ServerTurn& turn, uint32_t flags, uint64_t position, ContentSink& sink,
                uint64_t confirmShortBy) {
  CallContext ctx;
  std::vector<uint8_t> out;
  // The first reply tells the client the position to send from.
  if (EncodePositionReply(ctx, PositionReply{position}, out) != 0) return false;
  if (turn.io.SendReply(ctx, 0, out.data(), static_cast<uint32_t>(out.size())) != 0) return false;
  // The data phase follows the request's enciphered flag. Afterwards data encryption is set back
  // on for what follows.
  turn.io.SetDataEncryption((flags & kTransferEnciphered) != 0);
  uint32_t count = 0;
  uint64_t announced = 0;
  if (turn.io.AcceptFileHeader(ctx, count, announced) != 0) return false;
  if (turn.io.AcceptFileData(ctx, sink, count) != 0) return false;
  turn.io.SetDataEncryption(true);
  // Confirms the announced position plus the bytes received, minus confirmShortBy. Example:
  // announced 100, 50 received and short by 10 confirm 140.
  if (EncodePositionReply(ctx, PositionReply{announced + count - confirmShortBy}, out) != 0) {
    return false;
  }
  return turn.io.SendReply(ctx, 0, out.data(), static_cast<uint32_t>(out.size())) == 0;
}

// The range a download request asks of a `size`-byte file (types 6, 7 and 13) and its flags.
bool DownloadRange(const ServerTurn& turn, uint64_t size, uint64_t& offset, uint64_t& count,
                   uint32_t& flags) {
  CallContext ctx;
  offset = 0;
  // Prepared downloads carry no count, so they keep kToTheEnd.
  count = kToTheEnd;
  if (turn.request.type == wire::kDownloadPrepared) {
    DownloadPreparedRequest request;
    if (DecodeDownloadPreparedRequest(ctx, turn.request.payload, request) != 0) return false;
    offset = request.bytesReceived;
    flags = request.flags;
  } else {
    DownloadFileRequest request;
    if (DecodeDownloadFileRequest(ctx, turn.request.payload, request) != 0) return false;
    offset = request.offset;
    count = request.count;
    flags = request.flags;
  }
  // Example: for a 100-byte file, offset 150 becomes 100 with count 0, and offset 40 with
  // kToTheEnd becomes count 60.
  offset = std::min<uint64_t>(offset, size);
  count = std::min<uint64_t>(count, size - offset);
  return true;
}

// Accepts a download and serves `count` bytes from `source`; false when they did not all go.
bool GiveDownload(ServerTurn& turn, uint32_t flags, ContentSource& source, uint64_t count) {
  CallContext ctx;
  // An empty success reply accepts the download before the data is served.
  if (turn.io.SendReply(ctx, 0, nullptr, 0) != 0) return false;
  turn.io.SetDataEncryption((flags & kTransferEnciphered) != 0);
  const bool whole = turn.io.ServeFile(ctx, source, count) == 0;
  turn.io.SetDataEncryption(true);
  return whole;
}

}  // namespace

ScriptedRedirector::ScriptedRedirector(Script script, const CmTlsContext* tls)
    : script_(std::move(script)) {
  CallContext ctx;
  // Port 0 lets the system choose the port. A failed Listen is only a test failure, and the thread
  // still starts.
  EXPECT_EQ(listener_.Listen(ctx, "127.0.0.1", 0), 0u);
  thread_ = std::thread([this, tls] { Run(tls); });
}

// Join waits for the connection being served and the current accept slice to finish.
ScriptedRedirector::~ScriptedRedirector() {
  progress_.stop = true;
  thread_.join();
}

// The server thread appends concurrently, so a copy is taken under the lock.
std::vector<RedirectorRequest> ScriptedRedirector::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<size_t> ScriptedRedirector::lengths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lengths_;
}

std::vector<uint8_t> ScriptedRedirector::Encode(const RedirectorRequest& request,
                                                RedirectorReply reply) {
  // Each reply echoes the request's number.
  reply.requestNumber = request.requestNumber;
  std::vector<uint8_t> out;
  CallContext ctx;
  EXPECT_EQ(EncodeRedirectorReply(ctx, reply, out), 0u);
  return out;
}

std::vector<uint8_t> ScriptedRedirector::GoAhead(const RedirectorRequest& request, uint16_t port,
                                                 uint32_t waitSeconds) {
  RedirectorReply reply;
  reply.setDescriptor = 0x01D9000012345678;
  reply.serverHost = "127.0.0.1";
  reply.serverPort = port;
  reply.waitSeconds = waitSeconds;
  return Encode(request, reply);
}

void ScriptedRedirector::Run(const CmTlsContext* tls) {
  AcceptLoop(listener_, progress_, tls, [this](CmWSock& stream) {
    CallContext ctx;
    std::vector<uint8_t> in(wire::redirector_request::kLongBytes);
    if (stream.Receive(ctx, kPeerTimeoutMs, in.data(), 2, nullptr) != 0) return;
    // The first two bytes are a little-endian length that counts themselves: 0x30 0x00 means 48
    // bytes, 46 of them still to read.
    const uint16_t length = static_cast<uint16_t>(in[0] | in[1] << 8);
    // A length the check rejects ends the connection without a reply.
    if (!IsRedirectorRequestLength(length)) return;
    if (stream.Receive(ctx, kPeerTimeoutMs, in.data() + 2, length - 2u, nullptr) != 0) return;
    in.resize(length);
    RedirectorRequest request;
    if (DecodeRedirectorRequest(ctx, in, request) != 0) return;
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // n is the request's index across all connections, starting at 0, and it is passed to the
      // script.
      n = requests_.size();
      requests_.push_back(request);
      lengths_.push_back(length);
    }
    const std::vector<uint8_t> reply = script_(n, request);
    // If the script returns no bytes, nothing is sent and the connection is closed.
    if (!reply.empty()) (void)stream.Send(ctx, kPeerTimeoutMs, reply.data(), reply.size());
  });
}

ScriptedSessionServer::ScriptedSessionServer(Script script, const CmTlsContext* tls)
    : script_(std::move(script)) {
  CallContext ctx;
  EXPECT_EQ(listener_.Listen(ctx, "127.0.0.1", 0), 0u);
  thread_ = std::thread([this, tls] { Run(tls); });
}

ScriptedSessionServer::~ScriptedSessionServer() {
  progress_.stop = true;
  thread_.join();
}

std::vector<KeyRequest> ScriptedSessionServer::keyRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keyRequests_;
}

std::vector<LoginRequest> ScriptedSessionServer::logins() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logins_;
}

std::vector<size_t> ScriptedSessionServer::loginLengths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loginLengths_;
}

std::vector<uint32_t> ScriptedSessionServer::requestTypes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requestTypes_;
}

void ScriptedSessionServer::Run(const CmTlsContext* tls) {
  AcceptLoop(listener_, progress_, tls, [this](CmWSock& stream) {
    // Connections are numbered from 0 in the order they are accepted.
    const size_t connection = connections_.fetch_add(1);
    Serve(connection, stream);
  });
}

void ScriptedSessionServer::Serve(size_t connection, CmWSock& stream) {
  CmCommIO io(stream, progress_, CommRole::kServer);
  io.SetTimeouts(kPeerTimeoutMs, kPeerTimeoutMs, kPeerTimeoutMs);
  ServerKeyAgreement agreement;
  // Kept per connection, so that a later key confirm is decoded against the value this connection
  // was sent.
  ServerValue serverValue{};
  for (;;) {
    CallContext ctx;
    ReceivedRequest in;
    // Any receive failure, including a timeout or a closed peer, ends this connection.
    if (io.ReceiveRequest(ctx, in) != 0) return;
    std::vector<uint8_t> out;
    switch (in.type) {
      case wire::kKeyRequest: {
        KeyRequest request;
        if (DecodeKeyRequest(ctx, in.payload, request) != 0) return;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          keyRequests_.push_back(request);
        }
        KeyReply reply;
        if (agreement.Offer(ctx, reply) != 0) return;
        // The fixed value and timeouts are set before the script hook so that it can override
        // them. serverValue is saved after the hook, so it matches what was sent.
        reply.serverValue = {1, 2, 3, 4, 5, 6, 7, 8};
        reply.headerTimeoutMs = reply.receiveTimeoutMs = reply.sendTimeoutMs = kPeerTimeoutMs;
        if (script_.keyReply) script_.keyReply(connection, reply);
        serverValue = reply.serverValue;
        if (EncodeKeyReply(ctx, reply, out) != 0) return;
        if (io.SendReply(ctx, 0, out.data(), static_cast<uint32_t>(out.size())) != 0) return;
        break;
      }
      case wire::kKeyConfirm: {
        KeyConfirm confirm;
        SessionKey key{};
        // A confirm that arrives before any key request is decoded against a zeroed server value.
        if (DecodeKeyConfirm(ctx, in.payload, serverValue, confirm) != 0 ||
            agreement.Finish(ctx, confirm.clientPublic, key) != 0) {
          (void)io.SendErrorReply(ctx, code::kBadRequest, "key refused");
          return;
        }
        // The success reply is sent before the key is installed, so it goes out without message
        // encryption. Every later message is enciphered.
        if (io.SendReply(ctx, 0, nullptr, 0) != 0) return;
        uint8_t desKey[kDesBlockBytes];
        std::copy(key.begin(), key.end(), desKey);
        io.SetSessionKey(desKey);
        io.SetMessageEncryption(true);
        break;
      }
      case wire::kLogin: {
        LoginRequest login;
        if (DecodeLoginRequest(ctx, in.payload, login) != 0) return;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          logins_.push_back(login);
          loginLengths_.push_back(in.payload.size());
        }
        // Without a script hook, every login succeeds.
        const uint32_t status = script_.loginStatus ? script_.loginStatus(connection, login) : 0;
        if (status != 0) {
          if (io.SendErrorReply(ctx, status, "login refused") != 0) return;
        } else if (login.tokenType != 0) {
          if (EncodeLoginReply(ctx, LoginReply{script_.assignedMachineId}, out) != 0) return;
          if (io.SendReply(ctx, 0, out.data(), static_cast<uint32_t>(out.size())) != 0) return;
        } else if (io.SendReply(ctx, 0, nullptr, 0) != 0) {
          return;
        }
        break;
      }
      default: {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The type is recorded before the script sees the request, including when the script
          // then ends the connection.
          requestTypes_.push_back(in.type);
        }
        if (script_.request) {
          ServerTurn turn{connection, in, io, stream};
          // A script that returns false ends the connection.
          if (!script_.request(turn)) return;
        } else {
          // By default the reply is replyLength zero bytes.
          const std::vector<uint8_t> zeros(in.replyLength);
          if (io.SendReply(ctx, 0, zeros.data(), static_cast<uint32_t>(zeros.size())) != 0) {
            return;
          }
        }
      }
    }
  }
}

bool AnswerUpload(ServerTurn& turn, uint64_t position, std::vector<uint8_t>& stored,
                  uint64_t keepOnly, uint64_t confirmShortBy) {
  uint32_t flags = 0;
  if (!UploadFlags(turn, flags)) return false;
  // stored keeps growing across calls. keepOnly caps its total size, not the size of this upload.
  IntoVector sink(stored, keepOnly);
  return TakeUpload(turn, flags, position, sink, confirmShortBy);
}

bool AnswerDownload(ServerTurn& turn, const std::vector<uint8_t>& file, uint64_t cutAt) {
  uint64_t offset = 0, count = 0;
  uint32_t flags = 0;
  if (!DownloadRange(turn, file.size(), offset, count, flags)) return false;
  // The source stops at cutAt, while count still asks for the whole range. Example: a 100-byte
  // file with cutAt 30 offers count 100 but yields only 30 bytes.
  FromVector source(file, offset, cutAt);
  return GiveDownload(turn, flags, source, count);
}

bool AnswerUploadToFile(ServerTurn& turn, const std::string& hostPath, uint64_t keepOnly) {
  uint32_t flags = 0;
  if (!UploadFlags(turn, flags)) return false;
  platform::File file;
  uint64_t size = 0;
  // The file is created if missing and written at its end. Its current size is the position
  // offered to the client.
  if (file.OpenHost(hostPath, platform::kGenericWrite, platform::kShareNone,
                    platform::kOpenAlways) != 0 ||
      file.GetSize(size) != 0 || file.Seek(0, platform::SeekFrom::kEnd) != 0) {
    return false;
  }
  IntoFile sink(file, size, keepOnly);
  return TakeUpload(turn, flags, size, sink, 0);
}

bool AnswerDownloadFromFile(ServerTurn& turn, const std::string& hostPath, uint64_t cutAt) {
  platform::File file;
  uint64_t size = 0;
  if (file.OpenHost(hostPath, platform::kGenericRead, platform::kShareRead,
                    platform::kOpenExisting) != 0 ||
      file.GetSize(size) != 0) {
    return false;
  }
  uint64_t offset = 0, count = 0;
  uint32_t flags = 0;
  if (!DownloadRange(turn, size, offset, count, flags)) return false;
  // FromFile reads from wherever the file is positioned, so it must first be placed at the range's
  // start.
  if (file.Seek(static_cast<int64_t>(offset), platform::SeekFrom::kBegin) != 0) return false;
  // cutAt is clamped to the file size, so the source never reads past the end.
  FromFile source(file, offset, std::min(cutAt, size));
  return GiveDownload(turn, flags, source, count);
}

}  // namespace bueng::test
