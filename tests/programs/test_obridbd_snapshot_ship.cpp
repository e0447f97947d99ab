// Three obridbd processes with a small WAL ring and frequent checkpoints, so that the leader's log is reclaimed
// past a follower that is down: the follower comes back only by a shipped snapshot, and so does a follower whose
// data directory was wiped. Each then follows by AppendEntries and holds exactly the state of the others; while a
// node installs it does not stand for election.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/obridbd_bank.h"

namespace {

using obridbd_cluster::ClusterOptions;
using obridbd_cluster::count_text;
using obridbd_cluster::poll_until;
using obridbd_cluster::read_text;

// A ring of 4 x 64 KiB (with three, an installed follower ran out of spare segments under load), a checkpoint every
// 20 batches, and a follower more than 100 batches behind no longer holding the leader's reclaim floor.
constexpr const char* SMALL_RING =
    "wal_segment_count = 4\nwal_segment_bytes = 65536\nsnapshot_interval_batches = 20\n"
    "wal_max_peer_lag_entries = 100\nstate_fingerprint_interval_s = 1\n";
constexpr int BOUND_MS = 60000;

class SnapshotShipTest : public obridbd_bank::BankTest {
 protected:
  void start_small_ring() {
    ClusterOptions o;
    o.common = SMALL_RING;
    o.prefix = "obridbd-snapship";
    start_cluster(o);
    ASSERT_TRUE(cluster->start_all()) << cluster->dump();
    ASSERT_NE(leader(), 0u);
    create_and_fund();
  }
  // The highest last seq of a WAL segment the leader reclaimed (0 before any).
  unsigned long long reclaimed_through(uint32_t l) {
    std::istringstream in(cluster->log_text(l, size_t(1) << 30));
    unsigned long long top = 0;
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find("[WAL] reclaiming segment ");
      size_t max_at = at == std::string::npos ? at : line.find(" max=", at);
      if (max_at != std::string::npos) top = std::max(top, std::stoull(line.substr(max_at + 5)));
    }
    return top;
  }
  // Writes (under the writers) until the leader reclaimed the WAL segment holding the seq after the last one it
  // had when the follower went down: the follower's next entry is gone, so only a snapshot brings it back.
  void outrun_the_ring(uint32_t l) {
    long long mark = -1;
    ASSERT_TRUE(poll_until(BOUND_MS, [&] { return (mark = metric(l, "current_batch_seq")) >= 0; }));
    bool past = poll_until(BOUND_MS, [&] { return reclaimed_through(l) > (unsigned long long)mark; });
    ASSERT_TRUE(past) << "reclaimed through " << reclaimed_through(l) << ", the follower may hold up to " << mark
                      << "\n"
                      << cluster->dump();
  }
  // Node id's published state fingerprint and the batch seq it was taken at (0 and "" until there is one).
  std::pair<long long, std::string> fingerprint(uint32_t id) {
    std::string text = read_text(cluster->node(id).data_dir + "/runtime/metrics.json");
    const std::string key = "\"state_fingerprint\": \"";
    size_t at = text.find(key);
    std::string fp = at == std::string::npos ? "" : text.substr(at + key.size(), 16);
    return {metric(id, "state_fingerprint_batch_seq"), fp};
  }
  // After the writers stop: every settled transfer is on node whole (one never installed, so its history is
  // complete), and every node reaches one batch seq with one state fingerprint. An installed node holds no history
  // below its snapshot until the full-copy sync has filled it, so its records are not looked up; it may be the
  // leader by then, so the check reads a node that never went down for an install.
  void expect_one_state(uint32_t whole) {
    settle_and_check({whole});
    ASSERT_FALSE(HasFailure());
    bool same = poll_until(30000, [&] {
      auto first = fingerprint(1);
      if (first.first <= 0 || first.second.size() != 16) return false;
      for (uint32_t id = 2; id <= 3; id++)
        if (fingerprint(id) != first) return false;
      return true;
    });
    EXPECT_TRUE(same) << fingerprint(1).second << "@" << fingerprint(1).first << " " << fingerprint(2).second << "@"
                      << fingerprint(2).first << " " << fingerprint(3).second << "@" << fingerprint(3).first << "\n"
                      << cluster->dump();
  }
  // The lines of node id's log that mention needle (for failure messages).
  std::string lines_with(uint32_t id, const std::string& needle) {
    std::istringstream in(cluster->log_text(id));
    std::string line, out;
    while (std::getline(in, line))
      if (line.find(needle) != std::string::npos) out += line.substr(0, 300) + "\n";
    return out;
  }
  size_t log_count(uint32_t id, const std::string& needle) { return count_text(cluster->log_text(id), needle); }
  // Brings follower id back behind the reclaimed log and waits until its install is under way (its first chunk
  // announced the hold), so that a kill lands during the install or right after it.
  void restart_into_an_install(uint32_t id, uint32_t l) {
    cluster->kill9(id);
    outrun_the_ring(l);
    ASSERT_FALSE(HasFatalFailure());
    size_t holds = log_count(id, "snapshot install in progress");
    ASSERT_TRUE(cluster->start(id));
    ASSERT_TRUE(poll_until(BOUND_MS, [&] { return log_count(id, "snapshot install in progress") > holds; }))
        << cluster->dump();
  }
  // Waits until follower id logged one more installed snapshot than before.
  bool installed(uint32_t id, size_t before) {
    return poll_until(BOUND_MS, [&] { return log_count(id, "INSTALLED snapshot") > before; });
  }
};

TEST_F(SnapshotShipTest, AFollowerBehindTheReclaimedLogAndAWipedOneAreInstalledThenFollowWithEqualState) {
  start_small_ring();
  ASSERT_FALSE(HasFatalFailure());
  uint32_t l = leader();
  uint32_t behind = l % 3 + 1, wiped = behind % 3 + 1;
  ASSERT_NE(wiped, l);
  start_writers(5, 1);

  // Down while the leader writes more than a ring: its next entry is gone from the leader's log.
  cluster->kill9(behind);
  outrun_the_ring(l);
  ASSERT_FALSE(HasFatalFailure());
  size_t before = log_count(behind, "INSTALLED snapshot");
  ASSERT_TRUE(cluster->start(behind));
  EXPECT_TRUE(installed(behind, before)) << cluster->dump();
  // It holds no candidacy while installing: the hold is announced and no election starts on it.
  EXPECT_GE(log_count(behind, "snapshot install in progress"), 1u) << cluster->log_text(behind);
  EXPECT_GE(log_count(behind, "post-install AE trace armed"), 1u);
  EXPECT_EQ(cluster->agreed_leader(), l) << cluster->dump();

  // Wiped: it starts from nothing, and the leader's log no longer starts at the beginning.
  cluster->kill9(wiped);
  std::filesystem::remove_all(cluster->node(wiped).data_dir);
  std::filesystem::create_directories(cluster->node(wiped).data_dir);
  outrun_the_ring(l);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(cluster->start(wiped));
  EXPECT_TRUE(installed(wiped, 0)) << cluster->dump();

  // Both follow by AppendEntries from the snapshot on: more commits, then every node holds the settled state.
  ASSERT_TRUE(commits(100)) << cluster->dump();
  // Each install counted once as a success by the leader that shipped it (leadership may have moved meanwhile).
  auto successes = [&] {
    long long n = 0;
    for (uint32_t id = 1; id <= 3; id++)
      n += std::max(0LL, metric(id, "snapshot_install_success_total"));
    return n;
  };
  EXPECT_TRUE(poll_until(BOUND_MS, [&] { return successes() >= 2; })) << successes() << "\n"
                                                                      << lines_with(l, "snapshot");
  expect_one_state(l);
}

// kill -9 during an install, of the follower (its unsynced bytes dropped) and then of the leader feeding it: the
// next attempt completes and every node ends with the same state.
TEST_F(SnapshotShipTest, AnInstallCutByKillingTheFollowerOrTheLeaderCompletesOnARetry) {
  start_small_ring();
  ASSERT_FALSE(HasFatalFailure());
  uint32_t l = leader();
  uint32_t f = l % 3 + 1;
  start_writers(7, 1);

  restart_into_an_install(f, l);
  ASSERT_FALSE(HasFatalFailure());
  cluster->kill9(f);
  cluster->cut_to_synced(f);
  ASSERT_TRUE(cluster->start(f));
  ASSERT_TRUE(commits(50)) << cluster->dump();

  restart_into_an_install(f, l);
  ASSERT_FALSE(HasFatalFailure());
  cluster->kill9(l);
  cluster->cut_to_synced(l);
  uint32_t successor = leader(l);
  ASSERT_NE(successor, 0u);
  ASSERT_TRUE(cluster->start(l));
  ASSERT_TRUE(commits(50)) << cluster->dump();
  EXPECT_GE(log_count(f, "INSTALLED snapshot"), 1u) << cluster->log_text(f);
  // Node 6 - l - f was never killed: neither installed nor cut back.
  expect_one_state(6 - l - f);
}

}  // namespace
