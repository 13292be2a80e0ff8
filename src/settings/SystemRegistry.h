// The values the engine reads from the system registry ("UseUserRegKey", "MachineId",
// "AccessToken") come from two settings files that stand for its hives: the current user's
// "registry.ini" in the engine's home folder and the machine's /etc/bueng/registry.ini
// (platform/HostInfo.h). Each is a profile file whose sections are key paths and whose entries
// are typed values (docs/formats/profile-files.md):
//
//   [Software\Corvalen\Varnex\CurrentVersion\Persistent]
//   MachineId=dword:0000007b
//   AccessToken=hex:00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff
//   VendorId=text
//
// The engine only reads them; the writers serve the host's registration and tests. Files are
// written atomically with mode 0600, as they may hold an access token. Nothing here logs a value.
#pragma once
#include <cstdint>
#include <string>

namespace bueng {

enum class SystemHive { kUser, kMachine };

// The host path of a hive's file (empty for the user hive when there is no home folder).
std::string SystemHiveFile(SystemHive hive);

// The hive the engine's root key is read from: the machine's when the user's hive has no root
// key; otherwise the user's when its "UseUserRegKey" is the DWORD 1, else the machine's.
SystemHive ChooseSystemHive();

// Typed reads; false when the file, key or value is missing, malformed or of another type.
bool SystemRegReadDword(SystemHive hive, const char16_t* keyPath, const char16_t* valueName,
                        uint32_t* value);
bool SystemRegReadBinary(SystemHive hive, const char16_t* keyPath, const char16_t* valueName,
                         std::string& bytes);
bool SystemRegReadString(SystemHive hive, const char16_t* keyPath, const char16_t* valueName,
                         std::u16string& text);

// "MachineId" and "AccessToken" under the persistent key of the chosen hive: 0 and 16 zero bytes
// for values that cannot be read (an access token longer than 16 bytes cannot; a shorter one
// fills the leading bytes).
void ReadSystemCredentials(uint32_t* machineId, uint8_t accessToken[16]);

// Writers (0 or a Windows error). A string that begins with "dword:" or "hex:" cannot be stored
// (87); SystemRegDelete with a null value name removes the whole key.
[[nodiscard]] uint32_t SystemRegWriteDword(SystemHive hive, const char16_t* keyPath,
                                           const char16_t* valueName, uint32_t value);
[[nodiscard]] uint32_t SystemRegWriteBinary(SystemHive hive, const char16_t* keyPath,
                                            const char16_t* valueName, const void* data,
                                            uint32_t size);
[[nodiscard]] uint32_t SystemRegWriteString(SystemHive hive, const char16_t* keyPath,
                                            const char16_t* valueName, const char16_t* text);
[[nodiscard]] uint32_t SystemRegDelete(SystemHive hive, const char16_t* keyPath,
                                       const char16_t* valueName);

}  // namespace bueng
