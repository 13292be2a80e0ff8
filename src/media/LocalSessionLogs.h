// The logs of a session on local media (backup, restore, catalog change, purge): "BaseDirectory"
// read, the main log opened, the session log created with the session's opening lines, and at the
// end "%s finished." with the session's result and both logs closed.
#pragma once
#include <cstdint>
#include <string_view>

namespace bueng {

class CallContext;

// Fails (logs closed) when the session log cannot be created. `status` is the status message
// shown before the logs open (0: none).
[[nodiscard]] uint32_t BeginLocalLogs(CallContext& ctx, std::u16string_view sessionName,
                                      uint16_t status = 157);
void EndLocalLogs(const CallContext& ctx, std::u16string_view sessionName);

}  // namespace bueng
