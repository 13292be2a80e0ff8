/*
 * Builds every storage key from server-owned numbers and fixed words, and checks strings against
 * the key grammar. The prefix builders nest: machine, set, backups, one backup, chunks, each
 * extending the one above. So every key of a kind begins with its parent's prefix exactly, and
 * listing that prefix finds it. Hex pads to a fixed width so that keys of one kind sort
 * numerically. IsStoreKeyPrefix reuses IsStoreKey for the part before the last '/' and KeyName for
 * the partial name after it.
 */
#include "server/StoreKeys.h"

#include <cstdio>

namespace bueng {
namespace {

// '/' is not a key character: it only separates names, and IsStoreKey splits on it before KeyName
// sees a name.
bool KeyCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Whether `name` is one name of a key: not empty, of key characters, not beginning with '.'.
bool KeyName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (const char c : name)
    if (!KeyCharacter(c)) return false;
  return true;
}

// Zero-padded lower-case hex of exactly `digits` digits, e.g. Hex(0x2a, 8) gives "0000002a". The
// 17-byte buffer holds 16 digits and the terminator, enough for any uint64_t; callers pass 16 or
// 8.
std::string Hex(uint64_t value, int digits) {
  char text[17];
  std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string Decimal(uint32_t value) {
  return std::to_string(value);
}

// The return after the switch is reached only for a value outside the three enumerators, which is
// named "catalog".
const char* BackupFileName(BackupFile file) {
  switch (file) {
    case BackupFile::kCatalog:
      return "catalog";
    case BackupFile::kExpect:
      return "expect";
    case BackupFile::kReport:
      return "report";
  }
  return "catalog";
}

}  // namespace

// Splits at each '/' and tests every name with KeyName. A leading, trailing or doubled '/' yields
// an empty name and fails, e.g. "a/1/" fails on its empty last name.
bool IsStoreKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxStoreKeyBytes) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = key.find('/', start);
    if (!KeyName(key.substr(start, slash == key.npos ? key.npos : slash - start))) return false;
    if (slash == key.npos) return true;
    start = slash + 1;
  }
}

// Worked cases: "a/1/s" splits at the last '/' into the key "a/1" and the partial name "s", so it
// passes. "a/1/" has an empty partial, so it passes. "a//" fails because "a/" is not a key.
bool IsStoreKeyPrefix(std::string_view prefix) {
  if (prefix.empty()) return true;
  if (prefix.size() > kMaxStoreKeyBytes) return false;
  const size_t slash = prefix.find_last_of('/');
  if (slash == prefix.npos) return KeyName(prefix);
  if (!IsStoreKey(prefix.substr(0, slash))) return false;
  const std::string_view partial = prefix.substr(slash + 1);
  return partial.empty() || KeyName(partial);
}

// The trailing '/' keeps machine 1's prefix "a/1/" from also matching keys of machine 10, which
// begin "a/10/".
std::string MachinePrefix(uint32_t machineId) {
  return "a/" + Decimal(machineId) + "/";
}

std::string SetPrefix(uint32_t machineId, uint32_t setId) {
  return MachinePrefix(machineId) + "s/" + Decimal(setId) + "/";
}

std::string BackupsPrefix(uint32_t machineId, uint32_t setId) {
  return SetPrefix(machineId, setId) + "b/";
}

std::string BackupPrefix(uint32_t machineId, uint32_t setId, uint64_t descriptor) {
  return BackupsPrefix(machineId, setId) + Hex(descriptor, 16) + "/";
}

std::string BackupKey(uint32_t machineId, uint32_t setId, uint64_t descriptor, BackupFile file) {
  return BackupPrefix(machineId, setId, descriptor) + BackupFileName(file);
}

std::string ChunksPrefix(uint32_t machineId, uint32_t setId, uint64_t descriptor) {
  return BackupPrefix(machineId, setId, descriptor) + "chunk/";
}

std::string ChunkKey(uint32_t machineId, uint32_t setId, uint64_t descriptor, uint32_t chunk) {
  return ChunksPrefix(machineId, setId, descriptor) + Hex(chunk, 8);
}

// ".idx" is appended to the chunk's own name, so chunk 5's index is ".../chunk/00000005.idx"
// beside it. Listing ChunksPrefix returns chunks and indexes together.
std::string ChunkIndexKey(uint32_t machineId, uint32_t setId, uint64_t descriptor, uint32_t chunk) {
  return ChunkKey(machineId, setId, descriptor, chunk) + ".idx";
}

std::string SessionLogKey(uint32_t machineId, uint32_t setId, uint64_t descriptor) {
  return SetPrefix(machineId, setId) + "logs/" + Hex(descriptor, 16) + ".slg";
}

// "current-" contains '-', which no hexadecimal digit is, so these names never equal a
// descriptor-named log in the same logs/ folder.
std::string CurrentSessionLogKey(uint32_t machineId, uint32_t setId, uint64_t number) {
  return SetPrefix(machineId, setId) + "logs/current-" + Hex(number, 16) + ".slg";
}

std::string JobKey(uint32_t machineId, uint64_t jobId, JobFile file) {
  return MachinePrefix(machineId) + "r/" + Hex(jobId, 16) +
         (file == JobFile::kList ? "/list" : "/return");
}

std::string StagingKey(uint32_t machineId, uint64_t uploadId) {
  return MachinePrefix(machineId) + "staging/" + Hex(uploadId, 16);
}

std::string AccountRecordKey(uint32_t machineId) {
  return MachinePrefix(machineId) + "account";
}

std::string SetsRecordKey(uint32_t machineId) {
  return MachinePrefix(machineId) + "sets";
}

std::string DeclaredQuotaRecordKey(uint32_t machineId) {
  return MachinePrefix(machineId) + "declared";
}

std::string AccountDirectoryRecordKey() {
  return "server/accounts";
}

std::string SetStateRecordKey(uint32_t machineId, uint32_t setId) {
  return SetPrefix(machineId, setId) + "state";
}

std::string SetLeaseKey(uint32_t machineId, uint32_t setId) {
  return SetPrefix(machineId, setId) + "lease";
}

}  // namespace bueng
