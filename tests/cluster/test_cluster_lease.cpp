// The leader's quorum checks over peer entries filled by hand on a virtual clock: the read lease's edges (span,
// skew, echo term, catch-up, an open transfer, removed slots), contact quorum per half of a joint configuration and
// without learners, read-index confirmation (barrier wait, lease hit, a fresh round, step-down), contact loss at
// admission with its once-per-term lines, the coverage refusal and the counters in the metrics.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "cluster/cluster_lease_test_support.h"

namespace {

using namespace leasetest;
using clustertest::LogCapture;
using clustertest::MemberSpec;

// The span is twice the heartbeat less the skew, 2 * 50 - 25 = 75, and its end is exclusive: an
// age of 74 holds and 75 does not. The leader counts itself, so a single good acknowledgement
// makes two of three voters. Rows that spoil one peer therefore leave the other silent, since a
// second good acknowledgement would hide the effect.
TEST(ClusterLease, ReadLeaseEdges) {
  // Heartbeat 50, skew 25: the lease runs 75 ms from the leader clock a round was sent at.
  struct Case {
    const char* name;
    std::function<void(ClusterState*, ClusterPeer&, ClusterPeer&, uint64_t now)> setup;
    // 1 when the lease holds, 0 when it does not; compared as the plain return value of
    // cluster_has_read_quorum.
    int expected;
  } cases[] = {
      {"both acked a round sent 10 ms ago",
       [](ClusterState*, ClusterPeer& a, ClusterPeer& b, uint64_t now) {
         acked(a, now, now - 10), acked(b, now, now - 10);
       },
       1},
      {"one of two peers is enough for three voters",
       [](ClusterState*, ClusterPeer& a, ClusterPeer&, uint64_t now) { acked(a, now, now - 10); }, 1},
      {"a round sent 74 ms ago still counts",
       [](ClusterState*, ClusterPeer& a, ClusterPeer&, uint64_t now) { acked(a, now, now - 74); }, 1},
      {"a round sent 75 ms ago no longer counts",
       [](ClusterState*, ClusterPeer& a, ClusterPeer&, uint64_t now) { acked(a, now, now - 75); }, 0},
      {"a round sent 80 ms ago no longer counts",
       [](ClusterState*, ClusterPeer& a, ClusterPeer& b, uint64_t now) {
         acked(a, now, now - 80), acked(b, now, now - 80);
       },
       0},
      {"an echo of the previous term",
       [](ClusterState*, ClusterPeer& a, ClusterPeer&, uint64_t now) {
         acked(a, now, now - 10);
         // The send time stays fresh, so the term alone rejects this echo. Without that check, an
         // answer to an earlier leadership could extend the present lease.
         a.echo_term = TERM - 1;
       },
       0},
      {"an echoed leader clock in the future",
       [](ClusterState*, ClusterPeer& a, ClusterPeer&, uint64_t now) { acked(a, now, now + 1); }, 0},
      {"never heard although an echo is recorded",
       [](ClusterState*, ClusterPeer& a, ClusterPeer&, uint64_t now) {
         acked(a, now, now - 10);
         // The echo fields still look valid here; a peer not marked as heard must be skipped
         // before they are considered.
         a.heard = 0;
       },
       0},
      {"applied behind the commit index (one lane, no lane commit)",
       [](ClusterState*, ClusterPeer& a, ClusterPeer&, uint64_t now) { acked(a, now, now - 10, 1, 9); }, 0},
      {"applied behind the lane commit",
       [](ClusterState* c, ClusterPeer& a, ClusterPeer&, uint64_t now) {
         // The lane commit of 12 takes over from the node's commit index of 10. Applied 11 would
         // satisfy the index but is still one short of the lane, so the peer is not caught up.
         c->lane_commit[0].store(12);
         acked(a, now, now - 10, 1, 11);
       },
       0},
      {"applied at the lane commit",
       [](ClusterState* c, ClusterPeer& a, ClusterPeer&, uint64_t now) {
         // Same lane commit, with the peer exactly level: the catch-up comparison is inclusive, so
         // 12 against 12 counts.
         c->lane_commit[0].store(12);
         acked(a, now, now - 10, 1, 12);
       },
       1},
      {"a transfer of the current term is open",
       [](ClusterState* c, ClusterPeer& a, ClusterPeer& b, uint64_t now) {
         acked(a, now, now - 10), acked(b, now, now - 10);
         // Both peers are fresh, so the open transfer by itself takes the lease away, whatever the
         // acknowledgements say.
         c->transfer_hold_term.store(TERM);
       },
       0},
      {"a transfer of an earlier term is over",
       [](ClusterState* c, ClusterPeer& a, ClusterPeer&, uint64_t now) {
         acked(a, now, now - 10);
         // The hold is matched against the current term, so a value left over from an earlier term
         // does not block the lease and need not be cleared first.
         c->transfer_hold_term.store(TERM - 1);
       },
       1},
      {"skew equal to twice the heartbeat",
       [](ClusterState* c, ClusterPeer& a, ClusterPeer& b, uint64_t now) {
         acked(a, now, now), acked(b, now, now);
         // The span shrinks to 2 * 50 - 100 = 0. Even a round sent at this very instant, age 0, is
         // outside it, so both perfect acknowledgements fail.
         c->cluster_clock_skew_max_ms = 100;
       },
       0},
      {"a removed slot does not count",
       [](ClusterState*, ClusterPeer& a, ClusterPeer&, uint64_t now) {
         acked(a, now, now - 10);
         // With this slot ignored and the other peer silent, the leader stands alone, which is no
         // majority of three voters, nor of two.
         a.removed = 1;
       },
       0},
      {"a follower has no lease",
       [](ClusterState* c, ClusterPeer& a, ClusterPeer& b, uint64_t now) {
         acked(a, now, now - 10), acked(b, now, now - 10);
         c->role.store(RAFT_ROLE_FOLLOWER);
       },
       0},
  };
  for (const Case& k : cases) {
    // Declared before the node so that it is destroyed after it: the node lives entirely under the
    // virtual clock. A new pair for each row keeps changed terms, roles and skew from leaking into
    // the next one.
    ClockScope clock;
    auto node = leader_node({2, 3});
    k.setup(node->get(), node->peer(2), node->peer(3), clock.now());
    EXPECT_EQ(cluster_has_read_quorum(node->get()), k.expected) << k.name;
  }
}

// With no peers the node is its own majority, so no acknowledgement or contact time is needed. A
// null state gets the same answer from both quorum checks.
TEST(ClusterLease, ANodeAloneAlwaysHasTheLeaseAndContact) {
  ClockScope clock;
  ctrltest::Node solo(1, {});
  EXPECT_EQ(cluster_has_read_quorum(solo.get()), 1);
  EXPECT_EQ(cluster_has_contact_quorum(solo.get(), 1), 1);
  EXPECT_EQ(cluster_leader_contact_lost(solo.get()), 0);
  EXPECT_EQ(cluster_has_read_quorum(nullptr), 1);
  EXPECT_EQ(cluster_has_contact_quorum(nullptr, 1), 1);
  // A read index at once, whatever term its commit came with: there is no earlier leader's entry to wait for.
  solo->commit_term.store(0);
  solo->commit_index.store(4);
  uint64_t commit = 0;
  EXPECT_EQ(cluster_read_index_confirm(solo.get(), 20, &commit), 0);
  EXPECT_EQ(commit, 4u);
  // The immediate answer is booked as a lease hit, so a lone node's reads show up in the same
  // counter as those of a clustered leader.
  EXPECT_EQ(solo->read_index_lease_hits_total.load(), 1u);
  EXPECT_EQ(solo->read_index_timeouts_total.load(), 0u);
  ClusterMetrics* m = new ClusterMetrics();
  cluster_get_metrics(solo.get(), m);
  EXPECT_EQ(m->leader_lease_fresh, 1u);
  delete m;
}

TEST(ClusterLease, ContactQuorumCountsVotersPerHalf) {
  using clustertest::make_config;
  // In the member specs below, the third number is a bit mask of halves: 1 is the old half, 2 the
  // new one, 3 both, and learners carry 0.
  const uint8_t V = CLUSTER_ROLE_VOTER, L = CLUSTER_ROLE_LEARNER;
  struct Case {
    const char* name;
    clustertest::Config config;   // null: the bootstrap configuration (every peer a voter)
    std::vector<uint32_t> heard;  // peers heard 100 ms ago (window 100)
    std::vector<uint32_t> stale;  // peers heard 101 ms ago
    int expected;
  };
  // Each half needs its own majority, with this node counted where it votes. In the first joint
  // row the old half is {1, 2, 3} and the new one {1, 4, 5}: hearing 2 and 3 gives 3 of 3 but 1 of
  // 3, so it fails, while 2 and 4 give 2 of 3 in both. When node 1 is in the old half alone, the
  // new half {4, 5} has 1 of 2. In the last row, four voters need three and two are present.
  Case cases[] = {
      {"stable, two of five heard", nullptr, {2, 3}, {4, 5}, 1},
      {"stable, one of five heard", nullptr, {2}, {3, 4, 5}, 0},
      {"joint, the old half only",
       make_config({{1, V, 3}, {2, V, 1}, {3, V, 1}, {4, V, 2}, {5, V, 2}}, 1, 5, TERM),
       {2, 3},
       {},
       0},
      {"joint, a majority of each half",
       make_config({{1, V, 3}, {2, V, 1}, {3, V, 1}, {4, V, 2}, {5, V, 2}}, 1, 5, TERM),
       {2, 4},
       {},
       1},
      {"joint, this node only in the old half",
       make_config({{1, V, 1}, {2, V, 1}, {3, V, 1}, {4, V, 2}, {5, V, 2}}, 1, 5, TERM),
       {2, 4},
       {},
       0},
      {"learners never count",
       make_config({{1, V, 3}, {2, V, 3}, {3, L, 0}, {4, L, 0}, {5, L, 0}}, 0, 5, TERM),
       {3, 4, 5},
       {},
       0},
      {"a voter heard, learners aside",
       make_config({{1, V, 3}, {2, V, 3}, {3, L, 0}, {4, L, 0}, {5, L, 0}}, 0, 5, TERM),
       {2},
       {},
       1},
      {"voters never heard enlarge the quorum",
       make_config({{1, V, 3}, {2, V, 3}, {9, V, 3}, {10, V, 3}}, 0, 5, TERM),
       {2},
       {},
       0},
  };
  for (Case& k : cases) {
    ClockScope clock;
    auto node = leader_node({2, 3, 4, 5});
    if (k.config != nullptr) set_config(node->get(), *k.config);
    // Clears contact times after the configuration is in place, because applying it can add peers
    // such as 9 and 10. From here on, just the ids listed in the row have been heard.
    for (uint32_t i = 0; i < node->get()->peer_count; i++)
      node->get()->peers[i].last_heard_ms = 0;  // added ones too
    uint64_t now = clock.now();
    for (uint32_t id : k.heard)
      heard_at(node->peer(id), now - 100);
    // One millisecond past the window. The window is inclusive, so 100 counts and 101 does not,
    // unlike the lease span, whose last millisecond is excluded.
    for (uint32_t id : k.stale)
      heard_at(node->peer(id), now - 101);
    EXPECT_EQ(cluster_has_contact_quorum(node->get(), 100), k.expected) << k.name;
  }
  ClockScope clock;
  auto node = leader_node({2, 3});
  heard_at(node->peer(2), clock.now());
  // Peer 2 was heard just now, which gives two of three voters, so the role alone turns the answer
  // to 0.
  node->get()->role.store(RAFT_ROLE_CANDIDATE);
  EXPECT_EQ(cluster_has_contact_quorum(node->get(), 100), 0) << "not leader";
}

TEST(ClusterLease, ReadIndexWaitsForTheBarrierAndTimesOut) {
  ClockScope clock;
  auto node = leader_node({2, 3});
  ClusterState* c = node->get();
  // A fresh lease is set up first, so the failure below can come from the barrier alone. Answering
  // from the lease here could return a commit index that misses entries an earlier leader had
  // committed.
  acked(node->peer(2), clock.now(), clock.now() - 10);
  c->commit_term.store(TERM - 1);  // just elected: this term's barrier has not committed
  // A sentinel: a failed confirmation must leave the output untouched, so 99 has to survive the
  // call.
  uint64_t commit = 99;
  EXPECT_EQ(cluster_read_index_confirm(c, 20, &commit), -1);
  EXPECT_EQ(commit, 99u);
  EXPECT_EQ(c->read_index_attempts_total.load(), 1u);
  EXPECT_EQ(c->read_index_timeouts_total.load(), 1u);
  EXPECT_EQ(c->read_index_lease_hits_total.load(), 0u);

  // Committed: the lease answers at once with the commit index.
  c->commit_term.store(TERM);
  EXPECT_EQ(cluster_read_index_confirm(c, 20, &commit), 0);
  EXPECT_EQ(commit, 10u);
  EXPECT_EQ(c->read_index_lease_hits_total.load(), 1u);
  EXPECT_EQ(c->read_index_confirms_total.load(), 0u);

  c->role.store(RAFT_ROLE_FOLLOWER);
  EXPECT_EQ(cluster_read_index_confirm(c, 20, &commit), -1);
  // The two attempts are the leader's timeout and its lease hit. The role is checked before the
  // counter is raised.
  EXPECT_EQ(c->read_index_attempts_total.load(), 2u) << "a follower does not attempt";
}

TEST(ClusterLease, ReadIndexStepDownDuringTheBarrierWait) {
  ClockScope clock;
  auto node = leader_node({2, 3});
  ClusterState* c = node->get();
  c->commit_term.store(TERM - 1);
  // The attempt counter is the signal that the call has got past its role check as leader.
  // Demoting earlier would take the follower's early exit, which counts no step-down.
  std::thread demote([c] {
    if (eventually([c] { return c->read_index_attempts_total.load() == 1; })) c->role.store(RAFT_ROLE_FOLLOWER);
  });
  uint64_t commit = 0;
  // The long limit leaves room for the demotion to end the wait. The result is -1 for a timeout as
  // well, so the two counters below tell which of the two happened.
  EXPECT_EQ(cluster_read_index_confirm(c, 5000, &commit), -1);
  // The thread uses the node's state, so it must finish before the node goes out of scope, and
  // destroying a joinable std::thread would terminate the program.
  demote.join();
  EXPECT_EQ(c->read_index_stepdowns_total.load(), 1u);
  EXPECT_EQ(c->read_index_timeouts_total.load(), 0u);
}

TEST(ClusterLease, ReadIndexConfirmsWithARoundAfterTheRead) {
  ClockScope clock;
  auto node = leader_node({2, 3, 4, 5});
  ClusterState* c = node->get();
  c->hb_round_counter.store(40);
  // Every peer acknowledged round 40, sent too long ago for the lease.
  for (uint32_t id : {2u, 3u, 4u, 5u})
    acked(node->peer(id), clock.now(), clock.now() - 200, 40);
  // A precondition, hence ASSERT: at age 200 against a span of 75 the lease is gone. Were it still
  // valid, the calls below would answer from it and never send a round.
  ASSERT_EQ(cluster_has_read_quorum(c), 0);

  uint64_t commit = 0;
  // The call sends a round numbered above 40 and needs echoes of that one or a later one. The old
  // echoes stay at 40, so the wait runs out.
  EXPECT_EQ(cluster_read_index_confirm(c, 20, &commit), -1) << "round 40 predates the read";
  EXPECT_EQ(c->read_index_confirms_total.load(), 1u);
  EXPECT_EQ(c->read_index_timeouts_total.load(), 1u);

  // Two peers acknowledge the confirmation round once it is out; the commit index moves on meanwhile, the
  // read still takes the one from before its round.
  std::thread ack([&] {
    // The first call left this counter at 1, so 2 means that the second confirmation is under way.
    // Acting sooner could pick up a round number older than the one it waits for.
    if (!eventually([c] { return c->read_index_confirms_total.load() == 2; })) return;
    // The new commit index and both echoes are changed under one lock, so code holding the same
    // lock sees them together.
    cluster_config_lock(c);
    c->commit_index.store(15);
    // The round the confirmation just sent (each send advances the counter).
    uint64_t sent = c->hb_round_counter.load();
    // Peers 2 and 4 with the leader make three of five. Their echoed send times stay old, so the
    // lease remains expired and the success must come from the round number.
    node->peer(2).echo_round = sent;
    node->peer(4).echo_round = sent;
    cluster_config_unlock(c);
  });
  EXPECT_EQ(cluster_read_index_confirm(c, 5000, &commit), 0);
  ack.join();
  // 10 is the value before the move to 15. The index has to be taken before the round goes out,
  // since the acknowledgements prove leadership for that moment.
  EXPECT_EQ(commit, 10u);
  EXPECT_EQ(c->read_index_timeouts_total.load(), 1u);
  EXPECT_EQ(c->read_index_lease_hits_total.load(), 0u);
}

TEST(ClusterLease, ReadIndexOneAckOfFourPeersIsNoMajority) {
  ClockScope clock;
  auto node = leader_node({2, 3, 4, 5});
  ClusterState* c = node->get();
  // The send time is 200 ms back, past the lease span, so the outcome rests on counting round
  // echoes: two voters where three are needed, which ends as a timeout.
  acked(node->peer(2), clock.now(), clock.now() - 200, 41);  // one newer round: self and 2 of 5
  uint64_t commit = 0;
  EXPECT_EQ(cluster_read_index_confirm(c, 20, &commit), -1);
  EXPECT_EQ(c->read_index_timeouts_total.load(), 1u);
}

TEST(ClusterLease, ContactLossAtAdmissionIsLoggedOncePerTerm) {
  ClockScope clock;
  LogCapture logs;
  auto node = leader_node({2, 3});
  ClusterState* c = node->get();
  uint64_t now = clock.now();
  // Leadership younger than raft_election_max_ms (500): no refusal however silent the peers are.
  c->leadership_start_ms = now - 500;
  EXPECT_EQ(cluster_leader_contact_lost(c), 0);
  // One millisecond more flips the answer: the leadership must be strictly older than 500 ms
  // before silence counts as loss.
  c->leadership_start_ms = now - 501;
  EXPECT_EQ(cluster_leader_contact_lost(c), 1);
  EXPECT_EQ(cluster_leader_contact_lost(c), 1);
  // Each refusal is counted, while the log line is written for the first of them.
  EXPECT_EQ(c->leader_no_contact_refusals.load(), 2u);
  auto lost = logs.of("leader_contact_lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].message.find("leader of term 7 has heard from no majority of voters for over 500ms"),
            std::string::npos)
      << lost[0].message;
  EXPECT_NE(lost[0].message.find("queueing them for quorum_ack_timeout_ms=5000"), std::string::npos);

  // Peer 3 and the leader are two of three voters. An age of exactly 500 is accepted, and the
  // success is stamped in contact_confirmed_ms, which the next steps rely on.
  heard_at(node->peer(3), now - 500);  // within the window
  EXPECT_EQ(cluster_leader_contact_lost(c), 0);
  EXPECT_EQ(logs.of("leader_contact_regained").size(), 1u);
  EXPECT_EQ(c->contact_confirmed_ms.load(), now);
  // Confirmed less than a heartbeat ago: answered without counting, even after the peer went quiet.
  node->peer(3).last_heard_ms = 0;
  // 49 ms after the stamp is still under the 50 ms heartbeat, so the stored confirmation answers.
  // One more millisecond ends that shortcut, the peers are counted again, and peer 3 is now
  // silent.
  clock.advance(49);
  EXPECT_EQ(cluster_leader_contact_lost(c), 0);
  clock.advance(1);
  EXPECT_EQ(cluster_leader_contact_lost(c), 1);
  // Regaining contact rearms the message, so one term can log more than one loss; without a regain
  // in between, repeats stay quiet.
  EXPECT_EQ(logs.of("leader_contact_lost").size(), 2u) << "lost again after it was regained";
  // A new term logs its own loss once.
  c->current_term.store(TERM + 1);
  EXPECT_EQ(cluster_leader_contact_lost(c), 1);
  EXPECT_EQ(cluster_leader_contact_lost(c), 1);
  EXPECT_EQ(logs.of("leader_contact_lost").size(), 3u);
  EXPECT_EQ(logs.of("leader_contact_regained").size(), 1u);

  c->role.store(RAFT_ROLE_FOLLOWER);
  EXPECT_EQ(cluster_leader_contact_lost(c), 0) << "only a leader refuses";
  ClusterMetrics* m = new ClusterMetrics();
  cluster_get_metrics(c, m);
  // Two refusals before contact returned, one after the shortcut ran out and two in the new term.
  // The follower's call adds none.
  EXPECT_EQ(m->leader_no_contact_refusals, 5u);
  delete m;
}

TEST(ClusterLease, UncoveredLeaderRefusesWrites) {
  // Eight zero bytes that merely supply a non-null engine address. There is no engine behind it,
  // so nothing may use it as one.
  alignas(8) static unsigned char engine_marker[8] = {};
  struct Case {
    const char* name;
    bool covered, engine, require, leader;
    int expected;
  } cases[] = {
      {"covered", true, false, false, true, 0},
      {"uncovered, no engine", false, false, false, true, 1},
      {"uncovered, engine, coverage not required", false, true, false, true, 0},
      {"uncovered, engine, coverage required", false, true, true, true, 1},
      {"uncovered follower", false, false, true, false, 0},
  };
  for (const Case& k : cases) {
    ClockScope clock;
    auto node = leader_node({2});
    ClusterState* c = node->get();
    c->dedup_coverage_ok.store(k.covered ? 1 : 0);
    c->engine = k.engine ? reinterpret_cast<LedgerEngine*>(engine_marker) : nullptr;
    c->config.leader_require_dedup_coverage = k.require;
    if (!k.leader) c->role.store(RAFT_ROLE_FOLLOWER);
    EXPECT_EQ(cluster_leader_uncovered(c), k.expected) << k.name;
    // Takes the placeholder address away before the node is destroyed at the end of the iteration,
    // so teardown never meets it.
    c->engine = nullptr;
  }
  ClockScope clock;
  ctrltest::Node solo(1, {});
  // Coverage is missing here too, yet having no peers settles the answer first.
  solo->dedup_coverage_ok.store(0);
  EXPECT_EQ(cluster_leader_uncovered(solo.get()), 0) << "a node alone is not clustered";
}

TEST(ClusterLease, MetricsCarryTheReadIndexCountersAndTheLease) {
  ClockScope clock;
  auto node = leader_node({2, 3});
  ClusterState* c = node->get();
  // All seven values differ, so a metric filled from the wrong counter would show up in the
  // comparisons.
  c->read_index_attempts_total.store(9);
  c->read_index_lease_hits_total.store(5);
  c->read_index_confirms_total.store(3);
  c->read_index_timeouts_total.store(2);
  c->read_index_stepdowns_total.store(1);
  c->strict_reconfig_refused_total.store(4);
  c->strict_reconfig_bypassed_total.store(6);
  std::unique_ptr<ClusterMetrics> m(new ClusterMetrics());
  cluster_get_metrics(c, m.get());
  EXPECT_EQ(m->read_index_attempts_total, 9u);
  EXPECT_EQ(m->read_index_lease_hits_total, 5u);
  EXPECT_EQ(m->read_index_confirms_total, 3u);
  EXPECT_EQ(m->read_index_timeouts_total, 2u);
  EXPECT_EQ(m->read_index_stepdowns_total, 1u);
  EXPECT_EQ(m->strict_reconfig_refused_total, 4u);
  EXPECT_EQ(m->strict_reconfig_bypassed_total, 6u);
  // The node is leader, but no peer has acknowledged a round yet, so it has one of three voters.
  EXPECT_EQ(m->leader_lease_fresh, 0u);
  acked(node->peer(2), clock.now(), clock.now());
  // The same structure is filled again: the lease flag is worked out at the time of the call, so
  // one acknowledgement in between turns it from 0 to 1.
  cluster_get_metrics(c, m.get());
  EXPECT_EQ(m->leader_lease_fresh, 1u);
}

}  // namespace
