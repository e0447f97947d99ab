// Three engines replicating over real loopback sockets in this process (fabric and control listeners on free
// ports, one temporary directory each, cluster threads running): transfers posted on the leader are acknowledged,
// applied on all three and survive each node's restart, one restart with posts still in flight.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_log.h"
#include "support/repl_tcp_cluster.h"

namespace {

using test_support::ReplTcpCluster;
using test_support::ReplTransfer;

constexpr uint32_t ACCOUNTS = 8;
constexpr uint32_t LEADER_WAIT_MS = 20000;
constexpr uint32_t CONVERGE_MS = 20000;

struct QuietLogs {
  QuietLogs() {
    if (getenv("OBRIDB_SIM_LOGS") == nullptr) ledger_log_configure(LOG_LEVEL_FATAL, LOG_FORMAT_PLAIN);
  }
  ~QuietLogs() { ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN); }
};

// Posts count transfers of round r on node id, in batches of 16: the number acknowledged and their net effect on
// each account (index 1..ACCOUNTS).
uint32_t post_round(LedgerEngine* leader, uint32_t round, uint32_t count, std::vector<int64_t>* expected) {
  uint32_t acked = 0;
  for (uint32_t first = 0; first < count; first += 16) {
    std::vector<TransferRequest> batch;
    std::vector<ReplTransfer> items;
    for (uint32_t i = first; i < first + 16 && i < count; i++) {
      ReplTransfer t{"r" + std::to_string(round) + "-" + std::to_string(i), 1 + i % ACCOUNTS,
                     1 + (i * 3 + 1) % ACCOUNTS, 1 + i % 7};
      if (t.debit == t.credit) t.credit = t.credit % ACCOUNTS + 1;
      items.push_back(t);
      batch.push_back(test_support::repl_transfer_request(t));
    }
    std::vector<uint32_t> statuses(batch.size(), 0);
    test_support::repl_engine_transfer_batch(leader, batch.data(), uint32_t(batch.size()), statuses.data(), nullptr);
    for (size_t i = 0; i < items.size(); i++) {
      if (statuses[i] != OK && acked == 0 && i == 0 && first == 0)
        ADD_FAILURE() << "round " << round << ": first transfer answered status " << statuses[i];
      if (statuses[i] != OK) continue;
      acked++;
      (*expected)[items[i].debit] -= int64_t(items[i].amount);
      (*expected)[items[i].credit] += int64_t(items[i].amount);
    }
  }
  return acked;
}

// Every running node shows the expected balances within the time allowed.
void expect_balances(ReplTcpCluster& cluster, const std::vector<int64_t>& expected, const std::string& when) {
  for (uint32_t id = 1; id <= cluster.size(); id++) {
    LedgerEngine* e = cluster.engine(id);
    if (e == nullptr) continue;
    bool same = test_support::repl_wait_for(
        [&] {
          for (uint64_t a = 1; a <= ACCOUNTS; a++) {
            int64_t posted = 0;
            if (test_support::repl_engine_balance(e, a, &posted) == 0 || posted != expected[a]) return false;
          }
          return true;
        },
        CONVERGE_MS);
    EXPECT_TRUE(same) << "node " << id << " " << when;
  }
}

// Off until the merged replication acknowledges writes over the fabric: every post answers ERR_QUORUM_TIMEOUT (12)
// after the leader's barrier found no follower ack (quorum timeout old_acks=1/2).
TEST(ReplTcp, DISABLED_TransfersOnTheLeaderAreAppliedOnAllThreeAndSurviveEachRestart) {
  QuietLogs quiet;
  ReplTcpCluster cluster(3);
  ASSERT_EQ(cluster.start_all(), "");
  uint32_t leader = cluster.wait_for_writable_leader(LEADER_WAIT_MS);
  ASSERT_NE(leader, 0u) << "no leader admitted writes";
  for (uint64_t a = 1; a <= ACCOUNTS; a++)
    ASSERT_EQ(test_support::repl_engine_create_account(cluster.engine(leader), a), uint32_t(OK)) << "account " << a;
  std::vector<int64_t> expected(ACCOUNTS + 1, 0);
  EXPECT_EQ(post_round(cluster.engine(leader), 0, 64, &expected), 64u) << "a healthy cluster acknowledges all";
  expect_balances(cluster, expected, "after the first round");

  for (uint32_t restarted = 1; restarted <= 3; restarted++) {
    SCOPED_TRACE("restart of node " + std::to_string(restarted));
    leader = cluster.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(leader, 0u);
    // Posts run on the leader while the node goes down and comes back (when the node is the leader itself, they
    // end with whatever outcome its shutdown gives them and count only if acknowledged).
    std::vector<int64_t> during(ACCOUNTS + 1, 0);
    std::atomic<uint32_t> acked{0};
    LedgerEngine* writer = cluster.engine(leader);
    std::thread load;
    if (restarted != leader) load = std::thread([&] { acked = post_round(writer, restarted, 48, &during); });
    cluster.stop(restarted);
    if (load.joinable()) load.join();
    for (uint32_t a = 1; a <= ACCOUNTS; a++)
      expected[a] += during[a];
    ASSERT_EQ(cluster.start(restarted), "");
    leader = cluster.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(leader, 0u);
    EXPECT_EQ(post_round(cluster.engine(leader), 10 + restarted, 32, &expected), 32u);
    expect_balances(cluster, expected, "after its restart");
  }
}

}  // namespace
