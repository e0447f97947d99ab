// Control frames: the builders write each field at its offset; the receive path reads exactly 472 bytes and drops a
// frame of another version (one warning per 10 s), of another lane count, from a sender other than the link's peer,
// or, over UDP, from a source other than the named sender's heartbeat address; election frames are counted per
// peer; sending refuses election frames to a link that is not READY and queues the rest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_ctrl_test_support.h"
#include "foundation/ledger_clock.h"

namespace {

using namespace ctrltest;
using clustertest::LogCapture;

// A bound loopback UDP socket on an ephemeral port.
struct UdpSocket {
  // -1 means no descriptor is owned, so the destructor then closes nothing.
  int fd = -1;
  uint16_t port = 0;
  // Binds to port 0 so the kernel picks a free port, then reads that port back with getsockname. A
  // constructor cannot report failure by return value, so it records a test failure and leaves
  // port at 0.
  UdpSocket() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot bind a loopback UDP socket";
      return;
    }
    port = ntohs(addr.sin_port);
  }
  ~UdpSocket() {
    if (fd >= 0) close(fd);
  }
  // Hands the descriptor to the caller, and this destructor no longer closes it. The port member
  // keeps its value, so a test can still address the socket by own.port after giving it to a node.
  int release() {
    int out = fd;
    fd = -1;
    return out;
  }
  // Sends from this socket's own bound port, which is the source address the receiver compares
  // with the named sender's heartbeat address. A partial or failed send returns false.
  bool send_to(uint16_t to_port, const Frame& f) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(to_port);
    return sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == ssize_t(f.size());
  }
  // One datagram within 5 s, or an empty frame.
  Frame receive() const {
    pollfd waiter{fd, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both end in an empty frame, so a missing datagram fails
    // the caller's comparison instead of hanging the test.
    if (poll(&waiter, 1, 5000) != 1) return {};
    // The buffer is larger than the 472-byte frame on purpose: a datagram that was too long would
    // show its real size here rather than being cut to one that compares equal.
    Frame f(1024, 0);
    ssize_t n = recv(fd, f.data(), f.size(), 0);
    f.resize(n > 0 ? size_t(n) : 0);
    return f;
  }
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Polls cond until it holds, for at most 5 s.
template <typename Cond>
bool eventually(Cond cond) {
  // The steady clock keeps the limit at 5 s even if the wall clock is changed. The condition is
  // tested before the deadline, so one that already holds returns without sleeping.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class Ctrl : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_set_build_features(BUILD_FEATURES);
    // Opens the version-warning window, so the first drop in a test prints its line whatever an
    // earlier test in the same process left behind.
    cluster_test_open_ctrl_version_warn(1);
  }
  // The installed link points at objects local to a test body. Clearing it here also covers a test
  // that a failed ASSERT ended early, so the next test does not start with a stale pointer.
  void TearDown() override { cluster_test_set_ctrl_link(nullptr); }
};

TEST_F(Ctrl, HarnessBuildersWriteEachFieldAtItsOffset) {
  // Eight spare bytes and a 0xEE fill make two things visible: a refused build that still wrote
  // something, and an accepted one that wrote past byte 471.
  Frame f(CLUSTER_CTRL_MSG_SIZE + 8, 0xEE);
  EXPECT_EQ(cluster_build_heartbeat(nullptr, 472, 1, 1, 1, 1), 0u);
  EXPECT_EQ(cluster_build_heartbeat(f.data(), 471, 1, 1, 1, 1), 0u);
  EXPECT_EQ(cluster_build_vote_request(f.data(), 471, 0, 1, 1, 1, 1), 0u);
  EXPECT_EQ(f[0], 0xEE);  // a refused build writes nothing

  // The arguments are sender 4, leader 5, term 9 and index 77. The buffer holds 480 bytes, yet the
  // result is the frame size, 472. A heartbeat takes no separate index term, so 9 is expected in
  // both term fields.
  ASSERT_EQ(cluster_build_heartbeat(f.data(), uint32_t(f.size()), 4, 5, 9, 77), 472u);
  EXPECT_EQ(get_u32le(&f[M::CTRL_MAGIC]), 0x4C435452u);
  // The magic is stored little-endian: 0x4C435452 becomes the bytes 52 54 43 4C, which read as
  // "RTCL".
  EXPECT_EQ(memcmp(f.data(), "RTCL", 4), 0);
  EXPECT_EQ(f[M::CTRL_VERSION], 8);
  EXPECT_EQ(f[M::CTRL_TYPE], CTRL_HEARTBEAT);
  EXPECT_EQ(f[M::LANE_COUNT], 1);
  EXPECT_EQ(get_u32le(&f[M::SENDER_ID]), 4u);
  EXPECT_EQ(get_u32le(&f[M::LEADER_ID]), 5u);
  EXPECT_EQ(get_u64le(&f[M::CTRL_TERM]), 9u);
  EXPECT_EQ(get_u64le(&f[M::CTRL_INDEX]), 77u);
  EXPECT_EQ(get_u64le(&f[M::CTRL_INDEX_TERM]), 9u);
  EXPECT_EQ(get_u64le(&f[M::FEATURE_MASK]), BUILD_FEATURES);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + M::VERSION_RANGES, f.begin() + M::VERSION_RANGES + 4),
            (std::vector<uint8_t>{4, 4, 8, 8}));
  EXPECT_EQ(f[472], 0xEE);  // nothing past the frame
  // Every byte the harness does not name is zero.
  for (uint32_t at = M::LANE_POSITIONS; at < M::FEATURE_MASK; at++)
    ASSERT_EQ(f[at], 0) << at;
  for (uint32_t at = M::RATING_OPS; at < CLUSTER_CTRL_MSG_SIZE; at++)
    ASSERT_EQ(f[at], 0) << at;

  struct Case {
    int pre_vote;
    uint8_t type;
  };
  for (Case c : {Case{0, CTRL_VOTE_REQUEST}, Case{1, CTRL_PRE_VOTE_REQUEST}}) {
    // The same buffer still holds the heartbeat, so the leader id of 0 checked below proves that
    // the old value 5 was overwritten. Here the index term is an argument of its own: term 12,
    // index 40, index term 11.
    ASSERT_EQ(cluster_build_vote_request(f.data(), 472, c.pre_vote, 6, 12, 40, 11), 472u);
    EXPECT_EQ(f[M::CTRL_TYPE], c.type);
    EXPECT_EQ(f[M::LANE_COUNT], 1);
    EXPECT_EQ(get_u32le(&f[M::SENDER_ID]), 6u);
    EXPECT_EQ(get_u32le(&f[M::LEADER_ID]), 0u);
    EXPECT_EQ(get_u64le(&f[M::CTRL_TERM]), 12u);
    EXPECT_EQ(get_u64le(&f[M::CTRL_INDEX]), 40u);
    EXPECT_EQ(get_u64le(&f[M::CTRL_INDEX_TERM]), 11u);
    EXPECT_EQ(get_u64le(&f[M::FEATURE_MASK]), BUILD_FEATURES);
  }
}

TEST_F(Ctrl, ANodeWithAnEngineStatesItsLanesSegmentTableRetentionAndKeyFormat) {
  Node n(1, {{2, heartbeat_addr(9)}}, [](NodeConfig* c) {
    c->max_segments = 2048;
    c->segment_roll_pct = 50;
    c->history_retention_hours = 720;
    c->use_iso20022_ref_size = 0;
    c->wal_chain_mode = 0;
  });
  // With the 0xEE fill, the zeros expected below must have been written by the builder; a field it
  // skipped would read as 0xEE bytes.
  Frame f(CLUSTER_CTRL_MSG_SIZE, 0xEE);
  cluster_ctrl_build_common(n.get(), CTRL_HEARTBEAT_ACK, f.data());
  // Without an engine: no lanes and nothing stated about segments, retention or keys.
  EXPECT_EQ(f[M::LANE_COUNT], 0);
  EXPECT_EQ(get_u32le(&f[M::SENDER_ID]), 1u);
  EXPECT_EQ(get_u64le(&f[M::FEATURE_MASK]), BUILD_FEATURES & ~uint64_t{8});  // chain off: bit 3 not advertised
  EXPECT_EQ(get_u32le(&f[M::SEG_MAX_SEGMENTS]), 0u);
  EXPECT_EQ(get_u32le(&f[M::SEG_RECORDS_PER_SEGMENT]), 0u);
  EXPECT_EQ(get_u32le(&f[M::RETENTION_HOURS_CODE]), 0u);
  EXPECT_EQ(f[M::KEY_FORMAT_CODE], 0);
  EXPECT_EQ(f[M::TOPOLOGY_REGION], 0);

  // The same node and buffer are used again, so the differences from the checks above come from
  // the attached engine alone.
  n.attach_engine(1);
  cluster_ctrl_build_common(n.get(), CTRL_HEARTBEAT_ACK, f.data());
  EXPECT_EQ(f[M::CTRL_TYPE], CTRL_HEARTBEAT_ACK);
  EXPECT_EQ(f[M::LANE_COUNT], 1);
  EXPECT_EQ(get_u32le(&f[M::SEG_MAX_SEGMENTS]), 2048u);
  EXPECT_EQ(get_u32le(&f[M::SEG_RECORDS_PER_SEGMENT]), 524288u);
  // The retention goes out as hours plus one: 720 becomes 721. That keeps a stated retention apart
  // from the 0 sent above by the node without an engine.
  EXPECT_EQ(get_u32le(&f[M::RETENTION_HOURS_CODE]), 721u);
  EXPECT_EQ(f[M::KEY_FORMAT_CODE], IDENTITY_KEY_FORMAT_SHA3);
}

TEST_F(Ctrl, AFrameIsExactly472BytesAndOnlyTheRightVersionIsNoted) {
  Node n(1, {{5, heartbeat_addr(9)}});
  LogCapture logs;
  struct Case {
    const char* name;
    uint32_t len;
    uint32_t magic;
    uint8_t version;
    uint8_t type;
    bool noted;
  };
  const Case cases[] = {
      {"471 bytes", 471, CLUSTER_CTRL_MAGIC, 8, CTRL_HEARTBEAT, false},
      {"472 bytes", 472, CLUSTER_CTRL_MAGIC, 8, CTRL_HEARTBEAT, true},
      {"500 bytes: the first 472 are the frame", 500, CLUSTER_CTRL_MAGIC, 8, CTRL_HEARTBEAT, true},
      {"version 7", 472, CLUSTER_CTRL_MAGIC, 7, CTRL_HEARTBEAT, false},
      {"version 9", 472, CLUSTER_CTRL_MAGIC, 9, CTRL_HEARTBEAT, false},
      {"bad magic", 472, 0x4C435453u, 8, CTRL_HEARTBEAT, false},
      {"type 0: noted, then ignored", 472, CLUSTER_CTRL_MAGIC, 8, 0, true},
      {"type 9: noted, then ignored", 472, CLUSTER_CTRL_MAGIC, 8, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to 0 before each case; otherwise an 8 noted by an earlier case would hide that this
    // frame was dropped. The field belongs to the shared cluster state, hence the lock.
    n.with_lock([&](ClusterState*) { n.peer(5).max_ctrl_version = 0; });
    Frame f = frame_of(c.type, 5);
    put_u32le(&f[M::CTRL_MAGIC], c.magic);
    f[M::CTRL_VERSION] = c.version;
    // The header fields are written while the frame is still whole; only then is it cut to 471
    // bytes or padded with 0xAB to 500.
    f.resize(c.len, 0xAB);
    deliver(n.get(), f, 5);
    // Types 0 and 9 still leave 8 behind, so the version is noted before the type is looked at.
    EXPECT_EQ(n.noted_ctrl_version(5), c.noted ? 8 : 0);
  }
  // Three drops, one line: the window holds the rest.
  auto lines = logs.of("ctrl_version_mismatch");
  // The three are version 7, version 9 and the bad magic; the 471-byte frame is dropped without
  // this warning. The printed line describes the first of them, version 7.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("drop ctrl msg (tcp) from node_id=5 transport_peer=5: peer magic=0x4c435452 "
                                  "version=7, accepted versions=8..8"),
            std::string::npos)
      << lines[0].message;
  EXPECT_NE(lines[0].message.find("; 0 more dropped since the last warning"), std::string::npos);
}

TEST_F(Ctrl, TheVersionWarningReportsWhatItsWindowHeld) {
  Node n(1, {{5, heartbeat_addr(9)}});
  LogCapture logs;
  Frame bad = frame_of(CTRL_HEARTBEAT, 5);
  // With a foreign magic the message says "bad magic", where a frame with the right magic and
  // another version gets "peer magic" and its version.
  put_u32le(&bad[M::CTRL_MAGIC], 0x12345678u);
  bad[M::CTRL_VERSION] = 9;
  for (int i = 0; i < 3; i++)
    deliver(n.get(), bad, 0);
  ASSERT_EQ(logs.of("ctrl_version_mismatch").size(), 1u);
  // The first of the three drops printed and the other two were held. With argument 0 the call
  // opens the window but keeps the count, so the next line can still report those 2.
  EXPECT_EQ(cluster_test_open_ctrl_version_warn(0), 2u);  // held, not lost
  // Called directly to get the UDP wording. It finds the window open, so it prints, reports the 2
  // held drops and starts a new window.
  ctrl_version_drop_warn("udp", 0, bad.data());
  deliver(n.get(), bad, 0);  // inside the new window again
  auto lines = logs.of("ctrl_version_mismatch");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].message.find("drop ctrl msg (tcp) from node_id=5: bad magic=0x12345678 version=9"),
            std::string::npos)
      << lines[0].message;
  EXPECT_NE(lines[1].message.find("drop ctrl msg (udp) from node_id=5: bad magic=0x12345678 version=9, accepted "
                                  "versions=8..8 -- a cluster member may run at most one release older or newer "
                                  "than this one; 2 more dropped since the last warning"),
            std::string::npos)
      << lines[1].message;
  // Only the last deliver was held after the second line, so the count is 1 and not 3: printing a
  // line restarts it.
  EXPECT_EQ(cluster_test_open_ctrl_version_warn(1), 1u);
}

TEST_F(Ctrl, AnotherLaneCountOrAnotherSenderThanTheLinkIsDropped) {
  Node n(1, {{2, heartbeat_addr(9)}, {3, heartbeat_addr(9)}});
  LogCapture logs;
  // Node 3's body on node 2's link.
  deliver(n.get(), frame_of(CTRL_HEARTBEAT, 3), 2);
  EXPECT_EQ(n.noted_ctrl_version(3), 0);
  auto drops = logs.of("heartbeat_event");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_NE(drops[0].message.find("[heartbeat] drop frame: body from_node_id=3 != transport peer 2"),
            std::string::npos);
  // An outside transport that names no link (0) delivers it.
  deliver(n.get(), frame_of(CTRL_HEARTBEAT, 3), 0);
  EXPECT_EQ(n.noted_ctrl_version(3), 8);

  // Without an engine the lane count is not checked; with a one-lane WAL a two-lane sender is refused.
  Frame two_lanes = frame_of(CTRL_HEARTBEAT, 2);
  two_lanes[M::LANE_COUNT] = 2;
  deliver(n.get(), two_lanes, 2);
  EXPECT_EQ(n.noted_ctrl_version(2), 8);
  // Cleared because the same two-lane frame has just been accepted; the 0 expected after the next
  // delivery then shows a drop.
  n.with_lock([&](ClusterState*) { n.peer(2).max_ctrl_version = 0; });
  n.attach_engine(1);
  deliver(n.get(), two_lanes, 2);
  EXPECT_EQ(n.noted_ctrl_version(2), 0);
  auto lanes = logs.of("lane_count_mismatch");
  ASSERT_EQ(lanes.size(), 1u);
  EXPECT_EQ(lanes[0].level, LOG_LEVEL_ERROR);
  EXPECT_NE(lanes[0].message.find("drop ctrl msg from node_id=2: sender lane_count=2 differs from local "
                                  "lane_count=1"),
            std::string::npos)
      << lanes[0].message;
  // A one-lane frame on the same link is accepted with the engine attached, so the drop above came
  // from the lane count.
  deliver(n.get(), frame_of(CTRL_HEARTBEAT, 2), 2);
  EXPECT_EQ(n.noted_ctrl_version(2), 8);
}

TEST_F(Ctrl, ElectionFramesFromAKnownPeerAreCountedByKindOverTheFabricOnly) {
  Node n(1, {{2, heartbeat_addr(9)}});
  struct Case {
    uint8_t type;
    int kind;  // -1: not an election frame
  };
  const Case cases[] = {{CTRL_PRE_VOTE_REQUEST, 0}, {CTRL_PRE_VOTE_RESPONSE, 1}, {CTRL_VOTE_REQUEST, 2},
                        {CTRL_VOTE_RESPONSE, 3},    {CTRL_HEARTBEAT, -1},        {CTRL_HEARTBEAT_ACK, -1},
                        {CTRL_TIMEOUT_NOW, -1}};
  // The peer's counters are not reset between cases, so the expected values grow with them: after
  // the four election types want is {1, 1, 1, 1} and total is 4, and the last three types must
  // leave both unchanged.
  uint64_t want[4] = {};
  uint64_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    deliver(n.get(), frame_of(c.type, 2), 2);
    deliver(n.get(), frame_of(c.type, 7), 0);  // no peer entry: nothing to count on
    if (c.kind >= 0) {
      want[c.kind]++;
      total++;
    }
    ClusterPeer& p = n.peer(2);
    EXPECT_EQ(p.election_rx.load(), total);
    for (int k = 0; k < 4; k++)
      EXPECT_EQ(p.election_rx_kind[k].load(), want[k]) << k;
  }
  // A datagram from the peer's own address is dispatched but not counted.
  ClusterPeer& p = n.peer(2);
  Frame vote = frame_of(CTRL_VOTE_REQUEST, 2);
  // Using the peer's own resolved address gets the frame past the source check, so an unchanged
  // total means that UDP frames are not counted, not that this one was refused.
  cluster_udp_on_datagram(n.get(), vote.data(), uint32_t(vote.size()), p.heartbeat_sa, p.heartbeat_sa_len);
  EXPECT_EQ(p.election_rx.load(), total);
}

// The fake link: which nodes are READY, and every frame handed to it.
struct FakeLink {
  std::vector<uint32_t> ready;
  struct Sent {
    uint32_t node_id;
    uint8_t type;
    uint32_t len;
    int droppable;
  };
  std::vector<Sent> sent;
  // Returns 1 for a node listed in ready and 0 for others; this answer decides whether an election
  // frame is refused or queued.
  static int alive(void* ctx, uint32_t node_id) {
    auto* self = static_cast<FakeLink*>(ctx);
    for (uint32_t id : self->ready)
      if (id == node_id) return 1;
    return 0;
  }
  static int send(void* ctx, uint32_t node_id, const uint8_t* bytes, uint32_t len, int droppable) {
    // Records the type and length instead of the pointer, because the frame bytes belong to the
    // caller.
    static_cast<FakeLink*>(ctx)->sent.push_back(Sent{node_id, bytes[M::CTRL_TYPE], len, droppable});
    return 0;
  }
  // The result carries this object's address as its context, so the FakeLink must stay in place
  // and outlive the installed link.
  ClusterCtrlTestLink link() { return ClusterCtrlTestLink{alive, send, this}; }
};

TEST_F(Ctrl, AnElectionFrameToALinkThatIsNotReadyFailsAtOnceAndTheRestAreQueued) {
  Node n(1, {{2, heartbeat_addr(9702)}, {3, heartbeat_addr(9703)}});
  VirtualClock clock;
  ledger_clock_init(&clock);
  // A virtual clock makes the one-line-per-second limit exact: time moves only when the test
  // advances it.
  ledger_clock_use_virtual(&clock, 1);
  ledger_clock_set_ms(&clock, 1000000);
  ledger_clock_bind_thread(&clock);
  FakeLink fake;
  fake.ready = {3};
  ClusterCtrlTestLink link = fake.link();
  cluster_test_set_ctrl_link(&link);
  LogCapture logs;
  // Node 2 is not READY and node 3 is. For node 2 the four election types fail with -1 and nothing
  // is queued, while heartbeats and their acks are queued as droppable and the timeout-now frame
  // as not droppable. Election frames for node 3 are queued as not droppable.
  struct Case {
    uint8_t type;
    uint32_t to;
    int rc;
    int droppable;  // -1: nothing queued
    bool refused;
  };
  const Case cases[] = {
      {CTRL_VOTE_REQUEST, 2, -1, -1, true},     {CTRL_PRE_VOTE_REQUEST, 2, -1, -1, true},
      {CTRL_VOTE_RESPONSE, 2, -1, -1, true},    {CTRL_PRE_VOTE_RESPONSE, 2, -1, -1, true},
      {CTRL_HEARTBEAT, 2, 0, 1, false},         {CTRL_HEARTBEAT_ACK, 2, 0, 1, false},
      {CTRL_TIMEOUT_NOW, 2, 0, 0, false},       {CTRL_VOTE_REQUEST, 3, 0, 0, false},
      {CTRL_PRE_VOTE_RESPONSE, 3, 0, 0, false},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " to " + std::to_string(c.to));
    fake.sent.clear();
    Frame f = frame_of(c.type, 1);
    // The target is given as address text, and the port selects the peer: 9700 + 2 is 9702, node
    // 2's heartbeat address.
    EXPECT_EQ(send_control_msg(n.get(), heartbeat_addr(uint16_t(9700 + c.to)).c_str(), f.data()), c.rc);
    if (c.refused) refused++;
    EXPECT_EQ(n->ctrl_election_frame_refused_total.load(), refused);
    if (c.droppable < 0) {
      EXPECT_TRUE(fake.sent.empty());
    } else {
      ASSERT_EQ(fake.sent.size(), 1u);
      EXPECT_EQ(fake.sent[0].node_id, c.to);
      EXPECT_EQ(fake.sent[0].len, 472u);
      EXPECT_EQ(fake.sent[0].droppable, c.droppable);
    }
  }
  // Four refusals within one second of the cluster clock: one line.
  auto lines = logs.of("election_frame_refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("[cluster] REFUSED election frame type=2 to node=2: peer not CONN_READY"),
            std::string::npos)
      << lines[0].message;
  // The limit at its edge: the line was printed at 1000000 ms, so a refusal at 1000999 is silent
  // and one at 1001000 prints again. The counter still takes both, giving 4 + 2 = 6.
  ledger_clock_advance_ms(&clock, 999);
  EXPECT_EQ(send_control_msg(n.get(), "127.0.0.1:9702", frame_of(CTRL_VOTE_REQUEST, 1).data()), -1);
  EXPECT_EQ(logs.of("election_frame_refused").size(), 1u);
  ledger_clock_advance_ms(&clock, 1);
  EXPECT_EQ(send_control_msg(n.get(), "127.0.0.1:9702", frame_of(CTRL_VOTE_REQUEST, 1).data()), -1);
  EXPECT_EQ(logs.of("election_frame_refused").size(), 2u);
  EXPECT_EQ(n->ctrl_election_frame_refused_total.load(), refused + 2);
  // An address no peer has is not sent to at all.
  fake.sent.clear();
  EXPECT_EQ(send_control_msg(n.get(), "127.0.0.1:9799", frame_of(CTRL_HEARTBEAT, 1).data()), -1);
  EXPECT_TRUE(fake.sent.empty());
  // The clock is a local variable, so the thread must let go of it before the test returns.
  ledger_clock_unbind_thread();
}

struct HookLog {
  std::vector<uint32_t> to;
  int answer = 0;
  // Checks that each frame arrives whole, notes its target and returns the answer the test has
  // set; a nonzero answer stands for a failed send.
  static int hook(void* ctx, uint32_t node_id, const uint8_t* frame, uint32_t len) {
    auto* self = static_cast<HookLog*>(ctx);
    EXPECT_EQ(len, 472u);
    EXPECT_EQ(get_u32le(frame + M::CTRL_MAGIC), CLUSTER_CTRL_MAGIC);
    self->to.push_back(node_id);
    return self->answer;
  }
};

TEST_F(Ctrl, WithTheSendHookInstalledEveryFrameGoesToItAndNoneToTheNetwork) {
  Node n(1, {{2, heartbeat_addr(9702)}, {3, heartbeat_addr(9703)}});
  HookLog hook;
  cluster_set_ctrl_send_hook(n.get(), HookLog::hook, &hook);
  Frame f = frame_of(CTRL_VOTE_REQUEST, 1);
  EXPECT_EQ(send_control_msg(n.get(), "127.0.0.1:9703", f.data()), 0);
  EXPECT_EQ(cluster_ctrl_send_to_node(n.get(), 2, f.data()), 0);
  EXPECT_EQ(send_control_msg(n.get(), "127.0.0.1:9799", f.data()), -1);  // unknown: not handed anywhere
  // The order is that of the calls: 9703 was resolved to node 3, then node 2 was named directly.
  // The unknown address left no entry.
  EXPECT_EQ(hook.to, (std::vector<uint32_t>{3, 2}));
  hook.answer = 1;
  // The hook's 1 reaches the caller as -1, so callers see one failure value whatever nonzero
  // number the hook returned.
  EXPECT_EQ(cluster_ctrl_send_to_node(n.get(), 3, f.data()), -1);
  cluster_set_ctrl_send_hook(n.get(), nullptr, nullptr);
  EXPECT_EQ(cluster_ctrl_send_to_node(n.get(), 9, f.data()), -1);  // no entry, no hook
}

TEST_F(Ctrl, OverUdpAFrameGoesToThePeersResolvedAddressOrToTheTextResolvedNow) {
  UdpSocket peer, stranger, own;
  Node n(1, {{2, heartbeat_addr(peer.port)}});
  EXPECT_EQ(send_control_msg(n.get(), heartbeat_addr(peer.port).c_str(), frame_of(CTRL_HEARTBEAT, 1).data()), -1)
      << "no UDP socket yet";
  // The node sends from this socket from here on. Before it was set, the same call to the same
  // address returned -1.
  n->udp_fd = own.release();
  Frame f = frame_of(CTRL_VOTE_REQUEST, 1);
  ASSERT_EQ(send_control_msg(n.get(), heartbeat_addr(peer.port).c_str(), f.data()), 0);
  EXPECT_EQ(peer.receive(), f);
  // No peer has this address, yet over UDP the text itself is resolved and used. With a hook or a
  // test link installed, an unknown address gives -1 instead.
  ASSERT_EQ(send_control_msg(n.get(), heartbeat_addr(stranger.port).c_str(), f.data()), 0);
  EXPECT_EQ(stranger.receive(), f);
  // Text that cannot be split into host and port, or whose host is empty or 64 characters long, is
  // an error and not a send.
  for (const std::string& bad : {std::string("no-colon"), std::string(":9700"), std::string(64, 'h') + ":9700"})
    EXPECT_EQ(send_control_msg(n.get(), bad.c_str(), f.data()), -1) << bad;
}

TEST_F(Ctrl, AUdpDatagramIsReadOnlyFromTheHeartbeatAddressOfTheNodeItNames) {
  UdpSocket peer, stranger, own;
  Node n(1, {{2, heartbeat_addr(peer.port)}, {3, heartbeat_addr(9)}});
  LogCapture logs;
  // The socket must be in place before the listener thread starts, since that thread reads from
  // it.
  n->udp_fd = own.release();
  pthread_t listener;
  ASSERT_EQ(pthread_create(&listener, nullptr, cluster_listener_thread, n.get()), 0);

  Frame from_two = frame_of(CTRL_HEARTBEAT, 2);
  ASSERT_TRUE(stranger.send_to(own.port, from_two));
  // Waiting here fixes the order: the stranger's refusal is counted and is the first to be logged
  // before the peer sends anything, which the check on refused[0] relies on.
  EXPECT_TRUE(eventually([&] { return n->ctrl_udp_sender_refused_total.load() == 1; }));
  ASSERT_TRUE(peer.send_to(own.port, from_two));
  EXPECT_TRUE(eventually([&] { return n.noted_ctrl_version(2) == 8; }));
  // Node 3's frame from node 2's address, and a short one: the first is refused, the second ignored.
  ASSERT_TRUE(peer.send_to(own.port, frame_of(CTRL_HEARTBEAT, 3)));
  Frame short_one = frame_of(CTRL_HEARTBEAT, 2);
  short_one.resize(471);
  ASSERT_TRUE(peer.send_to(own.port, short_one));
  // Sent last as a marker. The three datagrams come from one socket over loopback and are read in
  // order, so once this one's warning appears the two before it have been handled and the checks
  // below need no further wait.
  Frame version_seven = frame_of(CTRL_HEARTBEAT, 2);
  version_seven[M::CTRL_VERSION] = 7;
  ASSERT_TRUE(peer.send_to(own.port, version_seven));
  EXPECT_TRUE(eventually([&] { return !logs.of("ctrl_version_mismatch").empty(); }));
  // One refusal for the stranger and one for node 3's frame from node 2's address; the 471-byte
  // datagram adds none.
  EXPECT_EQ(n->ctrl_udp_sender_refused_total.load(), 2u);
  EXPECT_EQ(n.noted_ctrl_version(3), 0);

  // The listener ends after seeing this flag. Joining it before the test returns keeps it from
  // using the node after its destruction.
  n->cluster_stopping.store(1);
  EXPECT_EQ(pthread_join(listener, nullptr), 0);
  // One line for both refusals (at most one a second); the version drop names node 2 and no transport peer.
  auto refused = logs.of("ctrl_udp_sender_mismatch");
  // At least one, not exactly one: this test runs on real time, so the second refusal may fall
  // into a later second and print its own line.
  ASSERT_GE(refused.size(), 1u);
  EXPECT_NE(refused[0].message.find("naming node_id=2 from 127.0.0.1:" + std::to_string(stranger.port)),
            std::string::npos)
      << refused[0].message;
  auto versions = logs.of("ctrl_version_mismatch");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_NE(versions[0].message.find("drop ctrl msg (udp) from node_id=2: peer magic=0x4c435452 version=7, "
                                     "accepted versions=8..8"),
            std::string::npos)
      << versions[0].message;
  EXPECT_EQ(logs.of("system_call_failed").size(), 0u);
}

TEST_F(Ctrl, TheDatagramSourceCheckTable) {
  Node n(1, {{2, heartbeat_addr(9702)}, {3, heartbeat_addr(9703)}});
  VirtualClock clock;
  ledger_clock_init(&clock);
  ledger_clock_use_virtual(&clock, 1);
  ledger_clock_set_ms(&clock, 5000);
  ledger_clock_bind_thread(&clock);
  LogCapture logs;
  // Both the named id and the source must match. Port 9702 is right for node 2 but not for sender
  // 7, which has no peer entry, nor for 1, which is the node itself; node 3 is refused from 9704
  // because its address is 9703.
  struct Case {
    const char* name;
    uint32_t sender;
    uint16_t from_port;
    bool accepted;
  };
  const Case cases[] = {
      {"the sender's address", 2, 9702, true}, {"another peer's address", 2, 9703, false},
      {"an unknown sender", 7, 9702, false},   {"this node's own id", 1, 9702, false},
      {"a port no peer has", 3, 9704, false},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    n.with_lock([&](ClusterState*) {
      for (uint32_t id : {2u, 3u})
        n.peer(id).max_ctrl_version = 0;
    });
    Frame f = frame_of(CTRL_HEARTBEAT, c.sender);
    sockaddr_in from = loopback(c.from_port);
    cluster_udp_on_datagram(n.get(), f.data(), uint32_t(f.size()), &from, sizeof(from));
    if (!c.accepted) refused++;
    EXPECT_EQ(n->ctrl_udp_sender_refused_total.load(), refused);
    // Senders 7 and 1 have no peer entry here, so there is no noted version to read for them.
    if (c.sender == 2 || c.sender == 3) {
      EXPECT_EQ(n.noted_ctrl_version(c.sender), c.accepted ? 8 : 0);
    }
  }
  // A missing address is refused too.
  Frame f = frame_of(CTRL_HEARTBEAT, 2);
  cluster_udp_on_datagram(n.get(), f.data(), uint32_t(f.size()), nullptr, 0);
  EXPECT_EQ(n->ctrl_udp_sender_refused_total.load(), refused + 1);
  EXPECT_EQ(logs.of("ctrl_udp_sender_mismatch").size(), 1u);  // all within one second of the cluster clock
  // Moves from 5000 to 6000 ms, a full second after the first line, so the next refusal prints.
  ledger_clock_advance_ms(&clock, 1000);
  cluster_udp_on_datagram(n.get(), f.data(), uint32_t(f.size()), nullptr, 0);
  auto lines = logs.of("ctrl_udp_sender_mismatch");
  ASSERT_EQ(lines.size(), 2u);
  // The number is the running total, not the count since the last line as in the version warning:
  // four refused cases plus two missing addresses make 6. A missing address is printed as "?".
  EXPECT_NE(lines[1].message.find("naming node_id=2 from ?: not that node's heartbeat address (127.0.0.1:9702); " +
                                  std::to_string(refused + 2) + " dropped so far"),
            std::string::npos)
      << lines[1].message;
  ledger_clock_unbind_thread();
}

}  // namespace
