// Shared by the bearer-token tests: signing keys made once per test program (two RSA 2048, one RSA 1024, one
// P-256), their JWK texts, compact tokens signed in the test with any of the three algorithms (or deliberately
// wrong), and an engine whose OIDC configuration points at a temporary JWKS file.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_config.h"
#include "security/ledger_jwt.h"
#include "support/bare_engine.h"
#include "support/test_temp_dir.h"

namespace jwttest {

constexpr const char* ISSUER = "https://issuer.example";

inline std::string b64url(const std::string& bytes) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(ALPHABET[(bits >> held) & 63]);
    }
  }
  if (held > 0) out.push_back(ALPHABET[(bits << (6 - held)) & 63]);
  return out;
}

inline std::string bn_param(EVP_PKEY* key, const char* name, int pad_to = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) abort();
  std::string out(pad_to > 0 ? size_t(pad_to) : size_t(BN_num_bytes(bn)), '\0');
  if (pad_to > 0 ? BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), pad_to) < 0
                 : BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data())) < 0)
    abort();
  BN_free(bn);
  return out;
}

// The signing keys, made once: key generation is the slow part of these tests.
struct Keys {
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  EVP_PKEY* other_rsa = EVP_RSA_gen(2048);
  EVP_PKEY* weak_rsa = EVP_RSA_gen(1024);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  EVP_PKEY* other_ec = EVP_EC_gen("P-256");
};
inline const Keys& keys() {
  static const Keys* made = [] {
    Keys* k = new Keys();
    if (k->rsa == nullptr || k->other_rsa == nullptr || k->weak_rsa == nullptr || k->ec == nullptr ||
        k->other_ec == nullptr)
      abort();
    return k;
  }();
  return *made;
}

inline std::string rsa_jwk(EVP_PKEY* key, const std::string& kid, const std::string& alg = "RS256") {
  return R"({"kty":"RSA","kid":")" + kid + R"(","alg":")" + alg + R"(","use":"sig","n":")" +
         b64url(bn_param(key, OSSL_PKEY_PARAM_RSA_N)) + R"(","e":")" + b64url(bn_param(key, OSSL_PKEY_PARAM_RSA_E)) +
         "\"}";
}
inline std::string ec_jwk(EVP_PKEY* key, const std::string& kid) {
  return R"({"kty":"EC","kid":")" + kid + R"(","crv":"P-256","x":")" +
         b64url(bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, 32)) + R"(","y":")" +
         b64url(bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32)) + "\"}";
}
inline std::string jwks_of(const std::vector<std::string>& jwks) {
  std::string out = R"({"keys":[)";
  for (size_t i = 0; i < jwks.size(); i++)
    out += (i > 0 ? "," : "") + jwks[i];
  return out + "]}";
}

enum Signer {
  SIGN_RS256,      // PKCS#1 v1.5 with the key
  SIGN_PS256,      // PSS, salt of the digest's length
  SIGN_ES256,      // r then s, 32 bytes each
  SIGN_ES256_DER,  // the library's DER form, as a careless issuer would send it
  SIGN_HS256_PUB,  // HMAC keyed with the public key's PEM bytes (the classic algorithm confusion)
  SIGN_GARBAGE,    // a fixed non-empty signature
};

inline std::string sign(Signer how, EVP_PKEY* key, const std::string& input) {
  if (how == SIGN_GARBAGE) return "not a signature";
  if (how == SIGN_HS256_PUB) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* pem = nullptr;
    long pem_len = BIO_get_mem_data(bio, &pem);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), pem, int(pem_len), reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
         &mac_len);
    BIO_free(bio);
    return std::string(reinterpret_cast<char*>(mac), mac_len);
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key) != 1) abort();
  if (how == SIGN_PS256 && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
                            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0))
    abort();
  size_t len = 0;
  if (EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    abort();
  std::string sig(len, '\0');
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    abort();
  sig.resize(len);
  EVP_MD_CTX_free(md);
  if (how != SIGN_ES256) return sig;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
  if (ecdsa == nullptr) abort();
  std::string jose(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa), reinterpret_cast<unsigned char*>(jose.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa), reinterpret_cast<unsigned char*>(jose.data()) + 32, 32);
  ECDSA_SIG_free(ecdsa);
  return jose;
}

inline std::string token(const std::string& header, const std::string& payload, Signer how, EVP_PKEY* key) {
  std::string input = b64url(header) + "." + b64url(payload);
  return input + "." + b64url(sign(how, key, input));
}

// The standard claims for a token valid around now_s, with extra members appended inside the object.
inline std::string claims(uint64_t now_s, const std::string& sub = "alice", const std::string& extra = "") {
  return std::string(R"({"iss":")") + ISSUER + R"(","sub":")" + sub + R"(","exp":)" + std::to_string(now_s + 600) +
         extra + "}";
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// An engine whose OIDC configuration names the issuer and a JWKS file in its own temporary directory (no URL, no
// periodic refresh: a test adds what it needs before init).
struct JwtEngine {
  test_support::TempDir dir{"jwt"};
  std::unique_ptr<LedgerEngine> engine = test_support::bare_engine();
  std::string jwks_path = dir.file("jwks.json");

  JwtEngine() {
    NodeConfig& c = config();
    snprintf(c.oidc_issuer, sizeof c.oidc_issuer, "%s", ISSUER);
    snprintf(c.oidc_jwks_file, sizeof c.oidc_jwks_file, "%s", jwks_path.c_str());
    c.oidc_jwks_refresh_interval_ns = 0;
  }
  ~JwtEngine() { ledger_jwt_shutdown(engine.get()); }
  NodeConfig& config() { return engine->config; }
  void set_url(const std::string& url) {
    snprintf(config().oidc_jwks_url, sizeof config().oidc_jwks_url, "%s", url.c_str());
  }
  void no_file() { config().oidc_jwks_file[0] = 0; }

  // init's answer, with its reason in *reason.
  int init(std::string* reason = nullptr) {
    char err[512] = {0};
    int rc = ledger_jwt_init(engine.get(), err, sizeof err);
    if (reason != nullptr) *reason = err;
    return rc;
  }
  // "" for an accepted token (principal and expiry set), else the reason.
  std::string check(const std::string& jwt, std::string* principal = nullptr, uint64_t* expiry = nullptr,
                    size_t principal_size = 128) {
    std::vector<char> out(principal_size + 1, '#');
    char err[512] = {0};
    uint64_t expiry_ns = 77;
    int rc = ledger_jwt_validate_ex(engine.get(), reinterpret_cast<const uint8_t*>(jwt.data()), uint32_t(jwt.size()),
                                    out.data(), principal_size, &expiry_ns, err, sizeof err);
    if (principal != nullptr) *principal = rc == 0 ? std::string(out.data()) : std::string();
    if (expiry != nullptr) *expiry = expiry_ns;
    if (rc == 0) return "";
    EXPECT_EQ(expiry_ns, 0u) << "a refused token leaves the expiry at 0";
    return err[0] != 0 ? std::string(err) : std::string("(no reason)");
  }
  uint64_t failures() {
    uint64_t failures = 0, age = 0;
    ledger_jwt_get_refresh_metrics(engine.get(), &failures, &age);
    return failures;
  }
};

// Polls done every 20 ms until it holds or timeout_ms passed; answers whether it held.
template <typename Done>
bool eventually(Done done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace jwttest
