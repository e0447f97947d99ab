// Helpers the cluster's own files share; nothing outside src/cluster includes this.
#pragma once

#include <atomic>

#include "cluster/ledger_cluster.h"
#include "wal/wal.h"

// The peer entry's index for node_id (removed entries too), or -1. Under the main mutex, or before threads run.
int cluster_peer_index_locked(const ClusterState* cluster, uint32_t node_id);
// Resolves the entry's heartbeat address for the datagram transport: true when it resolved.
bool cluster_peer_resolve_heartbeat(ClusterPeer* peer);
// "host:port" into out; when it does not fit, out is left empty and the line is logged at level.
void cluster_derive_addr(char (&out)[CLUSTER_ADDR_BYTES], const char* host, unsigned port, int level);
// The main mutex, measured: the wait and the hold are compared with the state's maxima, tagged with line.
void cluster_lock(ClusterState* cluster, uint32_t line);
void cluster_unlock(ClusterState* cluster);

// Each consensus file copies the counters it owns into the metrics record (cluster_get_metrics calls them in turn).
void cluster_metrics_fill_votes(ClusterState* cluster, ClusterMetrics* out);
void cluster_metrics_fill_elections(ClusterState* cluster, ClusterMetrics* out);
void cluster_metrics_fill_heartbeats(ClusterState* cluster, ClusterMetrics* out);
void cluster_metrics_fill_leases(ClusterState* cluster, ClusterMetrics* out);
void cluster_metrics_fill_transfer(ClusterState* cluster, ClusterMetrics* out);
void cluster_metrics_fill_route(ClusterState* cluster, ClusterMetrics* out);
void cluster_metrics_fill_fullsync(ClusterState* cluster, ClusterMetrics* out);
// 1 when no install gap reaches above the history floor and no journal (fullsync.dat) exists or may exist: the
// history this node serves is whole (HISTORY_OK with the join-full-sync feature active).
int fullsync_history_whole(ClusterState* cluster);

// The configuration's entry for node_id, or null; a member's say in quorums: both halves for a stable voter, its
// phase bits in a joint configuration, none for a learner or a null member.
const ClusterMember* cluster_config_find_member(const ClusterConfig* config, uint32_t node_id);
uint8_t cluster_member_phase(const ClusterConfig* config, const ClusterMember* member);

// Raises at to value when value is larger (a compare-and-swap loop: maxima and marks that only move up).
inline void cluster_atomic_raise(std::atomic<uint64_t>& at, uint64_t value) {
  uint64_t seen = at.load();
  while (value > seen && !at.compare_exchange_weak(seen, value)) {
  }
}

// A rate-limited line is due when none was logged yet or the last one is at least period_ms back; the stamp
// moves to now (1 at a clock of 0), and a racing logger that moved it first wins the line.
inline bool cluster_log_due(std::atomic<uint64_t>& stamp, uint64_t now_ms, uint64_t period_ms) {
  uint64_t last = stamp.load();
  if (last != 0 && now_ms < last + period_ms) return false;
  return stamp.compare_exchange_strong(last, now_ms != 0 ? now_ms : 1);
}

// The lanes the log positions are kept for: the WAL's lane count clamped to 1..16, 1 without a WAL.
inline uint32_t cluster_position_lanes(const ClusterState* cluster) {
  uint32_t lanes = cluster->wal != nullptr ? wal_lane_count(cluster->wal) : 1;
  if (lanes == 0) return 1;
  return lanes > CLUSTER_LANES ? CLUSTER_LANES : lanes;
}

// The engine hooks with the answers of a node without an engine (nothing latched, nothing applied known).
inline uint64_t cluster_engine_replay_hole_seq(const ClusterState* c) {
  return c->engine_hooks.replay_hole_seq != nullptr ? c->engine_hooks.replay_hole_seq(c->engine_hooks.ctx) : 0;
}
inline bool cluster_engine_control_diverged(const ClusterState* c) {
  return c->engine_hooks.control_account_diverged != nullptr &&
         c->engine_hooks.control_account_diverged(c->engine_hooks.ctx) != 0;
}
inline bool cluster_engine_dedup_rebuild_missing(const ClusterState* c) {
  return c->engine_hooks.dedup_rebuild_missing != nullptr &&
         c->engine_hooks.dedup_rebuild_missing(c->engine_hooks.ctx) != 0;
}
inline uint64_t cluster_engine_applied_watermark(const ClusterState* c) {
  return c->engine_hooks.applied_watermark != nullptr ? c->engine_hooks.applied_watermark(c->engine_hooks.ctx) : 0;
}

// ---- Write forwarding proxy, shared by the submission/batcher file and the lane workers.
// The pool's locks and lanes (at alloc, undone at free), the settings (at init), the threads (start after the
// other cluster threads; the stop answers everything still owed: 38 unsent, 12 possibly sent).
void cluster_proxy_state_init(ClusterState* cluster);
void cluster_proxy_state_destroy(ClusterState* cluster);
void cluster_proxy_copy_settings(ClusterState* cluster, const NodeConfig* cfg);
int cluster_proxy_threads_start(ClusterState* cluster);
void cluster_proxy_threads_stop(ClusterState* cluster);
void cluster_metrics_fill_proxy(ClusterState* cluster, ClusterMetrics* out);
// True when proxied writes must be refused: the cluster's threads run, this node follows a known other leader and
// has not heard from it for more than raft_election_max_ms (1000 at 0). Logs each transition once.
bool proxy_leader_contact_stale(ClusterState* cluster);
// Answers a request: status and reply length set, the owned payload freed, the submitter woken.
void proxy_answer(ProxyRequest* request, uint32_t status, uint32_t reply_len);
// Hold statistics of one answered request with a budget.
void proxy_hold_note(ClusterState* cluster, uint64_t anchor_ns);
// Counts n requests shed unsent past their hold budget and logs it; where says what they were waiting for.
void proxy_note_hold_shed(ClusterState* cluster, uint32_t n, const char* where);
void* proxy_worker_loop_fn(void* lane);
// Closes the lane's connection (under its connection mutex).
void proxy_lane_close(ProxyLane* lane);
inline void proxy_count(ClusterState* c, ProxyCounter counter, uint64_t n) { c->proxy_counters[counter].fetch_add(n); }
