// The newest catalog of a set in a data folder, for tests: empty when there is none, and a test
// failure when a catalog's header cannot be read.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "backup/LocalBackup.h"
#include "base/CallContext.h"

namespace bueng::test {

inline std::u16string NewestCatalogOf(std::u16string_view dataFolder, std::u16string_view set) {
  CallContext ctx;
  std::u16string path;
  EXPECT_EQ(NewestSetCatalog(ctx, dataFolder, set, path), 0u);
  return path;
}

}  // namespace bueng::test
