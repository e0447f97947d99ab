// Three engines replicating over real loopback sockets in this process (fabric and control listeners on free
// ports, one temporary directory each, cluster threads running): transfers posted on the leader are acknowledged,
// applied on all three and survive each node's restart, one restart with posts still in flight.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <functional>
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

// The transfers of round r: count of them among the accounts.
std::vector<ReplTransfer> round_transfers(uint32_t round, uint32_t count) {
  std::vector<ReplTransfer> items;
  for (uint32_t i = 0; i < count; i++) {
    ReplTransfer t{"r" + std::to_string(round) + "-" + std::to_string(i), 1 + i % ACCOUNTS, 1 + (i * 3 + 1) % ACCOUNTS,
                   1 + i % 7};
    if (t.debit == t.credit) t.credit = t.credit % ACCOUNTS + 1;
    items.push_back(t);
  }
  return items;
}

// Posts items on the engine target() names, in batches of 16, until each is acknowledged: OK, or OK_DUPLICATE
// when an earlier attempt had taken it. Any other answer leaves the outcome open (a timeout may still commit), so
// the same transaction is sent again, at most attempts times. Acknowledged ones move expected; the rest come back.
std::vector<ReplTransfer> post_until_acked(const std::function<LedgerEngine*()>& target,
                                           std::vector<ReplTransfer> items, uint32_t attempts,
                                           std::vector<int64_t>* expected) {
  for (uint32_t attempt = 0; attempt < attempts && !items.empty(); attempt++) {
    LedgerEngine* engine = target();
    if (engine == nullptr) break;
    std::vector<ReplTransfer> open;
    for (size_t first = 0; first < items.size(); first += 16) {
      std::vector<TransferRequest> batch;
      for (size_t i = first; i < first + 16 && i < items.size(); i++)
        batch.push_back(test_support::repl_transfer_request(items[i]));
      std::vector<uint32_t> statuses(batch.size(), 0);
      test_support::repl_engine_transfer_batch(engine, batch.data(), uint32_t(batch.size()), statuses.data(), nullptr);
      for (size_t i = 0; i < batch.size(); i++) {
        const ReplTransfer& t = items[first + i];
        if (statuses[i] != OK && statuses[i] != OK_DUPLICATE) {
          open.push_back(t);
          continue;
        }
        (*expected)[t.debit] -= int64_t(t.amount);
        (*expected)[t.credit] += int64_t(t.amount);
      }
    }
    items.swap(open);
  }
  return items;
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

TEST(ReplTcp, TransfersOnTheLeaderAreAppliedOnAllThreeAndSurviveEachRestart) {
  QuietLogs quiet;
  ReplTcpCluster cluster(3);
  ASSERT_EQ(cluster.start_all(), "");
  uint32_t leader = cluster.wait_for_writable_leader(LEADER_WAIT_MS);
  ASSERT_NE(leader, 0u) << "no leader admitted writes";
  for (uint64_t a = 1; a <= ACCOUNTS; a++)
    ASSERT_EQ(test_support::repl_engine_create_account(cluster.engine(leader), a), uint32_t(OK)) << "account " << a;
  auto current_leader = [&]() -> LedgerEngine* {
    uint32_t id = cluster.wait_for_writable_leader(LEADER_WAIT_MS);
    return id != 0 ? cluster.engine(id) : nullptr;
  };
  std::vector<int64_t> expected(ACCOUNTS + 1, 0);
  EXPECT_TRUE(post_until_acked(current_leader, round_transfers(0, 64), 1, &expected).empty())
      << "a healthy cluster acknowledges every transfer at once";
  expect_balances(cluster, expected, "after the first round");

  for (uint32_t restarted = 1; restarted <= 3; restarted++) {
    SCOPED_TRACE("restart of node " + std::to_string(restarted));
    leader = cluster.wait_for_writable_leader(LEADER_WAIT_MS);
    ASSERT_NE(leader, 0u);
    // Posts run on the leader while a follower goes down and comes back; what they leave open is sent again once
    // the node is back (the leader itself goes down with nothing in flight).
    std::vector<int64_t> during(ACCOUNTS + 1, 0);
    std::vector<ReplTransfer> open = round_transfers(restarted, 48);
    LedgerEngine* writer = cluster.engine(leader);
    std::thread load;
    if (restarted != leader)
      load = std::thread([&] { open = post_until_acked([writer] { return writer; }, open, 1, &during); });
    cluster.stop(restarted);
    if (load.joinable()) load.join();
    ASSERT_EQ(cluster.start(restarted), "");
    open = post_until_acked(current_leader, open, 20, &during);
    EXPECT_TRUE(open.empty()) << open.size() << " transfers never acknowledged";
    for (uint32_t a = 1; a <= ACCOUNTS; a++)
      expected[a] += during[a];
    EXPECT_TRUE(post_until_acked(current_leader, round_transfers(10 + restarted, 32), 20, &expected).empty());
    expect_balances(cluster, expected, "after its restart");
  }
}

}  // namespace
