// bueng-dump FILE: prints an archive file, return file, restore list or package (DumpArchive),
// or a catalog database in readable form (header, variables, keys,
// revisions, every entry with its block and version records) and, for a damaged file, where and
// why it stops being readable.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>

#include "DumpArchive.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "catalog/DbIo.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"

namespace {

static constexpr const char kModule[] = "DumpMain";

using bueng::CallContext;
using bueng::DbIo;

std::string U8(std::u16string_view s) {
  return bueng::Utf16ToUtf8(s);
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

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
    default:
      return "failure";
  }
}

int Fail(const char* where, CallContext& ctx, const DbIo& db) {
  std::printf("STOP %s at file offset %" PRIu64 ": code 0x%08X, %s\n", where,
              db.IsOpen() ? db.EntryPosition() : 0, ctx.GetCode(), Meaning(ctx.GetCode()));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bueng-dump [--no-seal] FILE\n");
    return 1;
  }
  bool noSeal = false;
  std::string file = argv[1];
  if (file == "--no-seal" && argc > 2) {
    noSeal = true;
    file = argv[2];
  }
  std::error_code ec;
  const std::string host = std::filesystem::weakly_canonical(file, ec).string();
  if (ec || !std::filesystem::is_regular_file(host, ec)) {
    std::fprintf(stderr, "bueng-dump: %s: not found\n", file.c_str());
    return 1;
  }
  const size_t slash = host.rfind('/');
  const std::string folder = slash == 0 ? "/" : host.substr(0, slash);
  bueng::platform::SetDriveRoot(u"Z", folder.c_str());
  const std::u16string path = u"Z:\\" + bueng::Utf8ToUtf16(host.substr(slash + 1));

  if (const int rc = bueng::dump::DumpArchiveFormats(host, path); rc >= 0) return rc;
  CallContext ctx;
  DbIo db;
  bueng::DbOpenOptions options;
  options.skipVerification = noSeal;
  bueng::Md5Digest seal{};
  if (db.Open(ctx, path, options, &seal) != 0) return Fail("opening", ctx, db);
  std::printf("catalog %s\n", host.c_str());
  std::printf("format 0x%04X, header %s, seal %s\n", db.FormatVersion(),
              db.HasCatalogHeader() ? "present" : "legacy",
              noSeal ? "not checked" : Hex(seal.data(), seal.size()).c_str());
  std::u16string own;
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
  const auto& t = *db.Trailer();
  std::printf("trailer: entries %u blocks %u roots %u\n", t.entryTotal, t.blockTotal, t.rootCount);
  for (size_t i = 0; i < t.roots.size(); ++i)
    if (t.roots[i]) std::printf("  root %c: at %u\n", static_cast<char>('A' + i), t.roots[i]);
  std::printf("%" PRIu64 " entries read\n", entries);
  (void)kModule;
  return 0;
}
