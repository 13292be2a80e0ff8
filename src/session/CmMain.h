// One session of the engine with the service: it asks the redirector which server to use,
// connects there, agrees a session key, logs the machine in, and then carries requests, uploads
// and downloads, reconnecting on its own when the line breaks. With a redirector name that
// begins with "EMULATION" nothing goes over the network: requests and transfers go to the server
// emulation, which answers from a local folder.
//
// Only one session lives at a time. It runs on its creator's thread; every wait is a sliced
// sleep that checks the progress object's cancel. States: 0 no connection objects, 1 being torn
// down, 2 being created, 3 connected (not logged in), 4 logged in and idle, 5 an exchange or
// transfer in progress.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/CallContext.h"
#include "comm/CmCommIO.h"
#include "comm/RedirectorRecords.h"
#include "comm/TransferProgress.h"
#include "session/CmSet.h"

namespace bueng {

class CmDialUp;
class CmWSock;
class ServerEmulation;

// What the host may be asked before a first connect: nonzero allows it.
using SessionPermission = std::function<int(uint32_t sessionType)>;
// Receives each line the session logs (also written to the session log).
using SessionMessages = std::function<void(const CallContext* error, std::u16string_view text)>;
// Performs a wait of `ms` for the session; 0, or 0x20000002 when the host cancelled. The default
// sleeps in steps of at most 250 ms and checks the cancel after each.
using SessionWait = std::function<uint32_t(TransferProgress& progress, uint32_t ms)>;

// The server's jobs that a session polls to their end.
enum class ServerJob { kUndiff, kValidate, kRestoreStart, kPrepareFile };

struct CmMainSetup {
  SessionPermission permission;  // may be empty
  TransferProgress* progress = nullptr;
  SessionMessages messages;  // may be empty
  std::u16string identity;   // sent as 12 bytes of UTF-8
  std::u16string clientName;
  // Borrowed settings; null: the session reads them from the registry and owns them.
  ConnectionSettingsHolder* settings = nullptr;
};

class CmMain {
 public:
  // The most reconnections over a session's life.
  static constexpr uint32_t kMaxReconnects = 10;
  // Longest wait the redirector may ask for.
  static constexpr uint32_t kMaxRedirectorWaitSeconds = 3600;
  // The first retry delay lies between these; each further one doubles, up to the cap.
  static constexpr uint32_t kRetryDelayMs = 3000;
  static constexpr uint32_t kMaxRetryDelayMs = 15000;
  // The longest slice of a wait between cancel checks.
  static constexpr uint32_t kWaitSliceMs = 250;
  // Polls of a server job before it is given up.
  static constexpr uint32_t kJobPolls = 40;

  // Makes the session. A second live session: 0x2000041F; settings that cannot be read fail as
  // ReadConnectionSettings does.
  [[nodiscard]] static uint32_t Create(CallContext& ctx, CmMainSetup setup,
                                       std::unique_ptr<CmMain>& out);
  // Logs out first when the server refused the last request while connected.
  ~CmMain();
  CmMain(const CmMain&) = delete;
  CmMain& operator=(const CmMain&) = delete;

  // Connects and logs in (or starts the emulation). On success the state is 4. The key
  // agreement draws its secret from the cryptographic source at each login; a source that fails
  // fails the login.
  [[nodiscard]] uint32_t Open(CallContext& ctx, uint32_t sessionType, uint32_t sessionKind,
                              uint32_t sessionFlags);

  // One request and its reply in state 4 (0x200003F6 otherwise, the state as first text).
  [[nodiscard]] uint32_t Exchange(CallContext& ctx, const CommRequest& request, bool resend);
  // Exchange, reconnecting after a lost connection (0x200003E9, 0x200003EA) while the session
  // has reconnections left.
  [[nodiscard]] uint32_t ExchangeWithRetry(CallContext& ctx, const CommRequest& request);
  // Acknowledges a received message file (type 11).
  [[nodiscard]] uint32_t PostNotice(CallContext& ctx, uint8_t fromMessageFolder,
                                    std::string_view fileName);

  // Uploads `count` bytes of the local file from `offset` as archive chunk `chunkNumber`
  // (type 12), resuming at the server's position after a reconnection.
  [[nodiscard]] uint32_t UploadSection(CallContext& ctx, uint16_t setNumber, uint64_t setDescriptor,
                                       uint32_t chunkNumber, std::u16string_view localPath,
                                       uint64_t offset, uint64_t count, bool forceEncipher);
  // Uploads the whole local file as the named remote file (type 5).
  [[nodiscard]] uint32_t UploadFile(CallContext& ctx, std::u16string_view localPath,
                                    std::string_view remoteName, bool forceEncipher);
  // Downloads the file the server prepared for the set (type 13).
  [[nodiscard]] uint32_t DownloadPrepared(CallContext& ctx, uint16_t setNumber,
                                          uint64_t setDescriptor, std::u16string_view localPath,
                                          bool resume, bool forceEncipher);
  // Downloads `count` bytes (kToTheEnd: the rest) of a named file from `offset` (type 6, or 7
  // from the public directory). A patient download sleeps 5 s before each reconnection and tries
  // it up to 10 times.
  [[nodiscard]] uint32_t DownloadFile(CallContext& ctx, std::u16string_view localPath,
                                      std::string_view remoteName, uint64_t offset, uint64_t count,
                                      bool resume, bool fromPublic, bool forceEncipher,
                                      bool patient);
  // The whole named file, anew.
  [[nodiscard]] uint32_t DownloadWholeFile(CallContext& ctx, std::u16string_view localPath,
                                           std::string_view remoteName, bool fromPublic,
                                           bool forceEncipher);
  // The rest of a partly received file: from the local file's size on, appended to it.
  [[nodiscard]] uint32_t ContinueDownload(CallContext& ctx, std::u16string_view localPath,
                                          std::string_view remoteName, bool fromPublic,
                                          bool forceEncipher);

  // Starts a server job and polls it until it is done (validate: until its reply says so), at
  // most `polls` times (at least kJobPolls); `reply` receives the last poll's reply payload.
  [[nodiscard]] uint32_t RunServerJob(CallContext& ctx, ServerJob job,
                                      const std::vector<uint8_t>& payload, uint32_t polls,
                                      std::vector<uint8_t>& reply);
  // Polls allowed for validating a chunk of `chunkBytes`: max(40, chunkBytes / 204800).
  static uint32_t ValidatePolls(uint64_t chunkBytes);

  // Logs out (type 2) in state 4; the state becomes 3.
  [[nodiscard]] uint32_t Logout(CallContext& ctx);
  // Logs out and disconnects; the logout's failure, else the disconnect's.
  [[nodiscard]] uint32_t CloseSession(CallContext& ctx);
  // Closes the connection, hangs up a line we dialled and drops the connection objects.
  [[nodiscard]] uint32_t Disconnect(CallContext& ctx);

  void SetPublicDirectory(std::string directory) { publicDirectory_ = std::move(directory); }
  // The header time-out of the framing while connected.
  void SetHeaderTimeout(uint32_t ms);
  // Replaces the session's waits (tests: record them instead of sleeping).
  void SetWait(SessionWait wait) { wait_ = std::move(wait); }

  uint32_t state() const { return state_; }
  uint64_t setDescriptor() const { return redirectorReply_.setDescriptor; }
  const RedirectorReply& redirectorReply() const { return redirectorReply_; }
  uint32_t serverMachineId() const { return serverMachineId_; }
  uint32_t reconnectCount() const { return reconnectCount_; }
  uint16_t loginCount() const { return loginCount_; }
  bool serverRefused() const { return serverRefused_; }
  bool emulation() const { return emulation_ != nullptr; }
  // The connection runs TLS.
  bool secure() const;
  // File data may travel in clear: only on TLS, and only when the server allows it.
  bool plainDataAllowed() const;
  const ConnectionSettings& settings() const { return settings_->settings; }

 private:
  struct Attempt;
  struct Transfer;
  CmMain(CmMainSetup setup);

  void Note(const CallContext* error, std::u16string_view text);
  [[nodiscard]] uint32_t WaitMs(CallContext& ctx, uint32_t ms);
  [[nodiscard]] uint32_t ConnectAndLogin(CallContext& ctx, bool reconnecting);
  [[nodiscard]] uint32_t CreateConnection(CallContext& ctx);
  [[nodiscard]] uint32_t AskRedirector(CallContext& ctx, Attempt& attempt);
  [[nodiscard]] uint32_t ConnectToServer(CallContext& ctx);
  [[nodiscard]] uint32_t Login(CallContext& ctx, uint32_t serverFailures);
  [[nodiscard]] uint32_t ExchangeIn(CallContext& ctx, const CommRequest& request, bool resend,
                                    uint32_t requiredState);
  // After a failed exchange or transfer: whether to reconnect, and the reconnection itself.
  [[nodiscard]] uint32_t Reconnect(CallContext& ctx, bool patient);
  [[nodiscard]] uint32_t Upload(CallContext& ctx, Transfer& t);
  [[nodiscard]] uint32_t Download(CallContext& ctx, Transfer& t);
  bool Retryable(const CallContext& failure) const;
  uint32_t FileFlags(bool forceEncipher) const;

  TransferProgress& progress_;
  SessionPermission permission_;
  SessionMessages messages_;
  SessionWait wait_;
  std::unique_ptr<ConnectionSettingsHolder> ownedSettings_;
  ConnectionSettingsHolder* settings_ = nullptr;
  std::unique_ptr<CmWSock> transport_;
  std::unique_ptr<CmCommIO> comm_;
  std::unique_ptr<CmDialUp> dialUp_;
  std::unique_ptr<ServerEmulation> emulation_;

  uint32_t sessionType_ = 0;
  uint32_t sessionKind_ = 0;
  uint32_t sessionFlags_ = 0;
  uint32_t state_ = 0;
  uint32_t retryDelay_ = 0;
  uint32_t reconnectCount_ = 0;
  std::string identity_;  // UTF-8, at most 12 bytes
  std::u16string clientName_;
  std::string publicDirectory_;
  uint32_t osFamily_ = 4;
  uint16_t loginCount_ = 0;
  uint16_t redirectorNumber_ = 0;
  bool serverRefused_ = false;
  bool plainDataAllowed_ = false;
  // The last login failed in a way that a retry cannot mend (no random bits, refused numbers).
  bool loginFatal_ = false;
  RedirectorReply redirectorReply_;
  uint32_t serverMachineId_ = 0;
};

}  // namespace bueng
