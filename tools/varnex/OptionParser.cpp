/*
 * Parses a command's arguments against its list of OptionSpec. Plain words become operands,
 * valueless options become flags, and valued options are kept in order under their name.
 * Options::Value returns the last value given. UsageErrorOf prints one line to stderr and returns
 * the usage exit status 2.
 */
#include "varnex/OptionParser.h"

#include <cstdio>

#include "varnex/Output.h"

namespace varnex {

namespace {
constexpr int kUsage = 2;
}  // namespace

std::string Options::Value(const std::string& name, const std::string& fallback) const {
  const auto it = values.find(name);
  // The last value given wins: "--set a --set b" gives "b".
  return it == values.end() || it->second.empty() ? fallback : it->second.back();
}

void SplitOption(const std::string& arg, std::string& name, std::string& value, bool& hasValue) {
  // Only a "--" option splits at '=': "--set=x" gives "--set" and "x", while "-R=1" stays whole
  // and must match a spec as it is.
  const size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
  hasValue = eq != std::string::npos;
  name = hasValue ? arg.substr(0, eq) : arg;
  value = hasValue ? arg.substr(eq + 1) : std::string();
}

int ParseOptionsOf(const std::string& program, const std::string& command,
                   const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                   bool standardFlags, Options& out) {
  bool endOfOptions = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and any word not starting with '-' are operands, and after "--" every word is
    // one.
    if (endOfOptions || arg.size() < 2 || arg[0] != '-') {
      out.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      endOfOptions = true;
      continue;
    }
    if (standardFlags && (arg == "--json" || arg == "--help" || arg == "-h")) {
      // "-h" is stored as "--help", so callers test one flag.
      out.flags.insert(arg == "-h" ? "--help" : arg);
      continue;
    }
    std::string name, value;
    bool hasValue = false;
    SplitOption(arg, name, value, hasValue);
    const OptionSpec* known = nullptr;
    for (const OptionSpec& s : specs)
      if (s.name == name) known = &s;
    if (!known) return UsageErrorOf(program, command, "unknown option '" + arg + "'");
    if (!known->value) {
      if (hasValue) return UsageErrorOf(program, command, name + " takes no value");
      out.flags.insert(name);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return UsageErrorOf(program, command, name + " needs a value");
      // The next word is taken even when it starts with '-': "--set --all" sets the value "--all".
      value = args[++i];
    }
    out.values[name].push_back(value);
  }
  return 0;
}

int UsageErrorOf(const std::string& program, const std::string& command, const std::string& text) {
  std::fprintf(stderr, "%s %s: %s (see %s %s --help)\n", program.c_str(), command.c_str(),
               Shown(text).c_str(), program.c_str(), command.c_str());
  return kUsage;
}

}  // namespace varnex
