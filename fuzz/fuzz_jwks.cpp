// Fuzzes the JWKS document parser (ledger_jwks_parse_count): the input is the document as an issuer or the cache
// file would hand it over. Oracles: the answer is 0 with no reason, or -1 with one of the parser's own texts and no
// key counted; the reason is always terminated inside its buffer; a document parses the same twice.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "harness_support.h"
#include "jwt_seeds.h"
#include "security/ledger_jwt.h"

namespace {

bool write_seeds(const std::string& dir) {
  // No writer of the project makes a JWKS (it only reads the issuer's): the seeds are documents of real keys in
  // the shapes issuers publish.
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  EVP_PKEY* weak = EVP_RSA_gen(1024);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  if (rsa == nullptr || weak == nullptr || ec == nullptr) return false;
  std::string rsa_key = fuzz::rsa_jwk(rsa, "r1", "RS256");
  std::string pss_key = fuzz::rsa_jwk(rsa, "p1", "PS256");
  std::string weak_key =
      R"({"kty":"RSA","kid":"w","n":")" + fuzz::bn_text(weak, OSSL_PKEY_PARAM_RSA_N) + R"(","e":"AQAB"})";
  std::string ec_key = fuzz::ec_jwk(ec, "e1");
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(weak);
  EVP_PKEY_free(ec);
  bool ok = true;
  ok &= fuzz::save_seed(dir, "mixed", R"({"keys":[)" + rsa_key + "," + ec_key + "," + pss_key + "]}");
  ok &= fuzz::save_seed(dir, "weak_and_dup", R"({"keys":[)" + weak_key + "," + ec_key + "," + ec_key + "]}");
  ok &= fuzz::save_seed(dir, "empty", R"({"keys":[]})");
  ok &= fuzz::save_seed(dir, "not_array", R"({"keys":{"kty":"EC"}})");
  ok &= fuzz::save_seed(dir, "other_kinds", R"({"keys":[{"kty":"oct","kid":"s","k":"AAAA"},1,null,[]]})");
  return ok;
}

const char* const REASONS[] = {"JWKS has no 'keys' array", "JWKS 'keys' is not an array", "JWKS alloc failed"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char err[128];
  memset(err, 'x', sizeof err);
  err[0] = 0;
  size_t keys = 99;
  int rc = ledger_jwks_parse_count(data, size, &keys, err, sizeof err);
  if (strnlen(err, sizeof err) >= sizeof err) abort();
  if (rc == 0) {
    if (err[0] != 0) abort();
  } else {
    if (rc != -1 || keys != 0) abort();
    bool known = false;
    for (const char* reason : REASONS)
      known |= strcmp(err, reason) == 0;
    if (!known) abort();
  }
  size_t again = 0;
  if (ledger_jwks_parse_count(data, size, &again, nullptr, 0) != rc || again != keys) abort();
  return 0;
}
