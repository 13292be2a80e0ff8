// The client's session against the server emulation: a redirector name "EMULATION" and a drive
// letter puts the server in a folder of that drive, so a whole backup runs without a network.
// Check-ins, uploads of a catalog and of archive chunks, validation, commits, the account's usage
// and quota, downloads and an undiff all go through the session's own calls with the encoded
// request records, and what the emulation stored on disk is read back byte for byte.
#include "session/CmMain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "catalog/CatalogTestKit.h"
#include "catalog/ComputeDiff.h"
#include "catalog/SetFolder.h"
#include "comm/AccountRecords.h"
#include "comm/CheckInRecords.h"
#include "comm/JobRecords.h"
#include "comm/LoopbackPeer.h"
#include "comm/TransferRecords.h"
#include "platform/Utf.h"
#include "settings/EngineOptions.h"
#include "settings/RegistryEmu.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

constexpr uint32_t kMachine = 4242;
constexpr uint64_t kDefaultQuota = 107374182400;  // what the emulation gives a new account

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::array<uint8_t, 16> Md5Text(const std::string& s) {
  const Md5Digest d = Md5Of(s.data(), s.size());
  std::array<uint8_t, 16> out;
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// Equal bytes; on a difference the sizes and the first differing offset, not the bytes.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return ::testing::AssertionFailure() << got.size() << " bytes for " << want.size()
                                       << ", first difference at " << (at.first - got.begin());
}

std::string CatalogName(uint64_t descriptor) {
  return Utf16ToUtf8(CatalogFileName(descriptor));
}

class CmMainEmulationTest : public test::SessionLogTest {
 protected:
  void SetUp() override {
    SessionLogTest::SetUp();
    options::ResetOptions();
    RegClearAll();
  }
  void TearDown() override {
    session_.reset();
    SessionLogTest::TearDown();
  }

  // A new session on the emulation of drive M, logged in (state 4).
  CmMain& Open() {
    session_.reset();
    holder_ = ConnectionSettingsHolder{};
    std::u16string(u"EMULATION_M").copy(holder_.settings.redirName, 11);
    holder_.settings.machineId = kMachine;
    CmMainSetup setup;
    setup.progress = &progress_;
    setup.clientName = u"workstation";
    setup.settings = &holder_;
    CallContext ctx;
    EXPECT_EQ(CmMain::Create(ctx, std::move(setup), session_), 0u);
    EXPECT_EQ(session_->Open(ctx, 2, 3, 0), 0u) << std::hex << ctx.GetCode();
    EXPECT_EQ(session_->state(), 4u);
    EXPECT_TRUE(session_->emulation());
    return *session_;
  }

  // One request through the session; the reply has the catalogue's length for the type.
  std::vector<uint8_t> Exchange(uint32_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> reply(wire::ShapeOf(type)->replyBytes);
    const CommRequest request{type, payload.data(), static_cast<uint32_t>(payload.size()),
                              reply.empty() ? nullptr : reply.data(),
                              static_cast<uint32_t>(reply.size())};
    CallContext ctx;
    EXPECT_EQ(session_->ExchangeWithRetry(ctx, request), 0u)
        << type << " " << std::hex << ctx.GetCode();
    return reply;
  }

  CheckInReply CheckIn() {
    CallContext ctx;
    std::vector<uint8_t> payload;
    EXPECT_EQ(EncodeCheckInRequest(ctx, CheckInRequest{session_->setDescriptor()}, payload), 0u);
    CheckInReply reply;
    EXPECT_EQ(DecodeCheckInReply(ctx, Exchange(wire::kCheckIn, payload), reply), 0u);
    return reply;
  }

  void Commit(uint64_t descriptor, uint32_t chunk, uint32_t total, uint64_t quota) {
    CallContext ctx;
    std::vector<uint8_t> payload;
    ASSERT_EQ(EncodeChunkCommitRequest(ctx, {descriptor, chunk, total, quota, "stored"}, payload),
              0u);
    Exchange(wire::kChunkCommitted, payload);
  }

  // The digest the validate job reports for what it was asked about.
  std::array<uint8_t, 16> Validated(const ValidateRequest& request, uint64_t bytes) {
    CallContext ctx;
    std::vector<uint8_t> payload, reply;
    EXPECT_EQ(EncodeValidateRequest(ctx, request, payload), 0u);
    EXPECT_EQ(session_->RunServerJob(ctx, ServerJob::kValidate, payload,
                                     CmMain::ValidatePolls(bytes), reply),
              0u)
        << std::hex << ctx.GetCode();
    ValidatePollReply validated;
    EXPECT_EQ(DecodeValidatePollReply(ctx, reply, validated), 0u);
    EXPECT_TRUE(validated.done);
    return validated.digest;
  }

  // A catalog of the backup `descriptor` in local/, by the engine's catalog writer.
  std::string WriteCatalog(uint64_t descriptor, int files) {
    const std::string name = CatalogName(descriptor);
    CallContext ctx;
    const std::u16string path = drive_("local/" + name);
    EXPECT_EQ(CreateDirectoryPath(ctx, path.c_str()), 0u);
    test::WriteFolderCatalog(path, descriptor, files);
    return name;
  }

  uint32_t UploadFile(const std::string& local, const std::string& remote) {
    CallContext ctx;
    return session_->UploadFile(ctx, drive_(local), remote, false);
  }

  // What the emulation keeps of the set "workstation" of the machine.
  std::string Stored(const std::string& name) {
    return Read("brserveremu/000004242/Vworkstation/" + name);
  }
  std::string Read(const std::string& name) { return drive_.dir().read(name); }
  void Write(const std::string& name, const std::string& bytes) { drive_.dir().write(name, bytes); }

  test::MappedDrive drive_{u'M'};
  test::FlagProgress progress_;
  ConnectionSettingsHolder holder_;
  std::unique_ptr<CmMain> session_;
};

// The archive data of a backup as the emulation names it.
std::string ArchiveDataName(uint64_t d) {
  char name[32];
  std::snprintf(name, sizeof name, "0.1.%04X_%04X_%04X_%04X.0", unsigned(d >> 48 & 0xFFFF),
                unsigned(d >> 32 & 0xFFFF), unsigned(d >> 16 & 0xFFFF), unsigned(d & 0xFFFF));
  return name;
}

// A first backup of an empty account: its catalog and two archive chunks uploaded, validated by
// the digests of the stored bytes and committed; the next session's check-in reports the backup,
// the account counts its quota, and the catalog comes back whole, continued and as the prepared
// file.
TEST_F(CmMainEmulationTest, BackupAndItsReturnThroughTheEmulationFolder) {
  CmMain& s = Open();
  const uint64_t d = s.setDescriptor();
  EXPECT_NE(d, 0u);
  EXPECT_EQ(s.redirectorReply().status, 0u);
  EXPECT_EQ(s.serverMachineId(), kMachine);

  const CheckInReply first = CheckIn();
  EXPECT_EQ(first.lastSetDescriptor, 0u);
  EXPECT_EQ(first.chunkCount, 0u);
  EXPECT_EQ(first.protectedLimitKb, kDefaultQuota / 1024);
  EXPECT_TRUE(first.setNameFollows);
  EXPECT_EQ(first.setName, u"workstation");

  const std::string catalogName = WriteCatalog(d, 30);
  const std::string catalog = Read("local/" + catalogName);
  const std::string archive = Bytes(70000, 5);  // chunk 1: 30000 bytes, chunk 2: 40000
  Write("local/archive", archive);
  CallContext ctx;
  ASSERT_EQ(UploadFile("local/" + catalogName, catalogName), 0u);
  ASSERT_EQ(s.UploadSection(ctx, 0, d, 1, drive_("local/archive"), 0, 30000, false), 0u);
  ASSERT_EQ(s.UploadSection(ctx, 0, d, 2, drive_("local/archive"), 30000, 40000, false), 0u)
      << std::hex << ctx.GetCode();
  EXPECT_EQ(s.state(), 4u);
  EXPECT_TRUE(SameBytes(Stored(catalogName), catalog));
  EXPECT_TRUE(SameBytes(Stored(ArchiveDataName(d)), archive));

  ValidateRequest chunk1{d, 0, true, ChunkByte(1), ""};
  ValidateRequest chunk2{d, 0, true, ChunkByte(2), ""};
  ValidateRequest ofCatalog{d, 0, false, 0, ""};  // without a name: the backup's catalog
  EXPECT_EQ(Validated(chunk1, 30000), Md5Text(archive.substr(0, 30000)));
  EXPECT_EQ(Validated(chunk2, 40000), Md5Text(archive.substr(30000)));
  EXPECT_EQ(Validated(ofCatalog, catalog.size()), Md5Text(catalog));
  Commit(d, 1, 2, 30000);
  Commit(d, 2, 2, 40000);
  ASSERT_EQ(s.CloseSession(ctx), 0u);
  EXPECT_EQ(s.state(), 0u);

  // The next session: a new descriptor, the committed backup at check-in, the account's use.
  CmMain& next = Open();
  EXPECT_NE(next.setDescriptor(), d);
  const CheckInReply second = CheckIn();
  EXPECT_EQ(second.lastSetDescriptor, d);
  EXPECT_EQ(second.chunkCount, 2u);
  std::vector<uint8_t> payload;
  ASSERT_EQ(EncodeUsageRequest(ctx, UsageRequest{"workstation"}, payload), 0u);
  UsageReply usage;
  ASSERT_EQ(DecodeUsageReply(ctx, Exchange(wire::kAccountUsage, payload), usage), 0u);
  EXPECT_EQ(usage, (UsageReply{kDefaultQuota, 70000}));
  ASSERT_EQ(EncodeQuotaRequest(ctx, payload), 0u);
  QuotaReply quota;
  ASSERT_EQ(DecodeQuotaReply(ctx, Exchange(wire::kAccountQuota, payload), quota), 0u);
  EXPECT_EQ(quota, (QuotaReply{static_cast<uint32_t>(kDefaultQuota >> 20), 0}));

  struct Case {
    const char* name;
    size_t held;  // bytes of the catalog already in the local file
    bool prepared;
  };
  for (const Case& c : {Case{"whole", 0, false}, Case{"continued", catalog.size() / 3, false},
                        Case{"prepared", 0, true}}) {
    SCOPED_TRACE(c.name);
    const std::string local = std::string("fetched/") + c.name + ".VDB";
    if (c.held != 0) Write(local, catalog.substr(0, c.held));
    const uint32_t rc = c.prepared ? next.DownloadPrepared(ctx, 0, d, drive_(local), false, false)
                        : c.held != 0
                            ? next.ContinueDownload(ctx, drive_(local), catalogName, false, false)
                            : next.DownloadWholeFile(ctx, drive_(local), catalogName, false, false);
    ASSERT_EQ(rc, 0u) << std::hex << ctx.GetCode();
    EXPECT_TRUE(SameBytes(Read(local), catalog));
    EXPECT_FALSE(std::filesystem::exists(drive_.host(local + ".part")));
  }
  ASSERT_EQ(next.CloseSession(ctx), 0u);
  EXPECT_EQ(next.state(), 0u);
}

// An incremental backup sends only the difference to the stored catalog: the undiff job builds
// the new catalog in the set, the very bytes the engine wrote locally, and once the backup is
// committed the prepared file is that catalog.
TEST_F(CmMainEmulationTest, UndiffJobBuildsTheNewCatalogInTheSet) {
  CmMain& s = Open();
  const uint64_t older = s.setDescriptor() - 1000, newer = s.setDescriptor();
  const std::string oldName = WriteCatalog(older, 6);
  const std::string newName = WriteCatalog(newer, 9);
  const std::u16string oldPath = drive_("local/" + oldName), newPath = drive_("local/" + newName),
                       difPath = drive_("local/change.DIF");
  DiffArgs diff;
  diff.oldPath = oldPath;
  diff.newPath = newPath;
  diff.outPath = difPath;
  CallContext ctx;
  ASSERT_EQ(ComputeDiff(ctx, diff), 0u) << std::hex << ctx.GetCode();

  ASSERT_EQ(CheckIn().lastSetDescriptor, 0u);
  ASSERT_EQ(UploadFile("local/" + oldName, oldName), 0u);
  ASSERT_EQ(UploadFile("local/change.DIF", "change.DIF"), 0u);
  std::vector<uint8_t> payload, reply;
  ASSERT_EQ(EncodeUndiffRequest(ctx, UndiffRequest{"change.DIF"}, payload), 0u);
  ASSERT_EQ(s.RunServerJob(ctx, ServerJob::kUndiff, payload, 0, reply), 0u)
      << std::hex << ctx.GetCode();
  const std::string newCatalog = Read("local/" + newName);
  EXPECT_TRUE(SameBytes(Stored(newName), newCatalog));
  EXPECT_TRUE(SameBytes(Stored(oldName), Read("local/" + oldName)));

  Commit(newer, 1, 1, 4096);
  ASSERT_EQ(s.DownloadPrepared(ctx, 0, newer, drive_("fetched/prepared.VDB"), false, false), 0u)
      << std::hex << ctx.GetCode();
  EXPECT_TRUE(SameBytes(Read("fetched/prepared.VDB"), newCatalog));
  ASSERT_EQ(s.CloseSession(ctx), 0u);
  EXPECT_EQ(s.state(), 0u);
}

// Named files of every size around the emulation's 8192-byte pieces go up and come back whole.
TEST_F(CmMainEmulationTest, NamedFilesRoundTripAtEverySize) {
  CmMain& s = Open();
  ASSERT_EQ(CheckIn().lastSetDescriptor, 0u);
  for (const size_t size : {0, 1, 8191, 8192, 8193, 3 * 8192 + 5}) {
    SCOPED_TRACE(size);
    const std::string name = "log" + std::to_string(size) + ".SLG";
    const std::string data = Bytes(size, static_cast<uint32_t>(size));
    Write("local/" + name, data);
    ASSERT_EQ(UploadFile("local/" + name, name), 0u);
    EXPECT_TRUE(SameBytes(Stored(name), data));
    CallContext ctx;
    ASSERT_EQ(s.DownloadWholeFile(ctx, drive_("fetched/" + name), name, false, false), 0u)
        << std::hex << ctx.GetCode();
    EXPECT_TRUE(SameBytes(Read("fetched/" + name), data));
  }
}

}  // namespace
}  // namespace bueng
