// The restore-list writer: a list is built in memory, then written beside its target, sealed,
// flushed and renamed into place with mode 0600 (it carries an access token). Nothing appears
// under the list's name before CloseList succeeds.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AtomicFile.h"

namespace bueng {

class CallContext;
class RuleSet;

struct RestoreListArgs {
  const char16_t* path = nullptr;        // null or empty: baseFolder + "Varnex.RST"
  std::u16string_view baseFolder;        // the engine's base folder, ending in a backslash
  bool overwrite = false;                // else an existing file fails with 0x2000089D
  uint64_t jobId = 0;                    // the placeholder 0xDEAD for a new list; 0 is refused
  bool connection = false;               // the connection fields are filled
  const uint8_t* token = nullptr;        // 16 bytes; required with `connection`
  const char16_t* redirector = nullptr;  // null or empty: "???"
  uint16_t port = 0;
  uint32_t machineId = 0;
};

struct RestoreListEntry {
  const char16_t* name = nullptr;  // null or empty: none
  uint64_t jobId = 0;
  bool firstFlag = false;
  uint32_t restoreType = 0;  // its low 16 bits are stored
  bool secondFlag = false;
  uint16_t value = 0;
};

class NewRstIo {
 public:
  NewRstIo() = default;
  // An open list is closed as by CloseList (unless a step failed: then it is abandoned).
  ~NewRstIo();
  NewRstIo(const NewRstIo&) = delete;
  NewRstIo& operator=(const NewRstIo&) = delete;

  // Starts a list. Already open: 0x20000898. Job id 0, the connection flag without a token, or a
  // redirector name of more than 49 UTF-8 bytes: 0x20000069. Neither a path nor a base folder:
  // 0x200008B7. An existing file without `overwrite`: 0x2000089D.
  [[nodiscard]] uint32_t CreateList(CallContext& ctx, const RestoreListArgs& args);
  // Appends a record: the rule set's list-file image as its selection, then the name (UTF-8 with
  // its zero byte). Not open: 0x20000898; an empty selection: 0x20000898. A selection or a name
  // (with its zero byte) longer than 65535 bytes does not fit its 16-bit length: 0x20000069,
  // nothing is appended.
  [[nodiscard]] uint32_t AddListEntry(CallContext& ctx, RuleSet& rules,
                                      const RestoreListEntry& entry);
  // Writes the end record and the seal and puts the file in place. Not open: 0x20000898.
  [[nodiscard]] uint32_t CloseList(CallContext& ctx);
  // Drops an open list; nothing is written.
  void Abandon();

  bool IsOpen() const { return open_; }
  // The engine path of the list (after CreateList).
  const std::u16string& path() const { return path_; }

 private:
  bool open_ = false;
  bool overwrite_ = false;
  std::u16string path_;
  std::string host_;
  std::vector<uint8_t> image_;
  platform::Replacement out_;
};

}  // namespace bueng
