/*
 * Makes the authority's certificate and key in the object's own temporary folder, then signs
 * server certificates with that authority on request. Any nonzero code from the certificate maker
 * becomes a runtime_error naming the step and the context's module and line.
 */
#include "support/TestCa.h"

#include <atomic>
#include <stdexcept>

namespace bueng::test {
namespace {

void Check(uint32_t code, const CallContext& ctx, const char* what) {
  if (code != 0) {
    throw std::runtime_error(std::string("test CA: ") + what + " failed at " + ctx.module() + "-" +
                             std::to_string(ctx.line()));
  }
}

}  // namespace

TestCa::TestCa() : authority_{dir_ / "ca.pem", dir_ / "ca.key"} {
  // Each authority has a name of its own, as distinct authorities do.
  static std::atomic<int> count{0};
  CallContext ctx;
  Check(MakeCertificateAuthority(ctx, "bueng test authority " + std::to_string(++count), -2, 60,
                                 authority_),
        ctx, "authority");
}

CertFiles TestCa::Make(const std::string& name, const CertShape& shape) const {
  const CertFiles files{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  CallContext ctx;
  Check(MakeServerCertificate(ctx, authority_, shape, files), ctx, name.c_str());
  return files;
}

}  // namespace bueng::test
