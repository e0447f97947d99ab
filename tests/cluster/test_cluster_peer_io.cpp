// The peer transport on loopback: the data-plane RPC against a scripted fabric server (each failure stage, a
// damaged reply, a good one, the simulation hook), the dial's refusals and socket set-up, the fabric socket-buffer
// clamp and its statistics, the loopback-only UDP socket, the resolver's schedule, the upkeep passes' close and
// re-dial rules under a virtual cluster clock, the control-link re-arm and the fabric-port peer check.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_wire.h"
#include "net/ledger_tls.h"
#include "support/test_certs.h"
#include "support/test_fd.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"

namespace {

using namespace clustertest;

// It serves as a poll timeout in milliseconds, and divided by 5 it gives 2000 sleeps of 5 ms in
// the thread-stop test, so both kinds of wait share the 10 s bound.
constexpr int SAFETY_MS = 10000;  // a bound on every wait below; none is expected to reach it

// Deleter for StatePtr. A failed ASSERT returns from the test early, and this still frees the
// state on that path. Locals are destroyed in reverse order, so a state declared after its
// FakeFabric or TempDir goes before them.
struct StateFree {
  void operator()(ClusterState* c) const { cluster_state_free(c); }
};
using StatePtr = std::unique_ptr<ClusterState, StateFree>;

using test_support::Fd;

using test_support::port_of;

// A TCP socket bound to an ephemeral loopback port; listening when asked. Unlistened, it holds a port every
// connect to which is refused.
Fd loopback_socket(bool listening) {
  // The helper returns a value, so a set-up failure aborts: gtest's ASSERT macros need a void
  // function. sin_port stays 0, which lets the kernel pick a free port; callers read it back with
  // port_of.
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) abort();
  if (listening && listen(s.fd, 16) != 0) abort();
  return s;
}

std::string loopback_addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A connected loopback TCP pair: client (what a peer entry holds) and server (the far end).
struct TcpPair {
  Fd client, server;
};
// Connecting before accepting works on a single thread because the kernel completes the handshake
// on the listen backlog. The listener closes when the function returns, which leaves the accepted
// pair unaffected.
TcpPair tcp_pair() {
  Fd l = loopback_socket(true);
  TcpPair p;
  p.client = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_of(l.fd));
  if (connect(p.client.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) abort();
  p.server = Fd(accept(l.fd, nullptr, nullptr));
  if (p.server.fd < 0) abort();
  return p;
}

// Whether the far end saw the connection closed (end of stream), waiting at most SAFETY_MS.
bool sees_eof(int fd, int wait_ms = SAFETY_MS) {
  // Only an orderly close gives true: recv returns 0 at end of stream, while a waiting data byte
  // or a reset gives false. With wait_ms 0 it reports the state at this moment, which is how tests
  // show that a connection is still open.
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Binds the calling thread to a virtual cluster clock for the scope.
struct VirtualClockScope {
  VirtualClock clock{};
  // The clock is switched to virtual and given its time before the thread is bound, so the thread
  // never reads an unset value. Declare the scope ahead of make_cluster when init stamps matter:
  // the resolver test expects resolve_attempt_ms to equal the scope's start time. Threads created
  // later are not bound by it.
  explicit VirtualClockScope(uint64_t now_ms) {
    ledger_clock_init(&clock);
    ledger_clock_use_virtual(&clock, 1);
    ledger_clock_set_ms(&clock, now_ms);
    ledger_clock_bind_thread(&clock);
  }
  ~VirtualClockScope() { ledger_clock_unbind_thread(); }
  void set(uint64_t now_ms) { ledger_clock_set_ms(&clock, now_ms); }
};

// Defaults go in first, so the settings here and those a test adds afterwards override them. This
// node is number 1, which is why the peers start at 2, and its port is a fresh one for each call.
std::unique_ptr<NodeConfig> node_config(const std::string& dir, const std::string& node_host = "127.0.0.1") {
  std::unique_ptr<NodeConfig> c(new NodeConfig());
  ledger_config_defaults(c.get());
  c->node_id = 1;
  snprintf(c->data_dir, sizeof(c->data_dir), "%s", dir.c_str());
  snprintf(c->node_addr, sizeof(c->node_addr), "%s:%u", node_host.c_str(), unsigned(test_support::free_port()));
  return c;
}

// The config arrays are indexed by node id, whereas the cluster's peers array is filled densely:
// adding nodes 2 and 3 makes them peers[0] and peers[1]. The two addresses differ in use: fabric
// is what gets dialled, while 127.0.0.n in peer_addr is the host a certificate is matched against.
// A repeated n would raise peer_count again without adding an entry.
void add_peer(NodeConfig* c, uint32_t n, const std::string& fabric, const std::string& heartbeat = "") {
  snprintf(c->peer_addr[n], sizeof(c->peer_addr[n]), "127.0.0.%u:7000", n);
  snprintf(c->peer_fabric[n], sizeof(c->peer_fabric[n]), "%s", fabric.c_str());
  if (!heartbeat.empty()) snprintf(c->peer_heartbeat[n], sizeof(c->peer_heartbeat[n]), "%s", heartbeat.c_str());
  c->peer_count++;
}

// A failed init is recorded with EXPECT, since a function returning a value cannot use ASSERT; the
// test then continues with the state it got.
StatePtr make_cluster(const NodeConfig* cfg) {
  StatePtr s(cluster_state_alloc());
  EXPECT_EQ(cluster_init(s.get(), cfg), 0);
  return s;
}

// Builds a whole wire message, faulty on request. A wrong magic is set before the CRC is taken, so
// that the checksum still agrees with the header and the magic is the single fault.
std::vector<uint8_t> frame(uint8_t msg_type, const std::vector<uint8_t>& payload, uint32_t magic = WIRE_MAGIC,
                           uint32_t announced = UINT32_MAX) {
  WireHeader h{};
  h.magic = magic;
  h.version = WIRE_VERSION;
  h.msg_type = msg_type;
  h.flags = WIRE_FLAG_FABRIC;
  // UINT32_MAX means "announce the real size". Any other value goes into the header alone and the
  // bytes appended stay as they are, so 50 bytes can be announced as 100.
  h.payload_len = announced != UINT32_MAX ? announced : uint32_t(payload.size());
  std::vector<uint8_t> out(WIRE_HEADER_SIZE);
  // The header is encoded twice: first with crc still 0, because the checksum covers the encoded
  // header and the payload, then again with the checksum filled in. Setting another field after
  // the CRC is taken would make the frame invalid.
  wire_header_encode(&h, out.data());
  h.crc = wire_crc32(out.data(), payload.data(), uint32_t(payload.size()));
  wire_header_encode(&h, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The fabric server a peer entry dials: one connection at a time, each request answered by the next step.
enum class Step {
  GOOD,             // "ok:" and the request payload, CRC right
  HEADER_CUT,       // 10 bytes of a header, then close
  BAD_MAGIC,        // a whole reply with a wrong magic
  TOO_LARGE,        // a valid reply of 1000 payload bytes
  PAYLOAD_CUT,      // announces 100 payload bytes, sends 50, closes
  FLIPPED,          // a good reply with one payload byte changed after the CRC
  GOOD_THEN_RESET,  // a good reply, then a reset once the test says so
};

// A scripted server on its own thread. The steps are consumed across connections, so a step that
// ends one connection leaves the next step for the following one. The counters are atomic because
// the test reads them while the thread runs.
struct FakeFabric {
  Fd listener = loopback_socket(true);
  Fd control_read, control_write;  // 'r' resets the held connection, 'q' ends the server
  std::vector<Step> script;
  std::atomic<int> accepted{0}, requests{0}, closes{0};
  std::thread thread;

  // The listener is already listening from its member initializer, so a client may dial before the
  // thread runs. The thread starts last because run() uses the script and the control pipe.
  explicit FakeFabric(std::vector<Step> steps) : script(std::move(steps)) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) abort();
    control_read = Fd(p[0]);
    control_write = Fd(p[1]);
    thread = std::thread([this] { run(); });
  }
  // The quit byte wakes a server that is waiting, and the join comes before the members are
  // destroyed, so the thread never touches a closed descriptor. If the server has already ended,
  // the byte simply stays in the pipe, whose read end is still open.
  ~FakeFabric() {
    quit();
    if (thread.joinable()) thread.join();
  }
  uint16_t port() const { return port_of(listener.fd); }
  std::string addr() const { return loopback_addr(port()); }
  void quit() {
    char c = 'q';
    (void)!write(control_write.fd, &c, 1);
  }
  // May be called before the server reaches its wait: the byte stays in the pipe until it is read.
  // It belongs with GOOD_THEN_RESET, the one step that looks for 'r'; the other waits treat any
  // control byte as an interruption.
  void reset_held() {
    char c = 'r';
    (void)!write(control_write.fd, &c, 1);
  }
  // The server ends once its script is done and the client closed the last connection.
  void join() {
    // After the first join the thread is no longer joinable, so the destructor can repeat this
    // check without joining twice.
    if (thread.joinable()) thread.join();
  }

  // Waits for fd readable or a control byte: 1 readable, 0 control byte c read, -1 timeout.
  int wait(int fd, char* c) {
    // The control pipe is examined first, so a control byte wins over data that arrived at the
    // same time. An error or hang-up on fd also yields 1, and the recv or accept that follows
    // reports what happened. Passing control_read itself as fd waits for a control byte alone.
    pollfd p[2] = {{fd, POLLIN, 0}, {control_read.fd, POLLIN, 0}};
    if (poll(p, 2, SAFETY_MS) <= 0) return -1;
    if (p[1].revents & POLLIN) {
      if (read(control_read.fd, c, 1) != 1) return -1;
      return 0;
    }
    return 1;
  }
  // Reads exactly n bytes: 1 done, 0 the client closed (end of stream, or a reset when it left bytes unread),
  // -1 stopped or failed.
  int read_full(int fd, uint8_t* buf, size_t n) {
    // TCP may deliver a header in pieces, so the loop gathers bytes until n are there. Each piece
    // gets its own wait, so SAFETY_MS bounds the gap between pieces, not the whole read.
    for (size_t got = 0; got < n;) {
      char c = 0;
      if (wait(fd, &c) != 1) return -1;
      ssize_t r = recv(fd, buf + got, n - got, 0);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return 0;
      if (r < 0) return -1;
      got += size_t(r);
    }
    return 1;
  }
  // Serves the script and ends once its steps are used up and the current connection is over. With
  // {GOOD, GOOD} one connection takes both steps, next becomes 2, and the third header read blocks
  // until the client closes; that counts one close and the outer loop stops. The limit of 8
  // connections bounds a client that keeps dialling without completing a request.
  void run() {
    size_t next = 0;
    for (int conn_round = 0; conn_round < 8 && next < script.size(); conn_round++) {
      char c = 0;
      if (wait(listener.fd, &c) != 1) return;
      Fd conn(accept(listener.fd, nullptr, nullptr));
      if (conn.fd < 0) return;
      accepted++;
      for (;;) {  // one request per step; ends with the connection
        uint8_t raw[WIRE_HEADER_SIZE];
        int rc = read_full(conn.fd, raw, sizeof(raw));
        // Counts connections the client ended while the server waited for a header. When answer()
        // returns false the server itself hangs up and never gets back to this read, so closes
        // stays 0 for HEADER_CUT and PAYLOAD_CUT.
        if (rc == 0) closes++;
        if (rc != 1) break;
        WireHeader h;
        wire_header_decode(raw, &h);
        std::vector<uint8_t> payload(h.payload_len);
        if (h.payload_len > 0 && read_full(conn.fd, payload.data(), payload.size()) != 1) break;
        // Counted before the answer is sent, so a test that has received its reply already sees
        // the request in the counter.
        requests++;
        if (next >= script.size()) break;
        if (!answer(script[next++], conn, payload)) break;
      }
    }
  }
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
  // the test process. n is separate from the vector's size so that HEADER_CUT can send just the
  // first 10 bytes of a good frame.
  bool send_bytes(int fd, const std::vector<uint8_t>& b, size_t n) {
    return send(fd, b.data(), n, MSG_NOSIGNAL) == ssize_t(n);
  }
  // false when the connection is done.
  bool answer(Step step, Fd& conn, const std::vector<uint8_t>& request_payload) {
    // The reply echoes the request, so the client's check proves that its payload arrived: "hi!"
    // comes back as the 6 bytes "ok:hi!".
    std::vector<uint8_t> body = {'o', 'k', ':'};
    body.insert(body.end(), request_payload.begin(), request_payload.end());
    std::vector<uint8_t> good = frame(MSG_REPLY_OK, body);
    switch (step) {
      case Step::GOOD:
        return send_bytes(conn.fd, good, good.size());
      case Step::HEADER_CUT:
        send_bytes(conn.fd, good, 10);
        return false;
      case Step::BAD_MAGIC: {
        std::vector<uint8_t> bad = frame(MSG_REPLY_OK, body, 0x12345678u);
        return send_bytes(conn.fd, bad, bad.size());
      }
      case Step::TOO_LARGE: {
        // Nothing in this frame is wrong in itself; it fails only because the caller's buffer has
        // room for fewer than 1000 payload bytes.
        std::vector<uint8_t> big = frame(MSG_REPLY_OK, std::vector<uint8_t>(1000, 7));
        return send_bytes(conn.fd, big, big.size());
      }
      case Step::PAYLOAD_CUT: {
        // The client is told to expect 100 bytes, gets 50, and then sees the end of the stream
        // because false makes run() close the connection.
        std::vector<uint8_t> cut = frame(MSG_REPLY_OK, std::vector<uint8_t>(50, 9), WIRE_MAGIC, 100);
        send_bytes(conn.fd, cut, cut.size());
        return false;
      }
      case Step::FLIPPED:
        // Changes the second payload byte, 'k' to 'j'. Length, type and magic stay right, so the
        // CRC is the one check that can notice.
        good[WIRE_HEADER_SIZE + 1] ^= 0x01;
        return send_bytes(conn.fd, good, good.size());
      case Step::GOOD_THEN_RESET: {
        // The connection is held open after the good reply until the test sends 'r', so the client
        // has stored it as reusable before it breaks. A 'q' or a timeout ends the connection
        // without the forced reset.
        if (!send_bytes(conn.fd, good, good.size())) return false;
        char c = 0;
        if (wait(control_read.fd, &c) != 0 || c != 'r') return false;
        linger hard = {1, 0};  // close with a reset, not a FIN
        setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        // The linger option has to be set before this close to take effect. conn is the caller's
        // object, passed by reference, so run() finds it already empty and does not close it
        // again.
        conn.reset();
        return false;
      }
    }
    return false;
  }
};

// The request every RPC test sends: a ping with a small payload, as its header and payload.
struct Request {
  // The frame is header plus 3 payload bytes. The send-failure test finds req_len=27 in the log
  // for it, so that figure counts header and payload together.
  std::vector<uint8_t> bytes = frame(MSG_PING, {'h', 'i', '!'});
  const uint8_t* header() const { return bytes.data(); }
  const uint8_t* payload() const { return bytes.data() + WIRE_HEADER_SIZE; }
};

// One call as a caller makes it: under the peer's connection lock.
int rpc(ClusterState* c, uint32_t peer, uint8_t* resp, uint32_t cap, uint32_t* len) {
  // peer is the index into c->peers, not the node id: index 0 is node 2 in these tests. Holding
  // rpc_mutex also keeps the upkeep passes off the connection, since they skip a peer whose mutex
  // is taken.
  Request r;
  pthread_mutex_lock(&c->peers[peer].rpc_mutex);
  int rc = do_rpc_peer(c, peer, r.header(), r.payload(), resp, cap, len);
  pthread_mutex_unlock(&c->peers[peer].rpc_mutex);
  return rc;
}

// ---------------------------------------------------------------------------------------------------------------
// do_rpc_peer.

TEST(PeerRpc, AGoodReplyArrivesWithHeaderAndPayloadOverOneReusedConnection) {
  test_support::TempDir dir("peerio");
  FakeFabric server({Step::GOOD, Step::GOOD});
  auto cfg = node_config(dir.path);
  add_peer(cfg.get(), 2, server.addr());
  StatePtr c = make_cluster(cfg.get());
  ASSERT_EQ(c->peer_count, 1u);
  uint8_t resp[256];
  // The second call must find the descriptor the first one left in rpc_fd. That is why the totals
  // afterwards are two requests but one accepted connection and one dial.
  for (int call = 0; call < 2; call++) {
    uint32_t len = 0;
    ASSERT_EQ(rpc(c.get(), 0, resp, sizeof(resp), &len), 0);
    ASSERT_EQ(len, WIRE_HEADER_SIZE + 6);
    WireHeader h;
    wire_header_decode(resp, &h);
    EXPECT_EQ(h.msg_type, MSG_REPLY_OK);
    EXPECT_EQ(h.payload_len, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(resp + WIRE_HEADER_SIZE), 6), "ok:hi!");
    EXPECT_EQ(c->peers[0].rpc_fail_stage, 0u);
    EXPECT_GE(c->peers[0].rpc_fd, 0);
  }
  EXPECT_EQ(server.accepted.load(), 1);
  EXPECT_EQ(server.requests.load(), 2);
  EXPECT_EQ(c->fabric_dials_total.load(), 1u);
}

// Every transport failure answers 12, names its stage in the failure line, keeps the stage on the peer and leaves
// no connection behind; the server sees the connection closed where it held it open.
TEST(PeerRpc, EachFailureStageAnswers12AndDropsTheConnection) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    uint32_t capacity;
    uint32_t stage;
    bool server_sees_close;  // the server kept the connection open after its answer
  };
  // The capacity of 256 holds the other replies; for TOO_LARGE it is the header plus 100, which
  // 1000 payload bytes exceed. The last flag is false where the server closes first, so it has no
  // close left to observe. A CRC mismatch reports the same stage as a truncated payload.
  const Case cases[] = {
      {"recv_header", {Step::HEADER_CUT}, 256, CLUSTER_RPC_STAGE_RECV_HEADER, false},
      {"invalid_header", {Step::BAD_MAGIC}, 256, CLUSTER_RPC_STAGE_INVALID_HEADER, true},
      {"resp_too_large", {Step::TOO_LARGE}, WIRE_HEADER_SIZE + 100, CLUSTER_RPC_STAGE_RESP_TOO_LARGE, true},
      {"recv_payload", {Step::PAYLOAD_CUT}, 256, CLUSTER_RPC_STAGE_RECV_PAYLOAD, false},
      {"recv_payload", {Step::FLIPPED}, 256, CLUSTER_RPC_STAGE_RECV_PAYLOAD, true},  // the CRC refuses it
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test_support::TempDir dir("peerio");
    FakeFabric server(k.script);
    auto cfg = node_config(dir.path);
    add_peer(cfg.get(), 2, server.addr());
    StatePtr c = make_cluster(cfg.get());
    LogCapture logs;
    // The buffer is exactly as large as the capacity passed, and len starts at 77 so that finding
    // 0 afterwards proves the failed call wrote it.
    std::vector<uint8_t> resp(k.capacity, 0xEE);
    uint32_t len = 77;
    EXPECT_EQ(rpc(c.get(), 0, resp.data(), k.capacity, &len), 12);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(c->peers[0].rpc_fail_stage, k.stage);
    EXPECT_EQ(c->peers[0].rpc_fd, -1);
    auto lines = logs.of("rpc_peer_failed");
    ASSERT_EQ(lines.size(), 1u);
    // The line names the configured node id 2, although the call was made with index 0.
    EXPECT_NE(lines[0].message.find("peer rpc to node=2 FAILED at " + std::string(k.name) + " (msg_type=0x09"),
              std::string::npos)
        << lines[0].message;
    EXPECT_EQ(cluster_rpc_stage_name(k.stage), std::string(k.name));
    // The join must come before closes is read. If the client kept its descriptor after a failure,
    // the server would sit in its header read until SAFETY_MS and closes would remain 0, failing
    // the check for the cases that expect a close.
    server.join();  // ends once the client closed its side
    EXPECT_EQ(server.closes.load(), k.server_sees_close ? 1 : 0);
  }
}

TEST(PeerRpc, ADialThatIsRefusedFailsAtConnect) {
  test_support::TempDir dir("peerio");
  // Bound but not listening, the socket keeps the port from being handed to anyone else while
  // connects to it are refused. It has to stay open until the call is over.
  Fd refused = loopback_socket(false);
  auto cfg = node_config(dir.path);
  add_peer(cfg.get(), 2, loopback_addr(port_of(refused.fd)));
  StatePtr c = make_cluster(cfg.get());
  LogCapture logs;
  uint8_t resp[64];
  uint32_t len = 0;
  EXPECT_EQ(rpc(c.get(), 0, resp, sizeof(resp), &len), 12);
  EXPECT_EQ(c->peers[0].rpc_fail_stage, uint32_t(CLUSTER_RPC_STAGE_CONNECT));
  EXPECT_EQ(c->peers[0].rpc_fd, -1);
  auto lines = logs.of("rpc_peer_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("FAILED at connect (msg_type=0x09 errno=" + std::to_string(ECONNREFUSED)),
            std::string::npos)
      << lines[0].message;
  EXPECT_NE(lines[0].message.find("no connection was established"), std::string::npos);
  // A refused dial logs twice: once from the dial itself and once from the RPC that needed it. The
  // dial counter stays at 0 because it counts established connections, not attempts.
  EXPECT_EQ(logs.of("peer_dial_failed").size(), 1u);
  EXPECT_EQ(c->fabric_dials_total.load(), 0u);
}

// A connection the peer reset fails at the send of the next request; the call after it dials afresh.
TEST(PeerRpc, ASendOnAResetConnectionFailsAtSendAndTheNextCallRedials) {
  test_support::TempDir dir("peerio");
  FakeFabric server({Step::GOOD_THEN_RESET, Step::GOOD});
  auto cfg = node_config(dir.path);
  add_peer(cfg.get(), 2, server.addr());
  StatePtr c = make_cluster(cfg.get());
  LogCapture logs;
  uint8_t resp[256];
  uint32_t len = 0;
  ASSERT_EQ(rpc(c.get(), 0, resp, sizeof(resp), &len), 0);
  int held = c->peers[0].rpc_fd;
  ASSERT_GE(held, 0);
  server.reset_held();
  pollfd p = {held, 0, 0};  // POLLERR and POLLHUP are always reported
  // Waiting for the reset to arrive makes the failing stage certain. Sent earlier, the request
  // could still be accepted by the local socket and the call would fail later, at the reply
  // header.
  ASSERT_EQ(poll(&p, 1, SAFETY_MS), 1);
  EXPECT_EQ(rpc(c.get(), 0, resp, sizeof(resp), &len), 12);
  EXPECT_EQ(c->peers[0].rpc_fail_stage, uint32_t(CLUSTER_RPC_STAGE_SEND));
  EXPECT_EQ(c->peers[0].rpc_fd, -1);
  auto lines = logs.of("rpc_peer_failed");
  ASSERT_EQ(lines.size(), 1u);
  // The expected text stops at "errno=", so whichever error the system reports for a send on a
  // reset connection is accepted.
  EXPECT_NE(lines[0].message.find("FAILED at send (msg_type=0x09 req_len=27 sent=-1 errno="), std::string::npos)
      << lines[0].message;
  // The failed call cleared rpc_fd, so this one dials again and receives the script's second step
  // on the server's second connection. The stage returns to 0 on success.
  ASSERT_EQ(rpc(c.get(), 0, resp, sizeof(resp), &len), 0);
  EXPECT_EQ(c->peers[0].rpc_fail_stage, 0u);
  EXPECT_EQ(server.accepted.load(), 2);
  EXPECT_EQ(c->fabric_dials_total.load(), 2u);
}

struct HookLog {
  uint32_t peer = 0;
  std::vector<uint8_t> request;
  int answer = 0;
};
// Stands in for the network: it stores what do_rpc_peer passed and writes a valid reply. The reply
// and its length are written even when answer is nonzero, so a test can show that the return value
// alone decides. A buffer too small for the reply gives -1 and nothing is written.
int record_hook(void* ctx, uint32_t peer, const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t cap,
                uint32_t* resp_len) {
  HookLog* log = static_cast<HookLog*>(ctx);
  log->peer = peer;
  log->request.assign(req, req + req_len);
  std::vector<uint8_t> reply = frame(MSG_REPLY_OK, {'s', 'i', 'm'});
  if (cap < reply.size()) return -1;
  memcpy(resp, reply.data(), reply.size());
  *resp_len = uint32_t(reply.size());
  return log->answer;
}

TEST(PeerRpc, TheSimulationHookAnswersAndNoSocketIsOpened) {
  test_support::TempDir dir("peerio");
  // The server is a real, reachable target that must stay unused: had any dial gone out despite
  // the hook, accepted would be above 0 at the end.
  FakeFabric server({Step::GOOD});
  auto cfg = node_config(dir.path);
  add_peer(cfg.get(), 2, server.addr());
  StatePtr c = make_cluster(cfg.get());
  HookLog hook;
  cluster_set_rpc_hook(c.get(), record_hook, &hook);
  uint8_t resp[256];
  uint32_t len = 0;
  ASSERT_EQ(rpc(c.get(), 0, resp, sizeof(resp), &len), 0);
  EXPECT_EQ(hook.peer, 2u);
  EXPECT_EQ(hook.request, Request().bytes);  // header and payload as one buffer
  EXPECT_EQ(len, WIRE_HEADER_SIZE + 3);
  // Any nonzero answer from the hook reaches the caller as the common transport failure 12, so 5
  // does not come through.
  hook.answer = 5;
  EXPECT_EQ(rpc(c.get(), 0, resp, sizeof(resp), &len), 12);
  EXPECT_EQ(c->peers[0].rpc_fd, -1);
  EXPECT_EQ(c->fabric_dials_total.load(), 0u);
  // The eager pass stays idle too while the hook is set.
  cluster_eager_reconnect_pending_peers(c.get());
  EXPECT_EQ(c->peers[0].rpc_fd, -1);
  // The script still has its step left, so without the quit byte the join would wait until the
  // server's accept wait times out after SAFETY_MS.
  server.quit();
  server.join();
  EXPECT_EQ(server.accepted.load(), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// connect_peer_ex.

TEST(PeerDial, AnAddressThatIsNotHostPortIsRefusedBeforeAnyDial) {
  const std::string long_host(64, 'a');
  // Each entry breaks one part of host:port: no colon, no host, no port, a port above 65535,
  // trailing text, a sign. The host of 64 characters added below is refused on its length alone,
  // its port being valid.
  const char* bad[] = {"no-colon", ":7000", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1:12a", "127.0.0.1:-1"};
  std::vector<std::string> addrs(bad, bad + sizeof(bad) / sizeof(bad[0]));
  addrs.push_back(long_host + ":7000");
  for (const std::string& addr : addrs) {
    SCOPED_TRACE(addr);
    LogCapture logs;
    EXPECT_EQ(connect_peer_ex(nullptr, addr.c_str(), 1000, 1000, nullptr), -1);
    auto lines = logs.of("peer_dial_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "[cluster] dial " + addr + " failed: address is not host:port\n");
  }
}

TEST(PeerDial, ARefusedDialNamesItsLastErrorAndTheTimeout) {
  Fd refused = loopback_socket(false);
  std::string addr = loopback_addr(port_of(refused.fd));
  LogCapture logs;
  // Cleared first so that ECONNREFUSED can only come from the dial. The check follows the call
  // directly, because reading the logs in between could change errno.
  errno = 0;
  EXPECT_EQ(connect_peer_ex(nullptr, addr.c_str(), 1500, 0, nullptr), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  auto lines = logs.of("peer_dial_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].message.find("dial " + addr + " failed: no candidate address connected (last errno=" +
                            std::to_string(ECONNREFUSED) + " " + strerror(ECONNREFUSED) + ", connect_timeout=1500ms)"),
      std::string::npos)
      << lines[0].message;
}

struct Published {
  std::vector<int> fds;
};
// Records each descriptor the dial publishes, in order, so tests can see both the announcement of
// a new socket and its withdrawal with -1.
void note_fd(void* user, int fd) { static_cast<Published*>(user)->fds.push_back(fd); }
// Returning 0 lets the dial go on.
int never_cancel(void*) { return 0; }

TEST(PeerDial, AConnectedSocketIsTunedPublishedAndCounted) {
  test_support::TempDir dir("peerio");
  Fd listener = loopback_socket(true);
  auto cfg = node_config(dir.path);
  StatePtr c = make_cluster(cfg.get());
  Published seen;
  ClusterDialCancel hooks = {never_cancel, note_fd, &seen};
  // Nobody accepts on the listener: the kernel completes the connect on its backlog, which is
  // enough for the dial to succeed. The arguments 2000 and 3000 are the connect timeout and the
  // send and receive timeout.
  Fd fd(connect_peer_ex(c.get(), loopback_addr(port_of(listener.fd)).c_str(), 2000, 3000, &hooks));
  ASSERT_GE(fd.fd, 0);
  EXPECT_EQ(seen.fds, std::vector<int>{fd.fd});
  EXPECT_EQ(c->fabric_dials_total.load(), 1u);
  timeval tv{};
  socklen_t len = sizeof(tv);
  ASSERT_EQ(getsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 3000);  // a whole number of ticks at any HZ
  ASSERT_EQ(getsockopt(fd.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 3000);  // a whole number of ticks at any HZ
  struct Opt {
    int level, name, want;
  };
  for (Opt o :
       {Opt{SOL_SOCKET, SO_KEEPALIVE, 1}, Opt{IPPROTO_TCP, TCP_KEEPIDLE, 30}, Opt{IPPROTO_TCP, TCP_KEEPINTVL, 10},
        Opt{IPPROTO_TCP, TCP_KEEPCNT, 3}, Opt{IPPROTO_TCP, TCP_NODELAY, 1}}) {
    int v = -1;
    socklen_t l = sizeof(v);
    ASSERT_EQ(getsockopt(fd.fd, o.level, o.name, &v, &l), 0);
    // A want of 1 marks an on/off option, for which any nonzero value means on. The keepalive
    // figures (30 s idle, 10 s between probes, 3 probes) must match exactly.
    if (o.want == 1) {
      EXPECT_NE(v, 0) << o.name;
    } else {
      EXPECT_EQ(v, o.want) << o.name;
    }
  }
  int flags = fcntl(fd.fd, F_GETFL, 0);
  EXPECT_EQ(flags & O_NONBLOCK, 0);  // handed back blocking
  EXPECT_NE(fcntl(fd.fd, F_GETFD, 0) & FD_CLOEXEC, 0);
  // Without a cluster nothing is counted.
  Fd bare(connect_peer_ex(nullptr, loopback_addr(port_of(listener.fd)).c_str(), 2000, 0, nullptr));
  // With a null cluster the dial works the same but has no counter to raise, so the cluster's
  // total is still 1 from the first dial.
  ASSERT_GE(bare.fd, 0);
  EXPECT_EQ(c->fabric_dials_total.load(), 1u);
}

// TLS on with no certificate configured fails the handshake: the dial fails rather than falling back to a clear
// connection.
TEST(PeerDial, AFailedTlsHandshakeFailsTheDialAndTellsTheCallback) {
  test_support::TempDir dir("peerio");
  Fd listener = loopback_socket(true);
  auto cfg = node_config(dir.path);
  StatePtr c = make_cluster(cfg.get());
  // Set on the state after init, so TLS is demanded although the configuration holds no
  // certificate.
  c->network_tls_enabled = 1;
  LogCapture logs;
  Published seen;
  ClusterDialCancel hooks = {nullptr, note_fd, &seen};
  std::string addr = loopback_addr(port_of(listener.fd));
  EXPECT_EQ(connect_peer_ex(c.get(), addr.c_str(), 2000, 0, &hooks), -1);
  // The callback first gets the open descriptor and then -1 when the handshake fails, which tells
  // whoever kept the number that it no longer refers to this dial. The dial total stays 0, since
  // the TCP connect alone does not count.
  ASSERT_EQ(seen.fds.size(), 2u);
  EXPECT_GE(seen.fds[0], 0);
  EXPECT_EQ(seen.fds[1], -1);
  auto lines = logs.of("tls_connect_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.rfind("[cluster] TLS connect to " + addr + " failed: ", 0), 0u) << lines[0].message;
  EXPECT_EQ(c->fabric_dials_total.load(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Fabric socket buffers.

uint64_t stat_of(uint32_t i) {
  // Copies the whole set and picks one entry. As the tests below use it: 0 and 1 are the send and
  // receive sizes last read, 2 counts clamps, 3 sockets observed, 4 explicit requests and 5
  // warnings.
  uint64_t s[LEDGER_FABRIC_SOCKBUF_STATS];
  ledger_fabric_sockbuf_stats(s);
  return s[i];
}

TEST(FabricSockbuf, EveryClampIsCountedAndWarnedAboutOncePerProcess) {
  // The statistics and the warned-once switch belong to the process, so whatever an earlier test
  // in the same run left there has to be cleared first.
  ledger_fabric_sockbuf_reset_for_test();
  LogCapture logs;
  const uint32_t huge = 256u * 1024 * 1024;  // above any default kernel maximum
  Fd a(socket(AF_INET, SOCK_STREAM, 0)), b(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(ledger_fabric_sockbuf_apply(a.fd, huge, "fabric-dial"), 1);
  // This second clamp raises the counters but logs nothing, because the first call used up the one
  // warning. That is why clamped ends at 2 and warned at 1.
  EXPECT_EQ(ledger_fabric_sockbuf_apply(b.fd, huge, nullptr), 1);
  auto lines = logs.of("fabric_sockbuf_clamped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0].message.rfind("[fabric-dial] fabric_socket_buffer_bytes=268435456 but the kernel granted SO_SNDBUF=", 0),
      0u)
      << lines[0].message;
  EXPECT_NE(lines[0].message.find("Logged once per process; fabric_sock_buf_clamped_total counts every occurrence."),
            std::string::npos);
  EXPECT_EQ(lines[0].message.find("set failed"), std::string::npos);
  int snd = 0, rcv = 0;
  socklen_t len = sizeof(snd);
  // The sizes are read from b because the statistics hold the most recently applied socket, not
  // the first or the largest.
  getsockopt(b.fd, SOL_SOCKET, SO_SNDBUF, &snd, &len);
  getsockopt(b.fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
  EXPECT_EQ(stat_of(0), uint64_t(snd));
  EXPECT_EQ(stat_of(1), uint64_t(rcv));
  EXPECT_EQ(stat_of(2), 2u);  // clamped
  EXPECT_EQ(stat_of(3), 2u);  // observed
  EXPECT_EQ(stat_of(4), 2u);  // explicit
  EXPECT_EQ(stat_of(5), 1u);  // warned
  ledger_fabric_sockbuf_reset_for_test();
  for (uint32_t i = 0; i < LEDGER_FABRIC_SOCKBUF_STATS; i++)
    EXPECT_EQ(stat_of(i), 0u) << i;
  EXPECT_EQ(ledger_fabric_sockbuf_apply(a.fd, huge, ""), 1);
  lines = logs.of("fabric_sockbuf_clamped");
  // The capture still holds the line from before the reset, so the new warning is the second one.
  // With an empty label its prefix becomes "[fabric]".
  ASSERT_EQ(lines.size(), 2u);  // the switch opened the one warning again
  EXPECT_EQ(lines[1].message.rfind("[fabric] ", 0), 0u);
}

TEST(FabricSockbuf, OnlyASizeBelowTwiceTheRequestOrAFailedSetIsAClamp) {
  struct Case {
    const char* name;
    bool bad_fd;
    uint32_t bytes;
    int clamped;
    uint64_t explicit_count;
    const char* text;  // in the warning, when one is expected
  };
  // Linux reports a socket buffer at twice the size that was set, so 65536 counts as granted in
  // full when 131072 reads back. A request of 0 leaves the kernel's own tuning in place and counts
  // as neither explicit nor clamped. A set that fails counts as both.
  const Case cases[] = {
      {"autotuning", false, 0, 0, 0, nullptr},
      {"granted in full", false, 65536, 0, 1, nullptr},
      {"kernel maximum", false, 256u * 1024 * 1024, 1, 1, "SO_SNDBUF="},
      {"set failed", true, 65536, 1, 1, "SO_SNDBUF=-1 set failed: Bad file descriptor SO_RCVBUF=-1 set failed: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ledger_fabric_sockbuf_reset_for_test();
    LogCapture logs;
    // With -1 every socket call fails with "Bad file descriptor", which exercises the failed set
    // without needing a special kernel state.
    Fd s(k.bad_fd ? -1 : socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(ledger_fabric_sockbuf_apply(s.fd, k.bytes, "fabric-accept"), k.clamped);
    EXPECT_EQ(stat_of(2), uint64_t(k.clamped));
    EXPECT_EQ(stat_of(3), 1u);
    EXPECT_EQ(stat_of(4), k.explicit_count);
    if (k.bad_fd) {
      EXPECT_EQ(stat_of(0), UINT64_MAX);  // a failed read counts as -1
    }
    auto lines = logs.of("fabric_sockbuf_clamped");
    ASSERT_EQ(lines.size(), k.text != nullptr ? 1u : 0u);
    if (k.text != nullptr) {
      EXPECT_NE(lines[0].message.find(k.text), std::string::npos) << lines[0].message;
    }
  }
  // Leaves the process-wide counters at zero for the tests that run after this one.
  ledger_fabric_sockbuf_reset_for_test();
}

// ---------------------------------------------------------------------------------------------------------------
// UDP and resolution.

TEST(PeerUdp, OnlyALoopbackLiteralIsBound) {
  // Holds a UDP port for the last case. It stays open for the whole test, so the bind on that port
  // must fail even though the host is acceptable.
  Fd taken(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  struct Case {
    const char* host;
    uint16_t port;  // 0: a free one
    bool binds;
  };
  const Case cases[] = {
      {"127.0.0.1", 0, true},
      {"127.7.8.9", 0, true},
      {"localhost", 0, false},
      {"10.20.30.40", 0, false},
      {"0.0.0.0", 0, false},
      {"192.168.1.1", 0, false},
      {"127.0.0.1", port_of(taken.fd), false},  // the port is in use: the bind fails
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.host) + ":" + std::to_string(k.port));
    test_support::TempDir dir("peerio");
    auto cfg = node_config(dir.path, k.host);
    cfg->heartbeat_port = k.port != 0 ? k.port : test_support::free_port();
    StatePtr c = make_cluster(cfg.get());
    // Started after make_cluster, so that the count of one heartbeat_event covers the open alone
    // and not lines logged during init.
    LogCapture logs;
    EXPECT_EQ(cluster_udp_open(c.get()), k.binds ? 0 : -1);
    if (!k.binds) {
      EXPECT_EQ(c->udp_fd, -1);
      EXPECT_EQ(logs.of("heartbeat_event").size(), 1u);
      continue;
    }
    ASSERT_GE(c->udp_fd, 0);
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    ASSERT_EQ(getsockname(c->udp_fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &bound.sin_addr, text, sizeof(text)), k.host);
    EXPECT_EQ(ntohs(bound.sin_port), cfg->heartbeat_port);
    int type = 0;
    // getsockopt overwrites len with the size it returned, so it is set again before each read of
    // a different type.
    len = sizeof(type);
    getsockopt(c->udp_fd, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_DGRAM);
    timeval tv{};
    len = sizeof(tv);
    getsockopt(c->udp_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 200);
  }
}

TEST(PeerResolve, TheRuleReResolvesUnresolvedOrSilentPeersAtMostOncePerReconnectPeriod) {
  struct Case {
    const char* name;
    uint32_t sa_len;
    uint64_t heard_ago, attempt_ago;  // UINT64_MAX: never
    uint32_t heartbeat_ms, reconnect_ms;
    int due;
  };
  const uint64_t NEVER = UINT64_MAX;
  // Silence must exceed five heartbeats: with 50 ms the limit is 250, so 250 is not due and 251
  // is. A heartbeat of 0 gives a limit of 500 ms. Attempts are spaced by the reconnect period,
  // inclusive: 999 ms after the last one waits and 1000 fires, and a period of 0 counts as 500 ms.
  // Both rules must agree for a resolved peer; an unresolved one needs just the second.
  const Case cases[] = {
      {"unresolved, never tried", 0, 0, NEVER, 50, 1000, 1},
      {"unresolved, tried 999 ms ago", 0, 0, 999, 50, 1000, 0},
      {"unresolved, tried 1000 ms ago", 0, 0, 1000, 50, 1000, 1},
      {"resolved and heard 250 ms ago", 16, 250, NEVER, 50, 1000, 0},
      {"resolved, silent 251 ms", 16, 251, 5000, 50, 1000, 1},
      {"resolved, silent, tried recently", 16, 10000, 10, 50, 1000, 0},
      {"heartbeats 0: silent 500 ms", 16, 500, NEVER, 0, 1000, 0},
      {"heartbeats 0: silent 501 ms", 16, 501, NEVER, 0, 1000, 1},
      {"reconnect 0: tried 499 ms ago", 0, 0, 499, 50, 0, 0},
      {"reconnect 0: tried 500 ms ago", 0, 0, 500, 50, 0, 1},
  };
  const uint64_t now = 1000000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // An attempt stamp of 0 stands for "never tried", which makes the peer due whatever the
    // reconnect period is.
    uint64_t attempt = k.attempt_ago == NEVER ? 0 : now - k.attempt_ago;
    EXPECT_EQ(cluster_peer_resolve_due(k.sa_len, now - k.heard_ago, attempt, now, k.heartbeat_ms, k.reconnect_ms),
              k.due);
  }
  // An attempt stamped after now (another clock's stamp) waits rather than firing.
  EXPECT_EQ(cluster_peer_resolve_due(0, 0, now + 5, now, 50, 1000), 0);
}

TEST(PeerResolve, APassResolvesWhatIsDueStampsEveryAttemptAndKeepsAnAddressOnFailure) {
  const uint64_t T0 = 50000;
  VirtualClockScope clock(T0);
  test_support::TempDir dir("peerio");
  auto cfg = node_config(dir.path);
  cfg->repl_reconnect_ms = 1000;
  cfg->raft_heartbeat_ms = 50;
  add_peer(cfg.get(), 2, "127.0.0.1:8702", "127.0.0.1:9702");
  // The unknown service name makes resolution of this peer fail every time while the address part
  // stays local.
  add_peer(cfg.get(), 3, "127.0.0.1:8703", "127.0.0.1:no-such-service");
  StatePtr c = make_cluster(cfg.get());
  ClusterPeer& good = c->peers[0];
  ClusterPeer& bad = c->peers[1];
  ASSERT_EQ(good.heartbeat_sa_len, uint32_t(sizeof(sockaddr_in)));  // resolved at init
  ASSERT_EQ(bad.heartbeat_sa_len, 0u);
  EXPECT_EQ(good.resolve_attempt_ms, T0);
  good.heartbeat_sa_len = 0;  // as if the first resolution had failed
  good.last_heard_ms = T0;
  // Init stamped an attempt on both peers at T0, the failing one included, so one millisecond
  // short of the 1000 ms period neither is due.
  EXPECT_EQ(cluster_resolve_peers_pass(c.get(), T0 + 999), 0u);
  EXPECT_EQ(good.heartbeat_sa_len, 0u);
  // The result counts attempts, not successes: both peers were tried and only one got an address.
  EXPECT_EQ(cluster_resolve_peers_pass(c.get(), T0 + 1000), 2u);
  EXPECT_EQ(good.heartbeat_sa_len, uint32_t(sizeof(sockaddr_in)));
  EXPECT_EQ(good.resolve_attempt_ms, T0 + 1000);
  EXPECT_EQ(bad.resolve_attempt_ms, T0 + 1000);
  // Heard recently and resolved: left alone. The failing peer keeps the address it had.
  good.last_heard_ms = T0 + 2000;
  // A recognisable pattern and a length of 16 stand for an earlier address. The failing attempt
  // has to leave both untouched and still move its stamp, so that the next try waits a full
  // period.
  memset(bad.heartbeat_sa, 0xAB, sizeof(bad.heartbeat_sa));
  bad.heartbeat_sa_len = 16;
  EXPECT_EQ(cluster_resolve_peers_pass(c.get(), T0 + 2000), 1u);
  EXPECT_EQ(good.resolve_attempt_ms, T0 + 1000);
  EXPECT_EQ(bad.resolve_attempt_ms, T0 + 2000);
  EXPECT_EQ(bad.heartbeat_sa_len, 16u);
  EXPECT_EQ(bad.heartbeat_sa[0], 0xAB);
}

// ---------------------------------------------------------------------------------------------------------------
// Fabric upkeep.

TEST(PeerUpkeep, StaleConnectionsCloseByTheRolesRules) {
  const uint64_t T0 = 1000000;
  VirtualClockScope clock(T0);
  test_support::TempDir dir("peerio");
  auto cfg = node_config(dir.path);
  cfg->raft_heartbeat_ms = 50;    // 5 heartbeats: 250 ms
  cfg->repl_reconnect_ms = 1000;  // the larger: the window is 1000 ms
  add_peer(cfg.get(), 2, "127.0.0.1:1");
  add_peer(cfg.get(), 3, "127.0.0.1:1");
  StatePtr c = make_cluster(cfg.get());
  struct Case {
    const char* name;
    RaftRole role;
    uint32_t leader_id;
    uint32_t peer;  // entry index: 0 is node 2, 1 is node 3
    uint64_t heard_ago;
    bool hang_up, removed, busy;
    bool closed;
  };
  // A leader needs every peer and judges it by silence: 1000 ms is still inside the window, 1001
  // is not. A follower applies silence to its leader alone, and in the other cases a connection
  // closes just because the far end hung up. A removed peer or one with a call in progress is left
  // alone however long it has been silent.
  const Case cases[] = {
      {"leader, heard at the window's edge", RAFT_ROLE_LEADER, 1, 0, 1000, false, false, false, false},
      {"leader, silent past the window", RAFT_ROLE_LEADER, 1, 0, 1001, false, false, false, true},
      {"follower, its leader heard", RAFT_ROLE_FOLLOWER, 2, 0, 1000, false, false, false, false},
      {"follower, its leader silent", RAFT_ROLE_FOLLOWER, 2, 0, 1001, false, false, false, true},
      {"follower, a silent non-leader", RAFT_ROLE_FOLLOWER, 2, 1, 900000, false, false, false, false},
      {"follower, a non-leader that hung up", RAFT_ROLE_FOLLOWER, 2, 1, 0, true, false, false, true},
      {"candidate, a peer that hung up", RAFT_ROLE_CANDIDATE, 0, 1, 0, true, false, false, true},
      {"candidate, a silent peer", RAFT_ROLE_CANDIDATE, 0, 1, 900000, false, false, false, false},
      {"leader, silent but removed", RAFT_ROLE_LEADER, 1, 0, 900000, false, true, false, false},
      {"leader, silent but in use", RAFT_ROLE_LEADER, 1, 0, 900000, false, false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClusterPeer& p = c->peers[k.peer];
    TcpPair pair = tcp_pair();
    // release() hands the descriptor over to the peer entry, so pair.client no longer closes it.
    // Either the pass closes it or the test does so further down.
    p.rpc_fd = pair.client.release();
    p.last_heard_ms = T0 - k.heard_ago;
    p.removed = k.removed ? 1 : 0;
    c->role.store(k.role);
    c->leader_id.store(k.leader_id);
    if (k.hang_up) {
      pair.server.reset();
      // The close of the far end must have arrived before the pass looks at the socket; otherwise
      // the hang-up cases would depend on timing.
      pollfd q = {p.rpc_fd, POLLRDHUP, 0};  // the FIN has arrived
      ASSERT_EQ(poll(&q, 1, SAFETY_MS), 1);
    }
    // The test's own thread holds the mutex during the pass, so the pass must give up on a busy
    // peer rather than wait: waiting here would never end.
    if (k.busy) pthread_mutex_lock(&p.rpc_mutex);
    int before = p.rpc_fd;
    cluster_close_stale_peer_fabric_fds(c.get(), ledger_now_ms());
    if (k.busy) pthread_mutex_unlock(&p.rpc_mutex);
    if (k.closed) {
      EXPECT_EQ(p.rpc_fd, -1);
      // In the hang-up cases the test closed the server end itself, so there is no descriptor left
      // to watch for the end of the stream.
      if (!k.hang_up) {
        EXPECT_TRUE(sees_eof(pair.server.fd));
      }
    } else {
      EXPECT_EQ(p.rpc_fd, before);
      if (!k.hang_up) {
        EXPECT_FALSE(sees_eof(pair.server.fd, 0));
      }
      // The connection survived the pass, so the test closes it and clears the entry; the next
      // case stores its own descriptor in the same field and would otherwise lose this one.
      close(p.rpc_fd);
      p.rpc_fd = -1;
    }
    p.removed = 0;
  }
}

TEST(PeerUpkeep, TheEagerPassDialsMissingConnectionsOfLiveSlotsOnly) {
  struct Case {
    uint32_t repl_connect_timeout_ms, raft_heartbeat_ms, want;
  };
  // The eager dial takes the smaller of the connect timeout and the heartbeat: 5000 and 50 give
  // 50, 20 and 50 give 20. A connect timeout of 0 means no limit of its own, so the heartbeat
  // decides, and a heartbeat of 0 is taken as 100.
  for (Case k : {Case{5000, 50, 50}, Case{20, 50, 20}, Case{0, 50, 50}, Case{5000, 0, 100}, Case{50, 50, 50}})
    EXPECT_EQ(cluster_eager_connect_timeout_ms(k.repl_connect_timeout_ms, k.raft_heartbeat_ms), k.want);

  test_support::TempDir dir("peerio");
  Fd listener = loopback_socket(true);  // the kernel completes connects on its backlog
  Fd refused = loopback_socket(false);
  auto cfg = node_config(dir.path);
  // The four slots cover one case each: node 2 can be reached, node 3 refuses, node 4 is marked
  // removed and node 5 is busy. Nodes 4 and 5 have a working address, so a missing connection
  // there shows a skip and not a failed dial.
  add_peer(cfg.get(), 2, loopback_addr(port_of(listener.fd)));
  add_peer(cfg.get(), 3, loopback_addr(port_of(refused.fd)));
  add_peer(cfg.get(), 4, loopback_addr(port_of(listener.fd)));
  add_peer(cfg.get(), 5, loopback_addr(port_of(listener.fd)));
  StatePtr c = make_cluster(cfg.get());
  ASSERT_EQ(c->peer_count, 4u);
  c->peers[2].removed = 1;
  pthread_mutex_lock(&c->peers[3].rpc_mutex);  // an RPC holds node 5's connection
  LogCapture logs;
  cluster_eager_reconnect_pending_peers(c.get());
  pthread_mutex_unlock(&c->peers[3].rpc_mutex);
  EXPECT_GE(c->peers[0].rpc_fd, 0);
  EXPECT_EQ(c->peers[1].rpc_fd, -1);
  EXPECT_EQ(c->peers[2].rpc_fd, -1);
  EXPECT_EQ(c->peers[3].rpc_fd, -1);
  // Only a dial that succeeded counts, so node 3's refusal shows in the log but not here.
  EXPECT_EQ(c->peer_eager_reconnects_total.load(), 1u);
  EXPECT_EQ(logs.of("peer_dial_failed").size(), 1u);  // node 3's refusal
  int held = c->peers[0].rpc_fd;
  cluster_eager_reconnect_pending_peers(c.get());  // a connection in place is kept, not re-dialled
  EXPECT_EQ(c->peers[0].rpc_fd, held);
  // The second pass keeps node 2's connection and finds node 5's mutex free, which brings the
  // total from 1 to 2.
  EXPECT_EQ(c->peer_eager_reconnects_total.load(), 2u);  // node 5 now
  EXPECT_GE(c->peers[3].rpc_fd, 0);
}

// One tick on the cluster clock: the leader's connection to a silent peer closes, and the same tick dials it again.
TEST(PeerUpkeep, ATickOnTheClusterClockClosesAndRedials) {
  const uint64_t T0 = 700000;
  VirtualClockScope clock(T0);
  test_support::TempDir dir("peerio");
  Fd listener = loopback_socket(true);
  auto cfg = node_config(dir.path);
  cfg->raft_heartbeat_ms = 50;
  cfg->repl_reconnect_ms = 1000;
  add_peer(cfg.get(), 2, loopback_addr(port_of(listener.fd)));
  StatePtr c = make_cluster(cfg.get());
  c->role.store(RAFT_ROLE_LEADER);
  c->leader_id.store(1);
  c->peers[0].last_heard_ms = T0;
  // The old connection belongs to a listener of its own, separate from the address configured for
  // the peer. Its far end therefore shows the close, while the new dial lands on the test's
  // listener.
  TcpPair old = tcp_pair();
  c->peers[0].rpc_fd = old.client.release();
  cluster_sim_fabric_upkeep_tick(c.get());
  EXPECT_FALSE(sees_eof(old.server.fd, 0));
  EXPECT_EQ(c->peer_eager_reconnects_total.load(), 0u);
  // One millisecond past the window of 1000 ms, the larger of five heartbeats (250 ms) and the
  // reconnect period. At T0 the silence was 0, so the first tick neither closed nor dialled.
  clock.set(T0 + 1001);
  cluster_sim_fabric_upkeep_tick(c.get());
  EXPECT_TRUE(sees_eof(old.server.fd));
  EXPECT_GE(c->peers[0].rpc_fd, 0);
  EXPECT_EQ(c->peer_eager_reconnects_total.load(), 1u);
}

// The transport threads end on the stop flag (their sleeps are sliced), so a join returns.
TEST(PeerUpkeep, TheUpkeepAndResolverThreadsEndWhenTheClusterStops) {
  test_support::TempDir dir("peerio");
  Fd refused = loopback_socket(false);
  auto cfg = node_config(dir.path);
  add_peer(cfg.get(), 2, loopback_addr(port_of(refused.fd)));
  StatePtr c = make_cluster(cfg.get());
  LogCapture logs;
  pthread_t upkeep, resolver;
  ASSERT_EQ(pthread_create(&upkeep, nullptr, cluster_fabric_upkeep_thread, c.get()), 0);
  ASSERT_EQ(pthread_create(&resolver, nullptr, cluster_peer_resolver_thread, c.get()), 0);
  // Wait (bounded) until the upkeep thread has made a dial attempt, so the stop meets a running loop.
  for (int i = 0; i < SAFETY_MS / 5 && logs.of("peer_dial_failed").empty(); i++)
    usleep(5000);
  // EXPECT rather than ASSERT: a return here would free the cluster state while both threads still
  // use it, so the stop and the joins below must be reached even on failure.
  EXPECT_FALSE(logs.of("peer_dial_failed").empty());
  c->cluster_stopping.store(1);
  EXPECT_EQ(pthread_join(upkeep, nullptr), 0);
  EXPECT_EQ(pthread_join(resolver, nullptr), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Control link re-formed.

TEST(PeerCtrlLink, AReformedLinkPullsTheCampaignForwardOnlyWhenNoLeaderIsHeard) {
  const uint64_t T0 = 900000;
  VirtualClockScope clock(T0);
  test_support::TempDir dir("peerio");
  auto cfg = node_config(dir.path);
  cfg->raft_heartbeat_ms = 100;  // a leader is quiet after 200 ms
  cfg->raft_election_min_ms = 50;
  cfg->raft_election_max_ms = 50;  // no jitter
  add_peer(cfg.get(), 2, "127.0.0.1:1");
  StatePtr c = make_cluster(cfg.get());
  struct Case {
    const char* name;
    RaftRole role;
    uint32_t leader_id;
    uint64_t contact_ago;
    uint64_t deadline;
    bool stopping;
    bool rearmed;
  };
  // Without a leader the silence must reach the election maximum: 50 ms re-arms and 49 does not.
  // With a known leader it must reach two heartbeats: 150 ms is too short and 200 is enough. The
  // deadline only moves forward in time towards now, so one already at T0 - 1 is kept.
  const Case cases[] = {
      {"no leader, long silence", RAFT_ROLE_FOLLOWER, 0, 100000, T0 + 5000, false, true},
      {"no leader, silence past the election maximum", RAFT_ROLE_FOLLOWER, 0, 50, T0 + 5000, false, true},
      {"no leader, silence under the election maximum", RAFT_ROLE_FOLLOWER, 0, 49, T0 + 5000, false, false},
      {"a leader heard 150 ms ago", RAFT_ROLE_FOLLOWER, 2, 150, T0 + 5000, false, false},
      {"a leader quiet for 200 ms", RAFT_ROLE_FOLLOWER, 2, 200, T0 + 5000, false, true},
      {"this node leads", RAFT_ROLE_LEADER, 1, 100000, T0 + 5000, false, false},
      {"stopping", RAFT_ROLE_FOLLOWER, 0, 100000, T0 + 5000, true, false},
      {"the campaign is already due earlier", RAFT_ROLE_CANDIDATE, 0, 100000, T0 - 1, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture logs;
    c->role.store(k.role);
    c->leader_id.store(k.leader_id);
    c->last_leader_contact_ms = T0 - k.contact_ago;
    c->election_deadline_ms.store(k.deadline);
    c->cluster_stopping.store(k.stopping ? 1 : 0);
    cluster_ctrl_link_ready(c.get());
    // Minimum and maximum are both 50, so the random delay can only be 0 and a re-armed deadline
    // equals T0 exactly.
    EXPECT_EQ(c->election_deadline_ms.load(), k.rearmed ? T0 : k.deadline);
    auto lines = logs.of("election_heal_rearm");
    ASSERT_EQ(lines.size(), k.rearmed ? 1u : 0u);
    if (k.rearmed) {
      EXPECT_EQ(lines[0].message, "[cluster] control link re-formed with no leader heard: next campaign in 0ms\n");
    }
  }
  c->cluster_stopping.store(0);
}

TEST(PeerCtrlLink, TheJitterStaysWithinTheElectionSpread) {
  const uint64_t T0 = 900000;
  VirtualClockScope clock(T0);
  test_support::TempDir dir("peerio");
  auto cfg = node_config(dir.path);
  cfg->raft_election_min_ms = 100;
  cfg->raft_election_max_ms = 300;
  add_peer(cfg.get(), 2, "127.0.0.1:1");
  StatePtr c = make_cluster(cfg.get());
  c->role.store(RAFT_ROLE_FOLLOWER);
  c->leader_id.store(0);
  c->last_leader_contact_ms = 0;
  bool moved = false;
  for (int round = 0; round < 64; round++) {
    uint64_t state = c->election_rng_state;
    // The deadline is put back 10 s ahead in each round, because a re-arm never postpones: left at
    // the previous result, a later draw would be ignored.
    c->election_deadline_ms.store(T0 + 10000);
    cluster_ctrl_link_ready(c.get());
    uint64_t d = c->election_deadline_ms.load();
    EXPECT_GE(d, T0);
    // The delay is drawn from 0 up to the maximum minus the minimum, 300 - 100 = 200, and both
    // ends are possible.
    EXPECT_LE(d, T0 + 200);
    EXPECT_NE(c->election_rng_state, state);  // each draw advances the generator
    moved |= d != T0;
  }
  EXPECT_TRUE(moved);  // 64 draws over 201 values are not all zero
}

// ---------------------------------------------------------------------------------------------------------------
// The fabric-port peer check.

TEST(PeerAuth, AFabricPeerWithoutAMatchingCertificateIsRefused) {
  char err[128];
  // 77 is no configured node, so a 0 afterwards proves that a refusal clears the output rather
  // than leaving it as it was.
  uint32_t node_id = 77;
  EXPECT_EQ(cluster_authenticate_fabric_peer(nullptr, 3, &node_id, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "no cluster state");
  EXPECT_EQ(node_id, 0u);
  test_support::TempDir dir("peerio");
  auto cfg = node_config(dir.path);
  add_peer(cfg.get(), 2, "127.0.0.1:1");
  StatePtr c = make_cluster(cfg.get());
  TcpPair pair = tcp_pair();  // a plain connection: no session, so no certificate to match
  node_id = 77;
  EXPECT_EQ(cluster_authenticate_fabric_peer(c.get(), pair.server.fd, &node_id, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "peer cert matches no configured cluster node");
  EXPECT_EQ(node_id, 0u);
}

// A fabric TLS client is the configured node whose address host its certificate carries, and none other.
TEST(PeerAuth, AFabricPeerIsTheConfiguredNodeItsCertificateProves) {
  test_support::TempDir dir("peerio");
  test_support::TestCa ca(dir.path, "cluster-ca");
  test_support::TestIdentity server_id = ca.issue("server");
  auto cfg = node_config(dir.path);
  add_peer(cfg.get(), 2, "127.0.0.1:1");
  add_peer(cfg.get(), 3, "127.0.0.1:1");
  StatePtr c = make_cluster(cfg.get());
  auto tls_settings = [&](const test_support::TestIdentity& id, bool mtls) {
    // Works on a copy, so the configuration the cluster was made from stays without TLS. All
    // identities come from the same CA, so every handshake succeeds and the cases differ in the
    // node match alone.
    std::unique_ptr<NodeConfig> t(new NodeConfig(*cfg));
    t->network_tls_enabled = 1;
    t->network_mtls_required = mtls ? 1 : 0;
    snprintf(t->network_tls_cert_file, sizeof(t->network_tls_cert_file), "%s", id.cert_path.c_str());
    snprintf(t->network_tls_key_file, sizeof(t->network_tls_key_file), "%s", id.key_path.c_str());
    snprintf(t->network_tls_ca_file, sizeof(t->network_tls_ca_file), "%s", ca.cert_path().c_str());
    return t;
  };
  // Mutual TLS makes the server ask for the client's certificate; without one the check would have
  // nothing to compare with the configured nodes.
  auto server_cfg = tls_settings(server_id, true);
  char err[256] = "";
  TlsServerContext* server = ledger_tls_server_create(server_cfg.get(), err, sizeof(err));
  ASSERT_NE(server, nullptr) << err;
  struct Case {
    const char* name;
    std::vector<std::string> ips;
    int rc;
    uint32_t node_id;
  } cases[] = {
      {"node 3's address", {"127.0.0.3"}, 0, 3},
      {"node 2's address", {"127.0.0.2"}, 0, 2},
      {"both nodes' addresses: a cluster node, but which is not proven", {"127.0.0.3", "127.0.0.2"}, 0, 0},
      {"this node's own address only", {"127.0.0.1"}, -1, 0},
      {"no configured address", {"127.0.0.9"}, -1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test_support::TestCertSpec spec;
    spec.ip_names = k.ips;
    test_support::TestIdentity client_id = ca.issue("client", spec);
    auto client_cfg = tls_settings(client_id, true);
    TcpPair pair = tcp_pair();
    int accepted = -1;
    // The handshake needs both ends to take turns on blocking sockets, so the accepting side runs
    // on a thread while this one connects.
    std::thread t([&] { accepted = ledger_tls_accept_fd(server, pair.server.fd, nullptr, 0); });
    char connect_err[256] = "";
    int connected =
        ledger_tls_connect_fd(client_cfg.get(), "127.0.0.1", pair.client.fd, connect_err, sizeof(connect_err));
    // Joined before accepted is read, which makes the thread's result visible here, and before the
    // ASSERTs, since returning with a joinable thread would terminate the process.
    t.join();
    ASSERT_EQ(connected, 0) << connect_err;
    ASSERT_EQ(accepted, 0);
    uint32_t node_id = 77;
    err[0] = 0;
    EXPECT_EQ(cluster_authenticate_fabric_peer(c.get(), pair.server.fd, &node_id, err, sizeof(err)), k.rc) << err;
    EXPECT_EQ(node_id, k.node_id);
    if (k.rc != 0) {
      EXPECT_STREQ(err, "peer cert matches no configured cluster node");
    }
    // Both outputs are optional: with null pointers the verdict is the same as before.
    EXPECT_EQ(cluster_authenticate_fabric_peer(c.get(), pair.server.fd, nullptr, nullptr, 0), k.rc);
    // Both ends are discarded before pair closes them at the end of the round, because the next
    // round's sockets may receive the same descriptor numbers.
    ledger_tls_discard_fd(pair.server.fd);
    ledger_tls_discard_fd(pair.client.fd);
  }
  // Every round accepts with this one context, so it is freed only after the loop.
  ledger_tls_server_free(server);
}

}  // namespace
