/*
 * Exercises DiskFile and the free file-system helpers on drive letters mapped to temporary host
 * folders, checking both the results and what lands in the CallContext. Each fixture test gets
 * drive T, freshly reset fault injection and its own context. Armed faults make the n-th matching
 * host call fail with a chosen errno, which reaches the failure paths. Failures return either an
 * engine code or a mapped system code, with the path, and for I/O faults the system code, stored
 * as numbered texts. A last suite checks SplitPath on its own.
 */
#include "base/FileIo32.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FullSplitPath.h"
#include "platform/Faults.h"
#include "platform/PlatformFs.h"
#include "platform/WinError.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

std::u16string Text(const CallContext& ctx, int n) {
  return ctx.text(n);
}

class FileIo32Test : public ::testing::Test {
 protected:
  // Maps drive T to a temporary folder: drive_(name) gives a file's path on the drive and
  // host(name) its host path.
  test::MappedDrive drive_{u'T'};
  // Resets fault injection for the test's scope, so an armed fault does not carry over between
  // tests.
  platform::faults::ScopedReset resetFaults_;
  CallContext ctx_;
};

// Alternate roots cannot be removed once entered, so this suite keeps to its own drive letters.
TEST(FileIo32AlternateTest, HeldFileIsReadUnderTheAlternateRoot) {
  // K is the live drive. S holds the snapshot folder that K's alternate root points to.
  test::MappedDrive live(u'K'), snapshot(u'S');
  live.dir().write("data/f.txt", "live");
  snapshot.dir().write("snap/data/f.txt", "snapshot");
  snapshot.dir().write("snap/data/missing.txt", "only in the snapshot");
  // The letter is given in lower case and the folder without a trailing separator.
  // GetAlternateRoot answers for upper case and returns the folder with a separator, so letters
  // match without regard to case and folders are stored normalised.
  ASSERT_EQ(SetAlternateRoot(u'k', u"S:\\snap"), 0u);
  std::u16string folder;
  ASSERT_TRUE(GetAlternateRoot(u'K', folder));
  EXPECT_EQ(folder, u"S:\\snap\\");

  CallContext ctx;
  DiskFile holder, reader;
  // The writer holding the live file makes a plain open fail. That is when reading falls back to
  // the same relative path under the alternate root.
  ASSERT_EQ(holder.Open(ctx, live("data/f.txt").c_str(), kFileOpenWrite), 0u);
  ASSERT_EQ(reader.Open(ctx, live("data/f.txt").c_str(), kFileOpenRead), 0u);
  char buf[16];
  uint32_t got = 0;
  ASSERT_EQ(reader.Read(ctx, buf, sizeof buf, got), 0u);
  // The data comes from the snapshot copy, yet name() still reports the live path.
  EXPECT_EQ(std::string(buf, got), "snapshot");
  EXPECT_EQ(reader.name(), live("data/f.txt"));
  ASSERT_EQ(reader.Close(ctx), 0u);
  EXPECT_EQ(reader.Reopen(ctx, kFileOpenRead), 0u);  // Reopen falls back the same way

  // A missing file is not looked for under the alternate root.
  DiskFile other;
  // missing.txt exists only under the snapshot. A not-found on the live path is still returned as
  // is, with that path as text 1.
  EXPECT_EQ(other.Open(ctx, live("data/missing.txt").c_str(), kFileOpenRead), code::kNotFound);
  EXPECT_EQ(Text(ctx, 1), live("data/missing.txt"));
}

TEST_F(FileIo32Test, HeldFileWithoutAlternateRootIsASharingViolation) {
  drive_.dir().write("f.txt", "x");
  DiskFile holder, reader;
  ASSERT_EQ(holder.Open(ctx_, drive_("f.txt").c_str(), kFileOpenReadWrite), 0u);
  // T has no alternate root, so the second open fails with the system sharing-violation code, the
  // path as text 1 and FileIo32 as the module.
  EXPECT_EQ(reader.Open(ctx_, drive_("f.txt").c_str(), kFileOpenRead), win::kSharingViolation);
  EXPECT_EQ(Text(ctx_, 1), drive_("f.txt"));
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_STREQ(ctx_.module(), "FileIo32");
}

TEST_F(FileIo32Test, CreateAndOpenStates) {
  drive_.dir().write("exists.txt", "old");
  DiskFile f;
  // With false, false, Create refuses an existing file with kFileExists and records the path.
  EXPECT_EQ(f.Create(ctx_, drive_("exists.txt").c_str(), false, false), code::kFileExists);
  EXPECT_EQ(Text(ctx_, 1), drive_("exists.txt"));
  ASSERT_EQ(platform::SetFileAttributes(drive_("exists.txt"), platform::kAttrReadOnly), 0u);
  // With true, true, it replaces even a read-only file. Afterwards the file is empty and has
  // normal attributes.
  ASSERT_EQ(f.Create(ctx_, drive_("exists.txt").c_str(), true, true), 0u);
  platform::FileInfo info;
  ASSERT_EQ(platform::GetFileInfo(drive_("exists.txt"), info), 0u);
  EXPECT_EQ(info.attributes, platform::kAttrNormal);
  EXPECT_EQ(info.size, 0u);
  // An open DiskFile refuses both Open and Create with kWrongState until it is closed.
  EXPECT_EQ(f.Open(ctx_, drive_("exists.txt").c_str(), kFileOpenRead), code::kWrongState);
  EXPECT_EQ(f.Create(ctx_, drive_("x.txt").c_str(), true, false), code::kWrongState);
  ASSERT_EQ(f.Close(ctx_), 0u);
  // Reopen uses the name kept after Close.
  EXPECT_EQ(f.Reopen(ctx_, kFileOpenReadWrite), 0u);

  (void)platform::SetDriveRoot(u"Q", nullptr);
  DiskFile g;
  // With Q unmapped, Create returns the system path-not-found code, while Open on the same path
  // gives kNotFound.
  EXPECT_EQ(g.Create(ctx_, u"Q:\\x.txt", true, false), win::kPathNotFound);
  EXPECT_EQ(Text(ctx_, 1), u"Q:\\x.txt");
  EXPECT_EQ(g.Open(ctx_, u"Q:\\x.txt", kFileOpenRead), code::kNotFound);
  // A missing folder also gives kNotFound from Open.
  EXPECT_EQ(g.Open(ctx_, drive_("no/x.txt").c_str(), kFileOpenRead), code::kNotFound);
  // Reopen retries the name from the failed Open just before, so a failed Open still keeps its
  // name.
  EXPECT_EQ(g.Reopen(ctx_, kFileOpenRead), win::kPathNotFound);  // Reopen gives the system's code
  EXPECT_EQ(Text(ctx_, 1), drive_("no/x.txt"));
  DiskFile unnamed;
  // A DiskFile that never had a name cannot Reopen.
  EXPECT_EQ(unnamed.Reopen(ctx_, kFileOpenRead), code::kWrongState);

  // A name that cannot become a host path.
  const std::u16string bad = drive_("x") + char16_t(0xD800);
  EXPECT_EQ(g.Open(ctx_, bad.c_str(), kFileOpenRead), win::kNoUnicodeTranslation);
  EXPECT_EQ(Text(ctx_, 1), bad);
  EXPECT_EQ(g.Create(ctx_, bad.c_str(), true, false), win::kNoUnicodeTranslation);
  // An empty name gives the invalid-name code instead.
  EXPECT_EQ(g.Open(ctx_, u"", kFileOpenRead), win::kInvalidName);
}

TEST_F(FileIo32Test, ClosedFileOperationsAreWrongState) {
  DiskFile f;
  ASSERT_EQ(f.Create(ctx_, drive_("c.txt").c_str(), true, false), 0u);
  ASSERT_EQ(f.Close(ctx_), 0u);
  char buf[4];
  uint32_t n32 = 0;
  uint64_t n64 = 0;
  // Each operation on a closed file returns kWrongState with the name as text 1; Close on a closed
  // file still returns 0.
  EXPECT_EQ(f.Read(ctx_, buf, 4, n32), code::kWrongState);
  EXPECT_EQ(Text(ctx_, 1), drive_("c.txt"));
  EXPECT_EQ(f.Write(ctx_, buf, 4), code::kWrongState);
  EXPECT_EQ(f.GetSize(ctx_, n32), code::kWrongState);
  EXPECT_EQ(f.GetSize64(ctx_, n64), code::kWrongState);
  EXPECT_EQ(f.SeekTo(ctx_, 0), code::kWrongState);
  EXPECT_EQ(f.Skip(ctx_, 1), code::kWrongState);
  EXPECT_EQ(f.GetTimes(ctx_, &n64, nullptr, nullptr), code::kWrongState);
  EXPECT_EQ(f.SetTimes(ctx_, nullptr, nullptr, nullptr), code::kWrongState);
  EXPECT_EQ(f.Close(ctx_), 0u);
}

TEST_F(FileIo32Test, ReadWriteAndPositions) {
  DiskFile f;
  ASSERT_EQ(f.Create(ctx_, drive_("rw.bin").c_str(), true, false), 0u);
  ASSERT_EQ(f.WriteText(ctx_, "0123456789"), 0u);
  // Writing an empty text succeeds and leaves the position at 10.
  ASSERT_EQ(f.WriteText(ctx_, ""), 0u);
  uint32_t pos = 0, size = 0;
  ASSERT_EQ(f.GetPosition(ctx_, pos), 0u);
  EXPECT_EQ(pos, 10u);
  ASSERT_EQ(f.Rewind(ctx_), 0u);
  // The second argument bounds the new position: 0 + 4 is more than 3.
  EXPECT_EQ(f.Skip(ctx_, 4, 3), code::kShortRead);  // past the limit: the position stays
  ASSERT_EQ(f.GetPosition(ctx_, pos), 0u);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(f.Skip(ctx_, 4, 4), 0u);  // a limit equal to the new position is fine
  EXPECT_EQ(f.Skip(ctx_, 100), 0u);   // no limit: never checked
  // After the unlimited skip the position is 104, past the end. Skip64 of -100 lands on 4, which
  // limit 4 allows.
  EXPECT_EQ(f.Skip64(ctx_, -100, 4), 0u);
  ASSERT_EQ(f.GetPosition(ctx_, pos), 0u);
  EXPECT_EQ(pos, 4u);
  // From 4, a skip of -5 would go before the start. It returns the negative-seek code and leaves
  // the position at 4, as the next read shows.
  EXPECT_EQ(f.Skip(ctx_, -5), win::kNegativeSeek);
  char buf[8];
  ASSERT_EQ(f.ReadExact(ctx_, buf, 6), 0u);
  EXPECT_EQ(std::string(buf, 6), "456789");
  ASSERT_EQ(f.SeekTo(ctx_, 8), 0u);
  // Only two bytes remain after 8, so ReadExact of 4 fails with kShortRead.
  EXPECT_EQ(f.ReadExact(ctx_, buf, 4), code::kShortRead);
  ASSERT_EQ(f.SeekToEnd(ctx_), 0u);
  ASSERT_EQ(f.GetPosition(ctx_, pos), 0u);
  EXPECT_EQ(pos, 10u);
  ASSERT_EQ(f.GetSize(ctx_, size), 0u);
  EXPECT_EQ(size, 10u);
  std::u16string part;
  ASSERT_EQ(f.GetNamePart(ctx_, part), 0u);
  EXPECT_EQ(part, u"rw.bin");
  char16_t small[4];
  // rw.bin needs 7 units with its terminator, more than the 4 given.
  EXPECT_EQ(f.GetNamePart(ctx_, small, 4), code::kBufferTooSmall);

  const uint64_t when = platform::FileTimeFromUnix(1500000000, 0);
  // Null leaves the creation time alone, while access and write both get the same time.
  ASSERT_EQ(f.SetTimes(ctx_, nullptr, &when, &when), 0u);
  uint64_t creation = 0, access = 0, write = 0;
  ASSERT_EQ(f.GetTimes(ctx_, &creation, &access, &write), 0u);
  EXPECT_EQ(write, when);
  EXPECT_EQ(access, when);
  EXPECT_NE(creation, 0u);
}

TEST_F(FileIo32Test, SizesBeyond32Bits) {
  drive_.dir().write("big.bin", "");
  // Grows the file to 2^32 + 1 bytes, a size 32 bits cannot hold.
  std::filesystem::resize_file(drive_.host("big.bin"), (uint64_t{1} << 32) + 1);
  DiskFile f;
  ASSERT_EQ(f.Open(ctx_, drive_("big.bin").c_str(), kFileOpenRead), 0u);
  uint32_t size32 = 0;
  uint64_t size64 = 0;
  // The 32-bit GetSize refuses such a size with kWrongState and records the name; GetSize64
  // returns it.
  EXPECT_EQ(f.GetSize(ctx_, size32), code::kWrongState);
  EXPECT_EQ(Text(ctx_, 1), drive_("big.bin"));
  ASSERT_EQ(f.GetSize64(ctx_, size64), 0u);
  EXPECT_EQ(size64, (uint64_t{1} << 32) + 1);
  ASSERT_EQ(f.SeekTo(ctx_, size64), 0u);
  uint32_t pos = 0;
  // The 32-bit GetPosition likewise fails once the position is beyond the 32-bit range, here with
  // the invalid-parameter code.
  EXPECT_EQ(f.GetPosition(ctx_, pos), win::kInvalidParameter);
}

TEST_F(FileIo32Test, FailedReadsAndWritesCarryTheErrorAndTheName) {
  DiskFile f;
  ASSERT_EQ(f.Create(ctx_, drive_("f.bin").c_str(), true, false), 0u);
  // Arms the second host write to fail with ENOSPC, so the first write still succeeds.
  platform::faults::Arm(platform::faults::Op::Write, 2, ENOSPC);
  EXPECT_EQ(f.Write(ctx_, "a", 1), 0u);
  EXPECT_EQ(f.Write(ctx_, "b", 1), code::kWriteFailed);
  // Text 1 is the mapped system code as decimal, 112 for this ENOSPC, and text 2 is the file name.
  EXPECT_EQ(Text(ctx_, 1), u"112");
  EXPECT_EQ(Text(ctx_, 2), drive_("f.bin"));
  ASSERT_EQ(f.Rewind(ctx_), 0u);
  platform::faults::Arm(platform::faults::Op::Read, 1, EIO);
  char c;
  uint32_t got = 0;
  EXPECT_EQ(f.Read(ctx_, &c, 1, got), code::kReadFailed);
  // The armed EIO on the read shows as 1117.
  EXPECT_EQ(Text(ctx_, 1), u"1117");
  EXPECT_EQ(Text(ctx_, 2), drive_("f.bin"));
}

TEST_F(FileIo32Test, DeleteAndMove) {
  DiskFile unnamed;
  // A DiskFile with no name returns 0 from Delete.
  EXPECT_EQ(unnamed.Delete(ctx_), 0u);
  DiskFile f;
  // MoveTo on a file that is not open is kWrongState, with the target path as text 1.
  EXPECT_EQ(f.MoveTo(ctx_, drive_("x").c_str()), code::kWrongState);
  EXPECT_EQ(Text(ctx_, 1), drive_("x"));

  drive_.dir().write("target/there/moved.txt", "old");
  ASSERT_EQ(f.Create(ctx_, drive_("m.txt").c_str(), true, false), 0u);
  ASSERT_EQ(f.WriteText(ctx_, "new"), 0u);
  // Moving replaces the target, closes the file and makes the target its name.
  ASSERT_EQ(f.MoveTo(ctx_, drive_("target/there/moved.txt").c_str()), 0u);  // replaces
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.name(), drive_("target/there/moved.txt"));
  EXPECT_EQ(drive_.dir().read("target/there/moved.txt"), "new");
  // Missing folders along the target path are created first.
  ASSERT_EQ(f.MoveTo(ctx_, drive_("fresh/a/b.txt").c_str()), 0u);  // creates the folders
  EXPECT_EQ(drive_.dir().read("fresh/a/b.txt"), "new");

  ASSERT_EQ(f.Delete(ctx_), 0u);
  // A second Delete finds nothing. It returns the system file-not-found code with the name as text
  // 1.
  EXPECT_EQ(f.Delete(ctx_), win::kFileNotFound);
  EXPECT_EQ(Text(ctx_, 1), drive_("fresh/a/b.txt"));
}

// A move over a file is one rename: whatever fails, the old file stays byte for byte and the
// moved file keeps its name; a read-only file there is not replaced.
TEST_F(FileIo32Test, MoveNeverLosesTheFileItWouldReplace) {
  drive_.dir().write("keep/old.txt", "old contents");
  drive_.dir().write("m.txt", "new");
  DiskFile f;
  ASSERT_EQ(f.Open(ctx_, drive_("m.txt").c_str(), kFileOpenRead), 0u);
  struct Case {
    platform::faults::Op op;
    int err;
    uint32_t code;
  } cases[] = {{platform::faults::Op::Rename, EIO, win::kIoDevice},
               {platform::faults::Op::Rename, ENOSPC, win::kDiskFull},
               {platform::faults::Op::Mkdir, EACCES, code::kFolderNotCreated}};
  for (const Case& c : cases) {
    // Each case fails the first matching host call. Only a Mkdir fault needs a target whose folder
    // does not yet exist, hence new/old.txt.
    platform::faults::Arm(c.op, 1, c.err);
    const char* target = c.op == platform::faults::Op::Mkdir ? "new/old.txt" : "keep/old.txt";
    EXPECT_EQ(f.MoveTo(ctx_, drive_(target).c_str()), c.code) << target;
    platform::faults::Reset();
    EXPECT_EQ(drive_.dir().read("keep/old.txt"), "old contents");
    EXPECT_EQ(drive_.dir().read("m.txt"), "new");
    EXPECT_EQ(f.name(), drive_("m.txt"));
  }
  EXPECT_EQ(Text(ctx_, 1), u"5");  // the folder that could not be created: access denied
  ::chmod(drive_.host("keep/old.txt").c_str(), 0444);
  // A read-only target is not replaced, and the move fails with access denied.
  EXPECT_EQ(f.MoveTo(ctx_, drive_("keep/old.txt").c_str()), win::kAccessDenied);
  EXPECT_EQ(drive_.dir().read("keep/old.txt"), "old contents");
  ::chmod(drive_.host("keep/old.txt").c_str(), 0644);
  // Once the target is writable again, the move succeeds. The source name is then gone and keep
  // holds only old.txt, so the move leaves no other file there.
  ASSERT_EQ(f.MoveTo(ctx_, drive_("keep/old.txt").c_str()), 0u);
  EXPECT_EQ(drive_.dir().read("keep/old.txt"), "new");
  EXPECT_FALSE(std::filesystem::exists(drive_.host("m.txt")));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(drive_.host("keep")))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"old.txt"});
}

TEST_F(FileIo32Test, FolderCreation) {
  // CreateDirectoryPath creates the folders up to the last separator and does not create the
  // trailing file name.
  ASSERT_EQ(CreateDirectoryPath(ctx_, drive_("a/b/file.txt").c_str()), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(drive_.host("a/b")));
  EXPECT_FALSE(std::filesystem::exists(drive_.host("a/b/file.txt")));
  // With a trailing separator, every part of the path is a folder; a second call on existing
  // folders returns 0.
  ASSERT_EQ(CreateDirectoryPath(ctx_, drive_("c/d/").c_str()), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(drive_.host("c/d")));
  EXPECT_EQ(CreateDirectoryPath(ctx_, drive_("c/d/").c_str()), 0u);  // exists: no error
  // CreateDirectoryTree treats the last part as a folder as well.
  ASSERT_EQ(CreateDirectoryTree(ctx_, drive_("e/f").c_str()), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(drive_.host("e/f")));
  // CreateParentDirectories creates only the folders holding the file, and it succeeds again once
  // they exist.
  ASSERT_EQ(CreateParentDirectories(ctx_, drive_("p/q/r.txt").c_str()), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(drive_.host("p/q")));
  EXPECT_FALSE(std::filesystem::exists(drive_.host("p/q/r.txt")));
  EXPECT_EQ(CreateParentDirectories(ctx_, drive_("p/q/r.txt").c_str()), 0u);

  test::TempDir share;
  // Maps the share root \\srv\share to a temporary folder so UNC paths can be tested.
  ASSERT_EQ(platform::SetDriveRoot(u"\\\\srv\\share", share.path().c_str()), 0u);
  // The bare share root cannot be created as a folder. It fails with kFolderNotCreated, 161 as
  // text 1 and the path as text 2.
  EXPECT_EQ(CreateDirectoryPath(ctx_, u"\\\\srv\\share"), code::kFolderNotCreated);
  EXPECT_EQ(Text(ctx_, 1), u"161");
  EXPECT_EQ(Text(ctx_, 2), u"\\\\srv\\share");
  ASSERT_EQ(CreateDirectoryPath(ctx_, u"\\\\srv\\share\\x\\"), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(share / "x"));
  ASSERT_EQ(CreateParentDirectories(ctx_, u"\\\\srv\\share\\y\\z\\f"), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(share / "y/z"));
  // CreateParentDirectories returns 0 for the bare share root, where CreateDirectoryPath failed.
  EXPECT_EQ(CreateParentDirectories(ctx_, u"\\\\srv\\share"), 0u);
  (void)platform::SetDriveRoot(u"\\\\srv\\share", nullptr);

  (void)platform::SetDriveRoot(u"Q", nullptr);
  // On an unmapped drive, folder creation fails with 3 as text 1.
  EXPECT_EQ(CreateDirectoryPath(ctx_, u"Q:\\a\\"), code::kFolderNotCreated);
  EXPECT_EQ(Text(ctx_, 1), u"3");
  // The second mkdir fails, so g is made and g/h is not. Text 2 names that folder, not the full
  // path.
  platform::faults::Arm(platform::faults::Op::Mkdir, 2, ENOSPC);
  EXPECT_EQ(CreateParentDirectories(ctx_, drive_("g/h/i/f").c_str()), code::kFolderNotCreated);
  EXPECT_EQ(Text(ctx_, 1), u"112");
  EXPECT_EQ(Text(ctx_, 2), drive_("g/h"));
}

TEST_F(FileIo32Test, ExistenceSizesAndDeletion) {
  drive_.dir().write("dir/f.txt", "12345");
  // A FIFO exists on the host but is neither a file nor a folder, and PathExists reports false for
  // it.
  ASSERT_EQ(mkfifo(drive_.host("fifo").c_str(), 0600), 0);
  const struct {
    std::u16string path;
    bool exists;
  } cases[] = {
      {drive_("dir\\"), true},     {drive_("dir"), true},
      {drive_("dir/f.txt"), true}, {drive_(""), true},
      {drive_("dir/none"), false}, {drive_("none/none"), false},
      {drive_("fifo"), false},     {u"Q:\\", false},
  };
  (void)platform::SetDriveRoot(u"Q", nullptr);
  for (const auto& c : cases) {
    // For every case, found, missing or on an unmapped drive, PathExists leaves no error code in
    // the context.
    EXPECT_EQ(PathExists(ctx_, c.path.c_str()), c.exists) << Utf16ToUtf8(c.path);
    EXPECT_EQ(ctx_.GetCode(), 0u) << Utf16ToUtf8(c.path);
  }
  uint64_t size = 0;
  ASSERT_EQ(GetFileSizeByName(ctx_, drive_("dir/f.txt").c_str(), size), 0u);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(GetFileSizeByName(ctx_, drive_("dir/none").c_str(), size), code::kNotFound);
  ASSERT_EQ(platform::SetFileAttributes(drive_("dir/f.txt"), platform::kAttrReadOnly), 0u);
  // ForceDeleteFile removes even a read-only file. A second call gives file-not-found with the
  // path as text 1.
  EXPECT_EQ(ForceDeleteFile(ctx_, drive_("dir/f.txt").c_str()), 0u);
  EXPECT_EQ(ForceDeleteFile(ctx_, drive_("dir/f.txt").c_str()), win::kFileNotFound);
  EXPECT_EQ(Text(ctx_, 1), drive_("dir/f.txt"));
}

TEST_F(FileIo32Test, DiskSpace) {
  uint64_t freeBytes = 0, total = 0;
  ASSERT_EQ(GetDiskSpace(ctx_, drive_.letter(), &freeBytes, &total), 0u);
  EXPECT_GT(total, 0u);
  // A null free-bytes pointer is rejected with kInvalidArgument.
  EXPECT_EQ(GetDiskSpace(ctx_, drive_.letter(), nullptr, &total), code::kInvalidArgument);
  (void)platform::SetDriveRoot(u"Q", nullptr);
  // An unmapped drive fails with kDiskSpaceQuery, 3 as text 1 and the letter as text 2.
  // GetFreeKBytes just reports 0 for it.
  EXPECT_EQ(GetDiskSpace(ctx_, u'Q', &freeBytes, &total), code::kDiskSpaceQuery);
  EXPECT_EQ(Text(ctx_, 1), u"3");
  EXPECT_EQ(Text(ctx_, 2), u"Q");
  EXPECT_EQ(GetFreeKBytes(u'Q'), 0u);
  EXPECT_GT(GetFreeKBytes(drive_.letter()), 0u);
}

TEST(FullSplitPathTest, SplitsAtTheLastSeparator) {
  const struct {
    std::u16string path, folder, name;
  } cases[] = {
      {u"C:\\a\\b.txt", u"C:\\a\\", u"b.txt"},
      {u"C:file", u"C:", u"file"},
      {u"bare", u"", u"bare"},
      {u"C:\\a\\", u"C:\\a\\", u""},
  };
  for (const auto& c : cases) {
    CallContext ctx;
    char16_t folder[16], name[16];
    // The folder part keeps its trailing separator or drive colon, and a path with neither is all
    // name.
    ASSERT_EQ(SplitPath(ctx, c.path.c_str(), folder, 16, name, 16), 0u);
    EXPECT_EQ(std::u16string(folder), c.folder);
    EXPECT_EQ(std::u16string(name), c.name);
    std::u16string f, n;
    SplitPath(c.path, f, n);
    EXPECT_EQ(f, c.folder);
    EXPECT_EQ(n, c.name);
  }
  CallContext ctx;
  char16_t buf[6];
  // b.txt needs 6 units with its terminator, so a 5-unit name buffer fails with kPathNotFound and
  // the path as text 1.
  EXPECT_EQ(SplitPath(ctx, u"C:\\a\\b.txt", nullptr, 0, buf, 5), code::kPathNotFound);
  EXPECT_EQ(std::u16string(ctx.text(1)), u"C:\\a\\b.txt");
  EXPECT_EQ(SplitPath(ctx, u"C:\\a\\b.txt", nullptr, 0, buf, 6), 0u);
  EXPECT_EQ(SplitPath(ctx, u"C:\\a\\b.txt", buf, 6, nullptr, 0), code::kPathNotFound);
}

}  // namespace
}  // namespace bueng
