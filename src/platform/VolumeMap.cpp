#include "platform/VolumeMap.h"

namespace bueng::platform {

// Placeholder until the platform layer lands.
uint32_t SetDriveRoot(const char16_t*, const char*) { return 0; }

}  // namespace bueng::platform
