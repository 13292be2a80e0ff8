/*
 * Turns an account record into stored credentials, and exports the persistent settings subtree as
 * an INI file. ReadAccountCredentials parses the fixed-layout record into AccountCredentials.
 * DeriveAccessToken then picks how a 16-byte access token and a machine id come from it: the
 * registry marker, a keyring's Base64 text, a hexadecimal credential, or an MD5 of the account
 * identifier. StoreCredentials writes the result under kPersistent, resetting the keyring values
 * first. SaveSettingsFile walks kPersistent and writes each value that is not a credential as an
 * entry, one section per key.
 */
#include "archive/SaveKey.h"

#include <openssl/crypto.h>

#include <cstring>
#include <map>
#include <string_view>

#include "archive/AccountFormat.h"
#include "base/ByteCodec.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "base/Logging.h"
#include "platform/NameFold.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "settings/IniText.h"
#include "settings/PrivateProfile.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"
#include "settings/SystemRegistry.h"

namespace bueng {

static constexpr const char kModule[] = "SaveKey";

namespace {

using namespace regkey;

// A UTF-16 text that ends inside its field of `bytes` bytes.
bool FieldText(ByteReader& r, size_t offset, size_t bytes, std::u16string& out) {
  if (!r.Seek(offset)) return false;
  ByteReader field = r.Sub(bytes);
  // The limit of bytes/2 - 1 units leaves the last unit of the field for the terminator; a 64-byte
  // field allows 31.
  out = field.Utf16z(bytes / 2 - 1);
  return field.ok() && r.ok();
}

int Base64Value(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  // Every character outside the alphabet, the padding '=' included, gives -1.
  return -1;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The token of a keyring: the first 22 Base64 characters after the first "<key>" that follows
// "<keyring>" (what comes after them, padding included, is not read).
bool KeyringToken(std::u16string_view text, uint8_t (&token)[16]) {
  const size_t ring = text.find(acct::kKeyringTag);
  if (ring == std::u16string_view::npos) return false;
  // The key tag is searched from the keyring tag onward, so a key tag before the keyring is
  // ignored.
  const size_t key = text.find(acct::kKeyTag, ring);
  if (key == std::u16string_view::npos) return false;
  const std::u16string_view b64 = text.substr(key + std::u16string_view(acct::kKeyTag).size());
  if (b64.size() < acct::kKeyringTokenChars) return false;
  uint32_t bits = 0;
  int have = 0;
  size_t out = 0;
  // Each character adds 6 bits, and each full 8 are emitted oldest first. The 22 characters give
  // 132 bits, of which 16 bytes are kept and 4 bits dropped. At most 13 bits are ever pending, so
  // losing the accumulator's high bits does no harm.
  for (size_t i = 0; i < acct::kKeyringTokenChars; ++i) {
    const int v = Base64Value(b64[i]);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8 && out < 16) {
      have -= 8;
      token[out++] = static_cast<uint8_t>(bits >> have);
    }
  }
  return out == 16;
}

// A decimal account identifier; empty reads as 0.
bool AccountNumber(std::u16string_view id, uint32_t& value) {
  uint64_t v = 0;
  for (char16_t c : id) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + static_cast<uint64_t>(c - u'0');
    // v is at most 0xFFFFFFFF before the multiply, so v * 10 + 9 fits in 64 bits and this check
    // catches "4294967296".
    if (v > 0xFFFFFFFFull) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

// 2 to 32 hexadecimal digits, two per byte, into the token's leading bytes.
bool HexToken(std::u16string_view text, uint8_t (&token)[16]) {
  if (text.size() < 2 || text.size() > acct::kHexTokenDigits || text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Example: "0aFF" sets token[0] to 0x0A and token[1] to 0xFF; the later bytes stay as the
    // caller set them.
    token[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

void DerivedToken(std::u16string_view accountId, uint8_t (&token)[16]) {
  std::string text = Utf16ToUtf8(accountId);
  // The identifier is cut in UTF-8 bytes before the salt is appended, so a long identifier cannot
  // push the salt out.
  if (text.size() > acct::kDerivedIdBytes) text.resize(acct::kDerivedIdBytes);
  text += acct::kDerivedTokenSalt;
  // Only ASCII lowercase letters are raised, those of the salt too, so the digest does not depend
  // on the identifier's case.
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const Md5Digest d = Md5Of(text.data(), text.size());
  std::memcpy(token, d.data(), sizeof token);
}

bool IsRegistryMarker(std::u16string_view text) {
  return platform::NamesEqualIgnoreCase(text, acct::kRegistryMarker);
}

// The section of a key of the persistent subtree: "\" and the key's own name ("\" alone for the
// persistent key).
std::u16string SectionOf(std::u16string_view keyPath) {
  const std::u16string_view root = kPersistent;
  if (keyPath.size() <= root.size()) return u"\\";
  const std::u16string_view below = keyPath.substr(root.size());
  // Only the last component names the section: kPersistent + "\Folders\Rules" gives "\Rules".
  const size_t last = below.rfind(u'\\');
  return u"\\" + std::u16string(last == std::u16string_view::npos ? below : below.substr(last + 1));
}

std::u16string EntryText(const RegValueView& v) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  // Each entry starts with a type letter, S, B or D, followed by the value; other types give empty
  // text.
  switch (v.type) {
    case kRegString: {
      std::u16string text(u"S");
      ByteReader r(v.data, v.size);
      // A string stops at its first zero unit or its last whole unit; an odd trailing byte is not
      // read.
      while (r.Has(2)) {
        const char16_t c = static_cast<char16_t>(r.U16());
        if (c == 0) break;
        text.push_back(c);
      }
      return text;
    }
    case kRegBinary: {
      std::u16string text(u"B");
      for (uint32_t i = 0; i < v.size; ++i) {
        text.push_back(kDigits[v.data[i] >> 4]);
        text.push_back(kDigits[v.data[i] & 15]);
        // The bytes 0x0A, 0xFF become "B0A,FF ": commas between bytes and a space after the last.
        text.push_back(i + 1 < v.size ? u',' : u' ');
      }
      return text;
    }
    case kRegDword: {
      ByteReader r(v.data, v.size);
      // Read as signed, so 0xFFFFFFFF is written as "D-1".
      const int32_t d = r.I32();
      std::string n = std::to_string(d);
      return u"D" + std::u16string(n.begin(), n.end());
    }
    default:
      return std::u16string();
  }
}

}  // namespace

uint32_t ReadAccountCredentials(CallContext& ctx, std::span<const uint8_t> record,
                                AccountCredentials& out) {
  ByteReader r(record);
  // The size check comes first, so the field reads below start inside the record.
  if (record.size() < acct::kRecordBytes)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "account record");
  if (!FieldText(r, acct::kAccountIdOffset, acct::kAccountIdBytes, out.accountId))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "account identifier");
  if (!FieldText(r, acct::kSetNameOffset, acct::kSetNameBytes, out.setName))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "set name");
  if (!FieldText(r, acct::kCredentialOffset, acct::kCredentialBytes, out.credential))
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "credential text");
  // The vendor identifier fills its 8 characters without a terminator when it is that long.
  r.Seek(acct::kVendorIdOffset);
  out.vendorId = r.Utf16(acct::kVendorIdUnits);
  // A shorter vendor identifier is cut at its first zero.
  if (const size_t z = out.vendorId.find(u'\0'); z != std::u16string::npos) out.vendorId.resize(z);
  r.Seek(acct::kTokenTypeOffset);
  out.tokenType = r.U32();
  r.Seek(acct::kAuthTokenOffset);
  r.Bytes(out.authToken, sizeof out.authToken);
  // This one check after the reads catches any of them that ran past the record.
  if (!r.ok()) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "account record");
  return 0;
}

bool DeriveAccessToken(const AccountCredentials& a, uint8_t (&token)[16], uint32_t& machineId) {
  std::memset(token, 0, sizeof token);
  machineId = 0;
  // The marker is tested first, so it wins even when tokenType is set; the machine id and token
  // then come from the system credentials.
  if (IsRegistryMarker(a.credential)) {
    ReadSystemCredentials(&machineId, token);
    return true;
  }
  // The keyring route leaves machineId at 0.
  if (a.tokenType != 0) return KeyringToken(a.credential, token);
  if (!AccountNumber(a.accountId, machineId)) return false;
  // A credential shorter than 32 digits leaves the token's tail zero from the memset above.
  if (!a.credential.empty()) return HexToken(a.credential, token);
  DerivedToken(a.accountId, token);
  return true;
}

uint32_t StoreCredentials(CallContext& ctx, const AccountCredentials& a) {
  uint8_t token[16];
  uint32_t machineId = 0;
  if (!DeriveAccessToken(a, token, machineId)) {
    OPENSSL_cleanse(token, sizeof token);
    // The reason is found by retesting in DeriveAccessToken's order. The registry marker never
    // gets here, since that route always succeeds.
    const char* what = a.tokenType != 0                         ? "keyring"
                       : !AccountNumber(a.accountId, machineId) ? "account identifier"
                                                                : "hexadecimal credential";
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, what);
  }
  const uint8_t noAuth[kAuthTokenBytes] = {};
  // The keyring values are reset first so that an earlier keyring's token type, auth token and
  // vendor id do not outlive a switch to another route.
  RegWriteDword(kPersistent, kTokenType, 0);
  RegWriteBinary(kPersistent, kAuthToken, noAuth, sizeof noAuth);
  RegWriteString(kPersistent, kVendorId, u"");
  RegWriteDword(kPersistent, kMachineId, machineId);
  RegWriteBinary(kPersistent, kAccessToken, token, sizeof token);
  if (!IsRegistryMarker(a.credential) && a.tokenType != 0) {
    RegWriteDword(kPersistent, kTokenType, a.tokenType);
    RegWriteBinary(kPersistent, kAuthToken, a.authToken, sizeof a.authToken);
    RegWriteString(kPersistent, kVendorId, a.vendorId.substr(0, kVendorIdUnits).c_str());
  }
  RegWriteString(kPersistent, kSetName, a.setName.c_str());
  // The token is wiped on success just as on failure.
  OPENSSL_cleanse(token, sizeof token);
  return 0;
}

uint32_t SaveSettingsFile(CallContext& ctx, const std::u16string& folder,
                          const std::u16string& name) {
  // Sections in the registry's order of keys; entries in its order of values.
  IniText ini = IniText::Parse("");
  bool any = false;
  RegEnumerate(kPersistent, [&](const RegValueView& v) {
    // `any` is set before the credential filter, so a subtree holding only credential values still
    // counts as found.
    any = true;
    if (IsCredentialValue(v.valueName)) return;
    const std::u16string section = SectionOf(v.keyPath);
    const std::u16string text = EntryText(v);
    if (!IniText::ValidSection(section) || !IniText::ValidKey(v.valueName) ||
        !IniText::ValidValue(text)) {
      // A value that cannot be written is logged and left out, and the export goes on.
      LogText(u"Settings export: value %s of %s left out (it cannot be written as an entry).",
              std::u16string(v.valueName), section);
      return;
    }
    ini.Set(section, v.valueName, text);
  });
  if (!any) return BU_FAIL(ctx, win::kElementNotFound);
  std::string host;
  // folder and name are joined with no separator added, so folder must end with one.
  if (uint32_t err = platform::EngineToHost(folder + name, host)) return BU_FAIL(ctx, err);
  // The engine's own copy of the settings (folders, rules, set names): private to its user.
  if (uint32_t err = StoreProfileHost(host, ini, true)) return BU_FAIL(ctx, err);
  return 0;
}

}  // namespace bueng
