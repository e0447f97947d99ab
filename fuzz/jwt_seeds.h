// What the bearer-token harnesses share: base64url text, a public key's parameters as JWK members, and the three
// signatures an issuer makes. Used by fuzz_jwks.cpp (seeds) and fuzz_jwt.cpp (its key set and the tokens it signs).
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace fuzz {

inline std::string b64url(const unsigned char* p, size_t n) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < n; i++) {
    bits = (bits << 8) | p[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(ALPHABET[(bits >> held) & 63]);
    }
  }
  if (held > 0) out.push_back(ALPHABET[(bits << (6 - held)) & 63]);
  return out;
}
inline std::string b64url(const std::string& s) {
  return b64url(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The key parameter name (OSSL_PKEY_PARAM_*) in base64url, big-endian, left-padded to pad bytes when pad > 0.
inline std::string bn_text(EVP_PKEY* key, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) abort();
  std::vector<unsigned char> bytes(pad > 0 ? size_t(pad) : size_t(BN_num_bytes(bn)));
  if (pad > 0) {
    BN_bn2binpad(bn, bytes.data(), pad);
  } else {
    BN_bn2bin(bn, bytes.data());
  }
  BN_free(bn);
  return b64url(bytes.data(), bytes.size());
}

inline std::string rsa_jwk(EVP_PKEY* key, const std::string& kid, const std::string& alg) {
  return R"({"kty":"RSA","kid":")" + kid + R"(","alg":")" + alg + R"(","n":")" + bn_text(key, OSSL_PKEY_PARAM_RSA_N) +
         R"(","e":")" + bn_text(key, OSSL_PKEY_PARAM_RSA_E) + "\"}";
}
inline std::string ec_jwk(EVP_PKEY* key, const std::string& kid) {
  return R"({"kty":"EC","kid":")" + kid + R"(","crv":"P-256","x":")" + bn_text(key, OSSL_PKEY_PARAM_EC_PUB_X, 32) +
         R"(","y":")" + bn_text(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32) + "\"}";
}

enum JwtSigner : int { JWT_SIGN_RS256 = 0, JWT_SIGN_PS256 = 1, JWT_SIGN_ES256 = 2 };

// The signature section (base64url) over input: ES256 as r then s, 32 bytes each.
inline std::string jwt_sign(JwtSigner how, EVP_PKEY* key, const std::string& input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key) != 1) abort();
  if (how == JWT_SIGN_PS256 && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
                                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0))
    abort();
  size_t len = 0;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSign(md, nullptr, &len, in, input.size()) != 1) abort();
  std::vector<unsigned char> sig(len);
  if (EVP_DigestSign(md, sig.data(), &len, in, input.size()) != 1) abort();
  EVP_MD_CTX_free(md);
  sig.resize(len);
  if (how != JWT_SIGN_ES256) return b64url(sig.data(), sig.size());
  const unsigned char* p = sig.data();
  ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
  if (ecdsa == nullptr) abort();
  unsigned char jose[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa), jose, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa), jose + 32, 32);
  ECDSA_SIG_free(ecdsa);
  return b64url(jose, sizeof jose);
}

}  // namespace fuzz
