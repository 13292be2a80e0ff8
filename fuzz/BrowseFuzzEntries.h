// Entry function of the browse fuzz target, shared with the regression test that replays its
// saved inputs (tests/restore/RestoreFuzzRegressionTest.cpp). Arbitrary bytes are written as a
// set's catalog (its seal is not needed: browsing reads a catalog whose seal does not match) and
// browsed the ways a host browses: the folder index at the newest and an older revision with
// every folder's files and the look-ups by path and key, the catalog cursor with each file's
// revisions, the revision list with its totals, and the restore selection walk by entry numbers
// and path keys. Each must answer with codes, never crash, overrun or loop without end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "catalog/BrowseRecords.h"
#include "catalog/CatalogBrowse.h"
#include "catalog/CatalogCursor.h"
#include "catalog/DbIo.h"
#include "catalog/EntrySelection.h"
#include "platform/VolumeMap.h"
#include "session/LocalRestore.h"

namespace bueng::fuzz {

// The engine path of the catalog the browse target writes, on a scratch folder mapped as "B".
inline const std::u16string& BrowseCatalogPath() {
  static const std::u16string path = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("bueng-fuzz-browse-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    static const std::filesystem::path removeAtExit = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    (void)platform::SetDriveRoot(u"B", dir.string().c_str());
    return std::u16string(u"B:\\0000000000000001.VDB");
  }();
  return path;
}

// Every folder of the index and its files; the first file of each folder looked up again by its
// folder and name. A file's name and path come from the catalog: each must fit what it was read
// from.
inline void BrowseFolders(FolderIndex& index, const FolderNode& folder, const std::u16string& path,
                          size_t inputSize, std::vector<std::u16string>& paths, int depth) {
  if (depth > 64) return;
  CallContext ctx;
  std::vector<FileDetail> files;
  if (index.FolderFiles(ctx, folder, files) == 0) {
    for (const FileDetail& f : files) {
      if (f.name.size() * 2 > inputSize || f.fullPath.size() * 2 > inputSize + 1024) std::abort();
      if (paths.size() < 64) paths.push_back(f.fullPath);
      const BrowseEntry e = BrowseEntryOf(f, HostFolderPath(path));
      if (e.variables.size() > inputSize) std::abort();
    }
    if (!files.empty()) {
      FileDetail again;
      (void)index.FindFile(ctx, path, files.front().name, again);
    }
  }
  const FolderNode* found = nullptr;
  (void)index.FindFolder(ctx, path, found);
  for (const auto& [name, child] : folder.folders) {
    const std::u16string below =
        path.empty() ? name : (path.back() == u'\\' ? path + name : path + u"\\" + name);
    BrowseFolders(index, *child, below, inputSize, paths, depth + 1);
  }
}

inline void BrowseIndexAt(uint64_t time, size_t inputSize) {
  FolderIndex index;
  CallContext ctx;
  if (index.Build(ctx, BrowseCatalogPath(), 2, time) != 0) {
    if (index.Valid()) std::abort();
    return;
  }
  std::vector<std::u16string> paths;
  BrowseFolders(index, index.Root(), u"", inputSize, paths, 0);
  std::vector<std::optional<FileDetail>> found;
  paths.push_back(u"C:\\no such file");
  (void)index.FindFilesByPath(ctx, paths, found);
  FileDetail byKey;
  (void)index.FindFileByKey(ctx, PathKey(paths.front()), byKey);
}

inline void BrowseCursor() {
  CatalogCursor cursor;
  CallContext ctx;
  if (cursor.Open(ctx, BrowseCatalogPath(), 2) != 0) return;
  for (int files = 0; files < 10000; ++files) {
    BrowseEntry entry;
    if (cursor.Next(ctx, (files & 1) == 0, entry) != 0) break;
    PathVersion version;
    bool filled = false;
    for (int i = 0; i < 70000; ++i) {
      if (cursor.NextRevision(ctx, version, filled) != 0 || !filled) break;
    }
  }
  cursor.Close();
}

// The restore selection over the catalog as an image: entry numbers and path keys, each entry
// read for the host at the cutoff as it goes.
inline void BrowseSelection(const uint8_t* data, size_t size) {
  DbIo db;
  CallContext ctx;
  DbOpenOptions options;
  options.skipVerification = true;
  options.chunkLimit = 2;
  if (db.OpenImage(ctx, std::span<const uint8_t>(data, size), options) != 0) return;
  const int cutoff = RevisionIndexAt(db, kNewestRevisionTime);
  const uint32_t numbers[] = {0, 2, 3, 70000};
  const uint64_t keys[] = {PathKey(u"C:\\Data\\a.txt"), PathKey(u"T:\\d\\chg.txt")};
  EntrySelection selection(numbers, keys, nullptr);
  SelectionWalk walk(db, selection, cutoff);
  for (int guard = 0; guard < 100000; ++guard) {
    SelectedEntry entry;
    if (NextSelectedEntry(ctx, walk, entry) != 0) break;
    if (entry.path.size() * 2 > size + 1024) std::abort();
    BrowseEntry browsed;
    CallContext quiet;
    (void)ReadBrowseEntry(quiet, db, cutoff, true, browsed);
    if (browsed.variables.size() > size) std::abort();
  }
  (void)db.Close(ctx);
}

inline void BrowseInput(const uint8_t* data, size_t size) {
  std::string host;
  if (platform::EngineToHost(BrowseCatalogPath(), host) != 0) std::abort();
  {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  CallContext ctx;
  uint32_t revisionCount = 0;
  std::vector<RevisionTotals> revisions;
  const uint32_t listed = ListRevisions(ctx, kCountGone | kCountPresent, BrowseCatalogPath(), 2, 8,
                                        true, revisionCount, revisions);
  if (listed == 0 && revisions.size() > 8) std::abort();
  BrowseIndexAt(kNewestRevisionTime, size);
  // The oldest revision listed, else a time before any.
  BrowseIndexAt(listed == 0 && !revisions.empty() ? revisions.back().revisionTime : 1, size);
  BrowseCursor();
  BrowseSelection(data, size);
}

}  // namespace bueng::fuzz
