// The dial-up line of a connection whose type is dial-up: it uses a line that is already up, or
// dials the configured entry with the credentials of the dial-up file (DunLogin), reports the
// dialling to the connection's progress object, and hangs up the line it dialled. It runs on the
// caller's thread: the service's notifications (on a thread of the service) are only recorded,
// and the caller's thread reports them and decides. Every wait is bounded.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/CallContext.h"
#include "comm/CmStream.h"
#include "comm/TransferProgress.h"
#include "platform/DialUp.h"

namespace bueng {

class CmDialUp {
 public:
  // How long a dial may take in all before it is given up.
  static constexpr std::chrono::milliseconds kDialDeadline{60000};
  // How long a hang-up waits for the line to go.
  static constexpr std::chrono::milliseconds kHangUpWait{22000};

  // `baseDirectory` is the engine's data folder (ending in a backslash); the dial-up file is
  // baseDirectory + "Varnex.DUN".
  CmDialUp(TransferProgress& progress, std::u16string entry, std::u16string baseDirectory);
  ~CmDialUp();
  CmDialUp(const CmDialUp&) = delete;
  CmDialUp& operator=(const CmDialUp&) = delete;

  // Finds the system's dial-up service: 0x20000AF6 when there is none.
  [[nodiscard]] uint32_t Load(CallContext& ctx);
  // Makes sure a line is up: an existing line with a network projection is used as it is (and
  // never hung up by us); otherwise the entry is dialled and waited for, within `deadline`. A
  // failed or cancelled dial hangs up what it began.
  [[nodiscard]] uint32_t Dial(CallContext& ctx, std::chrono::milliseconds deadline = kDialDeadline);
  // Whether the line dialled is still up (a line we did not dial counts as up).
  [[nodiscard]] uint32_t LineStatus(CallContext& ctx, bool& connected);
  // Closes the connection's stream (when given) and hangs up the line dialled by this object.
  [[nodiscard]] uint32_t HangUp(CallContext& ctx, CmStream* stream = nullptr);

  bool dialled() const { return handle_ != 0; }
  const std::u16string& dunFile() const { return dunFile_; }

 private:
  struct DialState;
  [[nodiscard]] uint32_t FindActiveLine(CallContext& ctx, bool& active);
  [[nodiscard]] uint32_t DialAndWait(CallContext& ctx, const platform::DialCredentials& credentials,
                                     std::chrono::milliseconds deadline);

  TransferProgress& progress_;
  std::u16string entry_;
  std::u16string dunFile_;
  platform::DialUpService* service_ = nullptr;
  uint64_t handle_ = 0;
  std::shared_ptr<DialState> state_;
};

}  // namespace bueng
