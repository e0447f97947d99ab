// The cluster's public interface. For now: the cluster clock (it lives in foundation/ledger_clock.h, where tests can
// replace it with a virtual clock), the cluster's area of the engine metrics record, and the runtime's start/stop as
// the engine start and shutdown call them.
// TODO: roles, elections, membership and the control fabric land with the consensus work.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_clock.h"  // the cluster clock lives on the ground floor

struct ClusterState;

// The cluster's 8,261-slot area of the engine metrics record. Only its leading fields and its last slot are
// fixed by the metrics record; the consensus work lays out the rest (proxy, append and per-peer figures).
struct ClusterMetrics {
  uint64_t first_slot;
  uint32_t leader_id, pad_leader_id;
  uint64_t commit_index, apply_index, committed_apply_index, current_term, elections_started_total,
      leader_changes_total, proxy_forwards_total, quorum_timeouts_total, follower_evictions_total,
      auto_promotions_total, strict_reconfig_refused_total, strict_reconfig_bypassed_total,
      wal_reclaim_peer_exclusions_total, wal_reclaim_ring_pressure_releases_total, peer_eager_reconnects_total,
      fabric_dials_total, proxy_batches_total;
  uint64_t consensus_area[8241];
  uint32_t peer_count, pad_peer_count;
};
static_assert(sizeof(ClusterMetrics) == 8261 * 8);
static_assert(offsetof(ClusterMetrics, leader_id) == 8);
static_assert(offsetof(ClusterMetrics, proxy_batches_total) == 18 * 8);
static_assert(offsetof(ClusterMetrics, peer_count) == 8260 * 8);

// Fills the cluster's metrics area. TODO: the consensus work fills it from its state; until then it is zero.
void cluster_get_metrics(ClusterState* cluster, ClusterMetrics* out);

// The cluster runtime as engine start and shutdown drive it. A null cluster is a single node with no peers: there is
// nothing to start or stop, and every call below is then a no-op (start answers 0).
// TODO: the consensus threads, peer transport and heartbeat-commit thread land with the consensus and replication work.
int cluster_start(ClusterState* cluster);
void cluster_stop_threads(ClusterState* cluster);
void cluster_shutdown(ClusterState* cluster);
void cluster_hb_commit_stop(ClusterState* cluster);
// This node's role text: "leader", "follower", "candidate" or "unknown".
const char* cluster_self_role_name(ClusterState* cluster);

// What the write admission gates and the committed-frame apply ask of the cluster. A null cluster is a standalone
// node with no peers: always ready, leader of itself, in term 0, with no voters, nothing to wake.
enum RaftRole : uint32_t {
  RAFT_ROLE_LEADER = 0,
  RAFT_ROLE_FOLLOWER = 1,
  RAFT_ROLE_CANDIDATE = 2,
};
// TODO: the current term and the role land with elections.
uint64_t cluster_current_term(ClusterState* cluster);
RaftRole cluster_raft_role(ClusterState* cluster);
// TODO: the peer table and the persisted membership configuration land with membership.
uint32_t cluster_peer_count(ClusterState* cluster);
uint32_t cluster_current_voter_count(ClusterState* cluster);
// Non-zero when this node leads or has no peers. TODO: lands with elections.
int cluster_is_leader_or_standalone(ClusterState* cluster);
// Non-zero after the leader heard no majority beyond the limit. TODO: lands with the leader lease.
int cluster_leader_contact_lost(ClusterState* cluster);
// 1 when the leader may admit writes (its barrier applied). TODO: lands with the leader barrier and readiness.
int cluster_leader_admission_ready(ClusterState* cluster);
// Non-zero while a leadership transfer holds writes. TODO: lands with leadership transfer.
int cluster_transfer_holds_writes(ClusterState* cluster);
// Non-zero when a clustered leader lacks dedup coverage. TODO: lands with the leader readiness checks.
int cluster_leader_uncovered(ClusterState* cluster);
// Non-zero once a shutdown hand-off began; non-zero while the cluster threads run. TODO: land with the runtime.
int cluster_shutdown_handoff_begun(ClusterState* cluster);
int cluster_threads_running(ClusterState* cluster);
// Wakes the replica-apply thread: non-zero when a waiter was woken. TODO: lands with the replica-apply thread.
int cluster_call_apply_wake(ClusterState* cluster);
