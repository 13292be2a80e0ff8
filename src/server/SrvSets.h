// The backup sets of each account, kept in the account's "sets" record: a set's id (1, 2, ...:
// the set number of the session protocol) and its name, unique within the account without regard
// to letter case. A set is made by the first backup check-in under a new name; its id is never
// given again. Only one live session works on a set at a time: the session holds the set's store
// lease while it lives, and another gets kSrvSetBusy, which the client retries later.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/CallContext.h"
#include "server/Store.h"

namespace bueng {

// Another session works on the set (a code the client retries after a pause).
inline constexpr uint32_t kSrvSetBusy = 0x20000426;
// A set, descriptor or job that is not the account's, or not in a state for the request.
inline constexpr uint32_t kSrvNotOfAccount = 0x200007F5;
// The longest set name, in UTF-16 units.
inline constexpr size_t kSrvMaxSetName = 47;

struct SrvSet {
  uint16_t id = 0;
  std::u16string name;
  // The newest backup with at least one committed chunk (0: none) and its committed chunks.
  uint64_t lastDescriptor = 0;
  uint32_t chunkCount = 0;
};

class SrvSets {
 public:
  explicit SrvSets(Store& store) : store_(store) {}

  // Whether `name` may name a set: 1 to kSrvMaxSetName units, no control characters, not
  // beginning with '*' (those names enumerate sets).
  static bool IsSetName(std::u16string_view name);

  // Every set of the account, in id order.
  [[nodiscard]] uint32_t List(CallContext& ctx, uint32_t machineId, std::vector<SrvSet>& sets);
  // The set of that name (letter case ignored); `found` false when there is none.
  [[nodiscard]] uint32_t Find(CallContext& ctx, uint32_t machineId, std::u16string_view name,
                              SrvSet& set, bool& found);
  // The set of that name, made when there is none (code::kInvalidArgument for a name that is not
  // a set name; kSrvNotOfAccount when every id is given).
  [[nodiscard]] uint32_t FindOrCreate(CallContext& ctx, uint32_t machineId,
                                      std::u16string_view name, SrvSet& set, bool& created);
  // The n-th set (from 0, in name order) of those with at least one committed backup; past the
  // end the last one; `found` false when no set has a committed backup.
  [[nodiscard]] uint32_t Enumerate(CallContext& ctx, uint32_t machineId, uint32_t n, SrvSet& set,
                                   bool& found);

  // Takes the set for the session `owner` for `ttlMs`: kSrvSetBusy with a text while another
  // session holds it. Renew gives it `ttlMs` anew (taking it again when its time ran out).
  [[nodiscard]] uint32_t Lock(CallContext& ctx, uint32_t machineId, uint16_t setId,
                              std::string_view owner, uint64_t ttlMs);
  // Frees the set; failures are not the caller's concern (the lease runs out).
  void Unlock(uint32_t machineId, uint16_t setId, std::string_view owner);

  // The bytes the account's stored objects take (every object below its prefix).
  [[nodiscard]] uint32_t StoredBytes(CallContext& ctx, uint32_t machineId, uint64_t& bytes);

 private:
  Store& store_;
};

}  // namespace bueng
