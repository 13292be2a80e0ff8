// The engine's settings: the settings load at the start of a session, the defaults step, the base
// and data folders, the product and component versions, and the stores behind the interface's
// set-operations. Every value lives in the registry emulation (settings/RegistryEmu.h) under the
// key paths of settings/RegistryKeys.h; the folders and the values a session loads are also kept
// in process-wide variables here. Everything is used under the engine lock.
#pragma once
#include <cstdint>
#include <string>

#include "base/CallContext.h"

namespace bueng {

// The engine's component version, logged at each session start.
inline constexpr char16_t kComponentVersion[] = u"2.00.706.36";
// The server marker: a destination, source or location equal to it (ignoring case) is the server.
inline constexpr char16_t kServerMarker[] = u"\\\\\\Varnex";

// The values a settings load reads (LoadSettings). The client key is the access token folded to 8
// bytes: a secret that is never logged or written anywhere.
struct SessionSettings {
  std::u16string productVersion;
  uint32_t machineId = 0;
  uint32_t tokenType = 0;
  uint8_t clientKey[8] = {};
  std::u16string dataDirectory;
  uint32_t maximumArchiveSizeKb = 0;
  uint32_t fileSplitArchiveSizeKb = 0;
  uint32_t minimumFreeSpaceKb = 0;
  uint32_t transmitUserLog = 0;
  uint32_t removeSystemLogs = 0;
  uint32_t removeTemporaryFiles = 0;
  uint32_t dbCount = 0;
  uint32_t rootHiddenFiles = 0;
  uint32_t nonRootHiddenFiles = 1;
  uint32_t debugOutputToFile = 0;
  uint32_t debugOutputToDebugger = 0;
  uint32_t dontEnforceFirstTimeJobs = 0;
  uint32_t skipEndDialog = 0;
  uint32_t purgeDeletedEntries = 0;
  uint32_t noScheduleJobsOnBattery = 1;
  uint32_t lowBatteryPercentage = 0;
  uint32_t verboseDirectoryWalk = 0;
  uint32_t keepPosixMetadata = 0;
  uint32_t firstBackupStoresBlocks = 1;
  int32_t lastFullChunk = -1;  // from the defaults step
};

// The values of the last settings load and defaults step.
SessionSettings& CurrentSettings();

// The product version text "2.01.0294".
std::u16string ProductVersion();

// Settings load, run at the start of every session and account operation: product version
// (with the one-shot "TempProductVersion"), registration check (0x200008D3 without "MachineId" or
// "TokenType", or without a 16-byte "AccessToken"), data folder, archive sizes and the other
// values with their defaults. Logs to the session log; "Registry Processed" also after a failure.
[[nodiscard]] uint32_t LoadSettings(CallContext& ctx);

// The defaults step before every session operation: connection type, redirector name and port,
// "RemoveTemporaryFiles", the base folder when none is stored. Returns the set's "LastFullChunk"
// from the last-job profile (-1 when missing), also kept in CurrentSettings().
int32_t ApplyConnectionDefaults(const char16_t* setName);

// Reads "BaseDirectory" into the engine's base folder (with a trailing backslash); a missing or
// empty value fails with 0x200008B7.
[[nodiscard]] uint32_t LoadBaseDirectory(CallContext& ctx);

// The engine's base folder as last loaded or set (with a trailing backslash; empty before).
const std::u16string& BaseFolder();

// Stores the path (with a trailing backslash) as "BaseDirectory" and "DataDirectory" and as the
// engine's base folder. Null, or 260 characters or more with the backslash: 0x20000069.
[[nodiscard]] uint32_t SetBaseDirectory(CallContext& ctx, const char16_t* path);

// The data folder of a destination: the base folder for the server marker; otherwise the base
// folder followed by the location with "/", ":" and "\" turned into "_" and letters upper-cased.
// Stored (with a trailing backslash) as "DataDirectory". The media id does not take part.
[[nodiscard]] uint32_t DeriveDataDirectory(CallContext& ctx, const char16_t* mediaId,
                                           const char16_t* location);

// The stored "DataDirectory" (empty when missing).
std::u16string DataDirectory();

// The folder where archive files are written. The path must name an existing folder (the file
// layer's code otherwise, 0x20000069 for a null or too long path); it is kept with a trailing
// backslash. Empty until set.
[[nodiscard]] uint32_t SetArchiveDirectory(CallContext& ctx, const char16_t* path);
const std::u16string& ArchiveDirectory();

// Redirector port and host name ("RedirPort", "RedirName"). A null name is 0x20000069.
void SetRedirectorPort(uint32_t port);
[[nodiscard]] uint32_t SetRedirectorName(CallContext& ctx, const char16_t* name);

// The size must be at least 0x80000 and below 0x80000000 bytes (0x20000069 otherwise). With the
// persist flag the size in KB is stored as "MaximumArchiveSize"; without it nothing is stored now
// and the request to restore the default is left for the next backup session.
[[nodiscard]] uint32_t SetMaximumArchiveSize(CallContext& ctx, uint32_t persist,
                                             uint32_t sizeBytes);
// Whether a request to restore the default archive size is pending.
bool ArchiveSizeDefaultRequested();
// Stores the default "MaximumArchiveSize" (10240 KB) and clears the request.
void RestoreDefaultArchiveSize();

// Clears every process-wide value of this module (the state at library load).
void ResetSettingsState();

}  // namespace bueng
