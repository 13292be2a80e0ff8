/*
 * Reads and writes the credentials of dial-up entries in a profile text file. The engine path is
 * turned into a host path, and the whole file is loaded into an IniText. Sections are found by
 * scanning numbers 1 to LastID for a matching CN. A save changes the values and stores the whole
 * file again while the folder lock is held. Passwords pass through the DES hex helpers, and their
 * plain bytes are wiped with OPENSSL_cleanse once they are converted.
 */
#include "comm/DUNLogin.h"

#include <openssl/crypto.h>

#include <array>
#include <vector>

#include "archive/DesCipher.h"
#include "base/EngineCodes.h"
#include "platform/AtomicFile.h"
#include "platform/NameFold.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "settings/PrivateProfile.h"

namespace bueng {

static constexpr const char kModule[] = "DUNLogin";

namespace {

// The fixed key of the password texts: the same for every installation, so it only keeps a
// password from being read at a glance.
constexpr ArchiveKey kPasswordKey = {0x56, 0x61, 0x72, 0x6E, 0x44, 0x55, 0x4E, 0x31};
constexpr char16_t kCounterSection[] = u"DUNLogin_";
constexpr char16_t kLastId[] = u"LastID";
// Longest password text read: 520 bytes of UTF-8 with its zero, enciphered, in hexadecimal.
constexpr size_t kMaxPasswordHex = 1040;
// Largest section number taken from the file.
constexpr int32_t kMaxSections = 100000;

// Appends the decimal digits of n, so 12 gives DUNLogin12.
std::u16string SectionName(int32_t n) {
  std::u16string name = u"DUNLogin";
  for (char c : std::to_string(n)) name.push_back(static_cast<char16_t>(c));
  return name;
}

// Reads the leading digits of LastID and stops at the first other character, so "37x" gives 37. A
// missing value gives 0, and anything above 100000 is clamped there, which also keeps n from
// overflowing.
int32_t LastIdOf(const IniText& ini) {
  const auto v = ini.Get(kCounterSection, kLastId);
  if (!v) return 0;
  int64_t n = 0;
  for (char16_t c : *v) {
    if (c < u'0' || c > u'9') break;
    n = n * 10 + (c - u'0');
    if (n > kMaxSections) return kMaxSections;
  }
  return static_cast<int32_t>(n);
}

// The entry's section number, or -1.
int32_t FindSection(const IniText& ini, std::u16string_view entry) {
  const int32_t last = LastIdOf(ini);
  // A linear scan in which the lowest-numbered section with a matching non-empty CN wins.
  for (int32_t n = 1; n <= last; ++n) {
    const auto cn = ini.Get(SectionName(n), u"CN");
    if (cn && !cn->empty() && platform::NamesEqualIgnoreCase(*cn, entry)) return n;
  }
  return -1;
}

uint32_t HostOf(CallContext& ctx, std::u16string_view file, std::string& host) {
  if (const uint32_t err = platform::EngineToHost(file, host))
    return BU_FAIL_TEXTS(ctx, err, std::u16string(file));
  return 0;
}

}  // namespace

uint32_t LoadDunLogin(CallContext& ctx, std::u16string_view file, std::u16string_view entry,
                      DunLogin& login, bool& found) {
  // Outputs are reset first, so a failure or miss leaves found false and only the entry name set.
  found = false;
  login = DunLogin{};
  login.entry.assign(entry);
  std::string host;
  BU_TRY(ctx, HostOf(ctx, file, host));
  IniText ini;
  if (const uint32_t err = LoadProfileHost(host, ini))
    return BU_FAIL_TEXTS(ctx, err, std::u16string(file));
  const int32_t n = FindSection(ini, entry);
  // No section for the entry is a success with found false.
  if (n < 0) return 0;
  const std::u16string section = SectionName(n);
  login.section = n;
  login.user = ini.Get(section, u"UN").value_or(u"");
  login.domain = ini.Get(section, u"DN").value_or(u"");
  const std::string hex = Utf16ToUtf8(ini.Get(section, u"PW").value_or(u""));
  // The cap keeps the decoded buffer bounded; two hex characters make one byte, so 16 characters
  // need 8 bytes.
  if (hex.size() > kMaxPasswordHex) return BU_FAIL(ctx, code::kHexDecipherFailed);
  std::vector<uint8_t> plain(hex.size() / 2);
  size_t got = 0;
  if (DecryptFromHex(ctx, hex, plain, got, kPasswordKey))
    return BU_FAIL(ctx, code::kHexDecipherFailed);
  size_t len = 0;
  while (len < got && plain[len] != 0) ++len;
  login.password = Utf8ToUtf16(std::string_view(reinterpret_cast<char*>(plain.data()), len));
  OPENSSL_cleanse(plain.data(), plain.size());
  found = true;
  return 0;
}

uint32_t SaveDunLogin(CallContext& ctx, std::u16string_view file, DunLogin& login) {
  const std::u16string path(file);
  std::string host;
  BU_TRY(ctx, HostOf(ctx, file, host));
  platform::FolderLock lock;
  // The lock is taken before reading, so no other save can come between this read and the store.
  if (lock.Acquire(host) != 0) return BU_FAIL_TEXTS(ctx, code::kDialFileWrite, path);
  IniText ini;
  if (LoadProfileHost(host, ini) != 0) return BU_FAIL_TEXTS(ctx, code::kDialFileWrite, path);

  int32_t n = FindSection(ini, login.entry);
  const int32_t last = LastIdOf(ini);
  // Failing the entry's own section, the lowest-numbered section with a missing or empty CN is
  // reused.
  for (int32_t k = 1; n < 0 && k <= last; ++k) {
    const auto cn = ini.Get(SectionName(k), u"CN");
    if (!cn || cn->empty()) n = k;
  }
  if (n < 0) {
    // Once LastID reaches the cap, no new section is made and the save fails.
    if (last >= kMaxSections) return BU_FAIL_TEXTS(ctx, code::kDialFileWrite, path);
    n = last + 1;
    std::u16string id;
    for (char c : std::to_string(n)) id.push_back(static_cast<char16_t>(c));
    ini.Set(kCounterSection, kLastId, id);
  }
  const std::u16string section = SectionName(n);
  std::string utf8 = Utf16ToUtf8(login.password);
  if (utf8.size() > 256) utf8.resize(256);  // 257 bytes with the zero
  utf8.push_back('\0');
  std::string hex;
  const uint32_t enc =
      EncryptToHex(ctx, hex, std::span(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()),
                   kPasswordKey);
  // Wiped whether or not enciphering succeeded.
  OPENSSL_cleanse(utf8.data(), utf8.size());
  if (enc) return BU_FAIL_TEXTS(ctx, code::kDialFileWrite, path);
  // These checks come before any Set, so a rejected value leaves the file as it was.
  if (!IniText::ValidValue(login.entry) || !IniText::ValidValue(login.user) ||
      !IniText::ValidValue(login.domain))
    return BU_FAIL_TEXTS(ctx, code::kDialFileWrite, path);
  ini.Set(section, u"CN", login.entry);
  ini.Set(section, u"UN", login.user);
  ini.Set(section, u"PW", Utf8ToUtf16(hex));
  // The domain is cut to its first 15 UTF-16 units.
  ini.Set(section, u"DN", login.domain.substr(0, 15));
  if (StoreProfileHost(host, ini, true) != 0) return BU_FAIL_TEXTS(ctx, code::kDialFileWrite, path);
  // The section number is recorded only after the store succeeded.
  login.section = n;
  return 0;
}

}  // namespace bueng
