// Leader readiness: the no-op barrier, write admission, the readiness tick, the status record and the verdict.
// Invariant: a new leader admits no client write before an entry of its own term is committed and applied; the
// barrier term is cleared by one compare-and-swap, so "leader_ready" is logged once per term.
// Callers: the election win (barrier arm and no-op), the leader maintenance (no-op retry, readiness tick), the
// engine's admission gate, the heartbeat builder, history retention, the server's cluster-status request.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t NODE_FLAG_COVERED = 0x01;     // the peer's dedup coverage is complete
constexpr uint32_t NODE_FLAG_HISTORY_OK = 0x10;  // the peer holds its whole history
constexpr uint32_t NODE_FLAG_DECLINES = 0x20;    // the peer never campaigns right now
// A bit position, not a mask: history_required_and_missing shifts 1 by it before testing the
// activated features.
constexpr uint32_t FEATURE_JOIN_FULL_SYNC_BIT = 5;
// Takes effect for election bounds under 1000 ms: E = 300 gives 5 x 300 = 1500, which is raised to
// 5000.
constexpr uint64_t WINDOW_FLOOR_MS = 5000;
// Caps the growth of the window: with the 5000 ms base it stops at 5000 << 6 = 320000 ms however
// many attempts are counted.
constexpr uint32_t WINDOW_DOUBLINGS_MAX = 6;
// Ten minutes after the last counted attempt the doublings start over.
constexpr uint64_t ATTEMPTS_FORGOTTEN_MS = 600000;
constexpr uint64_t HANDOFF_THROTTLE_FLOOR_MS = 2000;
// Sizes the array in handoff_if_unable_to_serve and the scratch array in handoff_candidates; peers
// past this many matches are not considered.
constexpr uint32_t CANDIDATES_MAX = 128;
constexpr size_t ERR_TEXT_BYTES = 160;

// E: the election bound the readiness rules are measured in (1000 ms when the setting is 0).
uint64_t election_max_ms(const ClusterState* c) {
  return c->raft_election_max_ms != 0 ? c->raft_election_max_ms : 1000;
}

bool is_leader(const ClusterState* c) { return c->role.load() == RAFT_ROLE_LEADER; }

// The engine's contiguous applied watermark; a state without the hook stands on its own apply index.
uint64_t applied_watermark(const ClusterState* c) {
  if (c->engine_hooks.applied_watermark != nullptr) return cluster_engine_applied_watermark(c);
  return c->apply_index.load();
}

// 1 with the status while the WAL is marked unhealthy: the engine's open WAL when an engine answers, else the
// attached one.
bool wal_unhealthy(ClusterState* c, uint32_t* status) {
  *status = 0;
  // Only an answer of exactly 1 counts as unhealthy; with a hook set, the attached WAL is not
  // asked at all.
  if (c->engine_hooks.wal_unhealthy != nullptr) return c->engine_hooks.wal_unhealthy(c->engine_hooks.ctx, status) == 1;
  return c->wal != nullptr && wal_health_fault(c->wal, status, nullptr, 0) == 1;
}

// A hook that is not set answers false, so a state without an engine reports none of these
// conditions.
bool hook_says(int (*hook)(void*), const ClusterState* c) { return hook != nullptr && hook(c->engine_hooks.ctx) != 0; }

// The transfer watchdog's count (main mutex held): voters of the quorum configuration that are up, this node
// included and the target excluded, form a majority in every phase. A peer is up when it acknowledged in this
// term, does not decline candidacy and is fresh.
bool voters_up_without_target_locked(ClusterState* c, uint32_t target, uint64_t now_ms) {
  cluster_quorum_config_locked(c);  // refreshes the phase cache read below
  const ClusterAdmitPhaseCache& a = c->admit;
  uint64_t term = c->current_term.load();
  // One pair of counters per half of the configuration, indexed by phase bit. A voter whose phase
  // has both bits is counted in both halves, and each half needs its own majority.
  uint32_t total[2] = {0, 0}, up[2] = {0, 0};
  auto add = [&](uint8_t phase, bool counts) {
    for (uint32_t half = 0; half < 2; half++) {
      if ((phase & (1u << half)) == 0) continue;
      total[half]++;
      if (counts) up[half]++;
    }
  };
  // This node counts itself as up without any check; a phase without bits adds nothing.
  add(a.self_phase.load(std::memory_order_relaxed), true);
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++) {
    uint8_t phase = a.peer_phase[i].load(std::memory_order_relaxed);
    if (phase == VOTER_PHASE_NONE) continue;
    const ClusterPeer& p = c->peers[i];
    // A voter that fails one of these tests still raises the total in add, so the majority is
    // measured against the whole configuration and not against the reachable part. Flags of
    // another term say nothing about this one, hence the term test.
    bool counts = p.removed == 0 && p.node_id != target && p.node_flags_term == term &&
                  (p.node_flags & NODE_FLAG_DECLINES) == 0 && cluster_peer_fresh_locked(c, &p, now_ms) != 0;
    add(phase, counts);
  }
  // Orphan entries raise the totals but never the up counts: they make the majority harder to
  // reach and cannot help reach it.
  uint32_t orphans = a.orphan_count.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < orphans && i < CLUSTER_MAX_MEMBERS; i++)
    add(a.orphan_phase[i].load(std::memory_order_relaxed), false);
  // With 3 voters in a half, 3 / 2 + 1 = 2 must be up: this node plus one voter other than the
  // target passes, this node alone does not. A half with no voters needs 1 and has 0, so it
  // answers false.
  for (uint32_t half = 0; half < 2; half++)
    if (up[half] < total[half] / 2 + 1) return false;
  return true;
}

// Step 1 of the tick: judges a transfer of this term that did not complete within 2 x E, once per transfer.
// True when the tick ends here.
bool judge_stale_transfer(ClusterState* c, uint64_t term, uint64_t now_ms) {
  uint64_t span = 2 * election_max_ms(c);
  cluster_lock(c, __LINE__);
  // The tick read the term without the mutex. If the role or term has moved since, the tick
  // belongs to a leadership that is over, and true stops its remaining steps.
  if (!is_leader(c) || c->current_term.load() != term) {
    cluster_unlock(c);
    return true;
  }
  uint64_t start = c->transfer_start_ms;
  uint32_t target = c->transfer_target;
  // The start time identifies the transfer: once it is stored as judged, later ticks pass by here
  // until a new transfer sets another start. With E = 1000 a transfer started at 10000 is judged
  // from 12001 on.
  if (c->transfer_order_term != term || start == 0 || now_ms <= start + span || c->transfer_judged_start_ms == start) {
    cluster_unlock(c);
    return false;
  }
  // Stored before the outcome is known, so both outcomes below count as the single judgement of
  // this transfer.
  c->transfer_judged_start_ms = start;
  int at = cluster_peer_index_locked(c, target);
  // The target is marked excluded for 5 x E (5000 ms at E = 1000). A target that no longer has a
  // peer slot has nothing to mark.
  if (at >= 0) c->peers[at].transfer_excluded_until_ms = now_ms + 5 * election_max_ms(c);
  // The write hold is dropped in both outcomes; a leader that stays would otherwise go on with the
  // hold of a transfer that is over.
  c->transfer_hold_term.store(0);
  c->transfer_hold_until_ms.store(0);
  // Counted and acted on under one hold of the mutex, so the step-down rests on the same peer
  // state that was counted. Stepping down without such a majority would leave the cluster with no
  // leader, as the target has already failed to take over.
  bool step_down = voters_up_without_target_locked(c, target, now_ms);
  if (step_down) cluster_stepdown_locked(c);
  cluster_unlock(c);
  if (step_down) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "leader_transfer_abandoned",
                       "[cluster] leadership transfer of term %llu to node %u did not complete within %llu ms (the "
                       "target never took over): stepping down so a new term restores a read lease\n",
                       (unsigned long long)term, target, (unsigned long long)span);
    return true;
  }
  // Reached only when the leadership is kept. Returning false then lets the tick go on to the
  // divergence and handoff steps.
  c->transfers_abandoned_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "leader_transfer_abandoned",
                     "[cluster] leadership transfer of term %llu to node %u did not complete within %llu ms (the "
                     "target never took over): keeping the leadership, the other voters that are up cannot elect a "
                     "leader without it; writes go on, lease reads stay off until a voter returns and this node "
                     "steps down\n",
                     (unsigned long long)term, target, (unsigned long long)span);
  return false;
}

// The case decides what happens when no handoff starts: CASE_BARRIER_LATE steps down, the two
// uncovered cases keep the role and log that writes stay refused, and CASE_HISTORY returns
// silently.
enum HandoffCase { CASE_NONE, CASE_BARRIER_LATE, CASE_BARRIER_UNCOVERED, CASE_UNCOVERED, CASE_HISTORY };

// History matters only while the full-sync join is in force, either through the activated feature
// bit or through cluster_join_full_sync_active; then the setting must demand it and this node must
// lack it.
bool history_required_and_missing(ClusterState* c) {
  const ClusterEngineHooks& h = c->engine_hooks;
  uint64_t activated = h.features_activated != nullptr ? h.features_activated(h.ctx) : 0;
  if ((activated & (1ULL << FEATURE_JOIN_FULL_SYNC_BIT)) == 0 && cluster_join_full_sync_active(c) == 0) return false;
  return c->config.leader_require_history != 0 && cluster_history_ok(c) == 0;
}

// Step 5: the covered voters (with HISTORY_OK in the history case) that acknowledged in this term and may take
// over, the furthest lane-0 durable position first.
uint32_t handoff_candidates(ClusterState* c, bool history, uint32_t out[CANDIDATES_MAX]) {
  // Copied under the mutex so that the sort, and the transfers the caller then tries, run without
  // it.
  struct Candidate {
    uint32_t node_id;
    uint64_t durable0;
  } found[CANDIDATES_MAX];
  uint32_t count = 0;
  // All needed bits must be present: 0x01 normally, 0x01 | 0x10 = 0x11 in the history case, so a
  // covered peer without its history is passed over there.
  uint32_t need = NODE_FLAG_COVERED | (history ? NODE_FLAG_HISTORY_OK : 0);
  cluster_lock(c, __LINE__);
  uint64_t term = c->current_term.load();
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES && count < CANDIDATES_MAX; i++) {
    const ClusterPeer& p = c->peers[i];
    if (p.node_flags_term != term || (p.node_flags & need) != need) continue;
    if (cluster_handoff_target_eligible_locked(c, &p) == 0) continue;
    found[count++] = Candidate{p.node_id, p.durable_seq[0].load()};
  }
  cluster_unlock(c);
  // Stable, so equal positions keep slot order: durable positions 90, 120, 120 in slots 0, 1, 2
  // are tried as slots 1, 2, 0.
  std::stable_sort(found, found + count,
                   [](const Candidate& a, const Candidate& b) { return a.durable0 > b.durable0; });
  for (uint32_t i = 0; i < count; i++)
    out[i] = found[i].node_id;
  return count;
}

// The count and its time together set the next window: each attempt doubles it, and the time
// decides when the doublings are forgotten. cluster_leader_barrier_applied resets the count once a
// barrier is applied.
void count_late_attempt(ClusterState* c, uint64_t now_ms) {
  c->late_barrier_handoffs.fetch_add(1);
  c->late_barrier_last_ms.store(now_ms);
}

// Steps 3 to 7 once the watchdog and the diverged check let the tick go on.
void handoff_if_unable_to_serve(ClusterState* c, uint64_t term, uint64_t now_ms) {
  uint64_t e = election_max_ms(c);
  uint32_t attempts = c->late_barrier_handoffs.load();
  uint64_t last = c->late_barrier_last_ms.load();
  // cluster_readiness_window_ms applies the same age rule to its own copy; the store here is what
  // resets the shared count, so the next attempt counts as the first again.
  if (attempts != 0 && last != 0 && now_ms > last + ATTEMPTS_FORGOTTEN_MS) {
    c->late_barrier_handoffs.store(0);
    attempts = 0;
  }
  uint64_t window = cluster_readiness_window_ms(c->raft_election_max_ms, attempts, last, now_ms);
  bool uncovered = cluster_leader_uncovered(c) != 0;
  uint64_t since = c->leadership_start_ms;
  uint64_t barrier = c->barrier_term.load();
  HandoffCase kind = CASE_NONE;
  // The readiness call is not a pure test: it can clear the barrier and log leader_ready, and then
  // no late case arises. The comparison with since comes before the subtraction because an
  // unsigned difference would wrap if the start lay ahead of now.
  if (barrier != 0 && barrier == term && cluster_leader_admission_ready(c) == 0 && now_ms > since &&
      now_ms - since > window) {
    kind = uncovered ? CASE_BARRIER_UNCOVERED : CASE_BARRIER_LATE;
  } else if (uncovered) {
    // Missing coverage does not wait for the window: an uncovered leader whose barrier is still
    // within its time lands here on the first tick.
    kind = CASE_UNCOVERED;
  } else if (history_required_and_missing(c)) {
    kind = CASE_HISTORY;
  }
  if (kind == CASE_NONE) return;
  uint64_t next = c->handoff_next_ms.load();
  if (next > now_ms) return;
  // Set before a transfer is tried, so a round in which every candidate refuses is throttled as
  // well. E = 1000 spaces rounds 2000 ms apart, E = 3000 spaces them 6000 ms apart.
  c->handoff_next_ms.store(now_ms + std::max<uint64_t>(HANDOFF_THROTTLE_FLOOR_MS, 2 * e));

  bool barrier_case = kind == CASE_BARRIER_LATE || kind == CASE_BARRIER_UNCOVERED;
  const char* why = kind == CASE_BARRIER_LATE ? "barrier not applied in time" : "dedup coverage incomplete";
  uint32_t candidates[CANDIDATES_MAX];
  uint32_t count = handoff_candidates(c, kind == CASE_HISTORY, candidates);
  char err[ERR_TEXT_BYTES] = {};
  for (uint32_t i = 0; i < count; i++) {
    char attempt_err[ERR_TEXT_BYTES] = {};
    // Nonzero means this transfer did not start; the next candidate is tried and the last error is
    // kept for the final log line.
    if (cluster_transfer_leadership_ex(c, candidates[i], 1, attempt_err, sizeof(attempt_err)) != 0) {
      memcpy(err, attempt_err, sizeof(err));
      continue;
    }
    c->handoffs_started_total.fetch_add(1);
    if (kind == CASE_HISTORY) {
      c->history_handoffs_total.fetch_add(1);
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "leader_history_handoff",
                         "[cluster] leader lacks HISTORY_OK (an install gap, a full-copy join in flight, or an export "
                         "cursor below its WAL): handing leadership to node %u, which has it\n",
                         candidates[i]);
      return;
    }
    // Only barrier cases lengthen the next window; a handoff for missing coverage or history
    // leaves the count alone.
    if (barrier_case) count_late_attempt(c, now_ms);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "leader_handoff",
                       "[cluster] leader cannot serve writes (%s): handing leadership to node %u\n", why,
                       candidates[i]);
    return;
  }
  // A leader that only lacks history can still serve, so without a target it stays as it is.
  if (kind == CASE_HISTORY) return;
  // Only a covered leader steps down here. The count rises for this attempt too, so if the node
  // wins again with its barrier still unapplied, it waits twice as long, up to the cap.
  if (kind == CASE_BARRIER_LATE) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "leader_unready_step_down",
                       "[cluster] leader of term %llu has not applied its barrier after %llu election timeouts and "
                       "could not hand off (%s): stepping down\n",
                       (unsigned long long)term, (unsigned long long)(window / e),
                       err[0] != 0 ? err : "no caught-up covered voter");
    c->handoffs_started_total.fetch_add(1);
    count_late_attempt(c, now_ms);
    cluster_lock(c, __LINE__);
    // The transfer attempts ran without the mutex, so the role and term are checked again; a newer
    // term must not be disturbed by this old verdict.
    if (is_leader(c) && c->current_term.load() == term)
      cluster_become_follower_locked_inner(c, term, 0, "cluster_leader_readiness_tick");
    cluster_unlock(c);
    return;
  }
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "leader_uncovered_no_target",
                     "[cluster] leader's dedup coverage is incomplete and no covered, caught-up voter can take over "
                     "(%s): client writes stay refused until a node is re-seeded with a covering snapshot\n",
                     err[0] != 0 ? err : "none reported covered");
}

}  // namespace

// E = 1500 with 3 recent attempts gives max(7500, 5000) << 3 = 60000 ms. A last attempt time of 0
// means none is recorded, so the age rule is skipped and the count is used as passed.
uint64_t cluster_readiness_window_ms(uint32_t raft_election_max_ms, uint32_t attempts, uint64_t last_attempt_ms,
                                     uint64_t now_ms) {
  uint64_t e = raft_election_max_ms != 0 ? raft_election_max_ms : 1000;
  uint64_t window = std::max<uint64_t>(5 * e, WINDOW_FLOOR_MS);
  if (last_attempt_ms != 0 && now_ms > last_attempt_ms + ATTEMPTS_FORGOTTEN_MS) attempts = 0;
  return window << std::min(attempts, WINDOW_DOUBLINGS_MAX);
}

// The seq is zeroed before the term is stored: a reader that sees the new term must not pair it
// with the seq of an earlier barrier. Seq 0 stands for "not known yet".
void cluster_leader_barrier_arm_locked(ClusterState* c, uint64_t term) {
  if (c == nullptr) return;
  c->barrier_seq.store(0);
  c->barrier_term.store(term);
}

// Returns the seq of the no-op, or 0 when nothing was written. A failure leaves the barrier armed
// with seq 0, which a retry or another committed entry of the term can still fill.
uint64_t cluster_write_leader_noop(ClusterState* c) {
  if (c == nullptr || !c->sync_ready) return 0;
  // Only the pointer is read under the main mutex; the submit below waits and must not hold it.
  cluster_lock(c, __LINE__);
  WalState* wal = c->wal;
  cluster_unlock(c);
  uint64_t term = c->current_term.load();
  c->noop_in_flight.store(1);
  uint64_t seq = wal != nullptr ? wal_noop_submit_and_wait(wal, term, 0, 0) : 0;
  c->noop_in_flight.store(0);
  if (seq == 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "noop_barrier",
                       "[cluster] leader no-op barrier write failed term=%llu (retried from the heartbeat tick until "
                       "an entry of this term commits)\n",
                       (unsigned long long)term);
    return 0;
  }
  // With 41 published and the no-op at 42, 41 + 1 >= 42 holds and the frame is reported as
  // applied. With 40 published, seq 41 is still outstanding and the watermark has to get there by
  // itself.
  const ClusterEngineHooks& h = c->engine_hooks;
  // The no-op carries no state: when nothing is published beyond the seq before it, it counts as applied at once.
  if (h.published_batch_seq != nullptr && h.noop_frame_applied != nullptr && h.published_batch_seq(h.ctx) + 1 >= seq)
    h.noop_frame_applied(h.ctx, seq);
  // Skipped when a later term armed its own barrier during the wait. The exchange from 0 keeps a
  // seq that cluster_leader_barrier_applied has already adopted from the commit index.
  if (c->barrier_term.load() == term) {
    uint64_t unknown = 0;
    c->barrier_seq.compare_exchange_strong(unknown, seq);
  }
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "noop_barrier",
                     "[cluster] leader no-op barrier committed-pending seq=%llu term=%llu\n", (unsigned long long)seq,
                     (unsigned long long)term);
  return seq;
}

// The simulation writes the barrier only on a node with a WAL, an engine and peers, and on fewer
// than two lanes; otherwise it answers 0 without writing.
uint64_t cluster_sim_write_leader_noop(ClusterState* c) {
  if (c == nullptr || c->wal == nullptr || c->engine == nullptr || c->peer_count == 0) return 0;
  if (wal_lane_count(c->wal) >= 2) return 0;
  return cluster_write_leader_noop(c);
}

// Answers 1 when no barrier stands in the way of writes. A term of 0 means "whichever is current";
// another value must match the current term. The role and term test applies only to a node with
// peers.
int cluster_leader_barrier_applied(ClusterState* c, uint64_t term) {
  if (c == nullptr) return 1;
  uint64_t current = c->current_term.load();
  if (cluster_has_peers(c) && (!is_leader(c) || (term != 0 && term != current))) return 0;
  uint64_t barrier = c->barrier_term.load();
  // A barrier armed for a term other than the current one holds nothing back.
  if (barrier == 0 || barrier != current) return 1;
  uint64_t seq = c->barrier_seq.load();
  if (seq == 0) {
    // The no-op was not written (or its seq is not known yet): any entry of the term that commits serves instead.
    if (c->commit_term.load() < barrier) return 0;
    // The commit term has reached the barrier's term, so the commit index is taken as the barrier
    // seq. The no-op writer may fill it at the same moment; the exchange lets one value win and
    // the reload uses the winner.
    uint64_t commit = c->commit_index.load();
    if (commit == 0) return 0;
    uint64_t unknown = 0;
    c->barrier_seq.compare_exchange_strong(unknown, commit);
    seq = c->barrier_seq.load();
    if (seq == 0) return 0;
  }
  // Both positions must reach the seq: with seq 42, commit 45 and applied 41 the answer is still
  // 0.
  if (c->commit_index.load() < seq) return 0;
  if (applied_watermark(c) < seq) return 0;
  // Losing the exchange has two meanings: the barrier is now 0, so another caller finished it and
  // the answer is 1, or a new term armed its own and the answer is 0.
  if (!c->barrier_term.compare_exchange_strong(barrier, 0)) return c->barrier_term.load() == 0 ? 1 : 0;
  // A barrier applied in time ends the row of late attempts, and the window falls back to its
  // base.
  c->late_barrier_handoffs.store(0);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "leader_ready",
                     "[cluster] leader of term %llu committed and applied its barrier (seq %llu): admitting client "
                     "writes (%llu refused while not ready)\n",
                     (unsigned long long)barrier, (unsigned long long)seq,
                     (unsigned long long)c->writes_refused_not_ready.load());
  return 1;
}

// The barrier is asked last because that call can clear it and announce that writes are admitted;
// a shutdown, a transfer hold or missing coverage must refuse before that line is logged.
int cluster_leader_admission_ready(ClusterState* c) {
  if (c == nullptr) return 1;
  if (cluster_shutdown_handoff_begun(c) != 0) return 0;
  if (cluster_transfer_holds_writes(c) != 0) return 0;
  if (cluster_leader_uncovered(c) != 0) return 0;
  return cluster_leader_barrier_applied(c, 0);
}

void cluster_note_write_refused_not_ready(ClusterState* c) {
  if (c != nullptr) c->writes_refused_not_ready.fetch_add(1);
}

void cluster_leader_readiness_tick(ClusterState* c) {
  if (c == nullptr || !c->sync_ready || c->peer_count == 0 || c->engine == nullptr || !is_leader(c)) return;
  // Read once and handed to the steps below, which compare it again under the mutex before they
  // give up the role.
  uint64_t term = c->current_term.load();
  uint64_t now = ledger_now_ms();
  if (judge_stale_transfer(c, term, now)) return;
  if (cluster_engine_control_diverged(c)) {
    cluster_lock(c, __LINE__);
    bool leads = is_leader(c) && c->current_term.load() == term;
    if (leads) cluster_stepdown_locked(c);
    cluster_unlock(c);
    // Logged only by the tick that gave up the role; the tick ends either way, since a diverged
    // node must not go on to the handoff rules.
    if (leads) {
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "control_account_diverged_stepdown",
                         "[cluster] stepping down: this node refused the cluster's committed ledger-create for ledger "
                         "1 (control_account.diverged) and must not lead. Re-seed it from a peer (rolling-upgrade.md "
                         "section 10)\n");
    }
    return;
  }
  handoff_if_unable_to_serve(c, term, now);
}

void cluster_sim_leader_readiness_tick(ClusterState* c) { cluster_leader_readiness_tick(c); }

// Takes no mutex: the values are read one after another and may belong to slightly different
// moments. A null state leaves the zeroed record and still answers 0; only a null record is an
// error.
int cluster_get_status_fast(ClusterState* c, ClusterStatus* out) {
  if (out == nullptr) return -1;
  *out = ClusterStatus{};
  if (c == nullptr) return 0;
  out->node_id = c->node_id;
  out->leader_id = c->leader_id.load();
  out->role = c->role.load();
  out->peer_count = c->peer_count;
  out->commit_index = c->commit_index.load();
  out->apply_index = c->apply_index.load();
  out->current_term = c->current_term.load();
  out->forwarded_total = c->proxy_forwards_total.load();
  out->forward_failures_total = c->proxy_direct_failures_total.load();
  return 0;
}

// The order of the checks is the order of importance, as the first match is the one reason
// reported: local engine and WAL faults, then the metadata faults of a clustered node, then the
// view of the leader.
int cluster_get_readiness(ClusterState* c, uint32_t* reason) {
  uint32_t why = NODE_READY;
  auto answer = [&](uint32_t r) {
    if (reason != nullptr) *reason = r;
    return r == NODE_READY ? 1 : 0;
  };
  if (c == nullptr) return answer(NODE_READY_NO_LEADER);
  bool commit_meta_fault = cluster_commit_meta_fault_active(c) != 0;
  bool peers = cluster_has_peers(c) != 0;
  bool leader = is_leader(c);
  // A node without peers needs no quorum, and a follower is never asked for one; the value is used
  // only in the last line, for a leader.
  bool lease = !peers || (leader && cluster_has_read_quorum(c) == 1);
  uint32_t wal_status = 0;
  // A latched quorum failure is the cluster's own to judge (a lost quorum, not a broken log).
  bool wal_failed = wal_unhealthy(c, &wal_status) && wal_status != uint32_t(ERR_QUORUM_TIMEOUT);
  if (c->engine != nullptr) {
    if (hook_says(c->engine_hooks.engine_halted, c)) return answer(NODE_READY_ENGINE_HALTED);
    if (hook_says(c->engine_hooks.settle_order_degraded, c)) return answer(NODE_READY_SETTLE_ORDER_DEGRADED);
    if (wal_failed) return answer(NODE_READY_WAL_FAILED);
    if (cluster_engine_control_diverged(c)) return answer(NODE_READY_CONTROL_ACCOUNT_DIVERGED);
  } else if (wal_failed) {
    return answer(NODE_READY_WAL_FAILED);
  }
  // Without peers the local checks are the whole verdict.
  if (!peers) return answer(NODE_READY);
  if (c->raft_meta_fault.load() != 0) return answer(NODE_READY_RAFT_META_FAULT);
  if (commit_meta_fault) return answer(NODE_READY_COMMIT_META_FAULT);
  if (!leader) {
    if (c->leader_id.load() == 0) return answer(NODE_READY_NO_LEADER);
    // Written under the main mutex, which this verdict does not take: one word read as it stands.
    uint64_t heard = std::atomic_ref<uint64_t>(c->last_leader_contact_ms).load(std::memory_order_relaxed);
    uint64_t now = ledger_now_ms();
    // A contact time at or after now would wrap the subtraction below, so it counts as just heard.
    // With E = 1000, a contact 1800 ms ago is ready and one 2500 ms ago reports no leader.
    if (heard >= now) return answer(NODE_READY);
    why = now - heard > 2 * election_max_ms(c) ? NODE_READY_NO_LEADER : NODE_READY;
    return answer(why);
  }
  return answer(lease ? NODE_READY : NODE_READY_LEADER_NO_QUORUM);
}

uint64_t cluster_current_term(ClusterState* c) { return c != nullptr ? c->current_term.load() : 0; }
// A null state reads as leader, in line with the null answers of the admission checks, which admit
// writes.
RaftRole cluster_raft_role(ClusterState* c) { return c != nullptr ? RaftRole(c->role.load()) : RAFT_ROLE_LEADER; }
uint32_t cluster_peer_count(ClusterState* c) { return c != nullptr ? c->peer_count : 0; }
int cluster_is_leader_or_standalone(ClusterState* c) {
  return !cluster_has_peers(c) || c->role.load() == RAFT_ROLE_LEADER ? 1 : 0;
}

uint64_t cluster_max_peer_skew_ms(ClusterState* c) {
  if (c == nullptr || c->engine_hooks.peer_skew_max_ms == nullptr) return 0;
  return c->engine_hooks.peer_skew_max_ms(c->engine_hooks.ctx);
}
