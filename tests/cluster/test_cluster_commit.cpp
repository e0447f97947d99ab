// The quorum wait and commit tracking on a leader built by hand (cluster_init over a temporary directory, a real
// WAL, the simulation twin of the wait whose order callback plays the peers' acknowledgements): the quorum rule
// (stable, joint, no members, evicted and learner members), async flush, extensions while a voter repairs, the
// prior-term refusal, the heartbeat after a commit, the positions and their terms, the engine's apply gap, and the
// positions a restart recovers from the commit record.
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_ctrl_test_support.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_status.h"

namespace {

using namespace ctrltest;
using clustertest::LogCapture;

// Drives the quorum wait of node 1 and reads back the commit and apply positions it leaves. A test
// calls build, which makes a node, appends WAL frames, hooks Peers::order into the wait and
// declares node 1 leader; the test then picks who acknowledges and calls
// cluster_sim_replicate_batch. The wait and the played peers meet in the peers' match_index,
// next_index and worker requests, under a virtual clock. Configuration, leadership and hooks
// belong to the node, so they are set after build, while the fixture's peers carry over from one
// table row to the next.
constexpr uint64_t T0 = 1000000;
// Both offsets index ClusterMember::bytes, which set_config writes directly, so a change of the
// member layout has to be carried over here by hand.
constexpr uint32_t MEMBER_OFF_EVICTED = 436;
constexpr uint32_t MEMBER_OFF_PHASE = 5;

// Ids ascend and skip self: peers_of(1, 3) gives node 2 on port 19802, then node 3 on port 19803.
std::vector<PeerSpec> peers_of(uint32_t self, uint32_t nodes) {
  std::vector<PeerSpec> out;
  for (uint32_t id = 1; id <= nodes; id++)
    if (id != self) out.push_back(PeerSpec{id, "127.0.0.1:" + std::to_string(19800 + id)});
  return out;
}

// A member list: node, role, joint phase bits (ignored in a stable configuration), evicted tag.
struct MemberSpec {
  uint32_t node_id;
  // In a joint configuration phase bit 1 puts the member in the old half and bit 2 in the new
  // half, so 3 is a voter of both.
  uint8_t role, phase, evicted;
};

// Replaces the configuration in memory under the config lock. An empty list leaves member_count at
// 0, which is how the rows without members are made.
void set_config(ClusterState* c, uint8_t kind, const std::vector<MemberSpec>& members) {
  cluster_config_lock(c);
  ClusterConfig& cfg = c->persisted_config;
  // Starting from an empty value drops the members, phases and evicted tags of whatever
  // configuration was there before.
  cfg = ClusterConfig{};
  cfg.seq = 1;
  cfg.term = 1;
  cfg.kind = kind;
  for (const MemberSpec& m : members) {
    ClusterMember& slot = cfg.members[cfg.member_count++];
    cluster_member_set_identity(&slot, m.node_id, m.role);
    // Kind 1 is the joint configuration; in a stable one the phase byte stays as the identity call
    // left it, so the spec's phase has no effect.
    if (kind == 1) slot.bytes[MEMBER_OFF_PHASE] = m.phase;
    slot.bytes[MEMBER_OFF_EVICTED] = m.evicted;
  }
  cluster_config_unlock(c);
}

// Sets term, role and leader id in one hold of the config lock, so that code taking the same lock
// sees all three changed or none. No election runs, and the term may be any value, even one below
// the current term.
void make_leader(ClusterState* c, uint64_t term) {
  cluster_config_lock(c);
  c->current_term.store(term);
  c->role.store(RAFT_ROLE_LEADER);
  c->leader_id.store(c->node_id);
  cluster_config_unlock(c);
}

// Plays the peers: each round the callback lets the named peers acknowledge seq on the lane, and optionally moves
// the repairing peer's next seq (a voter visibly catching up).
// A peer in acking_posted acknowledges only once the wait has posted it seq, as a replica worker answers only what
// it was asked.
struct Peers {
  ClusterState* c = nullptr;
  std::set<uint32_t> acking;
  std::set<uint32_t> acking_posted;
  // 0 means nobody repairs, as node ids start at 1.
  uint32_t repairing = 0;
  uint32_t rounds = 0;
  // A request for a higher seq covers a lower one: a worker asked for 5 on this lane also counts
  // as asked for 3. The fields are read together under the worker's mutex, so they belong to one
  // request.
  static bool posted(ClusterPeer& peer, uint32_t lane, uint64_t seq) {
    ReplicaWorker& w = peer.worker;
    pthread_mutex_lock(&w.mutex);
    bool asked = w.request_pending != 0 && w.lane == lane && w.target_seq >= seq;
    pthread_mutex_unlock(&w.mutex);
    return asked;
  }
  // Stands in for the network: acknowledgements are written straight into match_index before the
  // wait goes on. The order array is left untouched and count returned, so no peer is dropped or
  // moved.
  static uint32_t order(void* ctx, uint32_t lane, uint64_t seq, uint32_t* order, uint32_t count) {
    Peers* p = static_cast<Peers*>(ctx);
    p->rounds++;
    for (uint32_t i = 0; i < p->c->peer_count; i++) {
      ClusterPeer& peer = p->c->peers[i];
      bool acks =
          p->acking.count(peer.node_id) != 0 || (p->acking_posted.count(peer.node_id) != 0 && posted(peer, lane, seq));
      // The match only rises; a peer that already holds more than seq keeps its higher position.
      if (acks && peer.match_index[lane].load() < seq) peer.match_index[lane].store(seq);
      // Moves on each call, so every round shows the voter further along than the round before.
      if (peer.node_id == p->repairing) peer.next_index[lane].fetch_add(1);
    }
    return count;
  }
};

// Peers whose fabric never answers: a replica cycle that reaches the transport fails, so only the test's
// acknowledgements count.
int refuse_rpc(void*, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*) { return -1; }

class Commit : public ::testing::Test {
 protected:
  VirtualClock clock;
  // The node holds a pointer to peers, which is declared after it and would be destroyed first;
  // TearDown therefore resets the node explicitly.
  std::unique_ptr<Node> node;
  Peers peers;
  void SetUp() override {
    cluster_set_build_features(BUILD_FEATURES);
    ledger_clock_init(&clock);
    // The binding is per thread, so a test that starts another thread has to name the clock
    // explicitly there.
    ledger_clock_bind_thread(&clock);
    ledger_clock_use_virtual(&clock, 1);
    ledger_clock_set_ms(&clock, T0);
  }
  void TearDown() override {
    // The node goes while the virtual clock is still bound and the peers its callback points to
    // still exist.
    node.reset();
    ledger_clock_unbind_thread();
  }
  // Node 1 of nodes, leading term 2, with a one-lane WAL holding frames of the given terms.
  ClusterState* build(uint32_t nodes, const std::vector<uint64_t>& frame_terms = {2, 2, 2}) {
    // The new node is constructed before reset destroys the old one. After that, any ClusterState
    // pointer from an earlier build is dangling, so each table row takes a fresh one along with
    // positions and counters that start over.
    node.reset(new Node(1, peers_of(1, nodes), [](NodeConfig* c) {
      c->quorum_ack_timeout_ms = 300;
      c->raft_heartbeat_ms = 50;
    }));
    // Has to come before the appends, which write to node->wal.
    node->attach_engine(1);
    for (uint64_t t : frame_terms)
      EXPECT_NE(append(t), 0u);
    ClusterState* c = node->get();
    cluster_set_rpc_hook(c, refuse_rpc, nullptr);
    peers.c = c;
    // A test that wants another callback installs it after build, because build puts this one back
    // each time.
    cluster_sim_set_replicate_order(c, &Peers::order, &peers);
    make_leader(c, 2);
    return c;
  }
  // Writes one durable 8-byte data frame on lane 0 and returns its batch seq, or 0 when the batch
  // could not be allocated or written. With the default three terms the last frame has seq 3, the
  // seq most waits below ask for.
  uint64_t append(uint64_t term) {
    WalState* wal = node->wal.get();
    WalSubmitBatch* b = wal_batch_alloc(wal, 8);
    if (b == nullptr) return 0;
    b->lane = 0;
    b->frame_type = WAL_FRAME_TYPE_DATA;
    b->ledger_id = 7;
    b->count = 1;
    b->term = term;
    b->payload_len = 8;
    memset(b->payload, 0x5A, 8);
    wal_submit_and_wait(wal, b);
    // The seq is read before the batch is freed, as b may not be touched afterwards.
    uint64_t seq = wal_batch_result(b) == 0 ? b->batch_seq : 0;
    wal_batch_free(wal, b);
    return seq;
  }
  // Makes a peer look reachable as of the current virtual time. Without it a wait finds nobody
  // reachable and does not extend, even if a voter is repairing.
  void hear(uint32_t node_id) {
    ClusterPeer& p = node->peer(node_id);
    p.heard = 1;
    p.ack_ms = ledger_now_ms();
  }
};

TEST_F(Commit, TheQuorumRuleCountsVotersOncePerHalf) {
  const uint8_t V = CLUSTER_ROLE_VOTER, L = CLUSTER_ROLE_LEARNER;
  struct Case {
    const char* name;
    uint32_t nodes;
    uint8_t kind;
    std::vector<MemberSpec> members;
    std::set<uint32_t> acking;
    // Majorities per half. Three voters need 2 and five nodes without a member list need 3. The
    // learner row expects 2 although it has four members, so a learner is left out of the total as
    // well as out of the acknowledgements.
    uint32_t need_old, need_new;
    uint32_t status;
  } cases[] = {
      {"stable 3 voters, one ack", 3, 0, {{1, V, 0, 0}, {2, V, 0, 0}, {3, V, 0, 0}}, {2}, 2, 2, OK},
      {"stable 3 voters, none", 3, 0, {{1, V, 0, 0}, {2, V, 0, 0}, {3, V, 0, 0}}, {}, 2, 2, ERR_QUORUM_TIMEOUT},
      // Old {1,2,3}, new {3,4,5}: node 1 counts toward old only.
      {"joint, old half only",
       5,
       1,
       {{1, V, 1, 0}, {2, V, 1, 0}, {3, V, 3, 0}, {4, V, 2, 0}, {5, V, 2, 0}},
       {2},
       2,
       2,
       ERR_QUORUM_TIMEOUT},
      {"joint, the shared voter alone",
       5,
       1,
       {{1, V, 1, 0}, {2, V, 1, 0}, {3, V, 3, 0}, {4, V, 2, 0}, {5, V, 2, 0}},
       {3},
       2,
       2,
       ERR_QUORUM_TIMEOUT},
      {"joint, new half only",
       5,
       1,
       {{1, V, 1, 0}, {2, V, 1, 0}, {3, V, 3, 0}, {4, V, 2, 0}, {5, V, 2, 0}},
       {4, 5},
       2,
       2,
       ERR_QUORUM_TIMEOUT},
      {"joint, both halves",
       5,
       1,
       {{1, V, 1, 0}, {2, V, 1, 0}, {3, V, 3, 0}, {4, V, 2, 0}, {5, V, 2, 0}},
       {3, 4},
       2,
       2,
       OK},
      {"no members, 4 peers, two acks", 5, 0, {}, {2, 3}, 3, 3, OK},
      {"no members, 4 peers, one ack", 5, 0, {}, {2}, 3, 3, ERR_QUORUM_TIMEOUT},
      {"the evicted voter never counts",
       3,
       0,
       {{1, V, 0, 0}, {2, V, 0, 0}, {3, V, 0, 1}},
       {3},
       2,
       2,
       ERR_QUORUM_TIMEOUT},
      {"the other voter does", 3, 0, {{1, V, 0, 0}, {2, V, 0, 0}, {3, V, 0, 1}}, {2}, 2, 2, OK},
      {"a learner never counts",
       4,
       0,
       {{1, V, 0, 0}, {2, V, 0, 0}, {3, V, 0, 0}, {4, L, 0, 0}},
       {4},
       2,
       2,
       ERR_QUORUM_TIMEOUT},
  };
  // The leader counts itself in its own half. Acks {3, 4} give old 1+3 = 2 and new 3+4 = 2, so
  // both halves are met. Ack {3} alone fills old but leaves new at 1 of 2, and {4, 5} fills new
  // but leaves old with the leader alone.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClusterState* c = build(k.nodes);
    set_config(c, k.kind, k.members);
    ClusterQuorumTally tally;
    cluster_config_lock(c);
    cluster_quorum_tally_begin_locked(c, &tally);
    cluster_config_unlock(c);
    EXPECT_EQ(tally.need_old, k.need_old);
    EXPECT_EQ(tally.need_new, k.need_new);
    peers.acking = k.acking;
    EXPECT_EQ(cluster_sim_replicate_batch(c, c->engine, 0, 3, 2), k.status);
    // A wait that fails must not move the position, even if some peers hold the seq.
    EXPECT_EQ(cluster_lane_commit_position(c, 0), k.status == OK ? 3u : 0u);
    // A plain timeout carries no failure kind; the kinds mark a leader that was deposed or is
    // stopping.
    EXPECT_EQ(cluster_replicate_failure_kind(), uint32_t(CLUSTER_REPLICATE_FAIL_NONE));
  }
}

TEST_F(Commit, TheSimulatedWaitStepsAPeerItPostedBeforeCallingTheRoundLost) {
  // The first round only posts the peers (nothing was asked of them before); their answers come with the next
  // round's steps, so that round must not stand for the deadline. Nobody answering still times out.
  struct Case {
    const char* name;
    std::set<uint32_t> acking_posted;
    uint32_t status;
  } cases[] = {{"one peer answers what it was posted", {2}, OK}, {"nobody answers", {}, ERR_QUORUM_TIMEOUT}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClusterState* c = build(3);
    // The fixture's peers outlive a row, so both sets are assigned again for each case.
    peers.acking = {};
    peers.acking_posted = k.acking_posted;
    EXPECT_EQ(cluster_sim_replicate_batch(c, c->engine, 0, 3, 2), k.status);
    EXPECT_EQ(cluster_lane_commit_position(c, 0), k.status == OK ? 3u : 0u);
  }
}

// Here the blocking wait itself runs on the test thread, so a second thread has to find the posted
// request and answer it.
TEST_F(Commit, TheRealWaitPostsTheLaggardAndWakesOnItsAcknowledgement) {
  ClusterState* c = build(3);
  // No replica thread runs under a simulated transport: the test answers the posted request itself.
  std::thread peer([&] {
    ReplicaWorker& w = c->peers[0].worker;
    bool posted = false;
    // Polls in real time for about ten seconds at most (10000 tries of 1 ms), independent of the
    // virtual clock.
    for (int i = 0; i < 10000 && !posted; i++) {
      pthread_mutex_lock(&w.mutex);
      posted = w.request_pending != 0 && w.target_seq == 3 && w.request_term == 2 && w.lane == 0;
      pthread_mutex_unlock(&w.mutex);
      if (!posted) usleep(1000);
    }
    EXPECT_TRUE(posted);
    if (!posted) ledger_clock_set_ms(&clock, T0 + 60000);  // ends the wait at its deadline instead of hanging
    // The match is stored before the bump, so the woken wait finds the new position when it counts
    // again.
    c->peers[0].match_index[0].store(3);
    cluster_repl_ack_bump(c);
  });
  // Non-fatal on purpose of the join below: a fatal assertion here would return while the thread
  // is still joinable, and its destructor would call std::terminate.
  EXPECT_EQ(cluster_replicate_batch_seq(c, c->engine, 0, 3, 2), uint32_t(OK));
  peer.join();
  EXPECT_EQ(cluster_lane_commit_position(c, 0), 3u);
  // No thread answers any more, so this call and the next can succeed only because match_index
  // from the first wait still covers seq 3.
  EXPECT_EQ(cluster_replicate_batch(c, c->engine, nullptr, 0, 3), uint32_t(OK)) << "already held by a quorum";
  EXPECT_EQ(cluster_replicate_request(c, c->engine, 1, 0, 3), uint32_t(OK));
}

// All three frames sit on lane 1 of a separate two-lane WAL, so a request that assumed lane 0
// would move the wrong position.
TEST_F(Commit, ARequestResolvesItsGlobalSeqToTheLaneThatHoldsIt) {
  ClusterState* c = build(3, {});
  test_support::TempDir dir("commit-lanes");
  auto config = waltest::make_config(dir.path);
  config->wal_lane_count = 2;
  waltest::WalPtr wal = waltest::open_wal(config.get());
  ASSERT_NE(wal, nullptr);
  for (uint64_t i = 1; i <= 3; i++)
    ASSERT_NE(waltest::append(wal.get(), 1, 8, i), 0u);
  cluster_attach_wal(c, wal.get());
  c->peers[0].match_index[1].store(3);  // a quorum already holds lane 1
  EXPECT_EQ(cluster_replicate_request(c, c->engine, 1, 0, 2), uint32_t(OK));
  // The position follows the requested seq 2, not the 3 that the peer already holds.
  EXPECT_EQ(cluster_lane_commit_position(c, 1), 2u);
  EXPECT_EQ(cluster_lane_commit_position(c, 0), 0u);
  LogCapture logs;
  EXPECT_EQ(cluster_replicate_request(c, c->engine, 1, 0, 99), uint32_t(ERR_CONFIG));
  ASSERT_EQ(logs.of("replicate_unresolved").size(), 1u);
  EXPECT_NE(logs.of("replicate_unresolved")[0].message.find("cannot resolve global batch_seq=99 to a WAL lane"),
            std::string::npos);
  EXPECT_EQ(cluster_replicate_request(c, c->engine, 0, 0, 2), uint32_t(ERR_CONFIG)) << "flag 0";
  // The local WAL is destroyed when the test returns, but the node lives until TearDown; giving it
  // back its own WAL keeps it from pointing at a closed one.
  cluster_attach_wal(c, node->wal.get());
}

TEST_F(Commit, APeerIsCountedAtMostOncePerTally) {
  ClusterState* c = build(3);
  ClusterQuorumTally tally;
  // The two flags are the caller's memory of one peer, one per half. They turn the second call for
  // node 2 into a no-op, so another peer would need flags of its own.
  uint8_t old_flag = 0, new_flag = 0;
  cluster_config_lock(c);
  cluster_quorum_tally_begin_locked(c, &tally);
  EXPECT_EQ(cluster_quorum_add_ack_locked(c, &tally, 2, &old_flag, &new_flag, 3), 1);
  EXPECT_EQ(cluster_quorum_add_ack_locked(c, &tally, 2, &old_flag, &new_flag, 3), 0);
  cluster_config_unlock(c);
  // Exactly 1 also shows that beginning a tally does not count the leader; its own acknowledgement
  // is added separately.
  EXPECT_EQ(tally.old_acks, 1u);
  EXPECT_EQ(tally.new_acks, 1u);
}

TEST_F(Commit, ALeaderWithoutPeersCommitsAtOnceAndInvalidCallsAreRefused) {
  ClusterState* c = build(3);
  EXPECT_EQ(cluster_replicate_batch_seq(nullptr, c->engine, 0, 3, 2), uint32_t(ERR_CONFIG));
  EXPECT_EQ(cluster_replicate_batch_seq(c, nullptr, 0, 3, 2), uint32_t(ERR_CONFIG));
  EXPECT_EQ(cluster_replicate_batch_seq(c, c->engine, 0, 0, 2), uint32_t(ERR_CONFIG));
  // The same arguments that a leader may pass are refused once the node is a follower.
  c->role.store(RAFT_ROLE_FOLLOWER);
  EXPECT_EQ(cluster_replicate_batch_seq(c, c->engine, 0, 3, 2), uint32_t(ERR_CONFIG));
  EXPECT_EQ(cluster_replicate_request(c, c->engine, 1, 0, 3), uint32_t(ERR_CONFIG));

  Node alone(1, {});
  alone.attach_engine(1);
  // A null engine and seq 0 were refused above, yet pass here: without peers there is no quorum to
  // wait for. Seq 0 moves nothing, while seq 5 below lifts commit and apply position together
  // although no frame was appended.
  EXPECT_EQ(cluster_replicate_batch_seq(alone.get(), nullptr, 0, 0, 1), uint32_t(OK));
  EXPECT_EQ(cluster_lane_commit_position(alone.get(), 0), 0u);
  EXPECT_EQ(cluster_replicate_batch_seq(alone.get(), nullptr, 0, 5, 1), uint32_t(OK));
  EXPECT_EQ(cluster_lane_commit_position(alone.get(), 0), 5u);
  EXPECT_EQ(cluster_lane_apply_cursor(alone.get(), 0), 5u);
}

TEST_F(Commit, AsyncFlushCountsTheLeaderOnlyOnceItsOwnLogHoldsTheSeq) {
  // Seq 1 is on no log of the leader yet (an empty WAL): one peer's acknowledgement makes a quorum of three only
  // when the leader counts itself, which async flush with replication defers until its own log is durable there.
  struct Case {
    uint8_t async_flush;
    // With synchronous flush the leader and node 2 make 2 of 3. With async flush the leader's vote
    // is held back, leaving 1 of 3.
    uint32_t status;
  } cases[] = {{0, OK}, {1, ERR_QUORUM_TIMEOUT}};
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.async_flush));
    ClusterState* c = build(3, {});
    test_support::TempDir dir("commit-async");
    auto config = waltest::make_config(dir.path);
    config->async_flush = k.async_flush;
    // Deferring the leader's own vote applies to async flush combined with replication, so the WAL
    // is configured with replicas.
    config->replica_count = 2;
    waltest::WalPtr wal = waltest::open_wal(config.get());
    ASSERT_NE(wal, nullptr);
    ASSERT_EQ(wal_async_flush(wal.get()), k.async_flush != 0);
    cluster_attach_wal(c, wal.get());
    peers.acking = {2};
    EXPECT_EQ(cluster_sim_replicate_batch(c, c->engine, 0, 1, 2), k.status);
    // Has to run before the row ends, because the row's WAL is destroyed there while the node is
    // still in place.
    cluster_attach_wal(c, node->wal.get());
  }
}

TEST_F(Commit, APausedPeerIsNotRepostedBeforeItsPauseEnds) {
  // Every replica cycle fails at the transport (answer 0); the wait re-posts an idle peer after each answer unless
  // the cycle paused that peer-lane.
  struct Case {
    const char* name;
    // Offsets from the row's start. In the last row the pause ends at T0+1000 and the hold at
    // T0+1; with the clock at T0+2 the passed hold lets the peer be posted again although the
    // pause has 998 ms left.
    uint64_t pause_for_ms, hold_for_ms;
    bool reposted;
  } cases[] = {
      {"not paused", 0, 0, true},
      {"paused", 1000, 0, false},
      {"paused, chain hold still open", 1000, 500, false},
      {"paused, chain hold's deadline passed", 1000, 1, true},
  };
  struct Pending {
    ClusterState* c;
    uint32_t seen = 0;
    static uint32_t order(void* ctx, uint32_t, uint64_t, uint32_t*, uint32_t count) {
      Pending* p = static_cast<Pending*>(ctx);
      ReplicaWorker& w = p->c->peers[0].worker;
      pthread_mutex_lock(&w.mutex);
      // Counts the rounds that find a request waiting for node 2. One is the first post; more than
      // one means it was posted again after an answer.
      if (w.request_pending) p->seen++;
      pthread_mutex_unlock(&w.mutex);
      p->c->peers[1].next_index[0].fetch_add(1);  // the other voter repairs: the wait extends, round after round
      return count;
    }
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClusterState* c = build(3);
    // Both peers must be reachable, or the wait would not extend and there would be too few rounds
    // to see a second post.
    hear(2);
    hear(3);
    ClusterPeer& p = c->peers[0];
    uint64_t now = ledger_now_ms();
    if (k.pause_for_ms != 0) p.pause_until_ms[0].store(now + k.pause_for_ms);
    if (k.hold_for_ms != 0) {
      p.chain_hold[0].store(now + k.hold_for_ms);
      ledger_clock_set_ms(&clock, now + 2);  // past a 1 ms hold, within the others
    }
    Pending pending{c};
    // Replaces the callback build installed, so nobody acknowledges and the wait is bound to time
    // out.
    cluster_sim_set_replicate_order(c, &Pending::order, &pending);
    EXPECT_EQ(cluster_sim_replicate_batch(c, c->engine, 0, 3, 2), uint32_t(ERR_QUORUM_TIMEOUT));
    EXPECT_EQ(pending.seen > 1, k.reposted) << pending.seen;
    EXPECT_GE(pending.seen, 1u) << "posted once in any case";
    // The row and its wait move the clock, so the next row is started from T0 again.
    ledger_clock_set_ms(&clock, T0);
  }
}

TEST_F(Commit, AWaitExtendsAtMostTwelveTimesWhileAReachableVoterRepairs) {
  struct Case {
    const char* name;
    bool heard;
    uint32_t repairing;
    // An extension needs both a reachable peer and visible movement of next_index; the second and
    // third rows each lack one of them.
    size_t extensions;
    size_t unreachable_lines;
  } cases[] = {
      {"a voter repairs", true, 2, 12, 0},
      {"reachable but still", true, 0, 0, 0},
      {"nobody reachable", false, 2, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClusterState* c = build(3);
    set_config(c, 0, {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}});
    if (k.heard) {
      hear(2);
      hear(3);
    }
    peers.acking = {};
    peers.repairing = k.repairing;
    LogCapture logs;
    EXPECT_EQ(cluster_sim_replicate_batch(c, c->engine, 0, 3, 2), uint32_t(ERR_QUORUM_TIMEOUT));
    EXPECT_EQ(logs.of("barrier_repair_pending").size(), k.extensions);
    EXPECT_EQ(logs.of("barrier_quorum_unreachable").size(), k.unreachable_lines);
    ASSERT_EQ(logs.of("quorum_timeout").size(), 1u);
    // The single acknowledgement is the leader's own. In a stable configuration both halves hold
    // the same voters, so the two counts are equal.
    EXPECT_NE(logs.of("quorum_timeout")[0].message.find("quorum timeout batch=3 old_acks=1/2 new_acks=1/2 joint=0"),
              std::string::npos);
    ClusterCommitCounters counters;
    cluster_commit_counters(c, &counters);
    EXPECT_EQ(counters.extensions, k.extensions);
    // Still 1 in the last row, as each build starts with new counters.
    EXPECT_EQ(counters.quorum_timeouts, 1u);
    ClusterMetrics metrics{};
    cluster_metrics_fill_commit(c, &metrics);
    EXPECT_EQ(metrics.quorum_timeouts_total, 1u);
    if (k.extensions != 0) {
      EXPECT_NE(logs.of("barrier_repair_pending").back().message.find("extending 12/12"), std::string::npos);
    }
  }
}

// Raft lets a leader commit by counting copies only for frames of its own term, since a later
// leader may still replace an older frame. Both peers acknowledge in every row, so only the terms
// decide the result.
TEST_F(Commit, AQuorumOnAnEarlierTermsFrameIsRefusedWithConfig) {
  struct Case {
    const char* name;
    uint64_t frame_term, call_term, current_term;
    uint32_t status, kind;
    uint64_t commit;
    size_t refusals;
  } cases[] = {
      {"earlier-term frame", 1, 2, 2, ERR_CONFIG, CLUSTER_REPLICATE_FAIL_NONE, 0, 1},
      {"own-term frame", 2, 2, 2, OK, CLUSTER_REPLICATE_FAIL_NONE, 3, 0},
      {"leading a newer term", 2, 2, 3, ERR_QUORUM_TIMEOUT, CLUSTER_REPLICATE_FAIL_DEPOSED, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClusterState* c = build(3, {k.frame_term, k.frame_term, k.frame_term});
    // build already leads term 2; the third row raises the node to term 3, so a call made for term
    // 2 counts as deposed even though the role is still leader.
    make_leader(c, k.current_term);
    peers.acking = {2, 3};
    LogCapture logs;
    EXPECT_EQ(cluster_sim_replicate_batch(c, c->engine, 0, 3, k.call_term), k.status);
    EXPECT_EQ(cluster_replicate_failure_kind(), k.kind);
    EXPECT_EQ(cluster_lane_commit_position(c, 0), k.commit);
    ASSERT_EQ(logs.of("quorum_prior_term_refused").size(), k.refusals);
    if (k.refusals != 0) {
      EXPECT_NE(logs.of("quorum_prior_term_refused")[0].message.find(
                    "refusing prior-term/stale count-commit batch=3 call_term=2 cur_term=2 frame_term=1 leader=1"),
                std::string::npos);
    }
  }
}

TEST_F(Commit, StoppingFailsTheWaitWithItsKind) {
  ClusterState* c = build(3);
  c->cluster_stopping.store(1);
  EXPECT_EQ(cluster_sim_replicate_batch(c, c->engine, 0, 3, 2), uint32_t(ERR_QUORUM_TIMEOUT));
  EXPECT_EQ(cluster_replicate_failure_kind(), uint32_t(CLUSTER_REPLICATE_FAIL_STOPPING));
  // The kind stays readable after the failed call until it is cleared.
  cluster_replicate_failure_kind_clear();
  EXPECT_EQ(cluster_replicate_failure_kind(), uint32_t(CLUSTER_REPLICATE_FAIL_NONE));
  c->cluster_stopping.store(0);
}

TEST_F(Commit, ALeaderThatLostItsTermIsReleasedByTheSuccessorsCommit) {
  ClusterState* c = build(3);
  c->role.store(RAFT_ROLE_FOLLOWER);
  c->current_term.store(3);
  // Stored while the node is a follower of term 3. Positions do not fall, so the commit of 3 is
  // still there after make_leader takes the node back to term 2.
  cluster_store_commit_lane(c, 0, 3, 3);
  // The wait starts as leader and finds itself deposed with the successor's commit covering seq.
  make_leader(c, 2);
  peers.acking = {};
  struct Depose {
    static uint32_t order(void* ctx, uint32_t, uint64_t, uint32_t*, uint32_t count) {
      ClusterState* s = static_cast<ClusterState*>(ctx);
      s->role.store(RAFT_ROLE_FOLLOWER);
      s->current_term.store(3);
      return count;
    }
  };
  // The context is the state itself, not a Peers, because Depose casts it to ClusterState.
  cluster_sim_set_replicate_order(c, &Depose::order, c);
  LogCapture logs;
  // The caller still gets a timeout, as its own term reached no quorum; that the entry was
  // committed by the successor shows only in the log line.
  EXPECT_EQ(cluster_sim_replicate_batch(c, c->engine, 0, 3, 2), uint32_t(ERR_QUORUM_TIMEOUT));
  ASSERT_EQ(logs.of("quorum_event").size(), 1u);
  EXPECT_NE(logs.of("quorum_event")[0].message.find("leadership of term 2 lost while awaiting quorum; the successor "
                                                    "committed it (commit=3)"),
            std::string::npos);
}

TEST_F(Commit, OneHeartbeatRoundLeavesRightAfterACommitAndNoneAfterAFailure) {
  struct Sent {
    std::vector<uint32_t> heartbeats;
    static int hook(void* ctx, uint32_t to, const uint8_t* frame, uint32_t len) {
      // Length and type are both checked, so other control frames passing through the hook are not
      // counted.
      if (len == CLUSTER_CTRL_MSG_SIZE && frame[M::CTRL_TYPE] == CTRL_HEARTBEAT)
        static_cast<Sent*>(ctx)->heartbeats.push_back(to);
      return 0;
    }
  };
  for (bool quorum : {true, false}) {
    SCOPED_TRACE(quorum);
    ClusterState* c = build(3);
    Sent sent;
    cluster_set_ctrl_send_hook(c, &Sent::hook, &sent);
    peers.acking = quorum ? std::set<uint32_t>{2} : std::set<uint32_t>{};
    const uint32_t want = quorum ? uint32_t(OK) : uint32_t(ERR_QUORUM_TIMEOUT);
    EXPECT_EQ(cluster_sim_replicate_batch(c, c->engine, 0, 3, 2), want);
    // A multiset ignores the sending order but keeps duplicates, so a second heartbeat to the same
    // peer would fail the comparison. Node 3 is expected too, although it acknowledged nothing.
    std::multiset<uint32_t> to(sent.heartbeats.begin(), sent.heartbeats.end());
    const std::multiset<uint32_t> expected = quorum ? std::multiset<uint32_t>{2, 3} : std::multiset<uint32_t>{};
    EXPECT_EQ(to, expected);
  }
}

TEST_F(Commit, PositionsOnlyRiseAndCarryTheTermThatSetThem) {
  ClusterState* c = build(3);
  cluster_store_commit_lane(c, 0, 2, 2);
  cluster_store_commit_lane(c, 0, 1, 1);  // lower: ignored
  uint64_t term = 0;
  EXPECT_EQ(cluster_commit_index_term(c, &term), 2u);
  EXPECT_EQ(term, 2u);
  EXPECT_EQ(cluster_lane_commit_position(c, 0), 2u);
  EXPECT_EQ(cluster_lane_committed_high_water(c, 0), 2u);
  // Nothing applied yet: stable stays at 0.
  EXPECT_EQ(cluster_stable_index(c, nullptr), 0u);
  // The generation is what a waiting leader watches, so it is compared before and after each
  // apply.
  uint64_t generation = c->ack_generation.load();
  cluster_store_apply_lane(c, 0, 1, 2);
  EXPECT_EQ(c->ack_generation.load(), generation + 1) << "an applied advance wakes the quorum wait";
  EXPECT_EQ(cluster_stable_index(c, &term), 1u);
  EXPECT_EQ(term, 2u);
  cluster_store_apply_lane(c, 0, 1, 2);
  EXPECT_EQ(c->ack_generation.load(), generation + 1) << "no advance, no wake";
  // Applied may run ahead of commit: with commit 2 and applied 3, the stable and committed-apply
  // positions stay at 2.
  cluster_store_apply_lane(c, 0, 3, 2);
  EXPECT_EQ(cluster_last_applied_index(c), 3u);
  EXPECT_EQ(cluster_stable_index(c, nullptr), 2u) << "min(commit, applied)";
  EXPECT_EQ(cluster_committed_apply_index(c, nullptr), 2u);
  // CLUSTER_LANES is the first lane number past the end.
  cluster_store_commit_lane(c, CLUSTER_LANES, 9, 2);  // out of range: nothing
  EXPECT_EQ(cluster_commit_index(c), 2u);
}

// The engine's gap closer as a test plays it: what it reached and what it answered.
struct Gap {
  uint64_t reach = 0;
  uint32_t status = OK;
  uint32_t calls = 0;
  // Reports how far it got even when it answers an error, so partial progress still reaches the
  // cursor.
  static uint32_t fn(void* ctx, uint32_t, uint64_t, uint64_t* applied) {
    Gap* g = static_cast<Gap*>(ctx);
    g->calls++;
    *applied = g->reach;
    return g->status;
  }
};
struct Wakes {
  int calls = 0;
  static void fn(void* ctx) { static_cast<Wakes*>(ctx)->calls++; }
};

// Commit goes to 3 in each row, while the cursor takes what the engine reached. Whenever it stays
// behind, the apply wake is called once; only the corruption is logged, the other two answers
// being ordinary reasons to stop short.
TEST_F(Commit, TheApplyCursorNeverPassesWhatTheEngineApplied) {
  struct Case {
    const char* name;
    uint64_t reach;
    uint32_t status;
    uint64_t applied;
    size_t unclosed_lines;
    int wakes;
  } cases[] = {
      {"gap closed", 3, OK, 3, 0, 0},
      {"a writer still owns a frame", 2, ERR_WRONG_PHASE, 2, 0, 1},
      {"nothing left on the lane", 0, ERR_NOT_FOUND, 0, 0, 1},
      {"the apply failed", 1, ERR_CORRUPTION, 1, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClusterState* c = build(3);
    Gap gap;
    gap.reach = k.reach;
    gap.status = k.status;
    ClusterEngineHooks hooks{};
    hooks.apply_committed_wal_gap = &Gap::fn;
    hooks.ctx = &gap;
    cluster_set_engine_hooks(c, &hooks);
    Wakes wakes;
    cluster_register_apply_wake(c, &Wakes::fn, &wakes);
    LogCapture logs;
    // Called directly, without a wait, so that the gap closer runs exactly once per row.
    cluster_on_quorum_ack(c, 0, 3, 2, c->node_id);
    EXPECT_EQ(gap.calls, 1u);
    EXPECT_EQ(cluster_lane_commit_position(c, 0), 3u);
    EXPECT_EQ(cluster_lane_apply_cursor(c, 0), k.applied);
    EXPECT_EQ(logs.of("apply_gap_unclosed").size(), k.unclosed_lines);
    EXPECT_EQ(wakes.calls, k.wakes);
    // The registration points at this row's wakes, so it is withdrawn before that object goes out
    // of scope.
    cluster_unregister_apply_wake_ctx(c, &wakes);
  }
}

TEST_F(Commit, PositionsSurviveARestartThroughTheCommitRecord) {
  test_support::TempDir dir("commit-restart");
  std::vector<PeerSpec> peers3 = peers_of(1, 3);
  // Both nodes get the same data directory, which is all that the second one inherits from the
  // first.
  auto edit = [&](NodeConfig* cfg) { snprintf(cfg->data_dir, sizeof(cfg->data_dir), "%s", dir.path.c_str()); };
  uint64_t lanes_before[CLUSTER_LANES] = {};
  {
    // The block destroys the first node before the second opens the directory.
    Node first(1, peers3, edit);
    first.attach_engine(1);
    ClusterState* c = first.get();
    // Boot seeded the per-lane array, so every record the commit writes carries it.
    uint64_t seed[CLUSTER_LANES] = {};
    EXPECT_EQ(cluster_recover_seed_leader_committed_per_lane(c, seed, 1), 0);
    make_leader(c, 4);
    cluster_on_quorum_ack(c, 0, 7, 4, c->node_id);
    for (uint32_t l = 0; l < CLUSTER_LANES; l++)
      lanes_before[l] = cluster_lane_committed_high_water(c, l);
    EXPECT_EQ(lanes_before[0], 7u);
  }
  Node second(1, peers3, edit);
  ClusterState* c = second.get();
  uint64_t seq = 0, term = 0, lanes[CLUSTER_LANES] = {};
  uint8_t present = 0;
  ASSERT_EQ(cluster_load_commit_state_ex(c, &seq, &term, lanes, &present), 0);
  EXPECT_EQ(seq, 7u);
  EXPECT_EQ(term, 4u);
  ASSERT_EQ(present, 1u);
  for (uint32_t l = 0; l < CLUSTER_LANES; l++)
    EXPECT_EQ(lanes[l], lanes_before[l]) << l;
  // What boot recovery hands the state from it.
  cluster_recover_positions(c, seq, term, seq, term, seq, term);
  // The lane's position is recovered separately from the node-wide ones set just above.
  cluster_recover_lane_position(c, 0, seq, term);
  // Answers 0 because the new state was not seeded yet; the later call without an array answers 1
  // for the seeding done here.
  EXPECT_EQ(cluster_recover_seed_leader_committed_per_lane(c, lanes, 1), 0);
  uint64_t t = 0;
  EXPECT_EQ(cluster_commit_index_term(c, &t), 7u);
  EXPECT_EQ(t, 4u);
  EXPECT_EQ(cluster_last_applied_index(c), 7u);
  EXPECT_EQ(cluster_committed_apply_index(c, &t), 7u);
  EXPECT_EQ(t, 4u);
  EXPECT_EQ(cluster_lane_commit_position(c, 0), 7u);
  EXPECT_EQ(cluster_lane_apply_cursor(c, 0), 7u);
  EXPECT_EQ(cluster_lane_committed_high_water(c, 0), 7u);
  EXPECT_EQ(cluster_lane_committed_seeded(c), 1);
  // Without a lane array the flag is cleared once a commit is known, answering its previous value.
  EXPECT_EQ(cluster_recover_seed_leader_committed_per_lane(c, nullptr, 0), 1);
  EXPECT_EQ(cluster_lane_committed_seeded(c), 0);
}

}  // namespace
