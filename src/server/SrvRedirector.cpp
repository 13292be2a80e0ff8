/*
 * Issues set descriptors and serves the redirector's single request and reply. SrvDescriptors
 * keeps, under one mutex, a map from each issued descriptor to its issue time and, once bound, its
 * machine id, set and session type; Issue and Bind both first drop entries issued more than
 * kUnboundLifeMs ago, so Bind on an old descriptor fails as not issued. ServeRedirectorExchange
 * reads and checks the length-prefixed request under one deadline, decodes it, looks the machine
 * id up, issues a descriptor on go-ahead and sends the encoded reply.
 */
#include "server/SrvRedirector.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/EngineCodes.h"
#include "comm/RedirectorRecords.h"

namespace bueng {

namespace {

constexpr const char kModule[] = "SrvRedirector";

// File time (100 ns units since 1601) of the Unix epoch.
constexpr uint64_t kFileTimeOfUnixEpoch = 116444736000000000ull;

uint64_t FileTimeOfMs(uint64_t ms) {
  return kFileTimeOfUnixEpoch + ms * 10000;
}

// The time left until `deadline`, at least 1 ms so that a late call still reads what is there.
uint32_t LeftMs(std::chrono::steady_clock::time_point deadline) {
  // Example: a 2000 ms deadline reached after 2500 ms gives -500, which the clamp below turns into
  // 1.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<uint32_t>(std::max<int64_t>(left.count(), 1));
}

}  // namespace

uint64_t SrvDescriptors::Issue() {
  const uint64_t now = clock_.NowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  Forget(now);
  // The constructor keeps only the low three bits of the node id, so it fits exactly into the
  // three bits cleared here.
  const uint64_t fromTime = (FileTimeOfMs(now) & ~uint64_t{7}) | nodeId_;
  // Adding 8 keeps the node bits of last_ while stepping past it. Example: two issues in the same
  // millisecond on node 3 give T|3 and then T|3 + 8; a clock that steps back still yields last_ +
  // 8.
  last_ = std::max(fromTime, last_ + 8);
  issued_[last_] = Issued{now};
  return last_;
}

uint32_t SrvDescriptors::Bind(CallContext& ctx, uint64_t descriptor, uint32_t machineId,
                              uint16_t setId, uint8_t sessionType) {
  // Forgetting under the same lock as the lookup means an expired descriptor is simply not found.
  std::lock_guard<std::mutex> lock(mutex_);
  Forget(clock_.NowMs());
  const auto it = issued_.find(descriptor);
  if (it == issued_.end())
    return BU_FAIL_TEXTS(ctx, kSrvNotOfAccount,
                         "the set descriptor was not issued to this session");
  Issued& d = it->second;
  if (d.bound) {
    // An identical bind succeeds, so a resent check-in is accepted; any other account, set or
    // session type is refused.
    if (d.machineId == machineId && d.setId == setId && d.sessionType == sessionType) return 0;
    return BU_FAIL_TEXTS(ctx, kSrvNotOfAccount, "the set descriptor is in use");
  }
  d.bound = true;
  d.machineId = machineId;
  d.setId = setId;
  d.sessionType = sessionType;
  return 0;
}

void SrvDescriptors::Forget(uint64_t nowMs) {
  std::erase_if(issued_, [&](const auto& e) {
    // The first test keeps the unsigned subtraction from wrapping when the clock reads earlier
    // than an issue time.
    return nowMs > e.second.issuedMs && nowMs - e.second.issuedMs > kUnboundLifeMs;
  });
}

uint32_t ServeRedirectorExchange(CallContext& ctx, CmStream& stream,
                                 const SrvRedirectorSetup& setup, SrvRedirectorOutcome& outcome) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(setup.readTimeoutMs);
  std::vector<uint8_t> in(wire::redirector_request::kLongBytes);
  BU_TRY(ctx, stream.Receive(ctx, LeftMs(deadline), in.data(), 2, nullptr));
  // The little-endian length counts its own two bytes, hence the length - 2 read below. Example:
  // bytes 0x30 0x00 give 48, so 46 more bytes are read.
  const uint16_t length = static_cast<uint16_t>(in[0] | in[1] << 8);
  if (!IsRedirectorRequestLength(length))
    return BU_FAIL_TEXTS(ctx, code::kBadRequest, static_cast<uint32_t>(length));
  BU_TRY(ctx, stream.Receive(ctx, LeftMs(deadline), in.data() + 2, length - 2u, nullptr));
  // Trimmed so the decoder sees exactly the request's bytes.
  in.resize(length);
  RedirectorRequest request;
  BU_TRY(ctx, DecodeRedirectorRequest(ctx, in, request));
  // Set before any refusal so the caller can log the machine id whatever the outcome.
  outcome.machineId = request.machineId;

  RedirectorReply reply;
  reply.requestNumber = request.requestNumber;
  if (request.machineId != 0) {
    SrvAccount account;
    // A separate context keeps a lookup failure out of ctx: it becomes a refusal status in a
    // reply, and the exchange still answers 0.
    CallContext lookup;
    const uint32_t rc = setup.accounts->Get(lookup, request.machineId, account);
    if (rc == kStoreAbsent) {
      reply.status = kSrvLoginRefused;
      reply.message = "unknown machine id";
    } else if (rc != 0) {
      // The store failed: the client tries again later.
      reply.status = code::kInternalError;
      reply.message = "the server cannot read its accounts now";
    } else if (account.disabled) {
      reply.status = kSrvAccountDisabled;
      reply.message = "the account is disabled";
    }
  }
  // Machine id 0 skips the lookup, so a token login always gets a descriptor here.
  if (reply.status == 0) {
    reply.setDescriptor = setup.descriptors->Issue();
    reply.serverHost = setup.publicHost;
    reply.serverPort = setup.publicPort;
    // The token is the descriptor without its node bits, cut to its low 16 bits.
    reply.redirectorToken = static_cast<uint16_t>(reply.setDescriptor >> 3);
  }
  // Filled before sending, so the caller logs the status even when the send fails.
  outcome.status = reply.status;
  outcome.descriptor = reply.setDescriptor;
  std::vector<uint8_t> out;
  BU_TRY(ctx, EncodeRedirectorReply(ctx, reply, out));
  BU_TRY(ctx, stream.Send(ctx, LeftMs(deadline), out.data(), out.size()));
  return 0;
}

}  // namespace bueng
