// What a user can do about a failure: the engine's code says what went wrong, these texts say
// why it happened here and what to run next.
#pragma once
#include <cstdint>
#include <string>

#include "MediaCommands.h"

namespace varnex {

// Whether the medium folder holds a set's catalog copy ("backup.vdb").
bool MediumHasCatalog(const std::string& mediumHost);

// The hint for a medium whose sets this machine has no catalog of (a new machine, or a base
// folder that was lost): fetch them. Empty when the medium holds no catalog to fetch either.
std::string FetchHint(const std::string& typedMedium);

// Prints the failure of a command that reads a set's catalogs on this machine, and what to do: a
// damaged catalog is named and mended by fetching the medium's copy; a medium whose sets this
// machine has no catalog of gets the fetch hint. Returns exit status 1.
int FailReading(const MediaContext& context, const Medium& medium, const std::string& typedMedium,
                const std::string& what, uint32_t code);

// Why a file of an older revision could not be restored: when the file changed after `time`,
// the medium's copy is the newer version (a medium keeps only the newest copy), and the text
// says so; otherwise the engine's text of `code`.
std::string RestoreFailureText(const MediaContext& context, const Medium& medium,
                               const std::u16string& set, const std::u16string& path, uint64_t time,
                               uint32_t code);

}  // namespace varnex
