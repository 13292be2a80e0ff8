#include "catalog/SetFolder.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/NameOrder.h"
#include "base/StrUtil.h"
#include "catalog/CatalogStampCache.h"
#include "catalog/DbIo.h"
#include "platform/PlatformFs.h"
#include "platform/WinError.h"

namespace bueng {

static constexpr const char kModule[] = "SetFolder";

namespace {

constexpr size_t kDigits = 16;
constexpr size_t kCatalogNameUnits = kDigits + 4;
constexpr size_t kMaxCatalogPathUnits = 260;

SetTimeClock gClock = nullptr;
uint64_t gLastSetTime = 0;

std::u16string FolderWithSlash(std::u16string_view folder) {
  std::u16string f(folder);
  EnsureTrailingBackslash(f);
  return f;
}

std::u16string_view NameOf(std::u16string_view path) {
  const size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

struct CatalogFile {
  uint64_t descriptor = 0;
  platform::FindData found;
};

// The catalog files of a folder matching `pattern`, in search order. The search's own code when
// it cannot start (no match and no folder alike: 2 or 3).
uint32_t CatalogFiles(std::u16string_view folder, std::u16string_view pattern,
                      std::vector<CatalogFile>& files) {
  files.clear();
  platform::DirSearch search;
  if (const uint32_t err = search.Start(std::u16string(folder) + std::u16string(pattern)))
    return err;
  platform::FindData found;
  while (search.Next(found) == 0) {
    if ((found.attributes & platform::kAttrDirectory) == 0 && IsCatalogFileName(found.name))
      files.push_back({CatalogNameDescriptor(found.name), found});
  }
  return 0;
}

// The ".VDB" catalogs of a folder, newest first (the greatest descriptor first).
uint32_t PrimaryCatalogsNewestFirst(std::u16string_view folder, std::vector<CatalogFile>& files) {
  if (const uint32_t err = CatalogFiles(folder, std::u16string(u"*") + kCatalogExtension, files))
    return err;
  files.erase(std::remove_if(files.begin(), files.end(),
                             [](const CatalogFile& f) {
                               return !NamesEqualIgnoreCase(f.found.name.substr(kDigits),
                                                            kCatalogExtension);
                             }),
              files.end());
  std::stable_sort(files.begin(), files.end(), [](const CatalogFile& a, const CatalogFile& b) {
    return a.descriptor > b.descriptor;
  });
  return 0;
}

// What the header of a catalog tells (read once per file stamp): only what precedes the
// entries is read (header, variables, keys, revision table), the seal is not checked.
CatalogHeaderFacts HeaderFacts(const std::u16string& path, const CatalogStamp& stamp) {
  CatalogHeaderFacts facts;
  if (CachedHeader(path, stamp, facts)) return facts;
  DbIo db;
  CallContext probe;
  DbOpenOptions options;
  options.skipVerification = true;
  if (db.Open(probe, path, options) != 0) {
    facts.code = probe.GetCode();
    // A failure of the disk says nothing lasting about an unchanged file: not remembered.
    if (!IsDiskFailure(facts.code)) RememberHeader(path, stamp, facts);
    return facts;
  }
  facts.hasHeader = db.HasCatalogHeader();
  facts.setName = db.SetName();
  (void)db.Close(probe);
  RememberHeader(path, stamp, facts);
  return facts;
}

// Whether a catalog is sound: its header readable and its seal holding (checked once for each
// state of the file). 0, or what makes it unsound: a failure of the disk as it came, else the
// verified open's answer (the seal first), else the header's.
uint32_t CatalogSoundness(const std::u16string& path, const CatalogStamp& stamp,
                          const CatalogHeaderFacts& facts) {
  if (facts.code != 0 && IsDiskFailure(facts.code)) return facts.code;
  if (IsKnownVerified(path, stamp)) return facts.code;
  DbIo db;
  CallContext checking;
  const uint32_t rc = db.OpenOrAlternate(checking, path, std::nullopt, -1, false);
  CallContext closing;
  (void)db.Close(closing);
  if (rc != 0) return checking.GetCode() != 0 ? checking.GetCode() : rc;
  CatalogStamp after;
  if (StampOfPath(path, after) && after == stamp) RememberVerified(path, stamp);
  return facts.code;
}

}  // namespace

std::u16string CatalogFileName(uint64_t descriptor, std::u16string_view extension) {
  char digits[kDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(descriptor));
  std::u16string name(digits, digits + kDigits);
  name.append(extension);
  return name;
}

std::u16string AlternateCatalogPath(std::u16string_view catalogPath) {
  const size_t dot = catalogPath.find_last_of(u'.');
  const size_t slash = catalogPath.find_last_of(u'\\');
  std::u16string out(catalogPath.substr(
      0, dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash)
             ? catalogPath.size()
             : dot));
  out += kAlternateCatalogExtension;
  return out;
}

bool IsCatalogFileName(std::u16string_view name) {
  if (name.size() != kCatalogNameUnits || name[kDigits] != u'.') return false;
  if (!std::all_of(name.begin(), name.begin() + kDigits, [](char16_t c) { return IsHexDigit(c); }))
    return false;
  const std::u16string_view ext = name.substr(kDigits);
  return NamesEqualIgnoreCase(ext, kCatalogExtension) ||
         NamesEqualIgnoreCase(ext, kAlternateCatalogExtension);
}

uint64_t CatalogNameDescriptor(std::u16string_view nameOrPath) {
  const std::u16string_view name = NameOf(nameOrPath);
  if (!IsCatalogFileName(name)) return 0;
  return ParseHex64(name.substr(0, kDigits));
}

namespace {

// The newest catalog of set `*setName`, or of any set when it is null.
uint32_t FindNewest(CallContext& ctx, std::u16string_view dataFolder,
                    const std::u16string_view* setName, std::u16string& catalogPath,
                    SetCatalogDamage* damage) {
  ctx.ClearError();
  catalogPath.clear();
  if (damage) *damage = SetCatalogDamage{};
  const std::u16string folder = FolderWithSlash(dataFolder);
  std::vector<CatalogFile> files;
  if (const uint32_t err = PrimaryCatalogsNewestFirst(folder, files)) {
    if (err != win::kFileNotFound && err != win::kPathNotFound)
      return BU_FAIL_TEXTS(ctx, err, folder.c_str());
  }
  std::optional<SetCatalogDamage> unsound;
  const auto refuse = [&](const std::u16string& newest) {
    if (damage) *damage = *unsound;
    if (newest.empty()) return BU_FAIL_TEXTS(ctx, unsound->code, unsound->path.c_str());
    return BU_FAIL_TEXTS(ctx, unsound->code, unsound->path.c_str(), newest.c_str());
  };
  for (const CatalogFile& file : files) {
    const std::u16string path = folder + file.found.name;
    const CatalogStamp stamp = StampOf(file.found);
    const CatalogHeaderFacts facts = HeaderFacts(path, stamp);
    const bool ours =
        facts.code == 0 &&
        (!setName || (facts.hasHeader && NamesEqualIgnoreCase(facts.setName, *setName)));
    // A catalog met before the set's newest is checked as closely as the newest itself: damage
    // may have hidden that it is the set's (its set name lies in the header).
    if (!unsound) {
      if (const uint32_t code = CatalogSoundness(path, stamp, facts))
        unsound = SetCatalogDamage{path, code, ours};
    }
    if (!ours) continue;
    if (unsound) return refuse(unsound->path == path ? std::u16string() : path);
    if (path.size() >= kMaxCatalogPathUnits)
      return BU_FAIL_TEXTS(ctx, code::kNotFormed, path.c_str());
    catalogPath = path;
    return 0;
  }
  // A catalog that is not sound may be this set's only one: its failure, not "no such set".
  if (unsound) return refuse(std::u16string());
  if (!setName) return BU_FAIL_TEXTS(ctx, code::kNotFound, folder.c_str());
  return BU_FAIL_TEXTS(ctx, code::kNotFound, std::u16string(*setName).c_str(), folder.c_str());
}

}  // namespace

uint32_t FindNewestSetCatalog(CallContext& ctx, std::u16string_view dataFolder,
                              std::u16string_view setName, std::u16string& catalogPath,
                              SetCatalogDamage* damage) {
  return FindNewest(ctx, dataFolder, &setName, catalogPath, damage);
}

uint32_t FindNewestSetCatalog(CallContext& ctx, std::u16string_view dataFolder, AnySet,
                              std::u16string& catalogPath, SetCatalogDamage* damage) {
  return FindNewest(ctx, dataFolder, nullptr, catalogPath, damage);
}

uint32_t ListSets(CallContext& ctx, std::u16string_view dataFolder, std::vector<SetListing>& sets) {
  ctx.ClearError();
  sets.clear();
  const std::u16string folder = FolderWithSlash(dataFolder);
  std::vector<CatalogFile> files;
  if (CatalogFiles(folder, u"*.VD?", files) != 0)
    return BU_FAIL_TEXTS(ctx, code::kNotFound, folder.c_str());
  for (const CatalogFile& file : files) {
    const CatalogHeaderFacts facts = HeaderFacts(folder + file.found.name, StampOf(file.found));
    if (facts.code != 0 || !facts.hasHeader) continue;
    const bool seen = std::any_of(sets.begin(), sets.end(), [&](const SetListing& s) {
      return NamesEqualIgnoreCase(s.setName, facts.setName);
    });
    if (!seen) sets.push_back({facts.setName, folder + file.found.name});
  }
  return 0;
}

uint32_t OpenCatalogChecked(CallContext& ctx, DbIo& db, std::u16string_view path,
                            int64_t chunkLimit) {
  CatalogStamp stamp;
  const bool found = StampOfPath(path, stamp);
  if (found && IsKnownVerified(path, stamp)) {
    BU_TRY(ctx, db.OpenUnverified(ctx, path, std::nullopt, chunkLimit));
    return 0;
  }
  BU_TRY(ctx, db.OpenOrAlternate(ctx, path, std::nullopt, chunkLimit, true));
  CatalogStamp after;
  if (found && StampOfPath(path, after) && after == stamp) RememberVerified(path, stamp);
  return 0;
}

void SetSetTimeClock(SetTimeClock clock) {
  gClock = clock;
}

uint64_t UniqueSetTime(std::u16string_view dataFolder) {
  uint64_t t = gClock ? gClock() : platform::FileTimeNow();
  t = std::max(t, gLastSetTime + 1);
  std::vector<CatalogFile> files;
  if (PrimaryCatalogsNewestFirst(FolderWithSlash(dataFolder), files) == 0 && !files.empty())
    t = std::max(t, files.front().descriptor + 1);
  gLastSetTime = t;
  return t;
}

size_t CleanCatalogFolder(std::u16string_view dataFolder, std::u16string_view keepName,
                          std::u16string_view setName, uint32_t* failure) {
  const std::u16string folder = FolderWithSlash(dataFolder);
  size_t deleted = 0;
  if (failure) *failure = 0;
  std::vector<CatalogFile> files;
  if (PrimaryCatalogsNewestFirst(folder, files) != 0) return 0;
  for (const CatalogFile& file : files) {
    const std::u16string& name = file.found.name;
    if (NamesEqualIgnoreCase(name, keepName)) continue;
    const CatalogHeaderFacts facts = HeaderFacts(folder + name, StampOf(file.found));
    if (facts.code != 0) {
      // A header the disk failed to give may be this set's: it stays, and the caller hears.
      if (IsDiskFailure(facts.code) && failure && *failure == 0) *failure = facts.code;
      continue;
    }
    if (!facts.hasHeader || !NamesEqualIgnoreCase(facts.setName, setName)) continue;
    const uint32_t err = platform::DeleteFile(folder + name);
    if (err == 0) {
      ++deleted;
    } else if (failure && *failure == 0) {
      *failure = err;
    }
  }
  return deleted;
}

}  // namespace bueng
