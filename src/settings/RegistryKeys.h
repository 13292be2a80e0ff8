// Every registry key path, value name and default that the engine uses. The values live in the
// registry emulation (settings/RegistryEmu.h); only "UseUserRegKey", "MachineId" and
// "AccessToken" are also read from the settings files that stand for the system registry
// (settings/SystemRegistry.h).
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/NameFold.h"

namespace bueng::regkey {

// Key paths.
inline constexpr char16_t kRoot[] = u"Software\\Corvalen\\Varnex\\CurrentVersion";
inline constexpr char16_t kEngineGroup[] =
    u"Software\\Corvalen\\Varnex\\CurrentVersion\\EngineGroup";
inline constexpr char16_t kPersistent[] = u"Software\\Corvalen\\Varnex\\CurrentVersion\\Persistent";
inline constexpr char16_t kPersistentEngineGroup[] =
    u"Software\\Corvalen\\Varnex\\CurrentVersion\\Persistent\\EngineGroup";
inline constexpr char16_t kConnection[] = u"Software\\Corvalen\\Varnex\\CurrentVersion\\Connection";
inline constexpr char16_t kRasAutodialControl[] = u"Software\\Microsoft\\RAS Autodial\\Control";
inline constexpr char16_t kInternetSettings[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// root
inline constexpr char16_t kBaseDirectory[] = u"BaseDirectory";
inline constexpr char16_t kTempProductVersion[] = u"TempProductVersion";
inline constexpr char16_t kDropAllHistoricalVersions[] = u"DropAllHistoricalVersions";
inline constexpr char16_t kUseUserRegKey[] = u"UseUserRegKey";
// root\EngineGroup
inline constexpr char16_t kDataDirectory[] = u"DataDirectory";
inline constexpr char16_t kDBCount[] = u"DBCount";
inline constexpr char16_t kKbProtectedInLastBackup[] = u"KbProtectedInLastBackup";
inline constexpr char16_t kAutoUpgradeCommandLine[] = u"AutoUpgradeCommandLine";
// root\Persistent
inline constexpr char16_t kMachineId[] = u"MachineId";
inline constexpr char16_t kAccessToken[] = u"AccessToken";
inline constexpr char16_t kTokenType[] = u"TokenType";
inline constexpr char16_t kAuthToken[] = u"AuthToken";
inline constexpr char16_t kVendorId[] = u"VendorId";
inline constexpr char16_t kSetName[] = u"SetName";
// root\Persistent\EngineGroup
inline constexpr char16_t kMaximumArchiveSize[] = u"MaximumArchiveSize";
inline constexpr char16_t kFileSplitArchiveSize[] = u"FileSplitArchiveSize";
inline constexpr char16_t kMinimumFreeSpace[] = u"MinimumFreeSpace";
inline constexpr char16_t kTransmitUserLog[] = u"TransmitUserLog";
inline constexpr char16_t kRemoveSystemLogs[] = u"RemoveSystemLogs";
inline constexpr char16_t kRemoveTemporaryFiles[] = u"RemoveTemporaryFiles";
inline constexpr char16_t kRootHiddenFiles[] = u"RootHiddenFiles";
inline constexpr char16_t kNonRootHiddenFiles[] = u"NonRootHiddenFiles";
inline constexpr char16_t kDebugOutputToFile[] = u"DebugOutputToFile";
inline constexpr char16_t kDebugOutputToDebugger[] = u"DebugOutputToDebugger";
inline constexpr char16_t kDontEnforceFirstTimeJobs[] = u"DontEnforceFirstTimeJobs";
inline constexpr char16_t kSkipEndDialog[] = u"SkipEndDialog";
inline constexpr char16_t kPurgeDeletedEntries[] = u"PurgeDeletedEntries";
inline constexpr char16_t kNoScheduleJobsOnBattery[] = u"NoScheduleJobsOnBattery";
inline constexpr char16_t kLowBatteryPercentage[] = u"LowBatteryPercentage";
inline constexpr char16_t kVerboseDirectoryWalk[] = u"VerboseDirectoryWalk";
// 1: backups record what a Linux file is (mode, owner, times with nanoseconds, extended
// attributes, links, hard links, FIFOs and devices) in an entry item of their own; 0 (default):
// Windows attributes only, links read through or left out, special files skipped.
inline constexpr char16_t kKeepPosixMetadata[] = u"KeepPosixMetadata";
inline constexpr char16_t kProtectedCap[] = u"ProtectedCap";
// 1 (default): the first backup of a set stores blocks at once; 0: it records digests only.
inline constexpr char16_t kFirstBackupStoresBlocks[] = u"FirstBackupStoresBlocks";
// root\Connection
inline constexpr char16_t kConnectionType[] = u"ConnectionType";
inline constexpr char16_t kRasConnection[] = u"RasConnection";
inline constexpr char16_t kRedirName[] = u"RedirName";
inline constexpr char16_t kRedirPort[] = u"RedirPort";
inline constexpr char16_t kEnableSSL[] = u"EnableSSL";
// TLS of server connections: an extra trust anchor file (host path, PEM), the domain the server
// certificate must belong to (".domain"; empty: it must name the host connected to), and 1 to
// refuse connections without TLS.
inline constexpr char16_t kCaFile[] = u"CaFile";
inline constexpr char16_t kServiceDomain[] = u"ServiceDomain";
inline constexpr char16_t kRequireTls[] = u"RequireTls";
// Dial-up helpers of the two operating-system families.
inline constexpr char16_t kLoginSessionDisable[] = u"LoginSessionDisable";
inline constexpr char16_t kEnableAutodial[] = u"EnableAutodial";

// Defaults.
inline constexpr char16_t kDefaultBaseDirectory[] = u"c:\\vnx\\";
inline constexpr char16_t kDatabaseFolder[] = u"Database";  // data folder below the base folder
inline constexpr char16_t kDefaultRedirName[] = u"redirector.varnex.net";
inline constexpr uint32_t kDefaultRedirPort = 443;
inline constexpr uint32_t kConnectionDirect = 2;  // "ConnectionType": 1 dial-up, 2 direct
inline constexpr uint32_t kConnectionDialUp = 1;
inline constexpr uint32_t kDefaultDBCount = 350;
inline constexpr uint32_t kDefaultMaximumArchiveSizeKb = 10240;
inline constexpr uint32_t kDefaultMinimumFreeSpaceKb = 102400;
inline constexpr uint32_t kDefaultTransmitUserLog = 0;
inline constexpr uint32_t kDefaultRemoveSystemLogs = 1;
inline constexpr uint32_t kDefaultRemoveTemporaryFiles = 1;
inline constexpr uint32_t kDefaultRootHiddenFiles = 0;
inline constexpr uint32_t kDefaultNonRootHiddenFiles = 1;
inline constexpr uint32_t kDefaultNoScheduleJobsOnBattery = 1;
inline constexpr uint32_t kDefaultLowBatteryPercentage = 15;
inline constexpr uint32_t kDefaultFirstBackupStoresBlocks = 1;
inline constexpr uint32_t kAccessTokenBytes = 16;
inline constexpr uint32_t kAuthTokenBytes = 256;
inline constexpr uint32_t kVendorIdUnits = 8;

// Sizes in bytes of the callers' read buffers where the engine fixes them.
inline constexpr uint32_t kTempProductVersionBytes = 66;
inline constexpr uint32_t kDirectoryBytes = 520;
inline constexpr uint32_t kRedirNameBytes = 100;
inline constexpr uint32_t kRasConnectionBytes = 514;

// Values that hold or identify the machine's credentials: they never leave the engine (no
// settings export, no log line, no error text). Names match as the registry matches them, with
// the engine's one case fold, so every spelling that reaches such a value is recognised.
inline bool IsCredentialValue(std::u16string_view valueName) {
  constexpr std::u16string_view kNames[] = {kAccessToken, kMachineId, kAuthToken, kTokenType};
  for (std::u16string_view n : kNames) {
    if (platform::NamesEqualIgnoreCase(n, valueName)) return true;
  }
  return false;
}

}  // namespace bueng::regkey
