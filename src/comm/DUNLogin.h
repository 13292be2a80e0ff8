// The dial-up file ("Varnex.DUN" in the base folder): the credentials used for each dial-up
// entry, one section "DUNLogin<n>" per entry (keys CN entry name, UN user, PW password, DN
// domain) and "DUNLogin_" holding LastID, the number of sections ever made. A section whose CN is
// empty is free for the next entry saved. The password is its UTF-8 form with the terminating
// zero, DES-enciphered under a fixed key of the engine and written as upper-case hexadecimal:
// obfuscation, not protection, so the file is 0600 and its values are never logged.
//
// Every change reads the file, changes it and replaces it atomically while the folder's lock is
// held, so two processes saving entries never both claim the same section.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/CallContext.h"

namespace bueng {

inline constexpr char16_t kDunFileName[] = u"Varnex.DUN";

struct DunLogin {
  int32_t section = -1;  // -1: none in the file yet
  std::u16string entry;
  std::u16string user;
  std::u16string password;
  std::u16string domain;
};

// Finds the entry's section (entry names compare ignoring case) and reads it into `login`;
// `found` is false when the file has none. An unreadable file: its system error with the path;
// a password that cannot be deciphered: 0x200004BC.
[[nodiscard]] uint32_t LoadDunLogin(CallContext& ctx, std::u16string_view file,
                                    std::u16string_view entry, DunLogin& login, bool& found);
// Writes the login's section: its own when it has one, else the entry's, else the first free
// one, else a new one (LastID raised). A failed write: 0x200004B8 with the path.
[[nodiscard]] uint32_t SaveDunLogin(CallContext& ctx, std::u16string_view file, DunLogin& login);

}  // namespace bueng
