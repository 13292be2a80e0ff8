/*
 * Keeps one process-wide map from catalog path to what is known of that file, guarded by a single
 * mutex that every public function takes. Each record carries the stamp it was learnt under.
 * Lookups count only when the stamp given matches, and remembering under a different stamp wipes
 * the record's header and verified flag before setting one of them.
 */
#include "catalog/CatalogStampCache.h"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/PlatformFs.h"

namespace bueng {

[[maybe_unused]] static constexpr const char kModule[] = "CatalogStampCache";

namespace {

constexpr size_t kMaxFiles = 4096;

struct Known {
  CatalogStamp stamp;
  std::optional<CatalogHeaderFacts> header;
  bool verified = false;
};

struct Cache {
  std::mutex lock;
  std::unordered_map<std::u16string, Known> files;

  // The record of a path for this stamp; a record of another stamp starts afresh.
  Known& At(std::u16string_view path, const CatalogStamp& stamp) {
    // A new path arriving while 4096 are held empties the whole map, so it never holds more than
    // 4096; a path already held never causes a clear.
    if (files.size() >= kMaxFiles && files.find(std::u16string(path)) == files.end()) files.clear();
    Known& k = files[std::u16string(path)];
    // Any differing stamp field discards both the header facts and the verified flag.
    if (!(k.stamp == stamp)) k = Known{stamp, std::nullopt, false};
    return k;
  }
  const Known* Find(std::u16string_view path, const CatalogStamp& stamp) const {
    const auto it = files.find(std::u16string(path));
    return it != files.end() && it->second.stamp == stamp ? &it->second : nullptr;
  }
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

}  // namespace

CatalogStamp StampOf(const platform::FindData& found) {
  return {found.size, found.identity.inode, found.identity.device, found.lastWriteTime,
          found.creationTime};
}

bool StampOfPath(std::u16string_view path, CatalogStamp& stamp) {
  platform::DirSearch search;
  platform::FindData found;
  // The stamp comes from the first entry the search yields for the path; a failure to start or to
  // find one gives false and leaves `stamp` untouched.
  if (search.Start(path) != 0 || search.Next(found) != 0) return false;
  stamp = StampOf(found);
  return true;
}

bool CachedHeader(std::u16string_view path, const CatalogStamp& stamp, CatalogHeaderFacts& facts) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> hold(c.lock);
  const Known* k = c.Find(path, stamp);
  if (!k || !k->header) return false;
  facts = *k->header;
  return true;
}

void RememberHeader(std::u16string_view path, const CatalogStamp& stamp,
                    const CatalogHeaderFacts& facts) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> hold(c.lock);
  c.At(path, stamp).header = facts;
}

bool IsKnownVerified(std::u16string_view path, const CatalogStamp& stamp) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> hold(c.lock);
  const Known* k = c.Find(path, stamp);
  return k && k->verified;
}

void RememberVerified(std::u16string_view path, const CatalogStamp& stamp) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> hold(c.lock);
  c.At(path, stamp).verified = true;
}

}  // namespace bueng
