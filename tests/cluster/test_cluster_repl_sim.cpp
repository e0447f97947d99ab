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

}  // namespace
