/*
 * Runs one client session with the server, or with an in-process emulation when the redirector
 * name begins with "EMULATION". A process-wide counter allows one live session at a time. Open
 * either starts the emulation or calls ConnectAndLogin. That loop builds a connection (dialling
 * first for connection type 1), asks the redirector for a server, waits if told to, connects, and
 * logs in with a key agreement that switches on message encryption. state_ tracks progress: 0
 * none, 2 building, 3 connected, 4 logged in, 5 inside an exchange, 1 while tearing down. Every
 * exchange, upload, download and server job needs state 4. After a lost line they reconnect and
 * resume, and CloseSession logs out and disconnects.
 */
#include "session/CmMain.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "base/CRand.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/Logging.h"
#include "base/StrUtil.h"
#include "base/WFormat.h"
#include "comm/AccountRecords.h"
#include "comm/CmDialUp.h"
#include "comm/CmWSock.h"
#include "comm/JobRecords.h"
#include "comm/KeyAgreement.h"
#include "comm/LoginRecords.h"
#include "comm/TransferRecords.h"
#include "platform/HostInfo.h"
#include "platform/Utf.h"
#include "session/ServerEmulation.h"
#include "session/TransportState.h"
#include "settings/EngineOptions.h"

namespace bueng {
namespace {

constexpr char kModule[] = "CmMain";

// The one live session.
std::atomic<int> g_liveSessions{0};

// Used for both the send and the receive of the redirector exchange, so one redirector request can
// take up to twice this.
constexpr uint32_t kRedirectorTimeoutMs = 60000;
// Waits the redirector asks for: above the first the host is told, above the second the
// connection is dropped for the wait.
constexpr uint32_t kReportedWaitSeconds = 5;
constexpr uint32_t kDisconnectedWaitSeconds = 60;
// A patient Reconnect makes up to kPatientTries attempts, each after this pause, so it can wait
// about 50 s before its last try.
constexpr uint32_t kPatientPauseMs = 5000;
constexpr uint32_t kPatientTries = 10;
// ValidatePolls allows one poll per this many chunk bytes: a 10,485,760-byte chunk gets 51 polls,
// never fewer than kJobPolls.
constexpr uint64_t kValidateBytesPerPoll = 204800;
// AskRedirector refuses a redirector name longer than this many units before resolving it.
constexpr size_t kRedirNameLimit = 49;
constexpr size_t kIdentityBytes = wire::login_request::kIdentityBytes;
constexpr char16_t kEmulationPrefix[] = u"EMULATION";
constexpr char16_t kEmulationFolder[] = u"C:\\brserveremu\\";
constexpr size_t kEmulationNameWithDrive = 11;

// Status codes of the server with a fixed meaning for job polls.
constexpr uint32_t kJobStillRunning = 0x200008AE;
constexpr uint32_t kJobUnknown = 0x200008AF;

// The request types, reply lengths and log texts of one server job.
struct JobShape {
  uint32_t startType;
  uint32_t pollType;
  // Zero for jobs whose poll has no reply; RunServerJob then passes a null reply buffer.
  uint32_t pollReplyBytes;
  const char16_t* retryText;
  const char16_t* waitText;
};

// kPrepareFile leaves the switch and takes the final return, which also serves any value outside
// the enumerators. Undiff and prepare polls expect no reply bytes.
JobShape ShapeOfJob(ServerJob job) {
  switch (job) {
    case ServerJob::kUndiff:
      return {wire::kUndiffStart, wire::kUndiffPoll, 0, u"Undiff RPC Retry.",
              u"Undiff Return Timeout %ld"};
    case ServerJob::kValidate:
      return {wire::kValidateStart, wire::kValidatePoll,
              wire::ShapeOf(wire::kValidatePoll)->replyBytes, u"Validate RPC Retry.",
              u"Validate Return Timeout %ld"};
    case ServerJob::kRestoreStart:
      return {wire::kRestoreStart, wire::kRestorePoll,
              wire::ShapeOf(wire::kRestorePoll)->replyBytes, u"Restore Start RPC Retry.",
              u"Remote File Return Timeout %ld"};
    case ServerJob::kPrepareFile:
      break;
  }
  return {wire::kPrepareStart, wire::kPreparePoll, 0, u"Remote File RPC Retry.",
          u"Remote File Return Timeout %ld"};
}

// Sleeps `ms` in slices, checking the host's cancel before each.
uint32_t SlicedWait(TransferProgress& progress, uint32_t ms) {
  using Clock = std::chrono::steady_clock;
  // The end is fixed once, so time spent in CheckCancel counts against the wait. Cancel is tested
  // before the time, so even a zero wait checks it once. Each sleep is at most kWaitSliceMs, so a
  // cancel is seen within one slice.
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (progress.CheckCancel() != 0) return code::kCommCancelled;
    const Clock::time_point now = Clock::now();
    if (now >= end) return 0;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(end - now, std::chrono::milliseconds(CmMain::kWaitSliceMs)));
  }
}

// At most `bytes` bytes of UTF-8, cut between whole characters.
std::string CutUtf8(std::string text, size_t bytes) {
  // If the byte at the cut is a continuation byte (10xxxxxx), the cut would split a character, so
  // n steps back to that character's lead byte and drops it whole. E.g. "aé" (61 C3 A9) cut to 2
  // bytes: text[2] is A9, so n becomes 1 and the result is "a". text[n] is in range because size
  // exceeds bytes.
  if (text.size() <= bytes) return text;
  size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

// The source is a fixed field of `units` UTF-16 units that may lack a terminator. StrLenMax then
// reports kStrNoTerminator and the whole field is taken.
std::string FixedWide(const char16_t* text, size_t units) {
  return Utf16ToUtf8(
      std::u16string_view(text, StrLenMax(text, static_cast<uint32_t>(units)) == kStrNoTerminator
                                    ? units
                                    : StrLenMax(text, static_cast<uint32_t>(units))));
}

bool OneOf(uint32_t code, std::initializer_list<uint32_t> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Only these two failures count as a lost line; Reconnect refuses to act on any other.
bool LineLost(uint32_t c) {
  return c == code::kConnectionClosed || c == code::kConnectionTimedOut;
}

}  // namespace

// The redirector request of one ConnectAndLogin, with its failure counters.
struct CmMain::Attempt {
  // Carries redirectorFailures, serverFailures and lastError from one attempt of the loop to the
  // next, and back to the redirector.
  RedirectorRequest request;
  // The call ends without a further attempt (cancel, refusal by the host).
  bool final = false;
};

// One upload or download as the caller asked for it.
struct CmMain::Transfer {
  uint32_t type = 0;
  std::u16string localPath;
  std::string remoteName;
  uint16_t setNumber = 0;
  uint64_t setDescriptor = 0;
  uint32_t chunkNumber = 0;
  uint64_t offset = 0;
  uint64_t count = 0;
  uint32_t flags = 0;
  bool resume = false;
  bool patient = false;
};

// The counter is taken before the session exists and handed back by hand on each early return
// until construction succeeds. After that the destructor gives it back, so a failed settings read
// only drops the unique_ptr. When the setup brings no settings, they are read into ownedSettings_
// and settings_ points there.
uint32_t CmMain::Create(CallContext& ctx, CmMainSetup setup, std::unique_ptr<CmMain>& out) {
  out.reset();
  if (setup.progress == nullptr) return BU_FAIL(ctx, code::kInvalidArgument);
  // fetch_add returns the old count; a non-zero value means another session is alive, so the
  // increment is undone and the call refused.
  if (g_liveSessions.fetch_add(1) != 0) {
    g_liveSessions.fetch_sub(1);
    return BU_FAIL(ctx, code::kSecondSession);
  }
  // From here the session's destructor gives the count back.
  std::unique_ptr<CmMain> session(new (std::nothrow) CmMain(std::move(setup)));
  if (!session) {
    g_liveSessions.fetch_sub(1);
    return BU_FAIL(ctx, code::kOutOfMemory);
  }
  std::unique_ptr<uint8_t[]> probe(new (std::nothrow) uint8_t[50000]);
  if (!probe) return BU_FAIL(ctx, code::kOutOfMemory);
  if (session->settings_ == nullptr) {
    BU_TRY(ctx, ReadConnectionSettings(ctx, session->ownedSettings_));
    session->settings_ = session->ownedSettings_.get();
  }
  out = std::move(session);
  return 0;
}

CmMain::CmMain(CmMainSetup setup)
    : progress_(*setup.progress),
      permission_(std::move(setup.permission)),
      messages_(std::move(setup.messages)),
      wait_(SlicedWait),
      settings_(setup.settings) {
  // The identity is cut to whole UTF-8 characters within the login field's size. The client name
  // is cut to kPathUnits units; Login cuts it again to its own field.
  identity_ = CutUtf8(Utf16ToUtf8(setup.identity), kIdentityBytes);
  clientName_ = setup.clientName.substr(0, kPathUnits);
  platform::OsVersion os;
  // 4 when the OS version can be read and its platform id equals kOsPlatformId, otherwise 1; Login
  // sends it.
  osFamily_ = platform::ReadOsVersion(os) && os.platformId == platform::kOsPlatformId ? 4 : 1;
}

// Closes the session only when it had a connection and the last failure came from the server.
// Disconnect then runs anyway and is a no-op when nothing is left. The count is handed back last.
CmMain::~CmMain() {
  CallContext priv;
  if (state_ >= 3 && serverRefused_) (void)CloseSession(priv);
  (void)Disconnect(priv);
  emulation_.reset();
  g_liveSessions.fetch_sub(1);
}

bool CmMain::secure() const {
  return transport_ != nullptr && transport_->secure();
}

// Plain data needs both the server's allowance from the key reply and a TLS transport; FileFlags
// enciphers whenever this is false.
bool CmMain::plainDataAllowed() const {
  return plainDataAllowed_ && secure();
}

uint32_t CmMain::FileFlags(bool forceEncipher) const {
  return forceEncipher || !plainDataAllowed() ? kTransferEnciphered : 0;
}

// Changes only the header timeout and keeps the receive and send timeouts. Before a connection
// exists it does nothing.
void CmMain::SetHeaderTimeout(uint32_t ms) {
  if (comm_) comm_->SetTimeouts(ms, comm_->receiveTimeout(), comm_->sendTimeout());
}

void CmMain::Note(const CallContext* error, std::u16string_view text) {
  (void)SessionLogTextV(error, u"%s", std::span<const FmtArg>(std::array<FmtArg, 1>{text}));
  if (messages_) messages_(error, text);
}

// wait_ is SlicedWait as set in the constructor; any non-zero result from it becomes
// kCommCancelled.
uint32_t CmMain::WaitMs(CallContext& ctx, uint32_t ms) {
  if (wait_(progress_, ms) != 0) return BU_FAIL(ctx, code::kCommCancelled);
  return 0;
}

// A cancel or a fatal login stops all retries. Failures of kind kLiteral are checked against one
// list of codes, all others against another, and a code in neither is retried. Session type 5 also
// stops on one further literal code.
bool CmMain::Retryable(const CallContext& failure) const {
  if (progress_.cancelled() || loginFatal_) return false;
  const uint32_t c = failure.GetCode();
  if (failure.kind() == CallContext::kLiteral) {
    if (sessionType_ == 5 && c == 0x20000882) return false;
    return !OneOf(c, {0x200007D6, 0x200007DC, 0x200007DE, 0x200007E2, 0x200007F4, 0x200007F5});
  }
  return !OneOf(c, {code::kCommCancelled, code::kOutOfMemory, 0x200003F4, 0x20000423, 0x20000425,
                    code::kDialNoParams, code::kDialNoPassword, code::kDialMissing,
                    code::kCertificateRejected});
}

// Type, kind and flags are kept because every later ConnectAndLogin, including reconnections, puts
// them in its requests. The reconnect budget starts again for each Open.
uint32_t CmMain::Open(CallContext& ctx, uint32_t sessionType, uint32_t sessionKind,
                      uint32_t sessionFlags) {
  sessionType_ = sessionType;
  sessionKind_ = sessionKind;
  sessionFlags_ = sessionFlags;
  reconnectCount_ = 0;
  const ConnectionSettings& s = settings();
  const std::u16string redirName(s.redirName, StrLenMax(s.redirName, 50) == kStrNoTerminator
                                                  ? 50
                                                  : StrLenMax(s.redirName, 50));
  if (!redirName.starts_with(kEmulationPrefix)) return ConnectAndLogin(ctx, false);

  // The emulation's folder; an eleventh character names its drive.
  std::u16string folder = kEmulationFolder;
  // Names of any other length keep the folder on drive C. A name of this length whose last unit is
  // not 'A' to 'Z' is refused rather than falling back.
  if (redirName.size() == kEmulationNameWithDrive) {
    const char16_t drive = redirName[kEmulationNameWithDrive - 1];
    if (drive < u'A' || drive > u'Z') {
      return BU_FAIL_TEXTS(ctx, code::kRedirectorUnreachable, redirName);
    }
    folder[0] = drive;
  }
  emulation_ = std::make_unique<ServerEmulation>(folder);
  serverMachineId_ = s.machineId;
  // Init fills redirectorReply_ as the redirector would. On failure the emulation is dropped, so a
  // non-null emulation_ is always an initialised one.
  if (emulation_->Init(ctx, redirectorReply_, s.machineId) != 0) {
    emulation_.reset();
    return BU_TRACE(ctx);
  }
  transport_ = std::make_unique<CmWSock>(progress_, ConnectionOptions());
  emulation_->SetClientName(clientName_);
  // The emulation needs no network login, so the session goes straight to logged in.
  state_ = 4;
  return 0;
}

// state_ is 2 while building and 3 when ready. For connection type 1 a dial-up line is loaded and
// dialled first. If that fails, both objects are dropped and state_ returns to 0, so the next
// attempt builds again.
uint32_t CmMain::CreateConnection(CallContext& ctx) {
  state_ = 2;
  comm_.reset();
  transport_ = std::make_unique<CmWSock>(progress_, ConnectionOptions());
  const ConnectionSettings& s = settings();
  if (s.connectionType == 1) {
    dialUp_ = std::make_unique<CmDialUp>(progress_, std::u16string(s.rasConnection),
                                         std::u16string(s.baseDirectory));
    if (dialUp_->Load(ctx) != 0 || dialUp_->Dial(ctx) != 0) {
      dialUp_.reset();
      transport_.reset();
      state_ = 0;
      return BU_TRACE(ctx);
    }
  }
  state_ = 3;
  return 0;
}

// Connects to the redirector, sends one request, reads a fixed-size reply and closes. A failed
// close replaces the result only when the exchange itself succeeded. The reply must carry this
// request's number to decode.
uint32_t CmMain::AskRedirector(CallContext& ctx, Attempt& attempt) {
  progress_.SetEvent(CommEvent::kConnecting);
  const ConnectionSettings& s = settings();
  if (StrLenMax(s.redirName, kRedirNameLimit + 1) > kRedirNameLimit) {
    return BU_FAIL(ctx, code::kRedirectorUnreachable);
  }
  const std::string host = Utf16ToUtf8(s.redirName);
  if (transport_->Connect(ctx, host, s.redirPort) != 0) {
    if (ctx.GetCode() == code::kConnectFailed) {
      return BU_FAIL_TEXTS(ctx, code::kRedirectorUnreachable, host);
    }
    return BU_TRACE(ctx);
  }
  // A copy, so that blanking the token for an insecure link does not remove it from the attempt's
  // request for later attempts.
  RedirectorRequest request = attempt.request;
  if (!transport_->secure()) {
    // The token travels raw to the redirector: only ever under TLS.
    request.authToken.fill(0);
    request.vendorId.clear();
    (void)SessionLogText(u"Warning: the connection to the redirector %hs is not secured by TLS.",
                         host);
  }
  // Checked after the connect; attempt.final makes ConnectAndLogin stop without the retry delay.
  if (progress_.CheckCancel() != 0) {
    attempt.final = true;
    return BU_FAIL(ctx, code::kCommCancelled);
  }
  // The number grows over the whole session and is handed to DecodeRedirectorReply to match the
  // reply to this request.
  request.requestNumber = ++redirectorNumber_;
  std::vector<uint8_t> out;
  BU_TRY(ctx, EncodeRedirectorRequest(ctx, request, out));
  std::array<uint8_t, wire::redirector_reply::kBytes> in{};
  uint32_t rc = transport_->Send(ctx, kRedirectorTimeoutMs, out.data(), out.size());
  if (rc == 0) rc = transport_->Receive(ctx, kRedirectorTimeoutMs, in.data(), in.size(), nullptr);
  CallContext closing;
  if (transport_->Close(closing) != 0 && rc == 0) {
    ctx = closing;
    rc = ctx.GetCode();
  }
  if (rc != 0) return BU_TRACE(ctx);
  BU_TRY(ctx, DecodeRedirectorReply(ctx, in, request.requestNumber, redirectorReply_));
  return 0;
}

// Uses the host and port from the redirector's reply. comm_ is made only on success, and Login
// relies on it.
uint32_t CmMain::ConnectToServer(CallContext& ctx) {
  progress_.SetEvent(CommEvent::kConnecting);
  if (transport_->Connect(ctx, redirectorReply_.serverHost, redirectorReply_.serverPort) != 0) {
    if (ctx.GetCode() == code::kConnectFailed) {
      return BU_FAIL_TEXTS(ctx, code::kServerUnreachable, redirectorReply_.serverHost);
    }
    return BU_TRACE(ctx);
  }
  if (!transport_->secure()) {
    (void)SessionLogText(u"Warning: the connection to the server %hs is not secured by TLS.",
                         redirectorReply_.serverHost);
  }
  comm_ = std::make_unique<CmCommIO>(*transport_, progress_, CommRole::kClient);
  return 0;
}

uint32_t CmMain::ConnectAndLogin(CallContext& ctx, bool reconnecting) {
  const ConnectionSettings& s = settings();
  Attempt attempt;
  RedirectorRequest& rq = attempt.request;
  platform::OsVersion os;
  // Without the OS version no redirector request is built, so the whole call fails before any
  // connection.
  if (!platform::ReadOsVersion(os)) return BU_FAIL(ctx, code::kNoOsVersion);
  rq.sessionType = static_cast<uint8_t>(sessionType_);
  rq.sessionKind = static_cast<uint8_t>(sessionKind_);
  rq.sessionFlags = sessionFlags_;
  rq.machineId = s.machineId;
  rq.identity = identity_;
  rq.osMajor = os.major;
  rq.osMinor = os.minor;
  rq.osBuild = os.build;
  rq.osPlatform = os.platformId;
  rq.tokenType = s.tokenType;
  if (s.tokenType != 0) {
    std::copy(std::begin(s.authToken), std::end(s.authToken), rq.authToken.begin());
    rq.vendorId = CutUtf8(FixedWide(s.vendorId, 8), wire::kVendorIdBytes);
  }

  // The first delay is kRetryDelayMs plus a random share of it scaled by CRandNext()/kCRandMax.
  // Each failed attempt then doubles it up to kMaxRetryDelayMs.
  retryDelay_ = kRetryDelayMs + CRandNext() * kRetryDelayMs / kCRandMax;
  serverRefused_ = false;
  progress_.ClearCancelled();
  // Drops any earlier connection, leaving state_ at 0 so the loop builds a fresh one.
  BU_TRY(ctx, Disconnect(ctx));

  const uint32_t limit = options::TransferLimit();
  uint32_t rc = 0;
  for (;;) {
    // A limit of 0 means no limit. Redirector and server failures are counted apart, and when
    // either reaches the limit the loop ends with the last attempt's result.
    if (limit != 0 && (rq.redirectorFailures >= limit || rq.serverFailures >= limit)) break;
    // Cleared so that a server address from an earlier attempt is never reused.
    redirectorReply_ = RedirectorReply{};
    if (progress_.CheckCancel() != 0) {
      rc = BU_FAIL(ctx, code::kCommCancelled);
      break;
    }
    // The host's permission is asked only on a first connect, never on a reconnection; a zero
    // answer refuses.
    if (!reconnecting && permission_ && permission_(sessionType_) == 0) {
      rc = BU_FAIL(ctx, code::kPermissionRefused);
      break;
    }
    loginFatal_ = false;
    rc = state_ <= 1 ? CreateConnection(ctx) : 0;
    if (rc == 0) {
      rc = AskRedirector(ctx, attempt);
      if (rc != 0) {
        ++rq.redirectorFailures;
      } else if (redirectorReply_.status != 0) {
        const std::string text = PrintableText(redirectorReply_.message);
        rc = ctx.SetErrorTextAnsi(kModule, __LINE__, redirectorReply_.status, text.c_str());
        serverRefused_ = true;
        Note(&ctx, Format(u"Redir token = %u.", uint32_t{redirectorReply_.redirectorToken}));
        ++rq.redirectorFailures;
      } else {
        rq.redirectorFailures = 0;
        uint32_t wait = redirectorReply_.waitSeconds;
        if (wait > kMaxRedirectorWaitSeconds) {
          Note(nullptr, Format(u"The redirector asked for a wait of %lu s; waiting %lu s.", wait,
                               kMaxRedirectorWaitSeconds));
          wait = kMaxRedirectorWaitSeconds;
        }
        // E.g. a wait of 30 s is reported to the host and the connection kept. A wait of 90 s is
        // reported and the connection dropped before waiting.
        if (wait > kReportedWaitSeconds) {
          CallContext notice;
          (void)BU_FAIL(notice, code::kKeyAgreementBroken);
          EventData data;
          data.failure = &notice;
          data.waitSeconds = wait;
          progress_.SetEvent(CommEvent::kWaitingToRetry, &data);
        }
        if (wait > kDisconnectedWaitSeconds) {
          CallContext priv;
          (void)Disconnect(priv);
        }
        // A cancel during the wait makes the attempt final, so no retry follows.
        if (wait > 0 && WaitMs(ctx, wait * 1000) != 0) {
          rc = ctx.GetCode();
          attempt.final = true;
        }
        // A line that dropped, or a connection given up for the wait, is made again.
        bool lineUp = true;
        if (rc == 0 && dialUp_) {
          CallContext priv;
          if (dialUp_->LineStatus(priv, lineUp) != 0) lineUp = false;
          if (!lineUp) (void)Disconnect(priv);
        }
        // After a disconnect for a long wait or a dropped line state_ is 0, so the connection is
        // built again here.
        if (rc == 0 && state_ <= 1) rc = CreateConnection(ctx);
        if (rc == 0) {
          rc = ConnectToServer(ctx);
          // Sent back to the redirector in the next attempt's request.
          rq.lastError = rc;
          if (rc != 0) {
            ++rq.serverFailures;
          } else {
            rc = Login(ctx, rq.serverFailures);
            rq.lastError = rc;
            if (rc != 0) ++rq.serverFailures;
          }
        }
      }
    }
    if (rc == 0 || attempt.final) break;

    // A failed attempt: the socket goes, the host hears of the wait, and the next attempt comes
    // after a growing delay unless the failure cannot be mended by one.
    {
      CallContext priv;
      if (transport_) (void)transport_->Close(priv);
      bool lineUp = true;
      if (dialUp_ && (dialUp_->LineStatus(priv, lineUp) != 0 || !lineUp)) {
        (void)Disconnect(priv);
      }
    }
    Note(&ctx, u"The connection attempt failed.");
    EventData data;
    data.failure = &ctx;
    data.waitSeconds = retryDelay_ / 1000;
    progress_.SetEvent(CommEvent::kWaitingToRetry, &data);
    // The failure is reported to the host before this test, so the host hears of it even when no
    // retry follows.
    if (!Retryable(ctx)) break;
    if (WaitMs(ctx, retryDelay_) != 0) {
      rc = ctx.GetCode();
      break;
    }
    // E.g. from 3000 ms the delays grow 6000, 12000 and so on until kMaxRetryDelayMs.
    retryDelay_ = std::min(2 * retryDelay_, kMaxRetryDelayMs);
  }

  if (rc == 0) {
    // Failed attempts before this one are behind us.
    ctx.Init();
    progress_.SetEvent(CommEvent::kIdle);
    return 0;
  }
  CallContext priv;
  (void)Disconnect(priv);
  // A cancel is reported as kCommCancelled whatever code the last attempt left.
  if (progress_.cancelled()) return BU_FAIL(ctx, code::kCommCancelled);
  return BU_TRACE(ctx);
}

// Three exchanges in state 3, in this order. The key request goes unencrypted, the key confirm
// completes the agreement, and the session key is then set with message encryption on before the
// login itself. Timeouts come from the server's key reply.
uint32_t CmMain::Login(CallContext& ctx, uint32_t serverFailures) {
  const ConnectionSettings& s = settings();
  comm_->SetMessageEncryption(false);
  KeyRequest keyRequest;
  keyRequest.connectionType = static_cast<uint8_t>(s.connectionType);
  keyRequest.serverFailures = serverFailures;
  keyRequest.sessionType = static_cast<uint8_t>(sessionType_);
  keyRequest.sessionKind = static_cast<uint8_t>(sessionKind_);
  std::vector<uint8_t> out;
  BU_TRY(ctx, EncodeKeyRequest(ctx, keyRequest, out));
  std::array<uint8_t, wire::key_reply::kBytes> replyBytes{};
  const CommRequest keyExchange{wire::kKeyRequest, out.data(), static_cast<uint32_t>(out.size()),
                                replyBytes.data(), static_cast<uint32_t>(replyBytes.size())};
  if (ExchangeIn(ctx, keyExchange, false, 3) != 0) {
    // A close during the key request becomes kKeyAgreementBroken and a timeout kServerUnreachable;
    // other failures keep their own code.
    if (ctx.GetCode() == code::kConnectionClosed) return BU_FAIL(ctx, code::kKeyAgreementBroken);
    if (ctx.GetCode() == code::kConnectionTimedOut) return BU_FAIL(ctx, code::kServerUnreachable);
    return BU_TRACE(ctx);
  }
  KeyReply reply;
  BU_TRY(ctx, DecodeKeyReply(ctx, replyBytes, reply));
  // Recorded for plainDataAllowed and hence FileFlags.
  plainDataAllowed_ = reply.plainDataAllowed;
  comm_->SetTimeouts(reply.headerTimeoutMs, reply.receiveTimeoutMs, reply.sendTimeoutMs);

  KeyConfirm confirm;
  SessionKey key{};
  if (AgreeAsClient(ctx, reply, confirm.clientPublic, key) != 0) {
    // Refused numbers or no random bits: another attempt would meet the same.
    loginFatal_ = true;
    return BU_TRACE(ctx);
  }
  confirm.serverValue = reply.serverValue;
  BU_TRY(ctx, EncodeKeyConfirm(ctx, confirm, out));
  const CommRequest confirmExchange{wire::kKeyConfirm, out.data(),
                                    static_cast<uint32_t>(out.size()), nullptr, 0};
  BU_TRY(ctx, ExchangeIn(ctx, confirmExchange, false, 3));
  // The agreed key is copied into a DES-block buffer for SetSessionKey; both copies are zeroed
  // right after.
  uint8_t desKey[kDesBlockBytes];
  std::copy(key.begin(), key.end(), desKey);
  comm_->SetSessionKey(desKey);
  std::fill(std::begin(desKey), std::end(desKey), 0);
  key.fill(0);
  comm_->SetMessageEncryption(true);

  LoginRequest login;
  login.machineId = s.machineId;
  // A token login fills the access token with the token mark and sends the auth token and vendor
  // id; otherwise the stored access token is sent.
  if (s.tokenType != 0) {
    login.accessToken.fill(wire::login_request::kTokenLoginMark);
    std::copy(std::begin(s.authToken), std::end(s.authToken), login.authToken.begin());
    login.vendorId = CutUtf8(FixedWide(s.vendorId, 8), wire::kVendorIdBytes);
  } else {
    std::copy(std::begin(s.accessToken), std::end(s.accessToken), login.accessToken.begin());
  }
  login.identity = identity_;
  login.osFamily = static_cast<uint8_t>(osFamily_);
  login.loginCount = loginCount_;
  login.clientName = clientName_.substr(0, wire::login_request::kClientNameUnits);
  login.tokenType = s.tokenType;
  BU_TRY(ctx, EncodeLoginRequest(ctx, login, out));
  login.authToken.fill(0);
  std::array<uint8_t, wire::login_reply::kBytes> loginReply{};
  // Only token logins expect a reply; it carries the machine id the server assigned, which
  // replaces the configured one.
  const CommRequest loginExchange{wire::kLogin, out.data(), static_cast<uint32_t>(out.size()),
                                  s.tokenType != 0 ? loginReply.data() : nullptr,
                                  s.tokenType != 0 ? static_cast<uint32_t>(loginReply.size()) : 0u};
  const uint32_t rc = ExchangeIn(ctx, loginExchange, false, 3);
  std::fill(out.begin(), out.end(), 0);
  if (rc != 0) return BU_TRACE(ctx);
  serverMachineId_ = s.machineId;
  if (s.tokenType != 0) {
    LoginReply assigned;
    BU_TRY(ctx, DecodeLoginReply(ctx, loginReply, assigned));
    serverMachineId_ = assigned.machineId;
  }
  // Counts successful logins and is sent in each login, so the server can tell a reconnection from
  // a first login.
  ++loginCount_;
  state_ = 4;
  return 0;
}

// state_ must equal requiredState (3 during login, 4 after). It is 5 during the exchange and
// restored afterwards whatever the result, so a failed exchange leaves the session ready to retry.
// serverRefused_ records whether a failure came from the server.
uint32_t CmMain::ExchangeIn(CallContext& ctx, const CommRequest& request, bool resend,
                            uint32_t requiredState) {
  if (state_ != requiredState) {
    return BU_FAIL_TEXTS(
        ctx, requiredState == 4 ? code::kSessionNotReady : code::kSessionNotLoggingIn, state_);
  }
  state_ = 5;
  serverRefused_ = false;
  uint32_t rc = 0;
  if (emulation_) {
    rc = emulation_->HandleRequest(ctx, request);
  } else {
    rc = comm_->SendRequest(ctx, request, resend);
    if (rc == 0) rc = comm_->ReceiveReply(ctx, request);
    if (rc != 0) serverRefused_ = ctx.kind() == CallContext::kLiteral;
  }
  state_ = requiredState;
  return rc != 0 ? BU_TRACE(ctx) : 0;
}

uint32_t CmMain::Exchange(CallContext& ctx, const CommRequest& request, bool resend) {
  return ExchangeIn(ctx, request, resend, 4);
}

uint32_t CmMain::Reconnect(CallContext& ctx, bool patient) {
  // Only a lost line is mended by a reconnection, and each one counts for the whole session.
  if (emulation_ || progress_.cancelled() || !LineLost(ctx.GetCode())) return BU_TRACE(ctx);
  // The count is never reset by a successful reconnection; only Open starts it again.
  if (++reconnectCount_ > kMaxReconnects) return BU_TRACE(ctx);
  EventData data;
  data.failure = &ctx;
  progress_.SetEvent(CommEvent::kWaitingToRetry, &data);
  CallContext again;
  uint32_t rc = 0;
  // A patient reconnection pauses before each of up to kPatientTries attempts; an impatient one
  // makes a single immediate attempt.
  for (uint32_t tries = 0; tries < (patient ? kPatientTries : 1); ++tries) {
    if (patient) {
      if (WaitMs(again, kPatientPauseMs) != 0) break;
      again.Init();
    }
    rc = ConnectAndLogin(again, true);
    if (rc == 0) break;
  }
  // ConnectAndLogin clears `again` on success, so it is failed only if every try failed or a pause
  // was cancelled.
  if (again.Failed()) {
    ctx = again;
    return BU_TRACE(ctx);
  }
  ctx.Init();
  return 0;
}

// Each failure is offered to Reconnect, and the request is sent again with the resend flag after
// each reconnection. The loop ends when Reconnect refuses, such as for a failure that is not a
// lost line or an exhausted budget.
uint32_t CmMain::ExchangeWithRetry(CallContext& ctx, const CommRequest& request) {
  if (state_ != 4) return BU_FAIL_TEXTS(ctx, code::kSessionNotReady, state_);
  progress_.ClearCancelled();
  uint32_t rc = Exchange(ctx, request, false);
  while (rc != 0) {
    if (Reconnect(ctx, false) != 0) break;
    rc = Exchange(ctx, request, true);
  }
  if (rc == 0) return 0;
  if (progress_.cancelled()) return BU_FAIL(ctx, code::kCommCancelled);
  return BU_TRACE(ctx);
}

uint32_t CmMain::PostNotice(CallContext& ctx, uint8_t fromMessageFolder,
                            std::string_view fileName) {
  const MessageReceivedRequest notice{fromMessageFolder != 0, std::string(fileName)};
  std::vector<uint8_t> payload;
  BU_TRY(ctx, EncodeMessageReceivedRequest(ctx, notice, payload));
  const CommRequest request{wire::kMessageReceived, payload.data(),
                            static_cast<uint32_t>(payload.size()), nullptr, 0};
  BU_TRY(ctx, ExchangeWithRetry(ctx, request));
  return 0;
}

uint32_t CmMain::UploadSection(CallContext& ctx, uint16_t setNumber, uint64_t setDescriptor,
                               uint32_t chunkNumber, std::u16string_view localPath, uint64_t offset,
                               uint64_t count, bool forceEncipher) {
  Transfer t;
  t.type = wire::kUploadChunk;
  t.localPath = localPath;
  t.setNumber = setNumber;
  t.setDescriptor = setDescriptor;
  t.chunkNumber = chunkNumber;
  t.offset = offset;
  t.count = count;
  t.flags = FileFlags(forceEncipher);
  BU_TRY(ctx, Upload(ctx, t));
  return 0;
}

uint32_t CmMain::UploadFile(CallContext& ctx, std::u16string_view localPath,
                            std::string_view remoteName, bool forceEncipher) {
  Transfer t;
  t.type = wire::kUploadFile;
  t.localPath = localPath;
  t.remoteName = remoteName;
  t.count = kToTheEnd;
  t.flags = FileFlags(forceEncipher);
  BU_TRY(ctx, Upload(ctx, t));
  return 0;
}

// A missing local file fails with code 2 naming it; a failed existence check keeps its own error.
uint32_t CmMain::Upload(CallContext& ctx, Transfer& t) {
  if (state_ != 4) return BU_FAIL_TEXTS(ctx, code::kSessionNotReady, state_);
  if (!PathExists(ctx, t.localPath.c_str())) {
    if (ctx.Failed()) return BU_TRACE(ctx);
    return BU_FAIL_TEXTS(ctx, 2u, t.localPath);
  }
  uint64_t size = 0;
  BU_TRY(ctx, GetFileSizeByName(ctx, t.localPath.c_str(), size));
  // The count is clipped to the file: size 1000, offset 300 and kToTheEnd give 700; an offset at
  // or beyond the size gives 0.
  const uint64_t count = t.offset >= size ? 0 : std::min(t.count, size - t.offset);
  progress_.ClearCancelled();
  progress_.SetBaseOffset(t.offset);
  progress_.SetBytesTotal(count);
  progress_.SetBytesDone(0);

  uint32_t rc = 0;
  if (emulation_) {
    rc = t.type == wire::kUploadChunk
             ? emulation_->UploadSection(ctx, t.setDescriptor, t.chunkNumber, t.localPath, t.offset,
                                         count, progress_)
             : emulation_->UploadFile(ctx, t.localPath, t.remoteName, t.offset, count, false,
                                      progress_);
  } else {
    // The position the transfer starts from: the server's bytes of it count from base 0.
    constexpr uint64_t kBase = 0;
    bool resumed = false;
    bool positionSeen = false;
    for (;;) {
      bool fatal = false;
      // After a reconnection the transfer counts as resumed only if an earlier start was answered
      // with a position.
      const uint32_t flags = t.flags | (resumed ? kTransferResumed : 0);
      std::vector<uint8_t> out;
      if (t.type == wire::kUploadChunk) {
        UploadChunkRequest request{t.setNumber, t.setDescriptor, flags, t.chunkNumber};
        BU_TRY(ctx, EncodeUploadChunkRequest(ctx, request, out));
      } else {
        UploadFileRequest request{t.remoteName, flags};
        BU_TRY(ctx, EncodeUploadFileRequest(ctx, request, out));
      }
      // Sized by the chunk upload's reply shape and used for file uploads as well.
      std::array<uint8_t, wire::ShapeOf(wire::kUploadChunk)->replyBytes> replyBytes{};
      const CommRequest request{t.type, out.data(), static_cast<uint32_t>(out.size()),
                                replyBytes.data(), static_cast<uint32_t>(replyBytes.size())};
      rc = Exchange(ctx, request, false);
      uint64_t sendOffset = t.offset, sendCount = count, position = kBase;
      if (rc == 0) {
        PositionReply at;
        rc = DecodePositionReply(ctx, replyBytes, at);
        if (rc == 0) positionSeen = true;
        // E.g. count 700 and a server position of 250: 250 bytes are held, so sending resumes at
        // t.offset + 250 with 450 bytes left.
        if (rc == 0 && resumed) {
          // The server holds the bytes up to its position; a position outside this transfer
          // is a server that lost track, and no retry mends that.
          if (at.position - kBase > count) {
            rc = BU_FAIL_TEXTS(ctx, code::kFrameBadLength, t.localPath);
            fatal = true;
          } else {
            const uint64_t have = at.position - kBase;
            sendOffset = t.offset + have;
            sendCount = count - have;
            position = at.position;
            progress_.SetBytesDone(have);
          }
        }
      }
      if (rc == 0) {
        progress_.SetEvent(CommEvent::kSendingFile);
        comm_->SetDataEncryption((flags & kTransferEnciphered) != 0);
        // state_ is 5 while the file frames go out, so no other exchange can interleave, and 4
        // again afterwards.
        state_ = 5;
        uint64_t off = sendOffset, left = sendCount, pos = position;
        bool continuation = resumed;
        // Frames are at most frame::kMaxSendCount bytes, and only the first frame of a fresh start
        // is no continuation. A zero count still makes one SendFile call of 0 bytes.
        do {
          const uint64_t n = std::min<uint64_t>(left, frame::kMaxSendCount);
          rc = comm_->SendFile(ctx, t.localPath, off, n, pos, continuation);
          off += n;
          pos += n;
          left -= n;
          continuation = true;
        } while (rc == 0 && left > 0);
        comm_->SetDataEncryption(true);
        // The server confirms what it now holds: exactly the bytes sent after the position.
        if (rc == 0) rc = comm_->ReceiveReply(ctx, request);
        if (rc != 0) {
          serverRefused_ = ctx.kind() == CallContext::kLiteral;
        } else {
          PositionReply confirmed;
          rc = DecodePositionReply(ctx, replyBytes, confirmed);
          // E.g. position 250 plus 450 bytes sent must be confirmed as 700. Any other value is
          // fatal and not retried.
          if (rc == 0 && confirmed.position != position + sendCount) {
            rc = BU_FAIL_TEXTS(ctx, code::kFrameBadLength, t.localPath);
            fatal = true;
          }
        }
        state_ = 4;
      }
      if (rc == 0 || fatal) break;
      if (Reconnect(ctx, false) != 0) break;
      resumed = positionSeen;
    }
  }
  if (rc != 0) {
    if (progress_.cancelled()) return BU_FAIL(ctx, code::kCommCancelled);
    return BU_TRACE(ctx);
  }
  progress_.SetEvent(CommEvent::kIdle);
  return 0;
}

uint32_t CmMain::DownloadPrepared(CallContext& ctx, uint16_t setNumber, uint64_t setDescriptor,
                                  std::u16string_view localPath, bool resume, bool forceEncipher) {
  Transfer t;
  t.type = wire::kDownloadPrepared;
  t.localPath = localPath;
  t.setNumber = setNumber;
  t.setDescriptor = setDescriptor;
  t.count = kToTheEnd;
  t.flags = FileFlags(forceEncipher);
  t.resume = resume;
  BU_TRY(ctx, Download(ctx, t));
  return 0;
}

uint32_t CmMain::DownloadFile(CallContext& ctx, std::u16string_view localPath,
                              std::string_view remoteName, uint64_t offset, uint64_t count,
                              bool resume, bool fromPublic, bool forceEncipher, bool patient) {
  Transfer t;
  t.type = fromPublic ? wire::kDownloadPublicFile : wire::kDownloadFile;
  t.localPath = localPath;
  t.remoteName = remoteName;
  t.offset = offset;
  t.count = count;
  t.flags = FileFlags(forceEncipher);
  t.resume = resume;
  t.patient = patient;
  BU_TRY(ctx, Download(ctx, t));
  return 0;
}

uint32_t CmMain::DownloadWholeFile(CallContext& ctx, std::u16string_view localPath,
                                   std::string_view remoteName, bool fromPublic,
                                   bool forceEncipher) {
  BU_TRY(ctx, DownloadFile(ctx, localPath, remoteName, 0, kToTheEnd, false, fromPublic,
                           forceEncipher, false));
  return 0;
}

uint32_t CmMain::ContinueDownload(CallContext& ctx, std::u16string_view localPath,
                                  std::string_view remoteName, bool fromPublic,
                                  bool forceEncipher) {
  // A missing local file starts at offset 0 without resuming; an existing one resumes from its
  // size.
  uint64_t size = 0;
  const bool exists = PathExists(ctx, std::u16string(localPath).c_str());
  if (ctx.Failed()) return BU_TRACE(ctx);
  if (exists) BU_TRY(ctx, GetFileSizeByName(ctx, std::u16string(localPath).c_str(), size));
  BU_TRY(ctx, DownloadFile(ctx, localPath, remoteName, size, kToTheEnd, exists, fromPublic,
                           forceEncipher, false));
  return 0;
}

uint32_t CmMain::Download(CallContext& ctx, Transfer& t) {
  if (state_ != 4) return BU_FAIL_TEXTS(ctx, code::kSessionNotReady, state_);
  // Received bytes go first to a partial file beside the target.
  const std::u16string partial = PartialPathOf(t.localPath);
  // The local bytes of this transfer: its partial file, else (when resuming) the target's.
  auto exists = [](const std::u16string& path) {
    CallContext probe;
    return PathExists(probe, path.c_str());
  };
  auto sizeOf = [](const std::u16string& path) {
    CallContext probe;
    uint64_t size = 0;
    return GetFileSizeByName(probe, path.c_str(), size) == 0 ? size : 0;
  };
  // The partial file's size wins when it exists. Otherwise a resumed transfer measures the target
  // itself. Appending is chosen when resuming or when a partial file exists.
  auto localSize = [&](bool& append) -> uint64_t {
    append = t.resume || exists(partial);
    if (exists(partial)) return sizeOf(partial);
    return t.resume ? sizeOf(t.localPath) : 0;
  };
  auto dropPartial = [&]() -> uint32_t {
    if (!exists(partial)) return 0;
    return ForceDeleteFile(ctx, partial.c_str());
  };
  // A fresh download removes any leftover partial file so that it does not append to old bytes.
  if (!t.resume) BU_TRY(ctx, dropPartial());
  progress_.ClearCancelled();
  progress_.SetBaseOffset(t.offset);
  progress_.SetBytesTotal(t.count == kToTheEnd ? 0 : t.count);
  progress_.SetBytesDone(0);

  bool later = false;
  bool append = false;
  uint64_t base = localSize(append);
  // base is the local size when the transfer began (0 unless resuming), so `have` below counts
  // only bytes this call received.
  if (!t.resume) base = 0;
  uint32_t rc = 0;
  for (;;) {
    uint64_t have = 0;
    // E.g. resuming with 4000 local bytes, then losing the line at 6500: have is 2500, so the
    // request asks from t.offset + 2500 and for 2500 fewer bytes.
    if (later) {
      const uint64_t size = localSize(append);
      if (size < base) {
        // The local bytes shrank below where the transfer began: start it anew.
        Note(nullptr, Format(u"The partial download of %s is shorter than its start; it starts "
                             u"anew.",
                             t.localPath));
        BU_TRY(ctx, dropPartial());
        base = localSize(append);
        if (!t.resume) base = 0;
      } else {
        have = size - base;
      }
    }
    progress_.SetBytesDone(have);
    const uint64_t offset = t.offset + have;
    const uint64_t count =
        t.count == kToTheEnd ? kToTheEnd : (have >= t.count ? 0 : t.count - have);
    std::vector<uint8_t> out;
    // The emulation gets one call with no reconnect loop; a prepared download passes `have` as its
    // position.
    if (emulation_) {
      rc = t.type == wire::kDownloadPrepared
               ? emulation_->DownloadPrepared(ctx, t.setDescriptor, have, t.localPath, append,
                                              progress_)
               : emulation_->DownloadFile(ctx, t.remoteName, offset, count, t.localPath, append,
                                          progress_);
      break;
    }
    if (t.type == wire::kDownloadPrepared) {
      DownloadPreparedRequest request{t.setNumber, t.setDescriptor, have, t.flags};
      BU_TRY(ctx, EncodeDownloadPreparedRequest(ctx, request, out));
    } else {
      DownloadFileRequest request;
      if (t.type == wire::kDownloadPublicFile) request.directory = publicDirectory_;
      request.remoteName = t.remoteName;
      request.offset = offset;
      request.count = count;
      request.flags = t.flags;
      BU_TRY(ctx, EncodeDownloadFileRequest(ctx, request, out));
    }
    const CommRequest request{t.type, out.data(), static_cast<uint32_t>(out.size()), nullptr, 0};
    rc = Exchange(ctx, request, false);
    if (rc == 0) {
      progress_.SetEvent(CommEvent::kReceivingFile);
      comm_->SetDataEncryption((t.flags & kTransferEnciphered) != 0);
      state_ = 5;
      ReceiveFileOptions options;
      options.append = append;
      // Set after a reconnection so the receive continues the file rather than starting it.
      options.continuation = later;
      rc = comm_->ReceiveFile(ctx, t.localPath, options);
      comm_->SetDataEncryption(true);
      state_ = 4;
    }
    if (rc == 0) break;
    // patient selects the longer reconnection, with paused tries.
    if (Reconnect(ctx, t.patient) != 0) break;
    later = true;
  }
  if (rc != 0) {
    if (progress_.cancelled()) return BU_FAIL(ctx, code::kCommCancelled);
    return BU_TRACE(ctx);
  }
  progress_.SetEvent(CommEvent::kIdle);
  return 0;
}

// E.g. 1,048,576 chunk bytes give 5 polls, raised to kJobPolls if that is more; the quotient is
// capped at UINT32_MAX before narrowing.
uint32_t CmMain::ValidatePolls(uint64_t chunkBytes) {
  return static_cast<uint32_t>(std::max<uint64_t>(
      kJobPolls, std::min<uint64_t>(chunkBytes / kValidateBytesPerPoll, UINT32_MAX)));
}

// Starts the job, then polls up to `polls` times. A validate job succeeds only when a poll reports
// it done; other jobs succeed on the first accepted poll. An unknown job is started again and that
// poll still counts. Running out of polls fails with kJobStillRunning.
uint32_t CmMain::RunServerJob(CallContext& ctx, ServerJob job, const std::vector<uint8_t>& payload,
                              uint32_t polls, std::vector<uint8_t>& reply) {
  const JobShape shape = ShapeOfJob(job);
  polls = std::max(polls, kJobPolls);
  const CommRequest start{shape.startType, payload.data(), static_cast<uint32_t>(payload.size()),
                          nullptr, 0};
  BU_TRY(ctx, ExchangeWithRetry(ctx, start));
  reply.assign(shape.pollReplyBytes, 0);
  for (uint32_t n = 1; n <= polls; ++n) {
    const CommRequest poll{shape.pollType, payload.data(), static_cast<uint32_t>(payload.size()),
                           reply.empty() ? nullptr : reply.data(),
                           static_cast<uint32_t>(reply.size())};
    if (ExchangeWithRetry(ctx, poll) == 0) {
      if (job != ServerJob::kValidate) return 0;
      ValidatePollReply validated;
      BU_TRY(ctx, DecodeValidatePollReply(ctx, reply, validated));
      if (validated.done) return 0;
      Note(nullptr, Format(shape.waitText, static_cast<int32_t>(n)));
      continue;
    }
    if (ctx.GetCode() == kJobUnknown) {
      Note(nullptr, shape.retryText);
      ctx.Init();
      BU_TRY(ctx, ExchangeWithRetry(ctx, start));
      continue;
    }
    if (ctx.GetCode() == kJobStillRunning) {
      Note(nullptr, Format(shape.waitText, static_cast<int32_t>(n)));
      ctx.Init();
      continue;
    }
    return BU_TRACE(ctx);
  }
  return BU_FAIL(ctx, kJobStillRunning);
}

// Does nothing unless logged in. Afterwards state_ is 3 and the connection stays open.
uint32_t CmMain::Logout(CallContext& ctx) {
  if (state_ != 4) return 0;
  const CommRequest request{wire::kLogout, nullptr, 0, nullptr, 0};
  BU_TRY(ctx, ExchangeIn(ctx, request, false, 4));
  state_ = 3;
  return 0;
}

// A logout failure wins; a disconnect failure is reported only when the logout succeeded. The
// disconnect runs either way.
uint32_t CmMain::CloseSession(CallContext& ctx) {
  progress_.ClearCancelled();
  progress_.SetEvent(CommEvent::kDisconnecting);
  uint32_t rc = Logout(ctx);
  CallContext priv;
  if (Disconnect(priv) != 0 && rc == 0) {
    ctx = priv;
    rc = ctx.GetCode();
  }
  if (rc == 0) return 0;
  if (progress_.cancelled()) return BU_FAIL(ctx, code::kCommCancelled);
  return BU_TRACE(ctx);
}

uint32_t CmMain::Disconnect(CallContext& ctx) {
  // Nothing to tear down: no connection, transport or dial-up line.
  if (state_ <= 1 && !transport_ && !dialUp_) return 0;
  // Cancel checks stay off for the whole teardown and are switched back on at its end.
  progress_.SetCancelChecks(false);
  progress_.SetEvent(CommEvent::kDisconnecting);
  uint32_t rc = 0;
  if (transport_ && transport_->connected()) rc = transport_->Close(ctx);
  if (dialUp_) {
    CallContext hangUp;
    // A hang-up failure is reported only when closing the socket succeeded.
    if (dialUp_->HangUp(hangUp) != 0 && rc == 0) {
      ctx = hangUp;
      rc = ctx.GetCode();
    }
  }
  // state_ is 1 while the objects are released and 0 once they are gone.
  state_ = 1;
  comm_.reset();
  transport_.reset();
  dialUp_.reset();
  state_ = 0;
  progress_.SetCancelChecks(true);
  progress_.SetEvent(CommEvent::kDisconnected);
  return rc != 0 ? BU_TRACE(ctx) : 0;
}

}  // namespace bueng
