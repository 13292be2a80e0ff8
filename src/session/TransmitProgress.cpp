/*
 * Bridges the connection's events to the host. Each status event shows a numbered message, and
 * most also write a session log line. Byte events feed an overall meter that ReportBytes keeps
 * across transfers. A nonzero return from IsCancelled or from the byte path asks the transfer to
 * stop.
 */
#include "session/TransmitProgress.h"

#include <algorithm>

#include "base/CallContext.h"
#include "base/KxResMgr.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "base/StrUtil.h"

namespace bueng {

namespace {

// Status messages of a connection.
constexpr uint16_t kDialling = 314;
constexpr uint16_t kNetworkConnecting = 315;
constexpr uint16_t kLoggingIn = 316;
constexpr uint16_t kConnected = 317;
constexpr uint16_t kDisconnecting = 318;
constexpr uint16_t kTransferred = 319;
constexpr uint16_t kWaiting = 320;

}  // namespace

int TransmitProgress::IsCancelled() {
  return CurrentProgress().CancelCheck() != 0 ? 1 : 0;
}

int TransmitProgress::Report(CommEvent event, const EventData& data) {
  switch (event) {
    case CommEvent::kDialling: {
      // A null entry name is shown and logged as empty.
      const char16_t* entry = data.entryName ? data.entryName : u"";
      StatusMessage(kDialling, {entry});
      (void)SessionLogText(u"Dialing %s", entry);
      return 0;
    }
    case CommEvent::kDeviceConnecting:
      StatusMessage(kNetworkConnecting);
      (void)SessionLogText(u"Connecting to network.");
      return 0;
    case CommEvent::kConnecting:
      StatusMessage(kLoggingIn, {serverName_.c_str()});
      (void)SessionLogText(u"Logging into %s", serverName_.c_str());
      return 0;
    case CommEvent::kIdle:
      StatusMessage(kConnected, {serverName_.c_str()});
      return 0;
    case CommEvent::kDisconnecting:
      StatusMessage(kDisconnecting);
      (void)SessionLogText(u"Disconnecting from %s", serverName_.c_str());
      return 0;
    case CommEvent::kSendingFile:
    case CommEvent::kReceivingFile:
      return ReportBytes(data);
    case CommEvent::kWaitingToRetry:
      // Only a retry that carries a failure with a nonzero code is described, logged and shown.
      // Describe is reached through a const_cast of the event's const pointer.
      if (data.failure && data.failure->GetCode() != 0) {
        char16_t text[1024];
        const_cast<CallContext*>(data.failure)->Describe(text, std::size(text), false);
        (void)SessionLogText(u"Connection Response: %s", text);
        StatusMessage(kWaiting, {text});
      }
      return 0;
    case CommEvent::kNone:
      (void)SessionLogText(u"Invalid Status Code returned");
      return 0;
    default:
      return 0;
  }
}

int TransmitProgress::ReportBytes(const EventData& data) {
  // A new transfer starts its count again; only growth reaches the meter.
  if (data.bytesDone < lastBytesDone_) lastBytesDone_ = 0;
  meterDone_ += data.bytesDone - lastBytesDone_;
  lastBytesDone_ = data.bytesDone;
  const std::u16string done = FormatCount(meterDone_);
  StatusFile(FormatMessageNumber(kTransferred, {done.c_str()}).c_str());
  // A zero count updates the text but never reaches the host's meter. The done value passed on is
  // capped at the total.
  if (data.bytesDone == 0) return 0;
  const uint64_t total = meterTotal_;
  return CurrentProgress().Transferring(total, std::min(meterDone_, total)) != 0 ? 1 : 0;
}

}  // namespace bueng
