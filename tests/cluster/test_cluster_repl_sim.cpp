// Replication between three engines on the seeded simulation (virtual clocks, no cluster thread, no socket):
// elections over engines, writes acknowledged only on a quorum, catch-up, isolated leaders and the end state every
// node agrees on (crashes: test_cluster_repl_crash.cpp). A failure prints the seed. By hand: OBRIDB_SIM_LOGS=1 keeps
// the cluster's log lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cluster/cluster_repl_sim.h"
#include "cluster/cluster_repl_sim_checks.h"
#include "foundation/ledger_log.h"

namespace {

using namespace replsim;

// The winner's barrier is written and replicated while a follower is down and back: the leader keeps its term.
TEST(ReplSim, ThreeEnginesElectOneLeaderAndKeepItsTermAcrossARestart) {
  QuietLogs quiet;
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ReplSim sim(seed, settings());
    uint32_t leader = sim.wait_for_leader(LEADER_WAIT_MS);
    ASSERT_NE(leader, 0u);
    uint64_t term = sim.net().view(leader).term;
    uint32_t follower = leader % 3 + 1;
    sim.net().crash(follower);
    sim.run(50);
    sim.net().restart(follower);
    ASSERT_TRUE(sim.net().live(follower));
    EXPECT_GE(sim.net().view(follower).term, term) << "the term file came back with the engine's directory";
    ASSERT_TRUE(sim.run_until([&] { return sim.net().view(follower).leader_id == leader; }, LEADER_WAIT_MS));
    EXPECT_EQ(sim.leader(), leader) << "a restarted follower does not depose a working leader";
    EXPECT_EQ(sim.violation(), "");
  }
}

TEST(ReplSim, WritesOnTheLeaderAreAcknowledgedOnAQuorumAndAppliedOnAllThree) {
  QuietLogs quiet;
  constexpr uint32_t ACCOUNTS = 6;
  for (uint64_t seed : {11u, 12u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ReplSim sim(seed, settings());
    uint32_t leader = sim.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(leader, 0u) << "no leader admitted writes";
    ClientWrite* accounts = sim.create_accounts(leader, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(sim.settle(accounts, 3000));
    ASSERT_EQ(accounts->status, uint32_t(OK));
    std::vector<ReplTransfer> acked = post_and_settle(sim, leader, "a", 40, ACCOUNTS, 3000);
    EXPECT_EQ(acked.size(), 40u);
    EXPECT_TRUE(converge(sim, acked, ACCOUNTS, 3000));
    EXPECT_EQ(sim.violation(), "");
  }
}

// A follower cut off both ways misses a run of acknowledged writes; healed, the leader walks its cursor back to
// what the follower holds and sends the rest: all three end on the same balances and the same committed prefix.
TEST(ReplSim, ACutOffFollowerCatchesUpToTheSameCommittedPrefix) {
  QuietLogs quiet;
  constexpr uint32_t ACCOUNTS = 5;
  for (uint64_t seed : {21u, 22u, 23u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ReplSim sim(seed, settings());
    uint32_t leader = ready_with_accounts(sim, ACCOUNTS);
    ASSERT_NE(leader, 0u);
    uint32_t cut = leader % 3 + 1;
    sim.net().isolate(cut);
    std::vector<ReplTransfer> acked;
    for (uint32_t round = 0; round < 3; round++) {
      std::vector<ReplTransfer> got = post_and_settle(sim, leader, "c" + std::to_string(round), 8, ACCOUNTS, 3000);
      EXPECT_EQ(got.size(), 8u) << "the leader and the other follower are a quorum";
      acked.insert(acked.end(), got.begin(), got.end());
    }
    EXPECT_LT(sim.durable_seq(cut), sim.durable_seq(leader)) << "the cut-off follower missed the writes";
    // Healed with no further write: the idle leader's repair sends the follower what it missed.
    sim.net().heal_all();
    expect_agreed_on(sim, acked, ACCOUNTS, "the cut-off follower was healed");
  }
}

// A leader cut off from both followers takes writes it cannot commit; the other two elect a leader that takes
// writes of its own. Healed, every write on the old leader has one outcome that the balances agree with, and the
// old leader's uncommitted suffix is gone: its committed and durable prefix equal the others'.
TEST(ReplSim, AnIsolatedLeadersWritesEndInOneOutcomeAndItsSuffixIsDropped) {
  QuietLogs quiet;
  constexpr uint32_t ACCOUNTS = 5;
  // steps: how long the old leader replicates before the cut. 0 leaves its suffix on its WAL alone (the writes
  // fail); a later cut lets them commit first, and what the old leader acknowledged survives the new leader.
  struct Case {
    uint64_t seed;
    uint32_t steps;
  };
  for (const Case& k : {Case{31, 0}, Case{32, 0}, Case{33, 1}, Case{34, 2}}) {
    const uint64_t seed = k.seed;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", cut after " + std::to_string(k.steps) + " ms");
    ReplSim sim(seed, settings());
    uint32_t old_leader = ready_with_accounts(sim, ACCOUNTS);
    ASSERT_NE(old_leader, 0u);
    ASSERT_TRUE(agreed_end(sim, ACCOUNTS, 3000).whole);
    // Posted while the links are up, so admission lets them in; cut off before any step replicates them. Each
    // post returns once its frame is in the leader's WAL.
    const uint64_t committed_before = sim.durable_seq(old_leader);
    std::vector<ClientWrite*> stranded;
    for (uint32_t round = 0; round < 2; round++)
      stranded.push_back(sim.post_transfers(old_leader, make_batch("old" + std::to_string(round), 4, ACCOUNTS)));
    EXPECT_GT(sim.durable_seq(old_leader), committed_before) << "the leader wrote a suffix of its own";
    sim.run(k.steps);
    sim.net().isolate(old_leader);
    uint32_t next = 0;
    ASSERT_TRUE(sim.run_until(
        [&] {
          next = sim.wait_for_writable_leader(0);
          return next != 0 && next != old_leader;
        },
        LEADER_WAIT_MS))
        << "the two connected nodes never elected a writable leader";
    std::vector<ReplTransfer> acked = post_and_settle(sim, next, "new", 6, ACCOUNTS, 3000);
    EXPECT_EQ(acked.size(), 6u);
    std::vector<ReplTransfer> failed;
    for (ClientWrite* w : stranded) {
      EXPECT_TRUE(sim.settle(w, 5000)) << "a write stranded on the isolated leader never answered";
      split_outcomes(w, &acked, &failed);
    }
    if (k.steps == 0) {
      EXPECT_FALSE(failed.empty()) << "an isolated leader acknowledged writes without a quorum";
    }
    sim.net().heal_all();
    check_outcomes(sim, acked, failed, ACCOUNTS);
  }
}

}  // namespace
