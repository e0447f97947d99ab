// The fabric and client ports of a started node under mutual TLS, over real sockets from distinct loopback hosts:
// a certificate of another authority is refused at the handshake; a certificate of the cluster's authority for a
// host that is no configured peer is refused before any request is read, so a reconfiguration sent on it never
// runs; a configured peer is served; without mutual TLS no certificate makes a peer and only loopback may connect.
// The client side is the node's own outgoing handshake, so both ends are the system's TLS. A mutually authenticated
// peer asking for history digests or pages is served only in the name of the node its certificate proves.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_migrate.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_registry.h"
#include "net/ledger_tls.h"
#include "server/ledger_repl_endpoints.h"
#include "server_test_support.h"
#include "support/test_certs.h"
#include "support/test_ports.h"
#include "support/test_tls_dial.h"

namespace {

using servertest::EngineUnderTest;
using servertest::LogFile;
using servertest::Reply;
using servertest::ServerUnderTest;
using test_support::TestCa;
using test_support::TestCertSpec;
using test_support::TestIdentity;
using Bytes = std::vector<uint8_t>;

constexpr int DEADLINE_MS = 10000;  // a bound on every wait below; none is expected to come near it

bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(DEADLINE_MS);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Messages that reached dispatch, by type. Process-wide because the server's dispatch hook carries no context.
std::atomic<uint32_t> g_dispatched[256];
void count_dispatch(uint8_t msg_type) { g_dispatched[msg_type].fetch_add(1); }
struct DispatchCounter {
  DispatchCounter() {
    for (auto& n : g_dispatched)
      n.store(0);
    server_test_set_dispatch_hook(count_dispatch);
  }
  ~DispatchCounter() { server_test_set_dispatch_hook(nullptr); }
  uint32_t of(uint8_t msg_type) const { return g_dispatched[msg_type].load(); }
};

TestCertSpec spec_for(std::vector<std::string> ips, std::vector<std::string> dns = {},
                      std::vector<std::string> uris = {}) {
  TestCertSpec s;
  s.ip_names = std::move(ips);
  s.dns_names = std::move(dns);
  s.uri_names = std::move(uris);
  return s;
}

// Every certificate the tests present: the cluster's authority issues the node's own, the configured peer's and a
// few that prove no configured peer; a second authority issues one for the peer's very host.
struct Certs {
  test_support::TempDir dir{"fabric-mtls"};
  TestCa cluster_ca{dir.path, "cluster-ca"};
  TestCa other_ca{dir.path, "other-ca"};
  TestIdentity node = cluster_ca.issue("node-1", spec_for({"127.0.0.1"}));
  TestIdentity peer = cluster_ca.issue("node-2", spec_for({"127.0.0.2"}));
  TestIdentity stranger = cluster_ca.issue("stranger", spec_for({"127.0.0.9"}));
  TestIdentity peer_by_dns = cluster_ca.issue("node-2-dns", spec_for({}, {"node-2.example"}));
  TestIdentity foreign = other_ca.issue("foreign-2", spec_for({"127.0.0.2"}));
  TestIdentity client = cluster_ca.issue("client", spec_for({}, {}, {"spiffe://obridb.test/teller"}));
};

// Node 1 on 127.0.0.1 under TLS with the cluster's authority and, when mtls, client certificates required.
std::function<void(NodeConfig&)> tls_node(const Certs& certs, bool mtls) {
  return [&certs, mtls](NodeConfig& c) {
    c.node_id = 1;
    c.network_tls_enabled = 1;
    c.network_mtls_required = mtls ? 1 : 0;
    snprintf(c.network_tls_cert_file, sizeof(c.network_tls_cert_file), "%s", certs.node.cert_path.c_str());
    snprintf(c.network_tls_key_file, sizeof(c.network_tls_key_file), "%s", certs.node.key_path.c_str());
    snprintf(c.network_tls_ca_file, sizeof(c.network_tls_ca_file), "%s", certs.cluster_ca.cert_path().c_str());
    // Node 2 is configured as peer_2 on 127.0.0.2 (nothing runs there: it is never answered).
    snprintf(c.peer_addr[2], sizeof(c.peer_addr[2]), "%s", "127.0.0.2:1");
    c.peer_count = 1;
    // With a peer the node runs its control fabric: on ports of its own, so parallel tests never collide.
    std::vector<uint16_t> ports = test_support::free_ports(2);
    c.heartbeat_port = ports[0];
    c.fabric_port = ports[1];
  };
}

// The same membership as a committed configuration: node 1 (127.0.0.1) and node 2 (127.0.0.2), applied and
// reconciled into the peer table.
void configure_peer_2(LedgerEngine* e) {
  using namespace clustertest;
  MemberSpec self = voter(1), peer = voter(2);
  self.host = "127.0.0.1";
  peer.host = "127.0.0.2";
  Config config = make_config({self, peer}, 0, 1, 1);
  ClusterState* cluster = e->runtime.cluster;
  int outcome = 0;
  cluster_config_lock(cluster);
  EXPECT_EQ(cluster_config_apply_ex(&cluster->persisted_config, e->config.data_dir, config.get(), &outcome), 0);
  cluster_reconcile_peers_from_config_locked(cluster);
  cluster_config_unlock(cluster);
  EXPECT_EQ(outcome, 1);
}

struct TlsNode {
  Certs certs;
  EngineUnderTest t;
  ServerUnderTest fabric_port{t.e(), SERVER_MODE_FABRIC};
  ServerUnderTest client_port{t.e(), SERVER_MODE_CLIENT};
  // Node 2 comes from its peer_2 key, or from_config also from a committed configuration naming it; more has the
  // last word on the configuration.
  explicit TlsNode(bool mtls, bool from_config = false, std::function<void(NodeConfig&)> more = {})
      : t([this, mtls, more](NodeConfig& c) {
          tls_node(certs, mtls)(c);
          if (more) more(c);
        }) {
    if (from_config) configure_peer_2(t.e());
  }
  uint64_t rejections(AuthRejectKind kind) { return t.e()->auth_rejections[kind].load(); }
};

// A TLS client of a node's port (on 127.0.0.1) from a given loopback source address, running the node's own
// client handshake with identity's certificate and key and trusting the cluster's authority.
struct TlsClient : test_support::TlsDial {
  TlsClient(uint16_t port, const char* source, const TestIdentity& identity, const std::string& ca_path)
      : TlsDial(source, "127.0.0.1", port, &identity, ca_path, DEADLINE_MS) {}

  // One request and its reply; false when the node closed the connection instead of answering.
  bool request(uint8_t type, const Bytes& payload, uint16_t flags, Reply* r) {
    if (!tls || !send_all(servertest::frame(type, payload, flags))) return false;
    uint8_t h[WIRE_HEADER_SIZE];
    if (!read_exact(h, sizeof(h))) return false;
    WireHeader hd;
    wire_header_decode(h, &hd);
    r->type = hd.msg_type;
    r->payload.assign(hd.payload_len, 0);
    if (hd.payload_len > 0 && !read_exact(r->payload.data(), hd.payload_len)) return false;
    EXPECT_EQ(wire_crc32(h, r->payload.data(), hd.payload_len), hd.crc);
    if (hd.msg_type == MSG_REPLY_ERROR && hd.payload_len >= 4) {
      r->status = get_u32le(r->payload.data());
      r->text.assign(reinterpret_cast<const char*>(r->payload.data()) + 4, hd.payload_len - 4);
    }
    return true;
  }
};

Bytes chain_lookup(uint32_t lane, uint64_t seq) {
  Bytes b(WIRE_CHAIN_LOOKUP_SIZE, 0);
  put_u32le(b.data(), lane);
  put_u64le(b.data() + 8, seq);
  return b;
}

// A stable configuration that adds node 3 as a learner: what an outsider would like the node to adopt.
Bytes reconfig_adding_node_3() {
  using namespace clustertest;
  return encode(*make_config({voter(1), voter(2), learner(3)}));
}

void refuses_what_is_no_configured_peer(bool from_config) {
  TlsNode node(true, from_config);
  LedgerEngine* e = node.t.e();
  const Certs& certs = node.certs;
  ClusterState* cluster = e->runtime.cluster;
  ASSERT_NE(cluster, nullptr);
  const uint64_t config_seq = cluster_current_config_seq(cluster);
  DispatchCounter dispatched;
  LogFile log(LOG_LEVEL_WARN);
  struct Case {
    const char* name;
    uint16_t port;
    const char* source;
    const TestIdentity* identity;
    AuthRejectKind counted;
    std::string logged;
  } cases[] = {
      {"the peer's host under another authority", node.fabric_port.port(), "127.0.0.2", &certs.foreign,
       AUTH_REJECT_TLS_HANDSHAKE, "[fabric-server] TLS accept failed: "},
      {"another authority on the client port", node.client_port.port(), "127.0.0.2", &certs.foreign,
       AUTH_REJECT_TLS_HANDSHAKE, "[client-server] TLS accept failed: "},
      {"a host that is no peer", node.fabric_port.port(), "127.0.0.9", &certs.stranger, AUTH_REJECT_FABRIC_PEER,
       "[fabric-server] rejected fabric peer: peer cert matches no configured cluster node"},
      {"the peer's name but not its configured address", node.fabric_port.port(), "127.0.0.2", &certs.peer_by_dns,
       AUTH_REJECT_FABRIC_PEER, "[fabric-server] rejected fabric peer: peer cert matches no configured cluster node"},
      // The node is not its own peer: a copy of its certificate proves nothing on its fabric port.
      {"the node's own certificate", node.fabric_port.port(), "127.0.0.1", &certs.node, AUTH_REJECT_FABRIC_PEER,
       "[fabric-server] rejected fabric peer: peer cert matches no configured cluster node"},
  };
  std::map<std::string, int> expected_lines;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t before[AUTH_REJECT_KINDS];
    for (uint32_t i = 0; i < AUTH_REJECT_KINDS; i++)
      before[i] = node.rejections(AuthRejectKind(i));
    {
      TlsClient c(k.port, k.source, *k.identity, certs.cluster_ca.cert_path());
      Reply r;
      // Under TLS 1.3 the client's handshake ends before the node judges its certificate, so a refusal shows as a
      // connection closed in place of the reply.
      EXPECT_FALSE(c.request(MSG_CLUSTER_RECONFIG, reconfig_adding_node_3(), WIRE_FLAG_FABRIC, &r))
          << "answered " << unsigned(r.type) << " " << r.status << " " << r.text << " (" << c.error << ")";
    }
    EXPECT_TRUE(eventually([&] { return node.rejections(k.counted) == before[k.counted] + 1; }));
    for (uint32_t i = 0; i < AUTH_REJECT_KINDS; i++) {
      if (i != k.counted) {
        EXPECT_EQ(node.rejections(AuthRejectKind(i)), before[i]) << "kind " << i;
      }
    }
    EXPECT_EQ(log.count(k.logged), ++expected_lines[k.logged]) << log.text();
  }
  EXPECT_EQ(dispatched.of(MSG_CLUSTER_RECONFIG), 0u) << "a refused connection's request reached dispatch";
  EXPECT_EQ(cluster_current_config_seq(cluster), config_seq);
  clustertest::Config now = clustertest::make_config({});
  cluster_current_quorum_config(cluster, now.get());
  EXPECT_EQ(now->member_count, 2u) << "node 1 and its configured peer, nothing added";
}

// The peer is known by its peer_2 key alone, or also by a committed configuration.
TEST(FabricMtls, WhatIsNoConfiguredPeerIsRefusedBeforeAnyRequestRuns) {
  for (bool from_config : {false, true}) {
    SCOPED_TRACE(from_config ? "peer from a committed configuration" : "peer from its peer_2 key");
    refuses_what_is_no_configured_peer(from_config);
  }
}

void serves_the_configured_peer(bool from_config) {
  TlsNode node(true, from_config);
  const Certs& certs = node.certs;
  DispatchCounter dispatched;
  LogFile log(LOG_LEVEL_INFO);
  uint64_t peer_rejections = node.rejections(AUTH_REJECT_FABRIC_PEER);
  {
    TlsClient peer(node.fabric_port.port(), "127.0.0.2", certs.peer, certs.cluster_ca.cert_path());
    ASSERT_TRUE(peer.tls) << peer.error;
    // A replication message: only an authenticated cluster peer is served one.
    for (uint64_t seq : {1ull, 2ull}) {
      Reply r;
      ASSERT_TRUE(peer.request(MSG_CHAIN_LOOKUP, chain_lookup(0, seq), WIRE_FLAG_FABRIC, &r)) << "seq " << seq;
      EXPECT_EQ(r.type, MSG_REPLY_CHAIN_LOOKUP) << r.status << " " << r.text;
      ASSERT_EQ(r.payload.size(), WIRE_CHAIN_LOOKUP_REPLY_SIZE);
      EXPECT_EQ(get_u64le(r.payload.data() + 8), seq);
    }
  }
  EXPECT_EQ(dispatched.of(MSG_CHAIN_LOOKUP), 2u);
  EXPECT_EQ(node.rejections(AUTH_REJECT_FABRIC_PEER), peer_rejections);

  TlsClient teller(node.client_port.port(), "127.0.0.1", certs.client, certs.cluster_ca.cert_path());
  ASSERT_TRUE(teller.tls) << teller.error;
  Reply r;
  ASSERT_TRUE(teller.request(MSG_PING, {}, 0, &r));
  // The certificate names the caller; with no grant for that name the role is "denied", which the refusal shows.
  EXPECT_EQ(r.status, uint32_t(ERR_PERMISSION));
  EXPECT_EQ(r.text.rfind("permission denied: principal=spiffe://obridb.test/teller role=denied", 0), 0u) << r.text;
  EXPECT_EQ(log.count("[client-server] authenticated client from 127.0.0.1:"), 1) << log.text();
  EXPECT_EQ(log.count(" principal=spiffe://obridb.test/teller role="), 1) << log.text();
}

TEST(FabricMtls, AConfiguredPeerIsServedAndAClientGetsItsPrincipal) {
  for (bool from_config : {false, true}) {
    SCOPED_TRACE(from_config ? "peer from a committed configuration" : "peer from its peer_2 key");
    serves_the_configured_peer(from_config);
  }
}

// TLS alone authenticates no one: the node asks for no certificate, so even the configured peer's is no proof, and
// the peer ports keep to this host.
TEST(FabricMtls, WithoutMutualTlsNoCertificateMakesAPeer) {
  TlsNode node(false);
  const Certs& certs = node.certs;
  {
    TlsClient peer(node.fabric_port.port(), "127.0.0.2", certs.peer, certs.cluster_ca.cert_path());
    ASSERT_TRUE(peer.tls) << peer.error;
    Reply r;
    ASSERT_TRUE(peer.request(MSG_CHAIN_LOOKUP, chain_lookup(0, 1), WIRE_FLAG_FABRIC, &r));
    EXPECT_EQ(r.status, uint32_t(ERR_PERMISSION));
    EXPECT_NE(r.text.find("served only to an authenticated cluster peer"), std::string::npos) << r.text;
  }
  auto be_addr = [](const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
  };
  LedgerEngine* e = node.t.e();
  struct Case {
    bool mtls;
    LedgerServer* server;
    const char* peer;
    int allowed;
  } cases[] = {
      {false, node.fabric_port.server, "127.0.0.2", 1},   {false, node.fabric_port.server, "10.0.0.2", 0},
      {false, node.fabric_port.server, "192.168.7.2", 0}, {false, node.client_port.server, "10.0.0.2", 1},
      {true, node.fabric_port.server, "10.0.0.2", 1},     {true, node.fabric_port.server, "127.0.0.2", 1},
  };
  for (const Case& k : cases) {
    e->config.network_mtls_required = k.mtls;
    EXPECT_EQ(server_accept_peer_allowed(k.server, be_addr(k.peer)), k.allowed)
        << server_log_label(k.server) << " mtls " << k.mtls << " " << k.peer;
  }
  e->config.network_mtls_required = 0;
}

Bytes rec_digest_request(uint64_t requester) {
  MigRecDigestRequest q{requester, 5, 5, 0, MIG_REC_KIND_TXN};
  Bytes b(MIG_REC_DIGEST_REQUEST_BYTES);
  EXPECT_EQ(mig_wire_rec_digest_request_encode(b.data(), uint32_t(b.size()), &q), int(b.size()));
  return b;
}

Bytes rec_page_request(uint64_t requester) {
  MigRecPageRequest q{};
  q.requester = requester;
  q.lo = 5;
  q.hi = 5;
  Bytes b(MIG_REC_PAGE_REQUEST_BYTES);
  EXPECT_EQ(mig_wire_rec_page_request_encode(b.data(), uint32_t(b.size()), &q), int(b.size()));
  return b;
}

// The status a mutually authenticated peer from 127.0.0.2 gets for a record digest and a record page request
// naming requester.
void expect_record_status(TlsClient* peer, uint64_t requester, uint32_t want) {
  SCOPED_TRACE("requester " + std::to_string(requester));
  Reply r;
  ASSERT_TRUE(peer->request(MSG_MIGRATION_RECORD_DIGEST, rec_digest_request(requester), WIRE_FLAG_FABRIC, &r));
  ASSERT_EQ(r.type, MSG_REPLY_MIGRATION_RECORD_DIGEST) << r.status << " " << r.text;
  MigRecDigestReply d{};
  ASSERT_EQ(mig_wire_rec_digest_reply_decode(r.payload.data(), uint32_t(r.payload.size()), &d), 0);
  EXPECT_EQ(d.status, want);
  ASSERT_TRUE(peer->request(MSG_MIGRATION_RECORD_PAGES, rec_page_request(requester), WIRE_FLAG_FABRIC, &r));
  ASSERT_EQ(r.type, MSG_REPLY_MIGRATION_RECORD_PAGES) << r.status << " " << r.text;
  MigRecPageReplyHeader h{};
  const uint8_t* rows = nullptr;
  ASSERT_EQ(mig_wire_rec_page_reply_decode(r.payload.data(), uint32_t(r.payload.size()), MIG_REC_KIND_TXN, &h, &rows),
            0);
  EXPECT_EQ(h.status, want);
  EXPECT_EQ(h.count, 0u);
}

// Under mutual TLS a peer asks for history only in the name of the node its certificate proves: naming another
// member (or a stranger) is answered 19, counted and logged once a minute. Where configured nodes share the
// certificate's host, any of them may be named, and no other.
TEST(FabricMtls, RecordRequestsNameTheNodeTheCertificateProves) {
  struct Case {
    const char* what;
    const char* host_of_3;
    std::vector<std::pair<uint64_t, uint32_t>> asks;  // requester, status
  };
  const Case cases[] = {
      {"node 3 on its own host", "127.0.0.3", {{2, 0}, {3, ERR_CONFIG}, {9, ERR_CONFIG}, {2, 0}}},
      {"nodes 2 and 3 sharing a host", "127.0.0.2", {{2, 0}, {3, 0}, {1, ERR_CONFIG}, {9, ERR_CONFIG}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string addr_of_3 = std::string(k.host_of_3) + ":1";
    TlsNode node(true, false, [&addr_of_3](NodeConfig& c) {
      snprintf(c.peer_addr[3], sizeof(c.peer_addr[3]), "%s", addr_of_3.c_str());
      c.peer_count = 2;
    });
    LedgerEngine* e = node.t.e();
    ASSERT_EQ(ledger_features_activate(&e->features, FEATURE_JOIN_FULL_SYNC), OK);
    LogFile log(LOG_LEVEL_WARN);
    TlsClient peer(node.fabric_port.port(), "127.0.0.2", node.certs.peer, node.certs.cluster_ca.cert_path());
    ASSERT_TRUE(peer.tls) << peer.error;
    uint64_t refused = 0;
    for (auto [requester, status] : k.asks) {
      expect_record_status(&peer, requester, status);
      if (status != 0) refused += 2;
    }
    EXPECT_EQ(e->migrate_rec_requester_refused.load(), refused);
    EXPECT_EQ(log.count("[migrate] refused a record digest request naming node 3 from a fabric peer whose "
                        "certificate proves node 2"),
              k.host_of_3[8] == '3' ? 1 : 0)
        << log.text();
    EXPECT_EQ(log.count("[migrate] refused a record "), 1) << "once a minute: " << log.text();
  }
  // Without mutual TLS no certificate proves a node: the membership test stands alone (node 3 is a member).
  TlsNode plain(false, false, [](NodeConfig& c) {
    snprintf(c.peer_addr[3], sizeof(c.peer_addr[3]), "%s", "127.0.0.3:1");
    c.peer_count = 2;
  });
  ASSERT_EQ(ledger_features_activate(&plain.t.e()->features, FEATURE_JOIN_FULL_SYNC), OK);
  server_trust_unauthenticated_fabric_peers(plain.fabric_port.server, 1);
  TlsClient loopback(plain.fabric_port.port(), "127.0.0.2", plain.certs.peer, plain.certs.cluster_ca.cert_path());
  ASSERT_TRUE(loopback.tls) << loopback.error;
  expect_record_status(&loopback, 3, 0);
  expect_record_status(&loopback, 9, ERR_CONFIG);
  EXPECT_EQ(plain.t.e()->migrate_rec_requester_refused.load(), 0u);
}

}  // namespace
