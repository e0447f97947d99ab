// One obridbd under mutual TLS with role grants, an API-key file and a bearer-token issuer (its key set in a
// file): certificate, API-key and token principals each resolve through the most specific grant; a certificate no
// grant names gets the default role (denied) and may only authenticate; a request above a role is refused with the
// principal, role and required role named; a token's connection falls back to its base role when the token
// expires; the fabric port refuses a certificate of the same authority that names no peer, whatever credential
// follows; and no key, token or watermark key shows in the node's log, replies or metrics. Apart from it: a node
// bound beyond loopback with API keys and no TLS refuses to start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/kavrin_client.h"
#include "security/jwt_test_support.h"
#include "security/ledger_audit.h"
#include "security/security_test_support.h"
#include "support/obridbd_bank.h"
#include "support/test_ports.h"

namespace {

using obridbd_bank::transfer_of;
using obridbd_cluster::ClusterOptions;
using obridbd_cluster::ObridbdCluster;
using obridbd_cluster::poll_until;

constexpr int32_t STATUS_PERMISSION = 35;
constexpr const char* WRITER_KEY = "writer-key-5b1f0c7e2d";
constexpr const char* READER_KEY = "reader-key-0a9e44c1";
constexpr const char* WATERMARK_KEY = "7c1e9d2b4a6f80135e7d9c2b4a6f80135e7d9c2b4a6f80135e7d9c2b4a6f8013";
const std::string SPIFFE = "spiffe://obridb.test/";

class ObridbdSecurity : public obridbd_bank::BankTest {
 public:
  test_support::TempDir files{"obridbd-security"};
  std::vector<std::unique_ptr<test_support::TestIdentity>> certs;
  std::vector<std::string> secrets;  // every credential handed out: none may show anywhere

  void SetUp() override {
    std::string keys = files.file("api-keys");
    jwttest::write_text(keys, securitytest::digest_hex(WRITER_KEY) + " key-writer\n" +
                                  securitytest::digest_hex(READER_KEY) + " key-reader\n");
    chmod(keys.c_str(), 0600);
    const jwttest::Keys& k = jwttest::keys();
    jwttest::write_text(files.file("jwks.json"), jwttest::jwks_of({jwttest::rsa_jwk(k.rsa, "k1")}));
    ClusterOptions o;
    o.nodes = 1;
    o.mtls = true;
    o.prefix = "obridbd-security";
    o.common = std::string("default_role = \"denied\"\n") +
               "role_grant_0 = \"cluster test client -> cluster-admin\"\n" +  // the launcher's own client: set-up
               "role_grant_1 = \"" + SPIFFE + "svc/* -> ledger-operator\"\n" + "role_grant_2 = \"" + SPIFFE +
               "svc/audit -> read-only\"\n" +  // more specific than svc/*
               "role_grant_3 = \"key-* -> read-only\"\n" + "role_grant_4 = \"key-writer -> ledger-operator\"\n" +
               "role_grant_5 = \"jwt-* -> ledger-operator\"\n" + "api_key_file = \"" + keys + "\"\n" +
               "oidc_issuer = \"" + jwttest::ISSUER + "\"\n" + "oidc_jwks_file = \"" + files.file("jwks.json") +
               "\"\n" + "oidc_clock_skew_s = 0\n" + "audit_log_enabled = 1\n" +
               "audit_watermark_interval_ns = 200000000\n" + "audit_watermark_hmac_key_hex = \"" + WATERMARK_KEY +
               "\"\n";
    start_cluster(o);
    ASSERT_TRUE(cluster->start_all()) << cluster->dump();
    ASSERT_NE(leader(), 0u);
    create_and_fund();
    secrets = {WRITER_KEY, READER_KEY, WATERMARK_KEY};
  }

  // A client of the node presenting a certificate for uri (empty: the launcher's own), then the credential.
  bool connect_as(KavrinClientHandle* h, const std::string& uri, uint32_t auth_type = KAVRIN_AUTH_NONE,
                  const std::string& credential = "", uint16_t port = 0) {
    KavrinClientOptions o;
    cluster->client_options(&o, 3000);
    if (!uri.empty()) {
      test_support::TestCertSpec spec;
      spec.common_name = "security test client";
      spec.uri_names = {uri};
      certs.push_back(std::make_unique<test_support::TestIdentity>(
          cluster->ca()->issue("client-" + std::to_string(certs.size()), spec)));
      o.tls_cert_file = certs.back()->cert_path.c_str();
      o.tls_key_file = certs.back()->key_path.c_str();
    }
    std::string where = cluster->host(1);
    o.host = where.c_str();
    o.port = port != 0 ? port : cluster->node(1).client_port;
    o.auth_type = auth_type;
    o.auth_credential = credential.c_str();
    kavrin_client_init(h);
    return kavrin_client_connect(h, &o) == 0;
  }

  // The status of one transfer (0 posted) and the error text it carried.
  int32_t transfer(KavrinClientHandle* h, const std::string& id, std::string* text = nullptr) {
    KavrinTransfer t = transfer_of(id, obridbd_bank::FIRST_FUNDED, obridbd_bank::FIRST_FUNDED + 1, 1);
    KavrinTransferResult r{};
    int rc = kavrin_transfer(h, &t, &r);
    if (text != nullptr) *text = kavrin_client_last_error(h);
    return rc == 0 ? r.status : kavrin_client_last_status(h);
  }

  int32_t read_balance(KavrinClientHandle* h) {
    KavrinBalance b{};
    return kavrin_get_balance(h, &b, obridbd_bank::key_of(obridbd_bank::FIRST_FUNDED)) == 0
               ? 0
               : kavrin_client_last_status(h);
  }

  std::string token_for(const std::string& sub, uint64_t exp_s) {
    std::string claims = std::string(R"({"iss":")") + jwttest::ISSUER + R"(","sub":")" + sub + R"(","exp":)" +
                         std::to_string(exp_s) + "}";
    std::string t = jwttest::token(R"({"alg":"RS256","kid":"k1"})", claims, jwttest::SIGN_RS256, jwttest::keys().rsa);
    secrets.push_back(t);
    return t;
  }
};

TEST_F(ObridbdSecurity, EachPrincipalResolvesThroughItsMostSpecificGrant) {
  struct Case {
    const char* name;
    std::string uri;  // the certificate's principal
    uint32_t auth_type;
    std::string credential;
    int32_t read, write;  // the statuses of a balance read and a transfer
  };
  const uint64_t later = uint64_t(time(nullptr)) + 600;
  const std::vector<Case> cases = {
      {"certificate under svc/*: ledger-operator", SPIFFE + "svc/payments", KAVRIN_AUTH_NONE, "", 0, 0},
      {"the exact svc/audit wins over svc/*: read-only", SPIFFE + "svc/audit", KAVRIN_AUTH_NONE, "", 0,
       STATUS_PERMISSION},
      {"a certificate no grant names: the default role, denied", SPIFFE + "other/x", KAVRIN_AUTH_NONE, "",
       STATUS_PERMISSION, STATUS_PERMISSION},
      {"the exact key-writer wins over key-*", SPIFFE + "other/x", KAVRIN_AUTH_API_KEY, WRITER_KEY, 0, 0},
      {"key-reader through key-*: read-only", SPIFFE + "other/x", KAVRIN_AUTH_API_KEY, READER_KEY, 0,
       STATUS_PERMISSION},
      {"a token's subject through jwt-*", SPIFFE + "other/x", KAVRIN_AUTH_BEARER_TOKEN, token_for("jwt-alice", later),
       0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KavrinClientHandle h;
    ASSERT_TRUE(connect_as(&h, c.uri, c.auth_type, c.credential)) << kavrin_client_last_error(&h);
    EXPECT_EQ(read_balance(&h), c.read) << kavrin_client_last_error(&h);
    EXPECT_EQ(transfer(&h, "grant-" + std::to_string(n++)), c.write) << kavrin_client_last_error(&h);
    kavrin_client_close(&h);
  }
}

TEST_F(ObridbdSecurity, ARefusalNamesThePrincipalItsRoleAndTheRoleRequired) {
  KavrinClientHandle h;
  ASSERT_TRUE(connect_as(&h, SPIFFE + "svc/audit"));
  std::string text;
  EXPECT_EQ(transfer(&h, "above-role", &text), STATUS_PERMISSION);
  EXPECT_NE(text.find("permission denied: principal=" + SPIFFE + "svc/audit role=read-only required="),
            std::string::npos)
      << text;
  kavrin_client_close(&h);

  // A denied connection may still authenticate, and nothing else; a wrong key is refused with its reason.
  ASSERT_TRUE(connect_as(&h, SPIFFE + "other/y"));
  EXPECT_EQ(kavrin_ping(&h) == 0 ? 0 : kavrin_client_last_status(&h), STATUS_PERMISSION);
  EXPECT_NE(kavrin_client_authenticate(&h, KAVRIN_AUTH_API_KEY, "not-a-key"), 0);
  EXPECT_NE(std::string(kavrin_client_last_error(&h)).find("authn rejected: unknown API key"), std::string::npos)
      << kavrin_client_last_error(&h);
  EXPECT_EQ(kavrin_client_authenticate(&h, KAVRIN_AUTH_API_KEY, WRITER_KEY), 0) << kavrin_client_last_error(&h);
  EXPECT_EQ(transfer(&h, "after-auth"), 0) << kavrin_client_last_error(&h);
  kavrin_client_close(&h);
}

TEST_F(ObridbdSecurity, AnExpiredTokenLeavesItsConnectionTheBaseRole) {
  KavrinClientHandle h;
  const uint64_t exp_s = uint64_t(time(nullptr)) + 3;
  ASSERT_TRUE(connect_as(&h, SPIFFE + "other/z", KAVRIN_AUTH_BEARER_TOKEN, token_for("jwt-bob", exp_s)))
      << kavrin_client_last_error(&h);
  EXPECT_EQ(transfer(&h, "before-expiry"), 0) << kavrin_client_last_error(&h);
  // Past the token's expiry (no clock skew is allowed), the next write is refused.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; i++) {
    std::string text;
    if (uint64_t(time(nullptr)) > exp_s) {
      refused = transfer(&h, "after-expiry-" + std::to_string(i), &text) == STATUS_PERMISSION;
      EXPECT_TRUE(refused) << text;
      EXPECT_NE(text.find("role=denied"), std::string::npos) << text;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(refused);
  kavrin_client_close(&h);
  EXPECT_NE(cluster->log_text(1).find("conn_authn_expired"), std::string::npos);
}

TEST_F(ObridbdSecurity, TheFabricPortRefusesACertificateOfNoPeerWhateverCredentialFollows) {
  for (uint32_t auth : {KAVRIN_AUTH_NONE, KAVRIN_AUTH_API_KEY}) {
    SCOPED_TRACE("auth type " + std::to_string(auth));
    KavrinClientHandle h;
    bool connected = connect_as(&h, SPIFFE + "svc/payments", auth, auth == KAVRIN_AUTH_NONE ? "" : WRITER_KEY,
                                cluster->node(1).fabric_port);
    if (connected) {
      EXPECT_NE(kavrin_ping(&h), 0) << "the fabric port answered a client";
      kavrin_client_close(&h);
    }
  }
  EXPECT_TRUE(poll_until(5000, [&] { return cluster->log_text(1).find("rejected fabric peer") != std::string::npos; }))
      << cluster->dump();
}

TEST_F(ObridbdSecurity, NoCredentialOrKeyShowsInTheLogRepliesOrMetrics) {
  KavrinClientHandle h;
  ASSERT_TRUE(connect_as(&h, SPIFFE + "other/w", KAVRIN_AUTH_API_KEY, WRITER_KEY));
  EXPECT_EQ(transfer(&h, "secret-check"), 0);
  std::vector<std::string> replies;
  EXPECT_NE(kavrin_client_authenticate(&h, KAVRIN_AUTH_API_KEY, (READER_KEY + std::string("x")).c_str()), 0);
  replies.push_back(kavrin_client_last_error(&h));
  std::string bad_token = token_for("jwt-carol", 1);  // long expired
  EXPECT_NE(kavrin_client_authenticate(&h, KAVRIN_AUTH_BEARER_TOKEN, bad_token.c_str()), 0);
  replies.push_back(kavrin_client_last_error(&h));
  kavrin_client_close(&h);
  secrets.push_back(READER_KEY + std::string("x"));
  // A watermark has been written (the audit log holds records) and the metrics snapshot has been refreshed.
  const std::string audit_dir = cluster->node(1).data_dir + "/audit";
  EXPECT_TRUE(poll_until(10000, [&] {
    return !obridbd_cluster::read_text(audit_dir + "/watermark.log").empty() && metric(1, "audit_sync_lost_total") >= 0;
  }));
  const std::vector<std::pair<std::string, std::string>> places = {
      {"log", cluster->log_text(1, 50000000)},
      {"metrics", obridbd_cluster::read_text(cluster->node(1).data_dir + "/runtime/metrics.json")},
      {"audit log", obridbd_cluster::read_text(audit_dir + "/audit.log")},
      {"watermarks", obridbd_cluster::read_text(audit_dir + "/watermark.log")},
      {"reply 1", replies[0]},
      {"reply 2", replies[1]},
  };
  for (const auto& [where, text] : places) {
    EXPECT_FALSE(text.empty()) << where;
    for (const std::string& s : secrets)
      EXPECT_EQ(text.find(s), std::string::npos) << where << " shows a secret";
  }
}

// An operator rotates the audit log: renames it and sends SIGHUP. The node writes on in a new file, and the two
// files joined verify as one chain.
TEST_F(ObridbdSecurity, SighupReopensTheAuditLogAndItsChainCarriesOn) {
  const std::string dir = cluster->node(1).data_dir + "/audit";
  const std::string log = dir + "/audit.log", rotated = dir + "/audit.log.1";
  KavrinClientHandle h;
  ASSERT_TRUE(connect_as(&h, SPIFFE + "svc/payments"));
  EXPECT_EQ(transfer(&h, "before-rotation"), 0);
  ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
  ASSERT_EQ(kill(cluster->node(1).pid, SIGHUP), 0);
  ASSERT_TRUE(poll_until(10000, [&] {
    return cluster->log_text(1).find("audit log reopened (SIGHUP): " + log) != std::string::npos;
  })) << cluster->dump();
  EXPECT_EQ(transfer(&h, "after-rotation"), 0);
  kavrin_client_close(&h);
  ASSERT_TRUE(poll_until(10000, [&] { return !obridbd_cluster::read_text(log).empty(); }));
  std::string first = obridbd_cluster::read_text(rotated), second = obridbd_cluster::read_text(log);
  EXPECT_NE(second.rfind("{\"seq\":0,", 0), 0u) << "the new file carries on the chain";
  std::string joined = files.file("joined-audit.log");
  jwttest::write_text(joined, first + second);
  char err[256] = {};
  EXPECT_EQ(audit_log_verify(joined.c_str(), err, sizeof(err)), 0) << err;
}

// Apart from the fixture: its own node, which must not start.
TEST(ObridbdSecurityStart, APublicBindWithApiKeysAndNoTlsIsRefused) {
  test_support::TempDir dir{"obridbd-security-start"};
  std::string keys = dir.file("api-keys");
  jwttest::write_text(keys, securitytest::digest_hex(WRITER_KEY) + " key-writer\n");
  ClusterOptions o;
  o.nodes = 1;
  o.power_loss = false;
  o.prefix = "obridbd-security-start";
  ObridbdCluster c(o);
  const uint16_t port = c.node(1).client_port;
  c.node(1).extra = "node_addr = \"0.0.0.0:" + std::to_string(port) + "\"\nsecurity_allow_non_loopback_bind = 1\n" +
                    "unauthenticated_role = \"read-only\"\napi_key_file = \"" + keys + "\"\n";
  ASSERT_TRUE(c.start(1));
  int status = c.wait_exit(1, 30000);
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << c.dump();
  EXPECT_EQ(WEXITSTATUS(status), 78) << c.dump();
  std::string said = obridbd_cluster::read_text(c.node(1).out_path) + c.log_text(1);
  EXPECT_NE(said.find("credential auth backend (api_key_file/oidc_issuer) on an exposed bind requires "
                      "network_tls_enabled=1"),
            std::string::npos)
      << said;
  // Nothing was bound: the port is still free.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  close(fd);
}

}  // namespace
