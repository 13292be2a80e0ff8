// Archive block throughput on real files, one thread. Reads up to 256 MiB of regular files (half
// from /usr/share, half from /usr/lib, in walk order) into memory, cuts each file into blocks of
// 2 KiB, and times on the same bytes, in one run:
//   deflate alone      one reused raw-deflate stream, deflateReset per block (the encoder's level)
//   block encode       MD5 + deflate + AES-256-CBC + header (BlockRecordOf, BlockEncoder)
//   raw decode chain   AES + inflate + MD5 alone on the encoded payloads
//   block decode       header checks + AES + inflate + MD5 (ReadBlockHeader, BlockDecoder)
//   fresh compressor   deflateInit2/deflateEnd per block, on the first 32 MiB (for comparison)
// Each pass runs three times; the best processor time counts. Encode must reach 0.9x of deflate
// alone, decode 0.9x of the raw chain; the program exits 1 otherwise. Run: bench_blocks [MiB]
// [folders...]
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "BenchCorpus.h"
#include "archive/BlockCodec.h"
#include "base/CallContext.h"
#include "base/FileMd5.h"

namespace {

using bench::Block;
using bench::Collect;

// The better of three runs, in processor time of this (single-threaded) process, so that other
// work on the machine does not count.
template <typename F>
double Best(F&& pass) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const std::clock_t t0 = std::clock();
    pass();
    best = std::min(best, static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bueng;
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::vector<std::string> roots;
  for (int i = 2; i < argc; ++i) roots.push_back(argv[i]);
  if (roots.empty()) roots = {"/usr/share", "/usr/lib"};
  std::vector<uint8_t> data;
  std::vector<Block> blocks;
  data.reserve(mib << 20);
  for (const std::string& r : roots) Collect(r, (mib << 20) / roots.size(), data, blocks);
  const double mb = static_cast<double>(data.size()) / (1 << 20);
  std::printf("%.1f MiB in %zu blocks from %zu folders\n", mb, blocks.size(), roots.size());

  // Deflate alone.
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  uint8_t area[abh::kDeflateAreaBytes];
  size_t compressed = 0;
  const double tDeflate = Best([&] {
    compressed = 0;
    for (const Block& b : blocks) {
      deflateReset(&z);
      z.next_in = data.data() + b.at;
      z.avail_in = b.size;
      z.next_out = area;
      z.avail_out = sizeof area;
      deflate(&z, Z_FINISH);
      compressed += std::min<size_t>(z.total_out, b.size);
    }
  });
  deflateEnd(&z);

  // Block encode.
  const ArchiveKey key = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  CallContext ctx;
  BlockEncoder enc;
  if (enc.Init(ctx, &key) != 0) return 2;
  std::vector<uint8_t> encoded(blocks.size() * abh::kMaxEncodedBytes / 2 + (64 << 20));
  std::vector<size_t> offsets(blocks.size());
  size_t encodedBytes = 0;
  const double tEncode = Best([&] {
    encodedBytes = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      std::span<const uint8_t> in(data.data() + b.at, b.size);
      if (encoded.size() - encodedBytes < abh::kMaxEncodedBytes) encoded.resize(encoded.size() * 2);
      size_t n = 0;
      if (enc.Encode(ctx, BlockRecordOf(in, 1), in,
                     std::span<uint8_t>(encoded).subspan(encodedBytes), n) != 0)
        std::abort();
      offsets[i] = encodedBytes;
      encodedBytes += n;
    }
  });

  // Raw decode chain: AES + inflate + MD5 on the same payloads, without the codec.
  std::vector<BlockHeader> headers(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (ReadBlockHeader(ctx, std::span<const uint8_t>(encoded).subspan(offsets[i]), false,
                        headers[i]) != 0)
      std::abort();
  }
  uint8_t key32[32];
  for (int i = 0; i < 32; ++i) key32[i] = key[i % 8];
  EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(aes, EVP_aes_256_cbc(), nullptr, key32, nullptr);
  EVP_CIPHER_CTX_set_padding(aes, 0);
  z_stream inf{};
  inflateInit2(&inf, -15);
  uint8_t plain[abh::kMaxPayloadBytes], out[abh::kMaxBlockBytes];
  uint64_t check = 0;
  const double tRaw = Best([&] {
    for (size_t i = 0; i < blocks.size(); ++i) {
      const BlockHeader& h = headers[i];
      const uint8_t* p = encoded.data() + offsets[i] + abh::kHeaderBytes;
      int len = 0, fin = 0;
      EVP_DecryptInit_ex(aes, nullptr, nullptr, nullptr, p);
      EVP_DecryptUpdate(aes, plain, &len, p + 16, h.payloadSize - 16);
      EVP_DecryptFinal_ex(aes, plain + len, &fin);
      const uint8_t* result = plain;
      if (h.flags & abh::kFlagCompressed) {
        inflateReset(&inf);
        inf.next_in = plain;
        inf.avail_in = static_cast<uInt>(len + fin);
        inf.next_out = out;
        inf.avail_out = h.de.size;
        inflate(&inf, Z_FINISH);
        result = out;
      }
      uint8_t md5[16];
      Md5OfBlock(result, h.de.size, md5);
      check += md5[0];
    }
  });
  EVP_CIPHER_CTX_free(aes);
  inflateEnd(&inf);

  // Block decode.
  BlockDecoder dec;
  dec.SetKeys(std::span<const ArchiveKey>(&key, 1));
  size_t failures = 0;
  const double tDecode = Best([&] {
    failures = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      std::span<const uint8_t> at = std::span<const uint8_t>(encoded).subspan(offsets[i]);
      BlockHeader h;
      int used = 0;
      if (ReadBlockHeader(ctx, at, false, h) != 0 ||
          dec.Decode(ctx, h, at.subspan(abh::kHeaderBytes, h.payloadSize),
                     std::span<uint8_t>(out, h.de.size), used) != 0)
        ++failures;
    }
  });

  // A fresh compressor per block, on the first 32 MiB.
  size_t freshBytes = 0, freshBlocks = 0;
  for (; freshBlocks < blocks.size() && freshBytes < (32u << 20); ++freshBlocks)
    freshBytes += blocks[freshBlocks].size;
  const double tFresh = Best([&] {
    for (size_t i = 0; i < freshBlocks; ++i) {
      z_stream f{};
      deflateInit2(&f, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      f.next_in = data.data() + blocks[i].at;
      f.avail_in = blocks[i].size;
      f.next_out = area;
      f.avail_out = sizeof area;
      deflate(&f, Z_FINISH);
      deflateEnd(&f);
    }
  });

  const double deflateRate = mb / tDeflate, encodeRate = mb / tEncode;
  const double rawRate = mb / tRaw, decodeRate = mb / tDecode;
  std::printf("deflate alone       %8.1f MiB/s  (compressed to %.1f%%)\n", deflateRate,
              100.0 * compressed / data.size());
  std::printf("block encode        %8.1f MiB/s  %.3fx deflate alone (archive %.1f MiB)\n",
              encodeRate, encodeRate / deflateRate, encodedBytes / double(1 << 20));
  std::printf("raw decode chain    %8.1f MiB/s  (check %llu)\n", rawRate,
              static_cast<unsigned long long>(check % 10));
  std::printf("block decode        %8.1f MiB/s  %.3fx raw chain, %zu failures\n", decodeRate,
              decodeRate / rawRate, failures);
  std::printf("fresh compressor    %8.1f MiB/s  (first %.1f MiB)\n",
              freshBytes / double(1 << 20) / tFresh, freshBytes / double(1 << 20));
  const bool ok = encodeRate >= 0.9 * deflateRate && decodeRate >= 0.9 * rawRate && failures == 0;
  std::printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
  return ok ? 0 : 1;
}
