// Shared by the lease and reconfiguration-gate tests: a cluster state from cluster_init whose peers the test fills
// directly, made leader of a term on a virtual clock bound to the test thread, and the liveness a heartbeat
// acknowledgement would have left in a peer entry.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "cluster/cluster_ctrl_test_support.h"
#include "foundation/ledger_clock.h"

namespace leasetest {

constexpr uint64_t TERM = 7;
constexpr uint64_t START_MS = 100000;  // the virtual clock starts here, far from 0

// The virtual clock for the scope, bound to the constructing thread.
struct ClockScope {
  VirtualClock clock{};
  ClockScope() {
    ledger_clock_init(&clock);
    ledger_clock_set_ms(&clock, START_MS);
    ledger_clock_use_virtual(&clock, 1);
    ledger_clock_bind_thread(&clock);
  }
  ~ClockScope() { ledger_clock_unbind_thread(); }
  uint64_t now() const { return ledger_now_ms(); }
  void advance(uint64_t ms) { ledger_clock_advance_ms(&clock, ms); }
};

inline std::vector<ctrltest::PeerSpec> peers_of(std::initializer_list<uint32_t> ids) {
  std::vector<ctrltest::PeerSpec> out;
  for (uint32_t id : ids)
    out.push_back({id, "127.0.0.1:" + std::to_string(9000 + id)});
  return out;
}

// Node 1 leading TERM since long ago, its barrier committed at commit index 10; no peer heard yet.
inline std::unique_ptr<ctrltest::Node> leader_node(std::initializer_list<uint32_t> peer_ids,
                                                   void (*edit)(NodeConfig*) = nullptr) {
  std::unique_ptr<ctrltest::Node> n(new ctrltest::Node(1, peers_of(peer_ids), [&](NodeConfig* c) {
    c->raft_heartbeat_ms = 50;
    c->cluster_clock_skew_max_ms = 25;
    if (edit != nullptr) edit(c);
  }));
  ClusterState* c = n->get();
  c->role.store(RAFT_ROLE_LEADER);
  c->leader_id.store(1);
  c->current_term.store(TERM);
  c->commit_term.store(TERM);
  c->commit_index.store(10);
  c->leadership_start_ms = 1;
  for (uint32_t i = 0; i < c->peer_count; i++) {
    ClusterPeer& p = c->peers[i];
    p.heard = 0;
    p.last_heard_ms = 0;
  }
  return n;
}

// Anything heard from the peer at ms.
inline void heard_at(ClusterPeer& p, uint64_t ms) {
  p.heard = 1;
  p.last_heard_ms = ms;
}

// What an acknowledgement of a round sent at sent_ms, received at now, leaves in the peer entry.
inline void acked(ClusterPeer& p, uint64_t now_ms, uint64_t sent_ms, uint64_t round = 1, uint64_t applied = 10) {
  p.heard = 1;
  p.last_heard_ms = now_ms;
  p.node_flags_term = TERM;
  p.echo_term = TERM;
  p.echo_round = round;
  p.echo_leader_clock_ms = sent_ms;
  p.applied_seq[0] = applied;
  p.durable_seq[0] = applied;
  p.match_index[0] = applied;
}

// Polls cond for at most 5 s (real time).
template <typename Cond>
bool eventually(Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Replaces the applied configuration (under the main mutex) and reconciles the peer table with it.
inline void set_config(ClusterState* c, const ClusterConfig& config) {
  cluster_config_lock(c);
  c->persisted_config = config;
  cluster_reconcile_peers_from_config_locked(c);
  cluster_config_unlock(c);
}

}  // namespace leasetest
