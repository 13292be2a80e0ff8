// The account queries of the engine interface: store the credentials of the host's account
// record, log in to the server (or its emulation) with them, ask for the account's values and log
// out again. Sessions of type 2, kind 3, with the set name as client name.
#pragma once
#include <cstdint>

#include "archive/SaveKey.h"
#include "base/CallContext.h"
#include "comm/AccountRecords.h"

namespace bueng {

// The account's two 64-bit values (request type 70, asked with the set name).
[[nodiscard]] uint32_t QueryAccountUsage(CallContext& ctx, const AccountCredentials& account,
                                         UsageReply& out);
// The account's two 32-bit values (request type 73).
[[nodiscard]] uint32_t QueryAccountQuota(CallContext& ctx, const AccountCredentials& account,
                                         QuotaReply& out);

}  // namespace bueng
