// The selection commands of varnex: editing and testing an include/exclude list file, and the
// totals of what it selects.
//
//   varnex rules list FILE
//   varnex rules add FILE [--exclude] RULE...
//   varnex rules remove FILE INDEX|RULE
//   varnex rules test FILE PATH...
//   varnex select FILE
//
// FILE, RULE and PATH may be written as engine paths (C:\Users\*\*.doc) or as host paths
// (/home/me/*/*.doc), which are turned into engine paths through the drive map: drive C stands
// for / unless BUENG_DRIVES or --drive LETTER=FOLDER (before the command) says otherwise.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "Engine.h"

namespace varnex {

// Runs "rules" and "select": true when `command` is one of them, with the exit status.
bool RunRulesCommand(const Engine& engine, const std::string& command,
                     const std::vector<std::string>& args, int& status);
void RulesUsage(FILE* out);

// Reads a code as a person copies it: decimal ("5"), hexadecimal ("0x20000069"), an HRESULT of a
// Windows error ("0x80070005", taken as the Windows code 5), or a label as varnex prints it
// ("A105", "W5", "H0-16389", with or without a trailing colon). False when it is none of these.
bool ParseExplainCode(const std::string& text, uint32_t& code);

}  // namespace varnex
