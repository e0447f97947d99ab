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
#include "support/obridbd_cluster.h"

namespace {

using obridbd_cluster::ClusterOptions;
using obridbd_cluster::ObridbdCluster;
using obridbd_cluster::poll_until;

constexpr uint32_t LEDGER = 1, CURRENCY = 840;
constexpr uint64_t SOURCE = 1;        // the one account every other is funded from
constexpr uint64_t FIRST_FUNDED = 2;  // accounts FIRST_FUNDED .. FIRST_FUNDED + FUNDED - 1
constexpr uint64_t FUNDED = 8;
constexpr int64_t FUND_AMOUNT = 1000000;
constexpr uint32_t WRITERS = 4;
// One write may meet a leader change or a stopped node: its retries run that long before the run ends.
constexpr int SETTLE_MS = 60000;

bool long_tests() {
  const char* v = getenv("OBRIDB_LONG_TESTS");
  return v != nullptr && v[0] != 0 && strcmp(v, "0") != 0;
}

KavrinAccountKey key_of(uint64_t account) {
  KavrinAccountKey k{};
  k.ledger = LEDGER;
  k.currency = CURRENCY;
  k.account_id = kavrin_u128(0, account);
  return k;
}

KavrinTransfer transfer_of(const std::string& txn_id, uint64_t debit, uint64_t credit, int64_t amount) {
  KavrinTransfer t{};
  t.ledger_id = LEDGER;
  t.currency = CURRENCY;
  t.debit_account_id = kavrin_u128(0, debit);
  t.credit_account_id = kavrin_u128(0, credit);
  t.amount = amount;
  snprintf(t.txn_id, sizeof(t.txn_id), "%s", txn_id.c_str());
  return t;
}

// A leader-following client over the cluster's node list with short time-outs (a stopped node must not hold it).
struct Smart {
  KavrinSmartHandle h;
  KavrinClientOptions o;
  explicit Smart(const std::string& nodes) {
    kavrin_client_options_defaults(&o);
    o.connect_timeout_ms = 1000;
    o.read_timeout_ms = 3000;
    o.write_timeout_ms = 3000;
    kavrin_smart_client_init(&h, nodes.c_str(), &o);
  }
  ~Smart() { kavrin_smart_client_close(&h); }
  Smart(const Smart&) = delete;
  Smart& operator=(const Smart&) = delete;
};

enum class Outcome { IN, REFUSED, UNSETTLED };

// Posts t until its outcome is settled: OK or a duplicate (it is in), a final refusal, or, when stop is raised or
// the bound passes, still unsettled (it may or may not be in). Every other answer, a follower's 19 and a quorum
// time-out included, finds the leader again and sends the same id.
Outcome post_until_settled(Smart& s, const KavrinTransfer& t, const std::atomic<bool>* stop, int bound_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  for (uint32_t attempt = 0; std::chrono::steady_clock::now() < deadline; attempt++) {
    KavrinTransferResult r{};
    r.status = -1;
    int rc = kavrin_smart_transfer(&s.h, &t, &r);
    int32_t status = rc == 0 ? r.status : kavrin_client_last_status(&s.h.leader);
    if (rc == 0 && (status == 0 || status == 1)) return Outcome::IN;
    // A follower's 19 and a quorum or WAL time-out say nothing final about the transfer.
    if (rc != 0 && status >= 0 && status != 12 && status != 13 && status != 19 && kavrin_status_is_final(status))
      return Outcome::REFUSED;
    if (stop != nullptr && stop->load()) return Outcome::UNSETTLED;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(20 + 10 * attempt, 200)));
    kavrin_smart_refresh_leader(&s.h);
  }
  return Outcome::UNSETTLED;
}

struct Posted {
  KavrinTransfer t;
  Outcome outcome;
};

// The writers' record of every transfer they sent.
struct Ledger {
  std::mutex mu;
  std::vector<Posted> posted;
  std::atomic<uint64_t> acked{0};
  std::atomic<bool> stop{false};
};

class ObridbdClusterTest : public ::testing::Test {
 public:
  std::unique_ptr<ObridbdCluster> cluster;
  Ledger book;
  std::vector<std::thread> writers;

  void TearDown() override { stop_writers(); }

  void start_cluster(ClusterOptions options = ClusterOptions()) {
    cluster = std::make_unique<ObridbdCluster>(std::move(options));
  }

  uint32_t leader(uint32_t not_this = 0) {
    uint32_t l = cluster->wait_leader(20000, not_this);
    EXPECT_NE(l, 0u) << "no agreed leader\n" << cluster->dump();
    return l;
  }

  // Accounts and funding through the leader: every account can go negative, so any random transfer is admitted.
  void create_and_fund() {
    Smart s(cluster->node_list());
    for (uint64_t a = SOURCE; a < FIRST_FUNDED + FUNDED; a++) {
      KavrinAccount acc{};
      acc.account_id = kavrin_u128(0, a);
      acc.ledger = LEDGER;
      acc.currency = CURRENCY;
      acc.limit_low = INT64_MIN / 2;
      acc.limit_high = INT64_MAX / 2;
      bool made = poll_until(SETTLE_MS, [&] {
        if (kavrin_smart_create_account(&s.h, &acc) == 0) return true;
        kavrin_smart_refresh_leader(&s.h);
        return false;
      });
      ASSERT_TRUE(made) << "account " << a << ": " << kavrin_smart_client_last_error(&s.h) << "\n" << cluster->dump();
    }
    for (uint64_t a = FIRST_FUNDED; a < FIRST_FUNDED + FUNDED; a++) {
      KavrinTransfer t = transfer_of("fund-" + std::to_string(a), SOURCE, a, FUND_AMOUNT);
      Outcome o = post_until_settled(s, t, nullptr, SETTLE_MS);
      ASSERT_EQ(o, Outcome::IN) << "funding " << a << "\n" << cluster->dump();
      std::lock_guard<std::mutex> lock(book.mu);
      book.posted.push_back({t, o});
    }
  }

  // pause_ms between one writer's transfers paces the load (0: as fast as the answers come).
  void start_writers(uint32_t seed, uint32_t pause_ms = 0) {
    for (uint32_t w = 0; w < WRITERS; w++) {
      writers.emplace_back([this, w, seed, pause_ms] {
        Smart s(cluster->node_list());
        std::mt19937 rng(seed * 31 + w);
        for (uint64_t n = 0; !book.stop.load() && n < 1000000; n++) {
          uint64_t debit = FIRST_FUNDED + rng() % FUNDED;
          uint64_t credit = FIRST_FUNDED + (debit - FIRST_FUNDED + 1 + rng() % (FUNDED - 1)) % FUNDED;
          KavrinTransfer t =
              transfer_of("w" + std::to_string(w) + "-" + std::to_string(n), debit, credit, int64_t(1 + rng() % 100));
          Outcome o = post_until_settled(s, t, &book.stop, SETTLE_MS);
          std::lock_guard<std::mutex> lock(book.mu);
          book.posted.push_back({t, o});
          if (o == Outcome::IN) book.acked++;
          if (pause_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
      });
    }
  }

  void stop_writers() {
    book.stop = true;
    for (std::thread& t : writers)
      if (t.joinable()) t.join();
    writers.clear();
  }

  // Waits (bounded) until more transfers than now are acknowledged: the cluster commits.
  bool commits(uint64_t more, int bound_ms = 30000) {
    uint64_t target = book.acked.load() + more;
    return poll_until(bound_ms, [&] { return book.acked.load() >= target; });
  }

  // After the writers stopped and every node runs: each unsettled transfer is posted again until it settles (it
  // lands once whether or not it was in), then every node must hold exactly the settled set: each transfer in once
  // by id, each balance the model's, the funded accounts summing to what was funded and the whole ledger to 0.
  void settle_and_check(std::vector<uint32_t> nodes = {}) {
    stop_writers();
    ASSERT_NE(leader(), 0u);
    std::vector<Posted> all;
    {
      std::lock_guard<std::mutex> lock(book.mu);
      all = book.posted;
    }
    Smart s(cluster->node_list());
    size_t unsettled = 0;
    for (Posted& p : all) {
      if (p.outcome != Outcome::UNSETTLED) continue;
      unsettled++;
      p.outcome = post_until_settled(s, p.t, nullptr, SETTLE_MS);
      ASSERT_NE(p.outcome, Outcome::UNSETTLED) << p.t.txn_id << "\n" << cluster->dump();
    }
    std::map<uint64_t, int64_t> model;  // net posted balance (credits - debits) per account
    size_t in = 0;
    for (const Posted& p : all) {
      if (p.outcome != Outcome::IN) continue;
      in++;
      model[p.t.debit_account_id.low] -= p.t.amount;
      model[p.t.credit_account_id.low] += p.t.amount;
    }
    EXPECT_GT(in, size_t(FUNDED)) << "the writers got transfers in";
    if (nodes.empty())
      for (uint32_t id = 1; id <= cluster->size(); id++)
        nodes.push_back(id);
    for (uint32_t id : nodes) {
      SCOPED_TRACE("node " + std::to_string(id) + " (" + std::to_string(unsettled) + " re-posted)");
      check_node(id, all, model);
      if (HasFailure()) return;
    }
  }

  void check_node(uint32_t id, const std::vector<Posted>& all, const std::map<uint64_t, int64_t>& model) {
    KavrinClientHandle h;
    kavrin_client_init(&h);
    KavrinClientOptions o;
    kavrin_client_options_defaults(&o);
    o.host = "127.0.0.1";
    o.port = cluster->node(id).client_port;
    o.read_timeout_ms = 3000;
    ASSERT_EQ(kavrin_client_connect(&h, &o), 0) << kavrin_client_last_error(&h);
    // A follower applies what the leader committed a little later: its balances are polled into agreement.
    std::map<uint64_t, int64_t> seen;
    bool agreed = poll_until(30000, [&] {
      seen.clear();
      for (uint64_t a = SOURCE; a < FIRST_FUNDED + FUNDED; a++) {
        KavrinBalance b{};
        if (kavrin_get_balance(&h, &b, key_of(a)) != 0) return false;
        seen[a] = b.credits_posted - b.debits_posted;
      }
      for (const auto& [a, net] : seen) {
        auto it = model.find(a);
        if (net != (it != model.end() ? it->second : 0)) return false;
      }
      return true;
    });
    int64_t funded_sum = 0, whole = 0;
    for (const auto& [a, net] : seen) {
      whole += net;
      if (a != SOURCE) funded_sum += net;
    }
    EXPECT_TRUE(agreed) << "balances differ from the settled transfers\n" << cluster->dump();
    EXPECT_EQ(funded_sum, int64_t(FUNDED) * FUND_AMOUNT) << "money left or entered the funded accounts";
    EXPECT_EQ(whole, 0);
    size_t missing = 0, ghost = 0;
    for (const Posted& p : all) {
      KavrinTxnRecord rec{};
      bool found = kavrin_get_transaction_by_key(&h, 0, LEDGER, CURRENCY, p.t.txn_id, &rec) == 0;
      if (p.outcome == Outcome::IN && !found && missing++ < 5) ADD_FAILURE() << p.t.txn_id << " acknowledged, missing";
      if (p.outcome == Outcome::REFUSED && found && ghost++ < 5) ADD_FAILURE() << p.t.txn_id << " refused, present";
      if (found && p.outcome == Outcome::IN) {
        EXPECT_EQ(rec.amount, p.t.amount) << p.t.txn_id;
      }
    }
    kavrin_client_close(&h);
  }

  // The number after "key": in node id's metrics snapshot, or -1.
  long long metric(uint32_t id, const std::string& key) {
    std::string text = obridbd_cluster::read_text(cluster->node(id).data_dir + "/runtime/metrics.json");
    size_t at = text.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : atoll(text.c_str() + at + key.size() + 4);
  }

  uint32_t election_timeouts_ms(uint32_t n) const { return n * cluster->options().election_max_ms; }
};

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

// A ring of 4 x 256 KiB under load: the leader's log outlasts the ring because its reclaim follows the
// slowest live voter, and a follower stopped for longer than wal_max_peer_lag_entries batches stops holding it
// (counted as an exclusion), so the other two keep committing through more than a ring.
TEST_F(ObridbdClusterTest, ASmallWalRingKeepsCommittingPastAStoppedFollower) {
  constexpr long long RING_BYTES = 4LL * 262144;
  ClusterOptions o;
  o.common =
      "wal_segment_count = 4\nwal_segment_bytes = 262144\nsnapshot_interval_batches = 20\n"
      "wal_max_peer_lag_entries = 300\n";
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
  bool released = poll_until(120000, [&] { return metric(l, "wal_reclaim_peer_exclusions_total") > 0; });
  EXPECT_TRUE(released) << "the stopped follower still holds the floor\n" << cluster->dump();
  long long at_release = metric(l, "wal_bytes_total");
  bool past = poll_until(120000, [&] { return metric(l, "wal_bytes_total") >= at_release + RING_BYTES + RING_BYTES / 4; });
  EXPECT_TRUE(past) << "more than a ring was written past the stopped follower: " << metric(l, "wal_bytes_total") << "\n"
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
