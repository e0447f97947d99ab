// Replication between three engines on the seeded simulation (virtual clocks, no cluster thread, no socket):
// elections over engines, writes acknowledged only on a quorum, catch-up, isolated leaders, crashes and the end
// state every node agrees on. A failure prints the seed. By hand: OBRIDB_SIM_LOGS=1 keeps the cluster's log lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cluster/cluster_repl_sim.h"
#include "foundation/ledger_log.h"

namespace {

using replsim::ClientWrite;
using replsim::ReplSim;
using test_support::ReplTransfer;

constexpr uint32_t LEADER_WAIT_MS = 5000;

clustersim::SimSettings settings() {
  clustersim::SimSettings s;
  s.heartbeat_ms = 20;
  s.election_min_ms = 150;
  s.election_max_ms = 300;
  return s;
}

struct QuietLogs {
  QuietLogs() {
    if (getenv("OBRIDB_SIM_LOGS") == nullptr) ledger_log_configure(LOG_LEVEL_FATAL, LOG_FORMAT_PLAIN);
  }
  ~QuietLogs() { ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN); }
};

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

// Posts count transfers among accounts 1..accounts on node and steps until they answer: the acknowledged ones.
std::vector<ReplTransfer> post_and_settle(ReplSim& sim, uint32_t node, const std::string& tag, uint32_t count,
                                          uint32_t accounts, uint32_t max_ms) {
  std::vector<ReplTransfer> batch;
  for (uint32_t i = 0; i < count; i++) {
    ReplTransfer t{tag + "-" + std::to_string(i), 1 + i % accounts, 1 + (i * 5 + 1) % accounts, 1 + i % 9};
    if (t.debit == t.credit) t.credit = t.credit % accounts + 1;
    batch.push_back(t);
  }
  ClientWrite* w = sim.post_transfers(node, batch);
  EXPECT_TRUE(sim.settle(w, max_ms)) << "the post on node " << node << " never answered";
  std::vector<ReplTransfer> acked;
  for (size_t i = 0; i < batch.size() && i < w->item_statuses.size(); i++)
    if (w->item_statuses[i] == OK) acked.push_back(batch[i]);
  return acked;
}

// Steps until every live node shows the balances the acknowledged transfers give: whether they all did.
bool converge(ReplSim& sim, const std::vector<ReplTransfer>& acked, uint32_t accounts, uint32_t max_ms) {
  std::vector<int64_t> expected(accounts + 1, 0);
  for (const ReplTransfer& t : acked) {
    expected[t.debit] -= int64_t(t.amount);
    expected[t.credit] += int64_t(t.amount);
  }
  return sim.run_until(
      [&] {
        for (uint32_t id = 1; id <= sim.net().node_count(); id++) {
          if (!sim.net().live(id)) continue;
          for (uint32_t a = 1; a <= accounts; a++) {
            int64_t posted = 0;
            if (!sim.balance(id, a, &posted) || posted != expected[a]) return false;
          }
        }
        return true;
      },
      max_ms);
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

}  // namespace
