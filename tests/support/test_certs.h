// Throw-away certificates for the TLS tests, made at test time with the OpenSSL API: certificate authorities,
// certificates they issue (any mix of IP, DNS and URI names, any validity window), and revocation lists.
// Every file lands in the caller's temporary directory; nothing is read from the source tree.
// Used by the TLS layer's, the servers', the cluster's and the client library's tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace test_support {

// A key and its certificate, with the PEM files written for them (cert_path, key_path).
struct TestIdentity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string cert_path, key_path;
  long serial = 0;

  TestIdentity() = default;
  TestIdentity(const TestIdentity&) = delete;
  TestIdentity& operator=(const TestIdentity&) = delete;
  TestIdentity(TestIdentity&& o) noexcept { *this = std::move(o); }
  TestIdentity& operator=(TestIdentity&& o) noexcept {
    std::swap(key, o.key);
    std::swap(cert, o.cert);
    cert_path.swap(o.cert_path);
    key_path.swap(o.key_path);
    serial = o.serial;
    return *this;
  }
  ~TestIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// What a certificate says. Validity offsets are seconds from now (negative: in the past).
struct TestCertSpec {
  std::string common_name = "obridb test node";
  std::vector<std::string> ip_names = {"127.0.0.1"};
  std::vector<std::string> dns_names;
  std::vector<std::string> uri_names;
  long not_before_s = -3600;
  long not_after_s = 30L * 86400;
};

namespace test_certs_detail {

inline bool write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return fclose(f) == 0 && ok;
}

inline void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) abort();  // a malformed test fixture, not a test outcome
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 key and a certificate for spec, signed by issuer (self-signed when issuer is null).
inline TestIdentity make(const TestCertSpec& spec, const TestIdentity* issuer, bool ca, long serial,
                         const std::string& dir, const std::string& name) {
  TestIdentity id;
  id.serial = serial;
  id.key = EVP_EC_gen("P-256");
  id.cert = X509_new();
  if (id.key == nullptr || id.cert == nullptr) abort();
  X509_set_version(id.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(id.cert), spec.not_before_s);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), spec.not_after_s);
  X509_set_pubkey(id.cert, id.key);
  X509_NAME* subject = X509_get_subject_name(id.cert);
  if (!spec.common_name.empty()) {
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  }
  X509* signer_cert = issuer != nullptr ? issuer->cert : id.cert;
  EVP_PKEY* signer_key = issuer != nullptr ? issuer->key : id.key;
  X509_set_issuer_name(id.cert, X509_get_subject_name(signer_cert));
  std::string sans;
  for (const std::string& ip : spec.ip_names)
    sans += (sans.empty() ? "" : ",") + ("IP:" + ip);
  for (const std::string& dns : spec.dns_names)
    sans += (sans.empty() ? "" : ",") + ("DNS:" + dns);
  for (const std::string& uri : spec.uri_names)
    sans += (sans.empty() ? "" : ",") + ("URI:" + uri);
  if (!sans.empty()) add_ext(id.cert, signer_cert, NID_subject_alt_name, sans);
  add_ext(id.cert, signer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (ca) add_ext(id.cert, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(id.cert, signer_cert, NID_subject_key_identifier, "hash");
  if (X509_sign(id.cert, signer_key, EVP_sha256()) <= 0) abort();
  id.cert_path = dir + "/" + name + ".pem";
  id.key_path = dir + "/" + name + ".key";
  if (!write_pem(id.cert_path, id.cert, nullptr) || !write_pem(id.key_path, nullptr, id.key)) abort();
  return id;
}

}  // namespace test_certs_detail

// A certificate authority writing everything it makes into dir. Serial numbers are unique per authority.
struct TestCa {
  std::string dir;
  TestIdentity id;
  long next_serial = 100;

  TestCa(const std::string& directory, const std::string& name) : dir(directory) {
    TestCertSpec spec;
    spec.common_name = name;
    spec.ip_names.clear();
    spec.not_after_s = 365L * 86400;
    id = test_certs_detail::make(spec, nullptr, true, 1, dir, name);
  }
  const std::string& cert_path() const { return id.cert_path; }

  TestIdentity issue(const std::string& name, const TestCertSpec& spec = TestCertSpec{}) {
    return test_certs_detail::make(spec, &id, false, next_serial++, dir, name);
  }

  // A PEM revocation list revoking the given certificates, written copies times into one file (a list repeated
  // in one file is a case the loader must take once). Answers the file's path.
  std::string crl(const std::string& name, const std::vector<const TestIdentity*>& revoked, int copies = 1) const {
    X509_CRL* crl = X509_CRL_new();
    if (crl == nullptr) abort();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(id.cert));
    ASN1_TIME* now = ASN1_TIME_adj(nullptr, time(nullptr), 0, -60);
    ASN1_TIME* next = ASN1_TIME_adj(nullptr, time(nullptr), 30, 0);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    for (const TestIdentity* r : revoked) {
      X509_REVOKED* entry = X509_REVOKED_new();
      X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(r->cert));
      X509_REVOKED_set_revocationDate(entry, now);
      X509_CRL_add0_revoked(crl, entry);
    }
    X509_CRL_sort(crl);
    if (X509_CRL_sign(crl, id.key, EVP_sha256()) <= 0) abort();
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    std::string path = dir + "/" + name + ".crl";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) abort();
    for (int i = 0; i < copies; i++)
      PEM_write_X509_CRL(f, crl);
    fclose(f);
    X509_CRL_free(crl);
    return path;
  }
};

}  // namespace test_support
