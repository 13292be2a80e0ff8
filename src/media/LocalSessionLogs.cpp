/*
 * Sets up and tears down a local session's logging, in that order: BeginLocalLogs reads the base
 * directory, shows the optional status, opens the main log, then creates the session log and
 * writes its opening lines; EndLocalLogs writes the closing line with the session's result and
 * closes both logs.
 */
#include "media/LocalSessionLogs.h"

#include <string>

#include "base/CallContext.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "settings/BuSettings.h"

namespace bueng {

static constexpr const char kModule[] = "LocalSessionLogs";

uint32_t BeginLocalLogs(CallContext& ctx, std::u16string_view sessionName, uint16_t status) {
  BU_TRY(ctx, LoadBaseDirectory(ctx));
  const std::u16string base = BaseFolder();
  if (status != 0) StatusMessage(status);
  {
    // A separate context keeps a failure to open the main log from becoming the session's result.
    CallContext opening;
    (void)OpenMainLog(opening, base.c_str());
  }
  const std::u16string sessionLog = base + kLogBaseName + kSessionLogExtension;
  if (CreateSessionLog(ctx, sessionLog.c_str(), true) != 0) {
    // A failed begin closes the main log itself, so no log stays open and EndLocalLogs is not
    // owed.
    CallContext closing;
    (void)CloseMainLog(closing);
    return BU_TRACE(ctx);
  }
  SessionLogText(u"%s Session Started", std::u16string(sessionName));
  SessionLogText(u"Varnex Engine Component Version %s", kComponentVersion);
  return 0;
}

void EndLocalLogs(const CallContext& ctx, std::u16string_view sessionName) {
  SessionLogError(ctx, u"%s finished.\n", std::u16string(sessionName));
  CallContext closing;
  (void)CloseSessionLog(closing);
  (void)CloseMainLog(closing);
}

}  // namespace bueng
