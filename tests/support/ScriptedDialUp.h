// A dial-up service that plays a script, installed in place of the system's (which Linux does
// not have): lines already up, the credentials the system keeps for an entry, and the states and
// errors a dial goes through, told from a thread of its own as a system would.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/DialUp.h"

namespace bueng::test {

class ScriptedDialUp final : public platform::DialUpService {
 public:
  struct Step {
    uint32_t state;
    uint32_t error;
    int delayMs;
  };

  ScriptedDialUp() { platform::SetDialUpServiceForTests(this); }
  ~ScriptedDialUp() override {
    Stop();
    platform::SetDialUpServiceForTests(nullptr);
  }

  // The script.
  std::vector<uint64_t> linesUp;    // lines another program holds
  uint32_t listAnswer = 0;          // ListLines
  uint32_t projectionAnswer = 0;    // HasIpProjection (0: the line has one)
  uint32_t credentialsAnswer = 0;   // GetEntryCredentials
  platform::DialCredentials saved;  // what the system keeps for the entry
  bool passwordSaved = false;
  uint32_t startAnswer = 0;  // StartDial
  std::vector<Step> steps;   // played after StartDial
  uint32_t stateAnswer = 0;  // LineState while the line is known

  // What happened.
  int dials = 0;
  int hangUps = 0;
  platform::DialCredentials dialledWith;

  uint32_t ListLines(std::vector<uint64_t>& lines) override {
    lines = linesUp;
    return listAnswer;
  }
  uint32_t HasIpProjection(uint64_t, bool& has) override {
    has = projectionAnswer == 0;
    return projectionAnswer;
  }
  uint32_t GetEntryCredentials(std::u16string_view, platform::DialCredentials& out,
                               bool& passwordKnown) override {
    out = saved;
    passwordKnown = passwordSaved;
    return credentialsAnswer;
  }
  uint32_t StartDial(std::u16string_view, const platform::DialCredentials& credentials,
                     std::shared_ptr<platform::DialNotifier> notifier, uint64_t& handle) override {
    ++dials;
    dialledWith = credentials;
    handle = ++lastHandle_;
    known_ = true;
    state_ = platform::kDialOpenPort;
    if (startAnswer) return startAnswer;
    stop_ = false;
    player_ = std::thread([this, notifier] {
      for (const Step& s : steps) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::milliseconds(s.delayMs), [&] { return stop_; }))
          return;
        state_ = s.state;
        lock.unlock();
        notifier->OnDialEvent(s.state, s.error);
      }
    });
    return 0;
  }
  uint32_t LineState(uint64_t handle, uint32_t& state) override {
    if (!known_ || handle != lastHandle_) return platform::kDialInvalidHandle;
    state = state_;
    return stateAnswer;
  }
  uint32_t HangUp(uint64_t handle) override {
    if (handle == lastHandle_ && known_) {
      ++hangUps;
      Stop();
      known_ = false;
    }
    return 0;
  }

 private:
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (player_.joinable()) player_.join();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread player_;
  uint64_t lastHandle_ = 0;
  bool known_ = false;
  std::atomic<uint32_t> state_{0};
};

}  // namespace bueng::test
