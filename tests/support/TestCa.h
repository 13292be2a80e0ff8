// A throw-away certificate authority for tests of TLS connections, made at run time by the
// certificate maker into a temporary folder that is removed afterwards. Never a committed key.
// A failure of the maker throws, so that a test stops at the fixture that could not be made.
#pragma once
#include <string>

#include "comm/CertificateMaker.h"
#include "support/TempDir.h"

namespace bueng::test {

using CertFiles = CertificateFiles;
using CertShape = CertificateShape;

class TestCa {
 public:
  TestCa();
  // The authority's certificate (the CA file a client trusts).
  const std::string& caFile() const { return authority_.cert; }
  // A certificate signed by this authority (or self-signed), written under `name`.
  CertFiles Make(const std::string& name, const CertShape& shape) const;
  // The usual server certificate: "localhost", 127.0.0.1 and ::1, valid now.
  CertFiles Server() const { return Make("server", CertShape{}); }

 private:
  TempDir dir_;
  CertFiles authority_;
};

}  // namespace bueng::test
