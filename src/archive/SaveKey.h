// Credentials and the settings export: StoreCredentials turns the account the host hands over
// into the access token and its companion values in the registry; SaveSettingsFile writes the
// settings export "Varnex.SRK" that travels with every catalog and never holds a credential.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "base/CallContext.h"

namespace bueng {

inline constexpr char16_t kSettingsExportName[] = u"Varnex.SRK";

// What StoreCredentials takes from the host's account record.
struct AccountCredentials {
  std::u16string accountId;  // decimal digits, empty for an account-less (local) set
  std::u16string setName;
  std::u16string credential;  // "\\\reg", a keyring text, hexadecimal digits or empty
  std::u16string vendorId;    // at most 8 characters are kept
  uint32_t tokenType = 0;     // 0: no token login
  uint8_t authToken[256] = {};
};

// Reads the credential fields of an account record (the host's 68392-byte layout, or a longer
// extended form). A record shorter than that, or a text that does not end inside its field:
// 0x20000069.
[[nodiscard]] uint32_t ReadAccountCredentials(CallContext& ctx, std::span<const uint8_t> record,
                                              AccountCredentials& out);

// Derives the access token and writes "AccessToken", "MachineId", "TokenType", "AuthToken",
// "VendorId" and "SetName" under the persistent key:
// - credential "\\\reg": the machine id and token of the system registry are written back;
// - token login (token type not 0): the token is the first 22 Base64 characters after the first
//   "<key>" that follows "<keyring>"; the machine id is 0;
// - otherwise the machine id is the account identifier (decimal, empty = 0) and the token the
//   hexadecimal credential (2 to 32 digits, two per byte; missing bytes are zero) or, with no
//   credential, the MD5 of the identifier and the program's salt, upper-cased.
// A malformed keyring, account identifier or hexadecimal text is refused with 0x20000069 before
// anything is written, so that archives are never keyed with a zero or partial token.
[[nodiscard]] uint32_t StoreCredentials(CallContext& ctx, const AccountCredentials& account);

// The access token StoreCredentials would write for the account (false when it would refuse).
// The "\\\reg" case reads the system registry.
bool DeriveAccessToken(const AccountCredentials& account, uint8_t (&token)[16],
                       uint32_t& machineId);

// Writes the settings export into `folder` (an engine path ending in a backslash) under `name`:
// one section per key of the persistent subtree ("\" for the persistent key, "\" and the key's
// own name below it), one entry per value: "S" and the text, "B" and the bytes as "%02X," (the
// last as "%02X "), "D" and the signed decimal value. Credential values are never written, under
// any key; a text with a line break is left out (and logged). The file is replaced atomically.
// No persistent key: Windows error 1168; a file error: its Windows error.
[[nodiscard]] uint32_t SaveSettingsFile(CallContext& ctx, const std::u16string& folder,
                                        const std::u16string& name);

}  // namespace bueng
