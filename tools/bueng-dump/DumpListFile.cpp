// bueng-dump --list FILE: prints a list file of paths and entries record by record (offset, part
// lengths, form, path, value, data, second text, entry block) and where a damaged one stops, then
// how many items each use loads from it.
#include "DumpListFile.h"
#include "DumpText.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "catalog/ListFileIo.h"
#include "platform/Utf.h"

namespace {

namespace fmt = bueng::listfmt;

std::string Hex(std::span<const uint8_t> bytes) {
  return bueng::dump::Hex(bytes, 32);
}

// Parts hold UTF-16, so an odd length cannot be text; an empty part prints as "".
std::string Text(std::span<const uint8_t> part) {
  if (part.size() % 2 != 0) return "(odd length: no text)";
  bueng::ByteReader r(part);
  return "\"" + bueng::Utf16ToUtf8(r.Utf16(part.size() / 2)) + "\"";
}

// Classifies a record by the lengths of parts 1 to 4; the tests run in order, so a value with
// parts 2 to 4 empty is text+value, but with data or a second text it is path.
const char* Form(const std::array<uint16_t, fmt::kPartCount>& n) {
  if (n[1] == 0 && n[2] == 0 && n[3] == 0 && n[4] == 0) return "text";
  if (n[1] == fmt::kValueBytes && n[2] == 0 && n[3] == 0 && n[4] == 0) return "text+value";
  if (n[1] == fmt::kValueBytes && n[3] == 0) return "path";
  if (n[1] == fmt::kMd5Bytes && n[3] == fmt::kBlockBytes && n[4] == 0) return "entry";
  return "other";
}

}  // namespace

int DumpListFile(const std::u16string& path, const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  std::printf("list file %s, %zu bytes\n", host.c_str(), bytes.size());
  bueng::ByteReader r(bytes.data(), bytes.size());
  size_t records = 0;
  // Each record is a head of part lengths followed by the parts in order; a head or part that does
  // not fit stops the walk, since nothing after it can be placed.
  while (r.remaining() > 0) {
    const size_t at = r.offset();
    if (!r.Has(fmt::kHeadBytes)) {
      std::printf("STOP at offset %zu: %zu bytes left, a head needs 10\n", at, r.remaining());
      break;
    }
    std::array<uint16_t, fmt::kPartCount> n{};
    for (uint16_t& v : n) v = r.U16();
    std::printf("@%zu %s lengths {%u, %u, %u, %u, %u}", at, Form(n), n[0], n[1], n[2], n[3], n[4]);
    std::array<std::span<const uint8_t>, fmt::kPartCount> parts;
    size_t p = 0;
    // p ends at the first part that does not fit; parts before it are kept, so part 0's text still
    // prints for a record cut short.
    for (; p < fmt::kPartCount; ++p) {
      if (!r.Has(n[p])) break;
      parts[p] = r.Span(n[p]);
    }
    std::printf(" %s\n", Text(parts[0]).c_str());
    if (p < fmt::kPartCount) {
      std::printf("STOP at offset %zu: part %zu needs %u bytes, %zu left\n", at, p, n[p],
                  r.remaining());
      break;
    }
    ++records;
    // An odd or over-long path is noted, but the record is still counted.
    if (n[0] % 2 != 0 || n[0] > fmt::kMaxTextBytes)
      std::printf("    path unusable (odd or 260 units or more): readers skip this record\n");
    if (n[1] == fmt::kValueBytes)
      std::printf("    value %" PRIu64 "\n", bueng::ByteReader(parts[1]).U64());
    if (n[1] == fmt::kMd5Bytes) std::printf("    md5 %s\n", Hex(parts[1]).c_str());
    if (n[2]) std::printf("    data %u bytes %s\n", n[2], Hex(parts[2]).c_str());
    bueng::CatalogEntryFields f;
    // Part 3 is shown as an entry block when ReadEntryBlock accepts it, else as hex when it is not
    // empty.
    if (bueng::ReadEntryBlock(parts[3], f))
      std::printf(
          "    attrs 0x%X size %" PRIu64 " ctime %" PRIu64 " atime %" PRIu64 " mtime %" PRIu64
          " short %s revision time %" PRIu64 " state %u digest word %u set %016" PRIX64 "\n",
          f.attributes, f.size, f.creationTime, f.lastAccessTime, f.lastWriteTime,
          Hex(f.shortName).c_str(), f.revisionTime, f.state, f.digestReserved, f.setDescriptor);
    else if (n[3])
      std::printf("    part 3: %u bytes %s\n", n[3], Hex(parts[3]).c_str());
    if (n[4]) std::printf("    second text %s\n", Text(parts[4]).c_str());
  }
  std::printf("%zu records read\n", records);

  const struct {
    bueng::ListUse use;
    const char* name;
  } uses[] = {{bueng::ListUse::kRestore, "restore"},
              {bueng::ListUse::kBackup, "backup"},
              {bueng::ListUse::kEntry, "entry"}};
  // The file is then loaded through SelectionList once per use; the first use that fails gives
  // status 2 and later uses are not tried.
  for (const auto& u : uses) {
    bueng::CallContext ctx;
    bueng::SelectionList list;
    if (list.LoadFile(ctx, path, u.use) != 0) {
      std::printf("%s use: load failed, code 0x%08X\n", u.name, ctx.GetCode());
      return 2;
    }
    std::printf("%s use: %zu items\n", u.name, list.size());
  }
  return 0;
}
