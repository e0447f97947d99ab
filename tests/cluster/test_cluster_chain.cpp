// The leader's chain classification and repair against a follower the test plays through the simulated transport
// on a virtual clock: the bisection that finds the first divergent seq and the cut that lets the next cycle catch
// the follower up, hard verdicts (divergence below the follower's commit, cached for 5 s), the repair budget and
// its forgiveness, stale refusals, the no-answer back-off with its ALERT, and a repair that finds nothing to cut.
// The follower model keeps one chain head per seq and answers lookups, repairs and AppendEntries by the follower's
// rules; a head is the leader's own unless something below it diverged.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "cluster/cluster_replica_test_support.h"
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_ae.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_wire.h"
#include "support/test_temp_dir.h"
#include "wal/wal_test_support.h"

namespace {

using clustertest::LogCapture;
using Head = std::array<uint8_t, CHAIN_HASH_BYTES>;

constexpr uint64_t TERM = 3;
constexpr uint64_t T0 = 1000000;
constexpr uint32_t FRAME_BYTES = 200;

struct StateFree {
  void operator()(ClusterState* c) const { cluster_state_free(c); }
};

Head other(Head h) {
  h[31] ^= 0x5a;
  return h;
}

// The follower: heads[seq] for seq in [floor, heads.size()), its commit, and what it does with each request.
struct Follower {
  std::function<Head(uint64_t)> leader_head;
  std::vector<Head> heads;
  uint64_t floor = 0, commit = 0;
  bool answers = true;
  int repair_code = -1;                 // >= 0: every repair is refused with this code
  std::function<void()> before_repair;  // runs before a repair is judged (a late duplicate's earlier twin)
  std::vector<uint64_t> lookups;
  uint32_t repairs = 0, repairs_applied = 0;
  std::vector<uint64_t> append_firsts;

  uint64_t last() const { return heads.empty() ? 0 : heads.size() - 1; }
  bool has(uint64_t seq) const { return seq >= floor && seq <= last() && !heads.empty(); }
  // Holds the leader's log up to last, diverged from d on (d 0: not at all).
  void hold(uint64_t last_seq, uint64_t d) {
    heads.assign(last_seq + 1, Head{});
    for (uint64_t s = 0; s <= last_seq; s++)
      heads[s] = d != 0 && s >= d ? other(leader_head(s)) : leader_head(s);
  }
  bool agrees_with_leader() const {
    for (uint64_t s = floor; s <= last(); s++)
      if (heads[s] != leader_head(s)) return false;
    return true;
  }

  std::vector<uint8_t> on_lookup(const uint8_t* payload, uint32_t len) {
    WireChainLookup q{};
    EXPECT_EQ(cluster_chain_lookup_decode(payload, len, &q), 0);
    lookups.push_back(q.seq);
    WireChainLookupReply r{};
    r.chain_on = 1;
    r.seq = q.seq;
    r.committed = commit;
    if (has(q.seq)) {
      r.head_present = 1;
      memcpy(r.head, heads[q.seq].data(), CHAIN_HASH_BYTES);
    }
    std::vector<uint8_t> out(WIRE_CHAIN_LOOKUP_REPLY_SIZE);
    cluster_chain_lookup_reply_encode(&r, out.data());
    return out;
  }
  std::vector<uint8_t> on_repair(const uint8_t* payload, uint32_t len) {
    repairs++;
    if (before_repair) before_repair();
    WireChainRepair q{};
    EXPECT_EQ(cluster_chain_repair_decode(payload, len, &q), 0);
    EXPECT_EQ(q.term, TERM);
    EXPECT_EQ(q.leader, 1u);
    WireChainRepairReply r{0, CHAIN_REPAIR_APPLIED, 0, q.divergence, commit, 0};
    uint64_t d = q.divergence;
    if (repair_code >= 0) {
      r.result = uint8_t(repair_code);
    } else if (last() + 1 < d) {
      r.result = CHAIN_REPAIR_SHORT_LOG;
    } else if (!has(d - 1)) {
      r.result = CHAIN_REPAIR_UNVERIFIABLE;
    } else if (memcmp(heads[d - 1].data(), q.prev_head, CHAIN_HASH_BYTES) != 0) {
      r.result = CHAIN_REPAIR_PREV_CHANGED;
    } else if (d <= last() && memcmp(heads[d].data(), q.seen_head, CHAIN_HASH_BYTES) != 0) {
      r.result = CHAIN_REPAIR_HEAD_CHANGED;
    } else if (commit >= d) {
      r.result = CHAIN_REPAIR_COMMITTED;
    } else {
      r.nothing_to_cut = d == last() + 1;
      heads.resize(d);
      r.truncated = 1;
      r.match = d - 1;
      repairs_applied++;
    }
    std::vector<uint8_t> out(WIRE_CHAIN_REPAIR_REPLY_SIZE);
    cluster_chain_repair_reply_encode(&r, out.data());
    return out;
  }
  // Appends what it is sent (a head above a divergence stays diverged) and acknowledges with its head.
  std::vector<uint8_t> on_append(const uint8_t* payload) {
    WireAppendEntries q{};
    cluster_ae_request_decode(payload, &q);
    append_firsts.push_back(q.first_seq);
    uint64_t last_entry = q.first_seq + q.entry_count - 1;
    bool tainted = q.first_seq > 1 && has(q.first_seq - 1) && heads[q.first_seq - 1] != leader_head(q.first_seq - 1);
    heads.resize(last_entry + 1);
    for (uint64_t s = q.first_seq; s <= last_entry; s++)
      heads[s] = tainted ? other(leader_head(s)) : leader_head(s);
    WireAppendEntriesReply r{};
    r.term = TERM;
    r.match_seq = last_entry;
    r.success = 1;
    r.max_payload = WIRE_MAX_PAYLOAD;
    r.chain_mode = 1;
    r.chain_head_present = 1;
    r.chain_head_seq = last();
    memcpy(r.chain_head_hash, heads[last()].data(), CHAIN_HASH_BYTES);
    r.follower_commit = commit;
    std::vector<uint8_t> out(WIRE_APPEND_REPLY_CHAIN);
    out.resize(cluster_ae_reply_encode(&r, 1, out.data()));
    return out;
  }

  static int hook(void* ctx, uint32_t, const uint8_t* request, uint32_t request_len, uint8_t* response, uint32_t cap,
                  uint32_t* response_len) {
    Follower* f = static_cast<Follower*>(ctx);
    if (!f->answers || request_len < WIRE_HEADER_SIZE) return -1;
    WireHeader h{};
    wire_header_decode(request, &h);
    EXPECT_NE(h.flags & WIRE_FLAG_FABRIC, 0);
    const uint8_t* payload = request + WIRE_HEADER_SIZE;
    std::vector<uint8_t> body;
    uint8_t type = 0;
    if (h.msg_type == MSG_CHAIN_LOOKUP) {
      body = f->on_lookup(payload, h.payload_len);
      type = MSG_REPLY_CHAIN_LOOKUP;
    } else if (h.msg_type == MSG_CHAIN_REPAIR) {
      body = f->on_repair(payload, h.payload_len);
      type = MSG_REPLY_CHAIN_REPAIR;
    } else if (h.msg_type == MSG_APPEND_ENTRIES) {
      body = f->on_append(payload);
      type = MSG_REPLY_APPEND_ENTRIES;
    } else {
      return -1;
    }
    if (WIRE_HEADER_SIZE + body.size() > cap) return -1;
    WireHeader rh{WIRE_MAGIC, WIRE_VERSION, type, 0, uint32_t(body.size()), 0, 0, 0};
    wire_header_encode(&rh, response);
    rh.crc = wire_crc32(response, body.data(), uint32_t(body.size()));
    wire_header_encode(&rh, response);
    memcpy(response + WIRE_HEADER_SIZE, body.data(), body.size());
    *response_len = uint32_t(WIRE_HEADER_SIZE + body.size());
    return 0;
  }
};

// Node 1 leading TERM over a one-lane WAL with chain mode 1, its one peer (node 2) the follower model, on a
// virtual clock.
class Chain : public ::testing::Test {
 protected:
  VirtualClock clock;
  test_support::TempDir dir{"cluster-chain"};
  test_support::TempDir wal_dir{"cluster-chain-wal"};
  waltest::WalPtr wal;
  std::unique_ptr<ClusterState, StateFree> cluster;
  Follower follower;

  void SetUp() override {
    ledger_clock_init(&clock);
    ledger_clock_bind_thread(&clock);
    ledger_clock_use_virtual(&clock, 1);
    ledger_clock_set_ms(&clock, T0);
    std::unique_ptr<NodeConfig> wc = waltest::make_config(wal_dir.path);
    wc->wal_chain_mode = 1;
    wc->max_inflight_batches = 16;
    wal = waltest::open_wal(wc.get());
    ASSERT_NE(wal, nullptr);
    std::unique_ptr<NodeConfig> c(new NodeConfig());
    ledger_config_defaults(c.get());
    c->node_id = 1;
    snprintf(c->data_dir, sizeof(c->data_dir), "%s", dir.path.c_str());
    snprintf(c->node_addr, sizeof(c->node_addr), "127.0.0.1:1");
    snprintf(c->peer_addr[2], sizeof(c->peer_addr[2]), "127.0.0.1:2");
    snprintf(c->peer_fabric[2], sizeof(c->peer_fabric[2]), "127.0.0.1:3");
    c->peer_count = 1;
    cluster.reset(cluster_state_alloc());
    ASSERT_EQ(cluster_init(cluster.get(), c.get()), 0);
    ASSERT_EQ(cluster->peer_count, 1u);
    cluster_attach_wal(cluster.get(), wal.get());
    cluster->raft_ae_pipeline_depth = 1;
    cluster->current_term.store(TERM);
    cluster->role.store(RAFT_ROLE_LEADER);
    cluster->leader_id.store(1);
    cluster_set_rpc_hook(cluster.get(), Follower::hook, &follower);
    WalState* w = wal.get();
    follower.leader_head = [w](uint64_t seq) {
      Head h{};
      if (seq != 0) {
        EXPECT_EQ(wal_chain_head_at(w, 0, seq, h.data()), 1) << seq;
      }
      return h;
    };
  }
  void TearDown() override {
    cluster_set_rpc_hook(cluster.get(), nullptr, nullptr);
    cluster_attach_wal(cluster.get(), nullptr);
    cluster.reset();
    wal.reset();
    ledger_clock_unbind_thread();
  }

  ClusterState* c() { return cluster.get(); }
  ClusterPeer* peer() { return &cluster->peers[0]; }
  void advance(uint64_t ms) { ledger_clock_set_ms(&clock, ledger_now_ms() + ms); }

  void append(uint32_t frames) { replicatest::append_frames(wal.get(), frames, FRAME_BYTES, TERM); }

  // The evidence an AppendEntries reply of the follower would carry now.
  ClusterChainEvidence evidence() {
    ClusterChainEvidence e{follower.last(), {}, follower.commit};
    memcpy(e.head, follower.heads[follower.last()].data(), CHAIN_HASH_BYTES);
    return e;
  }
  struct Heal {
    int outcome;
    uint64_t d, k;
    std::string reason;
  };
  Heal heal() {
    ClusterChainEvidence e = evidence();
    Heal h{0, 0, 0, ""};
    const char* why = nullptr;
    h.outcome = cluster_test_chain_self_heal(c(), 0, 0, &e, &h.d, &h.k, &why);
    h.reason = why != nullptr ? why : "(null)";
    return h;
  }
  // One replication cycle towards the follower for target on lane 0, the way the quorum wait posts it.
  int cycle(uint64_t target) { return replicatest::run_cycle(c(), target, TERM); }
  // The peer's cursors as if it had acknowledged through seq.
  void credit_through(uint64_t seq) {
    peer()->match_index[0].store(seq);
    peer()->next_index[0].store(seq + 1);
  }
  int retry() {
    pthread_mutex_lock(&peer()->rpc_mutex);
    int ended = cluster_chain_retry_unclassified(c(), 0, 0);
    pthread_mutex_unlock(&peer()->rpc_mutex);
    return ended;
  }
  std::pair<uint32_t, uint32_t> gauges() {
    uint32_t pending = 0, flagged = 0;
    cluster_chain_unclassified_counts(c(), &pending, &flagged);
    return {pending, flagged};
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Repair.

// A follower that acknowledged its divergent suffix: the chain check of the cycle's next answer finds the mismatch,
// bisection names the first divergent seq, the follower cuts there, and the cycle after resends from the cut.
TEST_F(Chain, BisectionCutsAtTheFirstDivergentSeqAndTheNextCycleCatchesTheFollowerUp) {
  struct Case {
    const char* name;
    uint64_t follower_last, divergence, follower_floor, commit;
    const char* why;
  } cases[] = {
      {"in the middle", 30, 17, 0, 10, "repaired_from_leader_floor"},
      {"at the first frame", 30, 1, 0, 0, "repaired_from_leader_floor"},
      {"at the follower's head", 30, 30, 0, 29, "repaired_from_leader_floor"},
      {"a follower whose heads start higher", 30, 25, 12, 20, "repaired_from_follower_floor"},
  };
  append(40);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cluster_chain_guard_reset_peer_locked(c(), 0);
    follower.floor = k.follower_floor;
    follower.commit = k.commit;
    follower.hold(k.follower_last, k.divergence);
    follower.lookups.clear();
    follower.append_firsts.clear();
    credit_through(k.follower_last);
    uint64_t repaired_before = c()->chain_repair_total.load();
    LogCapture logs;
    EXPECT_EQ(cycle(40), 0);  // the answer that showed the divergence is not credited
    ASSERT_EQ(follower.append_firsts.size(), 1u);
    EXPECT_EQ(follower.last(), k.divergence - 1);
    EXPECT_TRUE(follower.agrees_with_leader());
    EXPECT_EQ(peer()->match_index[0].load(), k.divergence - 1);
    EXPECT_EQ(peer()->next_index[0].load(), k.divergence);
    EXPECT_EQ(c()->chain_repair_total.load(), repaired_before + 1);
    ASSERT_EQ(logs.of("chain_repair").size(), 1u);
    std::string line = logs.of("chain_repair")[0].message;
    EXPECT_NE(line.find("divergence_seq=" + std::to_string(k.divergence) + " "), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("why=") + k.why), std::string::npos) << line;
    EXPECT_TRUE(logs.of("chain_divergence").empty());
    // Bisection: a handful of lookups, never one per seq.
    EXPECT_LE(follower.lookups.size(), 12u);
    EXPECT_EQ(cycle(40), 1);
    EXPECT_EQ(follower.append_firsts[1], k.divergence);
    EXPECT_EQ(follower.last(), 40u);
    EXPECT_TRUE(follower.agrees_with_leader());
    EXPECT_EQ(peer()->match_index[0].load(), 40u);
  }
}

// The follower cut its log (an earlier twin of this request) before this one came: nothing is left to cut, the
// repair still counts as applied and the cursors rewind, but the budget is not charged.
TEST_F(Chain, ADivergenceOnePastTheFollowersLastFrameIsRepairedAlreadyCut) {
  append(20);
  follower.hold(15, 12);
  follower.before_repair = [this] { follower.heads.resize(12); };
  Heal h = heal();
  EXPECT_EQ(h.outcome, CHAIN_HEAL_REPAIRED);
  EXPECT_EQ(h.reason, "repaired_already_cut");
  EXPECT_EQ(h.d, 12u);
  EXPECT_EQ(peer()->next_index[0].load(), 12u);
  EXPECT_EQ(peer()->chain[0].repairs_total, 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Hard verdicts.

// Content below the follower's commit differs: nothing is sent to cut it, the CRITICAL line says why, the ack is not
// credited, and for 5 seconds the verdict is answered from the cache without a lookup.
TEST_F(Chain, ADivergenceAtOrBelowTheFollowersCommitIsHardAndCachedForFiveSeconds) {
  append(30);
  for (uint64_t commit : {12u, 10u}) {  // below the follower's commit, and at it
    SCOPED_TRACE(commit);
    cluster_chain_guard_reset_peer_locked(c(), 0);
    follower.hold(25, 10);
    follower.commit = commit;
    follower.repairs = 0;
    credit_through(24);
    uint64_t hard_before = c()->chain_divergence_total.load();
    {
      LogCapture logs;
      EXPECT_EQ(cycle(30), 0);
      ASSERT_EQ(logs.of("chain_divergence").size(), 1u);
      std::string line = logs.of("chain_divergence")[0].message;
      EXPECT_NE(line.find("why=divergence_at_or_below_follower_commit divergence_seq=10"), std::string::npos) << line;
      EXPECT_NE(line.find("CRITICAL"), std::string::npos);
    }
    EXPECT_EQ(follower.repairs, 0u);
    EXPECT_EQ(peer()->match_index[0].load(), 24u);
    EXPECT_EQ(c()->chain_divergence_total.load(), hard_before + 1);
    struct Step {
      uint64_t after_ms;
      bool looked_up;
    } steps[] = {{4999, false}, {2, true}};  // the verdict is cached until 5000 ms after it
    for (const Step& st : steps) {
      SCOPED_TRACE(st.after_ms);
      advance(st.after_ms);
      follower.lookups.clear();
      Heal h = heal();
      EXPECT_EQ(h.outcome, CHAIN_HEAL_UNREPAIRABLE);
      EXPECT_EQ(h.reason, st.looked_up ? "divergence_at_or_below_follower_commit" : "cached_unrepairable");
      EXPECT_EQ(!follower.lookups.empty(), st.looked_up);
      EXPECT_EQ(follower.repairs, 0u);
    }
  }
  // The cached verdict's own CRITICAL line is told apart.
  LogCapture logs;
  EXPECT_EQ(cycle(30), 0);
  EXPECT_EQ(logs.of("chain_divergence_cached").size(), 1u);
}

// Three repairs at one seq are allowed, the fourth is refused without a repair request; more than 15 in total are
// refused too, until 64 clean acknowledgements forgive the total.
TEST_F(Chain, TheRepairBudgetRefusesTheFourthRepairAtOneSeqAndForgivesTheTotalAfter64CleanAcks) {
  append(40);
  auto diverge_at = [this](uint64_t d) {
    follower.hold(30, d);
    return heal();
  };
  for (int i = 1; i <= 3; i++) {
    Heal h = diverge_at(20);
    EXPECT_EQ(h.outcome, CHAIN_HEAL_REPAIRED) << i;
  }
  Heal fourth = diverge_at(20);
  EXPECT_EQ(fourth.outcome, CHAIN_HEAL_UNREPAIRABLE);
  EXPECT_EQ(fourth.reason, "repair_budget_exhausted");
  EXPECT_EQ(follower.repairs, 3u);

  cluster_chain_guard_reset_peer_locked(c(), 0);
  for (uint64_t d = 1; d <= 16; d++)
    ASSERT_EQ(diverge_at(d).outcome, CHAIN_HEAL_REPAIRED) << d;
  Heal seventeenth = diverge_at(17);
  EXPECT_EQ(seventeenth.reason, "repair_budget_exhausted");
  advance(5001);  // past the cached verdict
  for (int i = 0; i < 63; i++)
    cluster_chain_note_clean_ack(c(), 0, 0);
  EXPECT_EQ(diverge_at(17).reason, "repair_budget_exhausted");
  advance(5001);
  cluster_chain_note_clean_ack(c(), 0, 0);
  EXPECT_EQ(diverge_at(17).outcome, CHAIN_HEAL_REPAIRED);
}

// Every refusal code: 3 to 8 mean the request no longer describes the follower's log (retry with fresh evidence);
// any other is a hard verdict.
TEST_F(Chain, ARefusedRepairIsStaleForCodesThreeToEightAndHardOtherwise) {
  struct Case {
    int code;
    int outcome;
    const char* reason;
  } cases[] = {
      {CHAIN_REPAIR_STALE_TERM, CHAIN_HEAL_STALE, "repair_refused_stale_term"},
      {CHAIN_REPAIR_NOT_LEADER, CHAIN_HEAL_STALE, "repair_refused_stale_not_leader"},
      {CHAIN_REPAIR_SHORT_LOG, CHAIN_HEAL_STALE, "repair_refused_stale_short_log"},
      {CHAIN_REPAIR_PREV_CHANGED, CHAIN_HEAL_STALE, "repair_refused_stale_prev_changed"},
      {CHAIN_REPAIR_HEAD_CHANGED, CHAIN_HEAL_STALE, "repair_refused_stale_head_changed"},
      {CHAIN_REPAIR_UNVERIFIABLE, CHAIN_HEAL_STALE, "repair_refused_stale_unverifiable"},
      {CHAIN_REPAIR_COMMITTED, CHAIN_HEAL_UNREPAIRABLE, "follower_refused_repair"},
      {CHAIN_REPAIR_TRUNCATE_FAILED, CHAIN_HEAL_UNREPAIRABLE, "follower_refused_repair"},
  };
  append(20);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    cluster_chain_guard_reset_peer_locked(c(), 0);
    follower.hold(18, 9);
    follower.repair_code = k.code;
    uint64_t stale_before = c()->chain_repair_stale_refused_total.load();
    uint64_t failed_before = c()->chain_classify_rpc_failed_total.load();
    LogCapture logs;
    Heal h = heal();
    EXPECT_EQ(h.outcome, k.outcome);
    EXPECT_EQ(h.reason, k.reason);
    EXPECT_EQ(follower.last(), 18u);
    bool stale = k.outcome == CHAIN_HEAL_STALE;
    EXPECT_EQ(c()->chain_repair_stale_refused_total.load(), stale_before + (stale ? 1 : 0));
    // A stale refusal leaves the lane unclassified, but it was answered: no RPC failure is counted.
    EXPECT_EQ(c()->chain_classify_rpc_failed_total.load(), failed_before);
    EXPECT_EQ(peer()->chain_hold[0].load() != 0, stale);
    if (stale) {
      ASSERT_EQ(logs.of("chain_unclassified").size(), 1u);
      EXPECT_NE(logs.of("chain_unclassified")[0].message.find("the follower refused the repair as stale"),
                std::string::npos);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Unclassified episodes.

// Lookups that get no answer: the lane stays unclassified with its cycles answering 0, retries back off 50, 100, ...
// ms to 4000, the 8th attempt raises the ALERT, and the first answered retry classifies the lane and ends it.
TEST_F(Chain, UnansweredLookupsBackOffToFourSecondsAndAlertAfterEightAttempts) {
  append(20);
  follower.hold(18, 0);
  ClusterChainEvidence e = evidence();
  e.head[0] ^= 1;  // what a damaged or stale report would have said
  follower.answers = false;
  LogCapture logs;
  const char* why = nullptr;
  uint64_t d = 0, k = 0;
  EXPECT_EQ(cluster_test_chain_self_heal(c(), 0, 0, &e, &d, &k, &why), CHAIN_HEAL_NO_ANSWER);
  EXPECT_STREQ(why, "lookup_no_answer_at_leader_floor");
  EXPECT_NE(peer()->chain_hold[0].load(), 0u);
  EXPECT_EQ(cycle(20), 0);  // held: nothing sent
  EXPECT_TRUE(follower.append_firsts.empty());

  const uint64_t expected[] = {50, 100, 200, 400, 800, 1600, 3200, 4000, 4000};
  for (uint32_t attempt = 1; attempt <= 9; attempt++) {
    SCOPED_TRACE(attempt);
    const ClusterPeer::ChainLane& st = peer()->chain[0];
    EXPECT_EQ(st.attempts, attempt);
    EXPECT_EQ(st.next_retry_ms - ledger_now_ms(), expected[attempt - 1]);
    EXPECT_EQ(peer()->chain_hold[0].load(), st.next_retry_ms);  // the quorum wait's re-post deadline
    EXPECT_EQ(logs.of("chain_unclassifiable").size(), attempt >= 8 ? attempt - 7 : 0u);
    EXPECT_EQ(gauges(), std::make_pair(1u, attempt >= 8 ? 1u : 0u));
    if (attempt == 9) break;
    // Before its time a retry only waits.
    advance(expected[attempt - 1] - 1);
    EXPECT_EQ(retry(), 0);
    EXPECT_EQ(st.attempts, attempt);
    advance(1);
    EXPECT_EQ(retry(), 0);
  }
  EXPECT_EQ(c()->chain_classify_rpc_failed_total.load(), 9u);
  EXPECT_EQ(c()->chain_classify_retry_total.load(), 8u);
  ASSERT_FALSE(logs.of("chain_unclassified").empty());
  EXPECT_NE(logs.of("chain_unclassified").back().message.find("retry 9 in 4000 ms"), std::string::npos)
      << logs.of("chain_unclassified").back().message;

  // Answered at last, with the leader's own head there: verified, the episode closed, the cycle runs again.
  follower.answers = true;
  advance(4000);
  EXPECT_EQ(retry(), 1);
  ASSERT_EQ(logs.of("chain_classified").size(), 1u);
  EXPECT_NE(logs.of("chain_classified")[0].message.find("after 9 no-answer attempt(s)"), std::string::npos);
  EXPECT_NE(logs.of("chain_classified")[0].message.find("outcome=verified"), std::string::npos);
  EXPECT_EQ(peer()->chain_hold[0].load(), 0u);
  EXPECT_EQ(gauges(), std::make_pair(0u, 0u));
  credit_through(18);
  EXPECT_EQ(cycle(20), 1);
}

// An episode 30 seconds old raises the ALERT too, also while it waits out a back-off (why=backoff), and only once
// while it waits.
TEST_F(Chain, AnEpisodeThirtySecondsOldAlertsEvenBetweenRetries) {
  append(20);
  follower.hold(18, 0);
  follower.answers = false;
  ClusterChainEvidence e = evidence();
  cluster_chain_note_no_answer(c(), 0, 0, &e, "lookup_no_answer_in_search");
  LogCapture logs;
  advance(29999);
  EXPECT_EQ(retry(), 0);  // due: asked again, no answer, 29,999 ms old
  EXPECT_EQ(peer()->chain[0].attempts, 2u);
  EXPECT_TRUE(logs.of("chain_unclassifiable").empty());
  advance(1);
  EXPECT_EQ(retry(), 0);  // inside the 100 ms back-off
  EXPECT_EQ(retry(), 0);
  EXPECT_EQ(peer()->chain[0].attempts, 2u);
  ASSERT_EQ(logs.of("chain_unclassifiable").size(), 1u);
  EXPECT_NE(logs.of("chain_unclassifiable")[0].message.find("attempts=2 unclassified_ms=30000 (why=backoff)"),
            std::string::npos)
      << logs.of("chain_unclassifiable")[0].message;
  EXPECT_EQ(gauges(), std::make_pair(1u, 1u));
}

// A retry whose follower turns out divergent repairs it; one whose evidence the leader no longer holds ends stale.
TEST_F(Chain, ARetryClassifiesByWhatTheFollowerNowAnswers) {
  append(20);
  struct Case {
    const char* name;
    uint64_t divergence;
    uint64_t evidence_seq;  // 0: the follower's last
    const char* event;
    const char* outcome;
    uint64_t last_after;
  } cases[] = {
      {"divergent: repaired", 11, 0, "chain_repair", "outcome=repaired", 10},
      {"evidence the leader never held", 0, 25, "chain_unclassified_stale", "outcome=stale_evidence", 18},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cluster_chain_guard_reset_peer_locked(c(), 0);
    follower.hold(18, k.divergence);
    ClusterChainEvidence e = evidence();
    if (k.evidence_seq != 0) e.head_seq = k.evidence_seq;
    cluster_chain_note_no_answer(c(), 0, 0, &e, "lookup_no_answer_in_search");
    LogCapture logs;
    EXPECT_EQ(cluster_test_chain_retry_unclassified(c(), 0, 0), 1);
    EXPECT_EQ(logs.of(k.event).size(), 1u);
    ASSERT_EQ(logs.of("chain_classified").size(), 1u);
    EXPECT_NE(logs.of("chain_classified")[0].message.find(k.outcome), std::string::npos);
    EXPECT_EQ(peer()->chain_hold[0].load(), 0u);
    EXPECT_EQ(follower.last(), k.last_after);
  }
}

// The wire forms travel through their encoders and decoders unchanged; requests take their exact size only.
TEST(ChainWire, MessagesRoundTripAndRequestsOfAnotherSizeAreRefused) {
  WireChainRepair repair{2, 1, 9, 40, 30, {}, {}};
  for (uint32_t i = 0; i < CHAIN_HASH_BYTES; i++) {
    repair.prev_head[i] = uint8_t(i);
    repair.seen_head[i] = uint8_t(200 - i);
  }
  uint8_t bytes[WIRE_CHAIN_REPAIR_SIZE + 1] = {};
  cluster_chain_repair_encode(&repair, bytes);
  WireChainRepair back{};
  ASSERT_EQ(cluster_chain_repair_decode(bytes, WIRE_CHAIN_REPAIR_SIZE, &back), 0);
  EXPECT_EQ(memcmp(&repair.prev_head, &back.prev_head, CHAIN_HASH_BYTES), 0);
  EXPECT_EQ(memcmp(&repair.seen_head, &back.seen_head, CHAIN_HASH_BYTES), 0);
  EXPECT_EQ(back.lane, 2u);
  EXPECT_EQ(back.leader, 1u);
  EXPECT_EQ(back.term, 9u);
  EXPECT_EQ(back.divergence, 40u);
  EXPECT_EQ(back.follower_committed, 30u);
  EXPECT_EQ(cluster_chain_repair_decode(bytes, WIRE_CHAIN_REPAIR_SIZE + 1, &back), -1);
  EXPECT_EQ(cluster_chain_lookup_decode(bytes, WIRE_CHAIN_LOOKUP_SIZE - 1, nullptr), -1);
  WireChainRepairReply reply{1, 0, 1, 40, 35, 39};
  uint8_t rb[WIRE_CHAIN_REPAIR_REPLY_SIZE + 8] = {};
  cluster_chain_repair_reply_encode(&reply, rb);
  WireChainRepairReply rback{};
  ASSERT_EQ(cluster_chain_repair_reply_decode(rb, sizeof(rb), &rback), 0);  // a longer reply is read by its prefix
  EXPECT_EQ(rback.truncated, 1);
  EXPECT_EQ(rback.nothing_to_cut, 1);
  EXPECT_EQ(rback.divergence, 40u);
  EXPECT_EQ(rback.committed, 35u);
  EXPECT_EQ(rback.match, 39u);
  EXPECT_EQ(cluster_chain_repair_reply_decode(rb, WIRE_CHAIN_REPAIR_REPLY_SIZE - 1, &rback), -1);
}

}  // namespace
