// List file printing of bueng-dump.
#pragma once
#include <string>

// Prints the list file at the engine path `path` (host path `host`); 0, or 2 when it cannot be
// loaded.
int DumpListFile(const std::u16string& path, const std::string& host);
