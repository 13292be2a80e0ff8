// Layout of package files: one file the server sends outside backups (an upgrade, a message
// file), compressed in chunks. Shared by the reader (CpfIo) and the test builder;
// docs/formats/package-file.md describes it. Little-endian.
//
//   head      u16 0xE79D, u16 (not interpreted), MD5 of the expanded file (16), DOS date,
//             DOS time, u16 name length in bytes (at most 260)
//   name      the target's file name, UTF-16, no terminator
//   chunks    u16 expanded length, u16 stored length (at most 0x8000), the stored bytes: as is
//             when both lengths are equal, else imploded (archive/Explode.h)
//   end mark  u16 0, u16 0xFFFF
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng::cpffmt {

inline constexpr uint16_t kSignature = 0xE79D;
inline constexpr size_t kHeadBytes = 26;
inline constexpr size_t kOffDigest = 4;
inline constexpr size_t kOffDosDate = 20;
inline constexpr size_t kOffDosTime = 22;
inline constexpr size_t kOffNameLength = 24;
inline constexpr uint16_t kMaxNameBytes = 260;
inline constexpr size_t kChunkHeaderBytes = 4;
inline constexpr uint16_t kMaxStoredBytes = 0x8000;
inline constexpr uint16_t kEndExpanded = 0;
inline constexpr uint16_t kEndStored = 0xFFFF;

}  // namespace bueng::cpffmt
