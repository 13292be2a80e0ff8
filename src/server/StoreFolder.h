// The folder backend of the store: everything is a file below one root folder that belongs to
// the server (folders 0700, files 0600), in four trees:
//
//   objects/<key>   an object: written beside its name under a temporary name, flushed, then
//                   given its name by a rename that never replaces, and the folder flushed
//   staging/<key>   a staging: written in place at offsets, flushed after every write; publishing
//                   renames it to its object's name in the same way
//   records/<key>   a record: version, length, bytes and a seal, replaced whole (temporary file,
//                   flush, rename) while the record's folder is locked (flock), so that
//                   compare-and-swap holds between threads and between processes
//   leases/<key>    a lease: a record of its owner and the time it runs out (a released lease
//                   runs out at once)
//
// A process killed at any point leaves every name with its old contents or its new ones, never a
// mixture or a torn file; the temporary files it leaves are removed when a store is next opened on
// the folder. The store may be used from many threads, and by several processes on one folder.
#pragma once
#include <cstdint>
#include <string>

#include "server/Store.h"

namespace bueng {

class StoreFolder final : public Store {
 public:
  explicit StoreFolder(const StoreClock& clock = SystemStoreClock()) : clock_(clock) {}

  // Opens the store in the folder `hostRoot`, making it (and folders above it) when missing,
  // and removes the temporary files of writers that died (files nobody holds open).
  [[nodiscard]] uint32_t Open(CallContext& ctx, const std::string& hostRoot);
  const std::string& root() const { return root_; }

  using Store::Put;
  [[nodiscard]] uint32_t Put(CallContext& ctx, std::string_view key, ByteSource& source,
                             uint64_t size) override;
  [[nodiscard]] uint32_t Read(CallContext& ctx, std::string_view key, uint64_t offset,
                              uint64_t length, ByteSink& sink) override;
  [[nodiscard]] uint32_t Stat(CallContext& ctx, std::string_view key, uint64_t& size) override;
  [[nodiscard]] uint32_t Delete(CallContext& ctx, std::string_view key) override;
  [[nodiscard]] uint32_t List(CallContext& ctx, std::string_view prefix, std::string_view after,
                              size_t max, std::vector<std::string>& keys) override;

  [[nodiscard]] uint32_t StagingSize(CallContext& ctx, std::string_view key,
                                     uint64_t& size) override;
  [[nodiscard]] uint32_t StagingWrite(CallContext& ctx, std::string_view key, uint64_t offset,
                                      std::span<const uint8_t> bytes) override;
  [[nodiscard]] uint32_t StagingPublish(CallContext& ctx, std::string_view stagingKey,
                                        std::string_view objectKey) override;
  [[nodiscard]] uint32_t StagingDelete(CallContext& ctx, std::string_view key) override;

  [[nodiscard]] uint32_t GetRecord(CallContext& ctx, std::string_view key, std::string& bytes,
                                   uint64_t& version) override;
  [[nodiscard]] uint32_t PutRecord(CallContext& ctx, std::string_view key, std::string_view bytes,
                                   uint64_t expected, uint64_t& version) override;

  [[nodiscard]] uint32_t Acquire(CallContext& ctx, std::string_view key, std::string_view owner,
                                 uint64_t ttlMs) override;
  [[nodiscard]] uint32_t Renew(CallContext& ctx, std::string_view key, std::string_view owner,
                               uint64_t ttlMs) override;
  [[nodiscard]] uint32_t Release(CallContext& ctx, std::string_view key,
                                 std::string_view owner) override;

 private:
  enum class LeaseStep { kAcquire, kRenew, kRelease };
  [[nodiscard]] uint32_t ChangeLease(CallContext& ctx, std::string_view key, std::string_view owner,
                                     uint64_t ttlMs, LeaseStep step);
  [[nodiscard]] uint32_t ListBelow(CallContext& ctx, const std::string& folder,
                                   std::string_view prefix, std::string_view after, size_t max,
                                   std::vector<std::string>& keys);

  const StoreClock& clock_;
  std::string root_;
  std::string objects_;
  std::string staging_;
  std::string records_;
  std::string leases_;
};

}  // namespace bueng
