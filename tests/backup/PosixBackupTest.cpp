// Backups that keep Linux metadata, on a real tree of every kind of file: the item each entry
// records compared field by field with the tree; the same tree without the setting; versions made
// by metadata alone and none by an unchanged tree; hard links stored once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backup/BackupRound.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/Progress.h"
#include "catalog/DbIo.h"
#include "catalog/PosixItem.h"
#include "platform/Utf.h"
#include "restore/RevisionReader.h"
#include "select/InclExcl.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;
using platform::PosixKind;
using platform::PosixMetadata;

// Seeded, so the same seed always yields the same bytes.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// What the catalog holds for one entry.
struct Recorded {
  bool folder = false;
  uint32_t attributes = 0;
  uint64_t size = 0;
  FileDigest digest;
  std::vector<De> blocks;
  uint32_t versions = 0;
  std::optional<PosixMetadata> meta;
  // Set when the entry carries any variable bytes at all, so the test can tell an empty area apart
  // from one without a POSIX item.
  bool hasVariables = false;
};

// Walks every entry of the catalog and keys each one by its full path.
std::map<std::u16string, Recorded> ReadCatalog(const std::u16string& path) {
  std::map<std::u16string, Recorded> out;
  CallContext ctx;
  DbIo db;
  EXPECT_EQ(db.Open(ctx, path, {}), 0u) << std::hex << ctx.GetCode();
  while (db.NextEntry(ctx) == 0) {
    Recorded r;
    r.folder = db.IsFolder();
    r.attributes = db.Record().attributes;
    r.size = db.Size();
    r.digest = db.Digest();
    r.versions = db.VersionCount();
    De block;
    while (db.NextBlock(ctx, block) == 0) r.blocks.push_back(block);
    // Clears the error from the block loop's end, so the code checked after the walk is the one
    // from NextEntry.
    ctx.ClearError();
    std::vector<std::span<const uint8_t>> items;
    r.hasVariables = !db.EntryVariableBytes().empty();
    // Splitting must succeed even when the area is empty.
    EXPECT_TRUE(SplitEntryVariables(db.EntryVariableBytes(), items));
    // Left empty when no POSIX item is among the variables.
    r.meta = FindPosixItem(items);
    out[db.FullPath()] = std::move(r);
  }
  EXPECT_EQ(ctx.GetCode(), code::kCatalogEnd);
  return out;
}

// Progress that counts the reads of one file and collects what failed.
struct Watch final : NopProgress {
  std::u16string target;
  bool armed = false;
  int reads = 0;
  std::vector<std::u16string> failed;
  uint32_t File(const char16_t*, const char16_t* name, uint64_t, int32_t, uint64_t) override {
    armed = name == target;
    return 0;
  }
  uint32_t CancelCheck() override {
    if (armed) ++reads;
    return 0;
  }
  uint32_t FailedFile(const char16_t* path, const CallContext&, uint32_t) override {
    failed.emplace_back(path);
    return 0;
  }
};

// The record the tree gives for `host`, as the backup must have read it (access time aside).
PosixMetadata Expected(const std::string& host) {
  struct stat st {};
  // lstat reports on a link itself rather than on its target.
  EXPECT_EQ(::lstat(host.c_str(), &st), 0) << host;
  PosixMetadata m;
  if (S_ISREG(st.st_mode)) m.kind = PosixKind::kRegular;
  if (S_ISDIR(st.st_mode)) m.kind = PosixKind::kFolder;
  if (S_ISLNK(st.st_mode)) m.kind = PosixKind::kSymlink;
  if (S_ISFIFO(st.st_mode)) m.kind = PosixKind::kFifo;
  if (S_ISCHR(st.st_mode)) m.kind = PosixKind::kCharDevice;
  if (S_ISSOCK(st.st_mode)) m.kind = PosixKind::kSocket;
  // A device number is only expected for character devices and otherwise stays at its default.
  if (S_ISCHR(st.st_mode)) m.device = st.st_rdev;
  // Permission bits plus the set-uid, set-gid and sticky bits, with the type bits masked off.
  m.mode = st.st_mode & 07777;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  m.modifyTime = {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  // The target is taken as written, so relative links stay relative.
  if (S_ISLNK(st.st_mode)) m.linkTarget = fs::read_symlink(host).string();
  return m;
}

class PosixBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallContext ctx;
    // Every path below T: is included.
    ASSERT_EQ(rules_.LoadIncludes(ctx, {u"T:\\*\\*"}, true), 0u);
    src_ = std::make_unique<test::MappedDrive>(u'T');
    data_ = std::make_unique<test::MappedDrive>(u'U');
    options_.dataFolder = (*data_)();
    options_.setName = u"Home";
    options_.drives = {u'T'};
    options_.rules = &rules_;
    options_.key = {1, 2, 3, 4, 5, 6, 7, 8};
    options_.settings.minimumFreeSpaceKb = 0;
    // The metadata setting is on for the whole fixture; one test turns it off again.
    options_.settings.keepPosixMetadata = true;
    options_.settings.verboseDirectoryWalk = 1;
  }

  std::string Host(const std::string& relative) const { return src_->host(relative); }
  std::u16string Engine(const std::string& relative) const { return (*src_)(relative); }

  // chmod runs after the write, so the final mode is exactly the one given.
  void File(const std::string& name, const std::string& bytes, mode_t mode) {
    src_->dir().write(name, bytes);
    ASSERT_EQ(::chmod(Host(name).c_str(), mode), 0);
  }

  // Every kind a tree can hold that an unprivileged backup can record, and owners when root.
  void BuildTree() {
    File("f755", "run me", 0755);
    File("f644", "plain", 0644);
    File("f600", "private", 0600);
    File("f444", "read only", 0444);
    File("f4755", "set uid", 04755);
    ASSERT_EQ(::setxattr(Host("f644").c_str(), "user.comment", "hello", 5, 0), 0);
    // The engine's own attribute carrier stays out of the item.
    ASSERT_EQ(::setxattr(Host("f644").c_str(), "user.DOSATTRIB", "0x20", 4, 0), 0);
    // The first time is the access time and the second the modify time; the nanoseconds of the
    // second are checked later.
    const struct timespec times[2] = {{1500000000, 5}, {1600000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Host("f644").c_str(), times, 0), 0);
    src_->dir().mkdir("owned");
    File("owned/inner", "theirs", 0640);
    // Ownership can only be changed as root; otherwise the runner owns everything.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(Host("owned").c_str(), 1234, 1235), 0);
      ASSERT_EQ(::chown(Host("owned/inner").c_str(), 4321, 4322), 0);
    }
    // Links cover a file, a folder, a missing target, a relative path that climbs a level, and an
    // absolute path.
    fs::create_symlink("f644", Host("link-file"));
    fs::create_symlink("owned", Host("link-dir"));
    fs::create_symlink("nowhere", Host("dangling"));
    fs::create_symlink("../owned/inner", Host("owned/up-link"));
    fs::create_symlink(Host("f600"), Host("absolute-link"));
    File("hard/a", RandomBytes(5000, 3), 0644);
    // hard/b shares hard/a's inode, so the backup must store its data once.
    fs::create_hard_link(Host("hard/a"), Host("hard/b"));
    src_->dir().mkdir("empty");
    ASSERT_EQ(::mkfifo(Host("fifo").c_str(), 0620), 0);
    // A socket left behind by a program that ended, and (as root) a device node.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = Host("socket");
    // sun_path must also hold a terminating zero; address was zero-initialised, so copying without
    // one still leaves the path terminated.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    // bind creates the socket file, and closing the descriptor leaves that file behind.
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(s);
    if (::geteuid() == 0) {
      // A character device node can only be made as root.
      ASSERT_EQ(::mknod(Host("device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }
  }

  // Each round moves the backup time on by one; a caller that passes no progress gets a silent
  // one.
  BackupRoundResult Round(NopProgress* progress = nullptr) {
    NopProgress quiet;
    NopProgress* p = progress != nullptr ? progress : &quiet;
    ProgressScope scope(p, p);
    CallContext ctx;
    BackupRoundResult r;
    options_.backupTime = ++time_;
    EXPECT_EQ(RunBackupRound(ctx, options_, r), 0u) << std::hex << ctx.GetCode();
    return r;
  }

  std::unique_ptr<test::MappedDrive> src_;
  std::unique_ptr<test::MappedDrive> data_;
  RuleSet rules_;
  BackupRoundOptions options_;
  uint64_t time_ = 133000000000000000ull;
};

TEST_F(PosixBackupTest, EveryKindIsRecordedAsItIsOnDisk) {
  BuildTree();
  Watch watch;
  // b is the second hard link; no read may be counted while it is current.
  watch.target = u"b";
  const BackupRoundResult r = Round(&watch);
  // The failed list is only dereferenced in the failure message, which gtest builds only when the
  // check fails.
  EXPECT_TRUE(watch.failed.empty()) << Utf16ToUtf8(watch.failed.front());
  const auto catalog = ReadCatalog(r.catalogPath);
  std::vector<std::string> names = {
      "f755",        "f644",      "f600",     "f444",     "f4755",         "owned",
      "owned/inner", "link-file", "link-dir", "dangling", "owned/up-link", "absolute-link",
      "hard/a",      "hard/b",    "empty",    "fifo",     "socket"};
  // The device node exists only when the tree was built as root.
  if (::geteuid() == 0) names.push_back("device");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto it = catalog.find(Engine(name));
    ASSERT_NE(it, catalog.end());
    ASSERT_TRUE(it->second.meta.has_value());
    const PosixMetadata& got = *it->second.meta;
    const PosixMetadata want = Expected(Host(name));
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.uid, want.uid);
    EXPECT_EQ(got.gid, want.gid);
    EXPECT_EQ(got.modifyTime, want.modifyTime);
    EXPECT_EQ(got.linkTarget, want.linkTarget);
    EXPECT_EQ(got.device, want.device);
    EXPECT_EQ(it->second.folder, want.kind == PosixKind::kFolder);
    // The user name is only checked for ids that have a passwd entry.
    if (const struct passwd* pw = ::getpwuid(want.uid)) {
      EXPECT_EQ(got.userName, pw->pw_name);
    }
    // Links, FIFOs, sockets and devices are kept without data.
    if (want.kind != PosixKind::kRegular && want.kind != PosixKind::kFolder) {
      // Kept without data: never read, never followed.
      EXPECT_EQ(it->second.size, 0u);
      EXPECT_TRUE(it->second.blocks.empty());
    }
  }
  // The modify time keeps full nanosecond precision.
  EXPECT_EQ(catalog.at(Engine("f644")).meta->modifyTime.nanoseconds, 123456789u);
  const std::vector<platform::PosixXattr> xattrs = {{"user.comment", {'h', 'e', 'l', 'l', 'o'}}};
  // Only the user's own attribute is kept in the item.
  EXPECT_EQ(catalog.at(Engine("f644")).meta->xattrs, xattrs);
  EXPECT_TRUE(catalog.at(Engine("f600")).meta->xattrs.empty());
  // ... while the bits it carries still reach the entry's attributes.
  EXPECT_EQ(catalog.at(Engine("f644")).attributes, 0x20u);
  EXPECT_EQ(catalog.at(Engine("f444")).attributes, 0x01u);
  if (::geteuid() == 0) {
    EXPECT_EQ(catalog.at(Engine("owned")).meta->uid, 1234u);
    EXPECT_EQ(catalog.at(Engine("owned/inner")).meta->gid, 4322u);
  }

  // The hard-linked pair: one group, one set of data, the second link never read.
  const Recorded& a = catalog.at(Engine("hard/a"));
  const Recorded& b = catalog.at(Engine("hard/b"));
  // A nonzero group marks linked entries; the loop below requires zero everywhere else.
  EXPECT_NE(a.meta->linkGroup, 0u);
  EXPECT_EQ(a.meta->linkGroup, b.meta->linkGroup);
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_EQ(a.blocks, b.blocks);
  EXPECT_EQ(a.blocks.size(), 3u);
  // No cancel checks while hard/b was current means its data was never read.
  EXPECT_EQ(watch.reads, 0);
  for (const auto& [path, entry] : catalog) {
    if (path != Engine("hard/a") && path != Engine("hard/b") && entry.meta) {
      EXPECT_EQ(entry.meta->linkGroup, 0u) << Utf16ToUtf8(path);
    }
  }
  // Stored once: three blocks for the pair, one for each small file.
  EXPECT_EQ(r.stats.archiveBlocks, 3u + 6u);
  // The revision reassembles whole: the later link from the first one's blocks, entries without
  // data as no bytes.
  VerifyOptions verify;
  verify.catalogPath = r.catalogPath;
  VerifyReport report;
  CallContext ctx;
  // Verifying the revision reassembles every file from the archive.
  EXPECT_EQ(VerifyRevision(ctx, verify, report), 0u) << std::hex << ctx.GetCode();
  EXPECT_EQ(report.failures, 0u);
  EXPECT_EQ(report.verifiedFiles, report.files);
}

// Without the setting, no entry carries a POSIX item or any variable bytes.
TEST_F(PosixBackupTest, WithoutTheSettingLinksAreReadThroughOrLeftOutAndSpecialsSkipped) {
  BuildTree();
  options_.settings.keepPosixMetadata = false;
  options_.settings.verboseDirectoryWalk = 0;
  const auto catalog = ReadCatalog(Round().catalogPath);
  for (const auto& [path, entry] : catalog) {
    EXPECT_FALSE(entry.meta.has_value()) << Utf16ToUtf8(path);
    EXPECT_FALSE(entry.hasVariables) << Utf16ToUtf8(path);
  }
  // device is absent either way: it is only created as root, and otherwise skipped; the empty
  // folder is left out too.
  for (const char* gone : {"link-dir", "dangling", "fifo", "socket", "device", "empty"})
    EXPECT_EQ(catalog.count(Engine(gone)), 0u) << gone;
  // A link to a file inside the mapped drive is read through: its target's bytes.
  ASSERT_EQ(catalog.count(Engine("link-file")), 1u);
  // The link is read through to f644, whose content plain is 5 bytes.
  EXPECT_EQ(catalog.at(Engine("link-file")).size, 5u);
  EXPECT_EQ(catalog.at(Engine("link-file")).digest, catalog.at(Engine("f644")).digest);
  // Without the setting, the second hard link is stored as a full 5000-byte file.
  EXPECT_EQ(catalog.at(Engine("hard/b")).size, 5000u);
}

// Each change of metadata alone makes one new version of its entry and stores nothing; an
// unchanged tree makes none.
TEST_F(PosixBackupTest, MetadataAloneMakesANewVersionAndAnUnchangedTreeNone) {
  BuildTree();
  const auto first = ReadCatalog(Round().catalogPath);
  // The second round runs over the unchanged tree: no new catalog, blocks or stored files.
  const BackupRoundResult unchanged = Round();
  EXPECT_FALSE(unchanged.catalogChanged);
  EXPECT_EQ(unchanged.stats.archiveBlocks, 0u);
  EXPECT_EQ(unchanged.stats.storedFiles.files, 0u);
  const auto second = ReadCatalog(unchanged.catalogPath);
  for (const auto& [path, entry] : first) {
    ASSERT_EQ(second.count(path), 1u) << Utf16ToUtf8(path);
    EXPECT_EQ(second.at(path).versions, entry.versions) << Utf16ToUtf8(path);
    EXPECT_EQ(second.at(path).blocks, entry.blocks) << Utf16ToUtf8(path);
  }

  struct Change {
    const char* name;
    std::function<void()> apply;
    bool needsRoot;
  };
  // Each change touches one entry: its mode, an extended attribute, a link target, or (as root
  // only) its owner.
  const std::vector<Change> changes = {
      {"f644", [&] { ASSERT_EQ(::chmod(Host("f644").c_str(), 0640), 0); }, false},
      {"f600", [&] { ASSERT_EQ(::setxattr(Host("f600").c_str(), "user.tag", "x", 1, 0), 0); },
       false},
      {"link-file",
       [&] {
         fs::remove(Host("link-file"));
         fs::create_symlink("f600", Host("link-file"));
       },
       false},
      {"f755", [&] { ASSERT_EQ(::chown(Host("f755").c_str(), 777, 778), 0); }, true},
  };
  // Each round is compared with the catalog after the previous change, so only one change shows at
  // a time.
  auto before = second;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // A skipped change leaves before as it was for the next one.
    if (change.needsRoot && ::geteuid() != 0) continue;
    change.apply();
    const BackupRoundResult r = Round();
    EXPECT_TRUE(r.catalogChanged);
    EXPECT_EQ(r.stats.archiveBlocks, 0u);
    const auto after = ReadCatalog(r.catalogPath);
    for (const auto& [path, entry] : before) {
      // Only the changed entry gains exactly one version; every other entry keeps its count.
      const uint32_t more = path == Engine(change.name) ? 1u : 0u;
      EXPECT_EQ(after.at(path).versions, entry.versions + more) << Utf16ToUtf8(path);
    }
    const PosixMetadata& got = *after.at(Engine(change.name)).meta;
    const PosixMetadata want = Expected(Host(change.name));
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.uid, want.uid);
    EXPECT_EQ(got.linkTarget, want.linkTarget);
    before = after;
  }
}

}  // namespace
}  // namespace bueng
