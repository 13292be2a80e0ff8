// Entry functions of the fuzz targets of the archive area (implode decoder, archive files, return
// files, packages), shared with the regression test that replays their saved inputs
// (tests/archive/ArchiveFuzzRegressionTest.cpp). Each reader must answer arbitrary bytes with
// codes: never crash, overrun, write past the output it was given or allocate beyond the input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "archive/ArcScan.h"
#include "archive/BlockFormat.h"
#include "archive/CpfIo.h"
#include "archive/Explode.h"
#include "archive/RetFileHeaderIo.h"
#include "archive/ReturnFileFormat.h"
#include "archive/SecRetIo.h"
#include "base/ByteCodec.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "catalog/DbRecords.h"
#include "platform/VolumeMap.h"

namespace bueng::fuzz {

// The first byte picks the output size (0..255 x 16 + a guard zone that must stay untouched).
inline void ExplodeInput(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const size_t capacity = size_t{data[0]} * 16;
  std::vector<uint8_t> out(capacity + 64, 0xA5);
  size_t produced = 0;
  (void)Explode(std::span<const uint8_t>(data + 1, size - 1),
                std::span<uint8_t>(out.data(), capacity), produced);
  if (produced > capacity) std::abort();
  for (size_t i = capacity; i < out.size(); ++i)
    if (out[i] != 0xA5) std::abort();
}

inline void ArchiveInput(const uint8_t* data, size_t size) {
  CallContext ctx;
  ArchiveScan scan;
  const uint32_t rc = ScanArchive(ctx, std::span<const uint8_t>(data, size), scan);
  if ((rc == 0) != scan.damage.empty() || scan.damageOffset > size) std::abort();
}

// The bytes as a return file's data region, walked by its structure: its head and keys, then file
// headers, entry records and blocks up to the end record.
inline void WalkReturnFile(const uint8_t* data, size_t size) {
  ByteReader r(data, size);
  r.Skip(retfmt::kHeadBytes);
  const uint16_t keys = r.U16();
  r.Skip(uint64_t{keys} * retfmt::kKeyBytes + (keys ? retfmt::kExtraBytes : 0));
  while (r.ok()) {
    const std::span<const uint8_t> rest(data + r.offset(), size - r.offset());
    if (IsReturnFileEnd(rest, rest.size())) return;
    CallContext ctx;
    ReturnFileHeader h;
    if (DecodeReturnFileHeader(ctx, rest, h) != 0) return;
    if (h.headerBytes > rest.size() || h.firstPath.size() >= retfmt::kPathUnits) std::abort();
    r.Skip(h.headerBytes);
    const DiskEntry e = GetEntryRecord(r);
    r.Skip(e.longNameLength);
    const bool legacy = h.flags & retfmt::kFlagLegacyBlocks;
    for (uint64_t i = 0; i < h.blockCount && r.ok(); ++i) {
      const size_t at = r.offset();
      r.Skip(legacy ? abh::kLegacyHeaderBytes : abh::kHeaderBytes);
      r.Skip(r.U16At(at + (legacy ? abh::kLegacyPayloadSizeAt : abh::kPayloadSizeAt)));
    }
  }
}

// A scratch folder mapped as drive "F" for the package and return-file targets.
inline const std::u16string& PackageFolder() {
  static const std::u16string folder = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("bueng-fuzz-package-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    static const std::filesystem::path removeAtExit = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    (void)platform::SetDriveRoot(u"F", dir.string().c_str());
    return std::u16string(u"F:\\");
  }();
  return folder;
}

// The bytes as a return file's data region (the seal is added: anyone can recompute it), walked by
// its structure and read through the return-file reader: every file's data in pieces, a file
// whose blocks no key opens skipped. The reader must stop with a code, never deliver more than
// it was given room for or more than the blocks of a file hold.
inline void ReturnFileInput(const uint8_t* data, size_t size) {
  WalkReturnFile(data, size);
  std::vector<uint8_t> image(data, data + size);
  const Md5Digest seal = Md5Of(data, size);
  image.insert(image.end(), seal.begin(), seal.end());
  MemoryByteSource source(image);
  CallContext ctx;
  SecRetIo reader;
  if (reader.Open(ctx, source, true) != 0) return;
  if (!reader.verified()) std::abort();
  std::vector<uint8_t> buf(1000 + 64, 0xA5);
  const std::span<uint8_t> room(buf.data(), 1000);
  while (reader.NextFile(ctx) == 0) {
    uint64_t delivered = 0;
    for (bool eof = false; !eof;) {
      size_t got = 0;
      const uint32_t rc = reader.ReadData(ctx, room, got, eof);
      if (got > room.size()) std::abort();
      for (size_t i = room.size(); i < buf.size(); ++i)
        if (buf[i] != 0xA5) std::abort();
      if (rc == code::kWrongKey || rc == code::kWrongBlockLength) {
        if (got != 0 || reader.SkipFile(ctx) != 0) break;
        eof = true;
      } else if (rc != 0) {
        break;
      }
      delivered += got;
      if (delivered / abh::kMaxBlockBytes > reader.header().blockCount) std::abort();
    }
  }
  (void)reader.Close(ctx);
}

inline void PackageInput(const uint8_t* data, size_t size) {
  CallContext ctx;
  PackageHead head;
  (void)DecodePackageHead(ctx, std::span<const uint8_t>(data, size), head);
  std::string host;
  const std::u16string package = PackageFolder() + u"in.cpf";
  if (platform::EngineToHost(package, host) != 0) std::abort();
  {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::u16string target;
  if (UnpackPackage(ctx, package.c_str(), true, &target) == 0) {
    // Only a plain name beside the package.
    if (target.rfind(u'\\') != PackageFolder().size() - 1) std::abort();
    CallContext quiet;
    DiskFile f;
    if (f.Open(quiet, target.c_str(), kFileOpenRead) == 0) (void)f.Delete(quiet);
  }
}

}  // namespace bueng::fuzz
