// Shared by the control-frame, compatibility and rating tests: a cluster state built by cluster_init over a
// temporary directory with the peers a test names (heartbeat addresses on loopback), frames built field by field at
// their offsets, an engine marker and an opened WAL for the checks a node with an engine makes, and the reads of a
// peer entry taken under the main mutex.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "cluster/ledger_cluster.h"
#include "foundation/ledger_endian.h"
#include "support/test_temp_dir.h"
#include "wal/wal_test_support.h"

namespace ctrltest {

using M = ClusterCtrlMsg;
using Frame = std::vector<uint8_t>;

// The mask this build supports (what the engine open installs); the tests install it themselves.
constexpr uint64_t BUILD_FEATURES = 0x3FB;

struct StateFree {
  void operator()(ClusterState* c) const { cluster_state_free(c); }
};
using StatePtr = std::unique_ptr<ClusterState, StateFree>;

struct PeerSpec {
  uint32_t node_id;
  std::string heartbeat;  // "127.0.0.1:port"
};

inline std::unique_ptr<NodeConfig> node_config(const std::string& dir, uint32_t node_id,
                                               const std::vector<PeerSpec>& peers) {
  std::unique_ptr<NodeConfig> c(new NodeConfig());
  ledger_config_defaults(c.get());
  c->node_id = node_id;
  snprintf(c->data_dir, sizeof(c->data_dir), "%s", dir.c_str());
  for (const PeerSpec& p : peers) {
    snprintf(c->peer_addr[p.node_id], sizeof(c->peer_addr[p.node_id]), "127.0.0.1:%u", 7000 + p.node_id);
    snprintf(c->peer_heartbeat[p.node_id], sizeof(c->peer_heartbeat[p.node_id]), "%s", p.heartbeat.c_str());
    c->peer_count++;
  }
  return c;
}

// A node's cluster state as cluster_init builds it; the test's own directory, WAL and engine marker with it.
struct Node {
  test_support::TempDir dir{"cctrl"};
  std::unique_ptr<NodeConfig> config;
  waltest::WalPtr wal;
  alignas(8) unsigned char engine_marker[8] = {};  // the receive path asks only whether an engine is attached
  StatePtr state;

  // edit adjusts the configuration before cluster_init.
  template <typename Edit>
  Node(uint32_t node_id, const std::vector<PeerSpec>& peers, Edit edit) {
    config = node_config(dir.path, node_id, peers);
    edit(config.get());
    state.reset(cluster_state_alloc());
    EXPECT_EQ(cluster_init(state.get(), config.get()), 0);
  }
  Node(uint32_t node_id, const std::vector<PeerSpec>& peers) : Node(node_id, peers, [](NodeConfig*) {}) {}
  ~Node() { state.reset(); }  // detaches the WAL before it closes

  ClusterState* operator->() const { return state.get(); }
  ClusterState* get() const { return state.get(); }

  // Attaches the engine marker and a WAL of lanes lanes, as the engine open does.
  void attach_engine(uint32_t lanes) {
    auto wal_config = waltest::make_config(dir.path);
    wal_config->wal_lane_count = lanes;
    wal = waltest::open_wal(wal_config.get());
    ASSERT_NE(wal, nullptr);
    state->engine = reinterpret_cast<LedgerEngine*>(engine_marker);
    cluster_attach_wal(state.get(), wal.get());
  }

  ClusterPeer& peer(uint32_t node_id) {
    for (uint32_t i = 0; i < state->peer_count; i++)
      if (state->peers[i].node_id == node_id) return state->peers[i];
    ADD_FAILURE() << "no peer entry for node " << node_id;
    return state->peers[LEDGER_MAX_NODES - 1];
  }
  // The control version the peer's frames last advertised (0: no frame of it was noted), under the main mutex.
  uint8_t noted_ctrl_version(uint32_t node_id) {
    cluster_config_lock(state.get());
    uint8_t v = peer(node_id).max_ctrl_version;
    cluster_config_unlock(state.get());
    return v;
  }
  void with_lock(const std::function<void(ClusterState*)>& fn) {
    cluster_config_lock(state.get());
    fn(state.get());
    cluster_config_unlock(state.get());
  }
};

// A frame as a node without a cluster state builds it (lane count 1), then retyped and readdressed.
inline Frame frame_of(uint8_t type, uint32_t sender) {
  Frame f(CLUSTER_CTRL_MSG_SIZE, 0);
  EXPECT_EQ(cluster_build_heartbeat(f.data(), uint32_t(f.size()), sender, sender, 3, 10), CLUSTER_CTRL_MSG_SIZE);
  f[M::CTRL_TYPE] = type;
  return f;
}

inline void deliver(ClusterState* c, const Frame& f, uint32_t transport_peer = 0) {
  cluster_deliver_control(c, transport_peer, f.data(), uint32_t(f.size()));
}

inline std::string heartbeat_addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace ctrltest
