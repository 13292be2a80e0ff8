#include "session/AccountQuery.h"

#include <memory>
#include <vector>

#include "base/Logging.h"
#include "comm/RequestCatalogue.h"
#include "platform/Utf.h"
#include "session/CmMain.h"
#include "session/TransmitProgress.h"
#include "settings/BuSettings.h"

namespace bueng {

static constexpr const char kModule[] = "AccountQuery";

namespace {

// Backup-side sessions: type 2, kind 3 (not a scheduled backup).
constexpr uint32_t kSessionType = 2;
constexpr uint32_t kSessionKind = 3;

// Stores the account's credentials, loads the settings as every session does, logs in, runs one
// exchange and closes the session. A failure to close after a good answer is the result; a
// failure before it wins over the close's.
uint32_t RunAccountExchange(CallContext& ctx, const AccountCredentials& account,
                            CommRequest& request) {
  BU_TRY(ctx, StoreCredentials(ctx, account));
  (void)ApplyConnectionDefaults(account.setName.c_str());
  BU_TRY(ctx, LoadSettings(ctx));
  TransmitProgress progress;
  CmMainSetup setup;
  setup.progress = &progress;
  setup.identity = ProductVersion();
  setup.clientName = account.setName;
  std::unique_ptr<CmMain> session;
  BU_TRY(ctx, CmMain::Create(ctx, std::move(setup), session));
  progress.SetServerName(session->settings().redirName);
  uint32_t rc = session->Open(ctx, kSessionType, kSessionKind, 0);
  if (rc == 0) rc = session->ExchangeWithRetry(ctx, request);
  CallContext closing;
  const uint32_t closed = session->CloseSession(closing);
  if (rc != 0) return rc;
  if (closed != 0) {
    ctx = closing;
    return closed;
  }
  return 0;
}

}  // namespace

uint32_t QueryAccountUsage(CallContext& ctx, const AccountCredentials& account, UsageReply& out) {
  std::vector<uint8_t> payload;
  BU_TRY(ctx, EncodeUsageRequest(ctx, UsageRequest{Utf16ToUtf8(account.setName)}, payload));
  std::vector<uint8_t> reply(wire::ShapeOf(wire::kAccountUsage)->replyBytes);
  CommRequest request{wire::kAccountUsage, payload.data(), static_cast<uint32_t>(payload.size()),
                      reply.data(), static_cast<uint32_t>(reply.size())};
  BU_TRY(ctx, RunAccountExchange(ctx, account, request));
  return DecodeUsageReply(ctx, reply, out);
}

uint32_t QueryAccountQuota(CallContext& ctx, const AccountCredentials& account, QuotaReply& out) {
  std::vector<uint8_t> payload;
  BU_TRY(ctx, EncodeQuotaRequest(ctx, payload));
  std::vector<uint8_t> reply(wire::ShapeOf(wire::kAccountQuota)->replyBytes);
  CommRequest request{wire::kAccountQuota, payload.data(), static_cast<uint32_t>(payload.size()),
                      reply.data(), static_cast<uint32_t>(reply.size())};
  BU_TRY(ctx, RunAccountExchange(ctx, account, request));
  return DecodeQuotaReply(ctx, reply, out);
}

}  // namespace bueng
