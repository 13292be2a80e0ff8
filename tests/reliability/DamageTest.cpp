// Files the engine wrote, damaged at every part of their layout (one byte flipped at the start,
// middle and end of each part; cut at each part's start and by one byte; extended by one byte, a
// block of zeros or garbage): the reader or checker names the damage with its code and nothing
// wrong comes out. A restore from a damaged archive or medium copy installs no wrong bytes: the
// target stays absent or keeps its old bytes, and the file is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/ArcFormat.h"
#include "archive/ArcScan.h"
#include "archive/BlockFormat.h"
#include "backup/BackupRound.h"
#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "base/FileRawIo.h"
#include "base/Progress.h"
#include "catalog/CatalogBrowse.h"
#include "catalog/ComputeDiff.h"
#include "catalog/DbFormat.h"
#include "catalog/DbIo.h"
#include "catalog/DifFormat.h"
#include "catalog/DifIo.h"
#include "catalog/ListFileFormat.h"
#include "catalog/ListFileIo.h"
#include "catalog/SetFolder.h"
#include "engine/BrowseOps.h"
#include "media/BuiltInMedia.h"
#include "platform/Utf.h"
#include "restore/RevisionReader.h"
#include "select/IclFormat.h"
#include "select/InclExcl.h"
#include "session/LocalBackup.h"
#include "session/LocalPurge.h"
#include "session/LocalRestore.h"
#include "session/ModifyCatalog.h"
#include "settings/BuSettings.h"
#include "settings/RegistryEmu.h"
#include "support/MappedDrive.h"
#include "support/SetCatalogs.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& host, const Bytes& bytes) {
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The files of a folder (not below it) and their bytes.
using Folder = std::map<std::string, Bytes>;

Folder FilesOf(const std::string& folder) {
  Folder files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) files[e.path().filename()] = ReadBytes(e.path());
  return files;
}

// Puts a folder back as FilesOf saw it.
void RestoreFolder(const std::string& folder, const Folder& files) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) fs::remove(e.path());
  for (const auto& [name, bytes] : files) WriteBytes(folder + "/" + name, bytes);
}

std::string RandomText(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string Why(CallContext& ctx) {
  char16_t text[512];
  ctx.DescribeWithSite(text, 512, true);
  return Utf16ToUtf8(text);
}

// Compressible text without two equal blocks.
std::string Lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// What a sealed file of `size` bytes answers when its seal does not hold.
uint32_t SealCode(size_t size) {
  return size <= kMd5Bytes ? code::kTooShortForDigest : code::kDigestMismatch;
}

// One part of a file's layout: [begin, end).
struct Region {
  std::string name;
  size_t begin = 0;
  size_t end = 0;
};

enum class Cut { kFlip, kTruncate, kExtend };

struct Damaged {
  std::string label;
  Cut cut = Cut::kFlip;
  std::string region;  // the part hit (flips and cuts)
  size_t at = 0;       // the byte flipped, or the length cut to
  Bytes bytes;
};

// Every damage of the table: each part flipped at its first, middle and last byte and cut at its
// start; the whole cut by one byte and extended by one byte, a block of zeros and garbage.
std::vector<Damaged> DamagesOf(const Bytes& intact, const std::vector<Region>& regions) {
  std::vector<Damaged> out;
  for (const Region& r : regions) {
    EXPECT_LT(r.begin, r.end) << r.name;
    EXPECT_LE(r.end, intact.size()) << r.name;
    if (r.begin >= r.end || r.end > intact.size()) continue;
    const std::set<size_t> positions{r.begin, r.begin + (r.end - r.begin) / 2, r.end - 1};
    for (size_t at : positions) {
      Damaged d{"flip " + r.name + " @" + std::to_string(at), Cut::kFlip, r.name, at, intact};
      d.bytes[at] ^= 0xFF;
      out.push_back(std::move(d));
    }
    Damaged cut{"cut at " + r.name + " @" + std::to_string(r.begin), Cut::kTruncate, r.name,
                r.begin, Bytes(intact.begin(), intact.begin() + r.begin)};
    out.push_back(std::move(cut));
  }
  out.push_back({"cut by one byte", Cut::kTruncate, regions.back().name, intact.size() - 1,
                 Bytes(intact.begin(), intact.end() - 1)});
  const std::string garbage = RandomText(61, 7);
  const std::pair<const char*, Bytes> tails[] = {
      {"one byte", Bytes(1, 0x5A)},
      {"a block of zeros", Bytes(2048, 0)},
      {"garbage", Bytes(garbage.begin(), garbage.end())}};
  for (const auto& [name, tail] : tails) {
    Damaged d{std::string("extended by ") + name, Cut::kExtend, "", intact.size(), intact};
    d.bytes.insert(d.bytes.end(), tail.begin(), tail.end());
    out.push_back(std::move(d));
  }
  return out;
}

// The parts of a sealed catalog: prefix, header, variable area, archive keys, embedded files,
// revision table, entries (up to the first block record, when there is one), block records of
// that entry, trailer, seal. Positions come from the catalog as its own reader sees it.
std::vector<Region> CatalogRegions(const Bytes& file) {
  std::vector<Region> out;
  CallContext ctx;
  DbIo db;
  EXPECT_EQ(db.OpenImage(ctx, file, {}), 0u) << std::hex << ctx.GetCode();
  if (!db.IsOpen()) return out;
  ByteReader r(file.data(), file.size());
  const uint32_t variableLength = r.U32At(dbfmt::kPrefixBytes + dbfmt::kHdrVariableLength);
  const size_t headerEnd = dbfmt::kPrefixBytes + dbfmt::kHeaderBytes;
  const size_t areaEnd = headerEnd + std::max<size_t>(dbfmt::kVariableAreaMin, variableLength);
  const size_t keysEnd = areaEnd + db.ArchiveKeys().size() * dbfmt::kArchiveKeyBytes;
  const size_t embeddedEnd = db.EmbeddedPosition() + db.EmbeddedLength();
  EXPECT_EQ(db.EmbeddedPosition(), keysEnd);
  const size_t revisionsEnd = embeddedEnd + dbfmt::kRevisionHeadBytes +
                              db.TotalRevisionCount() * dbfmt::kRevisionRecordBytes;
  const size_t trailer = file.size() - dbfmt::kTrailerBytes;
  size_t blocksAt = 0;
  size_t blocksEnd = 0;
  EXPECT_EQ(db.NextEntry(ctx), 0u);
  EXPECT_EQ(db.EntryPosition(), revisionsEnd);
  do {
    De record;
    if (db.IsFolder() || db.BlockCount() == 0 || db.NextBlock(ctx, record) != 0) continue;
    const auto it = std::search(file.begin() + db.EntryPosition(), file.end(), record.md5.begin(),
                                record.md5.end());
    EXPECT_NE(it, file.end());
    blocksAt = static_cast<size_t>(it - file.begin());
    blocksEnd = blocksAt + db.BlockCount() * dbfmt::kDeBytes;
    break;
  } while (db.NextEntry(ctx) == 0);
  (void)db.Close(ctx);

  out = {{"prefix", 0, dbfmt::kPrefixBytes},
         {"header", dbfmt::kPrefixBytes, headerEnd},
         {"variable area", headerEnd, areaEnd},
         {"archive keys", areaEnd, keysEnd}};
  if (embeddedEnd > keysEnd) out.push_back({"embedded files", keysEnd, embeddedEnd});
  out.push_back({"revision table", embeddedEnd, revisionsEnd});
  if (blocksAt != 0) {
    out.push_back({"entries", revisionsEnd, blocksAt});
    out.push_back({"block records", blocksAt, blocksEnd});
    out.push_back({"entries after the block records", blocksEnd, trailer});
  } else {
    out.push_back({"entries", revisionsEnd, trailer});
  }
  out.push_back({"trailer", trailer, file.size() - dbfmt::kSealBytes});
  out.push_back({"seal", file.size() - dbfmt::kSealBytes, file.size()});
  return out;
}

// A sealed catalog, damaged, does not open; opened without its seal check it is walked to an end
// (its own codes) without reading outside the file.
void ExpectCatalogRefused(const Damaged& d) {
  CallContext ctx;
  DbIo db;
  EXPECT_EQ(db.OpenImage(ctx, d.bytes, {}), SealCode(d.bytes.size()));
  EXPECT_FALSE(db.IsOpen());

  DbIo raw;
  DbOpenOptions unverified;
  unverified.skipVerification = true;
  if (raw.OpenImage(ctx, d.bytes, unverified) != 0) return;
  size_t steps = 0;
  while (raw.NextEntryRaw(ctx) == 0 && ++steps < 100000) {
    De block;
    while (raw.NextBlock(ctx, block) == 0 && ++steps < 100000) {
    }
    VersionRecord version;
    while (raw.NextVersion(ctx, version) == 0 && ++steps < 100000) {
    }
  }
  EXPECT_LT(steps, 100000u) << "the walk of a damaged catalog does not end";
  (void)raw.Close(ctx);
}

// One file's bytes as the revision reader hands them over.
struct Collect final : ContentSink {
  std::string bytes;
  bool ended = false;
  uint32_t Put(const uint8_t* data, uint32_t length) override {
    if (length == 0) ended = true;
    bytes.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }
};

// ---- Catalogs, archives and differences of backup rounds ------------------------------------

class RoundDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallContext ctx;
    ASSERT_EQ(rules_.LoadIncludes(ctx, {u"T:\\*\\*"}, true), 0u);
    options_.dataFolder = data_();
    options_.setName = u"Home";
    options_.drives = {u'T'};
    options_.rules = &rules_;
    options_.key = {1, 2, 3, 4, 5, 6, 7, 8};
    options_.settings.minimumFreeSpaceKb = 0;
    options_.chunkLimit = 4096;  // several chunks
    tree_ = {{"a.bin", RandomText(5000, 1)},
             {"d/b.bin", RandomText(3000, 2)},
             {"d/c.txt", Lines(900)},
             {"e.txt", "echo"}};
    for (const auto& [name, bytes] : tree_) src_.dir().write(name, bytes);
    first_ = Round();
  }

  BackupRoundResult Round() {
    CallContext ctx;
    BackupRoundResult r;
    options_.backupTime = ++time_;
    EXPECT_EQ(RunBackupRound(ctx, options_, r), 0u) << std::hex << ctx.GetCode();
    return r;
  }

  std::string Host(const std::u16string& enginePath) const {
    const size_t slash = enginePath.rfind(u'\\');
    return data_.host(Utf16ToUtf8(enginePath.substr(slash + 1)));
  }

  // Reassembles a round's revision: every file that comes out whole has its bytes.
  uint32_t VerifyFirst(VerifyReport& report) { return Verify(first_.catalogPath, report); }
  uint32_t Verify(const std::u16string& catalogPath, VerifyReport& report) {
    std::map<std::u16string, Collect> sinks;
    VerifyOptions options;
    options.catalogPath = catalogPath;
    options.sinkFor = [&sinks](const DbIo& entry) { return &sinks[entry.FullPath()]; };
    CallContext ctx;
    const uint32_t rc = VerifyRevision(ctx, options, report);
    uint64_t ended = 0;
    for (const auto& [path, sink] : sinks) {
      if (!sink.ended) continue;
      ++ended;
      const std::string name = Utf16ToUtf8(path.substr(3));
      std::string relative = name;
      std::replace(relative.begin(), relative.end(), '\\', '/');
      EXPECT_TRUE(tree_.count(relative)) << name;
      if (!tree_.count(relative)) continue;
      EXPECT_TRUE(sink.bytes == tree_.at(relative)) << "wrong bytes of " << name;
    }
    EXPECT_EQ(ended, report.verifiedFiles);
    if (report.failures != 0 || !report.problems.empty()) {
      EXPECT_NE(rc, 0u);
    }
    return rc;
  }

  test::MappedDrive src_{u'T'};
  test::MappedDrive data_{u'U'};
  RuleSet rules_;
  BackupRoundOptions options_;
  uint64_t time_ = 133000000000000000ull;
  std::map<std::string, std::string> tree_;
  BackupRoundResult first_;
};

TEST_F(RoundDamageTest, CatalogAtEveryPart) {
  const std::string host = Host(first_.catalogPath);
  const Bytes intact = ReadBytes(host);
  const auto regions = CatalogRegions(intact);
  ASSERT_TRUE(std::any_of(regions.begin(), regions.end(),
                          [](const Region& r) { return r.name == "block records"; }));
  for (const Damaged& d : DamagesOf(intact, regions)) {
    SCOPED_TRACE(d.label);
    ExpectCatalogRefused(d);
    // Nothing of the revision comes out of a damaged catalog.
    WriteBytes(host, d.bytes);
    VerifyReport report;
    EXPECT_NE(VerifyFirst(report), 0u);
    EXPECT_EQ(report.verifiedFiles, 0u);
  }
  WriteBytes(host, intact);
  VerifyReport report;
  EXPECT_EQ(VerifyFirst(report), 0u);
  EXPECT_EQ(report.verifiedFiles, tree_.size());
}

TEST_F(RoundDamageTest, ArchiveAtEveryPart) {
  const std::string host = Host(first_.archivePath);
  const Bytes intact = ReadBytes(host);
  CallContext ctx;
  ArchiveScan scan;
  ASSERT_EQ(ScanArchive(ctx, intact, scan), 0u) << scan.damage;
  ASSERT_GE(scan.chunks.size(), 2u);

  // The file head, the first block's header and payload, the first chunk's trailer and its
  // digest, the second chunk's head, and the last chunk's trailer and digest.
  ByteReader r(intact.data(), intact.size());
  const size_t block = arcfmt::kFileHeadBytes;
  const size_t payload = block + abh::kHeaderBytes;
  const size_t payloadEnd = payload + r.U16At(block + abh::kPayloadSizeAt);
  const ArchiveChunkInfo& one = scan.chunks.front();
  const ArchiveChunkInfo& last = scan.chunks.back();
  const std::vector<Region> regions = {
      {"file head", 0, arcfmt::kFileHeadBytes},
      {"block header", block, payload},
      {"block payload", payload, payloadEnd},
      {"blocks of the first chunk", payloadEnd, one.trailer},
      {"first trailer", one.trailer, one.end - arcfmt::kDigestBytes},
      {"first chunk digest", one.end - arcfmt::kDigestBytes, one.end},
      {"chunk head", scan.chunks[1].start, scan.chunks[1].start + arcfmt::kChunkHeadBytes},
      {"blocks of the last chunk", last.start + arcfmt::kChunkHeadBytes, last.trailer},
      {"last trailer", last.trailer, last.end - arcfmt::kDigestBytes},
      {"last chunk digest", last.end - arcfmt::kDigestBytes, last.end}};
  // Bytes that blocks are made of: a damage there must fail the files that use them.
  auto hitsBlocks = [&](const Damaged& d) {
    if (d.cut == Cut::kExtend) return false;
    const size_t at = d.at;
    const bool inChunkBlocks =
        std::any_of(scan.chunks.begin(), scan.chunks.end(), [&](const auto& c) {
          const size_t first =
              c.start + (c.start == 0 ? arcfmt::kFileHeadBytes : arcfmt::kChunkHeadBytes);
          return at >= first && at < c.trailer;
        });
    if (d.cut == Cut::kTruncate) return at < last.trailer;
    // The first plain bytes, the archive set and the chunk number in a block header are for the
    // server: the reader needs none of them.
    if (d.region == "block header") {
      const size_t field = at - block;
      return !(field >= abh::kFirstBytesAt && field < abh::kBlockSizeAt) &&
             !(field >= abh::kArchiveSetAt && field < abh::kPayloadSizeAt);
    }
    return inChunkBlocks;
  };
  size_t failing = 0;
  for (const Damaged& d : DamagesOf(intact, regions)) {
    SCOPED_TRACE(d.label);
    ArchiveScan damaged;
    EXPECT_EQ(ScanArchive(ctx, d.bytes, damaged), code::kBadFileFormat);
    EXPECT_FALSE(damaged.damage.empty());
    EXPECT_LE(damaged.damageOffset, d.bytes.size());
    WriteBytes(host, d.bytes);
    VerifyReport report;
    const uint32_t rc = VerifyFirst(report);
    if (hitsBlocks(d)) {
      ++failing;
      EXPECT_NE(rc, 0u);
      EXPECT_GT(report.failures, 0u);
    }
  }
  EXPECT_GE(failing, 10u);
  WriteBytes(host, intact);
  VerifyReport report;
  EXPECT_EQ(VerifyFirst(report), 0u);
}

TEST_F(RoundDamageTest, ADamagedPreviousCatalogIsPutAsideAndTheSetStartsAnew) {
  const std::string host = Host(first_.catalogPath);
  const Bytes intact = ReadBytes(host);
  const Folder firstRound = FilesOf(data_.dir().path());
  tree_["e.txt"] = "echo, changed";
  src_.dir().write("e.txt", tree_["e.txt"]);
  for (const Damaged& d : DamagesOf(intact, CatalogRegions(intact))) {
    SCOPED_TRACE(d.label);
    RestoreFolder(data_.dir().path(), firstRound);
    WriteBytes(host, d.bytes);
    const BackupRoundResult next = Round();
    EXPECT_TRUE(next.previousCatalogPath.empty());
    EXPECT_FALSE(fs::exists(host));
    EXPECT_EQ(ReadBytes(host + ".BAD"), d.bytes);
    // Every file was stored again: the new revision alone restores the whole tree.
    VerifyReport report;
    EXPECT_EQ(Verify(next.catalogPath, report), 0u);
    EXPECT_EQ(report.verifiedFiles, tree_.size());
  }
}

TEST_F(RoundDamageTest, DifferenceAtEveryPart) {
  src_.dir().write("a.bin", tree_["a.bin"] + "more");
  const BackupRoundResult second = Round();
  DiffArgs args;
  args.oldPath = first_.catalogPath;
  args.newPath = second.catalogPath;
  const std::u16string difPath = data_("out.DIF");
  args.outPath = difPath;
  CallContext ctx;
  ASSERT_EQ(ComputeDiff(ctx, args), 0u) << Why(ctx);
  const Bytes intact = ReadBytes(data_.host("out.DIF"));
  ASSERT_GT(intact.size(), diffmt::kMinFileBytes);
  const size_t trailer = intact.size() - diffmt::kTrailerBytes;
  const std::vector<Region> regions = {{"head", 0, diffmt::kHeadBytes},
                                       {"names", diffmt::kHeadBytes, diffmt::kFirstRecord},
                                       {"records", diffmt::kFirstRecord, trailer},
                                       {"trailer", trailer, intact.size() - diffmt::kSealBytes},
                                       {"seal", intact.size() - diffmt::kSealBytes, intact.size()}};
  // The rebuilt file keeps its previous bytes unless the whole difference applied.
  const std::string previous = "the previous rebuilt file";
  ASSERT_EQ(ApplyDiff(ctx, data_("out.DIF"), first_.catalogPath, data_("rebuilt.VDB")), 0u);
  EXPECT_EQ(ReadBytes(data_.host("rebuilt.VDB")), ReadBytes(Host(second.catalogPath)));
  for (const Damaged& d : DamagesOf(intact, regions)) {
    SCOPED_TRACE(d.label);
    WriteBytes(data_.host("out.DIF"), d.bytes);
    data_.dir().write("rebuilt.VDB", previous);
    // Too short for head, names and trailer: malformed before any seal is looked at.
    const uint32_t want =
        d.bytes.size() < diffmt::kMinFileBytes ? code::kWrongState : SealCode(d.bytes.size());
    EXPECT_EQ(ApplyDiff(ctx, difPath, first_.catalogPath, data_("rebuilt.VDB")), want);
    EXPECT_EQ(data_.dir().read("rebuilt.VDB"), previous);
    // Without its seal check the reader stays inside the image whatever it finds.
    DifIo dif;
    if (dif.OpenImage(ctx, d.bytes, false) == 0) {
      while (dif.Next(ctx) == 0) {
      }
      dif.Close();
    }
  }
}

// ---- The include/exclude list file ------------------------------------------------------------

TEST(ListFileDamageTest, RuleFileAtEveryPart) {
  test::MappedDrive drive(u'L');
  CallContext ctx;
  RuleSet written;
  ASSERT_EQ(written.LoadIncludes(ctx, {u"C:\\Docs\\*", u"D:\\*\\*.txt"}, true), 0u);
  ASSERT_EQ(written.Save(ctx, drive("Varnex.ICL")), 0u) << std::hex << ctx.GetCode();
  const Bytes intact = ReadBytes(drive.host("Varnex.ICL"));
  ByteReader r(intact.data(), intact.size());
  const size_t excludes = r.U32At(iclfmt::kExcludeOffsetAt);
  const size_t trailer = intact.size() - iclfmt::kTrailerBytes;
  ASSERT_GT(excludes, iclfmt::kDataPos);
  const std::vector<Region> regions = {{"header", 0, iclfmt::kDataPos},
                                       {"include rules", iclfmt::kDataPos, excludes},
                                       {"exclude rules", excludes, trailer},
                                       {"trailer", trailer, intact.size() - iclfmt::kSealBytes},
                                       {"seal", intact.size() - iclfmt::kSealBytes, intact.size()}};

  // A failed load leaves the set as it was.
  RuleSet set;
  ASSERT_EQ(set.LoadIncludes(ctx, {u"Q:\\kept\\*"}, true), 0u);
  size_t keptLength = 0;
  ASSERT_EQ(set.SaveToBuffer(ctx, nullptr, &keptLength), 0u);
  Bytes kept(keptLength);
  ASSERT_EQ(set.SaveToBuffer(ctx, kept.data(), &keptLength), 0u);
  for (const Damaged& d : DamagesOf(intact, regions)) {
    SCOPED_TRACE(d.label);
    WriteBytes(drive.host("Varnex.ICL"), d.bytes);
    EXPECT_EQ(set.Load(ctx, drive("Varnex.ICL"), true), SealCode(d.bytes.size()));
    size_t length = kept.size();
    Bytes now(length);
    ASSERT_EQ(set.SaveToBuffer(ctx, now.data(), &length), 0u);
    EXPECT_EQ(now, kept);
  }
}

// A list file of path records has no seal: a damaged record and what follows it may read as
// anything, but every whole record before the damage loads as it was written, and a list cut
// short loads exactly the records before the cut.
TEST(ListFileDamageTest, PathRecordsAtEveryPart) {
  test::MappedDrive drive(u'L');
  const std::u16string list = drive("sel.lst");
  CallContext ctx;
  const uint8_t data[] = {1, 2, 3, 4, 5};
  const std::u16string paths[] = {u"C:\\a\\one.txt", u"C:\\a\\two.txt", u"C:\\b\\", u"D:\\three"};
  for (const auto& path : paths) {
    ListPathParts parts;
    parts.path = path;
    parts.value = path.size();
    parts.data = data;
    parts.target = u"E:\\to";
    ASSERT_EQ(ListAddPath(ctx, list, parts), 0u);
  }
  ASSERT_EQ(ListClose(ctx, list), 0u);
  const Bytes intact = ReadBytes(drive.host("sel.lst"));

  // Each record's offset and end, and the parts of the second one.
  std::vector<std::pair<size_t, size_t>> records;
  std::vector<Region> regions;
  ByteReader r(intact.data(), intact.size());
  for (size_t at = 0; at < intact.size();) {
    size_t end = at + listfmt::kHeadBytes;
    std::vector<size_t> lengths;
    for (size_t p = 0; p < listfmt::kPartCount; ++p) lengths.push_back(r.U16At(at + 2 * p));
    if (records.size() == 1) {
      regions.push_back({"head", at, end});
      const char* names[] = {"path", "value", "data", "block", "second text"};
      for (size_t p = 0; p < listfmt::kPartCount; ++p) {
        if (lengths[p] != 0) regions.push_back({names[p], end, end + lengths[p]});
        end += lengths[p];
      }
    } else {
      for (size_t length : lengths) end += length;
    }
    records.emplace_back(at, end);
    at = end;
  }
  ASSERT_EQ(records.size(), std::size(paths));
  ASSERT_EQ(records.back().second, intact.size());
  regions.push_back({"last record", records.back().first, intact.size()});

  const auto load = [&](std::map<uint64_t, std::u16string>& items) {
    SelectionList loaded;
    EXPECT_EQ(loaded.LoadFile(ctx, list, ListUse::kEntry), 0u);
    for (size_t i = 0; i < loaded.size(); ++i) {
      ListRecord record;
      EXPECT_EQ(loaded.ReadRecord(ctx, i, record), 0u);
      items[loaded.ItemOffset(i)] = record.Path();
    }
  };
  std::map<uint64_t, std::u16string> original;
  load(original);
  ASSERT_EQ(original.size(), records.size());
  for (const Damaged& d : DamagesOf(intact, regions)) {
    SCOPED_TRACE(d.label);
    WriteBytes(drive.host("sel.lst"), d.bytes);
    std::map<uint64_t, std::u16string> items;
    load(items);
    for (const auto& [begin, end] : records) {
      if (end > d.at) continue;
      EXPECT_EQ(items[begin], original[begin]) << "a whole record before the damage changed";
    }
    if (d.cut == Cut::kTruncate) {
      for (const auto& item : items) {
        const auto offset = item.first;
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& rec) {
          return rec.first == offset && rec.second <= d.at;
        })) << "a record loaded from beyond the cut";
      }
    }
  }
}

// ---- Local backups: the catalog in the data folder, its copy and the file copies on the medium

class LocalDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::StartFreshSettings(base_());
    source_.dir().write("a.txt", "alpha");
    source_.dir().write("d/b.txt", RandomText(5000, 3));
    LocalBackupRequest request = test::BackupRequestFor(source_(), media_());
    LocalBackupResult result;
    auto media = MakeBuiltInMediaHandler();
    CallContext ctx;
    ASSERT_EQ(LocalBackupSession(ctx, *media, request, result), 0u) << std::hex << ctx.GetCode();
    catalog_ = result.catalogPath;
    ASSERT_EQ(platform::EngineToHost(catalog_, catalogHost_), 0u);
  }
  void TearDown() override { test::ClearSettings(); }

  uint32_t Restore(const std::u16string& destination, std::map<std::u16string, uint32_t>& failed) {
    struct Reports final : NopProgress {
      uint32_t FailedFile(const char16_t* path, const CallContext& c, uint32_t) override {
        (*failed)[path] = c.GetCode();
        return 0;
      }
      std::map<std::u16string, uint32_t>* failed = nullptr;
    } reports;
    reports.failed = &failed;
    LocalRestoreRequest r;
    r.mediaRoot = media_();
    r.location = media_();
    r.setName = u"Main";
    r.destination = destination;
    r.overwrite = 1;
    ProgressScope scope(&reports, &reports);
    CallContext ctx;
    auto media = MakeBuiltInMediaHandler();
    return LocalRestore(ctx, *media, r);
  }

  test::MappedDrive source_{u'S'};
  test::MappedDrive media_{u'M'};
  test::MappedDrive base_{u'B'};
  test::MappedDrive target_{u'T'};
  std::u16string catalog_;
  std::string catalogHost_;
};

TEST_F(LocalDamageTest, CatalogAndItsMediumCopyAtEveryPart) {
  const Bytes intact = ReadBytes(catalogHost_);
  ASSERT_EQ(ReadBytes(media_.host("backup.vdb")), intact);
  const auto regions = CatalogRegions(intact);
  const std::string dataFolder = fs::path(catalogHost_).parent_path();
  const Folder before = FilesOf(dataFolder);
  for (const Damaged& d : DamagesOf(intact, regions)) {
    SCOPED_TRACE(d.label);
    ExpectCatalogRefused(d);

    // The damaged copy on the medium is not fetched: the data folder stays as it was.
    WriteBytes(media_.host("backup.vdb"), d.bytes);
    CallContext ctx;
    uint32_t count = 7;
    auto media = MakeBuiltInMediaHandler();
    EXPECT_EQ(LocalFetchCatalog(ctx, *media, media_(), media_(), count), SealCode(d.bytes.size()));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(FilesOf(dataFolder) == before);

    // A restore through the damaged catalog of the data folder fails and writes nothing.
    WriteBytes(catalogHost_, d.bytes);
    std::map<std::u16string, uint32_t> failed;
    EXPECT_NE(Restore(target_("t"), failed), 0u);
    EXPECT_FALSE(fs::exists(target_.host("t/Drive_S")));
    WriteBytes(catalogHost_, intact);
  }
  WriteBytes(media_.host("backup.vdb"), intact);
}

// A damaged previous catalog, wherever the damage lies (also where it hides the set's name), is
// never lost and never makes the set start anew: the medium's sound copy stands in for it and the
// damaged one is put aside; with no copy on the medium the session fails with the damage, names
// the catalog and changes nothing.
TEST_F(LocalDamageTest, ADamagedPreviousCatalogIsNeverLost) {
  const Bytes intact = ReadBytes(catalogHost_);
  const std::string dataFolder = fs::path(catalogHost_).parent_path();
  const std::string aside = catalogHost_ + ".BAD";
  const Folder before = FilesOf(dataFolder);
  const Folder medium = FilesOf(media_.host("Drive_S"));
  source_.dir().write("a.txt", "alpha, changed");
  const auto run = [&](LocalBackupResult& result, CallContext& ctx) {
    LocalBackupRequest request = test::BackupRequestFor(source_(), media_());
    auto media = MakeBuiltInMediaHandler();
    return LocalBackupSession(ctx, *media, request, result);
  };
  for (const Damaged& d : DamagesOf(intact, CatalogRegions(intact))) {
    SCOPED_TRACE(d.label);
    RestoreFolder(dataFolder, before);
    RestoreFolder(media_.host("Drive_S"), medium);
    WriteBytes(catalogHost_, d.bytes);

    // No copy on the medium: the damage is reported and nothing changes.
    fs::remove(media_.host("backup.vdb"));
    LocalBackupResult result;
    CallContext ctx;
    EXPECT_EQ(run(result, ctx), SealCode(d.bytes.size()));
    EXPECT_NE(Why(ctx).find(fs::path(catalogHost_).filename().string()), std::string::npos)
        << Why(ctx);
    Folder damaged = before;
    damaged[fs::path(catalogHost_).filename()] = d.bytes;
    EXPECT_TRUE(FilesOf(dataFolder) == damaged);
    EXPECT_FALSE(fs::exists(media_.host("backup.vdb")));

    // The medium's sound copy is the set's history: the session goes on from it.
    WriteBytes(media_.host("backup.vdb"), intact);
    ctx = CallContext();
    ASSERT_EQ(run(result, ctx), 0u) << Why(ctx);
    EXPECT_EQ(ReadBytes(aside), d.bytes);
    DbIo db;
    ASSERT_EQ(db.Open(ctx, result.catalogPath, {}), 0u);
    EXPECT_EQ(db.TotalRevisionCount(), 2u);
    std::map<std::u16string, uint64_t> files;
    while (db.NextEntry(ctx) == 0)
      if (!db.IsFolder() && !db.IsDeleted()) files[db.FullPath()] = db.Digest().bytes;
    (void)db.Close(ctx);
    const std::map<std::u16string, uint64_t> want{{source_("a.txt"), 14},
                                                  {source_("d\\b.txt"), 5000}};
    EXPECT_EQ(files, want);
    std::string host;
    ASSERT_EQ(platform::EngineToHost(result.catalogPath, host), 0u);
    EXPECT_EQ(ReadBytes(media_.host("backup.vdb")), ReadBytes(host));
    EXPECT_EQ(media_.dir().read("Drive_S/a.txt"), "alpha, changed");
    fs::remove(aside);
    WriteBytes(media_.host("backup.vdb"), intact);
  }
}

// One answer to a damaged newest catalog, whoever asks: a catalog newer than the set's sound one
// that fails its check (its seal, its length, the set name its header holds) is refused with its
// failure and its name by backup, browsing, restore, purge and catalog change alike; none of them
// goes on from the older catalog, and neither catalog changes. The medium's copy is older than
// the damaged catalog, so the backup cannot take it in its place either.
TEST_F(LocalDamageTest, ADamagedNewestCatalogIsRefusedByEveryOperation) {
  const Bytes intact = ReadBytes(catalogHost_);
  const std::string dataFolder = fs::path(catalogHost_).parent_path();
  const Bytes medium = ReadBytes(media_.host("backup.vdb"));
  Bytes flipped = intact;
  flipped[flipped.size() / 2] ^= 0x5a;
  // The set's name as its header holds it (UTF-16LE), changed to another set's.
  Bytes renamed = intact;
  const std::string set{'M', 0, 'a', 0, 'i', 0, 'n', 0};
  const auto at = std::search(renamed.begin(), renamed.end(), set.begin(), set.end());
  ASSERT_NE(at, renamed.end());
  at[2] = 'o';
  const struct {
    const char* label;
    Bytes bytes;
  } damages[] = {
      {"its seal fails", flipped},
      {"it is cut short", Bytes(intact.begin(), intact.begin() + 12)},
      {"its header names another set", renamed},
  };

  using Operation = std::function<uint32_t(CallContext&)>;
  const std::pair<const char*, Operation> operations[] = {
      {"backup",
       [&](CallContext& ctx) {
         LocalBackupResult result;
         auto media = MakeBuiltInMediaHandler();
         return LocalBackupSession(ctx, *media, test::BackupRequestFor(source_(), media_()),
                                   result);
       }},
      {"browse",
       [&](CallContext& ctx) {
         BuEngFolderTotals direct{}, subtree{};
         return engine::browse::FolderInfo(ctx, media_().c_str(), media_().c_str(), u"Main", u"",
                                           kNewestRevisionTime, &direct, &subtree);
       }},
      {"restore",
       [&](CallContext& ctx) {
         LocalRestoreRequest r;
         r.mediaRoot = media_();
         r.location = media_();
         r.setName = u"Main";
         r.destination = target_("t");
         auto media = MakeBuiltInMediaHandler();
         return LocalRestore(ctx, *media, r);
       }},
      {"purge",
       [&](CallContext& ctx) {
         LocalPurgeRequest r;
         r.mediaRoot = media_();
         r.location = media_();
         r.setName = u"Main";
         LocalPurgeResult result;
         auto media = MakeBuiltInMediaHandler();
         return LocalPurge(ctx, *media, r, result);
       }},
      {"purge of the set",
       [&](CallContext& ctx) {
         auto media = MakeBuiltInMediaHandler();
         return LocalPurgeSet(ctx, *media, media_(), media_(), u"Main");
       }},
      {"catalog change",
       [&](CallContext& ctx) {
         std::u16string path;
         return ModifyCatalog(
             ctx, test::CatalogChangeFor(media_(), {}, CatalogChange::kVariablesOnly), path);
       }},
  };

  const std::string newest = "FFFFFFFFFFFFFFF0.VDB";
  for (const auto& d : damages) {
    SCOPED_TRACE(d.label);
    WriteBytes(dataFolder + "/" + newest, d.bytes);
    const Folder before = FilesOf(dataFolder);
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(name);
      CallContext ctx;
      EXPECT_EQ(operation(ctx), SealCode(d.bytes.size())) << Why(ctx);
      EXPECT_NE(Why(ctx).find(newest), std::string::npos) << Why(ctx);
      EXPECT_TRUE(FilesOf(dataFolder) == before);
      EXPECT_EQ(ReadBytes(media_.host("backup.vdb")), medium);
      EXPECT_EQ(media_.dir().read("Drive_S/a.txt"), "alpha");
      EXPECT_FALSE(fs::exists(target_.host("t")));
    }
    fs::remove(dataFolder + "/" + newest);
  }
  // With the damaged catalog gone the set is whole again.
  CallContext ctx;
  std::u16string path;
  ASSERT_EQ(
      FindNewestSetCatalog(ctx, catalog_.substr(0, catalog_.find_last_of(u'\\')), u"Main", path),
      0u)
      << Why(ctx);
  EXPECT_EQ(path, catalog_);
}

TEST_F(LocalDamageTest, FileCopiesOnTheMedium) {
  const std::string names[] = {"a.txt", "d/b.txt"};
  std::map<std::string, Bytes> intact;
  for (const auto& n : names) intact[n] = ReadBytes(media_.host("Drive_S/" + n));
  // A copy has no layout of its own: its start, middle and end.
  const auto damages = [](const Bytes& copy) {
    return DamagesOf(
        copy,
        {{"start", 0, 1}, {"middle", 1, copy.size() - 1}, {"end", copy.size() - 1, copy.size()}});
  };
  const auto forA = damages(intact["a.txt"]);
  const auto forB = damages(intact["d/b.txt"]);
  ASSERT_EQ(forA.size(), forB.size());
  const std::map<std::u16string, uint32_t> want{{source_("a.txt"), code::kDigestMismatch},
                                                {source_("d\\b.txt"), code::kDigestMismatch}};
  for (size_t i = 0; i < forA.size(); ++i) {
    SCOPED_TRACE(forA[i].label);
    WriteBytes(media_.host("Drive_S/a.txt"), forA[i].bytes);
    WriteBytes(media_.host("Drive_S/d/b.txt"), forB[i].bytes);
    // b.txt exists at the target and keeps its old bytes; a.txt stays absent.
    fs::remove_all(target_.host("t"));
    target_.dir().write("t/Drive_S/d/b.txt", "old bytes");
    std::map<std::u16string, uint32_t> failed;
    EXPECT_EQ(Restore(target_("t"), failed), 0u);
    EXPECT_EQ(failed, want);
    EXPECT_FALSE(fs::exists(target_.host("t/Drive_S/a.txt")));
    EXPECT_EQ(target_.dir().read("t/Drive_S/d/b.txt"), "old bytes");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(target_.host("t")))
      if (e.is_regular_file()) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"b.txt"}) << "a temporary file stayed behind";
  }
}

}  // namespace
}  // namespace bueng
