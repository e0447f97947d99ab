// The replication simulation's shared checks: the default timing, quiet logs, batches of transfers, the balances
// they give, the end state every node must agree on and the outcome check of a faulted run (acknowledged writes
// applied once, failed ones applied only when a successor committed them, a re-post answering OK_DUPLICATE then).
// Invariant: nothing here keeps state; every check steps the simulation it is handed within a bound.
// Callers: test_cluster_repl_sim.cpp, test_cluster_repl_faults.cpp, test_cluster_repl_crash.cpp.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cluster/cluster_repl_sim.h"
#include "foundation/ledger_log.h"

namespace replsim {

using test_support::ReplTransfer;

inline constexpr uint32_t LEADER_WAIT_MS = 5000;

inline clustersim::SimSettings settings() {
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

// count transfers among accounts 1..accounts, their ids tag-0, tag-1, ...
inline std::vector<ReplTransfer> make_batch(const std::string& tag, uint32_t count, uint32_t accounts) {
  std::vector<ReplTransfer> batch;
  for (uint32_t i = 0; i < count; i++) {
    ReplTransfer t{tag + "-" + std::to_string(i), 1 + i % accounts, 1 + (i * 5 + 1) % accounts, 1 + i % 9};
    if (t.debit == t.credit) t.credit = t.credit % accounts + 1;
    batch.push_back(t);
  }
  return batch;
}

// Posts count transfers among accounts 1..accounts on node and steps until they answer: the acknowledged ones.
inline std::vector<ReplTransfer> post_and_settle(ReplSim& sim, uint32_t node, const std::string& tag, uint32_t count,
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
inline bool converge(ReplSim& sim, const std::vector<ReplTransfer>& acked, uint32_t accounts, uint32_t max_ms) {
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

// The balances of accounts 1..accounts that the transfers give, once each (index 0 unused).
inline std::vector<int64_t> balances_of(const std::vector<ReplTransfer>& transfers, uint32_t accounts) {
  std::vector<int64_t> b(accounts + 1, 0);
  for (const ReplTransfer& t : transfers) {
    b[t.debit] -= int64_t(t.amount);
    b[t.credit] += int64_t(t.amount);
  }
  return b;
}

// Splits an answered write's transfers by their one outcome: acknowledged (OK) or failed (anything else). An
// answer given after its node lost power reached no client: its transfers count as failed (outcome unknown).
inline void split_outcomes(const ClientWrite* w, std::vector<ReplTransfer>* acked, std::vector<ReplTransfer>* failed) {
  EXPECT_TRUE(w->done.load()) << "a write on node " << w->node_id << " never answered";
  EXPECT_EQ(w->item_statuses.size(), w->transfers.size()) << "every item gets an answer";
  for (size_t i = 0; i < w->transfers.size(); i++) {
    bool ok = !w->answer_lost.load() && i < w->item_statuses.size() && w->item_statuses[i] == OK;
    (ok ? acked : failed)->push_back(w->transfers[i]);
  }
}

// What one node holds: its balances, its committed position and its WAL's durable seq (lane 0).
struct NodeEnd {
  bool whole = false;  // live, with every account
  std::vector<int64_t> balances;
  uint64_t committed = 0, durable = 0;
};

inline NodeEnd node_end(ReplSim& sim, uint32_t id, uint32_t accounts) {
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
inline NodeEnd agreed_end(ReplSim& sim, uint32_t accounts, uint32_t max_ms) {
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

// The end of a run whose acknowledged transfers are all it applied: every node agrees on their balances, with
// everything durable committed and no invariant broken. why names the fault the nodes recover from.
inline void expect_agreed_on(ReplSim& sim, const std::vector<ReplTransfer>& acked, uint32_t accounts, const char* why) {
  NodeEnd end = agreed_end(sim, accounts, 5000);
  ASSERT_TRUE(end.whole) << "the nodes never agreed after " << why;
  EXPECT_EQ(end.balances, balances_of(acked, accounts));
  EXPECT_EQ(end.committed, end.durable);
  EXPECT_EQ(sim.violation(), "");
}

// Re-posts on node the transfers whose first post failed. One the cluster had applied (a successor committed it)
// answers OK_DUPLICATE and lands in *applied_before; any other must now answer OK. Steps until the re-post answers.
inline void repost_failed(ReplSim& sim, uint32_t node, const std::vector<ReplTransfer>& failed,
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
inline void check_outcomes(ReplSim& sim, const std::vector<ReplTransfer>& acked,
                           const std::vector<ReplTransfer>& failed, uint32_t accounts) {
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
inline uint32_t ready_with_accounts(ReplSim& sim, uint32_t accounts) {
  uint32_t leader = sim.wait_for_writable_leader(LEADER_WAIT_MS);
  if (leader == 0) return 0;
  std::vector<uint64_t> ids;
  for (uint32_t a = 1; a <= accounts; a++)
    ids.push_back(a);
  ClientWrite* w = sim.create_accounts(leader, ids);
  if (!sim.settle(w, 3000) || w->status != OK) return 0;
  return leader;
}

}  // namespace replsim
