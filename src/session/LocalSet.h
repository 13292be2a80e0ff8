// What the local sessions (backup, restore, purge, catalog change) share of a local set: the
// medium's root and lock, the local defaults of the settings, the new catalog of a session, and
// the end of a session (its open catalogs closed, its summary in the main log).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/CallContext.h"
#include "catalog/DbIo.h"
#include "catalog/DbRecords.h"
#include "catalog/NewDbIo.h"
#include "platform/MediumLock.h"

namespace bueng {

// A media root is a drive path ("E:\", "E:\Media") or a network path with a server, a share and a
// backslash after the share ("\\srv\share\", "\\srv\share\folder").
bool IsMediaRoot(std::u16string_view root);

// Locks the medium at `mediaRoot` for the length of a session (platform::MediumLock), without
// waiting: another session holds it: kMediumInUse naming the medium. A medium folder that does
// not exist (yet), or that is no host folder (a host's handler's medium), is not locked: `lock`
// is left unheld and 0 answered.
[[nodiscard]] uint32_t LockMedium(CallContext& ctx, std::u16string_view mediaRoot,
                                  platform::MediumLock& lock);

// Local defaults: a local session never needs a registration with the service. Loads the
// settings.
[[nodiscard]] uint32_t ApplyLocalDefaults(CallContext& ctx);

// What a local session's new catalog is made from (a backup, a catalog change, a purge).
struct LocalCatalogArgs {
  std::u16string_view dataFolder;
  uint64_t setDescriptor = 0;
  DbIo* previous = nullptr;  // may be closed
  std::u16string_view setName;
  std::span<const uint8_t> account;  // the account snapshot kept in the header
  std::span<const CatalogVariable> variables;
  std::u16string_view ruleFile;  // embedded with the settings export when not empty
  bool freshHistory = false;
};
// Creates the new catalog in the data folder under the set descriptor's name (its path in
// `catalogPath`), with the settings export embedded.
[[nodiscard]] uint32_t CreateLocalCatalog(CallContext& ctx, const LocalCatalogArgs& args,
                                          NewDbIo& catalog, std::u16string& catalogPath);

// The end of a session whose catalogs are still open: the new catalog (`catalogPending`: created
// and not ended) is abandoned, an open previous catalog closed, each with its log line.
void ForceCloseCatalogs(NewDbIo& catalog, bool catalogPending, DbIo& previous);

// The main-log summary of a local session that ended with `error`.
void WriteLocalSummary(uint32_t error, const CallContext& ctx, std::u16string_view sessionName,
                       uint32_t selected, uint32_t failed);

}  // namespace bueng
