// Engines replicating over real loopback sockets in one process: each node has its own temporary data directory,
// its server's fabric listener and its control listener on free loopback ports, and its cluster threads running.
// Invariant: a node's ports and directory stay the same across its restarts, so a restarted node rejoins as
// itself; every wait is bounded by a deadline.
// Callers: tests/cluster/test_cluster_repl_tcp.cpp and bench/cluster_bench.cpp.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/repl_engine.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"

namespace test_support {

struct ReplTcpNode {
  uint32_t node_id = 0;
  std::unique_ptr<TempDir> dir;
  NodeConfig config{};
  LedgerEngine* engine = nullptr;
  LedgerServer* fabric = nullptr;
  uint16_t client_port = 0, fabric_port = 0, heartbeat_port = 0, query_port = 0;
};

inline uint64_t repl_mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

inline void repl_pause_ms(uint32_t ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Polls done every 5 ms until it holds or timeout_ms passed: whether it held.
inline bool repl_wait_for(const std::function<bool()>& done, uint32_t timeout_ms) {
  const uint64_t limit = repl_mono_ms() + timeout_ms;
  for (;;) {
    if (done()) return true;
    if (repl_mono_ms() > limit) return false;
    repl_pause_ms(5);
  }
}

class ReplTcpCluster {
 public:
  // node_count nodes (1 makes a single node without peers); tweak adjusts each configuration last.
  explicit ReplTcpCluster(uint32_t node_count, std::function<void(NodeConfig&)> tweak = nullptr)
      : tweak_(std::move(tweak)) {
    nodes_.resize(node_count);
    configure();
  }
  ~ReplTcpCluster() {
    for (ReplTcpNode& n : nodes_)
      stop(n.node_id);
  }
  ReplTcpCluster(const ReplTcpCluster&) = delete;
  ReplTcpCluster& operator=(const ReplTcpCluster&) = delete;

  uint32_t size() const { return uint32_t(nodes_.size()); }
  ReplTcpNode& node(uint32_t node_id) { return nodes_[node_id - 1]; }
  LedgerEngine* engine(uint32_t node_id) { return nodes_[node_id - 1].engine; }

  // Opens and starts the node with its fabric listener: empty on success, else why not.
  std::string start(uint32_t node_id) {
    ReplTcpNode& n = node(node_id);
    if (n.engine != nullptr) return "";
    std::string err;
    n.engine = repl_engine_open(n.config, &err);
    if (n.engine == nullptr) return "open: " + err;
    n.fabric = server_create_mode_bind(n.engine, "127.0.0.1", n.fabric_port, SERVER_MODE_FABRIC);
    if (n.fabric == nullptr) return "fabric listener not created";
    // Loopback without mTLS proves no peer's identity; the test's peers are taken as the cluster's own.
    server_trust_unauthenticated_fabric_peers(n.fabric, 1);
    if (server_start(n.fabric) != 0) return "fabric listener did not start";
    if (repl_engine_start(n.engine) != 0) return "engine start failed";
    return "";
  }
  // Starts every node. Ports are checked free when chosen, yet a test running beside this one may bind one
  // before the node does: then the fresh nodes are stopped and started again on new ports and directories.
  std::string start_all() {
    std::string why;
    for (uint32_t attempt = 0; attempt < 3; attempt++) {
      why = "";
      for (ReplTcpNode& n : nodes_) {
        why = start(n.node_id);
        if (!why.empty()) {
          why = "node " + std::to_string(n.node_id) + ": " + why;
          break;
        }
      }
      if (why.empty()) return why;
      for (ReplTcpNode& n : nodes_)
        stop(n.node_id);
      configure();
    }
    return why;
  }
  // Stops the node: its fabric listener, then the engine.
  void stop(uint32_t node_id) {
    ReplTcpNode& n = node(node_id);
    if (n.fabric != nullptr) {
      server_stop(n.fabric);
      server_free(n.fabric);
      n.fabric = nullptr;
    }
    if (n.engine != nullptr) {
      repl_engine_close(n.engine);
      n.engine = nullptr;
    }
  }

  // The running node that leads (the highest term), 0 when none.
  uint32_t leader() {
    uint32_t best = 0;
    uint64_t best_term = 0;
    for (ReplTcpNode& n : nodes_) {
      if (n.engine == nullptr) continue;
      ClusterState* c = repl_engine_cluster(n.engine);
      if (cluster_raft_role(c) != RAFT_ROLE_LEADER && size() > 1) continue;
      uint64_t term = cluster_current_term(c);
      if (best == 0 || term > best_term) {
        best = n.node_id;
        best_term = term;
      }
    }
    return best;
  }
  // A leader that admits writes within timeout_ms, 0 when none.
  uint32_t wait_for_writable_leader(uint32_t timeout_ms) {
    uint32_t found = 0;
    repl_wait_for(
        [&] {
          found = leader();
          return found != 0 && (size() == 1 || cluster_leader_admission_ready(repl_engine_cluster(engine(found))));
        },
        timeout_ms);
    return found;
  }

 private:
  // Fresh ports and directories for every node, and their configurations (each names the others as peers).
  void configure() {
    std::vector<uint16_t> ports = free_ports(nodes_.size() * 4);
    for (uint32_t i = 0; i < uint32_t(nodes_.size()); i++) {
      ReplTcpNode& n = nodes_[i];
      n.node_id = i + 1;
      n.config = NodeConfig{};
      n.dir = std::make_unique<TempDir>("repltcp");
      n.client_port = ports[i * 4];
      n.fabric_port = ports[i * 4 + 1];
      n.heartbeat_port = ports[i * 4 + 2];
      n.query_port = ports[i * 4 + 3];
    }
    for (ReplTcpNode& n : nodes_) {
      NodeConfig& c = n.config;
      ledger_config_defaults(&c);
      repl_engine_sizing(&c);
      c.node_id = n.node_id;
      snprintf(c.data_dir, sizeof(c.data_dir), "%s", n.dir->path.c_str());
      snprintf(c.node_addr, sizeof(c.node_addr), "127.0.0.1:%u", n.client_port);
      c.fabric_port = n.fabric_port;
      c.heartbeat_port = n.heartbeat_port;
      c.query_port = n.query_port;
      c.server_event_threads = 0;
      c.raft_heartbeat_ms = 50;
      c.heartbeat_io_timeout_ms = 25;
      c.raft_election_min_ms = 300;
      c.raft_election_max_ms = 600;
      // A write waits for its quorum's round trip: on a loaded test machine that passes the 100 ms default, and a
      // write answered "outcome unknown" is not what these tests look at.
      c.wal_write_timeout_us = 2 * 1000 * 1000;
      for (const ReplTcpNode& p : nodes_) {
        if (p.node_id == n.node_id) continue;
        snprintf(c.peer_addr[p.node_id], sizeof(c.peer_addr[p.node_id]), "127.0.0.1:%u", p.client_port);
        snprintf(c.peer_fabric[p.node_id], sizeof(c.peer_fabric[p.node_id]), "127.0.0.1:%u", p.fabric_port);
        snprintf(c.peer_heartbeat[p.node_id], sizeof(c.peer_heartbeat[p.node_id]), "127.0.0.1:%u", p.heartbeat_port);
        c.peer_count++;
      }
      c.replica_count = c.peer_count;
      if (tweak_) tweak_(c);
    }
  }

  std::function<void(NodeConfig&)> tweak_;
  std::vector<ReplTcpNode> nodes_;
};

}  // namespace test_support
