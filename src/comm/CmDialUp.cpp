/*
 * Brings up a dial-up line for a connection. Dial first looks for a line that already has an IP
 * projection and uses it as it is. Otherwise it takes credentials from the dial-up file, or from
 * the entry's saved credentials, which it then writes to the file, and calls DialAndWait.
 * DialAndWait starts the dial with a fresh DialState that the service's thread fills, while the
 * caller's thread drains it, reports progress, checks for a cancel and keeps to the deadline.
 * HangUp ends only a line this object dialled; the destructor and every failed dial call it.
 */
#include "comm/CmDialUp.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/EngineCodes.h"
#include "comm/DUNLogin.h"

namespace bueng {

static constexpr const char kModule[] = "CmDialUp";

// What the service told about the dial in progress. Its thread only records here; the caller's
// thread reads and reports.
struct CmDialUp::DialState final : platform::DialNotifier {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<uint32_t> states;  // progress states not reported yet
  uint32_t error = 0;
  bool ended = false;

  // Runs on the service's thread. Because err is checked first, an error ends the dial even when
  // the connected bit is also set. States other than opening the port and connecting the device
  // are dropped, so only those two reach the progress object.
  void OnDialEvent(uint32_t state, uint32_t err) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (err != 0) {
        error = err;
        ended = true;
      } else if (state & platform::kDialConnected) {
        ended = true;
      } else if (state == platform::kDialOpenPort || state == platform::kDialConnectDevice) {
        states.push_back(state);
      }
    }
    // Notifies after the lock is released, so the waiting thread can take the mutex at once.
    changed.notify_all();
  }
};

CmDialUp::CmDialUp(TransferProgress& progress, std::u16string entry, std::u16string baseDirectory)
    : progress_(progress), entry_(std::move(entry)), dunFile_(std::move(baseDirectory)) {
  // Nothing is inserted between the two parts, so baseDirectory must already end in a separator.
  dunFile_ += kDunFileName;
}

// Hangs up only a line whose handle this object holds; a line found already up never got a handle
// here.
CmDialUp::~CmDialUp() {
  CallContext ignored;
  (void)HangUp(ignored);  // a destructor has nobody to report to
}

uint32_t CmDialUp::Load(CallContext& ctx) {
  service_ = platform::SystemDialUp();
  // Dial calls this itself when no service was loaded yet.
  if (!service_) return BU_FAIL(ctx, code::kDialMissing);
  return 0;
}

// The first listed line with an IP projection makes active true and ends the search. A line whose
// protocol is not configured is skipped rather than failing the whole check. With no lines, active
// stays false and the result is 0.
uint32_t CmDialUp::FindActiveLine(CallContext& ctx, bool& active) {
  active = false;
  std::vector<uint64_t> lines;
  if (service_->ListLines(lines) != 0) return BU_FAIL(ctx, code::kDialNoList);
  for (uint64_t line : lines) {
    bool has = false;
    const uint32_t err = service_->HasIpProjection(line, has);
    if (err == platform::kDialProtocolNotConfigured) continue;
    if (err != 0) return BU_FAIL(ctx, code::kDialNoProjection);
    if (has) {
      active = true;
      return 0;
    }
  }
  return 0;
}

uint32_t CmDialUp::Dial(CallContext& ctx, std::chrono::milliseconds deadline) {
  // Clears any error left by an earlier call, so only this dial's outcome is reported.
  ctx.ClearError();
  if (!service_) BU_TRY(ctx, Load(ctx));
  bool active = false;
  BU_TRY(ctx, FindActiveLine(ctx, active));
  if (active) return 0;

  platform::DialCredentials credentials;
  bool passwordSaved = false;
  if (service_->GetEntryCredentials(entry_, credentials, passwordSaved) != 0)
    return BU_FAIL_TEXTS(ctx, code::kDialNoParams, entry_);
  DunLogin login;
  bool found = false;
  BU_TRY(ctx, LoadDunLogin(ctx, dunFile_, entry_, login, found));
  // Credentials in the dial-up file replace the entry's user and password but keep its domain.
  // Without a file record, the entry must have a saved password, and its user, password and domain
  // are written to the file for later dials.
  if (found) {
    credentials.user = login.user;
    credentials.password = login.password;
  } else {
    if (!passwordSaved) return BU_FAIL_TEXTS(ctx, code::kDialNoPassword, entry_);
    login.user = credentials.user;
    login.password = credentials.password;
    login.domain = credentials.domain;
    BU_TRY(ctx, SaveDunLogin(ctx, dunFile_, login));
  }
  const uint32_t rc = DialAndWait(ctx, credentials, deadline);
  // Both copies of the password are overwritten with zero characters as soon as the dial returns,
  // whatever its result.
  std::fill(credentials.password.begin(), credentials.password.end(), u'\0');
  std::fill(login.password.begin(), login.password.end(), u'\0');
  if (rc != 0) {
    // The hang-up gets its own context, so its outcome cannot replace the dial's error in ctx;
    // only a trace is added.
    CallContext hangUp;
    (void)HangUp(hangUp);
    return ctx.AddTrace(kModule, __LINE__);
  }
  return 0;
}

uint32_t CmDialUp::DialAndWait(CallContext& ctx, const platform::DialCredentials& credentials,
                               std::chrono::milliseconds deadline) {
  // A line still held from an earlier dial is hung up first, and a fresh DialState keeps that
  // dial's events out of this one.
  BU_TRY(ctx, HangUp(ctx));
  state_ = std::make_shared<DialState>();
  if (const uint32_t err = service_->StartDial(entry_, credentials, state_, handle_))
    return BU_FAIL_TEXTS(ctx, err, entry_);

  const auto giveUpAt = std::chrono::steady_clock::now() + deadline;
  std::unique_lock<std::mutex> lock(state_->mutex);
  for (;;) {
    // Progress states are reported from this thread, outside the lock.
    while (!state_->states.empty()) {
      const uint32_t state = state_->states.front();
      state_->states.pop_front();
      // Unlocking before SetEvent lets the service thread keep recording. The queue is checked
      // again after relocking because it may have grown meanwhile.
      lock.unlock();
      if (state == platform::kDialOpenPort) {
        EventData data;
        data.entryName = entry_.c_str();
        progress_.SetEvent(CommEvent::kDialling, &data);
      } else {
        progress_.SetEvent(CommEvent::kDeviceConnecting);
      }
      lock.lock();
    }
    // `ended` is read only after the queue is drained, so every recorded state is reported before
    // the result, even when the same notification ended the dial.
    if (state_->ended) {
      if (state_->error != 0) return BU_FAIL_TEXTS(ctx, state_->error, entry_);
      return 0;
    }
    lock.unlock();
    // The cancel check also runs without the lock, as the progress reports do.
    const uint32_t cancel = progress_.CheckCancel();
    lock.lock();
    if (cancel) return BU_FAIL(ctx, cancel);
    const auto now = std::chrono::steady_clock::now();
    if (now >= giveUpAt) return BU_FAIL_TEXTS(ctx, code::kConnectionTimedOut, entry_);
    // Each wait lasts at most one second, so a cancel is asked about at least once a second.
    // Example: with 2.5 s left the waits are 1 s, 1 s and 0.5 s, and then now >= giveUpAt gives
    // the time-out.
    const auto slice =
        std::min<std::chrono::steady_clock::duration>(giveUpAt - now, std::chrono::seconds(1));
    // The predicate covers spurious wake-ups and a notification that came before the wait began.
    state_->changed.wait_for(lock, slice, [&] { return state_->ended || !state_->states.empty(); });
  }
}

// Reports connected when there is no handle or no service. An invalid handle means the service no
// longer knows the line, so it reads as down, not as a failure; any state other than connected
// also reads as down.
uint32_t CmDialUp::LineStatus(CallContext& ctx, bool& connected) {
  connected = true;
  if (handle_ == 0 || !service_) return 0;
  uint32_t state = 0;
  const uint32_t err = service_->LineState(handle_, state);
  if (err == platform::kDialInvalidHandle) {
    connected = false;
    return 0;
  }
  if (err != 0) return BU_FAIL(ctx, code::kDialNoStatus);
  connected = state == platform::kDialConnected;
  return 0;
}

uint32_t CmDialUp::HangUp(CallContext& ctx, CmStream* stream) {
  // The stream is closed with its own context, so a failed close neither stops the hang-up nor
  // shows in ctx.
  if (stream) {
    CallContext ignored;
    (void)stream->Close(ignored);
  }
  if (handle_ == 0 || !service_) return 0;
  (void)service_->HangUp(handle_);
  // The line takes a moment to go; its handle is forgotten once the service no longer knows it,
  // or after a bounded wait.
  const auto giveUpAt = std::chrono::steady_clock::now() + kHangUpWait;
  uint32_t state = 0;
  // Polls every 50 ms until the handle is invalid or kHangUpWait has passed. The handle is cleared
  // in either case, so a later HangUp does nothing and always returns 0.
  while (service_->LineState(handle_, state) != platform::kDialInvalidHandle &&
         std::chrono::steady_clock::now() < giveUpAt)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  handle_ = 0;
  (void)ctx;
  return 0;
}

}  // namespace bueng
