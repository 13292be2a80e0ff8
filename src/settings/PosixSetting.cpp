/*
 * Reads the KeepPosixMetadata DWORD. A failed read and a zero value both mean off.
 */
#include "settings/PosixSetting.h"

#include <cstdint>

#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"

namespace bueng {

bool KeepPosixMetadataSetting() {
  uint32_t value = 0;
  return RegReadDword(regkey::kPersistentEngineGroup, regkey::kKeepPosixMetadata, &value) &&
         value != 0;
}

}  // namespace bueng
