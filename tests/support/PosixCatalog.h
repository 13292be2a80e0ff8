// Catalogs that keep Linux metadata, for restore tests: the newest catalog of a set written again
// as a new catalog whose entries carry the metadata item (catalog/PosixItem.h) a test gives them,
// after the entry's other variables, as a backup that keeps the metadata writes them.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "catalog/DbIo.h"
#include "catalog/NewDbIo.h"
#include "catalog/PosixItem.h"
#include "catalog/SetFolder.h"
#include "session/LocalBackup.h"
#include "settings/BuSettings.h"

namespace bueng::test {

// Gives the entries of set `set` on the medium folder `media` (also its location) the items of
// `items`, by full path ("S:\d\a.txt"), in a new newest catalog of the set; the entries of
// `leftOut` are not written (a folder that held only such a file is then an empty one).
inline void GivePosixItems(const std::u16string& media,
                           const std::map<std::u16string, platform::PosixMetadata>& items,
                           const std::set<std::u16string>& leftOut = {},
                           const std::u16string& set = u"Main") {
  CallContext ctx;
  ASSERT_EQ(DeriveDataDirectory(ctx, media.c_str(), media.c_str()), 0u);
  std::u16string dataFolder = DataDirectory();
  if (dataFolder.empty() || dataFolder.back() != u'\\') dataFolder.push_back(u'\\');
  std::u16string previousPath;
  ASSERT_EQ(FindNewestSetCatalog(ctx, dataFolder, set, previousPath), 0u);
  DbIo previous;
  ASSERT_EQ(previous.OpenOrAlternate(ctx, previousPath, std::nullopt, -1, false), 0u);
  ASSERT_EQ(previous.Rewind(ctx), 0u);
  LocalCatalogArgs args;
  args.dataFolder = dataFolder;
  args.setDescriptor = UniqueSetTime(dataFolder);
  args.previous = &previous;
  args.setName = set;
  NewDbIo out;
  std::u16string path;
  ASSERT_EQ(CreateLocalCatalog(ctx, args, out, path), 0u);
  for (;;) {
    if (previous.NextEntry(ctx) != 0) {
      ASSERT_EQ(ctx.GetCode(), code::kCatalogEnd);
      ctx.ClearError();
      break;
    }
    if (leftOut.count(previous.FullPath()) != 0) continue;
    std::vector<std::span<const uint8_t>> parts;
    for (size_t i = 0; i < previous.EntryVariableCount(); ++i)
      parts.push_back(previous.EntryVariable(i));
    std::vector<uint8_t> item;
    const auto given = items.find(previous.FullPath());
    if (given != items.end()) {
      ASSERT_TRUE(EncodePosixItem(given->second, item));
      parts.push_back(item);
    }
    std::vector<uint8_t> variables;
    if (!parts.empty()) {
      ASSERT_TRUE(BuildEntryVariables(parts, variables));
    }
    EntryStart start;
    start.variables = variables;
    start.blockCount = previous.BlockCount();
    start.versionCount = previous.VersionCount();
    start.digest = &previous.Digest();
    start.deleted = previous.IsDeleted();
    start.validWithoutBlocks = previous.HasValidData();
    ASSERT_EQ(out.BeginEntry(ctx, previous.Entry(), start), 0u);
    ASSERT_EQ(previous.CopyBlocksTo(ctx, out, out.MinimumFreeKb()), 0u);
    if (previous.VersionCount() > 0) {
      ASSERT_EQ(previous.CopyVersionsTo(ctx, out), 0u);
    }
    out.SetFileDigest(previous.Digest());
    ASSERT_EQ(out.EndEntry(ctx), 0u);
  }
  CallContext closing;
  (void)previous.Close(closing);
  ASSERT_EQ(out.Close(ctx), 0u);
}

}  // namespace bueng::test
