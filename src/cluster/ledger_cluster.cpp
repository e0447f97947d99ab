// The least cluster runtime lifecycle (the cluster clock lives in foundation/ledger_clock.cpp).
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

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
  if (cluster != nullptr && cluster->sync_ready) {
    out->node_id = cluster->node_id;
    out->leader_id = cluster->leader_id.load();
    out->raft_ae_pipeline_depth = cluster->raft_ae_pipeline_depth;
    out->raft_ae_max_payload_bytes = cluster->raft_ae_max_payload_bytes;
    out->lock_wait_ms_max = cluster->lock_wait_ns_max.load() / 1000000;
    out->lock_wait_max_line = cluster->lock_wait_max_line.load();
    out->lock_hold_ms_max = cluster->lock_hold_ns_max.load() / 1000000;
    out->lock_hold_max_line = cluster->lock_hold_max_line.load();
    // The per-peer identity, under the main mutex. TODO: liveness, lag and the replication counters land with the
    // peer transport and log replication.
    cluster_lock(cluster, __LINE__);
    uint32_t count = cluster->peer_count < CLUSTER_METRICS_PEERS ? cluster->peer_count : CLUSTER_METRICS_PEERS;
    for (uint32_t i = 0; i < count; i++) {
      const ClusterPeer& p = cluster->peers[i];
      ClusterPeerMetrics& m = out->peers[i];
      m.node_id = p.node_id;
      m.removed = p.removed;
      m.learner = p.role == CLUSTER_ROLE_LEARNER ? 1 : 0;
      m.evicted_voter = p.evicted_voter;
      m.next_index = p.next_index[0];
      for (uint32_t lane = 0; lane < CLUSTER_METRICS_LANES; lane++)
        m.lane_next_index[lane] = p.next_index[lane];
    }
    out->peer_count = count;
    // Election frames by peer, for the first slots.
    for (uint32_t i = 0; i < CLUSTER_ELECTION_SLOTS && i < count; i++) {
      const ClusterPeer& p = cluster->peers[i];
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
    cluster_metrics_fill_votes(cluster, out);
    cluster_metrics_fill_elections(cluster, out);
    cluster_metrics_fill_heartbeats(cluster, out);
    cluster_metrics_fill_leases(cluster, out);
    cluster_metrics_fill_transfer(cluster, out);
    cluster_metrics_fill_ae(cluster, out);
    cluster_metrics_fill_commit_meta(cluster, out);
  }
  uint64_t sockbuf[LEDGER_FABRIC_SOCKBUF_STATS] = {};
  ledger_fabric_sockbuf_stats(sockbuf);
  out->fabric_sock_sndbuf_bytes = sockbuf[0];
  out->fabric_sock_rcvbuf_bytes = sockbuf[1];
  out->fabric_sock_buf_clamped_total = sockbuf[2];
  // The TCP control fabric's counters and its first links (UDP mode and a node alone have none).
  ClusterTcpFabric* fabric = cluster != nullptr ? cluster->fabric : nullptr;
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
  for (uint32_t i = 0; i < CLUSTER_ELECTION_SLOTS; i++) {
    uint32_t id = fabric != nullptr ? cluster_tcp_peer_id_at(fabric, i) : 0;
    out->ctrl_tcp_peer_node[i] = id;
    out->ctrl_tcp_peer_state[i] = id != 0 ? cluster_tcp_peer_state(fabric, id) : -1;
  }
  uint32_t reason = 0;
  out->node_ready = cluster_get_readiness(cluster, &reason) == 1 ? 1 : 0;
  out->node_ready_reason = reason;
  // TODO: forwarding, replication, join and full-sync counters land with their subsystems (log replication,
  // write forwarding, catch-up); until then they read 0 ("idle" full sync).
}

int cluster_get_status_fast(ClusterState* cluster, ClusterStatus* out) {
  if (out == nullptr) return -1;
  *out = ClusterStatus{};
  out->role = cluster_raft_role(cluster);
  out->current_term = cluster_current_term(cluster);
  if (cluster != nullptr) {
    out->node_id = cluster->node_id;
    out->leader_id = cluster->leader_id.load();
    out->peer_count = cluster->peer_count;
  }
  return 0;
}

int cluster_get_readiness(ClusterState* cluster, uint32_t* reason) {
  // TODO: a clustered node's verdict (leader known, quorum) lands with the readiness checks.
  uint32_t why = NODE_READY;
  if (cluster_has_peers(cluster)) {
    if (cluster->raft_meta_fault.load() != 0) {
      why = NODE_READY_RAFT_META_FAULT;
    } else if (cluster_commit_meta_fault_active(cluster) != 0) {
      why = NODE_READY_COMMIT_META_FAULT;  // the writer thread's last write failed and nothing wrote it since
    } else {
      why = NODE_READY_NO_LEADER;
    }
  }
  if (reason != nullptr) *reason = why;
  return why == NODE_READY ? 1 : 0;
}

// The standalone answers; with a cluster state they are not known yet, so they answer as the safe side would.
namespace {
// Test seam: set only by tests, until the cluster state answers this itself.
std::mutex g_test_role_mutex;
std::atomic<int> g_test_role_set{0};
ClusterRoleView g_test_role_view{};

// The test view, when one is set: 1 with a copy.
int test_role_view(ClusterRoleView* out) {
  if (g_test_role_set.load(std::memory_order_acquire) == 0) return 0;
  std::lock_guard<std::mutex> hold(g_test_role_mutex);
  *out = g_test_role_view;
  return 1;
}
}  // namespace

void cluster_test_set_role_view(const ClusterRoleView* view) {
  std::lock_guard<std::mutex> hold(g_test_role_mutex);
  if (view != nullptr) g_test_role_view = *view;
  g_test_role_set.store(view != nullptr ? 1 : 0, std::memory_order_release);
}

uint64_t cluster_current_term(ClusterState* cluster) {
  ClusterRoleView view;
  if (test_role_view(&view) != 0) return view.term;
  return cluster != nullptr ? cluster->current_term.load() : 0;
}
RaftRole cluster_raft_role(ClusterState* cluster) {
  ClusterRoleView view;
  if (test_role_view(&view) != 0) return view.role;
  return cluster != nullptr ? RaftRole(cluster->role.load()) : RAFT_ROLE_LEADER;
}
uint32_t cluster_peer_count(ClusterState* cluster) {
  ClusterRoleView view;
  if (test_role_view(&view) != 0) return view.peers;
  return cluster != nullptr ? cluster->peer_count : 0;
}
int cluster_is_leader_or_standalone(ClusterState* cluster) {
  return !cluster_has_peers(cluster) || cluster->role.load() == RAFT_ROLE_LEADER ? 1 : 0;
}
// TODO: a clustered leader's readiness (its no-op barrier applied) lands with log replication.
int cluster_leader_admission_ready(ClusterState* cluster) { return cluster_has_peers(cluster) ? 0 : 1; }
int cluster_call_apply_wake(ClusterState*) { return 0; }
uint64_t cluster_commit_index(ClusterState*) { return 0; }
uint64_t cluster_committed_apply_index(ClusterState*, uint64_t* out_term) {
  if (out_term != nullptr) *out_term = 0;
  return 0;
}
uint64_t cluster_commit_index_term(ClusterState*, uint64_t* out_term) {
  if (out_term != nullptr) *out_term = 0;
  return 0;
}
void cluster_snapshot_cache_invalidate(ClusterState*) {}
uint64_t cluster_last_applied_index(ClusterState*) { return 0; }
uint64_t cluster_lane_commit_position(ClusterState*, uint32_t) { return 0; }
uint64_t cluster_lane_apply_cursor(ClusterState*, uint32_t) { return 0; }
void cluster_apply_entry(ClusterState*, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t) {}

namespace {
// Test seam: set only by tests, until the cluster state answers this itself.
std::mutex g_test_floor_mutex;
std::atomic<uint8_t> g_test_floor_set{0};
uint64_t g_test_floors[16] = {};
}  // namespace

void cluster_test_set_reclaim_floors(const uint64_t* floors) {
  std::lock_guard<std::mutex> hold(g_test_floor_mutex);
  if (floors != nullptr) memcpy(g_test_floors, floors, sizeof(g_test_floors));
  g_test_floor_set.store(floors != nullptr ? 1 : 0);
}

void cluster_min_reclaim_seq_per_lane(ClusterState* cluster, uint64_t floors[16]) {
  cluster_min_reclaim_seq_per_lane_ex2(cluster, floors, nullptr, 0);
}

void cluster_min_reclaim_seq_per_lane_ex2(ClusterState* cluster, uint64_t floors[16], ClusterReclaimHolder* holder,
                                          uint64_t release_bound) {
  (void)cluster;
  (void)release_bound;
  if (holder != nullptr) *holder = ClusterReclaimHolder{};
  if (floors == nullptr) return;
  std::lock_guard<std::mutex> hold(g_test_floor_mutex);
  for (int i = 0; i < 16; i++) floors[i] = g_test_floor_set.load() != 0 ? g_test_floors[i] : 0;
}

namespace {
// Test seam: set only by tests, until the cluster state answers this itself.
std::mutex g_test_lag_mutex;
std::atomic<uint8_t> g_test_lag_set{0};
ClusterLagView g_test_lag_view = {};
}  // namespace

void cluster_admit_lag_view(ClusterState* cluster, uint64_t threshold, int log_exclusions, ClusterLagView* out) {
  (void)cluster;
  (void)threshold;
  (void)log_exclusions;
  if (out == nullptr) return;
  *out = ClusterLagView{};
  // The write path reads this on every write: the seam's lock is taken only while a test armed it.
  if (g_test_lag_set.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> hold(g_test_lag_mutex);
  if (g_test_lag_set.load() != 0) *out = g_test_lag_view;
}

void cluster_test_set_admit_lag_view(const ClusterLagView* view) {
  std::lock_guard<std::mutex> hold(g_test_lag_mutex);
  if (view != nullptr) g_test_lag_view = *view;
  g_test_lag_set.store(view != nullptr ? 1 : 0, std::memory_order_release);
}

int cluster_recover_seed_leader_committed_per_lane(ClusterState*, const uint64_t*, int) { return 0; }
void cluster_recover_positions(ClusterState*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {}
void cluster_recover_lane_position(ClusterState*, uint32_t, uint64_t, uint64_t) {}



void cluster_register_apply_wake(ClusterState* cluster, ClusterApplyWakeFn fn, void* ctx) {
  (void)cluster;
  (void)fn;
  (void)ctx;
}

void cluster_unregister_apply_wake_ctx(ClusterState* cluster, void* ctx) {
  (void)cluster;
  (void)ctx;
}

void cluster_ae_trace_stage(ClusterState* cluster, uint32_t stage, uint64_t seq) {
  (void)cluster;
  (void)stage;
  (void)seq;
}

void cluster_server_note(ClusterState* cluster, ClusterServerNote note, uint64_t value) {
  (void)cluster;
  (void)note;
  (void)value;
}

void cluster_snapshot_reply_values(ClusterState* cluster, uint64_t out[16]) {
  (void)cluster;
  memset(out, 0, 16 * sizeof(uint64_t));
}

int cluster_route(ClusterState* cluster, int write, uint64_t routing_key) {
  (void)write;
  (void)routing_key;
  return cluster_has_peers(cluster) ? 1 : 0;
}

ClusterRoute cluster_route_with_flags(ClusterState* cluster, int write, uint64_t routing_key, uint32_t read_flags) {
  (void)routing_key;
  (void)read_flags;
  if (write) return cluster_has_peers(cluster) ? CLUSTER_ROUTE_FORWARD : CLUSTER_ROUTE_WRITE_HERE;
  return CLUSTER_ROUTE_READ_HERE;
}

int cluster_wait_for_client_seq(ClusterState* cluster, uint64_t min_batch_seq, uint32_t wait_limit) {
  (void)cluster;
  (void)min_batch_seq;
  (void)wait_limit;
  return 0;
}

uint32_t cluster_proxy_batch_submit_at(ClusterState* cluster, const uint8_t header[24], const uint8_t* payload,
                                       uint8_t* reply, uint32_t reply_cap, uint32_t* reply_len, uint64_t recv_ns) {
  (void)cluster;
  (void)header;
  (void)payload;
  (void)reply;
  (void)reply_cap;
  (void)recv_ns;
  if (reply_len != nullptr) *reply_len = 0;
  return 19;  // ERR_CONFIG: no cluster to forward through
}

uint32_t cluster_proxy_batch_submit_many_at(ClusterState* cluster, const uint8_t* const* headers,
                                            const uint8_t* const* payloads, uint8_t* const* replies,
                                            const uint32_t* reply_caps, uint32_t* reply_lens, uint32_t* statuses,
                                            uint32_t count, uint64_t recv_ns) {
  (void)cluster;
  (void)headers;
  (void)payloads;
  (void)replies;
  (void)reply_caps;
  (void)recv_ns;
  for (uint32_t i = 0; reply_lens != nullptr && statuses != nullptr && i < count; i++) {
    reply_lens[i] = 0;
    statuses[i] = 19;
  }
  return 19;
}










int cluster_leader_barrier_applied(ClusterState* cluster, uint64_t) {
  ClusterRoleView view;
  if (test_role_view(&view) != 0) return view.barrier_applied;
  return cluster_has_peers(cluster) ? 0 : 1;
}
uint64_t cluster_max_peer_skew_ms(ClusterState*) { return 0; }

void cluster_read_wait_bind_thread(std::atomic<uint32_t>* shared_waits, uint32_t limit) {
  (void)shared_waits;
  (void)limit;
}
void cluster_read_wait_dispatch_begin(void) {}

// ---------------------------------------------------------------------------------------------------------------
// Follower replication endpoints. TODO: land with log replication and catch-up; refusals and no-ops until then.
#include "wal/wal.h"  // the lane's log end an accepted append answers

namespace {
// Test seam: set only by tests, until the cluster state answers this itself.
std::mutex g_follower_view_mutex;
ClusterFollowerTestView g_follower_view{};
int g_follower_view_set = 0;
int follower_view(ClusterFollowerTestView* out) {
  std::lock_guard<std::mutex> lock(g_follower_view_mutex);
  if (g_follower_view_set) *out = g_follower_view;
  return g_follower_view_set;
}
}  // namespace

void cluster_test_set_follower_view(const ClusterFollowerTestView* view) {
  std::lock_guard<std::mutex> lock(g_follower_view_mutex);
  g_follower_view_set = view != nullptr;
  if (view != nullptr) g_follower_view = *view;
}

int cluster_accept_append(ClusterState*, uint32_t lane, uint32_t, WalState* wal, uint64_t, uint32_t, uint64_t, uint64_t,
                          uint32_t* code, uint64_t* match) {
  ClusterFollowerTestView view{};
  int accept = follower_view(&view) != 0 && view.accept_append != 0;
  uint64_t log_end = wal != nullptr ? wal_lane_assigned_seq(wal, lane) : 0;
  if (code != nullptr) *code = accept ? 0 : (view.append_code != 0 ? view.append_code : 5);
  if (match != nullptr) *match = accept || view.append_code == 0 ? log_end : view.append_match;
  return accept;
}
int cluster_accept_chain_repair(ClusterState*, uint64_t, uint32_t) {
  ClusterFollowerTestView view{};
  return follower_view(&view) != 0 && view.accept_chain_repair != 0;
}
int cluster_accept_snapshot(ClusterState*, uint64_t, uint32_t, uint32_t* code) {
  ClusterFollowerTestView view{};
  int accept = follower_view(&view) != 0 && view.accept_snapshot != 0;
  if (code != nullptr) *code = accept ? 0 : (view.snapshot_code != 0 ? view.snapshot_code : 1);
  return accept;
}
void cluster_mark_committed(ClusterState*, uint32_t, uint64_t, uint64_t, uint32_t) {}
int cluster_check_truncation_stranded(ClusterState*, uint32_t, uint64_t, uint32_t) { return 0; }
void cluster_follower_match_raise(ClusterState*, uint32_t, uint64_t) {}
void cluster_follower_match_lower(ClusterState*, uint32_t, uint64_t) {}
uint64_t cluster_lane_snapshot_base(ClusterState*, uint32_t) { return 0; }
uint64_t cluster_snapshot_base(ClusterState*) { return 0; }
void cluster_note_snapshot_install_activity(ClusterState*) {}
void cluster_release_snapshot_install_hold(ClusterState*) {}
void cluster_note_snapshot_install_done(ClusterState*) {}
int fullsync_begin_after_install(LedgerEngine*, uint64_t, uint64_t) { return 0; }

// ---------------------------------------------------------------------------------------------------------------
// What cluster administration asks of the cluster: the membership-change gate, the quorum check and the peers'
// join state (the transition checks live with the configuration record, the topology rules and the standby choice
// in ledger_cluster_topology.cpp).
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/ledger_endian.h"
#include "foundation/ledger_status.h"

namespace {
// Test seams, set only by tests.
std::mutex g_test_peer_mutex;
std::atomic<int> g_test_peers_set{0};
std::vector<ClusterPeerJoinView> g_test_peers;
int g_test_full_sync = 0;

}  // namespace


int cluster_join_full_sync_active(ClusterState*) {
  std::lock_guard<std::mutex> hold(g_test_peer_mutex);
  return g_test_peers_set.load() != 0 ? g_test_full_sync : 0;
}

uint32_t cluster_replicate_batch(ClusterState* cluster, LedgerEngine*, const uint8_t*, uint32_t, uint64_t) {
  return cluster_has_peers(cluster) ? uint32_t(ERR_QUORUM_TIMEOUT) : 0u;
}

int cluster_peer_join_view(ClusterState*, uint32_t node_id, ClusterPeerJoinView* out) {
  if (g_test_peers_set.load() == 0) return 0;
  std::lock_guard<std::mutex> hold(g_test_peer_mutex);
  for (const ClusterPeerJoinView& peer : g_test_peers) {
    if (peer.node_id != node_id) continue;
    if (out != nullptr) *out = peer;
    return 1;
  }
  return 0;
}

void cluster_test_set_peer_join_views(const ClusterPeerJoinView* peers, uint32_t count, int full_sync) {
  std::lock_guard<std::mutex> hold(g_test_peer_mutex);
  g_test_peers.assign(peers, peers == nullptr ? peers : peers + count);
  g_test_full_sync = full_sync;
  g_test_peers_set.store(peers != nullptr ? 1 : 0);
}


// ---------------------------------------------------------------------------------------------------------------
// Names and profiles the metrics snapshot prints for replication and full sync.
const char* fullsync_run_state_name(uint32_t state) {
  static constexpr const char* NAMES[] = {"idle",        "syncing",  "finishing", "waiting_for_sources",
                                          "over_budget", "disabled", "failed"};
  return state < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[state] : "unknown";
}

void cluster_hb_commit_prof_get(uint64_t out[3]) {
  if (out != nullptr) out[0] = out[1] = out[2] = 0;
}
