// The progress-and-cancel object of a server connection: every layer of the communication
// reports what it is doing through it and learns from it that the host wants to stop. Owned by
// whoever creates the session; the layers below hold a reference.
#pragma once
#include <cstdint>

#include "base/CallContext.h"

namespace bueng {

// What a connection is doing, as reported to the host.
enum class CommEvent : uint32_t {
  kNone = 0,
  kDisconnected = 1,
  kDialling = 2,
  kDeviceConnecting = 3,
  kConnecting = 4,
  kIdle = 5,
  kDisconnecting = 6,
  kSendingFile = 7,
  kReceivingFile = 8,
  kWaitingToRetry = 9,
};

// The 32-byte block that travels with an event: for file events the transfer's offsets, for a
// wait the failure that caused it and the seconds to wait, for dialling the entry's name.
struct EventData {
  uint64_t baseOffset = 0;
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;
  uint32_t extra = 0;
  const CallContext* failure = nullptr;  // event 9
  uint32_t waitSeconds = 0;              // event 9
  const char16_t* entryName = nullptr;   // event 2
};

class TransferProgress {
 public:
  virtual ~TransferProgress() = default;
  // Nonzero when the host wants to stop.
  virtual int IsCancelled() { return 0; }
  // Tells the host about an event; nonzero when the host wants to stop.
  virtual int Report(CommEvent event, const EventData& data) {
    (void)event;
    (void)data;
    return 0;
  }

  // 0x20000002 (latched in cancelled()) when cancel checks are on and the host wants to stop.
  [[nodiscard]] uint32_t CheckCancel();
  // Reports an event; an event without data that equals the current one is not repeated.
  void SetEvent(CommEvent event, const EventData* data = nullptr);
  // Reports the current transfer's offsets with the current event; a host that asks to stop
  // records 0x20000002 in ctx.
  [[nodiscard]] uint32_t ReportTransfer(CallContext& ctx);

  void SetBaseOffset(uint64_t v) { baseOffset_ = v; }
  void SetBytesDone(uint64_t v) { bytesDone_ = v; }
  void AddBytesDone(uint64_t v) { bytesDone_ += v; }
  void SetBytesTotal(uint64_t v) { bytesTotal_ = v; }
  void SetCancelChecks(bool on) { cancelChecks_ = on ? 1 : 0; }
  uint64_t baseOffset() const { return baseOffset_; }
  uint64_t bytesDone() const { return bytesDone_; }
  uint64_t bytesTotal() const { return bytesTotal_; }
  CommEvent currentEvent() const { return currentEvent_; }
  bool cancelled() const { return cancelled_ != 0; }
  void ClearCancelled() { cancelled_ = 0; }

 private:
  uint64_t baseOffset_ = 0;
  uint64_t bytesDone_ = 0;
  uint64_t bytesTotal_ = 0;
  uint32_t extra_ = 0;
  uint32_t cancelChecks_ = 1;
  uint32_t cancelled_ = 0;
  CommEvent currentEvent_ = CommEvent::kNone;
};

}  // namespace bueng
