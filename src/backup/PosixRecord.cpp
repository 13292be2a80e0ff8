/*
 * Implements the Linux-metadata helpers: it sorts walked entries into dataless or hard-linked
 * ones, rebuilds an entry's variables so that our item sits after all the others, decides whether
 * metadata alone changed, and records hard-link anchors. The variables are split with
 * SplitEntryVariables, and our item is recognised by its leading signature. HardLinkMap holds one
 * pending anchor at a time. Begin starts it, Complete files it under its identity, and Drop
 * discards it. A second Begin before Complete or Drop overwrites the pending anchor.
 */
#include "backup/PosixRecord.h"

#include <utility>

#include "catalog/DbIo.h"
#include "catalog/PosixItem.h"

namespace bueng {

bool IsDatalessEntry(const DirEntry& entry) {
  if (!entry.posix) return false;
  const platform::PosixKind kind = entry.posix->meta.kind;
  return kind != platform::PosixKind::kRegular && kind != platform::PosixKind::kFolder;
}

bool IsHardLinked(const DirEntry& entry) {
  return entry.posix && entry.posix->meta.kind == platform::PosixKind::kRegular &&
         entry.posix->linkCount > 1;
}

namespace {

// Reads the first four bytes as a little-endian 32-bit value and compares it with the signature,
// so an item shorter than four bytes is never ours.
bool IsOurItem(std::span<const uint8_t> item) {
  return item.size() >= 4 && (uint32_t{item[0]} | uint32_t{item[1]} << 8 | uint32_t{item[2]} << 16 |
                              uint32_t{item[3]} << 24) == kPosixItemSignature;
}

}  // namespace

bool VariablesWithPosixItem(std::span<const uint8_t> previous, const platform::PosixMetadata& meta,
                            std::vector<uint8_t>& out) {
  // `out` starts as a copy of `previous`, so every false return below leaves it that way.
  out.assign(previous.begin(), previous.end());
  std::vector<std::span<const uint8_t>> items;
  if (!SplitEntryVariables(previous, items)) return false;
  std::vector<uint8_t> item;
  if (!EncodePosixItem(meta, item)) return false;
  std::vector<std::span<const uint8_t>> kept;
  // Every item of ours is dropped, even several. The other items keep their order, and the new
  // item goes last.
  for (std::span<const uint8_t> i : items)
    if (!IsOurItem(i)) kept.push_back(i);
  kept.push_back(item);
  std::vector<uint8_t> built;
  if (!BuildEntryVariables(kept, built)) return false;
  // `out` is replaced only once the whole build succeeded.
  out = std::move(built);
  return true;
}

bool HasPosixItem(std::span<const uint8_t> previousVariables) {
  std::vector<std::span<const uint8_t>> items;
  if (!SplitEntryVariables(previousVariables, items)) return false;
  for (std::span<const uint8_t> i : items)
    if (IsOurItem(i)) return true;
  return false;
}

bool PosixMetadataChanged(std::span<const uint8_t> previousVariables,
                          const platform::PosixEntry& entry) {
  const platform::PosixMetadata& now = entry.meta;
  std::vector<std::span<const uint8_t>> items;
  // Variables that cannot be split count as unchanged.
  if (!SplitEntryVariables(previousVariables, items)) return false;
  std::optional<platform::PosixMetadata> before = FindPosixItem(items);
  // A signature that FindPosixItem could not decode reports a change, so a sound item gets
  // written. With no item at all the result is false.
  if (!before) return HasPosixItem(previousVariables);  // a damaged item: write a sound one
  platform::PosixMetadata after = now;
  // What the record cannot hold (attributes past its size) is not a change either: with
  // attributes near that size the record is compared as it would be stored.
  size_t xattrBytes = 0;
  for (const platform::PosixXattr& x : now.xattrs) xattrBytes += x.name.size() + x.value.size();
  std::vector<uint8_t> encoded;
  // Only above half the item's limit is `now` passed through encode and decode, so what the record
  // would drop is left out of the comparison too. If encoding fails, the raw `now` is compared.
  if (xattrBytes > kPosixItemMaxBytes / 2 && EncodePosixItem(now, encoded)) {
    if (auto stored = DecodePosixItem(encoded)) after = std::move(*stored);
  }
  before->accessTime = after.accessTime;
  // The walk's record has no group yet: a regular file with more links gets one.
  before->linkGroup = before->linkGroup != 0 ? 1 : 0;
  after.linkGroup = now.kind == platform::PosixKind::kRegular && entry.linkCount > 1 ? 1 : 0;
  return *before != after;
}

const HardLinkMap::Anchor* HardLinkMap::Find(const platform::EntryIdentity& identity) const {
  const auto it = anchors_.find(identity);
  return it == anchors_.end() ? nullptr : &it->second;
}

// Any earlier pending anchor is discarded. The returned list lives in `anchor_` and is valid until
// Complete, Drop or the next Begin.
std::vector<De>* HardLinkMap::Begin(const platform::EntryIdentity& identity, uint64_t position) {
  pending_ = true;
  identity_ = identity;
  anchor_ = Anchor{};
  anchor_.group = position;
  return &anchor_.blocks;
}

void HardLinkMap::Complete(const FileDigest& digest) {
  if (!pending_) return;
  anchor_.digest = digest;
  // emplace leaves an anchor already filed for this identity in place. Drop then resets the
  // moved-from `anchor_`.
  anchors_.emplace(identity_, std::move(anchor_));
  Drop();
}

void HardLinkMap::Drop() {
  pending_ = false;
  anchor_ = Anchor{};
}

}  // namespace bueng
