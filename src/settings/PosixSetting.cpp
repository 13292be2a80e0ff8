#include "settings/PosixSetting.h"

#include <cstdint>

#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"

namespace bueng {
namespace {

constexpr char16_t kKeepPosixMetadata[] = u"KeepPosixMetadata";

}  // namespace

bool KeepPosixMetadataSetting() {
  uint32_t value = 0;
  return RegReadDword(regkey::kPersistentEngineGroup, kKeepPosixMetadata, &value) && value != 0;
}

}  // namespace bueng
