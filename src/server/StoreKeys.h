// The one builder of storage keys. A key is made of numbers and hexadecimal digits the server
// owns (a machine id, a set id, a set descriptor, a chunk number, a job id, an upload id) and
// fixed words, never of text a client sent, so it cannot name anything but what it was built
// for. Its characters are [a-z0-9._/-]; names are separated by '/'.
//
//   server/accounts                              record: the account directory
//   a/<machine>/account                          record: the account
//   a/<machine>/sets                             record: the account's sets
//   a/<machine>/declared                         record: the quota change the client declared
//   a/<machine>/s/<set>/state                    record: the set's state
//   a/<machine>/s/<set>/lease                    lease: the session working on the set
//   a/<machine>/s/<set>/b/<D16>/catalog|expect|report
//   a/<machine>/s/<set>/b/<D16>/chunk/<c8>       an archive chunk, and <c8>.idx its block index
//   a/<machine>/s/<set>/logs/<D16>.slg           a session log of a backup
//   a/<machine>/s/<set>/logs/current-<n16>.slg   a session log sent before its backup was known
//   a/<machine>/r/<job16>/list|return            a restore job's list and return file
//   a/<machine>/staging/<upload16>               an upload in progress
//
// Machine and set ids are decimal; D16, job16, upload16 and n16 are 16 lower-case hexadecimal
// digits, c8 is 8, so that keys of one kind sort in numeric order.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace bueng {

// Whether `key` is a key a backend may store: 1 to kMaxStoreKeyBytes characters of
// [a-z0-9._/-], names separated by single '/', none empty or beginning with '.' (such names
// are the backends' own: their temporary files, "." and "..").
inline constexpr size_t kMaxStoreKeyBytes = 512;
bool IsStoreKey(std::string_view key);
// Whether `prefix` may begin keys that are listed: empty, or a key, or a key followed by '/',
// or a key followed by '/' and the beginning of a name that does not begin with '.'.
bool IsStoreKeyPrefix(std::string_view prefix);

// Files kept for each backup of a set.
enum class BackupFile { kCatalog, kExpect, kReport };
// Files of a restore job.
enum class JobFile { kList, kReturn };

std::string MachinePrefix(uint32_t machineId);              // "a/<machine>/"
std::string SetPrefix(uint32_t machineId, uint32_t setId);  // "a/<machine>/s/<set>/"
// "a/<machine>/s/<set>/b/": every backup of the set.
std::string BackupsPrefix(uint32_t machineId, uint32_t setId);
// "a/<machine>/s/<set>/b/<D16>/": one backup.
std::string BackupPrefix(uint32_t machineId, uint32_t setId, uint64_t descriptor);
std::string BackupKey(uint32_t machineId, uint32_t setId, uint64_t descriptor, BackupFile file);
// ".../b/<D16>/chunk/": every chunk of a backup and its index.
std::string ChunksPrefix(uint32_t machineId, uint32_t setId, uint64_t descriptor);
std::string ChunkKey(uint32_t machineId, uint32_t setId, uint64_t descriptor, uint32_t chunk);
std::string ChunkIndexKey(uint32_t machineId, uint32_t setId, uint64_t descriptor, uint32_t chunk);
// A backup's session log, named by the backup's descriptor.
std::string SessionLogKey(uint32_t machineId, uint32_t setId, uint64_t descriptor);
// A session log sent before a backup named it, numbered by the server.
std::string CurrentSessionLogKey(uint32_t machineId, uint32_t setId, uint64_t number);
std::string JobKey(uint32_t machineId, uint64_t jobId, JobFile file);
std::string StagingKey(uint32_t machineId, uint64_t uploadId);

// The directory of accounts: the next machine id, and each account's id and name.
std::string AccountDirectoryRecordKey();
std::string AccountRecordKey(uint32_t machineId);
std::string SetsRecordKey(uint32_t machineId);
std::string DeclaredQuotaRecordKey(uint32_t machineId);
std::string SetStateRecordKey(uint32_t machineId, uint32_t setId);
std::string SetLeaseKey(uint32_t machineId, uint32_t setId);

}  // namespace bueng
