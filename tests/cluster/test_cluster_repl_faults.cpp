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
    EXPECT_GT(corrupted, 0u) << "the follower's replies were damaged";
    ReplSim::PeerView after;
    ASSERT_TRUE(sim.peer_view(leader, damaged, &after));
    EXPECT_GE(after.ae_failures - before.ae_failures, corrupted) << "every damaged reply counts as a failure";
    EXPECT_LE(after.match, sim.clean_match(leader, damaged));
    if (k.corrupt_permille == 1000) {
      EXPECT_EQ(after.match, before.match) << "no damaged reply moved the follower's credit";
    }
    EXPECT_EQ(sim.violation(), "");
    sim.clear_reply_faults();
    NodeEnd end = agreed_end(sim, ACCOUNTS, 5000);
    ASSERT_TRUE(end.whole) << "the nodes never agreed once the replies were clean";
    EXPECT_EQ(end.balances, balances_of(acked, ACCOUNTS));
    EXPECT_EQ(end.committed, end.durable);
    EXPECT_EQ(sim.violation(), "");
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

}  // namespace
