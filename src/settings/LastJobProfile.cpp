/*
 * Reads and writes the last-job profile through the private-profile functions. Every call uses the
 * file chosen by ProfileFilePath and the section "Last" plus the set name. An optional stored path
 * lives in a function-local static, which SetProfilePath, GetProfilePath and ResetProfilePath read
 * and change with no lock. Each read or write first calls PrepareFile, which resolves the file and
 * tries to create the folders that lead to it.
 */
#include "settings/LastJobProfile.h"

#include "base/EngineCodes.h"
#include "base/StrUtil.h"
#include "base/WFormat.h"
#include "platform/AtomicFile.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "settings/BuSettings.h"
#include "settings/PrivateProfile.h"

namespace bueng {

static constexpr const char kModule[] = "LastJobProfile";

namespace {

struct State {
  // `stored` tells a stored path apart from the default, which is used when it is false.
  bool stored = false;
  std::u16string path;
};

State& S() {
  static State state;
  return state;
}

// The profile file for a call, after creating the folders leading to it. A folder that cannot be
// created is reported by the write that needs it (a read finds no file and answers defaults).
std::u16string PrepareFile(const char16_t* path) {
  std::u16string file = ProfileFilePath(path);
  std::string host;
  // Its folders are the engine's base folder: private to the user the engine runs as.
  if (platform::EngineToHost(file, host) == 0) (void)platform::CreateParentFolders(host, true);
  return file;
}

}  // namespace

uint32_t SetProfilePath(CallContext& ctx, uint32_t flag, const char16_t* path) {
  ctx.ClearError();
  // A zero flag ignores `path` entirely.
  if (!flag) {
    ResetProfilePath();
    return 0;
  }
  // WLen counts no further than kPathUnits, so a path of kPathUnits units or more is rejected
  // before anything is stored.
  if (!path || !*path || WLen(path, kPathUnits) >= kPathUnits)
    return BU_FAIL(ctx, code::kInvalidArgument);
  S().stored = true;
  S().path = path;
  return 0;
}

void GetProfilePath(uint32_t* flag, char16_t* buffer) {
  if (flag) *flag = S().stored ? 1 : 0;
  if (buffer) {
    // When nothing is stored, an empty text is copied, so the buffer receives an empty string.
    const std::u16string& p = S().stored ? S().path : std::u16string();
    p.copy(buffer, kPathUnits - 1);
    // At most kPathUnits - 1 units are copied, then a terminator, so the buffer must hold
    // kPathUnits units.
    buffer[p.size() < kPathUnits ? p.size() : kPathUnits - 1] = 0;
  }
}

void ResetProfilePath() {
  S() = State{};
}

std::u16string ProfileFilePath(const char16_t* path) {
  // A path given in the call comes first, then the stored path, then the default in the data
  // folder.
  if (path && *path) return path;
  if (S().stored) return S().path;
  std::u16string folder = DataDirectory();
  // The backslash is added so that the file name is joined as its own part of the path.
  EnsureTrailingBackslash(folder);
  return folder + kProfileFileName;
}

std::u16string ProfileSection(const char16_t* setName) {
  std::u16string section = u"Last";
  // A null set name gives the section "Last" alone.
  if (setName) section += setName;
  if (section.size() > kPathUnits - 1) section.resize(kPathUnits - 1);
  return section;
}

uint32_t ProfileWriteText(const char16_t* setName, const char16_t* key, const char16_t* text,
                          const char16_t* path) {
  const std::u16string file = PrepareFile(path);
  // A null text is written as an empty value, so the key is kept. A null value passed on would
  // delete the key.
  return PrivateProfileWriteString(ProfileSection(setName).c_str(), key, text ? text : u"",
                                   file.c_str());
}

uint32_t ProfileWriteInt(const char16_t* setName, const char16_t* key, int32_t value,
                         const char16_t* path) {
  // The number is written in signed decimal, so -5 becomes "-5".
  const std::u16string text = Format(u"%d", value);
  return ProfileWriteText(setName, key, text.c_str(), path);
}

bool ProfileReadText(const char16_t* setName, const char16_t* key, char16_t* buffer, uint32_t size,
                     const char16_t* path) {
  const std::u16string file = PrepareFile(path);
  // The default is empty, so a missing key leaves an empty buffer and returns false.
  return PrivateProfileGetString(ProfileSection(setName).c_str(), key, u"", buffer, size,
                                 file.c_str()) >= 1;
}

uint32_t ProfileReadTextChecked(const char16_t* setName, const char16_t* key, std::u16string& value,
                                const char16_t* path) {
  const std::u16string file = PrepareFile(path);
  // Unlike ProfileReadText, this returns load errors other than a missing file.
  return PrivateProfileReadValue(ProfileSection(setName).c_str(), key, value, file.c_str());
}

int32_t ProfileReadInt(const char16_t* setName, const char16_t* key, int32_t def,
                       const char16_t* path) {
  const std::u16string file = PrepareFile(path);
  return PrivateProfileGetInt(ProfileSection(setName).c_str(), key, def, file.c_str());
}

uint32_t ProfileClearKey(const char16_t* setName, const char16_t* key, const char16_t* path) {
  char16_t value[kPathUnits] = {};
  // The result is ignored: `value` starts zeroed, so a missing key leaves it empty.
  ProfileReadText(setName, key, value, kPathUnits, path);
  // A value of zero or one character is left as it is. For example, "7" is not rewritten, while
  // "12" becomes "".
  if (WLen(value, kPathUnits) < 2) return 0;
  return ProfileWriteText(setName, key, u"", path);
}

uint32_t ProfileClearSet(const char16_t* setName, const char16_t* path) {
  const std::u16string file = PrepareFile(path);
  // A null key and a null value make the write remove the whole section.
  return PrivateProfileWriteString(ProfileSection(setName).c_str(), nullptr, nullptr, file.c_str());
}

}  // namespace bueng
