// Certificates for TLS made at run time with the library's API (EC P-256 keys, SHA-256
// signatures): a throw-away certificate authority, and server certificates signed by it (or by
// their own key) for given host names and addresses. Each is written as two PEM files, the key
// 0600 and the certificate 0666 less the umask, each replaced whole (AtomicFile). Nothing of it is
// kept in memory between calls: an authority is its two files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/CallContext.h"

namespace bueng {

// A certificate and its key as PEM files.
struct CertificateFiles {
  std::string cert;
  std::string key;
};

// What a server certificate says.
struct CertificateShape {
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

// The subject alternative name of a host: "IP:" and the address for an IPv4 or IPv6 literal,
// "DNS:" and the name otherwise.
std::string AltNameOfHost(const std::string& host);

// Makes a certificate authority named `name`, valid from `notBeforeDays` to `notAfterDays`
// relative to now, into `out`. A file that cannot be written: 0x200008E4 with the system's code
// and the path as texts; a step of the library that fails: 0x20000001 with the step's name.
[[nodiscard]] uint32_t MakeCertificateAuthority(CallContext& ctx, const std::string& name,
                                                long notBeforeDays, long notAfterDays,
                                                const CertificateFiles& out);

// Makes a server certificate of `shape` into `out`, signed by the authority's files (read only
// when the shape is not self-signed). An authority file that cannot be read: 0x200008E5 with the
// system's code and the path; one that holds no PEM certificate or key: 0x2000100C with the path.
[[nodiscard]] uint32_t MakeServerCertificate(CallContext& ctx, const CertificateFiles& authority,
                                             const CertificateShape& shape,
                                             const CertificateFiles& out);

}  // namespace bueng
