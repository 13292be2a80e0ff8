// The server's accounts, kept as store records:
//
//   server/accounts    the directory: the next machine id and every account's id and name;
//                      changed by compare-and-swap, so two administrators adding at once get
//                      different ids and a name is never given twice
//   a/<id>/account     one account: its name, quota, disabled flag, the salted SHA-256 of its
//                      access token, and a token rotation in progress
//
// The access token (16 random bytes) is shown once when the account is made or its token
// rotated and never stored: a login is checked by hashing the token it presents with the
// account's salt and comparing in constant time. A rotation keeps the new token's hash beside the
// current one (either logs in) until a client confirms the new one, which then becomes the only
// one. So that check-in can hand the new token to the client, the rotation also keeps the new
// token sealed (AES-256-GCM under the server's seal key, a file of the state folder, bound to the
// machine id and the rotation); the sealed copy is dropped when the token is confirmed.
//
// Failed logins are counted per machine id and per client address in memory: after
// kSrvLoginFailureLimit failures within a window, logins from that account or address are
// refused for the refusal time, whatever the token.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/CallContext.h"
#include "server/Store.h"

namespace bueng {

// Login refused (wrong machine id or token, or too many failures) and account disabled.
inline constexpr uint32_t kSrvLoginRefused = 0x200007DE;
inline constexpr uint32_t kSrvAccountDisabled = 0x200007D6;

inline constexpr size_t kSrvTokenBytes = 16;
inline constexpr size_t kSrvSealKeyBytes = 32;
// Longest account name, in bytes.
inline constexpr size_t kSrvMaxAccountName = 64;

using SrvToken = std::array<uint8_t, kSrvTokenBytes>;
using SrvSealKey = std::array<uint8_t, kSrvSealKeyBytes>;

struct SrvAccount {
  uint32_t machineId = 0;
  std::string name;
  uint64_t quotaBytes = 0;  // 0: unlimited
  bool disabled = false;
  bool rotationPending = false;  // a new token waits for the client's confirmation
};

// The rate limit of failed logins.
struct SrvLoginLimits {
  uint32_t failures = 5;       // failures that start the refusals
  uint64_t refusalMs = 60000;  // refusals last this long from the last counted failure
};

// What a successful login learnt.
struct SrvLoginResult {
  SrvAccount account;
  bool withPendingToken = false;  // the client presented the new token of a rotation
};

class SrvAccounts {
 public:
  // Works on `store` (which must outlive it); `sealKey` seals pending tokens; `clock` times the
  // refusals after failed logins.
  SrvAccounts(Store& store, const SrvSealKey& sealKey, const StoreClock& clock = SystemStoreClock(),
              SrvLoginLimits limits = {});
  ~SrvAccounts();
  SrvAccounts(const SrvAccounts&) = delete;
  SrvAccounts& operator=(const SrvAccounts&) = delete;

  // Reads the seal key file, or makes one (32 random bytes, 0600) when there is none.
  [[nodiscard]] static uint32_t LoadOrCreateSealKey(CallContext& ctx, const std::string& hostPath,
                                                    SrvSealKey& key);
  // Whether `name` may name an account: 1 to kSrvMaxAccountName characters of
  // [A-Za-z0-9._@-]. Names are unique without regard to letter case.
  static bool IsAccountName(std::string_view name);

  // Makes an account with a fresh random token. Codes: code::kInvalidArgument for a name that is
  // not an account name, kStoreExists with the name as text when it is taken.
  [[nodiscard]] uint32_t Add(CallContext& ctx, std::string_view name, uint64_t quotaBytes,
                             SrvAccount& account, SrvToken& token);
  // Every account, in machine id order.
  [[nodiscard]] uint32_t List(CallContext& ctx, std::vector<SrvAccount>& accounts);
  // By name (letter case ignored) or by machine id; kStoreAbsent when there is none.
  [[nodiscard]] uint32_t Find(CallContext& ctx, std::string_view name, SrvAccount& account);
  [[nodiscard]] uint32_t Get(CallContext& ctx, uint32_t machineId, SrvAccount& account);
  [[nodiscard]] uint32_t SetDisabled(CallContext& ctx, std::string_view name, bool disabled);
  [[nodiscard]] uint32_t SetQuota(CallContext& ctx, std::string_view name, uint64_t quotaBytes);
  // Starts a rotation with a fresh random token (replacing a rotation in progress).
  [[nodiscard]] uint32_t RotateToken(CallContext& ctx, std::string_view name, SrvToken& newToken);

  // Checks a login from `address`. kSrvLoginRefused for an unknown machine id, a wrong token or
  // while refusals last (texts: why, never the token), kSrvAccountDisabled for a disabled account
  // whose token is right.
  [[nodiscard]] uint32_t CheckLogin(CallContext& ctx, uint32_t machineId, const SrvToken& token,
                                    std::string_view address, SrvLoginResult& result);
  // The new token of the account's rotation, unsealed, for check-in; `pending` false when no
  // rotation waits.
  [[nodiscard]] uint32_t PendingToken(CallContext& ctx, uint32_t machineId, bool& pending,
                                      SrvToken& token);
  // The client confirms the new token: it becomes the only one and the sealed copy is dropped.
  // Confirming the token that is current already is no failure (a repeat); any other token is
  // kSrvLoginRefused.
  [[nodiscard]] uint32_t ConfirmToken(CallContext& ctx, uint32_t machineId, const SrvToken& token);

 private:
  struct Failures {
    uint32_t count = 0;
    uint64_t lastMs = 0;
  };
  bool Refused(std::map<std::string, Failures>& table, const std::string& key, uint64_t now);
  void CountFailure(std::map<std::string, Failures>& table, const std::string& key, uint64_t now);

  Store& store_;
  SrvSealKey sealKey_;
  const StoreClock& clock_;
  SrvLoginLimits limits_;
  std::mutex failuresMutex_;
  std::map<std::string, Failures> accountFailures_;
  std::map<std::string, Failures> addressFailures_;
};

}  // namespace bueng
