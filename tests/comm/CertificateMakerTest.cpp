// The certificate maker on its own: host names and addresses become the right kind of subject
// alternative name (an address as a DNS name would never match), keys are private whatever the
// umask, and an authority that cannot be read or is not one is reported with its path.
#include "comm/CertificateMaker.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/EngineCodes.h"
#include "platform/Utf.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

uint32_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFF;
}

TEST(CertificateMakerTest, HostsBecomeTheirKindOfName) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost", "DNS:localhost"}, {"backup.example.test", "DNS:backup.example.test"},
      {"127.0.0.1", "IP:127.0.0.1"},  {"::1", "IP:::1"},
      {"fe80::1:2", "IP:fe80::1:2"},  {"1.2.3", "DNS:1.2.3"},
      {"256.1.1.1", "DNS:256.1.1.1"},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(AltNameOfHost(host), name) << host;
}

TEST(CertificateMakerTest, KeysArePrivateAndBadAuthoritiesNamed) {
  test::TempDir dir;
  const CertificateFiles authority{dir / "ca.pem", dir / "ca-key.pem"};
  const mode_t umask = ::umask(0);  // the widest umask: only the maker's own modes protect keys
  CallContext ctx;
  const uint32_t made = MakeCertificateAuthority(ctx, "test authority", -1, 10, authority);
  const uint32_t signed_ = MakeServerCertificate(ctx, authority, CertificateShape{},
                                                 {dir / "server.pem", dir / "server-key.pem"});
  ::umask(umask);
  ASSERT_EQ(made, 0u);
  ASSERT_EQ(signed_, 0u);
  EXPECT_EQ(Mode(authority.key), 0600u);
  EXPECT_EQ(Mode(dir / "server-key.pem"), 0600u);
  EXPECT_EQ(Mode(authority.cert), 0666u);

  dir.write("garbage.pem", "not a certificate\n");
  struct Case {
    CertificateFiles authority;
    uint32_t code;
    std::string path;
  };
  const Case cases[] = {
      {{dir / "missing.pem", authority.key}, code::kReadFailed, dir / "missing.pem"},
      {{dir / "garbage.pem", authority.key}, code::kBadFileFormat, dir / "garbage.pem"},
      {{authority.cert, authority.cert}, code::kBadFileFormat, authority.cert},
  };
  for (const Case& c : cases) {
    CallContext failed;
    EXPECT_EQ(MakeServerCertificate(failed, c.authority, CertificateShape{},
                                    {dir / "x.pem", dir / "x-key.pem"}),
              c.code);
    EXPECT_EQ(Utf16ToUtf8(failed.text(c.code == code::kReadFailed ? 2 : 1)), c.path);
    EXPECT_FALSE(std::filesystem::exists(dir / "x-key.pem"));
  }
}

}  // namespace
}  // namespace bueng
