// The catalog entry-variable item that carries an entry's Linux metadata. It identifies itself
// by a signature and a version at its start, so readers find it among an entry's variables by
// signature, never by position, and readers that know only the other items pass over it.
//
// Layout (little-endian): u32 signature "BXPM" (0x4D505842), u16 version (1), u8 kind, u8 flags
// (0x01 user and group names present, 0x02 extended attributes present), u32 mode, u32 uid,
// u32 gid, i64 + u32 access time, i64 + u32 modify time, u64 device, u64 link group,
// u16 + bytes link target, [u8 + bytes user name, u8 + bytes group name],
// [u16 count, count x (u8 + bytes name, u16 + bytes value)]. Later versions may append fields;
// a reader of version 1 reads its fields and ignores what follows.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/PosixMetadata.h"

namespace bueng {

inline constexpr uint32_t kPosixItemSignature = 0x4D505842;  // "BXPM"
inline constexpr uint16_t kPosixItemVersion = 1;
// An item holds at most this much (an entry's variables share 65535 bytes): extended attributes
// that would pass it are left out by EncodePosixItem and counted in `droppedXattrs`.
inline constexpr size_t kPosixItemMaxBytes = 60000;

// The item's bytes. Link targets longer than 4095 bytes and names longer than 255 are refused by
// the reader, so the writer never produces them (false: the metadata cannot be stored).
bool EncodePosixItem(const platform::PosixMetadata& meta, std::vector<uint8_t>& out,
                     size_t* droppedXattrs = nullptr);
// Decodes one item; nullopt when the bytes are not an item of ours or are malformed.
std::optional<platform::PosixMetadata> DecodePosixItem(std::span<const uint8_t> bytes);
// Finds the item among an entry's variables (the split form) by its signature; nullopt when
// the entry has none or it is malformed.
std::optional<platform::PosixMetadata> FindPosixItem(
    std::span<const std::span<const uint8_t>> items);

class DbIo;

// The Linux metadata item of the catalog's current entry; nullopt when it has none (or a damaged
// one, which is passed over as a reader that does not know the item would).
std::optional<platform::PosixMetadata> CurrentPosixItem(const DbIo& db);

// Whether an entry with this item is made rather than written from data: a symbolic link, a
// FIFO, a device or a socket.
bool MadeWithoutData(const platform::PosixMetadata& meta);

}  // namespace bueng
