// The progress object of the engine's server sessions: asks the host's progress for a cancel,
// turns the connection's events into status texts and session log lines, and adds the bytes of
// every file transfer to the operation's overall meter, which it shows to the host.
#pragma once
#include <cstdint>
#include <string>

#include "comm/TransferProgress.h"

namespace bueng {

class TransmitProgress final : public TransferProgress {
 public:
  // Nonzero when the host's progress answers its cancel check with nonzero.
  int IsCancelled() override;
  int Report(CommEvent event, const EventData& data) override;

  // The name shown while connecting, connected and disconnecting (the redirector's name).
  void SetServerName(std::u16string name) { serverName_ = std::move(name); }
  // The overall meter: bytes of the whole operation. A total of -2 (as unsigned) means unknown.
  void AddToMeterTotal(uint64_t bytes) { meterTotal_ += bytes; }
  void SetMeterTotal(uint64_t bytes) { meterTotal_ = bytes; }
  uint64_t meterDone() const { return meterDone_; }
  uint64_t meterTotal() const { return meterTotal_; }

 private:
  // Adds the growth of the transfer's bytes to the meter and shows it; nonzero when the host
  // wants to stop.
  int ReportBytes(const EventData& data);

  std::u16string serverName_;
  uint64_t meterDone_ = 0;
  uint64_t meterTotal_ = 0;
  uint64_t lastBytesDone_ = 0;
};

}  // namespace bueng
