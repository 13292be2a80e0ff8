/*
 * Implements the "server set", "server show" and "usage" commands. Set validates HOST:PORT, the
 * account id, the token and an optional CA file. It then writes the token and the connection to
 * two separate private files in the base folder, and finishes by running Show. Show and usage read
 * both files back through LoadConnection and LoadToken. Usage copies them into a zeroed engine
 * account record, gives the engine the connection through Connect, and then asks for usage and
 * quota. Every buffer holding the token is wiped with OPENSSL_cleanse once it has been used or
 * rejected.
 */
#include "ServerCommands.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#include "Output.h"
#include "PrivateFile.h"

namespace varnex {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "ServerCommands";

// File names inside the base folder; the token gets its own file, so the connection file and
// "server show" never contain it.
constexpr const char kConnectionName[] = "varnex-connection";
constexpr const char kTokenName[] = "varnex-token";

// Length of the token in hex digits, checked by IsToken both when the token is set and when it is
// loaded.
constexpr size_t kTokenDigits = 32;
// The engine keeps the redirector's name in 50 UTF-16 units with their terminator.
constexpr size_t kMaxHostLength = 49;
// Login attempts of a server query: an unreachable server ends the command after this many.
constexpr uint32_t kLoginAttempts = 3;

// Engine return codes that LoginAdvice turns into advice; any other code is reported with the
// engine's text alone.
constexpr uint32_t kLoginRefused = 0x200007DE;
constexpr uint32_t kCertificateRejected = 0x20000428;
constexpr uint32_t kRedirectorUnreachable = 0x20000AFA;
constexpr uint32_t kServerUnreachable = 0x20000AF7;

// Set prints this whenever TLS is off; usage prints it unless quiet is on.
const char kPlainWarning[] =
    "varnex: warning: TLS is off: file data is still enciphered, but the login is not protected "
    "against a man in the middle\n";

// The stored connection (the token stays in its own file).
struct Connection {
  // Stored without brackets even for IPv6, because Address adds them back.
  std::string host;
  uint32_t port = 0;
  std::string account;
  std::string caFile;  // empty: the system's trust anchors only
  bool tls = true;

  // A colon in the host marks IPv6: host "::1" with port 443 gives "[::1]:443", while
  // "backup.local" with port 443 gives "backup.local:443".
  std::string Address() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

bool AllDigits(const std::string& text) {
  // An empty string is rejected, so an empty port or account never passes as a number.
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsToken(const std::string& text) {
  if (text.size() != kTokenDigits) return false;
  for (char c : text)
    if (!IsHexDigit(c)) return false;
  return true;
}

// A decimal number from `low` to `high`.
bool ParseBounded(const std::string& text, uint64_t low, uint64_t high, uint64_t& value) {
  // Ten digits at most keeps stoull within uint64 range, so it cannot throw. Leading zeros are
  // accepted: "00080" reads as 80.
  if (!AllDigits(text) || text.size() > 10) return false;
  value = std::stoull(text);
  return value >= low && value <= high;
}

// A host name or address: letters, digits, '.', '-' and '_' (an IPv6 address: hexadecimal digits,
// ':' and '.').
bool IsHostName(const std::string& host, bool v6) {
  // The length limit applies after ParseAddress has removed any brackets.
  if (host.empty() || host.size() > kMaxHostLength) return false;
  for (char c : host) {
    // Only the characters are checked, not the structure of the address, so a string such as
    // "1:2:3" also passes in IPv6 mode.
    const bool ok = v6 ? IsHexDigit(c) || c == ':' || c == '.'
                       : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                             (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reads "HOST:PORT" or "[ADDRESS]:PORT"; the usage error printed when it is neither.
int ParseAddress(const std::string& text, Connection& out) {
  // The last colon splits off the port, so "[::1]:8080" keeps its inner colons in the host. A
  // leading colon (":8080") leaves no host and is rejected.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return UsageError("server set", "the server is HOST:PORT, not '" + text + "'");
  std::string host = text.substr(0, colon);
  // "[]" is too short to count as bracketed; it then fails the plain host check on '['. An
  // unbracketed IPv6 address fails that check on ':'.
  const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);
  if (!IsHostName(host, v6))
    return UsageError("server set", "'" + host + "' is no host name or address (at most " +
                                        std::to_string(kMaxHostLength) + " characters)");
  uint64_t port = 0;
  if (!ParseBounded(text.substr(colon + 1), 1, 65535, port))
    return UsageError("server set", "the port must be a number from 1 to 65535, not '" +
                                        text.substr(colon + 1) + "'");
  out.host = host;
  out.port = static_cast<uint32_t>(port);
  return kExitOk;
}

// One key=value line per field, in the form LoadConnection reads back.
std::string ConnectionText(const Connection& c) {
  return "host=" + c.host + "\nport=" + std::to_string(c.port) + "\naccount=" + c.account +
         "\nca=" + c.caFile + "\ntls=" + (c.tls ? "1" : "0") + "\n";
}

// Writes one of the two files; false after printing why.
bool Store(const std::string& base, const char* name, const std::string& bytes) {
  std::string failed;
  // On failure, `failed` names the path that could not be written and err is the errno value
  // printed below.
  const int err = WritePrivateFile(base, name, bytes, true, failed);
  if (err == 0) return true;
  std::fprintf(stderr, "varnex server set: cannot write %s: %s\n", Shown(failed).c_str(),
               std::strerror(err));
  return false;
}

// The stored connection; false after printing why (none stored, or damaged).
bool LoadConnection(const std::string& base, Connection& out) {
  const std::string path = base + "/" + kConnectionName;
  std::ifstream in(path);
  // A connection file that cannot be opened is taken to mean no server has been set.
  if (!in) {
    std::fprintf(stderr,
                 "varnex: no server is set (run 'varnex server set HOST:PORT --account ID "
                 "--token TOKEN')\n");
    return false;
  }
  std::map<std::string, std::string> values;
  std::string line;
  // Lines without '=' are skipped, and a repeated key keeps its last value. The split is at the
  // first '=', so a CA path may itself contain '='.
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  uint64_t port = 0;
  out.host = values["host"];
  out.account = values["account"];
  out.caFile = values["ca"];
  // Only "0" turns TLS off, so a missing tls line keeps TLS on.
  out.tls = values["tls"] != "0";
  // The host is not checked again here, only that it is present; the port and account must still
  // be decimal.
  if (out.host.empty() || !ParseBounded(values["port"], 1, 65535, port) ||
      !AllDigits(out.account)) {
    std::fprintf(stderr,
                 "varnex: the server connection in %s is damaged: run 'varnex server set' "
                 "again\n",
                 Shown(path).c_str());
    return false;
  }
  out.port = static_cast<uint32_t>(port);
  return true;
}

// The stored token; false after printing why. Its text is never printed.
bool LoadToken(const std::string& base, std::string& token) {
  const std::string path = base + "/" + kTokenName;
  std::ifstream in(path);
  // Only the first line is read. A missing file leaves the token empty, and IsToken then rejects
  // it.
  std::getline(in, token);
  if (IsToken(token)) return true;
  // Even a damaged token is wiped before returning.
  OPENSSL_cleanse(token.data(), token.size());
  std::fprintf(stderr,
               "varnex: the access token in %s is missing or damaged: run 'varnex server set' "
               "again\n",
               Shown(path).c_str());
  return false;
}

int Show(const MediaContext& context, const std::string& command) {
  const std::string base = BaseFolder(context.global);
  Connection c;
  if (!LoadConnection(base, c)) return kExitFailure;
  std::string token;
  // Show needs only whether a valid token exists, so the text is wiped at once.
  const bool stored = LoadToken(base, token);
  OPENSSL_cleanse(token.data(), token.size());
  if (context.global.json) {
    Json json;
    json.Open()
        .Field("command", command)
        .Field("host", c.host)
        .Field("port", c.port)
        .Field("account", c.account)
        .Field("token", stored ? "(stored)" : "(missing)")
        .Field("caFile", c.caFile)
        .Flag("tls", c.tls)
        .Close()
        .Print();
  } else {
    std::printf("server   %s\naccount  %s\ntoken    %s\n", Shown(c.Address()).c_str(),
                c.account.c_str(), stored ? "(stored)" : "(missing)");
    if (!c.tls) {
      std::puts("tls      off (--plain)");
    } else if (c.caFile.empty()) {
      std::puts("tls      on (the system's trust anchors)");
    } else {
      std::printf("tls      on (CA file %s)\n", Shown(c.caFile).c_str());
    }
  }
  // The connection is printed even without a token, but the exit status still reports the missing
  // token.
  return stored ? kExitOk : kExitFailure;
}

int Set(const MediaContext& context, const std::vector<std::string>& args) {
  const std::string command = "server set";
  Options options;
  // --plain is a flag and takes no value; the other three options take one.
  if (const int rc = ParseOptions(
          command, args,
          {{"--account", true}, {"--token", true}, {"--ca", true}, {"--plain", false}}, options))
    return rc;
  if (options.operands.size() != 1)
    return UsageError(command, "name the server's redirector as HOST:PORT");
  Connection c;
  if (const int rc = ParseAddress(options.operands[0], c)) return rc;
  c.account = options.Value("--account");
  uint64_t id = 0;
  // The account is rewritten in canonical form: "007" is stored as "7". Values above 0xFFFFFFFF
  // are rejected.
  if (!ParseBounded(c.account, 0, 0xFFFFFFFFull, id))
    return UsageError(command, "--account wants the account's machine id, a decimal number");
  c.account = std::to_string(id);
  std::string token = options.Value("--token");
  // Every early return after the token has been read wipes it first.
  if (!IsToken(token)) {
    OPENSSL_cleanse(token.data(), token.size());
    return UsageError(command, "--token wants the access token, 32 hexadecimal digits");
  }
  c.tls = !options.Has("--plain");
  if (options.Has("--ca")) {
    if (!c.tls) {
      OPENSSL_cleanse(token.data(), token.size());
      return UsageError(command, "--ca has no use with --plain");
    }
    // The CA path is made absolute so later commands run from another folder still find it. It
    // must be a readable regular file now.
    c.caFile = AbsoluteHostPath(options.Value("--ca"));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(c.caFile, ec) || ::access(c.caFile.c_str(), R_OK) != 0) {
      OPENSSL_cleanse(token.data(), token.size());
      return UsageError(command, "--ca: " + c.caFile + " is no readable file");
    }
  }
  const std::string base = BaseFolder(context.global);
  // The token is written before the connection, and the connection is written only if that worked.
  // A failed connection write can still leave the new token in place.
  bool ok = MakeBaseFolder(base) && Store(base, kTokenName, token + "\n");
  OPENSSL_cleanse(token.data(), token.size());
  ok = ok && Store(base, kConnectionName, ConnectionText(c));
  if (!ok) return kExitFailure;
  (void)SyncFolder(base);
  if (!c.tls) std::fputs(kPlainWarning, stderr);
  // Show reloads both files from disk, so what is printed is what was actually stored.
  return Show(context, command);
}

// Copies UTF-8 text into a terminated UTF-16 field of the account record.
template <size_t N>
void PutField(char16_t (&field)[N], const std::string& text) {
  const std::u16string wide = ToEngineText(text);
  // Longer text is cut short to leave room for the terminator: with N = 50 and 60 UTF-16 units, 49
  // are copied and field[49] is set to 0.
  const size_t n = std::min(wide.size(), N - 1);
  std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(n), field);
  field[n] = 0;
}

// What the user can do about a failed login, after the engine's text.
std::string LoginAdvice(uint32_t code, const Connection& c) {
  // Other codes return an empty string, and the caller then leaves out the " - " separator.
  switch (code) {
    case kLoginRefused:
      return "the server refused account " + c.account +
             ": check the account id and token (varnex server set ... --account ID --token "
             "TOKEN)";
    case kCertificateRejected:
      return "the certificate of " + c.Address() +
             " is not trusted: give the CA file that signed it (varnex server set ... --ca "
             "FILE)";
    case kRedirectorUnreachable:
    case kServerUnreachable:
      return c.Address() +
             " cannot be reached: check that the server runs and that this is its "
             "redirector's host and port (varnex server show)";
    default:
      return {};
  }
}

// Gives the engine the stored connection for the account queries that follow.
bool Connect(const MediaContext& context, const Connection& c) {
  const Engine& engine = context.engine;
  BuEngInterface* api = engine.api();
  // Each setting runs only if the one before returned 0, so the first nonzero code is the one
  // reported.
  uint32_t rc = engine.ops().SetRedirectorName(api, ToEngineText(c.host).c_str());
  if (rc == 0) rc = engine.ops().SetRedirectorPort(api, c.port);
  if (rc == 0) rc = engine.ops().EnableSecureConnection(api, c.tls ? 1 : 0);
  // The attempt limit bounds how often an unreachable server is tried before the query fails.
  if (rc == 0) rc = engine.ops().SetTransferLimit(api, kLoginAttempts);
  if (rc == 0) rc = engine.SetEngineText(u"CaFile", c.caFile);
  if (rc == 0) rc = engine.SetEngineValue(u"RequireTls", c.tls ? 1 : 0);
  if (rc != 0) return Fail(engine, "the server connection", rc) == kExitOk;
  // PrepareBase runs only once every engine setting has been accepted.
  return PrepareBase(context);
}

int AccountUsage(const MediaContext& context, const std::vector<std::string>& args) {
  Options options;
  if (const int rc = ParseOptions("usage", args, {}, options)) return rc;
  if (!options.operands.empty()) return UsageError("usage", "takes no operands");
  const std::string base = BaseFolder(context.global);
  Connection c;
  if (!LoadConnection(base, c)) return kExitFailure;
  auto account = std::make_unique<BuEngAccountRecord>();
  std::memset(account.get(), 0, sizeof *account);
  {
    // The block limits the token's lifetime: it is wiped right after it is copied into the record.
    std::string token;
    if (!LoadToken(base, token)) return kExitFailure;
    PutField(account->credentials, token);
    OPENSSL_cleanse(token.data(), token.size());
  }
  PutField(account->accountId, c.account);
  PutField(account->setName, "default");
  // Unlike set, usage leaves out the plain-TLS warning when quiet is on.
  if (!c.tls && !context.global.quiet) std::fputs(kPlainWarning, stderr);
  if (!Connect(context, c)) return kExitFailure;

  const Engine& engine = context.engine;
  uint64_t quotaBytes = 0, usedBytes = 0;
  uint32_t quotaMib = 0, usedMib = 0;
  uint32_t rc =
      engine.ops().GetAccountUsage(engine.api(), account.get(), &quotaBytes, &usedBytes, nullptr);
  // The quota query runs only after the usage query succeeds, and either failure code goes to the
  // same report.
  if (rc == 0)
    rc = engine.ops().GetAccountQuota(engine.api(), account.get(), &quotaMib, &usedMib, nullptr);
  // The credentials are wiped before any result is examined, on both the success and the failure
  // path.
  OPENSSL_cleanse(account.get(), sizeof *account);
  if (rc != 0) {
    // The advice, if any, follows the engine's own explanation of the code.
    const std::string advice = LoginAdvice(rc, c);
    std::fprintf(stderr, "varnex usage: %s%s%s\n", engine.Explain(rc).c_str(),
                 advice.empty() ? "" : " - ", advice.c_str());
    return kExitFailure;
  }
  if (context.global.json) {
    Json json;
    // JSON gives only the byte counts; the MiB figures appear only in the text output.
    json.Open().Field("quotaBytes", quotaBytes).Field("usedBytes", usedBytes).Close().Print();
    return kExitOk;
  }
  // A quota of zero yields 0% rather than a division by zero; 512 MiB used of a 2048 MiB quota
  // prints 25.0%.
  const double percent =
      quotaBytes ? 100.0 * static_cast<double>(usedBytes) / static_cast<double>(quotaBytes) : 0.0;
  std::printf("account  %s on %s\nquota    %s (%u MiB)\nused     %s (%u MiB), %.1f%%\n",
              c.account.c_str(), Shown(c.Address()).c_str(), HumanSize(quotaBytes).c_str(),
              quotaMib, HumanSize(usedBytes).c_str(), usedMib, percent);
  return kExitOk;
}

const char kServerHelp[] =
    "usage: varnex server set HOST:PORT --account ID --token TOKEN [--ca FILE] [--plain]\n"
    "       varnex server show\n"
    "\n"
    "Stores the backup server this machine uses, in the base folder: HOST:PORT is the server's\n"
    "redirector, ID the account's machine id (decimal), TOKEN its access token (32 hexadecimal\n"
    "digits). The token is kept in a file of its own (0600) and never shown: 'server show'\n"
    "prints it as \"(stored)\". Connections use TLS and trust the system's CA certificates;\n"
    "--ca FILE adds a PEM file of the CA that signed the server's certificate. --plain turns\n"
    "TLS off: file data is still enciphered, but the login is not protected against a man in\n"
    "the middle.\n";

const char kUsageHelp[] =
    "usage: varnex usage\n"
    "\n"
    "Logs in to the stored server (varnex server set) and shows the account's quota and what it\n"
    "uses; --json gives {\"quotaBytes\": N, \"usedBytes\": N}. A server that cannot be reached\n"
    "ends the command after three connection attempts (20 to 45 seconds with the waits between\n"
    "them). Exit 1 when the login fails: a refused account or token, a certificate that is not\n"
    "trusted, a server that cannot be reached.\n";

}  // namespace

// "usage" is a top-level command, while "server" needs a subcommand. Any other command returns
// false so the caller can try other handlers.
bool RunServerCommand(const MediaContext& context, const std::string& command,
                      const std::vector<std::string>& args, int& status) {
  if (command == "usage") {
    status = AccountUsage(context, args);
    return true;
  }
  if (command != "server") return false;
  const std::string sub = args.empty() ? std::string() : args[0];
  // The subcommand is dropped from the arguments, and an empty argument list gives an empty rest.
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (sub == "set") {
    status = Set(context, rest);
  } else if (sub == "show") {
    Options options;
    status = ParseOptions("server show", rest, {}, options);
    if (status == kExitOk && !options.operands.empty())
      status = UsageError("server show", "takes no operands");
    if (status == kExitOk) status = Show(context, "server show");
  } else {
    status = UsageError("server", sub.empty() ? "name 'set' or 'show'"
                                              : "unknown subcommand '" + sub + "' (set, show)");
  }
  return true;
}

void ServerUsage(FILE* out) {
  std::fputs(
      "  server set HOST:PORT --account ID --token TOKEN [--ca FILE] [--plain]\n"
      "                                store the backup server and the account to use\n"
      "  server show                   the stored server (the token shown as \"(stored)\")\n"
      "  usage                         log in and show the account's quota and use\n",
      out);
}

// An empty string means the command is not one of these.
std::string ServerCommandHelp(const std::string& command) {
  if (command == "server") return kServerHelp;
  if (command == "usage") return kUsageHelp;
  return {};
}

}  // namespace varnex
