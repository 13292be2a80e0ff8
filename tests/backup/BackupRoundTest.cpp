// Backup rounds into a folder on real trees, each checked by reassembling the files of the new
// catalog's revision from the archives and comparing them with the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive/Encrypt.h"
#include "backup/BackupRound.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "base/FileRawIo.h"
#include "base/Progress.h"
#include "catalog/DbIo.h"
#include "platform/Faults.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "restore/RevisionReader.h"
#include "select/InclExcl.h"
#include "settings/LastJobProfile.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One file's bytes as the verifier hands them over.
struct Collect final : ContentSink {
  std::string bytes;
  bool ended = false;
  uint32_t Put(const uint8_t* data, uint32_t length) override {
    if (length == 0) ended = true;
    bytes.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }
};

// What the catalog holds for one entry.
struct EntryView {
  bool folder = false;
  bool deleted = false;
  uint64_t size = 0;
  FileDigest digest;
  uint32_t blocks = 0;
  uint32_t chunk = 0;
};

using Tree = std::map<std::u16string, std::string>;

FileDigest DigestOf(const std::string& bytes) {
  FileDigest d;
  d.md5 = Md5Of(bytes.data(), bytes.size());
  d.bytes = bytes.size();
  return d;
}

class BackupRoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallContext ctx;
    ASSERT_EQ(rules_.LoadIncludes(ctx, {u"T:\\*\\*"}, true), 0u);
    Fresh();
    options_.setName = u"Home";
    options_.drives = {u'T'};
    options_.rules = &rules_;
    options_.key = {1, 2, 3, 4, 5, 6, 7, 8};
    options_.settings.minimumFreeSpaceKb = 0;
  }

  // A new empty tree and data folder (the letters are unmapped before they are mapped again).
  void Fresh() {
    src_.reset();
    data_.reset();
    src_ = std::make_unique<test::MappedDrive>(u'T');
    data_ = std::make_unique<test::MappedDrive>(u'U');
    options_.dataFolder = (*data_)();
  }

  std::string Host(const std::string& relative) const { return src_->host(relative); }

  BackupRoundResult Round(uint32_t expected = 0) {
    CallContext ctx;
    BackupRoundResult r;
    options_.backupTime = ++time_;
    EXPECT_EQ(RunBackupRound(ctx, options_, r), expected) << std::hex << ctx.GetCode();
    return r;
  }

  // Every regular file of the source tree by engine path.
  Tree SourceTree() const {
    Tree tree;
    const fs::path root = src_->dir().path();
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      tree[(*src_)(fs::relative(e.path(), root).string())] = ReadHostFile(e.path());
    }
    return tree;
  }

  // Reassembles every file of the catalog's revision; each must match its digest.
  Tree Restored(const BackupRoundResult& r) {
    std::map<std::u16string, Collect> sinks;
    VerifyOptions options;
    options.catalogPath = r.catalogPath;
    options.sinkFor = [&sinks](const DbIo& entry) { return &sinks[entry.FullPath()]; };
    VerifyReport report;
    CallContext ctx;
    EXPECT_EQ(VerifyRevision(ctx, options, report), 0u) << std::hex << ctx.GetCode();
    for (const auto& p : report.problems)
      ADD_FAILURE() << Utf16ToUtf8(p.path) << ": " << std::hex << p.code << " " << p.text;
    EXPECT_EQ(report.failures, 0u);
    Tree tree;
    for (auto& [path, sink] : sinks) {
      EXPECT_TRUE(sink.ended) << Utf16ToUtf8(path);
      tree[path] = std::move(sink.bytes);
    }
    return tree;
  }

  // The round's revision restores exactly `expected` (default: the source tree).
  void ExpectRestores(const BackupRoundResult& r, std::optional<Tree> expected = std::nullopt) {
    const Tree want = expected ? *expected : SourceTree();
    const Tree got = Restored(r);
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [path, bytes] : want) {
      auto it = got.find(path);
      if (it == got.end()) {
        ADD_FAILURE() << "not restored: " << Utf16ToUtf8(path);
      } else {
        EXPECT_TRUE(it->second == bytes) << "differs: " << Utf16ToUtf8(path);
      }
    }
    for (const auto& [path, bytes] : got)
      EXPECT_TRUE(want.count(path)) << "restored beyond the tree: " << Utf16ToUtf8(path);
  }

  static std::map<std::u16string, EntryView> Entries(const std::u16string& catalogPath) {
    std::map<std::u16string, EntryView> out;
    CallContext ctx;
    DbIo db;
    EXPECT_EQ(db.Open(ctx, catalogPath, {}), 0u) << std::hex << ctx.GetCode();
    while (db.NextEntry(ctx) == 0) {
      EntryView v;
      v.folder = db.IsFolder();
      v.deleted = db.IsDeleted();
      v.size = db.Size();
      v.digest = db.Digest();
      v.chunk = db.EntryChunk();
      De record;
      while (db.NextBlock(ctx, record) == 0) ++v.blocks;
      ctx.ClearError();
      out[db.FullPath()] = v;
    }
    EXPECT_EQ(ctx.GetCode(), code::kCatalogEnd);
    return out;
  }

  std::unique_ptr<test::MappedDrive> src_;
  std::unique_ptr<test::MappedDrive> data_;
  RuleSet rules_;
  BackupRoundOptions options_;
  uint64_t time_ = 133000000000000000ull;
};

// Takes the walk's and the reader's reports; `onFile` runs when the walk reaches a file (before
// it is opened), `onRead` whenever the reading of that file asks whether to go on.
struct Hooks final : NopProgress {
  std::u16string target;
  std::function<void()> onFile;
  std::function<void(int)> onRead;  // with the count of reads so far
  bool armed = false;
  int reads = 0;
  int cancelAt = 0;  // the reading of the target is cancelled at this check
  std::vector<std::u16string> failed;

  uint32_t File(const char16_t*, const char16_t* name, uint64_t, int32_t, uint64_t) override {
    armed = name == target;
    reads = 0;
    if (armed && onFile) onFile();
    return 0;
  }
  uint32_t CancelCheck() override {
    if (!armed) return 0;
    ++reads;
    if (onRead) onRead(reads);
    return reads == cancelAt ? 1 : 0;
  }
  uint32_t FailedFile(const char16_t* path, const CallContext&, uint32_t) override {
    failed.emplace_back(path);
    return 0;
  }
};

TEST_F(BackupRoundTest, FirstUnchangedAndChangedRounds) {
  const std::string one = RandomBytes(10000, 1);
  WriteFile(Host("a/one.bin"), one);
  WriteFile(Host("a/b/two.txt"), std::string(5000, 'x'));
  WriteFile(Host("empty"), "");
  BackupRoundResult first = Round();
  EXPECT_EQ(first.stats.selected.files, 3u);
  EXPECT_EQ(first.stats.archiveBlocks, 5u + 3u);
  EXPECT_EQ(first.stats.magic, 0x00F20DF0u);
  EXPECT_EQ(first.stats.blockSize, 2048u);
  EXPECT_GT(first.stats.totalBytes, 0u);
  EXPECT_LE(first.stats.usedBytes, first.stats.totalBytes);
  ExpectRestores(first);
  BackupRoundResult second = Round();
  EXPECT_EQ(second.previousCatalogPath, first.catalogPath);
  EXPECT_EQ(second.stats.archiveBlocks, 0u);
  EXPECT_EQ(second.stats.selected.files, 3u);
  EXPECT_FALSE(second.catalogChanged);
  // Every file keeps its block records.
  const auto before = Entries(first.catalogPath);
  const auto after = Entries(second.catalogPath);
  for (const auto& [path, v] : before) {
    ASSERT_TRUE(after.count(path)) << Utf16ToUtf8(path);
    EXPECT_EQ(after.at(path).blocks, v.blocks) << Utf16ToUtf8(path);
    EXPECT_EQ(after.at(path).digest, v.digest) << Utf16ToUtf8(path);
  }
  ExpectRestores(second);
  WriteFile(Host("a/one.bin"), one.substr(10));
  BackupRoundResult third = Round();
  EXPECT_EQ(third.stats.archiveBlocks, 1u);
  ExpectRestores(third);
}

// A changed file is compared block by block: only blocks the set does not hold are stored.
TEST_F(BackupRoundTest, ChangedFileStoresOnlyNewBlocks) {
  const std::string old = RandomBytes(40000, 7);  // 19 whole blocks and 1088 bytes
  const std::string more = RandomBytes(3000, 8);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> change;
    uint32_t storedBlocks;
  };
  const Case cases[] = {
      {"unchanged", [](std::string s) { return s; }, 0},
      {"inserted at the start", [&](std::string s) { return more.substr(0, 10) + s; }, 1},
      {"deleted at the start", [](std::string s) { return s.substr(10); }, 1},
      // The block that holds the insertion, then the inserted bytes as a short block.
      {"inserted inside the first block",
       [&](std::string s) { return s.insert(100, more.substr(0, 10)); }, 2},
      {"deleted inside a block", [](std::string s) { return s.erase(5000, 10); }, 1},
      {"inserted inside a middle block",
       [&](std::string s) { return s.insert(20000, more.substr(0, 700)); }, 2},
      {"inserted across a block boundary",
       [&](std::string s) { return s.insert(20000, more.substr(0, 1500)); }, 2},
      {"overwritten in place", [](std::string s) { return s.replace(10000, 5, "01234"); }, 1},
      {"appended a little", [&](std::string s) { return s + more.substr(0, 100); }, 1},
      {"appended a block and more", [&](std::string s) { return s + more; }, 2},
      {"truncated", [](std::string s) { return s.substr(0, 30000); }, 1},
      {"emptied", [](std::string) { return std::string(); }, 0},
      {"rewritten", [](std::string s) { return RandomBytes(s.size(), 9); }, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    WriteFile(Host("d/f.bin"), old);
    WriteFile(Host("d/other.bin"), RandomBytes(5000, 10));
    const BackupRoundResult first = Round();
    EXPECT_EQ(first.stats.archiveBlocks, 20u + 3u);
    WriteFile(Host("d/f.bin"), c.change(old));
    const BackupRoundResult second = Round();
    EXPECT_EQ(second.stats.archiveBlocks, c.storedBlocks);
    EXPECT_EQ(second.stats.selected.files, 2u);
    EXPECT_EQ(Entries(second.catalogPath).at(u"T:\\d\\f.bin").digest, DigestOf(c.change(old)));
    ExpectRestores(second);
  }
}

TEST_F(BackupRoundTest, DeletedFileIsRetiredAndFoundAgain) {
  const std::string gone = RandomBytes(6000, 3);
  WriteFile(Host("keep.bin"), RandomBytes(3000, 2));
  WriteFile(Host("sub/gone.bin"), gone);
  const BackupRoundResult first = Round();
  fs::remove(Host("sub/gone.bin"));
  const BackupRoundResult second = Round();
  // Left over at the drive's end: counted as retired while kept, and still marked deleted.
  EXPECT_EQ(second.stats.retired.files, 1u);
  EXPECT_EQ(CounterBytes(second.stats.retired), gone.size());
  EXPECT_TRUE(second.catalogChanged);
  const EntryView retired = Entries(second.catalogPath).at(u"T:\\sub\\gone.bin");
  EXPECT_TRUE(retired.deleted);
  EXPECT_EQ(retired.digest, DigestOf(gone));  // the history keeps the data
  EXPECT_EQ(retired.blocks, 3u);
  ExpectRestores(second);
  // Deleted again: nothing more to count.
  const BackupRoundResult third = Round();
  EXPECT_EQ(third.stats.deleted.files, 0u);
  EXPECT_TRUE(Entries(third.catalogPath).at(u"T:\\sub\\gone.bin").deleted);
  // Back with the same bytes: its blocks are still in the set.
  WriteFile(Host("sub/gone.bin"), gone);
  const BackupRoundResult back = Round();
  EXPECT_EQ(back.stats.archiveBlocks, 0u);
  EXPECT_FALSE(Entries(back.catalogPath).at(u"T:\\sub\\gone.bin").deleted);
  ExpectRestores(back);
  // Deleted and back with other bytes.
  fs::remove(Host("sub/gone.bin"));
  (void)Round();
  WriteFile(Host("sub/gone.bin"), gone.substr(0, 4096) + "new tail");
  const BackupRoundResult changed = Round();
  EXPECT_EQ(changed.stats.archiveBlocks, 1u);
  ExpectRestores(changed);
}

TEST_F(BackupRoundTest, NamesDifferingInCaseAreTwoFiles) {
  WriteFile(Host("d/a.txt"), "lower case name");
  WriteFile(Host("d/A.txt"), "upper case name, other bytes");
  WriteFile(Host("D/x.txt"), "a folder whose name differs only in case");
  const BackupRoundResult first = Round();
  EXPECT_EQ(first.stats.selected.files, 3u);
  ExpectRestores(first);
  const BackupRoundResult second = Round();
  EXPECT_EQ(second.stats.archiveBlocks, 0u);
  EXPECT_FALSE(second.catalogChanged);
  fs::remove(Host("d/A.txt"));
  const BackupRoundResult third = Round();
  EXPECT_EQ(third.stats.deleted.files, 1u);
  EXPECT_TRUE(Entries(third.catalogPath).at(u"T:\\d\\A.txt").deleted);
  EXPECT_FALSE(Entries(third.catalogPath).at(u"T:\\d\\a.txt").deleted);
  ExpectRestores(third);
}

// "T:\" + folder + "\" + name: 259 units are backed up, 260 are skipped by the walk.
TEST_F(BackupRoundTest, LongestPathIsBackedUpLongerIsSkipped) {
  const std::string folder(200, 'f');
  const std::string fits = folder + "/" + std::string(55, 'a');
  const std::string tooLong = folder + "/" + std::string(56, 'b');
  ASSERT_EQ((*src_)(fits).size(), 259u);
  WriteFile(Host(fits), "fits");
  WriteFile(Host(tooLong), "too long");
  WriteFile(Host("short.txt"), "short");
  Hooks hooks;
  ProgressScope scope(&hooks, &hooks);
  const BackupRoundResult r = Round();
  EXPECT_EQ(r.stats.selected.files, 2u);
  ASSERT_EQ(hooks.failed.size(), 1u);
  Tree want = SourceTree();
  want.erase((*src_)(tooLong));
  ExpectRestores(r, want);
}

TEST_F(BackupRoundTest, EmptyFilesAndFoldersWithoutFiles) {
  WriteFile(Host("e/empty.txt"), "");
  WriteFile(Host("grows.txt"), "");
  fs::create_directories(Host("bare/inner"));
  const BackupRoundResult first = Round();
  auto entries = Entries(first.catalogPath);
  EXPECT_TRUE(entries.count(u"T:\\e\\empty.txt"));
  EXPECT_EQ(entries.at(u"T:\\e\\empty.txt").blocks, 0u);
  for (const auto& [path, v] : entries)
    EXPECT_EQ(path.find(u"bare"), std::u16string::npos) << Utf16ToUtf8(path);
  ExpectRestores(first);
  // An empty file that grows, a file that becomes empty, a file in a folder that was bare.
  WriteFile(Host("grows.txt"), "now it has bytes");
  WriteFile(Host("e/empty.txt"), "");
  WriteFile(Host("bare/inner/late.txt"), "late");
  const BackupRoundResult second = Round();
  EXPECT_EQ(second.stats.archiveBlocks, 2u);
  ExpectRestores(second);
  entries = Entries(second.catalogPath);
  EXPECT_TRUE(entries.count(u"T:\\bare\\inner\\late.txt"));

  // With new folders written at once, bare folders are in the catalog.
  Fresh();
  options_.settings.verboseDirectoryWalk = 1;
  fs::create_directories(Host("bare/inner"));
  WriteFile(Host("x.txt"), "x");
  const BackupRoundResult verbose = Round();
  size_t bare = 0;
  for (const auto& [path, v] : Entries(verbose.catalogPath))
    if (path.find(u"bare") != std::u16string::npos) bare += v.folder;
  EXPECT_EQ(bare, 2u);
  ExpectRestores(verbose);
}

// A file that grows or shrinks while it is read: the round succeeds and the entry holds what was
// read, digest and blocks alike.
TEST_F(BackupRoundTest, FileChangingWhileRead) {
  const std::string base = RandomBytes(300000, 4);  // several reads of the file
  struct Case {
    const char* name;
    bool previouslyBackedUp;
    std::function<void(const std::string& host)> change;
  };
  const Case cases[] = {
      {"new file grows", false,
       [](const std::string& host) {
         std::ofstream(host, std::ios::binary | std::ios::app) << RandomBytes(70000, 5);
       }},
      {"new file shrinks", false, [](const std::string& host) { fs::resize_file(host, 100000); }},
      {"changed file grows", true,
       [](const std::string& host) {
         std::ofstream(host, std::ios::binary | std::ios::app) << RandomBytes(5000, 6);
       }},
      {"changed file shrinks", true,
       [](const std::string& host) { fs::resize_file(host, 150000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const std::string host = Host("f.bin");
    WriteFile(host, base);
    WriteFile(Host("other.txt"), "other");
    if (c.previouslyBackedUp) {
      (void)Round();
      WriteFile(host, base.substr(0, 200000) + RandomBytes(100000, 11));
    }
    const std::string before = ReadHostFile(host);
    Hooks hooks;
    hooks.target = u"f.bin";
    bool done = false;
    hooks.onRead = [&](int reads) {
      if (reads == 2 && !done) {
        done = true;
        c.change(host);
      }
    };
    BackupRoundResult r;
    {
      ProgressScope scope(&hooks, &hooks);
      r = Round();
    }
    EXPECT_TRUE(done);
    const EntryView v = Entries(r.catalogPath).at(u"T:\\f.bin");
    EXPECT_FALSE(v.deleted);
    EXPECT_EQ(v.blocks, (v.digest.bytes + 2047) / 2048);
    // The verifier proves the blocks against the digest; what was read is a prefix of the file
    // as it is now (growth) or of the file as it was (shrinking).
    const Tree got = Restored(r);
    ASSERT_TRUE(got.count(u"T:\\f.bin"));
    const std::string& read = got.at(u"T:\\f.bin");
    EXPECT_EQ(read.size(), v.digest.bytes);
    const std::string now = ReadHostFile(host);
    EXPECT_TRUE(read == now.substr(0, read.size()) || read == before.substr(0, read.size()));
    EXPECT_TRUE(got.at(u"T:\\other.txt") == "other");
    // The next round takes the file as it is now.
    ExpectRestores(Round());
  }
}

// A file that cannot be opened, or read after it was opened, is skipped alone; a file of the
// previous catalog keeps its entry, data and history, retired until it can be read again.
TEST_F(BackupRoundTest, UnreadableFileIsSkippedAlone) {
  platform::faults::ScopedReset reset;
  // The n-th read must be the compare loop's own: no digests made ahead on a second thread.
  options_.settings.digestAhead = false;
  const std::string oldBytes = RandomBytes(150000, 12);
  struct Case {
    const char* name;
    bool previouslyBackedUp;
    // The next read fails from the walk reaching the file (0) or from the n-th time the reading
    // asks whether to go on (a new file: after each piece; a changed file: after the digest,
    // then after each piece).
    int armedAt;
    platform::faults::Op op = platform::faults::Op::Read;
  };
  const Case cases[] = {
      {"new file, open", false, 0, platform::faults::Op::Open},
      {"new file, first read", false, 0},
      {"new file, later read", false, 1},
      {"changed file, open", true, 0, platform::faults::Op::Open},
      {"changed file, while digesting", true, 0},
      {"changed file, first compared read", true, 1},
      {"changed file, later compared read", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    WriteFile(Host("a.bin"), RandomBytes(5000, 13));
    WriteFile(Host("z.bin"), RandomBytes(5000, 14));
    if (c.previouslyBackedUp) {
      WriteFile(Host("m.bin"), oldBytes);
      (void)Round();
      WriteFile(Host("a.bin"), RandomBytes(5000, 15));
      WriteFile(Host("z.bin"), RandomBytes(5000, 16));
    }
    WriteFile(Host("m.bin"), RandomBytes(150000, 17));
    Hooks hooks;
    hooks.target = u"m.bin";
    const auto arm = [&c] { platform::faults::Arm(c.op, 1, EACCES); };
    if (c.armedAt == 0) hooks.onFile = arm;
    hooks.onRead = [&](int reads) {
      if (reads == c.armedAt) arm();
    };
    BackupRoundResult r;
    {
      ProgressScope scope(&hooks, &hooks);
      r = Round();
    }
    platform::faults::Reset();
    EXPECT_EQ(r.walkCode, 0u);
    ASSERT_EQ(hooks.failed.size(), 1u);
    EXPECT_EQ(hooks.failed[0], u"T:\\m.bin");
    EXPECT_EQ(r.stats.skipped.files, 1u);
    if (!c.previouslyBackedUp) {
      EXPECT_EQ(r.stats.unreadable.files, 1u);
    }
    const auto entries = Entries(r.catalogPath);
    Tree want = SourceTree();
    want.erase(u"T:\\m.bin");
    if (c.previouslyBackedUp) {
      const EntryView kept = entries.at(u"T:\\m.bin");
      EXPECT_TRUE(kept.deleted);
      EXPECT_EQ(kept.digest, DigestOf(oldBytes));
      EXPECT_EQ(kept.blocks, (oldBytes.size() + 2047) / 2048);
    } else {
      EXPECT_FALSE(entries.count(u"T:\\m.bin"));
    }
    ExpectRestores(r, want);
    // Readable again: backed up as it is now.
    ExpectRestores(Round());
  }
}

// Soft stops end the walk but keep what was compared, and the rest of the previous catalog.
TEST_F(BackupRoundTest, SoftStopKeepsComparedAndPreviousEntries) {
  struct Case {
    const char* name;
    std::function<void(CompareSettings&)> limit;
    uint32_t walkCode;
  };
  const Case cases[] = {
      {"protected data", [](CompareSettings& s) { s.protectedDataLimitKb = 25; },
       code::kQuotaExceeded},
      {"session data", [](CompareSettings& s) { s.sessionDataLimitKb = 16; },
       code::kSessionDataLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    options_.settings = CompareSettings{};
    options_.settings.minimumFreeSpaceKb = 0;
    std::vector<std::string> before;
    for (int i = 0; i < 6; ++i) {
      before.push_back(RandomBytes(10000, 20 + i));
      WriteFile(Host("f" + std::to_string(i) + ".bin"), before.back());
    }
    const BackupRoundResult first = Round();
    for (int i = 0; i < 6; ++i)
      WriteFile(Host("f" + std::to_string(i) + ".bin"), RandomBytes(10000, 40 + i));
    WriteFile(Host("g/new.bin"), RandomBytes(10000, 50));
    c.limit(options_.settings);
    const BackupRoundResult stopped = Round();
    EXPECT_EQ(stopped.walkCode, c.walkCode);
    const auto entries = Entries(stopped.catalogPath);
    Tree want;
    size_t compared = 0;
    for (int i = 0; i < 6; ++i) {
      const std::u16string path = (*src_)("f" + std::to_string(i) + ".bin");
      ASSERT_TRUE(entries.count(path)) << i;
      const EntryView& v = entries.at(path);
      if (!v.deleted) {
        // Compared before the stop: the new bytes, and no gap before it.
        EXPECT_EQ(compared, size_t(i));
        ++compared;
        want[path] = ReadHostFile(Host("f" + std::to_string(i) + ".bin"));
      } else {
        EXPECT_EQ(v.digest, DigestOf(before[i])) << i;
      }
    }
    EXPECT_GE(compared, 1u);
    EXPECT_LT(compared, 6u);
    EXPECT_FALSE(entries.count(u"T:\\g\\new.bin"));
    ExpectRestores(stopped, want);
    // Without the limit the next round completes the set.
    options_.settings = CompareSettings{};
    options_.settings.minimumFreeSpaceKb = 0;
    const BackupRoundResult after = Round();
    EXPECT_EQ(after.walkCode, 0u);
    ExpectRestores(after);
  }
}

TEST_F(BackupRoundTest, PurgeDropsMissingFilesButKeepsSetAsideOnes) {
  platform::faults::ScopedReset reset;
  // The n-th read must be the compare loop's own: no digests made ahead on a second thread.
  options_.settings.digestAhead = false;
  for (int i = 0; i < 6; ++i)
    WriteFile(Host("f" + std::to_string(i) + ".bin"), RandomBytes(10000, 60 + i));
  WriteFile(Host("u.bin"), RandomBytes(10000, 70));
  (void)Round();
  options_.settings.purgeDeletedEntries = true;
  // f0 gone; u.bin cannot be read; a stop after a few files sets the rest aside.
  fs::remove(Host("f0.bin"));
  for (int i = 1; i < 6; ++i)
    WriteFile(Host("f" + std::to_string(i) + ".bin"), RandomBytes(10000, 80 + i));
  WriteFile(Host("u.bin"), RandomBytes(10000, 71));
  Hooks hooks;
  hooks.target = u"u.bin";
  hooks.onFile = [] { platform::faults::Arm(platform::faults::Op::Read, 1, EIO); };
  options_.settings.protectedDataLimitKb = 25;
  BackupRoundResult r;
  {
    ProgressScope scope(&hooks, &hooks);
    r = Round();
  }
  platform::faults::Reset();
  EXPECT_EQ(r.walkCode, code::kQuotaExceeded);
  auto entries = Entries(r.catalogPath);
  EXPECT_FALSE(entries.count(u"T:\\f0.bin"));
  ASSERT_TRUE(entries.count(u"T:\\f5.bin"));
  EXPECT_TRUE(entries.at(u"T:\\f5.bin").deleted);
  ASSERT_TRUE(entries.count(u"T:\\u.bin"));
  EXPECT_TRUE(entries.at(u"T:\\u.bin").deleted);

  // Without a stop: the unreadable file is kept, the missing one leaves.
  options_.settings.protectedDataLimitKb = 0;
  fs::remove(Host("f1.bin"));
  BackupRoundResult full;
  {
    ProgressScope scope(&hooks, &hooks);
    full = Round();
  }
  platform::faults::Reset();
  EXPECT_EQ(full.walkCode, 0u);
  entries = Entries(full.catalogPath);
  EXPECT_FALSE(entries.count(u"T:\\f1.bin"));
  ASSERT_TRUE(entries.count(u"T:\\u.bin"));
  EXPECT_TRUE(entries.at(u"T:\\u.bin").deleted);
  Tree want = SourceTree();
  want.erase(u"T:\\u.bin");
  ExpectRestores(full, want);
}

TEST_F(BackupRoundTest, HiddenFilesInTheDriveRootAreExcluded) {
  WriteFile(Host("hidden.txt"), "hidden in the root");
  WriteFile(Host("sub/hidden.txt"), "hidden below the root");
  WriteFile(Host(".dot"), "a dot name is not hidden");
  if (platform::SetFileAttributes((*src_)("hidden.txt"), platform::kAttrHidden) != 0 ||
      platform::SetFileAttributes((*src_)("sub/hidden.txt"), platform::kAttrHidden) != 0) {
    GTEST_SKIP() << "the file system keeps no attribute bits";
  }
  platform::FileInfo info;
  ASSERT_EQ(platform::GetFileInfo((*src_)("hidden.txt"), info), 0u);
  if ((info.attributes & platform::kAttrHidden) == 0) GTEST_SKIP() << "no hidden attribute";
  const BackupRoundResult r = Round();
  EXPECT_EQ(r.stats.excluded.files, 1u);
  Tree want = SourceTree();
  want.erase((*src_)("hidden.txt"));
  ExpectRestores(r, want);
}

// Blocks encoded on worker threads give the bytes of a sequential run, chunk changes included.
TEST_F(BackupRoundTest, ParallelOutputEqualsSequential) {
  // Without a limit, and with a session data limit that stops the first round part way (the
  // loop then waits for blocks in flight before it decides).
  const uint32_t sessionLimitsKb[] = {0, 300};
  for (const uint32_t limitKb : sessionLimitsKb) {
    SCOPED_TRACE(limitKb);
    Fresh();
    test::MappedDrive other(u'V');
    for (int i = 0; i < 8; ++i)
      WriteFile(Host("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin"),
                RandomBytes(40000 + 3000 * i, 90 + i));
    WriteFile(Host("text.txt"), std::string(100000, 'q'));
    options_.chunkLimit = 64 * 1024;
    options_.settings.sessionDataLimitKb = limitKb;
    const std::u16string folders[] = {(*data_)(), other()};
    const unsigned workers[] = {0, 2};
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        std::string f = ReadHostFile(Host("d0/f0.bin"));
        WriteFile(Host("d0/f0.bin"), f.insert(1000, "inserted"));
        WriteFile(Host("d1/f1.bin"), RandomBytes(50000, 99));
        fs::remove(Host("d2/f2.bin"));
      }
      const uint64_t when = ++time_;
      BackupRoundResult results[2];
      for (int k = 0; k < 2; ++k) {
        options_.dataFolder = folders[k];
        options_.workers = workers[k];
        options_.backupTime = when;
        bueng::testing::UseDeterministicIvs(1234);
        CallContext ctx;
        const uint32_t rc = RunBackupRound(ctx, options_, results[k]);
        bueng::testing::ResetIvSource();
        ASSERT_EQ(rc, 0u) << std::hex << ctx.GetCode();
        if (limitKb == 0) {
          ExpectRestores(results[k]);
        } else {
          (void)Restored(results[k]);  // what it holds verifies
        }
      }
      const BackupRoundResult& a = results[0];
      const BackupRoundResult& b = results[1];
      EXPECT_GT(a.stats.archiveBlocks, 0u);
      EXPECT_EQ(a.walkCode, b.walkCode);
      EXPECT_EQ(a.walkCode, limitKb != 0 && round == 0 ? code::kSessionDataLimit : 0u);
      // Entries name the chunks their blocks went to, without workers too.
      uint32_t lastChunk = 0;
      for (const auto& [path, v] : Entries(a.catalogPath)) lastChunk = std::max(lastChunk, v.chunk);
      if (round == 0) {
        EXPECT_GT(lastChunk, 3u);  // some hundreds of KB of blocks in 64 KiB chunks
      }
      EXPECT_EQ(a.archiveBytes, b.archiveBytes);
      EXPECT_TRUE(ReadHostFile(data_->host(Utf16ToUtf8(a.archivePath.substr(3)))) ==
                  ReadHostFile(other.host(Utf16ToUtf8(b.archivePath.substr(3)))));
      const std::string ca = ReadHostFile(data_->host(Utf16ToUtf8(a.catalogPath.substr(3))));
      const std::string cb = ReadHostFile(other.host(Utf16ToUtf8(b.catalogPath.substr(3))));
      EXPECT_EQ(ca.size(), cb.size());
      EXPECT_EQ(std::mismatch(ca.begin(), ca.end(), cb.begin(), cb.end()).first - ca.begin(),
                static_cast<std::ptrdiff_t>(ca.size()));
    }
  }
  options_.settings.sessionDataLimitKb = 0;
}

TEST_F(BackupRoundTest, DamagedPreviousCatalogIsPutAsideAndTheSetStartsAnew) {
  WriteFile(Host("a.bin"), RandomBytes(9000, 30));
  const BackupRoundResult first = Round();
  const std::string catalogHost = data_->host(Utf16ToUtf8(first.catalogPath.substr(3)));
  std::string image = ReadHostFile(catalogHost);
  image[image.size() / 2] ^= 0x5A;
  WriteFile(catalogHost, image);
  const BackupRoundResult second = Round();
  EXPECT_TRUE(second.previousCatalogPath.empty());
  EXPECT_EQ(second.stats.archiveBlocks, 5u);  // stored again
  EXPECT_TRUE(ReadHostFile(catalogHost + ".BAD") == image);
  EXPECT_FALSE(fs::exists(catalogHost));
  ExpectRestores(second);
  const BackupRoundResult third = Round();
  EXPECT_EQ(third.previousCatalogPath, second.catalogPath);
  EXPECT_EQ(third.stats.archiveBlocks, 0u);

  // A profile value that is no catalog name is not followed.
  const std::u16string profile = (*data_)() + kProfileFileName;
  ASSERT_EQ(ProfileWriteText(u"Home", kKeyLastBackup, u"..\\..\\x", profile.c_str()), 0u);
  const BackupRoundResult fourth = Round();
  EXPECT_TRUE(fourth.previousCatalogPath.empty());
  EXPECT_EQ(fourth.stats.archiveBlocks, 5u);
  ExpectRestores(fourth);
}

// Entries that change kind or go with their folder, and a drive left out of a round.
TEST_F(BackupRoundTest, TreeShapeChangesAndDrivesLeftOut) {
  test::MappedDrive second(u'W');
  CallContext ctx;
  ASSERT_EQ(rules_.LoadIncludes(ctx, {u"T:\\*\\*", u"W:\\*\\*"}, true), 0u);
  options_.drives = {u'T', u'W'};
  WriteFile(Host("x"), "x was a file");
  WriteFile(Host("y/inner.txt"), "y was a folder");
  WriteFile(Host("gone/deep/er/f.txt"), RandomBytes(3000, 1));
  WriteFile(Host("gone/g.txt"), "g");
  WriteFile(second.host("w/on-w.bin"), RandomBytes(5000, 2));
  const BackupRoundResult first = Round();
  Tree both = SourceTree();
  both[second("w/on-w.bin")] = ReadHostFile(second.host("w/on-w.bin"));
  ExpectRestores(first, both);

  fs::remove(Host("x"));
  WriteFile(Host("x/now.txt"), "x is a folder");
  fs::remove_all(Host("y"));
  WriteFile(Host("y"), "y is a file");
  fs::remove_all(Host("gone"));
  options_.drives = {u'T'};
  const BackupRoundResult shaped = Round();
  // Deleted: x, y\inner.txt, gone\g.txt. Retired while kept: gone\deep\er\f.txt, left over at
  // the drive's end, and the file of the drive left out.
  EXPECT_EQ(shaped.stats.deleted.files, 3u);
  EXPECT_EQ(shaped.stats.retired.files, 2u);
  const auto entries = Entries(shaped.catalogPath);
  for (const auto& [path, v] : entries)
    if (path.starts_with(u"T:\\gone")) {
      EXPECT_TRUE(v.deleted) << Utf16ToUtf8(path);
    }
  // W was not walked: its files are kept with their history, not restored in this revision.
  ASSERT_TRUE(entries.count(second("w/on-w.bin")));
  EXPECT_TRUE(entries.at(second("w/on-w.bin")).deleted);
  EXPECT_EQ(entries.at(second("w/on-w.bin")).blocks, 3u);
  ExpectRestores(shaped);

  options_.drives = {u'T', u'W'};
  const BackupRoundResult again = Round();
  EXPECT_EQ(again.stats.archiveBlocks, 0u);
  both = SourceTree();
  both[second("w/on-w.bin")] = ReadHostFile(second.host("w/on-w.bin"));
  ExpectRestores(again, both);
}

// A round that fails part way (cancelled while a file is read, the archive cannot be written)
// leaves the data folder as it was: the next round starts from the same previous catalog.
TEST_F(BackupRoundTest, FailedRoundLeavesTheFolderAsItWas) {
  platform::faults::ScopedReset reset;
  // The n-th read must be the compare loop's own: no digests made ahead on a second thread.
  options_.settings.digestAhead = false;
  for (int i = 0; i < 4; ++i)
    WriteFile(Host("f" + std::to_string(i) + ".bin"), RandomBytes(100000, 110 + i));
  const BackupRoundResult first = Round();
  const auto listing = [this] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(data_->dir().path()))
      files[e.path().filename().string()] = ReadHostFile(e.path());
    return files;
  };
  const auto before = listing();
  for (int i = 0; i < 4; ++i)
    WriteFile(Host("f" + std::to_string(i) + ".bin"), RandomBytes(100000, 120 + i));
  struct Case {
    const char* name;
    std::function<void(Hooks&)> setUp;
  };
  const Case cases[] = {
      {"cancelled", [](Hooks& h) { h.cancelAt = 2; }},
      {"archive not written",
       [](Hooks& h) {
         h.onFile = [] { platform::faults::Arm(platform::faults::Op::Write, 1, ENOSPC, true); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hooks hooks;
    hooks.target = u"f2.bin";
    c.setUp(hooks);
    {
      ProgressScope scope(&hooks, &hooks);
      CallContext ctx;
      BackupRoundResult r;
      options_.backupTime = ++time_;
      EXPECT_NE(RunBackupRound(ctx, options_, r), 0u);
    }
    platform::faults::Reset();
    const auto after = listing();
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, bytes] : before) {
      ASSERT_TRUE(after.count(name)) << name;
      EXPECT_TRUE(after.at(name) == bytes) << name;
    }
  }
  const BackupRoundResult next = Round();
  EXPECT_EQ(next.previousCatalogPath, first.catalogPath);
  ExpectRestores(next);
}

}  // namespace
}  // namespace bueng
