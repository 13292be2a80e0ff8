/*
 * Serves one client connection from key agreement to logout, turning each request into a reply and
 * filling record_ with the summary that FormatSessionRecord prints. Run receives frames in a loop
 * and hands them to BeforeLogin or Serve according to phase_. The phases advance as key request,
 * key confirmation, login, logged in and logged out. Every handler returns whether the connection
 * stays open, and Refuse and Reply are the only ways it answers. A named backup set is held
 * through services_.sets under the owner_ name, renewed by each request, and released by Unlock,
 * by logout or by the destructor.
 */
#include "server/SrvConnection.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>

#include <openssl/rand.h>

#include "base/ByteCodec.h"
#include "base/EngineCodes.h"
#include "comm/AccountRecords.h"
#include "comm/CheckInRecords.h"
#include "comm/KeyAgreement.h"
#include "comm/LoginRecords.h"
#include "comm/RequestCatalogue.h"
#include "platform/Utf.h"
#include "server/StoreKeys.h"

namespace bueng {

namespace {

// The time-outs the key reply asks of the client: the header wait outlasts the longest hold of
// a job poll with room to spare.
constexpr uint32_t kClientHeaderTimeoutMs = 300000;
// A client wait must be longer than our own hold of a job poll: 300000 ms against a default
// job_hold_seconds of 25.
constexpr uint32_t kClientTransferTimeoutMs = 90000;
// Our own waits for the rest of a frame and for a reply to leave.
constexpr uint32_t kTransferTimeoutMs = 90000;
// A set stays held this long past the idle deadline, renewed by every request.
constexpr uint64_t kLeaseSlackMs = 60000;
// The protected limit that means "no limit".
constexpr uint32_t kUnlimitedKb = 0xFFFFFFFF;
// The most rule acknowledgements one request carries.
constexpr uint32_t kMaxRulesApplied = 312;
// Divisor for the quota reply, which counts in MiB.
constexpr uint64_t kMiB = 1024 * 1024;

// Numbers each connection so that owner_ names differ even when connections are built at the same
// time on different threads.
std::atomic<uint64_t> g_sessionNumber{0};

// Eight upper-case hex digits after "0x", for example 0x0000002A; the buffer takes those ten
// characters and the terminator.
std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// Whether `length` is one the shape allows for its request or its reply.
bool Allowed(uint32_t length, uint32_t exact, uint32_t alternative) {
  return length == exact || (alternative != wire::kNone && length == alternative);
}

// Variable-length requests carry whole 16-byte rule records, at most 312 of them, which is 4992
// bytes; the other shapes must match a fixed length or its alternative.
bool RequestLengthAllowed(const wire::RequestShape& shape, uint32_t length) {
  if (shape.requestBytes == wire::kVariable)  // acknowledged rules: 16 bytes each
    return length % wire::rules_applied::kRuleBytes == 0 &&
           length / wire::rules_applied::kRuleBytes <= kMaxRulesApplied;
  return Allowed(length, shape.requestBytes, shape.requestAlternative);
}

bool ReplyLengthAllowed(const wire::RequestShape& shape, uint32_t length) {
  // A variable reply may be asked for only up to 5000 bytes.
  if (shape.replyBytes == wire::kVariable) return length <= 5000;
  return Allowed(length, shape.replyBytes, shape.replyAlternative);
}

// "*<n>": the n-th set with a backup.
bool EnumerationIndex(std::u16string_view name, uint32_t& n) {
  // Names not starting with '*' return false and leave n unchanged. "*" alone means 0, "*3" means
  // 3, and "*x" or a number past uint32_t gives UINT32_MAX.
  if (!name.starts_with(u'*')) return false;
  const std::string digits = Utf16ToUtf8(name.substr(1));
  n = 0;
  if (digits.empty()) return true;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) n = UINT32_MAX;
  return true;
}

uint32_t ClampU32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
}

}  // namespace

std::string LoggableText(std::string_view text, size_t max) {
  // The text is cut to max bytes, and control characters and DEL become '?' so a client's text
  // cannot break a log line; bytes from 0x80 up are kept.
  std::string out(text.substr(0, max));
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string FormatSessionRecord(const SrvSessionRecord& r) {
  std::string line = "session address=" + LoggableText(r.address, 64);
  line += " account=" + std::to_string(r.machineId);
  line += " set=\"" + LoggableText(Utf16ToUtf8(r.setName), 160) + "\"";
  // The set number and the end reason are written only when they are known, nonzero or nonempty.
  if (r.setId) line += " set-number=" + std::to_string(r.setId);
  line += " type=" + std::to_string(r.sessionType);
  line += " requests=" + std::to_string(r.requests);
  line += " result=" + Hex32(r.result);
  if (!r.end.empty()) line += " end=\"" + LoggableText(r.end) + "\"";
  return line;
}

SrvConnection::SrvConnection(const SrvServices& services, CmStream& stream,
                             TransferProgress& progress, std::string address, bool secure)
    : services_(services),
      stream_(stream),
      progress_(progress),
      io_(stream, progress, CommRole::kServer),
      secure_(secure),
      agreement_(std::make_unique<ServerKeyAgreement>()) {
  record_.address = std::move(address);
  // The owner name joins the session counter with the object's address, so a set lock can be told
  // apart from another session's lock.
  owner_ = "session-" + std::to_string(g_sessionNumber.fetch_add(1)) + "-" +
           std::to_string(reinterpret_cast<uintptr_t>(this));
}

SrvConnection::~SrvConnection() {
  // Releases a set still held when the connection ends without logging out.
  Unlock();
}

// Goes straight to the logged-in phase without key agreement or login, and takes no set; a later
// check-in on a named set takes it.
void SrvConnection::AssumeLoggedIn(const SrvAccount& account, std::u16string clientName,
                                   uint8_t sessionType) {
  account_ = account;
  record_.machineId = account.machineId;
  record_.setName = std::move(clientName);
  record_.sessionType = sessionType;
  phase_ = Phase::kLoggedIn;
}

void SrvConnection::Log(const std::string& line) const {
  if (services_.log) services_.log(line);
}

void SrvConnection::Unlock() {
  // Does nothing unless this connection holds a set, so a lock lost to another session is never
  // released on its behalf.
  if (!locked_) return;
  services_.sets->Unlock(account_.machineId, record_.setId, owner_);
  locked_ = false;
}

void SrvConnection::Run() {
  // One deadline covers the whole key exchange and login, measured from the start of Run, not from
  // each request.
  const auto loginDeadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(services_.loginDeadlineMs);
  for (;;) {
    CallContext ctx;
    if (phase_ == Phase::kLoggedIn || phase_ == Phase::kLoggedOut) {
      // After login each wait for a request is bounded by the idle deadline, clamped to what
      // CmCommIO accepts.
      io_.SetTimeouts(std::min(services_.idleDeadlineMs, CmCommIO::kMaxTimeoutMs),
                      kTransferTimeoutMs, kTransferTimeoutMs);
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            loginDeadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        record_.result = code::kConnectionTimedOut;
        record_.end = "no login within the login deadline";
        return;
      }
      // Every wait before login gets only the time left: after 12000 of 30000 ms, the header and
      // receive waits get 18000 ms and the send wait gets min(18000, 90000).
      const uint32_t ms = static_cast<uint32_t>(left);
      io_.SetTimeouts(ms, ms, std::min(ms, kTransferTimeoutMs));
    }
    ReceivedRequest request;
    if (io_.ReceiveRequest(ctx, request) != 0) {
      const uint32_t rc = ctx.GetCode();
      // A client that closes after the key request counts as a clean end with result 0; closing
      // before the first key request keeps the error.
      record_.result = rc == code::kConnectionClosed && phase_ != Phase::kKeyRequest ? 0 : rc;
      if (rc == code::kCommCancelled || progress_.IsCancelled())
        record_.end = "the server is stopping";
      else if (rc == code::kConnectionTimedOut)
        record_.end = phase_ == Phase::kLoggedIn ? "idle" : "no login within the login deadline";
      else if (rc == code::kConnectionClosed)
        record_.end = "closed by the client";
      else {
        // A frame that cannot be read in step (wrong magic, sequence, checksum): say so, then
        // close, since nothing after it can be trusted.
        record_.end = "unreadable request frame";
        CallContext reply;
        (void)io_.SendErrorReply(reply, code::kBadRequest, "malformed request frame");
      }
      return;
    }
    bool keep = false;
    if (phase_ == Phase::kLoggedIn) {
      ++record_.requests;
      keep = Serve(ctx, request);
    } else if (phase_ == Phase::kLoggedOut) {
      // Any request after logout ends the connection without a reply.
      record_.end = "request after logout";
    } else {
      keep = BeforeLogin(ctx, request);
    }
    if (!keep) return;
  }
}

bool SrvConnection::Refuse(CallContext& ctx, uint32_t status, std::string_view text, bool close) {
  // The status is recorded as the session's result whether or not the connection closes.
  record_.result = status;
  if (close) record_.end = std::string(text);
  // A separate context keeps a failed send from hiding the caller's error; ctx is overwritten only
  // when the reply itself cannot leave, and then the connection always closes.
  CallContext sending;
  if (io_.SendErrorReply(sending, status, text) != 0) {
    ctx = sending;
    record_.end = "the reply could not be sent";
    return false;
  }
  return !close;
}

bool SrvConnection::Reply(CallContext& ctx, const std::vector<uint8_t>& payload) {
  if (io_.SendReply(ctx, 0, payload.data(), static_cast<uint32_t>(payload.size())) != 0) {
    record_.result = ctx.GetCode();
    record_.end = "the reply could not be sent";
    return false;
  }
  return true;
}

bool SrvConnection::BeforeLogin(CallContext& ctx, const ReceivedRequest& request) {
  // Each phase before login takes exactly one request type; any other type closes the connection
  // without a reply.
  const uint32_t expected = phase_ == Phase::kKeyRequest   ? wire::kKeyRequest
                            : phase_ == Phase::kKeyConfirm ? wire::kKeyConfirm
                                                           : wire::kLogin;
  if (request.type != expected) {
    record_.result = code::kBadRequest;
    record_.end = "request type " + std::to_string(request.type) + " before login";
    return false;
  }
  std::vector<uint8_t> out;
  switch (request.type) {
    case wire::kKeyRequest: {
      KeyRequest key;
      // The client must ask for a reply of exactly the key reply's size.
      if (request.replyLength != wire::key_reply::kBytes ||
          DecodeKeyRequest(ctx, request.payload, key) != 0)
        return Refuse(ctx, code::kBadRequest, "malformed key request", true);
      record_.sessionType = key.sessionType;
      KeyReply reply;
      if (agreement_->Offer(ctx, reply) != 0)
        return Refuse(ctx, ctx.GetCode(), "key agreement failed", true);
      if (RAND_bytes(reply.serverValue.data(), static_cast<int>(reply.serverValue.size())) != 1)
        return Refuse(ctx, code::kKeyAgreementBroken, "key agreement failed", true);
      // The random server value is kept so that DecodeKeyConfirm can check it against the
      // confirmation.
      serverValue_ = reply.serverValue;
      reply.headerTimeoutMs = kClientHeaderTimeoutMs;
      reply.receiveTimeoutMs = kClientTransferTimeoutMs;
      reply.sendTimeoutMs = kClientTransferTimeoutMs;
      reply.plainDataAllowed = secure_;
      if (EncodeKeyReply(ctx, reply, out) != 0) return Refuse(ctx, ctx.GetCode(), "", true);
      // The phase advances before the reply is sent; a failed send still ends the connection
      // because Reply returns false.
      phase_ = Phase::kKeyConfirm;
      return Reply(ctx, out);
    }
    case wire::kKeyConfirm: {
      KeyConfirm confirm;
      SessionKey key{};
      if (request.replyLength != 0 ||
          DecodeKeyConfirm(ctx, request.payload, serverValue_, confirm) != 0 ||
          agreement_->Finish(ctx, confirm.clientPublic, key) != 0)
        return Refuse(ctx, code::kBadRequest, "key confirmation refused", true);
      // The empty confirmation reply must go out before encryption is switched on, so the client
      // can read it under the old state. Every later frame is encrypted with the agreed key.
      if (!Reply(ctx, out)) return false;
      uint8_t desKey[kDesBlockBytes];
      std::copy(key.begin(), key.end(), desKey);
      io_.SetSessionKey(desKey);
      io_.SetMessageEncryption(true);
      // Both copies of the session key are wiped once CmCommIO has taken it.
      std::fill(std::begin(desKey), std::end(desKey), 0);
      key.fill(0);
      phase_ = Phase::kLogin;
      return true;
    }
    default:
      return Login(ctx, request);
  }
}

bool SrvConnection::Login(CallContext& ctx, const ReceivedRequest& request) {
  const auto shape = wire::ShapeOf(wire::kLogin);
  LoginRequest login;
  if (!ReplyLengthAllowed(*shape, request.replyLength) ||
      DecodeLoginRequest(ctx, request.payload, login) != 0)
    return Refuse(ctx, code::kBadRequest, "malformed login request", true);
  // The account and set name are recorded before any check, so a refused login still shows them in
  // the session record.
  record_.machineId = login.machineId;
  record_.setName = login.clientName;
  if (login.tokenType != 0)
    return Refuse(ctx, kSrvLoginRefused, "token logins are not supported by this server", true);
  SrvToken token;
  std::copy(login.accessToken.begin(), login.accessToken.end(), token.begin());
  // The token is wiped from the decoded request and from its copy once CheckLogin has used it.
  login.accessToken.fill(0);
  SrvLoginResult result;
  const uint32_t rc =
      services_.accounts->CheckLogin(ctx, login.machineId, token, record_.address, result);
  token.fill(0);
  if (rc != 0) {
    const char16_t* text = ctx.text(1);
    const std::string why = text && *text ? Utf16ToUtf8(text) : "login refused";
    // Only a refused or disabled login passes its code to the client; any other failure is
    // reported as an internal error, with CheckLogin's first text as the reason when it gives one.
    const uint32_t status =
        rc == kSrvLoginRefused || rc == kSrvAccountDisabled ? rc : code::kInternalError;
    return Refuse(ctx, status, why, true);
  }
  account_ = result.account;
  // A session on an existing set holds it from its login on: a second session is refused here,
  // where the client waits and tries again. A set that does not exist yet is taken when the
  // check-in makes it.
  uint32_t index = 0;
  if (!EnumerationIndex(record_.setName, index) && SrvSets::IsSetName(record_.setName)) {
    SrvSet set;
    bool found = false;
    if (services_.sets->Find(ctx, account_.machineId, record_.setName, set, found) != 0)
      return Refuse(ctx, code::kInternalError, "the sets cannot be read now", true);
    if (found && !TakeSet(ctx, set.id)) return Refuse(ctx, record_.result, takeFailure_, true);
  }
  Log("login account=" + std::to_string(account_.machineId) + " identity=\"" +
      LoggableText(login.identity, 12) + "\" client=\"" + LoggableText(login.clientLiteral, 6) +
      "\" os=" + std::to_string(login.osFamily) + " logins=" + std::to_string(login.loginCount) +
      (result.withPendingToken ? " with the new token" : ""));
  // The phase is set before the reply, and a client that asks for no reply gets an empty one.
  phase_ = Phase::kLoggedIn;
  std::vector<uint8_t> out;
  if (request.replyLength != 0 && EncodeLoginReply(ctx, LoginReply{account_.machineId}, out) != 0)
    return Refuse(ctx, ctx.GetCode(), "", true);
  return Reply(ctx, out);
}

bool SrvConnection::TakeSet(CallContext& ctx, uint16_t setId) {
  // Holding the same set already needs no new lock. Taking another set first releases the one
  // held.
  if (locked_ && record_.setId == setId) return true;
  Unlock();
  // The lease outlasts the idle deadline by a minute: the default 900000 ms gives 960000 ms, so a
  // set outlives an idle session only briefly.
  const uint32_t rc = services_.sets->Lock(ctx, account_.machineId, setId, owner_,
                                           uint64_t{services_.idleDeadlineMs} + kLeaseSlackMs);
  if (rc == 0) {
    locked_ = true;
    record_.setId = setId;
    return true;
  }
  // Callers pass record_.result and takeFailure_ to Refuse; any failure other than a busy set is
  // reported as internal.
  record_.result = rc == kSrvSetBusy ? kSrvSetBusy : code::kInternalError;
  takeFailure_ = rc == kSrvSetBusy ? "the backup set is in use by another session; try again later"
                                   : "the backup set cannot be taken now";
  return false;
}

bool SrvConnection::Serve(CallContext& ctx, const ReceivedRequest& request) {
  const auto shape = wire::ShapeOf(request.type);
  // Unknown types and the handshake types close the connection.
  if (!shape || request.type == wire::kLogin || request.type == wire::kKeyRequest ||
      request.type == wire::kKeyConfirm)
    return Refuse(ctx, code::kBadRequest,
                  "request type " + std::to_string(request.type) + " is not taken now", true);
  const uint32_t length = static_cast<uint32_t>(request.payload.size());
  if (!RequestLengthAllowed(*shape, length))
    return Refuse(ctx, code::kBadRequest,
                  "request type " + std::to_string(request.type) + " with " +
                      std::to_string(length) + " bytes",
                  true);
  if (!ReplyLengthAllowed(*shape, request.replyLength))
    return Refuse(ctx, code::kBadRequest,
                  "request type " + std::to_string(request.type) + " expecting a reply of " +
                      std::to_string(request.replyLength) + " bytes",
                  true);
  // Renewing the lease under the same owner keeps the set held. A failure means another session
  // has it, so locked_ is cleared first and that session's lock is not released.
  if (locked_) {
    // Every request keeps the set held a while longer.
    const uint32_t rc = services_.sets->Lock(ctx, account_.machineId, record_.setId, owner_,
                                             uint64_t{services_.idleDeadlineMs} + kLeaseSlackMs);
    if (rc != 0) {
      locked_ = false;
      return Refuse(ctx, rc == kSrvSetBusy ? kSrvSetBusy : code::kInternalError,
                    "the backup set was taken by another session", true);
    }
  }
  switch (request.type) {
    case wire::kLogout:
      phase_ = Phase::kLoggedOut;
      Unlock();
      record_.end = "logout";
      // The set is released before the empty reply; the next request closes the connection.
      return Reply(ctx, {});
    case wire::kCheckIn:
      return CheckIn(ctx, request);
    case wire::kConfirmToken:
      return ConfirmToken(ctx, request);
    case wire::kAccountUsage:
      return Usage(ctx, request);
    case wire::kAccountQuota:
      return Quota(ctx, request);
    case wire::kAdjustQuota:
      return DeclaredQuota(ctx, request);
    default:
      // Known but unsupported requests are refused while the connection stays open.
      return Refuse(ctx, kSrvNotOfAccount, kSrvNotSupportedText, false);
  }
}

bool SrvConnection::CheckIn(CallContext& ctx, const ReceivedRequest& request) {
  CheckInRequest checkIn;
  if (DecodeCheckInRequest(ctx, request.payload, checkIn) != 0)
    return Refuse(ctx, code::kBadRequest, "malformed check-in request", true);
  CheckInReply reply;
  reply.olderFormat = request.replyLength == wire::check_in_reply::kOlderBytes;
  // A quota of 0 means unlimited and is sent as 0xFFFFFFFF. Real quotas are sent in KiB and capped
  // one below that, so they never read as unlimited; 10 GiB gives 10485760.
  reply.protectedLimitKb =
      account_.quotaBytes == 0
          ? kUnlimitedKb
          : static_cast<uint32_t>(std::min<uint64_t>(account_.quotaBytes / 1024, kUnlimitedKb - 1));
  // The account name is cut to one unit less than the reply's name part.
  reply.clientNameFirst = account_.name.substr(0, wire::check_in_reply::kClientNamePartBytes - 1);

  SrvSet set;
  bool found = false;
  uint32_t n = 0;
  // "*n" names look up the n-th set with a backup; a session of type 2 may create a missing named
  // set; any other session needs it to exist already.
  if (EnumerationIndex(record_.setName, n)) {
    if (services_.sets->Enumerate(ctx, account_.machineId, n, set, found) != 0)
      return Refuse(ctx, code::kInternalError, "the sets cannot be read now", false);
  } else if (!SrvSets::IsSetName(record_.setName)) {
    return Refuse(ctx, kSrvNotOfAccount, "not a valid backup set name", false);
  } else if (record_.sessionType == 2) {
    bool created = false;
    if (services_.sets->FindOrCreate(ctx, account_.machineId, record_.setName, set, created) != 0)
      return Refuse(ctx,
                    ctx.GetCode() == kSrvNotOfAccount ? kSrvNotOfAccount : code::kInternalError,
                    "the backup set cannot be made", false);
    // A set made or found here counts as found, so it is taken and bound below like an existing
    // one.
    found = true;
    if (created)
      Log("set made account=" + std::to_string(account_.machineId) +
          " set-number=" + std::to_string(set.id));
  } else {
    if (services_.sets->Find(ctx, account_.machineId, record_.setName, set, found) != 0)
      return Refuse(ctx, code::kInternalError, "the sets cannot be read now", false);
    if (!found) return Refuse(ctx, kSrvNotOfAccount, "no backup set of that name", false);
  }

  // Only a named set is taken and has its descriptor bound; an enumerated set is reported without
  // either.
  if (found && !EnumerationIndex(record_.setName, n)) {
    if (!TakeSet(ctx, set.id)) return Refuse(ctx, record_.result, takeFailure_, false);
    if (services_.descriptors->Bind(ctx, checkIn.setDescriptor, account_.machineId, set.id,
                                    record_.sessionType) != 0) {
      return Refuse(ctx, kSrvNotOfAccount, "the set descriptor was not issued for this session",
                    false);
    }
  }
  if (found) {
    reply.setNumber = set.id;
    reply.lastSetDescriptor = set.lastDescriptor;
    // The older reply format has no chunk count, and it carries the set name only when the name is
    // at most 11 units long.
    reply.chunkCount = reply.olderFormat ? 0 : set.chunkCount;
    // The older reply holds a name of up to 11 units.
    if (!reply.olderFormat || set.name.size() <= 11) {
      reply.setNameFollows = true;
      reply.setName = set.name;
    }
  }
  bool pending = false;
  SrvToken newToken{};
  // A pending new access token for the account is added to the reply; the copies are wiped after
  // encoding and the encoded reply is wiped after sending.
  if (services_.accounts->PendingToken(ctx, account_.machineId, pending, newToken) != 0)
    return Refuse(ctx, code::kInternalError, "the account cannot be read now", false);
  if (pending) {
    reply.newTokenFollows = true;
    std::copy(newToken.begin(), newToken.end(), reply.newToken.begin());
    newToken.fill(0);
  }
  std::vector<uint8_t> out;
  const uint32_t rc = EncodeCheckInReply(ctx, reply, out);
  reply.newToken.fill(0);
  if (rc != 0) return Refuse(ctx, code::kInternalError, "the check-in reply cannot be made", false);
  const bool sent = Reply(ctx, out);
  std::fill(out.begin(), out.end(), 0);
  return sent;
}

bool SrvConnection::ConfirmToken(CallContext& ctx, const ReceivedRequest& request) {
  ConfirmTokenRequest confirm;
  if (DecodeConfirmTokenRequest(ctx, request.payload, confirm) != 0)
    return Refuse(ctx, code::kBadRequest, "malformed token confirmation", true);
  SrvToken token;
  std::copy(confirm.token.begin(), confirm.token.end(), token.begin());
  confirm.token.fill(0);
  const uint32_t rc = services_.accounts->ConfirmToken(ctx, account_.machineId, token);
  token.fill(0);
  // A token that does not match is refused with the connection kept open; other failures are
  // internal.
  if (rc == kSrvLoginRefused)
    return Refuse(ctx, kSrvLoginRefused, "not the account's new access token", false);
  if (rc != 0) return Refuse(ctx, code::kInternalError, "the account cannot be changed now", false);
  Log("token confirmed account=" + std::to_string(account_.machineId));
  return Reply(ctx, {});
}

bool SrvConnection::Usage(CallContext& ctx, const ReceivedRequest& request) {
  UsageRequest usage;
  if (DecodeUsageRequest(ctx, request.payload, usage) != 0)
    return Refuse(ctx, code::kBadRequest, "malformed usage request", true);
  uint64_t used = 0;
  if (services_.sets->StoredBytes(ctx, account_.machineId, used) != 0)
    return Refuse(ctx, code::kInternalError, "the usage cannot be measured now", false);
  Log("usage account=" + std::to_string(account_.machineId) + " name=\"" +
      LoggableText(usage.name) + "\" used=" + std::to_string(used));
  std::vector<uint8_t> out;
  // Quota and usage go out in bytes here, unlike the MiB of the quota reply.
  if (EncodeUsageReply(ctx, UsageReply{account_.quotaBytes, used}, out) != 0)
    return Refuse(ctx, code::kInternalError, "", true);
  return Reply(ctx, out);
}

bool SrvConnection::Quota(CallContext& ctx, const ReceivedRequest&) {
  uint64_t used = 0;
  if (services_.sets->StoredBytes(ctx, account_.machineId, used) != 0)
    return Refuse(ctx, code::kInternalError, "the usage cannot be measured now", false);
  std::vector<uint8_t> out;
  // Both values are sent in whole MiB and capped at UINT32_MAX: a 5 GiB quota is sent as 5120.
  const QuotaReply reply{ClampU32(account_.quotaBytes / kMiB), ClampU32(used / kMiB)};
  if (EncodeQuotaReply(ctx, reply, out) != 0) return Refuse(ctx, code::kInternalError, "", true);
  return Reply(ctx, out);
}

bool SrvConnection::DeclaredQuota(CallContext& ctx, const ReceivedRequest& request) {
  AdjustQuotaRequest adjust;
  if (DecodeAdjustQuotaRequest(ctx, request.payload, adjust) != 0)
    return Refuse(ctx, code::kBadRequest, "malformed quota change", true);
  Log("declared quota change account=" + std::to_string(account_.machineId) +
      " change=" + std::to_string(adjust.change) + " text=\"" + LoggableText(adjust.text) + "\"");
  // Kept as the client declared it, for reports; it changes nothing measured. The last one is
  // kept, so a resent request is harmless.
  ByteWriter w;
  // The record is the change as 8 bytes followed by the text.
  w.U64(static_cast<uint64_t>(adjust.change));
  w.Bytes(adjust.text.data(), adjust.text.size());
  const std::string bytes(w.buffer().begin(), w.buffer().end());
  const std::string key = DeclaredQuotaRecordKey(account_.machineId);
  // Each write is made against the version just read, with 0 when there is no record yet. A
  // version mismatch means another writer came between, so the read and write are retried up to 8
  // times; any other error stops at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string old;
    uint64_t version = 0;
    uint32_t rc = services_.store->GetRecord(ctx, key, old, version);
    if (rc == kStoreAbsent) {
      ctx.ClearError();
      version = 0;
    } else if (rc != 0) {
      break;
    }
    uint64_t written = 0;
    rc = services_.store->PutRecord(ctx, key, bytes, version, written);
    if (rc == 0) return Reply(ctx, {});
    if (rc != kStoreVersionMismatch) break;
    ctx.ClearError();
  }
  return Refuse(ctx, code::kInternalError, "the quota change cannot be kept now", false);
}

}  // namespace bueng
