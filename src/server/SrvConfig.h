// The reference server's configuration: one INI file, "server.ini", in the server's state folder.
// Every path it names (certificate, key, CA, the store's root, the seal key, the log file) is
// relative to the state folder unless it begins with '/'. Keys that are missing take the
// defaults below, so a file that names only what differs is complete.
//
//   [redirector]  listen = 127.0.0.1:443        the redirector's address and port (0: any port)
//   [session]     listen = 127.0.0.1:4443       the session server's address and port
//                 public_host = 127.0.0.1       what the redirector hands out (IPv4 literal or a
//                 public_port = 0               short name; port 0: the session's bound port)
//   [tls]         enabled = 1                   TLS on both listeners
//                 certificate = server.pem      the server's chain (PEM)
//                 key = server-key.pem          its private key (PEM)
//                 ca = ca.pem                   the CA clients are told to trust
//   [storage]     backend = folder              the store's backend (only "folder" so far)
//                 root = store                  the store's root folder
//   [limits]      max_connections = 64          connections served at once (both listeners)
//                 login_seconds = 30            key agreement and login must end within this
//                 idle_seconds = 900            a logged-in session that sends nothing is closed
//                 job_hold_seconds = 25         how long a poll of a running job is held
//   [server]      node = 0                      the node id, 0..7 (low bits of set descriptors)
//                 log = (empty)                 the log file; empty: standard error
//                 seal_key = seal.key           the key that seals pending tokens (SrvAccounts)
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/CallContext.h"

namespace bueng {

inline constexpr char kSrvConfigFileName[] = "server.ini";
inline constexpr uint32_t kSrvMaxNodeId = 7;

// A listening address: a literal IPv4 or IPv6 address and a port ("127.0.0.1:4443",
// "[::1]:4443"; port 0: the system picks one).
struct SrvEndpoint {
  std::string address;
  uint16_t port = 0;
};

// Parses "address:port" ("[v6]:port" for IPv6). False when the text is not of that form or the
// port is not a number up to 65535; the address is checked by the listener.
bool ParseSrvEndpoint(std::string_view text, SrvEndpoint& out);
std::string FormatSrvEndpoint(const SrvEndpoint& endpoint);

struct SrvConfig {
  // The state folder the file was read from (absolute); not kept in the file.
  std::string stateDir;

  SrvEndpoint redirector{"127.0.0.1", 443};
  SrvEndpoint session{"127.0.0.1", 4443};
  std::string publicHost = "127.0.0.1";
  uint16_t publicPort = 0;

  bool tls = true;
  std::string certificateFile = "server.pem";
  std::string keyFile = "server-key.pem";
  std::string caFile = "ca.pem";

  std::string storageBackend = "folder";
  std::string storageRoot = "store";

  uint32_t maxConnections = 64;
  uint32_t loginDeadlineMs = 30000;
  uint32_t idleDeadlineMs = 900000;
  uint32_t jobHoldMs = 25000;

  uint32_t nodeId = 0;
  std::string logFile;  // empty: standard error
  std::string sealKeyFile = "seal.key";

  // A path of the configuration made absolute: as it is when it begins with '/', else below the
  // state folder. An empty path stays empty.
  std::string Resolve(const std::string& path) const;
};

// The state folder's configuration file.
std::string SrvConfigPath(const std::string& stateDir);
// Whether the state folder holds a configuration file.
bool SrvConfigExists(const std::string& stateDir);

// Reads "server.ini" of the state folder (missing keys take their defaults). Codes: code::kNotFound
// with the path as first text when there is no file, the read's code when it cannot be read,
// code::kInvalidArgument with the section and key as texts when a value is out of range or not
// of its form.
[[nodiscard]] uint32_t LoadSrvConfig(CallContext& ctx, const std::string& stateDir,
                                     SrvConfig& config);
// Writes every key of the configuration to "server.ini" of `config.stateDir` (atomically, 0600).
[[nodiscard]] uint32_t SaveSrvConfig(CallContext& ctx, const SrvConfig& config);

}  // namespace bueng
