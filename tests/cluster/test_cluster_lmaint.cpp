// Leader maintenance over engines on the seeded replication simulation (virtual clocks): stale-voter eviction and
// its quorum-gain rule and refusal memory, the standby swap through a joint configuration, joint completion,
// placement drift, the change flag that holds every step back, and changes that must not count as done. Each pass
// runs on a thread of its own (it waits for its quorum, which only the simulation's steps bring).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "cluster/cluster_repl_sim.h"
#include "cluster/cluster_repl_sim_checks.h"

namespace {

using namespace replsim;
using clustertest::LogCapture;

constexpr uint32_t PASS_LIMIT_MS = 6000;

clustersim::SimSettings nodes(uint32_t count) {
  clustersim::SimSettings s = settings();
  s.node_count = count;
  return s;
}

ClusterConfig persisted_of(ReplSim& sim, uint32_t node) {
  ClusterConfig out{};
  sim.net().on_node(node, [&](ClusterState* c) {
    cluster_config_lock(c);
    cluster_config_persisted_locked(c, &out);
    cluster_config_unlock(c);
  });
  return out;
}

const ClusterMember* member_of(const ClusterConfig& config, uint32_t node) {
  for (uint32_t i = 0; i < config.member_count; i++)
    if (cluster_member_node_id(&config.members[i]) == node) return &config.members[i];
  return nullptr;
}

// "v" voter, "l" learner, "L" learner tagged evicted_voter, "-" not a member.
std::string roles_of(const ClusterConfig& config, uint32_t node_count) {
  std::string out;
  for (uint32_t id = 1; id <= node_count; id++) {
    const ClusterMember* m = member_of(config, id);
    out += m == nullptr                                   ? "-"
           : cluster_member_role(m) == CLUSTER_ROLE_VOTER ? "v"
           : cluster_member_evicted_voter(m) != 0         ? "L"
                                                          : "l";
  }
  return out;
}

std::string region_of(const ClusterConfig& config, uint32_t node) {
  char text[CLUSTER_MEMBER_TEXT_MAX] = {};
  cluster_member_text(member_of(config, node), CLUSTER_MEMBER_TOPOLOGY_REGION, text, sizeof(text));
  return text;
}

// Whether every peer of leader has reported its placement (a heartbeat acknowledgement carries it).
bool placement_reported(ReplSim& sim, uint32_t leader) {
  bool all = true;
  sim.net().on_node(leader, [&](ClusterState* c) {
    cluster_config_lock(c);
    for (uint32_t i = 0; i < c->peer_count; i++)
      all = all && c->peers[i].topo_known != 0;
    cluster_config_unlock(c);
  });
  return all;
}

// One pass on node, stepped until it ends.
void run_pass(ReplSim& sim, uint32_t node, std::function<void(ClusterState*)> step = nullptr) {
  ClientWrite* pass = sim.start_maintenance(node, std::move(step));
  ASSERT_TRUE(sim.settle(pass, PASS_LIMIT_MS)) << "the maintenance pass on node " << node << " never ended";
}

// The first follower of leader other than the ids in skip.
uint32_t follower_of(ReplSim& sim, uint32_t leader, std::initializer_list<uint32_t> skip = {}) {
  for (uint32_t id = 1; id <= sim.net().node_count(); id++) {
    bool skipped = id == leader;
    for (uint32_t s : skip)
      skipped = skipped || s == id;
    if (!skipped && sim.net().live(id)) return id;
  }
  return 0;
}

// The apply hook with a fault after the real apply: peers reported unstarted, or a newer configuration that got in
// first (the submitted one is then discarded as superseded). One test at a time installs it (a C hook has no room
// for a context of its own beyond the engine's).
enum class ApplyFault { NONE, UNSTARTED, SUPERSEDED };
struct FaultyApply {
  uint32_t (*real)(void*, const WalFrameHeader*, const uint8_t*, uint32_t, uint32_t*, uint32_t, uint32_t*) = nullptr;
  ApplyFault fault = ApplyFault::NONE;
};
FaultyApply g_faulty_apply;

uint32_t faulty_apply(void* ctx, const WalFrameHeader* header, const uint8_t* payload, uint32_t len,
                      uint32_t* unstarted, uint32_t cap, uint32_t* n) {
  if (g_faulty_apply.fault == ApplyFault::SUPERSEDED) {
    ClusterConfig newer{};
    std::vector<uint8_t> bytes(len + CLUSTER_MEMBER_SIZE);
    if (cluster_config_decode(payload, len, &newer) == 0) {
      newer.seq++;
      int newer_len = cluster_config_encode(&newer, bytes.data(), uint32_t(bytes.size()));
      if (newer_len > 0) (void)g_faulty_apply.real(ctx, header, bytes.data(), uint32_t(newer_len), unstarted, cap, n);
    }
  }
  uint32_t status = g_faulty_apply.real(ctx, header, payload, len, unstarted, cap, n);
  if (g_faulty_apply.fault == ApplyFault::UNSTARTED && cap > 0) {
    unstarted[0] = 9;
    *n = 1;
  }
  return status;
}

void set_apply_fault(ReplSim& sim, uint32_t leader, ApplyFault fault) {
  sim.net().on_node(leader, [&](ClusterState* c) {
    cluster_config_lock(c);
    if (g_faulty_apply.real == nullptr) g_faulty_apply.real = c->engine_hooks.apply_config_frame;
    g_faulty_apply.fault = fault;
    c->engine_hooks.apply_config_frame = fault == ApplyFault::NONE ? g_faulty_apply.real : faulty_apply;
    cluster_config_unlock(c);
  });
  if (fault == ApplyFault::NONE) g_faulty_apply = FaultyApply{};
}

void set_lane_mismatch(ReplSim& sim, uint32_t leader, uint32_t peer, uint8_t value) {
  sim.net().on_node(leader, [&](ClusterState* c) {
    cluster_config_lock(c);
    for (uint32_t i = 0; i < c->peer_count; i++)
      if (c->peers[i].node_id == peer) c->peers[i].lane_count_mismatch = value;
    cluster_config_unlock(c);
  });
}

// A silent voter is demoted only when that lowers the quorum (an even voter count), unless the gain rule is off.
TEST(LeaderMaintenance, EvictsASilentVoterOnlyWhenThatLowersTheQuorum) {
  struct Case {
    uint32_t voters;
    uint32_t require_gain;
    bool evicted;
  };
  for (const Case& k : {Case{4, 1, true}, Case{3, 1, false}, Case{3, 0, true}}) {
    SCOPED_TRACE(std::to_string(k.voters) + " voters, require_quorum_gain " + std::to_string(k.require_gain));
    QuietLogs quiet;
    LogCapture logs;
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ReplSim sim(40 + k.voters + k.require_gain, nodes(k.voters), [&](uint32_t, NodeConfig& c) {
      c.follower_evict_ms = 300;
      c.follower_evict_require_quorum_gain = k.require_gain;
    });
    uint32_t leader = sim.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(leader, 0u);
    const uint32_t silent = follower_of(sim, leader);
    const ClusterConfig before = persisted_of(sim, leader);
    sim.net().crash(silent);
    sim.run(400);
    run_pass(sim, leader);
    const ClusterConfig after = persisted_of(sim, leader);
    const ClusterMember* m = member_of(after, silent);
    ASSERT_NE(m, nullptr) << "a demoted voter stays a member";
    EXPECT_EQ(cluster_member_role(m) == CLUSTER_ROLE_LEARNER, k.evicted);
    EXPECT_EQ(cluster_member_evicted_voter(m) != 0, k.evicted);
    EXPECT_EQ(after.seq > before.seq, k.evicted);
    EXPECT_EQ(logs.of("follower_evict_below_floor").size(), k.evicted ? 0u : 1u);
    if (k.evicted) {
      EXPECT_EQ(after.base_seq, before.seq);
      // The followers that are up apply the same configuration.
      const uint32_t other = follower_of(sim, leader, {silent});
      EXPECT_TRUE(sim.run_until([&] { return persisted_of(sim, other).seq == after.seq; }, 2000));
      ClusterMetrics metrics{};
      sim.net().on_node(leader, [&](ClusterState* c) { cluster_metrics_fill_lmaint(c, &metrics); });
      EXPECT_EQ(metrics.follower_evictions_total, 1u);
    } else {
      // Refused once, the node is not tried again (nor logged again) by the passes of the next few seconds.
      for (int i = 0; i < 3; i++) {
        sim.run(1000);
        run_pass(sim, leader);
      }
      EXPECT_EQ(logs.of("follower_evict_below_floor").size(), 1u);
    }
    EXPECT_EQ(sim.violation(), "");
  }
}

// A strict-check refusal is remembered for that node for 5 s: passes within that time do not try it again, the first
// pass after does, and commits.
TEST(LeaderMaintenance, ARefusedEvictionIsNotRetriedWithinFiveSeconds) {
  QuietLogs quiet;
  LogCapture logs;
  ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
  ReplSim sim(51, nodes(4), [](uint32_t, NodeConfig& c) { c.follower_evict_ms = 300; });
  uint32_t leader = sim.wait_for_writable_leader(LEADER_WAIT_MS);
  ASSERT_NE(leader, 0u);
  const uint32_t silent = follower_of(sim, leader);
  const uint32_t unfit = follower_of(sim, leader, {silent});
  sim.net().crash(silent);
  sim.run(400);
  // The voters left would be the leader and two followers; both unfit, they are no live majority: refused.
  const uint32_t third = follower_of(sim, leader, {silent, unfit});
  set_lane_mismatch(sim, leader, unfit, 1);
  set_lane_mismatch(sim, leader, third, 1);
  const ClusterConfig before = persisted_of(sim, leader);
  const uint64_t refused_at = sim.net().node_now(leader);
  run_pass(sim, leader);
  ASSERT_EQ(logs.of("strict_reconfig_refused").size(), 1u);
  EXPECT_EQ(persisted_of(sim, leader).seq, before.seq) << "a refused eviction proposes nothing";
  set_lane_mismatch(sim, leader, unfit, 0);
  set_lane_mismatch(sim, leader, third, 0);
  for (uint64_t at : {1000u, 2500u, 4500u}) {
    ASSERT_TRUE(sim.run_until([&] { return sim.net().node_now(leader) >= refused_at + at; }, 5000));
    run_pass(sim, leader);
    EXPECT_EQ(persisted_of(sim, leader).seq, before.seq) << at << " ms after the refusal";
  }
  EXPECT_EQ(logs.of("strict_reconfig_refused").size(), 1u) << "no attempt within the 5 s";
  ASSERT_TRUE(sim.run_until([&] { return sim.net().node_now(leader) >= refused_at + 5100; }, 2000));
  run_pass(sim, leader);
  const ClusterConfig after = persisted_of(sim, leader);
  EXPECT_GT(after.seq, before.seq);
  EXPECT_EQ(cluster_member_evicted_voter(member_of(after, silent)), 1u);
  EXPECT_EQ(sim.violation(), "");
}

// A voter of group "east" down past the after-time, with a caught-up learner of "east": one change swaps their
// roles, through a joint configuration (the voter set changes by two) and then the stable target.
TEST(LeaderMaintenance, ADownVoterIsSwappedForACaughtUpStandbyThroughAJointConfiguration) {
  for (uint64_t seed : {61u, 62u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    QuietLogs quiet;
    LogCapture logs;
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    constexpr uint32_t STANDBY = 4;
    ReplSim sim(seed, nodes(4), [](uint32_t id, NodeConfig& c) {
      snprintf(c.topology_group, sizeof(c.topology_group), "east");
      c.topology_auto_promote = true;
      c.topology_auto_promote_after_ms = 1000;
      c.peer_role[STANDBY] = 1;
      if (id == STANDBY) c.node_role = 1;
    });
    uint32_t leader = sim.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(leader, 0u);
    ASSERT_NE(leader, STANDBY) << "a learner never leads";
    // The first pass writes the groups the peers report into the configuration; nothing is down yet.
    ASSERT_TRUE(sim.run_until([&] { return placement_reported(sim, leader); }, 2000));
    run_pass(sim, leader);
    const ClusterConfig placed = persisted_of(sim, leader);
    ASSERT_EQ(roles_of(placed, 4), "vvvl");
    const uint32_t down = follower_of(sim, leader, {STANDBY});
    sim.net().crash(down);
    sim.run(1100);
    run_pass(sim, leader);
    const ClusterConfig after = persisted_of(sim, leader);
    std::string expected = "vvvv";
    expected[down - 1] = 'l';
    EXPECT_EQ(roles_of(after, 4), expected);
    EXPECT_EQ(after.kind, 0u) << "the stable target follows the joint configuration";
    EXPECT_GT(after.base_seq, placed.seq) << "based on the joint configuration, not on the one before it";
    EXPECT_EQ(after.base_seq + 1, after.seq);
    EXPECT_EQ(logs.of("topology_auto_promotion_committed").size(), 1u);
    ClusterMetrics metrics{};
    sim.net().on_node(leader, [&](ClusterState* c) { cluster_metrics_fill_lmaint(c, &metrics); });
    EXPECT_EQ(metrics.auto_promotions_total, 1u);
    EXPECT_TRUE(sim.run_until([&] { return persisted_of(sim, STANDBY).seq == after.seq; }, 2000))
        << "the promoted standby applies its own promotion";
    EXPECT_EQ(sim.violation(), "");
  }
}

// A joint configuration left persisted (an interrupted change) is completed by committing its post-joint
// derivation within about 2 s of the previous attempt.
TEST(LeaderMaintenance, AJointConfigurationLeftBehindIsCompletedWithinTwoSeconds) {
  QuietLogs quiet;
  constexpr uint32_t LEARNER = 4;
  ReplSim sim(71, nodes(4), [](uint32_t id, NodeConfig& c) {
    c.peer_role[LEARNER] = 1;
    if (id == LEARNER) c.node_role = 1;
  });
  uint32_t leader = sim.wait_for_writable_leader(LEADER_WAIT_MS);
  ASSERT_NE(leader, 0u);
  run_pass(sim, leader);  // nothing to do; the joint completion's throttle starts here
  const uint64_t first_pass_at = sim.net().node_now(leader);
  // The interrupted change: the joint configuration promoting the learner committed, its stable phase never came.
  const uint32_t demoted = follower_of(sim, leader, {LEARNER});
  run_pass(sim, leader, [&](ClusterState* c) {
    ClusterConfig before{}, target{}, joint{};
    cluster_config_lock(c);
    cluster_config_persisted_locked(c, &before);
    cluster_config_unlock(c);
    target = before;
    for (uint32_t i = 0; i < target.member_count; i++) {
      ClusterMember* m = &target.members[i];
      uint32_t id = cluster_member_node_id(m);
      if (id == LEARNER) cluster_member_set_identity(m, id, CLUSTER_ROLE_VOTER);
      if (id == demoted) cluster_member_set_identity(m, id, CLUSTER_ROLE_LEARNER);
    }
    char why[256];
    ASSERT_EQ(cluster_config_derive_joint(&before, &target, &joint, why, sizeof(why)), 0) << why;
    joint.seq = cluster_mint_config_seq(c);
    ASSERT_EQ(cluster_auto_commit_config(c, c->engine, &joint, "auto_promote_joint"), 0);
  });
  const ClusterConfig joint = persisted_of(sim, leader);
  ASSERT_EQ(joint.kind, 1u);
  uint64_t completed_at = 0;
  while (completed_at == 0 && sim.net().node_now(leader) < first_pass_at + 3000) {
    sim.run(250);
    run_pass(sim, leader);
    if (persisted_of(sim, leader).kind == 0) completed_at = sim.net().node_now(leader);
  }
  ASSERT_NE(completed_at, 0u) << "the joint configuration was never completed";
  EXPECT_LE(completed_at, first_pass_at + 2600);
  const ClusterConfig stable = persisted_of(sim, leader);
  EXPECT_EQ(stable.base_seq, joint.seq);
  EXPECT_GT(stable.seq, joint.seq);
  const ClusterMember* promoted = member_of(stable, LEARNER);
  ASSERT_NE(promoted, nullptr);
  EXPECT_EQ(cluster_member_role(promoted), CLUSTER_ROLE_VOTER);
  EXPECT_EQ(member_of(stable, demoted), nullptr) << "a voter of the old half only leaves with the joint phase";
  EXPECT_EQ(sim.violation(), "");
}

// The placement peers report goes into the configuration under a new seq with every role unchanged; a second pass
// finds nothing to change. While the change flag is held (an operator's change in flight) no step writes anything.
TEST(LeaderMaintenance, ReportedPlacementIsCommittedWithANewSeqButNotWhileTheChangeFlagIsHeld) {
  QuietLogs quiet;
  ReplSim sim(81, nodes(4), [](uint32_t id, NodeConfig& c) {
    snprintf(c.topology_region, sizeof(c.topology_region), "region-%u", id);
    snprintf(c.topology_zone, sizeof(c.topology_zone), "zone-%u", id % 2);
    c.topology_priority = id * 10;
    c.follower_evict_ms = 300;
  });
  uint32_t leader = sim.wait_for_writable_leader(LEADER_WAIT_MS);
  ASSERT_NE(leader, 0u);
  const uint32_t silent = follower_of(sim, leader);
  const ClusterConfig before = persisted_of(sim, leader);
  sim.net().crash(silent);  // an eviction would be due too
  sim.run(400);
  int taken = 0;
  sim.net().on_node(leader, [&](ClusterState* c) { taken = cluster_config_change_try_begin(c); });
  ASSERT_EQ(taken, 1);
  const uint64_t wal_before = sim.durable_seq(leader);
  run_pass(sim, leader);
  sim.run(50);
  EXPECT_EQ(persisted_of(sim, leader).seq, before.seq) << "no step runs while the flag is held";
  EXPECT_EQ(sim.durable_seq(leader), wal_before) << "nothing was written";
  sim.net().on_node(leader, [&](ClusterState* c) { cluster_config_change_end(c); });

  sim.net().restart(silent);
  ASSERT_TRUE(sim.run_until([&] { return sim.net().view(silent).leader_id == leader; }, LEADER_WAIT_MS));
  ASSERT_TRUE(sim.run_until([&] { return placement_reported(sim, leader); }, 2000));
  sim.run(100);  // heard again: no longer stale
  run_pass(sim, leader);
  const ClusterConfig placed = persisted_of(sim, leader);
  EXPECT_GT(placed.seq, before.seq);
  EXPECT_EQ(placed.base_seq, before.seq);
  EXPECT_EQ(roles_of(placed, 4), roles_of(before, 4)) << "placement moves no role";
  for (uint32_t id = 1; id <= 4; id++) {
    EXPECT_EQ(region_of(placed, id), "region-" + std::to_string(id)) << "node " << id;
    EXPECT_EQ(cluster_member_topology_priority(member_of(placed, id)), id * 10) << "node " << id;
  }
  run_pass(sim, leader);
  EXPECT_EQ(persisted_of(sim, leader).seq, placed.seq) << "nothing drifted since";
  EXPECT_EQ(sim.violation(), "");
}

// A refresh request (a follower installed a snapshot) re-commits the persisted configuration unchanged. A commit
// that did not take effect as submitted, or left a replica thread not running, is a failure: the request stays and
// the next pass after the 100 ms throttle commits it again; only a clean commit clears it.
TEST(LeaderMaintenance, ARefreshThatDidNotTakeEffectIsRetriedNotCountedDone) {
  struct Case {
    ApplyFault fault;
    const char* event;
  };
  for (const Case& k : {Case{ApplyFault::UNSTARTED, "maintenance_config_unstarted"},
                        Case{ApplyFault::SUPERSEDED, "maintenance_config_superseded"}}) {
    SCOPED_TRACE(k.event);
    QuietLogs quiet;
    LogCapture logs;
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    ReplSim sim(91, nodes(3),
                [](uint32_t id, NodeConfig& c) { snprintf(c.topology_zone, sizeof(c.topology_zone), "zone-%u", id); });
    uint32_t leader = sim.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(leader, 0u);
    // A placement pass first, so the configuration carries a seq (an unstamped one supersedes anything).
    ASSERT_TRUE(sim.run_until([&] { return placement_reported(sim, leader); }, 2000));
    run_pass(sim, leader);
    ASSERT_NE(persisted_of(sim, leader).seq, 0u);
    auto refreshed = [&] {
      size_t count = 0;
      const std::string text = logs.text();
      for (size_t at = text.find("config_refreshed_post_snapshot"); at != std::string::npos;
           at = text.find("config_refreshed_post_snapshot", at + 1))
        count++;
      return count;
    };
    uint32_t pending = 0;
    auto requested = [&] {
      sim.net().on_node(leader, [&](ClusterState* c) { pending = c->config_refresh_requested.load(); });
      return pending;
    };
    sim.net().on_node(leader, [](ClusterState* c) { cluster_request_config_refresh(c); });
    set_apply_fault(sim, leader, k.fault);
    const uint64_t wal_before = sim.durable_seq(leader);
    run_pass(sim, leader);
    set_apply_fault(sim, leader, ApplyFault::NONE);
    EXPECT_GT(sim.durable_seq(leader), wal_before) << "the refresh frame was written and committed";
    EXPECT_EQ(logs.of(k.event).size(), 1u);
    EXPECT_EQ(refreshed(), 0u) << "a failed refresh is not reported done";
    EXPECT_NE(requested(), 0u) << "the request stays for a retry";
    const ClusterConfig before_retry = persisted_of(sim, leader);
    run_pass(sim, leader);
    EXPECT_EQ(refreshed(), 0u) << "within the 100 ms throttle";
    sim.run(150);
    run_pass(sim, leader);
    EXPECT_EQ(refreshed(), 1u);
    EXPECT_EQ(requested(), 0u);
    const ClusterConfig after = persisted_of(sim, leader);
    EXPECT_EQ(after.seq, before_retry.seq) << "a refresh re-commits the configuration unchanged";
    EXPECT_EQ(after.term, before_retry.term);
    EXPECT_EQ(sim.violation(), "");
  }
}

}  // namespace
