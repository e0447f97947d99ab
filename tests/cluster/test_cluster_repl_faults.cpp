// Link faults on the three-engine replication simulation: damaged and lost AppendEntries replies, a follower whose
// WAL has another lane count, a quorum reached on an earlier term's frame, and a follower holding an older term's
// uncommitted suffix while the new leader's heartbeats name a higher commit. Each is a table of seeds on virtual
// clocks; a failure prints the seed. By hand: OBRIDB_SIM_LOGS=1 keeps the cluster's log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/cluster_repl_sim.h"
#include "cluster/cluster_repl_sim_checks.h"

namespace {

using namespace replsim;

// Posts count transfers on node with no step between: the write (its frame is in the node's WAL on return).
ClientWrite* post_only(ReplSim& sim, uint32_t node, const std::string& tag, uint32_t count, uint32_t accounts) {
  return sim.post_transfers(node, make_batch(tag, count, accounts));
}

struct ClusterCounts {
  uint64_t term = 0, prior_term_refused = 0, deferred = 0, commit = 0;
};

ClusterCounts counts_of(ReplSim& sim, uint32_t id) {
  ClusterCounts k;
  sim.net().on_node(id, [&](ClusterState* c) {
    k.term = cluster_current_term(c);
    k.prior_term_refused = c->prior_term_refused_total.load();
    k.deferred = c->raft_work_deferred_total.load();
    k.commit = cluster_lane_commit_position(c, 0);
  });
  return k;
}

// One follower's replies are damaged on the way back: the leader refuses every damaged one (a transport failure
// on that peer) and never credits the follower past what an undamaged reply said, so writes commit through the
// other follower; once the link is clean all three agree.
TEST(ReplFaults, CorruptedRepliesAreNeverCreditedAndWritesCommitThroughTheOtherFollower) {
  QuietLogs quiet;
  constexpr uint32_t ACCOUNTS = 5;
  struct Case {
    uint64_t seed;
    uint32_t corrupt_permille;
  };
  for (const Case& k : {Case{51, 1000}, Case{52, 1000}, Case{53, 500}, Case{54, 300}}) {
    SCOPED_TRACE("seed " + std::to_string(k.seed) + ", corrupt " + std::to_string(k.corrupt_permille) + "/1000");
    ReplSim sim(k.seed, settings());
    uint32_t leader = ready_with_accounts(sim, ACCOUNTS);
    ASSERT_NE(leader, 0u);
    const uint32_t damaged = leader % 3 + 1;
    ReplSim::PeerView before;
    ASSERT_TRUE(sim.peer_view(leader, damaged, &before));
    ReplSim::ReplyFault fault;
    fault.corrupt_permille = k.corrupt_permille;
    sim.set_reply_fault_from(damaged, fault);
    std::vector<ReplTransfer> acked;
    for (uint32_t round = 0; round < 3; round++) {
      std::vector<ReplTransfer> got = post_and_settle(sim, leader, "k" + std::to_string(round), 6, ACCOUNTS, 3000);
      EXPECT_EQ(got.size(), 6u) << "the leader and the clean follower are a quorum";
      acked.insert(acked.end(), got.begin(), got.end());
    }
    ASSERT_EQ(sim.leader(), leader);
    const uint64_t corrupted = sim.reply_fault_counters().corrupted;
    if (k.corrupt_permille == 1000) {
      EXPECT_GT(corrupted, 0u) << "the follower's replies were damaged";
    }
    ReplSim::PeerView after;
    ASSERT_TRUE(sim.peer_view(leader, damaged, &after));
    EXPECT_GE(after.ae_failures - before.ae_failures, corrupted) << "every damaged reply counts as a failure";
    EXPECT_LE(after.match, sim.clean_match(leader, damaged));
    if (k.corrupt_permille == 1000) {
      EXPECT_EQ(after.match, before.match) << "no damaged reply moved the follower's credit";
    }
    EXPECT_EQ(sim.violation(), "");
    sim.clear_reply_faults();
    expect_agreed_on(sim, acked, ACCOUNTS, "the replies were clean again");
  }
}

// The leader is cut off from one follower and loses the other's replies after that follower appended: the only
// second copy of each write is on the follower whose answer went missing. Each write ends failed or acknowledged,
// never both; the lost answers stop after heal_ms, so a wait still open then may be acknowledged. After a full
// heal every node agrees, and a re-post of a failed id answers OK_DUPLICATE exactly when the cluster applied it.
TEST(ReplFaults, WritesWhoseOnlyCopyLostItsReplyEndInOneOutcome) {
  QuietLogs quiet;
  constexpr uint32_t ACCOUNTS = 5;
  struct Case {
    uint64_t seed;
    uint32_t drop_permille;
    uint32_t heal_ms;  // how long the replies are lost
  };
  for (const Case& k : {Case{61, 1000, 3000}, Case{62, 1000, 200}, Case{63, 700, 600}, Case{64, 1000, 1000}}) {
    SCOPED_TRACE("seed " + std::to_string(k.seed) + ", drop " + std::to_string(k.drop_permille) + "/1000 for " +
                 std::to_string(k.heal_ms) + " ms");
    ReplSim sim(k.seed, settings());
    uint32_t leader = ready_with_accounts(sim, ACCOUNTS);
    ASSERT_NE(leader, 0u);
    ASSERT_TRUE(agreed_end(sim, ACCOUNTS, 3000).whole);
    const uint32_t lossy = leader % 3 + 1, cut = lossy % 3 + 1;
    ReplSim::ReplyFault fault;
    fault.drop_permille = k.drop_permille;
    sim.set_reply_fault(leader, lossy, fault);
    sim.net().partition(leader, cut);
    const uint64_t lossy_before = sim.durable_seq(lossy);
    std::vector<ClientWrite*> writes;
    for (uint32_t round = 0; round < 3; round++) {
      writes.push_back(post_only(sim, leader, "d" + std::to_string(round), 4, ACCOUNTS));
      sim.run(5);
    }
    sim.run(k.heal_ms);
    EXPECT_GT(sim.reply_fault_counters().dropped, 0u);
    EXPECT_GT(sim.durable_seq(lossy), lossy_before) << "the lossy follower appended what it was sent";
    sim.clear_reply_faults();
    std::vector<ReplTransfer> acked, failed;
    for (ClientWrite* w : writes) {
      EXPECT_TRUE(sim.settle(w, 5000)) << "a write never answered";
      split_outcomes(w, &acked, &failed);
    }
    if (k.drop_permille == 1000 && k.heal_ms >= 3000) {
      EXPECT_EQ(acked.size(), 0u) << "no reply came back, so no write had a known quorum";
    }
    EXPECT_EQ(sim.violation(), "");
    sim.net().heal_all();
    check_outcomes(sim, acked, failed, ACCOUNTS);
  }
}

// One node's WAL has two lanes, the others' one. Its AppendEntries answer is a lane-count refusal: the leader
// marks the peer, never counts it, and commits through the third node; with the third cut off nothing commits.
TEST(ReplFaults, ATwoLaneFollowerIsRefusedAndNeverCountsTowardAQuorum) {
  QuietLogs quiet;
  constexpr uint32_t ACCOUNTS = 4;
  for (uint64_t seed : {71u, 72u, 73u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const uint32_t wide = uint32_t(seed % 3) + 1;
    ReplSim sim(seed, settings(), [wide](uint32_t id, NodeConfig& c) {
      if (id == wide) {
        c.wal_lane_count = 2;
        c.wal_allow_unsafe_multi_lane = true;
      }
    });
    ASSERT_TRUE(sim.net().live(wide)) << "the two-lane node opened";
    // The two one-lane nodes elect their leader first; the wide node then only follows.
    sim.net().isolate(wide);
    uint32_t leader = ready_with_accounts(sim, ACCOUNTS);
    ASSERT_NE(leader, 0u);
    ASSERT_NE(leader, wide);
    sim.net().heal_all();
    const uint32_t narrow = 6 - leader - wide;
    std::vector<ReplTransfer> acked = post_and_settle(sim, leader, "w", 6, ACCOUNTS, 3000);
    EXPECT_EQ(acked.size(), 6u) << "the leader and the one-lane follower are a quorum";
    ASSERT_TRUE(sim.run_until(
        [&] {
          ReplSim::PeerView v;
          return sim.peer_view(leader, wide, &v) && v.lane_count_mismatch;
        },
        1000))
        << "the wide follower's refusal marks its peer slot";
    ReplSim::PeerView v;
    ASSERT_TRUE(sim.peer_view(leader, wide, &v));
    EXPECT_EQ(v.match, 0u) << "the wide follower is never credited";
    EXPECT_EQ(sim.durable_seq(wide), 0u) << "the wide follower appended nothing";
    // Without the one-lane follower, the wide one cannot make a quorum.
    sim.net().partition(leader, narrow);
    ClientWrite* alone = post_only(sim, leader, "alone", 3, ACCOUNTS);
    ASSERT_TRUE(sim.settle(alone, 5000));
    for (uint32_t st : alone->item_statuses)
      EXPECT_NE(st, uint32_t(OK)) << "a write committed with only the wide follower beside the leader";
    EXPECT_EQ(sim.violation(), "");
    // Healed, the one-lane nodes agree with each other (the wide one holds nothing).
    sim.net().heal_all();
    uint32_t next = sim.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(next, 0u);
    ASSERT_NE(next, wide);
    std::vector<ReplTransfer> more = post_and_settle(sim, next, "w2", 4, ACCOUNTS, 3000);
    EXPECT_EQ(more.size(), 4u);
    ASSERT_TRUE(sim.run_until(
        [&] {
          NodeEnd a = node_end(sim, leader, ACCOUNTS), b = node_end(sim, narrow, ACCOUNTS);
          return a.whole && b.whole && a.balances == b.balances && a.committed == b.committed && a.durable == b.durable;
        },
        5000));
    EXPECT_EQ(sim.durable_seq(wide), 0u);
    EXPECT_EQ(sim.violation(), "");
  }
}

// A leader writes a frame no follower gets, loses its leadership with every link cut, and is elected again in a
// later term by the one follower it can reach (that follower cannot win: the leader's log is longer). The quorum on
// the older term's frame is refused, the range waits, and the new term's barrier commits it: the writer answers
// once, OK, and the transfers are applied exactly once everywhere.
TEST(ReplFaults, AQuorumOnAnEarlierTermsFrameWaitsForTheNewTermsBarrier) {
  QuietLogs quiet;
  constexpr uint32_t ACCOUNTS = 4;
  for (uint64_t seed : {81u, 82u, 83u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ReplSim sim(seed, settings());
    const uint32_t leader = ready_with_accounts(sim, ACCOUNTS);
    ASSERT_NE(leader, 0u);
    ASSERT_TRUE(agreed_end(sim, ACCOUNTS, 3000).whole);
    const uint32_t voter = leader % 3 + 1, other = voter % 3 + 1;
    const ClusterCounts start = counts_of(sim, leader);
    const uint64_t held_before = sim.durable_seq(voter);
    // Its raft work stalls until it leads a later term, so the range is first weighed in that term.
    sim.hold_raft_work(leader, true);
    ClientWrite* old = post_only(sim, leader, "old", 3, ACCOUNTS);
    sim.net().isolate(leader);
    sim.net().partition(voter, other);
    ASSERT_TRUE(sim.run_until([&] { return sim.leader() == 0; }, 3000)) << "the cut-off leader never stepped down";
    EXPECT_EQ(sim.durable_seq(voter), held_before) << "the frame reached no follower";
    sim.net().block(leader, voter, false);
    sim.net().block(voter, leader, false);
    ASSERT_TRUE(sim.run_until([&] { return sim.leader() == leader && sim.net().view(leader).term > start.term; },
                              LEADER_WAIT_MS))
        << "the old leader was not elected again in a later term";
    ASSERT_TRUE(sim.settle(old, 5000)) << "the old-term writer was never answered";
    const ClusterCounts end = counts_of(sim, leader);
    EXPECT_GT(end.prior_term_refused, start.prior_term_refused) << "the earlier term's quorum was refused";
    EXPECT_GT(end.deferred, start.deferred) << "its range waited for a frame of the new term";
    ASSERT_EQ(old->item_statuses.size(), 3u);
    for (uint32_t st : old->item_statuses)
      EXPECT_EQ(st, uint32_t(OK)) << "the kept frame committed under the new term's barrier";
    std::vector<ReplTransfer> acked, failed;
    split_outcomes(old, &acked, &failed);
    sim.net().heal_all();
    check_outcomes(sim, acked, failed, ACCOUNTS);
  }
}

// The old leader holds a suffix of its term that never committed; the new leader's log differs there, and its
// heartbeats, with a commit past that suffix, reach the old leader while its AppendEntries do not. The old leader
// follows, applies nothing of the stale suffix and does not halt; once the appends pass, all three agree.
TEST(ReplFaults, AStaleSuffixIsNeverAppliedOnAHigherHeartbeatCommitAndIsMended) {
  QuietLogs quiet;
  constexpr uint32_t ACCOUNTS = 5;
  for (uint64_t seed : {91u, 92u, 93u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ReplSim sim(seed, settings());
    const uint32_t stale = ready_with_accounts(sim, ACCOUNTS);
    ASSERT_NE(stale, 0u);
    ASSERT_TRUE(agreed_end(sim, ACCOUNTS, 3000).whole);
    std::vector<int64_t> zero(ACCOUNTS + 1, 0);
    const ClusterCounts before = counts_of(sim, stale);
    // Its raft work stalls, so the suffix is neither committed nor failed (and truncated) while it leads.
    sim.hold_raft_work(stale, false);
    std::vector<ClientWrite*> stranded;
    for (uint32_t round = 0; round < 2; round++)
      stranded.push_back(post_only(sim, stale, "stale" + std::to_string(round), 4, ACCOUNTS));
    sim.net().isolate(stale);
    uint32_t next = 0;
    ASSERT_TRUE(sim.run_until(
        [&] {
          next = sim.wait_for_writable_leader(0);
          return next != 0 && next != stale;
        },
        LEADER_WAIT_MS));
    std::vector<ReplTransfer> acked;
    for (uint32_t round = 0; round < 3; round++) {
      std::vector<ReplTransfer> got = post_and_settle(sim, next, "new" + std::to_string(round), 3, ACCOUNTS, 3000);
      EXPECT_EQ(got.size(), 3u);
      acked.insert(acked.end(), got.begin(), got.end());
    }
    const uint64_t new_commit = counts_of(sim, next).commit;
    ASSERT_GT(new_commit, sim.durable_seq(stale)) << "the new leader's commit passes the stale suffix";
    ASSERT_GT(sim.durable_seq(stale), before.commit) << "the old leader holds its stale suffix";
    // Heartbeats pass, AppendEntries do not.
    ReplSim::ReplyFault withhold;
    withhold.withhold = true;
    sim.set_reply_fault(next, stale, withhold);
    sim.net().heal_all();
    bool follows = false;
    for (uint32_t ms = 0; ms < 400; ms++) {
      sim.run(1);
      clustersim::NodeView v = sim.net().view(stale);
      follows = follows || (v.leader_id == next && v.term == sim.net().view(next).term);
      std::vector<int64_t> seen(ACCOUNTS + 1, 0);
      for (uint32_t a = 1; a <= ACCOUNTS; a++)
        ASSERT_TRUE(sim.balance(stale, a, &seen[a])) << "ms " << ms;
      ASSERT_EQ(seen, zero) << "the old leader applied a transfer it does not hold committed (ms " << ms << ")";
      ASSERT_LE(counts_of(sim, stale).commit, before.commit) << "a heartbeat committed the stale suffix";
      LedgerEngine* e = sim.engine(stale);
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(test_support::repl_engine_halted(e), 0) << "the old leader halted on a stale suffix";
    }
    EXPECT_TRUE(follows) << "the old leader followed the new one on its heartbeats";
    EXPECT_GT(sim.reply_fault_counters().withheld, 0u);
    sim.release_raft_work(stale);
    sim.clear_reply_faults();
    std::vector<ReplTransfer> failed;
    for (ClientWrite* w : stranded) {
      EXPECT_TRUE(sim.settle(w, 5000)) << "a stale write was never answered once its frames were replaced";
      split_outcomes(w, &acked, &failed);
    }
    EXPECT_EQ(failed.size(), 8u) << "the stale suffix never committed";
    check_outcomes(sim, acked, failed, ACCOUNTS);
  }
}

}  // namespace
