/*
 * Tests the File handle: sharing checks between two handles on one file, create and open
 * dispositions, and refusal of folders and special files. It also covers reading, writing,
 * seeking, resizing and fault injection by call count. Each test opens files through paths on the
 * mapped drive, and the fault reset member disarms anything a test leaves armed.
 */
#include "platform/PlatformFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/Faults.h"
#include "platform/WinError.h"
#include "support/MappedDrive.h"

namespace bueng::platform {
namespace {

// Short names so the sharing table reads as columns.
constexpr uint32_t R = kGenericRead;
constexpr uint32_t W = kGenericWrite;

class PlatformFileTest : public ::testing::Test {
 protected:
  test::MappedDrive drive_;
  faults::ScopedReset resetFaults_;
};

TEST_F(PlatformFileTest, SharingBetweenHandles) {
  drive_.dir().write("f.txt", "data");
  struct Case {
    // The second Open must fail whenever either handle's access is not allowed by the other's
    // share mode, for example writing against a share of read only.
    uint32_t access1, share1, access2, share2, expected;
  } cases[] = {
      {R, kShareRead, R, kShareRead, 0},
      {R, kShareRead, W, kShareRead, win::kSharingViolation},  // nobody shares writing
      {R, kShareRead, R | W, kShareNone, win::kSharingViolation},
      {R, kShareNone, R, kShareRead, win::kSharingViolation},  // the first denies reading
      {R, kShareRead, R, kShareNone, win::kSharingViolation},  // the second denies reading
      {W, kShareRead, R, kShareRead, win::kSharingViolation},  // the second denies writing
      {W, kShareNone, R, kShareRead, win::kSharingViolation},
      {R | W, kShareNone, W, kShareNone, win::kSharingViolation},
  };
  for (const Case& c : cases) {
    File first, second;
    ASSERT_EQ(first.Open(drive_("f.txt"), c.access1, c.share1, kOpenExisting), 0u);
    EXPECT_EQ(second.Open(drive_("f.txt"), c.access2, c.share2, kOpenExisting), c.expected)
        << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
    // A refused Open leaves the handle closed.
    EXPECT_EQ(second.IsOpen(), c.expected == 0);
    (void)first.Close();
    (void)second.Close();
    // With the first handle closed, the same request succeeds, so the refusal came from sharing
    // and not from the file itself.
    EXPECT_EQ(second.Open(drive_("f.txt"), c.access2, c.share2, kOpenExisting), 0u);
  }
}

TEST_F(PlatformFileTest, ReplacingAHeldFileFailsWithoutTruncatingIt) {
  drive_.dir().write("held.txt", "keep me");
  File holder, other;
  ASSERT_EQ(holder.Open(drive_("held.txt"), R, kShareRead, kOpenExisting), 0u);
  // kCreateAlways would truncate, but the sharing check comes first, so the held file keeps its
  // bytes.
  EXPECT_EQ(other.Open(drive_("held.txt"), R | W, kShareNone, kCreateAlways),
            win::kSharingViolation);
  EXPECT_EQ(drive_.dir().read("held.txt"), "keep me");
}

TEST_F(PlatformFileTest, DispositionsAndMissingPaths) {
  File f;
  EXPECT_EQ(f.Open(drive_("new.txt"), W, kShareNone, kCreateNew), 0u);
  (void)f.Close();
  EXPECT_EQ(f.Open(drive_("new.txt"), W, kShareNone, kCreateNew), win::kFileExists);
  EXPECT_EQ(f.Open(drive_("missing.txt"), R, kShareRead, kOpenExisting), win::kFileNotFound);
  // A missing parent folder gives kPathNotFound rather than kFileNotFound, both when opening and
  // when creating.
  EXPECT_EQ(f.Open(drive_("nofolder/x.txt"), R, kShareRead, kOpenExisting), win::kPathNotFound);
  EXPECT_EQ(f.Open(drive_("nofolder/x.txt"), W, kShareNone, kCreateAlways), win::kPathNotFound);
  (void)platform::SetDriveRoot(u"Q", nullptr);
  // With no root mapped for Q, any path on it is kPathNotFound.
  EXPECT_EQ(f.Open(u"Q:\\x.txt", R, kShareRead, kOpenExisting), win::kPathNotFound);
  EXPECT_FALSE(f.IsOpen());
}

TEST_F(PlatformFileTest, FoldersAndSpecialFiles) {
  drive_.dir().mkdir("dir");
  ASSERT_EQ(mkfifo(drive_.host("fifo").c_str(), 0600), 0);
  File f;
  // Neither a FIFO nor a folder opens as a file; a folder opens only with kFlagBackupSemantics,
  // and IsFolder then reports it.
  EXPECT_EQ(f.Open(drive_("fifo"), R, kShareRead, kOpenExisting), win::kAccessDenied);
  EXPECT_EQ(f.Open(drive_("dir"), R, kShareRead, kOpenExisting), win::kAccessDenied);
  EXPECT_EQ(f.Open(drive_("dir"), W, kShareRead, kOpenExisting, kFlagBackupSemantics), 0u);
  EXPECT_TRUE(f.IsFolder());
}

TEST_F(PlatformFileTest, ReadWriteSeekSize) {
  File f;
  ASSERT_EQ(f.Open(drive_("rw.bin"), R | W, kShareNone, kCreateAlways), 0u);
  size_t n = 0;
  ASSERT_EQ(f.Write("hello world", 11, n), 0u);
  EXPECT_EQ(n, 11u);
  uint64_t pos = 0;
  ASSERT_EQ(f.Seek(-5, SeekFrom::kEnd, &pos), 0u);
  // Seeking 5 back from the end of 11 bytes lands at 6, where the next read finds "world".
  EXPECT_EQ(pos, 6u);
  char buf[16] = {};
  ASSERT_EQ(f.Read(buf, sizeof buf, n), 0u);
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_EQ(f.Read(buf, sizeof buf, n), 0u);
  EXPECT_EQ(n, 0u);
  // A position before the start is refused with kNegativeSeek.
  EXPECT_EQ(f.Seek(-1, SeekFrom::kBegin), win::kNegativeSeek);
  ASSERT_EQ(f.SetSize(5), 0u);
  uint64_t size = 0;
  ASSERT_EQ(f.GetSize(size), 0u);
  EXPECT_EQ(size, 5u);
}

TEST_F(PlatformFileTest, InjectedFaultsFailTheNthCall) {
  File f;
  ASSERT_EQ(f.Open(drive_("faults.bin"), R | W, kShareNone, kCreateAlways), 0u);
  size_t n = 0;
  faults::Arm(faults::Op::Write, 2, ENOSPC);
  // With a count of 2, the first write passes and the second fails; the fault is then spent.
  EXPECT_EQ(f.Write("a", 1, n), 0u);
  EXPECT_EQ(f.Write("b", 1, n), win::kDiskFull);
  // A failed write reports zero bytes written.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f.Write("c", 1, n), 0u);  // one-shot

  // The extra true keeps the fault armed until Disarm, so every write fails until then.
  faults::Arm(faults::Op::Write, 1, ENOSPC, true);
  EXPECT_EQ(f.Write("d", 1, n), win::kDiskFull);
  EXPECT_EQ(f.Write("e", 1, n), win::kDiskFull);  // a disk that stays full
  faults::Disarm(faults::Op::Write);

  faults::Arm(faults::Op::Read, 1, EIO);
  char c;
  EXPECT_EQ(f.Read(&c, 1, n), win::kIoDevice);

  File other;
  faults::Arm(faults::Op::Open, 1, EMFILE);
  // EMFILE on open comes back as kTooManyOpenFiles.
  EXPECT_EQ(other.Open(drive_("x.bin"), W, kShareNone, kCreateAlways), win::kTooManyOpenFiles);
}

}  // namespace
}  // namespace bueng::platform
