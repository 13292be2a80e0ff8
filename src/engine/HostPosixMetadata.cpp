/*
 * Splits the entry's variable bytes into items, finds the Linux metadata item among them and
 * copies its fields into the host's fixed-layout record, with each name or link text cut to fit
 * its field and terminated.
 */
#include "engine/HostPosixMetadata.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/EngineCodes.h"
#include "catalog/DbIo.h"
#include "catalog/PosixItem.h"

namespace bueng::engine {

namespace {

// Copies a text into a fixed field, cut to fit and terminated.
template <size_t N>
void CopyText(const std::string& text, char (&field)[N]) {
  // One byte is kept for the terminator: with N = 8, a 20-character text yields its first 7
  // characters and a 0 at index 7.
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

}  // namespace

uint32_t ReadHostPosixMetadata(const uint8_t* variables, uint32_t length, BuEngPosixMetadata* out) {
  if (!out || (!variables && length != 0)) return code::kInvalidArgument;
  // The record is zeroed before any lookup, so a not-found answer leaves every field 0 rather than
  // holding what the caller passed in.
  std::memset(out, 0, sizeof *out);
  std::vector<std::span<const uint8_t>> items;
  if (length == 0 || !SplitEntryVariables(std::span<const uint8_t>(variables, length), items))
    return code::kNotFound;
  const auto meta = FindPosixItem(items);
  if (!meta) return code::kNotFound;
  out->kind = static_cast<uint32_t>(meta->kind);
  out->mode = meta->mode;
  out->uid = meta->uid;
  out->gid = meta->gid;
  out->accessSeconds = meta->accessTime.seconds;
  out->accessNanoseconds = meta->accessTime.nanoseconds;
  out->modifySeconds = meta->modifyTime.seconds;
  out->modifyNanoseconds = meta->modifyTime.nanoseconds;
  out->device = meta->device;
  out->linkGroup = meta->linkGroup;
  out->xattrCount = static_cast<uint32_t>(meta->xattrs.size());
  CopyText(meta->userName, out->userName);
  CopyText(meta->groupName, out->groupName);
  CopyText(meta->linkTarget, out->linkTarget);
  return 0;
}

}  // namespace bueng::engine
