/*
 * Keeps the engine's settings in one process-wide State reached through S(). LoadSettings fills a
 * fresh SessionSettings from the registry emulation and then replaces the stored one.
 * ApplyConnectionDefaults writes missing connection values and reads the set's last full chunk.
 * The folder setters check a path's length, add a trailing backslash and store the result in the
 * registry and in State; the path with its backslash must stay within kMaxPathUnits.
 */
#include "settings/BuSettings.h"

#include <cstring>
#include <iterator>

#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "base/StrUtil.h"
#include "base/WFormat.h"
#include "platform/NameFold.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "settings/LastJobProfile.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"

namespace bueng {

static constexpr const char kModule[] = "BuSettings";

namespace {

constexpr size_t kMaxPathUnits = 259;  // a path of 260 characters or more is invalid

// The archive-size request is set by a non-persisting SetMaximumArchiveSize and cleared by a
// persisting one or by RestoreDefaultArchiveSize.
struct State {
  SessionSettings settings;
  std::u16string baseFolder;
  std::u16string archiveFolder;
  bool archiveSizeDefaultRequested = false;
};

State& S() {
  static State state;
  return state;
}

// The capital letter of a small letter: the unit whose fold it is.
char16_t UpperUnit(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  // Tries each listed offset below c and returns the first positive candidate whose fold is c
  // itself. A non-ASCII unit with no such candidate is returned unchanged.
  for (int delta : {0x20, 1, 0x50, 0x30, 0x25, 0x26, 0x3F, 0x40, -0x79}) {
    const int cand = c - delta;
    if (cand > 0 && cand < 0x10000 && platform::FoldChar(static_cast<char16_t>(cand)) == c)
      return static_cast<char16_t>(cand);
  }
  return c;
}

// Length of a terminated path, or kMaxPathUnits + 1 when it has 260 characters or more.
size_t PathLength(const char16_t* path) {
  return WLen(path, kMaxPathUnits + 1);
}

uint32_t ReadDword(const char16_t* key, const char16_t* name, uint32_t def) {
  uint32_t v = 0;
  return RegReadDword(key, name, &v) ? v : def;
}

uint32_t ReadDwordDefault(const char16_t* key, const char16_t* name, uint32_t def) {
  uint32_t v = 0;
  RegReadDwordDefault(key, name, &v, def);
  return v;
}

// Steps 2 to 9 of the settings load; the caller logs "Registry Processed" afterwards.
uint32_t LoadSettingsSteps(CallContext& ctx, SessionSettings& s) {
  using namespace regkey;

  // The temporary version is read once and deleted right away, so it overrides the product version
  // for this load only. The copy stops at the first terminator within the buffer.
  char16_t temp[kTempProductVersionBytes / 2] = {};
  uint32_t size = sizeof temp;
  if (RegReadString(kRoot, kTempProductVersion, temp, &size)) {
    RegDeleteValue(kRoot, kTempProductVersion);
    s.productVersion.assign(temp, WLen(temp, std::size(temp)));
    SessionLogText(u"Temporary Product Version = %s", s.productVersion);
  }

  RegReadDword(kPersistent, kMachineId, &s.machineId);
  const bool hasTokenType = RegReadDword(kPersistent, kTokenType, &s.tokenType);
  // A zero machine id is accepted only when a nonzero token type was read.
  if (s.machineId == 0 && !(hasTokenType && s.tokenType != 0)) {
    return BU_FAIL(ctx, code::kNotRegistered);
  }

  uint8_t token[kAccessTokenBytes] = {};
  size = sizeof token;
  const bool haveToken = RegReadBinary(kPersistent, kAccessToken, token, &size);
  // A token of any other length counts as unregistered, and the buffer is wiped before the failure
  // returns.
  if (!haveToken || size != kAccessTokenBytes) {
    std::memset(token, 0, sizeof token);
    return BU_FAIL(ctx, code::kNotRegistered);
  }
  // Folds the 16 token bytes to 8 by XOR of each byte with the one 8 places later, then wipes the
  // buffer so only the folded key remains.
  for (size_t i = 0; i < 8; ++i) s.clientKey[i] = token[i] ^ token[i + 8];
  std::memset(token, 0, sizeof token);
  SessionLogText(u"MachineID = %ld", s.machineId);

  std::u16string dataDir;
  // The stored folder is replaced by the base folder's database subfolder when it is missing,
  // empty, or too long for kDirectoryBytes with its terminator (two bytes per unit plus two).
  if (!RegGetString(kEngineGroup, kDataDirectory, dataDir) ||
      dataDir.size() * 2 + 2 > kDirectoryBytes || dataDir.empty()) {
    dataDir = S().baseFolder + kDatabaseFolder + u"\\";
    RegWriteString(kEngineGroup, kDataDirectory, dataDir.c_str());
  }
  s.dataDirectory = dataDir;

  s.maximumArchiveSizeKb =
      ReadDwordDefault(kPersistentEngineGroup, kMaximumArchiveSize, kDefaultMaximumArchiveSizeKb);
  uint32_t split = 0;
  // A missing split size, or one above the maximum, becomes 90 percent of the maximum after
  // integer division and is written back. For example, a maximum of 10240 KB gives 102 * 90 = 9180
  // KB.
  if (!RegReadDword(kPersistentEngineGroup, kFileSplitArchiveSize, &split) ||
      split > s.maximumArchiveSizeKb) {
    split = s.maximumArchiveSizeKb / 100 * 90;
    RegWriteDword(kPersistentEngineGroup, kFileSplitArchiveSize, split);
  }
  s.fileSplitArchiveSizeKb = split;

  s.minimumFreeSpaceKb =
      ReadDwordDefault(kPersistentEngineGroup, kMinimumFreeSpace, kDefaultMinimumFreeSpaceKb);
  s.transmitUserLog =
      ReadDwordDefault(kPersistentEngineGroup, kTransmitUserLog, kDefaultTransmitUserLog);
  s.removeSystemLogs =
      ReadDwordDefault(kPersistentEngineGroup, kRemoveSystemLogs, kDefaultRemoveSystemLogs);
  s.removeTemporaryFiles =
      ReadDwordDefault(kPersistentEngineGroup, kRemoveTemporaryFiles, kDefaultRemoveTemporaryFiles);

  s.dbCount = ReadDword(kEngineGroup, kDBCount, kDefaultDBCount);
  s.rootHiddenFiles = ReadDword(kPersistentEngineGroup, kRootHiddenFiles, kDefaultRootHiddenFiles);
  s.nonRootHiddenFiles =
      ReadDword(kPersistentEngineGroup, kNonRootHiddenFiles, kDefaultNonRootHiddenFiles);
  s.debugOutputToFile = ReadDword(kPersistentEngineGroup, kDebugOutputToFile, 0);
  s.debugOutputToDebugger = ReadDword(kPersistentEngineGroup, kDebugOutputToDebugger, 0);
  s.dontEnforceFirstTimeJobs = ReadDword(kPersistentEngineGroup, kDontEnforceFirstTimeJobs, 0);
  s.skipEndDialog = ReadDword(kPersistentEngineGroup, kSkipEndDialog, 0);
  s.purgeDeletedEntries = ReadDword(kPersistentEngineGroup, kPurgeDeletedEntries, 0);
  // A purge value of 1 is one-shot: it is deleted once read, while the loaded settings keep it for
  // this session.
  if (s.purgeDeletedEntries == 1) RegDeleteValue(kPersistentEngineGroup, kPurgeDeletedEntries);

  s.noScheduleJobsOnBattery = ReadDwordDefault(kPersistentEngineGroup, kNoScheduleJobsOnBattery,
                                               kDefaultNoScheduleJobsOnBattery);
  s.lowBatteryPercentage =
      ReadDwordDefault(kPersistentEngineGroup, kLowBatteryPercentage, kDefaultLowBatteryPercentage);
  s.verboseDirectoryWalk = ReadDword(kPersistentEngineGroup, kVerboseDirectoryWalk, 0);
  s.keepPosixMetadata = ReadDword(kPersistentEngineGroup, kKeepPosixMetadata, 0);
  s.firstBackupStoresBlocks =
      ReadDword(kPersistentEngineGroup, kFirstBackupStoresBlocks, kDefaultFirstBackupStoresBlocks);
  return 0;
}

}  // namespace

SessionSettings& CurrentSettings() {
  return S().settings;
}

const std::u16string& BaseFolder() {
  return S().baseFolder;
}

const std::u16string& ArchiveDirectory() {
  return S().archiveFolder;
}

std::u16string ProductVersion() {
  return Format(u"%d.%02d.%04d", 2, 1, 294);
}

uint32_t LoadSettings(CallContext& ctx) {
  ctx.ClearError();
  // The fresh record always replaces the stored one, even after a failed step, so every value
  // after the failing step is back at its default. Only lastFullChunk is carried over from the
  // defaults step.
  SessionSettings loaded;
  loaded.lastFullChunk = S().settings.lastFullChunk;
  loaded.productVersion = ProductVersion();
  SessionLogText(u"Product Version = %s", loaded.productVersion);
  const uint32_t rc = LoadSettingsSteps(ctx, loaded);
  S().settings = loaded;
  std::memset(loaded.clientKey, 0, sizeof loaded.clientKey);
  SessionLogText(u"Registry Processed");
  return rc;
}

int32_t ApplyConnectionDefaults(const char16_t* setName) {
  using namespace regkey;
  RegWriteDword(kConnection, kConnectionType, kConnectionDirect);
  uint32_t size = 0;
  // The null buffer only probes for the value; the default name is written only when none exists.
  if (!RegReadString(kConnection, kRedirName, nullptr, &size))
    RegWriteString(kConnection, kRedirName, kDefaultRedirName);
  RegWriteDword(kPersistentEngineGroup, kRemoveTemporaryFiles, 1);
  // The last full chunk is read anew on every call and kept in the current settings, where the
  // next LoadSettings carries it over.
  S().settings.lastFullChunk = ProfileReadInt(setName ? setName : u"", kKeyLastFullChunk, -1);
  size = 0;
  if (!RegReadString(kRoot, kBaseDirectory, nullptr, &size)) {
    // The local context keeps a failure to set the default base folder from reaching the caller.
    CallContext local;
    (void)SetBaseDirectory(local, kDefaultBaseDirectory);
  }
  uint32_t port = 0;
  if (!RegReadDword(kConnection, kRedirPort, &port))
    RegWriteDword(kConnection, kRedirPort, kDefaultRedirPort);
  return S().settings.lastFullChunk;
}

uint32_t LoadBaseDirectory(CallContext& ctx) {
  ctx.ClearError();
  std::u16string base;
  if (!RegGetString(regkey::kRoot, regkey::kBaseDirectory, base) || base.empty())
    return BU_FAIL(ctx, code::kNoBaseDirectory);
  // A stored value of more than 259 units fails with the value's name as text 1. This check runs
  // before the backslash is added.
  if (base.size() > kMaxPathUnits) {
    const uint32_t rc = BU_FAIL(ctx, code::kInvalidArgument);
    ctx.SetText(1, u"BaseDirectory");
    return rc;
  }
  EnsureTrailingBackslash(base);
  S().baseFolder = base;
  return 0;
}

uint32_t SetBaseDirectory(CallContext& ctx, const char16_t* path) {
  ctx.ClearError();
  // The length is checked twice, before and after the trailing backslash, because the backslash
  // can push a 259-unit path to 260.
  if (!path || PathLength(path) > kMaxPathUnits) return BU_FAIL(ctx, code::kInvalidArgument);
  std::u16string base(path);
  EnsureTrailingBackslash(base);
  if (base.size() > kMaxPathUnits) return BU_FAIL(ctx, code::kInvalidArgument);
  RegWriteString(regkey::kRoot, regkey::kBaseDirectory, base.c_str());
  S().baseFolder = base;
  // The data folder follows the base folder, replacing any folder DeriveDataDirectory stored.
  RegWriteString(regkey::kEngineGroup, regkey::kDataDirectory, base.c_str());
  return 0;
}

uint32_t DeriveDataDirectory(CallContext& ctx, const char16_t* /*mediaId*/,
                             const char16_t* location) {
  ctx.ClearError();
  if (!location || PathLength(location) > kMaxPathUnits)
    return BU_FAIL(ctx, code::kInvalidArgument);
  std::u16string folder = S().baseFolder;
  // A location such as d:\bk gives the base folder followed by D__BK and a backslash. The server
  // marker adds nothing, which leaves the base folder.
  if (!platform::NamesEqualIgnoreCase(location, kServerMarker)) {
    for (const char16_t* p = location; *p; ++p) {
      const char16_t c = *p;
      if (c == u'/' || c == u':' || c == u'\\')
        folder.push_back(u'_');
      else
        folder.push_back(UpperUnit(c));
    }
  }
  EnsureTrailingBackslash(folder);
  // The combined length is checked only after the backslash. An overlong result fails with the
  // location as text 1 and stores nothing.
  if (folder.size() > kMaxPathUnits) {
    const uint32_t rc = BU_FAIL(ctx, code::kInvalidArgument);
    ctx.SetText(1, location);
    return rc;
  }
  RegWriteString(regkey::kEngineGroup, regkey::kDataDirectory, folder.c_str());
  return 0;
}

std::u16string DataDirectory() {
  std::u16string dir;
  RegGetString(regkey::kEngineGroup, regkey::kDataDirectory, dir);
  return dir;
}

uint32_t SetArchiveDirectory(CallContext& ctx, const char16_t* path) {
  ctx.ClearError();
  if (!path || !*path || PathLength(path) > kMaxPathUnits)
    return BU_FAIL(ctx, code::kInvalidArgument);
  std::u16string folder(path);
  platform::FileInfo info;
  // The path must exist and be a folder. Otherwise the path becomes text 1 of the failure and the
  // previous folder stays.
  if (platform::GetFileInfo(folder, info) != 0 || !(info.attributes & platform::kAttrDirectory)) {
    const uint32_t rc = BU_FAIL(ctx, code::kPathNotFound);
    ctx.SetText(1, path);
    return rc;
  }
  EnsureTrailingBackslash(folder);
  S().archiveFolder = folder;
  return 0;
}

void SetRedirectorPort(uint32_t port) {
  RegWriteDword(regkey::kConnection, regkey::kRedirPort, port);
}

uint32_t SetRedirectorName(CallContext& ctx, const char16_t* name) {
  ctx.ClearError();
  if (!name) return BU_FAIL(ctx, code::kInvalidArgument);
  RegWriteString(regkey::kConnection, regkey::kRedirName, name);
  return 0;
}

uint32_t SetMaximumArchiveSize(CallContext& ctx, uint32_t persist, uint32_t sizeBytes) {
  ctx.ClearError();
  // The size is in bytes, so the smallest accepted value, 0x80000, is stored in KB as 512.
  if (sizeBytes < 0x80000u || sizeBytes >= 0x80000000u) return BU_FAIL(ctx, code::kInvalidArgument);
  if (persist) {
    RegWriteDword(regkey::kPersistentEngineGroup, regkey::kMaximumArchiveSize, sizeBytes / 1024);
    S().archiveSizeDefaultRequested = false;
  } else {
    // Without persist the stored size stays until a later step checks ArchiveSizeDefaultRequested
    // and calls RestoreDefaultArchiveSize.
    S().archiveSizeDefaultRequested = true;
  }
  return 0;
}

bool ArchiveSizeDefaultRequested() {
  return S().archiveSizeDefaultRequested;
}

void RestoreDefaultArchiveSize() {
  RegWriteDword(regkey::kPersistentEngineGroup, regkey::kMaximumArchiveSize,
                regkey::kDefaultMaximumArchiveSizeKb);
  S().archiveSizeDefaultRequested = false;
}

void ResetSettingsState() {
  // Replaces the whole state, folders and loaded settings included; the registry values stay.
  S() = State{};
}

}  // namespace bueng
