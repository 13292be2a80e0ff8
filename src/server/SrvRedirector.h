// The redirector: one raw exchange per connection (plain or TLS, as the listener gives it). It
// reads the client's request within a bound, checks it, and answers go-ahead with the session
// server's public host and port and a set descriptor it issues, or a refusal for a machine id
// that has no account (kSrvLoginRefused) or whose account is disabled (kSrvAccountDisabled).
// Machine id 0 is a token login, which only the login itself can check.
//
// Set descriptors are issued by SrvDescriptors: D = max((now as a file time, low three bits
// cleared) | node id, the last D + 8), so that descriptors grow with time, never repeat on one
// node and tell the node that issued them. A check-in binds an issued descriptor to its account,
// set and session type; unbound ones are forgotten a day after their issue.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/CallContext.h"
#include "comm/CmStream.h"
#include "server/SrvAccounts.h"
#include "server/SrvSets.h"
#include "server/Store.h"

namespace bueng {

class SrvDescriptors {
 public:
  // How long an issued descriptor waits for its check-in.
  static constexpr uint64_t kUnboundLifeMs = 24ull * 3600 * 1000;

  SrvDescriptors(uint32_t nodeId, const StoreClock& clock) : nodeId_(nodeId & 7), clock_(clock) {}

  uint64_t Issue();
  // Binds `descriptor` to the account, set and session type. A descriptor that was not issued
  // (or was forgotten), or is bound to something else: kSrvNotOfAccount. Binding it again to the
  // same is no failure (a check-in resent after a reconnection).
  [[nodiscard]] uint32_t Bind(CallContext& ctx, uint64_t descriptor, uint32_t machineId,
                              uint16_t setId, uint8_t sessionType);

 private:
  struct Issued {
    uint64_t issuedMs = 0;
    bool bound = false;
    uint32_t machineId = 0;
    uint16_t setId = 0;
    uint8_t sessionType = 0;
  };
  void Forget(uint64_t nowMs);

  const uint32_t nodeId_;
  const StoreClock& clock_;
  std::mutex mutex_;
  uint64_t last_ = 0;
  std::map<uint64_t, Issued> issued_;
};

struct SrvRedirectorSetup {
  SrvAccounts* accounts = nullptr;
  SrvDescriptors* descriptors = nullptr;
  std::string publicHost;  // at most 15 bytes
  uint16_t publicPort = 0;
  // The whole request must arrive within this.
  uint32_t readTimeoutMs = 30000;
};

// What one exchange did, for the log.
struct SrvRedirectorOutcome {
  uint32_t machineId = 0;
  uint32_t status = 0;  // sent to the client; 0: go ahead
  uint64_t descriptor = 0;
};

// Serves one exchange on `stream`. Answers 0 when a reply was sent (whatever its status); a
// request that cannot be read or is malformed gets no reply (code 0x200007DC, or the stream's).
[[nodiscard]] uint32_t ServeRedirectorExchange(CallContext& ctx, CmStream& stream,
                                               const SrvRedirectorSetup& setup,
                                               SrvRedirectorOutcome& outcome);

}  // namespace bueng
