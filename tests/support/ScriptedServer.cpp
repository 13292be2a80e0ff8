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

namespace bueng::test {
namespace {

// How long the peers wait for a connection between looks at their stop flag.
constexpr uint32_t kAcceptSliceMs = 100;
constexpr uint32_t kPeerTimeoutMs = 10000;

// Accepts connections until `stop`, handing each to `serve`.
template <typename Serve>
void AcceptLoop(CmListener& listener, StopProgress& progress, const CmTlsContext* tls,
                Serve serve) {
  while (!progress.stop.load()) {
    CallContext ctx;
    CmWSock stream(progress, CmWSockOptions{});
    if (listener.Accept(ctx, kAcceptSliceMs, tls, kPeerTimeoutMs, stream) != 0) continue;
    serve(stream);
    CallContext closing;
    (void)stream.Close(closing);
  }
}

class FromVector final : public ContentSource {
 public:
  FromVector(const std::vector<uint8_t>& v, uint64_t from, uint64_t to)
      : v_(v), at_(std::min<uint64_t>(from, v.size())), to_(std::min<uint64_t>(to, v.size())) {}
  uint32_t Get(uint8_t* buffer, uint32_t capacity, uint32_t& length) override {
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
    const uint64_t room = keepOnly_ > v_.size() ? keepOnly_ - v_.size() : 0;
    v_.insert(v_.end(), data, data + std::min<uint64_t>(length, room));
    return length > room ? code::kConnectionClosed : 0;
  }

 private:
  std::vector<uint8_t>& v_;
  uint64_t keepOnly_;
};

}  // namespace

ScriptedRedirector::ScriptedRedirector(Script script, const CmTlsContext* tls)
    : script_(std::move(script)) {
  CallContext ctx;
  EXPECT_EQ(listener_.Listen(ctx, "127.0.0.1", 0), 0u);
  thread_ = std::thread([this, tls] { Run(tls); });
}

ScriptedRedirector::~ScriptedRedirector() {
  progress_.stop = true;
  thread_.join();
}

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
    const uint16_t length = static_cast<uint16_t>(in[0] | in[1] << 8);
    if (!IsRedirectorRequestLength(length)) return;
    if (stream.Receive(ctx, kPeerTimeoutMs, in.data() + 2, length - 2u, nullptr) != 0) return;
    in.resize(length);
    RedirectorRequest request;
    if (DecodeRedirectorRequest(ctx, in, request) != 0) return;
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      n = requests_.size();
      requests_.push_back(request);
      lengths_.push_back(length);
    }
    const std::vector<uint8_t> reply = script_(n, request);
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
    const size_t connection = connections_.fetch_add(1);
    Serve(connection, stream);
  });
}

void ScriptedSessionServer::Serve(size_t connection, CmWSock& stream) {
  CmCommIO io(stream, progress_, CommRole::kServer);
  io.SetTimeouts(kPeerTimeoutMs, kPeerTimeoutMs, kPeerTimeoutMs);
  ServerKeyAgreement agreement;
  ServerValue serverValue{};
  for (;;) {
    CallContext ctx;
    ReceivedRequest in;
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
        if (DecodeKeyConfirm(ctx, in.payload, serverValue, confirm) != 0 ||
            agreement.Finish(ctx, confirm.clientPublic, key) != 0) {
          (void)io.SendErrorReply(ctx, code::kBadRequest, "key refused");
          return;
        }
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
          requestTypes_.push_back(in.type);
        }
        if (script_.request) {
          ServerTurn turn{connection, in, io, stream};
          if (!script_.request(turn)) return;
        } else {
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
  CallContext ctx;
  uint32_t flags = 0;
  if (turn.request.type == wire::kUploadChunk) {
    UploadChunkRequest request;
    if (DecodeUploadChunkRequest(ctx, turn.request.payload, request) != 0) return false;
    flags = request.flags;
  } else {
    UploadFileRequest request;
    if (DecodeUploadFileRequest(ctx, turn.request.payload, request) != 0) return false;
    flags = request.flags;
  }
  std::vector<uint8_t> out;
  if (EncodePositionReply(ctx, PositionReply{position}, out) != 0) return false;
  if (turn.io.SendReply(ctx, 0, out.data(), static_cast<uint32_t>(out.size())) != 0) return false;
  turn.io.SetDataEncryption((flags & kTransferEnciphered) != 0);
  uint32_t count = 0;
  uint64_t announced = 0;
  if (turn.io.AcceptFileHeader(ctx, count, announced) != 0) return false;
  IntoVector sink(stored, keepOnly);
  if (turn.io.AcceptFileData(ctx, sink, count) != 0) return false;
  turn.io.SetDataEncryption(true);
  if (EncodePositionReply(ctx, PositionReply{announced + count - confirmShortBy}, out) != 0) {
    return false;
  }
  return turn.io.SendReply(ctx, 0, out.data(), static_cast<uint32_t>(out.size())) == 0;
}

bool AnswerDownload(ServerTurn& turn, const std::vector<uint8_t>& file, uint64_t cutAt) {
  CallContext ctx;
  uint64_t offset = 0, count = kToTheEnd;
  uint32_t flags = 0;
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
  offset = std::min<uint64_t>(offset, file.size());
  count = std::min<uint64_t>(count, file.size() - offset);
  if (turn.io.SendReply(ctx, 0, nullptr, 0) != 0) return false;
  turn.io.SetDataEncryption((flags & kTransferEnciphered) != 0);
  FromVector source(file, offset, cutAt);
  const bool whole = turn.io.ServeFile(ctx, source, count) == 0;
  turn.io.SetDataEncryption(true);
  return whole;
}

}  // namespace bueng::test
