// The OTLP endpoint rules and one POST to a test collector on loopback: the parts taken from the URL, the
// refused forms, the request as the collector sees it, 2xx accepted and other statuses refused with their texts,
// a closed port, a silent collector that costs about five seconds, and HTTPS with a test CA trusted through
// SSL_CERT_FILE: accepted, refused, and a certificate of another CA or for another name that gets nothing sent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "security/ledger_otlp.h"
#include "support/https_test_server.h"
#include "support/test_certs.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"

namespace {

using test_support::HttpsTestServer;
using test_support::TestCa;
using test_support::TestCertSpec;
using test_support::TestIdentity;

struct EndpointCase {
  const char* url;
  int rc;
  bool tls;
  const char* host;
  const char* port;
  const char* path;
};

TEST(OtlpEndpoint, PartsComeFromTheUrlAndBadFormsAreRefused) {
  const std::string host255(255, 'h'), host256(256, 'h'), long_path = "/" + std::string(300, 'p');
  const std::string cut_path = long_path.substr(0, 255);
  const EndpointCase cases[] = {
      {"http://collector:4318/v1/traces", 0, false, "collector", "4318", "/v1/traces"},
      {"https://collector", 0, true, "collector", "443", "/"},
      {"http://collector", 0, false, "collector", "80", "/"},
      {"https://127.0.0.1:1234567/x", 0, true, "127.0.0.1", "1234567", "/x"},
      {"http://h/", 0, false, "h", "80", "/"},
      {"ftp://collector:4318/", -1, false, "", "", ""},
      {"collector:4318", -1, false, "", "", ""},
      {"HTTP://collector/", -1, false, "", "", ""},
      {"http://collector:12345678/", -1, false, "", "", ""},  // an eight-character port
      {"http://collector:43a8/", -1, false, "", "", ""},
      {"http://collector:otlp/", -1, false, "", "", ""},  // a service name
      {"http://collector:/", -1, false, "", "", ""},
      {"http://:4318/", -1, false, "", "", ""},
      {"http:///v1/traces", -1, false, "", "", ""},
      {"http://user:secret@collector:4318/", -1, false, "", "", ""},
      {"http://user@collector/", -1, false, "", "", ""},
      {"", -1, false, "", "", ""},
  };
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.url);
    OtlpEndpoint ep;
    ASSERT_EQ(ledger_otlp_parse_endpoint(c.url, &ep), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(ep.tls, c.tls);
    EXPECT_STREQ(ep.host, c.host);
    EXPECT_STREQ(ep.port, c.port);
    EXPECT_STREQ(ep.path, c.path);
  }
  OtlpEndpoint ep;
  EXPECT_EQ(ledger_otlp_parse_endpoint(("http://" + host255 + long_path).c_str(), &ep), 0);
  EXPECT_EQ(std::string(ep.host), host255);
  EXPECT_EQ(std::string(ep.path), cut_path);
  EXPECT_EQ(ledger_otlp_parse_endpoint(("http://" + host256 + "/").c_str(), &ep), -1);
  EXPECT_EQ(ledger_otlp_parse_endpoint(nullptr, &ep), -1);
}

struct Posted {
  int rc;
  std::string err;
};

Posted post(const std::string& url, const std::string& body, const char* type = OTLP_CONTENT_TYPE_JSON) {
  char err[512] = {};
  int rc =
      ledger_otlp_post(url.c_str(), type, reinterpret_cast<const uint8_t*>(body.data()), body.size(), err, sizeof err);
  return Posted{rc, err};
}

std::string where(const HttpsTestServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

TEST(OtlpPost, TheCollectorSeesThePathPortTypeAndBodyAndA2xxIsAccepted) {
  HttpsTestServer collector;  // plain HTTP
  collector.serve(202, "");
  std::string body(70000, 'b');  // larger than a socket buffer's first write
  body[0] = '{';
  Posted p = post(collector.url("http", "/v1/traces"), body, OTLP_CONTENT_TYPE_PROTOBUF);
  EXPECT_EQ(p.rc, 0) << p.err;
  std::vector<HttpsTestServer::Request> got = collector.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.rfind("POST /v1/traces HTTP/1.1\r\n", 0), 0u) << got[0].head;
  EXPECT_NE(got[0].head.find("Host: " + where(collector) + "\r\n"), std::string::npos) << got[0].head;
  EXPECT_NE(got[0].head.find("Content-Type: application/x-protobuf\r\n"), std::string::npos);
  EXPECT_NE(got[0].head.find("User-Agent: obridbd/otlp\r\n"), std::string::npos);
  EXPECT_EQ(got[0].head.find("Expect:"), std::string::npos) << "the body follows the head at once";
  EXPECT_EQ(got[0].body, body);
}

TEST(OtlpPost, StatusesOutside2xxAndUnreachableCollectorsFailWithTheirTexts) {
  HttpsTestServer collector;
  const int refused[] = {503, 400, 302, 500};
  for (int status : refused) {
    SCOPED_TRACE(status);
    collector.serve(status, "{}");
    Posted p = post(collector.url("http", "/v1/traces"), "{}");
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.err, "OTLP HTTP " + std::to_string(status) + " from " + where(collector));
  }
  EXPECT_EQ(collector.received().size(), 4u) << "a redirect is not followed";
  uint16_t closed = test_support::free_ports(1)[0];
  Posted p = post("http://127.0.0.1:" + std::to_string(closed) + "/v1/traces", "{}");
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(p.err.rfind("connect 127.0.0.1:" + std::to_string(closed) + " failed: ", 0), 0u) << p.err;
}

TEST(OtlpPost, ABadEndpointIsNeverDialledAndItsCredentialsAreNotRepeated) {
  HttpsTestServer collector;
  std::string port = std::to_string(collector.port());
  const std::string urls[] = {"ftp://127.0.0.1:" + port + "/", "http://127.0.0.1:" + port + "0000/",
                              "http://127.0.0.1:4318x/", "http://otlp-user:pa55word@127.0.0.1:" + port + "/"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Posted p = post(url, "{}");
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.err.rfind("bad OTLP endpoint '", 0), 0u) << p.err;
    EXPECT_EQ(p.err.find("pa55word"), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("otlp-user"), std::string::npos) << p.err;
  }
  EXPECT_EQ(post(urls[3], "{}").err, "bad OTLP endpoint 'http://(credentials hidden)@127.0.0.1:" + port + "/'");
  EXPECT_EQ(collector.connections(), 0);
}

TEST(OtlpPost, ASilentCollectorFailsThePostAfterAboutFiveSeconds) {
  HttpsTestServer collector;
  collector.stall();
  auto start = std::chrono::steady_clock::now();
  Posted p = post(collector.url("http", "/v1/traces"), "{}");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(p.err, "no HTTP response from " + where(collector));
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 7.5);
}

class OtlpPostTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The post trusts the library's default store, which this variable names for the whole test program.
    setenv("SSL_CERT_FILE", ca_.cert_path().c_str(), 1);
    setenv("NO_PROXY", "*", 1);
    setenv("no_proxy", "*", 1);
  }
  test_support::TempDir certs_{"otlp-ca"};
  TestCa ca_{certs_.path, "otlp-test-ca"};
  TestIdentity server_id_ = ca_.issue("otlp-collector");
};

TEST_F(OtlpPostTls, AVerifiedCollectorTakesThePostAndItsRefusalIsNamed) {
  HttpsTestServer collector(server_id_.cert_path, server_id_.key_path);
  collector.serve(200, "{}");
  Posted p = post(collector.url("https", "/v1/traces"), "{\"resourceSpans\":[]}");
  EXPECT_EQ(p.rc, 0) << p.err;
  std::vector<HttpsTestServer::Request> got = collector.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.rfind("POST /v1/traces HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(got[0].body, "{\"resourceSpans\":[]}");
  collector.serve(503, "");
  p = post(collector.url("https", "/v1/traces"), "{}");
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(p.err, "OTLP HTTPS rejected from " + where(collector) + " (code 503)");
}

TEST_F(OtlpPostTls, ACertificateOfAnotherCaOrNameFailsTheHandshakeAndNothingIsSent) {
  TestCa foreign(certs_.path, "foreign-ca");
  TestCertSpec other_name;
  other_name.ip_names = {"127.0.0.2"};
  other_name.dns_names = {"collector.example"};
  struct CertCase {
    const char* name;
    TestIdentity id;
  } cases[] = {{"another CA", foreign.issue("foreign-collector")}, {"another name", ca_.issue("misnamed", other_name)}};
  for (CertCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsTestServer collector(c.id.cert_path, c.id.key_path);
    Posted p = post(collector.url("https", "/v1/traces"), "{\"secret-body\":1}");
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.err.rfind("OTLP TLS connect failed: ", 0), 0u) << p.err;
    EXPECT_EQ(collector.connections(), 1);
    EXPECT_EQ(collector.requests(), 0) << "no request goes to an unverified collector";
  }
}

}  // namespace
