// Replication lag views, the disk quorum, the WAL reclaim floors and the peers' join view, from the peer table.
// Invariant: every view is computed from positions the peers reported, never guessed (an unknown lag is UINT64_MAX,
// never 0); off a leader they are empty, and nothing is kept between calls but a peer's ring-pressure release point.
// Callers: the write admission, the engine's capacity gate, the reclaim timer and checkpoints, the metrics snapshot,
// the promotion checks of cluster administration.
#include <string.h>

#include <algorithm>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_disk_guard.h"

namespace {

constexpr uint64_t UNKNOWN = UINT64_MAX;
constexpr uint32_t LAG_ENTRIES_MAX = 1 + LEDGER_MAX_NODES + CLUSTER_MAX_MEMBERS;  // self, peers, voters without one
constexpr uint32_t NODE_FLAG_APPLIED_CLAMPED = 0x04;  // the peer's applied advert is held below an unapplied frame
constexpr uint8_t JOIN_FLAGS_MASK = CLUSTER_JOIN_DEDUP_OK | CLUSTER_JOIN_MIGRATE_OK | CLUSTER_JOIN_HISTORY_OK;
constexpr uint64_t FEATURE_JOIN_FULL_SYNC_BIT = 5;
constexpr uint64_t DISK_REFUSAL_FRESH_MS = 9999;
constexpr uint64_t EXCLUSION_LOG_PERIOD_MS = 5000;
constexpr uint32_t HEARTBEAT_DEFAULT_MS = 50;

// Fields the heartbeat and reply paths write under the main mutex, read here without it: one untorn 8- or 4-byte
// load (the lag view runs on every write and takes no lock).
uint64_t load_relaxed(const uint64_t& at) { return __atomic_load_n(&at, __ATOMIC_RELAXED); }
uint32_t load_relaxed(const uint32_t& at) { return __atomic_load_n(&at, __ATOMIC_RELAXED); }
uint8_t load_relaxed(const uint8_t& at) { return __atomic_load_n(&at, __ATOMIC_RELAXED); }

bool leads(const ClusterState* c) { return c->role.load() == RAFT_ROLE_LEADER; }

// The window in which a peer's last answer still makes its reported position current.
uint64_t fresh_window_ms(const ClusterState* c) {
  uint64_t hb = c->raft_heartbeat_ms != 0 ? c->raft_heartbeat_ms : HEARTBEAT_DEFAULT_MS;
  return std::max<uint64_t>(8 * hb, 1000);
}

// The peer's last answer: a heartbeat acknowledgement or an AppendEntries reply (an idle leader sends no
// AppendEntries, and only acknowledgements carry the applied position, so either proves the position is current).
uint64_t last_answer_ms(const ClusterPeer& p) { return std::max(load_relaxed(p.ack_ms), p.ae_answer_ms.load()); }

bool answered_within(uint64_t answer_ms, uint64_t now_ms, uint64_t window_ms) {
  return answer_ms != 0 && (now_ms <= answer_ms || now_ms - answer_ms <= window_ms);
}

// The median of the entries whose phase bits include mask, or nothing when none do.
bool half_median(const uint64_t* lags, const uint8_t* phases, uint32_t n, uint8_t mask, uint64_t* out) {
  uint64_t picked[LAG_ENTRIES_MAX];
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; i++)
    if ((phases[i] & mask) != 0) picked[count++] = lags[i];
  if (count == 0) return false;
  std::sort(picked, picked + count);
  *out = picked[count / 2];
  return true;
}

void log_held_back(ClusterState* c, ClusterPeer& p, uint64_t applied, uint64_t commit, uint64_t lag, uint64_t now) {
  c->lag_peer_excluded_total.fetch_add(1);
  if (!cluster_log_due(p.lag_excluded_log_ms, now, EXCLUSION_LOG_PERIOD_MS)) return;
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "lag_peer_excluded_held_back",
                     "[cluster] peer %u EXCLUDED from write-admission lag: it reports its applied advert is CLAMPED "
                     "by an unapplied frame below its cursor (peer at %llu, commit %llu, lag %llu). That hole cannot "
                     "be repaired in place, so shedding for it relieves nothing. THIS NODE IS DIVERGENT and needs a "
                     "snapshot re-derive or removal\n",
                     p.node_id, (unsigned long long)applied, (unsigned long long)commit, (unsigned long long)lag);
}

// The lane's commit a peer's lag is measured against: a single-lane node that never raised lane 0's uses the
// global commit.
uint64_t lane_commit_for(const ClusterState* c, uint32_t lane, uint32_t lanes) {
  uint64_t commit = c->lane_commit[lane].load();
  if (commit == 0 && lane == 0 && lanes == 1) commit = c->commit_index.load();
  return commit;
}

}  // namespace

uint64_t cluster_quorum_lag_compute(const uint64_t* lags, const uint8_t* phases, uint32_t n) {
  if (lags == nullptr || phases == nullptr || n == 0) return 0;
  n = std::min(n, LAG_ENTRIES_MAX);
  uint64_t old_half = 0, new_half = 0;
  bool any_old = half_median(lags, phases, n, VOTER_PHASE_OLD, &old_half);
  bool any_new = half_median(lags, phases, n, VOTER_PHASE_NEW, &new_half);
  if (!any_old && !any_new) return 0;
  return std::max(any_old ? old_half : 0, any_new ? new_half : 0);
}

void cluster_admit_lag_view(ClusterState* c, uint64_t threshold, int log_exclusions, ClusterLagView* out) {
  if (out == nullptr) return;
  *out = ClusterLagView{};
  if (c == nullptr || !leads(c)) return;
  // 1.
  const uint64_t commit = c->commit_index.load();
  const uint64_t now = ledger_now_ms();
  const uint64_t window = fresh_window_ms(c);
  // 2. Without a consistent membership snapshot every peer that is not a learner is a voter of both halves.
  ClusterAdmitPhases phases;
  bool stable = cluster_admit_phases_read(c, &phases) == 1;
  if (!stable) {
    phases.self_phase = VOTER_PHASE_BOTH;
    phases.orphan_count = 0;
    phases.joint = 0;
  }
  // 3.
  uint64_t lags[LAG_ENTRIES_MAX];
  uint8_t bits[LAG_ENTRIES_MAX];
  uint32_t n = 0;
  lags[n] = 0;
  bits[n++] = phases.self_phase;
  for (uint32_t i = 0; i < phases.orphan_count && i < CLUSTER_MAX_MEMBERS; i++) {
    lags[n] = UNKNOWN;
    bits[n++] = phases.orphan_phase[i];
  }
  // 4.
  uint64_t largest_voter_lag = 0;
  const uint32_t slots = std::min(load_relaxed(c->peer_count), LEDGER_MAX_NODES);
  for (uint32_t i = 0; i < slots; i++) {
    ClusterPeer& p = c->peers[i];
    if (load_relaxed(p.removed) != 0) continue;
    uint8_t role = load_relaxed(p.role);
    uint8_t phase = stable ? phases.peer_phase[i] : uint8_t(role != CLUSTER_ROLE_LEARNER ? VOTER_PHASE_BOTH : 0);
    bool voter = phase != VOTER_PHASE_NONE;
    bool tracked = role == CLUSTER_ROLE_LEARNER && load_relaxed(p.evicted_voter) != 0;
    if (!voter && !tracked) continue;
    if (!answered_within(last_answer_ms(p), now, window)) {
      if (voter) {
        lags[n] = UNKNOWN;
        bits[n++] = phase;
      }
      continue;
    }
    uint64_t applied = p.applied_seq[0].load();
    uint64_t lag = commit > applied ? commit - applied : 0;
    if ((load_relaxed(p.node_flags) & NODE_FLAG_APPLIED_CLAMPED) != 0) {
      if (log_exclusions) log_held_back(c, p, applied, commit, lag, now);
      if (voter) {
        lags[n] = UNKNOWN;
        bits[n++] = phase;
      }
      continue;
    }
    out->max_peer_lag = std::max(out->max_peer_lag, lag);
    if (voter) {
      lags[n] = lag;
      bits[n++] = phase;
      largest_voter_lag = std::max(largest_voter_lag, lag);
    } else {
      out->non_voter_lag = std::max(out->non_voter_lag, lag);
    }
    if (lag > threshold && out->laggard_count < CLUSTER_LAG_LAGGARDS_MAX) {
      out->laggard_node[out->laggard_count] = load_relaxed(p.node_id);
      out->laggard_lag[out->laggard_count++] = lag;
    }
  }
  // 5.
  for (uint32_t i = 0; i < n; i++)
    if (bits[i] != VOTER_PHASE_NONE) out->phased_entries++;
  out->joint = phases.joint != 0 ? 1 : 0;
  uint64_t quorum = cluster_quorum_lag_compute(lags, bits, n);
  if (quorum == UNKNOWN) {
    out->quorum_undetermined = 1;
    quorum = largest_voter_lag;
  }
  out->quorum_lag = quorum;
  out->admission_lag = std::max(quorum, out->non_voter_lag);
}

uint64_t cluster_quorum_voter_lag(ClusterState* c) {
  ClusterLagView view;
  cluster_admit_lag_view(c, UNKNOWN, 0, &view);
  return view.quorum_lag;
}

uint64_t cluster_max_voter_lag(ClusterState* c) {
  ClusterLagView view;
  cluster_admit_lag_view(c, UNKNOWN, 0, &view);
  return view.max_peer_lag;
}

int cluster_disk_quorum_short(ClusterState* c) {
  if (c == nullptr || !c->sync_ready || !leads(c) || !cluster_has_peers(c)) return 0;
  // 1.
  const bool self_short = c->disk_guard != nullptr && ledger_disk_guard_critical(c->disk_guard) != 0;
  // Every refusal stamps its peer before it is counted: an unchanged count since a pass that found no fresh stamp
  // means none is fresh now either (stamps only age).
  const uint64_t refusals = c->follower_disk_low_rejects_total.load();
  if (!self_short && c->disk_quorum_clear_gen.load() == refusals + 1) return 0;
  const uint64_t now = ledger_now_ms();
  bool any_short = false, any_fresh = false;
  cluster_lock(c, __LINE__);
  // 2-3.
  ClusterQuorumTally tally;
  cluster_quorum_tally_begin_locked(c, &tally);
  auto counts = [&](uint32_t node_id) {
    ClusterQuorumTally probe = tally;
    uint8_t old_bit = 0, new_bit = 0;
    return cluster_quorum_add_ack_locked(c, &probe, node_id, &old_bit, &new_bit, 0) != 0;
  };
  auto add_healthy = [&](uint32_t node_id) {
    uint8_t old_bit = 0, new_bit = 0;
    (void)cluster_quorum_add_ack_locked(c, &tally, node_id, &old_bit, &new_bit, 0);
  };
  if (counts(c->node_id)) {
    if (self_short)
      any_short = true;
    else
      add_healthy(c->node_id);
  }
  // 4.
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++) {
    const ClusterPeer& p = c->peers[i];
    if (p.removed) continue;
    bool fresh = answered_within(p.disk_pressure_ms, now, DISK_REFUSAL_FRESH_MS);
    any_fresh = any_fresh || fresh;
    if (!counts(p.node_id)) continue;
    if (fresh)
      any_short = true;
    else
      add_healthy(p.node_id);
  }
  cluster_unlock(c);
  if (!any_fresh) c->disk_quorum_clear_gen.store(refusals + 1);
  // 5.
  return any_short && cluster_quorum_tally_reached(&tally) == 0 ? 1 : 0;
}

void cluster_min_reclaim_seq_per_lane(ClusterState* c, uint64_t floors[16]) {
  cluster_min_reclaim_seq_per_lane_ex2(c, floors, nullptr, 0);
}

void cluster_min_reclaim_seq_per_lane_ex(ClusterState* c, uint64_t floors[16], ClusterReclaimReport* report) {
  cluster_min_reclaim_seq_per_lane_ex2(c, floors, report, 0);
}

void cluster_min_reclaim_seq_per_lane_ex2(ClusterState* c, uint64_t floors[16], ClusterReclaimReport* report,
                                          uint64_t ring_floor) {
  ClusterReclaimReport local{};
  ClusterReclaimReport& r = report != nullptr ? *report : local;
  r = ClusterReclaimReport{};
  if (floors == nullptr) return;
  for (uint32_t l = 0; l < CLUSTER_LANES; l++)
    floors[l] = 0;
  if (c == nullptr) return;
  // 1.
  const uint32_t lanes = cluster_position_lanes(c);
  for (uint32_t l = 0; l < CLUSTER_LANES; l++)
    floors[l] = c->lane_applied[l].load();
  if (lanes == 1 && floors[0] == 0) floors[0] = c->apply_index.load();
  memcpy(r.self_floors, floors, sizeof(r.self_floors));
  // 2.
  if (!c->sync_ready || !leads(c) || !cluster_has_peers(c)) return;
  const uint64_t max_lag = c->config.wal_max_peer_lag_entries;
  cluster_lock(c, __LINE__);
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++) {
    ClusterPeer& p = c->peers[i];
    // A removed peer is replicated to no more: it needs nothing of the log.
    if (p.removed) continue;
    const uint64_t applied0 = p.applied_seq[0].load();
    // a.
    if (lanes == 1) {
      uint64_t release = p.reclaim_release_seq.load();
      if (release != 0 && release <= applied0) {
        p.reclaim_release_seq.store(0);
        release = 0;
      }
      if (release != 0) {
        r.peers_released++;
        r.peers_released_ring++;
        continue;
      }
      if (ring_floor != 0 && applied0 < ring_floor) {
        p.reclaim_release_seq.store(ring_floor);
        c->wal_reclaim_ring_pressure_releases_total.fetch_add(1);
        r.peers_released++;
        r.peers_released_ring++;
        ledger_log_message(LOG_LEVEL_WARN, "cluster", "wal_reclaim_ring_pressure_release",
                           "[cluster] peer %u RELEASED from the WAL reclaim floor: keeping its position (applied "
                           "%llu) would push the WAL ring past wal_ring_peer_release_pct (needs floor >= %llu). It "
                           "will catch up by snapshot install; until then the leader reclaims past it so the ring "
                           "cannot fill and stop the cluster\n",
                           p.node_id, (unsigned long long)applied0, (unsigned long long)ring_floor);
        continue;
      }
    }
    // b.
    bool too_far = false;
    for (uint32_t l = 0; max_lag != 0 && l < lanes && !too_far; l++) {
      uint64_t commit = lane_commit_for(c, l, lanes);
      uint64_t applied = p.applied_seq[l].load();
      too_far = commit > applied && commit - applied > max_lag;
    }
    if (too_far) {
      c->wal_reclaim_peer_exclusions_total.fetch_add(1);
      r.peers_released++;
      continue;
    }
    // c.
    for (uint32_t l = 0; l < lanes; l++) {
      uint64_t applied = p.applied_seq[l].load();
      if (applied >= floors[l]) continue;
      floors[l] = applied;
      if (l == 0) {
        r.holder_node = p.node_id;
        r.holder_seq = applied;
      }
    }
  }
  cluster_unlock(c);
}

uint64_t cluster_min_reclaim_seq(ClusterState* c) {
  if (c == nullptr) return 0;
  uint64_t floor = c->apply_index.load();
  if (!c->sync_ready || !leads(c) || !cluster_has_peers(c)) return floor;
  const uint64_t max_lag = c->config.wal_max_peer_lag_entries;
  const uint64_t commit = c->commit_index.load();
  cluster_lock(c, __LINE__);
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++) {
    const ClusterPeer& p = c->peers[i];
    if (p.removed) continue;
    uint64_t applied = p.applied_seq[0].load();
    if (max_lag != 0 && commit > applied && commit - applied > max_lag) {
      c->wal_reclaim_peer_exclusions_total.fetch_add(1);
      continue;
    }
    floor = std::min(floor, applied);
  }
  cluster_unlock(c);
  return floor;
}

int cluster_join_full_sync_active(ClusterState* c) {
  if (c == nullptr || c->engine_hooks.features_activated == nullptr) return 0;
  return (c->engine_hooks.features_activated(c->engine_hooks.ctx) & (1ULL << FEATURE_JOIN_FULL_SYNC_BIT)) != 0 ? 1 : 0;
}

int cluster_peer_join_view(ClusterState* c, uint32_t node_id, ClusterPeerJoinView* out) {
  if (c == nullptr || !c->sync_ready || node_id == 0) return 0;
  cluster_lock(c, __LINE__);
  int at = cluster_peer_index_locked(c, node_id);
  if (at < 0 || c->peers[at].removed) {
    cluster_unlock(c);
    return 0;
  }
  const ClusterPeer& p = c->peers[at];
  if (out != nullptr) {
    *out = ClusterPeerJoinView{};
    out->node_id = p.node_id;
    out->join_flags = uint8_t(p.node_flags & JOIN_FLAGS_MASK);
    out->flags_term = p.node_flags_term;
    for (uint32_t l = 0; l < CLUSTER_LANES; l++)
      out->lane_match[l] = p.match_index[l].load();
    out->supported_features = p.supported_features;
  }
  cluster_unlock(c);
  return 1;
}
