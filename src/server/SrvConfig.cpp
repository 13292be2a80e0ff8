/*
 * Reads and writes the server's INI configuration in its state folder. LoadSrvConfig starts from
 * the defaults of a fresh SrvConfig and lets a Reader overwrite each key the file holds. It copies
 * the result out only when no key was wrong, and the Reader remembers the first wrong key so the
 * error can name it. SaveSrvConfig merges every field into the existing file's text before storing
 * it. FormatSrvEndpoint writes the bracketed form that ParseSrvEndpoint requires for addresses
 * that contain ':'.
 */
#include "server/SrvConfig.h"

#include <charconv>
#include <optional>

#include "base/EngineCodes.h"
#include "platform/AtomicFile.h"
#include "platform/Utf.h"
#include "settings/IniText.h"
#include "settings/PrivateProfile.h"

namespace bueng {

namespace {

constexpr const char kModule[] = "SrvConfig";

// Missing file and missing folder.
constexpr uint32_t kNoFile = 2;
// Compared against the result of platform::ReadWholeFile.
constexpr uint32_t kNoFolder = 3;

// Accepts only decimal digits that fill the whole text. An empty text, a sign, trailing
// characters, a value past uint64_t or one above max all give nullopt. With max 65535, "65536"
// fails and "0443" gives 443.
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

// Reads the keys of a configuration file one by one, remembering the first that is wrong.
class Reader {
 public:
  // Holds a reference, so the IniText must outlive the Reader.
  explicit Reader(const IniText& ini) : ini_(ini) {}

  // A missing key leaves the value as it was, so the caller's default stands; any present text,
  // empty included, is taken.
  void Text(const char* section, const char* key, std::string& value) {
    if (const auto v = Raw(section, key)) value = *v;
  }
  // A missing key leaves the value unchanged. A present one must parse within min..max, or it is
  // marked wrong and the value is kept. The cast does not check, so max must fit T (65535 for a
  // uint16_t port).
  template <typename T>
  void Number(const char* section, const char* key, T& value, uint64_t min, uint64_t max) {
    const auto v = Raw(section, key);
    if (!v) return;
    const auto n = ParseNumber(*v, max);
    if (!n || *n < min) return Wrong(section, key);
    value = static_cast<T>(*n);
  }
  // The file holds whole seconds and the field holds milliseconds: a default of 30000 ms is
  // offered as 30, and 45 in the file gives 45000. The upper bound UINT32_MAX / 1000 keeps the
  // product within uint32_t, and 0 is refused.
  void Seconds(const char* section, const char* key, uint32_t& ms) {
    uint32_t seconds = ms / 1000;
    Number(section, key, seconds, 1, UINT32_MAX / 1000);
    ms = seconds * 1000;
  }
  // Only the six exact lower-case spellings are accepted; "Yes" or an empty value marks the key
  // wrong and keeps the previous value.
  void Flag(const char* section, const char* key, bool& value) {
    const auto v = Raw(section, key);
    if (!v) return;
    if (*v == "1" || *v == "yes" || *v == "true")
      value = true;
    else if (*v == "0" || *v == "no" || *v == "false")
      value = false;
    else
      Wrong(section, key);
  }
  void Endpoint(const char* section, const char* key, SrvEndpoint& value) {
    const auto v = Raw(section, key);
    // ParseSrvEndpoint writes its output only on success, so a wrong value leaves the default
    // endpoint in place.
    if (v && !ParseSrvEndpoint(*v, value)) Wrong(section, key);
  }
  // Only the first call counts, so the reported key is the earliest wrong one in reading order,
  // ahead of the checks made after all keys are read.
  void Wrong(const char* section, const char* key) {
    if (wrongSection_.empty()) {
      wrongSection_ = section;
      wrongKey_ = key;
    }
  }
  bool failed() const { return !wrongSection_.empty(); }
  const std::string& wrongSection() const { return wrongSection_; }
  const std::string& wrongKey() const { return wrongKey_; }

 private:
  // IniText works in UTF-16, so section and key names are converted in and the found value is
  // converted back to UTF-8.
  std::optional<std::string> Raw(const char* section, const char* key) {
    const auto v = ini_.Get(Utf8ToUtf16(section), Utf8ToUtf16(key));
    if (!v) return std::nullopt;
    return Utf16ToUtf8(*v);
  }
  const IniText& ini_;
  std::string wrongSection_, wrongKey_;
};

void Put(IniText& ini, const char* section, const char* key, const std::string& value) {
  ini.Set(Utf8ToUtf16(section), Utf8ToUtf16(key), Utf8ToUtf16(value));
}

}  // namespace

bool ParseSrvEndpoint(std::string_view text, SrvEndpoint& out) {
  std::string_view address, port;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return false;
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
  }
  const auto n = ParseNumber(port, 65535);
  // An empty address ("[]:80", ":80") or an empty or over-range port fails, and out is left
  // untouched.
  if (address.empty() || !n) return false;
  out.address = std::string(address);
  out.port = static_cast<uint16_t>(*n);
  return true;
}

std::string FormatSrvEndpoint(const SrvEndpoint& endpoint) {
  // Any ':' in the address marks it as IPv6, so "::1" with port 4443 becomes "[::1]:4443".
  const bool v6 = endpoint.address.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.address + "]" : endpoint.address) + ":" +
         std::to_string(endpoint.port);
}

std::string SrvConfig::Resolve(const std::string& path) const {
  // An absolute path is returned as it is; "server.pem" with state folder "/var/srv" becomes
  // "/var/srv/server.pem".
  if (path.empty() || path.front() == '/') return path;
  return stateDir + "/" + path;
}

std::string SrvConfigPath(const std::string& stateDir) {
  return stateDir + "/" + kSrvConfigFileName;
}

bool SrvConfigExists(const std::string& stateDir) {
  std::string bytes;
  // Any result other than the two not-found codes, read errors included, counts as a file that
  // exists.
  const uint32_t rc = platform::ReadWholeFile(SrvConfigPath(stateDir), 0, bytes);
  return rc != kNoFile && rc != kNoFolder;
}

// On any failure the caller's config is left untouched, because values are gathered in a local
// SrvConfig and moved out only at the end.
uint32_t LoadSrvConfig(CallContext& ctx, const std::string& stateDir, SrvConfig& config) {
  const std::string path = SrvConfigPath(stateDir);
  std::string bytes;
  const uint32_t rc = platform::ReadWholeFile(path, kProfileMaxBytes, bytes);
  // A missing folder is reported the same as a missing file.
  if (rc == kNoFile || rc == kNoFolder) return BU_FAIL_TEXTS(ctx, code::kNotFound, path);
  if (rc != 0) return BU_FAIL_TEXTS(ctx, rc, path);
  const IniText ini = IniText::Parse(bytes);

  SrvConfig c;
  c.stateDir = stateDir;
  Reader r(ini);
  r.Endpoint("redirector", "listen", c.redirector);
  r.Endpoint("session", "listen", c.session);
  r.Text("session", "public_host", c.publicHost);
  r.Number("session", "public_port", c.publicPort, 0, 65535);
  r.Flag("tls", "enabled", c.tls);
  r.Text("tls", "certificate", c.certificateFile);
  r.Text("tls", "key", c.keyFile);
  r.Text("tls", "ca", c.caFile);
  r.Text("storage", "backend", c.storageBackend);
  r.Text("storage", "root", c.storageRoot);
  r.Number("limits", "max_connections", c.maxConnections, 1, 100000);
  r.Seconds("limits", "login_seconds", c.loginDeadlineMs);
  r.Seconds("limits", "idle_seconds", c.idleDeadlineMs);
  r.Seconds("limits", "job_hold_seconds", c.jobHoldMs);
  r.Number("server", "node", c.nodeId, 0, kSrvMaxNodeId);
  r.Text("server", "log", c.logFile);
  r.Text("server", "seal_key", c.sealKeyFile);
  // The redirector hands the host out in a 15-byte field; only the folder backend exists.
  if (c.publicHost.empty() || c.publicHost.size() > 15) r.Wrong("session", "public_host");
  // These checks run after every key is read, so they are reported only when no key failed
  // earlier.
  if (c.storageBackend != "folder") r.Wrong("storage", "backend");
  if (c.storageRoot.empty()) r.Wrong("storage", "root");
  if (r.failed()) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, r.wrongSection(), r.wrongKey());
  config = std::move(c);
  return 0;
}

// Keys already in the file that this code does not know, and its comments, survive because the
// existing text is parsed and updated in place. A missing file starts an empty one, and any other
// read failure aborts before anything is written.
uint32_t SaveSrvConfig(CallContext& ctx, const SrvConfig& config) {
  const std::string path = SrvConfigPath(config.stateDir);
  IniText ini;
  {
    std::string bytes;
    const uint32_t rc = platform::ReadWholeFile(path, kProfileMaxBytes, bytes);
    if (rc == 0)
      ini = IniText::Parse(bytes);  // comments and unknown keys are kept
    else if (rc != kNoFile)
      return BU_FAIL_TEXTS(ctx, rc, path);
  }
  Put(ini, "redirector", "listen", FormatSrvEndpoint(config.redirector));
  Put(ini, "session", "listen", FormatSrvEndpoint(config.session));
  Put(ini, "session", "public_host", config.publicHost);
  Put(ini, "session", "public_port", std::to_string(config.publicPort));
  Put(ini, "tls", "enabled", config.tls ? "1" : "0");
  Put(ini, "tls", "certificate", config.certificateFile);
  Put(ini, "tls", "key", config.keyFile);
  Put(ini, "tls", "ca", config.caFile);
  Put(ini, "storage", "backend", config.storageBackend);
  Put(ini, "storage", "root", config.storageRoot);
  Put(ini, "limits", "max_connections", std::to_string(config.maxConnections));
  // Deadlines are stored as whole seconds, so any part below 1000 ms is dropped: 30500 ms is
  // written as 30.
  Put(ini, "limits", "login_seconds", std::to_string(config.loginDeadlineMs / 1000));
  Put(ini, "limits", "idle_seconds", std::to_string(config.idleDeadlineMs / 1000));
  Put(ini, "limits", "job_hold_seconds", std::to_string(config.jobHoldMs / 1000));
  Put(ini, "server", "node", std::to_string(config.nodeId));
  Put(ini, "server", "log", config.logFile);
  Put(ini, "server", "seal_key", config.sealKeyFile);
  const uint32_t rc = StoreProfileHost(path, ini, true);
  if (rc != 0) return BU_FAIL_TEXTS(ctx, rc, path);
  return 0;
}

}  // namespace bueng
