/*
 * Carries out the varnex-server account subcommands. AccountCommand checks the subcommand,
 * options, operand count, quota and account name before it opens the state folder, then dispatches
 * to the SrvAccounts store. Add and rotate-token print the new token through PrintToken, list
 * prints a table or JSON, and disable and enable flip one flag. Store failures pass through
 * AccountFailure, which turns absent and duplicate records into plain messages naming the account.
 */
#include "varnex-server/AccountCommands.h"

#include "server/SrvAccounts.h"
#include "server/SrvServer.h"
#include "server/Store.h"
#include "varnex-server/ServerCli.h"
#include "varnex/Output.h"

namespace varnex_server {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "AccountCommands";

// Membership in this list is checked before any option parsing, so an unknown word gets a usage
// error listing the valid commands.
const std::vector<std::string> kSubcommands = {"add", "list", "disable", "enable", "rotate-token"};

// A quota of 0 means no limit; any other value is shown through HumanSize.
std::string QuotaText(uint64_t bytes) {
  return bytes == 0 ? "unlimited" : varnex::HumanSize(bytes);
}

// The account, its id and a token, as add and rotate-token print them.
void PrintToken(const Options& o, const bueng::SrvAccount& account, const bueng::SrvToken& token) {
  // The same hex text is used for JSON and plain output; add and rotate-token are the only places
  // it is printed.
  const std::string hex = HexText(token.data(), token.size());
  if (o.json()) {
    varnex::Json()
        .Open()
        .Field("account", account.name)
        .Field("machineId", account.machineId)
        .Field("token", hex)
        .Close()
        .Print();
    return;
  }
  std::printf("account    %s\n", varnex::Shown(account.name).c_str());
  std::printf("machine id %u\n", account.machineId);
  std::printf("token      %s\n", hex.c_str());
}

// The failure of an account operation on `name`, in the administrator's words.
int AccountFailure(const std::string& command, const std::string& name, bueng::CallContext& ctx) {
  // kStoreAbsent and kStoreExists get messages naming the account; every other code falls back to
  // the context's error text.
  if (ctx.GetCode() == bueng::kStoreAbsent) return Failure(command, "no account is named " + name);
  if (ctx.GetCode() == bueng::kStoreExists)
    return Failure(command, "an account named " + name + " exists already");
  return Failure(command, ErrorText(ctx));
}

// Reads every account in one List call. On empty, JSON output still prints an empty accounts
// array, while text output prints a hint instead of a header with no rows.
int List(const std::string& command, const Options& o, bueng::SrvAccounts& accounts) {
  bueng::CallContext ctx;
  std::vector<bueng::SrvAccount> list;
  if (accounts.List(ctx, list) != 0) return Failure(command, ErrorText(ctx));
  if (o.json()) {
    varnex::Json json;
    json.Open().OpenArray("accounts");
    for (const bueng::SrvAccount& a : list)
      json.Open()
          .Field("account", a.name)
          .Field("machineId", a.machineId)
          .Field("quotaBytes", a.quotaBytes)
          .Flag("disabled", a.disabled)
          .Flag("rotationPending", a.rotationPending)
          .Close();
    json.CloseArray().Close().Print();
    return kExitOk;
  }
  if (list.empty()) {
    std::puts("no accounts (add one with varnex-server account add)");
    return kExitOk;
  }
  std::printf("%-10s  %-10s  %-9s  %s\n", "machine id", "quota", "state", "account");
  for (const bueng::SrvAccount& a : list) {
    // Disabled takes precedence: a disabled account with a pending rotation shows "disabled", and
    // "rotating" appears only for enabled accounts.
    const char* state = a.disabled ? "disabled" : a.rotationPending ? "rotating" : "enabled";
    // The machine id is right-aligned in the same 10 columns as its header; the name comes last
    // because its width varies.
    std::printf("%10u  %-10s  %-9s  %s\n", a.machineId, QuotaText(a.quotaBytes).c_str(), state,
                varnex::Shown(a.name).c_str());
  }
  return kExitOk;
}

}  // namespace

void AccountHelp(FILE* out) {
  std::fputs(
      "usage: varnex-server account add --state DIR NAME [--quota SIZE] [--json]\n"
      "       varnex-server account list --state DIR [--json]\n"
      "       varnex-server account disable --state DIR NAME\n"
      "       varnex-server account enable --state DIR NAME\n"
      "       varnex-server account rotate-token --state DIR NAME [--json]\n"
      "\n"
      "  add            makes an account and prints its machine id and access token (32\n"
      "                 hexadecimal digits). The server keeps only a salted hash of the token:\n"
      "                 it is shown this once. --quota SIZE limits what the account stores\n"
      "                 (500M, 10G, 2T; plain bytes without a suffix; default unlimited).\n"
      "                 A name is 1 to 64 of A-Z a-z 0-9 . _ @ -, unique in any letter case.\n"
      "  list           every account: machine id, quota, state, name\n"
      "  disable        refuses the account's logins (its data stays); enable lets them in again\n"
      "  rotate-token   makes a new token and prints it; the old one keeps working until a\n"
      "                 client has logged in with the new one\n"
      "\n"
      "With --json, add and rotate-token print {\"account\": NAME, \"machineId\": N, \"token\":\n"
      "HEX}, list prints {\"accounts\": [...]}. The commands work beside a running server.\n",
      out);
}

int AccountCommand(const std::vector<std::string>& args) {
  // With no arguments, help goes to stderr with the usage exit code; an explicit help request
  // prints to stdout and succeeds.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    AccountHelp(args.empty() ? stderr : stdout);
    return args.empty() ? kExitUsage : kExitOk;
  }
  const std::string sub = args[0];
  const std::string command = "account " + sub;
  bool known = false;
  for (const std::string& s : kSubcommands) known = known || s == sub;
  if (!known) {
    const std::string shown = varnex::Shown(sub);
    std::fprintf(stderr,
                 "varnex-server account: unknown command '%s' (add, list, disable, enable, "
                 "rotate-token; see varnex-server account --help)\n",
                 shown.c_str());
    return kExitUsage;
  }
  Options o;
  // Only add accepts --quota; every other subcommand is parsed with --state alone.
  std::vector<OptionSpec> specs = {{"--state", true}};
  if (sub == "add") specs.push_back({"--quota", true});
  if (const int rc = ParseOptions(command, {args.begin() + 1, args.end()}, specs, o); rc != kExitOk)
    return rc;
  if (o.help()) return AccountHelp(stdout), kExitOk;
  // list takes no operand and every other subcommand takes exactly one account name; a missing
  // name or the first extra word gives a usage error.
  const size_t operands = sub == "list" ? 0 : 1;
  if (o.operands.size() < operands) return UsageError(command, "name the account");
  if (o.operands.size() > operands)
    return UsageError(command, "unexpected '" + o.operands[operands] + "'");
  // Stays 0, shown as unlimited, when --quota is absent.
  uint64_t quota = 0;
  if (o.Has("--quota") && !ParseSize(o.Value("--quota"), quota))
    return UsageError(command,
                      "--quota wants a size such as 500M or 10G, not '" + o.Value("--quota") + "'");
  const std::string dir = StateFolder(command, o);
  if (dir.empty()) return kExitUsage;
  const std::string name = operands ? o.operands[0] : std::string();
  // Malformed names are rejected here, before the state folder is opened, so they never reach the
  // store.
  if (operands && !bueng::SrvAccounts::IsAccountName(name))
    return UsageError(command,
                      "'" + name + "' is no account name (1 to 64 of A-Z a-z 0-9 . _ @ -)");

  bueng::SrvConfig config;
  bueng::SrvState state;
  if (!OpenState(command, dir, config, state)) return kExitFailure;
  bueng::SrvAccounts& accounts = *state.accounts;
  bueng::CallContext ctx;
  bueng::SrvAccount account;
  bueng::SrvToken token{};
  if (sub == "list") return List(command, o, accounts);
  if (sub == "add") {
    if (accounts.Add(ctx, name, quota, account, token) != 0)
      return AccountFailure(command, name, ctx);
    PrintToken(o, account, token);
    return kExitOk;
  }
  if (sub == "rotate-token") {
    // RotateToken yields only the token; Find then reloads the account so PrintToken can show its
    // name and machine id.
    if (accounts.RotateToken(ctx, name, token) != 0 || accounts.Find(ctx, name, account) != 0)
      return AccountFailure(command, name, ctx);
    PrintToken(o, account, token);
    return kExitOk;
  }
  // Only disable and enable reach this point, because the known-command check and the returns
  // above have handled the other three.
  const bool disable = sub == "disable";
  if (accounts.SetDisabled(ctx, name, disable) != 0) return AccountFailure(command, name, ctx);
  std::printf("account %s %s\n", varnex::Shown(name).c_str(), disable ? "disabled" : "enabled");
  return kExitOk;
}

}  // namespace varnex_server
