// The issuer's key set: JWKS documents parsed key by key, and the refresh from a test HTTPS server on loopback
// (its certificate from a test CA the client trusts through SSL_CERT_FILE) and from the file that caches it:
// rotation, an unreachable or failing server with and without the file, refused certificates, a scheme other
// than https, a stalled server and a shutdown during the stall.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ledger_log.h"
#include "jwt_test_support.h"
#include "support/apply_test_support.h"
#include "support/https_test_server.h"
#include "support/test_certs.h"

namespace {

using namespace jwttest;
using test_support::HttpsTestServer;
using test_support::TestCa;
using test_support::TestCertSpec;
using test_support::TestIdentity;

// Exercises the two sources of signing keys, the issuer's URL and the local file, and which of
// them is in force at each moment. The document tests call the parser directly. The refresh tests
// switch a loopback server between good answers, errors and stalls while the engine refetches in
// the background. Sets A and B share neither kid nor key, so the token that passes tells which set
// is loaded. init makes the first fetch before it returns, so its effects are checked at once,
// while later ones are polled with eventually().
constexpr uint64_t REFRESH_NS = 500000000ULL;  // the refresh thread's own step
// A ceiling for polling, well above the refresh step and the longest grace of 2 s set here, so
// that a slow machine does not fail a test.
constexpr int WAIT_MS = 10000;

// ---- Documents.

struct DocumentCase {
  const char* name;
  std::string document;
  // -1 is for a document without a usable keys array. A bad key inside a good array leaves this at
  // 0 and only lowers the count.
  int rc;
  size_t keys;
  const char* reason;
};

// The member has to be present, with a string value and a comma after it, because the erased span
// takes that comma along. For kid the opening part is 3 + 4 characters long; the search for the
// closing quote starts behind it, and "kid":"r", goes as a whole. The caller's string is
// untouched, as jwk is a copy.
std::string drop_member(std::string jwk, const std::string& member) {
  size_t at = jwk.find("\"" + member + "\":\"");
  size_t end = jwk.find('"', at + member.size() + 4);
  jwk.erase(at, end - at + 2);
  return jwk;
}

TEST(JwksDocument, EachKeyIsTakenOrDroppedByItsRules) {
  const Keys& k = keys();
  std::string rsa = rsa_jwk(k.rsa, "r"), ec = ec_jwk(k.ec, "e");
  std::string short_x = ec;
  // Steps over the five characters of "x":" and removes the first two of the value. A P-256
  // coordinate of 32 bytes takes 43 base64url characters, so 41 remain.
  short_x.replace(short_x.find("\"x\":\"") + 5, 2, "");  // 30 bytes of x
  // Several rows put a valid EC key after the bad one, where a count of 1 shows that parsing goes
  // on past a dropped key. The + written into n belongs to the ordinary base64 alphabet but not to
  // the URL one.
  const DocumentCase cases[] = {
      {"not JSON", "{\"keys\":[", -1, 0, "JWKS has no 'keys' array"},
      {"no keys member", R"({"key":[]})", -1, 0, "JWKS has no 'keys' array"},
      {"keys not an array", R"({"keys":{}})", -1, 0, "JWKS 'keys' is not an array"},
      {"zero keys", R"({"keys":[]})", 0, 0, ""},
      {"both kinds", jwks_of({rsa, ec}), 0, 2, ""},
      {"duplicates kept", jwks_of({rsa, rsa, ec}), 0, 3, ""},
      {"PS256 alg", jwks_of({rsa_jwk(k.rsa, "p", "PS256")}), 0, 1, ""},
      {"unsupported alg dropped", jwks_of({rsa_jwk(k.rsa, "h", "HS256"), ec}), 0, 1, ""},
      {"unknown kty dropped", jwks_of({R"({"kty":"oct","kid":"s","k":"AAAA"})", ec}), 0, 1, ""},
      {"no kid dropped", jwks_of({drop_member(rsa, "kid"), ec}), 0, 1, ""},
      {"no n dropped", jwks_of({drop_member(rsa, "n")}), 0, 0, ""},
      {"other curve dropped", jwks_of({std::string(ec).replace(ec.find("P-256"), 5, "P-384")}), 0, 0, ""},
      {"short x dropped", jwks_of({short_x}), 0, 0, ""},
      {"n not base64url dropped", jwks_of({std::string(rsa).replace(rsa.find("\"n\":\"") + 5, 1, "+")}), 0, 0, ""},
      {"non-object elements skipped", jwks_of({"1", "\"x\"", "[]", ec}), 0, 1, ""},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A start value that no row expects, so a parser that left count alone would be noticed, on
    // failure too.
    size_t count = 99;
    char err[256] = {0};
    EXPECT_EQ(ledger_jwks_parse_count(reinterpret_cast<const uint8_t*>(c.document.data()), c.document.size(), &count,
                                      err, sizeof err),
              c.rc);
    EXPECT_EQ(count, c.keys);
    EXPECT_STREQ(err, c.reason);
  }
}

TEST(JwksDocument, AWeakRsaKeyIsRefusedWithAWarning) {
  applytest::LogCapture log;
  std::string doc = jwks_of({rsa_jwk(keys().weak_rsa, "weak")});
  size_t count = 99;
  char err[64] = {0};
  int rc = ledger_jwks_parse_count(reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), &count, err, sizeof err);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(count, 0u);
  std::vector<applytest::LogCapture::Line> warned = log.of("jwks_key_rejected");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LOG_LEVEL_WARN);
  // A modulus of 1024 bits is 128 bytes long, against 256 bytes at the floor of 2048 bits.
  EXPECT_EQ(warned[0].message, "[jwt] rejecting RSA JWKS key kid=weak: modulus 128 bytes (< 2048-bit floor)\n");
}

// ---- Refresh over HTTPS.

std::string read_text(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so the function can be polled before
  // the file exists.
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A test CA the client trusts, a server certificate carrying 127.0.0.1, and the engine pointed at the server.
class JwksRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fetch trusts the library's default store, which this variable names for the whole test program.
    setenv("SSL_CERT_FILE", ca_.cert_path().c_str(), 1);
    // The fetch honours the usual proxy variables; the test server is reached directly whatever the machine sets.
    setenv("NO_PROXY", "*", 1);
    setenv("no_proxy", "*", 1);
    const Keys& k = keys();
    set_a_ = jwks_of({rsa_jwk(k.rsa, "a")});
    set_b_ = jwks_of({ec_jwk(k.ec, "b")});
    // The tokens are dated by the real time, as this fixture binds no virtual clock.
    token_a_ = token(R"({"alg":"RS256","kid":"a"})", claims(now_s()), SIGN_RS256, k.rsa);
    token_b_ = token(R"({"alg":"ES256","kid":"b"})", claims(now_s()), SIGN_ES256, k.ec);
  }
  static uint64_t now_s() { return uint64_t(time(nullptr)); }
  std::unique_ptr<HttpsTestServer> start_server(const TestIdentity& id) {
    return std::make_unique<HttpsTestServer>(id.cert_path, id.key_path);
  }

  // Members are built in this order and depend on it: the CA is given the directory, and the
  // server certificate is issued by the CA. Destruction runs the other way, so the directory goes
  // last.
  test_support::TempDir certs_{"jwks-ca"};
  TestCa ca_{certs_.path, "jwks-test-ca"};
  TestIdentity server_id_ = ca_.issue("jwks-server");
  JwtEngine jwt_;
  std::string set_a_, set_b_, token_a_, token_b_;
};

TEST_F(JwksRefresh, RotationIsPickedUpAndCachedInTheFile) {
  auto server = start_server(server_id_);
  server->serve(200, set_a_);
  jwt_.set_url(server->url());
  jwt_.config().oidc_jwks_refresh_interval_ns = REFRESH_NS;
  std::string reason;
  ASSERT_EQ(jwt_.init(&reason), 0) << reason;
  EXPECT_EQ(jwt_.check(token_a_), "");
  std::string request = server->last_request();
  EXPECT_EQ(request.rfind("GET /jwks.json HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nUser-Agent: obridbd/jwks\r\n"), std::string::npos) << request;
  EXPECT_EQ(read_text(jwt_.jwks_path), set_a_);
  struct stat st {};
  ASSERT_EQ(stat(jwt_.jwks_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  server->serve(200, set_b_);
  EXPECT_TRUE(eventually([&] { return jwt_.check(token_b_).empty(); }, WAIT_MS));
  // The new set replaces the old one: kid a is gone, not kept beside b.
  EXPECT_EQ(jwt_.check(token_a_), "JWT kid 'a' not in JWKS");
  // Polled as well, so the test does not depend on the file being written before the new keys take
  // effect.
  EXPECT_TRUE(eventually([&] { return read_text(jwt_.jwks_path) == set_b_; }, WAIT_MS));
  EXPECT_EQ(jwt_.failures(), 0u);
}

// The server goes away; the file it filled is still there. The last set serves, the failure is counted, and the
// set goes stale after the grace all the same: the file is a copy of what the issuer said, not a fresh word.
TEST_F(JwksRefresh, ServerDownCountsAndGoesStaleEvenWithTheFile) {
  auto server = start_server(server_id_);
  server->serve(200, set_a_);
  jwt_.set_url(server->url());
  jwt_.config().oidc_jwks_refresh_interval_ns = REFRESH_NS;
  // The grace of 2 s spans four refresh steps of 0.5 s, which leaves room to see the first failure
  // and still check a token inside the grace.
  jwt_.config().credential_refresh_fail_closed_after_ns = 2000000000ULL;
  ASSERT_EQ(jwt_.init(), 0);
  ASSERT_EQ(read_text(jwt_.jwks_path), set_a_);
  server->stop();
  ASSERT_TRUE(eventually([&] { return jwt_.failures() >= 1; }, WAIT_MS));
  EXPECT_EQ(jwt_.check(token_a_), "") << "inside the grace the last set serves";
  EXPECT_TRUE(
      eventually([&] { return jwt_.check(token_a_) == "JWKS credential set stale after refresh failure"; }, WAIT_MS));
  EXPECT_EQ(read_text(jwt_.jwks_path), set_a_);
}

// A 500 is a failed refresh; a later good fetch ends the failure, so the grace no longer applies.
TEST_F(JwksRefresh, AGoodFetchEndsTheFailure) {
  auto server = start_server(server_id_);
  server->serve(200, set_a_);
  jwt_.set_url(server->url());
  jwt_.config().oidc_jwks_refresh_interval_ns = REFRESH_NS;
  jwt_.config().credential_refresh_fail_closed_after_ns = 1000000000ULL;
  ASSERT_EQ(jwt_.init(), 0);
  // The error answer carries set B. A client that took the body without looking at the status
  // would replace set A, and neither the stale message awaited below nor the unchanged file would
  // be seen.
  server->serve(500, set_b_);
  ASSERT_TRUE(
      eventually([&] { return jwt_.check(token_a_) == "JWKS credential set stale after refresh failure"; }, WAIT_MS));
  EXPECT_GE(jwt_.failures(), 1u);
  EXPECT_EQ(read_text(jwt_.jwks_path), set_a_) << "a refused answer never reaches the cache";
  server->serve(200, set_b_);
  EXPECT_TRUE(eventually([&] { return jwt_.check(token_b_).empty(); }, WAIT_MS));
}

TEST_F(JwksRefresh, UnreachableIssuerAtStartFallsBackToTheFile) {
  auto server = start_server(server_id_);
  // The address comes from a server that did run, so after stop() the URL is still well formed and
  // it is the connection that fails.
  std::string url = server->url();
  server->stop();
  jwt_.set_url(url);
  write_text(jwt_.jwks_path, set_a_);
  std::string reason;
  ASSERT_EQ(jwt_.init(&reason), 0) << reason;
  EXPECT_EQ(jwt_.check(token_a_), "");
  EXPECT_EQ(jwt_.failures(), 1u) << "the fetch failed, whatever the file served";
  // The same engine is started again below without its file, so the first run has to be ended
  // here.
  ledger_jwt_shutdown(jwt_.engine.get());

  jwt_.no_file();
  EXPECT_EQ(jwt_.init(&reason), -1);
  EXPECT_EQ(reason, "JWKS unavailable: URL fetch + file load both failed");
}

// A URL may carry a user name and password; the failure line names the URL without them.
TEST_F(JwksRefresh, TheFailureLineHidesCredentialsInTheUrl) {
  auto server = start_server(server_id_);
  std::string url = server->url();
  server->stop();
  ASSERT_EQ(url.rfind("https://", 0), 0u) << url;
  jwt_.set_url("https://issuer-user:s3cret-pass@" + url.substr(8));
  write_text(jwt_.jwks_path, set_a_);
  // init itself makes the failing fetch, so the capture has to be in place before it.
  applytest::LogCapture log;
  std::string reason;
  ASSERT_EQ(jwt_.init(&reason), 0) << reason;
  std::vector<applytest::LogCapture::Line> failed = log.of("jwks_refresh_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message.find("s3cret-pass"), std::string::npos) << failed[0].message;
  EXPECT_EQ(failed[0].message.find("issuer-user"), std::string::npos) << failed[0].message;
  EXPECT_NE(failed[0].message.find("url=https://(credentials hidden)@" + url.substr(8) + " "), std::string::npos)
      << failed[0].message;
}

TEST_F(JwksRefresh, ACertificateOfAnotherCaOrNameIsAFailedFetch) {
  TestCa foreign(certs_.path, "foreign-ca");
  TestCertSpec other_name;
  other_name.ip_names = {"127.0.0.2"};
  other_name.dns_names = {"jwks.example"};
  struct CertCase {
    const char* name;
    TestIdentity id;
  } cases[] = {{"another CA", foreign.issue("foreign-server")}, {"another name", ca_.issue("misnamed", other_name)}};
  for (CertCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server(c.id);
    // The server offers set B while the file holds set A, so the token checks below tell which
    // source was used.
    server->serve(200, set_b_);
    jwt_.set_url(server->url());
    write_text(jwt_.jwks_path, set_a_);
    std::string reason;
    ASSERT_EQ(jwt_.init(&reason), 0) << reason;
    EXPECT_EQ(jwt_.failures(), 1u);
    EXPECT_EQ(server->requests(), 0) << "no request goes to an unverified server";
    EXPECT_EQ(jwt_.check(token_a_), "") << "the file serves";
    EXPECT_EQ(jwt_.check(token_b_), "JWT kid 'b' not in JWKS");
    ledger_jwt_shutdown(jwt_.engine.get());
  }
}

TEST_F(JwksRefresh, AnHttpUrlIsNeverFetched) {
  auto server = start_server(server_id_);
  server->serve(200, set_b_);
  // The same server under the other scheme. Such a URL is skipped, not tried and failed, which is
  // why the failure count stays at 0.
  jwt_.set_url(server->url("http"));
  write_text(jwt_.jwks_path, set_a_);
  ASSERT_EQ(jwt_.init(), 0);
  EXPECT_EQ(jwt_.check(token_a_), "");
  EXPECT_EQ(jwt_.failures(), 0u) << "a file-served configuration is healthy";
  ledger_jwt_shutdown(jwt_.engine.get());

  jwt_.no_file();
  std::string reason;
  EXPECT_EQ(jwt_.init(&reason), -1);
  EXPECT_EQ(reason, "JWKS unavailable: URL fetch + file load both failed");
  // Covers both starts above: not even a connection was opened, let alone a request sent.
  EXPECT_EQ(server->connections(), 0);
}

TEST_F(JwksRefresh, AStalledServerCostsAboutFiveSeconds) {
  auto server = start_server(server_id_);
  server->stall();
  jwt_.set_url(server->url());
  write_text(jwt_.jwks_path, set_a_);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(jwt_.init(), 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the fetch waited for its time limit instead of failing at once. The
  // upper one leaves room for a slow machine but not for a second wait of five seconds.
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 9.0);
  EXPECT_EQ(jwt_.failures(), 1u);
  EXPECT_EQ(jwt_.check(token_a_), "");
}

TEST_F(JwksRefresh, ShutdownDuringAStallEndsPromptly) {
  auto server = start_server(server_id_);
  server->serve(200, set_a_);
  jwt_.set_url(server->url());
  jwt_.config().oidc_jwks_refresh_interval_ns = REFRESH_NS;
  ASSERT_EQ(jwt_.init(), 0);
  server->stall();
  // Waits until the server is holding the refresh, so that the shutdown meets a fetch in progress
  // and not an idle thread.
  ASSERT_TRUE(eventually([&] { return server->held() >= 1; }, WAIT_MS));
  auto start = std::chrono::steady_clock::now();
  ledger_jwt_shutdown(jwt_.engine.get());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Half of the roughly five seconds that a stalled fetch costs, so a shutdown that waited the
  // fetch out would fail here.
  EXPECT_LT(seconds, 2.5);
  EXPECT_EQ(ledger_jwt_enabled(jwt_.engine.get()), 0);
}

}  // namespace
