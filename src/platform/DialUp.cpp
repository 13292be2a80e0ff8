#include "platform/DialUp.h"

#include <atomic>

namespace bueng::platform {

namespace {
std::atomic<DialUpService*> gInstalled{nullptr};
}  // namespace

DialUpService* SystemDialUp() {
  // Linux has no remote-access service of its own.
  return gInstalled.load();
}

void SetDialUpServiceForTests(DialUpService* service) {
  gInstalled.store(service);
}

}  // namespace bueng::platform
