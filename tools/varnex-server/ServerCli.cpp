/*
 * Shared helpers of the varnex-server commands: option parsing and the two error printers wrap
 * varnex's own with this program's name, and the rest turn typed sizes, recorded errors and bytes
 * into values or text. StateFolder and OpenState are how a command starts: resolve --state, then
 * check for a configuration, load it and open the store. They print the reason and stop at the
 * first step that fails.
 */
#include "varnex-server/ServerCli.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iterator>

#include "base/EngineCodes.h"
#include "platform/Utf.h"
#include "varnex/Output.h"

namespace varnex_server {

int ParseOptions(const std::string& command, const std::vector<std::string>& args,
                 const std::vector<OptionSpec>& specs, Options& out) {
  return varnex::ParseOptionsOf("varnex-server", command, args, specs, true, out);
}

int UsageError(const std::string& command, const std::string& text) {
  return varnex::UsageErrorOf("varnex-server", command, text);
}

int Failure(const std::string& command, const std::string& text) {
  std::fprintf(stderr, "varnex-server %s: %s\n", command.c_str(), varnex::Shown(text).c_str());
  return kExitFailure;
}

bool ParseSize(const std::string& text, uint64_t& bytes) {
  size_t at = 0;
  uint64_t value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    // Checks before multiplying: value * 10 + digit fits 64 bits exactly when value <= (UINT64_MAX
    // - digit) / 10, so the running value never wraps.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++at;
  }
  // Text with no leading digit, such as "" or "M5", is no size.
  if (at == 0) return false;
  std::string unit = text.substr(at);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int shift = 0;
  if (!unit.empty()) {
    const size_t power = std::string("KMGT").find(unit[0]);
    if (power == std::string::npos) return false;
    // The unit's place in "KMGT" picks the power of 1024: K is 10 bits, M 20, G 30, T 40. For
    // "10G" that gives 10 << 30 = 10737418240 bytes. A bare "B" is not in the list and is refused.
    shift = 10 * static_cast<int>(power + 1);
    const std::string rest = unit.substr(1);
    if (!rest.empty() && rest != "B" && rest != "IB") return false;
  }
  // A value whose shifted bits would fall off the top is refused rather than cut short.
  if (shift != 0 && value > (UINT64_MAX >> shift)) return false;
  bytes = value << shift;
  return true;
}

std::string ErrorText(bueng::CallContext& ctx) {
  char16_t text[1024] = {};
  const bool literal = ctx.kind() == bueng::CallContext::kLiteral;
  ctx.DescribeWithSite(text, std::size(text), true);
  // A described code begins with the engine's marker 'L' before its code letter.
  const std::string line = bueng::Utf16ToUtf8(text);
  // rfind at position 0 tests only the first character, so an 'L' later in the line stays; a
  // literal context keeps its whole text.
  return !literal && line.rfind('L', 0) == 0 ? line.substr(1) : line;
}

std::string HexText(const uint8_t* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string StateFolder(const std::string& command, const Options& options) {
  const std::string dir = options.Value("--state");
  if (dir.empty()) {
    UsageError(command, "name the state folder with --state DIR");
    return {};
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  // When no absolute form can be found the folder is returned as typed, so a non-empty result
  // always means --state was given.
  return ec ? dir : absolute.lexically_normal().string();
}

bool OpenState(const std::string& command, const std::string& stateDir, bueng::SrvConfig& config,
               bueng::SrvState& state) {
  // One context serves all three steps, and ErrorText reads whichever step failed.
  bueng::CallContext ctx;
  if (!bueng::SrvConfigExists(stateDir)) {
    Failure(command, stateDir + " holds no server configuration (make one with varnex-server " +
                         "init --state " + stateDir + ")");
    return false;
  }
  if (bueng::LoadSrvConfig(ctx, stateDir, config) != 0) {
    Failure(command, "cannot read the configuration " + bueng::SrvConfigPath(stateDir) + ": " +
                         ErrorText(ctx));
    return false;
  }
  if (bueng::OpenSrvState(ctx, config, state) != 0) {
    Failure(command, "cannot open the server's store in " + stateDir + ": " + ErrorText(ctx));
    return false;
  }
  return true;
}

}  // namespace varnex_server
