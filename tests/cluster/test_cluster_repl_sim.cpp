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

// count transfers among accounts 1..accounts, their ids tag-0, tag-1, ...
std::vector<ReplTransfer> make_batch(const std::string& tag, uint32_t count, uint32_t accounts) {
  std::vector<ReplTransfer> batch;
  for (uint32_t i = 0; i < count; i++) {
    ReplTransfer t{tag + "-" + std::to_string(i), 1 + i % accounts, 1 + (i * 5 + 1) % accounts, 1 + i % 9};
    if (t.debit == t.credit) t.credit = t.credit % accounts + 1;
    batch.push_back(t);
  }
  return batch;
}

// Posts count transfers among accounts 1..accounts on node and steps until they answer: the acknowledged ones.
std::vector<ReplTransfer> post_and_settle(ReplSim& sim, uint32_t node, const std::string& tag, uint32_t count,
                                          uint32_t accounts, uint32_t max_ms) {
  std::vector<ReplTransfer> batch = make_batch(tag, count, accounts);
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

// The balances of accounts 1..accounts that the transfers give, once each (index 0 unused).
std::vector<int64_t> balances_of(const std::vector<ReplTransfer>& transfers, uint32_t accounts) {
  std::vector<int64_t> b(accounts + 1, 0);
  for (const ReplTransfer& t : transfers) {
    b[t.debit] -= int64_t(t.amount);
    b[t.credit] += int64_t(t.amount);
  }
  return b;
}

// Splits an answered write's transfers by their one outcome: acknowledged (OK) or failed (anything else).
void split_outcomes(const ClientWrite* w, std::vector<ReplTransfer>* acked, std::vector<ReplTransfer>* failed) {
  EXPECT_TRUE(w->done.load()) << "a write on node " << w->node_id << " never answered";
  EXPECT_EQ(w->item_statuses.size(), w->transfers.size()) << "every item gets an answer";
  for (size_t i = 0; i < w->transfers.size(); i++) {
    bool ok = i < w->item_statuses.size() && w->item_statuses[i] == OK;
    (ok ? acked : failed)->push_back(w->transfers[i]);
  }
}

// What one node holds: its balances, its committed position and its WAL's durable seq (lane 0).
struct NodeEnd {
  bool whole = false;  // live, with every account
  std::vector<int64_t> balances;
  uint64_t committed = 0, durable = 0;
};

NodeEnd node_end(ReplSim& sim, uint32_t id, uint32_t accounts) {
  NodeEnd e;
  if (!sim.net().live(id)) return e;
  e.whole = true;
  e.balances.assign(accounts + 1, 0);
  for (uint32_t a = 1; a <= accounts; a++)
    if (!sim.balance(id, a, &e.balances[a])) e.whole = false;
  sim.net().on_node(id, [&](ClusterState* c) { e.committed = cluster_lane_commit_position(c, 0); });
  e.durable = sim.durable_seq(id);
  return e;
}

// Steps until every node is up and all hold the same balances, the same committed position and the same durable
// WAL prefix: the end they agree on (whole = false when they did not agree within max_ms; the last views print).
NodeEnd agreed_end(ReplSim& sim, uint32_t accounts, uint32_t max_ms) {
  std::vector<NodeEnd> ends;
  auto agree = [&] {
    ends.clear();
    for (uint32_t id = 1; id <= sim.net().node_count(); id++)
      ends.push_back(node_end(sim, id, accounts));
    for (const NodeEnd& e : ends)
      if (!e.whole || e.balances != ends[0].balances || e.committed != ends[0].committed ||
          e.durable != ends[0].durable)
        return false;
    return true;
  };
  if (sim.run_until(agree, max_ms)) return ends[0];
  for (size_t i = 0; i < ends.size(); i++)
    ADD_FAILURE() << "node " << i + 1 << (ends[i].whole ? " up" : " down or incomplete") << ", committed "
                  << ends[i].committed << ", durable " << ends[i].durable;
  return NodeEnd{};
}

// Re-posts on node the transfers whose first post failed. One the cluster had applied (a successor committed it)
// answers OK_DUPLICATE and lands in *applied_before; any other must now answer OK. Steps until the re-post answers.
void repost_failed(ReplSim& sim, uint32_t node, const std::vector<ReplTransfer>& failed,
                   std::vector<ReplTransfer>* applied_before, uint32_t max_ms) {
  if (failed.empty()) return;
  ClientWrite* w = sim.post_transfers(node, failed);
  ASSERT_TRUE(sim.settle(w, max_ms)) << "the re-post on node " << node << " never answered";
  ASSERT_EQ(w->item_statuses.size(), failed.size());
  for (size_t i = 0; i < failed.size(); i++) {
    if (w->item_statuses[i] == OK_DUPLICATE)
      applied_before->push_back(failed[i]);
    else
      EXPECT_EQ(w->item_statuses[i], uint32_t(OK)) << failed[i].txn << " re-posted";
  }
}

// The end check of a faulted run: every node agrees; the balances show each acknowledged transfer and each failed
// one a successor committed, once, and no other failed one; re-posting every failed id on the final leader then
// applies each exactly once more than before, or answers it already applied.
void check_outcomes(ReplSim& sim, const std::vector<ReplTransfer>& acked, const std::vector<ReplTransfer>& failed,
                    uint32_t accounts) {
  uint32_t leader = sim.wait_for_writable_leader(LEADER_WAIT_MS);
  ASSERT_NE(leader, 0u);
  std::vector<ReplTransfer> in_before = acked;
  NodeEnd before = agreed_end(sim, accounts, 5000);
  ASSERT_TRUE(before.whole) << "the nodes never agreed after the faults";
  EXPECT_EQ(before.committed, before.durable) << "everything durable is committed once the run is quiet";
  std::vector<ReplTransfer> applied_before;
  repost_failed(sim, leader, failed, &applied_before, 3000);
  std::vector<ReplTransfer> all = in_before;
  in_before.insert(in_before.end(), applied_before.begin(), applied_before.end());
  EXPECT_EQ(before.balances, balances_of(in_before, accounts))
      << "the balances hold the acknowledged transfers and only the failed ones a successor committed";
  all.insert(all.end(), failed.begin(), failed.end());
  NodeEnd after = agreed_end(sim, accounts, 5000);
  ASSERT_TRUE(after.whole);
  EXPECT_EQ(after.balances, balances_of(all, accounts)) << "each transfer applied exactly once after the re-post";
  EXPECT_EQ(sim.violation(), "");
}

// Creates accounts 1..accounts on a writable leader: the leader, 0 on failure.
uint32_t ready_with_accounts(ReplSim& sim, uint32_t accounts) {
  uint32_t leader = sim.wait_for_writable_leader(LEADER_WAIT_MS);
  if (leader == 0) return 0;
  std::vector<uint64_t> ids;
  for (uint32_t a = 1; a <= accounts; a++)
    ids.push_back(a);
  ClientWrite* w = sim.create_accounts(leader, ids);
  if (!sim.settle(w, 3000) || w->status != OK) return 0;
  return leader;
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
    NodeEnd end = agreed_end(sim, ACCOUNTS, 5000);
    ASSERT_TRUE(end.whole) << "the healed follower never caught up";
    EXPECT_EQ(end.balances, balances_of(acked, ACCOUNTS));
    EXPECT_EQ(end.committed, end.durable);
    EXPECT_EQ(sim.violation(), "");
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

// Writes in flight while a follower, then the leader, crashes and restarts: each ends in one outcome, and the
// three end on equal balances that agree with those outcomes, with no invariant broken.
TEST(ReplSim, CrashesOfAFollowerAndOfTheLeaderUnderLoadEndInAgreement) {
  QuietLogs quiet;
  constexpr uint32_t ACCOUNTS = 5;
  for (uint64_t seed : {41u, 42u, 43u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ReplSim sim(seed, settings());
    uint32_t leader = ready_with_accounts(sim, ACCOUNTS);
    ASSERT_NE(leader, 0u);
    std::vector<ReplTransfer> acked, failed;
    // The follower goes down with a write in flight and comes back after the leader took more.
    uint32_t follower = leader % 3 + 1;
    ClientWrite* during = sim.post_transfers(leader, make_batch("f0", 6, ACCOUNTS));
    ASSERT_TRUE(sim.crash(follower, 3000));
    ClientWrite* while_down = sim.post_transfers(leader, make_batch("f1", 6, ACCOUNTS));
    sim.run(30 + uint32_t(seed % 7) * 10);
    sim.net().restart(follower);
    ASSERT_TRUE(sim.net().live(follower));
    for (ClientWrite* w : {during, while_down}) {
      EXPECT_TRUE(sim.settle(w, 5000));
      split_outcomes(w, &acked, &failed);
    }
    // The leader goes down with a write in flight: cut off, its quorum wait answers the post first.
    leader = sim.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(leader, 0u);
    ClientWrite* cut = sim.post_transfers(leader, make_batch("l0", 6, ACCOUNTS));
    sim.run(uint32_t(seed % 3));
    EXPECT_TRUE(sim.crash(leader, 3000)) << "the crashed leader's posts never answered";
    split_outcomes(cut, &acked, &failed);
    uint32_t next = sim.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(next, 0u) << "the two left never elected a writable leader";
    std::vector<ReplTransfer> got = post_and_settle(sim, next, "l1", 6, ACCOUNTS, 3000);
    EXPECT_EQ(got.size(), 6u);
    acked.insert(acked.end(), got.begin(), got.end());
    sim.net().restart(leader);
    ASSERT_TRUE(sim.net().live(leader));
    check_outcomes(sim, acked, failed, ACCOUNTS);
  }
}

}  // namespace
