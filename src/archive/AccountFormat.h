// The layout of the host's account record as far as the engine reads credentials from it, and the
// program constant of derived access tokens. Offsets in bytes; texts are UTF-16 and zero-terminated
// within their field.
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng::acct {

inline constexpr size_t kRecordBytes = 68392;
inline constexpr size_t kAccountIdOffset = 0;
inline constexpr size_t kAccountIdBytes = 96;
inline constexpr size_t kSetNameOffset = 96;
inline constexpr size_t kSetNameBytes = 96;
inline constexpr size_t kCredentialOffset = 904;
inline constexpr size_t kCredentialBytes = 66000;
inline constexpr size_t kVendorIdOffset = 68104;
inline constexpr size_t kVendorIdUnits = 8;  // not necessarily terminated
inline constexpr size_t kTokenTypeOffset = 68120;
inline constexpr size_t kAuthTokenOffset = 68124;
inline constexpr size_t kAuthTokenBytes = 256;

// The credential text that says the credentials already sit in the registry (any letter case).
inline constexpr char16_t kRegistryMarker[] = u"\\\\\\reg";
// A keyring: the token is the Base64 text that follows the first kKeyTag after kKeyringTag.
inline constexpr char16_t kKeyringTag[] = u"<keyring>";
inline constexpr char16_t kKeyTag[] = u"<key>";
inline constexpr size_t kKeyringTokenChars = 22;  // Base64 characters that give 16 bytes
inline constexpr size_t kHexTokenDigits = 32;
// Bytes of the account identifier's UTF-8 form that go into a derived token.
inline constexpr size_t kDerivedIdBytes = 63;
// The salt of derived tokens. Never change it: every set keyed with a derived token would become
// unreadable.
inline constexpr char kDerivedTokenSalt[] = "K7RV";

}  // namespace bueng::acct
