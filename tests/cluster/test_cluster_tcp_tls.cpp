// The TCP control fabric under heartbeat TLS and mutual TLS, over distinct loopback hosts: an inbound HELLO must
// come with the certificate of the node it names (else it is refused and no link forms), the port speaks only TLS,
// a proven peer's link carries frames both ways, and a dial to a node whose certificate does not prove the dialled
// host is an expensive failure that never links.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "cluster/ledger_cluster.h"
#include "foundation/ledger_endian.h"
#include "net/ledger_tls.h"
#include "support/test_certs.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"
#include "support/test_tls_dial.h"

namespace {

using clustertest::LogCapture;
using test_support::TestCa;
using test_support::TestCertSpec;
using test_support::TestIdentity;
using Bytes = std::vector<uint8_t>;

constexpr int DEADLINE_MS = 10000;  // a bound for conditions that hold within milliseconds

// The condition is tried before the deadline is looked at, so one that already holds returns
// without sleeping, and one that fails is retried about once a millisecond. It runs on the calling
// thread, so a lambda may capture the test's locals by reference.
bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(DEADLINE_MS);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Collects what a fabric delivers. The fabric gets a raw pointer to it, so an inbox must outlive
// its fabric; the tests declare it first, which makes it the later of the two to be destroyed. mu
// guards frames.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, Bytes>> frames;
  // Static so that it fits the fabric's plain callback; user is the inbox handed to
  // cluster_tcp_init. The body is copied, so frames stay valid whatever becomes of the buffer
  // after the return.
  static void on_recv(void* user, uint32_t peer, const uint8_t* body, uint32_t len) {
    Inbox* in = static_cast<Inbox*>(user);
    std::lock_guard<std::mutex> g(in->mu);
    in->frames.emplace_back(peer, Bytes(body, body + len));
    in->cv.notify_all();
  }
  // Counts frames since construction, not since the call, because nothing removes them. The lock
  // is released on return, so a caller must take mu again before reading frames.
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::milliseconds(DEADLINE_MS), [&] { return frames.size() >= count; });
  }
};

// unique_ptr does not call its deleter on null, so a failed init never leads to a shutdown call.
struct FabricFree {
  void operator()(ClusterTcpFabric* f) const { cluster_tcp_shutdown(f); }
};
using FabricPtr = std::unique_ptr<ClusterTcpFabric, FabricFree>;

TestCertSpec for_host(const std::string& ip) {
  TestCertSpec s;
  s.ip_names = {ip};
  return s;
}

// The cluster's authority and a second one, with their files in one temporary directory.
struct Authorities {
  // Must stay the first member: members are built in this order, and both authorities write into
  // dir.path. Destruction runs backwards, so the directory goes last.
  test_support::TempDir dir{"ctcp-tls"};
  TestCa cluster{dir.path, "cluster-ca"};
  TestCa other{dir.path, "other-ca"};
};

void set_tls_files(NodeConfig* c, const TestIdentity& identity, const std::string& ca_path) {
  snprintf(c->network_tls_cert_file, sizeof(c->network_tls_cert_file), "%s", identity.cert_path.c_str());
  snprintf(c->network_tls_key_file, sizeof(c->network_tls_key_file), "%s", identity.key_path.c_str());
  snprintf(c->network_tls_ca_file, sizeof(c->network_tls_ca_file), "%s", ca_path.c_str());
}

// Heartbeat TLS and mutual TLS on (the network switches stay off), the node's certificate and the cluster's
// authority; short timings: reconnect 5 ms (cap 40 ms), a 10 ms poll period, a generous I/O time-out.
std::unique_ptr<NodeConfig> tls_config(uint32_t node_id, const std::string& host, uint16_t port,
                                       const TestIdentity& identity, const std::string& ca_path) {
  std::unique_ptr<NodeConfig> c(new NodeConfig());
  // Defaults go in first; called later, this would overwrite the settings below.
  ledger_config_defaults(c.get());
  c->node_id = node_id;
  snprintf(c->node_addr, sizeof(c->node_addr), "%s:%u", host.c_str(), unsigned(port));
  c->heartbeat_port = port;
  c->heartbeat_reconnect_ms = 5;
  // The reconnect cap is set through the election maximum, and the poll period through the Raft
  // heartbeat interval on the next line.
  c->raft_election_max_ms = 40;
  c->raft_heartbeat_ms = 10;
  c->heartbeat_io_timeout_ms = 2000;
  c->heartbeat_tls_enabled = 1;
  c->heartbeat_mtls_required = 1;
  set_tls_files(c.get(), identity, ca_path);
  return c;
}

// Uses EXPECT because a fatal assertion cannot return a value from a non-void function. The result
// can therefore be null, and each test asserts on it before use.
FabricPtr make_fabric(const NodeConfig& c, Inbox* inbox) {
  char err[256] = {0};
  FabricPtr f(cluster_tcp_init(&c, Inbox::on_recv, inbox, err, sizeof(err)));
  EXPECT_NE(f, nullptr) << err;
  return f;
}

// A HELLO has a fixed size and goes out as it is, without the length prefix that wire_frame adds
// to later frames.
Bytes hello(uint32_t node_id) {
  Bytes b(CLUSTER_TCP_HELLO_WIRE);
  cluster_tcp_hello_encode(b.data(), node_id);
  return b;
}

// The prefix is four bytes, most significant first, and counts the body alone: 8 body bytes give
// 00 00 00 08 and 12 bytes in all.
Bytes wire_frame(const Bytes& body) {
  Bytes b(4);
  uint32_t len = uint32_t(body.size());
  b[0] = uint8_t(len >> 24);
  b[1] = uint8_t(len >> 16);
  b[2] = uint8_t(len >> 8);
  b[3] = uint8_t(len);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Matches the text anywhere in the message, so callers can give the fixed start of a line and
// leave out the error detail that follows it.
size_t count_lines(const LogCapture& logs, const std::string& text) {
  size_t n = 0;
  for (const LogCapture::Line& l : logs.of("heartbeat_event"))
    n += l.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

using test_support::TlsDial;

// True when the fabric ended the connection (end of stream, reset or alert) before the time-out.
bool closed_by_fabric(TlsDial& d) {
  // Anything the fabric sent before closing is read and dropped. The loop is bounded, so a peer
  // that keeps sending ends in false rather than in a hang.
  uint8_t sink[256];
  for (int n = 0; n < 1000; n++) {
    // A TLS read can fail without setting errno; a stale EAGAIN would then pass for a time-out.
    errno = 0;
    ssize_t r = d.read_some(sink, sizeof(sink));
    if (r == 0) return true;
    // EAGAIN or EWOULDBLOCK means the wait ran out with the connection still open. Any other error
    // counts as closed.
    if (r < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;
}

// Only node 5 is a real fabric; the peers are plain dials from chosen loopback addresses. The
// refused cases and the accepted one use the same fabric, so the end of the test also shows that
// refusals do not stop a later link.
TEST(ClusterTcpTls, AnInboundHelloMustComeWithTheCertificateOfTheNodeItNames) {
  LogCapture logs;
  Authorities ca;
  const std::string ca_path = ca.cluster.cert_path();
  TestIdentity node5 = ca.cluster.issue("node-5", for_host("127.0.0.5"));
  TestIdentity node2 = ca.cluster.issue("node-2", for_host("127.0.0.2"));
  TestIdentity node3 = ca.cluster.issue("node-3", for_host("127.0.0.3"));
  // This one has the right authority but a host of no registered peer, so it passes the handshake
  // and is refused at the HELLO. foreign2 is the reverse: right host, wrong authority, refused in
  // the handshake.
  TestIdentity nobody = ca.cluster.issue("nobody", for_host("127.0.0.9"));
  TestIdentity foreign2 = ca.other.issue("foreign-2", for_host("127.0.0.2"));
  uint16_t port = test_support::free_port();
  Inbox inbox;
  FabricPtr fabric = make_fabric(*tls_config(5, "127.0.0.5", port, node5, ca_path), &inbox);
  ASSERT_NE(fabric, nullptr);
  ClusterTcpFabric* f = fabric.get();
  // Node 5 dials neither (the lower id dials), so port 1 is never tried.
  ASSERT_EQ(cluster_tcp_register_peer(f, 2, "127.0.0.2:1"), 0);
  // Both ids used in the HELLOs are registered, so a refusal concerns the certificate and not an
  // unknown node. The registered host is the one named in the refusal text.
  ASSERT_EQ(cluster_tcp_register_peer(f, 3, "127.0.0.3:1"), 0);
  ASSERT_EQ(cluster_tcp_start(f), 0);

  struct Case {
    const char* name;
    const char* source;
    const TestIdentity* identity;  // null: no TLS at all
    uint32_t hello_id;
    const char* refusal;
  } cases[] = {
      {"node 3's certificate with node 2's HELLO", "127.0.0.3", &node3, 2,
       "[heartbeat] reject HELLO id=2: cert/node-id mismatch for host '127.0.0.2': "},
      {"node 2's certificate with node 3's HELLO", "127.0.0.2", &node2, 3,
       "[heartbeat] reject HELLO id=3: cert/node-id mismatch for host '127.0.0.3': "},
      {"a certificate of no node", "127.0.0.9", &nobody, 2,
       "[heartbeat] reject HELLO id=2: cert/node-id mismatch for host '127.0.0.2': "},
      {"node 2's host under another authority", "127.0.0.2", &foreign2, 2, "[heartbeat] TLS accept failed: "},
      {"a HELLO in the clear", "127.0.0.2", nullptr, 2, "[heartbeat] TLS accept failed: "},
  };
  // The log keeps growing over the cases and some share a text, so the expected count is kept per
  // text: the first and third case expect 1 and then 2 lines for id=2. The std::string key
  // compares contents, not pointers.
  std::map<std::string, size_t> seen;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      TlsDial d(k.source, "127.0.0.5", port, k.identity, ca_path);
      // True for the foreign certificate as well: in TLS 1.3 a client can finish its handshake
      // before it learns that the server refused its certificate. The refusal shows in the read
      // below.
      EXPECT_EQ(d.tls, k.identity != nullptr) << d.error;
      ASSERT_TRUE(d.send_all(hello(k.hello_id)));
      EXPECT_TRUE(closed_by_fabric(d));
    }
    size_t expected = ++seen[k.refusal];
    EXPECT_TRUE(eventually([&] { return count_lines(logs, k.refusal) == expected; })) << logs.text();
    EXPECT_EQ(cluster_tcp_peer_state(f, 2), CLUSTER_TCP_DISCONNECTED);
    EXPECT_EQ(cluster_tcp_peer_state(f, 3), CLUSTER_TCP_DISCONNECTED);
  }
  EXPECT_EQ(cluster_tcp_link_ready_total(f), 0u);

  // Node 2's own certificate proves its HELLO: the link forms and carries frames both ways under TLS.
  TlsDial peer("127.0.0.2", "127.0.0.5", port, &node2, ca_path);
  ASSERT_TRUE(peer.tls) << peer.error;
  ASSERT_TRUE(peer.send_all(hello(2)));
  // send_all returns before the fabric has handled the HELLO, so the link must be awaited before
  // anything is sent over it.
  ASSERT_TRUE(eventually([&] { return cluster_tcp_peer_alive(f, 2) == 1; })) << logs.text();
  EXPECT_EQ(cluster_tcp_link_ready_total(f), 1u);
  const Bytes to_peer = {'h', 'b', 0, 1, 2, 3, 4, 5};
  ASSERT_EQ(cluster_tcp_send(f, 2, to_peer.data(), uint32_t(to_peer.size()), 0), 0);
  Bytes got(4 + to_peer.size());
  ASSERT_TRUE(peer.read_exact(got.data(), got.size()));
  EXPECT_EQ(got, wire_frame(to_peer));
  // 300 bytes need two bytes of the length prefix, 00 00 01 2C, so a wrong byte order would show.
  const Bytes from_peer(300, 0x5A);
  ASSERT_TRUE(peer.send_all(wire_frame(from_peer)));
  ASSERT_TRUE(inbox.wait_for(1));
  // The fabric is still running, so frames is read under the lock. Declared last, the guard is
  // released before the fabric shuts down.
  std::lock_guard<std::mutex> g(inbox.mu);
  EXPECT_EQ(inbox.frames[0].first, 2u);
  EXPECT_EQ(inbox.frames[0].second, from_peer);
}

// Node 2 has the lower id and so dials; node 5 is the side whose certificate varies. The last case
// is the control: with the same setup and a proper certificate the link forms.
TEST(ClusterTcpTls, ADialToANodeWhoseCertificateDoesNotProveItsHostIsAnExpensiveFailure) {
  Authorities ca;
  const std::string ca_path = ca.cluster.cert_path();
  TestIdentity node2 = ca.cluster.issue("node-2", for_host("127.0.0.2"));
  TestIdentity node5 = ca.cluster.issue("node-5", for_host("127.0.0.5"));
  TestIdentity other_host = ca.cluster.issue("node-5-elsewhere", for_host("127.0.0.6"));
  TestIdentity other_ca = ca.other.issue("node-5-foreign", for_host("127.0.0.5"));
  struct Case {
    const char* name;
    const TestIdentity* listener;  // what node 5 presents
    bool links;
  } cases[] = {
      {"names another host", &other_host, false},
      {"issued by another authority", &other_ca, false},
      {"names the dialled host", &node5, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A capture per case keeps the failure lines of one case out of the next count.
    LogCapture logs;
    std::vector<uint16_t> ports = test_support::free_ports(2);
    Inbox inbox2, inbox5;
    FabricPtr f2 = make_fabric(*tls_config(2, "127.0.0.2", ports[0], node2, ca_path), &inbox2);
    FabricPtr f5 = make_fabric(*tls_config(5, "127.0.0.5", ports[1], *k.listener, ca_path), &inbox5);
    ASSERT_TRUE(f2 != nullptr && f5 != nullptr);
    ASSERT_EQ(cluster_tcp_register_peer(f2.get(), 5, ("127.0.0.5:" + std::to_string(ports[1])).c_str()), 0);
    ASSERT_EQ(cluster_tcp_register_peer(f5.get(), 2, ("127.0.0.2:" + std::to_string(ports[0])).c_str()), 0);
    // The listener starts before the dialler, so that node 2's first dial already finds an open
    // port.
    ASSERT_EQ(cluster_tcp_start(f5.get()), 0);
    ASSERT_EQ(cluster_tcp_start(f2.get()), 0);
    if (k.links) {
      ASSERT_TRUE(eventually([&] {
        return cluster_tcp_all_peers_ready(f2.get()) && cluster_tcp_all_peers_ready(f5.get());
      })) << logs.text();
      const Bytes body = {1, 2, 3, 4};
      ASSERT_EQ(cluster_tcp_send(f2.get(), 5, body.data(), uint32_t(body.size()), 0), 0);
      ASSERT_EQ(cluster_tcp_send(f5.get(), 2, body.data(), uint32_t(body.size()), 0), 0);
      EXPECT_TRUE(inbox5.wait_for(1));
      EXPECT_TRUE(inbox2.wait_for(1));
      // A handshake that succeeds must not be counted as an expensive failure.
      EXPECT_EQ(cluster_tcp_dial_expensive_total(f2.get()), 0u);
      continue;
    }
    // The TCP connection is made every time; the TLS handshake is what fails, and it keeps failing.
    EXPECT_TRUE(eventually([&] { return cluster_tcp_dial_expensive_total(f2.get()) >= 2; })) << logs.text();
    // At least two, not exactly two, because node 2 goes on redialling. There is no wait here, so
    // the log line has to be written no later than the counter rises.
    EXPECT_GE(count_lines(logs, "[heartbeat] TLS connect to peer 5 failed: "), 2u) << logs.text();
    EXPECT_EQ(cluster_tcp_peer_state(f2.get(), 5), CLUSTER_TCP_DISCONNECTED);
    EXPECT_EQ(cluster_tcp_link_ready_total(f2.get()), 0u);
    EXPECT_EQ(cluster_tcp_link_ready_total(f5.get()), 0u);
  }
}

}  // namespace
