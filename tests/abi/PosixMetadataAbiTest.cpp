// BuEngReadPosixMetadata as a host calls it: the Linux metadata among an entry's variables, as a
// browsing operation hands them out, read into the host's record; variables without it (a
// catalog written without the setting) and damaged ones answered as not found.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "abi/HostLibrary.h"
#include "bueng/bueng.h"
#include "catalog/DbIo.h"
#include "catalog/PosixItem.h"

namespace bueng::hosttest {
namespace {

TEST(PosixMetadataAbi, ReadsTheItemAmongTheEntrysVariables) {
  const auto read =
      reinterpret_cast<BuEngReadPosixMetadataFn>(dlsym(Lib().handle, "BuEngReadPosixMetadata"));
  ASSERT_NE(read, nullptr);
  platform::PosixMetadata meta;
  meta.kind = platform::PosixKind::kSymlink;
  meta.mode = 0777;
  meta.uid = 1000;
  meta.gid = 100;
  meta.userName = "alice";
  meta.groupName = "users";
  meta.accessTime = {1700000000, 5};
  meta.modifyTime = {1600000000, 999999999};
  meta.linkTarget = std::string(4095, 'a');  // the longest target a catalog keeps
  meta.xattrs = {{"user.a", {1}}, {"user.b", {2}}};
  std::vector<uint8_t> item;
  ASSERT_TRUE(EncodePosixItem(meta, item));
  const std::vector<uint8_t> other{1, 2, 3, 4, 5};  // an item of someone else's, first
  std::vector<uint8_t> variables;
  const std::span<const uint8_t> items[] = {other, item};
  ASSERT_TRUE(BuildEntryVariables(items, variables));

  BuEngPosixMetadata out;
  std::memset(&out, 0xAB, sizeof out);
  ASSERT_EQ(read(variables.data(), static_cast<uint32_t>(variables.size()), &out), 0u);
  EXPECT_EQ(out.kind, static_cast<uint32_t>(BUENG_POSIX_KIND_SYMLINK));
  EXPECT_EQ(out.mode, 0777u);
  EXPECT_EQ(out.uid, 1000u);
  EXPECT_EQ(out.gid, 100u);
  EXPECT_EQ(out.accessSeconds, 1700000000);
  EXPECT_EQ(out.accessNanoseconds, 5u);
  EXPECT_EQ(out.modifySeconds, 1600000000);
  EXPECT_EQ(out.modifyNanoseconds, 999999999u);
  EXPECT_EQ(out.xattrCount, 2u);
  EXPECT_STREQ(out.userName, "alice");
  EXPECT_STREQ(out.groupName, "users");
  EXPECT_EQ(std::string(out.linkTarget), meta.linkTarget);

  // No item, a damaged one, nothing at all, and a null record.
  std::vector<uint8_t> plain;
  const std::span<const uint8_t> onlyOther[] = {other};
  ASSERT_TRUE(BuildEntryVariables(onlyOther, plain));
  std::vector<uint8_t> cut = variables;
  cut.resize(cut.size() - 3);
  EXPECT_EQ(read(plain.data(), static_cast<uint32_t>(plain.size()), &out), BUENG_E_NOT_FOUND);
  EXPECT_EQ(read(cut.data(), static_cast<uint32_t>(cut.size()), &out), BUENG_E_NOT_FOUND);
  EXPECT_EQ(read(nullptr, 0, &out), BUENG_E_NOT_FOUND);
  EXPECT_EQ(read(variables.data(), static_cast<uint32_t>(variables.size()), nullptr), 0x20000069u);
  EXPECT_EQ(read(nullptr, 4, &out), 0x20000069u);
}

}  // namespace
}  // namespace bueng::hosttest
