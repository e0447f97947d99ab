// The least cluster runtime lifecycle (the cluster clock lives in foundation/ledger_clock.cpp).
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

// Builds one flat metrics snapshot by copying the cluster's state into a caller-owned record, and
// names the full-sync run states for printing. The record is zeroed first, so a section that is
// skipped reads 0. Role, positions, socket buffer figures and readiness are filled even for a null
// state, while identity, lock profile, peers and the per-area fills need an initialised one. Peer
// slots are copied under the main mutex and the rest outside it, so figures in one record can come
// from slightly different instants.
void cluster_get_metrics(ClusterState* cluster, ClusterMetrics* out) {
  if (out == nullptr) return;
  memset(out, 0, sizeof(*out));
  out->role = cluster_raft_role(cluster);
  out->commit_index = cluster_commit_index(cluster);
  out->apply_index = cluster_last_applied_index(cluster);
  out->committed_apply_index = cluster_committed_apply_index(cluster, nullptr);
  out->current_term = cluster_current_term(cluster);
  bool peers = cluster_has_peers(cluster) != 0;
  // Without peers the read lease holds and the whole history is here; the heartbeat fill says so for a cluster.
  out->leader_lease_fresh = peers ? 0 : 1;
  out->join_history_ok = peers ? 0 : 1;
  // sync_ready says the main mutex exists; without this test the cluster_lock below could run on
  // an uninitialised mutex.
  if (cluster != nullptr && cluster->sync_ready) {
    out->node_id = cluster->node_id;
    out->leader_id = cluster->leader_id.load();
    out->raft_ae_pipeline_depth = cluster->raft_ae_pipeline_depth;
    out->raft_ae_max_payload_bytes = cluster->raft_ae_max_payload_bytes;
    // Whole milliseconds, rounded down: a longest wait of 1,999,999 ns is reported as 1, and
    // anything under 1,000,000 ns as 0.
    out->lock_wait_ms_max = cluster->lock_wait_ns_max.load() / 1000000;
    out->lock_wait_max_line = cluster->lock_wait_max_line.load();
    out->lock_hold_ms_max = cluster->lock_hold_ns_max.load() / 1000000;
    out->lock_hold_max_line = cluster->lock_hold_max_line.load();
    // The per-peer identity, under the main mutex. TODO: liveness, lag and the replication counters land with the
    // peer transport and log replication.
    cluster_lock(cluster, __LINE__);
    // Both arrays have 128 slots today; the clamp keeps the copy inside the record should the peer
    // table ever become larger.
    uint32_t count = cluster->peer_count < CLUSTER_METRICS_PEERS ? cluster->peer_count : CLUSTER_METRICS_PEERS;
    for (uint32_t i = 0; i < count; i++) {
      const ClusterPeer& p = cluster->peers[i];
      ClusterPeerMetrics& m = out->peers[i];
      m.node_id = p.node_id;
      m.removed = p.removed;
      m.learner = p.role == CLUSTER_ROLE_LEARNER ? 1 : 0;
      m.evicted_voter = p.evicted_voter;
      // Lane 0's cursor, loaded again by the loop below; because it is atomic and can move between
      // the loads, this value and lane_next_index[0] may differ.
      m.next_index = p.next_index[0];
      for (uint32_t lane = 0; lane < CLUSTER_METRICS_LANES; lane++)
        m.lane_next_index[lane] = p.next_index[lane];
    }
    out->peer_count = count;
    // Election frames by peer, for the first slots.
    for (uint32_t i = 0; i < CLUSTER_ELECTION_SLOTS && i < count; i++) {
      const ClusterPeer& p = cluster->peers[i];
      // Slot i here is peer table slot i. The TCP slots further down follow the fabric's own
      // index, so match the two by node id, not by position.
      out->election_rx_node[i] = p.node_id;
      out->election_rx[i] = p.election_rx.load();
      for (uint32_t k = 0; k < CLUSTER_ELECTION_KINDS; k++)
        out->election_rx_kind[i][k] = p.election_rx_kind[k].load();
    }
    cluster_unlock(cluster);
    out->ctrl_election_frame_refused_total = cluster->ctrl_election_frame_refused_total.load();
    out->fabric_dials_total = cluster->fabric_dials_total.load();
    out->peer_eager_reconnects_total = cluster->peer_eager_reconnects_total.load();
    out->fabric_socket_buffer_bytes = cluster->config.fabric_socket_buffer_bytes;
    out->wal_reclaim_peer_exclusions_total = cluster->wal_reclaim_peer_exclusions_total.load();
    out->wal_reclaim_ring_pressure_releases_total = cluster->wal_reclaim_ring_pressure_releases_total.load();
    cluster_metrics_fill_votes(cluster, out);
    cluster_metrics_fill_elections(cluster, out);
    cluster_metrics_fill_heartbeats(cluster, out);
    cluster_metrics_fill_leases(cluster, out);
    cluster_metrics_fill_transfer(cluster, out);
    cluster_metrics_fill_route(cluster, out);
    cluster_metrics_fill_ae(cluster, out);
    cluster_metrics_fill_commit_meta(cluster, out);
    cluster_metrics_fill_commit(cluster, out);
    cluster_metrics_fill_follower(cluster, out);
    cluster_metrics_fill_replica(cluster, out);
    cluster_metrics_fill_repl(cluster, out);
    cluster_metrics_fill_lmaint(cluster, out);
    cluster_metrics_fill_proxy(cluster, out);
    cluster_metrics_fill_snapshot(cluster, out);
  }
  uint64_t sockbuf[LEDGER_FABRIC_SOCKBUF_STATS] = {};
  // Takes no cluster argument, so these figures are reported for a null state too; only the first
  // three of the six are copied.
  ledger_fabric_sockbuf_stats(sockbuf);
  out->fabric_sock_sndbuf_bytes = sockbuf[0];
  out->fabric_sock_rcvbuf_bytes = sockbuf[1];
  out->fabric_sock_buf_clamped_total = sockbuf[2];
  // The TCP control fabric's counters and its first links (UDP mode and a node alone have none).
  ClusterTcpFabric* fabric = cluster != nullptr ? cluster->fabric : nullptr;
  // Without a fabric the zeroes stand, so ctrl_peers_all_ready reads 0 on a node alone, which does
  // not mean that a link is down.
  if (fabric != nullptr) {
    out->ctrl_out_refused_total = out->ctrl_tcp_refused_total = cluster_tcp_refused_total(fabric);
    out->ctrl_out_dropped_total = out->ctrl_tcp_dropped_total = cluster_tcp_dropped_total(fabric);
    out->ctrl_queued_not_ready_total = cluster_tcp_queued_not_ready_total(fabric);
    out->ctrl_out_depth_max = cluster_tcp_out_depth_max(fabric);
    out->ctrl_peers_all_ready = cluster_tcp_all_peers_ready(fabric) == 1 ? 1 : 0;
    out->ctrl_link_drops_total = cluster_tcp_link_drops_total(fabric);
    out->ctrl_link_ready_total = cluster_tcp_link_ready_total(fabric);
    out->ctrl_dial_expensive_total = cluster_tcp_dial_expensive_total(fabric);
    out->ctrl_accept_discarded_total = cluster_tcp_accept_discarded_total(fabric);
    out->ctrl_superseded_while_ready = cluster_tcp_superseded_while_ready(fabric);
    out->ctrl_superseded_while_down = cluster_tcp_superseded_while_down(fabric);
  }
  // Runs over all four slots even without a fabric, because a state left at 0 would read as
  // DISCONNECTED; id 0 marks an empty slot and gives -1.
  for (uint32_t i = 0; i < CLUSTER_ELECTION_SLOTS; i++) {
    uint32_t id = fabric != nullptr ? cluster_tcp_peer_id_at(fabric, i) : 0;
    out->ctrl_tcp_peer_node[i] = id;
    out->ctrl_tcp_peer_state[i] = id != 0 ? cluster_tcp_peer_state(fabric, id) : -1;
  }
  uint32_t reason = 0;
  out->node_ready = cluster_get_readiness(cluster, &reason) == 1 ? 1 : 0;
  out->node_ready_reason = reason;
  // Outside the sync_ready block, so full-sync figures are filled for any non-null state.
  if (cluster != nullptr) cluster_metrics_fill_fullsync(cluster, out);
}

// ---------------------------------------------------------------------------------------------------------------
// Names and profiles the metrics snapshot prints for replication and full sync.
const char* fullsync_run_state_name(uint32_t state) {
  // Indexed by the FullsyncRunState value, so the order must follow that enum.
  static constexpr const char* NAMES[] = {"idle",        "syncing",  "finishing", "waiting_for_sources",
                                          "over_budget", "disabled", "failed"};
  // The bound comes from the array itself: with seven names, 6 gives "failed" and 7 gives
  // "unknown".
  return state < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[state] : "unknown";
}
