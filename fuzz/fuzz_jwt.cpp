// Fuzzes bearer-token validation (ledger_jwt_validate_ex) over a bare engine whose key set (an RSA key under RS256
// and PS256, a P-256 key) is read once from a JWKS file in the scratch directory. The first input byte picks the
// form: even, the rest is the token as a client sends it; odd, the rest is a header and a claims text split at a
// NUL byte, which the harness signs with the algorithm bits 1-2 pick, so the claims reader is reached past the
// signature. Oracles: an accepted token has a terminated principal, a non-zero validity and no reason; a refused
// one has a terminated reason and a validity of 0; a token the harness signed never fails its verification.
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_config.h"
#include "harness_support.h"
#include "jwt_seeds.h"
#include "security/ledger_jwt.h"

namespace {

constexpr const char* ISSUER = "https://issuer.fuzz";
constexpr size_t PRINCIPAL_SIZE = 64;

// The keys and the engine, made once for the process.
struct Rig {
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  LedgerEngine* engine = new LedgerEngine();
  Rig() {
    if (rsa == nullptr || ec == nullptr) abort();
    std::string jwks = R"({"keys":[)" + fuzz::rsa_jwk(rsa, "r", "RS256") + "," + fuzz::rsa_jwk(rsa, "p", "PS256") +
                       "," + fuzz::ec_jwk(ec, "e") + "]}";
    std::string path = fuzz::fresh_dir("jwt") + "/jwks.json";
    if (!fuzz::write_file(path, jwks)) abort();
    ledger_config_defaults(&engine->config);
    NodeConfig& c = engine->config;
    snprintf(c.oidc_issuer, sizeof c.oidc_issuer, "%s", ISSUER);
    snprintf(c.oidc_jwks_file, sizeof c.oidc_jwks_file, "%s", path.c_str());
    snprintf(c.oidc_audiences, sizeof c.oidc_audiences, "%s", "api, other");
    c.oidc_jwks_refresh_interval_ns = 0;
    char err[256];
    if (ledger_jwt_init(engine, err, sizeof err) != 0) abort();
  }
};
Rig& rig() {
  static Rig* made = new Rig();
  return *made;
}

std::string signed_seed(int alg, const std::string& header, const std::string& claims) {
  return std::string(1, char(1 | (alg << 1))) + header + std::string(1, '\0') + claims;
}

bool write_seeds(const std::string& dir) {
  // Tokens are made by issuers, not by this project: the seeds are the shapes issuers send, good and bad.
  std::string good = std::string(R"({"iss":")") + ISSUER + R"(","sub":"alice","aud":["x","api"],"exp":4102444800})";
  bool ok = true;
  ok &= fuzz::save_seed(dir, "rs256", signed_seed(0, R"({"alg":"RS256","kid":"r","typ":"JWT"})", good));
  ok &= fuzz::save_seed(dir, "ps256", signed_seed(1, R"({"alg":"PS256","kid":"p"})", good));
  ok &= fuzz::save_seed(dir, "es256", signed_seed(2, R"({"alg":"ES256","kid":"e"})", good));
  ok &= fuzz::save_seed(
      dir, "claims_edges",
      signed_seed(
          0, R"({"alg":"RS256","kid":"r"})",
          std::string(R"({"iss":")") + ISSUER +
              R"(","sub":"b\u00e9","nbf":1,"exp":18446744073709551615,"aud":"api","x":[[{"a":[1,2.5,null]}]]})"));
  ok &= fuzz::save_seed(dir, "raw", std::string(1, '\0') + "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhIn0.c2ln");
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  rig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  std::string token;
  const char* must_verify = nullptr;  // the refusal a token the harness signed can never get
  if ((data[0] & 1) == 0) {
    token.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    std::vector<std::string> parts = fuzz::split_nul(data + 1, size - 1, 2);
    if (parts.size() != 2) return 0;
    std::string input = fuzz::b64url(parts[0]) + "." + fuzz::b64url(parts[1]);
    fuzz::JwtSigner how = fuzz::JwtSigner((data[0] >> 1) % 3);
    token = input + "." + fuzz::jwt_sign(how, how == fuzz::JWT_SIGN_ES256 ? rig().ec : rig().rsa, input);
    // Each algorithm has one key in the set, the one the harness signed with: its verification must pass.
    const char* const NO_VERIFY[] = {"RSA signature does not verify", "PS256 signature does not verify",
                                     "ES256 signature does not verify"};
    must_verify = NO_VERIFY[how];
  }
  char principal[PRINCIPAL_SIZE + 1];
  memset(principal, 'x', sizeof principal);
  char err[256];
  memset(err, 'x', sizeof err);
  err[0] = 0;
  uint64_t expiry = 7;
  int rc = ledger_jwt_validate_ex(rig().engine, reinterpret_cast<const uint8_t*>(token.data()), uint32_t(token.size()),
                                  principal, PRINCIPAL_SIZE, &expiry, err, sizeof err);
  if (strnlen(err, sizeof err) >= sizeof err) abort();
  if (rc == 0) {
    if (strnlen(principal, PRINCIPAL_SIZE) >= PRINCIPAL_SIZE || expiry == 0 || err[0] != 0) abort();
  } else {
    if (rc != -1 || err[0] == 0 || expiry != 0) abort();
    if (must_verify != nullptr && strcmp(err, must_verify) == 0) abort();
  }
  return 0;
}
