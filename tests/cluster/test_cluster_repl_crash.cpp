// Power-loss crashes on the replication simulation: a crashed node keeps only what its syncs covered before the
// power went, then reopens from that directory. Every acknowledged write survives on all three, each write ends
// in one outcome, and the nodes agree on the committed prefix and the balances, with the sync audit clean. Also a
// joint configuration under load: a write is acknowledged only on a majority of both halves. A failure prints the
// seed. By hand: OBRIDB_SIM_LOGS=1 keeps the cluster's log lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// Holds a node's WAL segment syncs in their before-phase: the frames they would cover are written but unsynced
// when the power goes. Per process, as the sync observer that calls it.
struct SyncHold {
  std::mutex mu;
  std::condition_variable cv;
  std::string dir;  // resolved: segment syncs under it are held
  bool holding = false;
  bool held = false;  // a sync waits now
  std::string held_path;
  uint64_t held_size = 0;  // the segment's length when its sync was held
};
SyncHold g_hold;

int hold_segment_sync(int fd, int kind, int phase) {
  (void)kind;
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  std::unique_lock<std::mutex> lock(g_hold.mu);
  if (!g_hold.holding) return 0;
  const std::string path = waltest::fd_path(fd);
  const bool segment = path.size() > g_hold.dir.size() + 4 && path.compare(0, g_hold.dir.size(), g_hold.dir) == 0 &&
                       path.compare(path.size() - 4, 4, ".wal") == 0;
  if (!segment) return 0;
  g_hold.held = true;
  struct stat st;
  if (fstat(fd, &st) == 0) g_hold.held_size = uint64_t(st.st_size);
  g_hold.held_path = path;
  g_hold.cv.notify_all();
  g_hold.cv.wait_for(lock, std::chrono::seconds(5), [] { return !g_hold.holding; });
  g_hold.held = false;
  return 0;
}

// The leader's frame is written but its sync has not completed when the power goes: the frame is gone from the
// reopened segment (the engine gives its unreplicated tail back as the post fails, and the cut would drop it
// otherwise), the post acknowledges nothing, and the restarted leader agrees with the others on a prefix without
// it. A follower's append syncs inside the leader's step, so a follower cannot be held this way.
TEST(ReplCrash, ALeadersFrameWrittenButUnsyncedWhenThePowerGoesIsCutAndNeverAcknowledged) {
  QuietLogs quiet;
  constexpr uint32_t ACCOUNTS = 4;
  for (uint64_t seed : {51u, 52u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ReplSim sim(seed, settings());
    uint32_t leader = ready_with_accounts(sim, ACCOUNTS);
    ASSERT_NE(leader, 0u);
    ASSERT_TRUE(agreed_end(sim, ACCOUNTS, 3000).whole);
    {
      std::lock_guard<std::mutex> lock(g_hold.mu);
      g_hold.dir = waltest::resolved_dir(sim.net().node(leader).config->data_dir);
      g_hold.holding = true;
    }
    waltest::set_sync_hook(hold_segment_sync);
    ClientWrite* w = sim.post_transfers(leader, make_batch("held", 4, ACCOUNTS));
    bool held = false;
    {
      std::unique_lock<std::mutex> lock(g_hold.mu);
      held = g_hold.cv.wait_for(lock, std::chrono::seconds(5), [] { return g_hold.held; });
    }
    sim.on_power_off = [] {
      std::lock_guard<std::mutex> lock(g_hold.mu);
      g_hold.holding = false;
      g_hold.cv.notify_all();
    };
    EXPECT_TRUE(held) << "the leader's WAL never synced the posted frame";
    EXPECT_TRUE(sim.crash(leader, 3000, CrashAt::WRITES_IN_FLIGHT));
    waltest::set_sync_hook(nullptr);
    struct stat after;
    ASSERT_EQ(stat(g_hold.held_path.c_str(), &after), 0);
    EXPECT_LE(uint64_t(after.st_size) + WAL_FRAME_ALIGN, g_hold.held_size)
        << "the frame written but not synced when the power went is still in " << g_hold.held_path;
    std::vector<ReplTransfer> acked, failed;
    split_outcomes(w, &acked, &failed);
    EXPECT_TRUE(acked.empty());
    uint32_t next = sim.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(next, 0u);
    std::vector<ReplTransfer> got = post_and_settle(sim, next, "after", 4, ACCOUNTS, 3000);
    EXPECT_EQ(got.size(), 4u);
    acked.insert(acked.end(), got.begin(), got.end());
    sim.net().restart(leader);
    ASSERT_TRUE(sim.net().live(leader));
    check_outcomes(sim, acked, failed, ACCOUNTS);
  }
}

constexpr uint32_t MEMBER_PHASE_BYTE = 5;  // a member's joint phase bits: 1 old half, 2 new half

// Old {1,2,3}, new {1,4,5}, installed on every node before the first election.
void install_joint_swap(ReplSim& sim) {
  const uint8_t phases[] = {3, 1, 1, 2, 2};
  for (uint32_t id = 1; id <= 5; id++) {
    sim.net().on_node(id, [&](ClusterState* c) {
      cluster_config_lock(c);
      ClusterConfig& cfg = c->persisted_config;
      cfg = ClusterConfig{};
      cfg.seq = 1;
      cfg.term = 1;
      cfg.kind = 1;
      for (uint32_t m = 1; m <= 5; m++) {
        ClusterMember& slot = cfg.members[cfg.member_count++];
        cluster_member_set_identity(&slot, m, CLUSTER_ROLE_VOTER);
        slot.bytes[MEMBER_PHASE_BYTE] = phases[m - 1];
      }
      cluster_reconcile_peers_from_config_locked(c);
      cluster_config_unlock(c);
    });
  }
}

// Nodes of `ids` whose WAL holds seq durably.
uint32_t holders(ReplSim& sim, const std::vector<uint32_t>& ids, uint64_t seq) {
  uint32_t n = 0;
  for (uint32_t id : ids)
    if (sim.durable_seq(id) >= seq) n++;
  return n;
}

// A swap of two voters under load: in the joint configuration the old half alone is a quorum of the old
// configuration only, so with nodes 4 and 5 cut off the leader's write is durable on a majority of the old half
// and still not acknowledged; once node 4 is reachable the same write is, and it is then durable on a majority of
// both halves.
TEST(ReplCrash, AJointSwapNeverAcknowledgesOnTheOldHalfAlone) {
  QuietLogs quiet;
  constexpr uint32_t ACCOUNTS = 4;
  const std::vector<uint32_t> old_half = {1, 2, 3}, new_half = {1, 4, 5};
  for (uint64_t seed : {61u, 62u, 63u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    clustersim::SimSettings s = settings();
    s.node_count = 5;
    ReplSim sim(seed, s);
    install_joint_swap(sim);
    // Node 1 is in both halves: it leads, so cutting off 4 and 5 leaves its own half whole.
    uint32_t leader = sim.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(leader, 0u);
    if (leader != 1) {
      // Asked again each heartbeat until node 1 has reported the term and takes over.
      std::string err;
      ASSERT_TRUE(sim.run_until(
          [&] {
            uint32_t now = sim.wait_for_writable_leader(0);
            if (now == 1) return true;
            if (now != 0 && sim.net().true_now() % 20 == 0) (void)sim.net().transfer(now, 1, &err);
            return false;
          },
          LEADER_WAIT_MS))
          << "node 1 never took over: " << err;
    }
    ASSERT_EQ(ready_with_accounts(sim, ACCOUNTS), 1u);
    std::vector<ReplTransfer> acked = post_and_settle(sim, 1, "both", 4, ACCOUNTS, 3000);
    EXPECT_EQ(acked.size(), 4u) << "with every node up the joint quorum is there";
    sim.net().isolate(4);
    sim.net().isolate(5);
    // The old half takes the write durably, a quorum of the old configuration, yet the leader must not
    // acknowledge it (it fails it, or keeps it waiting).
    ClientWrite* w = sim.post_transfers(1, make_batch("old-only", 4, ACCOUNTS));
    const uint64_t seq = test_support::repl_engine_assigned_seq(sim.engine(1), 0);
    uint32_t old_followers_held = 0;
    sim.run_until(
        [&] {
          old_followers_held = std::max(old_followers_held, holders(sim, {2, 3}, seq));
          return w->done.load() && old_followers_held == 2;
        },
        300);
    EXPECT_EQ(old_followers_held, 2u) << "the old half's followers never held the write";
    for (size_t i = 0; i < w->item_statuses.size(); i++)
      EXPECT_NE(w->item_statuses[i], uint32_t(OK)) << "acknowledged with the new half cut off";
    std::vector<ReplTransfer> failed;
    if (w->done.load()) split_outcomes(w, &acked, &failed);
    // Node 4 back: the new half has its majority {1,4}, and writes are acknowledged again.
    for (uint32_t other : {1u, 2u, 3u}) {
      sim.net().block(4, other, false);
      sim.net().block(other, 4, false);
    }
    ClientWrite* later = nullptr;
    ASSERT_TRUE(sim.run_until(
        [&] {
          if (later != nullptr && !later->done.load()) return false;
          if (later != nullptr && later->status == OK) return true;
          // The leader may have stepped down while it heard from no majority of the new half: post on the
          // writable one.
          const uint32_t on = sim.wait_for_writable_leader(0);
          if (on == 0) return false;
          later = sim.post_transfers(on, make_batch("healed-" + std::to_string(sim.net().true_now()), 4, ACCOUNTS));
          return false;
        },
        3000))
        << "no write was acknowledged once node 4 was back: leader " << sim.leader() << " status "
        << (later ? later->status : 0) << " durable " << sim.durable_seq(1) << "/" << sim.durable_seq(2) << "/"
        << sim.durable_seq(3) << "/" << sim.durable_seq(4) << "/" << sim.durable_seq(5) << " term "
        << sim.net().view(1).term << "/" << sim.net().view(4).term
        << " leader seen by 4: " << sim.net().view(4).leader_id;
    const uint64_t later_seq = test_support::repl_engine_assigned_seq(sim.engine(later->node_id), 0);
    EXPECT_GE(holders(sim, old_half, later_seq), 2u);
    EXPECT_GE(holders(sim, new_half, later_seq), 2u);
    split_outcomes(later, &acked, &failed);
    sim.net().heal_all();
    if (!w->done.load()) {
      EXPECT_TRUE(sim.settle(w, 3000));
      split_outcomes(w, &acked, &failed);
    }
    check_outcomes(sim, acked, failed, ACCOUNTS);
    EXPECT_EQ(sim.violation(), "");
  }
}

}  // namespace
