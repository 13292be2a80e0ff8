// The server emulation driven as a session drives it: encoded requests, uploads and downloads
// against a folder on a mapped drive. What it stores is read back byte for byte; resent commits
// and retried undiffs change nothing twice; names from requests and files never leave the set.
#include "session/ServerEmulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "catalog/CatalogTestKit.h"
#include "catalog/ComputeDiff.h"
#include "catalog/SetFolder.h"
#include "comm/AccountRecords.h"
#include "comm/CheckInRecords.h"
#include "comm/JobRecords.h"
#include "comm/TransferRecords.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;

// The machine number passed to Init; it also names the machine's folder in SetFile, zero-padded to
// nine digits as "000000042".
constexpr uint32_t kMachine = 42;
// Worked through the expectations below: 107374182400 / 1024 = 104857600 for the check-in limit in
// KB, and 107374182400 >> 20 = 102400 for the quota reply in MiB.
constexpr uint64_t kDefaultQuota = 107374182400;

// Records the events and the bytes reported.
class RecordingProgress : public TransferProgress {
 public:
  // Keeps every event in order but only the most recent bytesDone, so after an upload lastDone
  // holds the final count, such as 12000 for chunk 1.
  int Report(CommEvent event, const EventData& data) override {
    events.push_back(event);
    lastDone = data.bytesDone;
    return 0;
  }
  std::vector<CommEvent> events;
  uint64_t lastDone = 0;
};

// Builds deterministic bytes from a seed: the same seed always gives the same contents, so stored
// data can be compared byte for byte, and different seeds (1 against 9) give contents that differ.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    // Each step advances a 32-bit linear congruential state; unsigned arithmetic wraps modulo 2^32
    // rather than overflowing.
    x = x * 1103515245u + 12345u;
    // The cast keeps bits 16 to 23 of the state, which vary more than its lowest bits.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Copies the engine's digest into a std::array so it compares directly with the digest field of a
// decoded validate reply.
std::array<uint8_t, 16> Md5Text(const std::string& s) {
  const Md5Digest d = Md5Of(s.data(), s.size());
  std::array<uint8_t, 16> out;
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

class ServerEmulationTest : public ::testing::Test {
 protected:
  // Each test starts as the set "Home"; tests that switch sets or names call Open again.
  void SetUp() override { Open(u"Home"); }

  // A new session object on the same folder, as the next session makes it.
  void Open(const std::u16string& clientName) {
    // Only the folder on the drive carries state between sessions, so a fresh object on the same
    // path shows what a later session would see.
    emu_ = std::make_unique<ServerEmulation>(drive_("emu/"));
    CallContext ctx;
    RedirectorReply reply;
    // Init must succeed and hand out a nonzero set descriptor before the client name is set; the
    // code is printed in hex when it fails.
    ASSERT_EQ(emu_->Init(ctx, reply, kMachine), 0u) << std::hex << ctx.GetCode();
    EXPECT_EQ(reply.status, 0u);
    EXPECT_NE(reply.setDescriptor, 0u);
    emu_->SetClientName(clientName);
  }

  // Sends a request; the reply has the catalogue's length for the type unless given.
  uint32_t Send(uint32_t type, const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply,
                std::optional<uint32_t> replyLength = std::nullopt) {
    // The buffer is filled with 0xCC so that any byte the emulation leaves unwritten stands out;
    // the job report test relies on this to show its reply was cleared to zero.
    reply.assign(replyLength.value_or(wire::ShapeOf(type)->replyBytes), 0xCC);
    CommRequest r;
    r.type = type;
    r.requestData = payload.data();
    r.requestLength = static_cast<uint32_t>(payload.size());
    r.replyBuffer = reply.data();
    r.replyLength = static_cast<uint32_t>(reply.size());
    CallContext ctx;
    return emu_->HandleRequest(ctx, r);
  }
  uint32_t Send(uint32_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> reply;
    return Send(type, payload, reply);
  }

  uint32_t CheckIn(CheckInReply& out) {
    CallContext ctx;
    std::vector<uint8_t> payload, reply;
    EXPECT_EQ(EncodeCheckInRequest(ctx, CheckInRequest{}, payload), 0u);
    // The reply is decoded only when the request succeeded, so a refused check-in (the hostile
    // names) returns its code without a decode failure being recorded.
    const uint32_t rc = Send(wire::kCheckIn, payload, reply);
    if (rc == 0) {
      EXPECT_EQ(DecodeCheckInReply(ctx, reply, out), 0u);
    }
    return rc;
  }
  CheckInReply CheckIn() {
    CheckInReply out;
    EXPECT_EQ(CheckIn(out), 0u);
    return out;
  }

  // Every commit carries the same text; only descriptor, chunk number, total chunks and quota
  // bytes vary between calls.
  uint32_t Commit(uint64_t descriptor, uint32_t chunk, uint32_t total, uint64_t quota) {
    CallContext ctx;
    ChunkCommitRequest c;
    c.setDescriptor = descriptor;
    c.chunkNumber = chunk;
    c.totalChunks = total;
    c.quotaBytes = quota;
    c.text = "chunk";
    std::vector<uint8_t> payload;
    EXPECT_EQ(EncodeChunkCommitRequest(ctx, c, payload), 0u);
    return Send(wire::kChunkCommitted, payload);
  }

  UsageReply Usage() {
    CallContext ctx;
    std::vector<uint8_t> payload, reply;
    EXPECT_EQ(EncodeUsageRequest(ctx, UsageRequest{"me"}, payload), 0u);
    EXPECT_EQ(Send(wire::kAccountUsage, payload, reply), 0u);
    UsageReply out;
    EXPECT_EQ(DecodeUsageReply(ctx, reply, out), 0u);
    return out;
  }

  // The validate poll's answer for a request; the digest stays zero on failure.
  uint32_t Validate(const ValidateRequest& v, ValidatePollReply& out) {
    CallContext ctx;
    std::vector<uint8_t> payload, reply;
    EXPECT_EQ(EncodeValidateRequest(ctx, v, payload), 0u);
    EXPECT_EQ(Send(wire::kValidateStart, payload), 0u);
    const uint32_t rc = Send(wire::kValidatePoll, payload, reply);
    if (rc == 0) {
      EXPECT_EQ(DecodeValidatePollReply(ctx, reply, out), 0u);
    }
    return rc;
  }

  uint32_t Undiff(const std::string& name) {
    CallContext ctx;
    std::vector<uint8_t> payload;
    EXPECT_EQ(EncodeUndiffRequest(ctx, UndiffRequest{name}, payload), 0u);
    return Send(wire::kUndiffStart, payload);
  }

  // With the defaults the whole local file is sent and replaces the remote one; append adds the
  // range to what the remote file already holds.
  uint32_t Upload(const std::string& local, const std::string& remote, uint64_t offset = 0,
                  uint64_t count = kToTheEnd, bool append = false) {
    CallContext ctx;
    return emu_->UploadFile(ctx, drive_(local), remote, offset, count, append, progress_);
  }
  // Every chunk is read from local/archive, so offset and count pick each chunk's slice of that
  // one file.
  uint32_t UploadChunk(uint64_t descriptor, uint32_t chunk, uint64_t offset, uint64_t count) {
    CallContext ctx;
    return emu_->UploadSection(ctx, descriptor, chunk, drive_("local/archive"), offset, count,
                               progress_);
  }

  // A catalog written by the engine's catalog writer into local/, with `files` files.
  std::string WriteCatalog(uint64_t descriptor, int files) {
    // The file name comes from the descriptor and is converted to UTF-8 for the drive helpers; the
    // directory path is created before the catalog writer runs.
    const std::string name = Utf16ToUtf8(CatalogFileName(descriptor));
    CallContext ctx;
    const std::u16string path = drive_("local/" + name);
    EXPECT_EQ(CreateDirectoryPath(ctx, path.c_str()), 0u);
    test::WriteFolderCatalog(path, descriptor, files);
    return name;
  }
  // The difference between two catalogs of local/, as local/<dif>.
  void WriteDiff(const std::string& oldName, const std::string& newName, const std::string& dif,
                 std::optional<std::u16string> recordedNewName = std::nullopt) {
    const std::u16string oldPath = drive_("local/" + oldName), newPath = drive_("local/" + newName),
                         outPath = drive_("local/" + dif);
    DiffArgs a;
    a.oldPath = oldPath;
    a.newPath = newPath;
    a.outPath = outPath;
    // Left unset, ComputeDiff records the new catalog's own name; tests pass another name to build
    // a difference that claims a different result.
    if (recordedNewName) a.newName = *recordedNewName;
    CallContext ctx;
    ASSERT_EQ(ComputeDiff(ctx, a), 0u) << std::hex << ctx.GetCode();
  }

  // Set files sit under the machine folder in a folder named "V" plus the set name; an empty name
  // gives the set folder itself.
  std::string SetFile(const std::string& name, const std::string& set = "Home") {
    return "emu/000000042/V" + set + "/" + name;
  }
  std::string Read(const std::string& name) { return drive_.dir().read(name); }
  bool Exists(const std::string& name) { return fs::exists(drive_.host(name)); }
  void Write(const std::string& name, const std::string& bytes) { drive_.dir().write(name, bytes); }
  std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(drive_.host(folder)))
      names.push_back(e.path().filename().string());
    // Sorted so comparisons do not depend on the order the file system lists entries.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::MappedDrive drive_{u'E'};
  std::unique_ptr<ServerEmulation> emu_;
  RecordingProgress progress_;
};

TEST_F(ServerEmulationTest, CheckInOnAnEmptyFolderAnswersTheDefaultQuota) {
  const CheckInReply reply = CheckIn();
  EXPECT_EQ(reply.protectedLimitKb, kDefaultQuota / 1024);
  EXPECT_EQ(reply.lastSetDescriptor, 0u);
  EXPECT_EQ(reply.chunkCount, 0u);
  EXPECT_TRUE(reply.setNameFollows);
  EXPECT_EQ(reply.setName, u"Home");
  // The first check-in creates the set's folder even though nothing has been stored.
  EXPECT_TRUE(fs::is_directory(drive_.host(SetFile(""))));

  const UsageReply usage = Usage();
  EXPECT_EQ(usage.first, kDefaultQuota);
  EXPECT_EQ(usage.second, 0u);

  // The older reply form has no room for the set name or the chunk count.
  CallContext ctx;
  std::vector<uint8_t> payload, older;
  ASSERT_EQ(EncodeCheckInRequest(ctx, CheckInRequest{}, payload), 0u);
  // A reply buffer shorter than the shape's length makes the emulation answer in the older form,
  // which the decoder marks with olderFormat while the limit stays the same.
  ASSERT_EQ(Send(wire::kCheckIn, payload, older, 936), 0u);
  CheckInReply decoded;
  ASSERT_EQ(DecodeCheckInReply(ctx, older, decoded), 0u);
  EXPECT_TRUE(decoded.olderFormat);
  EXPECT_EQ(decoded.protectedLimitKb, kDefaultQuota / 1024);
}

TEST_F(ServerEmulationTest, ChunksAreStoredInOneArchiveAndValidatedByTheirBytes) {
  // This descriptor's archive file name below is "0.1.01DC_2233_4455_66A8.0": its sixteen hex
  // digits split into groups of four.
  const uint64_t d = 0x01DC2233445566A8ull;
  const std::string archive = Pattern(30000, 1);
  Write("local/archive", archive);
  // An older archive data file of the same backup (longer than the new one) is replaced.
  Write(SetFile("0.1.01DC_2233_4455_66A8.0"), Pattern(50000, 9));
  ASSERT_EQ(CheckIn().lastSetDescriptor, 0u);

  ASSERT_EQ(UploadChunk(d, 1, 0, 12000), 0u);
  EXPECT_EQ(progress_.events.front(), CommEvent::kSendingFile);
  EXPECT_EQ(progress_.lastDone, 12000u);
  // Chunk 2 covers bytes 12000 to 30000, so both chunks together fill the 30000-byte archive
  // exactly.
  ASSERT_EQ(UploadChunk(d, 2, 12000, 18000), 0u);
  // A chunk sent again replaces its earlier attempt instead of following it.
  ASSERT_EQ(UploadChunk(d, 2, 12000, 18000), 0u);
  EXPECT_EQ(Read(SetFile("0.1.01DC_2233_4455_66A8.0")), archive);

  struct Case {
    uint32_t chunk;
    size_t offset, length;
  };
  for (const Case& c : {Case{1, 0, 12000}, Case{2, 12000, 18000}}) {
    ValidateRequest v;
    v.setDescriptor = d;
    v.chunk = true;
    v.chunkByte = ChunkByte(c.chunk);
    ValidatePollReply reply;
    ASSERT_EQ(Validate(v, reply), 0u) << c.chunk;
    EXPECT_TRUE(reply.done);
    // Each chunk's digest must equal the MD5 of just its slice of the archive, not of the whole
    // file.
    EXPECT_EQ(reply.digest, Md5Text(archive.substr(c.offset, c.length))) << c.chunk;
  }
}

TEST_F(ServerEmulationTest, CommitsAreSeenAtCheckInAndCountTheQuotaOnce) {
  const uint64_t d = 0x01DC000000000010ull;
  ASSERT_EQ(CheckIn().lastSetDescriptor, 0u);
  ASSERT_EQ(Commit(d, 1, 2, 1000), 0u);
  // The resend must not count again: usage stays 1000 rather than 2000.
  ASSERT_EQ(Commit(d, 1, 2, 1000), 0u);  // resent after a reconnection
  EXPECT_EQ(Usage().second, 1000u);
  ASSERT_EQ(Commit(d, 2, 2, 500), 0u);
  EXPECT_EQ(Usage().second, 1500u);

  // Another set of the machine counts towards the same account.
  Open(u"Other");
  ASSERT_EQ(CheckIn().lastSetDescriptor, 0u);
  ASSERT_EQ(Commit(d + 1, 1, 1, 2048), 0u);
  // 1000 + 500 from "Home" plus 2048 from "Other" gives 3548.
  EXPECT_EQ(Usage().second, 3548u);
  CallContext ctx;
  std::vector<uint8_t> payload, reply;
  ASSERT_EQ(EncodeQuotaRequest(ctx, payload), 0u);
  ASSERT_EQ(Send(wire::kAccountQuota, payload, reply), 0u);
  QuotaReply quota;
  ASSERT_EQ(DecodeQuotaReply(ctx, reply, quota), 0u);
  // The quota reply is in MiB: 102400 for the limit, and 3548 >> 20 is 0 for what is used.
  EXPECT_EQ(quota.first, kDefaultQuota >> 20);
  EXPECT_EQ(quota.second, 0u);  // 3548 bytes: below one MiB

  // The next session of the first set learns its last backup and how far it got.
  Open(u"Home");
  const CheckInReply next = CheckIn();
  EXPECT_EQ(next.lastSetDescriptor, d);
  // chunkCount is the total of two chunks given in the commits of d.
  EXPECT_EQ(next.chunkCount, 2u);
  EXPECT_EQ(next.setNumber, 0u);
  EXPECT_EQ(next.rolledSetDescriptor, 0u);
}

TEST_F(ServerEmulationTest, UndiffRebuildsTheNewCatalogAlsoWhenRetried) {
  const std::string oldName = WriteCatalog(0x01DC000000000001ull, 6);
  const std::string newName = WriteCatalog(0x01DC000000000002ull, 9);
  WriteDiff(oldName, newName, "change.DIF");
  ASSERT_EQ(CheckIn().lastSetDescriptor, 0u);
  ASSERT_EQ(Upload("local/" + oldName, oldName), 0u);
  ASSERT_EQ(Upload("local/change.DIF", "change.DIF"), 0u);

  ValidatePollReply validated;
  ValidateRequest byName;
  byName.fileName = "change.DIF";
  ASSERT_EQ(Validate(byName, validated), 0u);
  EXPECT_EQ(validated.digest, Md5Text(Read("local/change.DIF")));

  ASSERT_EQ(Undiff("change.DIF"), 0u);
  // Applying the uploaded difference to the stored old catalog must rebuild the new catalog byte
  // for byte as the engine wrote it.
  EXPECT_EQ(Read(SetFile(newName)), Read("local/" + newName));

  // A retry after an attempt that left half a catalog under the name builds it anew.
  const std::string whole = Read("local/" + newName);
  // Half a catalog under the target name stands for an interrupted attempt; the retry must rebuild
  // rather than append to or keep it.
  Write(SetFile(newName), whole.substr(0, whole.size() / 2));
  ASSERT_EQ(Undiff("change.DIF"), 0u);
  EXPECT_EQ(Read(SetFile(newName)), whole);

  // Without a name the backup's catalog is validated.
  ValidateRequest catalog;
  // No file name is set here, so the catalog of this descriptor is the one whose digest is
  // checked.
  catalog.setDescriptor = 0x01DC000000000002ull;
  ASSERT_EQ(Validate(catalog, validated), 0u);
  EXPECT_EQ(validated.digest, Md5Text(whole));
}

TEST_F(ServerEmulationTest, UndiffWhoseResultIsNotTheNamedCatalogLeavesNothing) {
  const std::string oldName = WriteCatalog(0x01DC000000000001ull, 6);
  const std::string newName = WriteCatalog(0x01DC000000000002ull, 9);
  // The difference claims a catalog whose header names another file.
  WriteDiff(oldName, newName, "wrong.DIF", u"01DC000000000003.VDB");
  ASSERT_EQ(CheckIn().lastSetDescriptor, 0u);
  ASSERT_EQ(Upload("local/" + oldName, oldName), 0u);
  ASSERT_EQ(Upload("local/wrong.DIF", "wrong.DIF"), 0u);
  EXPECT_EQ(Undiff("wrong.DIF"), code::kDigestMismatch);
  // Only the two uploads remain: no catalog under either the claimed or the real new name is left
  // behind.
  EXPECT_EQ(NamesIn(SetFile("")), (std::vector<std::string>{oldName, "wrong.DIF"}));
}

TEST_F(ServerEmulationTest, MalformedUndiffRequestsAreRefused) {
  ASSERT_EQ(CheckIn().lastSetDescriptor, 0u);
  CallContext ctx;
  std::vector<uint8_t> good;
  ASSERT_EQ(EncodeUndiffRequest(ctx, UndiffRequest{"change.DIF"}, good), 0u);
  // Each copy breaks the good encoding one way: first byte flipped, byte 3 changed, everything
  // after the fourth byte zeroed, last byte dropped; every one must be refused with kBadJobRecord.
  std::vector<uint8_t> badMagic = good, newerVersion = good, emptyName = good, shortOne = good;
  badMagic[0] ^= 1;
  newerVersion[3] = 0x03;
  std::fill(emptyName.begin() + 4, emptyName.end(), 0);
  shortOne.pop_back();
  for (const auto& payload : {badMagic, newerVersion, emptyName, shortOne})
    EXPECT_EQ(Send(wire::kUndiffStart, payload), code::kBadJobRecord);
}

TEST_F(ServerEmulationTest, UploadsStoreTheAskedRangeAndRefuseAnOffsetBeyondTheFile) {
  const std::string data = Pattern(20000, 3);
  Write("local/log.SLG", data);
  ASSERT_EQ(CheckIn().lastSetDescriptor, 0u);
  ASSERT_EQ(Upload("local/log.SLG", "log.SLG", 100, 9000), 0u);
  EXPECT_EQ(progress_.bytesTotal(), 9000u);
  // Bytes 100 to 9100 arrive first and the appended rest follows, so the stored file equals the
  // data from offset 100 on.
  ASSERT_EQ(Upload("local/log.SLG", "log.SLG", 9100, kToTheEnd, true), 0u);
  EXPECT_EQ(Read(SetFile("log.SLG")), data.substr(100));
  ASSERT_EQ(Upload("local/log.SLG", "log.SLG"), 0u);  // anew
  EXPECT_EQ(Read(SetFile("log.SLG")), data);

  // An offset one past the end of the 20000-byte file is refused, and no remote file is created
  // for it.
  EXPECT_EQ(Upload("local/log.SLG", "other.SLG", data.size() + 1, 10), code::kFrameShortFile);
  EXPECT_FALSE(Exists(SetFile("other.SLG")));
}

TEST_F(ServerEmulationTest, DownloadsArriveWholeAndResumed) {
  const uint64_t d = 0x01DC000000000002ull;
  const std::string catalogName = WriteCatalog(d, 40);
  const std::string catalog = Read("local/" + catalogName);
  ASSERT_EQ(CheckIn().lastSetDescriptor, 0u);
  ASSERT_EQ(Upload("local/" + catalogName, catalogName), 0u);
  ASSERT_EQ(Commit(d, 1, 1, 10), 0u);
  const size_t half = catalog.size() / 2;

  struct Case {
    const char* name;
    bool prepared;
    size_t partial;    // bytes already received
    bool underTarget;  // held by the target itself, without a partial file
  };
  for (const Case& c : {Case{"whole", false, 0, false}, Case{"resumed", false, half, false},
                        Case{"resumed-target", false, half, true}, Case{"prepared", true, 0, false},
                        Case{"prepared-resumed", true, half, false}}) {
    SCOPED_TRACE(c.name);
    const std::string target = std::string("fetched/") + c.name + ".VDB";
    // A partial download sits either in the target's ".part" file or in the target itself;
    // resuming from byte "half" must still yield the whole catalog.
    if (c.partial) Write(c.underTarget ? target : target + ".part", catalog.substr(0, c.partial));
    CallContext ctx;
    progress_.events.clear();
    const uint32_t rc = c.prepared ? emu_->DownloadPrepared(ctx, d, c.partial, drive_(target),
                                                            c.partial != 0, progress_)
                                   : emu_->DownloadFile(ctx, catalogName, c.partial, kToTheEnd,
                                                        drive_(target), c.partial != 0, progress_);
    ASSERT_EQ(rc, 0u) << std::hex << ctx.GetCode();
    EXPECT_EQ(Read(target), catalog);
    // After success no ".part" file may remain, whichever place held the partial bytes.
    EXPECT_FALSE(Exists(target + ".part"));
    EXPECT_EQ(progress_.events.front(), CommEvent::kReceivingFile);
  }
}

TEST_F(ServerEmulationTest, StarNamesWalkTheExistingSetsAndEnd) {
  // No set yet: no set name and no last backup, so a fetch over all sets stops at once.
  Open(u"*0");
  CheckInReply none = CheckIn();
  EXPECT_FALSE(none.setNameFollows);
  EXPECT_EQ(none.lastSetDescriptor, 0u);

  const uint64_t d = 0x01DC000000000077ull;
  for (const char16_t* set : {u"gamma", u"Alpha", u"beta"}) {
    Open(set);
    ASSERT_EQ(CheckIn().lastSetDescriptor, 0u);
  }
  // Open last ran for "beta", so this commit gives "beta" its last backup.
  ASSERT_EQ(Commit(d, 3, 3, 1), 0u);  // a backup of "beta"

  struct Case {
    const char16_t* client;
    const char16_t* set;
    uint64_t last;
  };
  // "*N" walks the existing sets in name order: "*0" Alpha, "*1" beta with its backup d, "*2"
  // gamma, and "*3", past the last set, still answers gamma.
  for (const Case& c : {Case{u"*0", u"Alpha", 0}, Case{u"*1", u"beta", d}, Case{u"*2", u"gamma", 0},
                        Case{u"*3", u"gamma", 0}}) {
    Open(c.client);
    const CheckInReply reply = CheckIn();
    EXPECT_TRUE(reply.setNameFollows);
    EXPECT_EQ(reply.setName, c.set);
    EXPECT_EQ(reply.lastSetDescriptor, c.last);
  }
}

TEST_F(ServerEmulationTest, HostileNamesAreRefused) {
  // Each client name here is refused at check-in with kInvalidArgument before any folder is made
  // for it.
  for (const char16_t* client : {u"..", u".", u"a\\b", u"a/b", u"C:x", u"a\x01z", u"*x"}) {
    Open(client);
    CheckInReply reply;
    EXPECT_EQ(CheckIn(reply), code::kInvalidArgument);
  }
  Open(u"Home");
  ASSERT_EQ(CheckIn().lastSetDescriptor, 0u);
  Write("local/x", "bytes");
  Write("emu/000000042/secret", "kept");
  // The same remote names are refused for both upload and download; the secret file one level up
  // must stay untouched and nothing reaches local/got.
  for (const char* remote : {"..", "../secret", "a/b", "c:x", ""}) {
    SCOPED_TRACE(remote);
    EXPECT_EQ(Upload("local/x", remote), code::kInvalidArgument);
    CallContext ctx;
    EXPECT_EQ(emu_->DownloadFile(ctx, remote, 0, kToTheEnd, drive_("local/got"), false, progress_),
              code::kInvalidArgument);
  }
  EXPECT_EQ(Undiff("../secret"), code::kBadJobRecord);
  ValidateRequest v;
  v.fileName = "..";
  ValidatePollReply reply;
  EXPECT_EQ(Validate(v, reply), code::kBadRequest);

  // A difference whose new name is no catalog name is not applied.
  const std::string oldName = WriteCatalog(0x01DC000000000001ull, 2);
  const std::string newName = WriteCatalog(0x01DC000000000002ull, 3);
  // The difference records "readme.txt" as its result, which is not a catalog name, so undiff
  // refuses it and writes no such file.
  WriteDiff(oldName, newName, "odd.DIF", u"readme.txt");
  ASSERT_EQ(Upload("local/" + oldName, oldName), 0u);
  ASSERT_EQ(Upload("local/odd.DIF", "odd.DIF"), 0u);
  EXPECT_EQ(Undiff("odd.DIF"), code::kBadJobRecord);
  EXPECT_FALSE(Exists(SetFile("readme.txt")));
  EXPECT_EQ(Read("emu/000000042/secret"), "kept");
  EXPECT_FALSE(Exists("local/got"));
}

TEST_F(ServerEmulationTest, RestoresAreRefusedAndOtherRequestsAccepted) {
  CallContext ctx;
  std::vector<uint8_t> payload, reply;
  ASSERT_EQ(EncodeRestoreJobRequest(ctx, wire::kRestoreStart, RestoreJobRequest{7}, payload), 0u);
  // Both restore requests are refused with kServerRefused, whatever the job number.
  EXPECT_EQ(Send(wire::kRestoreStart, payload), code::kServerRefused);
  ASSERT_EQ(EncodeRestoreJobRequest(ctx, wire::kNextRestorePackage, RestoreJobRequest{7}, payload),
            0u);
  EXPECT_EQ(Send(wire::kNextRestorePackage, payload), code::kServerRefused);

  // A job report is taken, and its reply (the server's message) is empty.
  ASSERT_EQ(Send(wire::kJobReport, std::vector<uint8_t>(kJobReportBytes), reply), 0u);
  // The reply is all zeros even though Send filled it with 0xCC, so the emulation wrote an empty
  // message into it.
  EXPECT_EQ(reply, std::vector<uint8_t>(kJobReportReplyBytes, 0));
}

}  // namespace
}  // namespace bueng
