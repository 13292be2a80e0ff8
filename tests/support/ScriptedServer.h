// Scripted peers of a client session on 127.0.0.1, built on the server role of the transport and
// framing: a redirector that answers each request as the test's script says, and a session
// server that runs the real key agreement and login (recording what the client sent) and hands
// every later request to the script. Each serves its connections one after the other on a
// thread of its own, until it is destroyed.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/CmCommIO.h"
#include "comm/CmListener.h"
#include "comm/CmTls.h"
#include "comm/CmWSock.h"
#include "comm/LoginRecords.h"
#include "comm/RedirectorRecords.h"
#include "comm/TransferProgress.h"

namespace bueng::test {

// A progress object whose cancel is the peer's stop.
class StopProgress : public TransferProgress {
 public:
  int IsCancelled() override { return stop.load() ? 1 : 0; }
  std::atomic<bool> stop{false};
};

class ScriptedRedirector {
 public:
  // The reply bytes to the n-th request (from 0); empty: the connection closes without one.
  using Script = std::function<std::vector<uint8_t>(size_t n, const RedirectorRequest& request)>;

  explicit ScriptedRedirector(Script script, const CmTlsContext* tls = nullptr);
  ~ScriptedRedirector();
  ScriptedRedirector(const ScriptedRedirector&) = delete;
  ScriptedRedirector& operator=(const ScriptedRedirector&) = delete;

  uint16_t port() const { return listener_.port(); }
  // The requests decoded so far and the length each came with.
  std::vector<RedirectorRequest> requests() const;
  std::vector<size_t> lengths() const;

  // A reply to `request` with its number and digest.
  static std::vector<uint8_t> Encode(const RedirectorRequest& request, RedirectorReply reply);
  // Go ahead to 127.0.0.1:port after `waitSeconds`.
  static std::vector<uint8_t> GoAhead(const RedirectorRequest& request, uint16_t port,
                                      uint32_t waitSeconds = 0);

 private:
  void Run(const CmTlsContext* tls);

  Script script_;
  CmListener listener_;
  StopProgress progress_;
  mutable std::mutex mutex_;
  std::vector<RedirectorRequest> requests_;
  std::vector<size_t> lengths_;
  std::thread thread_;
};

// One request after login, as the session server's script sees it.
struct ServerTurn {
  size_t connection;  // accepted connections before this one
  const ReceivedRequest& request;
  CmCommIO& io;
  CmWSock& stream;
};

class ScriptedSessionServer {
 public:
  struct Script {
    // Changes the key reply offered on a connection (hostile numbers, time-outs, plain data).
    std::function<void(size_t connection, KeyReply& reply)> keyReply = nullptr;
    // The status that answers a login (0 accepts it).
    std::function<uint32_t(size_t connection, const LoginRequest& login)> loginStatus = nullptr;
    // The machine id a token login is given.
    uint32_t assignedMachineId = 0;
    // Answers a request after login; false closes the connection. None: every request gets
    // status 0 and a zero reply of the length it expects.
    std::function<bool(ServerTurn& turn)> request = nullptr;
  };

  explicit ScriptedSessionServer(Script script, const CmTlsContext* tls = nullptr);
  ~ScriptedSessionServer();
  ScriptedSessionServer(const ScriptedSessionServer&) = delete;
  ScriptedSessionServer& operator=(const ScriptedSessionServer&) = delete;

  uint16_t port() const { return listener_.port(); }
  size_t connections() const { return connections_.load(); }
  std::vector<KeyRequest> keyRequests() const;
  std::vector<LoginRequest> logins() const;
  // Login payload lengths, and the types of the requests after login in arrival order.
  std::vector<size_t> loginLengths() const;
  std::vector<uint32_t> requestTypes() const;

 private:
  void Run(const CmTlsContext* tls);
  void Serve(size_t connection, CmWSock& stream);

  Script script_;
  CmListener listener_;
  StopProgress progress_;
  std::atomic<size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<KeyRequest> keyRequests_;
  std::vector<LoginRequest> logins_;
  std::vector<size_t> loginLengths_;
  std::vector<uint32_t> requestTypes_;
  std::thread thread_;
};

// Answers an upload request (types 5 and 12) as a server that holds `position` bytes of it, then
// takes the file data into `stored` (appended). With `keepOnly`, the data after that many bytes
// stored in all is refused and the connection closed (false). The confirming reply reports the
// announced position plus the count, less `confirmShortBy`.
bool AnswerUpload(ServerTurn& turn, uint64_t position, std::vector<uint8_t>& stored,
                  uint64_t keepOnly = UINT64_MAX, uint64_t confirmShortBy = 0);
// Answers a download of `file` (types 6, 7 from the request's offset and count; type 13 from the
// bytes already received); with `cutAt`, the data stops at that file offset and the connection
// closes (false).
bool AnswerDownload(ServerTurn& turn, const std::vector<uint8_t>& file,
                    uint64_t cutAt = UINT64_MAX);
// The same with the server's copy in a real file (a host path): an upload resumes at the file's
// size and appends to it, refused past `keepOnly` bytes; a download is read from the file.
bool AnswerUploadToFile(ServerTurn& turn, const std::string& hostPath,
                        uint64_t keepOnly = UINT64_MAX);
bool AnswerDownloadFromFile(ServerTurn& turn, const std::string& hostPath,
                            uint64_t cutAt = UINT64_MAX);

}  // namespace bueng::test
