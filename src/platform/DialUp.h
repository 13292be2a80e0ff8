// The system's dial-up (remote-access) service, as the engine's dial-up line uses it: list the
// lines that are up, read an entry's saved credentials, dial asynchronously, read a line's state,
// hang up. Linux has no such service: SystemDialUp answers null unless a test installed one (a
// scripted service that plays the dial states), and the engine reports the service missing.
//
// Answers are 0 or a Windows or dial-up error number (600 to 868 for a failed dial).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bueng::platform {

// Line states as the service reports them.
inline constexpr uint32_t kDialOpenPort = 0;
inline constexpr uint32_t kDialConnectDevice = 3;
inline constexpr uint32_t kDialConnected = 0x2000;
inline constexpr uint32_t kDialDisconnected = 0x2001;
// A line handle that the service no longer knows (the line is gone).
inline constexpr uint32_t kDialInvalidHandle = 6;
// A line without a network (IP) projection.
inline constexpr uint32_t kDialProtocolNotConfigured = 731;

// Told about a dial in progress; called on a thread of the service.
class DialNotifier {
 public:
  virtual ~DialNotifier() = default;
  virtual void OnDialEvent(uint32_t state, uint32_t error) = 0;
};

struct DialCredentials {
  std::u16string user;
  std::u16string password;
  std::u16string domain;
};

class DialUpService {
 public:
  virtual ~DialUpService() = default;
  // The dial-up lines that are up.
  [[nodiscard]] virtual uint32_t ListLines(std::vector<uint64_t>& lines) = 0;
  // Whether a line carries a network (IP) projection: 0 with `has`, or 731 for a line without.
  [[nodiscard]] virtual uint32_t HasIpProjection(uint64_t line, bool& has) = 0;
  // The credentials the system keeps for an entry and whether it keeps a password.
  [[nodiscard]] virtual uint32_t GetEntryCredentials(std::u16string_view entry,
                                                     DialCredentials& saved,
                                                     bool& passwordSaved) = 0;
  // Starts dialling the entry; the line's handle is set at once, the progress arrives through the
  // notifier (which the service keeps until the line is hung up).
  [[nodiscard]] virtual uint32_t StartDial(std::u16string_view entry,
                                           const DialCredentials& credentials,
                                           std::shared_ptr<DialNotifier> notifier,
                                           uint64_t& handle) = 0;
  // The line's state, or 6 when the handle is no longer known.
  [[nodiscard]] virtual uint32_t LineState(uint64_t handle, uint32_t& state) = 0;
  [[nodiscard]] virtual uint32_t HangUp(uint64_t handle) = 0;
};

// The system's dial-up service, or null where there is none.
DialUpService* SystemDialUp();
// Installs a service in place of the system's (null removes it); for tests.
void SetDialUpServiceForTests(DialUpService* service);

}  // namespace bueng::platform
