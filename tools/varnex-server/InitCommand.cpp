/*
 * Carries out varnex-server init. It validates the options and host names, derives the public host
 * the redirector will send clients to, and refuses a folder that already holds a configuration. It
 * then creates the folder with owner-only permissions and makes a certificate authority, a server
 * certificate signed by it, and the store, saving the configuration last. Each step stops with a
 * message on failure. At the end it warns when the certificate does not name the public host, then
 * prints a summary, as JSON with --json.
 */
#include "varnex-server/InitCommand.h"

#include <cctype>
#include <filesystem>
#include <random>

#include "comm/CertificateMaker.h"
#include "server/SrvConfig.h"
#include "server/SrvServer.h"
#include "varnex-server/ServerCli.h"
#include "varnex/Output.h"

namespace varnex_server {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "InitCommand";

namespace fs = std::filesystem;

// Validity in days: about ten years for the authority and 825 days for the server certificate.
constexpr long kAuthorityDays = 3650;
constexpr long kServerDays = 825;

const char kCommand[] = "init";

// A host the certificate may name: an IP address, or a DNS name of letters, digits, dots and
// dashes (a comma or anything else could smuggle another name into the certificate).
bool IsHostName(const std::string& host) {
  // 253 characters is the longest a DNS name can be. Anything AltNameOfHost turns into an "IP:"
  // entry is accepted as it is; otherwise "a,b" fails on the comma and ".a" fails on its first
  // character.
  if (host.empty() || host.size() > 253) return false;
  if (bueng::AltNameOfHost(host).rfind("IP:", 0) == 0) return true;
  for (const char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  return host.front() != '.' && host.front() != '-';
}

// Only these two exact spellings count as listening on every address; any other text is taken as a
// specific address.
bool IsWildcard(const std::string& address) {
  return address == "0.0.0.0" || address == "::";
}

// Eight random hexadecimal digits: authorities made by separate inits get distinct names, so a
// client that trusts several never mistakes one for another.
std::string RandomTag() {
  // The four bytes of the value are turned into hex in memory order, so the result is always eight
  // digits.
  std::random_device device;
  const uint32_t value = device();
  return HexText(reinterpret_cast<const uint8_t*>(&value), sizeof value);
}

}  // namespace

void InitHelp(FILE* out) {
  std::fputs(
      "usage: varnex-server init --state DIR [--host NAME]... [--redirector ADDR:PORT]\n"
      "                          [--listen ADDR:PORT]\n"
      "\n"
      "Makes the state folder DIR (0700) with the server's configuration (server.ini), a\n"
      "throw-away certificate authority (ca.pem, its key ca-key.pem) and a server certificate\n"
      "signed by it (server.pem, server-key.pem) for the given host names and addresses, the\n"
      "store folder and the seal key. Keys are written 0600. Clients trust DIR/ca.pem\n"
      "(BUENG_CA_FILE, or the connection setting CaFile).\n"
      "\n"
      "  --state DIR              the state folder (made when missing; one that holds a\n"
      "                           configuration already is refused)\n"
      "  --host NAME              a DNS name or IP address the certificate names (repeatable;\n"
      "                           default localhost and 127.0.0.1)\n"
      "  --redirector ADDR:PORT   the redirector's listening address (default 127.0.0.1:443)\n"
      "  --listen ADDR:PORT       the session server's listening address (default\n"
      "                           127.0.0.1:4443); port 0 lets the system pick one at each run\n"
      "\n"
      "The redirector sends clients to the session server's address, or to the first --host when\n"
      "it listens on every address (0.0.0.0 or ::). Addresses are IP literals ([::1]:4443).\n",
      out);
}

int InitCommand(const std::vector<std::string>& args) {
  Options o;
  if (const int rc = ParseOptions(
          kCommand, args,
          {{"--state", true}, {"--host", true}, {"--redirector", true}, {"--listen", true}}, o);
      rc != kExitOk)
    return rc;
  if (o.help()) return InitHelp(stdout), kExitOk;
  if (!o.operands.empty()) return UsageError(kCommand, "unexpected '" + o.operands[0] + "'");
  const std::string dir = StateFolder(kCommand, o);
  if (dir.empty()) return kExitUsage;

  bueng::SrvConfig config;
  config.stateDir = dir;
  if (o.Has("--redirector") && !bueng::ParseSrvEndpoint(o.Value("--redirector"), config.redirector))
    return UsageError(kCommand,
                      "--redirector wants ADDRESS:PORT, not '" + o.Value("--redirector") + "'");
  if (o.Has("--listen") && !bueng::ParseSrvEndpoint(o.Value("--listen"), config.session))
    return UsageError(kCommand, "--listen wants ADDRESS:PORT, not '" + o.Value("--listen") + "'");
  std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
  // Any --host replaces both defaults instead of adding to them.
  if (o.values.count("--host")) hosts = o.values.at("--host");
  for (const std::string& h : hosts)
    if (!IsHostName(h)) return UsageError(kCommand, "'" + h + "' is no host name or IP address");
  config.publicHost = IsWildcard(config.session.address) ? hosts.front() : config.session.address;

  // This check runs before anything on disk is created or changed.
  if (bueng::SrvConfigExists(dir))
    return Failure(kCommand, dir + " holds a server configuration already (" +
                                 bueng::SrvConfigPath(dir) + "); choose another folder");
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Permissions are replaced with owner_all (0700) even when the folder already existed; an error
  // from either call ends here.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Failure(kCommand, "cannot make the state folder " + dir + ": " + ec.message());

  // The configuration is written last: a folder whose init failed half-way holds none, and init
  // can be run on it again.
  bueng::CallContext ctx;
  // The certificate path comes from the configuration's caFile, while the key path is built
  // directly from dir and kCaKeyFileName.
  const bueng::CertificateFiles authority{config.Resolve(config.caFile),
                                          (fs::path(dir) / kCaKeyFileName).string()};
  if (bueng::MakeCertificateAuthority(ctx, "varnex-server authority " + RandomTag(), -1,
                                      kAuthorityDays, authority) != 0)
    return Failure(kCommand, "cannot make the certificate authority: " + ErrorText(ctx));
  bueng::CertificateShape shape;
  shape.commonName = hosts.front();
  // The shape's alt names are cleared so that only the given hosts appear, each converted by
  // AltNameOfHost; the first host is also the common name.
  shape.altNames.clear();
  for (const std::string& h : hosts) shape.altNames.push_back(bueng::AltNameOfHost(h));
  shape.notAfterDays = kServerDays;
  if (bueng::MakeServerCertificate(
          ctx, authority, shape,
          {config.Resolve(config.certificateFile), config.Resolve(config.keyFile)}) != 0)
    return Failure(kCommand, "cannot make the server certificate: " + ErrorText(ctx));
  {
    // The SrvState lives only in this block, so it is destroyed before the configuration is saved.
    bueng::SrvState state;
    if (bueng::OpenSrvState(ctx, config, state) != 0)
      return Failure(kCommand, "cannot make the store in " + dir + ": " + ErrorText(ctx));
  }
  if (bueng::SaveSrvConfig(ctx, config) != 0)
    return Failure(kCommand, "cannot write the configuration: " + ErrorText(ctx));

  // The mismatch is reported only as a warning; init still succeeds.
  bool named = false;
  for (const std::string& h : hosts) named = named || h == config.publicHost;
  if (!named)
    std::fprintf(stderr,
                 "varnex-server init: warning: the certificate does not name %s, where the "
                 "redirector sends clients (add --host %s)\n",
                 varnex::Shown(config.publicHost).c_str(),
                 varnex::Shown(config.publicHost).c_str());
  if (o.json()) {
    varnex::Json json;
    json.Open()
        .Field("state", dir)
        .Field("caFile", authority.cert)
        .Field("redirector", bueng::FormatSrvEndpoint(config.redirector))
        .Field("session", bueng::FormatSrvEndpoint(config.session))
        .OpenArray("hosts");
    // Each host is added as an array element by passing a null field name.
    for (const std::string& h : hosts) json.Field(nullptr, h);
    json.CloseArray().Close().Print();
  } else {
    std::printf("state folder %s\n", varnex::Shown(dir).c_str());
    std::printf("redirector   %s\n", bueng::FormatSrvEndpoint(config.redirector).c_str());
    std::printf("session      %s\n", bueng::FormatSrvEndpoint(config.session).c_str());
    std::printf("clients trust the CA certificate %s\n", varnex::Shown(authority.cert).c_str());
  }
  return kExitOk;
}

}  // namespace varnex_server
