// List files (docs/formats/list-files.md): the files and folders that a restore, a purge, a local
// restore or a list-driven backup works on.
//
// Writing: one process-wide list is written at a time. The first add while it is closed starts
// it; every later add appends to it, whatever list path it names, until ListClose or ListDelete.
// The list is written beside its final name and takes that name at ListClose (flushed to the
// device first), so a list under its final name is always whole. Each record is built in memory
// and written with one call; a write that fails cuts the file back to the record's start. Used
// under the engine lock.
//
// Reading: a SelectionList holds a loaded list's items in ComparePaths order. A list file is read
// through a ByteSource, so one on disk and one in memory go through the same code. Items of a list
// file keep only their record offsets; their texts are read back on demand through a cache of
// the 48 most recently read. Items can also come from the host's memory (entry records, path
// texts, path records).
#pragma once
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ByteSource.h"
#include "base/FileIo32.h"
#include "catalog/CatalogEntryRecord.h"
#include "catalog/ListFileFormat.h"

namespace bueng {

class CallContext;
class LogSink;

// ---- Writing ------------------------------------------------------------------------------

// The parts of a path record (ListAddPath, ListAddPathWithTarget).
struct ListPathParts {
  std::u16string_view path;
  uint64_t value = 0;
  std::span<const uint8_t> data;
  std::u16string_view target;  // empty: none
};

// The parts of an entry record (ListAddEntry): the entry's full path, its fields (the MD5, the
// digest word and the set descriptor as the record's layout carries them, zero otherwise) and
// its entry variables.
struct ListEntryParts {
  std::u16string_view path;
  const CatalogEntryFields* fields = nullptr;
  std::span<const uint8_t> variables;
};

// Each add refuses, with 0x20000069 and nothing written, an empty list path, a path that does not
// begin with a drive letter, a colon and a backslash, and a path or second text of 260 units or
// more. When no list is being written, the list file is started: ListAddEntry replaces an
// existing file of that name, the other adds fail with 0x2000089D when one exists.
[[nodiscard]] uint32_t ListAddText(CallContext& ctx, std::u16string_view listPath,
                                   std::u16string_view text);
[[nodiscard]] uint32_t ListAddTextWithValue(CallContext& ctx, std::u16string_view listPath,
                                            uint64_t value, std::u16string_view text);
[[nodiscard]] uint32_t ListAddPath(CallContext& ctx, std::u16string_view listPath,
                                   const ListPathParts& parts);
[[nodiscard]] uint32_t ListAddEntry(CallContext& ctx, std::u16string_view listPath,
                                    const ListEntryParts& parts);
// Deletes the file named by the list path (a failure is ignored) and drops the list being
// written, if any: it never takes its name. A list that was never written is no error.
[[nodiscard]] uint32_t ListDelete(CallContext& ctx, std::u16string_view listPath);
// Finishes the list being written: it takes its final name. Nothing being written: success.
[[nodiscard]] uint32_t ListClose(CallContext& ctx, std::u16string_view listPath);
// Whether a list is being written.
bool ListBeingWritten();

// One record's bytes: the head and the given parts (absent parts empty). False, with nothing
// built, when a part is longer than its u16 length field.
bool BuildListRecord(const std::array<std::span<const uint8_t>, listfmt::kPartCount>& parts,
                     std::vector<uint8_t>& record);
// The entry block of an entry record.
std::array<uint8_t, listfmt::kBlockBytes> BuildEntryBlock(const CatalogEntryFields& fields);
// Reads an entry block back into the fields it holds; false when `block` is not 74 bytes.
bool ReadEntryBlock(std::span<const uint8_t> block, CatalogEntryFields& fields);

// ---- Reading ------------------------------------------------------------------------------

// Order of two paths, folder component by folder component, then the final names: the files of a
// folder before everything inside its subfolders, the order in which a catalog lists them. Each
// component is compared in the engine's name order (fold, then exact), so 0 means equal. A null
// path sorts before any other; two nulls are equal.
int ComparePaths(std::u16string_view a, std::u16string_view b);
int ComparePaths(const char16_t* a, const char16_t* b);

// What a loaded list file is used for.
enum class ListUse {
  kRestore,  // one item per path (the first record naming it)
  kBackup,   // as kRestore, and the drive table is set
  kEntry,    // every record whole, duplicates included
};

// One record of a list file, read whole.
struct ListRecord {
  uint64_t offset = 0;
  std::array<uint16_t, listfmt::kPartCount> lengths{};
  std::array<std::vector<uint8_t>, listfmt::kPartCount> parts;
  // Part 0 as a text (empty when it cannot be one).
  std::u16string Path() const;
};

// An item from the host's memory: its text (null data: none), the value the host's record holds
// and the index of the record in the host's array.
struct MemoryItem {
  std::u16string_view text;
  uint64_t value = UINT64_MAX;
  size_t index = 0;
};

class SelectionList {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  SelectionList();
  ~SelectionList();
  SelectionList(const SelectionList&) = delete;
  SelectionList& operator=(const SelectionList&) = delete;

  // Loads the items of the list file read from `source`, which must outlive the list (texts are
  // read back on demand). A record whose head or part 0 is cut short ends the list (as does, for
  // entry lists, any part cut short); a record whose path is of odd length or of 260 units or
  // more is skipped. Both go to `log` (null: nowhere). Failure to read: that code, and the list
  // is empty.
  [[nodiscard]] uint32_t Load(CallContext& ctx, ByteSource& source, ListUse use,
                              LogSink* log = nullptr);
  // Opens the list file at `listPath` and loads it as above; the file's open errors besides.
  [[nodiscard]] uint32_t LoadFile(CallContext& ctx, std::u16string_view listPath, ListUse use,
                                  LogSink* log = nullptr);
  // Items in the host's memory, which must outlive the list; with markDrives the drive table is
  // set as for a backup list.
  void LoadMemory(std::span<const MemoryItem> items, bool markDrives);
  // Items whose texts the list keeps itself (full paths built from entry records); item i's
  // index is i.
  void LoadOwnedTexts(std::vector<std::u16string> texts, bool markDrives);
  // Closes the file and frees the items.
  void Clear();

  size_t size() const { return fileBacked_ ? offsets_.size() : memory_.size(); }
  // Whether the items come from a list file (on disk or in memory) rather than the host's items.
  bool fileBacked() const { return fileBacked_; }
  // The record offset of a file-backed item; the host's index of a memory item.
  uint64_t ItemOffset(size_t i) const { return offsets_[i]; }
  size_t ItemIndex(size_t i) const { return memory_[i].index; }

  // The item's text and value (UINT64_MAX when the record holds none). False, with the
  // context's error when reading failed, when the item has no text.
  bool ItemText(CallContext& ctx, size_t i, std::u16string& text, uint64_t& value);
  // A file-backed item's whole record.
  [[nodiscard]] uint32_t ReadRecord(CallContext& ctx, size_t i, ListRecord& record);

  // Whether some item's path starts on the drive (backup lists and path records).
  bool DriveListed(char16_t letter) const;

  // The item that selects a catalog entry with full path `path`: an item naming one of its
  // ancestor folders (ending in a backslash; the shallowest first), else one equal to it.
  // `matched` is kNone when no item selects it. A read failure of the list is answered.
  [[nodiscard]] uint32_t Select(CallContext& ctx, std::u16string_view path, size_t& matched);
  // Whether a walk must enter `folder` (ending in a backslash) to find what the list selects: the
  // folder or one of its ancestors is listed as a folder, or something below it is listed.
  [[nodiscard]] uint32_t MayHoldSelected(CallContext& ctx, std::u16string_view folder, bool& may);

 private:
  struct CacheSlot {
    uint64_t offset = UINT64_MAX;
    uint64_t stamp = 0;
    uint64_t value = UINT64_MAX;
    std::u16string text;
  };
  // Every kFenceStride-th text of a file-backed list stays in memory for the lookups.
  static constexpr size_t kFenceStride = 32;

  [[nodiscard]] uint32_t CompareItem(CallContext& ctx, size_t i, std::u16string_view key,
                                     int& order);
  // The first item not ordered before `key` (size() when none).
  [[nodiscard]] uint32_t LowerBound(CallContext& ctx, std::u16string_view key, size_t& at);
  [[nodiscard]] uint32_t Find(CallContext& ctx, std::u16string_view key, size_t& at);
  void MarkDrive(std::u16string_view text);
  void NoteFolder(std::u16string_view text);

  bool fileBacked_ = false;
  DiskFile file_;  // the file LoadFile opened
  FileByteSource fileSource_;
  ByteSource* source_ = nullptr;  // the list file's bytes; null when not file-backed
  std::vector<uint64_t> offsets_;
  std::vector<std::u16string> fence_;
  std::bitset<listfmt::kMaxPathUnits> folderLengths_;  // lengths of items ending in a backslash
  std::vector<MemoryItem> memory_;
  std::vector<std::u16string> owned_;
  std::array<bool, 26> drives_{};
  std::array<CacheSlot, listfmt::kTextCacheSize> cache_;
  uint64_t clock_ = 0;
};

}  // namespace bueng
