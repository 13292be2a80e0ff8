/*
 * Converts CatalogEntryFields to and from the byte layout fixed by the entryrec offsets, with the
 * record's size and the fields present chosen by structVersion. FillEntryRecord writes only the
 * engine's fields, while ReadEntryRecord reads every field of the layout, the caller's capacities
 * and pointers included. Both refuse an unknown version or a record shorter than its size.
 */
#include "catalog/CatalogEntryRecord.h"

#include <algorithm>

#include "base/ByteCodec.h"

namespace bueng {

[[maybe_unused]] static constexpr const char kModule[] = "CatalogEntryRecord";

size_t EntryRecordSize(uint32_t structVersion) {
  // Versions 0 and 1 share the 648-byte size and differ only in which fields the functions below
  // touch; any version above 2 is unknown.
  if (structVersion <= 1) return entryrec::kSizeV1;
  if (structVersion == 2) return entryrec::kSizeV2;
  return 0;
}

namespace {

// A writer over one field of the record.
ByteWriter At(std::span<uint8_t> record, size_t offset, size_t n) {
  return ByteWriter(record.data() + offset, n);
}

}  // namespace

bool FillEntryRecord(std::span<uint8_t> record, uint32_t structVersion,
                     const CatalogEntryFields& f) {
  const size_t size = EntryRecordSize(structVersion);
  if (size == 0 || record.size() < size) return false;
  using namespace entryrec;
  At(record, kAttributes, 4).U32(f.attributes);
  {
    // Creation, last access, last write and size sit back to back at 8, 16, 24 and 32, so one
    // 32-byte writer covers all four.
    ByteWriter w = At(record, kCreation, 32);
    w.U64(f.creationTime);
    w.U64(f.lastAccessTime);
    w.U64(f.lastWriteTime);
    w.U64(f.size);
  }
  At(record, kShortName, kShortNameBytes).Bytes(f.shortName.data(), kShortNameBytes);
  {
    ByteWriter w = At(record, kName, 2 * kNameUnits);
    // At most 259 units are kept and the rest of the 260-unit field is zeroed, so a NUL always
    // ends it: a 5-unit name gets 255 zero units, and a 300-unit one is cut to 259 units plus one
    // zero unit.
    const size_t n = std::min(f.name.size(), kNameUnits - 1);
    w.Utf16(std::u16string_view(f.name).substr(0, n));
    w.Zeros(2 * (kNameUnits - n));
  }
  At(record, kRevisionTime, 8).U64(f.revisionTime);
  At(record, kState, 4).U32(f.state);
  At(record, kFolderPathLength, 2).U16(f.folderPathLength);
  // Version 0 stops here, before offset 608.
  if (structVersion >= 1) {
    At(record, kDigestReserved, 4).U32(f.digestReserved);
    At(record, kMd5, 16).Bytes(f.md5.data(), f.md5.size());
    At(record, kVariablesLength, 2).U16(f.variablesLength);
  }
  if (structVersion >= 2) At(record, kSetDescriptor, 8).U64(f.setDescriptor);
  return true;
}

bool ReadEntryRecord(std::span<const uint8_t> record, uint32_t structVersion,
                     CatalogEntryFields& f) {
  const size_t size = EntryRecordSize(structVersion);
  if (size == 0 || record.size() < size) return false;
  using namespace entryrec;
  ByteReader in(record.data(), size);
  f.attributes = in.U32At(kAttributes);
  f.creationTime = in.U64At(kCreation);
  f.lastAccessTime = in.U64At(kLastAccess);
  f.lastWriteTime = in.U64At(kLastWrite);
  f.size = in.U64At(kSize);
  in.Seek(kShortName);
  in.Bytes(f.shortName.data(), kShortNameBytes);
  in.Seek(kName);
  f.name = in.Utf16(kNameUnits);
  // The name runs to its first NUL; a field that holds none keeps all 260 units.
  const size_t end = f.name.find(u'\0');
  if (end != std::u16string::npos) f.name.resize(end);
  f.revisionTime = in.U64At(kRevisionTime);
  f.state = in.U32At(kState);
  f.folderPathLength = in.U16At(kFolderPathLength);
  f.folderPathCapacity = in.U16At(kFolderPathCapacity);
  f.folderPath = in.U64At(kFolderPath);
  if (structVersion >= 1) {
    f.digestReserved = in.U32At(kDigestReserved);
    in.Seek(kMd5);
    in.Bytes(f.md5.data(), f.md5.size());
    f.variablesLength = in.U16At(kVariablesLength);
    f.variablesCapacity = in.U16At(kVariablesCapacity);
    f.variables = in.U64At(kVariables);
  }
  if (structVersion >= 2) f.setDescriptor = in.U64At(kSetDescriptor);
  return in.ok();
}

}  // namespace bueng
