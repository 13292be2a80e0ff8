/*
 * Maps message numbers to compiled-in English texts and tells which 0x2000xxxx codes are listed
 * for the host. EngineMessageText first binary-searches the number table. A number from 20000 up
 * is then turned back into a code and searched in the per-code table, and a listed code with no
 * text of its own gets its range's shared text. The binary searches need every table strictly
 * ascending, which static_asserts check at compile time, along with the total count of listed
 * codes. EngineStringTable offers the same lookup through the StringTable interface.
 */
#include "base/MessageTable.h"

#include <algorithm>
#include <array>

namespace bueng {
namespace {

// Texts shared by the codes of a range that have no text of their own.
constexpr const char16_t kGeneral[] = u"The engine could not complete the operation.";
constexpr const char16_t kServer[] = u"Communication with the server failed.";
// Fallback of the single range 0x200004B0 to 0x200004BD.
constexpr const char16_t kDialUp[] = u"Dial-up networking failed.";
// Fallback of the single range 0x20000AF0 to 0x20000B02; most codes of that range have their own
// text in kCodeTexts.
constexpr const char16_t kConnect[] = u"The connection to the server could not be established.";
constexpr const char16_t kFileFormat[] =
    u"The file has a wrong format or a version this engine cannot read.";
// Fallback of the two ranges starting at 0x20001325 and 0x2000132E; only the first code of each
// has its own text.
constexpr const char16_t kMessages[] = u"A message text could not be loaded.";

// One run of listed codes, paired with the fallback text shown for those of its codes that
// kCodeTexts does not cover.
struct ListedRange {
  // Inclusive on both ends, so a one-code range such as 0x20000F3E has first equal to last.
  CodeRange range;
  const char16_t* text;  // for the codes of the range without a text of their own
};

// The engine codes that are handed to the host, ascending.
constexpr ListedRange kListed[] = {
    {{0x20000001, 0x20000007}, kGeneral},    {{0x20000064, 0x20000066}, kGeneral},
    {{0x20000068, 0x20000073}, kGeneral},    {{0x200000AF, 0x200000B1}, kGeneral},
    {{0x2000029A, 0x200002A5}, kGeneral},    {{0x200003E9, 0x200003EA}, kServer},
    {{0x200003ED, 0x200003EF}, kServer},     {{0x200003F2, 0x200003F7}, kServer},
    {{0x2000041A, 0x2000041C}, kServer},     {{0x2000041E, 0x20000427}, kServer},
    {{0x2000044C, 0x2000046A}, kGeneral},    {{0x200004B0, 0x200004BD}, kDialUp},
    {{0x200006A4, 0x200006AB}, kGeneral},    {{0x20000708, 0x20000710}, kGeneral},
    {{0x2000071C, 0x2000071D}, kGeneral},    {{0x200007D0, 0x200007D7}, kServer},
    {{0x200007D9, 0x20000802}, kServer},     {{0x20000834, 0x2000083D}, kGeneral},
    {{0x2000083F, 0x20000850}, kGeneral},    {{0x20000852, 0x20000856}, kGeneral},
    {{0x2000085A, 0x2000085C}, kGeneral},    {{0x20000866, 0x2000086B}, kGeneral},
    {{0x20000870, 0x2000088B}, kGeneral},    {{0x2000088E, 0x20000893}, kGeneral},
    {{0x20000895, 0x200008F2}, kGeneral},    {{0x200008F7, 0x200008FF}, kGeneral},
    {{0x20000960, 0x20000970}, kGeneral},    {{0x20000A28, 0x20000A49}, kGeneral},
    {{0x20000A50, 0x20000A5E}, kGeneral},    {{0x20000AF0, 0x20000B02}, kConnect},
    {{0x20000B54, 0x20000B64}, kGeneral},    {{0x20000B68, 0x20000B6C}, kGeneral},
    {{0x20000B72, 0x20000B7A}, kGeneral},    {{0x20000B7C, 0x20000B81}, kGeneral},
    {{0x20000B86, 0x20000B8A}, kGeneral},    {{0x20000B90, 0x20000B94}, kGeneral},
    {{0x20000B9A, 0x20000BA6}, kGeneral},    {{0x20000BA9, 0x20000BAE}, kGeneral},
    {{0x20000BB1, 0x20000BB6}, kGeneral},    {{0x20000BB8, 0x20000BBF}, kGeneral},
    {{0x20000E74, 0x20000E77}, kGeneral},    {{0x20000E92, 0x20000E96}, kGeneral},
    {{0x20000ED8, 0x20000EE7}, kGeneral},    {{0x20000F3E, 0x20000F3E}, kGeneral},
    {{0x20000F42, 0x20000F43}, kGeneral},    {{0x20000F6E, 0x20000F6F}, kGeneral},
    {{0x20000FA0, 0x20000FD1}, kGeneral},    {{0x20000FD3, 0x20000FD5}, kGeneral},
    {{0x20001004, 0x20001012}, kFileFormat}, {{0x20001036, 0x20001041}, kGeneral},
    {{0x20001047, 0x20001049}, kGeneral},    {{0x20001194, 0x20001199}, kGeneral},
    {{0x200011F9, 0x200011FA}, kGeneral},    {{0x20001203, 0x20001205}, kGeneral},
    {{0x20001325, 0x20001325}, kMessages},   {{0x2000132E, 0x2000133B}, kMessages},
    {{0x20001770, 0x20001771}, kGeneral},    {{0x20001FA4, 0x20001FC4}, kGeneral},
    {{0x20002008, 0x2000200B}, kGeneral},    {{0x2000200D, 0x2000200D}, kGeneral},
    {{0x200020D0, 0x200020D0}, kGeneral},    {{0x20002134, 0x2000215C}, kGeneral},
    {{0x200021FC, 0x200021FE}, kGeneral},    {{0x20002260, 0x2000226B}, kGeneral},
    {{0x200022C4, 0x200022CB}, kGeneral},
};

// Copies just the ranges out of kListed at compile time, so ListedEngineCodeRanges can hand out a
// contiguous span of CodeRange without the fallback text pointers.
constexpr auto MakeRanges() {
  // Sized from kListed, so adding a range to the table grows this array with it.
  std::array<CodeRange, std::size(kListed)> ranges{};
  for (size_t i = 0; i < ranges.size(); ++i) ranges[i] = kListed[i].range;
  return ranges;
}
// Has static storage, so the span returned by ListedEngineCodeRanges stays valid for the whole
// program.
constexpr auto kListedRanges = MakeRanges();

// Sums the inclusive sizes last - first + 1; for example {0x20000001, 0x20000007} adds 7, and a
// one-code range adds 1.
constexpr size_t CountListed() {
  size_t n = 0;
  for (const ListedRange& r : kListed) n += r.range.last - r.range.first + 1;
  return n;
}
// An edit to kListed that changes the number of listed codes will not compile until this total is
// changed to match.
static_assert(CountListed() == 763);

// Requires each range to start after the previous one ends, which rules out overlaps and keeps
// kListed sorted for the upper_bound in FindListed.
constexpr bool RangesAscend() {
  for (size_t i = 1; i < std::size(kListed); ++i) {
    // Ranges separated by a gap, such as 0x200007D0..0x200007D7 and 0x200007D9..0x20000802, pass;
    // a range whose first is at or below the previous last fails.
    if (kListed[i].range.first <= kListed[i - 1].range.last) return false;
  }
  return true;
}
static_assert(RangesAscend());

// One text of one engine code, found by code with lower_bound in EngineMessageText.
struct CodeText {
  uint32_t code;
  const char16_t* text;
};

// Texts of single engine codes, ascending by code.
constexpr CodeText kCodeTexts[] = {
    {0x20000002, u"The operation was cancelled."},
    {0x20000004, u"[literal]"},
    {0x20000005, u"The system reported an error."},
    {0x20000006, u"A system function failed with result %1."},
    {0x20000007, u"An error was recorded without its result form (%1)."},
    {0x20000064, u"There is not enough memory to complete the operation."},
    {0x20000069, u"Invalid argument."},
    {0x2000006A, u"The connection setting %2 under %1 is missing or not valid."},
    {0x2000006B, u"The path was not found."},
    {0x20000073, u"An expected item or record is missing."},
    {0x20000078, u"This operation is not available in this version of the engine yet."},
    {0x200003E9, u"The connection to the server was closed or broken."},
    {0x200003EA, u"The server did not answer in time."},
    {0x200003F2, u"The connection to the server was not permitted."},
    {0x200003F5, u"The operating system version could not be read."},
    {0x200003F6, u"A request was made in the wrong state of the server session."},
    {0x200003F7, u"A request was made in the wrong state of the server session."},
    {0x2000041F, u"Only one server session can be open at a time."},
    {0x20000422,
     u"The server asked the engine to wait, or the connection broke during key agreement."},
    {0x20000427, u"The connection settings name an unknown connection type."},
    {0x20000428, u"The server's certificate was rejected."},
    {0x200004B8, u"The dial-up settings file could not be written."},
    {0x200004BC, u"The saved dial-up password could not be deciphered."},
    {0x200004BD, u"The dial-up password could not be enciphered."},
    {0x200007D6, u"The server reported an error."},
    {0x200007DC, u"The server reported an error."},
    {0x200007DE, u"The server reported an error."},
    {0x200007DF, u"The server reported an error."},
    {0x200007E2, u"The server reported an error."},
    {0x200007ED, u"A message from the server has a wrong signature."},
    {0x200007EE, u"A message to or from the server has a wrong length."},
    {0x200007EF, u"A file could not be read completely while it was sent."},
    {0x200007F0, u"A message to the server could not be enciphered."},
    {0x200007F1, u"A message from the server could not be deciphered."},
    {0x200007F2, u"A reply from the server does not belong to the request."},
    {0x200007F3, u"A message from the server failed its checksum."},
    {0x200007F4, u"The server does not support this client's reply format."},
    {0x200007F5, u"The server reported an error."},
    {0x20000882, u"The server reported an error."},
    {0x20000898, u"A file or list was used in a state that does not allow the operation."},
    {0x20000899, u"The end of the file was reached."},
    {0x2000089A, u"The buffer is too small, or not enough memory is available."},
    {0x2000089B, u"The file is damaged: its digest does not match its contents."},
    {0x2000089C, u"The item was not found."},
    {0x2000089D, u"The file already exists."},
    {0x2000089E, u"The file ended before a complete record could be read."},
    {0x2000089F, u"Data could not be enciphered: data, output or key is missing."},
    {0x200008A0, u"An encrypted block could not be deciphered with any known key."},
    {0x200008A2, u"A data block could not be restored to its original contents."},
    {0x200008A3, u"A folder could not be created."},
    {0x200008A4, u"There are no more block records."},
    {0x200008A8, u"A file holds another number of records than expected."},
    {0x200008AA, u"A folder could not be read completely."},
    {0x200008AB, u"The data is too large for this operation."},
    {0x200008AC, u"A request or reply is malformed or of an unknown version."},
    {0x200008AD, u"The file, folder or entry was not found."},
    {0x200008AE, u"A job on the server did not finish in time."},
    {0x200008AF, u"The server does not know the job."},
    {0x200008B1, u"There are no more revisions."},
    {0x200008B4, u"The time allowed for the session ran out."},
    {0x200008B5, u"The operation was cancelled."},
    {0x200008B6, u"The catalog is damaged: a record is malformed."},
    {0x200008B7, u"The engine's base folder setting is missing."},
    {0x200008BB, u"There is not enough free disk space on drive %1."},
    {0x200008BC, u"The restore package is not available yet."},
    {0x200008BE, u"No files to restore matched the selection."},
    {0x200008BF, u"The engine stopped so that an upgrade can be installed."},
    {0x200008CE, u"This computer is not set up for the backup service."},
    {0x200008D1, u"The catalog belongs to another computer."},
    {0x200008D3, u"This computer is not registered with the backup service."},
    {0x200008D5, u"The limit of protected data has been reached."},
    {0x200008D7, u"A path or a result list could not be formed."},
    {0x200008DD, u"The file is too short to be valid."},
    {0x200008E1,
     u"A data block belongs to a hidden revision or to an archive part that is not available."},
    {0x200008E3, u"The free disk space could not be determined."},
    {0x200008E4, u"Writing to a file failed."},
    {0x200008E5, u"Reading from a file failed."},
    {0x200008E9, u"The catalog has no catalog header."},
    {0x200008EE, u"The archive has too many parts."},
    {0x200008EF, u"The job stopped early because free disk space ran low or the data ended."},
    {0x200008F0, u"A path is too long or a folder is nested too deeply."},
    {0x200008F1, u"A path is too long or not terminated."},
    {0x200008F8, u"No record tells which revision holds the entry's data."},
    {0x200008FF, u"The limit of data for one session has been reached."},
    {0x20000AF0, u"The saved dial-up parameters could not be read."},
    {0x20000AF1, u"No password is known for the dial-up entry."},
    {0x20000AF3, u"The automatic dial setting could not be changed."},
    {0x20000AF4, u"The dial-up connections could not be listed."},
    {0x20000AF5, u"The state of a dial-up connection could not be read."},
    {0x20000AF6, u"Dial-up networking is not available on this system."},
    {0x20000AF7, u"The server could not be reached."},
    {0x20000AFA, u"The redirector server could not be reached."},
    {0x20000AFB, u"The redirector server sent a malformed reply."},
    {0x20000AFC, u"The status of the dial-up line could not be read."},
    {0x20000AFF, u"The connection to the server could not be made."},
    {0x20000B00, u"The server name %1 could not be resolved."},
    {0x20000B01, u"No network socket could be created."},
    {0x20000B02, u"The network could not be started."},
    {0x20000F3E, u"No temporary file could be made for the package %1."},
    {0x20000F42, u"The package file is damaged."},
    {0x20000F43, u"The time stamp of the package is not valid."},
    {0x20000FBC, u"A rule text could not be understood."},
    {0x20001008, u"The catalog was written by a newer version of the engine."},
    {0x20001009, u"The file is not a catalog."},
    {0x2000100A, u"The catalog header is damaged or of an unknown version."},
    {0x2000100C, u"The include/exclude list file has a wrong format or a newer version."},
    {0x2000100F, u"The restore list has a wrong format or an unknown version."},
    {0x20001011, u"The return file has a wrong format or an unknown version."},
    {0x20001012, u"A file header in the return file has a wrong format or version."},
    {0x20001325, u"No language library holds message %2 (error %1)."},
    {0x2000132E, u"Message %2 is missing from the language libraries (error %1)."},
    {0x20002AF8, u"The operation on the backup medium failed."},
    {0x20002AF9, u"The operation on the backup medium was cancelled."},
    {0x20002B0A, u"The backup medium cannot be used."},
    {0x20002B0B,
     u"The backup medium %1 is in use by another backup, purge or fetch. Run this one again when "
     u"that has ended."},
};

// One text of one message number, matched exactly before any engine-code lookup is tried.
struct NumberText {
  uint16_t number;
  const char16_t* text;
};

// Texts of Windows errors and of HRESULTs, ascending by message number.
constexpr NumberText kNumberTexts[] = {
    {149, u"Comparing with the previous backup."},
    {151, u"Backing up drive %c:."},
    {152, u"Walking drive %c:."},
    {180, u"%s in %s could not be opened and was skipped."},
    {181, u"Comparing a file with its last backup."},
    {182, u"Setting aside a file that is no longer selected."},
    {183, u"Recording a file that was deleted."},
    {184, u"Backing up a new file."},
    {185, u"Opening the previous catalog."},
    {295, u"Restoring files."},
    {296, u"%s already exists."},
    {297, u"%s replaced (all existing files are replaced)."},
    {298, u"%s replaced."},
    {299, u"%s could not be decrypted or uncompressed with any key."},
    {300, u"%s does not match its backup and was not restored."},
    {301, u"The times of %s could not be set."},
    {302, u"The attributes of %s could not be set."},
    {303, u"%u file attempted, %u restored."},
    {304, u"%u files attempted, %u restored."},
    {314, u"Dialing %s."},
    {315, u"Connecting to the network."},
    {316, u"Logging in to %s."},
    {317, u"Connected to %s."},
    {318, u"Disconnecting."},
    {319, u"%s bytes transferred."},
    {320, u"Waiting to connect again: %s"},
    {333, u"The restore path is too long: %s"},
    {10501, u"The file was not found."},
    {10502, u"The path was not found."},
    {10503, u"Access was denied."},
    {10504, u"An invalid handle was used."},
    {10505, u"The file is in use by another process."},
    {10506, u"There is not enough memory to complete the operation."},
    {10507, u"A parameter is not valid."},
    {10508, u"The dial-up port is already open."},
    {10509, u"The remote computer ended the dial-up connection."},
    {10510, u"The modem or dial-up device reported a hardware failure."},
    {10511,
     u"The dial-up server refused the account: it is disabled, expired or restricted, or its "
     u"password must be changed."},
    {10512, u"The line is busy."},
    {10513, u"A voice answered instead of a modem."},
    {10514, u"There was no answer."},
    {10515, u"No carrier was detected."},
    {10516, u"There is no dial tone."},
    {10517, u"The dial-up server rejected the user name or password."},
    {10518, u"The dial-up connection failed."},
    {10519, u"The dial-up service was given an invalid buffer."},
    {10520, u"The dial-up phone book could not be opened."},
    {10521, u"The dial-up entry was not found in the phone book."},
    {10522, u"The medium is write-protected."},
    {10523, u"The device is not ready."},
    {10524, u"The disk is full."},
    {10525, u"The file exists."},
    {10526, u"There is not enough space on the disk."},
    {10527, u"The file name, folder name or volume label syntax is incorrect."},
    {10528, u"A file or folder of that name already exists."},
    {10529, u"The file name or extension is too long."},
    {10530,
     u"The name is not valid UTF-8 text, so it cannot be an engine path: the file was left "
     u"out. Rename it to back it up."},
    {10550, u"The function is not implemented."},
    {10551, u"The operation was aborted."},
    {10552, u"An unspecified failure occurred."},
    {10553, u"An unexpected failure occurred."},
    {10554, u"The requested interface is not supported."},
    {10555, u"An invalid pointer was used."},
};

// True when key(item) strictly increases through the array, so duplicates fail as well as
// disorder; arrays of zero or one element pass.
template <typename T, size_t N, typename Key>
constexpr bool Ascending(const T (&items)[N], Key key) {
  for (size_t i = 1; i < N; ++i) {
    // Equal keys would let lower_bound stop at the first of them, so the later text could never be
    // found.
    if (key(items[i]) <= key(items[i - 1])) return false;
  }
  return true;
}
// The lower_bound searches in EngineMessageText need these orders; an entry added out of place
// stops the build instead of silently becoming unreachable.
static_assert(Ascending(kCodeTexts, [](const CodeText& t) { return t.code; }));
static_assert(Ascending(kNumberTexts, [](const NumberText& t) { return t.number; }));

// Finds the range holding code: upper_bound yields the first range starting above code, so the one
// before it is the only candidate. For 0x20000067 the candidate is 0x20000064..0x20000066, whose
// last is below the code, so the result is null.
const ListedRange* FindListed(uint32_t code) {
  const auto* end = std::end(kListed);
  const auto* it =
      std::upper_bound(std::begin(kListed), end, code,
                       [](uint32_t c, const ListedRange& r) { return c < r.range.first; });
  // The code lies below the first range, e.g. 0x20000000, so no range can hold it.
  if (it == std::begin(kListed)) return nullptr;
  --it;
  // The upper end is inclusive: 0x20000066 is listed, while 0x20000067 falls in the gap.
  return code <= it->range.last ? it : nullptr;
}

// Adapts EngineMessageText to the StringTable interface, so the resource manager can look up the
// compiled-in texts the same way it uses a module's table.
class EngineTable final : public StringTable {
 public:
  // Returned views point at string literals, so they outlive the call; an empty view means the
  // number has no text.
  std::u16string_view Find(uint16_t number) const override { return EngineMessageText(number); }
};

}  // namespace

// Converts the compile-time array to a span covering every range, in kListed order.
std::span<const CodeRange> ListedEngineCodeRanges() {
  return kListedRanges;
}

// A code is listed when some range holds it, even without an own text in kCodeTexts; a text does
// not imply listing, since 0x20000078 has one but lies outside every range.
bool IsListedEngineCode(uint32_t code) {
  return FindListed(code) != nullptr;
}

// Searches three tables in turn (message numbers, then per-code texts, then range fallbacks) and
// returns the first hit, or an empty view.
std::u16string_view EngineMessageText(uint16_t number) {
  // lower_bound gives the first entry not below number, so the equality test that follows decides
  // whether the number is present.
  const auto* n = std::lower_bound(std::begin(kNumberTexts), std::end(kNumberTexts), number,
                                   [](const NumberText& t, uint16_t v) { return t.number < v; });
  if (n != std::end(kNumberTexts) && n->number == number) return n->text;
  // A number below 20000 has no engine code; returning here also keeps the subtraction below from
  // wrapping.
  if (number < 20000) return {};
  // Reverses EngineMessageNumber for numbers from 20000 up: 20105 gives 105, so code 0x20000069,
  // whose text is "Invalid argument." Only codes whose low 16 bits are at most 45535 can be
  // reached this way.
  const uint32_t code = 0x20000000u + (number - 20000u);
  const auto* c = std::lower_bound(std::begin(kCodeTexts), std::end(kCodeTexts), code,
                                   [](const CodeText& t, uint32_t v) { return t.code < v; });
  // A code's own text wins over its range's fallback: 0x20000069 answers with its own text, while
  // its neighbour 0x20000068 falls through to the general text of range 0x20000068..0x20000073.
  if (c != std::end(kCodeTexts) && c->code == code) return c->text;
  // A listed code without an own text, such as 0x20000001, gets the shared text of its range.
  if (const ListedRange* r = FindListed(code)) return r->text;
  // The code has neither an own text nor a listing, e.g. 0x20000067, so the result is empty.
  return {};
}

// A function-local static is built once, on the first call, with C++'s thread-safe initialization
// and lives to program end, so every caller gets the same object.
const StringTable& EngineStringTable() {
  static const EngineTable table;
  return table;
}

}  // namespace bueng
