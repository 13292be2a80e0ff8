// The set folder: the catalog files of a data folder, which one is a set's newest, and the
// housekeeping of local sessions over them (set descriptors, cleaning).
//
// A catalog file is named by the set descriptor of the session that wrote it: 16 hexadecimal
// digits and ".VDB" (the same format is also stored as ".VDS", the alternate that a reader tries
// when the ".VDB" is missing). Any other name in the folder is no catalog and is left alone.
//
// The newest catalog of a set, and damage. Every operation on a set (backup, browse, restore,
// purge, catalog change) starts from the set's newest catalog, because that catalog carries the
// whole history of the set. The catalogs are taken newest first; the first one whose header
// names the set is its newest. That catalog, and every catalog newer than it (or every catalog of
// the folder, when none names the set), must be sound: its header readable and its seal holding.
// A catalog that is not may be the set's newest, its header's set name included, so the find is
// refused with that catalog's failure and its name; it is never passed over for an older catalog
// (a new revision built on an older catalog would hide the damage and take changes made since
// for unchanged), and it is never deleted or changed here. Only a local backup repairs: when the
// medium's catalog copy is sound, names the set and is not older than the damaged catalog, the
// damaged one is renamed aside ("<name>.BAD") and the copy takes its place (see LocalBackup).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bueng {

class CallContext;
class DbIo;

inline constexpr char16_t kCatalogExtension[] = u".VDB";
inline constexpr char16_t kAlternateCatalogExtension[] = u".VDS";

// "0123456789ABCDEF.VDB": the descriptor as 16 upper-case hexadecimal digits and the extension.
std::u16string CatalogFileName(uint64_t descriptor,
                               std::u16string_view extension = kCatalogExtension);
// The same catalog with the extension ".VDS" ("C:\d\0123456789ABCDEF.VDB" ->
// "...\0123456789ABCDEF.VDS").
std::u16string AlternateCatalogPath(std::u16string_view catalogPath);
// Whether a file name is a catalog name: 16 hexadecimal digits and ".VDB" or ".VDS" (the
// extension in either case).
bool IsCatalogFileName(std::u16string_view name);
// The set descriptor a catalog name (or path) carries; 0 when it is no catalog name.
uint64_t CatalogNameDescriptor(std::u16string_view nameOrPath);

// A catalog that failed its check while the newest catalog of a set was looked for.
struct SetCatalogDamage {
  std::u16string path;    // the catalog that is not sound
  uint32_t code = 0;      // why: its seal, its header, or the disk's failure
  bool namesSet = false;  // its header names the set that was asked for
};

// The newest catalog of set `setName` (ignoring case) in a data folder (an engine path; a trailing
// backslash optional), by the policy above. Headers and seals are checked once for each state of a
// file (CatalogStampCache). No catalog of the set, or no such folder: 0x200008AD, `catalogPath`
// empty. A catalog that is not sound: its failure, with its path as the first text, `catalogPath`
// empty and `damage` filled when given. A path of 260 units or more: 0x200008D7. A folder that
// cannot be searched: the platform's code.
[[nodiscard]] uint32_t FindNewestSetCatalog(CallContext& ctx, std::u16string_view dataFolder,
                                            std::u16string_view setName,
                                            std::u16string& catalogPath,
                                            SetCatalogDamage* damage = nullptr);
// The same for the newest catalog of whatever set (tools that look at one data folder).
struct AnySet {};
inline constexpr AnySet kAnySet{};
[[nodiscard]] uint32_t FindNewestSetCatalog(CallContext& ctx, std::u16string_view dataFolder,
                                            AnySet, std::u16string& catalogPath,
                                            SetCatalogDamage* damage = nullptr);

// One set of a data folder: its name as the header holds it and the first catalog of it that
// the search met.
struct SetListing {
  std::u16string setName;
  std::u16string catalogPath;
};
// The distinct sets of a data folder in search order; catalogs that cannot be read are passed
// over (they belong to no set that can be named). A folder without catalogs gives none and no
// error; one that cannot be searched: 0x200008AD.
[[nodiscard]] uint32_t ListSets(CallContext& ctx, std::u16string_view dataFolder,
                                std::vector<SetListing>& sets);

// Opens a catalog verified (the ".VDS" alternate allowed), trusting an earlier verification of
// the same unchanged file.
[[nodiscard]] uint32_t OpenCatalogChecked(CallContext& ctx, DbIo& db, std::u16string_view path,
                                          int64_t chunkLimit);

// The set descriptor of a new local session (a file time): now, but never below or equal to the
// last one handed out, nor to the descriptor of the newest catalog in `dataFolder`.
uint64_t UniqueSetTime(std::u16string_view dataFolder);
// The clock UniqueSetTime reads (file time); null restores the system clock.
using SetTimeClock = uint64_t (*)();
void SetSetTimeClock(SetTimeClock clock);

// Deletes the catalogs (".VDB" with a 16-digit name) of set `setName` in the data folder except
// `keepName`; other sets' catalogs in the same folder, catalogs whose header cannot be read, and
// files that are not catalogs, stay. Returns the number deleted; `failure`, when given, receives
// the error of the first catalog that could not be deleted or whose header the disk failed to
// give (0 when none).
size_t CleanCatalogFolder(std::u16string_view dataFolder, std::u16string_view keepName,
                          std::u16string_view setName, uint32_t* failure = nullptr);

}  // namespace bueng
