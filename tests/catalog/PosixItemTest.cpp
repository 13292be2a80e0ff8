// The Linux-metadata item of a catalog entry: what is written is read back whole, it is found
// among an entry's variables by its signature, and damaged bytes never decode.
#include <gtest/gtest.h>

#include "catalog/DbIo.h"
#include "catalog/PosixItem.h"

namespace bueng {
namespace {

using platform::PosixKind;
using platform::PosixMetadata;

// Every field gets a value other than its default, including negative seconds with the largest
// nanosecond count, a link target, and one attribute with an empty value. A round trip that
// dropped, clamped or reset any field would then compare unequal.
PosixMetadata Sample() {
  PosixMetadata m;
  m.kind = PosixKind::kSymlink;
  m.mode = 04755;
  m.uid = 1000;
  m.gid = 100;
  m.userName = "alice";
  m.groupName = "users";
  m.accessTime = {1700000000, 123456789};
  m.modifyTime = {-5, 999999999};  // before 1970
  m.device = 0x0801;
  m.linkGroup = 42;
  m.linkTarget = "../lib/libx.so.1";
  m.xattrs = {{"user.comment", {'h', 'i'}}, {"user.empty", {}}};
  return m;
}

TEST(PosixItem, RoundTripsAndIsFoundBySignatureAmongOtherItems) {
  // Both the filled sample and a default-constructed metadata must round-trip. m is a copy per
  // pass, so *found is compared with exactly the value that was encoded.
  for (PosixMetadata m : {Sample(), PosixMetadata{}}) {
    std::vector<uint8_t> item;
    ASSERT_TRUE(EncodePosixItem(m, item));
    const std::vector<uint8_t> other = {'B', 'X', 'P', 0, 9, 9};  // a host's item, not ours
    // The foreign item comes first, so FindPosixItem has to skip an item whose signature differs
    // rather than take the first one it sees.
    const std::span<const uint8_t> items[] = {other, item};
    std::vector<uint8_t> stored;
    ASSERT_TRUE(BuildEntryVariables(items, stored));
    std::vector<std::span<const uint8_t>> split;
    ASSERT_TRUE(SplitEntryVariables(stored, split));
    const auto found = FindPosixItem(split);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, m);
  }
  // An entry with no variables yields no item, not a default one.
  EXPECT_FALSE(FindPosixItem({}).has_value());
}

TEST(PosixItem, DamagedBytesNeverDecode) {
  std::vector<uint8_t> item;
  ASSERT_TRUE(EncodePosixItem(Sample(), item));
  // Each proper prefix, from zero bytes up to one byte short of the whole, must be refused; n
  // stops before item.size() because that length is the intact item.
  for (size_t n = 0; n < item.size(); ++n)  // every truncation
    EXPECT_FALSE(DecodePosixItem(std::span(item).first(n)).has_value()) << n;
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"signature", 0, 0x00}, {"version 0", 4, 0x00},        {"kind 0", 6, 0x00},
      {"kind 8", 6, 0x08},    {"mode above 07777", 9, 0x10}, {"nanoseconds", 31, 0xFF},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = item;
    // For this case both bytes 4 and 5 become zero, so the version reads as zero whichever of the
    // two bytes holds it.
    if (c.what == std::string("version 0")) bad[5] = 0;
    // Each case damages a fresh copy of the good item, so a refusal can only come from that one
    // change.
    bad[c.offset] = c.value;
    EXPECT_FALSE(DecodePosixItem(bad).has_value()) << c.what;
  }
}

TEST(PosixItem, AttributesThatDoNotFitAreCountedNotWritten) {
  PosixMetadata m = Sample();
  // This value alone is kPosixItemMaxBytes long and cannot fit beside the other fields, so the
  // encoder must leave it out and count it.
  m.xattrs.push_back({"user.big", std::vector<uint8_t>(kPosixItemMaxBytes, 7)});
  std::vector<uint8_t> item;
  size_t dropped = 0;
  ASSERT_TRUE(EncodePosixItem(m, item, &dropped));
  EXPECT_EQ(dropped, 1u);
  EXPECT_LE(item.size(), kPosixItemMaxBytes);
  // Only the big attribute is lost; the sample's two attributes still decode.
  EXPECT_EQ(DecodePosixItem(item)->xattrs.size(), 2u);
  // A long link target is not dropped the way an attribute is: with a 5000-byte target the test
  // expects encoding to fail as a whole.
  m.linkTarget.assign(5000, 'a');
  EXPECT_FALSE(EncodePosixItem(m, item));
}

}  // namespace
}  // namespace bueng
