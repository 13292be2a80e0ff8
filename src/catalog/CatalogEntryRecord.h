// The host's catalog entry record in bytes: the record through which the engine hands one catalog
// entry to the host and receives it back. Layouts by structVersion: 0 and 1 use 648 bytes, 2 uses
// 656. The engine writes only its own fields of the layout (up to offset 600 for 0; also 608..647
// for 1; also 648 for 2) and never the caller's capacities and buffer pointers nor the gaps
// between fields (4..7, 574..575, 588..591, 596..599, 628..631, 636..639).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace bueng {

namespace entryrec {
inline constexpr size_t kSizeV1 = 648;
inline constexpr size_t kSizeV2 = 656;
inline constexpr size_t kAttributes = 0;
inline constexpr size_t kCreation = 8;
inline constexpr size_t kLastAccess = 16;
inline constexpr size_t kLastWrite = 24;
inline constexpr size_t kSize = 32;
inline constexpr size_t kShortName = 40;
inline constexpr size_t kShortNameBytes = 14;
inline constexpr size_t kName = 54;
inline constexpr size_t kNameUnits = 260;
inline constexpr size_t kRevisionTime = 576;
inline constexpr size_t kState = 584;
inline constexpr size_t kFolderPathLength = 592;
inline constexpr size_t kFolderPathCapacity = 594;
inline constexpr size_t kFolderPath = 600;
inline constexpr size_t kDigestReserved = 608;
inline constexpr size_t kMd5 = 612;
inline constexpr size_t kVariablesLength = 632;
inline constexpr size_t kVariablesCapacity = 634;
inline constexpr size_t kVariables = 640;
inline constexpr size_t kSetDescriptor = 648;
// Gone: not held by the revision asked for (deleted by then, not there yet), or beyond the limit.
inline constexpr uint32_t kStateGone = 1;
inline constexpr uint32_t kStatePresent = 2;
}  // namespace entryrec

// The fields of the record. Pointers are carried as the host's 64-bit values.
struct CatalogEntryFields {
  uint32_t attributes = 0;
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
  std::array<uint8_t, entryrec::kShortNameBytes> shortName{};
  std::u16string name;  // at most 259 units are stored, NUL-terminated
  uint64_t revisionTime = 0;
  uint32_t state = 0;
  uint16_t folderPathLength = 0;
  uint16_t folderPathCapacity = 0;  // the caller's
  uint64_t folderPath = 0;          // the caller's
  uint32_t digestReserved = 0;
  std::array<uint8_t, 16> md5{};
  uint16_t variablesLength = 0;
  uint16_t variablesCapacity = 0;  // the caller's
  uint64_t variables = 0;          // the caller's
  uint64_t setDescriptor = 0;
};

// The record's size for a structVersion; 0 for an unknown one.
size_t EntryRecordSize(uint32_t structVersion);
// Writes the engine's fields of the layout into `record` (at least EntryRecordSize bytes); false
// for an unknown structVersion or a short record.
bool FillEntryRecord(std::span<uint8_t> record, uint32_t structVersion,
                     const CatalogEntryFields& fields);
// Reads every field of the layout (the caller's as well); fields outside it stay as given.
bool ReadEntryRecord(std::span<const uint8_t> record, uint32_t structVersion,
                     CatalogEntryFields& fields);

}  // namespace bueng
