/*
 * Checks that a file's raw form, read out through RawExport and fed back through RawImport,
 * rebuilds the same bytes and stored attributes. It also checks that malformed forms, failing
 * writes and failing reads end with the expected codes. The fixture's Export and Import helpers
 * drive both classes in small, uneven blocks, so block boundaries fall inside the header as well
 * as inside the data. The mapped drive supplies the paths, and the fault reset member clears any
 * fault a test leaves armed.
 */
#include "platform/EncryptedRaw.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "platform/Faults.h"
#include "platform/PlatformFs.h"
#include "platform/WinError.h"
#include "support/MappedDrive.h"

namespace bueng::platform {
namespace {

class EncryptedRawTest : public ::testing::Test {
 protected:
  // The whole raw form of a file, read in small blocks.
  std::string Export(const std::u16string& path) {
    RawExport exp;
    EXPECT_EQ(exp.Open(path), 0u);
    std::string out;
    // An odd block size, so reads rarely line up with the header or data boundaries.
    char buf[7];
    for (;;) {
      size_t got = 0;
      EXPECT_EQ(exp.Read(buf, sizeof buf, got), 0u);
      // got is reset to zero on each pass, so a Read that fails without setting it also ends the
      // loop instead of spinning.
      if (got == 0) break;
      out.append(buf, got);
    }
    return out;
  }

  // Feeds a raw form to a new file in blocks of `step` bytes; the code of Finish (or of the
  // first failing Write).
  uint32_t Import(const std::u16string& path, const std::string& raw, size_t step = 5) {
    RawImport imp;
    if (uint32_t err = imp.Create(path)) return err;
    for (size_t i = 0; i < raw.size(); i += step) {
      const std::string part = raw.substr(i, step);
      if (uint32_t err = imp.Write(part.data(), part.size())) {
        // On the first failed block the import is abandoned, and the failure test expects nothing
        // to remain at the path afterwards.
        imp.Abandon();
        return err;
      }
    }
    return imp.Finish();
  }

  test::MappedDrive drive_;
  faults::ScopedReset resetFaults_;
};

TEST_F(EncryptedRawTest, ExportedFormRebuildsTheFile) {
  const std::string data(1000, 'q');
  drive_.dir().write("secret.bin", data);
  // The attributes are compared later only when setting them worked and an extended attribute was
  // really stored, since some file systems keep none.
  const bool xattrs = SetFileAttributes(drive_("secret.bin"), kAttrEncrypted | kAttrHidden) == 0 &&
                      getxattr(drive_.host("secret.bin").c_str(), kDosAttribName, nullptr, 0) > 0;
  const std::string raw = Export(drive_("secret.bin"));
  // The raw form is the fixed header followed by the data unchanged: 1000 data bytes give
  // kRawHeaderSize + 1000.
  ASSERT_EQ(raw.size(), kRawHeaderSize + data.size());
  EXPECT_EQ(raw.substr(0, 8), "BUENGRAW");
  EXPECT_EQ(raw.substr(kRawHeaderSize), data);
  // 1000 is 0x03E8, so byte 16 holds 232 and byte 17 holds 3.
  EXPECT_EQ(static_cast<unsigned char>(raw[16]), 1000 % 256);  // data length, little-endian
  EXPECT_EQ(static_cast<unsigned char>(raw[17]), 1000 / 256);

  ASSERT_EQ(Import(drive_("copy.bin"), raw), 0u);
  EXPECT_EQ(drive_.dir().read("copy.bin"), data);
  if (xattrs) {
    FileInfo info;
    ASSERT_EQ(GetFileInfo(drive_("copy.bin"), info), 0u);
    EXPECT_EQ(info.attributes, kAttrEncrypted | kAttrHidden);
  }
}

TEST_F(EncryptedRawTest, MalformedFormsAreRefusedAndLeaveNothing) {
  drive_.dir().write("f.bin", "contents");
  const std::string raw = Export(drive_("f.bin"));
  std::string newer = raw;
  // Per this test, byte 8 carries the version.
  newer[8] = 2;  // version 2
  std::string badSignature = raw;
  badSignature[0] = 'X';
  const struct {
    const char* what;
    std::string form;
  } cases[] = {
      {"truncated data", raw.substr(0, raw.size() - 1)},
      {"truncated header", raw.substr(0, 20)},
      {"empty", ""},
      {"trailing bytes", raw + "x"},
      {"newer version", newer},
      {"bad signature", badSignature},
  };
  for (const auto& c : cases) {
    // Every case ends in kInvalidData, whether Write or Finish rejects it, and out.bin must not
    // exist afterwards.
    EXPECT_EQ(Import(drive_("out.bin"), c.form), win::kInvalidData) << c.what;
    FileInfo info;
    EXPECT_EQ(GetFileInfo(drive_("out.bin"), info), win::kFileNotFound) << c.what;
  }
}

TEST_F(EncryptedRawTest, FailedWriteRemovesThePartialFile) {
  drive_.dir().write("f.bin", std::string(100, 'z'));
  const std::string raw = Export(drive_("f.bin"));
  // Arms the third underlying write to fail, so some blocks are already in the new file when the
  // error arrives.
  faults::Arm(faults::Op::Write, 3, ENOSPC);
  EXPECT_EQ(Import(drive_("out.bin"), raw, 10), win::kDiskFull);
  FileInfo info;
  EXPECT_EQ(GetFileInfo(drive_("out.bin"), info), win::kFileNotFound);
}

TEST_F(EncryptedRawTest, ReadErrorDuringExport) {
  drive_.dir().write("f.bin", "contents");
  RawExport exp;
  ASSERT_EQ(exp.Open(drive_("f.bin")), 0u);
  char buf[64];
  size_t got = 0;
  // Armed only after Open, so the read is the call that fails, and EIO comes back as kIoDevice.
  faults::Arm(faults::Op::Read, 1, EIO);
  EXPECT_EQ(exp.Read(buf, sizeof buf, got), win::kIoDevice);
}

}  // namespace
}  // namespace bueng::platform
