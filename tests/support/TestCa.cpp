#include "support/TestCa.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace bueng::test {
namespace {

constexpr long kDay = 24L * 60 * 60;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(const std::string& cn, EVP_PKEY* key, long fromDays, long toDays) {
  static std::atomic<long> serial{1};
  X509* cert = X509_new();
  Check(cert != nullptr, "certificate");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert), toDays * kDay);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  BIO* out = BIO_new_file(path.c_str(), "w");
  Check(out != nullptr, "file");
  const bool ok = cert != nullptr ? PEM_write_bio_X509(out, cert) == 1
                                  : PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr,
                                                             nullptr) == 1;
  BIO_free(out);
  Check(ok, "PEM");
}

template <typename T, typename F>
T* Read(const std::string& path, F reader) {
  BIO* in = BIO_new_file(path.c_str(), "r");
  Check(in != nullptr, "file");
  T* v = reader(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  Check(v != nullptr, "PEM read");
  return v;
}

}  // namespace

TestCa::TestCa() : caFile_(dir_ / "ca.pem"), caKeyFile_(dir_ / "ca.key") {
  EVP_PKEY* key = NewKey();
  // Each authority has a name of its own, as distinct authorities do.
  static std::atomic<int> count{0};
  X509* cert = NewCert("bueng test authority " + std::to_string(++count), key, -2, 60);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
  WritePem(caFile_, cert, nullptr);
  WritePem(caKeyFile_, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

CertFiles TestCa::Make(const std::string& name, const CertShape& shape) const {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(shape.commonName, key, shape.notBeforeDays, shape.notAfterDays);
  X509* caCert = nullptr;
  EVP_PKEY* caKey = nullptr;
  if (shape.selfSigned) {
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
  } else {
    caCert = Read<X509>(caFile_, PEM_read_bio_X509);
    caKey = Read<EVP_PKEY>(caKeyFile_, PEM_read_bio_PrivateKey);
    X509_set_issuer_name(cert, X509_get_subject_name(caCert));
  }
  X509* issuer = caCert != nullptr ? caCert : cert;
  AddExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
  if (!shape.altNames.empty()) {
    std::string list;
    for (const std::string& n : shape.altNames) list += (list.empty() ? "" : ",") + n;
    AddExtension(cert, issuer, NID_subject_alt_name, list);
  }
  Check(X509_sign(cert, caKey != nullptr ? caKey : key, EVP_sha256()) > 0, "sign");
  CertFiles files{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  WritePem(files.cert, cert, nullptr);
  WritePem(files.key, nullptr, key);
  X509_free(cert);
  X509_free(caCert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return files;
}

}  // namespace bueng::test
