// Host-side tests: load the built library with dlopen, as a host does, and drive it through the
// C header only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bueng/bueng.h"
#include "support/TempDir.h"

namespace {

// The code that every refusal check below compares against. A call counts as passing when its
// answer is anything else.
constexpr uint32_t kInvalid = BUENG_E_INVALID_ARGUMENT;

// Used both by dlopen and by the nm command in the symbol-table test, so both see the same
// library.
const char* LibraryPath() {
  // BUENG_TEST_LIB lets a build point the tests at a particular library file. Without it, the bare
  // name "libbueng.so" is used as it stands.
  const char* path = std::getenv("BUENG_TEST_LIB");
  return path ? path : "libbueng.so";
}

// The library, loaded once for all tests of this program. Drives C, D and E are folders of a
// temporary directory and no other drive is mapped, so whatever an operation does with the
// test's paths stays inside it.
struct Library {
  // Subfolders C, D and E of this directory become the roots of the drives of those letters. It
  // lives as long as the static Library, so the roots stay valid for every test.
  bueng::test::TempDir drives;
  // Stays null when dlopen fails. The other pointers then stay null too, and SetUp reports the
  // failure instead of letting a test call through null.
  void* handle = nullptr;
  // Each of these is null when dlsym cannot find the symbol. The constructor checks getInterface
  // and setDriveRoot before calling them.
  BuEngGetVersionFn getVersion = nullptr;
  BuEngGetInterfaceFn getInterface = nullptr;
  BuEngSetDriveRootFn setDriveRoot = nullptr;
  // The one interface object the library hands out. Every operation is reached through its vtbl,
  // with this object as the first argument.
  BuEngInterface* engine = nullptr;

  Library() {
    // Removed from this process's environment before the library is loaded, so the drive roots
    // come from the setDriveRoot calls below.
    unsetenv("BUENG_DRIVES");
    // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here rather
    // than at some later call. RTLD_LOCAL keeps the library's symbols out of the global namespace,
    // as a host loading a plug-in would.
    handle = dlopen(LibraryPath(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    getVersion = reinterpret_cast<BuEngGetVersionFn>(dlsym(handle, "BuEngGetVersion"));
    getInterface = reinterpret_cast<BuEngGetInterfaceFn>(dlsym(handle, "BuEngGetInterface"));
    setDriveRoot = reinterpret_cast<BuEngSetDriveRootFn>(dlsym(handle, "BuEngSetDriveRoot"));
    // A null getInterface leaves engine null, which SetUp turns into a failed assertion.
    if (getInterface) getInterface(&engine);
    // Each letter becomes a folder of the temporary directory, and then that folder is registered
    // as the root of the drive of the same letter.
    for (const char* letter : {"C", "D", "E"}) {
      drives.mkdir(letter);
      // Widens the ASCII letter into a one-unit UTF-16 string. The array's second unit is its
      // terminator, so "C" becomes {u'C', 0}.
      const char16_t root[2] = {static_cast<char16_t>(letter[0]), 0};
      if (setDriveRoot) setDriveRoot(root, (drives / letter).c_str());
    }
  }
};

// Progress objects whose every function answers "go on".
uint32_t GoOn(BuEngStatisticsProgress*) {
  // All four progress functions ignore their arguments and return 0, so statistics and estimates
  // run to the end without the test steering them.
  return 0;
}
uint32_t GoOnRule(BuEngStatisticsProgress*, int32_t, uint32_t, uint32_t) {
  return 0;
}
uint32_t GoOnDirectory(BuEngStatisticsProgress*, const char16_t*, uint32_t, uint32_t) {
  return 0;
}
uint32_t GoOnFile(BuEngStatisticsProgress*, const char16_t*, const char16_t*,
                  const BuEngRuleFileRecord*) {
  return 0;
}
// Aggregate initialization fills the vtbl fields in declaration order, so these four must stay in
// the order the struct declares its slots: rule, directory, file, then the plain one.
const BuEngStatisticsProgressVtbl kQuietStatistics = {GoOnRule, GoOnDirectory, GoOnFile, GoOn};

// A function-local static is built on first use, so the library is loaded once, before the first
// SetUp, and stays loaded for the rest of the program. State set by one test is therefore still
// there in later tests.
Library& Lib() {
  static Library lib;
  return lib;
}

class Abi : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running. dlerror supplies the loader's
    // message for the failed dlopen.
    ASSERT_NE(Lib().handle, nullptr) << dlerror();
    ASSERT_NE(Lib().engine, nullptr);
  }
  // Shortcuts for the calls: e() is the object passed as each operation's first argument, and v()
  // is its table of operations.
  BuEngInterface* e() { return Lib().engine; }
  const BuEngInterfaceVtbl& v() { return *Lib().engine->vtbl; }
};

// Checks the library's exported surface. nm prints each defined dynamic symbol as address, type
// and name; every name must start with "BuEng", and the three entry points Library looks up must
// be among them.
TEST_F(Abi, DynamicSymbolTableHoldsOnlyTheEngineExports) {
  // The single quotes keep a BUENG_TEST_LIB path with spaces as one argument to the shell.
  const std::string command = std::string("nm -D --defined-only '") + LibraryPath() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  char line[1024];
  // fgets reads at most 1023 characters per call, so a longer line arrives in pieces. Each piece
  // is parsed as its own line.
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, type, name;
    // Lines with fewer than three fields are skipped rather than taken as a name.
    if (!(fields >> address >> type >> name)) continue;
    names.push_back(name);
  }
  // pclose returns nm's exit status. A nonzero value means nm failed or was not found, and the
  // collected names cannot be trusted.
  ASSERT_EQ(pclose(pipe), 0) << command;
  // rfind with start position 0 can only match at the front. "BuEngGetVersion" gives 0, while a
  // name such as "malloc" gives npos and fails with its name in the message.
  for (const auto& name : names) EXPECT_EQ(name.rfind("BuEng", 0), 0u) << name << " is exported";
  for (const char* want : {"BuEngGetVersion", "BuEngGetInterface", "BuEngSetDriveRoot"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
}

// Null out-pointers are refused, and a second getInterface must return the same object the
// constructor received.
TEST_F(Abi, Exports) {
  uint32_t version = 0;
  EXPECT_EQ(Lib().getVersion(&version), 0u);
  EXPECT_EQ(version, BUENG_VERSION);
  EXPECT_EQ(Lib().getVersion(nullptr), kInvalid);
  EXPECT_EQ(Lib().getInterface(nullptr), kInvalid);
  BuEngInterface* again = nullptr;
  EXPECT_EQ(Lib().getInterface(&again), 0u);
  EXPECT_EQ(again, e());  // one object per process
  // Reads the vtbl as an array of BUENG_OPERATION_COUNT pointers, so every one of that many slots
  // must be filled. An operation left unset shows up by its slot index.
  const auto* slots = reinterpret_cast<void* const*>(e()->vtbl);
  for (int i = 0; i < BUENG_OPERATION_COUNT; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
}

// The settings a host sets by name: the known names, nothing else.
TEST_F(Abi, EngineValuesAndTexts) {
  // These two exports are not resolved by Library. They are looked up here, and the test stops if
  // either is missing.
  const auto setValue =
      reinterpret_cast<BuEngSetEngineValueFn>(dlsym(Lib().handle, "BuEngSetEngineValue"));
  const auto setText =
      reinterpret_cast<BuEngSetEngineTextFn>(dlsym(Lib().handle, "BuEngSetEngineText"));
  ASSERT_NE(setValue, nullptr);
  ASSERT_NE(setText, nullptr);
  // A null name is refused, and so is a name that is not a value setting. "CaFile" exists, but
  // only as a text, so setting it as a value is refused as well.
  EXPECT_EQ(setValue(nullptr, 1), kInvalid);
  EXPECT_EQ(setValue(u"MachineId", 1), kInvalid);
  EXPECT_EQ(setValue(u"CaFile", 1), kInvalid);  // a text setting
  // Each switch accepts both 1 and 0. The loop ends with 0 in each, so the engine shared by later
  // tests sees every switch off.
  for (const char16_t* name : {u"KeepPosixMetadata", u"VerboseDirectoryWalk", u"RequireTls"}) {
    EXPECT_EQ(setValue(name, 1), 0u);
    EXPECT_EQ(setValue(name, 0), 0u);
  }

  // A null name or a null text is refused before anything else is looked at.
  EXPECT_EQ(setText(nullptr, u"x"), kInvalid);
  EXPECT_EQ(setText(u"CaFile", nullptr), kInvalid);
  // The credentials are no text a host sets this way, nor are the switches.
  EXPECT_EQ(setText(u"AccessToken", u"00112233445566778899AABBCCDDEEFF"), kInvalid);
  EXPECT_EQ(setText(u"RequireTls", u"1"), kInvalid);
  EXPECT_EQ(setText(u"RedirName", u"example.org"), kInvalid);
  // Both text settings take a path and then the empty text. Each loop pass ends with the setting
  // cleared, so no later test runs with an extra CA file or a service domain.
  for (const char16_t* name : {u"CaFile", u"ServiceDomain"}) {
    EXPECT_EQ(setText(name, u"/etc/ssl/extra.pem"), 0u);
    EXPECT_EQ(setText(name, u""), 0u);  // cleared
  }
  // 4096 units are taken; a text without a terminator in its first 4097 is refused unread.
  std::u16string longest(4096, u'a');
  // longest holds 4096 units, and c_str supplies the terminator as unit 4097, so it falls within
  // the limit and is accepted.
  EXPECT_EQ(setText(u"CaFile", longest.c_str()), 0u);
  // make_unique zero-fills the array, but the fill below overwrites all 4097 units. No terminator
  // is left, so the engine has to stop counting by itself and refuse.
  const auto unterminated = std::make_unique<char16_t[]>(4097);
  std::fill(unterminated.get(), unterminated.get() + 4097, u'a');
  // Reset to the empty text, so the last successful value is not carried into later tests.
  EXPECT_EQ(setText(u"CaFile", unterminated.get()), kInvalid);
  EXPECT_EQ(setText(u"CaFile", u""), 0u);
}

// ---- Arguments that pass every check, and the path that a row replaces ----------------------

// A path with no terminator within its 260 units: too long, and the engine must not read past it.
std::unique_ptr<char16_t[]> UnterminatedPath() {
  // Fills BUENG_MAX_PATH units and never writes a zero. A reader that looks for the terminator
  // would pass the last element, so the engine must stop at the limit.
  auto p = std::make_unique<char16_t[]>(BUENG_MAX_PATH);
  p[0] = u'C';
  p[1] = u':';
  // The first loop fills units 2 and on with backslashes, and the second overwrites units 3 and on
  // with 'a'. Only unit 2 keeps its backslash, giving "C:\aaa…" with no end.
  for (int i = 2; i < BUENG_MAX_PATH; ++i) p[i] = u'\\';
  for (int i = 3; i < BUENG_MAX_PATH; ++i) p[i] = u'a';
  return p;
}

// One fresh set of arguments that pass every check. Each path row swaps exactly one of them for
// the path under test. Several members point into this same object (counts.items,
// entry.folderPath, entryPtrs, account, pathRecord.path), so an Args must be used where it was
// built. A moved copy would still point into the old object.
struct Args {
  // The paths lie on drives C, D and E, which the constructor of Library maps into the temporary
  // directory. Whatever an operation does with them stays there.
  const char16_t* list = u"C:\\work\\rules.icl";
  const char16_t* media = u"D:\\media";
  const char16_t* loc = u"office";
  const char16_t* set = u"Home";
  const char16_t* dest = u"E:\\restore";
  const char16_t* file = u"C:\\data\\a.txt";
  BuEngRuleRecord rule{};
  BuEngSelectionTotals totals{};
  BuEngSelectionTotals countItems[4]{};
  BuEngRuleCounts counts{};
  BuEngStatisticsProgress stats{&kQuietStatistics};
  // Out-values for the operations. key starts at 1, and the reserved-argument edge case passes it
  // twice.
  uint32_t flag = 0, count = 0, v32a = 0, v32b = 0;
  uint64_t key = 1, v64a = 0, v64b = 0;
  // account points at the record embedded in accountEx. Operations taking the plain record and
  // those taking the extended one therefore see the same account data.
  std::unique_ptr<BuEngAccountRecordEx> accountEx = std::make_unique<BuEngAccountRecordEx>();
  BuEngAccountRecord* account = &accountEx->account;
  // A separate account record, used only as the output of GetSetInfo and ReadSetDescriptorEx, so
  // those outputs never overwrite the input account.
  std::unique_ptr<BuEngAccountRecord> image = std::make_unique<BuEngAccountRecord>();
  BuEngSetDescription description{};
  BuEngCatalogEntryRecord entry{};
  // A one-element array of entry pointers for the operations that take a list of records by
  // pointer.
  const BuEngCatalogEntryRecord* entryPtrs[1] = {&entry};
  BuEngCatalogEntryRecord entries[2]{};
  BuEngFolderChildRecord children[2]{};
  BuEngEntryRevision revision{};
  BuEngRevisionSummary summaries[2]{};
  BuEngFolderTotals direct{}, subtree{};
  // A single entry number, 0, for the operations that take a list of numbers.
  uint32_t numbers[1] = {0};
  uint32_t results[2] = {};
  uint64_t times[2] = {};
  // "C:\data\" is 8 units. With its terminator it makes the 9 that the constructor stores in
  // entry.folderPathLength.
  char16_t folderBuffer[BUENG_MAX_PATH] = u"C:\\data\\";
  char16_t catalogPath[BUENG_MAX_PATH] = {};
  // Sixteen zero bytes that both blob records point at, with their size stored as sizeof
  // blobBytes, so a blob argument always has data behind it.
  unsigned char blobBytes[16] = {};
  BuEngCatalogBlob16 blob16{};
  BuEngCatalogBlob32 blob32{};
  BuEngPathRecord pathRecord{};
  BuEngPathRecordWithTarget pathTarget{};

  Args() {
    rule.type = BUENG_RULE_INCLUDE;
    // sizeof a string literal includes its terminator. u"C:\\*\\*" is 6 units plus the zero, so 14
    // bytes are copied and rule.text ends terminated.
    std::memcpy(rule.text, u"C:\\*\\*", sizeof(u"C:\\*\\*"));
    // Must match countItems, which has 4 elements. The engine may write up to this many totals.
    counts.size = 4;
    counts.items = countItems;
    // The V0 tag is the starting value. The GetSetInfoEx and RunBackupDrivesEx edge cases
    // overwrite it to check which tags are accepted.
    accountEx->versionTag = BUENG_ACCOUNT_TAG_V0;
    // "Home" is copied with its terminator, 5 units or 10 bytes, so the account names the same set
    // as the set argument.
    std::memcpy(account->setName, u"Home", sizeof(u"Home"));
    entry.attributes = 0x20;
    std::memcpy(entry.name, u"a.txt", sizeof(u"a.txt"));
    entry.folderPath = folderBuffer;
    entry.folderPathCapacity = BUENG_MAX_PATH;
    // The folder length used by the entry rows. The "list entry without folder length" case sets
    // it to 0 to see that refused.
    entry.folderPathLength = 9;
    // The second field of each blob is the byte count, 16, and the last field points at blobBytes.
    blob16 = {0, sizeof blobBytes, {}, blobBytes};
    blob32 = {0, sizeof blobBytes, blobBytes};
    pathRecord.path = file;
    // pathTarget gets a copy of the finished path record, so its path also points at the file
    // literal.
    pathTarget.record = pathRecord;
    // Done last, so both copies carry the name, attributes and folder fields set above. Both also
    // point at the same folderBuffer.
    entries[0] = entries[1] = entry;
  }
};

using Call =
    std::function<uint32_t(BuEngInterface*, const BuEngInterfaceVtbl&, Args&, const char16_t*)>;
// name labels failures, and call runs one operation with the path under test in place of one
// argument.
struct PathCase {
  const char* name;
  Call call;
};

// One row per path argument: the operation called with `p` in that argument's place.
std::vector<PathCase> PathCases() {
  // Generic lambdas convert to Call because std::function accepts any callable that takes these
  // four arguments. A dotted name says which argument p replaces; a bare name means the
  // operation's only path argument.
  return {
      {"GetRuleCount",
       [](auto e, auto& v, Args& a, auto p) { return v.GetRuleCount(e, p, &a.count); }},
      {"AddRules", [](auto e, auto& v, Args& a, auto p) { return v.AddRules(e, p, &a.rule, 1); }},
      {"AddRule", [](auto e, auto& v, Args& a, auto p) { return v.AddRule(e, p, &a.rule); }},
      {"GetRule", [](auto e, auto& v, Args& a, auto p) { return v.GetRule(e, p, 0, &a.rule); }},
      {"DeleteRule", [](auto e, auto& v, Args&, auto p) { return v.DeleteRule(e, p, 0); }},
      {"ReplaceRule",
       [](auto e, auto& v, Args& a, auto p) { return v.ReplaceRule(e, p, 0, &a.rule); }},
      {"GetRuleStatistics",
       [](auto e, auto& v, Args& a, auto p) {
         // flag and count are plain out-values. The statistics object answers "go on" to every
         // callback.
         return v.GetRuleStatistics(e, p, &a.counts, &a.stats, &a.flag);
       }},
      {"GetRuleSelectionTotals",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetRuleSelectionTotals(e, p, 0, &a.totals, &a.stats, &a.flag);
       }},
      {"GetBackupEstimate.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetBackupEstimate(e, p, a.loc, a.set, a.list, &a.totals, &a.stats, &a.flag);
       }},
      {"GetBackupEstimate.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetBackupEstimate(e, a.media, p, a.set, a.list, &a.totals, &a.stats, &a.flag);
       }},
      {"GetBackupEstimate.setName",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetBackupEstimate(e, a.media, a.loc, p, a.list, &a.totals, &a.stats, &a.flag);
       }},
      {"GetBackupEstimate.listFile",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetBackupEstimate(e, a.media, a.loc, a.set, p, &a.totals, &a.stats, &a.flag);
       }},
      {"GetSelectionTotals",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetSelectionTotals(e, p, &a.totals, &a.stats, &a.flag);
       }},
      {"GetRuleStatistics2",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetRuleStatistics2(e, p, &a.counts, &a.stats);
       }},
      {"GetRuleSelectionTotals2",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetRuleSelectionTotals2(e, p, 0, &a.totals, &a.stats);
       }},
      {"GetBackupEstimate2.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetBackupEstimate2(e, p, a.loc, a.set, a.list, &a.totals, &a.stats);
       }},
      {"GetBackupEstimate2.listFile",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetBackupEstimate2(e, a.media, a.loc, a.set, p, &a.totals, &a.stats);
       }},
      {"GetSelectionTotals2",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetSelectionTotals2(e, p, &a.totals, &a.stats);
       }},
      {"RunFetchSession.destination",
       [](auto e, auto& v, Args& a, auto p) {
         // The null arguments are optional pointers the engine must accept as absent. Otherwise
         // the normal-path call would fail for them rather than for p.
         return v.RunFetchSession(e, p, a.loc, a.account, nullptr, &a.count, nullptr);
       }},
      {"RunFetchSession.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RunFetchSession(e, a.media, p, a.account, nullptr, &a.count, nullptr);
       }},
      {"GetSetCount.mediaId",
       [](auto e, auto& v, Args& a, auto p) { return v.GetSetCount(e, p, a.loc, &a.count); }},
      {"GetSetCount.location",
       [](auto e, auto& v, Args& a, auto p) { return v.GetSetCount(e, a.media, p, &a.count); }},
      {"GetSetInfo.mediaId", [](auto e, auto& v, Args& a,
                                auto p) { return v.GetSetInfo(e, p, a.loc, 0, a.image.get()); }},
      {"GetSetInfo.location", [](auto e, auto& v, Args& a,
                                 auto p) { return v.GetSetInfo(e, a.media, p, 0, a.image.get()); }},
      {"RunBackup.listFile",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RunBackup(e, p, a.media, a.loc, a.account, 0, nullptr, &a.count);
       }},
      {"RunBackup.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RunBackup(e, a.list, p, a.loc, a.account, 0, nullptr, &a.count);
       }},
      {"RunBackup.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RunBackup(e, a.list, a.media, p, a.account, 0, nullptr, &a.count);
       }},
      {"RunBackup2.listFile",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RunBackup2(e, p, a.media, a.loc, a.account, 0, nullptr);
       }},
      {"ReadSetDescriptor.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         // Mode 1 is used throughout. The edge cases show that mode 2 is refused.
         return v.ReadSetDescriptor(e, 1, 0, p, a.loc, a.account, &a.description);
       }},
      {"ReadSetDescriptor.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.ReadSetDescriptor(e, 1, 0, a.media, p, a.account, &a.description);
       }},
      {"FindCatalogEntry.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.FindCatalogEntry(e, 0, p, a.loc, a.account, &a.entry, &a.key, &a.count);
       }},
      {"ScanCatalog.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.ScanCatalog(e, 1, 0, a.media, p, a.account, &a.revision);
       }},
      {"OpenCatalog.mediaId",
       [](auto e, auto& v, Args& a, auto p) { return v.OpenCatalog(e, p, a.loc, a.account); }},
      {"OpenCatalog.location",
       [](auto e, auto& v, Args& a, auto p) { return v.OpenCatalog(e, a.media, p, a.account); }},
      {"RestoreEntry.source",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RestoreEntry(e, 0, p, a.loc, a.account, 1, a.dest, 0, nullptr);
       }},
      {"RestoreEntry.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RestoreEntry(e, 0, a.media, p, a.account, 1, a.dest, 0, nullptr);
       }},
      {"RestoreEntry.destination",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RestoreEntry(e, 0, a.media, a.loc, a.account, 1, p, 0, nullptr);
       }},
      {"RestoreEntriesByRecord.source",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RestoreEntriesByRecord(e, a.entryPtrs, 1, p, a.loc, a.account, 1, a.dest, 0,
                                         nullptr, a.results);
       }},
      {"RestoreEntries.destination",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RestoreEntries(e, a.numbers, 1, a.media, a.loc, a.account, 1, p, 0, nullptr,
                                 a.results);
       }},
      {"PurgeBackupSet.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.PurgeBackupSet(e, nullptr, p, a.loc, a.account, nullptr);
       }},
      {"PurgeBackupSet2.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.PurgeBackupSet2(e, a.media, p, a.account, nullptr);
       }},
      {"PurgeVersions.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.PurgeVersions(e, p, a.loc, 3, a.account, nullptr);
       }},
      {"PurgeEntry.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.PurgeEntry(e, &a.entry, a.media, p, a.account, nullptr);
       }},
      {"PurgeEntryNumber.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.PurgeEntryNumber(e, 0, p, a.loc, a.account, nullptr);
       }},
      {"PurgeEntries.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.PurgeEntries(e, a.entryPtrs, 1, p, a.loc, a.account, nullptr);
       }},
      {"PurgeEntryNumbers.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.PurgeEntryNumbers(e, a.numbers, 1, a.media, p, a.account, nullptr);
       }},
      {"SetBaseDirectory", [](auto e, auto& v, Args&, auto p) { return v.SetBaseDirectory(e, p); }},
      {"SetArchiveDirectory",
       [](auto e, auto& v, Args&, auto p) { return v.SetArchiveDirectory(e, p); }},
      {"SetCslFilePath", [](auto e, auto& v, Args&, auto p) { return v.SetCslFilePath(e, p); }},
      {"SetRedirectorName",
       [](auto e, auto& v, Args&, auto p) { return v.SetRedirectorName(e, p); }},
      {"OpenCatalogForFolder.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         // An empty folder is passed, so only the media id decides whether the call is refused.
         return v.OpenCatalogForFolder(e, p, a.loc, a.set, u"");
       }},
      {"OpenCatalogForFolder.folder",
       [](auto e, auto& v, Args& a, auto p) {
         return v.OpenCatalogForFolder(e, a.media, a.loc, a.set, p);
       }},
      {"ModifyCatalogFromList.listFile",
       [](auto e, auto& v, Args& a, auto p) {
         return v.ModifyCatalogFromList(e, 2, p, a.media, a.loc, a.set, a.catalogPath);
       }},
      {"ModifyCatalogFromList.mediaRoot",
       [](auto e, auto& v, Args& a, auto p) {
         return v.ModifyCatalogFromList(e, 2, a.list, p, a.loc, a.set, a.catalogPath);
       }},
      {"ModifyCatalogAddEntries.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.ModifyCatalogAddEntries(e, 2, a.entries, 1, a.media, p, a.set, a.catalogPath);
       }},
      {"ModifyCatalogRemoveEntries.setName",
       [](auto e, auto& v, Args& a, auto p) {
         return v.ModifyCatalogRemoveEntries(e, 2, a.entries, 1, a.media, a.loc, p, a.catalogPath);
       }},
      {"GetEntriesByNumber.setName",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetEntriesByNumber(e, &a.key, 1, a.media, a.loc, p, 2, a.entries, nullptr);
       }},
      {"FindEntriesByPath.paths",
       [](auto e, auto& v, Args& a, auto p) {
         // p is the second of two paths, so the check has to look at every element and not just
         // the first. RestorePathsAsOf repeats this case.
         const char16_t* paths[] = {a.file, p};
         return v.FindEntriesByPath(e, paths, 2, a.media, a.loc, a.set, 2, a.entries, nullptr,
                                    nullptr);
       }},
      {"FindEntriesByPath.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         const char16_t* paths[] = {a.file};
         return v.FindEntriesByPath(e, paths, 1, p, a.loc, a.set, 2, a.entries, nullptr, nullptr);
       }},
      {"ModifyCatalogVariables.mediaRoot",
       [](auto e, auto& v, Args& a, auto p) {
         return v.ModifyCatalogVariables(e, p, a.loc, a.set, &a.blob16, a.catalogPath);
       }},
      {"GetCatalogBlob.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetCatalogBlob(e, a.media, p, a.set, &a.blob16);
       }},
      {"RunBackupDrives.drives",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RunBackupDrives(e, p, &a.blob16, a.media, a.loc, a.account, 0, nullptr, &a.count);
       }},
      {"RunBackupDrives.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         // The drives argument is the one-letter text "C". RunBackupDrives32 below passes two
         // letters, "CD".
         return v.RunBackupDrives(e, u"C", &a.blob16, p, a.loc, a.account, 0, nullptr, &a.count);
       }},
      {"RunBackupPaths.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RunBackupPaths(e, &a.pathRecord, 1, &a.blob16, a.media, p, a.account, 0, nullptr,
                                 &a.count);
       }},
      {"RestoreFromListFile.listFile",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RestoreFromListFile(e, p, a.media, a.loc, a.account, 1, a.dest, 0, 0, nullptr);
       }},
      {"RestoreFromListFile.source",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RestoreFromListFile(e, a.list, p, a.loc, a.account, 1, a.dest, 0, 0, nullptr);
       }},
      {"RestorePaths.paths",
       [](auto e, auto& v, Args& a, auto p) {
         const char16_t* paths[] = {p};
         return v.RestorePaths(e, paths, 1, a.media, a.loc, a.account, 1, a.dest, 0, 0, nullptr);
       }},
      {"RestorePaths.destination",
       [](auto e, auto& v, Args& a, auto p) {
         const char16_t* paths[] = {a.file};
         return v.RestorePaths(e, paths, 1, a.media, a.loc, a.account, 1, p, 0, 0, nullptr);
       }},
      {"ListAddText.listFile",
       [](auto e, auto& v, Args& a, auto p) { return v.ListAddText(e, p, a.file); }},
      {"ListAddText.text",
       [](auto e, auto& v, Args& a, auto p) { return v.ListAddText(e, a.list, p); }},
      {"ListAddPath.listFile",
       [](auto e, auto& v, Args& a, auto p) { return v.ListAddPath(e, p, &a.pathRecord); }},
      {"ListAddPath.record.path",
       [](auto e, auto& v, Args& a, auto p) {
         // Only a copy of the record gets p, so a.pathRecord keeps its valid path for any other
         // use of the same Args.
         BuEngPathRecord record = a.pathRecord;
         record.path = p;
         return v.ListAddPath(e, a.list, &record);
       }},
      {"ListAddEntry.listFile",
       [](auto e, auto& v, Args& a, auto p) { return v.ListAddEntry(e, p, 2, &a.entry); }},
      {"ListDelete", [](auto e, auto& v, Args&, auto p) { return v.ListDelete(e, p); }},
      {"ListClose", [](auto e, auto& v, Args&, auto p) { return v.ListClose(e, p); }},
      {"PurgeFromListFile.listFile",
       [](auto e, auto& v, Args& a, auto p) {
         return v.PurgeFromListFile(e, p, a.media, a.loc, a.account, nullptr);
       }},
      {"RunFetchSession2.destination",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RunFetchSession2(e, p, a.loc, a.account, nullptr, nullptr);
       }},
      {"ProcessReturnFile.returnFile",
       [](auto e, auto& v, Args& a, auto p) {
         return v.ProcessReturnFile(e, p, a.account, a.dest);
       }},
      {"ProcessReturnFile.destination",
       [](auto e, auto& v, Args& a, auto p) {
         return v.ProcessReturnFile(e, a.list, a.account, p);
       }},
      {"CopyCatalogToSet.mediaRoot",
       [](auto e, auto& v, Args& a, auto p) {
         return v.CopyCatalogToSet(e, 2, p, a.loc, nullptr, a.set, a.catalogPath);
       }},
      {"CopyCatalogToSet.newSetName",
       [](auto e, auto& v, Args& a, auto p) {
         return v.CopyCatalogToSet(e, 2, a.media, a.loc, a.set, p, a.catalogPath);
       }},
      {"ModifyCatalogVariables32.setName",
       [](auto e, auto& v, Args& a, auto p) {
         return v.ModifyCatalogVariables32(e, a.media, a.loc, p, &a.blob32, a.catalogPath);
       }},
      {"GetCatalogBlob32.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetCatalogBlob32(e, p, a.loc, a.set, &a.blob32);
       }},
      {"RunBackupDrives32.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RunBackupDrives32(e, u"CD", &a.blob32, a.media, p, a.account, 0, nullptr,
                                    &a.count);
       }},
      {"RunBackupPaths32.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RunBackupPaths32(e, &a.pathRecord, 1, &a.blob32, p, a.loc, a.account, 0, nullptr,
                                   &a.count);
       }},
      {"ReadSetDescriptorEx.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.ReadSetDescriptorEx(e, p, a.loc, a.account, &a.description, a.image.get());
       }},
      {"GetFolderInfo.folder",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetFolderInfo(e, a.media, a.loc, a.set, p, &a.direct, &a.subtree);
       }},
      {"GetFolderChildren.setName",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetFolderChildren(e, a.media, a.loc, p, u"C:", 0, 2, a.children);
       }},
      {"GetFolderEntries.folder",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetFolderEntries(e, a.media, a.loc, a.set, p, 0, 0, 2, a.entries, nullptr);
       }},
      {"ListAddPathWithTarget.record.path",
       [](auto e, auto& v, Args& a, auto p) {
         // The same copying, with the path nested one level down inside the record that carries a
         // target.
         BuEngPathRecordWithTarget record = a.pathTarget;
         record.record.path = p;
         return v.ListAddPathWithTarget(e, a.list, &record);
       }},
      {"GetRevisions.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetRevisions(e, 3, p, a.loc, a.set, 2, &a.count, a.summaries);
       }},
      {"GetRevisionTimes.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetRevisionTimes(e, a.media, p, a.set, 2, &a.count, a.times);
       }},
      {"GetFolderInfoAt.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetFolderInfoAt(e, a.media, p, a.set, u"", 5, &a.direct, &a.subtree);
       }},
      {"GetFolderChildrenAt.folder",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetFolderChildrenAt(e, a.media, a.loc, a.set, p, 5, 1, 2, a.children);
       }},
      {"GetFolderEntriesAt.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.GetFolderEntriesAt(e, p, a.loc, a.set, u"", 5, 1, 0, 2, a.entries, nullptr);
       }},
      {"GetEntryRevisions.path",
       [](auto e, auto& v, Args& a, auto p) {
         // Asks for the newest revision, so only the path argument can make the call invalid.
         return v.GetEntryRevisions(e, a.media, a.loc, a.set, p, BUENG_NEWEST_REVISION, 1, &a.count,
                                    &a.revision);
       }},
      {"ListAddTextWithValue.text",
       [](auto e, auto& v, Args& a, auto p) { return v.ListAddTextWithValue(e, a.list, 9, p); }},
      {"RestorePathsAsOf.paths",
       [](auto e, auto& v, Args& a, auto p) {
         const char16_t* paths[] = {a.file, p};
         return v.RestorePathsAsOf(e, paths, 7, 2, a.media, a.loc, a.account, 1, a.dest, 0, 0,
                                   nullptr);
       }},
      {"RestoreAllAsOf.source",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RestoreAllAsOf(e, 7, p, a.loc, a.account, 1, a.dest, 0, 0, nullptr);
       }},
      {"SetAlternateRoot",
       [](auto e, auto& v, Args&, auto p) { return v.SetAlternateRoot(e, u'D', p); }},
      {"GetSetInfoEx.location",
       [](auto e, auto& v, Args& a, auto p) {
         // GetSetInfoEx is given the extended record, whose tag the constructor set to V0.
         return v.GetSetInfoEx(e, a.media, p, 0, a.accountEx.get());
       }},
      {"RunBackupDrivesEx.mediaId",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RunBackupDrivesEx(e, u"C", &a.blob32, p, a.loc, a.accountEx.get(), 0, nullptr,
                                    &a.count);
       }},
      {"RunBackupPathsEx.location",
       [](auto e, auto& v, Args& a, auto p) {
         return v.RunBackupPathsEx(e, &a.pathRecord, 1, &a.blob32, a.media, p, a.accountEx.get(), 0,
                                   nullptr, &a.count);
       }},
      {"TestPath.listFile",
       [](auto e, auto& v, Args& a, auto p) { return v.TestPath(e, p, a.file, &a.flag); }},
      {"TestPath.path",
       [](auto e, auto& v, Args& a, auto p) { return v.TestPath(e, a.list, p, &a.flag); }},
      {"TestPathInFolder.folder",
       [](auto e, auto& v, Args& a, auto p) {
         return v.TestPathInFolder(e, a.list, p, u"a.txt", &a.flag);
       }},
      {"TestPathInFolder.name",
       [](auto e, auto& v, Args& a, auto p) {
         return v.TestPathInFolder(e, a.list, u"C:\\data\\", p, &a.flag);
       }},
      {"TestDrive",
       [](auto e, auto& v, Args& a, auto p) { return v.TestDrive(e, p, u'C', &a.flag); }},
      {"SetProfilePath", [](auto e, auto& v, Args&, auto p) { return v.SetProfilePath(e, 1, p); }},
  };
}

// Three calls per row: null must be refused, the 260-unit unterminated path must be refused, and
// an ordinary path must get any answer but invalid argument. The third call proves the row's other
// arguments pass, so the first two refusals come from p alone.
TEST_F(Abi, EveryPathArgumentRefusesNullAndTooLong) {
  const auto tooLong = UnterminatedPath();
  const std::u16string normal = u"C:\\data\\folder\\file.txt";
  for (const auto& row : PathCases()) {
    // One Args per row, shared by its three calls. Outputs written by one call stay in it for the
    // next.
    Args args;
    EXPECT_EQ(row.call(e(), v(), args, nullptr), kInvalid) << row.name << " with null";
    EXPECT_EQ(row.call(e(), v(), args, tooLong.get()), kInvalid) << row.name << " with 260 units";
    // The ordinary path is 23 units. Files it names may not exist, so failures such as not-found
    // still count as passing; only invalid argument fails.
    EXPECT_NE(row.call(e(), v(), args, normal.c_str()), kInvalid) << row.name << " with a path";
  }
}

// Expected answers: an exact code, or "any code but invalid argument" for values that pass.
struct Expect {
  // When false, code is ignored and any answer except invalid argument passes.
  bool exact;
  uint32_t code;
};
constexpr Expect Is(uint32_t code) {
  return {true, code};
}
constexpr Expect Passes() {
  return {false, 0};
}

// Like PathCase, but each call builds all its own arguments and carries its expected answer.
struct EdgeCase {
  const char* name;
  std::function<uint32_t(BuEngInterface*, const BuEngInterfaceVtbl&, Args&)> call;
  Expect expect;
};

TEST_F(Abi, ArgumentEdgeCases) {
  // 47 units pass and 48 are refused, so the set-name limit lies exactly between them.
  const std::u16string name47(47, u'n'), name48(48, u'n');
  // The cases run in array order on the one shared engine, so settings they change persist.
  // Throttle ends at 0 and minimum free space at 0. The last accepted archive size, 0x7FFFFFFF, is
  // left in place. Together the archive rows bound the accepted range at 0x80000 to 0x7FFFFFFF:
  // one below the bottom and one above the top are refused.
  const EdgeCase cases[] = {
      {"throttle 101", [](auto e, auto& v, Args&) { return v.SetThrottlePercent(e, 101); },
       Is(kInvalid)},
      {"throttle 100", [](auto e, auto& v, Args&) { return v.SetThrottlePercent(e, 100); }, Is(0)},
      {"throttle 0", [](auto e, auto& v, Args&) { return v.SetThrottlePercent(e, 0); }, Is(0)},
      {"free space -1", [](auto e, auto& v, Args&) { return v.SetMinimumFreeSpace(e, -1); },
       Is(kInvalid)},
      {"free space min", [](auto e, auto& v, Args&) { return v.SetMinimumFreeSpace(e, INT32_MIN); },
       Is(kInvalid)},
      {"free space 0", [](auto e, auto& v, Args&) { return v.SetMinimumFreeSpace(e, 0); }, Is(0)},
      {"archive 0x7FFFF",
       [](auto e, auto& v, Args&) { return v.SetMaximumArchiveSize(e, 1, 0x7FFFF); }, Is(kInvalid)},
      {"archive 0x80000000",
       [](auto e, auto& v, Args&) { return v.SetMaximumArchiveSize(e, 0, 0x80000000u); },
       Is(kInvalid)},
      {"archive 0x80000",
       [](auto e, auto& v, Args&) { return v.SetMaximumArchiveSize(e, 0, 0x80000); }, Passes()},
      {"archive 0x7FFFFFFF",
       [](auto e, auto& v, Args&) { return v.SetMaximumArchiveSize(e, 0, 0x7FFFFFFF); }, Passes()},
      {"open for folder: set name of 47",
       [&](auto e, auto& v, Args& a) {
         return v.OpenCatalogForFolder(e, a.media, a.loc, name47.c_str(), u"");
       },
       Passes()},
      {"open for folder: set name of 48",
       [&](auto e, auto& v, Args& a) {
         return v.OpenCatalogForFolder(e, a.media, a.loc, name48.c_str(), u"");
       },
       Is(kInvalid)},
      {"next entry: reserved",
       [](auto e, auto& v, Args& a) { return v.GetNextCatalogEntry(e, &a.entry, &a.key, &a.key); },
       Is(kInvalid)},
      {"read set descriptor: mode 2",
       [](auto e, auto& v, Args& a) {
         return v.ReadSetDescriptor(e, 2, 0, a.media, a.loc, a.account, &a.description);
       },
       Is(kInvalid)},
      {"set info ex: tag 0x00BE0002",
       [](auto e, auto& v, Args& a) {
         // Any tag other than the known ones must be refused. The next case shows that the V1 tag
         // passes.
         a.accountEx->versionTag = 0x00BE0002;
         return v.GetSetInfoEx(e, a.media, a.loc, 0, a.accountEx.get());
       },
       Is(kInvalid)},
      {"set info ex: tag 1",
       [](auto e, auto& v, Args& a) {
         a.accountEx->versionTag = BUENG_ACCOUNT_TAG_V1;
         return v.GetSetInfoEx(e, a.media, a.loc, 0, a.accountEx.get());
       },
       Passes()},
      {"backup ex: tag 0",
       [](auto e, auto& v, Args& a) {
         a.accountEx->versionTag = 0;
         // Tag 0 is refused here even though the blob is null. A null blob with no size evidently
         // does not decide the answer.
         return v.RunBackupDrivesEx(e, u"C", nullptr, a.media, a.loc, a.accountEx.get(), 0, nullptr,
                                    &a.count);
       },
       Is(kInvalid)},
      {"catalog change on the server",
       [](auto e, auto& v, Args& a) {
         // The row name calls this media id the server. A catalog change aimed there is refused
         // before anything is read.
         return v.ModifyCatalogVariables32(e, u"\\\\\\VARNEX", a.loc, a.set, &a.blob32,
                                           a.catalogPath);
       },
       Is(kInvalid)},
      {"list text without a drive",
       [](auto e, auto& v, Args& a) { return v.ListAddText(e, a.list, u"data\\a.txt"); },
       Is(kInvalid)},
      {"list text empty list file",
       [](auto e, auto& v, Args& a) { return v.ListAddText(e, u"", a.file); }, Is(kInvalid)},
      {"list path of 2 units",
       [](auto e, auto& v, Args& a) {
         // "C:" is only 2 units, a drive with no path after it, and it is refused.
         a.pathRecord.path = u"C:";
         return v.ListAddPath(e, a.list, &a.pathRecord);
       },
       Is(kInvalid)},
      {"list path data missing",
       [](auto e, auto& v, Args& a) {
         // pathRecord was value-initialized, so its other fields are zero. A dataLength of 4 then
         // claims data the record does not carry.
         a.pathRecord.dataLength = 4;
         return v.ListAddPath(e, a.list, &a.pathRecord);
       },
       Is(kInvalid)},
      {"list entry without folder length",
       [](auto e, auto& v, Args& a) {
         // The length would otherwise be 9 for "C:\data\" and its terminator. A zero length is
         // refused.
         a.entry.folderPathLength = 0;
         return v.ListAddEntry(e, a.list, 1, &a.entry);
       },
       Is(kInvalid)},
      {"list entry without name",
       [](auto e, auto& v, Args& a) {
         // Clearing the first unit makes the name empty, and an entry without a name cannot be
         // added.
         a.entry.name[0] = 0;
         return v.ListAddEntry(e, a.list, 0, &a.entry);
       },
       Is(kInvalid)},
      {"restore list file without a drive",
       [](auto e, auto& v, Args& a) {
         // "list.rst" has no drive, so it is refused like the relative list text above.
         return v.RestoreFromListFile(e, u"list.rst", a.media, a.loc, a.account, 1, a.dest, 0, 0,
                                      nullptr);
       },
       Is(kInvalid)},
      {"lookup by a relative path",
       [](auto e, auto& v, Args& a) {
         const char16_t* paths[] = {u"data\\a.txt"};
         return v.FindEntriesByPath(e, paths, 1, a.media, a.loc, a.set, 0, a.entries, nullptr,
                                    nullptr);
       },
       Is(kInvalid)},
      {"add rules: 0x8000",
       [](auto e, auto& v, Args& a) { return v.AddRules(e, a.list, &a.rule, 0x8000); },
       Is(kInvalid)},
      {"get rule: index -1",
       [](auto e, auto& v, Args& a) { return v.GetRule(e, a.list, -1, &a.rule); }, Is(kInvalid)},
      {"restore entries: count 0",
       [](auto e, auto& v, Args& a) {
         // Both this row and the AddRules row before it check counts. a.rule is a single record,
         // so 0x8000 rules must be refused before anything past the first is read. Here a count of
         // 0 is refused rather than treated as nothing to do.
         return v.RestoreEntries(e, a.numbers, 0, a.media, a.loc, a.account, 1, a.dest, 0, nullptr,
                                 a.results);
       },
       Is(kInvalid)},
      {"purge entries: count -1",
       [](auto e, auto& v, Args& a) {
         return v.PurgeEntries(e, a.entryPtrs, -1, a.media, a.loc, a.account, nullptr);
       },
       Is(kInvalid)},
      {"backup estimate: no progress",
       [](auto e, auto& v, Args& a) {
         // The 2 form has no flag argument, and it refuses a null progress object.
         return v.GetBackupEstimate2(e, a.media, a.loc, a.set, a.list, &a.totals, nullptr);
       },
       Is(kInvalid)},
      {"profile path: empty", [](auto e, auto& v, Args&) { return v.SetProfilePath(e, 1, u""); },
       Is(kInvalid)},
      {"profile path: forget",
       [](auto e, auto& v, Args&) { return v.SetProfilePath(e, 0, nullptr); }, Passes()},
      {"blob with size and no data",
       [](auto e, auto& v, Args& a) {
         // The blob claims 4 bytes but points at nothing, so the engine must refuse it rather than
         // read through null.
         a.blob32 = {4, 4, nullptr};
         return v.RunBackupDrives32(e, u"C", &a.blob32, a.media, a.loc, a.account, 0, nullptr,
                                    &a.count);
       },
       Is(kInvalid)},
      {"drive root: malformed",
       [](auto, auto&, Args&) { return Lib().setDriveRoot(u"1:", "/tmp"); }, Is(kInvalid)},
  };
  // Each case gets a fresh Args. Changes a case makes to tags, records or lengths do not reach the
  // next case.
  for (const auto& c : cases) {
    Args args;
    const uint32_t got = c.call(e(), v(), args);
    // Exact cases compare the code. Passes() cases only rule out invalid argument, since the
    // operation may fail for other reasons on these test paths.
    if (c.expect.exact)
      EXPECT_EQ(got, c.expect.code) << c.name;
    else
      EXPECT_NE(got, kInvalid) << c.name;
  }
}

// A structVersion above 2 is refused by every operation that takes one.
TEST_F(Abi, StructVersionAboveTwo) {
  // Each row passes s in the structVersion position of one operation, with every other argument
  // valid.
  const std::function<uint32_t(BuEngInterface*, const BuEngInterfaceVtbl&, Args&, uint32_t)>
      rows[] = {
          [](auto e, auto& v, Args& a, uint32_t s) {
            return v.ModifyCatalogFromList(e, s, a.list, a.media, a.loc, a.set, a.catalogPath);
          },
          [](auto e, auto& v, Args& a, uint32_t s) {
            return v.ModifyCatalogAddEntries(e, s, a.entries, 1, a.media, a.loc, a.set,
                                             a.catalogPath);
          },
          [](auto e, auto& v, Args& a, uint32_t s) {
            return v.GetEntriesByNumber(e, &a.key, 1, a.media, a.loc, a.set, s, a.entries, nullptr);
          },
          [](auto e, auto& v, Args& a, uint32_t s) {
            const char16_t* paths[] = {a.file};
            return v.FindEntriesByPath(e, paths, 1, a.media, a.loc, a.set, s, a.entries, nullptr,
                                       nullptr);
          },
          [](auto e, auto& v, Args& a, uint32_t s) {
            return v.ModifyCatalogRemoveEntries(e, s, a.entries, 1, a.media, a.loc, a.set,
                                                a.catalogPath);
          },
          [](auto e, auto& v, Args& a, uint32_t s) {
            return v.ListAddEntry(e, a.list, s, &a.entry);
          },
          [](auto e, auto& v, Args& a, uint32_t s) {
            return v.CopyCatalogToSet(e, s, a.media, a.loc, nullptr, a.set, a.catalogPath);
          },
      };
  int i = 0;
  for (const auto& row : rows) {
    Args args;
    // 3 is just above the limit, and 0xFFFFFFFF is the largest value; both must be refused.
    EXPECT_EQ(row(e(), v(), args, 3), kInvalid) << "row " << i;
    EXPECT_EQ(row(e(), v(), args, 0xFFFFFFFF), kInvalid) << "row " << i;
    // 2 must pass, which shows the two refusals above come from the version alone.
    EXPECT_NE(row(e(), v(), args, 2), kInvalid) << "row " << i;
    ++i;
  }
}

TEST_F(Abi, LastSessionStatisticsBeforeAnySession) {
  BuEngSessionStatistics stats;
  // Every byte starts as 0x77. Any byte the engine fails to write stays nonzero, and the loop at
  // the end names it.
  std::memset(&stats, 0x77, sizeof stats);
  // The size is correct but the tag is not, so the refusal comes from the tag alone.
  stats.tag = 0xBA00;
  stats.size = sizeof stats;
  EXPECT_EQ(v().GetLastSessionStatistics(e(), &stats), kInvalid);
  stats.tag = BUENG_SESSION_STATISTICS_TAG;
  // The tag is now correct and the size is one value off, so the refusal comes from the size
  // alone.
  stats.size = 319;
  EXPECT_EQ(v().GetLastSessionStatistics(e(), &stats), kInvalid);
  stats.size = BUENG_SESSION_STATISTICS_SIZE;
  // With both right the call must succeed. The output must keep the tag and size the caller set
  // and zero everything else.
  ASSERT_EQ(v().GetLastSessionStatistics(e(), &stats), 0u);
  EXPECT_EQ(stats.tag, BUENG_SESSION_STATISTICS_TAG);
  EXPECT_EQ(stats.size, BUENG_SESSION_STATISTICS_SIZE);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&stats);
  // The first four bytes are skipped, and the tag and size are checked above instead. Every later
  // byte, padding included, must have been cleared from 0x77.
  for (size_t i = 4; i < sizeof stats; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

TEST_F(Abi, ErrorTextBufferRules) {
  uint32_t needed = 0;
  // With no buffer and nowhere to report the needed size, the call is refused.
  EXPECT_EQ(v().GetErrorText(e(), kInvalid, nullptr, 0, nullptr), kInvalid);
  // A null buffer is answered as too small even when a capacity of 100 is claimed, and needed
  // receives the size in units, including the terminator.
  EXPECT_EQ(v().GetErrorText(e(), kInvalid, nullptr, 100, &needed), BUENG_E_BUFFER_TOO_SMALL);
  ASSERT_GE(needed, 2u);
  // One unit more than needed, with every unit set to '#', so the check on text[needed] shows
  // nothing was written past the size reported.
  std::vector<char16_t> text(needed + 1, u'#');
  EXPECT_EQ(v().GetErrorText(e(), kInvalid, text.data(), needed, &needed), 0u);
  // needed counts the terminator. A text of n characters reports n + 1, and the written string is
  // needed - 1 long.
  EXPECT_EQ(std::char_traits<char16_t>::length(text.data()), needed - 1);
  EXPECT_EQ(text[0], u'L');  // every described code starts with the letter L
  EXPECT_EQ(text[needed], u'#');
  std::vector<char16_t> cut(needed, u'#');
  // One unit short. The call answers too small, writes needed again, and the checks below expect
  // the same value back.
  EXPECT_EQ(v().GetErrorText(e(), kInvalid, cut.data(), needed - 1, &needed),
            BUENG_E_BUFFER_TOO_SMALL);
  // The short buffer still gets a terminated text cut to needed - 2 characters. The '#' just past
  // the buffer stays.
  EXPECT_EQ(std::char_traits<char16_t>::length(cut.data()), needed - 2);
  EXPECT_EQ(cut[needed - 1], u'#');
}

// The path exports answer a buffer too small as such, with the size it needs, and write nothing
// past it; they never answer success with nothing written.
TEST_F(Abi, PathExportsRefuseASmallBuffer) {
  const auto toEngine =
      reinterpret_cast<BuEngHostToEnginePathFn>(dlsym(Lib().handle, "BuEngHostToEnginePath"));
  const auto toHost =
      reinterpret_cast<BuEngEngineToHostPathFn>(dlsym(Lib().handle, "BuEngEngineToHostPath"));
  ASSERT_TRUE(toEngine && toHost);
  // A name of 300 characters under drive C's root, longer than the 260 units an engine path may
  // hold.
  const std::string host = (Lib().drives / "C") + "/" + std::string(300, 'n');
  uint32_t needed = 0;
  // Exactly BUENG_MAX_PATH units, all '#', so any write into the buffer would show in small[0].
  std::vector<char16_t> small(BUENG_MAX_PATH, u'#');
  EXPECT_EQ(toEngine(host.c_str(), small.data(), BUENG_MAX_PATH, &needed),
            BUENG_E_BUFFER_TOO_SMALL);
  // The engine path is "C:\" plus the 300 characters plus a terminator: 3 + 300 + 1 = 304 units.
  EXPECT_EQ(needed, 3u + 300u + 1u);
  // Unlike GetErrorText, these exports write nothing at all when the buffer is too small.
  EXPECT_EQ(small[0], u'#');
  std::vector<char16_t> big(needed);
  // A buffer of exactly the reported size must succeed.
  ASSERT_EQ(toEngine(host.c_str(), big.data(), needed, &needed), 0u);
  const std::u16string engine(big.data());
  EXPECT_EQ(engine, u"C:\\" + std::u16string(300, u'n'));
  char tiny[8] = "#######";
  // The host path needs far more than the 8 bytes of tiny, so the call answers too small and
  // leaves tiny as it was.
  EXPECT_EQ(toHost(engine.c_str(), tiny, sizeof tiny, &needed), BUENG_E_BUFFER_TOO_SMALL);
  // In the host direction needed counts bytes of the host path plus its terminator.
  EXPECT_EQ(needed, host.size() + 1);
  EXPECT_EQ(tiny[0], '#');
}

}  // namespace
