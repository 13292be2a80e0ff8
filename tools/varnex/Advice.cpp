/*
 * Turns an engine failure code into advice. FailReading first prints the failure through Fail. For
 * the three damage codes it names the newest local catalog found in the medium's data folder and
 * suggests fetching the medium's copy. For a not-found code on a medium this machine knows no set
 * of, it adds FetchHint, which stays silent unless the medium folder holds a catalog.
 * RestoreFailureText asks the engine for an entry's newest revision, to tell a replaced copy from
 * real damage.
 */
#include "Advice.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Cli.h"
#include "Output.h"

namespace varnex {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "Advice";

constexpr uint32_t kDamaged = 0x2000089B;        // a digest does not match the bytes
constexpr uint32_t kMalformed = 0x200008B6;      // a catalog record is malformed
constexpr uint32_t kHeaderDamaged = 0x2000100A;  // a catalog header is damaged or unknown

// The engine's data folder of a medium: the base folder and the medium's location, with
// separators and colons as '_' and letters upper case (the engine names it so).
std::filesystem::path DataFolderOf(const MediaContext& context, const Medium& medium) {
  // For example, a location reading d:/backups becomes D__BACKUPS, joined below the base folder.
  std::string name = ToHostText(medium.location.c_str());
  for (char& c : name) {
    if (c == '/' || c == ':' || c == '\\') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::filesystem::path(BaseFolder(context.global)) / name;
}

// The newest catalog of the data folder (catalog names grow with their backup times).
std::string NewestCatalogIn(const std::filesystem::path& folder) {
  std::error_code ec;
  std::string newest;
  // A folder that cannot be opened sets `ec` and yields no entries, so the result is empty and no
  // exception is thrown.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    // Only regular files ending in upper-case ".VDB" count, and the greatest name in plain byte
    // order wins.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".VDB") == 0 && e.is_regular_file(ec) &&
        (newest.empty() || name > newest))
      newest = name;
  }
  return newest.empty() ? std::string() : (folder / newest).string();
}

// Whether this machine knows any set of the medium.
bool KnowsSets(const MediaContext& context, const Medium& medium) {
  uint32_t sets = 0;
  // A failing query counts as knowing no set, so the fetch hint may then be offered.
  return context.engine.ops().GetSetCount(context.engine.api(), medium.root.c_str(),
                                          medium.location.c_str(), &sets) == 0 &&
         sets > 0;
}

}  // namespace

int FailReading(const MediaContext& context, const Medium& medium, const std::string& typedMedium,
                const std::string& what, uint32_t code) {
  const int status = Fail(context.engine, what, code);
  std::string hint;
  // Only the three damage codes point at the local catalog; when none is found the text says "of
  // this set" in place of a path.
  if (code == kDamaged || code == kMalformed || code == kHeaderDamaged) {
    const std::string catalog = NewestCatalogIn(DataFolderOf(context, medium));
    hint = "the catalog " + (catalog.empty() ? std::string("of this set") : Shown(catalog)) +
           " on this machine is damaged; run 'varnex fetch --from " + Shown(typedMedium) +
           "' to take the medium's copy again";
  } else if (code == BUENG_E_NOT_FOUND && !KnowsSets(context, medium)) {
    hint = FetchHint(typedMedium);
  }
  // The hint follows the failure as a second line; an empty hint prints nothing.
  if (!hint.empty()) std::fprintf(stderr, "varnex: %s\n", hint.c_str());
  return status;
}

bool MediumHasCatalog(const std::string& mediumHost) {
  std::error_code ec;
  // symlink_status does not follow links, so a link named backup.vdb does not count, and an error
  // reads as no catalog.
  return std::filesystem::is_regular_file(
      std::filesystem::symlink_status(std::filesystem::path(mediumHost) / "backup.vdb", ec));
}

std::string FetchHint(const std::string& typedMedium) {
  if (!MediumHasCatalog(AbsoluteHostPath(typedMedium))) return {};
  return "this machine holds no catalog of the sets on " + Shown(typedMedium) +
         " (a new machine, or the base folder was lost): run 'varnex fetch --from " +
         Shown(typedMedium) + "' first";
}

std::string RestoreFailureText(const MediaContext& context, const Medium& medium,
                               const std::u16string& set, const std::u16string& path, uint64_t time,
                               uint32_t code) {
  const std::string text = context.engine.Explain(code);
  // Only a damaged entry asked for at a set time can be explained by replacement; a restore of the
  // newest revision keeps the engine's text.
  if (code != kDamaged || time == BUENG_NEWEST_REVISION) return text;
  std::vector<BuEngEntryRevision> versions(1);
  uint32_t count = 0;
  // Asks for a single revision, the newest, into the one-element buffer.
  if (context.engine.ops().GetEntryRevisions(
          context.engine.api(), medium.root.c_str(), medium.location.c_str(), set.c_str(),
          path.c_str(), BUENG_NEWEST_REVISION, 1, &count, versions.data()) != 0 ||
      count == 0 || versions[0].revisionTime <= time)
    return text;
  return "a newer version replaced this copy on the medium (media keep only the newest copy); "
         "restore without --at for that version";
}

}  // namespace varnex
