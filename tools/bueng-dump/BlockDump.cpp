/*
 * Implements the blocks subcommand: it reads the options and the whole file into memory, then
 * walks from the offset one block at a time, each a fixed-size header (printed as 28 bytes with
 * --legacy, else 29) followed by its payload. Each payload goes through one BlockDecoder holding
 * every --key, into a buffer of the largest block size, and its line names the key that opened it.
 * A header that will not read, or a payload passing the end of the file, ends the walk; a payload
 * that will not decode is reported and the walk goes on. Only the first damaged offset is kept,
 * for the closing line and exit status 2.
 */
#include "BlockDump.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "DumpText.h"
#include "archive/BlockCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"

namespace bueng::dump {

namespace {

static constexpr const char kModule[] = "BlockDump";

// Turns exactly 16 hexadecimal digits into the 8 key bytes, two digits per byte, so
// 0011223344556677 gives 00 11 … 77; a pair that strtoul does not consume to its end makes the key
// invalid.
std::optional<ArchiveKey> ParseKey(const std::string& text) {
  if (text.size() != 16) return std::nullopt;
  ArchiveKey key{};
  for (size_t i = 0; i < 8; ++i) {
    char* end = nullptr;
    const std::string pair = text.substr(2 * i, 2);
    const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    if (*end != 0) return std::nullopt;
    key[i] = static_cast<uint8_t>(v);
  }
  return key;
}

// Names the cipher before the compression: the encrypted and AES bits with the compressed and
// deflate bits give "aes deflate", and neither gives "stored". Each word ends in a space, which
// pop_back removes.
std::string Flags(uint16_t f) {
  std::string s;
  if (f & abh::kFlagEncrypted) s += (f & abh::kFlagAes) ? "aes " : "des ";
  if (f & abh::kFlagCompressed) s += (f & abh::kFlagDeflate) ? "deflate " : "implode ";
  if (s.empty()) s = "stored ";
  s.pop_back();
  return s;
}

const char* Meaning(uint32_t code) {
  switch (code) {
    case code::kShortRead:
      return "cut short";
    case code::kWrongState:
      return "not a valid block header";
    case code::kWrongKey:
      return "no key opens it (digest)";
    case code::kWrongBlockLength:
      return "no key gives its stated length";
    default:
      return "failure";
  }
}

}  // namespace

// argv[0] is the word blocks, since main passes its arguments shifted by one; a second positional
// argument clears file, so the usage line is printed. --offset is read with base 0, so 0x100 and
// 256 are the same.
int DumpBlocks(int argc, char** argv) {
  std::string file;
  bool legacy = false;
  uint64_t offset = 0;
  std::vector<ArchiveKey> keys;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--legacy") {
      legacy = true;
    } else if (a == "--offset" && i + 1 < argc) {
      offset = std::strtoull(argv[++i], nullptr, 0);
    } else if (a == "--key" && i + 1 < argc) {
      const auto key = ParseKey(argv[++i]);
      if (!key) {
        std::fprintf(stderr, "bueng-dump: a key is 16 hexadecimal digits\n");
        return 1;
      }
      keys.push_back(*key);
    } else if (file.empty()) {
      file = a;
    } else {
      file.clear();
      break;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr,
                 "usage: bueng-dump blocks FILE [--legacy] [--offset N] [--key HEX16]...\n");
    return 1;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bueng-dump: %s: not found\n", file.c_str());
    return 1;
  }
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  std::printf("blocks of %s from offset %" PRIu64 ", %s headers, %zu key(s)\n", file.c_str(),
              offset, legacy ? "28-byte" : "29-byte", keys.size());

  BlockDecoder decoder;
  decoder.SetKeys(keys);
  const size_t headerBytes = legacy ? abh::kLegacyHeaderBytes : abh::kHeaderBytes;
  std::vector<uint8_t> out(abh::kMaxBlockBytes);
  std::optional<uint64_t> damaged;
  const char* damagedWhat = "";
  uint64_t at = offset, count = 0, opened = 0, plainBytes = 0;
  while (at < bytes.size()) {
    std::span<const uint8_t> rest = std::span<const uint8_t>(bytes).subspan(at);
    CallContext ctx;
    BlockHeader h;
    if (ReadBlockHeader(ctx, rest, legacy, h) != 0) {
      std::printf("STOP at offset %" PRIu64 ": code 0x%08X, %s\n", at, ctx.GetCode(),
                  Meaning(ctx.GetCode()));
      if (!damaged) damaged = at, damagedWhat = "block header";
      break;
    }
    // The payload must fit in what remains after the header; when it does not, the first missing
    // byte is the end of the file, so that becomes the damaged offset.
    if (rest.size() - headerBytes < h.payloadSize) {
      std::printf("STOP at offset %" PRIu64 ": payload of %u bytes passes the end of the file\n",
                  at, h.payloadSize);
      if (!damaged) damaged = bytes.size(), damagedWhat = "end of file inside a payload";
      break;
    }
    std::printf("%8" PRIu64 "  size %4u  payload %4u  %-12s set %u  md5 %s  ", at, h.de.size,
                h.payloadSize, Flags(h.flags).c_str(), h.de.archiveSet,
                Hex(h.de.md5.data(), 16).c_str());
    // When Decode succeeds but leaves used at -1, no key index is printed, only ok.
    int used = -1;
    const uint32_t rc = decoder.Decode(ctx, h, rest.subspan(headerBytes, h.payloadSize),
                                       std::span<uint8_t>(out).first(h.de.size), used);
    if (rc == 0) {
      ++opened;
      plainBytes += h.de.size;
      if (used >= 0)
        std::printf("key %d (%s)\n", used, Hex(keys[used].data(), 8).c_str());
      else
        std::printf("ok\n");
    } else {
      std::printf("DAMAGED: code 0x%08X, %s\n", rc, Meaning(rc));
      // The damage is placed at the payload start, as the payload or the header digest checking it
      // may be at fault; the walk still advances by the header's payload length.
      if (!damaged)
        damaged = at + headerBytes, damagedWhat = "payload (or the digest of its header)";
    }
    ++count;
    at += headerBytes + h.payloadSize;
  }
  std::printf("%" PRIu64 " block(s), %" PRIu64 " opened, %" PRIu64
              " plain bytes; run ends at %" PRIu64 "\n",
              count, opened, plainBytes, at);
  if (damaged) {
    std::printf("first damaged byte at offset %" PRIu64 ": %s\n", *damaged, damagedWhat);
    return 2;
  }
  (void)kModule;
  return 0;
}

}  // namespace bueng::dump
