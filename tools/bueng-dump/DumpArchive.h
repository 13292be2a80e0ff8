// bueng-dump's printers of archive files, return files, restore lists and packages.
#pragma once
#include <string>

namespace bueng::dump {

// Prints the file when its signature is one of these formats: 0 when whole, 2 when damaged
// (after naming the first damaged byte), -1 when it is none of them.
int DumpArchiveFormats(const std::string& host, const std::u16string& enginePath);

}  // namespace bueng::dump
