/*
 * Implements the cancel check and event reporting, both of which go through the virtual
 * IsCancelled and Report hooks. ReportTransfer packs the stored offsets into an EventData sent
 * with the current event.
 */
#include "comm/TransferProgress.h"

#include "base/EngineCodes.h"

namespace bueng {

static constexpr const char kModule[] = "TransferProgress";

uint32_t TransferProgress::CheckCancel() {
  if (cancelChecks_ == 1 && IsCancelled() != 0) {
    cancelled_ = 1;
    return code::kCommCancelled;
  }
  return 0;
}

void TransferProgress::SetEvent(CommEvent event, const EventData* data) {
  // A call that carries data always reports, even when it repeats the current event.
  if (data == nullptr && event == currentEvent_) return;
  currentEvent_ = event;
  (void)Report(event, data != nullptr ? *data : EventData{});
}

uint32_t TransferProgress::ReportTransfer(CallContext& ctx) {
  EventData d;
  d.baseOffset = baseOffset_;
  d.bytesDone = bytesDone_;
  d.bytesTotal = bytesTotal_;
  d.extra = extra_;
  if (Report(currentEvent_, d) != 0) return BU_FAIL(ctx, code::kCommCancelled);
  return 0;
}

}  // namespace bueng
