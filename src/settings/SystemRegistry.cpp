/*
 * Stores registry values as text in one profile file per hive, with the key path as section and
 * the value name as key. A DWORD is written as "dword:" and eight hex digits, binary as "hex:" and
 * comma-separated byte pairs, and a string in quotes. Each read loads the hive's file anew through
 * ReadRaw. Each write goes through Write, which creates the parent folders and rewrites the file
 * owner-only. ChooseSystemHive picks the user hive only when its file holds the root key with
 * UseUserRegKey set to 1, and ReadSystemCredentials reads the machine id and access token from the
 * chosen hive.
 */
#include "settings/SystemRegistry.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/StrUtil.h"
#include "platform/AtomicFile.h"
#include "platform/HostInfo.h"
#include "platform/NameFold.h"
#include "platform/WinError.h"
#include "settings/IniText.h"
#include "settings/PrivateProfile.h"
#include "settings/RegistryKeys.h"

namespace bueng {
namespace {

constexpr std::u16string_view kDwordPrefix = u"dword:";
constexpr std::u16string_view kHexPrefix = u"hex:";

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::NamesEqualIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// A null argument, an empty hive path or a file that cannot be read gives nullopt. Otherwise the
// answer is whatever IniText::Get gives for the pair.
std::optional<std::u16string> ReadRaw(SystemHive hive, const char16_t* keyPath,
                                      const char16_t* valueName) {
  if (!keyPath || !valueName) return std::nullopt;
  const std::string file = SystemHiveFile(hive);
  if (file.empty()) return std::nullopt;
  IniText ini;
  if (LoadProfileHost(file, ini) != 0) return std::nullopt;
  return ini.Get(keyPath, valueName);
}

// Lower-case pairs are joined by commas: {0x0a, 0xff} gives "hex:0a,ff", and size 0 gives "hex:"
// alone. SystemRegReadBinary reads both forms back.
std::u16string HexText(const uint8_t* data, uint32_t size) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text(kHexPrefix);
  for (uint32_t i = 0; i < size; ++i) {
    if (i) text += u',';
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

uint32_t Write(SystemHive hive, const char16_t* keyPath, const char16_t* valueName,
               const char16_t* text) {
  if (!keyPath) return win::kInvalidParameter;
  const std::string file = SystemHiveFile(hive);
  if (file.empty()) return win::kPathNotFound;
  // Parent folders are made first so the first write to a new hive file can succeed. Passing true
  // gives mode 0600, since these files hold credentials.
  if (uint32_t err = platform::CreateParentFolders(file, true)) return err;
  // A null valueName reaches WriteProfileHost as a null key, which deletes the whole section, that
  // is the key path with all its values. A null text deletes one value.
  return WriteProfileHost(file, keyPath, valueName, text, true);
}

}  // namespace

std::string SystemHiveFile(SystemHive hive) {
  return hive == SystemHive::kUser ? platform::UserRegistryFile() : platform::MachineRegistryFile();
}

// Any failure to find or read the user file falls back to the machine hive.
SystemHive ChooseSystemHive() {
  const std::string file = SystemHiveFile(SystemHive::kUser);
  if (file.empty()) return SystemHive::kMachine;
  IniText ini;
  if (LoadProfileHost(file, ini) != 0) return SystemHive::kMachine;
  // The root key exists when it or one of its subkeys has a section.
  const std::u16string_view root = regkey::kRoot;
  bool hasRoot = false;
  // With root R, "R\\Persistent" counts, while "R2" does not, because the character after R is not
  // a backslash.
  for (const std::u16string& name : ini.SectionNames()) {
    if (platform::NamesEqualIgnoreCase(name, root) ||
        (name.size() > root.size() && name[root.size()] == u'\\' && StartsWithNoCase(name, root)))
      hasRoot = true;
  }
  if (!hasRoot) return SystemHive::kMachine;
  // This read loads the user file a second time. Only a stored DWORD of exactly 1 selects the user
  // hive.
  uint32_t useUser = 0;
  if (SystemRegReadDword(SystemHive::kUser, regkey::kRoot, regkey::kUseUserRegKey, &useUser) &&
      useUser == 1)
    return SystemHive::kUser;
  return SystemHive::kMachine;
}

bool SystemRegReadDword(SystemHive hive, const char16_t* keyPath, const char16_t* valueName,
                        uint32_t* value) {
  if (value) *value = 0;
  const auto raw = ReadRaw(hive, keyPath, valueName);
  if (!raw || !StartsWithNoCase(*raw, kDwordPrefix)) return false;
  const std::u16string_view digits = std::u16string_view(*raw).substr(kDwordPrefix.size());
  // At most 8 digits are allowed, so the shifts cannot lose bits. "dword:0000001f" reads as 31;
  // "dword:" alone or nine digits reads false.
  if (digits.empty() || digits.size() > 8) return false;
  uint32_t v = 0;
  for (char16_t c : digits) {
    const int d = HexDigitValue(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  if (value) *value = v;
  return true;
}

bool SystemRegReadBinary(SystemHive hive, const char16_t* keyPath, const char16_t* valueName,
                         std::string& bytes) {
  bytes.clear();
  const auto raw = ReadRaw(hive, keyPath, valueName);
  if (!raw || !StartsWithNoCase(*raw, kHexPrefix)) return false;
  std::u16string_view rest = std::u16string_view(*raw).substr(kHexPrefix.size());
  std::string out;
  // Each pass takes one two-digit byte with optional blanks around it, then a comma or the end.
  // "hex: 0a , ff" gives two bytes, "hex:a" fails, and "hex:0a," ends after its comma with one
  // byte.
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == u' ' || rest.front() == u'\t')) rest.remove_prefix(1);
    if (rest.size() < 2) return false;
    const int hi = HexDigitValue(rest[0]);
    const int lo = HexDigitValue(rest[1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
    rest.remove_prefix(2);
    while (!rest.empty() && (rest.front() == u' ' || rest.front() == u'\t')) rest.remove_prefix(1);
    if (rest.empty()) break;
    if (rest.front() != u',') return false;
    rest.remove_prefix(1);
  }
  bytes = std::move(out);
  return true;
}

bool SystemRegReadString(SystemHive hive, const char16_t* keyPath, const char16_t* valueName,
                         std::u16string& text) {
  text.clear();
  auto raw = ReadRaw(hive, keyPath, valueName);
  // Values with a type prefix are refused, so a DWORD or binary value never reads as text.
  if (!raw || StartsWithNoCase(*raw, kDwordPrefix) || StartsWithNoCase(*raw, kHexPrefix))
    return false;
  text = std::move(*raw);
  return true;
}

void ReadSystemCredentials(uint32_t* machineId, uint8_t accessToken[16]) {
  const SystemHive hive = ChooseSystemHive();
  uint32_t id = 0;
  // A failed read leaves id at 0, so a missing or malformed id yields 0.
  SystemRegReadDword(hive, regkey::kPersistent, regkey::kMachineId, &id);
  if (machineId) *machineId = id;
  if (accessToken) {
    // The token is zeroed first, so a missing, malformed or longer-than-16-byte value leaves all
    // zeros, and a shorter one leaves zeros after its bytes.
    std::memset(accessToken, 0, regkey::kAccessTokenBytes);
    std::string bytes;
    if (SystemRegReadBinary(hive, regkey::kPersistent, regkey::kAccessToken, bytes) &&
        bytes.size() <= regkey::kAccessTokenBytes)
      std::memcpy(accessToken, bytes.data(), bytes.size());
    // Overwrites the temporary copy so the token bytes do not stay in the string's memory once it
    // is freed.
    std::fill(bytes.begin(), bytes.end(), '\0');
  }
}

uint32_t SystemRegWriteDword(SystemHive hive, const char16_t* keyPath, const char16_t* valueName,
                             uint32_t value) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text(kDwordPrefix);
  // Always eight digits, high nibble first: 31 gives "dword:0000001f".
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 15];
  // A null name becomes the empty name, so a typed write never reaches the section delete in
  // Write.
  return Write(hive, keyPath, valueName ? valueName : u"", text.c_str());
}

uint32_t SystemRegWriteBinary(SystemHive hive, const char16_t* keyPath, const char16_t* valueName,
                              const void* data, uint32_t size) {
  if (!data && size) return win::kInvalidParameter;
  const std::u16string text = HexText(static_cast<const uint8_t*>(data), size);
  return Write(hive, keyPath, valueName ? valueName : u"", text.c_str());
}

uint32_t SystemRegWriteString(SystemHive hive, const char16_t* keyPath, const char16_t* valueName,
                              const char16_t* text) {
  if (!text) return win::kInvalidParameter;
  const std::u16string_view t(text);
  // Such a text would read back as another type.
  if (StartsWithNoCase(t, kDwordPrefix) || StartsWithNoCase(t, kHexPrefix))
    return win::kInvalidParameter;
  // Enclosing quotes keep blanks at the ends and quotes that belong to the text.
  std::u16string quoted;
  quoted.reserve(t.size() + 2);
  quoted.push_back(u'"');
  quoted.append(t);
  quoted.push_back(u'"');
  return Write(hive, keyPath, valueName ? valueName : u"", quoted.c_str());
}

// Unlike the writers, this passes a null valueName on, which deletes the whole key path section.
uint32_t SystemRegDelete(SystemHive hive, const char16_t* keyPath, const char16_t* valueName) {
  return Write(hive, keyPath, valueName, nullptr);
}

}  // namespace bueng
