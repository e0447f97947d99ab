// A membership change whose added peer gets no replica thread is committed and applied, yet answered with a
// retryable failure naming the peer, never OK; the retry pass of the running cluster starts the thread once it can,
// and the same request then answers OK. Three engines over loopback, a fourth node named only by the change.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "cluster/ledger_cluster.h"
#include "foundation/ledger_status.h"
#include "server/ledger_cluster_admin.h"
#include "server_test_support.h"
#include "support/repl_tcp_cluster.h"

namespace {

using test_support::ReplTcpCluster;

constexpr uint32_t ADDED = 4;
constexpr uint32_t LEADER_WAIT_MS = 20000;
constexpr uint32_t RETRY_WAIT_MS = 10000;

// Clears the switch however the test ends: it is process-wide.
struct StartFailScope {
  StartFailScope() { cluster_test_set_replica_start_fail(1); }
  ~StartFailScope() { cluster_test_set_replica_start_fail(0); }
};

servertest::Reply reconfig(LedgerEngine* e, const std::vector<uint8_t>& payload) {
  return servertest::call_handler([](LedgerServer*, LedgerEngine* engine, const WireHeader* h, const uint8_t* p,
                                     uint8_t* r) { return server_handle_cluster_reconfig(engine, h, p, r); },
                                  e, MSG_CLUSTER_RECONFIG, payload);
}

// The leader's applied configuration with node ADDED appended as a learner at the node's own addresses.
std::vector<uint8_t> with_added_learner(ReplTcpCluster& cluster, uint32_t leader) {
  auto config = std::make_unique<ClusterConfig>();
  ClusterState* c = test_support::repl_engine_cluster(cluster.engine(leader));
  cluster_config_lock(c);
  cluster_config_persisted_locked(c, config.get());
  cluster_config_unlock(c);
  bool present = false;
  for (uint32_t i = 0; i < config->member_count; i++)
    present = present || cluster_member_node_id(&config->members[i]) == ADDED;
  if (!present) {
    const test_support::ReplTcpNode& n = cluster.node(ADDED);
    ClusterMember* m = &config->members[config->member_count++];
    cluster_member_set_identity(m, ADDED, CLUSTER_ROLE_LEARNER);
    auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    cluster_member_set_text(m, CLUSTER_MEMBER_CLIENT_ADDR, at(n.client_port).c_str());
    cluster_member_set_text(m, CLUSTER_MEMBER_FABRIC_ADDR, at(n.fabric_port).c_str());
    cluster_member_set_text(m, CLUSTER_MEMBER_HEARTBEAT_ADDR, at(n.heartbeat_port).c_str());
    cluster_member_set_text(m, CLUSTER_MEMBER_QUERY_ADDR, at(n.query_port).c_str());
  }
  config->kind = 0;
  std::vector<uint8_t> out(cluster_config_encoded_size(config.get()));
  EXPECT_EQ(cluster_config_encode(config.get(), out.data(), uint32_t(out.size())), int(out.size()));
  return out;
}

bool persisted_names(LedgerEngine* e, uint32_t node_id) {
  auto config = std::make_unique<ClusterConfig>();
  ClusterState* c = test_support::repl_engine_cluster(e);
  cluster_config_lock(c);
  cluster_config_persisted_locked(c, config.get());
  cluster_config_unlock(c);
  for (uint32_t i = 0; i < config->member_count; i++)
    if (cluster_member_node_id(&config->members[i]) == node_id) return true;
  return false;
}

TEST(ClusterReconfigFinalize, AnAddedPeerWithoutItsReplicaThreadIsAnsweredRetryableUntilTheRetryStartsIt) {
  clustertest::LogCapture logs;
  // Nodes 1 to 3 know each other only; node 4 is never started, a learner needs no answer to commit.
  ReplTcpCluster cluster(4, [](NodeConfig& c) {
    if (c.node_id == ADDED) return;
    c.peer_addr[ADDED][0] = 0;
    c.peer_fabric[ADDED][0] = 0;
    c.peer_heartbeat[ADDED][0] = 0;
    c.peer_count--;
    c.replica_count = c.peer_count;
  });
  for (uint32_t id = 1; id < ADDED; id++)
    ASSERT_EQ(cluster.start(id), "") << "node " << id;
  uint32_t leader = cluster.wait_for_writable_leader(LEADER_WAIT_MS);
  ASSERT_NE(leader, 0u) << "no leader admitted writes";
  LedgerEngine* e = cluster.engine(leader);
  ASSERT_EQ(cluster_unstarted_replica_nodes(test_support::repl_engine_cluster(e), nullptr, 0), 0u);

  const std::string names_it = "the replica thread of node(s) 4 is not running";
  {
    StartFailScope failing;
    servertest::Reply first = reconfig(e, with_added_learner(cluster, leader));
    EXPECT_EQ(first.type, MSG_REPLY_ERROR);
    EXPECT_EQ(first.status, uint32_t(ERR_RECONFIG_NO_QUORUM)) << first.text;
    EXPECT_NE(first.text.find(names_it), std::string::npos) << first.text;
    EXPECT_NE(first.text.find("retry this request"), std::string::npos) << first.text;
    // Committed, applied and counted applied: the leader's apply position is past the frame.
    EXPECT_TRUE(persisted_names(e, ADDED));
    EXPECT_GE(e->applied.applied_seq.load(), test_support::repl_engine_assigned_seq(e, 0));
    // The apply's finalize or the heartbeat's bring-up of the log's members (whichever added the entry) tries; the
    // bring-up adds the entry before it starts the thread, so the refusal can be answered before that attempt.
    EXPECT_TRUE(
        test_support::repl_wait_for([&] { return !logs.of("replica_worker_start_failed").empty(); }, RETRY_WAIT_MS));
    uint32_t unstarted[4] = {};
    ASSERT_EQ(cluster_unstarted_replica_nodes(test_support::repl_engine_cluster(e), unstarted, 4), 1u);
    EXPECT_EQ(unstarted[0], ADDED);

    // The member is there already, so this change adds nobody: still refused while the thread is missing.
    servertest::Reply again = reconfig(e, with_added_learner(cluster, leader));
    EXPECT_EQ(again.status, uint32_t(ERR_RECONFIG_NO_QUORUM)) << again.text;
    EXPECT_NE(again.text.find(names_it), std::string::npos) << again.text;
    EXPECT_TRUE(logs.text().find("finalize retry spawned peer_replica thread") == std::string::npos)
        << "no retry may succeed while starts fail";
  }

  bool retried = test_support::repl_wait_for(
      [&] {
        return logs.text().find("finalize retry spawned peer_replica thread") != std::string::npos &&
               cluster_unstarted_replica_nodes(test_support::repl_engine_cluster(e), nullptr, 0) == 0;
      },
      RETRY_WAIT_MS);
  ASSERT_TRUE(retried) << "the retry pass never started node 4's replica thread";
  EXPECT_NE(logs.text().find("node_id=4"), std::string::npos);

  servertest::Reply done = reconfig(e, with_added_learner(cluster, leader));
  EXPECT_EQ(done.type, MSG_REPLY_OK) << done.status << " " << done.text;
}

}  // namespace
