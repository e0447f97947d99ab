// The TCP control fabric over loopback: fabrics and hand-made peers on free ports exchange frames in order, the
// lower id dials, HELLOs and frame lengths are judged, full queues shed droppable frames first, and shutdown aborts
// a dial stuck in connect. The back-off, the breaker, the HELLO codec and the address rule are checked as the pure
// functions the fabric runs, so no test waits out a default back-off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "cluster/ledger_cluster.h"
#include "foundation/ledger_endian.h"
#include "support/test_ports.h"

namespace {

using clustertest::LogCapture;
using Bytes = std::vector<uint8_t>;

// Milliseconds. It bounds the polling in eventually(), the wait in Inbox::wait_for(), the receive
// time-out of hand-made sockets and one poll() call, so a broken condition fails a test instead of
// hanging it.
constexpr int DEADLINE_MS = 10000;  // a bound for conditions that hold within milliseconds

// Polls cond until it holds or the deadline passes.
bool eventually(const std::function<bool()>& cond, int deadline_ms = DEADLINE_MS) {
  // The end time is fixed once, on the steady clock, so neither slow conditions nor a change of
  // the wall clock stretches the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  // The condition is tested before the clock, so it runs at least once even with a deadline of 0.
  // It may run many times, so it should have no side effects.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What a fabric's receive callback got, in arrival order.
struct Inbox {
  struct Frame {
    // The peer id passed to the callback, which from() filters on.
    uint32_t peer;
    Bytes body;
  };
  // Guards frames, which the callback fills while the test thread waits and reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Frame> frames;
  // Static, so that it can be passed as a plain function pointer; the Inbox itself travels in user
  // and must outlive the fabric that was given it.
  static void on_recv(void* user, uint32_t peer, const uint8_t* body, uint32_t len) {
    Inbox* in = static_cast<Inbox*>(user);
    std::lock_guard<std::mutex> g(in->mu);
    // The body is copied here, so the stored frame does not depend on the callback's buffer after
    // the call returns.
    in->frames.push_back(Frame{peer, Bytes(body, body + len)});
    in->cv.notify_all();
  }
  // Waits for a total over all senders since the Inbox was made, as frames are not taken out. It
  // returns at once if the count is already reached, and false if the deadline passes first. More
  // than count frames may be there on return, so tests that need an exact number check the size
  // afterwards.
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::milliseconds(DEADLINE_MS), [&] { return frames.size() >= count; });
  }
  // Returns a copy made under the lock, so a test can walk it without holding mu while more frames
  // arrive. The order among one peer's frames is kept.
  std::vector<Frame> from(uint32_t peer) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Frame> out;
    for (const Frame& f : frames)
      if (f.peer == peer) out.push_back(f);
    return out;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return frames.size();
  }
};

// Lets unique_ptr end a fabric with cluster_tcp_shutdown. Locals are destroyed in reverse order,
// so tests declare an Inbox before the fabric that writes to it; the other way round, a late
// callback could touch a dead Inbox.
struct FabricFree {
  void operator()(ClusterTcpFabric* f) const { cluster_tcp_shutdown(f); }
};
using FabricPtr = std::unique_ptr<ClusterTcpFabric, FabricFree>;

// Short settings: reconnect 5 ms (cap 40 ms), a 10 ms poll period, and an I/O time-out long enough that a busy
// test machine never cuts a hand-made peer's HELLO short.
NodeConfig node_config(uint32_t node_id, uint16_t port) {
  // The port goes both into node_addr and into heartbeat_port, so a test that changes just one of
  // them makes the two disagree on purpose.
  NodeConfig c;
  ledger_config_defaults(&c);
  c.node_id = node_id;
  snprintf(c.node_addr, sizeof(c.node_addr), "127.0.0.1:%u", unsigned(port));
  c.heartbeat_port = port;
  c.heartbeat_reconnect_ms = 5;
  // This is the back-off cap here: 64 x 5 ms would be 320 ms, and the smaller 40 ms wins.
  c.raft_election_max_ms = 40;
  c.raft_heartbeat_ms = 10;
  c.heartbeat_io_timeout_ms = 2000;
  return c;
}

// May return null: EXPECT_NE records the failure but does not stop the test, because the ASSERT
// macros cannot be used in a function that returns a value. Callers check the pointer before they
// use it.
FabricPtr make_fabric(const NodeConfig& c, Inbox* inbox) {
  // Zeroed, so that the failure text printed below is a valid string even if nothing was written
  // to it.
  char err[256] = {0};
  FabricPtr f(cluster_tcp_init(&c, Inbox::on_recv, inbox, err, sizeof(err)));
  EXPECT_NE(f, nullptr) << err;
  return f;
}

std::string addr_of(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A frame body that names its sender, its sequence number and its length.
Bytes body_of(uint32_t from, uint32_t seq, uint32_t len) {
  // The fill byte is seq * 7 + from modulo 256, so neighbouring frames differ throughout and not
  // just in their header. For example, from 2 with seq 1 gives bytes of 9.
  Bytes b(len, uint8_t(seq * 7 + from));
  // A body shorter than 8 bytes has no room for the two numbers and consists of the fill byte
  // alone; the length-1 frames rely on this.
  if (len >= 8) {
    put_u32le(b.data(), from);
    put_u32le(b.data() + 4, seq);
  }
  return b;
}

// ---- hand-made peers -------------------------------------------------------------------------------------------

struct Sock {
  // The owned descriptor, or -1 for none. A test that closes it early must set it to -1: otherwise
  // the destructor would close the same number again, which by then may belong to a socket opened
  // by a fabric.
  int fd = -1;
  explicit Sock(int f = -1) : fd(f) {}
  ~Sock() {
    if (fd >= 0) close(fd);
  }
  // Copying is forbidden because both copies would close the same descriptor.
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
};

// Opens a blocking loopback connection and returns its descriptor, which the caller must close, or
// -1 on failure. Success means that the kernel completed the handshake; the listener need not have
// called accept().
int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  // Without a receive time-out, a fabric that fails to close or answer would block recv() forever.
  // 10000 / 1000 gives 10 whole seconds.
  struct timeval tv = {DEADLINE_MS / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Small writes leave at once instead of being held back and merged, which keeps a frame sent in
  // several pieces from being joined up by the sender.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Repeats send() because one call may take just part of the buffer. An empty buffer counts as
// sent.
bool send_all(int fd, const Bytes& b) {
  size_t off = 0;
  for (int n = 0; off < b.size() && n < 1000; n++) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the whole test program.
    ssize_t w = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += size_t(w);
  }
  return off == b.size();
}

// A complete, valid HELLO for node_id. Tests for malformed ones start from it and change single
// bytes.
Bytes hello(uint32_t node_id) {
  Bytes b(CLUSTER_TCP_HELLO_WIRE);
  cluster_tcp_hello_encode(b.data(), node_id);
  return b;
}

// The length prefix is big-endian, so 4096 becomes 0, 0, 16, 0. The numbers that body_of() puts
// inside a body are little-endian.
Bytes prefix(uint32_t len) { return Bytes{uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)}; }

Bytes wire_frame(const Bytes& body) {
  Bytes b = prefix(uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// True when the fabric closed the connection (end of stream or reset) within the deadline.
bool closed_by_peer(int fd) {
  uint8_t sink[4096];
  // Data the fabric sent before it closed is read and thrown away until the end of the stream
  // shows. The loop is bounded so that a peer that keeps sending cannot hold the test.
  for (int n = 0; n < 1000; n++) {
    ssize_t r = recv(fd, sink, sizeof(sink), 0);
    if (r == 0) return true;
    // A reset also counts as closed: TCP may send one when a socket is closed with unread input,
    // as happens when a HELLO is refused early. A receive time-out has another errno and gives
    // false.
    if (r < 0) return errno == ECONNRESET;
  }
  return false;
}

// Reads one framed message the fabric sent (prefix and body); empty on failure.
Bytes read_frame(int fd) {
  uint8_t p[4];
  // MSG_WAITALL joins partial arrivals, so a result other than 4 means an end of stream, an error
  // or a time-out.
  if (recv(fd, p, 4, MSG_WAITALL) != 4) return {};
  uint32_t len = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  Bytes b(len);
  if (len == 0 || len > CLUSTER_TCP_MAX_FRAME || recv(fd, b.data(), len, MSG_WAITALL) != ssize_t(len)) return {};
  return b;
}

// Finds text anywhere inside a message of the given event. It searches all that the capture holds,
// so in a table test a line logged by an earlier case can match as well.
bool logged(const LogCapture& logs, const std::string& event, const std::string& text) {
  for (const LogCapture::Line& l : logs.of(event))
    if (l.message.find(text) != std::string::npos) return true;
  return false;
}

// A fabric of node 5 that knows node 2 (which it never dials) and a raw socket that becomes node 2's link.
struct AcceptingNode {
  // The member order matters: fabric is destroyed first, while the inbox its callback writes to
  // still exists.
  uint16_t port = test_support::free_port();
  Inbox inbox;
  FabricPtr fabric;
  AcceptingNode() {
    fabric = make_fabric(node_config(5, port), &inbox);
    // A constructor cannot use the ASSERT macros, so it stops early and leaves fabric null. Each
    // test checks that before it goes on.
    if (fabric == nullptr) return;
    EXPECT_EQ(cluster_tcp_register_peer(fabric.get(), 2, "127.0.0.1:1"), 0);
    EXPECT_EQ(cluster_tcp_start(fabric.get()), 0);
  }
  // A connection that sent HELLO 2 and is node 2's READY link (after link_ready_total moved past ready_before).
  int link_as_node_2() {
    // Taken before connecting, since the link may be up before the next statement runs. When an
    // older link of node 2 is still READY, peer_alive is 1 all along and could not show that the
    // new connection took over; the growing total does.
    uint64_t ready_before = cluster_tcp_link_ready_total(fabric.get());
    int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(send_all(fd, hello(2)));
    EXPECT_TRUE(eventually([&] { return cluster_tcp_link_ready_total(fabric.get()) > ready_before; }));
    EXPECT_EQ(cluster_tcp_peer_alive(fabric.get(), 2), 1);
    // The caller owns the descriptor, and the tests wrap it in a Sock. When one of the checks
    // above failed it may still be returned, even as -1, which Sock accepts.
    return fd;
  }
};

// ---- three fabrics ---------------------------------------------------------------------------------------------

TEST(ClusterTcp, ThreeFabricsLinkOncePerPairAndDeliverInOrder) {
  LogCapture logs;
  // In ascending order, so that a lower index means a lower id; the expectations below about who
  // dials whom depend on it.
  const uint32_t ids[3] = {2, 5, 9};
  std::vector<uint16_t> ports = test_support::free_ports(3);
  Inbox inbox[3];
  FabricPtr f[3];
  for (int i = 0; i < 3; i++) {
    f[i] = make_fabric(node_config(ids[i], ports[i]), &inbox[i]);
    ASSERT_NE(f[i], nullptr);
    EXPECT_EQ(cluster_tcp_listen_port(f[i].get()), ports[i]);
  }
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      if (i != j) {
        // Both sides register each other, and all of it happens before any fabric starts.
        ASSERT_EQ(cluster_tcp_register_peer(f[i].get(), ids[j], addr_of(ports[j]).c_str()), 0);
      }
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(cluster_tcp_start(f[i].get()), 0);
  EXPECT_EQ(cluster_tcp_start(f[0].get()), -1);  // once only
  ASSERT_TRUE(eventually([&] {
    return cluster_tcp_all_peers_ready(f[0].get()) && cluster_tcp_all_peers_ready(f[1].get()) &&
           cluster_tcp_all_peers_ready(f[2].get());
  }));

  // Every pair, both ways: 40 frames of lengths from 1 to 4096, in order per sender.
  const uint32_t per_pair = 40;
  // Sequence 0 has the minimum length 1 and sequence 1 the maximum 4096. The others grow by 97:
  // sequence 2 has 8 + 194 = 202 bytes and sequence 39 has 3791, so none exceeds the limit.
  auto len_of = [](uint32_t seq) { return seq == 0 ? 1u : seq == 1 ? CLUSTER_TCP_MAX_FRAME : 8 + seq * 97; };
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      if (i != j)
        for (uint32_t seq = 0; seq < per_pair; seq++) {
          Bytes b = body_of(ids[i], seq, len_of(seq));
          // Odd sequence numbers are sent as droppable. With 40 frames for a queue of 1024 none
          // may be shed, so the receiver must still get them all.
          ASSERT_EQ(cluster_tcp_send(f[i].get(), ids[j], b.data(), uint32_t(b.size()), seq % 2), 0);
        }
  for (int j = 0; j < 3; j++) {
    // Two senders with 40 frames each make 80. The total says nothing of the split, hence the
    // exact count per sender below.
    ASSERT_TRUE(inbox[j].wait_for(2 * per_pair));
    for (int i = 0; i < 3; i++) {
      if (i == j) continue;
      std::vector<Inbox::Frame> got = inbox[j].from(ids[i]);
      ASSERT_EQ(got.size(), per_pair) << "from " << ids[i] << " to " << ids[j];
      for (uint32_t seq = 0; seq < per_pair; seq++)
        EXPECT_EQ(got[seq].body, body_of(ids[i], seq, len_of(seq))) << "from " << ids[i] << " seq " << seq;
    }
  }

  // The lower id dials: node 2 dials 5 and 9, node 5 dials 9, node 9 dials nobody. One link per pair.
  EXPECT_GE(cluster_tcp_peer_dials_total(f[0].get(), 5), 1u);
  // Only a lower bound is checked on the dialling side, since an attempt may be repeated before a
  // link forms. The side with the higher id must stay at exactly 0.
  EXPECT_GE(cluster_tcp_peer_dials_total(f[0].get(), 9), 1u);
  EXPECT_GE(cluster_tcp_peer_dials_total(f[1].get(), 9), 1u);
  EXPECT_EQ(cluster_tcp_peer_dials_total(f[1].get(), 2), 0u);
  EXPECT_EQ(cluster_tcp_peer_dials_total(f[2].get(), 2), 0u);
  EXPECT_EQ(cluster_tcp_peer_dials_total(f[2].get(), 5), 0u);
  for (int i = 0; i < 3; i++) {
    // One link to each of the two peers. Together with 0 drops this shows that no link was
    // replaced or formed a second time.
    EXPECT_EQ(cluster_tcp_link_ready_total(f[i].get()), 2u) << ids[i];
    EXPECT_EQ(cluster_tcp_link_drops_total(f[i].get()), 0u) << ids[i];
  }
  // Slots follow the order of registration: node 5 registered 2 and then 9, and an unused slot
  // answers 0.
  EXPECT_EQ(cluster_tcp_peer_id_at(f[1].get(), 0), 2u);
  EXPECT_EQ(cluster_tcp_peer_id_at(f[1].get(), 1), 9u);
  EXPECT_EQ(cluster_tcp_peer_id_at(f[1].get(), 2), 0u);
}

// ---- handshake -------------------------------------------------------------------------------------------------

TEST(ClusterTcp, InboundHellosAreJudgedBeforeAnyLinkForms) {
  LogCapture logs;
  AcceptingNode node;
  ASSERT_NE(node.fabric, nullptr);
  ClusterTcpFabric* f = node.fabric.get();
  // Overwrites the four magic bytes that follow the 4-byte prefix. The value used below differs
  // from the valid magic in a single byte.
  auto with_magic = [](uint32_t magic) {
    Bytes b = hello(2);
    put_u32le(b.data() + 4, magic);
    return b;
  };
  Bytes wrong_type = hello(2);
  // Offset 9 holds the type, 0xFE in a valid HELLO.
  wrong_type[9] = 0xFD;
  Bytes long_prefix = hello(2);
  // The lowest byte of the big-endian length: the prefix now announces 13 bytes where a HELLO has
  // 12.
  long_prefix[3] = 13;
  const Bytes full = hello(2);
  // The 4 prefix bytes and 5 of the 12 body bytes, so the length is accepted and the body then
  // ends too soon.
  const Bytes half_body(full.begin(), full.begin() + 9);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* event;
    const char* text;
    // True for a HELLO that is malformed or cut short, which the discard counter counts. A
    // well-formed HELLO from an id that may not dial in is rejected without being counted there.
    bool discarded;
  } cases[] = {
      {"higher id", hello(7), "heartbeat_event", "reject inbound HELLO from id=7 (>= self 5)", false},
      {"own id", hello(5), "heartbeat_event", "reject inbound HELLO from id=5 (>= self 5)", false},
      {"unknown lower id", hello(3), "heartbeat_event", "HELLO from unknown peer id=3", false},
      {"bad magic", with_magic(0x4C435453), "accept_discarded", "bad hello magic/type", true},
      {"bad type", wrong_type, "accept_discarded", "bad hello magic/type", true},
      {"length 13", long_prefix, "accept_discarded", "hello length mismatch", true},
      {"two bytes", Bytes{0, 0}, "accept_discarded", "short read of hello length", true},
      {"half a body", half_body, "accept_discarded", "short read of hello body", true},
  };
  // The running total the fabric should show. Checking it after every case catches one that is
  // counted wrongly or twice.
  uint64_t discarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sock s(connect_to(node.port));
    ASSERT_GE(s.fd, 0);
    ASSERT_TRUE(send_all(s.fd, c.bytes));
    shutdown(s.fd, SHUT_WR);  // a short HELLO ends here
    // The wait for the close comes first: the log and the counters below are read without polling,
    // so the test requires them to be up to date by the time the connection closes.
    EXPECT_TRUE(closed_by_peer(s.fd));
    EXPECT_TRUE(logged(logs, c.event, c.text));
    // The counter backs up the log check where cases share a text: bad magic and bad type log the
    // same words, but each must raise the count by one.
    discarded += c.discarded ? 1 : 0;
    EXPECT_EQ(cluster_tcp_accept_discarded_total(f), discarded);
    EXPECT_EQ(cluster_tcp_peer_state(f, 2), CLUSTER_TCP_DISCONNECTED);
  }
  EXPECT_EQ(cluster_tcp_link_ready_total(f), 0u);
}

TEST(ClusterTcp, SecondHelloSupersedesTheReadyLink) {
  LogCapture logs;
  AcceptingNode node;
  ASSERT_NE(node.fabric, nullptr);
  ClusterTcpFabric* f = node.fabric.get();
  Sock first(node.link_as_node_2());
  // The counter takes in each accepted HELLO that finds the link down, so even the very first
  // connection makes it 1. No link was closed by that, hence the 0 for the close reason.
  EXPECT_EQ(cluster_tcp_superseded_while_down(f), 1u);
  EXPECT_EQ(cluster_tcp_close_reason_count(f, CLUSTER_TCP_CLOSE_SUPERSEDED), 0u);

  // The first socket is still open here, so this HELLO meets a READY link and must replace it.
  Sock second(node.link_as_node_2());
  EXPECT_TRUE(closed_by_peer(first.fd));
  EXPECT_EQ(cluster_tcp_superseded_while_ready(f), 1u);
  EXPECT_EQ(cluster_tcp_close_reason_count(f, CLUSTER_TCP_CLOSE_SUPERSEDED), 1u);
  EXPECT_EQ(cluster_tcp_link_ready_total(f), 2u);
  EXPECT_TRUE(logged(logs, "superseded_while_ready", "peer=2 inbound hello REPLACED a CONN_READY link"));

  // The new connection carries the link both ways.
  Bytes out = body_of(5, 1, 300);
  // Read back on the second socket, which shows that outgoing frames follow the replacement and
  // not the old connection.
  ASSERT_EQ(cluster_tcp_send(f, 2, out.data(), uint32_t(out.size()), 0), 0);
  EXPECT_EQ(read_frame(second.fd), out);
  Bytes in = body_of(2, 1, 64);
  ASSERT_TRUE(send_all(second.fd, wire_frame(in)));
  ASSERT_TRUE(node.inbox.wait_for(1));
  EXPECT_EQ(node.inbox.from(2).at(0).body, in);

  // Its end drops the link; the next HELLO finds it down.
  close(second.fd);
  second.fd = -1;
  EXPECT_TRUE(eventually([&] { return cluster_tcp_peer_alive(f, 2) == 0; }));
  EXPECT_EQ(cluster_tcp_link_drops_total(f), 2u);  // superseded, then closed
  // A plain end of stream from the other side is counted as IO_ERROR; the close reasons have no
  // separate entry for it.
  EXPECT_EQ(cluster_tcp_close_reason_count(f, CLUSTER_TCP_CLOSE_IO_ERROR), 1u);
  Sock third(node.link_as_node_2());
  EXPECT_EQ(cluster_tcp_superseded_while_down(f), 2u);
  EXPECT_EQ(cluster_tcp_superseded_while_ready(f), 1u);
}

// ---- framing ---------------------------------------------------------------------------------------------------

TEST(ClusterTcp, FrameLengthsOutsideOneTo4096CloseWithProtocolError) {
  LogCapture logs;
  AcceptingNode node;
  ASSERT_NE(node.fabric, nullptr);
  ClusterTcpFabric* f = node.fabric.get();
  struct Case {
    // The value announced in the prefix. For the refused cases no body follows, so the fabric has
    // to judge the length by itself.
    uint32_t len;
    bool passes;
    bool in_pieces;  // prefix and body in several writes
  } cases[] = {{4096, true, false}, {1, true, false},     {4096, true, true},
               {0, false, false},   {4097, false, false}, {0xFFFFFFFFu, false, true}};
  uint64_t protocol_errors = 0;
  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    // A new connection for each case, as a refused length ends the link. After a passing case the
    // old socket may or may not have been noticed as closed; link_as_node_2() works either way
    // because it waits for the ready count to grow.
    Sock s(node.link_as_node_2());
    Bytes body = c.passes ? body_of(2, c.len, c.len) : Bytes{};
    Bytes wire = prefix(c.len);
    wire.insert(wire.end(), body.begin(), body.end());
    if (c.in_pieces) {
      // The step triples, so the pieces have 1, 3, 9, 27 bytes and so on. The first two split the
      // prefix as 1 + 3, the body starts at offset 4 in a write of its own, and std::min cuts the
      // last piece to what is left.
      for (size_t at = 0, step = 1; at < wire.size(); at += step, step *= 3)
        ASSERT_TRUE(send_all(s.fd, Bytes(wire.begin() + at, wire.begin() + std::min(wire.size(), at + step))));
    } else {
      ASSERT_TRUE(send_all(s.fd, wire));
    }
    if (c.passes) {
      // The count grows before the wait, so the wait is for this case's frame and not satisfied by
      // earlier ones.
      ASSERT_TRUE(node.inbox.wait_for(++delivered));
      EXPECT_EQ(node.inbox.from(2).back().body, body);
      EXPECT_EQ(cluster_tcp_peer_alive(f, 2), 1);
    } else {
      EXPECT_TRUE(closed_by_peer(s.fd));
      protocol_errors++;
      EXPECT_TRUE(logged(logs, "heartbeat_event", "bogus frame len=" + std::to_string(c.len) + " from peer 2"));
    }
    // Checked after passing cases too, so a valid frame that was wrongly counted as an error would
    // show.
    EXPECT_EQ(cluster_tcp_close_reason_count(f, CLUSTER_TCP_CLOSE_PROTOCOL_ERROR), protocol_errors);
  }
  // The total proves that no refused length reached the receive callback.
  EXPECT_EQ(node.inbox.size(), delivered);
}

// ---- out queues ------------------------------------------------------------------------------------------------

TEST(ClusterTcp, SendRefusesWhatNoLinkCouldCarry) {
  AcceptingNode node;
  ASSERT_NE(node.fabric, nullptr);
  ClusterTcpFabric* f = node.fabric.get();
  // One byte above the limit. The same buffer serves the other calls, so each of them is refused
  // for the one argument that is wrong.
  Bytes big(CLUSTER_TCP_MAX_FRAME + 1, 1);
  EXPECT_EQ(cluster_tcp_send(f, 2, big.data(), 0, 0), -1);
  EXPECT_EQ(cluster_tcp_send(f, 2, big.data(), uint32_t(big.size()), 0), -1);
  EXPECT_EQ(cluster_tcp_send(f, 2, nullptr, 8, 0), -1);
  EXPECT_EQ(cluster_tcp_send(f, 3, big.data(), 8, 0), -1);  // unknown peer
  EXPECT_EQ(cluster_tcp_send(nullptr, 2, big.data(), 8, 0), -1);
  EXPECT_EQ(cluster_tcp_queue_depth(f, 2), 0);
  EXPECT_EQ(cluster_tcp_refused_total(f), 0u);  // refusals by a full queue only
}

// Node 2's queue to node 5 fills while neither runs; then both start and node 5 receives what was kept, in order.
TEST(ClusterTcp, FullQueueShedsItsOldestDroppableFrameOrRefuses) {
  struct Case {
    const char* name;
    // A position equals the sequence number in the loop below, counted from 0, so the value 9 is
    // the 10th frame.
    std::vector<uint32_t> droppable;  // positions among the first 1024 frames
    uint32_t extra;                   // non-droppable frames sent once the queue is full
    // The sequence numbers the full queue should shed, in order: one for each extra frame that
    // finds a droppable one. Once they run out, further extra frames are refused.
    std::vector<uint32_t> evicted;
  } cases[] = {
      {"oldest droppable is the 10th", {9, 20, 700}, 2, {9, 20}},
      {"only the newest is droppable", {1023}, 1, {1023}},
      {"nothing droppable", {}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> ports = test_support::free_ports(2);
    Inbox inbox2, inbox5;
    FabricPtr f2 = make_fabric(node_config(2, ports[0]), &inbox2);
    FabricPtr f5 = make_fabric(node_config(5, ports[1]), &inbox5);
    ASSERT_TRUE(f2 != nullptr && f5 != nullptr);
    ASSERT_EQ(cluster_tcp_register_peer(f2.get(), 5, addr_of(ports[1]).c_str()), 0);
    ASSERT_EQ(cluster_tcp_register_peer(f5.get(), 2, addr_of(ports[0]).c_str()), 0);
    std::vector<uint32_t> expected;
    uint32_t non_droppable = 0;
    for (uint32_t seq = 0; seq < CLUSTER_TCP_QUEUE_CAP + c.extra; seq++) {
      bool droppable = false;
      for (uint32_t d : c.droppable)
        droppable |= d == seq;
      Bytes b = body_of(2, seq, 16);
      // Extra frame number seq - 1024 + 1 is refused when fewer frames than that can be evicted.
      // In the first case 1024 and 1025 need one and two evictions and both fit; in the last, 1024
      // needs one and there is none. The first comparison also keeps the unsigned subtraction from
      // wrapping.
      bool refused = seq >= CLUSTER_TCP_QUEUE_CAP && c.evicted.size() < seq - CLUSTER_TCP_QUEUE_CAP + 1;
      ASSERT_EQ(cluster_tcp_send(f2.get(), 5, b.data(), uint32_t(b.size()), droppable), refused ? -1 : 0) << seq;
      // A refused frame was never queued, so it enters neither the expected list nor the count of
      // non-droppable frames.
      if (refused) continue;
      non_droppable += droppable ? 0 : 1;
      bool evicted = false;
      for (uint32_t e : c.evicted)
        evicted |= e == seq;
      if (!evicted) expected.push_back(seq);
    }
    // Each accepted extra frame takes the place of an evicted one, so the depth stays at the cap:
    // in the first case 1024 - 2 + 2.
    EXPECT_EQ(cluster_tcp_queue_depth(f2.get(), 5), int(CLUSTER_TCP_QUEUE_CAP));
    EXPECT_EQ(cluster_tcp_out_depth_max(f2.get()), CLUSTER_TCP_QUEUE_CAP);
    EXPECT_EQ(cluster_tcp_dropped_total(f2.get()), c.evicted.size());
    EXPECT_EQ(cluster_tcp_refused_total(f2.get()), c.extra - c.evicted.size());
    // Only accepted non-droppable frames are counted as queued without a link. The first case
    // gives 1024 - 3 + 2 = 1023, the other two give 1024.
    EXPECT_EQ(cluster_tcp_queued_not_ready_total(f2.get()), non_droppable);

    ASSERT_EQ(cluster_tcp_start(f5.get()), 0);
    ASSERT_EQ(cluster_tcp_start(f2.get()), 0);
    ASSERT_TRUE(inbox5.wait_for(expected.size()));
    std::vector<Inbox::Frame> got = inbox5.from(2);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
      EXPECT_EQ(got[i].body, body_of(2, expected[i], 16)) << i;
    // Polled, because the receiver may have the last frame before the sender's depth reads 0.
    EXPECT_TRUE(eventually([&] { return cluster_tcp_queue_depth(f2.get(), 5) == 0; }));
  }
}

// Frames still queued when a link drops wait for the next one. Node 5 is first a hand-made peer that takes the
// HELLO and then reads nothing through a tiny receive buffer, so most of 1024 frames of 4096 bytes stay queued; it
// resets the connection, more frames are queued while the link is down, and a real node 5 on the same port then
// receives every frame that was still queued, whole and in order.
TEST(ClusterTcp, QueuedFramesWaitAcrossADisconnection) {
  LogCapture logs;
  std::vector<uint16_t> ports = test_support::free_ports(2);
  Sock listener(socket(AF_INET, SOCK_STREAM, 0));
  int one = 1, tiny = 4096;
  setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Set before listen(), since accepted sockets take their receive buffer from the listener. A
  // small buffer fills soon, and then the fabric's writes stall.
  setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ports[1]);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener.fd, 4), 0);

  Inbox inbox2, inbox5;
  FabricPtr f2 = make_fabric(node_config(2, ports[0]), &inbox2);
  ASSERT_NE(f2, nullptr);
  ASSERT_EQ(cluster_tcp_register_peer(f2.get(), 5, addr_of(ports[1]).c_str()), 0);
  ASSERT_EQ(cluster_tcp_start(f2.get()), 0);
  struct pollfd p = {listener.fd, POLLIN, 0};
  // Waits for the dial before accept() is called, which would otherwise block without a limit if
  // no connection came.
  ASSERT_EQ(poll(&p, 1, DEADLINE_MS), 1);
  Sock stalled(accept(listener.fd, nullptr, nullptr));
  ASSERT_GE(stalled.fd, 0);
  Bytes got_hello(CLUSTER_TCP_HELLO_WIRE);
  // The whole HELLO is read so that its content can be compared; from here on nothing is read and
  // frames pile up.
  ASSERT_EQ(recv(stalled.fd, got_hello.data(), got_hello.size(), MSG_WAITALL), ssize_t(got_hello.size()));
  EXPECT_EQ(got_hello, hello(2));
  // The dialling side counts the link as up once its HELLO is out: this peer never sends an
  // answer.
  ASSERT_TRUE(eventually([&] { return cluster_tcp_peer_alive(f2.get(), 5) == 1; }));

  // Room is left for the second batch whatever part of the first the link wrote out before it dropped: a frame
  // that finds all 1024 places taken by frames that may not be shed is refused.
  const uint32_t later = 20;
  // 1024 - 20 = 1004 frames. Even if not one of them is written out, the later 20 still fit.
  const uint32_t first_batch = CLUSTER_TCP_QUEUE_CAP - later;
  for (uint32_t seq = 0; seq < first_batch; seq++) {
    Bytes b = body_of(2, seq, CLUSTER_TCP_MAX_FRAME);
    ASSERT_EQ(cluster_tcp_send(f2.get(), 5, b.data(), uint32_t(b.size()), 0), 0);
  }
  // The link was READY during the whole batch, so none of these counts as queued without a link,
  // however long it waits behind the stalled socket.
  EXPECT_EQ(cluster_tcp_queued_not_ready_total(f2.get()), 0u);
  // Lingering with a time of 0 makes close() send a reset at once. The fabric sees the link fail,
  // and the port is not held by an old connection when the real node 5 binds it.
  struct linger reset = {1, 0};
  setsockopt(stalled.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(stalled.fd);
  stalled.fd = -1;
  // The listener goes as well: new dials are refused until node 5 is there, so no other connection
  // can take frames from the queue.
  close(listener.fd);
  listener.fd = -1;
  ASSERT_TRUE(eventually([&] { return cluster_tcp_peer_alive(f2.get(), 5) == 0; }));
  EXPECT_EQ(cluster_tcp_link_drops_total(f2.get()), 1u);
  // Read after the link is seen down, when nothing can leave the queue any more, so the number is
  // stable. It depends on how much the kernel buffers took, so the test works with whatever it is.
  const int kept = cluster_tcp_queue_depth(f2.get(), 5);
  ASSERT_GT(kept, 0);
  for (uint32_t seq = first_batch; seq < first_batch + later; seq++) {
    Bytes b = body_of(2, seq, 100);
    ASSERT_EQ(cluster_tcp_send(f2.get(), 5, b.data(), uint32_t(b.size()), 0), 0);
  }
  // Exactly the 20 late frames: those left from the first batch are not counted again when the
  // link drops.
  EXPECT_EQ(cluster_tcp_queued_not_ready_total(f2.get()), later);

  FabricPtr f5 = make_fabric(node_config(5, ports[1]), &inbox5);
  ASSERT_NE(f5, nullptr);
  ASSERT_EQ(cluster_tcp_register_peer(f5.get(), 2, addr_of(ports[0]).c_str()), 0);
  ASSERT_EQ(cluster_tcp_start(f5.get()), 0);
  const size_t expected = size_t(kept) + later;
  ASSERT_TRUE(inbox5.wait_for(expected));
  std::vector<Inbox::Frame> got = inbox5.from(2);
  ASSERT_EQ(got.size(), expected);
  // Frames leave from the front, so the ones kept are the tail of the sequence. If 4 had been
  // written out, kept would be 1000, expected 1020, and the first one received would be 1004 + 20
  // - 1020 = 4.
  const uint32_t first_kept = first_batch + later - uint32_t(expected);
  for (uint32_t i = 0; i < expected; i++) {
    uint32_t seq = first_kept + i;
    // A frame that was cut off by the reset must arrive in full, so the body is compared over its
    // whole length: 4096 bytes in the first batch, 100 in the second.
    EXPECT_EQ(got[i].body, body_of(2, seq, seq < first_batch ? CLUSTER_TCP_MAX_FRAME : 100)) << seq;
  }
  EXPECT_EQ(cluster_tcp_queue_depth(f2.get(), 5), 0);
}

// ---- back-off and breaker --------------------------------------------------------------------------------------

NodeConfig timing_config(uint32_t reconnect_ms, uint32_t election_max_ms) {
  // Defaults with just the two values that shape the back-off replaced. A 0 stays 0, so
  // cluster_tcp_timing() has to put in its own default.
  NodeConfig c;
  ledger_config_defaults(&c);
  c.heartbeat_reconnect_ms = reconnect_ms;
  c.raft_election_max_ms = election_max_ms;
  return c;
}

TEST(ClusterTcp, TimingSettingsFollowTheConfiguration) {
  struct Case {
    // The cap is the smallest of the election maximum, 64 x base and 60000, but at least the base.
    // For 2000 and 200000, 64 x 2000 is 128000, so 60000 applies; for 10000 and 0, the default 500
    // is raised to 10000.
    uint32_t reconnect, election_max, base, cap;
  } cases[] = {
      {500, 500, 500, 500},      // the defaults
      {0, 0, 500, 500},          // 0 means the defaults
      {1000, 5000, 1000, 5000},  // the election maximum caps the growth
      {100, 60000, 100, 6400},   // 64 x base caps it
      {2000, 200000, 2000, 60000},
      {10000, 0, 10000, 10000},  // never below the base
      {2, 20, 2, 20},
  };
  for (const Case& c : cases) {
    NodeConfig cfg = timing_config(c.reconnect, c.election_max);
    ClusterTcpTiming t = cluster_tcp_timing(&cfg);
    EXPECT_EQ(t.reconnect_base_ms, c.base) << c.reconnect << "/" << c.election_max;
    EXPECT_EQ(t.backoff_cap_ms, c.cap) << c.reconnect << "/" << c.election_max;
    // The breaker stays open as long as the longest back-off, whatever the settings.
    EXPECT_EQ(t.breaker_open_ms, c.cap);
    EXPECT_EQ(t.breaker_threshold, 5u);
  }
  // The other two settings also treat 0 as not set and fall back to fixed values.
  NodeConfig zeroes = timing_config(0, 0);
  zeroes.heartbeat_io_timeout_ms = 0;
  zeroes.raft_heartbeat_ms = 0;
  ClusterTcpTiming t = cluster_tcp_timing(&zeroes);
  EXPECT_EQ(t.io_timeout_ms, 25u);
  EXPECT_EQ(t.poll_ms, 50u);
}

TEST(ClusterTcp, BackoffDoublesFromTheBaseUpToTheCapWithBoundedJitter) {
  struct Case {
    uint32_t reconnect, election_max;
    // The expected back-off after each close in turn. The first is already twice the base, so 1000
    // starts at 2000, then 4000, and 8000 is cut to the cap of 5000.
    std::vector<uint32_t> backoffs;
    // A quarter of the base in whole milliseconds: 500 gives 125, 1000 gives 250, and 3 gives 0.
    // It does not grow with the back-off.
    uint32_t jitter_span;
  } cases[] = {
      {500, 500, {500, 500, 500}, 125},
      {1000, 5000, {2000, 4000, 5000, 5000}, 250},
      {3, 100, {6, 12, 24, 48, 96, 100}, 0},  // no jitter at 3 ms or less
  };
  for (const Case& c : cases) {
    NodeConfig cfg = timing_config(c.reconnect, c.election_max);
    ClusterTcpTiming t = cluster_tcp_timing(&cfg);
    // The random number is passed in, which makes the jitter exact. The largest draw gives
    // 4294967295 % 125 = 45. The dial state starts afresh for each draw.
    for (uint32_t draw : {0u, 1u, 0xFFFFFFFFu, 0x12345678u}) {
      ClusterTcpDialState dial{};
      uint64_t now = 10000;
      for (uint32_t expected : c.backoffs) {
        cluster_tcp_backoff_after_close(&t, &dial, now, draw);
        EXPECT_EQ(dial.backoff_ms, expected) << c.reconnect;
        // What remains of the schedule after the start time and the back-off are taken away is the
        // jitter.
        uint64_t jitter = dial.next_dial_ms - now - dial.backoff_ms;
        // A span of 0 needs its own branch, since a remainder by 0 is undefined.
        EXPECT_EQ(jitter, c.jitter_span != 0 ? draw % c.jitter_span : 0);
        EXPECT_EQ(dial.failures, 0u);  // a closed link is not a failed dial
        // The clock moves on by less than a back-off, so a schedule built on the previous dial
        // time instead of now would be noticed.
        now += 7;
      }
    }
  }
}

TEST(ClusterTcp, FiveFailedDialsOpenTheBreakerAndAFailedProbeRearmsIt) {
  NodeConfig cfg = timing_config(1000, 5000);
  ClusterTcpTiming t = cluster_tcp_timing(&cfg);
  ClusterTcpDialState dial{};
  uint64_t now = 50000;
  int probe = -1;
  // Four failures stay below the threshold of 5. Each round first asks for the dial at its
  // scheduled time, as the breaker must not hold back any of them.
  for (uint32_t n = 1; n <= 4; n++) {
    ASSERT_EQ(cluster_tcp_dial_due(&dial, dial.next_dial_ms, &probe), 1);
    EXPECT_EQ(probe, 0);
    now = dial.next_dial_ms;
    // The last three arguments are the jitter draw, whether the dial was a probe, and whether the
    // failure was an expensive one.
    EXPECT_EQ(cluster_tcp_backoff_after_dial_failure(&t, &dial, now, 0, 0, 0), CLUSTER_TCP_BREAKER_NONE) << n;
    EXPECT_EQ(dial.failures, n);
  }
  now = dial.next_dial_ms;
  EXPECT_EQ(cluster_tcp_backoff_after_dial_failure(&t, &dial, now, 0, 0, 0), CLUSTER_TCP_BREAKER_OPENED);
  EXPECT_EQ(dial.breaker_open, 1);
  EXPECT_EQ(dial.breaker_open_until_ms, now + 5000);
  EXPECT_GE(dial.next_dial_ms, now + 5000);
  EXPECT_EQ(dial.breaker_openings, 1u);

  // While open, nothing dials and the next dial moves to the breaker's end; then one probe.
  dial.next_dial_ms = now + 10;  // even a nearer schedule waits for the breaker
  // Not just a query: besides answering 0 it moves next_dial_ms to the end of the breaker, which
  // the next line checks.
  EXPECT_EQ(cluster_tcp_dial_due(&dial, now + 10, &probe), 0);
  EXPECT_EQ(dial.next_dial_ms, now + 5000);
  // The breaker's end itself is already due, and probe tells the caller to report the outcome of
  // this dial as that of a probe.
  ASSERT_EQ(cluster_tcp_dial_due(&dial, now + 5000, &probe), 1);
  EXPECT_EQ(probe, 1);
  now += 5000;
  EXPECT_EQ(cluster_tcp_backoff_after_dial_failure(&t, &dial, now, 0, 1, 0), CLUSTER_TCP_BREAKER_REARMED);
  // The count goes on from 5 and does not restart with the probe, and the re-arming counts as a
  // second opening.
  EXPECT_EQ(dial.failures, 6u);
  EXPECT_EQ(dial.breaker_openings, 2u);
  EXPECT_EQ(dial.breaker_open_until_ms, now + 5000);

  // A link that forms clears it all.
  cluster_tcp_dial_state_reset(&dial);
  // The same now that lay 5000 ms before the breaker's end is due again, so the reset clears the
  // schedule along with the breaker.
  EXPECT_EQ(cluster_tcp_dial_due(&dial, now, &probe), 1);
  EXPECT_EQ(probe, 0);
  EXPECT_EQ(dial.failures, 0u);
  EXPECT_EQ(dial.breaker_open, 0);
}

TEST(ClusterTcp, AnExpensiveFailurePushesTheNextDialPastTwiceTheCap) {
  // One pair where the cap is above the base and one where they are equal, since both delays have
  // to be compared against twice the cap.
  for (auto [reconnect, election_max] : {std::pair{1000u, 5000u}, std::pair{500u, 500u}}) {
    NodeConfig cfg = timing_config(reconnect, election_max);
    ClusterTcpTiming t = cluster_tcp_timing(&cfg);
    ClusterTcpDialState cheap{}, costly{};
    const uint64_t now = 1000;
    // The same large draw goes to both states, so the difference comes from the last argument
    // alone. With 500 and 500 the cheap dial must come before 1000 + 1000 = 2000 and the costly
    // one not before it.
    cluster_tcp_backoff_after_dial_failure(&t, &cheap, now, 0xFFFFFFFFu, 0, 0);
    cluster_tcp_backoff_after_dial_failure(&t, &costly, now, 0xFFFFFFFFu, 0, 1);
    EXPECT_LT(cheap.next_dial_ms, now + 2ULL * t.backoff_cap_ms);
    EXPECT_GE(costly.next_dial_ms, now + 2ULL * t.backoff_cap_ms);
    EXPECT_EQ(costly.failures, 1u);
  }
}

// The worker runs the same rule: dials to a port nobody listens on fail at once, the breaker opens after five and
// each failed probe re-arms it, logged.
TEST(ClusterTcp, RefusedDialsOpenAndRearmTheBreakerInTheWorker) {
  LogCapture logs;
  // The second port is held by a bound socket, so no other program can start to listen there and
  // accept the dials.
  std::vector<uint16_t> ports = test_support::free_ports(2);
  // Bound and never listening: every connect is refused.
  Sock holder(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ports[1]);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  Inbox inbox;
  NodeConfig c = node_config(2, ports[0]);
  // Base 2 and election maximum 20 give a cap of 20, as 64 x 2 is larger. That is the 20ms in the
  // log texts below, and seven failures pass quickly.
  c.heartbeat_reconnect_ms = 2;
  c.raft_election_max_ms = 20;
  FabricPtr f = make_fabric(c, &inbox);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(cluster_tcp_register_peer(f.get(), 5, addr_of(ports[1]).c_str()), 0);
  ASSERT_EQ(cluster_tcp_start(f.get()), 0);
  // Failure 5 opens the breaker, and failures 6 and 7 are failed probes. Waiting for the seventh
  // means the two earlier lines must be in the log already, so they are checked without polling.
  EXPECT_TRUE(eventually([&] {
    return logged(logs, "heartbeat_event", "breaker re-armed for peer 5 after 7 consecutive failures (open 20ms)");
  }));
  EXPECT_TRUE(logged(logs, "heartbeat_event", "breaker opened for peer 5 after 5 consecutive failures (open 20ms)"));
  EXPECT_TRUE(logged(logs, "heartbeat_event", "breaker re-armed for peer 5 after 6 consecutive failures"));
  EXPECT_GE(cluster_tcp_peer_dials_total(f.get(), 5), 7u);
  EXPECT_EQ(cluster_tcp_link_ready_total(f.get()), 0u);
  // A refused connect fails at once and does not count as expensive, so the longer delay of twice
  // the cap is not applied.
  EXPECT_EQ(cluster_tcp_dial_expensive_total(f.get()), 0u);
}

// A listener that never accepts and whose backlog is full leaves a new connect hanging; shutdown must abort it and
// free everything (the sanitizer build checks the frees).
TEST(ClusterTcp, ShutdownAbortsADialStuckInConnect) {
  std::vector<uint16_t> ports = test_support::free_ports(2);
  Sock listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ports[1]);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // With a backlog of 0 Linux still queues one finished connection. After that, new connection
  // requests go unanswered and connect() waits.
  ASSERT_EQ(listen(listener.fd, 0), 0);
  Sock filler(connect_to(ports[1]));  // takes the one place in the accept queue
  ASSERT_GE(filler.fd, 0);

  Inbox inbox;
  NodeConfig c = node_config(2, ports[0]);
  // Far beyond any test deadline, so the reset below cannot succeed just by waiting for the
  // connect to time out.
  c.heartbeat_io_timeout_ms = 600000;  // the connect would wait ten minutes
  FabricPtr f = make_fabric(c, &inbox);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(cluster_tcp_register_peer(f.get(), 5, addr_of(ports[1]).c_str()), 0);
  Bytes b = body_of(2, 1, 32);
  ASSERT_EQ(cluster_tcp_send(f.get(), 5, b.data(), uint32_t(b.size()), 0), 0);  // a queue to free as well
  ASSERT_EQ(cluster_tcp_start(f.get()), 0);
  // Shutdown is tested against a running dial, so the test first waits until one has begun. The
  // next two checks show that it is still pending and has made no link.
  ASSERT_TRUE(eventually([&] { return cluster_tcp_peer_dials_total(f.get(), 5) == 1; }));
  EXPECT_EQ(cluster_tcp_dials_in_flight(f.get()), 1u);
  EXPECT_EQ(cluster_tcp_peer_alive(f.get(), 5), 0);
  // Done by hand here while listener and filler are still open. If either closed first, the
  // connect could end by itself and the abort would not be tested.
  f.reset();  // returns only once the dial worker has ended
}

// ---- configuration, registration, codec, names -----------------------------------------------------------------

TEST(ClusterTcp, InitRefusesWhatItCannotRunSafely) {
  uint16_t port = test_support::free_port();
  Sock busy(socket(AF_INET, SOCK_STREAM, 0));  // a listener already on the port
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(busy.fd, 1), 0);
  // A second port for the remaining cases, so that they do not fail merely because the first one
  // is occupied.
  uint16_t spare_port = test_support::free_port();
  struct Case {
    const char* name;
    // Applied to a configuration that is otherwise valid, so each refusal comes from this one
    // change.
    std::function<void(NodeConfig&)> change;
    // Only the start of the message is compared, because what follows may hold details from the
    // system or the TLS library.
    const char* err_prefix;
  } cases[] = {
      {"remote host without mTLS", [](NodeConfig& c) { snprintf(c.node_addr, sizeof(c.node_addr), "10.1.2.3:7700"); },
       "node_addr 10.1.2.3:7700: heartbeat host 10.1.2.3 is not loopback"},
      {"any address without mTLS", [](NodeConfig& c) { snprintf(c.node_addr, sizeof(c.node_addr), "0.0.0.0:7700"); },
       "node_addr 0.0.0.0:7700: heartbeat host 0.0.0.0 is not loopback"},
      {"no IPv4 host", [](NodeConfig& c) { snprintf(c.node_addr, sizeof(c.node_addr), "db.example:7700"); },
       "node_addr db.example:7700 has no bindable IPv4 host"},
      {"port taken", [port](NodeConfig& c) { c.heartbeat_port = port; }, "bind :"},
      {"heartbeat TLS", [](NodeConfig& c) { c.heartbeat_tls_enabled = 1; }, "tls server: "},
      {"TLS inherited", [](NodeConfig& c) { c.network_tls_enabled = 1; }, "tls server: "},
      {"mTLS without TLS",
       [](NodeConfig& c) {
         // TLS is switched off explicitly, so the case does not depend on the default of that
         // setting.
         c.heartbeat_mtls_required = 1;
         c.heartbeat_tls_enabled = 0;
       },
       "heartbeat mTLS requires heartbeat TLS"},
      // With mutual TLS a remote host may bind: the next step (bind) is what refuses here.
      {"remote host with mTLS",
       [](NodeConfig& c) {
         // Not an address of the test machine, so bind() fails. Getting as far as bind shows that
         // the loopback rule no longer applied.
         snprintf(c.node_addr, sizeof(c.node_addr), "10.1.2.3:7700");
         c.heartbeat_tls_enabled = 1;
         c.heartbeat_mtls_required = 1;
       },
       "bind :"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeConfig cfg = node_config(3, spare_port);
    c.change(cfg);
    // A preset text, so a refusal that leaves no message fails the prefix check instead of reading
    // an empty or random buffer.
    char err[256] = "untouched";
    ClusterTcpFabric* f = cluster_tcp_init(&cfg, Inbox::on_recv, nullptr, err, sizeof(err));
    EXPECT_EQ(f, nullptr);
    // With the expected null this checks that shutdown accepts it; if a fabric was made after all,
    // it is released.
    cluster_tcp_shutdown(f);
    // rfind with position 0 can match at the start only, so a result of 0 means that err begins
    // with the prefix.
    EXPECT_EQ(std::string(err).rfind(c.err_prefix, 0), 0u) << err;
  }
  char err[64];
  EXPECT_EQ(cluster_tcp_init(nullptr, Inbox::on_recv, nullptr, err, sizeof(err)), nullptr);
  EXPECT_STREQ(err, "cluster_tcp_init: bad args");
}

TEST(ClusterTcp, LoopbackRuleAdmitsOnly127Slash8) {
  struct Case {
    const char* addr;
    int admitted;
  } cases[] = {{"127.0.0.1", 1}, {"127.255.255.254", 1}, {"127.1.2.3", 1}, {"126.255.255.255", 0},
               {"128.0.0.1", 0}, {"10.0.0.1", 0},        {"0.0.0.0", 0},   {"255.255.255.255", 0}};
  for (const Case& c : cases) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, c.addr, &a.sin_addr), 1);
    EXPECT_EQ(cluster_tcp_loopback_peer(reinterpret_cast<sockaddr*>(&a), sizeof(a)), c.admitted) << c.addr;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A length one byte short of a sockaddr_in is refused, although the address inside is a loopback
  // one.
  EXPECT_EQ(cluster_tcp_loopback_peer(reinterpret_cast<sockaddr*>(&a), sizeof(a) - 1), 0);
  EXPECT_EQ(cluster_tcp_loopback_peer(nullptr, sizeof(a)), 0);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;  // the fabric speaks IPv4 only
  EXPECT_EQ(cluster_tcp_loopback_peer(reinterpret_cast<sockaddr*>(&v6), sizeof(v6)), 0);
}

TEST(ClusterTcp, HelloCodecNamesTheDiallerOrTheRefusal) {
  Bytes good = hello(4);
  // The prefix counts the 12 bytes after it and not itself. The cases below give the rest of the
  // layout by offset: magic from 4, version at 8, type at 9, padding from 10, and the id in the
  // last four bytes, lowest first.
  const Bytes expected = {0, 0, 0, 12, 0x52, 0x54, 0x43, 0x4C, 1, 0xFE, 0, 0, 4, 0, 0, 0};
  EXPECT_EQ(good, expected);
  auto changed = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    // How many bytes the decoder may look at, which can be fewer than the vector holds. With
    // "length 12 << 8" just the prefix is available and a mismatch is still expected, so the
    // length is judged before a missing body.
    size_t len;
    uint32_t self;
    ClusterTcpHelloResult result;
    // The id is reported even when it is refused for not being lower, so the log can name the
    // sender. For a malformed HELLO it is 0.
    uint32_t node_id;
  } cases[] = {
      {"lower id", good, 16, 5, CLUSTER_TCP_HELLO_OK, 4},
      {"padding is not checked", changed(10, 0xAA), 16, 5, CLUSTER_TCP_HELLO_OK, 4},
      {"equal id", good, 16, 4, CLUSTER_TCP_HELLO_NOT_LOWER, 4},
      {"higher id", good, 16, 3, CLUSTER_TCP_HELLO_NOT_LOWER, 4},
      {"nothing", good, 0, 5, CLUSTER_TCP_HELLO_SHORT_LENGTH, 0},
      {"three bytes", good, 3, 5, CLUSTER_TCP_HELLO_SHORT_LENGTH, 0},
      {"length 11", changed(3, 11), 16, 5, CLUSTER_TCP_HELLO_LENGTH_MISMATCH, 0},
      {"length 12 << 8", changed(2, 12), 4, 5, CLUSTER_TCP_HELLO_LENGTH_MISMATCH, 0},
      {"body cut", good, 15, 5, CLUSTER_TCP_HELLO_SHORT_BODY, 0},
      {"magic", changed(7, 0x4D), 16, 5, CLUSTER_TCP_HELLO_BAD_MAGIC, 0},
      {"version", changed(8, 2), 16, 5, CLUSTER_TCP_HELLO_BAD_MAGIC, 0},
      {"type", changed(9, 0xFF), 16, 5, CLUSTER_TCP_HELLO_BAD_MAGIC, 0},
  };
  for (const Case& c : cases) {
    // A value no case expects, so a decode that leaves the id unwritten is caught.
    uint32_t id = 99;
    EXPECT_EQ(cluster_tcp_hello_decode(c.bytes.data(), c.len, c.self, &id), c.result) << c.name;
    EXPECT_EQ(id, c.node_id) << c.name;
  }
  // Neither a null buffer nor a null place for the id may be dereferenced.
  EXPECT_EQ(cluster_tcp_hello_decode(nullptr, 16, 5, nullptr), CLUSTER_TCP_HELLO_SHORT_LENGTH);
  EXPECT_STREQ(cluster_tcp_hello_result_text(CLUSTER_TCP_HELLO_SHORT_BODY), "short read of hello body");
  EXPECT_EQ(cluster_tcp_hello_result_text(CLUSTER_TCP_HELLO_OK), nullptr);
}

TEST(ClusterTcp, RegistrationTakesWellFormedPeersUpToTheSlotCapacity) {
  Inbox inbox;
  FabricPtr f = make_fabric(node_config(3, test_support::free_port()), &inbox);
  ASSERT_NE(f, nullptr);
  // 127 characters is the longest host accepted and 128 the first refused, both with a valid port
  // so that the length alone decides.
  const std::string host127 = std::string(127, 'h') + ":9700", host128 = std::string(128, 'h') + ":9700";
  struct Case {
    uint32_t node_id;
    const char* text;
    int rc;
  } cases[] = {
      {0, "127.0.0.1:9700", -1}, {3, "127.0.0.1:9700", -1},  // the own id
      {4, nullptr, -1},          {4, ":9700", -1},           {4, "127.0.0.1", -1},      {4, "127.0.0.1:", -1},
      {4, "127.0.0.1:0", -1},    {4, "127.0.0.1:65536", -1}, {4, "127.0.0.1:97x0", -1}, {4, host128.c_str(), -1},
      {4, host127.c_str(), 0},   {4, "127.0.0.1:9700", 0},  // already there: kept as first registered
      {2, "127.0.0.1:65535", 0},
  };
  // The order of the cases matters: id 4 must be refused in every malformed form before it is
  // accepted, and its second good registration answers 0 without taking another slot.
  for (const Case& c : cases)
    EXPECT_EQ(cluster_tcp_register_peer(f.get(), c.node_id, c.text), c.rc)
        << c.node_id << " " << (c.text ? c.text : "");
  // Node 4 comes before node 2, so slots keep the order of registration and are not sorted by id.
  // The zero in slot 2 shows that neither refusals nor the repeated id used one.
  EXPECT_EQ(cluster_tcp_peer_id_at(f.get(), 0), 4u);
  EXPECT_EQ(cluster_tcp_peer_id_at(f.get(), 1), 2u);
  EXPECT_EQ(cluster_tcp_peer_id_at(f.get(), 2), 0u);
  EXPECT_EQ(cluster_tcp_peer_state(f.get(), 4), CLUSTER_TCP_DISCONNECTED);
  // An unknown id gives -1, which keeps it apart from a known peer that is down, reported as
  // DISCONNECTED or as not alive.
  EXPECT_EQ(cluster_tcp_peer_state(f.get(), 7), -1);
  EXPECT_EQ(cluster_tcp_peer_alive(f.get(), 7), -1);
  EXPECT_EQ(cluster_tcp_peer_alive(nullptr, 4), -1);
  EXPECT_EQ(cluster_tcp_all_peers_ready(f.get()), 0);
  EXPECT_EQ(cluster_tcp_all_peers_ready(nullptr), 0);
  // Fills the table until its last slot is taken, without assuming how many are free. Ids from
  // 1000 on do not clash with 2, 3 or 4, and the bound of 2000 ends the loop if the last slot
  // never fills.
  for (uint32_t id = 1000; cluster_tcp_peer_id_at(f.get(), CLUSTER_TCP_MAX_PEERS - 1) == 0 && id < 2000; id++)
    ASSERT_EQ(cluster_tcp_register_peer(f.get(), id, "127.0.0.1:9700"), 0);
  EXPECT_EQ(cluster_tcp_register_peer(f.get(), 5000, "127.0.0.1:9700"), -1);  // the table is full
  EXPECT_EQ(cluster_tcp_register_peer(f.get(), 4, "127.0.0.1:9700"), 0);      // known ids still answer 0

  Inbox none;
  FabricPtr empty = make_fabric(node_config(3, test_support::free_port()), &none);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(cluster_tcp_all_peers_ready(empty.get()), 1);  // nobody to wait for
}

TEST(ClusterTcp, StateAndCloseReasonNamesAreTheLoggedWords) {
  const char* states[] = {"DISCONNECTED", "TLS_WAIT", "HELLO_WAIT", "READY", "?"};
  // Values 0 to 3 have names. The value 4, just past the last state, must give the question mark
  // and not read beyond the table.
  for (int32_t s = 0; s < 5; s++)
    EXPECT_STREQ(cluster_tcp_link_state_name(s), states[s]);
  EXPECT_STREQ(cluster_tcp_link_state_name(-1), "?");
  const char* reasons[] = {"SHUTDOWN",   "SUPERSEDED",   "IO_ERROR",          "PROTOCOL_ERROR",
                           "POLL_ERROR", "HELLO_REJECT", "HEARTBEAT_TIMEOUT", "UNCLASSIFIED"};
  // The last value, 7, is UNCLASSIFIED itself, the same word that an out-of-range reason gets
  // below.
  for (uint32_t r = 0; r < 8; r++)
    EXPECT_STREQ(cluster_tcp_close_reason_name(r), reasons[r]);
  EXPECT_STREQ(cluster_tcp_close_reason_name(1000), "UNCLASSIFIED");
  EXPECT_EQ(cluster_tcp_close_reason_count(nullptr, 0), 0u);
}

}  // namespace
