/*
 * Makes EC P-256 keys and X.509 version 3 certificates through the OpenSSL API and writes them as
 * PEM files. Each helper does one library step and turns its failure into an engine code carrying
 * the library's error text. NewKey and NewCert build the key and the unsigned certificate,
 * AddExtension attaches one extension, WritePem replaces a file atomically and ReadPem loads an
 * authority's certificate or key. The two public makers call these in order: key, certificate,
 * issuer name, extensions, signature, then the key file before the certificate file. Library
 * objects are held in unique_ptrs with one shared deleter, so every early return frees them.
 */
#include "comm/CertificateMaker.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/EngineCodes.h"
#include "platform/AtomicFile.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "CertificateMaker";

// Seconds in a day (86400), turning day offsets into the seconds X509_gmtime_adj takes.
constexpr long kDay = 24L * 60 * 60;
// PEM files of an authority are a few kilobytes; anything far larger is not one.
constexpr size_t kMaxPemBytes = 1 << 20;

// One deleter for every library type used here, each overload calling that type's free function;
// Owned<T> holds an object with it.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// A failed step of the library, named, with the library's own text when it has one.
uint32_t LibraryFailure(CallContext& ctx, int line, const char* step) {
  // Only the newest queued error is named. The queue is then cleared so a later failure does not
  // report a stale error, and the text stays empty when the queue held nothing.
  char text[256] = {};
  if (const unsigned long e = ERR_peek_last_error(); e != 0)
    ERR_error_string_n(e, text, sizeof(text));
  ERR_clear_error();
  return FailWithTexts(ctx, kModule, line, code::kInternalError, step, text);
}
#define LIBRARY_FAIL(ctx, step) LibraryFailure((ctx), __LINE__, (step))

[[nodiscard]] uint32_t NewKey(CallContext& ctx, Owned<EVP_PKEY>& key) {
  key.reset(EVP_EC_gen("P-256"));
  return key ? 0 : LIBRARY_FAIL(ctx, "key");
}

[[nodiscard]] uint32_t AddExtension(CallContext& ctx, X509* cert, X509* issuer, int nid,
                                    const std::string& value) {
  X509V3_CTX v3;
  // No configuration database is used. Issuer and subject are set so that "hash" for the subject
  // key identifier can be computed from the certificate's public key, which NewCert has already
  // set.
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str()));
  // Index -1 appends the extension after those already added.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return LIBRARY_FAIL(ctx, "extension");
  return 0;
}

// A version 3 certificate of `key` with a random positive 63-bit serial, so that certificates
// made anew never share a serial with their predecessors under one authority.
[[nodiscard]] uint32_t NewCert(CallContext& ctx, const std::string& cn, EVP_PKEY* key,
                               long fromDays, long toDays, Owned<X509>& cert) {
  cert.reset(X509_new());
  Owned<BIGNUM> serial(BN_new());
  // BN_rand with 63 bits and no top bit forced gives a value below 2^63, so the serial is never
  // negative in its signed encoding.
  if (!cert || !serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return LIBRARY_FAIL(ctx, "certificate");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version value 2 means X.509 version 3. Each validity bound is now plus a day offset, so
  // notBeforeDays -1 starts 86400 seconds in the past. The issuer name is left for the caller to
  // set.
  if (X509_set_version(cert.get(), 2) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * kDay) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * kDay) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1)
    return LIBRARY_FAIL(ctx, "certificate");
  return 0;
}

// Writes the PEM form of a certificate (key null) or of a key (cert null) to `path`.
[[nodiscard]] uint32_t WritePem(CallContext& ctx, const std::string& path, X509* cert,
                                EVP_PKEY* key) {
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  if (!out) return LIBRARY_FAIL(ctx, "PEM");
  // The key is written unencrypted, with no cipher and no passphrase.
  const bool ok = cert != nullptr ? PEM_write_bio_X509(out.get(), cert) == 1
                                  : PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0,
                                                             nullptr, nullptr) == 1;
  if (!ok) return LIBRARY_FAIL(ctx, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // The key file is made owner-only; the certificate keeps the mode of any file it replaces.
  const auto mode =
      cert != nullptr ? platform::ReplaceMode::kKeepMode : platform::ReplaceMode::kOwnerOnly;
  const uint32_t err = platform::ReplaceFileAtomically(
      path, std::string_view(data, static_cast<size_t>(size)), mode);
  if (err != 0) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, path);
  return 0;
}

template <typename T, typename F>
[[nodiscard]] uint32_t ReadPem(CallContext& ctx, const std::string& path, F reader, Owned<T>& out) {
  std::string bytes;
  // The file is read whole, up to kMaxPemBytes, and parsed from memory.
  if (const uint32_t err = platform::ReadWholeFile(path, kMaxPemBytes, bytes); err != 0)
    return BU_FAIL_TEXTS(ctx, code::kReadFailed, err, path);
  Owned<BIO> in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!in) return LIBRARY_FAIL(ctx, "PEM");
  out.reset(reader(in.get(), nullptr, nullptr, nullptr));
  if (!out) {
    // A file that parses to nothing is a format error of the file, not of the library, so the
    // library's queued error is dropped rather than reported.
    ERR_clear_error();
    return BU_FAIL_TEXTS(ctx, code::kBadFileFormat, path);
  }
  return 0;
}

}  // namespace

std::string AltNameOfHost(const std::string& host) {
  Owned<ASN1_OCTET_STRING> ip(a2i_IPADDRESS(host.c_str()));
  ERR_clear_error();
  return (ip ? "IP:" : "DNS:") + host;
}

uint32_t MakeCertificateAuthority(CallContext& ctx, const std::string& name, long notBeforeDays,
                                  long notAfterDays, const CertificateFiles& out) {
  Owned<EVP_PKEY> key;
  Owned<X509> cert;
  BU_TRY(ctx, NewKey(ctx, key));
  BU_TRY(ctx, NewCert(ctx, name, key.get(), notBeforeDays, notAfterDays, cert));
  // Self-issued: the issuer name is the subject name, and the extensions below use the certificate
  // as its own issuer.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1)
    return LIBRARY_FAIL(ctx, "issuer");
  BU_TRY(ctx, AddExtension(ctx, cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE"));
  BU_TRY(ctx,
         AddExtension(ctx, cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  BU_TRY(ctx, AddExtension(ctx, cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return LIBRARY_FAIL(ctx, "sign");
  // The key first: a certificate on disk always has its key beside it.
  BU_TRY(ctx, WritePem(ctx, out.key, nullptr, key.get()));
  BU_TRY(ctx, WritePem(ctx, out.cert, cert.get(), nullptr));
  return 0;
}

uint32_t MakeServerCertificate(CallContext& ctx, const CertificateFiles& authority,
                               const CertificateShape& shape, const CertificateFiles& out) {
  Owned<X509> caCert;
  Owned<EVP_PKEY> caKey;
  if (!shape.selfSigned) {
    BU_TRY(ctx, ReadPem<X509>(ctx, authority.cert, PEM_read_bio_X509, caCert));
    BU_TRY(ctx, ReadPem<EVP_PKEY>(ctx, authority.key, PEM_read_bio_PrivateKey, caKey));
  }
  Owned<EVP_PKEY> key;
  Owned<X509> cert;
  BU_TRY(ctx, NewKey(ctx, key));
  BU_TRY(ctx,
         NewCert(ctx, shape.commonName, key.get(), shape.notBeforeDays, shape.notAfterDays, cert));
  // The issuer chosen here gives both the issuer name and the issuer context for the extensions;
  // the authority's certificate exists only when it was read above.
  X509* issuer = caCert ? caCert.get() : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1)
    return LIBRARY_FAIL(ctx, "issuer");
  BU_TRY(ctx, AddExtension(ctx, cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE"));
  BU_TRY(ctx, AddExtension(ctx, cert.get(), issuer, NID_ext_key_usage, "serverAuth"));
  if (!shape.altNames.empty()) {
    std::string list;
    for (const std::string& n : shape.altNames) list += (list.empty() ? "" : ",") + n;
    BU_TRY(ctx, AddExtension(ctx, cert.get(), issuer, NID_subject_alt_name, list));
  }
  // The authority's key signs when it was read, else the certificate's own key.
  if (X509_sign(cert.get(), caKey ? caKey.get() : key.get(), EVP_sha256()) <= 0)
    return LIBRARY_FAIL(ctx, "sign");
  // As with the authority, the key file is written before the certificate file.
  BU_TRY(ctx, WritePem(ctx, out.key, nullptr, key.get()));
  BU_TRY(ctx, WritePem(ctx, out.cert, cert.get(), nullptr));
  return 0;
}

}  // namespace bueng
