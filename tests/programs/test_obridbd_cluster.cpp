// Three obridbd processes as one cluster on loopback, under faults: money is conserved and every acknowledged
// transfer is there exactly once, on every node, after the leader is killed -9 and restarted, after the leader or a
// follower is stopped for several election timeouts, and after one node is killed at a sampled sync of its WAL or
// commit record with its unsynced bytes dropped before it starts again; a third node of another lane count or
// idempotency-key format is refused by the other two, which keep committing. Writers follow the leader and retry
// every unsettled outcome with the same id. Set OBRIDB_LONG_TESTS=1 for the full sweep of kill points.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/kavrin_client.h"
#include "support/obridbd_bank.h"

namespace {

using obridbd_bank::Outcome;
using obridbd_cluster::ClusterOptions;
using obridbd_cluster::ObridbdCluster;
using obridbd_cluster::poll_until;

bool long_tests() {
  const char* v = getenv("OBRIDB_LONG_TESTS");
  return v != nullptr && v[0] != 0 && strcmp(v, "0") != 0;
}

class ObridbdClusterTest : public obridbd_bank::BankTest {};

// kill -9 of the leader (its unsynced bytes dropped, then restarted), then the new leader and later a follower
// stopped for five election timeouts and continued, all under four writers.
TEST_F(ObridbdClusterTest, MoneyIsConservedAcrossKilledAndStoppedNodes) {
  start_cluster();
  ASSERT_TRUE(cluster->start_all()) << cluster->dump();
  ASSERT_NE(leader(), 0u);
  create_and_fund();
  ASSERT_FALSE(HasFatalFailure());
  start_writers(1);
  ASSERT_TRUE(commits(200)) << cluster->dump();

  uint32_t killed = leader();
  ASSERT_NE(killed, 0u);
  int status = cluster->kill9(killed);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  cluster->cut_to_synced(killed);
  uint32_t successor = leader(killed);
  ASSERT_NE(successor, 0u);
  ASSERT_TRUE(commits(200)) << "two nodes commit\n" << cluster->dump();
  ASSERT_TRUE(cluster->start(killed));
  ASSERT_TRUE(cluster->wait_ready(killed)) << cluster->dump();
  ASSERT_TRUE(commits(200)) << cluster->dump();

  for (bool stop_leader : {true, false}) {
    uint32_t l = leader();
    ASSERT_NE(l, 0u);
    uint32_t target = stop_leader ? l : (l % cluster->size()) + 1;
    SCOPED_TRACE(std::string(stop_leader ? "leader " : "follower ") + std::to_string(target) + " stopped");
    cluster->stop(target);
    if (stop_leader) {
      EXPECT_NE(leader(target), 0u) << "the other two elect a leader";
    }
    ASSERT_TRUE(commits(100)) << "two nodes commit while the third is stopped\n" << cluster->dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(election_timeouts_ms(5)));
    cluster->cont(target);
    ASSERT_TRUE(commits(200)) << cluster->dump();
    // A leader stopped with a write in flight may come back to find that write kept by its successor after its
    // own caller was answered 12 and the write undone: it halts by design, its memory no longer matching the log,
    // and a restart re-derives its state from the log. Any other exit is a fault. A halted node takes a while to
    // exit, so being alive proves nothing: the test waits (bounded) until the node either applies what the leader
    // has committed by now, which a halting node never does, or exits.
    uint32_t now_leader = leader();
    ASSERT_NE(now_leader, 0u);
    uint64_t committed = 0;
    bool answered = poll_until(5000, [&] {
      bool ok = false;
      committed = cluster->status(now_leader, &ok).commit_index;
      return ok;
    });
    ASSERT_TRUE(answered) << cluster->dump();
    bool settled = poll_until(30000, [&] {
      if (!cluster->running(target)) return true;
      bool ok = false;
      KavrinClusterStatus st = cluster->status(target, &ok, 500);
      return ok && st.apply_index >= committed;
    });
    ASSERT_TRUE(settled) << "node " << target << " neither applies seq " << committed << " nor exits\n"
                         << cluster->dump();
    if (!cluster->running(target)) {
      ASSERT_TRUE(stop_leader) << cluster->dump();
      ASSERT_NE(cluster->log_text(target).find("failed_then_kept_halt"), std::string::npos) << cluster->dump();
      ASSERT_TRUE(cluster->start(target));
      ASSERT_TRUE(cluster->wait_ready(target)) << cluster->dump();
    }
  }
  settle_and_check();
}

// One point of the sync-kill sweep: the n-th sync observer call of a phase on a path holding a text.
struct KillPoint {
  const char* path_part;
  int phase;
  uint32_t nth;
};

std::string kill_spec(const KillPoint& k) {
  return std::to_string(k.nth) + ":" + std::to_string(k.phase) + ":" + k.path_part;
}

// Node 1 is made leader (or kept a follower) by its election timeouts, armed to die at the point, and loaded until
// it dies; its files are cut to what its syncs covered and it starts again; the three must then agree.
void run_kill_point(ObridbdClusterTest* test, bool as_leader, const KillPoint& k, uint32_t seed) {
  ClusterOptions o;
  o.election_min_ms = 300;
  o.election_max_ms = 500;
  test->start_cluster(o);
  ObridbdCluster& c = *test->cluster;
  // The quick node campaigns first: with node 1 quick it leads, with node 1 slow one of the others does.
  const std::string quick = "raft_election_min_ms = 300\nraft_election_max_ms = 350\n";
  const std::string slow = "raft_election_min_ms = 1500\nraft_election_max_ms = 2000\n";
  for (uint32_t id = 1; id <= c.size(); id++)
    c.node(id).extra = (id == 1) == as_leader ? quick : slow;
  ASSERT_TRUE(c.start(1, {"OBRIDB_TEST_KILL_AT_SYNC=" + kill_spec(k)}));
  for (uint32_t id = 2; id <= c.size(); id++)
    ASSERT_TRUE(c.start(id));
  // The point may come during the start: then the node is simply gone before it is ready.
  bool died_early = !c.wait_ready(1) && !c.running(1);
  for (uint32_t id = 2; id <= c.size(); id++)
    ASSERT_TRUE(c.wait_ready(id)) << c.dump();
  if (!died_early) {
    ASSERT_NE(test->leader(), 0u);
    test->create_and_fund();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    test->start_writers(seed);
    bool died = poll_until(20000, [&] { return !c.running(1); });
    ASSERT_TRUE(died) << "node 1 never reached sync point " << kill_spec(k) << "\n" << c.dump();
  }
  int status = c.node(1).last_status;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "node 1 status " << status << "\n" << c.dump();
  c.cut_to_synced(1);
  if (died_early) {
    ASSERT_NE(test->leader(), 0u);
    test->create_and_fund();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    test->start_writers(seed);
  }
  ASSERT_TRUE(test->commits(100)) << "two nodes commit without node 1\n" << c.dump();
  ASSERT_TRUE(c.start(1));
  ASSERT_TRUE(c.wait_ready(1)) << "node 1 does not come back after the cut\n" << c.dump();
  ASSERT_TRUE(test->commits(200)) << c.dump();
  test->settle_and_check();
}

// Three sampled points per role (seeded); with OBRIDB_LONG_TESTS the first instance of each role also runs every
// point of a small grid.
std::vector<KillPoint> kill_points(uint32_t seed, bool grid) {
  std::vector<KillPoint> out;
  const char* parts[] = {"/wal/", "cluster_commit.meta"};
  if (grid) {
    for (const char* part : parts)
      for (int phase : {0, 1})
        for (uint32_t nth : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 55u})
          out.push_back({part, phase, nth});
    return out;
  }
  std::mt19937 rng(seed);
  for (int i = 0; i < 3; i++) {
    const char* part = parts[i % 2 == 0 ? 0 : 1];
    out.push_back({part, int(rng() % 2), uint32_t(1 + rng() % (part == parts[0] ? 40 : 8))});
  }
  return out;
}

// (node 1 leads, sampled point index): one process run each, so each stays within its time.
class ObridbdClusterKill : public ObridbdClusterTest, public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(ObridbdClusterKill, ANodeKilledAtASyncPointLosesNothingAcknowledged) {
  const bool as_leader = std::get<0>(GetParam());
  const int index = std::get<1>(GetParam());
  const uint32_t seed = as_leader ? 63 : 64;
  std::vector<KillPoint> points = {kill_points(seed, false)[size_t(index)]};
  if (index == 0 && long_tests())
    for (const KillPoint& k : kill_points(seed, true))
      points.push_back(k);
  for (const KillPoint& k : points) {
    SCOPED_TRACE("kill at " + kill_spec(k));
    book.stop = false;
    book.posted.clear();
    book.acked = 0;
    run_kill_point(this, as_leader, k, seed);
    stop_writers();
    cluster.reset();
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Points, ObridbdClusterKill, ::testing::Combine(::testing::Bool(), ::testing::Range(0, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, int>>& info) {
                           return std::string(std::get<0>(info.param) ? "Leader" : "Follower") +
                                  std::to_string(std::get<1>(info.param));
                         });

// A third node that cannot be a member: another lane count, then (wiped) another idempotency-key format. The two
// good nodes lead and commit first; each refusal line shows on both of them, the bad node never leads, and the good
// two keep committing with exactly the settled transfers.
TEST_F(ObridbdClusterTest, ABadThirdNodeIsRefusedAndTheOtherTwoKeepCommitting) {
  start_cluster();
  ObridbdCluster& c = *cluster;
  ASSERT_TRUE(c.start(1));
  ASSERT_TRUE(c.start(2));
  ASSERT_TRUE(c.wait_ready(1) && c.wait_ready(2)) << c.dump();
  ASSERT_NE(leader(), 0u);
  create_and_fund();
  ASSERT_FALSE(HasFatalFailure());
  start_writers(7);
  ASSERT_TRUE(commits(100)) << c.dump();
  struct Bad {
    const char* name;
    const char* config;
    const char* event;  // what each good node logs of it
  } bads[] = {
      {"two lanes", "wal_lane_count = 2\nwal_allow_unsafe_multi_lane = true\n", "lane_count_mismatch"},
      {"the other key format", "use_iso20022_ref_size = false\n", "key_format_mismatch"},
  };
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.name);
    size_t before[3] = {};
    for (uint32_t id = 1; id <= 2; id++)
      before[id] = obridbd_cluster::count_text(c.log_text(id, SIZE_MAX), bad.event);
    c.node(3).extra = bad.config;
    ASSERT_TRUE(c.start(3));
    ASSERT_TRUE(c.wait_ready(3)) << c.dump();
    for (uint32_t id = 1; id <= 2; id++) {
      bool refused = poll_until(
          10000, [&] { return obridbd_cluster::count_text(c.log_text(id, SIZE_MAX), bad.event) > before[id]; });
      EXPECT_TRUE(refused) << "node " << id << " did not log " << bad.event << "\n" << c.dump();
    }
    ASSERT_TRUE(commits(200)) << "the good two keep committing\n" << c.dump();
    bool ok = false;
    KavrinClusterStatus st = c.status(3, &ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(st.role, 0u) << "the bad node leads";
    EXPECT_EQ(st.apply_index, 0u) << "the bad node applied entries of the cluster";
    uint32_t l = c.agreed_leader();
    EXPECT_TRUE(l == 1 || l == 2) << c.dump();
    c.kill9(3);
    // Wiped: the next bad node starts from an empty directory of its own.
    std::filesystem::remove_all(c.node(3).data_dir);
    std::filesystem::create_directories(c.node(3).data_dir);
  }
  settle_and_check({1, 2});
}

// A ring of 4 x 64 KiB under load: the leader's log outlasts the ring because its reclaim follows the
// slowest live voter, and a follower stopped for longer than wal_max_peer_lag_entries batches stops holding it
// (counted as an exclusion), so the other two keep committing through more than a ring.
TEST_F(ObridbdClusterTest, ASmallWalRingKeepsCommittingPastAStoppedFollower) {
  constexpr long long RING_BYTES = 4LL * 65536;
  ClusterOptions o;
  o.common =
      "wal_segment_count = 4\nwal_segment_bytes = 65536\nsnapshot_interval_batches = 20\n"
      "wal_max_peer_lag_entries = 100\n";
  start_cluster(o);
  ASSERT_TRUE(cluster->start_all()) << cluster->dump();
  uint32_t l = leader();
  ASSERT_NE(l, 0u);
  create_and_fund();
  ASSERT_FALSE(HasFatalFailure());
  start_writers(11);
  auto wal_bytes = [&] {
    return metric(cluster->agreed_leader() != 0 ? cluster->agreed_leader() : l, "wal_bytes_total");
  };
  bool outlasted = poll_until(120000, [&] { return wal_bytes() >= RING_BYTES + RING_BYTES / 4; });
  ASSERT_TRUE(outlasted) << "wal_bytes_total " << wal_bytes() << " after " << book.acked.load() << " acknowledged\n"
                         << cluster->dump();
  ASSERT_TRUE(commits(200)) << "still committing with every voter live\n" << cluster->dump();

  l = leader();
  ASSERT_NE(l, 0u);
  uint32_t stopped = (l % cluster->size()) + 1;
  cluster->stop(stopped);
  // Let go by its lag, or first by the ring's pressure when large group-committed frames fill the ring before the
  // lag passes wal_max_peer_lag_entries (a slow machine).
  bool released = poll_until(120000, [&] {
    return metric(l, "wal_reclaim_peer_exclusions_total") > 0 ||
           metric(l, "wal_reclaim_ring_pressure_releases_total") > 0;
  });
  EXPECT_TRUE(released) << "the stopped follower still holds the floor\n" << cluster->dump();
  long long at_release = metric(l, "wal_bytes_total");
  bool past =
      poll_until(120000, [&] { return metric(l, "wal_bytes_total") >= at_release + RING_BYTES + RING_BYTES / 4; });
  EXPECT_TRUE(past) << "more than a ring was written past the stopped follower: " << metric(l, "wal_bytes_total")
                    << "\n"
                    << cluster->dump();
  ASSERT_TRUE(commits(200)) << cluster->dump();
  // It can come back only through snapshot shipping: the check covers the two that kept committing.
  std::vector<uint32_t> live;
  for (uint32_t id = 1; id <= cluster->size(); id++)
    if (id != stopped) live.push_back(id);
  settle_and_check(live);
  cluster->kill9(stopped);
}

}  // namespace
