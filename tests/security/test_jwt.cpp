// Bearer-token validation: tokens signed in the test against a JWKS file, each refused for its exact reason, and
// the principal and remaining validity of the accepted ones. The wall clock is a virtual one fixed at NOW_S, so
// the skew edges are exact.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "foundation/ledger_clock.h"
#include "jwt_test_support.h"

namespace {

using namespace jwttest;

// Drives the token check of JwtEngine through a table of tokens and compares the exact text of
// each refusal. A row names header, payload, signer and key separately, so a token can claim one
// thing and be signed as another. For each row the settings go into the engine's configuration
// first, then init loads the key file that the fixture wrote, the token is built, damaged if the
// row asks for it and checked, and the engine is shut down before the next init. Two smaller tests
// cover a repeated kid and an engine with nothing configured.
constexpr uint64_t NOW_S = 1800000000;
constexpr uint64_t NS = 1000000000ULL;

// Rows are filled by position, so one that sets a late field such as mangle has to spell out the
// fields before it. Refused rows give principal as an empty placeholder, since it is compared only
// when want is empty.
struct TokenCase {
  const char* name;
  std::string header;
  std::string payload;
  Signer signer;
  EVP_PKEY* key;
  std::string want;  // "" accepted; a "%zu" in it stands for the signature's size in bytes
  std::string principal = "alice";
  // Nanoseconds of validity left counted from NOW_S, skew included. Zero means that the row makes
  // no claim about it, not that the token has lapsed.
  uint64_t expiry_ns = 0;  // checked when not 0
  const char* audiences = "";
  const char* principal_claim = "sub";
  // Size of the principal buffer with its terminating NUL: a name of 127 bytes just fits into 128,
  // one of 128 bytes does not.
  size_t principal_size = 128;
  std::string (*mangle)(const std::string&) = nullptr;  // changes the finished token
};

std::string hdr(const char* alg, const char* kid) {
  return std::string(R"({"alg":")") + alg + R"(","kid":")" + kid + R"(","typ":"JWT"})";
}
// exp is pasted in as raw JSON text, not as a number, so a row can write 1.9e9, a quoted value or
// 2^64. extra follows it directly and so has to begin with a comma.
std::string with_exp(const std::string& exp, const std::string& extra = "") {
  return std::string(R"({"iss":")") + ISSUER + R"(","sub":"alice","exp":)" + exp + extra + "}";
}
// A depth of 2 gives [[]]. The claims object around it adds one level, so nested(64) makes the
// payload 65 deep and nested(63) makes it 64, which is still accepted.
std::string nested(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

class JwtValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger_clock_init(&clock_);
    // The clock reads 1000 ms and the offset is NOW_S * 1000 - 1000 ms, so their sum, the wall
    // time, is exactly NOW_S * 1000 ms.
    ledger_clock_set_ms(&clock_, 1000);
    ledger_clock_set_wall_offset_ms(&clock_, int64_t(NOW_S * 1000) - 1000);
    ledger_clock_use_virtual(&clock_, 1);
    // The thread is bound to a member of the fixture, so TearDown unbinds it before clock_ is
    // destroyed.
    ledger_clock_bind_thread(&clock_);
    const Keys& k = keys();
    // One RSA key is listed twice, as kid rsa and, for PS256, as kid pss, which lets a row sign
    // with the right key and the wrong padding. The 1024-bit key is in the file as well, so its
    // row shows that loading leaves it out of the set.
    write_text(jwt_.jwks_path, jwks_of({rsa_jwk(k.rsa, "rsa"), rsa_jwk(k.rsa, "pss", "PS256"), ec_jwk(k.ec, "ec"),
                                        rsa_jwk(k.weak_rsa, "weak")}));
  }
  void TearDown() override { ledger_clock_unbind_thread(); }

  VirtualClock clock_{};
  JwtEngine jwt_;
};

TEST_F(JwtValidation, EachTokenGetsItsReason) {
  const Keys& k = keys();
  // These claims expire 600 s after NOW_S. With 30 s of skew and one more second, because the edge
  // itself still counts as valid, the first row expects 600 + 30 + 1 = 631 s left. By the same sum
  // an exp of NOW_S - 30 leaves 1 s, while NOW_S - 31 leaves nothing and is refused.
  const std::string ok = claims(NOW_S);
  const std::string exp = R"(,"exp":)" + std::to_string(NOW_S + 600);
  // A header that is not an object or that repeats alg is reported as a missing alg, and claims
  // with trailing text or too much nesting as a missing iss. The skew rows sit on either side of
  // each edge, so moving an edge by one second fails one of them.
  const TokenCase cases[] = {
      {"rs256", hdr("RS256", "rsa"), ok, SIGN_RS256, k.rsa, "", "alice", (600 + 30 + 1) * NS},
      {"ps256", hdr("PS256", "pss"), claims(NOW_S, "bob"), SIGN_PS256, k.rsa, "", "bob"},
      {"es256", hdr("ES256", "ec"), claims(NOW_S, "carol"), SIGN_ES256, k.ec, "", "carol"},
      {"another key, same kid", hdr("RS256", "rsa"), ok, SIGN_RS256, k.other_rsa, "RSA signature does not verify"},
      {"another pss key", hdr("PS256", "pss"), ok, SIGN_PS256, k.other_rsa, "PS256 signature does not verify"},
      {"another ec key", hdr("ES256", "ec"), ok, SIGN_ES256, k.other_ec, "ES256 signature does not verify"},
      {"pkcs1 under a pss kid", hdr("PS256", "pss"), ok, SIGN_RS256, k.rsa, "PS256 signature does not verify"},
      {"hs256 keyed with the public key", hdr("HS256", "rsa"), ok, SIGN_HS256_PUB, k.rsa,
       "JWT alg 'HS256' not supported (expected RS256|PS256|ES256)"},
      {"alg none", hdr("none", "rsa"), ok, SIGN_GARBAGE, k.rsa,
       "JWT alg 'none' not supported (expected RS256|PS256|ES256)"},
      {"alg mismatch", hdr("RS256", "ec"), ok, SIGN_RS256, k.rsa,
       "JWT alg 'RS256' does not match JWK alg 'ES256' for kid 'ec'"},
      {"es256 in DER", hdr("ES256", "ec"), ok, SIGN_ES256_DER, k.ec,
       "ES256: cannot convert JOSE signature (%zu bytes) to DER"},
      {"1024-bit key dropped", hdr("RS256", "weak"), ok, SIGN_RS256, k.weak_rsa, "JWT kid 'weak' not in JWKS"},
      {"unknown kid", hdr("RS256", "nobody"), ok, SIGN_RS256, k.rsa, "JWT kid 'nobody' not in JWKS"},
      {"no alg", R"({"kid":"rsa"})", ok, SIGN_RS256, k.rsa, "JWT alg missing"},
      {"alg not a string", R"({"alg":5,"kid":"rsa"})", ok, SIGN_RS256, k.rsa, "JWT alg missing"},
      {"repeated alg", R"({"alg":"RS256","alg":"none","kid":"rsa"})", ok, SIGN_RS256, k.rsa, "JWT alg missing"},
      {"header not an object", R"(["RS256"])", ok, SIGN_RS256, k.rsa, "JWT alg missing"},
      {"no kid", R"({"alg":"RS256"})", ok, SIGN_RS256, k.rsa, "JWT kid missing"},
      {"padding", hdr("RS256", "rsa"), ok, SIGN_RS256, k.rsa, "JWT base64url decode failed", "", 0, "", "sub", 128,
       [](const std::string& t) { return t + "="; }},
      {"trailing line feed", hdr("RS256", "rsa"), ok, SIGN_RS256, k.rsa, "JWT base64url decode failed", "", 0, "",
       "sub", 128, [](const std::string& t) { return t + "\n"; }},
      {"third dot", hdr("RS256", "rsa"), ok, SIGN_RS256, k.rsa, "JWT base64url decode failed", "", 0, "", "sub", 128,
       [](const std::string& t) { return t + ".x"; }},
      {"no dot", hdr("RS256", "rsa"), ok, SIGN_RS256, k.rsa, "JWT missing first '.'", "", 0, "", "sub", 128,
       [](const std::string&) { return std::string("abc"); }},
      {"one dot", hdr("RS256", "rsa"), ok, SIGN_RS256, k.rsa, "JWT missing second '.'", "", 0, "", "sub", 128,
       [](const std::string&) { return std::string("abc.def"); }},
      {"empty section", hdr("RS256", "rsa"), ok, SIGN_RS256, k.rsa, "JWT empty section", "", 0, "", "sub", 128,
       [](const std::string& t) { return t.substr(0, t.find('.') + 1) + t.substr(t.rfind('.')); }},
      // Times, with the skew of 30 s.
      {"exp at the skew", hdr("RS256", "rsa"), with_exp(std::to_string(NOW_S - 30)), SIGN_RS256, k.rsa, "", "alice",
       1 * NS},
      {"exp 1 s past the skew", hdr("RS256", "rsa"), with_exp(std::to_string(NOW_S - 31)), SIGN_RS256, k.rsa,
       "JWT exp passed"},
      {"nbf at the skew", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"nbf":)" + std::to_string(NOW_S + 30)),
       SIGN_RS256, k.rsa, ""},
      {"nbf 1 s past the skew", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"nbf":)" + std::to_string(NOW_S + 31)),
       SIGN_RS256, k.rsa, "JWT nbf not yet reached"},
      {"exp with an exponent", hdr("RS256", "rsa"), with_exp("1.9e9"), SIGN_RS256, k.rsa, "JWT exp missing or invalid"},
      {"exp quoted", hdr("RS256", "rsa"), with_exp("\"1800000600\""), SIGN_RS256, k.rsa, "JWT exp missing or invalid"},
      {"exp negative", hdr("RS256", "rsa"), with_exp("-1"), SIGN_RS256, k.rsa, "JWT exp missing or invalid"},
      {"exp zero", hdr("RS256", "rsa"), with_exp("0"), SIGN_RS256, k.rsa, "JWT exp missing or invalid"},
      {"exp over 64 bits", hdr("RS256", "rsa"), with_exp("18446744073709551616"), SIGN_RS256, k.rsa,
       "JWT exp missing or invalid"},
      {"exp repeated", hdr("RS256", "rsa"), claims(NOW_S, "alice", exp), SIGN_RS256, k.rsa,
       "JWT exp missing or invalid"},
      {"nbf fractional", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"nbf":1.5)"), SIGN_RS256, k.rsa,
       "JWT nbf invalid"},
      {"far exp: no limit", hdr("RS256", "rsa"), with_exp("18446744073709551615"), SIGN_RS256, k.rsa, "", "alice",
       UINT64_MAX},
      // Issuer and claims text.
      {"other issuer", hdr("RS256", "rsa"), R"({"iss":"https://evil","sub":"a","exp":1900000000})", SIGN_RS256, k.rsa,
       "JWT iss 'https://evil' != configured issuer"},
      {"no issuer", hdr("RS256", "rsa"), R"({"sub":"a","exp":1900000000})", SIGN_RS256, k.rsa, "JWT iss missing"},
      {"claims with trailing text", hdr("RS256", "rsa"), ok + " x", SIGN_RS256, k.rsa, "JWT iss missing"},
      {"claims nested 65 deep", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"x":)" + nested(64)), SIGN_RS256, k.rsa,
       "JWT iss missing"},
      {"claims nested 64 deep", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"x":)" + nested(63)), SIGN_RS256, k.rsa,
       ""},
      {"unexamined claims may repeat", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"jti":"1","jti":"2")"),
       SIGN_RS256, k.rsa, ""},
      // Audience.
      {"aud listed", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"aud":"api")"), SIGN_RS256, k.rsa, "", "alice", 0,
       "other, api"},
      {"aud array, second listed", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"aud":["x","other"])"), SIGN_RS256,
       k.rsa, "", "alice", 0, "api,other"},
      {"aud not listed", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"aud":"apis")"), SIGN_RS256, k.rsa,
       "JWT aud not accepted", "", 0, "api"},
      {"aud empty array, listed audiences", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"aud":[])"), SIGN_RS256,
       k.rsa, "JWT aud not accepted", "", 0, "api"},
      {"aud empty array, none configured", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"aud":[])"), SIGN_RS256,
       k.rsa, ""},
      {"empty aud never matches", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"aud":"")"), SIGN_RS256, k.rsa,
       "JWT aud not accepted", "", 0, "api,"},
      {"aud missing", hdr("RS256", "rsa"), ok, SIGN_RS256, k.rsa, "JWT aud missing", "", 0, "api"},
      {"aud a number", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"aud":5)"), SIGN_RS256, k.rsa,
       "JWT aud invalid"},
      {"aud repeated", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"aud":"api","aud":"api")"), SIGN_RS256, k.rsa,
       "JWT aud invalid", "", 0, "api"},
      {"aud array with a number", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"aud":["api",5])"), SIGN_RS256, k.rsa,
       "JWT aud array must contain strings", "", 0, "api"},
      {"aud array with an escaped string", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"aud":["a\\b"])"),
       SIGN_RS256, k.rsa, "JWT aud array invalid", "", 0, "api"},
      // Principal.
      {"principal of 127 bytes", hdr("RS256", "rsa"), claims(NOW_S, std::string(127, 'p')), SIGN_RS256, k.rsa, "",
       std::string(127, 'p')},
      {"principal of 128 bytes", hdr("RS256", "rsa"), claims(NOW_S, std::string(128, 'p')), SIGN_RS256, k.rsa,
       "JWT missing principal claim 'sub'"},
      {"empty principal", hdr("RS256", "rsa"), claims(NOW_S, ""), SIGN_RS256, k.rsa, "", ""},
      {"principal with a NUL", hdr("RS256", "rsa"), claims(NOW_S, "al\\u0000ice"), SIGN_RS256, k.rsa,
       "JWT missing principal claim 'sub'"},
      {"configured principal claim", hdr("RS256", "rsa"), claims(NOW_S, "alice", R"(,"email":"a@x")"), SIGN_RS256,
       k.rsa, "", "a@x", 0, "", "email"},
      {"configured claim absent", hdr("RS256", "rsa"), ok, SIGN_RS256, k.rsa, "JWT missing principal claim 'email'", "",
       0, "", "email"},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    NodeConfig& config = jwt_.config();
    // The rows share one engine, so both fields are written on each pass, defaults included;
    // otherwise the audiences of one row would carry over into the next.
    snprintf(config.oidc_audiences, sizeof config.oidc_audiences, "%s", c.audiences);
    snprintf(config.oidc_principal_claim, sizeof config.oidc_principal_claim, "%s", c.principal_claim);
    std::string reason;
    ASSERT_EQ(jwt_.init(&reason), 0) << reason;
    std::string token_text = token(c.header, c.payload, c.signer, c.key);
    if (c.mangle != nullptr) token_text = c.mangle(token_text);
    std::string want = c.want;
    // Only the DER row has the placeholder. An ECDSA signature in DER varies in length from run to
    // run, so its size has to come from the token at hand.
    size_t at = want.find("%zu");
    if (at != std::string::npos) {
      // Counts the characters after the last dot. Each carries 6 bits and the division below drops
      // the unused ones: 94 characters give 94 * 6 / 8 = 70 bytes.
      size_t sig_chars = token_text.size() - token_text.rfind('.') - 1;
      want.replace(at, 3, std::to_string(sig_chars * 6 / 8));  // the decoded signature's bytes
    }
    std::string principal;
    uint64_t expiry = 0;
    EXPECT_EQ(jwt_.check(token_text, &principal, &expiry, c.principal_size), want);
    if (want.empty()) {
      EXPECT_EQ(principal, c.principal);
      if (c.expiry_ns != 0) {
        EXPECT_EQ(expiry, c.expiry_ns);
      }
    }
    // Ends the state of this row, so that the next init starts afresh with the settings of the
    // next one.
    ledger_jwt_shutdown(jwt_.engine.get());
  }
}

// The lookup stops at the first key with the kid and does not go on to one whose alg would fit.
// The EC key comes first in the file, so the RS256 token is refused although the RSA key that
// signed it is listed under the same kid.
TEST_F(JwtValidation, FirstKeyOfARepeatedKidServes) {
  const Keys& k = keys();
  write_text(jwt_.jwks_path, jwks_of({ec_jwk(k.ec, "dup"), rsa_jwk(k.rsa, "dup")}));
  ASSERT_EQ(jwt_.init(), 0);
  EXPECT_EQ(jwt_.check(token(hdr("RS256", "dup"), claims(NOW_S), SIGN_RS256, k.rsa)),
            "JWT alg 'RS256' does not match JWK alg 'ES256' for kid 'dup'");
  EXPECT_EQ(jwt_.check(token(hdr("ES256", "dup"), claims(NOW_S), SIGN_ES256, k.ec)), "");
}

TEST(JwtState, WithoutStateEveryTokenIsRefused) {
  // This test runs without the fixture, so there is neither a key file nor a virtual clock, just a
  // bare engine.
  auto engine = test_support::bare_engine();
  char err[128] = {0};
  ASSERT_EQ(ledger_jwt_init(engine.get(), err, sizeof err), 0) << "no issuer: nothing to start";
  EXPECT_EQ(ledger_jwt_enabled(engine.get()), 0);
  char principal[16];
  // Starts at a nonzero value so that the check below proves that a refusal writes 0.
  uint64_t expiry = 5;
  const uint8_t t[] = "a.b.c";
  EXPECT_EQ(ledger_jwt_validate_ex(engine.get(), t, 5, principal, sizeof principal, &expiry, err, sizeof err), -1);
  EXPECT_STREQ(err, "OIDC not configured");
  EXPECT_EQ(expiry, 0u);
  ledger_jwt_shutdown(engine.get());  // nothing to stop

  // With an issuer set the start is no longer a no-op: it needs a source of keys and fails without
  // one.
  snprintf(engine->config.oidc_issuer, sizeof engine->config.oidc_issuer, "%s", ISSUER);
  EXPECT_EQ(ledger_jwt_init(engine.get(), err, sizeof err), -1);
  EXPECT_STREQ(err, "oidc_issuer set but neither oidc_jwks_url nor oidc_jwks_file is configured");
}

}  // namespace
