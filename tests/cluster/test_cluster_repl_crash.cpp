// Power-loss crashes on the replication simulation: a crashed node keeps only what its syncs covered before the
// power went, then reopens from that directory. Every acknowledged write survives on all three, each write ends
// in one outcome, and the nodes agree on the committed prefix and the balances, with the sync audit clean.
// A failure prints the seed. By hand: OBRIDB_SIM_LOGS=1 keeps the cluster's log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/cluster_repl_sim.h"
#include "cluster/cluster_repl_sim_checks.h"

namespace {

using namespace replsim;

const char* crash_name(CrashAt at) { return at == CrashAt::POSTS_ANSWERED ? "posts answered" : "writes in flight"; }

// Writes in flight while a follower, then the leader, loses power and restarts: each ends in one outcome, and the
// three end on equal balances that agree with those outcomes, with no invariant broken. Across the cases the cut
// must have dropped something (the close's syncs or an unsynced tail), or the crash was only a clean stop.
TEST(ReplCrash, PowerLossOfAFollowerAndOfTheLeaderUnderLoadEndsInAgreement) {
  QuietLogs quiet;
  constexpr uint32_t ACCOUNTS = 5;
  struct Case {
    uint64_t seed;
    CrashAt follower_at, leader_at;
  };
  const Case cases[] = {
      {41, CrashAt::POSTS_ANSWERED, CrashAt::POSTS_ANSWERED},
      {42, CrashAt::POSTS_ANSWERED, CrashAt::WRITES_IN_FLIGHT},
      {43, CrashAt::WRITES_IN_FLIGHT, CrashAt::POSTS_ANSWERED},
      {44, CrashAt::WRITES_IN_FLIGHT, CrashAt::WRITES_IN_FLIGHT},
      {45, CrashAt::WRITES_IN_FLIGHT, CrashAt::WRITES_IN_FLIGHT},
  };
  uint64_t bytes_cut = 0;
  uint32_t files_cut = 0;
  for (const Case& k : cases) {
    const uint64_t seed = k.seed;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", follower: " + crash_name(k.follower_at) +
                 ", leader: " + crash_name(k.leader_at));
    ReplSim sim(seed, settings());
    uint32_t leader = ready_with_accounts(sim, ACCOUNTS);
    ASSERT_NE(leader, 0u);
    std::vector<ReplTransfer> acked, failed;
    // The follower goes down with a write in flight and comes back after the leader took more.
    uint32_t follower = leader % 3 + 1;
    ClientWrite* during = sim.post_transfers(leader, make_batch("f0", 6, ACCOUNTS));
    ASSERT_TRUE(sim.crash(follower, 3000, k.follower_at));
    EXPECT_GT(sim.last_cut().syncs_counted, 0u);
    bytes_cut += sim.last_cut().bytes;
    files_cut += sim.last_cut().files;
    ClientWrite* while_down = sim.post_transfers(leader, make_batch("f1", 6, ACCOUNTS));
    sim.run(30 + uint32_t(seed % 7) * 10);
    sim.net().restart(follower);
    ASSERT_TRUE(sim.net().live(follower)) << "the follower did not reopen from its cut directory";
    for (ClientWrite* w : {during, while_down}) {
      EXPECT_TRUE(sim.settle(w, 5000));
      split_outcomes(w, &acked, &failed);
    }
    // The leader goes down with a write in flight.
    leader = sim.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(leader, 0u);
    ClientWrite* cut = sim.post_transfers(leader, make_batch("l0", 6, ACCOUNTS));
    sim.run(uint32_t(seed % 3));
    EXPECT_TRUE(sim.crash(leader, 3000, k.leader_at)) << "the crashed leader's posts never answered";
    bytes_cut += sim.last_cut().bytes;
    files_cut += sim.last_cut().files;
    split_outcomes(cut, &acked, &failed);
    uint32_t next = sim.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(next, 0u) << "the two left never elected a writable leader";
    std::vector<ReplTransfer> got = post_and_settle(sim, next, "l1", 6, ACCOUNTS, 3000);
    EXPECT_EQ(got.size(), 6u);
    acked.insert(acked.end(), got.begin(), got.end());
    sim.net().restart(leader);
    ASSERT_TRUE(sim.net().live(leader)) << "the old leader did not reopen from its cut directory";
    check_outcomes(sim, acked, failed, ACCOUNTS);
  }
  EXPECT_GT(bytes_cut, 0u) << "no crash dropped anything: the power loss was only a clean stop";
  printf("power loss dropped %u file(s), %llu byte(s)\n", files_cut, (unsigned long long)bytes_cut);
}

}  // namespace
