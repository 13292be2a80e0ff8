/*
 * Tests raw file I/O. RawFileReader opens a file for backup and can stream it into a DigestSink,
 * digest it in place, or export it to another path. RawFileWriter opens a target for restore and
 * fills it from a ContentSource or by importing an exported raw form. Two fakes drive the tests:
 * RecordingProgress logs Comparing and File reports and can start cancelling at a chosen call, and
 * CountingSource hands out a fixed number of filled blocks. The checks are on the digest and byte
 * count produced, the reader's position being kept, and failed exports or writes leaving no
 * partial or temporary file.
 */
#include "base/FileRawIo.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/EngineCodes.h"
#include "base/Progress.h"
#include "platform/Faults.h"
#include "platform/WinError.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

// Reference MD5 from OpenSSL's one-shot digest. It returns 16 raw bytes, so it compares directly
// with Bytes().
std::string Md5Hex(const void* data, size_t n) {
  unsigned char md[16];
  unsigned len = 0;
  EVP_Digest(data, n, md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), 16);
}

// Wraps a 16-byte digest in a string so it can be compared with Md5Hex.
std::string Bytes(const uint8_t* md5) {
  return std::string(reinterpret_cast<const char*>(md5), 16);
}

// Records what a digest reports and answers `stopAt` (nonzero) from the given call on.
class RecordingProgress final : public Progress {
 public:
  uint32_t Comparing(const char16_t*, uint64_t total, uint64_t done) override {
    comparing.push_back({total, done});
    return Answer();
  }
  uint32_t File(const char16_t*, uint64_t total, uint64_t done) override {
    file.push_back({total, done});
    return Answer();
  }
  uint32_t CancelCheck() override { return 0; }
  uint32_t PhaseChange(uint32_t, uint32_t, uint32_t) override { return 0; }
  uint32_t Transferring(uint64_t, uint64_t) override { return 0; }
  uint32_t FailedFile(const char16_t*, const CallContext&, uint32_t) override { return 0; }
  uint32_t FailedLmeFile(const char16_t*, uint32_t, uint32_t) override { return 0; }
  uint32_t Collecting(const char16_t*, uint64_t, uint64_t) override { return 0; }
  uint32_t OverwriteCheck(const char16_t*, uint64_t, uint64_t) override { return 0; }

  std::vector<std::pair<uint64_t, uint64_t>> comparing, file;
  size_t stopAt = SIZE_MAX;

 private:
  // One counter serves both Comparing and File. With stopAt 2, the second report of either kind
  // answers 1; the SIZE_MAX default never stops.
  uint32_t Answer() { return ++calls >= stopAt ? 1 : 0; }
  size_t calls = 0;
};

// Hands out `blocks` blocks of `size` bytes, then answers `failWith` (0: ends the stream).
class CountingSource final : public ContentSource {
 public:
  CountingSource(int blocks, uint32_t size, uint32_t failWith = 0)
      : blocks_(blocks), size_(size), failWith_(failWith) {}
  // While blocks remain, each call fills min(size_, capacity) bytes with 's'. After that it
  // returns failWith_ with length 0, where 0 means end of data.
  uint32_t Get(uint8_t* buffer, uint32_t capacity, uint32_t& length) override {
    length = 0;
    if (blocks_ == 0) return failWith_;
    --blocks_;
    length = std::min(size_, capacity);
    std::fill(buffer, buffer + length, uint8_t('s'));
    return 0;
  }

 private:
  int blocks_;
  uint32_t size_;
  uint32_t failWith_;
};

class FileRawIoTest : public ::testing::Test {
 protected:
  // Only the encrypted-file test needs this; it is skipped where setting a user extended attribute
  // fails.
  bool XattrsWork() {
    drive_.dir().write(".probe", "");
    return setxattr(drive_.host(".probe").c_str(), "user.bueng-probe", "1", 1, 0) == 0;
  }
  bool Exists(const std::string& relative) {
    return std::filesystem::exists(drive_.host(relative));
  }
  // The names in the drive's root, sorted (temporary files show up here).
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(drive_.dir().path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::MappedDrive drive_;
  platform::faults::ScopedReset resetFaults_;
  CallContext ctx_;
  // 200,003 bytes: three full 65,536-byte blocks and a 3,395-byte tail.
  const std::string data_ = std::string(200000, 'd') + "end";
};

TEST_F(FileRawIoTest, ReadAllFeedsTheDigestSinkBlockByBlock) {
  drive_.dir().write("f.bin", data_);
  RawFileReader reader;
  ASSERT_EQ(reader.OpenForBackup(ctx_, drive_("f.bin").c_str()), 0u);
  EXPECT_EQ(reader.attributes().size, data_.size());
  uint8_t md5[16];
  uint64_t bytes = 0;
  RecordingProgress progress;
  DigestSink sink(u"f.bin", md5, &bytes, false, &progress);
  ASSERT_EQ(reader.ReadAll(ctx_, sink), 0u);
  EXPECT_EQ(Bytes(md5), Md5Hex(data_.data(), data_.size()));
  EXPECT_EQ(bytes, data_.size());
  ASSERT_EQ(progress.comparing.size(), 4u);  // three full blocks of 65,536 and the rest
  // Each Comparing report carries done as the bytes before that block, with total 0. The fourth
  // report, before the tail, shows 3 × 65,536.
  EXPECT_EQ(progress.comparing[3], std::make_pair(uint64_t{0}, uint64_t{3 * 65536}));
}

TEST_F(FileRawIoTest, DigestAllOfAPlainFile) {
  drive_.dir().write("f.bin", data_);
  RawFileReader reader;
  uint8_t md5[16];
  uint64_t bytes = 0;
  // Before any file is open, DigestAll returns kNoData.
  EXPECT_EQ(reader.DigestAll(ctx_, u"f.bin", md5, bytes, nullptr), code::kNoData);
  ASSERT_EQ(reader.OpenForBackup(ctx_, drive_("f.bin").c_str()), 0u);
  // An offset set here must survive DigestAll.
  ASSERT_EQ(reader.file().SeekTo(ctx_, 5), 0u);
  RecordingProgress progress;
  ASSERT_EQ(reader.DigestAll(ctx_, u"f.bin", md5, bytes, &progress), 0u);
  EXPECT_EQ(Bytes(md5), Md5Hex(data_.data(), data_.size()));
  EXPECT_EQ(bytes, data_.size());
  uint64_t pos = 0;
  ASSERT_EQ(reader.file().GetPosition64(ctx_, pos), 0u);
  EXPECT_EQ(pos, 5u);  // the position is kept
  ASSERT_FALSE(progress.file.empty());
  // The final File report has done equal to the total.
  EXPECT_EQ(progress.file.back(), std::make_pair(uint64_t{data_.size()}, uint64_t{data_.size()}));

  RecordingProgress cancelling;
  // The second progress call answers 1, so DigestAll stops with kCancelled.
  cancelling.stopAt = 2;
  EXPECT_EQ(reader.DigestAll(ctx_, u"f.bin", md5, bytes, &cancelling), code::kCancelled);
}

TEST_F(FileRawIoTest, ExportNeverLeavesAPartialCopy) {
  drive_.dir().write("f.bin", data_);
  drive_.dir().write("existing.bin", "keep");
  RawFileReader reader;
  ASSERT_EQ(reader.OpenForBackup(ctx_, drive_("f.bin").c_str()), 0u);
  ASSERT_EQ(reader.ExportTo(ctx_, drive_("copy.bin").c_str(), true), 0u);
  EXPECT_EQ(drive_.dir().read("copy.bin"), data_);

  ASSERT_EQ(reader.file().Rewind(ctx_), 0u);
  // With true, an existing target is refused and left untouched; the context's text slots name the
  // path and a code text. Later exports with false do replace an existing file.
  EXPECT_EQ(reader.ExportTo(ctx_, drive_("existing.bin").c_str(), true), win::kInvalidHandle);
  EXPECT_EQ(std::u16string(ctx_.text(1)), drive_("existing.bin"));
  EXPECT_EQ(std::u16string(ctx_.text(2)), u"80");
  EXPECT_EQ(drive_.dir().read("existing.bin"), "keep");

  ASSERT_EQ(reader.file().Rewind(ctx_), 0u);
  // A read failure mid-export must not leave the half-written target behind.
  platform::faults::Arm(platform::faults::Op::Read, 2, EIO);
  EXPECT_EQ(reader.ExportTo(ctx_, drive_("broken.bin").c_str(), false), code::kReadFailed);
  EXPECT_FALSE(Exists("broken.bin"));

  ASSERT_EQ(reader.file().Rewind(ctx_), 0u);
  // A full disk maps to kDiskFull, and neither the target nor a .partial file may remain.
  platform::faults::Arm(platform::faults::Op::Write, 2, ENOSPC);
  EXPECT_EQ(reader.ExportTo(ctx_, drive_("full.bin").c_str(), false), win::kDiskFull);
  EXPECT_FALSE(Exists("full.bin"));
  EXPECT_FALSE(Exists("full.bin.partial"));
}

// Replacing a file: a failed export leaves the old file whole, byte for byte, and nothing beside
// it; a finished one replaces it, keeping its mode; a read-only one is refused.
TEST_F(FileRawIoTest, ExportOverAFileKeepsItUntilTheCopyIsWhole) {
  drive_.dir().write("f.bin", data_);
  drive_.dir().write("old.bin", "the user's old copy");
  // An unusual mode is set so the test can check that the replacement keeps it.
  std::filesystem::permissions(drive_.host("old.bin"), std::filesystem::perms(0640));
  const std::vector<std::string> before = Names();
  RawFileReader reader;
  ASSERT_EQ(reader.OpenForBackup(ctx_, drive_("f.bin").c_str()), 0u);
  struct Case {
    platform::faults::Op op;
    int error;
  } cases[] = {{platform::faults::Op::Write, ENOSPC},
               {platform::faults::Op::Sync, EIO},
               {platform::faults::Op::Rename, EIO}};
  // A failure at the write, the sync or the rename each leaves old.bin byte for byte and no extra
  // names in the directory.
  for (const Case& c : cases) {
    ASSERT_EQ(reader.file().Rewind(ctx_), 0u);
    platform::faults::Arm(c.op, 1, c.error);
    EXPECT_NE(reader.ExportTo(ctx_, drive_("old.bin").c_str(), false), 0u);
    platform::faults::Reset();
    EXPECT_EQ(drive_.dir().read("old.bin"), "the user's old copy");
    EXPECT_EQ(Names(), before);
  }
  ASSERT_EQ(reader.file().Rewind(ctx_), 0u);
  ASSERT_EQ(reader.ExportTo(ctx_, drive_("old.bin").c_str(), false), 0u);
  EXPECT_EQ(drive_.dir().read("old.bin"), data_);
  EXPECT_EQ(std::filesystem::status(drive_.host("old.bin")).permissions(),
            std::filesystem::perms(0640));
  EXPECT_EQ(Names(), before);

  // The user made it read-only: not replaced, although root could write it.
  std::filesystem::permissions(drive_.host("old.bin"), std::filesystem::perms(0444));
  ASSERT_EQ(reader.file().Rewind(ctx_), 0u);
  EXPECT_EQ(reader.ExportTo(ctx_, drive_("old.bin").c_str(), false), win::kInvalidHandle);
  EXPECT_EQ(std::u16string(ctx_.text(2)), u"5");
  EXPECT_EQ(drive_.dir().read("old.bin"), data_);
  EXPECT_EQ(Names(), before);
}

TEST_F(FileRawIoTest, WriterRemovesATargetWhoseWritingFailed) {
  struct Case {
    const char* what;
    int failingWrite;
    uint32_t sourceAnswer;
    uint32_t expected;
  } cases[] = {
      {"disk full", 2, 0, code::kWriteFailed},
      {"source stops", 0, code::kCancelled, code::kCancelled},
  };
  for (const Case& c : cases) {
    RawFileWriter writer;
    ASSERT_EQ(writer.OpenForRestore(ctx_, drive_("out.bin").c_str(), false), 0u);
    EXPECT_EQ(writer.drive(), drive_.letter());
    // Either the second write fails with ENOSPC, or the source answers kCancelled once its three
    // blocks are used up.
    if (c.failingWrite) platform::faults::Arm(platform::faults::Op::Write, c.failingWrite, ENOSPC);
    CountingSource source(3, 1000, c.sourceAnswer);
    EXPECT_EQ(writer.WriteAll(ctx_, source), c.expected) << c.what;
    // Close still returns 0 after a failed WriteAll, and afterwards the target is gone.
    EXPECT_EQ(writer.Close(ctx_), 0u) << c.what;
    EXPECT_FALSE(Exists("out.bin")) << c.what;
    platform::faults::Reset();
  }
  RawFileWriter writer;
  ASSERT_EQ(writer.OpenForRestore(ctx_, drive_("out.bin").c_str(), false), 0u);
  CountingSource source(3, 1000);
  ASSERT_EQ(writer.WriteAll(ctx_, source), 0u);
  ASSERT_EQ(writer.Close(ctx_), 0u);
  EXPECT_EQ(drive_.dir().read("out.bin"), std::string(3000, 's'));

  RawFileWriter missing;
  ASSERT_EQ(missing.OpenForRestore(ctx_, drive_("in.bin").c_str(), false), 0u);
  // Importing from a missing file fails and names that file; the target being restored is not left
  // behind.
  EXPECT_EQ(missing.ImportFrom(ctx_, drive_("nothing.bin").c_str()), win::kInvalidHandle);
  EXPECT_EQ(std::u16string(ctx_.text(1)), drive_("nothing.bin"));
  EXPECT_EQ(missing.Close(ctx_), 0u);
  EXPECT_FALSE(Exists("in.bin"));
}

TEST_F(FileRawIoTest, EncryptedFilesTravelInTheirRawForm) {
  drive_.dir().write("secret.bin", data_);
  if (!XattrsWork()) GTEST_SKIP() << "no user extended attributes on this file system";
  ASSERT_EQ(platform::SetFileAttributes(drive_("secret.bin"), platform::kAttrEncrypted), 0u);

  // Constructed with true, the reader opens an encrypted file in its raw form, as isRaw confirms.
  RawFileReader reader(true);
  ASSERT_EQ(reader.OpenForBackup(ctx_, drive_("secret.bin").c_str()), 0u);
  EXPECT_TRUE(reader.isRaw());
  uint8_t md5[16];
  uint64_t bytes = 0;
  RecordingProgress progress;
  ASSERT_EQ(reader.DigestAll(ctx_, u"secret.bin", md5, bytes, &progress), 0u);
  // The digest covers the raw form, as the export check below shows, but the byte count is the
  // plain file's size.
  EXPECT_EQ(bytes, data_.size());  // the file's size, not the raw form's
  EXPECT_FALSE(progress.comparing.empty());
  ASSERT_EQ(reader.Close(ctx_), 0u);

  ASSERT_EQ(reader.OpenForBackup(ctx_, drive_("secret.bin").c_str()), 0u);
  ASSERT_EQ(reader.ExportTo(ctx_, drive_("secret.raw").c_str(), true), 0u);
  const std::string raw = drive_.dir().read("secret.raw");
  // The raw form is a fixed-size header followed by the file's bytes.
  EXPECT_EQ(raw.size(), platform::kRawHeaderSize + data_.size());
  EXPECT_EQ(Bytes(md5), Md5Hex(raw.data(), raw.size()));

  RawFileWriter writer;
  // With true the writer takes raw-form input; the restored file gets back its plain bytes and the
  // encrypted attribute.
  ASSERT_EQ(writer.OpenForRestore(ctx_, drive_("restored.bin").c_str(), true), 0u);
  ASSERT_EQ(writer.ImportFrom(ctx_, drive_("secret.raw").c_str()), 0u);
  ASSERT_EQ(writer.Close(ctx_), 0u);
  EXPECT_EQ(drive_.dir().read("restored.bin"), data_);
  platform::FileInfo info;
  ASSERT_EQ(platform::GetFileInfo(drive_("restored.bin"), info), 0u);
  EXPECT_TRUE(info.attributes & platform::kAttrEncrypted);

  // A raw form cut short leaves nothing behind.
  drive_.dir().write("cut.raw", raw.substr(0, raw.size() - 10));
  RawFileWriter cut;
  ASSERT_EQ(cut.OpenForRestore(ctx_, drive_("cut.bin").c_str(), true), 0u);
  // A truncated raw form is rejected as kInvalidData, and Close removes the partly restored file.
  EXPECT_EQ(cut.ImportFrom(ctx_, drive_("cut.raw").c_str()), win::kInvalidData);
  EXPECT_EQ(cut.Close(ctx_), 0u);
  EXPECT_FALSE(Exists("cut.bin"));
}

}  // namespace
}  // namespace bueng
