/*
 * Exercises the in-memory registry emulation. It checks that key paths and value names match
 * without regard to case, including non-ASCII letters, and that typed reads fail on a type
 * mismatch. It also covers the buffer-size rules of string reads, writes that replace a value of
 * another type, deletion, dword reads that store a default, a length limit on key plus name, and
 * enumeration limited to one key and its subkeys. The fixture clears every value before and after
 * each test, so no test sees another's values.
 */
#include "settings/RegistryEmu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "settings/RegistryKeys.h"

namespace bueng {
namespace {

constexpr char16_t kKey[] = u"Software\\Corvalen\\Varnex\\CurrentVersion";

class RegistryEmuTest : public ::testing::Test {
 protected:
  void SetUp() override { RegClearAll(); }
  void TearDown() override { RegClearAll(); }
};

TEST_F(RegistryEmuTest, KeyPathAndValueNameIgnoreCase) {
  ASSERT_TRUE(RegWriteString(kKey, u"BaseDirectory", u"D:\\data\\"));
  std::u16string text;
  EXPECT_TRUE(RegGetString(u"SOFTWARE\\corvalen\\VARNEX\\currentversion", u"basedirectory", text));
  EXPECT_EQ(text, u"D:\\data\\");
  // Non-ASCII letters fold too.
  ASSERT_TRUE(RegWriteDword(u"Schlüssel\\Ärger", u"Ωmega", 7));
  uint32_t v = 0;
  EXPECT_TRUE(RegReadDword(u"SCHLÜSSEL\\äRGER", u"ωMEGA", &v));
  EXPECT_EQ(v, 7u);
}

TEST_F(RegistryEmuTest, CredentialNamesMatchAsTheRegistryMatchesThem) {
  // U+0130 folds to 'i', so this spelling writes the machine id itself: whatever enumerates the
  // key must recognise it as a credential.
  ASSERT_TRUE(RegWriteString(regkey::kPersistent, u"MACH\u0130NEID", u"secret"));
  std::u16string text;
  ASSERT_TRUE(RegGetString(regkey::kPersistent, regkey::kMachineId, text));
  EXPECT_EQ(text, u"secret");
  int values = 0;
  RegEnumerate(regkey::kPersistent, [&](const RegValueView& v) {
    ++values;
    EXPECT_TRUE(regkey::IsCredentialValue(v.valueName));
  });
  EXPECT_EQ(values, 1);
  // Names that merely resemble a credential name, or are other values of the same key, must not be
  // treated as credentials.
  for (const char16_t* other : {u"MachineIds", u"VendorId", u"Token"})
    EXPECT_FALSE(regkey::IsCredentialValue(other));
}

TEST_F(RegistryEmuTest, StringReadHonoursBufferSize) {
  ASSERT_TRUE(RegWriteString(kKey, u"V", u"abcd"));  // 10 bytes with terminator
  char16_t buf[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  // Four bytes hold two UTF-16 units, fewer than the 10 needed. The read fails, leaves the size as
  // given and zeroes exactly those 4 bytes, so buf[0] and buf[1] become 0 while buf[2] keeps its
  // 'x'.
  uint32_t size = 4;
  EXPECT_FALSE(RegReadString(kKey, u"V", buf, &size));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buf[0], 0);  // the given size was cleared first
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(buf[2], u'x');

  // With a null buffer the call succeeds and reports the bytes needed: (4 letters + terminator) ×
  // 2 = 10.
  EXPECT_TRUE(RegReadString(kKey, u"V", nullptr, &size));  // size query
  EXPECT_EQ(size, 10u);

  // sizeof buf is 16 bytes, at least the 10 required, so this read succeeds.
  size = sizeof buf;
  EXPECT_TRUE(RegReadString(kKey, u"V", buf, &size));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::u16string(buf), u"abcd");
}

TEST_F(RegistryEmuTest, TypeMismatchFailsAndYieldsZero) {
  ASSERT_TRUE(RegWriteString(kKey, u"N", u"12"));
  uint32_t v = 99;
  // Reading a string value as a dword fails and also overwrites the output with 0; v starts at 99
  // to prove it.
  EXPECT_FALSE(RegReadDword(kKey, u"N", &v));
  EXPECT_EQ(v, 0u);
  uint8_t bin[16];
  uint32_t size = sizeof bin;
  EXPECT_FALSE(RegReadBinary(kKey, u"N", bin, &size));
  ASSERT_TRUE(RegWriteDword(kKey, u"D", 5));
  char16_t buf[8];
  size = sizeof buf;
  EXPECT_FALSE(RegReadString(kKey, u"D", buf, &size));
}

TEST_F(RegistryEmuTest, BinaryRoundTripAndReplaceAcrossTypes) {
  const uint8_t token[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_TRUE(RegWriteBinary(kKey, u"B", token, sizeof token));
  uint8_t out[16] = {};
  uint32_t size = sizeof out;
  ASSERT_TRUE(RegReadBinary(kKey, u"B", out, &size));
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(0, memcmp(out, token, 16));
  // A write replaces the value whatever its old type.
  ASSERT_TRUE(RegWriteDword(kKey, u"b", 3));
  uint32_t v = 0;
  EXPECT_TRUE(RegReadDword(kKey, u"B", &v));
  EXPECT_EQ(v, 3u);
  size = sizeof out;
  EXPECT_FALSE(RegReadBinary(kKey, u"B", out, &size));
}

TEST_F(RegistryEmuTest, DeleteAndReadDwordDefault) {
  // Deleting an absent value reports false. Deleting with a differently cased name succeeds.
  EXPECT_FALSE(RegDeleteValue(kKey, u"Missing"));
  ASSERT_TRUE(RegWriteDword(kKey, u"X", 1));
  EXPECT_TRUE(RegDeleteValue(kKey, u"x"));
  uint32_t v = 0;
  EXPECT_FALSE(RegReadDword(kKey, u"X", &v));

  // A missing value yields the default, returns true and stores it. An existing dword is returned
  // as it is, and a value of another type is overwritten by the default.
  EXPECT_TRUE(RegReadDwordDefault(kKey, u"Fresh", &v, 42));
  EXPECT_EQ(v, 42u);
  EXPECT_TRUE(RegReadDword(kKey, u"Fresh", &v));  // the default was stored
  EXPECT_EQ(v, 42u);
  RegWriteDword(kKey, u"Fresh", 7);
  EXPECT_TRUE(RegReadDwordDefault(kKey, u"Fresh", &v, 42));
  EXPECT_EQ(v, 7u);
  // A value of another type is replaced by the default.
  RegWriteString(kKey, u"Str", u"1");
  EXPECT_TRUE(RegReadDwordDefault(kKey, u"Str", &v, 9));
  EXPECT_EQ(v, 9u);
  EXPECT_TRUE(RegReadDword(kKey, u"Str", &v));
}

TEST_F(RegistryEmuTest, OverlongKeyIsRefusedNotTruncated) {
  std::u16string path(515, u'k');
  // 515 + separator + name. A 518-unit path is accepted and a 520-unit one refused.
  EXPECT_TRUE(RegWriteDword(path.c_str(), u"ab", 1));     // 515 + 1 + 2 = 518 units
  EXPECT_FALSE(RegWriteDword(path.c_str(), u"abcd", 1));  // 520 units
  uint32_t v = 0;
  EXPECT_FALSE(RegReadDword(path.c_str(), u"abcd", &v));
  // Cutting the refused 520-unit path down to 519 units would give name "abc". Because this read
  // fails, the refused write stored nothing at all.
  EXPECT_FALSE(RegReadDword(path.c_str(), u"abc", &v));  // no truncated twin was stored
}

TEST_F(RegistryEmuTest, EnumerateVisitsKeyAndSubkeysOnly) {
  RegWriteDword(u"Root\\Persistent", u"A", 1);
  RegWriteString(u"Root\\Persistent\\EngineGroup", u"B", u"x");
  RegWriteDword(u"Root\\Persistent2", u"C", 1);
  RegWriteDword(u"Root", u"D", 1);
  std::u16string seen;
  // A path is matched case-insensitively on whole components, so the sibling "Persistent2" is
  // skipped even though it shares the prefix, and the parent "Root" is skipped too. A comes before
  // B in the visit order.
  RegEnumerate(u"root\\PERSISTENT", [&](const RegValueView& v) {
    seen += v.valueName;
    if (v.type == kRegDword) {
      // For the value 1, the first stored byte of the dword is 1, which means the low byte comes
      // first.
      EXPECT_EQ(v.data[0], 1);
    }
  });
  EXPECT_EQ(seen, u"AB");
}

}  // namespace
}  // namespace bueng
