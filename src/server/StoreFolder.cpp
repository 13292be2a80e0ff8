/*
 * Implements Store on a host folder: Open makes one tree per namespace (objects, staging, records,
 * leases) under the root, and each key maps to a file path beneath its tree. Objects are written
 * to a temporary file and committed under their name only while nothing stands there. Stagings are
 * files rewritten in place and moved into the objects tree when published. Records and leases
 * share one sealed file format, and every change to one runs under a lock on its folder: read,
 * compare, then replace the whole file. A lease's end time and owner travel as a record's bytes,
 * timed by clock_.
 */
#include "server/StoreFolder.h"

#include <algorithm>
#include <vector>

#include "base/ByteCodec.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/FileMd5.h"
#include "platform/AtomicFile.h"
#include "platform/BeneathRoot.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformFs.h"
#include "server/StoreKeys.h"

namespace bueng {

static constexpr const char kModule[] = "StoreFolder";

namespace {

using platform::BeneathFolder;
using platform::EntryKind;
using platform::Resolve;
using platform::RootCreation;

// Objects are copied and read in pieces of this size.
constexpr size_t kPieceBytes = 1 << 20;

// A record file: signature, version, length of the bytes, the bytes, and an MD5 seal of all that.
constexpr uint32_t kRecordSignature = 0x31525342;  // "BSR1"
// Signature (4), version (8) and length (4) make a 16-byte head. A record of n bytes therefore
// takes 16 + n + kMd5Bytes in its file.
constexpr size_t kRecordHeadBytes = 4 + 8 + 4;

// Both codes count as absent: a missing file, or a missing folder on the way to it (a key whose
// folders were never made).
bool Missing(uint32_t err) {
  return err == win::kFileNotFound || err == win::kPathNotFound;
}

// The folder of a key ("a/1/s" of "a/1/s/state") and its last name.
std::string FolderOf(std::string_view key) {
  // A key without '/' gives an empty folder, which opens the tree itself.
  const size_t slash = key.find_last_of('/');
  return slash == key.npos ? std::string() : std::string(key.substr(0, slash));
}
// "a/1/s/state" gives "state"; a key without '/' is returned whole.
std::string NameOf(std::string_view key) {
  const size_t slash = key.find_last_of('/');
  return std::string(slash == key.npos ? key : key.substr(slash + 1));
}

// Writes the head and the bytes, then reserves kMd5Bytes of zeros before SealBuffer seals the
// buffer; ReadRecordFile checks that seal. The 32-bit length suffices because PutRecord refuses
// records above kMaxRecordBytes.
std::string EncodeRecord(std::string_view bytes, uint64_t version) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U32(kRecordSignature);
  w.U64(version);
  w.U32(static_cast<uint32_t>(bytes.size()));
  w.Bytes(bytes.data(), bytes.size());
  w.Zeros(kMd5Bytes);
  CallContext sealCtx;
  (void)SealBuffer(sealCtx, out.data(), out.size());  // always longer than the seal
  return std::string(out.begin(), out.end());
}

// Bytes and lease times travel in a record's bytes: the time the lease runs out, then its owner.
std::string EncodeLease(std::string_view owner, uint64_t expiresMs) {
  // The owner carries no length of its own: it is whatever follows the 8-byte time, as ChangeLease
  // reads it with substr(8).
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U64(expiresMs);
  w.Bytes(owner.data(), owner.size());
  return std::string(out.begin(), out.end());
}

// The size of the regular file `key` in the tree `tree` (kStoreAbsent when there is none).
uint32_t FileSizeIn(CallContext& ctx, const std::string& tree, std::string_view key,
                    uint64_t& size) {
  // size is zeroed first, so any failure leaves 0. A folder or other non-regular entry at the key
  // reads as absent, so Stat and StagingSize never report a folder.
  size = 0;
  if (!IsStoreKey(key)) return BU_FAIL_TEXTS(ctx, kStoreBadArgument, std::string(key));
  BeneathFolder folder;
  platform::BeneathEntry entry;
  uint32_t err = folder.Open(tree, FolderOf(key), Resolve::kBeneath, false);
  if (!err) err = folder.Inspect(NameOf(key), entry);
  if (Missing(err) || (!err && entry.kind != EntryKind::kRegular))
    return BU_FAIL_TEXTS(ctx, kStoreAbsent, std::string(key));
  if (err) return BU_FAIL_TEXTS(ctx, code::kReadFailed, err, std::string(key));
  size = entry.size;
  return 0;
}

// Removes the file `key` of the tree `tree`; one that is not there is no failure. Folders stay:
// a writer may be about to publish into one.
uint32_t RemoveFileIn(CallContext& ctx, const std::string& tree, std::string_view key) {
  // A missing folder and a missing file both count as Missing and answer 0, so Delete and
  // StagingDelete may be repeated without failing.
  if (!IsStoreKey(key)) return BU_FAIL_TEXTS(ctx, kStoreBadArgument, std::string(key));
  BeneathFolder folder;
  uint32_t err = folder.Open(tree, FolderOf(key), Resolve::kBeneath, false);
  if (!err) err = folder.Remove(NameOf(key));
  if (err && !Missing(err)) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, std::string(key));
  return 0;
}

}  // namespace

// The members are set only after every tree exists, so an Open that fails leaves them as they
// were. The root is made with its parents; each tree makes only itself.
uint32_t StoreFolder::Open(CallContext& ctx, const std::string& hostRoot) {
  if (hostRoot.empty()) return BU_FAIL(ctx, kStoreBadArgument);
  std::string root = hostRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (uint32_t err = platform::CreateRootFolder(root, RootCreation::kWithParents))
    return BU_FAIL_TEXTS(ctx, code::kFolderNotCreated, err, root);
  const std::string trees[] = {root + "/objects", root + "/staging", root + "/records",
                               root + "/leases"};
  for (const std::string& tree : trees) {
    if (uint32_t err = platform::CreateRootFolder(tree, RootCreation::kItselfOnly))
      return BU_FAIL_TEXTS(ctx, code::kFolderNotCreated, err, tree);
  }
  root_ = root;
  objects_ = trees[0];
  staging_ = trees[1];
  records_ = trees[2];
  leases_ = trees[3];

  // Temporary files of writers that died: in every folder of every tree (a writer still at work
  // holds its file open and keeps it).
  const uint64_t now = platform::FileTimeNow();
  std::vector<std::string> folders;
  for (const std::string& tree : trees) {
    folders.push_back(tree);
    while (!folders.empty()) {
      BeneathFolder folder;
      const std::string at = folders.back();
      folders.pop_back();
      if (folder.Open(at, "", Resolve::kBeneath, false) != 0) continue;
      folder.RemoveStaleTemporaries(now);
      std::vector<platform::ListedName> names;
      if (folder.List(names) != 0) continue;
      for (const platform::ListedName& n : names)
        if (n.kind == EntryKind::kFolder) folders.push_back(at + "/" + n.name);
    }
  }
  return 0;
}

// Writes into a replacement begun below the objects tree and commits the name only at the end, so
// readers never see part of an object. An existing object is refused twice: early from
// state.exists, sparing the copy, and at CommitNew for one that appeared meanwhile.
uint32_t StoreFolder::Put(CallContext& ctx, std::string_view key, ByteSource& source,
                          uint64_t size) {
  if (!IsStoreKey(key)) return BU_FAIL_TEXTS(ctx, kStoreBadArgument, std::string(key));
  const std::string name(key);
  platform::Replacement out;
  platform::TargetState state;
  bool folderFailed = false;
  if (uint32_t err = out.BeginBelow(objects_, name, Resolve::kBeneath, state, folderFailed, nullptr,
                                    RootCreation::kItselfOnly))
    return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, name);
  if (state.exists) return BU_FAIL_TEXTS(ctx, kStoreExists, name);

  // The buffer holds min(size, 1 MiB): a 3 MiB object copies in three pieces, while size 0
  // allocates nothing, skips the loop and commits an empty object.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size, kPieceBytes)));
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, piece.size()));
    // `done` doubles as the source offset, since the object is read from the source's start.
    BU_TRY(ctx, source.ReadAt(ctx, done, piece.data(), n));
    size_t written = 0;
    uint32_t err = out.file().Write(piece.data(), n, written);
    // A short write without an error code is made a failure, so nothing shorter than `size` is
    // committed.
    if (err == 0 && written < n) err = win::kWriteFault;
    if (err) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, name);
    done += n;
  }
  // The name is taken only while nothing stands there: of two writers of one key, one wins.
  const uint32_t err = out.CommitNew();
  if (err == win::kFileExists) return BU_FAIL_TEXTS(ctx, kStoreExists, name);
  if (err) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, name);
  return 0;
}

// The range is checked against the file's size before any byte is read, with length > size -
// offset avoiding overflow. Size 10, offset 4: length 7 fails, length 6 reads. A zero length
// within range answers 0 without seeking.
uint32_t StoreFolder::Read(CallContext& ctx, std::string_view key, uint64_t offset, uint64_t length,
                           ByteSink& sink) {
  if (!IsStoreKey(key)) return BU_FAIL_TEXTS(ctx, kStoreBadArgument, std::string(key));
  const std::string name(key);
  BeneathFolder folder;
  platform::File file;
  uint32_t err = folder.Open(objects_, FolderOf(key), Resolve::kBeneath, false);
  // Published objects are never changed in place: reading takes no sharing markers, so that the
  // writer's handle (open a moment after the rename) neither blocks a reader nor is blocked.
  if (!err) err = folder.OpenRegular(NameOf(key), file, false);
  if (Missing(err)) return BU_FAIL_TEXTS(ctx, kStoreAbsent, name);
  if (err) return BU_FAIL_TEXTS(ctx, code::kReadFailed, err, name);
  uint64_t size = 0;
  if ((err = file.GetSize(size)) != 0) return BU_FAIL_TEXTS(ctx, code::kReadFailed, err, name);
  if (offset > size || length > size - offset) return BU_FAIL_TEXTS(ctx, kStoreBeyondEnd, name);
  if (length == 0) return 0;
  if ((err = file.Seek(static_cast<int64_t>(offset), platform::SeekFrom::kBegin)) != 0)
    return BU_FAIL_TEXTS(ctx, code::kReadFailed, err, name);
  // One buffer of at most 1 MiB serves every piece, and the sink receives only the bytes actually
  // read.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(length, kPieceBytes)));
  for (uint64_t done = 0; done < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, piece.size()));
    size_t got = 0;
    if ((err = file.Read(piece.data(), want, got)) != 0)
      return BU_FAIL_TEXTS(ctx, code::kReadFailed, err, name);
    if (got == 0) return BU_FAIL_TEXTS(ctx, kStoreBeyondEnd, name);  // cannot shrink: immutable
    BU_TRY(ctx, sink.Put(ctx, piece.data(), got));
    done += got;
  }
  return 0;
}

uint32_t StoreFolder::Stat(CallContext& ctx, std::string_view key, uint64_t& size) {
  return FileSizeIn(ctx, objects_, key, size);
}

uint32_t StoreFolder::Delete(CallContext& ctx, std::string_view key) {
  return RemoveFileIn(ctx, objects_, key);
}

// Listing starts at the prefix's folder part, since every matching key lies below it. Prefix
// "a/1/s/ch" starts at "a/1/s/"; prefix "a" starts at the tree itself.
uint32_t StoreFolder::List(CallContext& ctx, std::string_view prefix, std::string_view after,
                           size_t max, std::vector<std::string>& keys) {
  keys.clear();
  if (!IsStoreKeyPrefix(prefix)) return BU_FAIL_TEXTS(ctx, kStoreBadArgument, std::string(prefix));
  if (max == 0) return 0;
  const size_t slash = prefix.find_last_of('/');
  const std::string start = slash == prefix.npos ? "" : std::string(prefix.substr(0, slash + 1));
  return ListBelow(ctx, start, prefix, after, max, keys);
}

// Lists the folder `folder` ("" or a key prefix ending in '/') in key order. A folder's keys all
// begin with its name and '/', so sorting a folder's entries by that form ("x/" for a folder,
// "x" for a file) and descending in turn yields the keys in byte order.
uint32_t StoreFolder::ListBelow(CallContext& ctx, const std::string& folder,
                                std::string_view prefix, std::string_view after, size_t max,
                                std::vector<std::string>& keys) {
  // The key-form folder ends in '/', which is dropped to open it relative to the objects tree. A
  // folder that has vanished yields no keys rather than a failure.
  BeneathFolder open;
  std::string relative = folder;
  if (!relative.empty()) relative.pop_back();
  uint32_t err = open.Open(objects_, relative, Resolve::kBeneath, false);
  if (Missing(err)) return 0;
  std::vector<platform::ListedName> names;
  if (!err) err = open.List(names);
  if (err) return BU_FAIL_TEXTS(ctx, code::kReadFailed, err, folder);
  // Closed before recursing, so the descent holds no handle per level while children are listed.
  open.Close();

  struct Child {
    std::string key;
    bool folder;
  };
  std::vector<Child> children;
  for (const platform::ListedName& n : names) {
    // Temporary files and anything that is neither a file nor a folder are no objects.
    if (n.name.empty() || n.name.front() == '.') continue;
    if (n.kind == EntryKind::kFolder)
      children.push_back({folder + n.name + "/", true});
    else if (n.kind == EntryKind::kRegular)
      children.push_back({folder + n.name, false});
  }
  // Sorting by key form places folders where their keys fall. Entries "x", "x-y" and folder "x/"
  // order as "x", "x-y", "x/", matching keys "x", "x-y", "x/a", because '-' sorts before '/'.
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.key < b.key; });
  for (const Child& child : children) {
    const std::string_view key = child.key;
    if (child.folder) {
      // Below the prefix, or on the way to it; and not wholly at or before `after`.
      if (!key.starts_with(prefix) && !prefix.starts_with(key)) continue;
      // With after "a/1/k", folder "a/0/" lies wholly before it and is skipped. "a/1/" is a prefix
      // of after, so it is entered: later keys may sit inside it.
      if (key < after && !after.starts_with(key)) continue;
      // The recursion appends to the same vector, so the count is checked before any later sibling
      // is visited.
      BU_TRY(ctx, ListBelow(ctx, child.key, prefix, after, max, keys));
      if (keys.size() >= max) return 0;
    } else if (key.starts_with(prefix) && key > after && IsStoreKey(key)) {
      keys.push_back(child.key);
      if (keys.size() >= max) return 0;
    }
  }
  return 0;
}

uint32_t StoreFolder::StagingSize(CallContext& ctx, std::string_view key, uint64_t& size) {
  return FileSizeIn(ctx, staging_, key, size);
}

// Cuts the staging at offset, writes, flushes and closes before answering. With 100 bytes staged,
// offset 60 with 50 bytes leaves 110; offset 120 gives kStoreBadArgument.
uint32_t StoreFolder::StagingWrite(CallContext& ctx, std::string_view key, uint64_t offset,
                                   std::span<const uint8_t> bytes) {
  if (!IsStoreKey(key)) return BU_FAIL_TEXTS(ctx, kStoreBadArgument, std::string(key));
  const std::string name(key);
  // A staging that is not there starts at 0 only: no file is made for a write it would refuse.
  if (offset > 0) {
    uint64_t staged = 0;
    // A separate context keeps the probe's failure out of ctx. Only kStoreAbsent refuses here;
    // other probe failures fall through to the checks below.
    CallContext probe;
    if (StagingSize(probe, key, staged) != 0 && probe.GetCode() == kStoreAbsent)
      return BU_FAIL_TEXTS(ctx, kStoreBadArgument, name, offset);
  }
  BeneathFolder folder;
  uint32_t err = folder.Open(staging_, FolderOf(key), Resolve::kBeneath, true, nullptr,
                             RootCreation::kItselfOnly);
  if (err) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, name);
  // One writer at a time: a second one is refused (sharing), never interleaved.
  platform::File file;
  err = file.OpenHost(staging_ + "/" + name, platform::kGenericRead | platform::kGenericWrite,
                      platform::kShareNone, platform::kOpenAlways, platform::kFlagOwnerOnly);
  if (err) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, name);
  uint64_t size = 0;
  if ((err = file.GetSize(size)) != 0) return BU_FAIL_TEXTS(ctx, code::kReadFailed, err, name);
  // Checked again under the exclusive handle, since the size may have changed since the probe; a
  // file that kOpenAlways just made has size 0.
  if (offset > size) return BU_FAIL_TEXTS(ctx, kStoreBadArgument, name, offset);
  size_t written = 0;
  // The cut comes before the write, so no byte of an earlier attempt stays past the new end.
  if (offset < size) err = file.SetSize(offset);
  if (!err) err = file.Seek(static_cast<int64_t>(offset), platform::SeekFrom::kBegin);
  if (!err) err = file.Write(bytes.data(), bytes.size(), written);
  if (!err && written < bytes.size()) err = win::kWriteFault;
  // Flush and Close are both checked, so success is answered only after the bytes reach the
  // device.
  if (!err) err = file.Flush();
  if (!err) err = file.Close();
  if (err) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, name);
  return 0;
}

// Makes the object's folder first so the move has a destination, then PublishFile moves the
// staging file to the object path. Either exists code maps to kStoreExists; a missing source maps
// to kStoreAbsent, naming the staging key.
uint32_t StoreFolder::StagingPublish(CallContext& ctx, std::string_view stagingKey,
                                     std::string_view objectKey) {
  if (!IsStoreKey(stagingKey))
    return BU_FAIL_TEXTS(ctx, kStoreBadArgument, std::string(stagingKey));
  if (!IsStoreKey(objectKey)) return BU_FAIL_TEXTS(ctx, kStoreBadArgument, std::string(objectKey));
  const std::string name(objectKey);
  BeneathFolder folder;
  uint32_t err = folder.Open(objects_, FolderOf(objectKey), Resolve::kBeneath, true, nullptr,
                             RootCreation::kItselfOnly);
  if (err) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, name);
  err = platform::PublishFile(staging_ + "/" + std::string(stagingKey), objects_ + "/" + name);
  if (err == win::kFileExists || err == win::kAlreadyExists)
    return BU_FAIL_TEXTS(ctx, kStoreExists, name);
  if (Missing(err)) return BU_FAIL_TEXTS(ctx, kStoreAbsent, std::string(stagingKey));
  if (err) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, name);
  return 0;
}

uint32_t StoreFolder::StagingDelete(CallContext& ctx, std::string_view key) {
  return RemoveFileIn(ctx, staging_, key);
}

namespace {

// Reads the whole file `key` of the tree `tree` (at most `maxBytes`): a record that is only ever
// replaced whole, read without sharing markers as objects are.
uint32_t ReadReplacedFile(const std::string& tree, std::string_view key, size_t maxBytes,
                          std::string& bytes) {
  // Returns raw system codes, not a context failure, so callers can tell a missing file from other
  // errors. A file above maxBytes is refused before anything is allocated.
  bytes.clear();
  BeneathFolder folder;
  platform::File file;
  uint32_t err = folder.Open(tree, FolderOf(key), Resolve::kBeneath, false);
  if (!err) err = folder.OpenRegular(NameOf(key), file, false);
  uint64_t size = 0;
  if (!err) err = file.GetSize(size);
  if (err) return err;
  if (size > maxBytes) return win::kNotEnoughMemory;
  bytes.resize(static_cast<size_t>(size));
  for (size_t done = 0; done < bytes.size();) {
    size_t got = 0;
    if ((err = file.Read(bytes.data() + done, bytes.size() - done, got)) != 0) return err;
    if (got == 0) return win::kHandleEof;  // a replaced file is never cut
    done += got;
  }
  return 0;
}

// Reads the record `key` of the tree `tree`: `exists` false (and 0) when there is none.
uint32_t ReadRecordFile(CallContext& ctx, const std::string& tree, std::string_view key,
                        bool& exists, std::string& bytes, uint64_t& version) {
  // A missing file is no failure: exists false and version 0, which PutRecord and ChangeLease read
  // as no record yet. Otherwise the seal, the signature and the length field must all agree.
  exists = false;
  bytes.clear();
  version = 0;
  std::string file;
  const uint32_t err =
      ReadReplacedFile(tree, key, kRecordHeadBytes + kMaxRecordBytes + kMd5Bytes, file);
  if (Missing(err)) return 0;
  if (err) return BU_FAIL_TEXTS(ctx, code::kReadFailed, err, std::string(key));
  const auto* data = reinterpret_cast<const uint8_t*>(file.data());
  if (file.size() < kRecordHeadBytes + kMd5Bytes)
    return BU_FAIL_TEXTS(ctx, code::kTooShortForDigest, std::string(key));
  if (VerifySealedBuffer(ctx, data, file.size()) != 0) {
    // The seal failure stays as VerifySealedBuffer set it; only the key is added as a text.
    ctx.SetText(1, std::string(key).c_str());
    return BU_TRACE(ctx);
  }
  // The reader stops before the seal, so remaining() after the head counts exactly the record's
  // bytes.
  ByteReader r(data, file.size() - kMd5Bytes);
  const uint32_t signature = r.U32();
  version = r.U64();
  const uint32_t length = r.U32();
  if (signature != kRecordSignature || length != r.remaining())
    return BU_FAIL_TEXTS(ctx, code::kMalformedRecord, std::string(key));
  // Copies `length` bytes starting at offset 16, just past the head.
  bytes.assign(file, kRecordHeadBytes, length);
  exists = true;
  return 0;
}

// Replaces the whole file atomically, so a reader sees either the old record or the new one. The
// version comes from the caller.
uint32_t WriteRecordFile(CallContext& ctx, const std::string& hostPath, std::string_view key,
                         std::string_view bytes, uint64_t version) {
  const uint32_t err = platform::ReplaceFileAtomically(hostPath, EncodeRecord(bytes, version),
                                                       platform::ReplaceMode::kOwnerOnly);
  if (err) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, std::string(key));
  return 0;
}

// Locks the folder of the record file at `hostPath` (made when missing) for a read-change-replace
// cycle.
uint32_t LockRecordFolder(CallContext& ctx, const std::string& hostPath, std::string_view key,
                          platform::FolderLock& lock) {
  // The key's folder may not exist yet, and the lock is taken on it, so its parents are made
  // first. The caller keeps `lock` through its read, compare and replace.
  uint32_t err = platform::CreateParentFolders(hostPath, true);
  if (!err) err = lock.Acquire(hostPath);
  if (err) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, std::string(key));
  return 0;
}

}  // namespace

// Unlike ReadRecordFile, which answers 0 for a missing file, a missing record becomes kStoreAbsent
// here.
uint32_t StoreFolder::GetRecord(CallContext& ctx, std::string_view key, std::string& bytes,
                                uint64_t& version) {
  bytes.clear();
  version = 0;
  if (!IsStoreKey(key)) return BU_FAIL_TEXTS(ctx, kStoreBadArgument, std::string(key));
  bool exists = false;
  BU_TRY(ctx, ReadRecordFile(ctx, records_, key, exists, bytes, version));
  if (!exists) return BU_FAIL_TEXTS(ctx, kStoreAbsent, std::string(key));
  return 0;
}

// Compare-and-swap under the folder lock: reads the current version (0 when there is none),
// refuses any other `expected` with the current version as a text, else writes current + 1. At
// version 3, a writer expecting 3 writes 4; a second writer expecting 3 then reads 4 and fails.
uint32_t StoreFolder::PutRecord(CallContext& ctx, std::string_view key, std::string_view bytes,
                                uint64_t expected, uint64_t& version) {
  version = 0;
  if (!IsStoreKey(key) || bytes.size() > kMaxRecordBytes)
    return BU_FAIL_TEXTS(ctx, kStoreBadArgument, std::string(key));
  const std::string path = records_ + "/" + std::string(key);
  platform::FolderLock lock;
  BU_TRY(ctx, LockRecordFolder(ctx, path, key, lock));
  bool exists = false;
  std::string old;
  uint64_t current = 0;
  BU_TRY(ctx, ReadRecordFile(ctx, records_, key, exists, old, current));
  if (current != expected)
    return BU_FAIL_TEXTS(ctx, kStoreVersionMismatch, std::string(key), current);
  BU_TRY(ctx, WriteRecordFile(ctx, path, key, bytes, current + 1));
  version = current + 1;
  return 0;
}

uint32_t StoreFolder::Acquire(CallContext& ctx, std::string_view key, std::string_view owner,
                              uint64_t ttlMs) {
  return ChangeLease(ctx, key, owner, ttlMs, LeaseStep::kAcquire);
}

uint32_t StoreFolder::Renew(CallContext& ctx, std::string_view key, std::string_view owner,
                            uint64_t ttlMs) {
  return ChangeLease(ctx, key, owner, ttlMs, LeaseStep::kRenew);
}

uint32_t StoreFolder::Release(CallContext& ctx, std::string_view key, std::string_view owner) {
  return ChangeLease(ctx, key, owner, 0, LeaseStep::kRelease);
}

// All three steps share one read, decide and write under the folder lock. Only a live lease of
// another owner blocks, so any caller takes over an expired one.
uint32_t StoreFolder::ChangeLease(CallContext& ctx, std::string_view key, std::string_view owner,
                                  uint64_t ttlMs, LeaseStep step) {
  if (!IsStoreKey(key) || owner.empty() || owner.size() > kMaxLeaseOwnerBytes)
    return BU_FAIL_TEXTS(ctx, kStoreBadArgument, std::string(key));
  const std::string path = leases_ + "/" + std::string(key);
  platform::FolderLock lock;
  BU_TRY(ctx, LockRecordFolder(ctx, path, key, lock));
  bool exists = false;
  std::string lease;
  uint64_t version = 0;
  BU_TRY(ctx, ReadRecordFile(ctx, leases_, key, exists, lease, version));
  // Now is read after the lock is held, so time spent waiting cannot make an expired lease look
  // live.
  const uint64_t now = clock_.NowMs();
  // For a missing record `lease` is empty and the time cannot be read, so r.ok() is false; exists
  // && r.ok() guards both the holder and liveness.
  ByteReader r(lease);
  const uint64_t expires = r.U64();
  // The owner is every byte after the 8-byte time, as EncodeLease wrote it.
  const std::string_view holder = exists && r.ok() ? std::string_view(lease).substr(8) : "";
  const bool live = exists && r.ok() && expires > now;
  const bool mine = live && holder == owner;
  if (live && !mine) return BU_FAIL_TEXTS(ctx, kStoreLeaseHeld, std::string(key));
  switch (step) {
    case LeaseStep::kRenew:
      // Renew needs the caller's own live lease: an expired or released one gives kStoreAbsent,
      // and the owner must Acquire again.
      if (!mine) return BU_FAIL_TEXTS(ctx, kStoreAbsent, std::string(key));
      [[fallthrough]];
    case LeaseStep::kAcquire: {
      // The end time saturates: with now 1000 and ttlMs UINT64_MAX it becomes UINT64_MAX instead
      // of wrapping to 999.
      const uint64_t until = ttlMs > UINT64_MAX - now ? UINT64_MAX : now + ttlMs;
      // The version climbs by one with each change, whoever the owner.
      BU_TRY(ctx, WriteRecordFile(ctx, path, key, EncodeLease(owner, until), version + 1));
      return 0;
    }
    case LeaseStep::kRelease:
      // Releasing a lease that is free, run out or missing answers 0 without writing.
      if (!mine) return 0;
      // Rewrites the lease with end time 0 instead of removing the file; no clock time is below 0,
      // so it reads as run out.
      BU_TRY(ctx, WriteRecordFile(ctx, path, key, EncodeLease(owner, 0), version + 1));
      return 0;
  }
  return 0;
}

}  // namespace bueng
