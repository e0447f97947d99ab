// The TLS layer's sessions: server handshakes (blocking and stepwise, probes and plain-text clients told apart),
// outgoing connections and the identity they demand, the peer-certificate questions, and the encrypted read,
// write and peek with their errno mapping, the sticky error of a failed peek, and the orderly or silent end.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "net/tls_test_support.h"

namespace {

using namespace tlstest;
using clustertest::LogCapture;

// The whole message, not just its beginning: a case of the accept test whose err_prefix is this
// text is also compared for equality, so nothing may be appended to it.
constexpr const char* EMPTY_ACCEPT =
    "peer closed before sending any TLS data (a TCP connect-and-close, e.g. a port or health probe)";

// ---------------------------------------------------------------------------------------------------------------
// Server handshakes.

// The stepwise handshake against whatever the peer already did: the final code, polling at most 64 times.
int stepwise_accept(TlsServerContext* ctx, int fd, std::string* err, RawPeer* peer = nullptr) {
  // Starts empty, so *err ends up as "" when no call writes a message.
  char text[512] = "";
  int rc = ledger_tls_accept_fd_nb(ctx, fd, text, sizeof(text));
  // A result of 1 asks for the socket to become readable and 2 for it to become writable. The loop
  // goes on only for these two, so 0 (finished) and -1 (failed) end it at once.
  for (int turn = 0; turn < 64 && (rc == 1 || rc == 2); turn++) {
    // The peer moves before the poll because it may share this thread: otherwise nobody would
    // produce the bytes being waited for and the poll would run its full 2000 ms.
    if (peer != nullptr) peer->step();
    struct pollfd p = {fd, short(rc == 1 ? POLLIN : POLLOUT), 0};
    // A timeout or a failed poll leaves rc at 1 or 2, so a caller expecting 0 or -1 sees a failed
    // check and not a hang.
    if (poll(&p, 1, 2000) <= 0) break;
    rc = ledger_tls_continue_accept_fd(fd, text, sizeof(text));
  }
  *err = text;
  return rc;
}

TEST(TlsAccept, AProbeThatConnectsAndClosesIsToldApartFromAPlainTextClient) {
  Certs certs;
  auto cfg = tls_config(certs.node, certs.ca.cert_path(), false);
  ServerCtx server(*cfg);
  auto probe = [](SocketPair& pair) { pair.close_theirs(); };
  auto plain = [](SocketPair& pair) {
    const char request[] = "GET / HTTP/1.1\r\nHost: node1\r\n\r\n";
    // The size less one keeps the literal's terminating NUL off the wire. A failed ASSERT here
    // returns from the lambda only; the calling test goes on.
    ASSERT_EQ(send(pair.theirs, request, sizeof(request) - 1, 0), ssize_t(sizeof(request) - 1));
  };
  struct Case {
    const char* name;
    bool stepwise;
    std::function<void(SocketPair&)> peer;
    std::string err_prefix;
    int empty;
  } cases[] = {
      {"blocking, probe", false, probe, EMPTY_ACCEPT, 1},
      {"blocking, plain text", false, plain, "TLS accept failed: ", 0},
      // Stepwise on this thread, in this order: the flag of the probe must not outlive it.
      {"stepwise, probe", true, probe, EMPTY_ACCEPT, 1},
      {"stepwise, plain text", true, plain, "TLS handshake failed: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    AcceptOutcome out;
    if (c.stepwise) {
      // The peer acts before the handshake starts, so its close or its plain bytes are already
      // waiting in the socket. That is why stepwise_accept gets no RawPeer to drive here.
      c.peer(pair);
      set_nonblocking(pair.ours, true);
      out.rc = stepwise_accept(server.ctx, pair.ours, &out.err);
      // The flag describes the latest accept, so it is read before anything else can start another
      // one.
      out.empty = ledger_tls_last_accept_was_empty();
    } else {
      out = accept_against(server.ctx, pair, [&] { c.peer(pair); });
    }
    EXPECT_EQ(out.rc, -1);
    EXPECT_TRUE(starts_with(out.err, c.err_prefix)) << out.err;
    if (c.err_prefix == EMPTY_ACCEPT) {
      EXPECT_EQ(out.err, EMPTY_ACCEPT);
    }
    EXPECT_EQ(out.empty, c.empty);
    EXPECT_EQ(ledger_tls_fd_active(pair.ours), 0);  // a failed handshake leaves no session behind
  }
}

TEST(TlsAccept, TheStepwiseHandshakeWaitsForThePeerAndChecksItsArguments) {
  Certs certs;
  auto cfg = tls_config(certs.node, certs.ca.cert_path(), true);
  ServerCtx server(*cfg);
  char err[128] = "";
  EXPECT_EQ(ledger_tls_accept_fd_nb(nullptr, 3, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "invalid args");
  // Cleared so that the next comparison cannot pass on the text left by the previous call.
  err[0] = 0;
  EXPECT_EQ(ledger_tls_accept_fd_nb(server.ctx, -1, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "invalid args");
  EXPECT_EQ(ledger_tls_accept_fd(nullptr, 3, err, sizeof(err)), -1);
  EXPECT_EQ(ledger_tls_accept_fd(server.ctx, -1, err, sizeof(err)), -1);
  SocketPair pair;
  // Continuing needs a handshake begun by ledger_tls_accept_fd_nb; a valid descriptor alone is
  // refused with a message of its own.
  EXPECT_EQ(ledger_tls_continue_accept_fd(pair.ours, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "TLS handshake: fd not registered");
  // Both ends non-blocking on one thread: the layer first waits for the client's hello, then finishes.
  set_nonblocking(pair.ours, true);
  set_nonblocking(pair.theirs, true);
  RawPeer client(false, pair.theirs, PeerOptions{&certs.client, certs.ca.cert_path(), 0});
  // The client has not taken a step yet, so the socket is empty and the answer must be 1, wait for
  // readable.
  EXPECT_EQ(ledger_tls_accept_fd_nb(server.ctx, pair.ours, err, sizeof(err)), 1);
  EXPECT_EQ(ledger_tls_fd_active(pair.ours), 1);  // registered while unfinished
  client.step();
  std::string text;
  int rc = 1;
  // The two sides take turns: each continue consumes what the client sent in its previous step. No
  // poll is needed, since whatever one end of the pair sends is at once readable at the other.
  for (int turn = 0; turn < 64 && rc != 0 && rc != -1; turn++) {
    // A fresh buffer for each turn, so text holds the message of the last turn only.
    char step_err[512] = "";
    rc = ledger_tls_continue_accept_fd(pair.ours, step_err, sizeof(step_err));
    text = step_err;
    client.step();
  }
  ASSERT_EQ(rc, 0) << text;
  // The two ends need not finish in the same turn, so the client gets further steps to take in the
  // server's last messages.
  for (int turn = 0; turn < 64 && !client.done; turn++)
    client.step();
  ASSERT_TRUE(client.done);
  char principal[64] = "";
  // The context was configured with true, so the client's certificate was requested and can be
  // asked about once the stepwise handshake is done.
  EXPECT_EQ(ledger_tls_peer_principal(pair.ours, principal, sizeof(principal), err, sizeof(err)), 0) << err;
  EXPECT_STREQ(principal, "spiffe://obridb/client1");
}

// ---------------------------------------------------------------------------------------------------------------
// Outgoing connections.

// A raw server with cert on pair.theirs (a thread), the layer connecting on pair.ours with the node's settings.
struct ConnectOutcome {
  int rc = -1;
  std::string err;
  bool server_done = false;
  std::string server_name;  // what the client sent as SNI ("" none)
};
// Runs both ends of one connection and returns only when both have stopped. The server needs its
// own thread because each side blocks until the other answers. The caller keeps the pair, and with
// it the layer's session on pair.ours if the connect succeeded.
ConnectOutcome connect_to(SocketPair& pair, const NodeConfig& cfg, const TestIdentity& server_cert,
                          const std::string& expected) {
  ConnectOutcome out;
  RawPeer server(true, pair.theirs, PeerOptions{&server_cert, "", 0});
  std::thread t([&] {
    out.server_done = server.step();
    // SSL_get_servername returns null when the client sent no name, which must be caught before it
    // is assigned to a std::string.
    const char* name = SSL_get_servername(server.ssl, TLSEXT_NAMETYPE_host_name);
    out.server_name = name != nullptr ? name : "";
    if (!out.server_done) pair.close_theirs();  // the client must not wait for more
  });
  char err[512] = "";
  out.rc = ledger_tls_connect_fd(&cfg, expected.c_str(), pair.ours, err, sizeof(err));
  out.err = err;
  // A shutdown and not a close: it wakes the server thread so that the join can return, while the
  // descriptor stays valid for the caller's ledger_tls_fd_active check.
  if (out.rc != 0) shutdown(pair.ours, SHUT_RDWR);  // a server still waiting for the client's finish stops
  // The thread writes server_done and server_name into out, so it must have ended before out is
  // returned.
  t.join();
  return out;
}

TEST(TlsConnect, TheServerMustCarryTheExpectedIdentityAndAnAddressIsNeverSentAsAName) {
  Certs certs;
  TestIdentity named = certs.ca.issue("named", spec_with({}, {"node1.example"}));
  TestIdentity other_host = certs.ca.issue("other-host", spec_with({}, {"node2.example"}));
  TestIdentity wildcard = certs.ca.issue("wildcard", spec_with({}, {"*.cluster.example"}));
  struct Case {
    const char* name;
    const TestIdentity* server;
    std::string expected;
    bool connects;
    // Compared only in rows that connect; the loop leaves a refused row before it gets to this
    // value.
    std::string server_name;
  } cases[] = {
      {"address carried as an IP name", &certs.node, "127.0.0.1", true, ""},
      {"address missing from a name-only certificate", &named, "127.0.0.1", false, ""},
      {"another address", &certs.node, "127.0.0.2", false, ""},
      {"host name carried", &named, "node1.example", true, "node1.example"},
      {"certificate for another host", &other_host, "node1.example", false, "node1.example"},
      {"host name against an IP-only certificate", &certs.node, "localhost", false, "localhost"},
      {"wildcard name", &wildcard, "db.cluster.example", true, "db.cluster.example"},
      {"no expected peer: the chain alone", &named, "", true, ""},
      {"certificate of a foreign CA", &certs.stranger, "127.0.0.1", false, ""},
  };
  // The final false does not relax the outgoing side: the rows with a wrong identity or a foreign
  // CA must still be refused under this configuration.
  auto cfg = tls_config(certs.client, certs.ca.cert_path(), false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ConnectOutcome out = connect_to(pair, *cfg, *c.server, c.expected);
    EXPECT_EQ(out.rc, c.connects ? 0 : -1) << out.err;
    EXPECT_EQ(ledger_tls_fd_active(pair.ours), c.connects ? 1 : 0);
    if (!c.connects) {
      EXPECT_TRUE(starts_with(out.err, "TLS connect failed: ")) << out.err;
      continue;
    }
    EXPECT_TRUE(out.server_done);
    EXPECT_EQ(out.server_name, c.server_name);
    // The write goes through the session just registered for the descriptor. It returns the number
    // of plaintext bytes, 5, not the size of the encrypted record.
    ASSERT_EQ(ledger_tls_write_fd(pair.ours, "hello", 5), 5);
  }
}

TEST(TlsConnect, TlsOffLeavesThePlainSocketAndBrokenSettingsFailTheConnect) {
  Certs certs;
  auto off = tls_config(certs.client, certs.ca.cert_path(), false);
  off->network_tls_enabled = 0;
  SocketPair pair;
  // A marker text: with TLS off the call succeeds without writing to err, so the marker must
  // survive both calls.
  char err[512] = "untouched";
  EXPECT_EQ(ledger_tls_connect_fd(off.get(), "127.0.0.1", pair.ours, err, sizeof(err)), 0);
  // A null configuration counts as TLS switched off, not as an error.
  EXPECT_EQ(ledger_tls_connect_fd(nullptr, "127.0.0.1", pair.ours, err, sizeof(err)), 0);
  EXPECT_STREQ(err, "untouched");
  EXPECT_EQ(ledger_tls_fd_active(pair.ours), 0);
  EXPECT_EQ(ledger_tls_write_fd(pair.ours, "x", 1), -2);  // still a plain socket
  auto on = tls_config(certs.client, certs.ca.cert_path(), false);
  // The descriptor is refused only now that TLS is on.
  EXPECT_EQ(ledger_tls_connect_fd(on.get(), "127.0.0.1", -1, err, sizeof(err)), -1);

  struct Case {
    const char* name;
    // Applied to a configuration built anew for each row, so one row's damage cannot reach the
    // next.
    std::function<void(NodeConfig&)> change;
    std::string err_prefix;
  } cases[] = {
      {"no certificate", [](NodeConfig& c) { c.network_tls_cert_file[0] = 0; }, "load network_tls_cert_file failed: "},
      {"key of another certificate", [&](NodeConfig& c) { set_text(c.network_tls_key_file, 256, certs.node.key_path); },
       "network TLS private key does not match certificate"},
      // Without a CA file the system's trust store decides, and it does not know the test CA.
      {"system trust store", [](NodeConfig& c) { c.network_tls_ca_file[0] = 0; }, "TLS connect failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = tls_config(certs.client, certs.ca.cert_path(), false);
    c.change(*cfg);
    SocketPair broken;
    // Some of these settings fail before a hello is sent. The server thread then waits for a
    // client that never speaks, and the shutdown in connect_to is what releases it.
    ConnectOutcome out = connect_to(broken, *cfg, certs.node, "127.0.0.1");
    EXPECT_EQ(out.rc, -1);
    EXPECT_TRUE(starts_with(out.err, c.err_prefix)) << out.err;
    EXPECT_EQ(ledger_tls_fd_active(broken.ours), 0);
  }
}

// The layer on both ends: an outgoing session against a listener context, each side checking the other.
TEST(TlsConnect, TwoNodesConnectWithMutualTlsAndSeeEachOthersIdentity) {
  Certs certs;
  auto server_cfg = tls_config(certs.node, certs.ca.cert_path(), true);
  auto client_cfg = tls_config(certs.client, certs.ca.cert_path(), true);
  ServerCtx server(*server_cfg);
  SocketPair pair;
  AcceptOutcome accepted;
  // Both calls block until the other side answers, so the accept runs on a thread. Its result and
  // message go into accepted, which the test reads only after the join.
  std::thread t([&] {
    char err[512] = "";
    accepted.rc = ledger_tls_accept_fd(server.ctx, pair.theirs, err, sizeof(err));
    accepted.err = err;
  });
  char err[512] = "";
  int rc = ledger_tls_connect_fd(client_cfg.get(), "127.0.0.1", pair.ours, err, sizeof(err));
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  t.join();
  ASSERT_EQ(rc, 0) << err;
  ASSERT_EQ(accepted.rc, 0) << accepted.err;
  EXPECT_EQ(ledger_tls_verify_peer_host(pair.ours, "127.0.0.1", err, sizeof(err)), 0) << err;
  EXPECT_EQ(ledger_tls_verify_peer_host(pair.theirs, "127.0.0.1", err, sizeof(err)), 0) << err;
  char principal[64] = "";
  EXPECT_EQ(ledger_tls_peer_principal(pair.theirs, principal, sizeof(principal), err, sizeof(err)), 0);
  EXPECT_STREQ(principal, "spiffe://obridb/client1");
  EXPECT_EQ(ledger_tls_write_fd(pair.ours, "abc", 3), 3);
  // Four zeroed bytes for a three-byte message: the last one stays zero and ends the string for
  // the comparison. The read returns the 3 bytes that are there and does not wait for a fourth.
  char buf[4] = {};
  EXPECT_EQ(ledger_tls_read_fd(pair.theirs, buf, sizeof(buf)), 3);
  EXPECT_STREQ(buf, "abc");
  // This end has a session of the layer too, unlike in the tests where a raw peer holds it, so it
  // is ended here explicitly.
  ledger_tls_close_fd(pair.theirs);
}

// ---------------------------------------------------------------------------------------------------------------
// Peer identity.

TEST(TlsPeerHost, TheCertificateMatchesAsAHostNameOrElseAsAnAddress) {
  Certs certs;
  auto cfg = tls_config(certs.node, certs.ca.cert_path(), true);
  ServerCtx server(*cfg);
  TestIdentity named = certs.ca.issue("named", spec_with({"10.0.0.7"}, {"node1.example"}));
  TestIdentity wildcard = certs.ca.issue("wildcard", spec_with({}, {"*.cluster.example"}));
  TestIdentity v6 = certs.ca.issue("v6", spec_with({"::1"}));
  struct Case {
    const TestIdentity* client;
    const char* expected;
    bool matches;
  } cases[] = {
      {&certs.node, "127.0.0.1", true},  // an address against an IP-only certificate
      {&certs.node, "127.0.0.2", false},
      {&named, "node1.example", true},
      {&named, "NODE1.Example", true},
      {&named, "10.0.0.7", true},
      {&named, "node2.example", false},
      {&wildcard, "db.cluster.example", true},
      {&wildcard, "a.db.cluster.example", false},
      {&v6, "::1", true},
      {&v6, "[::1]", true},
      {&v6, "0:0:0:0:0:0:0:1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Session s(server.ctx, PeerOptions{c.client, certs.ca.cert_path(), 0});
    // The accept succeeds in the mismatching rows as well: the server handshake checks the chain,
    // and the peer's host is a separate question the caller has to ask afterwards.
    ASSERT_EQ(s.accepted.rc, 0) << s.accepted.err;
    char err[256] = "";
    EXPECT_EQ(ledger_tls_verify_peer_host(s.pair.ours, c.expected, err, sizeof(err)), c.matches ? 0 : -1) << err;
    if (!c.matches) {
      EXPECT_EQ(err, std::string("peer certificate identity does not match '") + c.expected + "'");
    }
  }
  // The questions that cannot be asked.
  auto plain_cfg = tls_config(certs.node, certs.ca.cert_path(), false);
  ServerCtx plain_server(*plain_cfg);
  // The client has a certificate at hand, but this context does not ask for one, so the session
  // ends up without a peer certificate.
  Session anonymous(plain_server.ctx, PeerOptions{&certs.client, certs.ca.cert_path(), 0});
  ASSERT_EQ(anonymous.accepted.rc, 0) << anonymous.accepted.err;
  SocketPair bare;
  // The rows also fix the order of the checks. An empty or null name on the anonymous session is
  // reported as a bad argument, not as a missing certificate, so the arguments are looked at
  // first.
  struct Bad {
    int fd;
    const char* expected;
    const char* err;
  } bad[] = {
      {-1, "127.0.0.1", "invalid peer-host verification arguments"},
      {anonymous.pair.ours, "", "invalid peer-host verification arguments"},
      {anonymous.pair.ours, nullptr, "invalid peer-host verification arguments"},
      {bare.ours, "127.0.0.1", "no TLS session for fd"},
      {anonymous.pair.ours, "127.0.0.1", "peer presented no certificate"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.err);
    char err[128] = "";
    EXPECT_EQ(ledger_tls_verify_peer_host(b.fd, b.expected, err, sizeof(err)), -1);
    EXPECT_STREQ(err, b.err);
  }
}

TEST(TlsPeerPrincipal, SpiffeThenUrnThenAnyUriThenDnsThenTheCommonName) {
  Certs certs;
  auto cfg = tls_config(certs.node, certs.ca.cert_path(), true);
  ServerCtx server(*cfg);
  struct Case {
    const char* name;
    TestCertSpec spec;
    size_t out_size;
    const char* principal;
  } cases[] = {
      {"urn before spiffe: spiffe wins", spec_with({}, {"a.example"}, {"urn:obridb:node:1", "spiffe://obridb/n1"}), 64,
       "spiffe://obridb/n1"},
      {"plain URI before urn: urn wins", spec_with({}, {}, {"https://a.example/n1", "urn:obridb:node:1"}), 64,
       "urn:obridb:node:1"},
      {"too short for spiffe: ranked with the others", spec_with({}, {}, {"spiffe://", "https://a.example"}), 64,
       "spiffe://"},
      {"any URI before DNS", spec_with({}, {"a.example"}, {"https://a.example/n1"}), 64, "https://a.example/n1"},
      {"only DNS names: the first", spec_with({"127.0.0.1"}, {"b.example", "a.example"}), 64, "b.example"},
      {"no alternative names: the CN", spec_with({}, {}, {}, "node-seven"), 64, "node-seven"},
      {"an IP name is no principal: the CN", spec_with({"127.0.0.1"}, {}, {}, "node-eight"), 64, "node-eight"},
      {"cut to the buffer", spec_with({}, {}, {"spiffe://obridb/a-rather-long-name"}), 10, "spiffe://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIdentity id = certs.ca.issue("principal", c.spec);
    Session s(server.ctx, PeerOptions{&id, certs.ca.cert_path(), 0});
    ASSERT_EQ(s.accepted.rc, 0) << s.accepted.err;
    char out[64] = "x";
    char err[128] = "";
    ASSERT_EQ(ledger_tls_peer_principal(s.pair.ours, out, c.out_size, err, sizeof(err)), 0) << err;
    EXPECT_STREQ(out, c.principal);
  }
  // A certificate with no name at all has no principal.
  TestIdentity nameless = certs.ca.issue("nameless", spec_with({}, {}, {}, ""));
  Session s(server.ctx, PeerOptions{&nameless, certs.ca.cert_path(), 0});
  ASSERT_EQ(s.accepted.rc, 0) << s.accepted.err;
  // Filled beforehand so that the later comparison with "" proves that a failing call clears the
  // output.
  char out[16] = "x";
  char err[128] = "";
  EXPECT_EQ(ledger_tls_peer_principal(s.pair.ours, out, sizeof(out), err, sizeof(err)), -1);
  EXPECT_STREQ(err, "peer certificate has no URI/DNS SAN or CN");
  EXPECT_STREQ(out, "");
  SocketPair bare;
  struct Bad {
    int fd;
    char* out;
    size_t out_size;
    const char* err;
  } bad[] = {
      {s.pair.ours, nullptr, 16, "invalid arguments"},
      {s.pair.ours, out, 0, "invalid arguments"},
      {-1, out, sizeof(out), "invalid arguments"},
      {bare.ours, out, sizeof(out), "no TLS session for fd"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.err);
    // Refilled for each row, because the failing call of an earlier row has already emptied the
    // buffer.
    snprintf(out, sizeof(out), "x");
    EXPECT_EQ(ledger_tls_peer_principal(b.fd, b.out, b.out_size, err, sizeof(err)), -1);
    EXPECT_STREQ(err, b.err);
    // With a null pointer or a size of 0 there is no room even for a terminator, so the cleared
    // output is checked only in the other rows.
    if (b.out_size > 0 && b.out != nullptr) {
      EXPECT_STREQ(out, "");
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Encrypted I/O.

struct IoFixture : ::testing::Test {
  // The order of the members matters: each is built from those above it, and destruction runs
  // backwards, so the session goes before the server context and the context before the
  // certificates.
  Certs certs;
  std::unique_ptr<NodeConfig> cfg = tls_config(certs.node, certs.ca.cert_path(), false);
  ServerCtx server{*cfg};
  std::unique_ptr<Session> s;
  void SetUp() override {
    // Built here and not in an initializer, so that a failed handshake can stop the test through
    // ASSERT. The peer has no certificate, which this server accepts because its configuration
    // does not demand one.
    s.reset(new Session(server.ctx, PeerOptions{nullptr, certs.ca.cert_path(), 0}));
    ASSERT_EQ(s->accepted.rc, 0) << s->accepted.err;
    ASSERT_TRUE(s->peer->done);
  }
  int ours() const { return s->pair.ours; }
  // Sends bytes to our end as they are, outside TLS.
  void raw_send(const std::string& bytes) {
    ASSERT_EQ(send(s->pair.theirs, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  }
};

// The value -2 means that there is no TLS session, which a caller can tell from -1, a failure on
// an existing session. The calls by descriptor and those by session pointer agree on it.
TEST_F(IoFixture, WithoutASessionEveryCallAnswersMinusTwo) {
  SocketPair bare;
  char buf[8];
  EXPECT_EQ(ledger_tls_read_fd(bare.ours, buf, sizeof(buf)), -2);
  EXPECT_EQ(ledger_tls_write_fd(bare.ours, "x", 1), -2);
  EXPECT_EQ(ledger_tls_peek_fd(bare.ours, buf, sizeof(buf), 4), -2);
  EXPECT_EQ(ledger_tls_conn_read(nullptr, buf, sizeof(buf)), -2);
  EXPECT_EQ(ledger_tls_conn_write(nullptr, "x", 1), -2);
  EXPECT_EQ(ledger_tls_conn_peek(nullptr, buf, sizeof(buf), 4), -2);
  EXPECT_EQ(ledger_tls_conn_bytes_read(nullptr), 0u);
  EXPECT_EQ(ledger_tls_conn_buffer_capacity(nullptr), 0u);
  EXPECT_EQ(ledger_tls_conn(bare.ours), nullptr);
  ledger_tls_close_fd(bare.ours);  // ignored
  ledger_tls_discard_fd(bare.ours);
  // The calls on the bare descriptor must not have touched the session of another one.
  EXPECT_EQ(ledger_tls_fd_active(ours()), 1);
}

TEST_F(IoFixture, ReadErrorsMapToErrnoAndTellACleanCloseFromAFailure) {
  char buf[64];
  // Without this the first read would wait for data that the peer has not sent.
  set_nonblocking(ours(), true);
  errno = 0;
  EXPECT_EQ(ledger_tls_read_fd(ours(), buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(ledger_tls_last_ssl_error(), SSL_ERROR_WANT_READ);
  ASSERT_EQ(s->peer->write("data"), 4);
  EXPECT_EQ(ledger_tls_read_fd(ours(), buf, sizeof(buf)), 4);
  // A successful read resets the code, so the WANT_READ of the earlier call does not linger.
  EXPECT_EQ(ledger_tls_last_ssl_error(), 0);
  // The peer's close_notify: ECONNRESET with the clean-close code.
  ASSERT_GE(SSL_shutdown(s->peer->ssl), 0);
  errno = 0;
  EXPECT_EQ(ledger_tls_read_fd(ours(), buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, ECONNRESET);
  // The errno is ECONNRESET for a clean close and for a broken stream alike; only this code tells
  // them apart.
  EXPECT_EQ(ledger_tls_last_ssl_error(), SSL_ERROR_ZERO_RETURN);

  // A peer that vanishes without a word: ECONNRESET, and the code is not the clean close.
  Session vanishing(server.ctx, PeerOptions{nullptr, certs.ca.cert_path(), 0});
  ASSERT_EQ(vanishing.accepted.rc, 0) << vanishing.accepted.err;
  vanishing.pair.close_theirs();
  errno = 0;
  EXPECT_EQ(ledger_tls_read_fd(vanishing.pair.ours, buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, ECONNRESET);
  // The exact code is left open, since OpenSSL releases differ in how they report a stream that
  // ends without close_notify.
  EXPECT_NE(ledger_tls_last_ssl_error(), 0);
  EXPECT_NE(ledger_tls_last_ssl_error(), SSL_ERROR_ZERO_RETURN);
  // Writing to it fails the same way and raises no SIGPIPE.
  static std::atomic<int> sigpipes{0};
  struct sigaction counting = {}, previous = {};
  counting.sa_handler = [](int) { sigpipes.fetch_add(1); };
  ASSERT_EQ(sigaction(SIGPIPE, &counting, &previous), 0);
  errno = 0;
  ssize_t w = 0;
  for (int turn = 0; turn < 4 && w >= 0; turn++)  // the first write may still be taken by the kernel
    w = ledger_tls_write_fd(vanishing.pair.ours, "gone?", 5);
  // Saved at once, because the close and the sigaction call below may change errno.
  int write_errno = errno;
  ledger_tls_close_fd(vanishing.pair.ours);  // its close_notify cannot go out either
  // Restored only after the close, so that a signal raised by the failed close_notify would have
  // been counted too.
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(write_errno, ECONNRESET);
  EXPECT_EQ(sigpipes.load(), 0);
}

TEST_F(IoFixture, AFailedPeekKeepsItsBytesThenEndsTheSessionForGood) {
  LogCapture logs;
  const std::string hundred(100, 'h');
  // A good record goes first, so the peek has 100 decrypted bytes in hand when it runs into the
  // broken one.
  ASSERT_EQ(s->peer->write(hundred), 100);
  // A record whose authentication cannot hold: header of application data, then 32 bytes of noise.
  raw_send(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'A'));
  TlsSession* session = s->session();
  ASSERT_NE(session, nullptr);
  // The null buffer of size 0 asks for no copy, only for filling the session's own buffer. The
  // call wants 200 bytes, meets the bad record after 100 and returns those, leaving the error for
  // later.
  EXPECT_EQ(ledger_tls_conn_peek(session, nullptr, 0, 200), 100);
  auto lines = logs.of("peek_read_failed");
  ASSERT_EQ(lines.size(), 1u);
  std::string head =
      "[tls] pipeline peek read on fd=" + std::to_string(ours()) + " failed: SSL_ERROR_SSL (protocol/record error) -- ";
  EXPECT_TRUE(starts_with(lines[0].message, head)) << lines[0].message;
  EXPECT_NE(lines[0].message.find(" -- the connection ends after the 100 already-decrypted bytes"), std::string::npos)
      << lines[0].message;
  // A second peek reads nothing more and logs nothing more.
  EXPECT_EQ(ledger_tls_conn_peek(session, nullptr, 0, 200), 100);
  EXPECT_EQ(logs.of("peek_read_failed").size(), 1u);
  char buf[256];
  ASSERT_EQ(ledger_tls_conn_read(session, buf, sizeof(buf)), 100);
  EXPECT_EQ(std::string(buf, 100), hundred);
  errno = 0;
  // The remembered error surfaces only here, once the buffered bytes are used up. Reporting it
  // sooner would lose data that had arrived intact.
  EXPECT_EQ(ledger_tls_conn_read(session, buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(ledger_tls_last_ssl_error(), SSL_ERROR_SSL);
  uint64_t sticky_queue = ledger_tls_last_error_queue();
  EXPECT_NE(sticky_queue, 0u);
  char text[160];
  ledger_tls_last_error_string(text, sizeof(text));
  EXPECT_NE(std::string(text).find(": "), std::string::npos) << text;
  // On an ended and drained session a peek answers 0 and not -1; the error itself is reported by
  // read and write.
  EXPECT_EQ(ledger_tls_conn_peek(session, nullptr, 0, 1), 0);
  // A failing write reports what ended the session.
  errno = 0;
  EXPECT_EQ(ledger_tls_conn_write(session, "late", 4), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(ledger_tls_last_ssl_error(), SSL_ERROR_SSL);
  // The same queue value as after the read: the write passes on the stored cause and does not
  // replace it with one of its own.
  EXPECT_EQ(ledger_tls_last_error_queue(), sticky_queue);
}

TEST_F(IoFixture, APeekGrowsItsBufferByDoublingAndReadsServeItFirst) {
  TlsSession* session = s->session();
  ASSERT_NE(session, nullptr);
  // The buffer does not exist until the first peek, so a session that never peeks holds none.
  EXPECT_EQ(ledger_tls_conn_buffer_capacity(session), 0u);
  std::string data(40000, 0);
  // The letters repeat every 26 bytes, which divides neither a full 16384-byte record nor a
  // 7000-byte read, so a chunk lost, doubled or swapped would shift the pattern and fail the final
  // comparison.
  for (size_t i = 0; i < data.size(); i++)
    data[i] = char('a' + i % 26);
  ASSERT_EQ(s->peer->write(data), 40000);
  EXPECT_GE(ledger_tls_conn_peek(session, nullptr, 0, 1), 1);
  EXPECT_EQ(ledger_tls_conn_buffer_capacity(session), 16384u);
  char head[8] = {};
  // The result counts what is buffered, 40000, and not what was copied: out_size limits the copy
  // to 4 bytes, and the zeroed rest of head ends the string.
  EXPECT_EQ(ledger_tls_conn_peek(session, head, 4, 40000), 40000);
  // Doubling from 16384 gives 32768, still short of 40000, and then 65536.
  EXPECT_EQ(ledger_tls_conn_buffer_capacity(session), 65536u);
  EXPECT_STREQ(head, "abcd");                              // a copy of the first out_size bytes, nothing consumed
  EXPECT_GT(ledger_tls_conn_bytes_read(session), 40000u);  // the records' framing is counted too
  std::string got;
  char buf[7000];
  // Six reads of 7000 bytes would cover 40000; the limit of 16 leaves room for shorter reads and
  // still stops a loop that makes no progress.
  for (int turn = 0; turn < 16 && got.size() < data.size(); turn++) {
    ssize_t n = ledger_tls_conn_read(session, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(ledger_tls_conn_peek(session, nullptr, 0, 1), 0);  // drained
}

TEST_F(IoFixture, APeekTakesOnlyWhatIsThereAndLeavesTheBlockingModeAsItFoundIt) {
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    set_nonblocking(ours(), nonblocking);
    // Nothing there; then only the first bytes of a record: neither is waited for.
    EXPECT_EQ(ledger_tls_peek_fd(ours(), nullptr, 0, 10), 0);
    EXPECT_EQ(is_nonblocking(ours()), nonblocking);
    // A record captured whole, then delivered in two parts.
    int pipe_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pipe_fds), 0);
    int real_fd = SSL_get_fd(s->peer->ssl);
    // The peer's SSL object is pointed at another socket for one write. The record is encrypted
    // with the session's real keys and sequence number, but its bytes land where the test can pick
    // them up and split them.
    SSL_set_fd(s->peer->ssl, pipe_fds[0]);
    ASSERT_EQ(s->peer->write("0123456789"), 10);
    // Put back before anything else uses the peer, whose later traffic belongs on the real
    // connection.
    SSL_set_fd(s->peer->ssl, real_fd);
    char record[256];
    ssize_t len = recv(pipe_fds[1], record, sizeof(record), 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    // The record header and authentication data make the record longer than its 10 bytes of text.
    // This also keeps len - 3 below from going negative.
    ASSERT_GT(len, 10);
    // Three bytes are less than the five-byte record header, so not even the record's length is
    // known yet.
    raw_send(std::string(record, 3));
    EXPECT_EQ(ledger_tls_peek_fd(ours(), nullptr, 0, 10), 0);
    EXPECT_EQ(is_nonblocking(ours()), nonblocking);
    // The rest must complete the same record: the three bytes already taken in are kept by the
    // session, not dropped by the peek that returned 0.
    raw_send(std::string(record + 3, size_t(len - 3)));
    char out[16] = {};
    EXPECT_EQ(ledger_tls_peek_fd(ours(), out, sizeof(out), 4), 10);  // all that was decrypted, more than asked
    EXPECT_EQ(is_nonblocking(ours()), nonblocking);
    EXPECT_STREQ(out, "0123456789");
    char buf[16] = {};
    EXPECT_EQ(ledger_tls_read_fd(ours(), buf, 3), 3);
    // The limit is 16 - 4 = 12 bytes from offset 3, which ends at 15 and leaves the last zero byte
    // as terminator.
    EXPECT_EQ(ledger_tls_read_fd(ours(), buf + 3, sizeof(buf) - 4), 7);
    EXPECT_STREQ(buf, "0123456789");
  }
}

TEST_F(IoFixture, CloseSaysGoodbyeDiscardDoesNotAndAFailedGoodbyeIsCounted) {
  LogCapture logs;
  // The counter runs on across sessions, and other tests may raise it, so the checks below compare
  // against this starting value and not against 0.
  uint64_t failed_before = ledger_tls_close_notify_failed();
  // close_fd: the peer sees a clean close; the descriptor stays open and plain.
  ledger_tls_close_fd(ours());
  EXPECT_EQ(ledger_tls_fd_active(ours()), 0);
  int code = -1;
  // An empty read alone could also be an error; the code on the next line shows that it was the
  // peer's close_notify.
  EXPECT_EQ(s->peer->read(&code), "");
  EXPECT_EQ(code, SSL_ERROR_ZERO_RETURN);
  EXPECT_EQ(ledger_tls_close_notify_failed(), failed_before);
  EXPECT_TRUE(logs.of("close_notify_failed").empty());

  // discard_fd: nothing is sent, so the peer sees the stream end without a close.
  Session discarded(server.ctx, PeerOptions{nullptr, certs.ca.cert_path(), 0});
  ASSERT_EQ(discarded.accepted.rc, 0) << discarded.accepted.err;
  ledger_tls_discard_fd(discarded.pair.ours);
  EXPECT_EQ(ledger_tls_fd_active(discarded.pair.ours), 0);
  // The discard leaves the descriptor open, so the stream has to be ended by hand, or the peer's
  // read would keep waiting.
  shutdown(discarded.pair.ours, SHUT_WR);
  discarded.peer->read(&code);
  EXPECT_NE(code, SSL_ERROR_ZERO_RETURN);
  EXPECT_NE(code, SSL_ERROR_NONE);

  // A goodbye that cannot be sent (the peer's socket is gone) is counted and warned about.
  Session gone(server.ctx, PeerOptions{nullptr, certs.ca.cert_path(), 0});
  ASSERT_EQ(gone.accepted.rc, 0) << gone.accepted.err;
  // The other end must be gone before the close, so that sending the close_notify fails.
  gone.pair.close_theirs();
  ledger_tls_close_fd(gone.pair.ours);
  EXPECT_EQ(ledger_tls_close_notify_failed(), failed_before + 1);
  auto lines = logs.of("close_notify_failed");
  // The capture has run since the start of the test, so a single line also shows that the discard
  // in between logged no failure.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(starts_with(lines[0].message, "[tls] close_notify NOT sent on fd=" + std::to_string(gone.pair.ours) +
                                                " (SSL_get_error=5) — the peer will report 'unexpected eof while "
                                                "reading', not a clean close"))
      << lines[0].message;
}

}  // namespace
