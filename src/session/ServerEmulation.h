// The server emulation: stands in for the redirector and the backup server when the redirector
// name begins with "EMULATION", so that a session runs without a network. It keeps the server's
// side in a folder: per machine a profile with the account's quota, per set a folder with the
// uploaded files, the catalogs (applying uploaded catalog differences), the archive data of each
// backup and the job files that record the last committed backup. It answers check-in, undiff,
// validate (with the real digest of the stored bytes), chunk commits, account usage and quota,
// and serves downloads of stored files and of the set's newest catalog; restores are refused
// (0x200007F5: they need a real server); every other request succeeds without effect.
//
// Layout below the emulation folder F (an engine path ending in a backslash):
//   F<machine id, nine digits>\BRServerEmu.LBU        "Last": "QuotaMax", "QuotaUsed"
//   F<machine id>\V<client name>\Varnex.LSJ           "Job": the last committed backup
//   F<machine id>\V<client name>\<descriptor>.LSJ     "Job": that backup's last commit;
//                                                     "Chunk<n>": "Offset", "Length", "Quota"
//   F<machine id>\V<client name>\<name>               uploaded files, catalogs
//   F<machine id>\V<client name>\0.1.XXXX_XXXX_XXXX_XXXX.0   the archive data of one backup
//
// Resent requests change nothing twice: a commit sets its chunk's quota and "QuotaUsed" is the
// sum over every backup of the machine; an undiff builds its output beside the catalog, checks
// its seal and header and only then gives it the catalog's name; a chunk is stored after the end
// of the chunk before it, wherever an earlier attempt left the archive data.
//
// Client names beginning with "*" ("*0", "*1", ...) name the existing sets in the engine's name
// order: "*n" is the n-th set folder, past the end the last one, and with none there is no set.
// Every other client name, and every name a request or a difference carries, must be a plain name
// (no "\", "/", ":", NUL or control character, not "." or ".."); catalog names are 16 hexadecimal
// digits and ".VDB" or ".VDS".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/CallContext.h"
#include "comm/CmCommIO.h"
#include "comm/RedirectorRecords.h"
#include "comm/TransferProgress.h"

namespace bueng {

class ServerEmulation {
 public:
  // `folder`: the emulation folder, an engine path ending in a backslash.
  explicit ServerEmulation(std::u16string folder);
  ServerEmulation(const ServerEmulation&) = delete;
  ServerEmulation& operator=(const ServerEmulation&) = delete;

  // Fills the redirector's reply (go ahead, a new set descriptor from the clock), remembers the
  // machine, creates its folder and writes the default quota (100 GiB) when the profile has none.
  // A profile that exists but cannot be read fails (it is never overwritten).
  [[nodiscard]] uint32_t Init(CallContext& ctx, RedirectorReply& reply, uint32_t machineId);
  // The set the session works on; a name that cannot be a folder name is refused at check-in.
  void SetClientName(std::u16string name);

  // Answers one request: fills request.replyBuffer (request.replyLength bytes) on success. A
  // reply length other than the answer's: 0x200007EE. Account quota (type 73) answers QuotaMax
  // and QuotaUsed in MiB, as the reference server does.
  [[nodiscard]] uint32_t HandleRequest(CallContext& ctx, const CommRequest& request);

  // Stores `count` bytes of the local file from `offset` as the set's file `remoteName`, created
  // anew (taking the name only when whole) or appended to. An offset beyond the local file:
  // 0x200007EF. Reports event 7 and the bytes through `progress`.
  [[nodiscard]] uint32_t UploadFile(CallContext& ctx, std::u16string_view localPath,
                                    std::string_view remoteName, uint64_t offset, uint64_t count,
                                    bool append, TransferProgress& progress);
  // Stores an archive chunk of the backup `setDescriptor`: chunk 1 starts the backup's archive
  // data anew, every other chunk follows the one before it. Records the chunk's offset and length
  // in the backup's job file.
  [[nodiscard]] uint32_t UploadSection(CallContext& ctx, uint64_t setDescriptor,
                                       uint32_t chunkNumber, std::u16string_view localPath,
                                       uint64_t offset, uint64_t count, TransferProgress& progress);

  // Downloads: the set's file `remoteName` from `offset`, `count` bytes (to the end when all bits
  // are set), into `localPath` through its partial file, appended to it when `append`. Reports
  // event 8 and the bytes through `progress`.
  [[nodiscard]] uint32_t DownloadFile(CallContext& ctx, std::string_view remoteName,
                                      uint64_t offset, uint64_t count,
                                      std::u16string_view localPath, bool append,
                                      TransferProgress& progress);
  // The file prepared for the set: the catalog of its last committed backup, from
  // `bytesReceived` on.
  [[nodiscard]] uint32_t DownloadPrepared(CallContext& ctx, uint64_t setDescriptor,
                                          uint64_t bytesReceived, std::u16string_view localPath,
                                          bool append, TransferProgress& progress);

 private:
  std::u16string MachineFolder() const;
  std::u16string ProfilePath() const;
  // The set folder of the client name (see above); `found` false when a "*" name finds no set.
  // A name that is no plain name: `refusal`.
  [[nodiscard]] uint32_t SetFolder(CallContext& ctx, uint32_t refusal, std::u16string& folder,
                                   std::u16string* setName = nullptr, bool* found = nullptr);
  [[nodiscard]] uint32_t CheckIn(CallContext& ctx, const CommRequest& request);
  [[nodiscard]] uint32_t Undiff(CallContext& ctx, const CommRequest& request);
  [[nodiscard]] uint32_t ValidatePoll(CallContext& ctx, const CommRequest& request);
  [[nodiscard]] uint32_t CommitChunk(CallContext& ctx, const CommRequest& request);
  [[nodiscard]] uint32_t ReadQuota(CallContext& ctx, uint64_t& quotaMax, uint64_t& quotaUsed);
  // Sets "QuotaUsed" to the quota of every committed chunk of every backup of the machine.
  [[nodiscard]] uint32_t RecountQuota(CallContext& ctx);
  [[nodiscard]] uint32_t Serve(CallContext& ctx, std::u16string_view source, uint64_t offset,
                               uint64_t count, std::u16string_view localPath, bool append,
                               TransferProgress& progress);

  std::u16string folder_;
  uint32_t machineId_ = 0;
  std::u16string clientName_;
};

}  // namespace bueng
