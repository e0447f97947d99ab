// Heartbeats and peer liveness: the leader's rounds and periodic duties (thread "odb-heart"), the followers'
// acknowledgements, the vote fence a follower derives from each round, and the per-peer liveness leases count.
// Invariant: a term is acted on (acknowledged, followed, stepped down into) only once it is persisted; a follower
// records a leader's round for the lease only after the span that round advertises is on disk.
// Callers: cluster_start (the thread), the control dispatch (the two handlers), the committed-frame apply
// (cluster_report_apply_progress), log replication (cluster_mark_peer_alive_impl), simulations (the sim ticks).
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_watchdog.h"
#include "planning/ledger_disk_guard.h"
#include "wal/wal.h"

using M = ClusterCtrlMsg;
static_assert(CLUSTER_CTRL_MSG_SIZE == 472);
static_assert(M::LANE_POSITIONS + CLUSTER_LANES * 8 == M::TOPOLOGY_REGION);
static_assert(M::TOPOLOGY_PRIORITY == 360 && M::HB_ROUND == 376 && M::LEADER_CLOCK_MS == 384);
static_assert(M::FENCE_SPAN_MS == 400);

namespace {

constexpr uint64_t FENCE_SPAN_CAP_MS = 60000;
constexpr uint64_t INSTALL_HOLDS_CANDIDACY_MS = 300000;
constexpr uint32_t ECHO_READ_TRIES = 64;
constexpr uint32_t FEATURE_JOIN_FULL_SYNC_BIT = 5;
constexpr uint8_t FLAG_DEDUP_COVERED = 0x01, FLAG_NO_MIGRATION = 0x02, FLAG_WATERMARK_CLAMPED = 0x04,
                  FLAG_DISK_CRITICAL = 0x08, FLAG_HISTORY_OK = 0x10, FLAG_DECLINES_CANDIDACY = 0x20;
constexpr uint64_t THREAD_SLICE_US = 10000;  // the stop flag is seen within 10 ms

uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t max_u64(uint64_t a, uint64_t b) { return a > b ? a : b; }

bool is_leader(const ClusterState* c) { return c->role.load() == RAFT_ROLE_LEADER; }

// The WAL's latched fault (under the main mutex: the WAL pointer is published under it). 1 with the status.
int wal_fault_locked(ClusterState* c, uint32_t* status) {
  *status = 0;
  return c->wal != nullptr ? wal_health_fault(c->wal, status, nullptr, 0) : 0;
}

bool join_full_sync_active(ClusterState* c) {
  if (c->engine_hooks.features_activated != nullptr &&
      (c->engine_hooks.features_activated(c->engine_hooks.ctx) & (1ULL << FEATURE_JOIN_FULL_SYNC_BIT)) != 0)
    return true;
  return cluster_join_full_sync_active(c) != 0;
}

// Publishes the newest round received under echo_seq (the caller holds the main mutex, so writers are serial).
void echo_publish_locked(ClusterState* c, uint64_t term, uint32_t leader, uint64_t round, uint64_t leader_clock) {
  c->echo_seq.fetch_add(1);  // odd: being rewritten
  c->echo_term.store(term);
  c->echo_leader.store(leader);
  c->echo_round.store(round);
  c->echo_leader_clock_ms.store(leader_clock);
  c->echo_seq.fetch_add(1);
}

// A text field of a frame copied into a NUL-terminated slot of the same width (the sender's NUL is not trusted).
void copy_label(char* out, size_t width, const uint8_t* frame, uint32_t offset) {
  memcpy(out, frame + offset, width - 1);
  out[width - 1] = 0;
}
void put_label(uint8_t* frame, uint32_t offset, size_t width, const char* text) {
  size_t n = strnlen(text, width - 1);
  memcpy(frame + offset, text, n);  // the rest of the field stays zero: NUL-terminated
}

// Becomes follower of leader in term after persisting it with no vote: 1 done, 0 the persist failed (fault latched).
bool adopt_term_locked(ClusterState* c, uint64_t term, uint32_t leader, const char* caller) {
  if (cluster_persist_raft_state(c, term, 0) != 0) {
    cluster_mark_raft_meta_fault_locked(c);
    return false;
  }
  c->voted_for = 0;
  cluster_become_follower_locked_inner(c, term, leader, caller);
  return true;
}

// Whether this node is a voter of the configuration (absent, a learner or a joint member without a phase is not).
bool self_is_voter(const ClusterState* c, const ClusterConfig* config) {
  return cluster_member_phase(config, cluster_config_find_member(config, c->node_id)) != VOTER_PHASE_NONE;
}

// A member of the configuration (other than this node) with no peer entry.
bool member_without_entry_locked(const ClusterState* c, const ClusterConfig* config) {
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
    uint32_t id = cluster_member_node_id(&config->members[i]);
    if (id != 0 && id != c->node_id && cluster_peer_index_locked(c, id) < 0) return true;
  }
  return false;
}

// Step 3: the committed log configuration adopted, and peers it names brought up.
void membership_bring_up(ClusterState* c) {
  (void)cluster_adopt_committed_log_config(c);
  cluster_lock(c, __LINE__);
  cluster_log_config_refresh_locked(c, 0);
  uint32_t before = c->peer_count;
  bool pending =
      c->log_config_valid && c->log_config.member_count != 0 &&
      (c->persisted_config.member_count == 0 || cluster_config_supersedes(&c->persisted_config, &c->log_config));
  if (member_without_entry_locked(c, &c->persisted_config) ||
      (pending && member_without_entry_locked(c, &c->log_config))) {
    cluster_reconcile_peers_from_config_locked(c);  // also rebuilds the admit-phase cache
  }
  uint32_t after = c->peer_count;
  cluster_unlock(c);
  if (after > before && cluster_finalize_added_peers(c, before, after) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "log_member_bring_up_partial",
                       "[cluster] bringing up peers %u..%u named by the log config did not fully succeed; the "
                       "heartbeat finalize retry keeps trying\n",
                       before, after - 1);
  }
}

// Step 4: a leader the quorum configuration no longer names as a voter steps down once it has held that long.
void self_removal_check(ClusterState* c, uint64_t now) {
  cluster_lock(c, __LINE__);
  bool removed = false;
  uint64_t seq = 0;
  if (is_leader(c)) {
    const ClusterConfig* config = cluster_quorum_config_locked(c);
    removed = config != nullptr && config->member_count != 0 && !self_is_voter(c, config) &&
              (config == &c->persisted_config || c->commit_index.load() >= config->seq);
    if (config != nullptr) seq = config->seq;
  }
  if (!removed) {
    c->self_removal_since_ms = 0;
    cluster_unlock(c);
    return;
  }
  if (c->self_removal_since_ms == 0) c->self_removal_since_ms = now != 0 ? now : 1;
  uint64_t limit = c->quorum_ack_timeout_ms != 0 ? c->quorum_ack_timeout_ms : 5000;
  uint64_t held = now >= c->self_removal_since_ms ? now - c->self_removal_since_ms : 0;
  if (held >= limit) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "self_removed_by_committed_config",
                       "[cluster] stepping down: the committed config seq=%llu no longer has this node as a voter "
                       "(held %llums)\n",
                       (unsigned long long)seq, (unsigned long long)held);
    cluster_stepdown_locked(c);
    c->self_removal_since_ms = 0;
  }
  cluster_unlock(c);
}

// Step 5: a leader that hears no majority for longer than leader_step_down_ms steps down.
void contact_stepdown_check(ClusterState* c, uint64_t now) {
  uint32_t limit = c->config.leader_step_down_ms;
  if (!is_leader(c) || limit == 0) {
    cluster_lock(c, __LINE__);
    c->stepdown_contact_ms = 0;
    cluster_unlock(c);
    return;
  }
  int quorum = cluster_has_contact_quorum(c, limit);  // takes the main mutex itself
  cluster_lock(c, __LINE__);
  if (!is_leader(c)) {
    c->stepdown_contact_ms = 0;
    cluster_unlock(c);
    return;
  }
  uint64_t stamp = c->stepdown_contact_ms;
  uint64_t silent = stamp != 0 && now >= stamp ? now - stamp : 0;
  if (cluster_contact_stepdown_due(&c->stepdown_contact_ms, now, limit, quorum)) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "leader_no_quorum_stepdown",
                       "[cluster] no contact with a majority of voters for %llums (limit %ums) — stepping down; a "
                       "leader that cannot reach a quorum must not keep advertising leadership\n",
                       (unsigned long long)silent, limit);
    cluster_stepdown_locked(c);
  }
  cluster_unlock(c);
}

// Step 8: at most once per repl_reconnect_ms, the lane that lags most, or one probe after the commit moved.
void repair_probe(ClusterState* c, uint64_t now) {
  if (c->engine == nullptr || c->commit_index.load() == 0) return;
  uint64_t every = c->repl_reconnect_ms != 0 ? c->repl_reconnect_ms : 250;
  cluster_lock(c, __LINE__);
  if (c->repair_probe_ms != 0 && now >= c->repair_probe_ms && now - c->repair_probe_ms < every) {
    cluster_unlock(c);
    return;
  }
  c->repair_probe_ms = now != 0 ? now : 1;
  uint32_t lanes = cluster_position_lanes(c);
  uint64_t commit = c->commit_index.load(), term = c->commit_term.load();
  uint64_t worst_lag = 0, worst_commit = 0;
  uint32_t worst_peer = 0, worst_lane = 0, worst_at = 0;
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++) {
    const ClusterPeer& p = c->peers[i];
    if (p.removed) continue;
    for (uint32_t lane = 0; lane < lanes; lane++) {
      uint64_t lane_commit = c->lane_commit[lane].load();
      if (lanes == 1 && lane == 0 && lane_commit == 0) lane_commit = commit;
      uint64_t lag = lane_commit > p.durable_seq[lane] ? lane_commit - p.durable_seq[lane] : 0;
      if (lag > worst_lag) {
        worst_lag = lag;
        worst_commit = lane_commit;
        worst_peer = p.node_id;
        worst_lane = lane;
        worst_at = i;
      }
    }
  }
  const char* reason = nullptr;
  if (worst_lag > 0) {
    reason = "peer-lag";
  } else if (commit != c->repair_probe_commit || term != c->repair_probe_term) {
    reason = "restart-probe-once";
  }
  c->repair_probe_commit = commit;
  c->repair_probe_term = term;
  uint64_t durable = worst_peer != 0 ? c->peers[worst_at].durable_seq[worst_lane].load() : 0;
  uint64_t applied = worst_peer != 0 ? c->peers[worst_at].applied_seq[worst_lane].load() : 0;
  cluster_unlock(c);
  if (reason == nullptr) return;
  // Queuing the item wakes the raft work thread, whose quorum wait posts every lagging peer's worker.
  if (worst_lag > 0)
    cluster_enqueue_repair_lane_item_locked_safe(c, worst_lane, worst_commit, reason, 0);
  else
    cluster_enqueue_repair_item_forced(c, commit, reason, 0);
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "repair_needed",
                     "[cluster] repair needed reason=%s commit=%llu term=%llu peer=%u lane=%u lane_commit=%llu "
                     "durable=%llu applied=%llu lag=%llu\n",
                     reason, (unsigned long long)commit, (unsigned long long)term, worst_peer, worst_lane,
                     (unsigned long long)worst_commit, (unsigned long long)durable, (unsigned long long)applied,
                     (unsigned long long)worst_lag);
  ledger_log_message(LOG_LEVEL_DEBUG, "cluster", "repair_tick", "[cluster] direct repair tick commit=%llu term=%llu\n",
                     (unsigned long long)commit, (unsigned long long)term);
}

// Liveness for every lane a frame names: lane 0 always (its value, or ctrl_index when 0), the others when non-zero.
void note_frame_liveness(ClusterState* c, const uint8_t* frame, uint32_t sender, uint64_t term) {
  uint64_t lane0 = get_u64le(frame + M::LANE_POSITIONS);
  cluster_mark_peer_alive_impl(c, 0, sender, lane0 != 0 ? lane0 : get_u64le(frame + M::CTRL_INDEX), term, 0);
  for (uint32_t lane = 1; lane < CLUSTER_LANES; lane++) {
    uint64_t position = get_u64le(frame + M::LANE_POSITIONS + lane * 8);
    if (position != 0) cluster_mark_peer_alive_impl(c, lane, sender, position, term, 0);
  }
}

// 7. A follower whose apply stays flat below the snapshot is shipped the snapshot: it is marked as requiring an
// install, and when log replication would otherwise keep sending it AppendEntries its cursors are reset so that
// the next round ships (which first resets the peer's chain guard). A stall with nothing left to apply locally is
// blamed on replication only while no AppendEntries gets through and refusals or failures are seen; otherwise the force
// is counted as deferred.
void force_snapshot_if_stalled(ClusterState* c, uint32_t sender, uint64_t index, uint64_t commit, uint64_t now) {
  const uint64_t snapshot = cluster_snapshot_base(c);
  if (snapshot == 0 || index >= snapshot) return;
  const uint64_t window = std::max<uint64_t>(1000, 10ULL * c->raft_heartbeat_ms);
  cluster_lock(c, __LINE__);
  int at = cluster_peer_index_locked(c, sender);
  // The per-lane bases of a multi-lane node are not recorded, so only a single-lane node has a boundary.
  if (at < 0 || (c->wal != nullptr && wal_lane_count(c->wal) > 1)) {
    cluster_unlock(c);
    return;
  }
  ClusterPeer& p = c->peers[at];
  const uint64_t next = p.next_index[0].load(), durable = p.durable_seq[0].load();
  const uint64_t applied_ack = p.applied_seq[0].load();
  const bool possible = next > snapshot;
  if (!possible && cluster_log_due(p.force_skip_log_ms, now, window))
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "snapshot_force_skipped",
                       "[cluster] follower node_id=%u commit=%llu behind snapshot=%llu but next_index[0]=%llu "
                       "durable[0]=%llu applied[0]=%llu — force skipped, expecting peer_replicate to ship\n",
                       sender, (unsigned long long)index, (unsigned long long)snapshot, (unsigned long long)next,
                       (unsigned long long)durable, (unsigned long long)applied_ack);
  const uint64_t position = applied_ack != 0 ? applied_ack : index;
  if (p.apply_stall_since_ms == 0 || position > p.apply_stall_pos) {
    p.apply_stall_pos = position;
    p.apply_stall_since_ms = now != 0 ? now : 1;
    cluster_unlock(c);
    return;
  }
  const uint64_t flat_ms = now > p.apply_stall_since_ms ? now - p.apply_stall_since_ms : 0;
  if (flat_ms < 3 * window) {
    cluster_unlock(c);
    return;
  }
  if (p.apply_stall_pos >= std::min(commit, durable)) {
    const uint64_t success = p.ae_success_ms.load();
    const uint64_t trouble = std::max(p.ae_reject_ms.load(), p.last_refusal_ms.load());
    const bool no_ae = success == 0 || now < success || now - success >= 5 * window;
    const bool troubled = trouble != 0 && now >= trouble && now - trouble < 5 * window;
    if (flat_ms < 5 * window || !no_ae || !troubled) {
      c->snapshot_force_deferred_total.fetch_add(1);
      cluster_unlock(c);
      return;
    }
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "snapshot_force_no_ae_contact",
                       "[cluster] follower node_id=%u: apply flat at %llu below snapshot=%llu for %llu ms and no "
                       "AppendEntries to it has succeeded for %llu ms while it is refused or failing -- forcing an "
                       "install\n",
                       sender, (unsigned long long)p.apply_stall_pos, (unsigned long long)snapshot,
                       (unsigned long long)flat_ms,
                       (unsigned long long)(success == 0 || now < success ? flat_ms : now - success));
  }
  if (!p.snapshot_pending) {
    p.snapshot_pending = 1;
    p.snapshot_pending_seq = p.apply_stall_pos;
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "snapshot_install_required",
                       "[cluster] follower node_id=%u apply stalled at %llu below snapshot=%llu — the next "
                       "replication round ships the snapshot instead of AppendEntries\n",
                       sender, (unsigned long long)p.apply_stall_pos, (unsigned long long)snapshot);
  }
  if (possible && (p.snapshot_force_ms == 0 || now < p.snapshot_force_ms || now - p.snapshot_force_ms >= window)) {
    for (uint32_t lane = 0; lane < (c->engine != nullptr ? CLUSTER_LANES : 1); lane++) {
      p.next_index[lane].store(1);
      p.durable_seq[lane].store(0);
      p.applied_seq[lane].store(0);
    }
    p.snapshot_force_ms = now != 0 ? now : 1;
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "snapshot_force",
                       "[cluster] follower node_id=%u apply=%llu behind snapshot=%llu — next_index %llu→1, "
                       "last_durable_seq %llu→0 to trigger snapshot install\n",
                       sender, (unsigned long long)applied_ack, (unsigned long long)snapshot, (unsigned long long)next,
                       (unsigned long long)durable);
    p.chain_reset_pending.store(1);
  }
  cluster_unlock(c);
}

}  // namespace

uint64_t cluster_heartbeat_pair_ms(uint32_t raft_heartbeat_ms) {
  return raft_heartbeat_ms != 0 ? 2ULL * raft_heartbeat_ms : 100;
}

uint64_t cluster_advertised_fence_span_ms(uint32_t raft_heartbeat_ms, uint32_t cluster_clock_skew_max_ms) {
  return cluster_heartbeat_pair_ms(raft_heartbeat_ms) + cluster_clock_skew_max_ms;
}

uint64_t cluster_liveness_window_ms(uint32_t raft_heartbeat_ms) {
  return raft_heartbeat_ms != 0 ? 3ULL * raft_heartbeat_ms : 300;
}

int cluster_contact_stepdown_due(uint64_t* stamp_ms, uint64_t now_ms, uint32_t limit_ms, int has_contact_quorum) {
  if (stamp_ms == nullptr) return 0;
  uint64_t now_stamp = now_ms != 0 ? now_ms : 1;  // 0 means "no stamp"
  if (limit_ms == 0 || has_contact_quorum || *stamp_ms == 0) {
    *stamp_ms = limit_ms == 0 ? 0 : now_stamp;
    return 0;
  }
  if (now_ms > *stamp_ms && now_ms - *stamp_ms > limit_ms) {
    *stamp_ms = 0;
    return 1;
  }
  return 0;
}

int cluster_echo_record_read(ClusterState* c, ClusterEchoRecord* out) {
  if (c == nullptr || out == nullptr) return 0;
  for (uint32_t attempt = 0; attempt < ECHO_READ_TRIES; attempt++) {
    uint64_t before = c->echo_seq.load();
    if (before & 1) continue;
    ClusterEchoRecord copy;
    copy.term = c->echo_term.load();
    copy.leader = c->echo_leader.load();
    copy.round = c->echo_round.load();
    copy.leader_clock_ms = c->echo_leader_clock_ms.load();
    if (c->echo_seq.load() != before) continue;
    *out = copy;
    return 1;
  }
  return 0;
}

void* cluster_heartbeat_thread(void* arg) {
  ClusterState* cluster = static_cast<ClusterState*>(arg);
  int slot = ledger_watchdog_register("cluster_heartbeat");
  const uint64_t period_us = cluster->raft_heartbeat_ms != 0 ? uint64_t(cluster->raft_heartbeat_ms) * 1000 : 50000;
  uint64_t next_us = ledger_mono_ns() / 1000;
  while (!cluster->cluster_stopping.load()) {
    ledger_watchdog_tick(slot);
    cluster_heartbeat_iteration(cluster);
    next_us += period_us;
    uint64_t now_us = ledger_mono_ns() / 1000;
    if (next_us <= now_us) next_us = now_us + period_us;  // missed rounds are not caught up
    // Bounded: each slice is at most 10 ms and the deadline is at most one period ahead.
    while (!cluster->cluster_stopping.load()) {
      now_us = ledger_mono_ns() / 1000;
      if (now_us >= next_us) break;
      usleep(useconds_t(min_u64(next_us - now_us, THREAD_SLICE_US)));
    }
  }
  ledger_watchdog_unregister(slot);
  return nullptr;
}

void cluster_heartbeat_iteration(ClusterState* c) {
  if (c == nullptr || !c->sync_ready) return;
  uint64_t now = ledger_now_ms();
  // Steps 1 and 2: the WAL's latched fault.
  cluster_lock(c, __LINE__);
  uint32_t status = 0;
  int faulted = wal_fault_locked(c, &status);
  bool quorum_latched = faulted && status == uint32_t(ERR_QUORUM_TIMEOUT);
  if (faulted && is_leader(c)) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "wal_unhealthy_stepdown",
                       "[cluster] leader WAL fail-stopped — stepping down so a healthy peer can lead; awaiting "
                       "restart/reconciliation\n");
    cluster_stepdown_locked(c);
  }
  cluster_unlock(c);
  // The recovery calls the WAL, so it runs outside the main mutex.
  if (quorum_latched) cluster_quorum_latch_retry(c);
  // Step 3.
  if (c->engine != nullptr) membership_bring_up(c);
  // Steps 4 and 5.
  self_removal_check(c, now);
  contact_stepdown_check(c, now);
  // Step 6.
  if (!is_leader(c)) return;
  // Step 7.
  if (c->peer_count != 0) cluster_send_heartbeat_once(c);
  // Step 8.
  repair_probe(c, now);
  // Step 9.
  cluster_retry_unstarted_replicas(c);  // step 9
}

void cluster_sim_heartbeat_thread_tick(ClusterState* c) { cluster_heartbeat_iteration(c); }

void cluster_sim_heartbeat_tick(ClusterState* c) {
  if (c == nullptr || !c->sync_ready || c->peer_count == 0 || !is_leader(c)) return;
  cluster_send_heartbeat_once(c);
}

void cluster_send_heartbeat_once(ClusterState* c) {
  if (c == nullptr || !c->sync_ready) return;
  if (is_leader(c)) {
    // The voter summary is refreshed only when that does not make the round wait; else the previous one goes.
    if (pthread_mutex_trylock(&c->mutex) == 0) {
      pthread_mutex_unlock(&c->mutex);
      cluster_rating_publish_summary(c);
    }
  }
  uint8_t frame[CLUSTER_CTRL_MSG_SIZE];
  cluster_ctrl_build_common(c, CTRL_HEARTBEAT, frame);
  if (cluster_leader_admission_ready(c)) frame[M::CTRL_FLAGS] |= CLUSTER_CTRL_FLAG_ADMISSION_READY;
  put_u32le(frame + M::LEADER_ID, c->node_id);
  uint32_t lanes = std::min<uint32_t>(std::max<uint32_t>(frame[M::LANE_COUNT], 1), CLUSTER_LANES);
  uint32_t targets[LEDGER_MAX_NODES];
  uint32_t count = 0;
  cluster_lock(c, __LINE__);
  put_u64le(frame + M::CTRL_TERM, c->current_term.load());
  put_u64le(frame + M::CTRL_INDEX, c->commit_index.load());
  put_u64le(frame + M::CTRL_INDEX_TERM, c->commit_term.load());
  for (uint32_t lane = 0; lane < lanes; lane++)
    put_u64le(frame + M::LANE_POSITIONS + lane * 8, c->lane_commit[lane].load());
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++)
    if (c->peers[i].node_id != 0) targets[count++] = c->peers[i].node_id;
  cluster_unlock(c);
  put_u64le(frame + M::HB_ROUND, c->hb_round_counter.fetch_add(1) + 1);
  put_u64le(frame + M::LEADER_CLOCK_MS, ledger_now_ms());
  put_u64le(frame + M::FENCE_SPAN_MS,
            cluster_advertised_fence_span_ms(c->raft_heartbeat_ms, c->cluster_clock_skew_max_ms));
  for (uint32_t i = 0; i < count; i++)
    (void)cluster_ctrl_send_to_node(c, targets[i], frame);
}

void cluster_handle_heartbeat(ClusterState* c, const uint8_t* frame) {
  if (c == nullptr || frame == nullptr || !c->sync_ready) return;
  const uint32_t sender = get_u32le(frame + M::SENDER_ID);
  const uint32_t leader = get_u32le(frame + M::LEADER_ID);
  const uint64_t term = get_u64le(frame + M::CTRL_TERM);
  const uint64_t round = get_u64le(frame + M::HB_ROUND);
  const uint64_t leader_clock = get_u64le(frame + M::LEADER_CLOCK_MS);
  const uint64_t span = min_u64(get_u64le(frame + M::FENCE_SPAN_MS), FENCE_SPAN_CAP_MS);
  const uint8_t flags = frame[M::CTRL_FLAGS];
  // Only the sender (whose identity the transport checked) may claim leadership: a frame naming another node as
  // the leader would let one member install a leader that never spoke.
  if (sender == 0 || sender == c->node_id || leader != sender) return;
  const uint64_t now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  // 1. A stale leader: the acknowledgement carries the newer term, which makes it step down.
  if (term < c->current_term.load()) {
    cluster_unlock(c);
    cluster_send_heartbeat_ack(c, sender);
    return;
  }
  // 2. A newer term: on disk first, with the span the new leader asks for.
  if (term > c->current_term.load()) {
    uint64_t old_span = c->vote_fence_span_ms;
    if (span != 0) c->vote_fence_span_ms = span;
    if (cluster_persist_raft_state(c, term, 0) != 0) {
      c->vote_fence_span_ms = old_span;
      cluster_mark_raft_meta_fault_locked(c);
      cluster_unlock(c);
      return;
    }
    c->voted_for = 0;
    cluster_become_follower_locked_inner(c, term, 0, "cluster_handle_heartbeat");
  }
  // 3. The leader of this term.
  if (c->leader_id.load() != leader || c->role.load() != RAFT_ROLE_FOLLOWER)
    cluster_become_follower_locked_inner(c, term, leader, "cluster_handle_heartbeat");
  c->last_leader_contact_ms = now;
  schedule_new_election_deadline(c, now);
  const bool matched = c->current_term.load() == term && c->leader_id.load() == leader;
  bool record_round = matched;
  // 4. The leader's span must be on disk before its rounds count toward its lease.
  if (matched && span != 0 && span != c->vote_fence_span_ms) {
    if (c->span_persist_retry_ms != 0 && c->span_persist_retry_ms > now) {
      record_round = false;
    } else {
      uint64_t old_span = c->vote_fence_span_ms;
      c->vote_fence_span_ms = span;
      if (cluster_persist_raft_state(c, c->current_term.load(), c->voted_for) != 0) {
        int err = errno;
        c->vote_fence_span_ms = old_span;
        uint64_t retry = c->raft_election_max_ms != 0 ? c->raft_election_max_ms : 500;
        c->span_persist_retry_ms = now + retry;
        c->span_persist_failures_total.fetch_add(1);
        ledger_log_message(LOG_LEVEL_ERROR, "cluster", "raft_meta_span_persist_failed",
                           "[cluster] could not persist the leader's vote-fence span %llu ms to raft_meta (%s); not "
                           "acknowledging its lease rounds, retry in %llu ms\n",
                           (unsigned long long)span, strerror(err), (unsigned long long)retry);
        record_round = false;
      } else {
        c->span_persist_retry_ms = 0;
      }
    }
  }
  // 5. The round, for the acknowledgement's echo.
  if (record_round && round != 0 &&
      (c->echo_term.load() != term || c->echo_leader.load() != leader || round > c->echo_round.load()))
    echo_publish_locked(c, term, leader, round, leader_clock);
  // 6. The vote fence: at least H2 past this round, the leader's span when larger; a deadline further out than
  // any span could give is a clock jump and is pulled back.
  const uint64_t h2 = cluster_heartbeat_pair_ms(c->raft_heartbeat_ms);
  uint64_t fence = h2;
  if (span > h2) {
    fence = span;
    c->fence_span_seen_ms = max_u64(c->fence_span_seen_ms, span);
  }
  const uint64_t bound =
      max_u64(max_u64(min_u64(c->vote_fence_span_ms, FENCE_SPAN_CAP_MS), h2 + c->cluster_clock_skew_max_ms),
              c->fence_span_seen_ms);
  const uint64_t target = now + fence;
  uint64_t current = c->fence_until_ms.load();
  while ((current < target || current > now + bound) && !c->fence_until_ms.compare_exchange_weak(current, target)) {
  }
  // 7.
  cluster_election_round_clear_locked(c);
  pthread_cond_broadcast(&c->election_cond);
  const bool follower_of_leader = c->role.load() == RAFT_ROLE_FOLLOWER && matched;
  const uint32_t lanes = cluster_position_lanes(c);
  cluster_unlock(c);
  // 8. The leader announces it admits writes.
  if (flags & CLUSTER_CTRL_FLAG_ADMISSION_READY) {
    c->late_barrier_handoffs.store(0);
    if (matched) cluster_atomic_raise(c->serving_term, term);
  }
  // 9.
  note_frame_liveness(c, frame, sender, term);
  // 10. The commit the leader announces, per lane.
  if (follower_of_leader && c->engine != nullptr) {
    uint64_t commits[CLUSTER_LANES] = {};
    bool any = false;
    for (uint32_t lane = 0; lane < lanes; lane++) {
      uint64_t position = get_u64le(frame + M::LANE_POSITIONS + lane * 8);
      if (lane == 0 && position == 0) position = get_u64le(frame + M::CTRL_INDEX);
      if (position != 0) cluster_atomic_raise(c->leader_commit_seen[lane], position);
      commits[lane] = position;
      any = any || position != 0;
    }
    // The commit thread advances them (WAL reads and the commit record stay off this thread).
    if (any) cluster_hb_commit_post(c, commits, lanes, term, leader);
  }
  // 11.
  cluster_send_heartbeat_ack(c, sender);
}

void cluster_send_heartbeat_ack(ClusterState* c, uint32_t leader_node_id) {
  if (c == nullptr || !c->sync_ready || leader_node_id == 0) return;
  cluster_lock(c, __LINE__);
  bool known = cluster_peer_index_locked(c, leader_node_id) >= 0;
  cluster_unlock(c);
  if (!known) return;
  uint8_t frame[CLUSTER_CTRL_MSG_SIZE];
  cluster_ctrl_build_common(c, CTRL_HEARTBEAT_ACK, frame);
  uint8_t flags = uint8_t(cluster_join_flags_local(c));
  put_u32le(frame + M::LEADER_ID, leader_node_id);
  const uint64_t term = c->current_term.load();
  put_u64le(frame + M::CTRL_TERM, term);
  uint64_t apply = c->apply_index.load();
  uint64_t lane0 = c->lane_applied[0].load();
  const uint64_t watermark = cluster_engine_applied_watermark(c);
  // Frames applied out of order beyond the contiguous watermark are not reported: the leader would count them.
  if (watermark != 0 && apply > watermark) {
    apply = watermark;
    flags |= FLAG_WATERMARK_CLAMPED;
    c->ack_watermark_clamps_total.fetch_add(1);
  }
  if (watermark != 0 && lane0 > watermark) lane0 = watermark;
  frame[M::CTRL_FLAGS] = flags;
  put_u64le(frame + M::CTRL_INDEX, apply);
  // TODO: the term of the applied entry lands with log replication; the commit term stands for it once caught up.
  put_u64le(frame + M::CTRL_INDEX_TERM, apply == c->commit_index.load() ? c->commit_term.load() : 0);
  uint32_t lanes = std::min<uint32_t>(std::max<uint32_t>(frame[M::LANE_COUNT], 1), CLUSTER_LANES);
  put_u64le(frame + M::LANE_POSITIONS, lane0);
  for (uint32_t lane = 1; lane < lanes; lane++)
    put_u64le(frame + M::LANE_POSITIONS + lane * 8, c->lane_applied[lane].load());
  put_label(frame, M::TOPOLOGY_REGION, 40, c->config.topology_region);
  put_label(frame, M::TOPOLOGY_ZONE, 40, c->config.topology_zone);
  put_label(frame, M::TOPOLOGY_DOMAIN, 64, c->config.topology_domain);
  put_label(frame, M::TOPOLOGY_GROUP, 40, c->config.topology_group);
  put_u32le(frame + M::TOPOLOGY_PRIORITY, c->config.topology_priority);
  ClusterEchoRecord echo{};
  if (cluster_echo_record_read(c, &echo) && echo.round != 0 && echo.term == term && echo.leader == leader_node_id) {
    put_u64le(frame + M::HB_ROUND, echo.round);
    put_u64le(frame + M::LEADER_CLOCK_MS, echo.leader_clock_ms);
  }
  (void)cluster_ctrl_send_to_node(c, leader_node_id, frame);
}

void cluster_report_apply_progress(ClusterState* c) {
  if (c == nullptr || !cluster_has_peers(c)) return;
  uint32_t leader = c->leader_id.load();
  if (leader != 0 && leader != c->node_id) cluster_send_heartbeat_ack(c, leader);
}

int cluster_history_ok(ClusterState* c) {
  if (c == nullptr) return 1;
  int ok = 1;
  if (c->engine != nullptr && join_full_sync_active(c)) ok = fullsync_history_whole(c);
  c->join_history_ok.store(uint8_t(ok));
  return ok;
}

uint32_t cluster_join_flags_local(ClusterState* c) {
  if (c == nullptr || !c->sync_ready) return 0;
  const uint64_t now = ledger_now_ms();
  const uint64_t replay_hole = cluster_engine_replay_hole_seq(c);
  const bool disk_critical = c->disk_guard != nullptr && ledger_disk_guard_critical(c->disk_guard) != 0;
  uint32_t flags = 0;
  if (c->dedup_coverage_ok.load() != 0 && replay_hole == 0 && !cluster_engine_dedup_rebuild_missing(c))
    flags |= FLAG_DEDUP_COVERED;
  // TODO: the delta-migration record lands with the warm join; none is ever recorded, so none is pending.
  flags |= FLAG_NO_MIGRATION;
  if (join_full_sync_active(c) && cluster_history_ok(c)) flags |= FLAG_HISTORY_OK;
  if (disk_critical) flags |= FLAG_DISK_CRITICAL;
  cluster_lock(c, __LINE__);
  uint32_t wal_status = 0;
  const bool wal_unhealthy = wal_fault_locked(c, &wal_status) != 0;
  const bool installing = c->snapshot_install_active.load() != 0 && now >= c->snapshot_install_start_ms &&
                          now - c->snapshot_install_start_ms < INSTALL_HOLDS_CANDIDACY_MS;
  cluster_unlock(c);
  const bool declines = c->raft_meta_fault.load() != 0 || replay_hole != 0 || cluster_engine_control_diverged(c) ||
                        wal_unhealthy || cluster_vote_abstaining(c) != 0 || cluster_shutdown_handoff_begun(c) != 0 ||
                        installing || (disk_critical && cluster_disk_holds_candidacy(c, now) != 0);
  if (declines) flags |= FLAG_DECLINES_CANDIDACY;
  return flags;
}

void cluster_mark_peer_alive_impl(ClusterState* c, uint32_t lane, uint32_t peer_node_id, uint64_t position,
                                  uint64_t term, uint64_t required_term) {
  if (c == nullptr || !c->sync_ready || lane >= CLUSTER_LANES) return;
  const uint64_t now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  const uint64_t own_term = c->current_term.load();
  const bool leader = is_leader(c);
  if (required_term != 0 && (required_term != own_term || leader)) {
    c->stale_liveness_notes_total.fetch_add(1);
    cluster_unlock(c);
    return;
  }
  int at = cluster_peer_index_locked(c, peer_node_id);
  if (at >= 0) {
    ClusterPeer& p = c->peers[at];
    p.heard = 1;
    p.last_heard_ms = now;
    p.suspect = 0;
    if (lane == 0 && term == own_term) p.heard_term = term;
    if (leader && position < p.applied_seq[lane]) {
      // A follower that lost log: what it reports is all it holds.
      p.applied_seq[lane] = position;
      p.durable_seq[lane] = position;
      p.next_index[lane] = position + 1;
    } else {
      if (position > p.applied_seq[lane]) {
        p.applied_seq[lane] = position;
        if (lane == 0) p.lane0_advance_ms = now;
      }
      p.durable_seq[lane] = max_u64(p.durable_seq[lane], p.applied_seq[lane]);
      p.next_index[lane] = max_u64(p.next_index[lane], p.durable_seq[lane] + 1);
    }
  }
  cluster_unlock(c);
}

int cluster_peer_fresh_locked(ClusterState* c, const ClusterPeer* peer, uint64_t now_ms) {
  if (c == nullptr || peer == nullptr) return 0;
  if (c->fabric != nullptr && cluster_tcp_peer_alive(c->fabric, peer->node_id) != 1) return 0;
  if (!peer->heard || peer->last_heard_ms == 0) return 0;
  const uint64_t window = cluster_liveness_window_ms(c->raft_heartbeat_ms);
  if (now_ms > peer->last_heard_ms && now_ms - peer->last_heard_ms > window) return 0;
  if (c->fabric != nullptr) return 1;
  // Over datagrams a peer is fresh only while it also acknowledges: hearing it is not enough.
  return peer->ack_ms != 0 && (now_ms <= peer->ack_ms || now_ms - peer->ack_ms <= window) ? 1 : 0;
}

void cluster_handle_heartbeat_ack(ClusterState* c, const uint8_t* frame) {
  if (c == nullptr || frame == nullptr || !c->sync_ready) return;
  const uint32_t sender = get_u32le(frame + M::SENDER_ID);
  const uint32_t addressee = get_u32le(frame + M::LEADER_ID);
  const uint64_t term = get_u64le(frame + M::CTRL_TERM);
  const uint64_t index = get_u64le(frame + M::CTRL_INDEX);
  const uint64_t round = get_u64le(frame + M::HB_ROUND);
  const uint64_t leader_clock = get_u64le(frame + M::LEADER_CLOCK_MS);
  const uint8_t flags = frame[M::CTRL_FLAGS];
  if (sender == 0 || sender == c->node_id) return;
  const uint64_t now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  // 1. A newer term: this node is a stale leader (or candidate).
  if (term > c->current_term.load()) {
    (void)adopt_term_locked(c, term, 0, "cluster_handle_heartbeat_ack");
    cluster_unlock(c);
    return;
  }
  // 2.
  int at = cluster_peer_index_locked(c, sender);
  if (!is_leader(c) || term != c->current_term.load() || addressee != c->node_id || at < 0) {
    cluster_unlock(c);
    return;
  }
  // 3. What the follower states about itself.
  ClusterPeer& p = c->peers[at];
  copy_label(p.topo_region, sizeof(p.topo_region), frame, M::TOPOLOGY_REGION);
  copy_label(p.topo_zone, sizeof(p.topo_zone), frame, M::TOPOLOGY_ZONE);
  copy_label(p.topo_domain, sizeof(p.topo_domain), frame, M::TOPOLOGY_DOMAIN);
  copy_label(p.topo_group, sizeof(p.topo_group), frame, M::TOPOLOGY_GROUP);
  p.topo_priority = get_u32le(frame + M::TOPOLOGY_PRIORITY);
  p.topo_known = 1;
  p.ack_ms = now;
  p.node_flags = flags;
  p.node_flags_term = term;
  p.reported_term = term;
  // Kept from the first acknowledgement that reported it, so readers can tell how long the disk has been critical.
  if (flags & FLAG_DISK_CRITICAL) {
    if (p.disk_critical_since_ms == 0) p.disk_critical_since_ms = now != 0 ? now : 1;
  } else {
    p.disk_critical_since_ms = 0;
  }
  // TODO: a peer newly covered (flag 0x01) clears the hand-off retry time with leader readiness.
  p.supported_features = get_u64le(frame + M::FEATURE_MASK);
  // 4. The echo: only a round this leader sent, at a leader clock that is not ahead of it.
  if (round != 0 && round <= c->hb_round_counter.load() && leader_clock <= now &&
      (p.echo_term != term || round > p.echo_round)) {
    p.echo_round = round;
    p.echo_leader_clock_ms = leader_clock;
    p.echo_term = term;
  }
  cluster_unlock(c);
  // 5.
  note_frame_liveness(c, frame, sender, term);
  // 6. A follower behind the commit is repaired, at most once a heartbeat unless it lags past the admission bound.
  cluster_lock(c, __LINE__);
  at = cluster_peer_index_locked(c, sender);
  const uint64_t commit = c->commit_index.load();
  const uint64_t lag = commit > index ? commit - index : 0;
  const uint32_t max_lag = c->config.write_admit_max_peer_lag;
  const uint64_t throttle = c->raft_heartbeat_ms != 0 ? c->raft_heartbeat_ms : 100;
  bool repair = false;
  if (at >= 0 && lag > 0) {
    ClusterPeer& q = c->peers[at];
    repair = (max_lag > 0 && lag > max_lag) || q.repair_ms == 0 || now < q.repair_ms || now - q.repair_ms >= throttle;
    if (repair) {
      q.repair_ms = now != 0 ? now : 1;
      c->repair_ms = q.repair_ms;
    }
  }
  const uint64_t commit_term = c->commit_term.load();
  cluster_unlock(c);
  if (repair) cluster_enqueue_repair_item_forced(c, commit, "heartbeat-ack-behind", 1);
  if (repair && c->engine != nullptr) {
    ledger_log_message(LOG_LEVEL_DEBUG, "cluster", "repair_tick",
                       "[cluster] direct repair tick commit=%llu term=%llu\n", (unsigned long long)commit,
                       (unsigned long long)commit_term);
  }
  force_snapshot_if_stalled(c, sender, index, commit, now);
}

void cluster_metrics_fill_heartbeats(ClusterState* c, ClusterMetrics* out) {
  if (c == nullptr || out == nullptr || !c->sync_ready) return;
  const uint64_t now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  uint32_t count = std::min(c->peer_count, CLUSTER_METRICS_PEERS);
  for (uint32_t i = 0; i < count; i++) {
    const ClusterPeer& p = c->peers[i];
    ClusterPeerMetrics& m = out->peers[i];
    m.alive = uint8_t(cluster_peer_fresh_locked(c, &p, now));
    m.last_durable_seq = p.durable_seq[0];
    m.last_applied_seq = p.applied_seq[0];
    for (uint32_t lane = 0; lane < CLUSTER_METRICS_LANES; lane++) {
      m.lane_durable_seq[lane] = p.durable_seq[lane];
      m.lane_applied_seq[lane] = p.applied_seq[lane];
    }
  }
  cluster_unlock(c);
  // A node alone holds its whole history (the record's default); a clustered one reports its last HISTORY_OK.
  if (cluster_has_peers(c)) out->join_history_ok = c->join_history_ok.load();
}
