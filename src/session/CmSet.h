// The connection settings a server session works from: the connection type, the redirector's
// name and port, the data folder and the machine's credentials, read from the registry in a fixed
// order or handed in by the caller. Reading "EnableSSL" as nonzero turns TLS on for new
// connections (TransportState).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/CallContext.h"

namespace bueng {

struct ConnectionSettings {
  uint32_t connectionType = 0;       // 1 dial-up, 2 network
  char16_t rasConnection[257] = {};  // dial-up entry (type 1 only)
  char16_t redirName[50] = {};       // the redirector's host name or address
  uint16_t redirPort = 0;
  char16_t baseDirectory[260] = {};  // always ends in a backslash
  uint32_t machineId = 0;
  uint8_t accessToken[16] = {};
  char16_t vendorId[8] = {};
  uint32_t tokenType = 0;  // 0: login with accessToken, else with authToken
  uint8_t authToken[256] = {};
};

// One settings record with the key and value read last, for the error texts.
struct ConnectionSettingsHolder {
  ConnectionSettings settings;
  std::u16string lastKey;
  std::u16string lastValue;
};

// Reads the record from the registry in this order: "ConnectionType" (1 or 2), "RasConnection"
// (type 1), "RedirName", "EnableSSL" (optional; nonzero turns TLS on, absent or 0 leaves it as
// it is), "RedirPort" (low 16 bits), "BaseDirectory" (a backslash appended when missing),
// "MachineId", "AccessToken" (16 bytes), "TokenType" (optional, 0 when absent; 0 ends the
// reading with vendorId and authToken zero), "AuthToken" (256 bytes), "VendorId". A value that is
// missing, too long, of the wrong size or out of range fails with 0x2000006A, texts: key path,
// value name (and the connection type as third text). Under the engine lock.
[[nodiscard]] uint32_t ReadConnectionSettings(CallContext& ctx,
                                              std::unique_ptr<ConnectionSettingsHolder>& out);

// A record handed in by a caller: 0x20000427 when its connection type is not 1 or 2.
[[nodiscard]] uint32_t CheckConnectionSettings(CallContext& ctx,
                                               const ConnectionSettings& settings);

}  // namespace bueng
