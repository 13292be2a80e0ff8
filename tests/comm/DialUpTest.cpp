// The dial-up line against a scripted dial-up service, and the dial-up file's sections.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/EngineCodes.h"
#include "comm/CmDialUp.h"
#include "comm/DUNLogin.h"
#include "platform/Faults.h"
#include "settings/IniText.h"
#include "support/MappedDrive.h"
#include "support/ScriptedDialUp.h"

namespace bueng {
namespace {

using platform::kDialConnectDevice;
using platform::kDialConnected;
using platform::kDialOpenPort;

// Records the events reported and the thread they were reported on; cancels on request once the
// device is connecting.
class HostProgress final : public TransferProgress {
 public:
  // Returns 1, a cancel, only when the case asked for it and a device-connecting report has come.
  // sawConnecting is atomic, so this read needs no lock against the write in Report.
  int IsCancelled() override { return cancelWhenConnecting && sawConnecting.load() ? 1 : 0; }
  // Records every event with its thread and returns 0; the dialling event's entry name is kept
  // when it carries one.
  int Report(CommEvent event, const EventData& data) override {
    events.push_back(event);
    threads.push_back(std::this_thread::get_id());
    if (event == CommEvent::kDialling && data.entryName) entryName = data.entryName;
    if (event == CommEvent::kDeviceConnecting) sawConnecting = true;
    return 0;
  }
  bool cancelWhenConnecting = false;
  std::atomic<bool> sawConnecting{false};
  std::vector<CommEvent> events;
  std::vector<std::thread::id> threads;
  std::u16string entryName;
};

// MappedDrive serves a test directory as a drive. base_ is its root, handed to CmDialUp, and
// dunHost_ is the dial-up file's path on the host, used to remove it and read its permissions.
class DialUpTest : public ::testing::Test {
 protected:
  test::MappedDrive drive_;
  platform::faults::ScopedReset faults_;
  std::u16string base_ = drive_();  // "T:\"
  std::string dunHost_ = drive_.host("Varnex.DUN");
};

TEST_F(DialUpTest, WithoutAServiceTheLibraryIsMissing) {
  HostProgress progress;
  CmDialUp line(progress, u"Office", base_);
  CallContext ctx;
  EXPECT_EQ(line.Dial(ctx), code::kDialMissing);
  EXPECT_STREQ(ctx.module(), "CmDialUp");
}

TEST_F(DialUpTest, DialOutcomes) {
  const std::vector<test::ScriptedDialUp::Step> connects = {
      {kDialOpenPort, 0, 5}, {kDialConnectDevice, 0, 5}, {kDialConnected, 0, 5}};
  struct Case {
    const char* what;
    bool lineUp;
    uint32_t listAnswer;
    uint32_t projectionAnswer;
    bool passwordSaved;
    std::vector<test::ScriptedDialUp::Step> steps;
    bool cancel;
    uint32_t code;
    // How often the service was asked to dial.
    int dials;
    int hangUps;  // by the failure itself
  };
  const Case cases[] = {
      {"line already up", true, 0, 0, true, connects, false, 0, 0, 0},
      {"lines cannot be listed", true, 5, 0, true, connects, false, code::kDialNoList, 0, 0},
      {"projection unreadable", true, 0, 5, true, connects, false, code::kDialNoProjection, 0, 0},
      {"line without a network", true, 0, platform::kDialProtocolNotConfigured, true, connects,
       false, 0, 1, 0},
      {"no password anywhere", false, 0, 0, false, connects, false, code::kDialNoPassword, 0, 0},
      {"dialled", false, 0, 0, true, connects, false, 0, 1, 0},
      {"busy line",
       false,
       0,
       0,
       true,
       {{kDialOpenPort, 0, 5}, {kDialConnectDevice, 676, 5}},
       false,
       676,
       1,
       1},
      {"cancelled while dialling",
       false,
       0,
       0,
       true,
       {{kDialOpenPort, 0, 5}, {kDialConnectDevice, 0, 5}},
       true,
       code::kCommCancelled,
       1,
       1},
      {"no answer", false, 0, 0, true, {{kDialOpenPort, 0, 5}}, false, 0x200003EA, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first so a password saved to the file by an earlier case cannot serve the
    // no-password case.
    std::filesystem::remove(dunHost_);
    test::ScriptedDialUp service;
    if (c.lineUp) service.linesUp = {77};
    service.listAnswer = c.listAnswer;
    service.projectionAnswer = c.projectionAnswer;
    service.passwordSaved = c.passwordSaved;
    // The system's saved password is empty unless the case saves one; the accented letter checks
    // that a non-ASCII password passes through.
    service.saved = {u"alice", c.passwordSaved ? u"s\u00e9cret" : u"", u"CORP"};
    service.steps = c.steps;
    HostProgress progress;
    progress.cancelWhenConnecting = c.cancel;
    CmDialUp line(progress, u"Office", base_);
    CallContext ctx;
    // Dial is given 300 ms. The no-answer case, whose script ends after opening the port, fails
    // with its code and hangs up, and the busy case returns the device's error 676 unchanged.
    EXPECT_EQ(line.Dial(ctx, std::chrono::milliseconds(300)), c.code);
    EXPECT_EQ(service.dials, c.dials);
    EXPECT_EQ(service.hangUps, c.hangUps);
    // Every report came from this thread, never from the service's.
    for (const auto& id : progress.threads) EXPECT_EQ(id, std::this_thread::get_id());
    // Only a successful fresh dial reports dialling and then device-connecting, with the entry
    // name and the system's password.
    if (c.code == 0 && c.dials == 1) {
      EXPECT_EQ(progress.events,
                (std::vector<CommEvent>{CommEvent::kDialling, CommEvent::kDeviceConnecting}));
      EXPECT_EQ(progress.entryName, u"Office");
      EXPECT_EQ(service.dialledWith.password, u"s\u00e9cret");
      bool up = false;
      ASSERT_EQ(line.LineStatus(ctx, up), 0u);
      EXPECT_TRUE(up);
    }
    // A hang-up leaves a line we did not dial alone.
    ASSERT_EQ(line.HangUp(ctx), 0u);
    // Each dialled line ends hung up exactly once, by the failure or by this HangUp, while a line
    // found already up is never hung up.
    EXPECT_EQ(service.hangUps, c.dials);
    EXPECT_FALSE(line.dialled());
  }
}

TEST_F(DialUpTest, FirstDialSavesTheSystemsCredentialsAndLaterDialsUseTheFile) {
  test::ScriptedDialUp service;
  service.passwordSaved = true;
  service.saved = {u"alice", u"first", u""};
  service.steps = {{kDialConnected, 0, 1}};
  HostProgress progress;
  {
    CmDialUp line(progress, u"Office", base_);
    CallContext ctx;
    // The first dial copies the system's saved login into a new section 1 of the dial-up file. The
    // password is not stored in clear, and the file is readable and writable by its owner only.
    ASSERT_EQ(line.Dial(ctx), 0u);
  }
  const IniText ini = IniText::Parse(drive_.dir().read("Varnex.DUN"));
  EXPECT_EQ(ini.Get(u"DUNLogin_", u"LastID"), u"1");
  EXPECT_EQ(ini.Get(u"DUNLogin1", u"CN"), u"Office");
  EXPECT_EQ(ini.Get(u"DUNLogin1", u"UN"), u"alice");
  EXPECT_NE(ini.Get(u"DUNLogin1", u"PW"), u"first");
  EXPECT_EQ(std::filesystem::status(dunHost_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The system forgot its password; the file's is used, for the entry in any letter case.
  service.passwordSaved = false;
  service.saved = {};
  // The upper-case name matches the section saved as Office.
  CmDialUp line(progress, u"OFFICE", base_);
  CallContext ctx;
  ASSERT_EQ(line.Dial(ctx), 0u);
  EXPECT_EQ(service.dialledWith.user, u"alice");
  EXPECT_EQ(service.dialledWith.password, u"first");
  EXPECT_EQ(ctx.GetCode(), 0u);
  bool up = false;
  ASSERT_EQ(line.LineStatus(ctx, up), 0u);
  EXPECT_TRUE(up);
  // A failing state answer from the service turns LineStatus into kDialNoStatus.
  service.stateAnswer = 5;
  EXPECT_EQ(line.LineStatus(ctx, up), code::kDialNoStatus);
}

TEST_F(DialUpTest, FileSectionsAreFoundReusedAndKeptWhole) {
  const std::u16string file = drive_("Varnex.DUN");
  const std::u16string longEntry(200, u'e');
  CallContext ctx;
  auto save = [&](const std::u16string& entry, const std::u16string& password) {
    DunLogin login;
    login.entry = entry;
    login.user = u"u-" + entry.substr(0, 3);
    login.password = password;
    login.domain = u"D";
    EXPECT_EQ(SaveDunLogin(ctx, file, login), 0u);
    return login.section;
  };
  // save returns the section a login went to. A new entry takes the next number, and the same
  // entry in another letter case reuses its section.
  EXPECT_EQ(save(u"One", u"p1"), 1);
  EXPECT_EQ(save(longEntry, u"\u00fcml\u00e4ut \U0001F511"), 2);
  EXPECT_EQ(save(u"one", u"p1b"), 1);  // the same entry in another case
  // An emptied section is taken by the next new entry.
  IniText ini = IniText::Parse(drive_.dir().read("Varnex.DUN"));
  ini.Set(u"DUNLogin1", u"CN", u"");
  drive_.dir().write("Varnex.DUN", ini.Serialize());
  // Section 1's blank name frees it for Three, and Four then gets the next new number, 3.
  EXPECT_EQ(save(u"Three", u"p3"), 1);
  EXPECT_EQ(save(u"Four", u"p4"), 3);

  DunLogin got;
  bool found = false;
  // The long entry's password, with umlauts and a character outside the Basic Multilingual Plane,
  // comes back from section 2 intact.
  ASSERT_EQ(LoadDunLogin(ctx, file, longEntry, got, found), 0u);
  ASSERT_TRUE(found);
  EXPECT_EQ(got.section, 2);
  EXPECT_EQ(got.password, u"\u00fcml\u00e4ut \U0001F511");
  // An unknown entry is not an error: the call succeeds with found false.
  ASSERT_EQ(LoadDunLogin(ctx, file, u"Nobody", got, found), 0u);
  EXPECT_FALSE(found);

  // A damaged password text is refused; a failed write leaves the file as it was.
  const std::string before = drive_.dir().read("Varnex.DUN");
  ini = IniText::Parse(before);
  // ABC cannot be deciphered, so loading Four fails with kHexDecipherFailed.
  ini.Set(u"DUNLogin3", u"PW", u"ABC");
  drive_.dir().write("Varnex.DUN", ini.Serialize());
  EXPECT_EQ(LoadDunLogin(ctx, file, u"Four", got, found), code::kHexDecipherFailed);
  // The file is restored so the write-fault check below compares against the intact contents.
  drive_.dir().write("Varnex.DUN", before);
  // The first write fails with ENOSPC. SaveDunLogin then reports kDialFileWrite and leaves the
  // file byte for byte as before.
  platform::faults::Arm(platform::faults::Op::Write, 1, ENOSPC);
  DunLogin login;
  login.entry = u"Five";
  EXPECT_EQ(SaveDunLogin(ctx, file, login), code::kDialFileWrite);
  platform::faults::Reset();
  EXPECT_EQ(drive_.dir().read("Varnex.DUN"), before);
}

}  // namespace
}  // namespace bueng
