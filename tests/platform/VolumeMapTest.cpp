/*
 * Tests the mapping between engine paths (drive letters and UNC shares in backslash form) and host
 * folders. The fixture maps drive T to a temporary folder through MappedDrive and the share
 * \\srv\share to a second folder. Each test then checks one side: EngineToHost normalisation and
 * refusal codes, FullPathName's textual resolution, HostToEngine's reverse lookup, or changing
 * mappings singly or from a list.
 */
#include "platform/VolumeMap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/WinError.h"
#include "support/MappedDrive.h"

namespace bueng::platform {
namespace {

// The code SetDriveRoot returns for a root name or host folder it refuses; only the mapping test
// compares against it.
constexpr uint32_t kInvalidArgument = 0x20000069;

class VolumeMapTest : public ::testing::Test {
 protected:
  // The share must be mapped before each test body, because cases expect \\srv\share to resolve
  // under share_.
  void SetUp() override { ASSERT_EQ(SetDriveRoot(u"\\\\srv\\share", share_.path().c_str()), 0u); }
  // A null folder removes the share's mapping so the next test starts from the fixture's own
  // state; the result is ignored.
  void TearDown() override { (void)SetDriveRoot(u"\\\\srv\\share", nullptr); }

  test::MappedDrive drive_{u'T'};
  test::TempDir share_;
};

TEST_F(VolumeMapTest, TranslatesEnginePathsToHostPaths) {
  const std::string t = drive_.dir().path();
  const std::string s = share_.path();
  struct Case {
    std::u16string engine;
    std::string host;
  } cases[] = {
      {u"T:\\a\\b", t + "/a/b"},
      {u"t:\\a", t + "/a"},
      {u"T:\\", t},
      {u"\\\\?\\T:\\a\\..\\b", t + "/b"},
      {u"T:\\..\\..\\x", t + "/x"},  // never above the drive's root
      {u"T:/a//b/./c/", t + "/a/b/c"},
      {u"T:\\a\\ü €", t + "/a/\xC3\xBC \xE2\x82\xAC"},
      {u"\\\\srv\\share\\x", s + "/x"},
      {u"\\\\?\\UNC\\SRV\\Share\\x", s + "/x"},
      {u"\\\\srv\\share\\..\\..\\y", s + "/y"},
  };
  // Each case shows the rules: ".." stops at the volume's root, server and share names match in
  // any case, and "\\?\" and "\\?\UNC\" prefixes are dropped before mapping.
  for (const Case& c : cases) {
    std::string host;
    EXPECT_EQ(EngineToHost(c.engine, host), 0u) << Utf16ToUtf8(c.engine);
    EXPECT_EQ(host, c.host) << Utf16ToUtf8(c.engine);
  }
}

// Q is unmapped first so its case reaches the missing-drive code. A lone high surrogate has no
// UTF-8 form. The NUL case needs the explicit length 6, because a literal alone would end at the
// NUL.
TEST_F(VolumeMapTest, UntranslatablePathsGiveTheirCodes) {
  (void)SetDriveRoot(u"Q", nullptr);
  struct Case {
    std::u16string engine;
    uint32_t code;
  } cases[] = {
      {u"Q:\\x", win::kPathNotFound},  // unmapped drive: a missing drive
      {u"\\\\srv\\other\\x", win::kPathNotFound},
      {u"\\\\srv", win::kBadPathname},
      {u"", win::kInvalidName},
      {u"\\\\.\\pipe\\x", win::kInvalidName},
      {u"1:\\x", win::kInvalidName},
      {std::u16string(u"T:\\a") + char16_t(0xD800) + u"b", win::kNoUnicodeTranslation},
      {std::u16string(u"T:\\a\0b", 6), win::kInvalidName},
  };
  for (const Case& c : cases) {
    std::string host;
    EXPECT_EQ(EngineToHost(c.engine, host), c.code) << Utf16ToUtf8(c.engine);
  }
}

// "?" and "." are the long-path and device prefixes, never server names: a path naming one as its
// server would name another volume each time it is resolved again ("\\?\UNC\?\T:\x" resolves to
// "\\?\T:\x", which is drive T).
TEST_F(VolumeMapTest, QuestionMarkAndDotAreNoServerNames) {
  const std::u16string cases[] = {
      u"\\\\?\\UNC\\?\\T:\\x",
      u"\\\\?\\unc\\.\\T:\\x",
      u"\\\\?\\UNC\\.\\pipe\\x",
      u"\\\\?\\UNC\\?\\srv\\share",
      u"\\\\?\\UNC\\?",
      u"//?/UNC/?/T:/x",
      u"\\\\?",
      u"\\\\.",
      u"\\\\?\\UNC\\.\\",
  };
  // All three entry points must refuse each path, so no caller can resolve such a path through
  // another route.
  for (const std::u16string& path : cases) {
    SCOPED_TRACE(Utf16ToUtf8(path));
    std::u16string full;
    std::string host;
    EXPECT_EQ(FullPathName(path, full), win::kInvalidName);
    EXPECT_EQ(EngineToHost(path, host), win::kInvalidName);
    EXPECT_EQ(GetVolumeHostRoot(path, host), win::kInvalidName);
  }
  // Names that only begin with them are servers like any other.
  std::u16string full;
  // "\\?\UNC\?x\s\a" loses only its "\\?\UNC" prefix and keeps "?x" as the server.
  EXPECT_EQ(FullPathName(u"\\\\?\\UNC\\?x\\s\\a", full), 0u);
  EXPECT_EQ(full, u"\\\\?x\\s\\a");
  EXPECT_EQ(FullPathName(u"\\\\..x\\s", full), 0u);
}

// The result is text only: a trailing separator is kept, and an unmapped drive such as Z still
// resolves.
TEST_F(VolumeMapTest, FullPathNameResolvesTextually) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"T:\\a\\..\\..\\b\\", u"T:\\b\\"},
      {u"T:\\a\\.\\b", u"T:\\a\\b"},
      {u"T:/a/b", u"T:\\a\\b"},
      {u"\\\\?\\T:\\a", u"T:\\a"},
      {u"\\\\?\\UNC\\s\\sh\\x", u"\\\\s\\sh\\x"},
      {u"\\\\s\\sh", u"\\\\s\\sh"},
      {u"\\\\s\\sh\\", u"\\\\s\\sh\\"},
      {u"Z:\\not\\mapped", u"Z:\\not\\mapped"},  // resolution needs no mapping
  };
  for (const Case& c : cases) {
    std::u16string full;
    EXPECT_EQ(FullPathName(c.in, full), 0u) << Utf16ToUtf8(c.in);
    EXPECT_EQ(full, c.out) << Utf16ToUtf8(c.in);
  }
}

TEST_F(VolumeMapTest, RelativePathsResolveAgainstTheCurrentFolder) {
  drive_.dir().mkdir("cur/sub");
  // The old folder is saved and restored before any EXPECT runs, so a failing check never leaves
  // the process in "cur". "\x" takes the current drive's root, three ".." stop at T:\, and "T:f"
  // uses the current folder on T.
  char saved[4096];
  ASSERT_TRUE(getcwd(saved, sizeof saved));
  ASSERT_EQ(chdir(drive_.host("cur").c_str()), 0);
  std::u16string a, b, c, d;
  const uint32_t ra = FullPathName(u"sub\\f.txt", a);
  const uint32_t rb = FullPathName(u"\\x", b);
  const uint32_t rc = FullPathName(u"..\\..\\..\\y", c);
  const uint32_t rd = FullPathName(u"T:f", d);
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(ra, 0u);
  EXPECT_EQ(a, u"T:\\cur\\sub\\f.txt");
  EXPECT_EQ(rb, 0u);
  EXPECT_EQ(b, u"T:\\x");
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(c, u"T:\\y");
  EXPECT_EQ(rd, 0u);
  EXPECT_EQ(d, u"T:\\cur\\f");
}

// U maps to t/sub, so t/sub/x takes the longer root and becomes U:\x. t/subx stays on T, because
// roots match whole components only. A backslash inside a host name and the byte 0xFF, which is
// not valid UTF-8, are refused.
TEST_F(VolumeMapTest, HostPathsMapBackThroughTheLongestRoot) {
  test::TempDir outside;
  const std::string t = drive_.dir().path();
  drive_.dir().mkdir("sub");
  ASSERT_EQ(SetDriveRoot(u"U:", (t + "/sub").c_str()), 0u);
  struct Case {
    std::string host;
    uint32_t code;
    std::u16string engine;
  } cases[] = {
      {t + "/a/b", 0, u"T:\\a\\b"},           {t, 0, u"T:\\"},
      {t + "/x/../a/./b/", 0, u"T:\\a\\b"},   {t + "/sub/x", 0, u"U:\\x"},
      {t + "/subx", 0, u"T:\\subx"},          {share_.path() + "/d", 0, u"\\\\srv\\share\\d"},
      {t + "/a\\b", win::kInvalidName, u""},  {t + "/\xFF", win::kNoUnicodeTranslation, u""},
      {"relative/x", win::kInvalidName, u""},
  };
  for (const Case& c : cases) {
    std::u16string engine;
    EXPECT_EQ(HostToEngine(c.host, engine), c.code) << c.host;
    if (c.code == 0) {
      EXPECT_EQ(engine, c.engine) << c.host;
    }
  }
  (void)SetDriveRoot(u"U", nullptr);
}

// Refused forms include two letters, a non-letter, text after "T:", a server without a share, a
// path below a share, and a long-path prefix. A lowercase "v:\" is accepted.
TEST_F(VolumeMapTest, MappingsAreSetCheckedAndRemoved) {
  for (const char16_t* root :
       {u"", u"TT", u"T:x", u"1", u"\\\\srv", u"\\\\srv\\", u"\\\\srv\\a\\b", u"\\\\?\\x"})
    EXPECT_EQ(SetDriveRoot(root, "/tmp"), kInvalidArgument) << Utf16ToUtf8(root);
  EXPECT_EQ(SetDriveRoot(nullptr, "/tmp"), kInvalidArgument);
  EXPECT_EQ(SetDriveRoot(u"V", "relative/folder"), kInvalidArgument);

  ASSERT_EQ(SetDriveRoot(u"v:\\", drive_.dir().path().c_str()), 0u);
  std::string root;
  EXPECT_TRUE(GetDriveRoot(u'V', root));
  EXPECT_EQ(root, drive_.dir().path());
  // Bit ('V' - 'A') = 21 of the mask stands for drive V.
  EXPECT_TRUE(GetMappedDriveMask() & (1u << ('V' - 'A')));
  // An empty folder removes the mapping, as a null folder does in TearDown.
  ASSERT_EQ(SetDriveRoot(u"V", ""), 0u);
  std::string host;
  EXPECT_EQ(EngineToHost(u"V:\\x", host), win::kPathNotFound);
  EXPECT_FALSE(GetMappedDriveMask() & (1u << ('V' - 'A')));
}

TEST_F(VolumeMapTest, DriveListInTheEnvironmentFormat) {
  // Entries are NAME=folder separated by ';'. "bad" has no '=' and "X=rel" names a relative
  // folder, so only W and the share count, giving 2. The trailing '/' on W's folder does not reach
  // the result.
  const std::string driveList = "W=" + drive_.dir().path() + "/w/;bad;X=rel;\\\\s2\\sh2=/srv/x";
  EXPECT_EQ(SetDriveRoots(driveList.c_str()), 2u);
  std::string host;
  EXPECT_EQ(EngineToHost(u"W:\\f", host), 0u);
  EXPECT_EQ(host, drive_.dir().path() + "/w/f");
  EXPECT_EQ(EngineToHost(u"X:\\f", host), win::kPathNotFound);
  EXPECT_EQ(EngineToHost(u"\\\\S2\\SH2\\f", host), 0u);
  EXPECT_EQ(host, "/srv/x/f");
  // Empty values remove both mappings, and each removal still counts.
  EXPECT_EQ(SetDriveRoots("W=;\\\\s2\\sh2="), 2u);
  EXPECT_EQ(EngineToHost(u"W:\\f", host), win::kPathNotFound);
  EXPECT_EQ(EngineToHost(u"\\\\s2\\sh2\\f", host), win::kPathNotFound);
}

}  // namespace
}  // namespace bueng::platform
