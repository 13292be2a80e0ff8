// The directory walk: visits every folder and file of one drive in a fixed order and hands each
// entry to the caller's callbacks. A folder's files come first, in name order, then each subfolder
// in name order, depth first. Name order is the engine's one order (folded units, then the exact
// units), so two names that differ only in case are two entries, both reported.
//
// Folders that are reparse points (mount points, symbolic links to folders) are neither entered nor
// reported; symbolic links to files are reported like files. Sockets, FIFOs and device nodes are
// skipped and written to the session log; a name that cannot be an engine path is logged and
// reported to the current WalkProgress as a failed file. A path that would exceed 259 characters
// is logged and skipped with 0x200008F0, and the file, or the folder with everything below it, is
// reported to FailedFile. A folder whose search cannot be started does not fail the walk: one that
// vanished since it was listed reports nothing; one that is refused (5), unreadable, or no longer
// the object its parent's search listed (swapped for a link or for another folder before the walk
// descends, 1006) is logged and reported to FailedFile with that code. Nothing the walk leaves out
// of what the caller would walk goes unreported; what the folder filter passes over (asked with
// the entry's path and a backslash, for files too) is left out without a report, so a walk for
// one named file never reports its neighbours.
//
// A walk that keeps Linux metadata (`keepPosixMetadata`) gives every entry its record
// (DirEntry::posix) and reports symbolic links, FIFOs, devices and sockets as files of their own,
// never followed or opened (DirSearch::KeepPosixMetadata).
//
// Each call owns its walk state: a callback may start another walk (of the same drive or another)
// and both walks complete with their own results.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "select/Entry32.h"

namespace bueng {

class CallContext;

// The entry array: sized to this at the start of every drive walk and grown by kWalkGrowth
// entries whenever a folder holds more files.
inline constexpr size_t kWalkInitialEntries = 65536;
inline constexpr size_t kWalkGrowth = 8192;
// Longest path, terminator included.
inline constexpr size_t kWalkPathUnits = 260;

// false: the folder (path ending in a backslash) is not walked at all.
using FolderFilterFn = std::function<bool(const std::u16string& folder)>;
// Nonzero: the folder is not walked. `folder` ends in a backslash.
using FolderEnteredFn =
    std::function<uint32_t(CallContext& ctx, DirEntry& entry, const std::u16string& folder)>;
// Nonzero: the rest of the current folder (later files and all its subfolders) is skipped.
// `folder` is the path of the file's folder, ending in a backslash.
using FileFoundFn =
    std::function<uint32_t(CallContext& ctx, DirEntry& entry, const std::u16string& folder)>;

// The files of a folder, once its search is complete and before FileFoundFn is called for each
// (for callers that work ahead of the walk). `folder` ends in a backslash.
using FilesListedFn =
    std::function<void(const std::u16string& folder, const DirEntry* files, size_t count)>;
// Walks drive `drive` ("C" walks "C:\"). Any callback may be empty. After a callback's nonzero
// answer the walk returns the context's code to the level above: when that code is nonzero (the
// callback recorded an error) every level stops and WalkDrive returns it; when it is 0 only the
// folder concerned is cut short.
[[nodiscard]] uint32_t WalkDrive(CallContext& ctx, char16_t drive,
                                 const FolderEnteredFn& folderEntered, const FileFoundFn& fileFound,
                                 const FolderFilterFn& folderFilter,
                                 const FilesListedFn& filesListed = {},
                                 bool keepPosixMetadata = false);

// The entry array's size in entries at the end of the last finished walk (for tests and
// diagnostics).
size_t WalkEntryCapacity();

}  // namespace bueng
