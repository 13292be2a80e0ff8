// The reference server's storage: what every backend (a folder, an object cluster) offers the
// server, and the answers the server may tell apart. Keys come from StoreKeys only; a backend
// refuses any other (IsStoreKey). Every operation answers 0 or an engine code through the
// CallContext; none throws.
//
// Four kinds of things are kept, each in a namespace of its own (one key may name an object, a
// staging, a record and a lease at once without them touching):
// - objects: immutable. Put publishes a whole object in one step or nothing; an object that
//   exists is never replaced (kStoreExists); Delete removes it.
// - stagings: files an upload writes at offsets and may resume; StagingPublish turns one into an
//   object in one step.
// - records: small byte strings with a version, changed by compare-and-swap only.
// - leases: a key held by one owner until it is released or its time runs out (StoreClock).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/EngineCodes.h"
#include "platform/WinError.h"

namespace bueng {

class ByteSink;
class ByteSource;
class CallContext;

// Answers a caller tells apart (every other failure is a failure of the backend: a read or write
// that failed, with the system's code as its first text).
// The object, staging, record or lease is not there (or the lease's time ran out).
inline constexpr uint32_t kStoreAbsent = code::kNotFound;
// An object stands at the key already: it is never replaced.
inline constexpr uint32_t kStoreExists = code::kFileExists;
// A record is not at the version the caller expected (a create finds one that exists, a change
// finds another version or none).
inline constexpr uint32_t kStoreVersionMismatch = code::kWrongState;
// Another owner holds the lease and its time has not run out.
inline constexpr uint32_t kStoreLeaseHeld = win::kLockViolation;
// The key is not one StoreKeys builds, or an argument is out of range (a staging offset beyond
// its size, an empty owner, a record larger than kMaxRecordBytes).
inline constexpr uint32_t kStoreBadArgument = code::kInvalidArgument;
// A read past the end of an object.
inline constexpr uint32_t kStoreBeyondEnd = code::kShortRead;

// The largest record and the longest lease owner a backend keeps.
inline constexpr size_t kMaxRecordBytes = 1 << 20;
inline constexpr size_t kMaxLeaseOwnerBytes = 255;

// The time leases are measured by, in milliseconds since 1970-01-01 UTC. Processes that share a
// store share the system's clock; tests give a clock they move themselves.
class StoreClock {
 public:
  virtual ~StoreClock() = default;
  virtual uint64_t NowMs() const = 0;
};
// The system's clock.
const StoreClock& SystemStoreClock();

class Store {
 public:
  virtual ~Store() = default;

  // Objects.
  // Publishes `size` bytes of `source` (from its start) as the object `key`: readers see nothing
  // until the whole object is durable, then all of it. kStoreExists when an object stands there
  // (before or at the moment of publishing); nothing is published on any failure.
  [[nodiscard]] virtual uint32_t Put(CallContext& ctx, std::string_view key, ByteSource& source,
                                     uint64_t size) = 0;
  [[nodiscard]] uint32_t Put(CallContext& ctx, std::string_view key,
                             std::span<const uint8_t> bytes);
  // Hands `length` bytes from `offset` of the object to `sink` (in pieces). kStoreBeyondEnd when
  // the range passes the object's end.
  [[nodiscard]] virtual uint32_t Read(CallContext& ctx, std::string_view key, uint64_t offset,
                                      uint64_t length, ByteSink& sink) = 0;
  [[nodiscard]] virtual uint32_t Stat(CallContext& ctx, std::string_view key, uint64_t& size) = 0;
  // Removes the object; one that is not there is no failure.
  [[nodiscard]] virtual uint32_t Delete(CallContext& ctx, std::string_view key) = 0;
  // The keys of objects that begin with `prefix` and sort after `after` (byte order; empty: from
  // the first), in that order, at most `max` of them. A caller pages by passing the last key of
  // one answer as `after` of the next.
  [[nodiscard]] virtual uint32_t List(CallContext& ctx, std::string_view prefix,
                                      std::string_view after, size_t max,
                                      std::vector<std::string>& keys) = 0;

  // Stagings.
  // The bytes staged so far (kStoreAbsent when nothing was).
  [[nodiscard]] virtual uint32_t StagingSize(CallContext& ctx, std::string_view key,
                                             uint64_t& size) = 0;
  // Writes `bytes` at `offset`, which may not pass the staged size (kStoreBadArgument): whatever
  // was staged from `offset` on is cut off first, so a resumed upload rewrites from where it
  // says it stands and nothing of an earlier attempt stays behind it. Offset 0 starts a staging.
  // The bytes are on the device when it answers.
  [[nodiscard]] virtual uint32_t StagingWrite(CallContext& ctx, std::string_view key,
                                              uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // Publishes the staging as the object `objectKey` in one step; the staging is gone afterwards.
  // kStoreExists when the object stands there (the staging is kept); kStoreAbsent without one.
  [[nodiscard]] virtual uint32_t StagingPublish(CallContext& ctx, std::string_view stagingKey,
                                                std::string_view objectKey) = 0;
  // Removes the staging; one that is not there is no failure.
  [[nodiscard]] virtual uint32_t StagingDelete(CallContext& ctx, std::string_view key) = 0;

  // Records.
  // The record's bytes and version (1 for a new record, one more with each change).
  [[nodiscard]] virtual uint32_t GetRecord(CallContext& ctx, std::string_view key,
                                           std::string& bytes, uint64_t& version) = 0;
  // Stores `bytes` when the record is at `expected` (0: only when there is no record yet) and
  // gives its new version; otherwise kStoreVersionMismatch and the record stays as it was. Of
  // several writers that expect one version, exactly one succeeds, in threads and processes.
  [[nodiscard]] virtual uint32_t PutRecord(CallContext& ctx, std::string_view key,
                                           std::string_view bytes, uint64_t expected,
                                           uint64_t& version) = 0;

  // Leases (`owner`: 1 to kMaxLeaseOwnerBytes bytes; `ttlMs` from now on the store's clock).
  // Takes the lease when it is free, its time ran out, or `owner` holds it already (the time is
  // then set anew); kStoreLeaseHeld while another owner holds it.
  [[nodiscard]] virtual uint32_t Acquire(CallContext& ctx, std::string_view key,
                                         std::string_view owner, uint64_t ttlMs) = 0;
  // Gives the owner's lease `ttlMs` from now. kStoreAbsent when it is not held any more (released
  // or run out: the owner must acquire it again), kStoreLeaseHeld when another owner holds it.
  [[nodiscard]] virtual uint32_t Renew(CallContext& ctx, std::string_view key,
                                       std::string_view owner, uint64_t ttlMs) = 0;
  // Frees the owner's lease; a lease that is free or has run out is no failure. kStoreLeaseHeld
  // when another owner holds it.
  [[nodiscard]] virtual uint32_t Release(CallContext& ctx, std::string_view key,
                                         std::string_view owner) = 0;
};

}  // namespace bueng
