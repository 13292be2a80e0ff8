// The commands of varnex that work with a backup medium (a host folder):
//
//   varnex backup --to MEDIUM [--set NAME] [--rules LISTFILE] [PATH...]
//   varnex snapshots --from MEDIUM [--set NAME]
//   varnex ls --from MEDIUM [--set NAME] [--at TIME] [-R] [FOLDER]
//   varnex restore --from MEDIUM [--set NAME] [--at TIME] [--target DIR]
//                  [--overwrite never|always] [PATH...]
//   varnex forget --from MEDIUM [--set NAME] (PATH... | --all)
//   varnex fetch --from MEDIUM
//   varnex check --from MEDIUM [--set NAME] [--read-data]
//   varnex estimate --to MEDIUM [--set NAME] [--rules LISTFILE] [PATH...]
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "Cli.h"
#include "Engine.h"

namespace varnex {

// What every media command receives.
struct MediaContext {
  const Engine& engine;
  const GlobalOptions& global;
};

// Runs a media command: true when `command` is one, with the exit status in `status`.
bool RunMediaCommand(const MediaContext& context, const std::string& command,
                     const std::vector<std::string>& args, int& status);
// The usage lines of the media commands, and the help of one ("" when it is no media command).
void MediaUsage(FILE* out);
std::string MediaCommandHelp(const std::string& command);

// Shared by the media commands (MediaCommands.cpp).
// A medium: its folder as an engine path, and the location that names its data folder (derived
// from the id stored on the medium, so that it does not change with the folder's path).
struct Medium {
  std::u16string root;
  std::u16string location;
};
// What a command does with the medium: reads it; surveys it (the folder is created when
// missing); backs up to it (the folder is created, and a medium without an id is given one).
enum class MediumUse { kRead, kSurvey, kBackup };
// The medium of a typed folder; false after printing why.
bool MediumPath(const MediaContext& context, const std::string& command, const std::string& host,
                MediumUse use, Medium& medium);
// A host path typed on the command line as an engine path; false after printing why.
bool EnginePathOf(const MediaContext& context, const std::string& host, std::u16string& path);

// Creates the base folder and gives it to the engine; false after printing why. It is private to
// the user: it holds the catalogs, logs and keys of every backup this program makes.
bool PrepareBase(const MediaContext& context);

// Parses the options of a media command.
int ParseMediaOptions(const std::string& command, const std::vector<std::string>& args,
                      Options& options);

// The check command (MediaCheck.cpp).
int RunCheck(const MediaContext& context, const std::vector<std::string>& args);

}  // namespace varnex
