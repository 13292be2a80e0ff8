/*
 * Tests the private-profile functions that read and write INI files by drive path: string and
 * integer reads with defaults and buffer limits, writes that add, change or delete keys and
 * sections, and the rewrite that replaces the file. Drive P is mapped to a fresh temporary folder
 * for each test, and the Get helper reads through a 64-unit buffer. Fault injection from
 * platform::faults makes chosen opens, reads, writes or renames fail, to show that a failed
 * rewrite leaves the existing file whole and no temporary file behind. Other tests cover damaged
 * files, file modes, read-only files and two writers at once.
 */
#include "settings/PrivateProfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/Faults.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

namespace faults = platform::faults;

class PrivateProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(platform::SetDriveRoot(u"P", dir_.path().c_str()), 0u); }
  void TearDown() override { (void)platform::SetDriveRoot(u"P", nullptr); }

  // The count returned must equal the length of the copied string, so every read through this
  // helper also checks the return value.
  std::u16string Get(const char16_t* section, const char16_t* key, const char16_t* def = u"?") {
    char16_t buf[64];
    const uint32_t n = PrivateProfileGetString(section, key, def, buf, 64, kFile);
    EXPECT_EQ(n, std::u16string(buf).size());
    return buf;
  }

  // The file sits in a subfolder, which most tests create first.
  static constexpr const char16_t* kFile = u"P:\\sub\\Test.LBU";
  test::TempDir dir_;
  faults::ScopedReset resetFaults_;
};

TEST_F(PrivateProfileTest, WriteReadDeleteRoundTrip) {
  dir_.mkdir("sub");
  // With no file yet, the default comes back with its trailing blanks cut off.
  EXPECT_EQ(Get(u"LastSet", u"LastBackup", u"none  "), u"none");  // no file: default, trimmed
  ASSERT_EQ(PrivateProfileWriteString(u"LastSet", u"LastBackup", u"00000000000000AB", kFile), 0u);
  ASSERT_EQ(PrivateProfileWriteString(u"LastSet", u"LastFullChunk", u"-1", kFile), 0u);
  ASSERT_EQ(PrivateProfileWriteString(u"Other", u"Name", u"Grüße ✓", kFile), 0u);
  // The first write creates the file; lines end in CRLF, sections are separated by a blank line
  // and non-ASCII text is stored as UTF-8.
  EXPECT_EQ(dir_.read("sub/Test.LBU"),
            "[LastSet]\r\nLastBackup=00000000000000AB\r\nLastFullChunk=-1\r\n\r\n"
            "[Other]\r\nName=Gr\xC3\xBC\xC3\x9F\x65 \xE2\x9C\x93\r\n");
  // Section and key both match without regard to case.
  EXPECT_EQ(Get(u"lastset", u"LASTBACKUP"), u"00000000000000AB");
  EXPECT_EQ(Get(u"other", u"name"), u"Grüße ✓");
  EXPECT_EQ(PrivateProfileGetInt(u"LastSet", u"LastFullChunk", 7, kFile), -1);

  // A null value deletes the key, so the integer read falls back to its default of 7.
  ASSERT_EQ(PrivateProfileWriteString(u"LastSet", u"LastFullChunk", nullptr, kFile), 0u);
  EXPECT_EQ(PrivateProfileGetInt(u"LastSet", u"LastFullChunk", 7, kFile), 7);
  // A null key deletes the whole section, named here in other case, together with its blank
  // separator line.
  ASSERT_EQ(PrivateProfileWriteString(u"LASTSET", nullptr, nullptr, kFile), 0u);
  EXPECT_EQ(Get(u"LastSet", u"LastBackup"), u"?");
  EXPECT_EQ(dir_.read("sub/Test.LBU"), "[Other]\r\nName=Gr\xC3\xBC\xC3\x9F\x65 \xE2\x9C\x93\r\n");
}

TEST_F(PrivateProfileTest, BufferSizesAndLists) {
  // The second section [a] has the name of [A] in another case.
  dir_.write("sub/Test.LBU", "[A]\nk1=abcdef\nk2=x\n[B]\n[a]\nk3=dup\n");
  char16_t buf[8];
  // A 4-unit buffer takes three characters and the terminator, and the count is 3.
  EXPECT_EQ(PrivateProfileGetString(u"A", u"k1", u"", buf, 4, kFile), 3u);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(PrivateProfileGetString(u"A", u"k1", u"", buf, 0, kFile), 0u);
  // Lists: names each terminated, then a second terminator; cut lists answer size - 2.
  char16_t list[16];
  // Worked example: A, B and their terminators fill four units and the count leaves out the final
  // terminator; the duplicate [a] is not listed again.
  EXPECT_EQ(PrivateProfileGetString(nullptr, nullptr, u"", list, 16, kFile), 4u);
  EXPECT_EQ(std::u16string(list, 5), std::u16string(u"A\0B\0\0", 5));
  // Keys come only from the first section of that name, so k3 is absent: k1, k2 and their
  // terminators make 6 units before the final one.
  EXPECT_EQ(PrivateProfileGetString(u"a", nullptr, u"", list, 16, kFile), 6u);
  EXPECT_EQ(std::u16string(list, 7), std::u16string(u"k1\0k2\0\0", 7));
  // With 4 units the list is cut to k1 and two terminators, and the count is 4 - 2 = 2.
  EXPECT_EQ(PrivateProfileGetString(u"a", nullptr, u"", list, 4, kFile), 2u);
  EXPECT_EQ(list[2], 0);
  EXPECT_EQ(list[3], 0);
}

TEST_F(PrivateProfileTest, IntegerForms) {
  dir_.write("sub/Test.LBU",
             "[S]\nplain=42\nneg= -17\nplus=+5\njunk=abc\ntail=12abc\nempty=\nbig=4294967295\n");
  // Digits after an optional sign are read up to the first other character; text with no digits
  // gives 0, while an empty value, a missing key and a value past the int32 range all give -1,
  // which is also the default used here.
  const struct {
    const char16_t* key;
    int32_t expected;
  } cases[] = {{u"plain", 42}, {u"neg", -17},  {u"plus", 5},     {u"junk", 0},
               {u"tail", 12},  {u"empty", -1}, {u"missing", -1}, {u"big", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(PrivateProfileGetInt(u"S", c.key, -1, kFile), c.expected)
        << std::string(c.key, c.key + std::u16string(c.key).size());
  }
}

TEST_F(PrivateProfileTest, StructureChangingTextIsRefused) {
  // None of the three refused writes creates the file.
  EXPECT_EQ(PrivateProfileWriteString(u"Last]\r\n[Evil", u"k", u"v", kFile),
            win::kInvalidParameter);
  EXPECT_EQ(PrivateProfileWriteString(u"S", u"k=x", u"v", kFile), win::kInvalidParameter);
  EXPECT_EQ(PrivateProfileWriteString(u"S", u"k", u"v\r\n[Evil]\r\nx=1", kFile),
            win::kInvalidParameter);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sub/Test.LBU"));
}

TEST_F(PrivateProfileTest, FailedRewriteLeavesOldFileWhole) {
  dir_.mkdir("sub");
  ASSERT_EQ(PrivateProfileWriteString(u"S", u"LastBackup", u"OLD", kFile), 0u);
  const std::string old = dir_.read("sub/Test.LBU");

  const struct {
    faults::Op op;
    int err;
    uint32_t code;
  } cases[] = {{faults::Op::Open, ENOSPC, win::kDiskFull},
               {faults::Op::Write, ENOSPC, win::kDiskFull},
               {faults::Op::Write, EIO, 0},
               {faults::Op::Rename, EIO, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    // The read before the rewrite opens the file too: fail the second open, the temporary file.
    faults::Arm(c.op, c.op == faults::Op::Open ? 2 : 1, c.err);
    const uint32_t rc =
        PrivateProfileWriteString(u"S", u"LastBackup", u"NEW-AND-LONGER-VALUE", kFile);
    faults::Reset();
    EXPECT_NE(rc, 0u);
    // Running out of space must map to the disk-full code; an I/O error on write or rename is only
    // checked to fail.
    if (c.code) {
      EXPECT_EQ(rc, c.code);
    }
    // On every failure tried the old file keeps its bytes.
    EXPECT_EQ(dir_.read("sub/Test.LBU"), old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "sub"),
                            std::filesystem::directory_iterator()),
              1);  // no temporary file left behind
  }
  // With faults reset the same write goes through, so the failed attempts do not block later
  // writes.
  ASSERT_EQ(PrivateProfileWriteString(u"S", u"LastBackup", u"NEW", kFile), 0u);
  EXPECT_EQ(Get(u"S", u"LastBackup"), u"NEW");
}

TEST_F(PrivateProfileTest, UnreadableFileIsNeverOverwritten) {
  dir_.write("sub/Test.LBU", "[S]\nkeep=1\n");
  // The first read fails, and the write must stop with the I/O error instead of rewriting from
  // text it could not read.
  faults::Arm(faults::Op::Read, 1, EIO);
  EXPECT_EQ(PrivateProfileWriteString(u"S", u"k", u"v", kFile), win::kIoDevice);
  faults::Reset();
  EXPECT_EQ(dir_.read("sub/Test.LBU"), "[S]\nkeep=1\n");
}

TEST_F(PrivateProfileTest, RewriteKeepsEveryLineOfADamagedFile) {
  using namespace std::string_literals;
  // A comment in Latin-1 near the top, a zero-filled tail: every line is still there afterwards,
  // and the lines after the damage are read.
  const std::string file =
      "; Sicherung f\xFCr B\xFCro\r\n[S]\r\nLastBackup=A1\r\nTotalFullChunk=3\0\0\0\0\0\0"s;
  // A Latin-1 comment inside the section does not stop the keys after it from being read, and a
  // new key goes after the last line of the section.
  dir_.write("sub/Test.LBU", "[S]\r\nLastBackup=A1\r\n; f\xFCr\r\nLast=B2\r\n");
  EXPECT_EQ(Get(u"S", u"Last"), u"B2");
  ASSERT_EQ(PrivateProfileWriteString(u"S", u"LastFullChunk", u"2", kFile), 0u);
  EXPECT_EQ(dir_.read("sub/Test.LBU"),
            "[S]\r\nLastBackup=A1\r\n; f\xFCr\r\nLast=B2\r\nLastFullChunk=2\r\n");

  dir_.write("sub/Test.LBU", file);
  EXPECT_EQ(Get(u"S", u"LastBackup"), u"A1");
  // The key cut by zeros is not read, yet its bytes, zeros included, are written back unchanged
  // when another key is changed.
  EXPECT_EQ(Get(u"S", u"TotalFullChunk"), u"?");
  ASSERT_EQ(PrivateProfileWriteString(u"S", u"LastBackup", u"A2", kFile), 0u);
  EXPECT_EQ(dir_.read("sub/Test.LBU"),
            "; Sicherung f\xFCr B\xFCro\r\n[S]\r\nLastBackup=A2\r\nTotalFullChunk=3\0\0\0\0\0\0"s);
}

TEST_F(PrivateProfileTest, KeepsModeOfExistingFileAndOwnerOnlyGives0600) {
  dir_.write("sub/Test.LBU", "[S]\n");
  ::chmod((dir_ / "sub/Test.LBU").c_str(), 0640);
  ASSERT_EQ(PrivateProfileWriteString(u"S", u"k", u"v", kFile), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "sub/Test.LBU").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // With the last argument true the rewritten file gets 0600, whatever its mode was before.
  ASSERT_EQ(WriteProfileHost(dir_ / "sub/Test.LBU", u"S", u"k", u"w", true), 0u);
  ASSERT_EQ(::stat((dir_ / "sub/Test.LBU").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The user made the profile read-only: a write is refused with access denied (root could write
// it; the mode bits decide) and the file stays as it was. A write that changes nothing succeeds.
TEST_F(PrivateProfileTest, ReadOnlyProfileIsNotReplaced) {
  dir_.write("sub/Test.LBU", "[S]\r\nk=v\r\n");
  ::chmod((dir_ / "sub/Test.LBU").c_str(), 0444);
  EXPECT_EQ(PrivateProfileWriteString(u"S", u"k", u"new", kFile), win::kAccessDenied);
  // Deleting a section that exists is a change, so it is refused too.
  EXPECT_EQ(PrivateProfileWriteString(u"S", nullptr, nullptr, kFile), win::kAccessDenied);
  EXPECT_EQ(WriteProfileHost(dir_ / "sub/Test.LBU", u"S", u"k", u"new", true), win::kAccessDenied);
  // Deleting an absent key changes nothing, so it succeeds even on a read-only file.
  EXPECT_EQ(PrivateProfileWriteString(u"S", u"absent", nullptr, kFile), 0u);
  EXPECT_EQ(dir_.read("sub/Test.LBU"), "[S]\r\nk=v\r\n");
  // Only the profile is left in the folder, with no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "sub"),
                          std::filesystem::directory_iterator()),
            1);
}

// Two writers of one profile at once, each with keys of its own: no write is lost.
TEST_F(PrivateProfileTest, ConcurrentWritersLoseNothing) {
  dir_.mkdir("sub");
  constexpr int kKeys = 15;
  // Each write rewrites the whole file, so a rewrite built from a stale read would drop the other
  // thread's keys; at the end every key of both sections must be present.
  auto writeAll = [](const char16_t* section) {
    for (int i = 0; i < kKeys; ++i) {
      // Keys run from ka to ko, one for each i.
      const std::u16string key = u"k" + std::u16string(1, static_cast<char16_t>(u'a' + i));
      ASSERT_EQ(PrivateProfileWriteString(section, key.c_str(), u"1", kFile), 0u);
    }
  };
  std::thread a(writeAll, u"A"), b(writeAll, u"B");
  a.join();
  b.join();
  for (const char16_t* section : {u"A", u"B"}) {
    for (int i = 0; i < kKeys; ++i) {
      const std::u16string key = u"k" + std::u16string(1, static_cast<char16_t>(u'a' + i));
      EXPECT_EQ(PrivateProfileGetInt(section, key.c_str(), 0, kFile), 1);
    }
  }
}

}  // namespace
}  // namespace bueng
