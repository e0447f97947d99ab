// The membership an opened engine's cluster state acts on, over its real WAL: a configuration frame counts for
// quorums from the moment it is in the log, leaves with the truncation that removes it, an undecodable one is
// ignored, and the peer table keeps removed peers' slots, re-admits them with fresh cursors and caps what a
// configuration held only in the log may allocate.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cluster/cluster_config_test_support.h"
#include "cluster/ledger_cluster.h"
#include "engine/engine_open_test_support.h"
#include "wal/wal.h"

namespace {

using namespace clustertest;

struct Node {
  opentest::TempDir dir;
  opentest::EnginePtr engine;
  ClusterState* cluster = nullptr;
  Node() {
    engine = opentest::open_engine(opentest::test_config(dir.path));
    cluster = engine->runtime.cluster;
  }
  // Writes config as a configuration frame and answers its seq (0 on failure).
  uint64_t log_frame(const Bytes& payload) {
    return wal_config_submit_and_wait(engine->wal, cluster_current_term(cluster), payload.data(),
                                      uint32_t(payload.size()));
  }
  void truncate_from(uint64_t seq) { ASSERT_EQ(wal_truncate_uncommitted_suffix(engine->wal, 0, seq, seq - 1), 0); }
  // Applies config to the persisted slot and reconciles, as the committed-frame apply does.
  void apply(const ClusterConfig& config) {
    int outcome = 0;
    cluster_config_lock(cluster);
    ASSERT_EQ(cluster_config_apply_ex(&cluster->persisted_config, dir.path.c_str(), &config, &outcome), 0);
    cluster_reconcile_peers_from_config_locked(cluster);
    cluster_config_unlock(cluster);
    ASSERT_EQ(outcome, 1);
  }
  const ClusterPeer* peer(uint32_t node_id) {
    for (uint32_t i = 0; i < cluster->peer_count; i++)
      if (cluster->peers[i].node_id == node_id) return &cluster->peers[i];
    return nullptr;
  }
};

// node_ids from..to as stable voters with node 1 (this node), stamped seq/term 1.
Config voters_with_self(uint32_t from, uint32_t to, uint64_t seq) {
  Config c = make_config({voter(1)}, 0, seq, 1);
  for (uint32_t id = from; id <= to && c->member_count < CLUSTER_MAX_MEMBERS; id++)
    c->members[c->member_count++] = member(voter(id));
  return c;
}

TEST(ClusterConfigLog, APendingFrameCountsForQuorumsUntilTruncated) {
  Node n;
  ASSERT_NE(n.cluster, nullptr);
  Config out = make_config({});
  EXPECT_EQ(cluster_current_quorum_config(n.cluster, out.get()), 0) << "only the bootstrap configuration";
  EXPECT_EQ(out->member_count, 1u);
  cluster_set_genesis_mask(n.cluster, 0x20);
  EXPECT_EQ(cluster_genesis_common(n.cluster), 0x20u);

  Config adds = make_config({voter(1), voter(2)}, 0, 5, 1);
  uint64_t seq = n.log_frame(encode(*adds));
  ASSERT_NE(seq, 0u);
  EXPECT_EQ(cluster_current_quorum_config(n.cluster, out.get()), 1) << "the log's configuration, before it commits";
  EXPECT_TRUE(same_config(*out, *adds));
  ClusterAdmitPhases phases{};
  ASSERT_EQ(cluster_admit_phases_read(n.cluster, &phases), 1);
  EXPECT_EQ(phases.from_log, 1);
  EXPECT_EQ(phases.self_phase, VOTER_PHASE_BOTH);
  ASSERT_EQ(phases.orphan_count, 1u) << "voter 2 has no peer entry yet: it counts toward majorities";
  EXPECT_EQ(phases.orphan_phase[0], VOTER_PHASE_BOTH);
  EXPECT_EQ(n.cluster->log_newest_pending_seq, seq);
  EXPECT_EQ(cluster_genesis_common(n.cluster), 0u) << "a voter nobody has heard from";
  EXPECT_EQ(cluster_current_config_seq(n.cluster), 0u) << "the applied configuration is still the bootstrap";

  n.truncate_from(seq);
  EXPECT_EQ(cluster_current_quorum_config(n.cluster, out.get()), 0);
  EXPECT_EQ(out->member_count, 1u);
  ASSERT_EQ(cluster_admit_phases_read(n.cluster, &phases), 1);
  EXPECT_EQ(phases.orphan_count, 0u);
  EXPECT_EQ(cluster_genesis_common(n.cluster), 0x20u);
}

TEST(ClusterConfigLog, AnUndecodableFrameIsCountedLoggedAndIgnored) {
  Node n;
  Config adds = make_config({voter(1), voter(2)}, 0, 5, 1);
  ASSERT_NE(n.log_frame(encode(*adds)), 0u);
  Bytes damaged = encode(*make_config({voter(1), voter(3)}, 0, 6, 1));
  damaged[CLUSTER_CONFIG_HEADER_SIZE + 20] ^= 0xFF;  // a member byte: the members' CRC no longer matches
  LogCapture logs;
  ASSERT_NE(n.log_frame(damaged), 0u);
  Config out = make_config({});
  EXPECT_EQ(cluster_current_quorum_config(n.cluster, out.get()), 1);
  EXPECT_TRUE(same_config(*out, *adds)) << "the damaged frame changed nothing";
  EXPECT_EQ(n.cluster->log_undecodable_total, 1u);
  cluster_config_lock(n.cluster);
  cluster_log_config_refresh_locked(n.cluster, 1);
  cluster_config_unlock(n.cluster);
  EXPECT_EQ(n.cluster->log_undecodable_total, 2u) << "a forced refold meets the pending bad frame again";
  auto lines = logs.of("log_config_undecodable");
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("1 config frame(s) held in the log did not decode"), std::string::npos);
}

TEST(ClusterConfigLog, ARemovedPeerKeepsItsSlotAndReturnsWithFreshCursors) {
  Node n;
  n.apply(*make_config({voter(1), voter(2), voter(3)}, 0, 2, 1));
  ASSERT_EQ(n.cluster->peer_count, 2u);
  const ClusterPeer* two = n.peer(2);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->added_by_reconcile, 1);
  EXPECT_STREQ(two->query_addr, "10.0.0.1:7800") << "the client address's host and this node's query port";
  EXPECT_EQ(cluster_peer_is_member(n.cluster, 2), 1);

  n.cluster->peers[0].next_index[0] = 77;  // replication moved on
  n.cluster->peers[0].match_index[0] = 76;
  n.apply(*make_config({voter(1), voter(3)}, 0, 3, 1));
  EXPECT_EQ(n.cluster->peer_count, 2u) << "entries are never deleted";
  EXPECT_EQ(n.peer(2)->removed, 1);
  EXPECT_EQ(cluster_peer_is_member(n.cluster, 2), 0);

  LogCapture logs;
  n.apply(*make_config({voter(1), voter(2), voter(3)}, 0, 4, 1));
  two = n.peer(2);
  EXPECT_EQ(two->removed, 0);
  EXPECT_EQ(two->match_index[0], 0u);
  EXPECT_NE(two->next_index[0], 77u) << "a fresh cursor";
  EXPECT_GE(two->next_index[0], 1u);
  EXPECT_NE(two->readmitted_ms, 0u);
  EXPECT_NE(logs.text().find("peer node_id=2 is a member again (applied config seq=4)"), std::string::npos);
  EXPECT_EQ(n.cluster->peer_count, 2u);
}

TEST(ClusterConfigLog, OnlyCommittedConfigurationsMayFillThePeerTable) {
  Node n;
  // 96 peer entries from applied configurations (entries stay when later ones drop their members).
  uint32_t next_id = 2;
  for (uint64_t seq = 2; n.cluster->peer_count < CLUSTER_SPECULATIVE_PEER_CAP; seq++) {
    uint32_t last = std::min(next_id + 30, next_id + (CLUSTER_SPECULATIVE_PEER_CAP - n.cluster->peer_count) - 1);
    n.apply(*voters_with_self(next_id, last, seq));
    next_id = last + 1;
  }
  ASSERT_EQ(n.cluster->peer_count, 96u);
  // A configuration held only in the log names a new member: no entry, and the reason logged.
  {
    LogCapture logs;
    Config pending = voters_with_self(next_id, next_id, 100);
    ASSERT_NE(n.log_frame(encode(*pending)), 0u);
    cluster_config_lock(n.cluster);
    cluster_log_config_refresh_locked(n.cluster, 1);
    cluster_reconcile_peers_from_config_locked(n.cluster);
    cluster_config_unlock(n.cluster);
    EXPECT_EQ(n.cluster->peer_count, 96u);
    EXPECT_EQ(logs.of("cluster_peer_speculative_cap").size(), 1u);
  }
  // Applied ones still allocate, up to 128 entries; past that the cap is logged.
  LogCapture logs;
  for (uint64_t seq = 200; next_id <= 140; seq++) {
    uint32_t last = std::min<uint32_t>(next_id + 30, 140);
    n.apply(*voters_with_self(next_id, last, seq));
    next_id = last + 1;
  }
  EXPECT_EQ(n.cluster->peer_count, LEDGER_MAX_NODES);
  EXPECT_FALSE(logs.of("cluster_reconcile_peer_cap").empty());
}

// The files a node alone keeps, read back by the next open; a term file this build cannot read refuses the open.
TEST(EngineClusterState, ANodeAloneKeepsTermOneAcrossRestartsAndRefusesAnUnreadableTermFile) {
  opentest::TempDir dir;
  NodeConfig config = opentest::test_config(dir.path);
  const std::string meta = dir.path + "/cluster_raft.meta";
  {
    opentest::EnginePtr e = opentest::open_engine(config);
    ClusterState* c = e->runtime.cluster;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cluster_current_term(c), 1u);
    EXPECT_EQ(cluster_raft_role(c), RAFT_ROLE_LEADER);
    EXPECT_EQ(c->engine, e.get());
    EXPECT_EQ(opentest::read_file(meta).size(), size_t(CLUSTER_RAFT_META_SIZE));
    EXPECT_TRUE(opentest::exists(dir.path + "/cluster_config.dat"));
  }
  {
    LogCapture logs;
    opentest::EnginePtr e = opentest::open_engine(config);
    EXPECT_EQ(cluster_current_term(e->runtime.cluster), 1u);
    EXPECT_NE(logs.text().find("cluster_config loaded — seq=0 term=0 members=1"), std::string::npos);
  }
  std::string record = opentest::read_file(meta);
  ASSERT_EQ(record.size(), size_t(CLUSTER_RAFT_META_SIZE));
  std::string version_1 = record;
  version_1[0] = '1';  // "10MTFRCL": the version-1 magic
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"version 1", version_1}, {"31 bytes", record.substr(0, 31)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FILE* f = fopen(meta.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(k.bytes.data(), 1, k.bytes.size(), f), k.bytes.size());
    fclose(f);
    std::string err;
    opentest::EnginePtr e = opentest::open_engine(config, &err);
    EXPECT_EQ(err, "cluster_init failed");
    EXPECT_EQ(e->runtime.cluster, nullptr);
  }
}

}  // namespace
