// What a leader knows from its voters' liveness: contact quorum (step-down, write admission), the read lease, the
// read-index confirmation round, and the two admission refusals (lost contact, missing dedup coverage).
// Invariant: every check counts voters per phase of the quorum configuration, so a joint configuration needs a
// majority of the old and of the new voters; a peer's own test decides only whether it counts.
// Callers: the heartbeat iteration (step-down), request routing and readiness (lease, read-index), the engine's
// leader admission gate (contact loss, coverage), the metrics.
#include <chrono>
#include <thread>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_log.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t READ_INDEX_POLL_MS = 5;

bool is_leader(const ClusterState* c) { return c->role.load() == RAFT_ROLE_LEADER; }

// The shared voter count (main mutex held): this node when it is a voter, every voter peer whose slot is not
// removed and that passes peer_counts, against a majority of each half. A stable voter sits in both halves, so a
// stable configuration asks one majority twice; voters without a peer entry enlarge the halves but never count.
template <typename PeerCounts>
bool voters_majority_locked(ClusterState* c, PeerCounts peer_counts) {
  cluster_quorum_config_locked(c);  // refreshes the phase cache it is read from
  const ClusterAdmitPhaseCache& a = c->admit;
  uint32_t total[2] = {0, 0};
  uint32_t counted[2] = {0, 0};
  auto add = [&](uint8_t phase, bool counts) {
    for (uint32_t half = 0; half < 2; half++) {
      if ((phase & (1u << half)) == 0) continue;
      total[half]++;
      if (counts) counted[half]++;
    }
  };
  add(a.self_phase.load(std::memory_order_relaxed), true);
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++) {
    uint8_t phase = a.peer_phase[i].load(std::memory_order_relaxed);
    if (phase == VOTER_PHASE_NONE) continue;
    const ClusterPeer& p = c->peers[i];
    add(phase, p.removed == 0 && peer_counts(p));
  }
  uint32_t orphans = a.orphan_count.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < orphans && i < CLUSTER_MAX_MEMBERS; i++)
    add(a.orphan_phase[i].load(std::memory_order_relaxed), false);
  for (uint32_t half = 0; half < 2; half++)
    if (counted[half] < total[half] / 2 + 1) return false;
  return true;
}

bool contact_quorum_locked(ClusterState* c, uint64_t window_ms, uint64_t now_ms) {
  return voters_majority_locked(c, [&](const ClusterPeer& p) {
    if (p.heard == 0 || p.last_heard_ms == 0) return false;  // a resolved address stamps the time, not heard
    return now_ms <= p.last_heard_ms || now_ms - p.last_heard_ms <= window_ms;
  });
}

// The read lease (main mutex held, leader with peers): a majority acknowledged, in this term, a round sent less
// than H2 - skew ago and has applied everything the leader committed.
bool read_quorum_locked(ClusterState* c, uint64_t now_ms) {
  uint64_t h2 = cluster_heartbeat_pair_ms(c->raft_heartbeat_ms);
  uint64_t skew = c->cluster_clock_skew_max_ms;
  if (skew >= h2) return false;
  uint64_t term = c->current_term.load();
  // While a transfer of this term is open the target may campaign past the followers' fences at any moment.
  if (c->transfer_hold_term.load() == term) return false;
  uint64_t lease_ms = h2 - skew;
  uint32_t lanes = cluster_position_lanes(c);
  uint64_t target[CLUSTER_LANES] = {};
  for (uint32_t lane = 0; lane < lanes; lane++)
    target[lane] = c->lane_commit[lane].load();
  if (lanes == 1 && target[0] == 0) target[0] = c->commit_index.load();
  return voters_majority_locked(c, [&](const ClusterPeer& p) {
    if (p.heard == 0 || p.echo_term != term) return false;
    if (now_ms < p.echo_leader_clock_ms || now_ms - p.echo_leader_clock_ms >= lease_ms) return false;
    for (uint32_t lane = 0; lane < lanes; lane++)
      if (p.applied_seq[lane] < target[lane]) return false;
    return true;
  });
}

// Whether this node still leads the term it started the read in.
bool still_leads(const ClusterState* c, uint64_t term) { return is_leader(c) && c->current_term.load() == term; }

void sleep_poll() { std::this_thread::sleep_for(std::chrono::milliseconds(READ_INDEX_POLL_MS)); }

}  // namespace

int cluster_has_contact_quorum(ClusterState* cluster, uint64_t window_ms) {
  if (cluster == nullptr || cluster->peer_count == 0) return 1;
  if (!is_leader(cluster) || !cluster->sync_ready) return 0;
  cluster_lock(cluster, __LINE__);
  bool ok = contact_quorum_locked(cluster, window_ms, ledger_now_ms());
  cluster_unlock(cluster);
  return ok ? 1 : 0;
}

int cluster_has_read_quorum(ClusterState* cluster) {
  if (cluster == nullptr || cluster->peer_count == 0) return 1;
  // A lease is the leader's alone: a follower or candidate serving from it could answer stale.
  if (!is_leader(cluster) || !cluster->sync_ready) return 0;
  cluster_lock(cluster, __LINE__);
  bool ok = read_quorum_locked(cluster, ledger_now_ms());
  cluster_unlock(cluster);
  return ok ? 1 : 0;
}

int cluster_read_index_confirm(ClusterState* cluster, uint32_t timeout_ms, uint64_t* out_commit_index) {
  if (cluster == nullptr || !is_leader(cluster)) return -1;
  cluster->read_index_attempts_total.fetch_add(1);
  uint64_t deadline_ms = ledger_now_ms() + timeout_ms;
  uint64_t term = cluster->current_term.load();
  uint64_t round = cluster->hb_round_counter.load();
  // Each pass sleeps at least READ_INDEX_POLL_MS, so this many passes also bound a clock that does not move.
  uint64_t passes_left = timeout_ms / READ_INDEX_POLL_MS + 1;
  auto timed_out = [&]() { return ledger_now_ms() >= deadline_ms || passes_left-- == 0; };
  auto fail = [&](std::atomic<uint64_t>& counter) {
    counter.fetch_add(1);
    return -1;
  };
  // A new leader's reads wait for its barrier: until then its commit index may miss entries of earlier terms. A
  // node alone has no earlier leader's entries to miss.
  while (cluster->peer_count != 0 && cluster->commit_term.load() != term) {
    if (!still_leads(cluster, term)) return fail(cluster->read_index_stepdowns_total);
    if (timed_out()) return fail(cluster->read_index_timeouts_total);
    sleep_poll();
  }
  if (!still_leads(cluster, term)) return fail(cluster->read_index_stepdowns_total);
  uint64_t commit = cluster->commit_index.load();
  if (cluster->peer_count == 0 || cluster_has_read_quorum(cluster) == 1) {
    cluster->read_index_lease_hits_total.fetch_add(1);
    if (out_commit_index != nullptr) *out_commit_index = commit;
    return 0;
  }
  cluster_send_heartbeat_once(cluster);
  cluster->read_index_confirms_total.fetch_add(1);
  for (;;) {
    cluster_lock(cluster, __LINE__);
    bool leads = still_leads(cluster, term);
    bool confirmed = leads && voters_majority_locked(cluster, [&](const ClusterPeer& p) {
                       return p.echo_term == term && p.echo_round >= round + 1;
                     });
    cluster_unlock(cluster);
    if (!leads) return fail(cluster->read_index_stepdowns_total);
    if (confirmed) {
      if (out_commit_index != nullptr) *out_commit_index = commit;
      return 0;
    }
    if (timed_out()) return fail(cluster->read_index_timeouts_total);
    sleep_poll();
  }
}

int cluster_leader_contact_lost(ClusterState* cluster) {
  if (cluster == nullptr || cluster->peer_count == 0 || !cluster->sync_ready || !is_leader(cluster)) return 0;
  uint64_t now = ledger_now_ms();
  uint64_t heartbeat_ms = cluster->raft_heartbeat_ms != 0 ? cluster->raft_heartbeat_ms : 100;
  uint64_t confirmed = cluster->contact_confirmed_ms.load();
  // The admission gate asks per write: a quorum confirmed within a heartbeat answers without the lock.
  if (confirmed != 0 && now >= confirmed && now - confirmed < heartbeat_ms) return 0;
  uint64_t window_ms = cluster->raft_election_max_ms != 0 ? cluster->raft_election_max_ms : 1000;
  uint64_t term = cluster->current_term.load();
  cluster_lock(cluster, __LINE__);
  uint64_t since = cluster->leadership_start_ms;
  bool young = now >= since && now - since <= window_ms;
  bool contact = young || contact_quorum_locked(cluster, window_ms, now);
  cluster_unlock(cluster);
  if (young) return 0;
  if (!contact) {
    cluster->leader_no_contact_refusals.fetch_add(1);
    if (cluster->contact_lost_logged_term.exchange(term) != term) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "leader_contact_lost",
                         "[cluster] leader of term %llu has heard from no majority of voters for over %llums: "
                         "refusing client writes at admission (ERR_QUORUM_TIMEOUT, nothing written) instead of "
                         "queueing them for quorum_ack_timeout_ms=%u\n",
                         (unsigned long long)term, (unsigned long long)window_ms, cluster->quorum_ack_timeout_ms);
    }
    return 1;
  }
  cluster->contact_confirmed_ms.store(now);
  uint64_t logged = term;
  if (cluster->contact_lost_logged_term.compare_exchange_strong(logged, 0)) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "leader_contact_regained",
                       "[cluster] leader of term %llu hears from a majority of voters again: admitting client "
                       "writes\n",
                       (unsigned long long)term);
  }
  return 0;
}

int cluster_leader_uncovered(ClusterState* cluster) {
  if (cluster == nullptr || cluster->peer_count == 0 || !is_leader(cluster)) return 0;
  if (cluster->dedup_coverage_ok.load() != 0) return 0;
  return cluster->engine == nullptr || cluster->config.leader_require_dedup_coverage ? 1 : 0;
}

void cluster_metrics_fill_leases(ClusterState* cluster, ClusterMetrics* out) {
  if (cluster == nullptr || out == nullptr) return;
  out->read_index_attempts_total = cluster->read_index_attempts_total.load();
  out->read_index_lease_hits_total = cluster->read_index_lease_hits_total.load();
  out->read_index_confirms_total = cluster->read_index_confirms_total.load();
  out->read_index_timeouts_total = cluster->read_index_timeouts_total.load();
  out->read_index_stepdowns_total = cluster->read_index_stepdowns_total.load();
  out->leader_no_contact_refusals = cluster->leader_no_contact_refusals.load();
  out->strict_reconfig_refused_total = cluster->strict_reconfig_refused_total.load();
  out->strict_reconfig_bypassed_total = cluster->strict_reconfig_bypassed_total.load();
  out->leader_lease_fresh = cluster_has_read_quorum(cluster) == 1 ? 1 : 0;
}
