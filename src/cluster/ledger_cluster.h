// The cluster's public interface: the cluster state every engine holds (identity, role, term and vote, peer table,
// membership), the membership configuration and its rules, the cluster clock (foundation/ledger_clock.h, where tests
// replace it with a virtual clock), the metrics area, and what the engine, apply, checkpoint and server ask of it.
// A node without peers leads itself at term 1; a null state answers as such a node does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cluster/ledger_cluster_status.h"
#include "foundation/ledger_clock.h"  // the cluster clock lives on the ground floor

struct ClusterState;
struct DiskGuard;

// One peer slot of the cluster metrics record: 504 bytes (63 slots); filled for the first peer_count slots only.
constexpr uint32_t CLUSTER_METRICS_PEERS = 128;
constexpr uint32_t CLUSTER_METRICS_LANES = 16;
struct ClusterPeerMetrics {
  uint32_t node_id;
  uint8_t alive, pad_alive[3];
  uint64_t lag_seq;  // commit index minus the peer's acknowledged position, 0 when not behind
  uint64_t last_durable_seq, last_applied_seq, next_index;  // lane 0 of the arrays below
  uint64_t ae_send_count, ae_send_items, ae_send_fail_count, ae_reject_count, ae_ack_count;
  uint32_t ae_pipe_inflight, pad_ae_pipe_inflight;
  uint64_t ae_pipe_resets;
  uint32_t ae_payload_cap;
  uint8_t lane_count_mismatch, removed, learner, evicted_voter;
  uint8_t send_failed, pad_send_failed[7];
  uint64_t stale_age_ms;  // ms since the last ack when behind and at least 30,000 ms, else 0
  uint64_t lane_durable_seq[CLUSTER_METRICS_LANES];
  uint64_t lane_applied_seq[CLUSTER_METRICS_LANES];
  uint64_t lane_next_index[CLUSTER_METRICS_LANES];
};
static_assert(sizeof(ClusterPeerMetrics) == 504);

// AppendEntries pipeline reset reasons, in record order.
constexpr uint32_t CLUSTER_AE_RESET_REASONS = 8;
// Election frame kinds per peer slot: pre-vote request, pre-vote response, vote request, vote response.
constexpr uint32_t CLUSTER_ELECTION_SLOTS = 4;
constexpr uint32_t CLUSTER_ELECTION_KINDS = 4;
constexpr uint32_t CLUSTER_PROXY_COUNTERS = 16;  // in the order of the proxy_* snapshot keys
enum ProxyCounter : uint32_t {
  PROXY_LEADER_CHANGE_ABORTS = 0,
  PROXY_LEADER_CHANGE_REROUTES = 1,
  PROXY_STALE_SHED = 2,
  PROXY_QUEUE_FULL_SHED = 3,
  PROXY_CHUNK_PARTIAL_RUNS = 4,
  PROXY_CHUNK_GATHER_WAITS = 5,
  PROXY_CHUNK_GATHER_TIMEOUTS = 6,
  PROXY_NO_CONTACT_REFUSALS = 7,
  PROXY_ROUTING_GAP_REFUSALS = 8,
  PROXY_HOLD_BUDGET_MS = 9,
  PROXY_HOLD_UNSENT_SHED = 10,
  PROXY_HOLD_SENT_UNKNOWN = 11,
  PROXY_HOLD_COUNT = 12,
  PROXY_HOLD_SUM_US = 13,
  PROXY_HOLD_MAX_US = 14,
  PROXY_HOLD_OVER_BUDGET = 15,
};

// The cluster's 8,261-slot area of the engine metrics record: a plain copy of the cluster's state and counters,
// zero-filled first. Fields whose owners (elections, transport, replication, full sync) are not built yet read 0.
struct ClusterMetrics {
  uint32_t node_id, role;  // role: RaftRole (0 leader, 1 follower, 2 candidate)
  uint32_t leader_id, pad_leader_id;
  uint64_t commit_index, apply_index, committed_apply_index, current_term, elections_started_total,
      leader_changes_total, proxy_forwards_total, quorum_timeouts_total, follower_evictions_total,
      auto_promotions_total, strict_reconfig_refused_total, strict_reconfig_bypassed_total,
      wal_reclaim_peer_exclusions_total, wal_reclaim_ring_pressure_releases_total, peer_eager_reconnects_total,
      fabric_dials_total, proxy_batches_total;
  uint64_t proxy_batch_items_total, proxy_pipelines_total, proxy_pipeline_items_total;
  uint64_t append_send_total, append_send_entries_total, ae_frame_oversize_total;
  uint32_t raft_ae_pipeline_depth, raft_ae_max_payload_bytes;
  uint32_t fabric_socket_buffer_bytes, pad_fabric_socket_buffer_bytes;
  uint64_t fabric_sock_sndbuf_bytes, fabric_sock_rcvbuf_bytes, fabric_sock_buf_clamped_total;
  uint64_t ae_pipe_resets_total[CLUSTER_AE_RESET_REASONS];
  uint64_t ae_pipe_overlapped_sends_total, ae_pipe_drained_total, ae_resend_rebuilt_total,
      ae_success_term_mismatch_total, ae_recv_grow_total, ae_recv_shrink_total, ae_recv_max_bytes,
      ae_recv_too_large_total;
  uint64_t append_recv_total, append_recv_entries_total;
  uint64_t append_reject_total, follower_segment_capacity_rejects_total;
  uint32_t follower_segment_capacity_node, pad_follower_segment_capacity_node;
  uint64_t follower_disk_low_rejects_total;
  uint32_t follower_disk_low_node, pad_follower_disk_low_node;
  uint64_t quorum_failstop_stranded_total, snapshot_install_success_total, snapshot_install_failure_total,
      snapshot_install_covered_total, snapshot_force_deferred_total, read_catchup_timeouts_total, leader_lease_fresh,
      read_index_attempts_total, read_index_lease_hits_total, read_index_confirms_total, read_index_timeouts_total,
      raft_freshness_unresolved_total, raft_prevote_denied_total, raft_prevote_term_caught_up_total,
      raft_prevote_resp_send_failed_total;
  uint32_t election_rx_node[CLUSTER_ELECTION_SLOTS];
  uint64_t election_rx[CLUSTER_ELECTION_SLOTS];
  uint64_t election_rx_kind[CLUSTER_ELECTION_SLOTS][CLUSTER_ELECTION_KINDS];
  uint64_t ctrl_out_refused_total, ctrl_out_dropped_total, raft_prevote_blocked_apply_lag_total,
      raft_prevote_blocked_recent_leader_total;
  uint64_t unused_always_zero;
  uint64_t votes_granted_total, votes_denied_total, vote_deny_stale_term, vote_deny_not_voter, vote_deny_recent_leader,
      vote_deny_log_behind, vote_deny_feature, vote_deny_already_voted, vote_deny_persist_fail, vote_deny_meta_fault,
      vote_resp_sent_total, vote_resp_send_fail_total, vote_resp_recv_total, vote_resp_higher_term_total,
      vote_resp_not_candidate_total, vote_resp_term_mismatch_total, vote_resp_filtered_total, vote_resp_counted_total,
      vote_req_sent_total, vote_req_send_fail_total, vote_req_recv_total, election_timer_fires_total,
      election_timer_late_ms_total, election_timer_late_ms_max, election_timer_oversleep_ms_max, lock_wait_ms_max,
      lock_wait_max_line, lock_hold_ms_max, lock_hold_max_line, ctrl_tcp_dropped_total, ctrl_queued_not_ready_total,
      ctrl_out_depth_max, ctrl_peers_all_ready, ctrl_election_frame_refused_total, ctrl_link_drops_total,
      ctrl_link_ready_total, ctrl_dial_expensive_total, raft_heal_rearms_total, leader_no_contact_refusals;
  // proxy_leader_change_aborts ... proxy_hold_over_budget, in that key order.
  uint64_t proxy_counters[CLUSTER_PROXY_COUNTERS];
  uint64_t ctrl_accept_discarded_total, ctrl_superseded_while_ready, ctrl_superseded_while_down;
  uint32_t ctrl_tcp_peer_node[CLUSTER_ELECTION_SLOTS];
  int32_t ctrl_tcp_peer_state[CLUSTER_ELECTION_SLOTS];  // 0 DISCONNECTED, 1 TLS_WAIT, 2 HELLO_WAIT, 3 READY, -1 none
  uint64_t ctrl_tcp_refused_total, election_backoff_rounds, read_index_stepdowns_total, commit_meta_lag,
      commit_meta_writes_total;
  uint32_t node_ready, node_ready_reason;  // the readiness verdict (1 ready) and its NodeReadyReason
  uint64_t dedup_coverage_ok, migrate_verified_coverage, migrate_caught_up, join_history_ok;
  uint64_t install_unverifiable_records, install_unverifiable_reads_total, join_full_activation_seq;
  // The full-copy sync driver's state and progress (state codes: 0 idle, the driver names the rest).
  uint32_t fullsync_state, fullsync_meta_state;
  uint64_t fullsync_source_worker, fullsync_source_walks_total, fullsync_label, fullsync_partitions_total,
      fullsync_partitions_adopted, fullsync_records_adopted, fullsync_bytes_adopted, fullsync_source_node,
      fullsync_digest_mismatch_total, fullsync_shared_gap_total, fullsync_single_voter_adopted_total,
      fullsync_crosscheck_fail_total, fullsync_pull_errors_total, fullsync_digests_consulted_total,
      fullsync_digest_splits_total, fullsync_bad_record_total, fullsync_last_agreement, fullsync_resumes_total,
      fullsync_completed_total, fullsync_meta_adopted_total, fullsync_page_timeouts_total;
  uint64_t fullsync_meta_gaps;  // metadata-history gaps (engine_meta_gap_get)
  uint64_t fullsync_started_ms, fullsync_finished_ms, leader_history_handoffs;
  ClusterPeerMetrics peers[CLUSTER_METRICS_PEERS];
  uint32_t peer_count, pad_peer_count;
};
static_assert(sizeof(ClusterMetrics) == 8261 * 8);
static_assert(offsetof(ClusterMetrics, leader_id) == 8);
static_assert(offsetof(ClusterMetrics, proxy_batches_total) == 18 * 8);
static_assert(offsetof(ClusterMetrics, peers) == 196 * 8);
static_assert(offsetof(ClusterMetrics, peer_count) == 8260 * 8);

// Fills the record as a plain copy (never changes the cluster). A node without peers leads itself, its lease is
// fresh and it is ready; the peer slots carry each entry's identity; the TCP peer states read -1.
// The full-copy sync figures are the driver's published ones.
void cluster_get_metrics(ClusterState* cluster, ClusterMetrics* out);

// The cluster runtime as engine start and shutdown drive it. Start answers 0 at once without peers; with peers it
// answers -1 until the control transport exists. Stop is safe twice and on null; shutdown stops and frees what the
// record holds (cluster_state_free then frees the record).
// TODO: the heartbeat-commit, replication and forwarding threads land with log replication and forwarding.
int cluster_start(ClusterState* cluster);
void cluster_stop_threads(ClusterState* cluster);
void cluster_shutdown(ClusterState* cluster);
void cluster_hb_commit_stop(ClusterState* cluster);
// This node's role text: "leader", "follower", "candidate", or "unknown" for another value or a null state.
const char* cluster_self_role_name(ClusterState* cluster);

// What the write admission gates and the committed-frame apply ask of the cluster. A node without peers is always
// ready and leads itself (a null state too, in term 0).
enum RaftRole : uint32_t {
  RAFT_ROLE_LEADER = 0,
  RAFT_ROLE_FOLLOWER = 1,
  RAFT_ROLE_CANDIDATE = 2,
};
uint64_t cluster_current_term(ClusterState* cluster);
RaftRole cluster_raft_role(ClusterState* cluster);
// Peer entries in use (removed ones too); voters of the applied configuration.
uint32_t cluster_peer_count(ClusterState* cluster);
uint32_t cluster_current_voter_count(ClusterState* cluster);
// Non-zero when this node leads or has no peers.
int cluster_is_leader_or_standalone(ClusterState* cluster);
// Non-zero after the leader heard no majority of voters for longer than raft_election_max_ms.
int cluster_leader_contact_lost(ClusterState* cluster);
// 1 when this node may admit client writes: no state, or no hand-off or transfer hold refuses, the leader has the
// dedup coverage it needs, and its barrier is applied (cluster_leader_barrier_applied).
int cluster_leader_admission_ready(ClusterState* cluster);
// Non-zero while a leadership transfer holds writes (its term current, its hold time not passed).
int cluster_transfer_holds_writes(ClusterState* cluster);
// Non-zero when a clustered leader lacks dedup coverage and the node requires it (or has no engine).
int cluster_leader_uncovered(ClusterState* cluster);
// Non-zero once a shutdown hand-off began (it drains for good); non-zero while the cluster threads run.
int cluster_shutdown_handoff_begun(ClusterState* cluster);
int cluster_threads_running(ClusterState* cluster);
// Wakes the replica-apply thread: non-zero when a waiter was woken. TODO: lands with the replica-apply thread.
int cluster_call_apply_wake(ClusterState* cluster);

// The cluster-status record about this node, zero-filled and, with a state, filled without the main mutex (the
// fields may come from different instants): 0, or -1 without an output. The forwarding totals read 0 until write
// forwarding keeps them.
int cluster_get_status_fast(ClusterState* cluster, ClusterStatus* out);
// 1 ready, 0 not, with the NodeReadyReason (reason optional); takes only the commit record's lock and what the
// read-lease check takes.
int cluster_get_readiness(ClusterState* cluster, uint32_t* reason);

// Hands the engine's free-space guard to the cluster state for its own disk checks (a critical disk holds back
// candidacy and flags the heartbeat; the voters' disk quorum counts this node by it). Nothing without a cluster.
void cluster_set_disk_guard(ClusterState* cluster, DiskGuard* guard);

// The committed-frame apply's view of replication: the global commit index, the last-applied index, per-lane
// commit positions and apply cursors. TODO: ClusterState holds them with replication; until then every cluster
// answers 0 (nothing known) and records nothing, and the apply driver keeps a node's cursors itself.
uint64_t cluster_commit_index(ClusterState* cluster);
// The checkpoint target's sources: the committed and applied index, and the commit index, each with the term of
// its entry. TODO: lands with replication; until then nothing is known (0, term 0).
uint64_t cluster_committed_apply_index(ClusterState* cluster, uint64_t* out_term);
uint64_t cluster_commit_index_term(ClusterState* cluster, uint64_t* out_term);
// What the snapshot writers ask of the cluster: persist a committed configuration held only in the log (1 adopted,
// 0 nothing to do, -1 the write failed), encode the applied configuration (its length, 0 when it has no members or
// does not fit), and drop the cached shipping snapshot.
int cluster_adopt_committed_log_config(ClusterState* cluster);
uint32_t cluster_committed_config_encode(ClusterState* cluster, uint8_t* out, uint32_t capacity);
void cluster_snapshot_cache_invalidate(ClusterState* cluster);
uint64_t cluster_last_applied_index(ClusterState* cluster);
// The cluster commit record (cluster_commit.meta beside the WAL) a clustered boot reads and, on its first boot,
// creates: cluster_load_commit_state and cluster_commit_meta_write_at are declared with the commit record below.
uint64_t cluster_lane_commit_position(ClusterState* cluster, uint32_t lane);
uint64_t cluster_lane_apply_cursor(ClusterState* cluster, uint32_t lane);
// Records the lane's applied entry (index = per-lane index) and tells the peers the apply progress.
void cluster_apply_entry(ClusterState* cluster, uint32_t lane, uint64_t reserved_a, uint64_t reserved_b, uint64_t index,
                         uint64_t term);
void cluster_report_apply_progress(ClusterState* cluster);
// The configuration mint watermark (under the main mutex): the last seq minted or seen applied.
uint64_t cluster_config_mint_watermark_locked(ClusterState* cluster);
void cluster_config_mint_watermark_raise_locked(ClusterState* cluster, uint64_t seq);

// WAL reclaim floors, one per lane (16 entries): this node's applied position of the lane, lowered on a leader by
// every peer that still needs the lane's frames. A peer more than wal_max_peer_lag_entries behind a lane commit, or
// released under ring pressure (single lane: its applied position below ring_floor), holds nothing: it comes back
// by snapshot. The report (optional) says what the peers did to the floors.
struct ClusterReclaimReport {
  uint64_t self_floors[16];      // the floors before any peer was taken into account
  uint32_t holder_node;          // the peer that set lane 0's floor; 0 = none
  uint64_t holder_seq;           // its lane 0 applied seq
  uint32_t peers_released;       // peers left out, for lag or ring pressure
  uint32_t peers_released_ring;  // of those, released for ring pressure
};
void cluster_min_reclaim_seq_per_lane(ClusterState* cluster, uint64_t floors[16]);
void cluster_min_reclaim_seq_per_lane_ex(ClusterState* cluster, uint64_t floors[16], ClusterReclaimReport* report);
void cluster_min_reclaim_seq_per_lane_ex2(ClusterState* cluster, uint64_t floors[16], ClusterReclaimReport* report,
                                          uint64_t ring_floor);
// Lane 0 alone: the global applied position lowered by each peer's lane 0 applied seq, except peers more than
// wal_max_peer_lag_entries behind the global commit (counted as exclusions).
uint64_t cluster_min_reclaim_seq(ClusterState* cluster);

// The replication lag the write admission sheds by (leader only; all zero elsewhere), in batches behind the commit.
constexpr uint32_t CLUSTER_LAG_LAGGARDS_MAX = 8;
struct ClusterLagView {
  uint64_t admission_lag;       // max(quorum_lag, non_voter_lag): what the admission compares with its bound
  uint64_t quorum_lag;          // the median voter's lag
  uint64_t max_peer_lag;        // largest lag of a fresh tracked peer
  uint64_t non_voter_lag;       // largest lag of a fresh peer that is not a voter (an evicted voter)
  uint8_t quorum_undetermined;  // the median voter's lag is unknown: quorum_lag is the largest known voter lag
  uint8_t joint;                // the configuration is joint
  uint32_t phased_entries;      // voters counted
  uint32_t laggard_count;       // at most CLUSTER_LAG_LAGGARDS_MAX
  uint32_t laggard_node[CLUSTER_LAG_LAGGARDS_MAX];
  uint64_t laggard_lag[CLUSTER_LAG_LAGGARDS_MAX];
};
static_assert(sizeof(ClusterLagView) == 144);
static_assert(offsetof(ClusterLagView, phased_entries) == 36 && offsetof(ClusterLagView, laggard_lag) == 80);
// Zeroes out; on a leader fills it from the peers' reported applied positions, listing peers whose lag exceeds
// threshold. A peer silent past max(8 heartbeats, 1 s) has an unknown lag, never 0; a peer reporting its applied
// position clamped by an unapplied frame is left out (log_exclusions: counted and logged, the line at most once per
// 5 s per peer). Takes no lock: the write path calls it per write.
void cluster_admit_lag_view(ClusterState* cluster, uint64_t threshold, int log_exclusions, ClusterLagView* out);
// The view's quorum lag and its largest tracked lag, without a threshold or logging; 0 off a leader or without state.
uint64_t cluster_quorum_voter_lag(ClusterState* cluster);
uint64_t cluster_max_voter_lag(ClusterState* cluster);
// The quorum lag of n entries {lag, voter phase bits}: the larger of the old and new halves' medians (index count/2
// of the sorted lags), 0 without entries; UINT64_MAX (an unknown lag) when the median is unknown. At most 161
// entries are read.
uint64_t cluster_quorum_lag_compute(const uint64_t* lags, const uint8_t* phases, uint32_t n);
// 1 when new transfers must stop: on a leader with peers, some counting voter's disk is short (this node's critical,
// or a follower refused replication for low disk in the last 10 s) and the voters with room miss a quorum. Else 0.
// The engine's capacity gate calls it per write batch: while no refusal is fresh it takes no lock.
int cluster_disk_quorum_short(ClusterState* cluster);

// ---------------------------------------------------------------------------------------------------------------
// Membership configuration: the record, its "CCFG" byte form (version 3), and what the configuration-frame apply asks
// of the cluster. Members are kept as their 448 wire bytes (node id at 0, role at 4, phase at 5).
constexpr uint32_t CLUSTER_CONFIG_MAGIC = 0x43434647u;  // "CCFG"
constexpr uint32_t CLUSTER_CONFIG_VERSION = 3;
constexpr uint32_t CLUSTER_CONFIG_HEADER_SIZE = 64;
constexpr uint32_t CLUSTER_MEMBER_SIZE = 448;
constexpr uint32_t CLUSTER_MAX_MEMBERS = 32;
constexpr uint8_t CLUSTER_ROLE_VOTER = 0;
constexpr uint8_t CLUSTER_ROLE_LEARNER = 1;

struct ClusterMember {
  uint8_t bytes[CLUSTER_MEMBER_SIZE];
};

struct ClusterConfig {
  uint64_t seq;
  uint64_t term;
  uint64_t base_seq;
  uint32_t member_count;
  uint8_t kind;  // 0 stable, 1 joint
  ClusterMember members[CLUSTER_MAX_MEMBERS];
};

uint32_t cluster_member_node_id(const ClusterMember* member);
uint8_t cluster_member_role(const ClusterMember* member);
// A member's text fields. The copy stops at the field's NUL or its fixed width, whichever comes first, so a field
// a producer left unterminated never reads into its neighbour; out_size below the width cuts it further.
enum ClusterMemberTextField : uint32_t {
  CLUSTER_MEMBER_CLIENT_ADDR = 0,
  CLUSTER_MEMBER_FABRIC_ADDR = 1,
  CLUSTER_MEMBER_HEARTBEAT_ADDR = 2,
  CLUSTER_MEMBER_QUERY_ADDR = 3,
  CLUSTER_MEMBER_TOPOLOGY_REGION = 4,
  CLUSTER_MEMBER_TOPOLOGY_ZONE = 5,
  CLUSTER_MEMBER_TOPOLOGY_DOMAIN = 6,
  CLUSTER_MEMBER_TOPOLOGY_GROUP = 7,
};
constexpr size_t CLUSTER_MEMBER_TEXT_MAX = 65;  // the widest field (64 bytes) and a NUL
void cluster_member_text(const ClusterMember* member, ClusterMemberTextField field, char* out, size_t out_size);
uint32_t cluster_member_topology_priority(const ClusterMember* member);
uint8_t cluster_member_evicted_voter(const ClusterMember* member);
// Writers a producer builds a member with. The identity sets the stable phase its role gives (3 voter, 0 learner);
// a text is cut to its field's width less one, so it always ends in a NUL.
void cluster_member_set_identity(ClusterMember* member, uint32_t node_id, uint8_t role);
void cluster_member_set_text(ClusterMember* member, ClusterMemberTextField field, const char* text);
void cluster_member_set_topology_priority(ClusterMember* member, uint32_t priority);
// The role byte alone; the phase byte is left as it is.
void cluster_member_set_role(ClusterMember* member, uint8_t role);
uint32_t cluster_config_encoded_size(const ClusterConfig* config);
// The encoded length, or -1 for a null argument, too many members or a short buffer.
int cluster_config_encode(const ClusterConfig* config, uint8_t* out, uint32_t out_size);
// 0 with out filled, -1 when the bytes are not a valid version-3 encoding (out untouched then).
int cluster_config_decode(const uint8_t* in, uint32_t len, ClusterConfig* out);

// The durable file "<data_dir>/cluster_config.dat": the configuration this node has applied.
constexpr const char* CLUSTER_CONFIG_FILE = "cluster_config.dat";
// 1 when the file is a regular file, else 0.
int cluster_config_exists(const char* data_dir);
// Replaces the file through a synced temporary file, a rename and a synced directory: 0 once the new contents and
// the name are durable, -1 otherwise (a failure before the rename leaves the old file in place; a failed directory
// sync after it leaves the new one, which a power loss may undo).
int cluster_config_write(const char* data_dir, const ClusterConfig* config);
// 0 read and decoded into out, 1 the file does not exist, -1 unreadable or undecodable (out untouched then).
int cluster_config_read(const char* data_dir, ClusterConfig* out);

// Membership transitions. Message buffers are optional (null or size 0: nothing written); a message is cut to fit.
// Voters (role 0) of a configuration whose phase shares a bit with phase_mask (1 old half, 2 new half, 3 either);
// a stable configuration counts every voter for any mask with bit 0 or 1 set. 0 for a null configuration.
uint32_t cluster_config_count_voters_by_phase(const ClusterConfig* config, uint32_t phase_mask);
// 0 with the joint configuration (before's members, then the target's new ones) from two stable configurations
// in out, stamped with before's seq and term and based on before's seq; -1 with why.
int cluster_config_derive_joint(const ClusterConfig* before, const ClusterConfig* target, ClusterConfig* out, char* why,
                                size_t why_size);
// 0 with the stable configuration that ends the joint one in out (members leaving the voter set dropped), -1 when
// joint is not a joint configuration.
int cluster_config_derive_post_joint(const ClusterConfig* joint, ClusterConfig* out);
// 0 when before -> after is a safe step (stable -> stable changing at most one voter, stable -> joint with voters
// in both halves, joint -> the post-joint configuration), -1 with why.
int cluster_config_check_safe_transition(const ClusterConfig* before, const ClusterConfig* after, char* why,
                                         size_t why_size);
// 1 when b is newer than a: an unstamped configuration (seq and term 0) on either side; else by term then seq when
// both terms are set, by seq alone when one is 0. 0 when either is null.
int cluster_config_supersedes(const ClusterConfig* a, const ClusterConfig* b);
// Applies a configuration to the persisted slot: when it supersedes the slot, writes cluster_config.dat and only
// then copies it into the slot (outcome 1); otherwise writes nothing (outcome 2 older, 3 the same seq and term).
// 0, or -1 for a null argument, more than 32 members or a failed write (slot unchanged). The caller serialises
// every writer of the slot.
int cluster_config_apply_ex(ClusterConfig* slot, const char* data_dir, const ClusterConfig* config, int* outcome);
int cluster_config_apply(ClusterConfig* slot, const char* data_dir, const ClusterConfig* config);

// The cluster configuration mutex (the main mutex), the applied configuration (read under it; the record's
// persisted_config is the slot cluster_config_apply_ex writes) and this node's id. A null state locks nothing and
// reads an empty configuration.
void cluster_config_lock(ClusterState* cluster);
void cluster_config_unlock(ClusterState* cluster);
void cluster_config_persisted_locked(ClusterState* cluster, ClusterConfig* out);
uint32_t cluster_self_node_id(ClusterState* cluster);
// Under the main mutex: the peer table against the applied and log configurations (members without an entry get
// one), then the admit-phase cache; a leader's core step-down (follower, no leader, local term closed).
void cluster_reconcile_peers_from_config_locked(ClusterState* cluster);
void cluster_stepdown_locked(ClusterState* cluster);
// Brings up entries first .. peer_count-1 added by a reconcile: 0, or -1 when a thread failed to start.
// TODO: their replica threads and fabric registration land with log replication and the control transport.
int cluster_finalize_added_peers(ClusterState* cluster, uint32_t first, uint32_t peer_count);

// ---------------------------------------------------------------------------------------------------------------
// Boot recovery's view of the commit record and the positions it hands the cluster state.
// The record's file name; its reader (cluster_load_commit_state_ex) is declared with the commit record below.
constexpr const char* CLUSTER_COMMIT_META_FILE = "cluster_commit.meta";
// Seeds the per-lane committed high-water recovered at boot: with seed set and values (16 entries) given, stores
// them and sets the seeded flag; otherwise clears the flag when the global commit is non-zero. Answers the flag's
// previous value (0 when the global commit is zero).
// TODO: the per-lane committed high-water lands with log replication; a no-op answering 0 until then.
int cluster_recover_seed_leader_committed_per_lane(ClusterState* cluster, const uint64_t* values, int seed);
// Sequence of the persisted membership configuration (0 = bootstrap).
uint64_t cluster_current_config_seq(ClusterState* cluster);
// The positions recovery recovered: the local log end (read by AppendEntries and chain repair), the commit position
// (read by the replica apply thread and WAL reclaim) and the committed label (read by the snapshot writers and the
// committed-seq export), each with its term. TODO: the positions land with replication; no-ops until then.
void cluster_recover_positions(ClusterState* cluster, uint64_t log_end_seq, uint64_t log_end_term, uint64_t commit_seq,
                               uint64_t commit_term, uint64_t label_seq, uint64_t label_term);
// Raises the lane's committed and match positions to seq (their terms set when unset) and makes seq the lane's
// applied position. TODO: lands with replication; a no-op until then.
void cluster_recover_lane_position(ClusterState* cluster, uint32_t lane, uint64_t seq, uint64_t term);
// Records a synced-through seq the WAL no longer reaches: the node neither votes nor campaigns until a leader
// refills it (or its tip holds an entry of a term above the one held now).
void cluster_recover_synced_lost(ClusterState* cluster, uint64_t synced_seq);

// ---------------------------------------------------------------------------------------------------------------
// What the client API server asks of the cluster.
// The fabric peer check and the fabric socket buffers are declared with the peer transport below.
// The replica-apply wake: the cluster calls fn(ctx) when committed frames are ready to apply. Unregistering with a
// ctx removes the wake only when it belongs to that ctx. TODO: lands with replication; a null cluster never wakes.
typedef void (*ClusterApplyWakeFn)(void* ctx);
void cluster_register_apply_wake(ClusterState* cluster, ClusterApplyWakeFn fn, void* ctx);
void cluster_unregister_apply_wake_ctx(ClusterState* cluster, void* ctx);
// Post-install AppendEntries tracing stages (1 connection accepted, 2 frame read; AeTraceStage has them all). The
// trace records and logs a stage only while an install armed it.
constexpr uint32_t CLUSTER_AE_STAGE_CONN_ACCEPT = 1, CLUSTER_AE_STAGE_FRAME_READ = 2;
void cluster_ae_trace_stage(ClusterState* cluster, uint32_t stage, uint64_t seq);
// The server's frame figures kept in the cluster state (the AppendEntries payload maximum is a gauge raised by
// compare-and-swap; the others count). TODO: the chunk figures land with write forwarding; a null cluster keeps none.
enum ClusterServerNote : uint32_t {
  CLUSTER_NOTE_AE_PAYLOAD_MAX = 0,
  CLUSTER_NOTE_FABRIC_BUF_GROWS,
  CLUSTER_NOTE_FABRIC_OVERSIZED,
  CLUSTER_NOTE_FABRIC_BUF_SHRINKS,
  CLUSTER_NOTE_CHUNK_PARTIAL_RUNS,
  CLUSTER_NOTE_CHUNK_GATHER_WAITS,
  CLUSTER_NOTE_CHUNK_GATHER_TIMEOUTS,
  CLUSTER_NOTE_AE_RECEIVED,  // one AppendEntries request reached the handler; value: its entry count
};
void cluster_server_note(ClusterState* cluster, ClusterServerNote note, uint64_t value);
// The 16 figures an accepted snapshot reply carries: each lane's applied seq (lane 0 of a single-lane node falls
// back to the node's applied position).
void cluster_snapshot_reply_values(ClusterState* cluster, uint64_t out[16]);
// 1 when every voter (and every peer entry not removed) supports every feature bit of mask: this node by the
// features it advertises, a peer by the mask it advertised, a voter without a peer entry never. 1 for mask 0.
int cluster_all_voters_support(ClusterState* cluster, uint64_t mask);
// 1 when a peer entry not marked removed has node_id (0 for node id 0 or this node).
int cluster_peer_is_member(ClusterState* cluster, uint64_t node_id);
// Where a request runs, as cluster_route_with_flags with no read flags: writes 0 here (no peers, or this node leads)
// or 1 forward to the leader; a read 2 or a refusal 3 to 6. Writers call it to learn whether they may still write.
int cluster_route(ClusterState* cluster, int write, uint64_t routing_key);
// Hands leadership to the target node, holding writes while it catches up: 0 once CTRL_TIMEOUT_NOW was sent, or
// non-zero with a reason in text.
int cluster_transfer_leadership(ClusterState* cluster, uint32_t target_node_id, char* text, size_t text_size);
// The routing of one request (read_flags below): 0 serve here (a write), 1 forward to the leader, 2 serve here (a
// read), 3 read must target the leader or the query port, 4 leader read quorum unavailable (no lease, read index
// failed, catch-up failed, raft-meta fault), 5 read-your-writes waiters full, 6 client sequence unknown. A read
// naming a client sequence (routing_key, 0 none) may wait, bounded by read_catchup_timeout_ms, until it is applied.
constexpr uint32_t CLUSTER_READ_FOLLOWER_OK = 1;   // the client lets a follower serve the read
constexpr uint32_t CLUSTER_READ_LINEARIZABLE = 2;  // confirm leadership with a read index first
enum ClusterRoute : int {
  CLUSTER_ROUTE_WRITE_HERE = 0,
  CLUSTER_ROUTE_FORWARD = 1,
  CLUSTER_ROUTE_READ_HERE = 2,
  CLUSTER_ROUTE_READ_LEADER_ONLY = 3,
  CLUSTER_ROUTE_READ_QUORUM_DOWN = 4,
  CLUSTER_ROUTE_RYW_FULL = 5,
  CLUSTER_ROUTE_SEQ_UNKNOWN = 6,
};
ClusterRoute cluster_route_with_flags(ClusterState* cluster, int write, uint64_t routing_key, uint32_t read_flags);
// The read-your-writes wait: 0 once this node applied min_batch_seq (at once for 0 or a null state); -1 timed out
// or shutting down, -2 too many event threads wait or this dispatch used its allowance, -3 the sequence stayed
// beyond every batch this node knows exists (at once on the leader). wait_limit is the bound in ms, 0 meaning
// read_catchup_timeout_ms. Every failure counts one read_catchup_timeouts_total.
int cluster_wait_for_client_seq(ClusterState* cluster, uint64_t min_batch_seq, uint32_t wait_limit);
// 0 once the applied seq reached seq (at once for a null state), -1 after timeout_ms or at shutdown (counted as a
// read catch-up timeout).
int cluster_wait_for_seq(ClusterState* cluster, uint64_t seq, uint32_t timeout_ms);
// 1 when this node knows seq exists: applied, committed, covered by the snapshot or held by the local log (a
// follower's freshest log position included); else 0, and 0 for a null state.
int cluster_read_seq_known(ClusterState* cluster, uint64_t seq);
// Forwards one request (or a group of up to 128, in order on one lane) to the leader over the fabric port and
// relays its reply frame: 0 with the leader's reply (header and payload) in reply and its length in *reply_len,
// whatever status that frame carries; else a status to answer here with length 0: 12 outcome unknown or no leader
// reachable, 38 never sent (hold budget, queue age, full lane, proxy stopped), 4 no memory or a group over 128, 19
// no cluster, no peers or a missing argument. recv_ns: monotonic time the server received the request (0 now).
// The group form fills one status and length per item and answers the last non-zero item status.
uint32_t cluster_proxy_batch_submit_at(ClusterState* cluster, const uint8_t header[24], const uint8_t* payload,
                                       uint8_t* reply, uint32_t reply_cap, uint32_t* reply_len, uint64_t recv_ns);
uint32_t cluster_proxy_batch_submit(ClusterState* cluster, const uint8_t header[24], const uint8_t* payload,
                                    uint8_t* reply, uint32_t reply_cap, uint32_t* reply_len);
uint32_t cluster_proxy_batch_submit_many_at(ClusterState* cluster, const uint8_t* const* headers,
                                            const uint8_t* const* payloads, uint8_t* const* replies,
                                            const uint32_t* reply_caps, uint32_t* reply_lens, uint32_t* statuses,
                                            uint32_t count, uint64_t recv_ns);
uint32_t cluster_proxy_batch_submit_many(ClusterState* cluster, const uint8_t* const* headers,
                                         const uint8_t* const* payloads, uint8_t* const* replies,
                                         const uint32_t* reply_caps, uint32_t* reply_lens, uint32_t* statuses,
                                         uint32_t count);
// One synchronous forward over the leader's peer RPC connection (the path when batching is off).
uint32_t cluster_proxy_request(ClusterState* cluster, const uint8_t header[24], const uint8_t* payload, uint8_t* reply,
                               uint32_t reply_cap, uint32_t* reply_len);
// The proxy workers running and their busy time (ns), for the metrics snapshot's stage figures.
void cluster_proxy_stage_figures(ClusterState* cluster, uint64_t* workers, uint64_t* busy_ns);

// ---------------------------------------------------------------------------------------------------------------
// What the version request reports: the control-frame versions this build speaks and this node's capacity rating.
// The control-frame version range: both 8.
void cluster_ctrl_version_range(uint32_t* min_out, uint32_t* max_out);
// One node's capacity rating, the element the cluster's rating summary combines.
struct CapacityRating {
  uint32_t node_id;
  uint32_t rated_ops;   // sustained transfers per second at the SLO
  uint16_t slo_ms;      // write-latency objective the rate was measured at
  uint8_t state;        // 0 not advertised, 1 unrated, 2 rated, 3 stale or unverifiable
  uint32_t record_crc;  // CRC-32 of the autotune record the rating came from
  uint32_t memory_mib;  // usable memory of the node
};
constexpr uint8_t CAPACITY_RATING_UNRATED = 1;
constexpr uint8_t CAPACITY_RATING_RATED = 2;
constexpr uint8_t CAPACITY_RATING_STALE = 3;  // stale or unverifiable record
// Stores this node's rating in the state; the reader fills out with it (unrated, every other field 0, before one
// was stored or for a null state).
void cluster_set_self_rating(ClusterState* cluster, const CapacityRating* rating);
void cluster_self_rating(ClusterState* cluster, CapacityRating* out);
// The daemon's view of leadership hand-off, ratings and genesis gates.
// The shutdown hand-off: 1 complete, 0 nothing to hand off (no peers, or not leader), -1 failed or unconfirmed.
int cluster_shutdown_handoff(ClusterState* cluster, uint32_t timeout_ms);
// The cluster's rating as one node sees it (zero-filled before every computation): rated only when every voter is
// rated at the same SLO, bounded by the slowest voter; otherwise the first voter in node-id order that prevented it
// and why (a follower relays its leader's summary).
constexpr uint32_t CLUSTER_RATING_WHY_BYTES = 96;
enum ClusterRatingWhy : uint8_t {
  RATING_WHY_RATED = 0,
  RATING_WHY_NOT_ADVERTISED = 1,
  RATING_WHY_STALE = 2,
  RATING_WHY_UNRATED = 3,
  RATING_WHY_OTHER_SLO = 4,
  RATING_WHY_NO_VOTERS = 5,
};
struct ClusterRatingSummary {
  uint32_t rated;           // 1 when every voter is rated at the same SLO
  uint32_t rated_ops;       // the smallest rated ops among the voters
  uint16_t slo_ms;          // the common SLO
  uint32_t voters;          // voters considered
  uint32_t spread_pct;      // (largest - smallest) x 100 / largest; 0 when the largest is 0
  uint32_t min_memory_mib;  // smallest non-zero usable memory among the voters considered
  uint32_t failing_voter;   // the first voter that prevented a rating
  uint8_t why_code;         // ClusterRatingWhy
  char why_text[CLUSTER_RATING_WHY_BYTES];
};
// Under the main mutex (the _locked form: the caller holds it). A null state has no voters.
void cluster_rating_compute(ClusterState* cluster, ClusterRatingSummary* out);
void cluster_rating_compute_locked(ClusterState* cluster, ClusterRatingSummary* out);
// The write ceiling a quorum of voters admits, in transactions per second, or 0xFFFFFFFF when nothing bounds it
// (a null state too): the highest ceiling a majority of the voters reaches, where a peer not heard within
// window_ms counts 0. voter_count gets the voters considered, voter_id the first voter whose ceiling is the result
// (0 when none).
uint32_t cluster_at6_quorum_ceiling(ClusterState* cluster, uint32_t window_ms, uint32_t* voter_count,
                                    uint32_t* voter_id);
// Stores this node's advertised write ceiling (-1 none), which every control frame it sends carries.
void cluster_set_at6_ceiling(ClusterState* cluster, int64_t ceiling);
// The genesis gates every voter and peer allows: this node's mask ANDed with each voter's and each live peer's (a
// voter without a peer entry makes it 0). Peers advertise theirs in their control frames (0 until heard).
uint32_t cluster_genesis_common(ClusterState* cluster);

// ---------------------------------------------------------------------------------------------------------------
// What history retention asks of the cluster.
// 1 when no barrier of the current term is pending on this node, or it is committed and applied (a null state
// too); 0 for a clustered node that does not lead, or leads in another term than term (0: the current one).
int cluster_leader_barrier_applied(ClusterState* cluster, uint64_t term);
// The largest skew the engine's clock observed in a peer's timestamps, in ms (0 without a state or an engine).
uint64_t cluster_max_peer_skew_ms(ClusterState* cluster);

// ---------------------------------------------------------------------------------------------------------------
// What the event-loop ingress asks of the cluster: its read-your-writes waits are bounded per listener.
// Binds the calling event thread to the listener's shared wait counter and its limit (threads never bound have no
// limit); dispatch_begin gives the thread a fresh wait allowance before each ready connection's requests.
#include <atomic>
void cluster_read_wait_bind_thread(std::atomic<uint32_t>* shared_waits, uint32_t limit);
void cluster_read_wait_dispatch_begin(void);

// ---------------------------------------------------------------------------------------------------------------
// What the follower replication endpoints ask of the cluster. TODO: snapshot bases land with chain repair and
// catch-up.
struct WalState;
struct LedgerEngine;
// The term rules and the log-matching test of one AppendEntries: 1 (code 0, match = the lane commit) when the entries
// may be appended, else 0 with the AppendRejectCode and the position the leader resumes from. Adopts a newer term
// (persisted first) and its leader; takes and releases the main mutex before reading the WAL.
int cluster_accept_append(ClusterState* cluster, uint32_t lane, uint32_t lane_count, WalState* wal, uint64_t term,
                          uint32_t leader, uint64_t prev_index, uint64_t prev_term, uint32_t* code, uint64_t* match);
// Term gates: a chain repair passes only from the known leader of this node's term (a newer term is adopted, leader
// unknown, and still refused); a snapshot chunk passes at this term or a newer one (adopted with its leader), else
// code 1 stale or 3 when the newer term cannot be persisted.
int cluster_accept_chain_repair(ClusterState* cluster, uint64_t term, uint32_t leader);
int cluster_accept_snapshot(ClusterState* cluster, uint64_t term, uint32_t leader, uint32_t* code);
void cluster_mark_committed(ClusterState* cluster, uint32_t lane, uint64_t seq, uint64_t term, uint32_t leader);
void cluster_vote_abstain_recheck(ClusterState* cluster);
// 1 when a truncation from lowest removed frames whose state the engine had applied (kind 0 quorum failure, 1 latch
// retry, 2 AppendEntries conflict, 3 chain repair); counts, logs and, by default, fails the WAL closed and halts.
int cluster_check_truncation_stranded(ClusterState* cluster, uint32_t lane, uint64_t lowest, uint32_t kind);
// The lane's follower match position: raised (maximum) after an accepted append, lowered after a chain repair's cut
// (the appended position with it); both under the engine's follower append lock.
void cluster_follower_match_raise(ClusterState* cluster, uint32_t lane, uint64_t seq);
void cluster_follower_match_lower(ClusterState* cluster, uint32_t lane, uint64_t seq);
// The lane's and the node-wide snapshot base positions (0 none).
uint64_t cluster_lane_snapshot_base(ClusterState* cluster, uint32_t lane);
uint64_t cluster_snapshot_base(ClusterState* cluster);
// The install hold that keeps a node being installed from campaigning: each chunk's activity sets it (and stamps
// the time), an install that did not proceed releases it, a finished one clears it and arms the post-install
// AppendEntries trace.
void cluster_note_snapshot_install_activity(ClusterState* cluster);
void cluster_release_snapshot_install_hold(ClusterState* cluster);
void cluster_note_snapshot_install_done(ClusterState* cluster);
// Begins the full-copy sync of the install gap an installed snapshot left (fullsync_driver.cpp), when the
// join-full-sync feature is active and join_full_sync on: 0 (begun, or nothing to begin), -1 when beginning failed.
int fullsync_begin_after_install(LedgerEngine* engine, uint64_t seq, uint64_t previous_in_progress);

// ---------------------------------------------------------------------------------------------------------------
// What cluster administration (the reconfiguration and promote-standby requests) asks of the cluster.
struct LedgerEngine;
// The one-membership-change-at-a-time gate: 1 taken (a try every 5 ms until timeout_ms passes), 0 not taken (or a
// null state); end releases it.
int cluster_config_change_begin(ClusterState* cluster, uint32_t timeout_ms);
void cluster_config_change_end(ClusterState* cluster);
// The next membership configuration seq: above the applied configuration's and every seq minted before.
uint64_t cluster_mint_config_seq(ClusterState* cluster);
// The transition checks and the joint derivation are declared with the membership configuration above.
// 0 when the proposed voters form a live, caught-up quorum; 1 refused with message (what names the caller).
int cluster_strict_reconfig_check(ClusterState* cluster, const ClusterConfig* current, const ClusterConfig* proposed,
                                  const char* what, char* message, size_t message_size);
// 1 while the join-full-sync feature is activated (the engine's feature mask), else 0.
int cluster_join_full_sync_active(ClusterState* cluster);
// Replicates the frame at seq to a quorum and waits: 0 or a status. TODO: lands with log replication; a node
// without peers has nothing to replicate (0), a cluster state has no quorum yet (12).
uint32_t cluster_replicate_batch(ClusterState* cluster, LedgerEngine* engine, const uint8_t* bytes, uint32_t len,
                                 uint64_t seq);

// Topology policies of a configuration: names, and validation findings (severity 1 WARN, 2 REJECT). Pure
// functions, no lock (ledger_cluster_topology.cpp).
enum TopologyPolicy : uint32_t {
  TOPOLOGY_POLICY_NONE = 0,
  TOPOLOGY_POLICY_SINGLE_REGION_HA = 1,
  TOPOLOGY_POLICY_REGIONAL_VOTERS = 2,
  TOPOLOGY_POLICY_PRIMARY_WITH_DR = 3,
  TOPOLOGY_POLICY_CUSTOM = 4,
};
constexpr uint32_t TOPOLOGY_SEVERITY_WARN = 1;
constexpr uint32_t TOPOLOGY_SEVERITY_REJECT = 2;
struct TopologyIssue {
  uint32_t severity;
  char message[160];
};
// 0 with the policy named by text (exact, case-sensitive), -1 for a null argument or an unknown name.
int cluster_config_topology_policy_from_str(const char* text, TopologyPolicy* out);
// The policy's name, "unknown" for a value without one.
const char* cluster_config_topology_policy_str(TopologyPolicy policy);
// The highest severity found (0 none, 1 WARN, 2 REJECT); issues (optional) gets the first capacity findings in the
// order found, out_count (optional) the total, which may exceed capacity. A null configuration or policy "none"
// finds nothing. In order: voters without a region rejected, learners without one warned about, an even voter
// count warned about, the policy's own rule, then two voters in two regions (no witness) warned about.
uint32_t cluster_config_topology_validate(const ClusterConfig* config, TopologyPolicy policy, TopologyIssue* issues,
                                          uint32_t capacity, uint32_t* out_count);

// Standby choice: among the config's learners of exactly that group whose candidate entry is eligible (caught up),
// the highest topology priority, ties to the lowest node id; 0 with a reason in msg when none.
struct StandbyCandidate {
  uint32_t node_id;
  uint8_t eligible;
};
uint32_t cluster_config_pick_standby(const ClusterConfig* config, const char* group, const StandbyCandidate* candidates,
                                     uint32_t count, char* msg, size_t msg_size);

// One peer's join state as the promotion checks read it (copied under the main mutex).
constexpr uint8_t CLUSTER_JOIN_DEDUP_OK = 0x01, CLUSTER_JOIN_MIGRATE_OK = 0x02, CLUSTER_JOIN_HISTORY_OK = 0x10;
struct ClusterPeerJoinView {
  uint32_t node_id;
  uint8_t join_flags;
  uint64_t flags_term;          // term in which the peer reported join_flags
  uint64_t lane_match[16];      // per-lane match positions
  uint64_t supported_features;  // feature mask the peer supports
};
// 1 with the peer's entry (its reported join flags 0x01, 0x02 and 0x10 with their term, its per-lane match and
// features), 0 when node_id is no peer in the table or a removed one.
int cluster_peer_join_view(ClusterState* cluster, uint32_t node_id, ClusterPeerJoinView* out);
// Test only: while set, cluster_strict_reconfig_check allows every proposal (server tests without live peers).
void cluster_test_set_strict_reconfig_allow(int allow);

// ---------------------------------------------------------------------------------------------------------------
// Names and profiles the metrics snapshot prints for replication and full sync.
// The full-sync run and meta state names: "idle", "syncing", "finishing", "waiting_for_sources", "over_budget",
// "disabled", "failed" for codes 0 to 6, else "unknown".
const char* fullsync_run_state_name(uint32_t state);
// The AppendEntries pipeline reset reasons in record order: term, log_reject, reject, transport, error_reply,
// ack_mismatch, chain, other; "unknown" past them.
const char* cluster_ae_pipe_reset_reason_name(uint32_t reason);
// The heartbeat-commit thread's holds, hold ns and mark ns. TODO: lands with replication's heartbeat-commit thread;
// all 0 until then.
void cluster_hb_commit_prof_get(uint64_t out[3]);

// ---------------------------------------------------------------------------------------------------------------
// The full-copy join journal (fullsync.dat): the progress of filling an install gap with the voters' history,
// rewritten durably after every adopted partition and stage change, removed when the join completes. The file is
// the magic, the body length, a zero word, the 3,136-byte body, its CRC-32 and a zero word; the body decodes
// losslessly into LedgerFullsyncProgress (every byte of it is one of the fields below).
constexpr const char* LEDGER_FULLSYNC_FILE = "fullsync.dat";
constexpr size_t LEDGER_FULLSYNC_RECORD_SIZE = 3136;  // the body
constexpr size_t LEDGER_FULLSYNC_FILE_SIZE = 3160;
constexpr uint64_t LEDGER_FULLSYNC_MAGIC = 0x14E595346ULL;  // "FSYN", then version 1
constexpr uint32_t LEDGER_FULLSYNC_PARTITIONS_MAX = 64;
constexpr size_t LEDGER_FULLSYNC_PARTITION_BYTES = 48;
constexpr uint64_t LEDGER_FULLSYNC_RESERVED_IDS = uint64_t(1) << 24;  // segment ids one join reserves
constexpr uint32_t LEDGER_FULLSYNC_STAGE_SYNCING = 1;                 // partitions being adopted
constexpr uint32_t LEDGER_FULLSYNC_STAGE_ADOPTED = 2;                 // every partition adopted
constexpr uint32_t LEDGER_FULLSYNC_STAGE_REBUILT = 3;                 // query indexes rebuilt and published
constexpr uint32_t LEDGER_FULLSYNC_PART_PENDING = 0;
constexpr uint32_t LEDGER_FULLSYNC_PART_ADOPTED = 2;  // 1 is read as not adopted and never written

// One bucket of the range (48 bytes on disk, in this order).
struct LedgerFullsyncPartition {
  uint32_t state;        // LEDGER_FULLSYNC_PART_*
  uint32_t adoptions;    // times committed
  uint64_t source_node;  // whose records were adopted
  uint64_t records;      // records written
  uint64_t bytes;        // records x 384
  uint64_t first_segment, last_segment;  // 0 and 0 when it wrote none
};
// The decoded body (64 bytes of header, then one record per partition; those past the count stay zero).
struct LedgerFullsyncProgress {
  uint64_t hi;  // the label: top of the history range (lo, hi] being synced
  uint64_t lo;
  uint64_t bucket_first;  // ledger_history_bucket_geometry of (lo, hi]
  uint32_t bucket_shift, partition_count;
  uint64_t seg_first, seg_end, seg_next;  // the reserved ids [first, end) and the next free one
  uint32_t stage;                         // LEDGER_FULLSYNC_STAGE_*
  uint32_t reserved;                      // written 0; 1 is accepted when reading
  LedgerFullsyncPartition partitions[LEDGER_FULLSYNC_PARTITIONS_MAX];
};

// "<dir>/fullsync.dat" into out: 0, or -1 when it does not fit (or a null argument).
int ledger_fullsync_path(const char* dir, char* out, size_t size);
// A fresh stage-1 body for (lo, hi] over the reserved ids [seg_first, seg_end), every partition pending: 0, or -1
// (lo >= hi, seg_first 0 or not below seg_end, or more than 64 buckets).
int ledger_fullsync_init(LedgerFullsyncProgress* progress, uint64_t lo, uint64_t hi, uint64_t seg_first,
                         uint64_t seg_end);
// 1 when the body passes every check a journal must pass to be read, written or acted on, else 0.
int ledger_fullsync_valid(const LedgerFullsyncProgress* progress);
// The 3,160 file bytes of a body, and back. The parse answers 0, or -1 with errno EINVAL for anything but an
// intact file of a valid body.
void ledger_fullsync_encode(const LedgerFullsyncProgress* progress, uint8_t out[LEDGER_FULLSYNC_FILE_SIZE]);
int ledger_fullsync_parse(const uint8_t* file, size_t len, LedgerFullsyncProgress* progress_out);
// 1 a valid journal read (progress filled), 0 the file does not exist (no join in force), -1 a damaged file (errno
// EINVAL) or a failed open or read (its errno). Never "no join" for a file that exists.
int ledger_fullsync_read(const char* path, LedgerFullsyncProgress* progress_out);
// Durable replace through "<path>.tmp": 0, or -1 with errno (EINVAL an invalid body, ENAMETOOLONG, or the failing
// step's). On failure the temporary file is gone and the old journal or the new one stands, never a torn one.
int ledger_fullsync_write(const char* path, const LedgerFullsyncProgress* progress);
// Unlinks the journal and syncs its directory: 0 (also when it was already gone), or -1 with errno.
int ledger_fullsync_remove(const char* path);

// ---------------------------------------------------------------------------------------------------------------
// The cluster state every engine holds from its open: identity and role, term and vote, the peer table, the
// membership configurations and the threads. A node without peers leads itself at term 1 and runs no thread.
// Created zero-filled by cluster_state_alloc and never copied or moved (threads hold its address).
#include <netinet/in.h>
#include <pthread.h>

#include "foundation/ledger_config.h"
#include "foundation/ledger_wire.h"

constexpr uint32_t LEDGER_MAX_NODES = 128;  // peer table slots
struct ClusterTcpFabric;
// Simulation hooks: a control frame to a peer, and one data-plane request and its reply. Non-zero fails the send.
typedef int (*ClusterCtrlSendHook)(void* ctx, uint32_t peer_node_id, const uint8_t* frame, uint32_t len);
typedef int (*ClusterRpcHook)(void* ctx, uint32_t peer_node_id, const uint8_t* request, uint32_t request_len,
                              uint8_t* response, uint32_t response_cap, uint32_t* response_len);
constexpr uint32_t CLUSTER_LANES = 16;
constexpr uint32_t CLUSTER_ADDR_BYTES = 64;
constexpr uint32_t CLUSTER_PATH_BYTES = 320;
// Peer entries a configuration named only by an uncommitted frame may not push the table past.
constexpr uint32_t CLUSTER_SPECULATIVE_PEER_CAP = 96;

// A member's say in quorums: both halves for a stable voter, its phase bits in a joint configuration.
enum VoterPhase : uint8_t {
  VOTER_PHASE_NONE = 0,
  VOTER_PHASE_OLD = 1,
  VOTER_PHASE_NEW = 2,
  VOTER_PHASE_BOTH = 3,
};

// One peer's replica worker: the quorum wait posts {target seq, term, lane} under the mutex; the worker thread (or
// the simulation step) runs one replication cycle towards the peer and answers whether the peer now holds the
// target durably.
struct ReplicaWorker {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  uint8_t request_pending, running, done, stop;
  uint64_t target_seq;
  uint64_t request_term;  // the leader term the request was posted in
  uint32_t peer_index;
  uint32_t lane;
  int result;             // 1: the peer holds target_seq durably
  uint64_t answered_seq;  // the target_seq result belongs to
  struct ClusterState* cluster;
  uint8_t* request_buf;  // reused for requests sent one at a time
  uint32_t request_cap;
  pthread_t thread;
  uint8_t thread_started;
  uint8_t sync_ready;  // mutex and condition initialised
};

struct ClusterPeer {
  uint32_t node_id;
  uint8_t role;  // CLUSTER_ROLE_VOTER or CLUSTER_ROLE_LEARNER
  uint8_t evicted_voter;
  uint8_t removed;             // in neither the applied nor the log configuration; the slot is kept
  uint8_t added_by_reconcile;  // came from a configuration rather than a peer_<n> key
  char client_addr[CLUSTER_ADDR_BYTES];
  char fabric_addr[CLUSTER_ADDR_BYTES];
  char heartbeat_addr[CLUSTER_ADDR_BYTES];
  char query_addr[CLUSTER_ADDR_BYTES];
  // The heartbeat address resolved for datagrams (heartbeat_sa_len 0: unresolved) and the last attempt's time.
  uint8_t heartbeat_sa[128];
  uint32_t heartbeat_sa_len;
  uint64_t resolve_attempt_ms;
  uint8_t replica_running;
  // The data-plane RPC connection to the peer's fabric address (-1 none), under its own lock; the stage of the last
  // RPC failure (0 none) and whether the peer is marked failed.
  int rpc_fd;
  pthread_mutex_t rpc_mutex;
  uint32_t rpc_fail_stage;
  uint8_t rpc_failed;
  // Compatibility as the peer's control frames state it: key format (last received, last logged; 255 marks
  // "not stated" reported), retention and segment table last reported, highest wire and control versions.
  uint8_t key_format_code, key_format_logged;
  uint32_t retention_code_seen;
  uint32_t seg_max_seen, seg_records_seen;
  uint8_t max_wire_version, max_ctrl_version;
  // What the peer advertised of its capacity (packed words, written by the receiver, read without the lock).
  std::atomic<uint64_t> rating_word;    // rated ops | SLO ms << 32 | state << 48
  std::atomic<uint64_t> rating_word2;   // record CRC | memory MiB << 32
  std::atomic<uint64_t> summary_word;   // leader summary: rated ops | SLO << 32 | state << 48 | why << 56
  std::atomic<uint64_t> summary_word2;  // failing voter | smallest memory MiB << 32
  std::atomic<uint32_t> resource_ceiling;
  // Election frames received from the peer, and by kind: pre-vote request, pre-vote response, vote request, vote
  // response.
  std::atomic<uint64_t> election_rx;
  std::atomic<uint64_t> election_rx_kind[4];
  uint64_t last_heard_ms;
  uint64_t readmitted_ms;
  uint32_t node_flags;     // as the peer last reported them
  uint64_t reported_term;  // the term the peer last reported
  uint64_t supported_features;
  std::atomic<uint32_t> genesis_mask;  // genesis gates the peer advertises (0 until it has reported)
  // Replication cursors per lane (next to send, highest acknowledged durable): atomics, read without a lock by the
  // quorum wait, reclaim floors and metrics; written by the reply bookkeeping and the heartbeats.
  std::atomic<uint64_t> next_index[CLUSTER_LANES];
  std::atomic<uint64_t> match_index[CLUSTER_LANES];
  uint64_t transfer_excluded_until_ms;
  uint64_t disk_pressure_ms;
  // ---- Liveness the heartbeats keep (ledger_cluster_heartbeat.cpp writes; leases, transfer and the strict check
  // read them under the main mutex).
  uint8_t heard;                                     // anything was heard from the peer
  uint8_t suspect;                                   // set by the transport, cleared by a liveness note
  std::atomic<uint64_t> applied_seq[CLUSTER_LANES];  // as the peer last reported
  std::atomic<uint64_t> durable_seq[CLUSTER_LANES];  // the peer's durable position (log replication's, lowered here)
  uint64_t lane0_advance_ms;
  uint64_t heard_term;              // the term the peer was last heard in at lane 0
  uint64_t node_flags_term;         // the term node_flags came with
  uint64_t disk_critical_since_ms;  // 0 when its last acknowledgement did not report disk critical
  char topo_region[40], topo_zone[40], topo_domain[64], topo_group[40];
  uint32_t topo_priority;
  uint8_t topo_known;
  uint64_t ack_ms;  // the last acknowledgement's time
  // The echo record: the last round the peer acknowledged in echo_term and the leader clock it was sent at.
  uint64_t echo_round, echo_leader_clock_ms, echo_term;
  uint64_t repair_ms;
  // Snapshot forcing: the apply-stall watch {position, since}, the last forced reset, the last "force skipped" line,
  // and a chain-guard reset the next replica cycle owes the peer (its chain state lives under the rpc_mutex).
  uint64_t apply_stall_pos, apply_stall_since_ms;
  uint64_t snapshot_force_ms;
  std::atomic<uint64_t> force_skip_log_ms;
  std::atomic<uint8_t> chain_reset_pending;
  // ---- Log replication's view of the peer (filled by replication; read by the strict check and transfers).
  uint8_t lane_count_mismatch;
  uint64_t ae_answered_term;  // the term in which it last answered an AppendEntries request
  uint64_t last_progress_ms;
  uint32_t send_fail_count;
  // ---- Heartbeat peer fields added below.
  // ---- AppendEntries builder and pipeline window (ledger_cluster_ae.cpp), under the peer's rpc_mutex except the
  // atomics, which other threads read without it.
  // ---- AppendEntries builder peer fields added below.
  std::atomic<uint32_t> max_payload;           // the follower's stated limit (reply byte 20); 0 on a new connection
  std::atomic<uint32_t> consecutive_failures;  // counted transport failures in a row, toward the next halving
  std::atomic<uint32_t> shift;                 // 0..8: the byte budget is shifted right by it
  std::atomic<uint64_t> highest_cursor;        // the highest send cursor seen; passing it clears the shift
  struct AePipe* ae_pipe;                      // the pipeline window, null while none is allocated
  std::atomic<uint32_t> ae_inflight;           // gauge: requests in flight on the window
  std::atomic<uint64_t> ae_oversize_total, ae_rebuilt_total,
      ae_pipe_resets;  // ---- Replica worker peer fields added below (ledger_cluster_replica.cpp).
  ReplicaWorker worker;
  // Per lane: non-zero while a hash-chain question about the peer is open; a not-before time for re-posting the
  // peer (the quorum wait reads it without the lock).
  std::atomic<uint64_t> chain_hold[CLUSTER_LANES];
  std::atomic<uint64_t> pause_until_ms[CLUSTER_LANES];
  // The next seq last seen by a success and when it last changed.
  std::atomic<uint64_t> progress_seq, progress_ms;
  // Snapshot shipping: failures in a row (at most 24), the earliest next attempt, the term the count belongs to,
  // and a pending request with the position it was raised at (cleared once lane 0's applied position passes it).
  uint32_t snapshot_failures;
  uint64_t next_snapshot_ms, snapshot_fail_term;
  std::atomic<uint8_t> snapshot_pending;  // raised by the heartbeats (main mutex), cleared by the replica worker
  std::atomic<uint64_t> snapshot_pending_seq;
  // Chain verification: the mode the peer last reported and when, whether the missing-trailer line was logged, the
  // last mode logged as mismatching (256: none).
  std::atomic<uint32_t> chain_mode_seen;
  uint64_t chain_mode_seen_ms;
  uint8_t chain_trailer_missing_logged;
  uint32_t chain_mismatch_logged_mode;
  // Per lane, the chain classification state (ledger_cluster_chain.cpp), under the rpc_mutex; the two atomics are
  // read by the gauges without it.
  struct ChainLane {
    uint64_t repair_seq;  // the divergence seq of the last repair
    uint32_t repairs_at_seq, repairs_total, clean_acks;
    uint64_t unrepairable_seq, unrepairable_until_ms;  // the cached verdict (until 0: none)
    uint64_t episode_start_ms, next_retry_ms;          // the unclassified episode (start 0: none)
    uint32_t attempts;
    uint64_t evidence_head_seq, evidence_committed;
    std::atomic<uint8_t> evidence_pending, unclassifiable;
  } chain[CLUSTER_LANES];
  // Rate-limit stamps of the catch-up lines, the last refusal time, and the cycle's counters.
  std::atomic<uint64_t> catchup_exit_log_ms, catchup_rpc_log_ms;
  std::atomic<uint64_t> last_refusal_ms;
  std::atomic<uint64_t> ae_requests_total, ae_entries_total, ae_bytes_total, ae_failures_total, ae_acks_total,
      ae_refusals_total;
  // ---- Follower bookkeeping peer fields added below (ledger_cluster_follower.cpp).
  // Times on the cluster clock (0 none) of the peer's last AppendEntries answer, last success and last rejection in
  // this node's leading term, and its first success; first_success_wait_ms is set by whoever waits for that first
  // success (a new peer's catch-up) and cleared when it comes. disk_pressure_ms above is its disk-low-since time.
  std::atomic<uint64_t> ae_answer_ms, ae_success_ms, ae_first_success_ms, ae_first_success_wait_ms, ae_reject_ms;
  std::atomic<uint64_t> ae_rejects_total;
  // ---- Snapshot shipping peer fields (ledger_cluster_snapshot.cpp), under the peer's rpc_mutex: the chain mode last
  // logged for a refused install (0 none), the term of its last completed install, failed simulated chunk tries.
  uint32_t snapshot_mode_logged;
  uint64_t install_term;
  uint64_t snapshot_chunk_retries;
  // ---- Lag and reclaim peer fields added below (ledger_cluster_lag.cpp).
  // The release point of a peer let go from the reclaim floor under ring pressure (0 none; under the main mutex,
  // atomic for the metrics): until its lane 0 applied position reaches it the peer holds no floor.
  std::atomic<uint64_t> reclaim_release_seq;
  std::atomic<uint64_t> lag_excluded_log_ms;  // the last "lag_peer_excluded_held_back" line about the peer
  // ---- Leader maintenance peer fields added below (ledger_cluster_lmaint.cpp).
};

// Voter phases for readers that take no lock: written under the main mutex, read through seq (odd while it is
// rewritten; a reader that sees it change retries).
struct ClusterAdmitPhaseCache {
  std::atomic<uint64_t> seq;
  std::atomic<uint8_t> peer_phase[LEDGER_MAX_NODES];
  std::atomic<uint8_t> self_phase;
  std::atomic<uint8_t> orphan_phase[CLUSTER_MAX_MEMBERS];  // voters without a peer entry: counted, never acking
  std::atomic<uint32_t> orphan_count;
  std::atomic<uint8_t> joint;
  std::atomic<uint8_t> from_log;
  // The configuration the cache was built from (under the main mutex only).
  uint8_t built;
  uint8_t kind;
  uint32_t member_count;
  uint64_t config_seq, config_term;
};

// What the cluster asks of the engine above it, installed by the engine open (every hook optional; a null hook,
// like a state without an engine, answers as a node with nothing latched and no feature activated).
struct ClusterEngineHooks {
  uint64_t (*features_activated)(void* ctx);   // the cluster's activated feature mask
  uint64_t (*replay_hole_seq)(void* ctx);      // the replay-hole latch's seq, 0 none
  int (*control_account_diverged)(void* ctx);  // the control-account-diverged latch
  int (*dedup_rebuild_missing)(void* ctx);     // the dedup-rebuild-missing latch
  uint64_t (*applied_watermark)(void* ctx);    // the contiguous applied watermark (0 unknown)
  // ---- Commit tracking hooks added below.
  // Applies the lane's committed frames from the local WAL up to seq; *applied_out gets the engine's applied position
  // reached (LedgerStatus: ERR_NOT_FOUND and ERR_WRONG_PHASE when nothing could be applied yet).
  uint32_t (*apply_committed_wal_gap)(void* ctx, uint32_t lane, uint64_t seq, uint64_t* applied_out);
  // ---- Quorum failure hooks added below.
  uint64_t (*applied_frames_seq)(void* ctx);  // the highest seq whose state-carrying frame was applied (0 unknown)
  void (*halt)(void* ctx, const char* event, const char* reason);  // halts the engine (sticky), logging reason
  // ---- Readiness hooks added below.
  int (*engine_halted)(void* ctx);
  int (*settle_order_degraded)(void* ctx);
  // 1 with the latched status while the engine's open WAL is marked unhealthy, else 0.
  int (*wal_unhealthy)(void* ctx, uint32_t* status);
  uint64_t (*published_batch_seq)(void* ctx);  // the engine's last published batch sequence
  // ---- Routing hooks added below.
  uint64_t (*next_global_batch_seq)(void* ctx);  // the next global batch seq the engine hands out (0 not in use)
  void (*noop_frame_applied)(void* ctx, uint64_t seq);
  uint64_t (*peer_skew_max_ms)(void* ctx);  // the largest peer skew the engine's clock observed
  // ---- Leader maintenance hooks added below.
  // A maintenance change's commit, done as the producer: a fresh global batch seq (0 on a single lane), the note of
  // a committed frame that could not be read back (label names the step), the apply (unstarted gets up to cap node
  // ids of peers whose replica thread does not run, *n their count; a LedgerStatus), and the applied mark.
  uint64_t (*reserve_global_batch_seq)(void* ctx);
  void (*config_frame_stepped_over)(void* ctx, uint64_t seq, const char* label);
  uint32_t (*apply_config_frame)(void* ctx, const struct WalFrameHeader* header, const uint8_t* payload, uint32_t len,
                                 uint32_t* unstarted, uint32_t cap, uint32_t* n);
  void (*metadata_frame_applied)(void* ctx, uint64_t seq);
  // ---- Snapshot shipping hooks added below.
  uint64_t (*install_generation)(void* ctx);                   // raised by every snapshot install on this node
  int (*snapshot_ships_uncovered)(void* ctx);                  // 1 when a snapshot shipped now lacks cold-tier coverage
  int (*build_shipping_snapshot)(void* ctx, const char* dir);  // 0 built, -2 dedup section unusable, else failed
  // ---- Full-copy sync hooks added below: the history floor and the install gaps (at most capacity, 16 kept).
  // The driver runs only over an engine that installed them.
  uint64_t (*history_floor)(void* ctx);
  uint32_t (*install_gaps)(void* ctx, struct SeqRange* out, uint32_t capacity);
  void* ctx;
};

// ---- Write forwarding proxy (ledger_cluster_proxy.cpp, ledger_cluster_proxy_worker.cpp).
constexpr uint32_t PROXY_LANES_MAX = 256;
constexpr uint32_t PROXY_LANE_CAPACITY = 1024;  // frames queued on or in flight through one lane
constexpr uint32_t PROXY_GROUP_MAX = 128;       // frames of one group, and of one worker cycle
constexpr uint32_t PROXY_FREE_RECORDS = 1024;
constexpr uint32_t PROXY_INLINE_PAYLOAD = 512;
struct ProxyPool;

// One forwarded client frame. Only the submitter releases a record; whoever answers it touches it no more after
// setting done under done_mutex.
struct ProxyRequest {
  WireHeader header;          // as received, with the hold budget applied at admission
  uint64_t anchor_ns;         // monotonic: submission, or the hold anchor under a budget
  uint64_t hold_deadline_ns;  // monotonic, 0 none
  const uint8_t* payload;     // inline_payload or an owned allocation (owned_payload)
  uint8_t inline_payload[PROXY_INLINE_PAYLOAD];
  uint8_t owned_payload;
  uint8_t extra;  // allocated beyond the free list: destroyed once released
  uint8_t* reply;
  uint32_t reply_cap;
  uint32_t reply_len;  // copied out by the submitter
  uint32_t status;     // primed ERR_QUORUM_TIMEOUT
  pthread_mutex_t done_mutex;
  pthread_cond_t done_cond;  // on CLOCK_MONOTONIC
  uint8_t done;
  char leader_addr[CLUSTER_ADDR_BYTES];  // stamped by the batcher
  uint32_t leader_id;
  uint32_t dial_timeout_ms;
  uint32_t group_size;  // frames of the group in its first record, 0 in the others
  ProxyRequest* next;
};

// One forwarding lane and its worker. Lock order: queue_mutex and conn_mutex are never held together.
struct ProxyLane {
  ProxyRequest* head;
  ProxyRequest* tail;
  std::atomic<uint32_t> count;  // frames queued on or in flight through the lane
  pthread_mutex_t queue_mutex;
  pthread_cond_t queue_cond;  // on CLOCK_MONOTONIC
  // The connection: written by the worker under conn_mutex, read by the batcher under it (to shut it down).
  int fd;
  uint32_t fd_leader;
  pthread_mutex_t conn_mutex;
  // In-flight facts for the batcher's housekeeping.
  std::atomic<uint32_t> target_leader;  // 0 idle
  std::atomic<uint8_t> cut_leader_change;
  std::atomic<uint64_t> hold_deadline_ns;
  std::atomic<uint8_t> cut_deadline;
  pthread_t thread;
  uint8_t thread_started;
  uint32_t index;
  ProxyPool* pool;
};

struct ProxyPool {
  // The pending queue between submitters and the batcher (under mutex).
  ProxyRequest* head;
  ProxyRequest* tail;
  uint32_t count;
  uint64_t first_ns;  // when the queue last went non-empty
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // on CLOCK_MONOTONIC
  ProxyLane lanes[PROXY_LANES_MAX];
  // The free list (under free_mutex) and the block it came from.
  pthread_mutex_t free_mutex;
  ProxyRequest* free_list;
  ProxyRequest* records;
  // Copied at cluster initialisation.
  uint64_t batch_window_ns;
  uint32_t batch_max, worker_count, lane_capacity;
  // Set under mutex: 1 before the threads start and from the stop on, when every submission is answered at once.
  std::atomic<uint8_t> stop;
  uint8_t sync_ready;
  pthread_t batcher;
  uint8_t batcher_started;
  uint8_t batcher_hold;  // test seam: the batcher leaves the pending queue alone while set (under mutex)
  uint64_t last_reap_ns;
  std::atomic<uint8_t> contact_lost;  // the leader-contact latch
  std::atomic<uint32_t> workers_running;
  // Test seams, null and 0 in production: the clock the proxy's threads bind to, and the contact check applying as
  // though the cluster's threads ran.
  struct VirtualClock* sim_clock;
  uint8_t sim_threads_running;
  ClusterState* cluster;
};

// ---------------------------------------------------------------------------------------------------------------
// Full-copy sync driver (fullsync_driver.cpp): the thread "odb-fullsync" that fills a snapshot-installed node's
// history gap from the voters, partition by partition, adopting only what join_sync_verify_voters of them agree on,
// and then the account metadata history gaps. It runs from cluster start to cluster stop and is idle without a gap.
enum FullsyncRunState : uint32_t {
  FULLSYNC_IDLE = 0,
  FULLSYNC_SYNCING = 1,
  FULLSYNC_FINISHING = 2,
  FULLSYNC_WAITING_FOR_SOURCES = 3,
  FULLSYNC_OVER_BUDGET = 4,
  FULLSYNC_DISABLED = 5,
  FULLSYNC_FAILED = 6,
};
// What the driver publishes for the metrics snapshot (the fullsync_* keys); written by the driver thread only.
struct FullsyncPublished {
  std::atomic<uint32_t> state, meta_state;
  std::atomic<uint64_t> label, partitions_total, partitions_adopted, records_adopted, bytes_adopted, source_node;
  std::atomic<uint64_t> digest_mismatch_total, shared_gap_total, single_voter_adopted_total, crosscheck_fail_total,
      pull_errors_total, digests_consulted_total, digest_splits_total, bad_record_total, last_agreement, resumes_total,
      completed_total, meta_adopted_total, page_timeouts_total;
  std::atomic<uint64_t> started_ms, finished_ms;
};
constexpr uint32_t FULLSYNC_SOURCES_MAX = 128;
// One candidate source. It is not asked before any of its three times (cluster clock ms) has passed.
struct FullsyncSource {
  uint32_t node_id;
  char address[CLUSTER_ADDR_BYTES];  // its fabric address
  uint8_t leader, voter;
  int fd;  // the kept connection, -1 when closed
  uint64_t suspect_until_ms, not_pulled_until_ms, retry_after_ms;
};
struct FullsyncAdoption;
struct FullsyncMetaStep;
struct HistoryDigest128;
struct SeqRange;
struct TxnSegmentRecord;
// The engine steps the driver runs (ledger_fullsync_engine.h), and what it reads of the engine (defined with the
// engine: its cluster state, history floor and install gaps). Tests replace them on a driver context.
struct FullsyncEngineOps {
  int (*load)(LedgerEngine* engine, LedgerFullsyncProgress* progress_out);
  int (*begin)(LedgerEngine* engine, uint64_t lo, uint64_t hi, LedgerFullsyncProgress* progress_out);
  int (*begin_pending)(LedgerEngine* engine);
  int (*check_in_force)(LedgerEngine* engine, const LedgerFullsyncProgress* progress);
  int (*adopt_open)(LedgerEngine* engine, const LedgerFullsyncProgress* progress, uint32_t partition,
                    uint64_t source_node, uint64_t agreed_count, FullsyncAdoption* adoption);
  int (*adopt_add)(LedgerEngine* engine, FullsyncAdoption* adoption, const TxnSegmentRecord* records, uint32_t count);
  int (*adopt_commit)(LedgerEngine* engine, LedgerFullsyncProgress* progress, FullsyncAdoption* adoption,
                      const HistoryDigest128* agreed_digest);
  void (*adopt_abort)(LedgerEngine* engine, FullsyncAdoption* adoption);
  int (*over_budget)(const NodeConfig* config, const LedgerFullsyncProgress* progress, uint64_t add_bytes,
                     uint64_t* sum_out);
  int (*finish)(LedgerEngine* engine, LedgerFullsyncProgress* progress);
  int (*meta_next)(LedgerEngine* engine, uint64_t* lo_out, uint64_t* hi_out);
  int (*meta_next_ready)(LedgerEngine* engine, uint64_t* lo_out, uint64_t* hi_out);
  int (*meta_open)(LedgerEngine* engine, uint64_t lo, uint64_t hi, FullsyncMetaStep* step);
  int (*meta_add)(LedgerEngine* engine, FullsyncMetaStep* step, const uint8_t* events, const uint8_t* positions,
                  uint32_t count);
  int (*meta_commit)(LedgerEngine* engine, FullsyncMetaStep* step, const HistoryDigest128* agreed_digest);
  uint64_t (*history_floor)(LedgerEngine* engine);
  uint32_t (*install_gaps)(LedgerEngine* engine, SeqRange* out, uint32_t capacity);  // at most 16
};
// What the driver reads of the engine, defined with the engine (null engine: no cluster, floor 0, no gap).
ClusterState* fullsync_engine_cluster(LedgerEngine* engine);
uint64_t fullsync_engine_history_floor(LedgerEngine* engine);
uint32_t fullsync_engine_install_gaps(LedgerEngine* engine, SeqRange* out, uint32_t capacity);
// The driver thread's own context. The buffers are allocated once at thread start.
struct FullsyncDriver {
  ClusterState* cluster;
  LedgerEngine* engine;
  FullsyncSource sources[FULLSYNC_SOURCES_MAX];
  uint32_t source_count;
  uint8_t* reply;      // 196,768 bytes: a page header and 512 records, behind the 24 header bytes of the frame
  uint8_t* records;    // 196,608 bytes (512 history records)
  uint8_t* events;     // 40,960 bytes (512 account events)
  uint8_t* positions;  // 8,192 bytes (512 event positions)
  LedgerFullsyncProgress progress;  // the journal as last loaded or written
  uint8_t has_journal;
  uint64_t last_label;
  uint8_t first_pass_done;
  std::atomic<uint64_t> refusal_log_ms, shared_gap_log_ms;
  const FullsyncEngineOps* ops;  // the engine steps; the real ones unless a test installs others
  // Test seam, null in production: waits through it instead of sleeping (a simulation advances its clock).
  void (*sleep_hook)(void* ctx, uint32_t ms);
  void* sleep_ctx;
};
constexpr uint32_t FULLSYNC_REPLY_BYTES = 196768;
constexpr uint32_t FULLSYNC_RECORD_BUFFER_BYTES = 196608;
constexpr uint32_t FULLSYNC_EVENT_BUFFER_BYTES = 40960;
constexpr uint32_t FULLSYNC_POSITION_BUFFER_BYTES = 8192;

// Starts the driver thread: 0 (started, or nothing to do without an engine or when it runs already), -1 when the
// thread cannot be created. Stop joins it once the cluster's stopping flag is set. Both are the cluster's to call.
int fullsync_driver_start(ClusterState* cluster);
void fullsync_driver_stop(ClusterState* cluster);
// A context for the steps below without a thread (tests): buffers allocated, the real engine steps; null without
// memory. Free closes its connections.
FullsyncDriver* fullsync_driver_create(ClusterState* cluster, LedgerEngine* engine);
void fullsync_driver_free(FullsyncDriver* driver);
// One driver pass as the thread runs it, with its closing wait; and the steps it is made of.
void fullsync_driver_pass(FullsyncDriver* driver);
void fs_refresh_sources(FullsyncDriver* driver);
// One source's digest of (lo, hi] for kind 0 (transaction history) or 1 (account metadata history): a history-range
// status (0 with the digest), 16 or 19 when the source does not serve this node.
int fs_digest_range(FullsyncDriver* driver, FullsyncSource* source, uint32_t kind, uint64_t lo, uint64_t hi,
                    HistoryDigest128* digest_out);
// Agreement on (lo, hi]: 1 with the agreed digest and the agreeing sources' indices (at most FULLSYNC_SOURCES_MAX),
// 0 when none was reached.
int fs_agree(FullsyncDriver* driver, uint32_t kind, uint64_t lo, uint64_t hi, uint32_t start, HistoryDigest128* agreed,
             uint32_t* agreeing, uint32_t* agreeing_count);
void fs_publish(FullsyncDriver* driver);
// Test seam: the engine steps a driver context uses (null restores the real ones).
void fullsync_driver_test_set_engine_ops(FullsyncDriver* driver, const FullsyncEngineOps* ops);

struct ClusterState {
  // Identity and role.
  uint32_t node_id;
  LedgerEngine* engine;  // back-pointer, set by the engine open
  WalState* wal;         // the engine's WAL once it is open (under the main mutex), null before and after
  DiskGuard* disk_guard;
  uint64_t disk_critical_logged_ms;
  std::atomic<uint32_t> genesis_mask;  // this node's genesis gates
  std::atomic<uint32_t> leader_id;     // 0 unknown
  std::atomic<uint32_t> role;          // RaftRole
  std::atomic<uint8_t> dedup_coverage_ok;
  std::atomic<uint8_t> join_dedup_ok, join_history_ok;
  // Shutdown and hand-off.
  std::atomic<uint8_t> shutdown_draining;
  std::atomic<uint64_t> serving_term;  // the newest term whose leader this node saw admission-ready
  // Term, ports and paths.
  std::atomic<uint64_t> current_term;
  uint16_t fabric_port, heartbeat_port, query_port;
  char bind_host[CLUSTER_ADDR_BYTES];
  char commit_meta_path[CLUSTER_PATH_BYTES];
  char raft_meta_path[CLUSTER_PATH_BYTES];
  std::atomic<uint8_t> raft_meta_fault;  // latched by a failed persist until restart
  // The peer table.
  ClusterPeer peers[LEDGER_MAX_NODES];
  uint32_t peer_count;
  // Membership: the applied configuration, the log's newest (committed or not) and newest committed.
  ClusterConfig persisted_config;
  ClusterConfig log_config;
  ClusterConfig committed_log_config;
  uint8_t log_config_valid, committed_log_config_valid;
  uint64_t log_generation_seen;
  uint64_t log_newest_pending_seq;
  uint64_t log_undecodable_total;
  ClusterAdmitPhaseCache admit;
  uint64_t config_mint_watermark;
  std::atomic<uint32_t> config_change_flag;  // one membership change at a time
  // Locks and threads.
  pthread_mutex_t mutex;  // the main mutex
  pthread_cond_t election_cond;
  uint8_t sync_ready;  // the mutex and condition are initialised
  int udp_fd;
  std::atomic<uint8_t> cluster_stopping;
  uint8_t heartbeat_over_tcp;
  NodeConfig config;
  // Election and timing.
  uint32_t voted_for;
  uint64_t vote_fence_span_ms;
  uint64_t election_rng_state;
  uint64_t last_leader_contact_ms;
  std::atomic<uint64_t> election_deadline_ms;
  uint32_t raft_election_min_ms, raft_election_max_ms, raft_heartbeat_ms, raft_append_timeout_ms;
  uint32_t raft_ae_pipeline_depth, raft_ae_max_payload_bytes, raft_startup_election_grace_ms;
  uint64_t startup_grace_until_ms;
  std::atomic<uint64_t> fence_until_ms;
  uint64_t fence_span_seen_ms;
  uint32_t cluster_clock_skew_max_ms;
  uint32_t quorum_ack_timeout_ms, repl_connect_timeout_ms, peer_rpc_io_timeout_ms, repl_reconnect_ms;
  uint32_t follower_lag_alert_ms, follower_evict_ms;
  uint32_t read_catchup_timeout_ms, cluster_read_index_timeout_ms;
  uint8_t linearizable_reads;
  uint32_t proxy_forward_timeout_ms, proxy_worker_count;
  uint8_t network_tls_enabled, network_mtls_required;
  char tls_cert_file[256], tls_key_file[256], tls_ca_file[256];
  uint32_t write_slo_ms;  // 0 none
  // This node's capacity rating and resource ceiling, and the leader's latest summary of its voters (packed words
  // as in ClusterPeer, read without the lock by the frame builder and receiver).
  std::atomic<uint64_t> self_rating_word, self_rating_word2;
  std::atomic<uint64_t> summary_word, summary_word2;
  std::atomic<uint32_t> self_resource_ceiling;  // 0xFFFFFFFF: none
  // Control transport: the TCP fabric (null in UDP mode or without peers), the simulation hooks that replace the
  // network when set, and the transport threads.
  ClusterTcpFabric* fabric;
  ClusterCtrlSendHook ctrl_send_hook;
  void* ctrl_send_hook_ctx;
  ClusterRpcHook rpc_hook;
  void* rpc_hook_ctx;
  pthread_t heartbeat_thread, election_thread, lmaint_thread, upkeep_thread, listener_thread, resolver_thread;
  uint8_t heartbeat_started, election_started, lmaint_started, upkeep_started, listener_started, resolver_started;
  // Transport counters.
  std::atomic<uint64_t> ctrl_election_frame_refused_total;
  std::atomic<uint64_t> election_frame_refused_log_ms;
  std::atomic<uint64_t> fabric_dials_total, peer_eager_reconnects_total;
  std::atomic<uint64_t> history_retention_mismatch_total, segment_table_mismatch_total;
  std::atomic<uint64_t> ctrl_tcp_link_ready_seen;
  // The main mutex's profile: the longest wait for it and the longest hold, each tagged with the source line of
  // its acquisition; the acquisition time and line of the current holder (under the mutex).
  std::atomic<uint64_t> lock_wait_ns_max, lock_hold_ns_max;
  std::atomic<uint32_t> lock_wait_max_line, lock_hold_max_line;
  uint64_t lock_acquired_ns;
  uint32_t lock_line;
  // Datagrams dropped because their source is not the heartbeat address of the node they name, and the time of the
  // last line about them (at most one a second).
  std::atomic<uint64_t> ctrl_udp_sender_refused_total;
  std::atomic<uint64_t> ctrl_udp_sender_refused_log_ms;

  ClusterEngineHooks engine_hooks;  // set once by the engine open, before the cluster threads start

  // ---- Log positions (log replication's; boot recovery and tests set them until replication runs).
  std::atomic<uint64_t> commit_index, commit_term, apply_index;
  std::atomic<uint64_t> lane_commit[CLUSTER_LANES], lane_applied[CLUSTER_LANES];
  std::atomic<uint64_t> hb_commit_pos[CLUSTER_LANES];       // the heartbeat-commit position per lane
  std::atomic<uint64_t> leader_commit_seen[CLUSTER_LANES];  // the leader's commit a heartbeat carried
  uint64_t snapshot_index, snapshot_term;                   // the log position the latest state snapshot covers
  std::atomic<uint8_t> snapshot_install_active;
  uint64_t snapshot_install_start_ms;
  uint64_t stepdown_ms;          // when this node last left leadership
  uint64_t leadership_start_ms;  // when this node last became leader
  uint64_t lmaint_grace_until_ms;

  // ---- Vote granting (ledger_cluster_vote.cpp).
  std::atomic<uint64_t> abstain_lost_seq;  // 0: not abstaining
  uint64_t abstain_recovery_term;
  // ---- Vote granting fields added below.
  // Counters of the vote answers, by outcome and refusal cause (copied into the metrics record).
  std::atomic<uint64_t> votes_granted_total, votes_denied_total, vote_req_recv_total;
  std::atomic<uint64_t> vote_deny_stale_term, vote_deny_recent_leader, vote_deny_log_behind, vote_deny_feature,
      vote_deny_already_voted, vote_deny_persist_fail, vote_deny_meta_fault;
  std::atomic<uint64_t> vote_deny_abstain, vote_deny_unknown_sender;  // no metrics field: kept for tests and status
  std::atomic<uint64_t> vote_resp_sent_total, vote_resp_send_fail_total;
  std::atomic<uint64_t> raft_freshness_unresolved_total, raft_prevote_denied_total, raft_prevote_resp_send_failed_total,
      prevote_abstain_total;
  // When each rate-limited vote line was last logged (cluster clock + 1; 0 never).
  std::atomic<uint64_t> prevote_denied_log_ms, votereq_rx_log_ms, votereq_stale_log_ms, votereq_denied_log_ms,
      freshness_log_ms;
  // Test seam, null in production: replaces the WAL's lane count and lane tails for the freshness reads.
  const struct ClusterVoteTailSeam* vote_tail_seam;

  // ---- Elections (ledger_cluster_election.cpp).
  std::atomic<uint64_t> prevote_term;  // the open pre-vote round's term, 0 when none is open
  std::atomic<uint64_t> prevote_round;
  std::atomic<uint32_t> prevote_grants, prevote_rejects, prevote_unreachable;
  uint64_t prevote_unreachable_round;
  uint8_t prevote_flags[LEDGER_MAX_NODES];  // by peer slot
  uint8_t vote_flags[LEDGER_MAX_NODES];
  std::atomic<uint32_t> vote_grants, vote_rejects;
  std::atomic<uint32_t> failed_elections;  // 0..64
  std::atomic<uint8_t> timeout_now_armed;
  uint64_t timeout_now_term;
  uint32_t timeout_now_sender;
  // ---- Election fields added below.
  // Refusals already counted this round, by peer slot, so a repeated answer cannot end a round early.
  uint8_t prevote_refused[LEDGER_MAX_NODES];
  uint8_t vote_refused[LEDGER_MAX_NODES];
  // Where the disk hold counts from while no leader has been heard since start (0: not yet asked).
  uint64_t disk_hold_origin_ms;
  // Counters of the candidate side (published by cluster_metrics_fill_elections).
  std::atomic<uint64_t> elections_started_total, leader_changes_total;
  std::atomic<uint64_t> election_timer_fires_total, election_timer_late_ms_total, election_timer_late_ms_max;
  std::atomic<uint64_t> election_timer_oversleep_ms_max;
  std::atomic<uint64_t> raft_prevote_blocked_apply_lag_total, raft_prevote_blocked_recent_leader_total;
  std::atomic<uint64_t> raft_prevote_term_caught_up_total;
  std::atomic<uint64_t> vote_resp_recv_total, vote_resp_higher_term_total, vote_resp_not_candidate_total,
      vote_resp_term_mismatch_total, vote_resp_filtered_total, vote_resp_counted_total;
  std::atomic<uint64_t> vote_req_sent_total, vote_req_send_fail_total;
  std::atomic<uint64_t> raft_heal_rearms_total;
  // When each rate-limited election line was last logged (ms, 0 never), by ElectionLogLine in the election file.
  std::atomic<uint64_t> election_log_ms[16];

  // ---- Heartbeats (ledger_cluster_heartbeat.cpp).
  std::atomic<uint64_t> hb_round_counter;  // the next round is counter + 1
  // The newest round received (follower side), published under echo_seq (odd while it is rewritten).
  std::atomic<uint64_t> echo_seq;
  std::atomic<uint64_t> echo_term, echo_round, echo_leader_clock_ms;
  std::atomic<uint32_t> echo_leader;
  uint64_t span_persist_retry_ms;
  uint64_t stepdown_contact_ms;  // the leader-contact-quorum stamp of the step-down rule
  uint64_t self_removal_since_ms;
  std::atomic<uint32_t> late_barrier_handoffs;
  // ---- Heartbeat fields added below.
  std::atomic<uint64_t> stale_liveness_notes_total;   // liveness notes refused for their required term
  std::atomic<uint64_t> span_persist_failures_total;  // the leader's vote-fence span could not be persisted
  std::atomic<uint64_t> ack_watermark_clamps_total;   // acks whose apply index was lowered to the watermark
  uint64_t repair_ms;                                 // the last repair this leader asked for
  uint64_t repair_probe_ms, repair_probe_commit, repair_probe_term;  // the last repair probe and what it saw

  // ---- Leases and the reconfiguration gate (ledger_cluster_lease.cpp, ledger_cluster_reconfig.cpp).
  std::atomic<uint64_t> contact_confirmed_ms;
  std::atomic<uint64_t> contact_lost_logged_term;
  std::atomic<uint64_t> leader_no_contact_refusals;
  std::atomic<uint64_t> strict_reconfig_refused_total, strict_reconfig_bypassed_total;
  // ---- Lease and reconfiguration fields added below.
  std::atomic<uint64_t> read_index_attempts_total, read_index_lease_hits_total, read_index_confirms_total,
      read_index_timeouts_total, read_index_stepdowns_total;

  // ---- Leadership transfer and hand-off (ledger_cluster_transfer.cpp).
  std::atomic<uint64_t> transfer_hold_term, transfer_hold_until_ms;
  uint64_t transfer_order_term, transfer_prev_order_term, transfer_start_ms;
  uint32_t transfer_target;
  std::atomic<uint64_t> handoffs_ordered_total;
  std::atomic<uint8_t> shutdown_drain_logged;
  // ---- Transfer fields added below.

  // ---- Request routing (ledger_cluster_route.cpp).
  std::atomic<uint64_t> read_catchup_timeouts_total;  // failed read-your-writes and read-index catch-up waits

  // ---- AppendEntries builder and pipeline window (ledger_cluster_ae.cpp).
  // ---- AppendEntries builder fields added below.
  std::atomic<uint64_t> ae_frame_oversize_total;  // frames refused as too large for any request
  std::atomic<uint64_t> ae_resend_rebuilt_total;  // requests rebuilt under a cap that shrank before the send
  std::atomic<uint64_t> ae_pipe_drained_total;    // in-flight answers read and dropped by window resets
  std::atomic<uint64_t> ae_pipe_resets_total[CLUSTER_AE_RESET_REASONS];
  // Test transport seam, null in production: a window reset that would close the connection tells it of each
  // abandoned request instead (set with cluster_test_set_ae_abandon_hook).
  void (*ae_abandon_hook)(void* ctx, uint32_t node_id, uint64_t first_seq, uint64_t last_seq);
  void* ae_abandon_ctx;

  // ---- Commit record (ledger_cluster_commit_meta.cpp).
  // ---- Commit record fields added below.
  // The mutex and condition live from cluster_state_alloc to cluster_state_free; the mutex is a leaf (nothing else
  // is taken while it is held; the process-wide write mutex is taken before it). Target, persisted position, error and
  // generation change under it; the atomics among them are read without it by readiness and metrics.
  pthread_mutex_t commit_meta_mutex;
  pthread_cond_t commit_meta_cond;  // on CLOCK_MONOTONIC
  uint8_t commit_meta_sync_ready;
  std::atomic<uint64_t> commit_meta_target_seq, commit_meta_persisted_seq;
  uint64_t commit_meta_target_term, commit_meta_persisted_term;
  std::atomic<int> commit_meta_error;  // errno of the writer thread's last failed write, 0 once a write succeeded
  uint64_t commit_meta_error_gen;      // bumped by every failed thread write
  uint8_t commit_meta_stop;            // the writer drains what is pending and leaves
  uint8_t commit_meta_running;         // the writer takes hand-offs (it clears this as it leaves)
  pthread_t commit_meta_thread;
  uint8_t commit_meta_thread_started;  // a handle to join
  int commit_meta_sim_fd;              // the simulation step's cached descriptor, -1 none
  // Copied at cluster_init.
  uint32_t commit_meta_batch_window_us, commit_meta_max_batches;
  std::atomic<uint64_t> commit_meta_writes_total;  // successful writes by the writer
  // ---- Raft work queue and quorum failure (ledger_cluster_raft_work.cpp, ledger_cluster_qfail.cpp).
  // ---- Raft work fields added below.
  // The queue of durable WAL ranges (under raft_work_mutex: list, pool, count, first_enqueue_ns, stopped, deferred).
  pthread_mutex_t raft_work_mutex;
  pthread_cond_t raft_work_cond;  // on CLOCK_MONOTONIC
  uint8_t raft_work_sync_ready;
  uint8_t raft_work_stopped;  // set by the drain at stop; every later enqueue fails its range at once
  struct RaftWorkItem* raft_work_head;
  struct RaftWorkItem* raft_work_tail;
  uint32_t raft_work_count;
  uint64_t raft_work_first_enqueue_ns;  // monotonic ns of the enqueue that found the queue empty, 0 none
  struct RaftWorkItem* raft_work_pool;  // RAFT_WORK_POOL_ITEMS items; those not queued sit on raft_work_free
  struct RaftWorkItem* raft_work_free;
  // Ranges the prior-term rule held back: acknowledged once the lane commit covers them, disposed as deposed when
  // leadership goes, failed at stop.
  struct RaftWorkDeferred* raft_work_deferred;
  uint64_t raft_work_linger_ns;          // wal_group_flush_ns
  uint32_t raft_work_min_batch;          // wal_group_max_batches
  std::atomic<WalState*> raft_work_wal;  // the attached WAL, read by the WAL writers without the main mutex
  pthread_t raft_work_thread;
  uint8_t raft_work_started;
  std::atomic<uint64_t> raft_work_failed_at_stop, raft_work_ranges_processed, raft_work_seqs_processed,
      raft_work_busy_ns, raft_work_deferred_total, raft_work_deposed_commit_total;
  // Test seams, null and 0 in production: the quorum wait's stand-in, and item allocation beyond the pool failing.
  uint32_t (*raft_work_replicate_hook)(void* ctx, uint32_t lane, uint64_t seq, uint64_t term, uint32_t* failure_kind);
  void* raft_work_replicate_ctx;
  uint8_t raft_work_alloc_fails;
  // Quorum failure and deposed ranges (ledger_cluster_qfail.cpp).
  std::atomic<uint64_t> quorum_failstop_stranded_total, ae_conflict_stranded_total, chain_repair_stranded_total,
      failed_then_kept_total, deposed_resolved_by_commit_total, deposed_requeued_total;

  // ---- Quorum wait, commit positions, heartbeat commit and apply wake (ledger_cluster_commit.cpp,
  // ledger_cluster_hb_commit.cpp).
  // The ack generation: bumped under repl_mutex with a broadcast of repl_cond by every finished replica cycle,
  // every successful reply and every apply advance; the quorum wait sleeps on it (cluster_repl_ack_bump).
  pthread_mutex_t repl_mutex;
  pthread_cond_t repl_cond;  // on CLOCK_MONOTONIC
  std::atomic<uint64_t> ack_generation;
  // ---- Commit tracking fields added below.
  // Positions beside commit_index / commit_term / apply_index / lane_commit / lane_applied above: the terms that
  // set them, the per-lane committed high-water (seeded at boot from the commit record), stable = min(commit,
  // applied). Only raised, by compare-and-swap; read without a lock.
  std::atomic<uint64_t> lane_commit_term[CLUSTER_LANES], lane_applied_term[CLUSTER_LANES];
  std::atomic<uint64_t> lane_committed_hw[CLUSTER_LANES];
  std::atomic<uint8_t> lane_committed_seeded;
  std::atomic<uint64_t> apply_term, stable_index, stable_term;
  // The simulation quorum wait's peer order (test only; null: slot order).
  uint32_t (*sim_replicate_order)(void* ctx, uint32_t lane, uint64_t seq, uint32_t* order, uint32_t peer_count);
  void* sim_replicate_order_ctx;
  // Quorum wait and commit counters (cluster_commit_counters).
  std::atomic<uint64_t> quorum_timeouts_total, quorum_extensions_total, quorum_unreachable_total,
      prior_term_refused_total, successor_released_total;
  std::atomic<uint64_t> apply_gap_calls_total, apply_gap_ns_total, apply_gap_ns_max, apply_gap_unclosed_total,
      commit_meta_clamped_total, commit_persist_failures_total;
  // The heartbeat-commit mailbox (one slot) and its thread "odb-hb-commit"; mutex and condition live from
  // cluster_commit_state_init to _destroy. The advance mutex serialises heartbeat commit advances.
  pthread_mutex_t hb_mail_mutex;
  pthread_cond_t hb_mail_cond;
  uint8_t hb_mail_pending, hb_mail_stop, hb_mail_running, hb_commit_thread_started;
  uint64_t hb_mail_term;
  uint32_t hb_mail_leader, hb_mail_lanes;
  uint64_t hb_mail_commits[CLUSTER_LANES];
  pthread_t hb_commit_thread;
  pthread_mutex_t hb_advance_mutex;
  std::atomic<uint64_t> hb_mail_posted_total, hb_wakeups_total, hb_stale_total, hb_advances_total,
      hb_advance_contended_total;
  // The apply wake: one callback and its context; in locked mode (the wake mutex made) calls are counted in
  // progress so an unregister waits for a running one.
  ClusterApplyWakeFn apply_wake_fn;
  void* apply_wake_ctx;
  uint8_t apply_wake_locked;
  pthread_mutex_t apply_wake_mutex;
  pthread_cond_t apply_wake_cond;
  uint32_t apply_wake_in_progress;

  // ---- Follower append and reply bookkeeping (ledger_cluster_follower.cpp).
  // What this follower appended from AppendEntries it accepted: per lane the highest seq, with the leader and term
  // they came from (a heartbeat commit never advances past them; a new term or leader resets them to none).
  std::atomic<uint64_t> follower_appended_seq[CLUSTER_LANES];
  std::atomic<uint64_t> follower_appended_term;
  std::atomic<uint32_t> follower_appended_leader;
  // ---- Follower fields added below.
  // The follower match position per lane: raised by accepted appends, lowered by a chain repair's cut (both under
  // the engine's follower append lock).
  std::atomic<uint64_t> follower_match_seq[CLUSTER_LANES];
  // Leader side: rejections, follower refusals for a full segment table and for low disk (with the last such
  // follower), their once-a-minute log stamps, and successes answered in another term than sent (not credited).
  std::atomic<uint64_t> append_reject_total, follower_segment_capacity_rejects_total, follower_disk_low_rejects_total;
  std::atomic<uint32_t> follower_segment_capacity_node, follower_disk_low_node;
  std::atomic<uint64_t> follower_segment_capacity_log_ms, follower_disk_low_log_ms;
  std::atomic<uint64_t> ae_success_term_mismatch_total;
  // Follower side: AppendEntries requests received and their entries, and the server's frame figures.
  std::atomic<uint64_t> append_recv_total, append_recv_entries_total;
  std::atomic<uint64_t> ae_recv_max_bytes, ae_recv_grow_total, ae_recv_shrink_total, ae_recv_too_large_total;
  // The post-install AppendEntries trace: armed by an install, disarmed by the first response.
  std::atomic<uint8_t> ae_trace_armed;
  std::atomic<uint32_t> ae_trace_stage;
  std::atomic<uint64_t> ae_trace_ms, ae_trace_seq, ae_trace_generation;

  // ---- Replica workers (ledger_cluster_replica.cpp).
  // ---- Replica fields added below.
  // Cycle outcomes and refusals the replica workers count (copied into the metrics record).
  std::atomic<uint64_t> repl_cycles_total, repl_lane_mismatch_skips_total, repl_fastpath_total;
  std::atomic<uint64_t> append_send_total, append_send_entries_total, append_send_bytes_total;
  std::atomic<uint64_t> ae_pipe_overlapped_sends_total, ae_pipe_ack_mismatch_total, ae_bad_reply_total;
  std::atomic<uint64_t> ae_error_reply_total, ae_reject_no_progress_total, ae_walk_back_total;
  std::atomic<uint64_t> chain_verified_total, chain_unverifiable_total, chain_mode_unstated_total;
  // Chain classification and repair (ledger_cluster_chain.cpp).
  std::atomic<uint64_t> chain_divergence_total, chain_repair_total, chain_classify_rpc_failed_total,
      chain_classify_retry_total, chain_repair_stale_refused_total;
  std::atomic<uint64_t> snapshot_send_ok_total, snapshot_send_failed_total, snapshot_send_aborted_total;

  // ---- Leader readiness (ledger_cluster_readiness.cpp).
  // ---- Readiness fields added below.
  // The pending barrier: its term (0 once applied; cleared by one compare-and-swap) and WAL seq (0 unknown).
  std::atomic<uint64_t> barrier_term, barrier_seq;
  std::atomic<uint8_t> noop_in_flight;
  std::atomic<uint64_t> writes_refused_not_ready;  // counted by the engine's admission gate
  // Hand-off bookkeeping: the next attempt's earliest time; the last late-barrier attempt's time (their count is
  // late_barrier_handoffs); totals started and of history hand-offs.
  std::atomic<uint64_t> handoff_next_ms, late_barrier_last_ms;
  std::atomic<uint64_t> handoffs_started_total, history_handoffs_total;
  // Transfer watch (under the main mutex): the start time of the transfer last judged; abandoned transfers.
  uint64_t transfer_judged_start_ms;
  std::atomic<uint64_t> transfers_abandoned_total;

  // ---- Lag views, disk quorum and reclaim floors (ledger_cluster_lag.cpp).
  // ---- Lag and reclaim fields added below.
  std::atomic<uint64_t> wal_reclaim_peer_exclusions_total, wal_reclaim_ring_pressure_releases_total;
  std::atomic<uint64_t> lag_peer_excluded_total;  // held-back peers left out of the admission lag (logged views)
  // The follower disk-low refusal total + 1 at which a full disk-quorum pass last found no fresh refusal (0 none):
  // while the total stays there the test answers from this node's own disk without the main mutex.
  std::atomic<uint64_t> disk_quorum_clear_gen;
  // ---- Leader maintenance (ledger_cluster_lmaint.cpp).
  // ---- Leader maintenance fields added below.
  // The passes' memories and throttles (cluster clock ms, 0 none). Only a pass reads or writes them, and a pass
  // holds the change flag while it does, so two never share them.
  uint64_t evict_refused_ms;  // the last refused or failed eviction and its node
  uint32_t evict_refused_node;
  uint64_t auto_promote_last_ms, auto_promote_wait_ms;  // the last auto-promotion attempt and the wait it set
  uint64_t joint_complete_last_ms, config_refresh_last_ms;
  std::atomic<uint32_t> config_refresh_requested;  // refresh requests not yet served by a committed refresh
  std::atomic<uint64_t> noop_retry_log_ms;         // the last no-op barrier retry
  std::atomic<uint64_t> follower_evictions_total, auto_promotions_total;
  // ---- Finalize retry and snapshot-install settle (ledger_cluster_replica.cpp).
  // ---- Finalize fields added below.
  // ---- Replication figures the metrics snapshot prints (ledger_cluster_metrics_repl.cpp).
  // ---- Replication metrics fields added below.
  // Shutdown hand-offs this node began while leading (one per drain: draining is for good).
  std::atomic<uint64_t> shutdown_handoffs_total;
  // ---- Snapshot shipping and the install hold (ledger_cluster_snapshot.cpp).
  // The cached open stream (the slot under ship_cache_mutex; each entry counts its own references) and the record
  // of the last shipping-snapshot build (under ship_build_mutex).
  struct ClusterShipCache* ship_cache;
  pthread_mutex_t ship_cache_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t ship_build_mutex = PTHREAD_MUTEX_INITIALIZER;
  uint64_t ship_build_seq, ship_build_generation;
  uint8_t ship_build_uncovered;
  // Some follower completed an install, and when the first did (cluster clock, under the main mutex).
  uint8_t snapshot_installed_any;
  uint64_t snapshot_first_install_ms;
  std::atomic<uint64_t> snapshot_install_success_total, snapshot_install_failure_total, snapshot_install_covered_total;
  std::atomic<uint64_t> snapshot_install_skipped_chain_mode_total, ship_snapshot_builds_total,
      snapshot_chain_mode_probes_total, snapshot_force_deferred_total;
  // ---- Write forwarding proxy (ledger_cluster_proxy.cpp, ledger_cluster_proxy_worker.cpp).
  ProxyPool proxy;
  uint32_t proxy_chunk_gather_ms;
  std::atomic<uint64_t> proxy_forwards_total, proxy_batches_total, proxy_batch_items_total, proxy_pipelines_total,
      proxy_pipeline_items_total, proxy_direct_failures_total, proxy_worker_busy_ns_total;
  std::atomic<uint64_t> proxy_counters[CLUSTER_PROXY_COUNTERS];  // by ProxyCounter
  // ---- Full-copy sync driver (fullsync_driver.cpp): its published figures and its thread.
  FullsyncPublished fullsync;
  FullsyncDriver* fullsync_driver;
  pthread_t fullsync_thread;
  uint8_t fullsync_started;
};

// A zero-filled record, or null without memory; cluster_state_free ends it (cluster_shutdown first).
ClusterState* cluster_state_alloc(void);
// Installs the engine hooks (a copy; null clears them). Called by the engine open before cluster_start.
void cluster_set_engine_hooks(ClusterState* cluster, const ClusterEngineHooks* hooks);
void cluster_state_free(ClusterState* cluster);
// Builds the state from the configuration: identity, paths, the term and vote file, the peer table and the
// membership. 0, or -1 after the log line that names why (the engine open then fails).
int cluster_init(ClusterState* cluster, const NodeConfig* config);
// The engine's handles the cluster reads: its WAL once open (null when it closes) and the genesis gates.
void cluster_attach_wal(ClusterState* cluster, WalState* wal);
void cluster_set_genesis_mask(ClusterState* cluster, uint32_t mask);
uint32_t cluster_get_genesis_mask(ClusterState* cluster);
// 1 when peers are configured (the table has an entry), 0 for a node alone or a null state.
int cluster_has_peers(ClusterState* cluster);

// Condition waits on CLOCK_MONOTONIC that release the mutex if the waiting thread is cancelled.
int cluster_cond_timedwait_cancel_safe(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline);
int cluster_cond_wait_cancel_safe(pthread_cond_t* cond, pthread_mutex_t* mutex);

// The term and vote file "cluster_raft.meta": 32 bytes, version 2.
constexpr const char* CLUSTER_RAFT_META_FILE = "cluster_raft.meta";
constexpr uint64_t CLUSTER_RAFT_META_MAGIC_V2 = 0x4C435246544D3032ULL;
constexpr uint64_t CLUSTER_RAFT_META_MAGIC_V1 = 0x4C435246544D3031ULL;
constexpr uint32_t CLUSTER_RAFT_META_SIZE = 32;
// 0 with the record's fields (each output optional), 1 no file, -1 any other failure or an empty path. Removes a
// stale "<path>.tmp" first.
int cluster_load_raft_state_ex(ClusterState* cluster, uint64_t* term, uint32_t* voted_for, uint64_t* fence_span);
int cluster_load_raft_state(ClusterState* cluster, uint64_t* term, uint32_t* voted_for);
// Durably replaces the record with term, vote and the held vote_fence_span_ms: 0, or -1 with errno.
int cluster_persist_raft_state(ClusterState* cluster, uint64_t term, uint32_t voted_for);
// Under the main mutex, after a failed persist: latches the fault and makes this node a follower without a leader.
void cluster_mark_raft_meta_fault_locked(ClusterState* cluster);
// Test only: 0 off, 1 every persist fails before writing, 2 after the temporary file was written and synced.
void cluster_test_set_raft_meta_fail(int mode);

// The membership views (the main mutex held, or taken where the name has no _locked).
// Refolds the log configurations when the WAL's configuration tracker changed (always when force).
void cluster_log_config_refresh_locked(ClusterState* cluster, int force);
// The configuration quorums use: the log's newest when it supersedes the applied one, else the applied one.
const ClusterConfig* cluster_quorum_config_locked(ClusterState* cluster);
// Copies it into out: 1 the log configuration, 0 the applied one, -1 for a null argument.
int cluster_current_quorum_config(ClusterState* cluster, ClusterConfig* out);
// The admit-phase cache as one consistent copy taken without the mutex: 1, or 0 when it was never built.
struct ClusterAdmitPhases {
  uint8_t peer_phase[LEDGER_MAX_NODES];
  uint8_t self_phase;
  uint8_t orphan_phase[CLUSTER_MAX_MEMBERS];
  uint32_t orphan_count;
  uint8_t joint, from_log;
};
int cluster_admit_phases_read(ClusterState* cluster, ClusterAdmitPhases* out);

// ===============================================================================================================
// Control frames: ClusterCtrlMsg, 472 bytes, the same layout for every type; sending one to a peer and the
// receive path that checks and dispatches it.
constexpr uint32_t CLUSTER_CTRL_MAGIC = 0x4C435452u;  // the bytes "RTCL"
constexpr uint8_t CLUSTER_CTRL_VERSION = 8;
constexpr uint32_t CLUSTER_CTRL_MSG_SIZE = 472;
enum ClusterCtrlType : uint8_t {
  CTRL_HEARTBEAT = 1,
  CTRL_VOTE_REQUEST = 2,
  CTRL_VOTE_RESPONSE = 3,
  CTRL_HEARTBEAT_ACK = 4,
  CTRL_PRE_VOTE_REQUEST = 5,
  CTRL_PRE_VOTE_RESPONSE = 6,
  CTRL_TIMEOUT_NOW = 7,
};
// The byte offset of every field of ClusterCtrlMsg (little-endian; every byte not named is zero). Builders and
// readers put and get each field at its offset with the foundation/ledger_endian.h helpers.
struct ClusterCtrlMsg {
  static constexpr uint32_t CTRL_MAGIC = 0;                 // u32
  static constexpr uint32_t CTRL_VERSION = 4;               // u8
  static constexpr uint32_t CTRL_TYPE = 5;                  // u8 ClusterCtrlType
  static constexpr uint32_t LANE_COUNT = 6;                 // u8: the sender's WAL lanes, 0 without an engine
  static constexpr uint32_t CTRL_FLAGS = 7;                 // u8, meaning by type
  static constexpr uint32_t SENDER_ID = 8;                  // u32
  static constexpr uint32_t LEADER_ID = 12;                 // u32, meaning by type
  static constexpr uint32_t GRANTED = 16;                   // u32: vote and pre-vote responses
  static constexpr uint32_t CTRL_TERM = 24;                 // u64
  static constexpr uint32_t CTRL_INDEX = 32;                // u64
  static constexpr uint32_t CTRL_INDEX_TERM = 40;           // u64 (the pre-vote round in a pre-vote response)
  static constexpr uint32_t LANE_POSITIONS = 48;            // 16 x u64
  static constexpr uint32_t TOPOLOGY_REGION = 176;          // 40 bytes, acknowledgement only, NUL-terminated
  static constexpr uint32_t TOPOLOGY_ZONE = 216;            // 40 bytes
  static constexpr uint32_t TOPOLOGY_DOMAIN = 256;          // 64 bytes
  static constexpr uint32_t TOPOLOGY_GROUP = 320;           // 40 bytes
  static constexpr uint32_t TOPOLOGY_PRIORITY = 360;        // u32
  static constexpr uint32_t FEATURE_MASK = 368;             // u64
  static constexpr uint32_t HB_ROUND = 376;                 // u64
  static constexpr uint32_t LEADER_CLOCK_MS = 384;          // u64
  static constexpr uint32_t PRIOR_TERM = 392;               // u64
  static constexpr uint32_t FENCE_SPAN_MS = 400;            // u64
  static constexpr uint32_t SEG_MAX_SEGMENTS = 408;         // u32, 0 = not stated
  static constexpr uint32_t SEG_RECORDS_PER_SEGMENT = 412;  // u32, 0 = not stated
  static constexpr uint32_t VERSION_RANGES = 416;           // 4 x u8: wire lowest, highest; control lowest, highest
  static constexpr uint32_t RATING_OPS = 424;               // u32: own rating
  static constexpr uint32_t RATING_SLO_MS = 428;            // u16
  static constexpr uint32_t RATING_STATE = 430;             // u8
  static constexpr uint32_t RATING_CRC = 432;               // u32
  static constexpr uint32_t RATING_MEMORY_MIB = 436;        // u32
  static constexpr uint32_t SUMMARY_OPS = 440;              // u32: the leader's voter summary (zero elsewhere)
  static constexpr uint32_t SUMMARY_SLO_MS = 444;           // u16
  static constexpr uint32_t SUMMARY_STATE = 446;            // u8: 2 rated, 1 not rated, 0 none
  static constexpr uint32_t SUMMARY_WHY = 447;              // u8
  static constexpr uint32_t SUMMARY_FAILING_VOTER = 448;    // u32
  static constexpr uint32_t SUMMARY_MEMORY_MIB = 452;       // u32
  static constexpr uint32_t GENESIS_MASK = 456;             // u32
  static constexpr uint32_t RESOURCE_CEILING = 460;         // u32, transactions per second
  static constexpr uint32_t RETENTION_HOURS_CODE = 464;     // u32: history_retention_hours + 1, 0 = not stated
  static constexpr uint32_t KEY_FORMAT_CODE = 468;          // u8 IdentityKeyFormat
};
constexpr uint8_t CLUSTER_CTRL_FLAG_ADMISSION_READY = 0x01;  // heartbeat: the leader is admission-ready
constexpr uint8_t CLUSTER_CTRL_FLAG_TRANSFER = 0x01;         // vote request: an election ordered by a hand-off
// Zero-fills frame and writes the fields every frame this node builds carries: magic, version, type, lane count,
// sender, feature mask, version ranges, the rating words, and with an engine the segment table, retention and key
// format. A null state writes what a node without one states (lane count 0, the build's features).
void cluster_ctrl_build_common(ClusterState* cluster, uint8_t type, uint8_t frame[CLUSTER_CTRL_MSG_SIZE]);
// Sends one frame to the peer whose configured heartbeat address is heartbeat_addr: 0 sent or queued, -1 not.
// With the send hook installed the frame goes to the hook (for a peer whose node id is known), never the network.
int send_control_msg(ClusterState* cluster, const char* heartbeat_addr, const uint8_t frame[CLUSTER_CTRL_MSG_SIZE]);
// Sends one frame to the peer with node_id: through the send hook when one is installed, else send_control_msg to
// its heartbeat address. 0 sent or queued, -1 not (also for a node without a peer entry).
int cluster_ctrl_send_to_node(ClusterState* cluster, uint32_t node_id, const uint8_t frame[CLUSTER_CTRL_MSG_SIZE]);
// The fabric's receive callback (cluster is the ClusterState), and the same entry for an outside transport.
void cluster_tcp_on_recv(void* cluster, uint32_t transport_peer_id, const uint8_t* body, uint32_t len);
void cluster_deliver_control(ClusterState* cluster, uint32_t transport_peer_id, const uint8_t* body, uint32_t len);
// The UDP receive loop (thread "odb-cluster"); arg is the ClusterState. It waits at most 200 ms per turn, so it
// ends within that of cluster_stopping being set.
void* cluster_listener_thread(void* arg);
// One received datagram: dropped unless its source address is the resolved heartbeat address of the peer its
// sender id names (counted, logged at most once a second), then checked and dispatched like a fabric frame.
void cluster_udp_on_datagram(ClusterState* cluster, const uint8_t* data, uint32_t len, const void* from_addr,
                             uint32_t from_len);
// Harness builders: 472, or 0 for a missing or short buffer.
uint32_t cluster_build_heartbeat(uint8_t* buf, uint32_t size, uint32_t sender_id, uint32_t leader_id, uint64_t term,
                                 uint64_t commit);
uint32_t cluster_build_vote_request(uint8_t* buf, uint32_t size, int pre_vote, uint32_t sender_id, uint64_t term,
                                    uint64_t last_index, uint64_t last_term);
// Installs (or clears, with null) the simulation send hook.
void cluster_set_ctrl_send_hook(ClusterState* cluster, ClusterCtrlSendHook hook, void* ctx);
// Test seam, off by default (null clears it): while set, send_control_msg takes the fabric path with these in place
// of cluster_tcp_peer_alive and cluster_tcp_send, for any cluster state, with or without a fabric.
struct ClusterCtrlTestLink {
  int (*peer_alive)(void* ctx, uint32_t node_id);
  int (*send)(void* ctx, uint32_t node_id, const uint8_t* bytes, uint32_t len, int droppable);
  void* ctx;
};
void cluster_test_set_ctrl_link(const ClusterCtrlTestLink* link);
// The handlers a received frame is dispatched to (after the receive checks).
void cluster_handle_heartbeat(ClusterState* cluster, const uint8_t* frame);
void cluster_handle_heartbeat_ack(ClusterState* cluster, const uint8_t* frame);
void cluster_handle_vote_request(ClusterState* cluster, const uint8_t* frame);
void cluster_handle_vote_response(ClusterState* cluster, const uint8_t* frame);
void cluster_handle_pre_vote_request(ClusterState* cluster, const uint8_t* frame);
void cluster_handle_pre_vote_response(ClusterState* cluster, const uint8_t* frame);
void cluster_handle_timeout_now(ClusterState* cluster, const uint8_t* frame);

// ===============================================================================================================
// Node compatibility: the versions this build speaks, the idempotency key format, history retention and query
// segment table its peers state in their control frames, and the features every voter supports.
enum IdentityKeyFormat : uint8_t {
  IDENTITY_KEY_FORMAT_NOT_STATED = 0,
  IDENTITY_KEY_FORMAT_ISO20022 = 1,
  IDENTITY_KEY_FORMAT_SHA3 = 2,
};
constexpr uint8_t CLUSTER_KEY_FORMAT_UNSTATED_LOGGED = 255;  // key_format_logged: "not stated" was reported
// This node's format: iso20022 when use_iso20022_ref_size is set, else sha3 (iso20022 for a null state).
uint8_t cluster_own_key_format(ClusterState* cluster);
// "iso20022 (use_iso20022_ref_size = 1)", "sha3 (use_iso20022_ref_size = 0)", "not stated", or "unknown".
const char* cluster_key_format_text(uint8_t code);
// The warning for a control frame dropped for its magic or version: at most one line every 10 s per process, the
// frames dropped in between counted and reported with the next line. transport is "tcp" or "udp".
void ctrl_version_drop_warn(const char* transport, uint32_t transport_peer, const uint8_t frame[CLUSTER_CTRL_MSG_SIZE]);
// Test switch: opens the 10-second window again (as if it had passed) and answers the drops it held; clear_count
// also forgets them, so the next line reports none.
uint64_t cluster_test_open_ctrl_version_warn(int clear_count);
// 1 accept, 0 refuse the sender of a control frame stating key format code (its votes, heartbeats, appends and
// snapshot installs are refused on 0); the source form accepts "not stated" at once without a line.
int cluster_peer_note_key_format(ClusterState* cluster, uint32_t node_id, uint8_t code);
int cluster_note_source_key_format(ClusterState* cluster, uint32_t node_id, uint8_t code);
// Reports the sender's retention and segment-table differences (once per change; it never refuses).
void cluster_msg_check_segment_table(ClusterState* cluster, const uint8_t frame[CLUSTER_CTRL_MSG_SIZE]);
// Pure forms: stated non-zero and not own_hours + 1; all four non-zero and a pair differs.
int cluster_history_retention_differs(uint32_t own_hours, uint32_t stated);
int cluster_segment_table_differs(uint32_t own_max, uint32_t own_records, uint32_t peer_max, uint32_t peer_records);
// This node's query segment table: max_segments, and records per segment as its segment_roll_pct gives them.
void cluster_own_segment_table(ClusterState* cluster, uint32_t* max_segments, uint32_t* records_per_segment);
// Write the fields into a built frame: 0, or -1 when len is below 472 or the magic is wrong.
int cluster_frame_set_segment_table(uint8_t* frame, uint32_t len, uint32_t max_segments, uint32_t records);
int cluster_frame_set_key_format(uint8_t* frame, uint32_t len, uint8_t code);
// The build's supported feature mask, installed by the engine open (the cluster does not reach up for it); per
// process, as the build is.
void cluster_set_build_features(uint64_t supported_mask);
// The features this node advertises: the build's, without bit 3 when wal_chain_mode is 0 (all of them for null).
uint64_t cluster_advertised_features(ClusterState* cluster);
// The versions every member speaks: 4 and 8, whatever the peers advertise (this build speaks one of each).
uint32_t cluster_common_wire_version(ClusterState* cluster);
uint32_t cluster_common_ctrl_version(ClusterState* cluster);
// min(own, the smallest max(floor, v) over versions); own when count is 0.
uint32_t cluster_version_common(uint32_t floor, uint32_t own, const uint32_t* versions, uint32_t count);

// ===============================================================================================================
// Capacity ratings: what the control frames carry of each node's rating and ceiling, and the combination.
// Writes the own-rating words, the leader's voter summary (a leader only; zero elsewhere), the genesis mask and the
// resource ceiling into frame (offsets 424 to 463).
void ctrl_stamp_rating(ClusterState* cluster, uint8_t frame[CLUSTER_CTRL_MSG_SIZE]);
// Records the sender's highest wire and control versions, rating, leader summary, genesis mask and ceiling in its
// peer entry; nothing for a sender without one.
void cluster_msg_note_versions(ClusterState* cluster, const uint8_t frame[CLUSTER_CTRL_MSG_SIZE]);
// The pure combination of count voters' ratings (at most 129 are judged, in node-id order).
void cluster_rating_combine(const CapacityRating* ratings, uint32_t count, ClusterRatingSummary* out);
// "not advertised (older build or not heard)", "stale or unverifiable record", "unrated", "rated at a different
// SLO", "no voters"; "unrated" for any other code.
const char* cluster_rating_why_text(uint8_t code);
// The leader computes its voters' summary and keeps it for the frames it stamps (the heartbeat sender calls it).
void cluster_rating_publish_summary(ClusterState* cluster);

// ===============================================================================================================
// The TCP control fabric: one link per peer pair on the heartbeat port, framed as a 4-byte big-endian length and a
// body of 1..4096 bytes; the lower node id dials and opens with a HELLO. Without heartbeat mutual TLS it binds and
// admits loopback addresses only.
constexpr uint32_t CLUSTER_TCP_MAX_PEERS = 128;    // peer slots (not the member limit of a configuration)
constexpr uint32_t CLUSTER_TCP_MAX_FRAME = 4096;   // largest body
constexpr uint32_t CLUSTER_TCP_QUEUE_CAP = 1024;   // frames per peer out queue
constexpr uint32_t CLUSTER_TCP_MAX_WORKERS = 128;  // dial workers, and handshake workers, in flight
// HELLO: length prefix (big-endian 12) then {u32 magic "RTCL", u8 1, u8 0xFE, 2 zero bytes, u32 node id}.
constexpr uint32_t CLUSTER_TCP_HELLO_BODY = 12;
constexpr uint32_t CLUSTER_TCP_HELLO_WIRE = 16;
constexpr uint8_t CLUSTER_TCP_HELLO_VERSION = 1;
constexpr uint8_t CLUSTER_TCP_HELLO_TYPE = 0xFE;

enum ClusterTcpLinkState : int32_t {
  CLUSTER_TCP_DISCONNECTED = 0,
  CLUSTER_TCP_TLS_WAIT = 1,
  CLUSTER_TCP_HELLO_WAIT = 2,
  CLUSTER_TCP_READY = 3,
};
enum ClusterTcpCloseReason : uint32_t {
  CLUSTER_TCP_CLOSE_SHUTDOWN = 0,
  CLUSTER_TCP_CLOSE_SUPERSEDED = 1,
  CLUSTER_TCP_CLOSE_IO_ERROR = 2,
  CLUSTER_TCP_CLOSE_PROTOCOL_ERROR = 3,
  CLUSTER_TCP_CLOSE_POLL_ERROR = 4,
  CLUSTER_TCP_CLOSE_HELLO_REJECT = 5,
  CLUSTER_TCP_CLOSE_HEARTBEAT_TIMEOUT = 6,
};
constexpr uint32_t CLUSTER_TCP_CLOSE_REASONS = 7;
// "DISCONNECTED", "TLS_WAIT", "HELLO_WAIT", "READY", "?" for any other value.
const char* cluster_tcp_link_state_name(int32_t state);
// "SHUTDOWN" ... "HEARTBEAT_TIMEOUT", "UNCLASSIFIED" above 6.
const char* cluster_tcp_close_reason_name(uint32_t reason);

typedef void (*ClusterTcpRecvFn)(void* user, uint32_t peer_id, const uint8_t* body, uint32_t len);
// The fabric, or null with one line of reason in err.
ClusterTcpFabric* cluster_tcp_init(const NodeConfig* config, ClusterTcpRecvFn on_recv, void* user, char* err,
                                   size_t err_size);
int cluster_tcp_start(ClusterTcpFabric* fabric);
int cluster_tcp_register_peer(ClusterTcpFabric* fabric, uint32_t node_id, const char* host_port);
int cluster_tcp_send(ClusterTcpFabric* fabric, uint32_t node_id, const uint8_t* bytes, uint32_t len, int droppable);
int cluster_tcp_peer_alive(ClusterTcpFabric* fabric, uint32_t node_id);
int cluster_tcp_peer_state(ClusterTcpFabric* fabric, uint32_t node_id);
uint32_t cluster_tcp_peer_id_at(ClusterTcpFabric* fabric, uint32_t index);
int cluster_tcp_all_peers_ready(ClusterTcpFabric* fabric);
void cluster_tcp_close_orderly(int fd);
void cluster_tcp_shutdown(ClusterTcpFabric* fabric);

// Counters (0 without a fabric).
uint64_t cluster_tcp_dropped_total(const ClusterTcpFabric* fabric);
uint64_t cluster_tcp_refused_total(const ClusterTcpFabric* fabric);
uint64_t cluster_tcp_queued_not_ready_total(const ClusterTcpFabric* fabric);
uint64_t cluster_tcp_out_depth_max(const ClusterTcpFabric* fabric);
uint64_t cluster_tcp_link_drops_total(const ClusterTcpFabric* fabric);
uint64_t cluster_tcp_link_ready_total(const ClusterTcpFabric* fabric);
uint64_t cluster_tcp_accept_discarded_total(const ClusterTcpFabric* fabric);
uint64_t cluster_tcp_superseded_while_ready(const ClusterTcpFabric* fabric);
uint64_t cluster_tcp_superseded_while_down(const ClusterTcpFabric* fabric);
uint64_t cluster_tcp_dial_expensive_total(const ClusterTcpFabric* fabric);
uint64_t cluster_tcp_close_reason_count(const ClusterTcpFabric* fabric, uint32_t reason);  // 0 above 6
// Diagnostics: the port the fabric listens on, frames queued for a peer (-1 unknown), dials started towards a
// peer (0 unknown), and dial workers in flight.
uint16_t cluster_tcp_listen_port(const ClusterTcpFabric* fabric);
int cluster_tcp_queue_depth(ClusterTcpFabric* fabric, uint32_t node_id);
uint64_t cluster_tcp_peer_dials_total(ClusterTcpFabric* fabric, uint32_t node_id);
uint32_t cluster_tcp_dials_in_flight(const ClusterTcpFabric* fabric);

// Timing settings, derived once from the configuration (0 in a key means its default).
struct ClusterTcpTiming {
  uint32_t reconnect_base_ms;  // heartbeat_reconnect_ms, 0 means 500
  uint32_t backoff_cap_ms;     // max(base, min(raft_election_max_ms or 500, 64 x base capped at 60,000 or 32,000))
  uint32_t breaker_threshold;  // consecutive failures that open the breaker
  uint32_t breaker_open_ms;    // the back-off cap
  uint32_t io_timeout_ms;      // heartbeat_io_timeout_ms, 0 means 25
  uint32_t poll_ms;            // raft_heartbeat_ms, 0 means 50
};
ClusterTcpTiming cluster_tcp_timing(const NodeConfig* config);

// One peer's reconnection schedule and failure breaker: the worker keeps it per slot and moves it only through
// the rule functions below, which take the time and the random draw as arguments.
struct ClusterTcpDialState {
  uint32_t backoff_ms;  // 0: none yet
  uint64_t next_dial_ms;
  uint32_t failures;  // consecutive failed dials
  uint8_t breaker_open;
  uint64_t breaker_open_until_ms;
  uint32_t breaker_openings;
};
enum ClusterTcpBreakerEvent : int {
  CLUSTER_TCP_BREAKER_NONE = 0,
  CLUSTER_TCP_BREAKER_OPENED = 1,
  CLUSTER_TCP_BREAKER_REARMED = 2,
};
// A link closed: the back-off doubles (from the base) up to the cap; next dial = now + back-off + jitter, the
// jitter being random_draw modulo base/4 (none when the base is 3 ms or less).
void cluster_tcp_backoff_after_close(const ClusterTcpTiming* timing, ClusterTcpDialState* dial, uint64_t now_ms,
                                     uint32_t random_draw);
// A dial failed: the same back-off, an expensive failure (connected, then TLS or the HELLO failed) moves the next
// dial to at least now + 2 x cap, and the breaker opens at the threshold or on a failed probe. Returns the breaker
// event (opened or re-armed), whose open span the next dial then waits out.
ClusterTcpBreakerEvent cluster_tcp_backoff_after_dial_failure(const ClusterTcpTiming* timing, ClusterTcpDialState* dial,
                                                              uint64_t now_ms, uint32_t random_draw, int probe,
                                                              int expensive);
// Whether a disconnected link the node dials may dial at now: 1 yes (*probe set when it tests an open breaker whose
// span has passed), 0 not yet (next_dial_ms then says when; it is moved to the breaker's end while that is ahead).
int cluster_tcp_dial_due(ClusterTcpDialState* dial, uint64_t now_ms, int* probe);
// A link became READY: back-off, failures and breaker cleared.
void cluster_tcp_dial_state_reset(ClusterTcpDialState* dial);

// The HELLO: 16 bytes on the wire for node_id. The decoder takes what a handshake read (at most 16 bytes, fewer
// when the peer stopped early) and answers the node id, or why the connection is refused.
enum ClusterTcpHelloResult : int {
  CLUSTER_TCP_HELLO_OK = 0,
  CLUSTER_TCP_HELLO_SHORT_LENGTH = 1,     // "short read of hello length"
  CLUSTER_TCP_HELLO_LENGTH_MISMATCH = 2,  // "hello length mismatch"
  CLUSTER_TCP_HELLO_SHORT_BODY = 3,       // "short read of hello body"
  CLUSTER_TCP_HELLO_BAD_MAGIC = 4,        // "bad hello magic/type"
  CLUSTER_TCP_HELLO_NOT_LOWER = 5,        // the dialler's id is not below the own id
};
void cluster_tcp_hello_encode(uint8_t out[CLUSTER_TCP_HELLO_WIRE], uint32_t node_id);
ClusterTcpHelloResult cluster_tcp_hello_decode(const uint8_t* bytes, size_t len, uint32_t self_id, uint32_t* node_id);
// The discard reason texts above (null for OK and NOT_LOWER, which are not discards).
const char* cluster_tcp_hello_result_text(ClusterTcpHelloResult result);

// Peer admission without heartbeat mutual TLS: 1 when the address is IPv4 in 127.0.0.0/8, else 0 (other
// families, other hosts, a short or null address).
int cluster_tcp_loopback_peer(const struct sockaddr* addr, socklen_t len);

// ===============================================================================================================
// UDP, peer resolution, fabric upkeep, the data-plane peer dial and RPC, and the fabric socket buffers.
// Resolves "host:port" for datagrams: 0 with the first address of at most 128 bytes, -1 otherwise.
int resolve_heartbeat_addr(const char* host_port, uint8_t out[128], uint32_t* out_len);
// Opens and binds the UDP heartbeat socket of a node in UDP mode: 0, or -1 (nothing left open).
int cluster_udp_open(ClusterState* cluster);
void* cluster_peer_resolver_thread(void* arg);
void* cluster_fabric_upkeep_thread(void* arg);
// One control link became READY (the election thread calls it when the fabric's ready count moved).
void cluster_ctrl_link_ready(ClusterState* cluster);
// Installs (or clears) the simulation RPC hook.
void cluster_set_rpc_hook(ClusterState* cluster, ClusterRpcHook hook, void* ctx);
// 1 when a peer's heartbeat address is due another resolution: it is unresolved (sa_len 0) or was not heard for
// more than 5 heartbeats (500 ms with heartbeats at 0), and the last attempt (0: none) is at least
// repl_reconnect_ms back (500 ms at 0). A pure rule: the resolver thread asks it per peer.
int cluster_peer_resolve_due(uint32_t sa_len, uint64_t last_heard_ms, uint64_t attempt_ms, uint64_t now_ms,
                             uint32_t raft_heartbeat_ms, uint32_t repl_reconnect_ms);
// One resolver pass at now: every due peer resolved outside the lock, a result stored only when it resolved, the
// attempt stamped either way. Answers the attempts made.
uint32_t cluster_resolve_peers_pass(ClusterState* cluster, uint64_t now_ms);

// The data-plane dial. The cancel hooks let a caller interrupt it: cancel_check is asked while the connect waits
// (non-zero gives up with ECANCELED); fd_published gets the connected socket, then -1 if TLS fails on it.
#include "foundation/ledger_wire.h"
struct ClusterDialCancel {
  int (*cancel_check)(void* user);
  void (*fd_published)(void* user, int fd);
  void* user;
};
// Dials "host:port" (with TLS when the cluster's network TLS is on, verified against the host dialled): the
// connected socket with io_timeout_ms as its receive and send time-outs (connect_timeout_ms when 0), or -1 with
// errno and a WARN line. cluster may be null (no TLS, nothing counted); cancel may be null.
int connect_peer_ex(ClusterState* cluster, const char* host_port, uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                    const ClusterDialCancel* cancel);
// The RPC failure stages, kept per peer (rpc_fail_stage) and named in the failure line.
enum ClusterRpcStage : uint32_t {
  CLUSTER_RPC_STAGE_NONE = 0,
  CLUSTER_RPC_STAGE_CONNECT = 1,
  CLUSTER_RPC_STAGE_SEND = 2,
  CLUSTER_RPC_STAGE_RECV_HEADER = 3,
  CLUSTER_RPC_STAGE_INVALID_HEADER = 4,
  CLUSTER_RPC_STAGE_RESP_TOO_LARGE = 5,
  CLUSTER_RPC_STAGE_RECV_PAYLOAD = 6,
};
// "none", "connect", "send", "recv_header", "invalid_header", "resp_too_large", "recv_payload"; "unknown" past them.
const char* cluster_rpc_stage_name(uint32_t stage);
// One request (the 24 header bytes, then payload_len bytes of payload as the header announces) and its reply over
// the peer's data-plane connection, dialled when there is none; the caller holds the peer's rpc_mutex. 0 with the
// reply's header and payload in response (*response_len = 24 + payload), 4 without memory for the request, 12 on
// any transport failure, a reply that fails its CRC included (the connection is then closed, so the next call
// dials again). With the simulation RPC hook set, the hook answers and no socket is opened.
int do_rpc_peer(ClusterState* cluster, uint32_t peer_index, const uint8_t request_header[WIRE_HEADER_SIZE],
                const uint8_t* payload, uint8_t* response, uint32_t response_cap, uint32_t* response_len);
// Reads exactly len bytes through the socket's TLS session or plain recv (EINTR retried): 0, or -1 on end of
// stream (errno 0) or an error (errno set).
int recv_exact(int fd, void* buf, size_t len);

// Fabric upkeep. The stale pass closes data-plane connections nobody should keep: on a leader, and on a follower
// for its leader, those to peers not heard within max(5 heartbeats, repl_reconnect_ms); a follower's connections
// to other peers only once they hang up. The eager pass re-dials every missing connection (idle while the RPC hook
// is set), with a connect time-out no longer than a heartbeat. Both skip removed slots and busy rpc_mutex locks.
void cluster_close_stale_peer_fabric_fds(ClusterState* cluster, uint64_t now_ms);
// The eager pass's connect time-out: repl_connect_timeout_ms when set and below the heartbeat period, else the
// period (100 ms with heartbeats at 0).
uint32_t cluster_eager_connect_timeout_ms(uint32_t repl_connect_timeout_ms, uint32_t raft_heartbeat_ms);
void cluster_eager_reconnect_pending_peers(ClusterState* cluster);
// One upkeep pass at the cluster clock, as the upkeep thread runs it.
void cluster_sim_fabric_upkeep_tick(ClusterState* cluster);

// The fabric-port TLS client check (also listed with the server's asks): 0 when the peer certificate matches the
// address host of a configured peer (removed slots excluded), with *node_id (may be null) set to that peer's id, or
// to 0 when it matches peers of several ids (nodes sharing a host); else -1 with *node_id 0 and "peer cert matches
// no configured cluster node", or "no cluster state" without one.
int cluster_authenticate_fabric_peer(ClusterState* cluster, int fd, uint32_t* node_id, char* err, size_t err_size);
// 1 when node_id is a configured peer (removed slots excluded) whose address host the peer certificate on fd
// matches, else 0: which of several nodes sharing a host a connection speaks for.
int cluster_fabric_peer_cert_names(ClusterState* cluster, int fd, uint32_t node_id);
// Fabric socket buffers: sets SO_SNDBUF and SO_RCVBUF to bytes (0 leaves kernel autotuning on), reads both back and
// answers 1 when the kernel granted less than asked (counted every time, warned about once per process), else 0.
// label names the caller in the warning ("fabric" when null or empty).
int ledger_fabric_sockbuf_apply(int fd, uint32_t bytes, const char* label);
// The statistics, in order: last SO_SNDBUF read, last SO_RCVBUF read (-1 as u64 when the read failed), clamps,
// sockets observed, sockets given an explicit size, whether the warning was logged. Reset zeroes them (tests).
constexpr uint32_t LEDGER_FABRIC_SOCKBUF_STATS = 6;
void ledger_fabric_sockbuf_stats(uint64_t out[LEDGER_FABRIC_SOCKBUF_STATS]);
void ledger_fabric_sockbuf_reset_for_test(void);

// ===============================================================================================================
// Vote granting: how this node answers pre-vote and vote requests, the step-down every path that adopts a higher
// term or leaves leadership takes, and the fence, freshness and abstention predicates both sides of an election use.
// True while a live leader's lease may still run (the main mutex held).
int cluster_vote_fenced_locked(ClusterState* cluster, uint64_t now_ms);
// The local last log index and term; fail_closed answers all ones when a lane tail above its commit is unreadable.
void cluster_local_log_freshness(ClusterState* cluster, uint64_t* index, uint64_t* term, int fail_closed);
// True while abstaining from votes; lifts the abstention once it no longer applies.
int cluster_vote_abstaining(ClusterState* cluster);
// Becomes follower at term (already persisted by the caller) with leader (0 unknown); caller names the path.
void cluster_become_follower_locked_inner(ClusterState* cluster, uint64_t term, uint32_t leader, const char* caller);
// ---- Vote granting declarations added below.
// The freshness test of a vote: the candidate's last log (index, term) is at least as fresh as the local one.
int cluster_candidate_log_fresh(uint64_t candidate_index, uint64_t candidate_term, uint64_t own_index,
                                uint64_t own_term);
// Test seam for the lane tails the freshness reads (wal_lane_durable_tail's answers: 0 readable, 1 empty, -1 not
// readable, durable seq set on -1 too). Set on a state with cluster_test_set_vote_tail_seam (null clears it).
struct ClusterVoteTailSeam {
  uint32_t lane_count;
  int (*tail)(void* ctx, uint32_t lane, uint64_t* durable_seq, uint64_t* index, uint64_t* term);
  void* ctx;
};
void cluster_test_set_vote_tail_seam(ClusterState* cluster, const ClusterVoteTailSeam* seam);

// ===============================================================================================================
// Elections: pre-vote rounds, candidacy, the election thread ("odb-elect") and the simulation steps.
void* cluster_election_thread(void* cluster);
int cluster_pre_vote_begin(ClusterState* cluster, uint64_t* prevote_term_out, uint64_t* wait_until_out);
int cluster_pre_vote_conclude_locked(ClusterState* cluster, uint64_t prevote_term);
void cluster_start_election(ClusterState* cluster);
int cluster_start_election_begin(ClusterState* cluster, uint64_t* term_out, uint64_t* wait_until_out);
int cluster_election_conclude_locked(ClusterState* cluster, uint64_t term);
int cluster_election_satisfies_quorum_locked(ClusterState* cluster, const uint8_t peer_flags[LEDGER_MAX_NODES]);
void schedule_new_election_deadline(ClusterState* cluster, uint64_t from_ms);
int cluster_disk_holds_candidacy(ClusterState* cluster, uint64_t now_ms);
// Clears the vote tallies and closes any pre-vote round (the main mutex held).
void cluster_election_round_clear_locked(ClusterState* cluster);
void cluster_on_leader_elected(ClusterState* cluster, uint32_t leader);
// Simulation steps: each takes the main mutex where the real path does; no thread, no sleep.
int cluster_sim_pre_vote_begin(ClusterState* cluster);
int cluster_sim_pre_vote_settled(ClusterState* cluster);
int cluster_sim_pre_vote_conclude(ClusterState* cluster);
int cluster_sim_start_election_begin(ClusterState* cluster);
int cluster_sim_election_conclude(ClusterState* cluster);
uint64_t cluster_sim_arm_election_timer(ClusterState* cluster);
void cluster_sim_rearm_boot_fence(ClusterState* cluster);
// ---- Election declarations added below.
// One step of the election generator (xorshift64, advanced by compare-and-swap so concurrent callers each take
// their own step): the jitter uniform over 0..(max - min) when max > min, else 0 (no step taken).
uint64_t cluster_election_jitter_draw(ClusterState* cluster);
// True while a pre-vote round is open that can no longer be won: a majority refused, or every peer that could
// still answer has, and the grants fall short (the main mutex held).
int cluster_pre_vote_round_lost_locked(ClusterState* cluster);

// ===============================================================================================================
// Heartbeats and peer liveness: the leader's rounds ("odb-heart"), the followers' acknowledgements, the vote fence
// a follower derives from them and the leader's periodic duties.
void* cluster_heartbeat_thread(void* cluster);
void cluster_heartbeat_iteration(ClusterState* cluster);
void cluster_sim_heartbeat_thread_tick(ClusterState* cluster);
void cluster_sim_heartbeat_tick(ClusterState* cluster);
void cluster_send_heartbeat_once(ClusterState* cluster);
void cluster_send_heartbeat_ack(ClusterState* cluster, uint32_t leader_node_id);
uint32_t cluster_join_flags_local(ClusterState* cluster);
int cluster_history_ok(ClusterState* cluster);
void cluster_mark_peer_alive_impl(ClusterState* cluster, uint32_t lane, uint32_t peer_node_id, uint64_t position,
                                  uint64_t term, uint64_t required_term);
int cluster_peer_fresh_locked(ClusterState* cluster, const ClusterPeer* peer, uint64_t now_ms);
// ---- Heartbeat declarations added below.
// The spans the heartbeat settings give: H2 (two heartbeats, 100 ms at 0), the vote-fence span a leader
// advertises (H2 + skew) and the liveness window (three heartbeats, 300 ms at 0).
uint64_t cluster_heartbeat_pair_ms(uint32_t raft_heartbeat_ms);
uint64_t cluster_advertised_fence_span_ms(uint32_t raft_heartbeat_ms, uint32_t cluster_clock_skew_max_ms);
uint64_t cluster_liveness_window_ms(uint32_t raft_heartbeat_ms);
// The leader-contact step-down rule, one tick at now: *stamp_ms is the last time a contact quorum held (0 none) and
// is moved here. 1 when the leader must step down (the stamp is then cleared); 0 otherwise. limit_ms 0 disables it.
int cluster_contact_stepdown_due(uint64_t* stamp_ms, uint64_t now_ms, uint32_t limit_ms, int has_contact_quorum);
// The round a follower last recorded from its leader, read under its sequence counter: 1 with a consistent copy,
// 0 when no consistent copy was read within 64 tries.
struct ClusterEchoRecord {
  uint64_t term, round, leader_clock_ms;
  uint32_t leader;
};
int cluster_echo_record_read(ClusterState* cluster, ClusterEchoRecord* out);

// ===============================================================================================================
// Leases, contact quorum and read-index; the reconfiguration gate (change lock, seq mint, strict check).
// Each quorum check counts voters per half of the quorum configuration (a joint one needs both majorities).
// 1 when a majority of voters was heard within window_ms (1 without a state or peers, 0 when not leader).
int cluster_has_contact_quorum(ClusterState* cluster, uint64_t window_ms);
// 1 while the read lease holds: a majority acknowledged in this term a round sent less than 2 x heartbeat - skew
// ago and applied the leader's commit; never while skew >= 2 x heartbeat or a transfer of this term is open. 1
// without peers, 0 when not leader.
int cluster_has_read_quorum(ClusterState* cluster);
// 0 with the commit index a linearizable read may be served at (after this term's barrier committed, and the lease
// or a fresh heartbeat round confirmed by a majority), -1 at timeout_ms or when leadership is lost.
int cluster_read_index_confirm(ClusterState* cluster, uint32_t timeout_ms, uint64_t* out_commit_index);
// 1 when the change flag went from free to held, else 0 (a null state too); never waits.
int cluster_config_change_try_begin(ClusterState* cluster);
// max(applied configuration seq, last minted or seen) + 1, stored as the last minted (the main mutex held).
uint64_t cluster_mint_config_seq_locked(ClusterState* cluster);
// ---- Lease and reconfiguration declarations added below.

// ===============================================================================================================
// Leadership transfer and the shutdown hand-off.
struct HandoffProgress {
  uint64_t start_ms, deadline_ms, halfway_ms, last_order_ms;
  uint64_t term;            // the term this node was last seen leading
  uint32_t ordered_target;  // 0 none
  uint8_t was_leader, no_candidate;
};
int cluster_transfer_leadership_ex(ClusterState* cluster, uint32_t target, int hold, char* err, size_t err_size);
int cluster_send_timeout_now_to(ClusterState* cluster, uint32_t target);
int cluster_handoff_target_eligible_locked(ClusterState* cluster, const ClusterPeer* peer);
void cluster_shutdown_handoff_init(ClusterState* cluster, HandoffProgress* progress, uint32_t budget_ms);
int cluster_shutdown_handoff_step(ClusterState* cluster, HandoffProgress* progress);
uint32_t cluster_shutdown_handoff_begin(ClusterState* cluster, int prefer_caught_up);
int cluster_shutdown_handoff_done(ClusterState* cluster, uint64_t term);
// ---- Transfer declarations added below.

// ===============================================================================================================
// The AppendEntries request builder and the per-peer pipeline window (the wire layouts are in ledger_cluster_ae.h).
// ---- AppendEntries builder declarations added below.
#include "cluster/ledger_cluster_ae.h"
// Every call below runs with the peer's rpc_mutex held by the caller, except cluster_release_idle_ae_pipes (which
// only tries it) and the pure rules. peer is a peer slot index below LEDGER_MAX_NODES.
constexpr uint32_t AE_PIPE_SLOTS = 16;
constexpr uint32_t AE_SAFE_PAYLOAD_CAP = 204800;  // what every follower accepts: the cap of a fresh connection
constexpr uint32_t AE_BUDGET_FLOOR = 65536;       // a shifted budget never falls below it
constexpr uint32_t AE_SHIFT_MAX = 8;
constexpr uint32_t AE_REPLY_FRAME_MAX = WIRE_HEADER_SIZE + APPEND_REPLY_PAYLOAD_MAX;  // 228

enum AePipeResetReason : uint32_t {
  AE_PIPE_RESET_TERM = 0,
  AE_PIPE_RESET_LOG_REJECT = 1,
  AE_PIPE_RESET_REJECT = 2,
  AE_PIPE_RESET_TRANSPORT = 3,
  AE_PIPE_RESET_ERROR_REPLY = 4,
  AE_PIPE_RESET_ACK_MISMATCH = 5,
  AE_PIPE_RESET_CHAIN = 6,
  AE_PIPE_RESET_OTHER = 7,
};
static_assert(AE_PIPE_RESET_OTHER + 1 == CLUSTER_AE_RESET_REASONS);

// One request: its buffer (24 header bytes, then the payload) and what it carries.
struct AePipeSlot {
  uint8_t* buffer;
  uint32_t capacity;
  WireHeader header;
  WireAppendEntries request;
  uint64_t first_seq, last_seq;
  uint32_t entry_count, entry_bytes;
};
// The per-peer window of requests in flight on the peer's fabric connection, answered in order.
struct AePipe {
  AePipeSlot slots[AE_PIPE_SLOTS];
  uint32_t head;      // the oldest request in flight
  uint32_t inflight;  // requests in flight
  uint64_t next_seq;  // where the next request starts
  uint32_t resets;    // resets in this cycle
  uint8_t stalled;    // nothing more could be built for now
  uint8_t depth_one;  // one request at a time for the rest of the cycle
  uint8_t refused;    // the follower refused a pipelined request: the next cycle starts at depth one
};

// What a build records: copies of both headers, the message (header_room bytes, then the payload, in the holder's
// buffer), the entries carried, and on result 3 the snapshot index the peer needs.
struct AeBuildOut {
  WireHeader header;
  WireAppendEntries request;
  uint8_t* buffer;
  uint64_t first_seq, last_seq;
  uint32_t entry_count, entry_bytes;
  uint64_t snapshot_index;
};
enum AeBuildResult : int {
  AE_BUILD_OK = 0,
  AE_BUILD_NOTHING = 1,  // the first frame could not be fetched or is too large for any request
  AE_BUILD_NO_MEMORY = 2,
  AE_BUILD_NEEDS_SNAPSHOT = 3,   // out->snapshot_index names the snapshot
  AE_BUILD_PREV_UNRESOLVED = 4,  // the previous entry's term is gone from the WAL and not the snapshot's
};
// One request for frames first..last (at most 255) of lane from cluster->wal, stopped before the entry that would
// pass budget (0: none; the first entry always goes) and refusing an entry whose cost and the 80-byte head pass
// cap. snap_seq names the position whose term is the cluster's snapshot term; a missing previous entry at or below
// the lane's snapshot position asks for a snapshot when the snapshot index is above snap_floor. The message goes
// into *buffer_holder (grown by realloc, *capacity_holder its size); with header_room 24 the WireHeader is written
// in front of the payload, with 0 only into out. engine is the cycle's and is not read here.
int cluster_ae_build(ClusterState* cluster, LedgerEngine* engine, uint32_t peer, uint32_t lane, uint64_t term,
                     uint64_t first, uint64_t last, uint64_t budget, uint64_t cap, uint64_t snap_seq,
                     uint64_t snap_floor, uint8_t** buffer_holder, uint32_t* capacity_holder, uint32_t header_room,
                     AeBuildOut* out);
// The same into a slot (its own buffer, header room 24), the slot filled on 0.
int cluster_ae_build_slot(ClusterState* cluster, LedgerEngine* engine, uint32_t peer, AePipeSlot* slot, uint32_t lane,
                          uint64_t term, uint64_t first, uint64_t last, uint64_t budget, uint64_t cap,
                          uint64_t snap_seq, uint64_t snap_floor, AeBuildOut* out);
// min(max(peer max_payload, 204,800), max(raft_ae_max_payload_bytes, 204,800)); 0 without a cluster or past 128.
uint32_t cluster_peer_ae_payload_cap(ClusterState* cluster, uint32_t peer);
// The byte budget under cap: window_bytes when non-zero and at most cap - 80, else cap - 80; shifted right by
// min(shift, 8) and then at least 65,536 when shift is non-zero. The peer form reads pipe_window_bytes and its shift.
uint64_t cluster_ae_budget(uint64_t window_bytes, uint32_t cap, uint32_t shift);
uint64_t cluster_peer_ae_budget(ClusterState* cluster, uint32_t peer, uint32_t cap);
// The rule before a request of more than 204,800 payload bytes goes out: a closed connection is reopened (which
// zeroes max_payload), and when the cap then falls below the request it is counted and built again under the
// smaller cap. 0 ready to send, -1 the reconnect failed (stage 1 recorded), else the rebuild's AeBuildResult.
int cluster_ae_rebuild_for_send(ClusterState* cluster, LedgerEngine* engine, uint32_t peer, AePipeSlot* slot,
                                uint64_t snap_seq, uint64_t snap_floor);

// The batch shift. A failure at stage 1 (connect), 4 (invalid_header) or 7 and above restarts the count; stages 0,
// 2, 3, 5 and 6 count, and every third counted one raises the shift (at most 8) and restarts the count.
void cluster_ae_note_send_failure(ClusterPeer* peer, uint32_t stage);
// A cursor above the highest seen becomes it and clears a non-zero shift with the count; answers the shift in force.
uint32_t cluster_ae_shift_for_send(ClusterPeer* peer, uint64_t cursor);
// After every reply: a next_seq above progress_seq clears a shift in force (the follower consumed what was
// classified a failure); a success clears the shift and the count.
void cluster_ae_restore_after_reply(ClusterPeer* peer, uint64_t next_seq, uint64_t progress_seq, int success);

// The window. begin_cycle allocates it zero-filled when missing, empties it (reason 7) and starts the cycle's state
// (head, inflight, resets, stalled 0; depth_one = refused): the window, or null without memory or past 128.
AePipe* cluster_ae_pipe_begin_cycle(ClusterState* cluster, uint32_t peer);
// Frees the peer's window and its slot buffers (nothing when none).
void cluster_ae_pipe_free(ClusterState* cluster, uint32_t peer);
// Writes the slot's request on the peer's connection, dialling one first when it is closed: 0, or -1 with the stage
// recorded (a failed write also closes the connection).
int ae_pipe_send(ClusterState* cluster, uint32_t peer, AePipeSlot* slot);
// The slot at head + inflight went out: it is in flight, next_seq follows it, the gauge shows it.
void cluster_ae_pipe_note_sent(ClusterState* cluster, uint32_t peer, AePipe* pipe);
// Reads the oldest request's answer (a valid 24-byte header, at most 204 payload bytes, its CRC right) into reply
// (AE_REPLY_FRAME_MAX bytes) and retires the request: 0, or -1 with the stage recorded, logged and the connection
// closed.
int cluster_ae_pipe_read_oldest(ClusterState* cluster, uint32_t peer, AePipe* pipe, uint8_t* reply,
                                uint32_t* reply_len);
// Empties the window for reason (AePipeResetReason) at seq: reasons 1, 2, 4 and 6 read and drop the answers in
// flight, the others close the connection (or tell the test transport's abandon hook of each request).
void ae_pipe_reset(ClusterState* cluster, uint32_t peer, AePipe* pipe, uint32_t reason, uint64_t seq);
// On a node that does not lead, frees the window of every peer slot whose rpc_mutex is free: the number freed.
uint32_t cluster_release_idle_ae_pipes(ClusterState* cluster);
// Installs (or clears, with null) the test transport's abandon hook.
void cluster_test_set_ae_abandon_hook(ClusterState* cluster,
                                      void (*hook)(void* ctx, uint32_t node_id, uint64_t first_seq, uint64_t last_seq),
                                      void* ctx);
// Copies the builder's and the window's counters and gauges into the metrics record.
void cluster_metrics_fill_ae(const ClusterState* cluster, ClusterMetrics* out);

// ===============================================================================================================
// The commit record cluster_commit.meta beside the WAL: its writer thread, direct writes, boot reader and migration.
// ---- Commit record declarations added below.
// The record: 160 bytes, little-endian, rewritten in place at offset 0; the CRC-32 (wal_crc32) covers all 160
// bytes with its own field zero. Records of the two earlier formats are refused, never read.
constexpr uint64_t CLUSTER_COMMIT_META_MAGIC = 0x4C434D4554413033ULL;  // version 3
constexpr uint64_t CLUSTER_COMMIT_META_MAGIC_V1 = 0x4C434D4554413031ULL;
constexpr uint64_t CLUSTER_COMMIT_META_MAGIC_V2 = 0x4C434D4554413032ULL;
constexpr uint32_t CLUSTER_COMMIT_META_SIZE = 160;
constexpr uint32_t CLUSTER_COMMIT_META_OFF_MAGIC = 0;
constexpr uint32_t CLUSTER_COMMIT_META_OFF_SEQ = 8;
constexpr uint32_t CLUSTER_COMMIT_META_OFF_TERM = 16;
constexpr uint32_t CLUSTER_COMMIT_META_OFF_LANES = 24;       // 16 x u64, the committed seq of each WAL lane
constexpr uint32_t CLUSTER_COMMIT_META_OFF_LANE_FLAG = 152;  // u32: 1 the lane array is valid, 0 none
constexpr uint32_t CLUSTER_COMMIT_META_OFF_CRC = 156;
constexpr uint32_t CLUSTER_COMMIT_META_MIN_BYTES = 24;  // anything shorter is unreadable, whatever its first word
static_assert(CLUSTER_COMMIT_META_OFF_LANES + CLUSTER_LANES * 8 == CLUSTER_COMMIT_META_OFF_LANE_FLAG);
static_assert(CLUSTER_COMMIT_META_OFF_CRC + 4 == CLUSTER_COMMIT_META_SIZE);

// The record's decoded fields.
struct ClusterCommitMeta {
  uint64_t seq;   // global sequence of the committed prefix
  uint64_t term;  // term of that position
  uint64_t lanes[CLUSTER_LANES];
  uint8_t lanes_present;  // 0: the record carries no lane array (lanes all zero)
};
// Builds the 160 bytes (lane flag 1 and the array when lanes_present, else 0 and zeros) with their CRC.
void cluster_commit_meta_encode(const ClusterCommitMeta* meta, uint8_t out[CLUSTER_COMMIT_META_SIZE]);
// 0 with out filled; -2 an earlier format (its magic in *magic when given); -1 unreadable: shorter than 24 bytes,
// another first word, a current record shorter than 160 bytes, a CRC mismatch or a lane flag other than 0 or 1.
int cluster_commit_meta_decode(const uint8_t* in, size_t len, ClusterCommitMeta* out, uint64_t* magic);

// One write of the record on an open descriptor: the 160 bytes in one positioned write at offset 0 (a short one
// fails), then fdatasync with the sync observer around it. lanes (16 entries) is optional. 0, or -1 with errno.
int cluster_write_commit_state_fd(int fd, uint64_t seq, uint64_t term, const uint64_t* lanes);
// Hands (seq, term) to the writer thread and waits until the record covers it; without the thread, or once the
// thread failed since the request, it writes the record itself under the process-wide direct-write mutex. 0 once
// covered, -1 when the direct write failed too (the caller of a node with peers then marks the fault).
int cluster_persist_commit_state(ClusterState* cluster, uint64_t seq, uint64_t term);
// The hand-off alone: raises the target to (seq, term) when newer and wakes the writer, without waiting. 0, or -1
// for a null state.
int cluster_commit_meta_request(ClusterState* cluster, uint64_t seq, uint64_t term);
// The direct write: opens (creating, mode 0644) and writes the record, with the lane array when the per-lane
// committed seqs are seeded; a newly created file also syncs its directory. The caller serialises it (the
// persist above does). 0, or -1 with errno.
int cluster_persist_commit_state_direct(ClusterState* cluster, uint64_t seq, uint64_t term);
// The writer thread "odb-cmeta" (arg: the ClusterState), started last by cluster_init and joined by the stop.
void* commit_meta_thread_fn(void* cluster);
// One write by the writer on its cached descriptor (*fd, -1 opens the file): of (seq, term) or the newer target,
// nothing when the record already covers it. 0, or -1 (the descriptor is then closed and forgotten).
int commit_meta_persist_target(ClusterState* cluster, int* fd, uint64_t seq, uint64_t term);
// Latches the raft-meta fault for a record that could not be written: the node steps down, forgets its leader
// and neither votes nor leads until restart. Takes the main mutex.
void cluster_mark_commit_meta_fault(ClusterState* cluster);
// 1 while the writer thread's last write failed and nothing has written the record since (readiness reason 4).
int cluster_commit_meta_fault_active(ClusterState* cluster);

// The boot reader: 0 with seq and term (and the lane array with *present 1 when the record carries one; zeros and
// 0 otherwise), -1 path empty, file absent or unreadable, -2 an earlier format (logged FATAL). Outputs optional.
int cluster_load_commit_state_ex(ClusterState* cluster, uint64_t* seq, uint64_t* term, uint64_t lanes[CLUSTER_LANES],
                                 uint8_t* present);
int cluster_load_commit_state(ClusterState* cluster, uint64_t* seq, uint64_t* term);
// 1 with the magic when the file's first word is an earlier format's magic, else 0 (absent or short files too).
int cluster_commit_meta_probe_unsupported(const char* path, uint64_t* magic);
// Writes a record without lane array at path (created with mode 0644; a new file also syncs its directory).
// 0, or -1 with errno (EINVAL for an empty path, EIO when the failure left none).
int cluster_commit_meta_write_at(const char* path, uint64_t seq, uint64_t term);
// Moves a record left at old_path (the data directory) to new_path (beside the WAL): 0 done or nothing to do
// (either path empty, both equal, no old file), -1 after the FATAL line that names why (EEXIST when two different
// records exist). Whatever fails, the old file stays authoritative.
int cluster_commit_meta_migrate(const char* old_path, const char* new_path);
// Creates every missing directory along path (mode 0755): 0, or -1 with errno (ENAMETOOLONG at 512 characters).
int commit_meta_mkdirs(const char* path);

// cluster_init's steps: the record's path beside the WAL, the move from the data directory and the record's
// directory (0, or -1 after a FATAL line); the writer thread, started last (0, or -1). The stop drains and joins
// it. The mutex and condition are made by cluster_state_alloc and ended by cluster_state_free.
int cluster_commit_meta_init(ClusterState* cluster, const NodeConfig* config);
int cluster_commit_meta_start(ClusterState* cluster);
void cluster_commit_meta_stop(ClusterState* cluster);
void cluster_commit_meta_state_init(ClusterState* cluster);
void cluster_commit_meta_state_destroy(ClusterState* cluster);
// The writer's batch rule: 1 when it writes now. A window of 0 writes at once; otherwise when elapsed_us reached
// the window, or the target advanced so that newest_seq - wake_seq + 1 reached max_batches while that is above 1.
int cluster_commit_meta_window_done(uint64_t elapsed_us, uint32_t window_us, uint64_t wake_seq, uint64_t newest_seq,
                                    uint32_t max_batches);
// commit_meta_lag (target seq minus persisted seq, 0 when not ahead) and commit_meta_writes_total.
void cluster_metrics_fill_commit_meta(const ClusterState* cluster, ClusterMetrics* out);

// Test switches. One writer step without the thread: 1 when the target was ahead and the record was written.
int cluster_sim_commit_meta_tick(ClusterState* cluster);
// Process-wide faults of the record's writes and syncs, counted from 1 by every write of the record from the
// moment they are set (0 leaves a rule off): the Nth write fails with ENOSPC, every write from the Mth on with
// EIO, and likewise the Nth sync, or every sync from the Mth on, with EIO. Off until a test sets them.
struct ClusterCommitMetaFaults {
  uint32_t write_fail_nth, write_fail_from;
  uint32_t sync_fail_nth, sync_fail_from;
};
void cluster_commit_meta_fault_injection_set(const ClusterCommitMetaFaults* faults);
void cluster_commit_meta_fault_injection_reset(void);

// ===============================================================================================================
// The raft work queue (durable WAL ranges replicated by one thread) and what a range without a quorum ends in.
void cluster_raft_work_state_init(ClusterState* cluster);
void cluster_raft_work_state_destroy(ClusterState* cluster);
int cluster_raft_work_start(ClusterState* cluster);
void cluster_raft_work_stop(ClusterState* cluster);
// ---- Raft work declarations added below.
// One queued range of a lane; a repair item has first_seq == last_seq.
struct RaftWorkItem {
  uint32_t lane;
  RaftWorkItem* next;
  uint64_t first_seq, last_seq;
};
constexpr uint32_t RAFT_WORK_POOL_ITEMS = 256;
// A range the quorum wait would not count-commit (its frame is of an earlier term), with the term it waited in.
struct RaftWorkDeferred {
  uint32_t lane;
  RaftWorkDeferred* next;
  uint64_t first_seq, last_seq, term;
};
// The shape of ClusterState::raft_work_replicate_hook: a quorum wait's status and failure kind (0 none, 1 deposed,
// 2 stopping).
typedef uint32_t (*RaftWorkReplicateFn)(void* ctx, uint32_t lane, uint64_t seq, uint64_t term, uint32_t* failure_kind);

// The WAL's replication callback (ctx is the ClusterState): queues [first, last] of lane without blocking. A stopped
// queue fails the range at once; without an item it merges into a queued item of the lane, else acknowledges what a
// quorum already holds and fails the rest. Answers 0 (the WAL does not use it).
int cluster_raft_work_enqueue(void* cluster, uint32_t lane, uint64_t first, uint64_t last);
// Queues the repair item {lane, seq, seq} (reason null: "unknown"); without force a repeat of the tail item is
// dropped. The _forced form queues every lane's commit position, or lane 0 at commit when all are 0; answers 0.
void cluster_enqueue_repair_lane_item_locked_safe(ClusterState* cluster, uint32_t lane, uint64_t seq,
                                                  const char* reason, int force);
int cluster_enqueue_repair_item_forced(ClusterState* cluster, uint64_t commit, const char* reason, int force);
// Takes every item of the first item's lane from the detached list, merged into [first, last]; puts the other lanes'
// items back at the queue's front in their order and returns the taken items. 1 when a range was taken; the list is
// empty afterwards.
int raft_work_take(ClusterState* cluster, RaftWorkItem** list, uint32_t* lane, uint64_t* first, uint64_t* last);
// Replicates one merged range and reports its one outcome to the WAL (or defers it under the prior-term rule).
void raft_work_process_range(ClusterState* cluster, LedgerEngine* engine, uint32_t lane, uint64_t first, uint64_t last);
// Settles the deferred ranges whose lane commit now covers them or whose leadership is gone: how many it settled.
uint32_t raft_work_check_deferred(ClusterState* cluster);
// Test step of the simulation mode: detaches the queue, processes one lane's range (1 when it did), then settles
// the deferred ranges.
int cluster_sim_raft_work_tick(ClusterState* cluster);

// What a range without a quorum ends in. term 0: the caller knows no term.
void cluster_handle_quorum_failure(ClusterState* cluster, uint32_t lane, uint64_t first, uint64_t last, uint64_t term);
// A range whose leadership was lost: released by a later commit, re-queued behind this node's new term, or failed.
// counter (may be null) counts the ranges a later commit released. Waits with bounds; runs on the raft work thread.
void cluster_dispose_deposed_range(ClusterState* cluster, uint32_t lane, uint64_t first, uint64_t last,
                                   uint64_t deadline_ms, uint64_t term, std::atomic<uint64_t>* counter);
// Retries the recovery of every latched lane (the heartbeat iteration, while latched with ERR_QUORUM_TIMEOUT).
void cluster_quorum_latch_retry(ClusterState* cluster);
// 1 when the WAL kept frames whose writers were failed (source 0 quorum failure, 1 latch retry); halts by default.
int cluster_check_failed_then_kept(ClusterState* cluster, uint32_t lane, uint64_t floor, uint32_t source);
// Test hooks: the latch retry when latched with ERR_QUORUM_TIMEOUT, and the two dispositions (term 0, no counter).
void cluster_sim_quorum_latch_retry(ClusterState* cluster);
void cluster_sim_quorum_failure(ClusterState* cluster, uint32_t lane, uint64_t first, uint64_t last, uint64_t term);
void cluster_sim_dispose_deposed_range(ClusterState* cluster, uint32_t lane, uint64_t first, uint64_t last,
                                       uint64_t deadline_ms);

// ===============================================================================================================
// Quorum wait and commit tracking, heartbeat commit advance and the apply wake.
void cluster_commit_state_init(ClusterState* cluster);
void cluster_commit_state_destroy(ClusterState* cluster);
int cluster_hb_commit_start(ClusterState* cluster);
// Increments the ack generation and broadcasts the replication condition, under the replication mutex.
void cluster_repl_ack_bump(ClusterState* cluster);
// ---- Commit tracking declarations added below.
// Why the last quorum wait on this thread failed (read by the raft work thread right after the wait).
enum ClusterReplicateFailure : uint32_t {
  CLUSTER_REPLICATE_FAIL_NONE = 0,
  CLUSTER_REPLICATE_FAIL_DEPOSED = 1,   // this node leads again, but in a newer term
  CLUSTER_REPLICATE_FAIL_STOPPING = 2,  // the cluster is stopping
};
uint32_t cluster_replicate_failure_kind(void);
void cluster_replicate_failure_kind_clear(void);
// Waits until seq of lane is durable on a quorum of voters (joint rule) and commits it: 0, ERR_QUORUM_TIMEOUT on
// failure or lost leadership (the failure kind says which), ERR_CONFIG for an invalid call or a refused count-commit
// of an earlier term's frame. Without peers it commits at once.
uint32_t cluster_replicate_batch_seq(ClusterState* cluster, LedgerEngine* engine, uint32_t lane, uint64_t seq,
                                     uint64_t term);
// Resolves a global batch seq to its lane seq (every lane scanned frame by frame on a multi-lane node) and waits
// for it in the current term: ERR_CONFIG when this node does not lead, without an engine, for flag 0 or an
// unresolvable seq.
uint32_t cluster_replicate_request(ClusterState* cluster, LedgerEngine* engine, uint32_t flag, uint64_t reserved,
                                   uint64_t global_seq);
// One tally of a quorum wait: what each half needs and has. cluster_quorum_tally_begin_locked fills it from the
// quorum configuration (main mutex held).
struct ClusterQuorumTally {
  const ClusterConfig* config;  // the quorum configuration the tally counts by (null: no members)
  uint8_t joint;
  uint32_t need_old, need_new;
  uint32_t old_acks, new_acks;
};
void cluster_quorum_tally_begin_locked(ClusterState* cluster, ClusterQuorumTally* tally);
// Counts node_id's acknowledgement of position once per half (counted_old / counted_new are that node's flags of
// this tally): a non-member or an evicted member never counts; joint by phase bits, stable toward both, and with no
// members every node toward both. 1 when it counted anything. Main mutex held.
int cluster_quorum_add_ack_locked(ClusterState* cluster, ClusterQuorumTally* tally, uint32_t node_id,
                                  uint8_t* counted_old, uint8_t* counted_new, uint64_t position);
// 1 once both halves reached what they need.
int cluster_quorum_tally_reached(const ClusterQuorumTally* tally);
// Commit after a quorum: raises the lane commit, persists it, closes the engine's apply gap from the local WAL and
// raises the lane's applied position only as far as the engine really applied.
void cluster_on_quorum_ack(ClusterState* cluster, uint32_t lane, uint64_t seq, uint64_t term, uint32_t node_id);
// Persists the global commit (clamped to the written WAL tail on a single-lane node) after it was stored; a peer's
// node_id also records contact from it for the lane seq.
void cluster_commit_persist_after_store(ClusterState* cluster, uint32_t lane, uint64_t seq, uint32_t node_id,
                                        uint64_t term);
// Raise the lane's commit (with the committed high-water) or applied position, the global positions and stable;
// positions only move up. An applied advance bumps the ack generation.
void cluster_store_commit_lane(ClusterState* cluster, uint32_t lane, uint64_t seq, uint64_t term);
void cluster_store_apply_lane(ClusterState* cluster, uint32_t lane, uint64_t seq, uint64_t term);
// Global applied seq and its term; stable = min(commit, applied) and its term; the lane's committed high-water and
// whether boot recovery seeded the per-lane array.
uint64_t cluster_applied_index_term(ClusterState* cluster, uint64_t* out_term);
uint64_t cluster_stable_index(ClusterState* cluster, uint64_t* out_term);
uint64_t cluster_lane_committed_high_water(ClusterState* cluster, uint32_t lane);
int cluster_lane_committed_seeded(ClusterState* cluster);
// The simulation twin of the quorum wait: the same quorum rule, the peers' workers stepped synchronously
// (cluster_sim_peer_replica_tick) in the order the installed order callback chooses (slot order without one), no
// wait on the replication condition. The same answers and failure kind as cluster_replicate_batch_seq.
typedef uint32_t (*ClusterSimReplicateOrderFn)(void* ctx, uint32_t lane, uint64_t seq, uint32_t* order,
                                               uint32_t peer_count);
void cluster_sim_set_replicate_order(ClusterState* cluster, ClusterSimReplicateOrderFn fn, void* ctx);
uint32_t cluster_sim_replicate_batch(ClusterState* cluster, LedgerEngine* engine, uint32_t lane, uint64_t seq,
                                     uint64_t term);
// A snapshot install's positions: the global commit, the applied position and the committed label (stable) are
// raised to the snapshot's label with its term. Nothing for a null state.
void cluster_install_positions(ClusterState* cluster, uint64_t label_seq, uint64_t label_term);
// Counters of the quorum wait and commit tracking.
struct ClusterCommitCounters {
  uint64_t quorum_timeouts, extensions, unreachable, prior_term_refused, successor_released;
  uint64_t gap_calls, gap_ns_total, gap_ns_max, gap_unclosed, commit_meta_clamped, persist_failures;
  uint64_t hb_posted, hb_wakeups, hb_stale, hb_advances, hb_contended;
};
void cluster_commit_counters(ClusterState* cluster, ClusterCommitCounters* out);
// Copies the quorum wait's counters into the metrics record (quorum_timeouts_total); cluster_get_metrics calls it.
void cluster_metrics_fill_commit(ClusterState* cluster, ClusterMetrics* out);

// Heartbeat commit: the handler posts a leader heartbeat's lane commits (merged with a pending mail of the same
// term and leader, else replacing it); without the thread it advances inline, non-blocking, when this node follows
// that leader in that term (else counts a stale mail).
void cluster_hb_commit_post(ClusterState* cluster, const uint64_t* commits, uint32_t lane_count, uint64_t term,
                            uint32_t leader_id);
// Advances each lane's commit to min(the leader's commit, the local durable tail, what this follower appended from
// that leader in that term), persists it and wakes the apply: 1 when anything advanced.
int cluster_hb_commit_advance(ClusterState* cluster, const uint64_t* commits, uint32_t lane_count, uint64_t term,
                              uint32_t leader_id, int blocking);
// Test hooks: the "odb-hb-commit" thread outside the cluster's start (-1 without a cluster or when it cannot start).
int cluster_sim_hb_commit_worker_start(ClusterState* cluster);
void cluster_sim_hb_commit_worker_stop(ClusterState* cluster);

// ===============================================================================================================
// Follower append acceptance and the leader's bookkeeping of AppendEntries replies.
// ---- Follower declarations added below.
// The stages the post-install trace names (above 8 it prints "?"): the server reports 1 and 2 from its connection
// thread and 3 and 8 from its AppendEntries handler.
enum AeTraceStage : uint32_t {
  AE_TRACE_NONE = 0,
  AE_TRACE_CONN_ACCEPT = 1,
  AE_TRACE_FRAME_READ = 2,
  AE_TRACE_RECEIVED = 3,
  AE_TRACE_VALIDATED = 4,
  AE_TRACE_WAL_SUBMIT = 5,
  AE_TRACE_WAL_DONE = 6,
  AE_TRACE_APPLIED = 7,
  AE_TRACE_RESPONDED = 8,
};
const char* cluster_ae_trace_stage_name(uint32_t stage);
// Arms the trace for the first AppendEntries after an install (a new generation); stage 8 disarms it.
void cluster_ae_trace_arm(ClusterState* cluster);
// The trace as last recorded (each output optional): 1 while armed, else 0.
int cluster_ae_trace_read(ClusterState* cluster, uint32_t* stage, uint64_t* seq, uint64_t* generation);
// The leader's bookkeeping of one AppendEntries reply from follower_id: steps down on a higher reply term or code 4,
// marks the peer heard, moves its match, applied and next cursors for the lane. sent_term is the term the request
// was built in; a success answered in another term is counted and not credited (0 skips that test). Runs on the
// peer's replica worker with the peer's mutex held; takes the main mutex.
void cluster_note_append_response_sent(ClusterState* cluster, uint32_t follower_id, uint32_t lane, uint64_t reply_term,
                                       int success, uint32_t code, uint64_t match_seq, uint64_t sent_term);
void cluster_note_append_response(ClusterState* cluster, uint32_t follower_id, uint32_t lane, uint64_t reply_term,
                                  int success, uint32_t code, uint64_t match_seq);
// After the follower's WAL appended (and synced) an accepted AppendEntries of leader in term up to last_seq on lane:
// resets every lane's follower_appended_seq when term or leader differ from the recorded ones, then raises the lane.
void cluster_note_follower_appended(ClusterState* cluster, uint32_t lane, uint64_t term, uint32_t leader,
                                    uint64_t last_seq);
// The lane's follower match position (the highest seq appended from a leader on it), 0 out of range.
uint64_t cluster_follower_match(const ClusterState* cluster, uint32_t lane);
// Copies the follower and reply-bookkeeping counters into the metrics record.
void cluster_metrics_fill_follower(const ClusterState* cluster, ClusterMetrics* out);

// ===============================================================================================================
// Replica workers: one thread per peer runs replication cycles the quorum wait posts.
void cluster_replica_state_init(ClusterState* cluster);
void cluster_replica_state_destroy(ClusterState* cluster);
// Starts the workers of peer slots first .. end - 1 (none in the simulation mode): 0, or -1.
int cluster_replica_workers_start(ClusterState* cluster, uint32_t first, uint32_t end);
void cluster_replica_workers_stop(ClusterState* cluster);
// ---- Replica declarations added below.
// The worker thread body "odb-repl" (arg: the peer's ReplicaWorker): waits for a posted request or stop, runs one
// cycle with the worker mutex released, stores the answer, signals the worker condition and bumps the ack generation.
void* peer_replica_loop_fn(void* worker);
// One such step for a caller holding the worker mutex (it is released around the cycle and held again on return).
void peer_replica_step_locked(ReplicaWorker* worker);
// Simulation mode: runs the step for peer slot peer (below 128) when a request is pending and stop is clear: 1 ran.
int cluster_sim_peer_replica_tick(ClusterState* cluster, uint32_t peer);
// One replication cycle towards the worker's peer, under the peer's rpc_mutex: 1 when the peer holds the target
// seq durably, else 0.
int peer_replicate_fn(ReplicaWorker* request);
// When this node leads in term: the peer's last refusal time becomes now (0 stored as 1); otherwise nothing.
void cluster_note_ae_refused(ClusterState* cluster, uint32_t peer, uint64_t term);
// The delay before the next snapshot attempt after failures in a row: 250 ms << min(failures, 7), at most 30,000.
uint64_t cluster_snapshot_backoff_ms(uint32_t failures);

// ===============================================================================================================
// Snapshot shipping to followers and the install hold (ledger_cluster_snapshot.cpp).
constexpr uint32_t SNAPSHOT_RPC_CHUNK_BYTES = 204800;
constexpr uint32_t SNAPSHOT_CHUNK_HEADER_BYTES = 56;
constexpr uint32_t SNAPSHOT_REPLY_BYTES = 160;
constexpr uint32_t SNAPSHOT_WINDOW_MAX = 16;
// Reply codes of an install chunk.
enum SnapshotReplyCode : uint8_t {
  SNAPSHOT_CODE_OK = 0,
  SNAPSHOT_CODE_STALE_TERM = 1,
  SNAPSHOT_CODE_OFFSET = 2,  // the reply's offset is the one the follower expects
  SNAPSHOT_CODE_REFUSED = 3,
  SNAPSHOT_CODE_CHAIN_MODE = 4,
};
// Ships the state snapshot to peer slot peer in term: 1 shipped, 2 not needed (the peer reported applied past it
// during the build), 0 not shipped with *status saying why (37 leadership lost, 4 memory, 12 transport or protocol,
// 18 the snapshot unreadable, 19 key format or chain mode; why names the cause; 0 nothing was sent). Runs on the
// peer's replica worker with the peer's rpc_mutex held.
int cluster_send_snapshot(ClusterState* cluster, uint32_t peer, uint64_t term, uint32_t* status, char* why,
                          size_t why_size);
// ---- WAL hash-chain verification and repair between peers (ledger_cluster_chain.cpp). The leader classifies a
// follower lane whose chain head differs from its own, cuts a divergent uncommitted suffix through the follower's
// chain-lookup and chain-repair endpoints, and keeps unanswered questions open as unclassified episodes.
constexpr uint32_t WIRE_CHAIN_LOOKUP_SIZE = 16;
constexpr uint32_t WIRE_CHAIN_LOOKUP_REPLY_SIZE = 56;
constexpr uint32_t WIRE_CHAIN_REPAIR_SIZE = 96;
constexpr uint32_t WIRE_CHAIN_REPAIR_REPLY_SIZE = 32;
constexpr uint32_t CHAIN_HASH_BYTES = 32;
enum ChainRepairResult : uint8_t {
  CHAIN_REPAIR_APPLIED = 0,
  CHAIN_REPAIR_COMMITTED = 1,
  CHAIN_REPAIR_TRUNCATE_FAILED = 2,
  CHAIN_REPAIR_STALE_TERM = 3,
  CHAIN_REPAIR_NOT_LEADER = 4,
  CHAIN_REPAIR_SHORT_LOG = 5,
  CHAIN_REPAIR_PREV_CHANGED = 6,
  CHAIN_REPAIR_HEAD_CHANGED = 7,
  CHAIN_REPAIR_UNVERIFIABLE = 8,
};
struct WireChainLookup {
  uint32_t lane;
  uint64_t seq;
};
struct WireChainLookupReply {
  uint8_t head_present, chain_on;
  uint64_t seq, committed;
  uint8_t head[CHAIN_HASH_BYTES];
};
struct WireChainRepair {
  uint32_t lane, leader;
  uint64_t term, divergence, follower_committed;
  uint8_t prev_head[CHAIN_HASH_BYTES];  // at divergence - 1, where both logs agree
  uint8_t seen_head[CHAIN_HASH_BYTES];  // the follower's at divergence as the leader's lookup saw it
};
struct WireChainRepairReply {
  uint8_t truncated, result, nothing_to_cut;
  uint64_t divergence, committed, match;
};
// Encoders write the fixed payload sizes above; decoders answer 0, or -1 for a payload of another size (requests)
// or a shorter one (replies, which may grow).
void cluster_chain_lookup_encode(const WireChainLookup* in, uint8_t out[WIRE_CHAIN_LOOKUP_SIZE]);
int cluster_chain_lookup_decode(const uint8_t* payload, uint32_t len, WireChainLookup* out);
void cluster_chain_lookup_reply_encode(const WireChainLookupReply* in, uint8_t out[WIRE_CHAIN_LOOKUP_REPLY_SIZE]);
int cluster_chain_lookup_reply_decode(const uint8_t* payload, uint32_t len, WireChainLookupReply* out);
void cluster_chain_repair_encode(const WireChainRepair* in, uint8_t out[WIRE_CHAIN_REPAIR_SIZE]);
int cluster_chain_repair_decode(const uint8_t* payload, uint32_t len, WireChainRepair* out);
void cluster_chain_repair_reply_encode(const WireChainRepairReply* in, uint8_t out[WIRE_CHAIN_REPAIR_REPLY_SIZE]);
int cluster_chain_repair_reply_decode(const uint8_t* payload, uint32_t len, WireChainRepairReply* out);

// What an AppendEntries reply told of the follower's chain: its head seq, its head there, its committed seq.
struct ClusterChainEvidence {
  uint64_t head_seq;
  uint8_t head[CHAIN_HASH_BYTES];
  uint64_t committed;
};
enum ClusterChainOutcome : int {
  CHAIN_HEAL_NOT_REPAIRED = 0,
  CHAIN_HEAL_REPAIRED = 1,
  CHAIN_HEAL_UNREPAIRABLE = 2,
  CHAIN_HEAL_NO_ANSWER = 3,
  CHAIN_HEAL_STALE = 4,
};
// The follower's chain head at seq: 0 answered (reply copied out), -1 no answer on either of two attempts, -2 an
// unusable answer (bad peer index, invalid or error reply, another seq). Caller holds the peer's rpc_mutex.
int cluster_query_peer_chain_head(ClusterState* cluster, uint32_t peer, uint32_t lane, uint64_t seq,
                                  WireChainLookupReply* out);
// 1 with this node's chain head at seq from the lane's ring (the zero head at 0 while the lane has no snapshot
// base and its chain is on), else 0.
int cluster_local_chain_head_at(ClusterState* cluster, uint32_t lane, uint64_t seq, uint8_t out[CHAIN_HASH_BYTES]);
// Classifies and, when it can, repairs the follower lane the evidence contradicts: a ClusterChainOutcome, with the
// divergence seq (or the evidence's head seq), the highest follower commit seen and a reason word (static text).
// Runs under the peer's rpc_mutex; takes the main mutex only to rewind the peer's cursors.
int cluster_try_chain_self_heal(ClusterState* cluster, uint32_t peer, uint32_t lane,
                                const ClusterChainEvidence* evidence, uint64_t* divergence_out, uint64_t* committed_out,
                                const char** reason_out);
// The replica cycle's and the retry's handling of a divergence: the self-heal, then by its outcome the episode noted,
// the repair or the CRITICAL divergence counted and logged. Answers the outcome (rpc_mutex held).
int cluster_chain_settle_divergence(ClusterState* cluster, uint32_t peer, uint32_t lane,
                                    const ClusterChainEvidence* evidence);
// One retry of the lane's open unclassified episode: 1 when it ended classified, 0 otherwise (rpc_mutex held).
int cluster_chain_retry_unclassified(ClusterState* cluster, uint32_t peer, uint32_t lane);
// Opens or extends (after outcome 3 or 4) and closes an unclassified episode; the lane's chain_hold follows it,
// holding the next retry time while it is open.
void cluster_chain_note_no_answer(ClusterState* cluster, uint32_t peer, uint32_t lane,
                                  const ClusterChainEvidence* evidence, const char* reason);
void cluster_chain_note_classified(ClusterState* cluster, uint32_t peer, uint32_t lane, const char* outcome);
// Caches an unrepairable verdict at seq (0: whatever the head) for 5 seconds.
void cluster_chain_cache_unrepairable(ClusterState* cluster, uint32_t peer, uint32_t lane, uint64_t seq);
// On the leader: the peers with evidence pending on any lane and those flagged unclassifiable (else both 0).
void cluster_chain_unclassified_counts(ClusterState* cluster, uint32_t* with_evidence, uint32_t* unclassifiable);
// Clears every lane's chain state of one peer (repair budget, cache, episode, hold): after a snapshot was installed
// on it, or when its replication state is reset. Caller holds the peer's rpc_mutex.
void cluster_chain_guard_reset_peer_locked(ClusterState* cluster, uint32_t peer);
// A credited AppendEntries success: 64 in a row after the last repair forgive the lane's repair total.
void cluster_chain_note_clean_ack(ClusterState* cluster, uint32_t peer, uint32_t lane);
// The published chain counters and gauges.
struct ClusterChainMetrics {
  uint64_t verified_total, divergence_total, repair_total, classify_rpc_failed_total, classify_retry_total,
      repair_stale_refused_total;
  uint32_t unclassified_followers, unclassifiable_followers;
};
void cluster_chain_metrics_fill(ClusterState* cluster, ClusterChainMetrics* out);
// Test switches: a self-heal with the given evidence under the peer's rpc_mutex, its episode noted (reason "test"
// when classified); one retry with the back-off cleared; a peer's recorded chain mode and when it was seen.
int cluster_test_chain_self_heal(ClusterState* cluster, uint32_t peer, uint32_t lane,
                                 const ClusterChainEvidence* evidence, uint64_t* divergence_out,
                                 uint64_t* committed_out, const char** reason_out);
int cluster_test_chain_retry_unclassified(ClusterState* cluster, uint32_t peer, uint32_t lane);
void cluster_test_note_peer_chain_mode(ClusterState* cluster, uint32_t peer, uint32_t mode, uint64_t seen_ms);
// One cached open stream of a state_snapshot.dat: the cache slot holds one reference, each sender one.
struct ClusterShipCache {
  int fd;
  uint64_t total, seq, term;
  uint64_t dev, ino, size;
  int64_t mtime_s, mtime_ns;
  std::atomic<uint32_t> refs;
};
// The entry for dir's state_snapshot.dat with a reference for the caller (reused while the file is unchanged and
// its seq is the non-zero snapshot position, else opened anew), or null when it cannot be opened.
ClusterShipCache* snapshot_cache_acquire(ClusterState* cluster, const char* dir);
void snapshot_cache_release(ClusterShipCache* entry);
// Reads one install reply from fd: 0 with its first 160 payload bytes in out, or 12.
uint32_t snapshot_recv_resp_fd(int fd, uint8_t out[SNAPSHOT_REPLY_BYTES]);
// 1 when reply is a chain-mode refusal, else 0; records the mode the reply states for the peer slot.
int snapshot_resp_chain_mode(ClusterState* cluster, uint32_t peer, const uint8_t reply[SNAPSHOT_REPLY_BYTES]);
// Applies an install reply of follower_id (lanes: 16 applied seqs, or null).
void cluster_note_snapshot_response_ex(ClusterState* cluster, uint32_t follower_id, uint64_t reply_term, int success,
                                       uint32_t code, uint64_t snapshot_index, const uint64_t* lanes, int covered);
void cluster_note_snapshot_response(ClusterState* cluster, uint32_t follower_id, uint64_t reply_term, int success,
                                    uint32_t code, uint64_t snapshot_index, const uint64_t* lanes);
// 1 when the recorded build may be shipped again: the same non-zero seq, generation and uncovered verdict.
int cluster_ship_build_reusable(uint64_t cached_seq, uint64_t cached_generation, int cached_uncovered, uint64_t seq,
                                uint64_t generation, int uncovered);
// Records the position the latest published or installed snapshot covers (its seq and term): the snapshot position
// replication reads. Nothing for a null state.
void cluster_note_snapshot_position(ClusterState* cluster, uint64_t seq, uint64_t term);
// Frees the cached stream (cluster_state_free calls it).
void cluster_snapshot_state_destroy(ClusterState* cluster);
void cluster_metrics_fill_snapshot(const ClusterState* cluster, ClusterMetrics* out);
// Test switches: the chunk size (honoured for 1..204,799; 0 restores the default), and one send in the current
// term with the replica cycle's refusals (19 bad peer index, 16 replay hole or diverged control account): the
// LedgerStatus, with why naming the cause.
void cluster_test_set_snapshot_chunk_bytes(uint32_t bytes);
uint32_t cluster_test_send_snapshot(ClusterState* cluster, uint32_t peer, char* why, size_t why_size);
// The replica workers' counters and per-peer cursors into the metrics record (cluster_get_metrics calls it).
void cluster_metrics_fill_replica(const ClusterState* cluster, ClusterMetrics* out);

// ===============================================================================================================
// Leader readiness: the no-op barrier, write admission, the readiness tick, the status and the readiness verdict.
// ---- Readiness declarations added below.
// Writes one barrier no-op of the current term on lane 0 and waits for it (never under the main mutex): its seq,
// or 0 when the WAL refused it. Called on an election win and by the leader maintenance while no entry of the
// term has committed. The simulation form writes only with a WAL, an engine, peers and fewer than 2 lanes.
uint64_t cluster_write_leader_noop(ClusterState* cluster);
uint64_t cluster_sim_write_leader_noop(ClusterState* cluster);
// Sets the barrier of a leadership won in term (the main mutex held): pending, seq unknown.
void cluster_leader_barrier_arm_locked(ClusterState* cluster, uint64_t term);
// The engine's admission gate counts each write it refused because cluster_leader_admission_ready answered 0.
void cluster_note_write_refused_not_ready(ClusterState* cluster);
// The leader maintenance's readiness step: the transfer watchdog, the control-account step-down, and the hand-off
// (or step-down) of a leader that cannot serve writes. The simulation form runs the same step.
void cluster_leader_readiness_tick(ClusterState* cluster);
void cluster_sim_leader_readiness_tick(ClusterState* cluster);
// How long a barrier may stay unapplied before a hand-off: 5 x E (E = raft_election_max_ms, 1000 at 0), at least
// 5000 ms, doubled per earlier attempt up to 6 times; attempts whose last one lies more than 600,000 ms back count 0.
uint64_t cluster_readiness_window_ms(uint32_t raft_election_max_ms, uint32_t attempts, uint64_t last_attempt_ms,
                                     uint64_t now_ms);

// ===============================================================================================================
// Lag views, the disk quorum and the WAL reclaim floors (ledger_cluster_lag.cpp).
// ---- Lag and reclaim declarations added below.

// ===============================================================================================================
// Leader maintenance: eviction, placement drift, promotion, joint completion, configuration refresh
// (ledger_cluster_lmaint.cpp).
// The leader-maintenance thread's body (started by cluster_start; ends at the stop flag).
void* cluster_leader_maintenance_thread(void* arg);
// ---- Leader maintenance declarations added below.
// One pass: under the change flag (skipped while a membership change holds it) eviction, placement drift,
// auto-promotion, joint completion and the configuration refresh; then the unstarted-replica retry, the no-op
// barrier retry and the readiness tick. Nothing unless this node leads and has peers. The simulation form is the
// same pass; it blocks on each change's quorum, so the simulation runs it on a thread of its own.
void cluster_leader_maintenance_iteration(ClusterState* cluster);
void cluster_sim_leader_maintenance_tick(ClusterState* cluster);
// The steps, each a no-op unless this node leads with an engine. Eviction demotes node_id (a voter silent for
// follower_evict_ms) to a learner tagged evicted_voter: 1 committed, 0 not (skipped, refused or failed).
int cluster_evict_one_stale_peer(ClusterState* cluster, uint32_t node_id);
void cluster_check_topology_drift(ClusterState* cluster);
void cluster_check_auto_promote(ClusterState* cluster);
void cluster_maybe_complete_joint_phase(ClusterState* cluster);
void cluster_maybe_refresh_cluster_config(ClusterState* cluster);
// Asks the leader to re-commit its configuration unchanged (a follower installed a snapshot and must learn it);
// the passes retry until a refresh commits.
void cluster_request_config_refresh(ClusterState* cluster);
// Whether a learner may be promoted against the per-lane commit boundaries (lane_count entries): 1 eligible, 0 not,
// with a line naming why; *out_max_lag (optional) gets its largest lane lag. Main mutex held.
int cluster_standby_caught_up_locked(ClusterState* cluster, uint32_t node_id, const uint64_t* boundaries,
                                     uint32_t lane_count, uint64_t* out_max_lag);
// The group's best caught-up learner of config (highest priority, ties to the lowest id), or 0 with why; *out_lag
// (optional) gets the chosen one's largest lane lag. Main mutex held.
uint32_t cluster_pick_auto_promote_candidate_locked(ClusterState* cluster, const ClusterConfig* config,
                                                    const char* group, const uint64_t* boundaries, uint32_t lane_count,
                                                    char* why, size_t why_size, uint64_t* out_lag);
// Commits config as a maintenance change (label names it in the lines and the repair item): 0 once it is committed,
// applied here and persisted as submitted with every peer's replica thread running; -1 otherwise (logged), never
// counted done.
int cluster_auto_commit_config(ClusterState* cluster, LedgerEngine* engine, const ClusterConfig* config,
                               const char* label);
// A member's evicted-voter tag (0 or 1).
void cluster_member_set_evicted_voter(ClusterMember* member, uint8_t evicted);
// The maintenance counters into the metrics record.
void cluster_metrics_fill_lmaint(const ClusterState* cluster, ClusterMetrics* out);

// ===============================================================================================================
// Replica threads a configuration named but that do not run (ledger_cluster_replica.cpp).
// Starts a replica worker for every non-removed peer without one (a start that failed, or a peer a configuration
// added); the simulation steps the workers itself, and a state whose cluster threads do not run starts none.
void cluster_retry_unstarted_replicas(ClusterState* cluster);
// ---- Finalize declarations added below.
// The node ids (at most cap written, nodes may be null) of non-removed peers whose replica worker does not run
// while the cluster threads do: their count. 0 in the simulation and on a state whose threads do not run.
uint32_t cluster_unstarted_replica_nodes(ClusterState* cluster, uint32_t* nodes, uint32_t cap);
// The node ids joined by "," into out (cap bytes, always terminated; a list that does not fit is cut): the text
// the refusals and warnings naming those peers print.
const char* cluster_node_list_text(const uint32_t* ids, uint32_t count, char* out, size_t cap);
// Test switch, off by default: non-zero makes every replica worker start fail before its thread is created.
void cluster_test_set_replica_start_fail(int on);

// ===============================================================================================================
// Replication figures for the metrics snapshot (ledger_cluster_metrics_repl.cpp); cluster_get_metrics calls it to
// fill the record's replication slots from the counters their owners keep. The counters without a slot (deposed
// waits, hand-offs, abandoned transfers, stranded chain repairs, failed-then-kept frames, held-back adverts) are
// read from the state in place by the daemon's metrics.
void cluster_metrics_fill_repl(const ClusterState* cluster, ClusterMetrics* out);
// ---- Replication metrics declarations added below.

// ---------------------------------------------------------------------------------------------------------------
// Write forwarding proxy test switches. Start runs the batcher and the workers without the rest of the cluster (-1
// when the worker count or the batch maximum is 0, or a thread cannot start); stop runs the cluster stop's proxy
// sequence, answering everything still owed.
int cluster_sim_proxy_start(ClusterState* cluster);
void cluster_sim_proxy_stop(ClusterState* cluster);
// The proxy's threads bind to clock (null: the real one) and its contact check applies as though the cluster's
// threads ran (assume_running); set before the start.
void cluster_test_proxy_contact_clock(ClusterState* cluster, VirtualClock* clock, int assume_running);
// While held the batcher leaves the pending queue alone; frames on the pending queue; frames on or through a lane.
void cluster_test_proxy_hold_batcher(ClusterState* cluster, int hold);
uint32_t cluster_test_proxy_pending(ClusterState* cluster);
uint32_t cluster_test_proxy_lane_count(ClusterState* cluster, uint32_t lane);
// The batcher's placement rules: the share per lane (ceil(n / W) within 1..128, W clamped to 1..256), and the lane
// for a chunk among the first W by their frame counts (the first idle one, else the least loaded, lowest index on
// ties), or -1 when that lane holds frames and the chunk would take it past capacity.
uint32_t proxy_lane_share(uint32_t frames, uint32_t worker_count);
int proxy_pick_lane(const uint32_t* lane_counts, uint32_t worker_count, uint32_t chunk_frames, uint32_t capacity);
