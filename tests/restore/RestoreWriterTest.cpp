// The restore writer over return files made by the test builder, each run checked against the
// disk afterwards: where files land, long targets, overwrite decisions, failures that must leave
// the old file as it was, the path gate, symbolic links, modes, attributes, times and the raw form.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/BlockCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "base/Progress.h"
#include "platform/EncryptedRaw.h"
#include "platform/Faults.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "restore/RestoreCommon.h"
#include "restore/RestorePath.h"
#include "settings/BuSettings.h"
#include "settings/EngineOptions.h"
#include "support/MappedDrive.h"
#include "support/ReturnFileBuilder.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testing::ReturnFileBuilder;
using testing::ReturnFileItem;

constexpr ArchiveKey kKey = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr ArchiveKey kOtherKey = {8, 7, 6, 5, 4, 3, 2, 1};
constexpr uint64_t kWriteTime = 133000000000000000ull;

Bytes Data(size_t n, uint32_t salt) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + salt * 13) ^ (i >> 5));
  return v;
}

// A file of a return file: `data` in blocks enciphered with `key`.
ReturnFileItem Item(const std::string& first, const Bytes& data, uint16_t flags = 0,
                    const ArchiveKey* key = &kKey, const std::string& second = "") {
  ReturnFileItem f;
  f.firstPath = first;
  f.secondPath = second.empty() ? first : second;
  f.flags = static_cast<uint16_t>(flags | retfmt::kFlagHasDigest);
  f.digest = Md5Of(data.data(), data.size());
  f.entry.size = data.size();
  f.entry.attributes = 0x20;
  f.entry.lastWriteTime = kWriteTime;
  f.entry.lastAccessTime = kWriteTime + 10000000;
  f.entry.creationTime = kWriteTime - 10000000;
  f.longName = first.substr(first.find_last_of('\\') + 1);
  BlockEncoder enc;
  CallContext ctx;
  EXPECT_EQ(enc.Init(ctx, key), 0u);
  Bytes out(abh::kMaxEncodedBytes);
  for (size_t at = 0; at < data.size(); at += abh::kMaxBlockBytes) {
    const auto b =
        std::span(data).subspan(at, std::min<size_t>(abh::kMaxBlockBytes, data.size() - at));
    size_t n = 0;
    EXPECT_EQ(enc.Encode(ctx, BlockRecordOf(b, 0), b, out, n), 0u);
    f.blocks.emplace_back(out.begin(), out.begin() + n);
  }
  return f;
}

std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The host's side: failures and overwrite questions recorded, overwrite answers scripted.
struct Host : NopProgress {
  std::vector<std::u16string> failed;
  std::vector<uint32_t> codes;
  std::vector<uint32_t> answers;  // for OverwriteCheck, in order (then 0)
  int asked = 0;
  uint32_t FailedFile(const char16_t* path, const CallContext& ctx, uint32_t) override {
    failed.emplace_back(path);
    codes.push_back(ctx.GetCode());
    return 0;
  }
  uint32_t OverwriteCheck(const char16_t*, uint64_t, uint64_t) override {
    const size_t i = static_cast<size_t>(asked++);
    return i < answers.size() ? answers[i] : 0;
  }
};

struct Fixture {
  test::MappedDrive c{u'C'};
  test::MappedDrive d{u'D'};
  test::MappedDrive r{u'R'};  // where the return file lies
  Host host;
  ProgressScope scope{nullptr, &host};
  platform::faults::ScopedReset faults;
  RestoreRunResult counts;

  uint32_t Run(const ReturnFileBuilder& rb, std::u16string_view folder = u"", bool keepTree = false,
               size_t base = 3, Bytes* built = nullptr) {
    Bytes b = built ? *built : rb.Build();
    r.dir().write("x.RTN", Text(b));
    CallContext ctx;
    return RestoreFromReturnFile(ctx, r("x.RTN"), folder, keepTree, base, CurrentProgress(),
                                 &counts);
  }
  // Every temporary file left below a folder.
  static int Leftovers(const std::string& folder) {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.path().filename().string().ends_with(".tmp~")) ++n;
    return n;
  }
};

mode_t Mode(const std::string& host) {
  struct stat st {};
  EXPECT_EQ(::lstat(host.c_str(), &st), 0) << host;
  return st.st_mode & 07777;
}

mode_t Umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(RestoreWriterTest, FilesLandWhereTheRunPutsThem) {
  struct Case {
    const char* first;
    const char* second;
    const char16_t* folder;
    bool keepTree;
    char drive;  // where the file lands: 'c' or 'd'
    const char* landed;
    const char* newFolder;  // a folder the run created
  } cases[] = {
      {"C:\\Data\\a.txt", "C:\\Data\\a.txt", u"", false, 'c', "Data/a.txt", "Data"},
      {"C:\\Data\\a.txt", "C:\\Data\\a.txt", u"D:\\Restore", false, 'd',
       "Restore/Drive_C/Data/a.txt", "Restore/Drive_C"},
      {"c:\\Data\\a.txt", "C:\\Data\\a.txt", u"D:\\Restore", true, 'd', "Restore/Data/a.txt",
       "Restore/Data"},
      {"\\\\srv\\share\\x.doc", "\\\\srv\\share\\x.doc", u"D:\\R", false, 'd', "R/srv/share/x.doc",
       "R/srv"},
      {"C:\\Data\\b.txt", "C:\\Data\\b.txt", u"\\\\?\\D:\\R", false, 'd', "R/Drive_C/Data/b.txt",
       "R/Drive_C/Data"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.landed);
    Fixture fx;
    const Bytes data = Data(5000, 1);
    ReturnFileBuilder rb;
    rb.keys = {kOtherKey, kKey};
    rb.files = {Item(k.first, data, 0, &kKey, k.second)};
    ASSERT_EQ(fx.Run(rb, k.folder, k.keepTree), 0u);
    EXPECT_EQ(fx.counts.attempted, 1u);
    EXPECT_EQ(fx.counts.restored, 1u);
    EXPECT_TRUE(fx.host.failed.empty());
    const test::MappedDrive& drive = k.drive == 'c' ? fx.c : fx.d;
    const std::string host = drive.host(k.landed);
    platform::FileInfo info;  // before the file is read, which may touch its access time
    ASSERT_EQ(platform::GetFileInfo(drive(k.landed), info), 0u);
    EXPECT_EQ(info.lastWriteTime, kWriteTime);
    EXPECT_EQ(drive.dir().read(k.landed), Text(data));
    // A new file is the owner's alone, a new folder too (under the umask).
    EXPECT_EQ(Mode(host), 0600u & ~Umask());
    EXPECT_EQ(Mode(drive.host(k.newFolder)), 0700u & ~Umask());
    EXPECT_EQ(Fixture::Leftovers(drive.dir().path()), 0);
  }
}

TEST(RestoreWriterTest, LongTargetsAreShortenedUnlessTheOptionAllowsThem) {
  // Folders of 60 units make a destination of about 300.
  std::string longFolder = "C:";
  for (int i = 0; i < 5; ++i) longFolder += "\\" + std::string(58, static_cast<char>('a' + i));
  const std::string first = longFolder + "\\report.txt";
  for (const uint32_t option : {0u, 1u}) {
    SCOPED_TRACE(option);
    Fixture fx;
    options::SetReturnFileOption(option);
    ReturnFileBuilder rb;
    rb.keys = {kKey};
    rb.files = {Item(first, Data(100, 1)), Item(first, Data(100, 2)), Item(first, Data(100, 3))};
    const uint32_t rc = fx.Run(rb, u"D:\\R");
    options::SetReturnFileOption(0);
    ASSERT_EQ(rc, 0u);
    if (option == 0) {
      EXPECT_EQ(fx.counts.restored, 3u);
      EXPECT_EQ(fx.d.dir().read("R/report.txt"), Text(Data(100, 1)));
      EXPECT_EQ(fx.d.dir().read("R/report_copy 1.txt"), Text(Data(100, 2)));
      EXPECT_EQ(fx.d.dir().read("R/report_copy 2.txt"), Text(Data(100, 3)));
    } else {
      // The long target itself: the later two find it there and may not replace it.
      EXPECT_EQ(fx.counts.restored, 1u);
      std::string rel = "R/Drive_C" + longFolder.substr(2) + "/report.txt";
      for (char& ch : rel)
        if (ch == '\\') ch = '/';
      EXPECT_EQ(fx.d.dir().read(rel), Text(Data(100, 1)));
      EXPECT_EQ(fx.host.failed.size(), 2u);
    }
  }
}

TEST(RestoreWriterTest, ExistingFilesAreKeptAskedOrReplaced) {
  struct Case {
    const char* name;
    uint16_t flags;
    std::vector<uint32_t> answers;
    bool replaced[2];
    int asked;
  } cases[] = {
      {"refused", 0, {}, {false, false}, 0},
      {"asked: replace, keep", retfmt::kFlagAskToReplace, {1, 0}, {true, false}, 2},
      {"asked: replace all", retfmt::kFlagAskToReplace, {2}, {true, true}, 1},
      {"may replace", retfmt::kFlagMayReplace, {}, {true, true}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture fx;
    fx.c.dir().write("Data/f1", "old one");
    fx.c.dir().write("Data/f2", "old two");
    ASSERT_EQ(::chmod(fx.c.host("Data/f1").c_str(), 0640), 0);
    ASSERT_EQ(::chown(fx.c.host("Data/f1").c_str(), 1234, 5678), 0);
    fx.host.answers = k.answers;
    ReturnFileBuilder rb;
    rb.keys = {kKey};
    rb.files = {Item("C:\\Data\\f1", Data(3000, 1), k.flags),
                Item("C:\\Data\\f2", Data(3000, 2), k.flags)};
    ASSERT_EQ(fx.Run(rb), 0u);
    EXPECT_EQ(fx.host.asked, k.asked);
    EXPECT_EQ(fx.c.dir().read("Data/f1"), k.replaced[0] ? Text(Data(3000, 1)) : "old one");
    EXPECT_EQ(fx.c.dir().read("Data/f2"), k.replaced[1] ? Text(Data(3000, 2)) : "old two");
    const uint32_t restored = (k.replaced[0] ? 1 : 0) + (k.replaced[1] ? 1 : 0);
    EXPECT_EQ(fx.counts.restored, restored);
    EXPECT_EQ(fx.host.failed.size(), 2 - restored);
    for (uint32_t code : fx.host.codes) EXPECT_EQ(code, 80u);
    // The replacing file keeps the mode and owner of the one it replaced.
    struct stat st {};
    ASSERT_EQ(::stat(fx.c.host("Data/f1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(Fixture::Leftovers(fx.c.dir().path()), 0);
  }
}

// A file that already holds the version (same size and MD5) counts as restored: not asked
// about, not rewritten. One of the same size but other contents is still asked about and kept.
TEST(RestoreWriterTest, AFileThatAlreadyHoldsTheVersionCountsAsRestored) {
  Fixture fx;
  fx.c.dir().write("Data/f1", Text(Data(3000, 1)));
  fx.c.dir().write("Data/f2", Text(Data(3000, 3)));
  fs::create_hard_link(fx.c.host("Data/f1"), fx.c.host("f1-link"));  // a rewrite breaks the link
  ReturnFileBuilder rb;
  rb.keys = {kKey};
  rb.files = {Item("C:\\Data\\f1", Data(3000, 1), retfmt::kFlagAskToReplace),
              Item("C:\\Data\\f2", Data(3000, 2), retfmt::kFlagAskToReplace),
              Item("C:\\Data\\f3", Data(10, 4), retfmt::kFlagAskToReplace)};
  ASSERT_EQ(fx.Run(rb), 0u);
  EXPECT_EQ(fx.host.asked, 1);
  EXPECT_EQ(fx.counts.restored, 2u);
  EXPECT_EQ(fx.host.failed, std::vector<std::u16string>{u"C:\\Data\\f2"});
  EXPECT_EQ(fs::hard_link_count(fx.c.host("Data/f1")), 2u);
  EXPECT_EQ(fx.c.dir().read("Data/f2"), Text(Data(3000, 3)));
  EXPECT_EQ(fx.c.dir().read("Data/f3"), Text(Data(10, 4)));
}

TEST(RestoreWriterTest, AFailedRestoreLeavesTheOldFileByteForByte) {
  enum Fault { kWrongKey, kCut, kDigest, kWriteError, kRenameError };
  struct Case {
    const char* name;
    Fault fault;
    uint32_t runCode;
  } cases[] = {
      {"wrong key", kWrongKey, 0},       {"cut return file", kCut, code::kSpaceBeforeFile},
      {"digest mismatch", kDigest, 0},   {"write error", kWriteError, 0},
      {"rename error", kRenameError, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture fx;
    fx.c.dir().write("Data/f", "the old file");
    ReturnFileBuilder rb;
    rb.keys = {k.fault == kWrongKey ? kOtherKey : kKey};
    ReturnFileItem item = Item("C:\\Data\\f", Data(9000, 4), retfmt::kFlagMayReplace);
    if (k.fault == kDigest) item.digest[3] ^= 1;
    // The next file is not enciphered: it is restored whatever the key list holds.
    rb.files = {item, Item("C:\\Data\\g", Data(10, 5), 0, nullptr)};
    Bytes built = rb.Build();
    if (k.fault == kCut) {
      // Cut inside the first file's second block, sealed again so that only the cut shows.
      built.resize(rb.FirstFileOffset() + 200 + item.blocks[0].size() + 20);
      const Md5Digest seal = Md5Of(built.data(), built.size());
      built.insert(built.end(), seal.begin(), seal.end());
    }
    if (k.fault == kWriteError) platform::faults::Arm(platform::faults::Op::Write, 1, EIO);
    if (k.fault == kRenameError) platform::faults::Arm(platform::faults::Op::Rename, 1, EIO);
    EXPECT_EQ(fx.Run(rb, u"", false, 3, &built), k.runCode);
    platform::faults::Reset();
    EXPECT_EQ(fx.c.dir().read("Data/f"), "the old file");
    EXPECT_EQ(Fixture::Leftovers(fx.c.dir().path()), 0);
    EXPECT_EQ(fx.counts.attempted, k.fault == kCut ? 1u : 2u);
    EXPECT_EQ(fx.counts.restored, k.fault == kCut ? 0u : 1u);
    ASSERT_FALSE(fx.host.failed.empty());
    EXPECT_EQ(fx.host.failed[0], u"C:\\Data\\f");
    // The run goes on with the next file.
    if (k.fault != kCut) {
      EXPECT_EQ(fx.c.dir().read("Data/g"), Text(Data(10, 5)));
    }
  }
}

TEST(RestoreWriterTest, PathGate) {
  struct Case {
    const char16_t* path;
    bool absolute;  // accepted as an absolute target
  } absolute[] = {
      {u"C:\\Data\\a.txt", true},
      {u"\\\\?\\C:\\Data\\a", true},
      {u"\\\\srv\\share\\x", true},
      {u"\\\\?\\UNC\\srv\\share\\x", true},
      {u"C:\\a\\..\\..\\x", false},
      {u"\\\\?\\C:\\..\\x", false},
      {u"x\\y", false},
      {u"\\x\\y", false},
      {u"C:\\a\\b:c", true},  // a colon is an ordinary character of a Linux name
      {u"C:\\C:\\b", false},  // a part that begins as a drive
      {u"C:\\a\\\\b", false},
      {u"C:\\a\\.\\b", false},
      {u"C:\\a/../b", false},
      {u"\\\\srv\\..\\x", false},
      {u"C:x", false},
  };
  for (const Case& k : absolute)
    EXPECT_EQ(IsAbsoluteTarget(k.path, false), k.absolute) << Utf16ToUtf8(k.path);
  for (std::u16string good : {u"a\\b/c.txt", u"ab:c\\d:e", u"a\\b:c", u":x", u"1:2"})
    EXPECT_TRUE(IsPlainRelativePath(good)) << Utf16ToUtf8(good);
  for (std::u16string bad :
       {u"", u"a\\..\\b", u"a/./b", u"a\\\\b", u"a:b", u"C:", u"C:\\x", u"\\a", u"a\\"})
    EXPECT_FALSE(IsPlainRelativePath(bad)) << Utf16ToUtf8(bad);
  EXPECT_FALSE(IsPlainRelativePath(std::u16string(u"a") + u'\0' + u"b"));

  // Parts joined below a folder; the return-file reader refuses such names before they get here.
  CallContext ctx;
  RestoreTarget target;
  test::MappedDrive d{u'D'};
  EXPECT_EQ(TargetBelow(ctx, u"D:\\R", u"C:\\x.txt", target), 123u);
  EXPECT_EQ(TargetBelow(ctx, u"D:\\R", u"x\\..\\..\\y", target), 123u);
  ASSERT_EQ(TargetBelow(ctx, u"D:\\R", u"Drive_C\\a:b.txt", target), 0u);
  EXPECT_EQ(target.relative, "Drive_C/a:b.txt");
  EXPECT_EQ(TargetBelow(ctx, u"R", u"x", target), 123u);
  ASSERT_EQ(TargetBelow(ctx, u"\\\\?\\D:\\R", u"a/b\\c", target), 0u);
  EXPECT_EQ(target.hostRoot, d.host("R"));
  EXPECT_EQ(target.relative, "a/b/c");

  // A destination folder that climbs is refused before anything is read.
  Fixture fx;
  ReturnFileBuilder rb;
  rb.keys = {kKey};
  rb.files = {Item("C:\\Data\\ok.txt", Data(10, 2))};
  EXPECT_EQ(fx.Run(rb, u"D:\\a\\..\\..\\x"), 123u);
  EXPECT_EQ(fx.counts.attempted, 0u);
  EXPECT_EQ(fx.Run(rb, u"x\\y"), 123u);
}

TEST(RestoreWriterTest, SymbolicLinksAreNeverWrittenThrough) {
  for (const bool noOpenat2 : {false, true}) {
    SCOPED_TRACE(noOpenat2);
    Fixture fx;
    test::TempDir outside;
    outside.write("victim", "outside");
    // A link at the target's own place is replaced by the restored file.
    fx.c.dir().mkdir("Data");
    ASSERT_EQ(::symlink(outside.operator/("victim").c_str(), fx.c.host("Data/f").c_str()), 0);
    // A link planted as a folder inside the destination tree, pointing outside it.
    fx.d.dir().mkdir("R");
    ASSERT_EQ(::symlink(outside.path().c_str(), fx.d.host("R/Drive_C").c_str()), 0);
    platform::faults::SetOpenat2Missing(noOpenat2);
    ReturnFileBuilder rb;
    rb.keys = {kKey};
    rb.files = {Item("C:\\Data\\f", Data(100, 1), retfmt::kFlagMayReplace)};
    ASSERT_EQ(fx.Run(rb), 0u);
    EXPECT_EQ(fx.counts.restored, 1u);
    EXPECT_FALSE(fs::is_symlink(fx.c.host("Data/f")));
    EXPECT_EQ(fx.c.dir().read("Data/f"), Text(Data(100, 1)));
    EXPECT_EQ(outside.read("victim"), "outside");

    ASSERT_EQ(fx.Run(rb, u"D:\\R"), 0u);
    platform::faults::SetOpenat2Missing(false);
    EXPECT_EQ(fx.counts.restored, 0u);
    ASSERT_EQ(fx.host.failed.size(), 1u);
    EXPECT_EQ(fx.host.codes[0], 5u);
    EXPECT_FALSE(fs::exists(outside / "Data"));
    EXPECT_EQ(outside.read("victim"), "outside");
  }
}

// At the files' own places a folder link on the way is followed only when it belongs to the
// restoring user or to root: another user who swaps their folder for a link to /etc cannot send
// a root restore there. Their file fails with 5; the rest of the run goes on.
TEST(RestoreWriterTest, OwnPlaceFollowsOnlyFolderLinksOfTheUserOrRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  for (const uid_t owner : {uid_t{12345}, uid_t{0}}) {
    SCOPED_TRACE(owner);
    Fixture fx;
    test::TempDir outside;
    outside.write("passwd", "outside");
    fx.c.dir().mkdir("home");
    ASSERT_EQ(::symlink(outside.path().c_str(), fx.c.host("home/docs").c_str()), 0);
    ASSERT_EQ(::lchown(fx.c.host("home/docs").c_str(), owner, owner), 0);
    ReturnFileBuilder rb;
    rb.keys = {kKey};
    rb.files = {Item("C:\\home\\docs\\passwd", Data(100, 1), retfmt::kFlagMayReplace),
                Item("C:\\home\\other\\f", Data(10, 2))};
    ASSERT_EQ(fx.Run(rb), 0u);
    EXPECT_EQ(fx.c.dir().read("home/other/f"), Text(Data(10, 2)));
    if (owner != 0) {
      EXPECT_EQ(fx.counts.restored, 1u);
      ASSERT_EQ(fx.host.failed.size(), 1u);
      EXPECT_EQ(fx.host.failed[0], u"C:\\home\\docs\\passwd");
      EXPECT_EQ(fx.host.codes[0], 5u);
      EXPECT_EQ(outside.read("passwd"), "outside");
    } else {
      EXPECT_EQ(fx.counts.restored, 2u);
      EXPECT_TRUE(fx.host.failed.empty());
      EXPECT_EQ(outside.read("passwd"), Text(Data(100, 1)));
    }
    EXPECT_TRUE(fs::is_symlink(fx.c.host("home/docs")));
  }
}

TEST(RestoreWriterTest, ModesAttributesAndReadOnlyTargets) {
  Fixture fx;
  // A read-only target is not replaced, as on the host's own file system.
  fx.c.dir().write("Data/ro", "read-only");
  ASSERT_EQ(::chmod(fx.c.host("Data/ro").c_str(), 0444), 0);
  ReturnFileBuilder rb;
  rb.keys = {kKey};
  ReturnFileItem hidden = Item("C:\\Data\\hidden", Data(10, 1));
  hidden.entry.attributes =
      platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrArchive;
  rb.files = {Item("C:\\Data\\ro", Data(10, 2), retfmt::kFlagMayReplace), hidden};
  ASSERT_EQ(fx.Run(rb), 0u);
  EXPECT_EQ(fx.c.dir().read("Data/ro"), "read-only");
  ASSERT_EQ(fx.host.failed.size(), 1u);
  EXPECT_EQ(fx.host.codes[0], 5u);
  // Read-only clears every write bit; hidden and archive are stored beside the file.
  EXPECT_EQ(Mode(fx.c.host("Data/hidden")), 0400u & ~Umask());
  platform::FileInfo info;
  ASSERT_EQ(platform::GetFileInfo(fx.c("Data/hidden"), info), 0u);
  EXPECT_TRUE(info.attributes & platform::kAttrReadOnly);
  char text[32] = {};
  if (::getxattr(fx.c.host("Data/hidden").c_str(), platform::kDosAttribName, text, sizeof text) >
      0) {
    EXPECT_STREQ(text, "0x22");
  }
}

TEST(RestoreWriterTest, RawFormIsRebuiltAndDigestedAsAStream) {
  Fixture fx;
  // The raw form of a file, as a backup reads it.
  const Bytes plain = Data(7000, 9);
  fx.c.dir().write("src", Text(plain));
  platform::RawExport exporter;
  ASSERT_EQ(exporter.Open(fx.c("src")), 0u);
  Bytes raw(20000);
  size_t rawSize = 0;
  for (size_t got = 1; got > 0;) {
    ASSERT_EQ(exporter.Read(raw.data() + rawSize, raw.size() - rawSize, got), 0u);
    rawSize += got;
  }
  ASSERT_EQ(exporter.Close(), 0u);
  raw.resize(rawSize);
  ReturnFileBuilder rb;
  rb.keys = {kKey};
  ReturnFileItem item = Item("C:\\Data\\secret", raw);
  item.entry.attributes = platform::kAttrEncrypted | 0x40000000u;
  ReturnFileItem broken = Item("C:\\Data\\broken", Bytes(raw.begin(), raw.end() - 5));
  broken.entry.attributes = item.entry.attributes;
  broken.digest = Md5Of(raw.data(), raw.size() - 5);
  rb.files = {item, broken};
  ASSERT_EQ(fx.Run(rb), 0u);
  EXPECT_EQ(fx.counts.restored, 1u);
  EXPECT_EQ(fx.c.dir().read("Data/secret"), Text(plain));
  // A raw form that ends early is not restored and leaves nothing behind.
  EXPECT_FALSE(fs::exists(fx.c.host("Data/broken")));
  EXPECT_EQ(Fixture::Leftovers(fx.c.dir().path()), 0);
}

TEST(RestoreWriterTest, ReturnFileIsDeletedAfterUseOnlyWhenEverythingWasRestored) {
  for (const bool allRestored : {true, false}) {
    SCOPED_TRACE(allRestored);
    Fixture fx;
    CurrentSettings().removeTemporaryFiles = 1;
    if (!allRestored) fx.c.dir().write("Data/b", "kept");
    ReturnFileBuilder rb;
    rb.keys = {kKey};
    rb.files = {Item("C:\\Data\\a", Data(10, 1)), Item("C:\\Data\\b", Data(10, 2))};
    const uint32_t rc = fx.Run(rb);
    CurrentSettings().removeTemporaryFiles = 0;
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(fx.counts.attempted, 2u);
    EXPECT_EQ(fx.counts.restored, allRestored ? 2u : 1u);
    EXPECT_EQ(fs::exists(fx.r.host("x.RTN")), !allRestored);
  }
}

TEST(RestoreWriterTest, MakeRelativeRestorePathParts) {
  struct Case {
    const char16_t* path;
    const char16_t* root;
    const char16_t* relative;
  } cases[] = {
      {u"C:\\Data\\a.txt", u"C:", u"Drive_C\\Data\\a.txt"},
      {u"d:\\x", u"d:", u"Drive_D\\x"},
      {u"\\\\srv\\share\\x.doc", u"\\\\srv\\share", u"srv\\share\\x.doc"},
      {u"rel\\x", u"", u"rel\\x"},
  };
  for (const Case& k : cases) {
    char16_t root[64], relative[64];
    CallContext ctx;
    ASSERT_EQ(MakeRelativeRestorePath(ctx, k.path, root, 64, relative, 64), 0u);
    EXPECT_EQ(std::u16string(root), k.root);
    EXPECT_EQ(std::u16string(relative), k.relative);
  }
  CallContext ctx;
  char16_t small[8];
  EXPECT_EQ(MakeRelativeRestorePath(ctx, nullptr, nullptr, 0, small, 8), 0x20000069u);
  EXPECT_EQ(MakeRelativeRestorePath(ctx, u"C:\\Data\\a.txt", nullptr, 0, small, 8), 0x2000006Bu);
  EXPECT_EQ(std::u16string(ctx.text(1)), u"C:\\Data\\a.txt");
}

}  // namespace
}  // namespace bueng
