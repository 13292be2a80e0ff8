/*
 * Helpers shared by the local sessions. ApplyLocalDefaults writes registry values and then loads
 * the settings. CreateLocalCatalog clears stale temporaries, writes the settings export, reads it
 * and an optional rule file back as bytes, packs both into the embedded section and hands them to
 * NewDbIo::Create with the current settings' machine id and client key. ForceCloseCatalogs and
 * WriteLocalSummary close out a session, while IsMediaRoot and LockMedium vet and hold the medium.
 */
#include "session/LocalSet.h"

#include <array>

#include "archive/NewArcIo.h"
#include "archive/SaveKey.h"
#include "base/ByteCodec.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/KxResMgr.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "base/StrUtil.h"
#include "catalog/SetFolder.h"
#include "media/LocalMedia.h"
#include "platform/AtomicFile.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "settings/BuSettings.h"
#include "settings/EngineOptions.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"

namespace bueng {

static constexpr const char kModule[] = "LocalSet";

namespace {

constexpr char16_t kRuleFileEmbeddedName[] = u"Varnex.ICL";
constexpr size_t kAccessTokenBytes = 16;
constexpr uint16_t kEngineVersion = 706;
constexpr size_t kMaxPathUnits = 260;

// The embedded settings files section: the settings export, then the rule file (always under the
// rule file's own name); each item is a u32 length, the UTF-8 name with its zero byte, the bytes.
std::vector<uint8_t> EmbeddedSection(const std::string& settingsExport,
                                     const std::string& ruleFile) {
  // Every item is written even when its bytes are empty, so an unreadable rule file still leaves
  // its name with length 0. Example: name "ab" with 5 bytes gives the u32 5, 'a', 'b', a zero byte
  // and the 5 bytes, 12 bytes in all; the length counts the content only.
  std::vector<uint8_t> out;
  ByteWriter w(out);
  const auto item = [&](std::u16string_view name, const std::string& bytes) {
    const std::string utf8 = Utf16ToUtf8(name);
    w.U32(static_cast<uint32_t>(bytes.size()));
    w.Bytes(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
    w.U8(0);
    w.Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  };
  item(kSettingsExportName, settingsExport);
  item(kRuleFileEmbeddedName, ruleFile);
  return out;
}

// A whole file's bytes (engine path); empty when it cannot be read.
std::string ReadFileBytes(const std::u16string& path) {
  std::string host;
  // A path with no host form, or any nonzero answer of ReadWholeFile under its 64 MiB cap (64u <<
  // 20), gives an empty string, which EmbeddedSection stores as a zero-length item.
  if (platform::EngineToHost(path, host) != 0) return {};
  std::string bytes;
  if (platform::ReadWholeFile(host, 64u << 20, bytes) != 0) return {};
  return bytes;
}

}  // namespace

uint32_t ApplyLocalDefaults(CallContext& ctx) {
  using namespace regkey;
  // RemoveTemporaryFiles is set to 1 on every call; the machine id is written only when missing or
  // 0, and the access token only when missing or not 16 bytes long, then replaced by 16 zero
  // bytes. All three writes come before LoadSettings.
  RegWriteDword(kPersistentEngineGroup, kRemoveTemporaryFiles, 1);
  uint32_t machineId = 0;
  if (!RegReadDword(kPersistent, kMachineId, &machineId) || machineId == 0)
    RegWriteDword(kPersistent, kMachineId, 1);
  std::string token;
  if (!RegGetBinary(kPersistent, kAccessToken, token) || token.size() != bueng::kAccessTokenBytes) {
    const std::array<uint8_t, bueng::kAccessTokenBytes> zeros{};
    RegWriteBinary(kPersistent, kAccessToken, zeros.data(), zeros.size());
  }
  BU_TRY(ctx, LoadSettings(ctx));
  return 0;
}

void WriteLocalSummary(uint32_t error, const CallContext& ctx, std::u16string_view sessionName,
                       uint32_t selected, uint32_t failed) {
  const std::u16string kSessionName(sessionName);
  // A failed session gets status message 170 and one log line chosen by its code; 0x200008BF adds
  // nothing, and an unlisted code goes through LogMessageError with the context.
  if (error != 0) {
    StatusMessage(170);
    switch (error) {
      case code::kCommCancelled:
        LogMessage(173, kSessionName);
        break;
      case 0x200007DE:
        LogMessage(172);
        break;
      case code::kTimeOver:
        LogMessage(175);
        break;
      case code::kCancelled:
        LogMessage(174, kSessionName);
        break;
      case 0x200008BF:
        break;
      case 0x200008C9:
        LogMessage(177);
        break;
      case code::kQuotaExceeded:
        LogMessage(176);
        break;
      default:
        LogMessageError(ctx, 178, kSessionName);
        break;
    }
    return;
  }
  // Clamped so more failures than selections give 0, not a wrapped count. Example: 5 selected, 2
  // failed: saved is 3, and texts 161 and 164 are joined by the format of message 162 and logged
  // with 3 and 2.
  const uint32_t saved = selected >= failed ? selected - failed : 0;
  if (failed != 0) {
    const std::u16string a = GetMessageText(saved == 1 ? 160 : 161);
    const std::u16string b = GetMessageText(failed == 1 ? 163 : 164);
    const std::u16string sentence = FormatW(GetMessageText(162, u"%s. %s."), {a, b});
    LogText(sentence, saved, failed);
    LogMessage(165, kSessionName);
  } else if (selected != 0) {
    LogMessage(selected == 1 ? 166 : 167, selected);
    LogMessage(168, kSessionName);
  } else {
    LogMessage(169, 0u);
    LogMessage(165, kSessionName);
  }
}

uint32_t CreateLocalCatalog(CallContext& ctx, const LocalCatalogArgs& a, NewDbIo& catalog,
                            std::u16string& catalogPath) {
  const std::u16string base = BaseFolder();
  // An export left half written by a session that died: a live writer's file is open and stays.
  platform::RemoveStaleTemporaries(base, platform::FileTimeNow());
  {
    // The export runs in its own context, so its failure is only logged and never becomes this
    // call's error; the catalog then embeds whatever the export file holds.
    CallContext saving;
    if (SaveSettingsFile(saving, base, kSettingsExportName) != 0)
      SessionLogError(saving, u"Settings export not written");
  }
  const std::string settingsExport = ReadFileBytes(base + kSettingsExportName);
  const std::string ruleBytes =
      a.ruleFile.empty() ? std::string() : ReadFileBytes(std::u16string(a.ruleFile));
  const std::vector<uint8_t> embedded = EmbeddedSection(settingsExport, ruleBytes);

  SessionLogText(u"Block Fill MD5 job started.");
  std::u16string dataFolder(a.dataFolder);
  EnsureTrailingBackslash(dataFolder);
  catalogPath = dataFolder + CatalogFileName(a.setDescriptor);
  // A catalog path of 260 units or more is refused before any folder is created.
  if (catalogPath.size() >= kMaxPathUnits) return BU_FAIL(ctx, code::kNotFormed);
  if (CreateDirectoryPath(ctx, catalogPath.c_str()) != 0) {
    LogMessage(187, dataFolder.empty() ? u'?' : dataFolder[0]);
    StatusMessage(187, {dataFolder.empty() ? u'?' : dataFolder[0]});
    return BU_TRACE(ctx);
  }
  const SessionSettings& s = CurrentSettings();
  std::array<uint8_t, 8> key{};
  std::copy(std::begin(s.clientKey), std::end(s.clientKey), key.begin());
  CatalogCreateArgs args;
  args.path = catalogPath;
  args.setDescriptor = a.setDescriptor;
  args.backupTime = a.setDescriptor;
  args.previous = a.previous;
  args.machineId = s.machineId;
  args.engineVersion = kEngineVersion;
  args.archiveKey = key;
  args.embedded = embedded;
  args.setName = a.setName;
  args.account = a.account;
  args.variables = a.variables;
  args.freshHistory = a.freshHistory;
  args.minimumFreeKb = options::MinimumFreeSpace();
  args.log = &MainLogSink();
  const uint32_t rc = catalog.Create(ctx, args);
  // Logged whatever Create answered, with the context carrying any failure; the revision is logged
  // only on success.
  SessionLogError(ctx, u"New Database created");
  if (rc != 0) return BU_TRACE(ctx);
  SessionLogText(u"Current Archive Set %d.", static_cast<int32_t>(catalog.CurrentRevision()));
  return 0;
}

// The new catalog is abandoned only while pending; the previous one closes in a context of its own
// so a close error never replaces the error the session already holds.
void ForceCloseCatalogs(NewDbIo& catalog, bool catalogPending, DbIo& previous) {
  if (catalogPending) {
    SessionLogText(u"Forcing close new database on early exit.");
    catalog.Abandon();
  }
  if (previous.IsOpen()) {
    SessionLogText(u"Forcing close old database on early exit.");
    CallContext closing;
    (void)previous.Close(closing);
  }
}

// Examples: "e:\" and "E:\Media" pass; "E:" lacks the backslash; "\\srv\share" lacks one after the
// share; "\\\share\" has an empty server and "\\srv\\x\" an empty share.
bool IsMediaRoot(std::u16string_view root) {
  if (root.size() >= 3 && root[1] == u':' && root[2] == u'\\') {
    const char16_t d = root[0];
    return (d >= u'A' && d <= u'Z') || (d >= u'a' && d <= u'z');
  }
  if (root.size() < 2 || root[0] != u'\\' || root[1] != u'\\') return false;
  const size_t serverEnd = root.find(u'\\', 2);
  if (serverEnd == std::u16string_view::npos || serverEnd == 2) return false;
  const size_t shareEnd = root.find(u'\\', serverEnd + 1);
  return shareEnd != std::u16string_view::npos && shareEnd > serverEnd + 1;
}

uint32_t LockMedium(CallContext& ctx, std::u16string_view mediaRoot, platform::MediumLock& lock) {
  std::string host;
  // A medium path with no host form is answered 0 without a lock, as are a missing file or path;
  // only a lock violation becomes kMediumInUse, any other error is passed on with the medium's
  // path.
  if (platform::EngineToHost(mediaRoot, host) != 0) return 0;
  const uint32_t err = lock.TryAcquire(host);
  if (err == 0 || err == win::kFileNotFound || err == win::kPathNotFound) return 0;
  if (err == win::kLockViolation) {
    SessionLogText(u"The medium %s is in use by another session", mediaRoot);
    return BU_FAIL_TEXTS(ctx, code::kMediumInUse, std::u16string(mediaRoot));
  }
  return BU_FAIL_TEXTS(ctx, err, std::u16string(mediaRoot));
}

}  // namespace bueng
