// bueng-dump FILE: prints a catalog database in readable form (header, variables, keys,
// revisions, every entry with its block and version records) or a catalog difference (names and
// every copy and insert record) and, for a damaged file, where and why it stops being readable.
// bueng-dump --list FILE prints a list file of paths and entries (DumpListFile.cpp).
// bueng-dump --verify DATAFOLDER [CATALOG] checks that every file of a revision can be reassembled
// from its archives (DumpVerify.cpp).
// Archive files, return files, restore lists and packages are recognised by their signature
// (DumpArchive.cpp).
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BlockDump.h"
#include "DumpArchive.h"
#include "DumpListFile.h"
#include "DumpText.h"
#include "DumpVerify.h"
#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "catalog/DbIo.h"
#include "catalog/DifFormat.h"
#include "catalog/DifIo.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"

namespace {

static constexpr const char kModule[] = "DumpMain";

using bueng::CallContext;
using bueng::DbIo;

std::string U8(std::u16string_view s) {
  return bueng::Utf16ToUtf8(s);
}

using bueng::dump::Hex;

// Turns the engine codes this tool meets into short causes for STOP lines; any other code reads as
// failure.
const char* Meaning(uint32_t code) {
  namespace c = bueng::code;
  switch (code) {
    case c::kDigestMismatch:
      return "the seal does not match the contents";
    case c::kTooShortForDigest:
      return "too short to carry a seal";
    case c::kNotACatalog:
      return "not a catalog (prefix signature)";
    case c::kCatalogTooNew:
      return "format version newer than this engine reads";
    case c::kBadCatalogHeader:
      return "catalog header damaged (signature, version, variables, keys)";
    case c::kMalformedRecord:
      return "malformed record (header, counts, names, depths, indices)";
    case c::kShortRead:
      return "a record is cut short";
    case c::kNoCatalogHeader:
      return "catalog older than format 0x0200: entries not readable";
    case c::kNotFound:
      return "file not found";
    case c::kWrongState:
      return "malformed difference record, or a length past its bounds (or a wrong state)";
    case c::kLimitReached:
      return "the difference would rebuild more than 100 MiB";
    default:
      return "failure";
  }
}

// The offset is the entry position while the catalog is open, and 0 when opening itself failed.
int Fail(const char* where, CallContext& ctx, const DbIo& db) {
  std::printf("STOP %s at file offset %" PRIu64 ": code 0x%08X, %s\n", where,
              db.IsOpen() ? db.EntryPosition() : 0, ctx.GetCode(), Meaning(ctx.GetCode()));
  return 2;
}

// A difference file: names, then every record with its file offset.
int DumpDiff(const std::string& host, const std::u16string& path, bool noSeal) {
  CallContext ctx;
  bueng::DifIo dif;
  std::vector<uint8_t> image;
  uint32_t rc;
  // With --no-seal the bytes are read here and given to OpenImage, and the seal line says not
  // checked; otherwise Open reads by engine path and the line says matches.
  if (noSeal) {
    std::ifstream in(host, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
    rc = dif.OpenImage(ctx, image, false);
  } else {
    rc = dif.Open(ctx, path);
  }
  if (rc != 0) {
    std::printf("STOP opening: code 0x%08X, %s\n", ctx.GetCode(), Meaning(ctx.GetCode()));
    return 2;
  }
  std::printf("difference %s\n", host.c_str());
  std::printf("seal %s\n", noSeal ? "not checked" : "matches");
  std::printf("old name: %s\nnew name: %s\n", U8(dif.OldName()).c_str(), U8(dif.NewName()).c_str());
  uint64_t copies = 0, inserts = 0, copied = 0, inserted = 0;
  // Next returns 0 per record; kCatalogEnd is the normal end, and any other code stops with the
  // failing record's offset. Copies and inserts are counted with byte totals for the trailer line.
  while ((rc = dif.Next(ctx)) == 0) {
    if (dif.Record() == bueng::DifRecord::kInsert) {
      ++inserts;
      inserted += dif.RecordLength();
      std::printf("@%" PRIu64 " insert %u bytes\n", dif.RecordPosition(), dif.RecordLength());
    } else {
      ++copies;
      copied += dif.RecordLength();
      std::printf("@%" PRIu64 " copy %u bytes from old offset %u\n", dif.RecordPosition(),
                  dif.RecordLength(), dif.RecordOffset());
    }
  }
  if (rc != bueng::code::kCatalogEnd) {
    std::printf("STOP reading a record at file offset %" PRIu64 ": code 0x%08X, %s\n",
                dif.RecordPosition(), ctx.GetCode(), Meaning(ctx.GetCode()));
    dif.Close();
    return 2;
  }
  std::printf("trailer at %" PRIu64 ": %" PRIu64 " copies (%" PRIu64 " bytes), %" PRIu64
              " inserts (%" PRIu64 " bytes), new file %" PRIu64 " bytes\n",
              dif.TrailerPosition(), copies, copied, inserts, inserted, dif.OutputBytes());
  dif.Close();
  return 0;
}

// Whether the file starts as a difference file does.
bool IsDifference(const std::string& host) {
  // Reads the fixed head size; a shorter file leaves the stream failed and is no difference.
  // Signature and version must both match, read in that order.
  std::ifstream in(host, std::ios::binary);
  uint8_t head[bueng::diffmt::kHeadBytes] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  bueng::ByteReader r(head, sizeof head);
  return in && r.U16() == bueng::diffmt::kSignature && r.U16() == bueng::diffmt::kVersion;
}

}  // namespace

// blocks and --verify are dispatched first, with arguments shifted by one so their argv[0] is the
// subcommand word. Otherwise --list or --no-seal in first place makes the second argument the
// file.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "blocks")
    return bueng::dump::DumpBlocks(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "--verify")
    return bueng::dump::VerifyCommand(argc - 1, argv + 1);
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bueng-dump [--no-seal] FILE | bueng-dump --list FILE | bueng-dump blocks "
                 "FILE ... | bueng-dump --verify DATAFOLDER [CATALOG]\n");
    return 1;
  }
  bool noSeal = false;
  std::string file = argv[1];
  const bool listFile = file == "--list" && argc > 2;
  if (listFile) file = argv[2];
  if (file == "--no-seal" && argc > 2) {
    noSeal = true;
    file = argv[2];
  }
  std::error_code ec;
  // Once the file is known to exist as a regular file its path is absolute, so the split below
  // finds a slash; a missing or irregular file ends with status 1.
  const std::string host = std::filesystem::weakly_canonical(file, ec).string();
  if (ec || !std::filesystem::is_regular_file(host, ec)) {
    std::fprintf(stderr, "bueng-dump: %s: not found\n", file.c_str());
    return 1;
  }
  // The file's folder is mapped as drive Z so the engine readers can open it as Z:\name; a file
  // directly in / gives slash 0 and the folder /.
  const size_t slash = host.rfind('/');
  const std::string folder = slash == 0 ? "/" : host.substr(0, slash);
  (void)bueng::platform::SetDriveRoot(u"Z", folder.c_str());
  const std::u16string path = u"Z:\\" + bueng::Utf8ToUtf16(host.substr(slash + 1));
  // A list file is chosen by the flag alone; other files are identified by content: first as a
  // difference, then by archive signature, and only then opened as a catalog.
  if (listFile) return DumpListFile(path, host);

  if (IsDifference(host)) return DumpDiff(host, path, noSeal);

  if (const int rc = bueng::dump::DumpArchiveFormats(host, path); rc >= 0) return rc;
  CallContext ctx;
  DbIo db;
  bueng::DbOpenOptions options;
  // --no-seal skips the catalog's verification, and the seal line then says not checked instead of
  // printing the seal Open returns.
  options.skipVerification = noSeal;
  bueng::Md5Digest seal{};
  if (db.Open(ctx, path, options, &seal) != 0) return Fail("opening", ctx, db);
  std::printf("catalog %s\n", host.c_str());
  std::printf("format 0x%04X, header %s, seal %s\n", db.FormatVersion(),
              db.HasCatalogHeader() ? "present" : "legacy",
              noSeal ? "not checked" : Hex(seal.data(), seal.size()).c_str());
  std::u16string own;
  // The own name is read with its own context, keeping a failure there out of ctx, whose code
  // later STOP lines print.
  CallContext nameCtx;
  std::printf("own name: %s\n",
              db.OwnName(nameCtx, own) == 0 ? U8(own).c_str() : "(not a catalog name)");
  std::printf("engine %u, machine %u, set descriptor %016" PRIX64 ", backup time %" PRIu64
              ", set name \"%s\"\n",
              db.HeaderEngineVersion(), db.HeaderMachineId(), db.HeaderSetDescriptor(),
              db.HeaderBackupTime(), U8(db.SetName()).c_str());
  std::printf("variables: %zu\n", db.VariableCount());
  for (size_t i = 0; i < db.VariableCount(); ++i)
    std::printf("  [%zu] %zu bytes\n", i, db.Variable(i).size());
  std::printf("archive keys: %zu\n", db.ArchiveKeys().size());
  for (const auto& k : db.ArchiveKeys()) std::printf("  %s\n", Hex(k.data(), k.size()).c_str());
  std::printf("embedded files: %u bytes at %" PRIu64 "\n", db.EmbeddedLength(),
              db.EmbeddedPosition());
  std::printf("revisions: %zu\n", db.TotalRevisionCount());
  for (size_t i = 0; i < db.TotalRevisionCount(); ++i) {
    const bueng::RevisionRecord& r = db.AllRevisions()[i];
    std::printf("  [%zu] descriptor %016" PRIX64 " time %" PRIu64 " tag %u flags %u\n", i,
                r.setDescriptor, r.backupTime, r.tag, r.flags);
  }
  uint64_t entries = 0;
  for (;;) {
    const uint32_t rc = db.NextEntryRaw(ctx);
    if (rc == bueng::code::kCatalogEnd) break;
    // kPathTooLong does not stop the dump: the entry is still counted and printed.
    if (rc != 0 && rc != bueng::code::kPathTooLong) return Fail("reading an entry", ctx, db);
    ++entries;
    const bueng::DiskEntry& d = db.Record();
    std::printf("@%" PRIu64 " %s %s depth %u attrs 0x%X size %" PRIu64 " mtime %" PRIu64
                " chunk %u flags 0x%02X blocks %u versions %u vars %zu\n",
                db.EntryPosition(), db.IsFolder() ? "D" : "F", U8(db.FullPath()).c_str(), d.depth,
                d.attributes, d.size, d.lastWriteTime, db.EntryChunk(), db.EntryFlags(),
                db.BlockCount(), db.VersionCount(), db.EntryVariableCount());
    if (!db.IsFolder())
      std::printf("    digest %s bytes %" PRIu64 "\n", Hex(db.Digest().md5.data(), 16).c_str(),
                  db.Digest().bytes);
    bueng::De b;
    uint32_t brc;
    // kHiddenBlock records print like the rest; only kNoMoreBlocks ends the list normally, and any
    // other code stops the dump.
    while ((brc = db.NextBlock(ctx, b)) == 0 || brc == bueng::code::kHiddenBlock)
      std::printf("    block %s first %04X size %u set %u chunk %u\n",
                  Hex(b.md5.data(), 16).c_str(), b.firstBytes, b.size, b.archiveSet, b.chunk);
    if (brc != bueng::code::kNoMoreBlocks) return Fail("reading a block record", ctx, db);
    bueng::VersionRecord v;
    uint32_t vrc;
    while ((vrc = db.NextVersion(ctx, v)) == 0)
      std::printf("    version kind %u attrs 0x%X time %" PRIu64 " size %" PRIu64 " rev %u\n",
                  v.kind, v.attributes, v.time, v.size, v.revision);
    if (vrc != bueng::code::kNoMoreVersions) return Fail("reading a version record", ctx, db);
  }
  // The trailer is read only after every entry, block and version record was walked up to
  // kCatalogEnd.
  const auto& t = *db.Trailer();
  std::printf("trailer: entries %u blocks %u roots %u\n", t.entryTotal, t.blockTotal, t.rootCount);
  for (size_t i = 0; i < t.roots.size(); ++i)
    if (t.roots[i]) std::printf("  root %c: at %u\n", static_cast<char>('A' + i), t.roots[i]);
  std::printf("%" PRIu64 " entries read\n", entries);
  (void)kModule;
  return 0;
}
