// The account queries as a host sees them: with the redirector name selecting the server
// emulation on a mapped drive, GetAccountUsage, CheckAccount and GetAccountQuota log in with the
// account record's credentials and answer the emulated account's quota and use; the emulation
// keeps the machine's profile in its folder.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "abi/HostLibrary.h"
#include "bueng/bueng.h"
#include "support/TempDir.h"

namespace {

using bueng::hosttest::Lib;
namespace fs = std::filesystem;

constexpr uint64_t kDefaultQuota = 107374182400;  // what the emulation writes for a new machine

template <size_t N>
void Put(char16_t (&field)[N], std::u16string_view text) {
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy(text.begin(), text.end(), field);
}

class AccountAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().engine, nullptr) << dlerror();
    ASSERT_EQ(Lib().setDriveRoot(u"Q", server_.path().c_str()), 0u);
    ASSERT_EQ(Lib().setDriveRoot(u"B", base_.path().c_str()), 0u);
    base_.mkdir("base");
    ASSERT_EQ(V().SetBaseDirectory(E(), u"B:\\base"), 0u);
    // "EMULATION", any character, then the drive letter of the emulation's folder.
    ASSERT_EQ(V().SetRedirectorName(E(), u"EMULATION_Q"), 0u);
    Put(account_->accountId, u"123");
    Put(account_->setName, u"Main");
    Put(account_->credentials, u"00112233445566778899AABBCCDDEEFF");
  }
  void TearDown() override { (void)V().SetRedirectorName(E(), u""); }

  const BuEngInterfaceVtbl& V() { return *Lib().engine->vtbl; }
  BuEngInterface* E() { return Lib().engine; }

  bueng::test::TempDir server_, base_;
  std::unique_ptr<BuEngAccountRecord> account_ = std::make_unique<BuEngAccountRecord>();
};

TEST_F(AccountAbi, QueriesAnswerTheEmulatedAccount) {
  uint64_t quota = 0, used = 7;
  ASSERT_EQ(V().GetAccountUsage(E(), account_.get(), &quota, &used, nullptr), 0u);
  EXPECT_EQ(quota, kDefaultQuota);
  EXPECT_EQ(used, 0u);
  // The machine's folder is named by the account's machine id, in nine digits.
  EXPECT_TRUE(
      fs::exists(fs::path(server_.path()) / "brserveremu" / "000000123" / "BRServerEmu.LBU"));

  EXPECT_EQ(V().CheckAccount(E(), account_.get()), 0u);

  uint32_t quotaMib = 0, usedMib = 7;
  ASSERT_EQ(V().GetAccountQuota(E(), account_.get(), &quotaMib, &usedMib, nullptr), 0u);
  EXPECT_EQ(quotaMib, kDefaultQuota >> 20);
  EXPECT_EQ(usedMib, 0u);
}

TEST_F(AccountAbi, ARefusedAccountOrEmulationFolderIsReportedNotAnswered) {
  // A malformed credential is refused before any session starts.
  Put(account_->credentials, u"not hexadecimal");
  uint64_t quota = 0, used = 0;
  EXPECT_EQ(V().GetAccountUsage(E(), account_.get(), &quota, &used, nullptr), 0x20000069u);
  // The emulation's drive letter must be a letter.
  Put(account_->credentials, u"00112233445566778899AABBCCDDEEFF");
  ASSERT_EQ(V().SetRedirectorName(E(), u"EMULATION_1"), 0u);
  EXPECT_EQ(V().CheckAccount(E(), account_.get()), 0x20000AFAu);
}

}  // namespace
