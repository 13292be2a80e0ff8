// The library's exported entry points: the only symbols the shared library makes visible.
#include "bueng/bueng.h"

#include "base/EngineCodes.h"
#include "engine/BuEng.h"
#include "platform/VolumeMap.h"

extern "C" {

BUENG_API uint32_t BuEngGetVersion(uint32_t* version) {
  if (!version) return bueng::code::kInvalidArgument;
  *version = BUENG_VERSION;
  return 0;
}

BUENG_API uint32_t BuEngGetInterface(BuEngInterface** engine) {
  if (!engine) return bueng::code::kInvalidArgument;
  *engine = bueng::engine::Interface();
  return 0;
}

BUENG_API uint32_t BuEngSetDriveRoot(const char16_t* root, const char* hostFolder) {
  // The volume map is read by every operation: it changes only under the engine lock.
  return bueng::engine::RunOperation(bueng::engine::Locking::kTake, [&](bueng::CallContext& ctx) {
    const uint32_t rc = bueng::platform::SetDriveRoot(root, hostFolder);
    if (rc != 0) (void)ctx.SetError("Exports", __LINE__, rc);
    return rc;
  });
}

}  // extern "C"
