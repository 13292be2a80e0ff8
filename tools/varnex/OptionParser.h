// The options of one command, as varnex and varnex-server parse them: "--name VALUE",
// "--name=VALUE", flags and operands; "--" ends the options. Shared by both tools, which differ
// only in the program name their messages carry and in whether --json and --help belong to every
// command.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

namespace varnex {

// One option of a command: "--to" or "-R"; `value` when it takes an argument.
struct OptionSpec {
  std::string name;
  bool value = false;
};

struct Options {
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;
  std::vector<std::string> operands;

  bool Has(const std::string& name) const { return flags.count(name) || values.count(name); }
  // The last value given for `name`, else `fallback`.
  std::string Value(const std::string& name, const std::string& fallback = {}) const;
  bool json() const { return flags.count("--json") != 0; }
  bool help() const { return flags.count("--help") != 0; }
};

// Splits "--name=value" into its parts; `hasValue` tells whether there was a '='.
void SplitOption(const std::string& arg, std::string& name, std::string& value, bool& hasValue);

// Parses a command's arguments against `specs`; with `standardFlags`, --json and --help (also
// -h) are accepted beside them. Returns 0, or 2 after printing the fault as UsageErrorOf does.
int ParseOptionsOf(const std::string& program, const std::string& command,
                   const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                   bool standardFlags, Options& out);

// Prints "PROGRAM COMMAND: TEXT (see PROGRAM COMMAND --help)" to stderr; returns 2.
int UsageErrorOf(const std::string& program, const std::string& command, const std::string& text);

}  // namespace varnex
