// Package files (layout in archive/CpfFormat.h): unpacking one beside itself.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "base/FileMd5.h"

namespace bueng {

class CallContext;

struct PackageHead {
  Md5Digest digest{};
  uint16_t dosDate = 0;
  uint16_t dosTime = 0;
  std::u16string name;
};

// Decodes the 26-byte head and the name that follows it in `bytes`. A wrong signature, a name
// length above 260 or odd, a name that is not a plain file name (empty, "." or "..", or holding
// "\", "/", ":" or NUL), or fewer bytes than the head and name need: 0x20000F42.
[[nodiscard]] uint32_t DecodePackageHead(CallContext& ctx, std::span<const uint8_t> bytes,
                                         PackageHead& head);

// The file time (UTC) of a DOS date and time; false when either is not a valid date or time. The
// time is taken as UTC (the platform layer offers no local-time conversion of a past date).
bool FileTimeOfDosDateTime(uint16_t dosDate, uint16_t dosTime, uint64_t& fileTime);

// Unpacks the package at `packagePath` into the file named by its head, in the package's folder.
// The contents are written beside the target under a private temporary name (mode 0600) and
// renamed over it only when their MD5 matches the head's; on every failure the temporary file
// is removed and an existing target keeps its contents. `outPath` (when given) receives the
// target's path. Codes: 0x20000F3E the package path cannot be resolved or no temporary file can
// be made; 0x20000F42 the package is malformed (head, name, a chunk header cut short, a stored
// length above 0x8000, a chunk that does not expand to exactly its stated length) or its digest
// does not match; 0x20000F43 with `setTime`, a DOS time stamp that cannot be converted.
[[nodiscard]] uint32_t UnpackPackage(CallContext& ctx, const char16_t* packagePath, bool setTime,
                                     std::u16string* outPath);

}  // namespace bueng
