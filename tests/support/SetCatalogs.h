// Local sets for tests: settings as on a fresh machine, the requests of a backup to a medium
// folder and of a catalog change, and the newest catalog of a set in a data folder.
#pragma once
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "catalog/SetFolder.h"
#include "session/LocalBackup.h"
#include "session/ModifyCatalog.h"
#include "settings/BuSettings.h"
#include "settings/RegistryEmu.h"

namespace bueng::test {

// Settings as on a fresh machine, with the engine's base folder at `base` (an engine path).
inline void StartFreshSettings(const std::u16string& base) {
  RegClearAll();
  ResetSettingsState();
  CallContext ctx;
  EXPECT_EQ(SetBaseDirectory(ctx, base.c_str()), 0u);
}

// Forgets every setting again, for the tests that follow.
inline void ClearSettings() {
  RegClearAll();
  ResetSettingsState();
}

// A backup of `source` to the medium folder `media`, which is also its location (the data folder
// is derived from it); the built-in handler digests the copies it writes.
inline LocalBackupRequest BackupRequestFor(const std::u16string& source,
                                           const std::u16string& media,
                                           const std::u16string& setName = u"Main") {
  LocalBackupRequest request;
  request.paths = {source};
  request.mediaRoot = media;
  request.location = media;
  request.setName = setName;
  request.mediaDigestsCopies = true;
  return request;
}

// A catalog change of set "Main" on the medium folder `media`, which is also its location.
inline ModifyCatalogRequest CatalogChangeFor(const std::u16string& media,
                                             std::span<const SuppliedEntry> entries,
                                             CatalogChange mode) {
  ModifyCatalogRequest request;
  request.mediaRoot = media;
  request.location = media;
  request.setName = u"Main";
  request.entries = entries;
  request.mode = mode;
  return request;
}

// Empty when the set has no catalog; a test failure when a catalog's header cannot be read.
inline std::u16string NewestCatalogOf(std::u16string_view dataFolder, std::u16string_view set) {
  CallContext ctx;
  std::u16string path;
  const uint32_t rc = FindNewestSetCatalog(ctx, dataFolder, set, path);
  EXPECT_TRUE(rc == 0 || (rc == code::kNotFound && path.empty())) << std::hex << rc;
  return path;
}

}  // namespace bueng::test
