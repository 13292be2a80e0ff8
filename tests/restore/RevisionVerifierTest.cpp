// The revision check on real catalogs and archives: two backups, the second referring to blocks of
// the first archive, reassemble byte for byte; each kind of damage fails the files it touches with
// its code and leaves the others verified; library and digest-only files are counted, not failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/NewArcIo.h"
#include "archive/NewSecIo.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileRawIo.h"
#include "catalog/CatalogTestKit.h"
#include "catalog/DbFormat.h"
#include "catalog/SetFolder.h"
#include "restore/RevisionReader.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;
using test::Args;
using test::Item;
using test::Root;

// Same seed, same bytes on every run, so c_ can be built from a_ and still match what was stored;
// each draw keeps only its low 8 bits.
std::vector<uint8_t> Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Splits into 2048-byte spans, the last one shorter: 5000 bytes give 2048, 2048 and 904, so 3
// pieces; 70000 bytes give 34 full pieces and one of 368, so 35; an empty vector gives none. The
// spans point into data, so data must outlive them.
std::vector<std::span<const uint8_t>> Pieces(const std::vector<uint8_t>& data) {
  std::vector<std::span<const uint8_t>> out;
  for (size_t at = 0; at < data.size(); at += 2048)
    out.push_back(
        std::span<const uint8_t>(data).subspan(at, std::min<size_t>(2048, data.size() - at)));
  return out;
}

// Collects one file's bytes and whether the stream was ended.
struct Collect final : ContentSink {
  std::vector<uint8_t> bytes;
  bool ended = false;
  // A zero length marks the end of the file; EXPECT_FALSE(ended) fails on any call after that,
  // including a second end. No piece may exceed kContentBlockBytes.
  uint32_t Put(const uint8_t* data, uint32_t length) override {
    EXPECT_LE(length, kContentBlockBytes);
    EXPECT_FALSE(ended);
    if (length == 0) ended = true;
    bytes.insert(bytes.end(), data, data + length);
    return 0;
  }
};

// Chosen per case in Build. kWrongDigest and kUnknownSet change records of the second catalog; the
// others change archive files after both catalogs are written, so the catalogs still describe the
// undamaged data.
enum class Damage {
  kNone,
  kFlipPayload,
  kBadHeader,
  kTruncate,
  kMissingArchive,
  kWrongDigest,
  kUnknownSet
};

class RevisionVerifierTest : public ::testing::Test {
 protected:
  // Backup 1 (archive 1): Docs\a.bin (3 blocks), an empty file, big.iso as a digest only.
  // Backup 2 (archive 2): a.bin unchanged (its blocks in archive 1), Docs\b.bin (new, random),
  // d.txt (new, compressible), c.bin (block 0 shared with a.bin in archive 1, block 1 new and the
  // last block of archive 2), lib.dll held by the library, gone.txt deleted.
  void Build(Damage damage = Damage::kNone) {
    a_ = Random(5000, 1);
    b_ = Random(3000, 2);
    // c.bin's first 2048 bytes equal a.bin's block 0, and 1000 new bytes follow: 3048 bytes, 2
    // pieces.
    c_ = std::vector<uint8_t>(a_.begin(), a_.begin() + 2048);
    const auto tail = Random(1000, 3);
    c_.insert(c_.end(), tail.begin(), tail.end());
    d_.resize(70000);  // more than one piece for the sink
    for (size_t i = 0; i < d_.size(); ++i) d_[i] = static_cast<uint8_t>('a' + i % 11);
    // Expected bytes for every file that should reach a sink; big.iso, lib.dll and zgone.txt have
    // no entry, because none of them gets one.
    contents_ = {{u"C:\\Docs\\a.bin", a_},
                 {u"C:\\Docs\\b.bin", b_},
                 {u"C:\\c.bin", c_},
                 {u"C:\\d.txt", d_},
                 {u"C:\\empty.txt", {}}};

    CallContext ctx;
    {
      NewSecIo arc;
      const ArchiveKey key = test::Key(1);
      ASSERT_EQ(arc.CreateArchive(ctx, Path(1, u".ARC").c_str(), true, &key, true, 0), 0u);
      // a.bin's three pieces are written as set 0 blocks, which both catalogs cite for a.bin.
      Store(arc, a_, 0);
      ASSERT_EQ(arc.Close(ctx), 0u);
      NewDbIo w;
      const std::u16string path = Path(1, u".VDB");
      ASSERT_EQ(w.Create(ctx, Args(path, 1)), 0u);
      ASSERT_EQ(w.BeginEntry(ctx, Root(), {}), 0u);
      ASSERT_EQ(w.BeginEntry(ctx, Item("Docs", 1, true), {}), 0u);
      PutFile(w, "a.bin", 2, a_, {0, 0, 0});
      PutFile(w, "empty.txt", 1, {}, {});
      PutDigestOnly(w);
      ASSERT_EQ(w.Close(ctx), 0u);
    }
    // The second catalog is created with this one open (Args with &first), so its records can
    // point at blocks of archive 1.
    DbIo first;
    ASSERT_EQ(first.Open(ctx, Path(1, u".VDB"), {}), 0u);
    NewSecIo arc;
    const ArchiveKey key = test::Key(2);
    // Several chunks; c.bin's new block is the last of the last one.
    ASSERT_EQ(arc.CreateArchive(ctx, Path(2, u".ARC").c_str(), true, &key, false, 2500), 0u);
    Store(arc, b_, 1);
    Store(arc, d_, 1);
    // Only c.bin's second piece goes into archive 2; its first piece is already in archive 1 as
    // a.bin's block 0.
    Store(arc, std::vector<uint8_t>(c_.begin() + 2048, c_.end()), 1);
    // Without at least two chunks, the truncation case would not test a block at the end of a
    // later chunk.
    ASSERT_GE(arc.archive().CurrentChunk(), 2u);
    ASSERT_EQ(arc.Close(ctx), 0u);
    NewDbIo w;
    ASSERT_EQ(w.Create(ctx, Args(Path(2, u".VDB"), 2, &first)), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, Root(), {}), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, Item("Docs", 1, true), {}), 0u);
    // Only the digest in catalog 2 changes; the blocks are intact, so a.bin reassembles correctly
    // and then fails the digest check alone.
    PutFile(w, "a.bin", 2, a_, {0, 0, 0}, damage == Damage::kWrongDigest);
    PutFile(w, "b.bin", 2, b_, {1, 1});
    PutFile(w, "c.bin", 1, c_, {0, 1});
    // One set per piece, 35 entries, all set 1; kUnknownSet points the first piece at set 9, which
    // no archive holds.
    std::vector<uint16_t> dSets(Pieces(d_).size(), 1);
    if (damage == Damage::kUnknownSet) dSets[0] = 9;
    PutFile(w, "d.txt", 1, d_, dSets);
    PutFile(w, "empty.txt", 1, {}, {});
    PutDigestOnly(w);
    // A file the service's library holds: one record of the whole file's digest and size.
    De whole;
    whole.md5 = Md5Of("library", 7);
    whole.size = 7;
    // kNoArchive means no archive is read for this file; the report counts it in libraryFiles, not
    // verifiedFiles.
    whole.archiveSet = dbfmt::kNoArchive;
    FileDigest libDigest{whole.md5, 7, 0};
    EntryStart lib;
    lib.blockCount = 1;
    lib.digest = &libDigest;
    ASSERT_EQ(w.BeginEntry(ctx, Item("lib.dll", 1, false, 7), lib), 0u);
    ASSERT_EQ(w.AddBlock(ctx, whole), 0u);
    ASSERT_EQ(w.EndEntry(ctx), 0u);
    EntryStart gone;
    gone.deleted = true;
    // The report counts 7 files, so this deleted entry is not one of them.
    ASSERT_EQ(w.BeginEntry(ctx, Item("zgone.txt", 1, false, 1), gone), 0u);
    ASSERT_EQ(w.Close(ctx), 0u);

    const std::string arc2 = drive_->host("0000000000000002.ARC");
    if (damage == Damage::kFlipPayload) FlipByte(arc2, 19 + 29);  // IV of b.bin's first block
    if (damage == Damage::kBadHeader) FlipByte(arc2, 19);         // signature of the first block
    // The last block of archive 2 is c.bin's new one, so cutting bytes off the end should fail
    // c.bin alone.
    if (damage == Damage::kTruncate) fs::resize_file(arc2, fs::file_size(arc2) - 32 - 8);
    // a.bin and block 0 of c.bin live in archive 1, so both fail with kNotFound.
    if (damage == Damage::kMissingArchive) fs::remove(drive_->host("0000000000000001.ARC"));
  }

  // Name of the catalog or archive for a descriptor in the mapped drive's folder.
  std::u16string Path(uint64_t descriptor, const char16_t* extension) {
    return SetFileName((*drive_)(), descriptor, extension);
  }

  // One block per 2048-byte piece, all tagged with the same set; the newChunk output is ignored.
  void Store(NewSecIo& arc, const std::vector<uint8_t>& data, uint16_t set) {
    CallContext ctx;
    for (auto piece : Pieces(data)) {
      uint32_t newChunk = 0;
      ASSERT_EQ(arc.WriteBlock(ctx, BlockRecordOf(piece, set), piece, newChunk), 0u);
    }
  }

  // Writes the whole-file digest, then one block record per piece; sets must have one entry per
  // piece, which is asserted. Files in Docs use depth 2, files in the root depth 1.
  void PutFile(NewDbIo& w, const std::string& name, uint16_t depth,
               const std::vector<uint8_t>& data, const std::vector<uint16_t>& sets,
               bool wrongDigest = false) {
    CallContext ctx;
    FileDigest digest{Md5Of(data.data(), data.size()), data.size(), 0};
    // Flips one bit of the stored digest, so it no longer matches the real bytes.
    if (wrongDigest) digest.md5[5] ^= 1;
    EntryStart s;
    s.blockCount = static_cast<uint32_t>(sets.size());
    s.digest = &digest;
    ASSERT_EQ(w.BeginEntry(ctx, Item(name, depth, false, data.size()), s), 0u);
    const auto pieces = Pieces(data);
    ASSERT_EQ(pieces.size(), sets.size());
    for (size_t i = 0; i < pieces.size(); ++i)
      ASSERT_EQ(w.AddBlock(ctx, BlockRecordOf(pieces[i], sets[i])), 0u);
    ASSERT_EQ(w.EndEntry(ctx), 0u);
  }

  // A file of a first backup that stored digests only: a size, a digest, no block records.
  void PutDigestOnly(NewDbIo& w) {
    CallContext ctx;
    // The digest and size describe no stored bytes and there are no block records, so the verifier
    // can only count the file.
    FileDigest digest{Md5Of("x", 1), 10000, 0};
    EntryStart s;
    s.digest = &digest;
    ASSERT_EQ(w.BeginEntry(ctx, Item("big.iso", 1, false, 10000), s), 0u);
    ASSERT_EQ(w.EndEntry(ctx), 0u);
  }

  // Reads the byte at offset and writes it back XORed in place; the file length stays the same.
  static void FlipByte(const std::string& host, uint64_t offset) {
    std::fstream f(host, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(c ^ 0x5A));
  }

  uint32_t Verify(uint64_t descriptor, VerifyReport& report) {
    // Cleared so that each run collects from scratch. std::map::operator[] creates a sink the
    // first time a path is asked for, and pointers into a std::map stay valid as more paths are
    // added.
    sinks_.clear();
    VerifyOptions options;
    options.catalogPath = Path(descriptor, u".VDB");
    options.sinkFor = [this](const DbIo& entry) { return &sinks_[entry.FullPath()]; };
    CallContext ctx;
    return VerifyRevision(ctx, options, report);
  }

  // Held by pointer so each damage case can replace the folder.
  std::unique_ptr<test::MappedDrive> drive_ = std::make_unique<test::MappedDrive>(u'V');
  std::vector<uint8_t> a_, b_, c_, d_;
  std::map<std::u16string, std::vector<uint8_t>> contents_;
  std::map<std::u16string, Collect> sinks_;
};

TEST_F(RevisionVerifierTest, BothRevisionsReassembleByteForByte) {
  Build();
  VerifyReport report;
  // On failure, prints the first problem's text.
  ASSERT_EQ(Verify(2, report), 0u) << (report.problems.empty() ? "" : report.problems[0].text);
  // Five files with content, plus the library file and the digest-only file.
  EXPECT_EQ(report.files, 7u);
  // The empty file counts as verified; the library and digest-only files do not.
  EXPECT_EQ(report.verifiedFiles, 5u);
  EXPECT_EQ(report.bytes, a_.size() + b_.size() + c_.size() + d_.size());
  EXPECT_EQ(report.folders, 2u);
  EXPECT_EQ(report.emptyFiles, 1u);
  EXPECT_EQ(report.libraryFiles, 1u);
  EXPECT_EQ(report.digestOnlyFiles, 1u);
  EXPECT_EQ(report.failures, 0u);
  EXPECT_EQ(report.archives, 2u);
  // 42 blocks read: a.bin 3, b.bin 2, c.bin 2, d.txt 35; the empty file and the library file add
  // none.
  EXPECT_EQ(report.blocks, 3u + 2u + 2u + 35u);
  ASSERT_EQ(sinks_.size(), contents_.size());
  for (const auto& [path, bytes] : contents_) {
    SCOPED_TRACE(Utf16ToUtf8(path));
    EXPECT_TRUE(sinks_[path].ended);
    EXPECT_EQ(sinks_[path].bytes, bytes);
  }

  // The same report is reused, so these counts only hold if VerifyRevision resets it.
  ASSERT_EQ(Verify(1, report), 0u);
  // Backup 1 holds a.bin, empty.txt and big.iso.
  EXPECT_EQ(report.files, 3u);
  EXPECT_EQ(report.verifiedFiles, 2u);
  EXPECT_EQ(report.digestOnlyFiles, 1u);
  EXPECT_EQ(report.archives, 1u);
  EXPECT_EQ(sinks_[u"C:\\Docs\\a.bin"].bytes, a_);
}

TEST_F(RevisionVerifierTest, NewestCatalogOfAFolder) {
  Build();
  // None of these three files counts as a catalog: one name is not a descriptor, one is not a
  // .VDB, and one has a non-hex digit. Descriptor 2 must still win.
  drive_->dir().write("notes.VDB", "x");
  drive_->dir().write("00000000000000FF.ARC", "x");
  drive_->dir().write("000000000000000G.VDB", "x");
  CallContext ctx;
  std::u16string path;
  ASSERT_EQ(FindNewestSetCatalog(ctx, (*drive_)(), kAnySet, path), 0u);
  EXPECT_EQ(path, Path(2, u".VDB"));
  drive_->dir().mkdir("none");
  // An empty folder and a folder that does not exist both give kNotFound.
  EXPECT_EQ(FindNewestSetCatalog(ctx, (*drive_)("none"), kAnySet, path), code::kNotFound);
  EXPECT_EQ(FindNewestSetCatalog(ctx, (*drive_)("absent"), kAnySet, path), code::kNotFound);
}

TEST_F(RevisionVerifierTest, DamageFailsOnlyTheFilesItTouches) {
  struct Case {
    const char* name;
    Damage damage;
    std::map<std::u16string, uint32_t> failing;
    bool archiveProblem;  // the damaged archive is reported as well
  };
  // With a bad header, every file with a block in archive 2 fails, while a.bin, whose blocks are
  // all in archive 1, still verifies. A flipped IV byte fails only the file that owns the block.
  const Case cases[] = {
      {"flipped payload byte",
       Damage::kFlipPayload,
       {{u"C:\\Docs\\b.bin", code::kWrongKey}},
       false},
      {"damaged block header",
       Damage::kBadHeader,
       {{u"C:\\Docs\\b.bin", code::kBadFileFormat},
        {u"C:\\c.bin", code::kBadFileFormat},
        {u"C:\\d.txt", code::kBadFileFormat}},
       true},
      {"truncated archive", Damage::kTruncate, {{u"C:\\c.bin", code::kBadFileFormat}}, true},
      {"missing archive",
       Damage::kMissingArchive,
       {{u"C:\\Docs\\a.bin", code::kNotFound}, {u"C:\\c.bin", code::kNotFound}},
       false},
      {"wrong digest in catalog",
       Damage::kWrongDigest,
       {{u"C:\\Docs\\a.bin", code::kDigestMismatch}},
       false},
      {"unknown archive set", Damage::kUnknownSet, {{u"C:\\d.txt", code::kMalformedRecord}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old drive is destroyed before the new one takes the same letter.
    drive_.reset();  // a fresh folder per case
    drive_ = std::make_unique<test::MappedDrive>(u'V');
    Build(c.damage);
    VerifyReport report;
    const uint32_t rc = Verify(2, report);
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(report.failures, c.failing.size());
    // Five files carry content; each failing one drops out of the verified count.
    EXPECT_EQ(report.verifiedFiles, 5u - c.failing.size());
    EXPECT_EQ(report.libraryFiles, 1u);
    EXPECT_EQ(report.digestOnlyFiles, 1u);
    std::map<std::u16string, uint32_t> failed;
    size_t archiveProblems = 0;
    for (const VerifyProblem& p : report.problems) {
      EXPECT_FALSE(p.text.empty());
      // Problems on .ARC paths are archive problems, always with kBadFileFormat; every other
      // problem is a file's and is compared by path and code.
      if (p.path.ends_with(u".ARC")) {
        ++archiveProblems;
        EXPECT_EQ(p.code, code::kBadFileFormat);
      } else {
        failed[p.path] = p.code;
      }
    }
    EXPECT_EQ(failed, c.failing);
    EXPECT_EQ(archiveProblems, c.archiveProblem ? 1u : 0u);
    for (const auto& [path, bytes] : contents_) {
      SCOPED_TRACE(Utf16ToUtf8(path));
      const bool fails = c.failing.count(path) != 0;
      // A failing file never receives the end marker; every other file ends and matches byte for
      // byte.
      EXPECT_EQ(sinks_[path].ended, !fails);
      if (!fails) {
        EXPECT_EQ(sinks_[path].bytes, bytes);
      }
    }
  }
}

}  // namespace
}  // namespace bueng
