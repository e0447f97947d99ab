// Heartbeats and peer liveness, on engine-less cluster states with the send hook and a virtual clock: the leader's
// round, the follower's vote fence and term handling, what acknowledgements teach the leader (a follower that lost
// log, echoes it may trust), the step-down rules, liveness and freshness, and the node flags.
#include <string>
#include <vector>

#include "cluster/cluster_ctrl_test_support.h"
#include "foundation/ledger_clock.h"

namespace {

using namespace ctrltest;
using clustertest::LogCapture;

constexpr uint64_t T0 = 1000000;  // virtual start: far from 0, so "0 = never" stamps are not confused with now

struct Sent {
  uint32_t to;
  Frame frame;
};

// Frames a node sent through its send hook, or handed to another node's receive path when a net links them.
struct Net {
  std::vector<Sent> sent;
  // Slots are indexed by node id, so an id must be below 8; make_node fills them. The pointers are
  // borrowed: while deliver is set, a registered node must stay alive as long as another node may
  // send to it.
  ClusterState* nodes[8] = {};
  // While this is off, sends are just recorded and a test plays the other side itself with
  // hand-built frames.
  bool deliver = false;
  // Static so that it fits a plain callback pointer; the Net comes back through ctx, as make_node
  // registered it.
  static int hook(void* ctx, uint32_t to, const uint8_t* frame, uint32_t len) {
    Net* net = static_cast<Net*>(ctx);
    // The bytes are copied, so the record does not depend on the sender's buffer once the hook has
    // returned. Recording comes before delivery, which keeps the list in causal order: a heartbeat
    // stands ahead of the acknowledgement it provokes.
    net->sent.push_back(Sent{to, Frame(frame, frame + len)});
    // Delivery happens inside the sender's own send call. The receiver's answer passes through
    // this same hook before the outer call returns, so a whole round trip ends within one
    // cluster_send_heartbeat_once. A frame to an id without a node is recorded and goes no
    // further.
    if (net->deliver && to < 8 && net->nodes[to] != nullptr) cluster_deliver_control(net->nodes[to], 0, frame, len);
    return 0;
  }
  // Returns copies, so a result stays valid while later sends grow the list. Positions count
  // within the type: element 1 is the second frame of that type, whatever was sent between.
  std::vector<Sent> of_type(uint8_t type) const {
    std::vector<Sent> out;
    for (const Sent& s : sent)
      if (s.frame[M::CTRL_TYPE] == type) out.push_back(s);
    return out;
  }
};

// The cluster is three nodes, ids 1 to 3, and a node does not list itself as a peer. The ids come
// out ascending, so for node 1 the first entry is node 2 and the second node 3; the metrics check
// of the round-trip test relies on that order.
std::vector<PeerSpec> peers_except(uint32_t self) {
  std::vector<PeerSpec> out;
  for (uint32_t id = 1; id <= 3; id++)
    if (id != self) out.push_back(PeerSpec{id, "127.0.0.1:" + std::to_string(19700 + id)});
  return out;
}

// The defaults give a fence span of 125 ms (two heartbeats of 50 plus a skew of 25). A
// step_down_ms of 0 switches the contact rule off, so leaders in most tests here keep leading
// although nobody answers them.
struct Settings {
  uint32_t heartbeat_ms = 50, skew_ms = 25, step_down_ms = 0, quorum_ack_ms = 300;
};

// Builds a node, points its control sends at net and registers it there for delivery. The Net is
// the hook's context, so it must outlive the node's last send; the tests declare it before the
// nodes for that reason.
std::unique_ptr<Node> make_node(uint32_t id, Net* net, Settings s = {}) {
  std::unique_ptr<Node> n(new Node(id, peers_except(id), [&](NodeConfig* c) {
    c->raft_heartbeat_ms = s.heartbeat_ms;
    c->cluster_clock_skew_max_ms = s.skew_ms;
    c->leader_step_down_ms = s.step_down_ms;
    c->quorum_ack_timeout_ms = s.quorum_ack_ms;
    snprintf(c->topology_region, sizeof(c->topology_region), "eu-west");
    c->topology_priority = 7;
  }));
  cluster_set_ctrl_send_hook(n->get(), &Net::hook, net);
  net->nodes[id] = n->get();
  return n;
}

// As an election win leaves it: leading term, its barrier pending.
void make_leader(ClusterState* c, uint64_t term) {
  // Term, role, leader and barrier change under one hold of the lock, so no reader that takes the
  // lock can see a leader role with the old term. Nothing is written to disk here.
  cluster_config_lock(c);
  c->current_term.store(term);
  c->role.store(RAFT_ROLE_LEADER);
  c->leader_id.store(c->node_id);
  // With the barrier still pending the leader does not report itself admission-ready, which is why
  // its rounds carry flags of 0 in the test of the round's contents.
  cluster_leader_barrier_arm_locked(c, term);
  cluster_config_unlock(c);
}

// Sets the state in memory without persisting it, so what a test later loads from disk was put
// there by the code under test. A leader of 0 means that none is known.
void make_follower(ClusterState* c, uint64_t term, uint32_t leader) {
  cluster_config_lock(c);
  c->current_term.store(term);
  c->role.store(RAFT_ROLE_FOLLOWER);
  c->leader_id.store(leader);
  cluster_config_unlock(c);
}

// A heartbeat as a leader of term sends it.
Frame heartbeat(uint32_t leader, uint64_t term, uint64_t round, uint64_t leader_clock, uint64_t span) {
  Frame f(CLUSTER_CTRL_MSG_SIZE, 0);
  // The real builder lays out the frame and its size is checked, so a changed layout shows up here
  // and not as an odd failure in a later test.
  EXPECT_EQ(cluster_build_heartbeat(f.data(), uint32_t(f.size()), leader, leader, term, 0), CLUSTER_CTRL_MSG_SIZE);
  f[M::LANE_COUNT] = 0;  // as a node without an engine states it
  // Round, clock and span are overwritten after the build because the cases vary them freely,
  // including values a real leader would not send, such as a span of 100000.
  put_u64le(&f[M::HB_ROUND], round);
  put_u64le(&f[M::LEADER_CLOCK_MS], leader_clock);
  put_u64le(&f[M::FENCE_SPAN_MS], span);
  return f;
}

// An acknowledgement from follower to leader.
Frame ack(uint32_t follower, uint32_t leader, uint64_t term, uint64_t applied, uint64_t round, uint64_t leader_clock) {
  Frame f = frame_of(CTRL_HEARTBEAT_ACK, follower);
  f[M::LANE_COUNT] = 0;
  put_u32le(&f[M::LEADER_ID], leader);
  put_u64le(&f[M::CTRL_TERM], term);
  put_u64le(&f[M::CTRL_INDEX], applied);
  // The applied position is stated twice, as the frame's index and in the first lane slot, so both
  // places a reader could take it from agree.
  put_u64le(&f[M::LANE_POSITIONS], applied);
  // A round of 0 stands for an acknowledgement without an echo; the tests that are only about
  // positions or contact pass 0 here.
  put_u64le(&f[M::HB_ROUND], round);
  put_u64le(&f[M::LEADER_CLOCK_MS], leader_clock);
  return f;
}

// Each test runs on a virtual clock that starts at T0 and moves only when the test moves it, so
// stamps can be compared exactly and no test waits for real time.
class Heartbeat : public ::testing::Test {
 protected:
  VirtualClock clock;
  Net net;
  void SetUp() override {
    cluster_set_build_features(BUILD_FEATURES);
    ledger_clock_init(&clock);
    // Binding makes the clock calls of this thread read the fixture's clock, node code included,
    // as long as that code runs on the test's thread.
    ledger_clock_bind_thread(&clock);
    ledger_clock_use_virtual(&clock, 1);
    ledger_clock_set_ms(&clock, T0);
  }
  void TearDown() override {
    // The switch takes no node, so it is not tied to the one a test created. A test may end with
    // it still set, as the newer-term test does, and the next test's writes would then fail.
    cluster_test_set_raft_meta_fail(0);
    // The clock is a member of the fixture, so the thread must let go of it before the fixture is
    // destroyed.
    ledger_clock_unbind_thread();
  }
  // Reads the time the way the node does and not from the clock member, so an expected stamp and
  // the node's own come from one source.
  uint64_t now() const { return ledger_now_ms(); }
};

TEST(HeartbeatSpans, TheSettingsGiveTheFenceSpanLeaseAndLivenessWindow) {
  struct Case {
    uint32_t heartbeat_ms, skew_ms;
    uint64_t pair, span, window;
  };
  // For 50 and 25 the pair is 2 x 50 = 100, the span adds the skew to make 125, and the window is
  // 3 x 50 = 150. An unset heartbeat of 0 does not fall back to one common value: the pair then
  // comes out as for 50 ms, the window as for 100 ms.
  for (Case c : {Case{50, 25, 100, 125, 150}, Case{0, 25, 100, 125, 300}, Case{100, 0, 200, 200, 300}}) {
    EXPECT_EQ(cluster_heartbeat_pair_ms(c.heartbeat_ms), c.pair) << c.heartbeat_ms;
    EXPECT_EQ(cluster_advertised_fence_span_ms(c.heartbeat_ms, c.skew_ms), c.span) << c.heartbeat_ms;
    EXPECT_EQ(cluster_liveness_window_ms(c.heartbeat_ms), c.window) << c.heartbeat_ms;
  }
}

TEST_F(Heartbeat, ALeaderRoundCarriesItsCommitClockRoundAndSpanToEveryPeer) {
  auto leader = make_node(1, &net);
  make_leader(leader->get(), 4);
  (*leader)->commit_index.store(7);
  (*leader)->commit_term.store(4);
  (*leader)->lane_commit[0].store(7);
  cluster_send_heartbeat_once(leader->get());
  ledger_clock_advance_ms(&clock, 50);
  cluster_send_heartbeat_once(leader->get());
  // Two rounds to two peers. This is an assertion that ends the test because the loop below
  // indexes four frames.
  ASSERT_EQ(net.sent.size(), 4u);
  EXPECT_EQ(net.sent[0].to, 2u);
  EXPECT_EQ(net.sent[1].to, 3u);
  EXPECT_EQ(net.sent[0].frame, net.sent[1].frame);  // one frame built per round
  for (uint32_t i = 0; i < 4; i++) {
    const Frame& f = net.sent[i].frame;
    EXPECT_EQ(f[M::CTRL_TYPE], CTRL_HEARTBEAT);
    EXPECT_EQ(f[M::CTRL_FLAGS], 0);  // a clustered leader is not admission-ready before its barrier
    EXPECT_EQ(get_u32le(&f[M::SENDER_ID]), 1u);
    EXPECT_EQ(get_u32le(&f[M::LEADER_ID]), 1u);
    EXPECT_EQ(get_u64le(&f[M::CTRL_TERM]), 4u);
    EXPECT_EQ(get_u64le(&f[M::CTRL_INDEX]), 7u);
    EXPECT_EQ(get_u64le(&f[M::CTRL_INDEX_TERM]), 4u);
    EXPECT_EQ(get_u64le(&f[M::LANE_POSITIONS]), 7u);
    // Frames 0 and 1 belong to round 1 and frames 2 and 3 to round 2, so i / 2 is the round
    // counted from zero; the same term gives the clocks T0 and T0 + 50.
    EXPECT_EQ(get_u64le(&f[M::HB_ROUND]), i / 2 + 1);
    EXPECT_EQ(get_u64le(&f[M::LEADER_CLOCK_MS]), T0 + 50 * (i / 2));
    EXPECT_EQ(get_u64le(&f[M::FENCE_SPAN_MS]), 125u);
  }
  // A follower never sends rounds, even through the simulation tick.
  make_follower(leader->get(), 4, 2);
  cluster_sim_heartbeat_tick(leader->get());
  EXPECT_EQ(net.sent.size(), 4u);
}

TEST_F(Heartbeat, TheVoteFenceRunsAtLeastTwoHeartbeatsPastEachRoundAndNeverBeyondTheCap) {
  struct Case {
    const char* name;
    uint64_t span;           // the leader's advertised span
    uint64_t preset_offset;  // the fence before the round, relative to now (0: run out)
    uint64_t fence_offset;   // expected fence after the round, relative to now
  };
  // The fence lands at the larger of two heartbeats (100) and the advertised span, with the span
  // capped at 60000. A fence that already runs a little longer is kept, 120 against 100, but one
  // 10,000,000 ms out is pulled back to 125, since it would otherwise keep this node from voting
  // for hours.
  const Case cases[] = {
      {"no span advertised", 0, 0, 100},
      {"the advertised 125", 125, 0, 125},
      {"a span below two heartbeats", 90, 0, 100},
      {"a span past the cap", 100000, 0, 60000},
      {"a fence pushed far out by a clock jump", 125, 10000000, 125},
      {"a fence already longer, within the bound", 0, 120, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net local;
    auto follower = make_node(2, &local);
    make_follower(follower->get(), 3, 1);
    (*follower)->fence_until_ms.store(now() + c.preset_offset);
    deliver(follower->get(), heartbeat(1, 3, 1, now(), c.span));
    EXPECT_EQ((*follower)->fence_until_ms.load(), now() + c.fence_offset);
    // The remembered span is capped but not raised to the two-heartbeat minimum: 90 is stored as
    // 90 although the fence itself runs for 100.
    EXPECT_EQ((*follower)->vote_fence_span_ms, c.span == 0 ? 0 : std::min<uint64_t>(c.span, 60000));
    ASSERT_EQ(local.of_type(CTRL_HEARTBEAT_ACK).size(), 1u);
  }
  // Each later round moves the fence on by the same span.
  Net local;
  auto follower = make_node(2, &local);
  make_follower(follower->get(), 3, 1);
  // The fence is measured from the arrival of a round and does not add up: the rounds arrive at
  // T0, T0 + 50 and T0 + 100, and after the third the fence stands at T0 + 225, not at T0 + 375.
  for (uint64_t round = 1; round <= 3; round++) {
    deliver(follower->get(), heartbeat(1, 3, round, now(), 125));
    EXPECT_EQ((*follower)->fence_until_ms.load(), now() + 125);
    ledger_clock_advance_ms(&clock, 50);
  }
}

TEST_F(Heartbeat, AnOlderTermRoundIsAnsweredWithTheNewerTermAndChangesNothingElse) {
  auto follower = make_node(2, &net);
  make_follower(follower->get(), 5, 3);
  (*follower)->last_leader_contact_ms = T0 - 10;
  // Fence and echo sequence are taken before the old round arrives so that they can be compared
  // afterwards. The last contact was set to T0 - 10 because a wrong restamp would write T0 and so
  // be seen.
  const uint64_t fence = (*follower)->fence_until_ms.load();
  const uint64_t echo_seq = (*follower)->echo_seq.load();
  // Term 4 against the follower's 5. The answer exists to tell the old leader about term 5; taking
  // the round as contact would let a deposed leader hold back elections.
  deliver(follower->get(), heartbeat(1, 4, 9, now(), 125));
  ASSERT_EQ(net.sent.size(), 1u);
  const Frame& f = net.sent[0].frame;
  EXPECT_EQ(net.sent[0].to, 1u);
  EXPECT_EQ(f[M::CTRL_TYPE], CTRL_HEARTBEAT_ACK);
  EXPECT_EQ(get_u32le(&f[M::LEADER_ID]), 1u);
  EXPECT_EQ(get_u64le(&f[M::CTRL_TERM]), 5u);
  EXPECT_EQ(get_u64le(&f[M::HB_ROUND]), 0u);  // no echo of another term's leader
  EXPECT_EQ((*follower)->current_term.load(), 5u);
  EXPECT_EQ((*follower)->leader_id.load(), 3u);
  EXPECT_EQ((*follower)->last_leader_contact_ms, T0 - 10);
  EXPECT_EQ((*follower)->fence_until_ms.load(), fence);
  EXPECT_EQ((*follower)->echo_seq.load(), echo_seq);
  EXPECT_EQ((*follower)->vote_fence_span_ms, 0u);
}

TEST_F(Heartbeat, ANewerTermIsAcknowledgedOnlyOnceItIsOnDisk) {
  // Persisted: the node follows the new leader, the term, no vote and the span are on disk, the ack echoes.
  {
    Net local;
    auto follower = make_node(2, &local);
    make_follower(follower->get(), 2, 0);
    (*follower)->voted_for = 3;
    // The leader's clock is set 5 ms behind the follower's, so the echo check below can tell the
    // leader's stamp handed back from the follower's own time.
    deliver(follower->get(), heartbeat(1, 3, 4, now() - 5, 125));
    EXPECT_EQ((*follower)->current_term.load(), 3u);
    EXPECT_EQ((*follower)->leader_id.load(), 1u);
    uint64_t term = 0, span = 0;
    // Starts at 99 so that the 0 expected below must have come from the load. The node had voted
    // for 3 in term 2, and that vote must not carry over into term 3.
    uint32_t vote = 99;
    ASSERT_EQ(cluster_load_raft_state_ex(follower->get(), &term, &vote, &span), 0);
    EXPECT_EQ(term, 3u);
    EXPECT_EQ(vote, 0u);
    EXPECT_EQ(span, 125u);
    auto acks = local.of_type(CTRL_HEARTBEAT_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(get_u64le(&acks[0].frame[M::CTRL_TERM]), 3u);
    EXPECT_EQ(get_u64le(&acks[0].frame[M::HB_ROUND]), 4u);
    EXPECT_EQ(get_u64le(&acks[0].frame[M::LEADER_CLOCK_MS]), now() - 5);
  }
  // Not persisted: no answer, the old term and span stay, the fault is latched.
  Net local;
  auto follower = make_node(2, &local);
  make_follower(follower->get(), 2, 0);
  // Set after the node exists, so the first write to fail is the one this test is about, that of
  // the new term.
  cluster_test_set_raft_meta_fail(1);
  deliver(follower->get(), heartbeat(1, 3, 4, now(), 125));
  // An acknowledgement of term 3 would be a promise that a restart forgets: the node would come
  // back in term 2 and could vote again in a term it had already answered for. Silence leaves the
  // leader to send another round.
  EXPECT_TRUE(local.sent.empty());
  EXPECT_EQ((*follower)->current_term.load(), 2u);
  EXPECT_EQ((*follower)->leader_id.load(), 0u);
  EXPECT_EQ((*follower)->vote_fence_span_ms, 0u);
  EXPECT_EQ((*follower)->raft_meta_fault.load(), 1);
}

TEST_F(Heartbeat, ASpanThatCannotBePersistedKeepsTheRoundOutOfTheEchoUntilTheRetry) {
  LogCapture logs;
  auto follower = make_node(2, &net);
  make_follower(follower->get(), 3, 1);
  cluster_test_set_raft_meta_fail(1);
  // The term is the node's own, so just the new span needs writing. When that fails the node still
  // answers, because its position is useful to the leader, but it withholds the round: after a
  // restart it would not know the span that the round's lease rests on.
  deliver(follower->get(), heartbeat(1, 3, 1, now(), 125));
  EXPECT_EQ((*follower)->vote_fence_span_ms, 0u);
  EXPECT_EQ(logs.of("raft_meta_span_persist_failed").size(), 1u);
  auto acks = net.of_type(CTRL_HEARTBEAT_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(get_u64le(&acks[0].frame[M::HB_ROUND]), 0u);  // the lease round is not acknowledged
  // The disk is back, but the retry time (raft_election_max_ms ahead) has not come.
  cluster_test_set_raft_meta_fail(0);
  ledger_clock_advance_ms(&clock, 50);
  deliver(follower->get(), heartbeat(1, 3, 2, now(), 125));
  EXPECT_EQ((*follower)->vote_fence_span_ms, 0u);
  EXPECT_EQ(get_u64le(&net.of_type(CTRL_HEARTBEAT_ACK)[1].frame[M::HB_ROUND]), 0u);
  // A limit of 0 is taken as 500 ms. Together with the 50 ms already passed this puts the third
  // round beyond the retry time, so the span is written and the round is echoed again.
  ledger_clock_advance_ms(&clock, (*follower)->raft_election_max_ms != 0 ? (*follower)->raft_election_max_ms : 500);
  deliver(follower->get(), heartbeat(1, 3, 3, now(), 125));
  EXPECT_EQ((*follower)->vote_fence_span_ms, 125u);
  EXPECT_EQ(get_u64le(&net.of_type(CTRL_HEARTBEAT_ACK)[2].frame[M::HB_ROUND]), 3u);
  EXPECT_EQ((*follower)->raft_meta_fault.load(), 0);  // a span failure is retried, not latched
}

TEST_F(Heartbeat, AHeartbeatNamingAnotherNodeAsLeaderIsIgnored) {
  auto follower = make_node(2, &net);
  make_follower(follower->get(), 3, 0);
  Frame f = heartbeat(1, 3, 1, now(), 125);
  // The sender stays node 1 while the frame names node 3 as leader. The follower knows no leader
  // yet, so if either id were believed, leader_id would change from 0.
  put_u32le(&f[M::LEADER_ID], 3);
  deliver(follower->get(), f);
  EXPECT_TRUE(net.sent.empty());
  EXPECT_EQ((*follower)->leader_id.load(), 0u);
}

TEST_F(Heartbeat, AcknowledgementsMoveTheLeadersViewOfThePeerDownAsWellAsUp) {
  auto leader = make_node(1, &net);
  make_leader(leader->get(), 4);
  struct Case {
    const char* name;
    uint64_t applied_before, reported;
    uint64_t applied, durable, next;
  };
  // A follower that lost log is the case that matters: it had 50 and now reports 30. If the view
  // could only rise, the leader would go on sending from 51 and the follower would lack 31 to 50;
  // so applied and durable drop to 30 and next becomes 31.
  const Case cases[] = {
      {"a follower that advanced", 50, 60, 60, 60, 61},
      {"a follower that lost log", 50, 30, 30, 30, 31},
      {"a follower at the same place", 50, 50, 50, 50, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leader->with_lock([&](ClusterState*) {
      ClusterPeer& p = leader->peer(2);
      p.applied_seq[0] = p.durable_seq[0] = c.applied_before;
      // Next starts one past the applied position, the state of a peer that is caught up, so a
      // change seen below comes from the acknowledgement.
      p.next_index[0] = c.applied_before + 1;
    });
    deliver(leader->get(), ack(2, 1, 4, c.reported, 0, 0));
    leader->with_lock([&](ClusterState*) {
      const ClusterPeer& p = leader->peer(2);
      EXPECT_EQ(p.applied_seq[0], c.applied);
      EXPECT_EQ(p.durable_seq[0], c.durable);
      EXPECT_EQ(p.next_index[0], c.next);
      EXPECT_EQ(p.heard, 1);
      EXPECT_EQ(p.last_heard_ms, T0);
    });
  }
}

TEST_F(Heartbeat, OnlyARoundThisLeaderSentAtAClockNotAheadOfItIsRecordedAsAnEcho) {
  auto leader = make_node(1, &net);
  make_leader(leader->get(), 4);
  cluster_send_heartbeat_once(leader->get());  // round 1 at T0
  cluster_send_heartbeat_once(leader->get());  // round 2 at T0
  struct Case {
    const char* name;
    uint64_t term, round;
    int64_t clock_offset;
    uint64_t echoed_round;  // the peer's echo after the ack
  };
  // The order of the cases matters, since one leader and one peer run through them all. The first
  // two must leave the echo at 0, the third raises it to 2, and the last two show that an older
  // round or none at all does not take it back.
  const Case cases[] = {
      {"a leader clock in the future", 4, 1, 1, 0}, {"a round never sent", 4, 3, 0, 0}, {"round 2 as sent", 4, 2, 0, 2},
      {"an older round after it", 4, 1, 0, 2},      {"no round", 4, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sum is done in signed numbers so that an offset could also lie before T0. An echo at T0
    // + 1 claims a time this leader's clock has not reached, so it cannot come from a round it
    // sent.
    deliver(leader->get(), ack(2, 1, c.term, 0, c.round, uint64_t(int64_t(T0) + c.clock_offset)));
    leader->with_lock([&](ClusterState*) {
      EXPECT_EQ(leader->peer(2).echo_round, c.echoed_round);
      if (c.echoed_round != 0) {
        EXPECT_EQ(leader->peer(2).echo_term, 4u);
        EXPECT_EQ(leader->peer(2).echo_leader_clock_ms, T0);
      }
    });
  }
}

TEST_F(Heartbeat, AnAcknowledgementOfANewerTermMakesTheLeaderStepDownAndOneForAnotherLeaderIsIgnored) {
  auto leader = make_node(1, &net);
  make_leader(leader->get(), 4);
  // Its term equals the leader's, so nothing but the leader id in the frame can be the reason to
  // ignore it.
  deliver(leader->get(), ack(2, 3, 4, 10, 0, 0));  // addressed to node 3
  leader->with_lock([&](ClusterState*) { EXPECT_EQ(leader->peer(2).ack_ms, 0u); });
  EXPECT_EQ((*leader)->role.load(), RAFT_ROLE_LEADER);
  // Term 6 beats term 4, so the leader gives way. It does not know who leads in term 6, hence a
  // leader of 0, and the new term must be on disk, not just in memory.
  deliver(leader->get(), ack(2, 1, 6, 10, 0, 0));
  EXPECT_EQ((*leader)->role.load(), RAFT_ROLE_FOLLOWER);
  EXPECT_EQ((*leader)->current_term.load(), 6u);
  EXPECT_EQ((*leader)->leader_id.load(), 0u);
  uint64_t term = 0;
  ASSERT_EQ(cluster_load_raft_state(leader->get(), &term, nullptr), 0);
  EXPECT_EQ(term, 6u);
}

TEST_F(Heartbeat, ARoundTripTeachesTheFollowerItsLeaderAndTheLeaderTheFollowersState) {
  net.deliver = true;
  auto leader = make_node(1, &net);
  auto follower = make_node(2, &net);
  make_leader(leader->get(), 4);
  make_follower(follower->get(), 3, 0);
  (*follower)->apply_index.store(20);
  (*follower)->lane_applied[0].store(20);
  // The node has applied up to 20 but its hook says that the contiguous part ends at 15. Reporting
  // 20 would tell the leader that the frames in the gap are there.
  uint64_t watermark = 15;
  (*follower)->engine_hooks.applied_watermark = [](void* ctx) { return *static_cast<uint64_t*>(ctx); };
  (*follower)->engine_hooks.ctx = &watermark;
  // The whole exchange runs inside this call: the round reaches node 2, its answer comes back
  // through the same hook, and the leader has taken it in before the call returns. The frame to
  // node 3 is recorded and goes nowhere.
  cluster_send_heartbeat_once(leader->get());
  EXPECT_EQ((*follower)->current_term.load(), 4u);
  EXPECT_EQ((*follower)->leader_id.load(), 1u);
  EXPECT_EQ((*follower)->last_leader_contact_ms, T0);
  auto acks = net.of_type(CTRL_HEARTBEAT_ACK);
  ASSERT_EQ(acks.size(), 1u);
  const Frame& a = acks[0].frame;
  EXPECT_EQ(get_u64le(&a[M::CTRL_INDEX]), 15u);  // lowered to the contiguous watermark
  EXPECT_EQ(get_u64le(&a[M::LANE_POSITIONS]), 15u);
  // This bit tells the leader that the position was lowered. The leader keeps the flags as they
  // came, which the comparison with node_flags below checks.
  EXPECT_EQ(a[M::CTRL_FLAGS] & 0x04, 0x04);
  EXPECT_EQ((*follower)->ack_watermark_clamps_total.load(), 1u);
  leader->with_lock([&](ClusterState*) {
    const ClusterPeer& p = leader->peer(2);
    EXPECT_EQ(p.echo_round, 1u);
    EXPECT_EQ(p.echo_term, 4u);
    EXPECT_EQ(p.echo_leader_clock_ms, T0);
    EXPECT_EQ(p.applied_seq[0], 15u);
    EXPECT_EQ(p.node_flags, uint32_t(a[M::CTRL_FLAGS]));
    EXPECT_EQ(p.node_flags_term, 4u);
    EXPECT_STREQ(p.topo_region, "eu-west");
    EXPECT_EQ(p.topo_priority, 7u);
    EXPECT_EQ(p.topo_known, 1);
    EXPECT_EQ(p.ack_ms, T0);
  });
  ClusterMetrics* m = new ClusterMetrics();
  cluster_get_metrics(leader->get(), m);
  EXPECT_EQ(m->peers[0].node_id, 2u);
  EXPECT_EQ(m->peers[0].alive, 1);
  EXPECT_EQ(m->peers[0].last_applied_seq, 15u);
  EXPECT_EQ(m->peers[0].lane_applied_seq[0], 15u);
  EXPECT_EQ(m->peers[1].alive, 0);  // node 3 never answered
  delete m;
}

TEST_F(Heartbeat, LivenessNotesHonourTheirRequiredTermAndFreshnessItsWindow) {
  auto node = make_node(1, &net);
  make_follower(node->get(), 4, 2);
  struct Note {
    const char* name;
    bool leader;
    uint64_t required_term;
    bool heard;
  };
  // A note that states no term is taken in any role. One that states a term counts when the node
  // is still in that term and is not leading; otherwise it describes a situation that has passed
  // and is counted as stale.
  const Note notes[] = {
      {"no required term", false, 0, true},
      {"the own term on a follower", false, 4, true},
      {"the own term on a leader", true, 4, false},
      {"another term", false, 3, false},
  };
  // Runs on across the cases because one node serves them all and its counter is not reset: after
  // the four notes it stands at 2.
  uint64_t stale = 0;
  for (const Note& n : notes) {
    SCOPED_TRACE(n.name);
    node->with_lock([&](ClusterState* c) {
      c->role.store(n.leader ? RAFT_ROLE_LEADER : RAFT_ROLE_FOLLOWER);
      node->peer(3).heard = 0;
      node->peer(3).last_heard_ms = 0;
    });
    cluster_mark_peer_alive_impl(node->get(), 0, 3, 5, 4, n.required_term);
    if (!n.heard) stale++;
    node->with_lock([&](ClusterState*) { EXPECT_EQ(node->peer(3).heard, n.heard ? 1 : 0); });
    EXPECT_EQ((*node)->stale_liveness_notes_total.load(), stale);
  }
  // Freshness over datagrams: heard and acknowledging within three heartbeats (150 ms).
  struct Fresh {
    const char* name;
    uint64_t heard_age, ack_age;  // UINT64_MAX: never
    int fresh;
  };
  const uint64_t never = UINT64_MAX;
  // Both stamps must lie within the window, and its edge belongs to it: 150 is fresh and 151 is
  // not. Being heard is not enough by itself, as the peer must also be acknowledging.
  const Fresh cases[] = {
      {"never heard", never, never, 0},           {"heard and acknowledging now", 0, 0, 1},
      {"at the window's edge", 150, 150, 1},      {"just past the window", 151, 0, 0},
      {"heard, no acknowledgement", 0, never, 0}, {"acknowledgement too old", 0, 151, 0},
  };
  for (const Fresh& f : cases) {
    SCOPED_TRACE(f.name);
    node->with_lock([&](ClusterState* c) {
      ClusterPeer& p = node->peer(3);
      p.heard = f.heard_age != never ? 1 : 0;
      // T0 is far larger than any age used here, so the subtraction cannot wrap, and the stamp 0
      // is left to mean never.
      p.last_heard_ms = f.heard_age != never ? now() - f.heard_age : 0;
      p.ack_ms = f.ack_age != never ? now() - f.ack_age : 0;
      EXPECT_EQ(cluster_peer_fresh_locked(c, &p, now()), f.fresh);
    });
  }
}

TEST(HeartbeatStepDown, TheContactRuleStepsDownOnlyAfterTheLimitWithoutAQuorum) {
  struct Tick {
    uint64_t now;
    int quorum;
    int step_down;
    uint64_t stamp_after;
  };
  struct Case {
    const char* name;
    uint32_t limit;
    std::vector<Tick> ticks;
  };
  // The stamp holds the last time with a quorum, 0 meaning none. Without a quorum an unset stamp
  // is first set to now, and the step-down is due once more than the limit has passed: from 100
  // the tick at 1100 is exactly 1000 later and stays, 1101 goes and clears the stamp. A quorum at
  // clock 0 is stamped as 1, because 0 would read as unset.
  const Case cases[] = {
      {"a quorum keeps stamping", 1000, {{100, 1, 0, 100}, {2000, 1, 0, 2000}}},
      {"no quorum from the start stamps first", 1000, {{100, 0, 0, 100}, {1100, 0, 0, 100}, {1101, 0, 1, 0}}},
      {"a quorum in between restarts the wait",
       1000,
       {{100, 1, 0, 100}, {1000, 1, 0, 1000}, {2000, 0, 0, 1000}, {2001, 0, 1, 0}}},
      {"disabled", 0, {{100, 0, 0, 0}, {100000, 0, 0, 0}}},
      {"a clock at 0 still stamps", 1000, {{0, 1, 0, 1}, {1002, 0, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Carried through the ticks of one case, since the rule keeps its memory nowhere else, and
    // fresh for the next case.
    uint64_t stamp = 0;
    for (const Tick& t : c.ticks) {
      EXPECT_EQ(cluster_contact_stepdown_due(&stamp, t.now, c.limit, t.quorum), t.step_down) << t.now;
      EXPECT_EQ(stamp, t.stamp_after) << t.now;
    }
  }
}

TEST_F(Heartbeat, ALeaderKeepsLeadingWithOneSilentFollowerAndStepsDownWhenBothAreSilent) {
  Settings s;
  s.step_down_ms = 1000;
  auto leader = make_node(1, &net, s);
  make_leader(leader->get(), 4);
  ASSERT_EQ(cluster_has_contact_quorum(leader->get(), 1000), 0) << "no follower heard yet";
  LogCapture logs;
  // Both followers answer the first round.
  deliver(leader->get(), ack(2, 1, 4, 0, 0, 0));
  deliver(leader->get(), ack(3, 1, 4, 0, 0, 0));
  cluster_heartbeat_iteration(leader->get());
  // Only node 2 keeps answering: two of three voters are a majority.
  for (int tick = 0; tick < 30; tick++) {
    // Thirty ticks of 100 ms make 3 seconds, three times the limit, so node 3's first answer has
    // long lost its weight and the leader is held up by itself and node 2 alone.
    ledger_clock_advance_ms(&clock, 100);
    deliver(leader->get(), ack(2, 1, 4, 0, 0, 0));
    cluster_heartbeat_iteration(leader->get());
  }
  EXPECT_EQ((*leader)->role.load(), RAFT_ROLE_LEADER);
  // Both silent: leadership lasts the limit past the last majority, not longer.
  int ticks_led = 0;
  // The bound of 40 ticks ends the loop even if the leader never steps down; the role check after
  // it then fails instead of hanging.
  for (int tick = 0; tick < 40 && (*leader)->role.load() == RAFT_ROLE_LEADER; tick++) {
    ledger_clock_advance_ms(&clock, 100);
    cluster_heartbeat_iteration(leader->get());
    if ((*leader)->role.load() == RAFT_ROLE_LEADER) ticks_led++;
  }
  EXPECT_EQ((*leader)->role.load(), RAFT_ROLE_FOLLOWER);
  // The last majority was heard within the contact window for up to one limit, then the limit runs again.
  EXPECT_GE(ticks_led, 19);
  // Node 2's last answer counts as contact for 1000 ms, about ten ticks, and the last stamp is set
  // at the end of that time. The limit of 1000 ms then has to be exceeded, another ten ticks, so
  // about 20 ticks are led; one tick either way is allowed.
  EXPECT_LE(ticks_led, 21);
  EXPECT_EQ(logs.of("leader_no_quorum_stepdown").size(), 1u);
}

TEST_F(Heartbeat, ALeaderTheAppliedConfigurationNoLongerNamesAsAVoterStepsDownAfterTheTimeout) {
  struct Case {
    const char* name;
    std::vector<clustertest::MemberSpec> members;
    uint8_t kind;
    bool steps_down;
  };
  // A member is given as id, role and phase bits, with role 1 for a learner. In a joint
  // configuration (kind 1) a voter needs at least one phase bit: the old half alone is enough to
  // go on leading, no bit at all is not.
  const Case cases[] = {
      {"a voter", {{1, 0, 3}, {2, 0, 3}, {3, 0, 3}}, 0, false},
      {"absent", {{2, 0, 3}, {3, 0, 3}}, 0, true},
      {"a learner", {{1, 1, 0}, {2, 0, 3}, {3, 0, 3}}, 0, true},
      {"joint without a phase", {{1, 0, 0}, {2, 0, 3}, {3, 0, 3}}, 1, true},
      {"joint in the old half", {{1, 0, 1}, {2, 0, 3}, {3, 0, 3}}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Net local;
    auto leader = make_node(1, &local);  // quorum_ack_timeout_ms 300, contact step-down off
    make_leader(leader->get(), 4);
    leader->with_lock([&](ClusterState* st) {
      ClusterConfig& config = st->persisted_config;
      // The configuration is replaced as a whole before it is filled, so no member of an earlier
      // one is left behind, and it is written directly instead of going through the log.
      config = ClusterConfig{};
      config.seq = 9;
      config.term = 4;
      config.kind = c.kind;
      for (const clustertest::MemberSpec& m : c.members)
        config.members[config.member_count++] = clustertest::member(m);
    });
    // The first tick notices that the node is no longer a voter and starts the wait. At 299 ms it
    // still leads and at 300 it stops, so this timeout is due when reached, unlike the contact
    // limit, which must be exceeded.
    cluster_heartbeat_iteration(leader->get());
    ledger_clock_advance_ms(&clock, 299);
    cluster_heartbeat_iteration(leader->get());
    EXPECT_EQ((*leader)->role.load(), RAFT_ROLE_LEADER);
    ledger_clock_advance_ms(&clock, 1);
    cluster_heartbeat_iteration(leader->get());
    EXPECT_EQ((*leader)->role.load(), c.steps_down ? RAFT_ROLE_FOLLOWER : RAFT_ROLE_LEADER);
    EXPECT_EQ(logs.of("self_removed_by_committed_config").size(), c.steps_down ? 1u : 0u);
    EXPECT_FALSE(local.of_type(CTRL_HEARTBEAT).empty());  // a leader's tick sends its round
  }
}

TEST_F(Heartbeat, TheNodeFlagsDeclineCandidacyForEachLatchAndReportCoverage) {
  struct Hooks {
    uint64_t replay_hole = 0;
    int diverged = 0;
    int rebuild_missing = 0;
  };
  struct Case {
    const char* name;
    Hooks hooks;
    uint8_t meta_fault;
    uint8_t coverage;
    int64_t install_age_ms;  // -1: no install active
    uint32_t flags;
  };
  // The 0x20 bit declines candidacy and 0x01 reports coverage; the two move separately. A replay
  // hole changes both, a missing dedup rebuild takes away coverage without declining, and a
  // raft-meta fault or a diverged account declines with coverage kept. An install counts as recent
  // up to 299,999 ms and no longer at 300,000.
  const Case cases[] = {
      {"nothing latched", {}, 0, 1, -1, 0x01 | 0x02},
      {"coverage incomplete", {}, 0, 0, -1, 0x02},
      {"raft-meta fault", {}, 1, 1, -1, 0x01 | 0x02 | 0x20},
      {"replay hole", {7, 0, 0}, 0, 1, -1, 0x02 | 0x20},
      {"control account diverged", {0, 1, 0}, 0, 1, -1, 0x01 | 0x02 | 0x20},
      {"dedup rebuild missing", {0, 0, 1}, 0, 1, -1, 0x02},
      {"a recent snapshot install", {}, 0, 1, 299999, 0x01 | 0x02 | 0x20},
      {"an install older than five minutes", {}, 0, 1, 300000, 0x01 | 0x02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net local;
    auto node = make_node(2, &local);
    // A copy, because the case is const and the hook context is a plain void pointer.
    Hooks hooks = c.hooks;
    ClusterEngineHooks h{};
    h.replay_hole_seq = [](void* ctx) { return static_cast<Hooks*>(ctx)->replay_hole; };
    h.control_account_diverged = [](void* ctx) { return static_cast<Hooks*>(ctx)->diverged; };
    h.dedup_rebuild_missing = [](void* ctx) { return static_cast<Hooks*>(ctx)->rebuild_missing; };
    h.ctx = &hooks;
    cluster_set_engine_hooks(node->get(), &h);
    (*node)->raft_meta_fault.store(c.meta_fault);
    (*node)->dedup_coverage_ok.store(c.coverage);
    if (c.install_age_ms >= 0) {
      (*node)->snapshot_install_active.store(1);
      (*node)->snapshot_install_start_ms = now() - uint64_t(c.install_age_ms);
    }
    EXPECT_EQ(cluster_join_flags_local(node->get()), c.flags);
  }
}

// A follower acknowledging below the snapshot while its apply stays flat: watched for three windows (1,000 ms with a
// 50 ms heartbeat), then marked as requiring an install and, when replication would otherwise keep sending it
// AppendEntries, its cursors reset; with nothing left to apply the stall is blamed on replication only while no
// AppendEntries gets through and refusals are seen, else the force is counted as deferred.
TEST_F(Heartbeat, AnApplyStalledBelowTheSnapshotForcesAnInstall) {
  constexpr uint64_t W = 1000, SNAPSHOT = 100, COMMIT = 300;
  struct Ack {
    uint64_t at_ms, applied;
  };
  struct Case {
    const char* name;
    uint64_t durable, next, ae_success_ms, refusal_ms;  // before the first acknowledgement (times after T0)
    std::vector<Ack> acks;
    bool pending, reset, no_ae_line, skipped_line;
    uint64_t deferred;
  };
  // W is the stall window of 1,000 ms. In the first case the log reaches 60 with 50 applied, so
  // there is work left and the apply is what is stuck: nothing happens at 3 W - 1, at 3 W the
  // install is required. In the second the step to 51 at 2 W restarts the watch, and by 4 W just
  // two windows have passed.
  const Case cases[] = {
      {"log left to apply: install required and cursors reset",
       60,
       200,
       0,
       0,
       {{0, 50}, {3 * W - 1, 50}, {3 * W, 50}},
       true,
       true,
       false,
       false,
       0},
      {"the apply moved: the watch restarts",
       60,
       200,
       0,
       0,
       {{0, 50}, {2 * W, 51}, {4 * W, 51}},
       false,
       false,
       false,
       false,
       0},
      {"next at or below the snapshot: marked, not reset",
       60,
       90,
       0,
       0,
       {{0, 50}, {3 * W, 50}},
       true,
       false,
       false,
       true,
       0},
      {"nothing to apply while AppendEntries succeed: deferred",
       60,
       200,
       4 * W,
       4 * W,
       {{0, 60}, {3 * W, 60}, {5 * W, 60}},
       false,
       false,
       false,
       false,
       2},
      {"nothing to apply, no AppendEntries for five windows and refusals: forced",
       60,
       200,
       0,
       4 * W,
       {{0, 60}, {3 * W, 60}, {5 * W, 60}},
       true,
       true,
       true,
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // The case before may have moved the clock to T0 + 5 W. Going back is harmless here because a
    // new leader is created for each case, with no stamps from the later time.
    ledger_clock_set_ms(&clock, T0);
    auto leader = make_node(1, &net);
    make_leader(leader->get(), 4);
    leader->with_lock([&](ClusterState* s) {
      s->snapshot_index = SNAPSHOT;
      s->commit_index.store(COMMIT);
      ClusterPeer& p = leader->peer(2);
      // Set to what the first acknowledgement will report, so that this acknowledgement starts the
      // watch and does not look like progress.
      p.applied_seq[0] = c.acks[0].applied;
      p.durable_seq[0] = c.durable;
      p.next_index[0] = c.next;
      // The stamps are set once, up front, so 4 W lies ahead of the clock when the acknowledgement
      // at 3 W arrives. In the last two cases that one is deferred; at 5 W it is the absence of
      // any success, together with the refusal, that turns the deferral into a force.
      p.ae_success_ms = c.ae_success_ms != 0 ? T0 + c.ae_success_ms : 0;
      p.last_refusal_ms = c.refusal_ms != 0 ? T0 + c.refusal_ms : 0;
    });
    for (const Ack& a : c.acks) {
      ledger_clock_set_ms(&clock, T0 + a.at_ms);
      deliver(leader->get(), ack(2, 1, 4, a.applied, 0, 0));
    }
    leader->with_lock([&](ClusterState* s) {
      const ClusterPeer& p = leader->peer(2);
      EXPECT_EQ(p.snapshot_pending.load(), c.pending ? 1 : 0);
      if (c.pending) {
        EXPECT_EQ(p.snapshot_pending_seq.load(), c.acks.back().applied);
      }
      // A next index of 1 is the mark of reset cursors. A peer whose next is already at or below
      // the snapshot, 90 against 100, is marked for the install but keeps its cursors, as
      // replication would not go on sending it AppendEntries.
      EXPECT_EQ(p.next_index[0].load() == 1, c.reset);
      EXPECT_EQ(p.snapshot_force_ms != 0, c.reset);
      EXPECT_EQ(p.chain_reset_pending.load(), c.reset ? 1 : 0);  // the next replica cycle resets the chain guard
      EXPECT_EQ(s->snapshot_force_deferred_total.load(), c.deferred);
    });
    EXPECT_EQ(logs.of("snapshot_install_required").size(), c.pending ? 1u : 0u);
    EXPECT_EQ(logs.of("snapshot_force").size(), c.reset ? 1u : 0u);
    EXPECT_EQ(logs.of("snapshot_force_no_ae_contact").size(), c.no_ae_line ? 1u : 0u);
    EXPECT_EQ(logs.text().find("snapshot_force_skipped") != std::string::npos, c.skipped_line);
  }
}

}  // namespace
