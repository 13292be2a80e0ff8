/*
 * Assembles a whole package in memory and passes it to the sink in one Put, so a refused name
 * writes nothing. The head holds the MD5 of the contents, the DOS date and time and the UTF-16
 * name with its byte length; stored chunks and the end mark follow.
 */
#include "archive/NewCpfIo.h"

#include <algorithm>
#include <vector>

#include "archive/CpfFormat.h"
#include "archive/CpfIo.h"
#include "base/ByteCodec.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"

namespace bueng {

static constexpr const char kModule[] = "NewCpfIo";

uint32_t WritePackage(CallContext& ctx, const PackageArgs& args, std::span<const uint8_t> contents,
                      ByteSink& sink) {
  ctx.ClearError();
  if (args.name.size() * 2 > cpffmt::kMaxNameBytes)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, args.name);
  std::vector<uint8_t> bytes;
  ByteWriter w(bytes);
  const Md5Digest digest = Md5Of(contents.data(), contents.size());
  w.U16(cpffmt::kSignature);
  w.U16(0);
  w.Bytes(digest.data(), digest.size());
  w.U16(args.dosDate);
  w.U16(args.dosTime);
  w.U16(static_cast<uint16_t>(args.name.size() * 2));
  w.Utf16(args.name);
  // The head is read back as the reader reads it: a name it refuses is never written.
  PackageHead check;
  // A separate context keeps the reader's own error out of ctx; only kInvalidArgument is reported.
  CallContext reading;
  if (DecodePackageHead(reading, bytes, check) != 0)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, args.name);
  // Empty contents give no chunk, only the end mark; 0x10001 bytes with a 0x8000 limit give chunks
  // of 0x8000, 0x8000 and 1.
  for (size_t at = 0; at < contents.size(); at += cpffmt::kMaxStoredBytes) {
    const size_t n = std::min<size_t>(cpffmt::kMaxStoredBytes, contents.size() - at);
    w.U16(static_cast<uint16_t>(n));
    w.U16(static_cast<uint16_t>(n));
    w.Bytes(contents.data() + at, n);
  }
  w.U16(cpffmt::kEndExpanded);
  w.U16(cpffmt::kEndStored);
  BU_TRY(ctx, sink.Put(ctx, bytes.data(), bytes.size()));
  return 0;
}

}  // namespace bueng
