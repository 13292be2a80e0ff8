// A throw-away certificate authority for tests of TLS connections: made at run time with the
// library's API (EC P-256 keys, SHA-256 signatures), written as PEM files into a temporary folder
// that is removed afterwards. Never a committed key.
#pragma once
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace bueng::test {

// A certificate and its key as PEM files.
struct CertFiles {
  std::string cert;
  std::string key;
};

// What a certificate says.
struct CertShape {
  std::string commonName = "localhost";
  // Subject alternative names in the library's form ("DNS:localhost", "IP:127.0.0.1"); empty
  // leaves the extension out.
  std::vector<std::string> altNames = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
  // Validity in days relative to now.
  long notBeforeDays = -1;
  long notAfterDays = 30;
  // Signed by the authority; otherwise by its own key.
  bool selfSigned = false;
};

class TestCa {
 public:
  TestCa();
  // The authority's certificate (the CA file a client trusts).
  const std::string& caFile() const { return caFile_; }
  // A certificate signed by this authority (or self-signed), written under `name`.
  CertFiles Make(const std::string& name, const CertShape& shape) const;
  // The usual server certificate: "localhost", 127.0.0.1 and ::1, valid now.
  CertFiles Server() const { return Make("server", CertShape{}); }

 private:
  TempDir dir_;
  std::string caFile_;
  std::string caKeyFile_;
};

}  // namespace bueng::test
