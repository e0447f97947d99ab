// Elections: the election deadline and its generator, the pre-vote round, candidacy, the quorum test over the
// quorum configuration, the candidate's response handlers and the election thread ("odb-elect").
// Invariant: a candidate's term and self-vote are on disk before any vote request leaves; every decision is taken
// under the main mutex and every send happens outside it; every refusal to campaign re-arms the deadline.
// Callers: the election thread, the control receive path (the two response handlers), the transport's link-ready
// hook, leadership transfer (an armed CTRL_TIMEOUT_NOW) and the simulation steps.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_watchdog.h"
#include "planning/ledger_disk_guard.h"
#include "wal/wal.h"

namespace {

using M = ClusterCtrlMsg;

// The counter may reach 64, but schedule_new_election_deadline uses at most BACKOFF_STEPS_MAX of
// it, so failures after the eighth no longer lengthen the back-off; they only show in
// election_backoff_rounds.
constexpr uint32_t FAILED_ELECTIONS_MAX = 64;
constexpr uint32_t BACKOFF_STEPS_MAX = 8;
constexpr uint64_t TICK_MS = 10;
constexpr uint64_t WAIT_SLICE_MS = 20;
constexpr uint64_t SNAPSHOT_INSTALL_HOLD_MS = 300000;
constexpr uint64_t ORDERED_ELECTION_EXTRA_MS = 4000;
constexpr uint64_t FENCE_SPAN_CAP_MS = 60000;
constexpr uint64_t REFUSAL_LOG_PERIOD_MS = 1000;
constexpr uint64_t DISK_HOLD_LOG_PERIOD_MS = 10000;
constexpr int RNG_CAS_TRIES = 64;

// The rate-limited lines, each with its own stamp in ClusterState::election_log_ms.
enum ElectionLogLine : uint32_t {
  LINE_PREVOTE_GRACE = 0,
  LINE_PREVOTE_SNAPSHOT,
  LINE_REPLAY_HOLE,
  LINE_CONTROL_DIVERGED,
  LINE_APPLY_LAG,
  LINE_PREVOTE_RESP,
  LINE_WAL_FAILSTOP,
  LINE_ELECTION_SNAPSHOT,
  LINE_ELECTION_GRACE,
  LINE_COUNT,
};
// The line numbers index election_log_ms, so a new line needs a stamp there as well; this assert
// stops the build when the array is too short.
static_assert(LINE_COUNT <= sizeof(ClusterState::election_log_ms) / sizeof(ClusterState::election_log_ms[0]));

// Why this node may not campaign now.
enum Refusal : uint32_t {
  REFUSE_NONE = 0,
  REFUSE_META_FAULT,
  REFUSE_GRACE,
  REFUSE_SNAPSHOT,
  REFUSE_ABSTAIN,
  REFUSE_DRAINING,
  REFUSE_REPLAY_HOLE,
  REFUSE_DIVERGED,
  REFUSE_DISK,
  REFUSE_APPLY_LAG,
  REFUSE_FENCE,
  REFUSE_NOT_VOTER,
  REFUSE_WAL_FAILSTOP,
};
struct RefusalNote {
  Refusal why = REFUSE_NONE;
  uint64_t a = 0, b = 0;  // the replay-hole seq, or apply and commit
};

// The farthest a genuine fence end can lie ahead; a farther one is bogus and ignored.
uint64_t fence_bound_ms(const ClusterState* c) {
  // The cap applies to this node's own span, not to the floor or to fence_span_seen_ms. With an
  // own span of 90000, a floor of 700 and a seen span of 75000, the own span shrinks to 60000 and
  // the bound is 75000.
  uint64_t span = c->vote_fence_span_ms < FENCE_SPAN_CAP_MS ? c->vote_fence_span_ms : FENCE_SPAN_CAP_MS;
  uint64_t floor = cluster_heartbeat_pair_ms(c->raft_heartbeat_ms) + c->cluster_clock_skew_max_ms;
  uint64_t bound = span > floor ? span : floor;
  return bound > c->fence_span_seen_ms ? bound : c->fence_span_seen_ms;
}

// Where a refusal for lag or the fence re-arms from: the end of an active, plausible fence, else now.
uint64_t fence_rearm_base(const ClusterState* c, uint64_t now) {
  // With now 10000 and a bound of 2000, a fence ending at 11500 makes 11500 the base, so the node
  // does not wake only to be refused again. An end at 50000 lies 40000 ahead, more than the bound,
  // and now is used.
  uint64_t until = c->fence_until_ms.load();
  if (now < until && until - now <= fence_bound_ms(c)) return until;
  return now;
}

uint64_t wait_span_ms(const ClusterState* c) {
  return c->raft_election_min_ms != 0 ? 4ULL * c->raft_election_min_ms : 2000;
}

// A node's say in a quorum under config: both halves in an empty or stable configuration (a voter), its phase bits
// in a joint one, nothing for a learner or a node the configuration does not list.
uint8_t config_phase_of(const ClusterConfig* config, uint32_t node_id) {
  if (config == nullptr || config->member_count == 0) return VOTER_PHASE_BOTH;
  return cluster_member_phase(config, cluster_config_find_member(config, node_id));
}

// Refusals that end a pre-vote round early: a majority of the listed voters, or of all nodes when none is listed.
uint32_t reject_majority_locked(ClusterState* c) {
  // Five listed voters give 5 / 2 + 1 = 3. With none listed, two peers make three nodes and the
  // answer is 2. The voters are counted by role, so learners do not raise the number.
  const ClusterConfig* config = cluster_quorum_config_locked(c);
  uint32_t voters = 0;
  for (uint32_t i = 0; config != nullptr && i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++)
    if (cluster_member_role(&config->members[i]) == CLUSTER_ROLE_VOTER) voters++;
  return voters != 0 ? voters / 2 + 1 : (c->peer_count + 1) / 2 + 1;
}

// Whether a grant from the peer in slot at counts: a voter of the quorum configuration with a non-zero phase.
bool peer_grant_counts_locked(ClusterState* c, int at) {
  if (at < 0) return false;
  return config_phase_of(cluster_quorum_config_locked(c), c->peers[at].node_id) != VOTER_PHASE_NONE;
}

bool self_is_voter_locked(ClusterState* c) {
  return config_phase_of(cluster_quorum_config_locked(c), c->node_id) != VOTER_PHASE_NONE;
}

// Apply behind commit on the cluster or on any lane: the positions that lag are written out.
bool apply_behind(const ClusterState* c, uint64_t* apply, uint64_t* commit) {
  // apply is read before commit. If both move between the two loads, the result leans towards a
  // lag that is not there, which costs a delay, and cannot hide a real one by pairing an old
  // commit with a new apply. The outputs are untouched when false is returned.
  uint64_t a = c->apply_index.load(), k = c->commit_index.load();
  if (a < k) {
    *apply = a;
    *commit = k;
    return true;
  }
  for (uint32_t lane = 0; lane < CLUSTER_LANES; lane++) {
    a = c->lane_applied[lane].load();
    k = c->lane_commit[lane].load();
    if (a < k) {
      *apply = a;
      *commit = k;
      return true;
    }
  }
  return false;
}

bool snapshot_install_holds(const ClusterState* c, uint64_t now) {
  // The hold has an end: an install that started at 10000 stops blocking at 310000, so one that
  // hangs cannot keep the node out of elections for good.
  return c->snapshot_install_active.load() != 0 && now < c->snapshot_install_start_ms + SNAPSHOT_INSTALL_HOLD_MS;
}

bool startup_grace_holds(const ClusterState* c, uint64_t now) {
  return c->raft_startup_election_grace_ms != 0 && now < c->startup_grace_until_ms;
}
// The refusals a pre-vote round and a candidacy share, in the order both check them.
RefusalNote shared_refusal_locked(ClusterState* c) {
  // The main mutex is held here. The first match decides, so later reasons stay unreported while
  // an earlier one holds. note.a carries the replay-hole seq only for REFUSE_REPLAY_HOLE.
  RefusalNote note;
  if (cluster_vote_abstaining(c)) {
    note.why = REFUSE_ABSTAIN;
  } else if (c->shutdown_draining.load() != 0) {
    note.why = REFUSE_DRAINING;
  } else if ((note.a = cluster_engine_replay_hole_seq(c)) != 0) {
    note.why = REFUSE_REPLAY_HOLE;
  } else if (cluster_engine_control_diverged(c)) {
    note.why = REFUSE_DIVERGED;
  }
  return note;
}

RefusalNote pre_vote_refusal_locked(ClusterState* c, uint64_t now) {
  // The order decides which reason is reported and which counter moves: the apply-lag and
  // recent-leader totals rise only if each earlier check passed. The empty branch keeps the note
  // that shared_refusal_locked filled and ends the chain there.
  RefusalNote note;
  if (c->raft_meta_fault.load() != 0) {
    note.why = REFUSE_META_FAULT;
  } else if (startup_grace_holds(c, now)) {
    note.why = REFUSE_GRACE;
  } else if (snapshot_install_holds(c, now)) {
    note.why = REFUSE_SNAPSHOT;
  } else if ((note = shared_refusal_locked(c)).why != REFUSE_NONE) {
  } else if (cluster_disk_holds_candidacy(c, now)) {
    note.why = REFUSE_DISK;
  } else if (apply_behind(c, &note.a, &note.b)) {
    note.why = REFUSE_APPLY_LAG;
    c->raft_prevote_blocked_apply_lag_total.fetch_add(1);
  } else if (cluster_vote_fenced_locked(c, now)) {
    note.why = REFUSE_FENCE;
    c->raft_prevote_blocked_recent_leader_total.fetch_add(1);
  } else if (!self_is_voter_locked(c)) {
    note.why = REFUSE_NOT_VOTER;
  }
  return note;
}

// An ordered election skips the checks a normal one makes after the snapshot hold.
RefusalNote election_refusal_locked(ClusterState* c, uint64_t now, bool ordered) {
  // Unlike the pre-vote check, this one also asks the WAL for a fault. The empty ordered branch
  // skips grace, apply lag, fence, voter status and disk; the earlier checks still bind an ordered
  // node, and cluster_election_conclude_locked tests apply lag again before it makes the node
  // leader.
  RefusalNote note;
  uint64_t unused_apply = 0, unused_commit = 0;
  if (c->raft_meta_fault.load() != 0) {
    note.why = REFUSE_META_FAULT;
  } else if (c->wal != nullptr && wal_health_fault(c->wal, nullptr, nullptr, 0) != 0) {
    note.why = REFUSE_WAL_FAILSTOP;
  } else if ((note = shared_refusal_locked(c)).why != REFUSE_NONE) {
  } else if (snapshot_install_holds(c, now)) {
    note.why = REFUSE_SNAPSHOT;
  } else if (ordered) {
  } else if (startup_grace_holds(c, now)) {
    note.why = REFUSE_GRACE;
  } else if (apply_behind(c, &unused_apply, &unused_commit)) {
    note.why = REFUSE_APPLY_LAG;
  } else if (cluster_vote_fenced_locked(c, now)) {
    note.why = REFUSE_FENCE;
  } else if (!self_is_voter_locked(c)) {
    note.why = REFUSE_NOT_VOTER;
  } else if (cluster_disk_holds_candidacy(c, now)) {
    note.why = REFUSE_DISK;
  }
  return note;
}

// Logged after the mutex is released; what is worth a line is limited to one a second per kind.
void log_refusal(ClusterState* c, const RefusalNote& note, uint64_t now, bool pre_vote) {
  const char* what = pre_vote ? "pre-vote" : "candidacy";
  switch (note.why) {
    case REFUSE_GRACE:
      if (cluster_log_due(c->election_log_ms[pre_vote ? LINE_PREVOTE_GRACE : LINE_ELECTION_GRACE], now,
                          REFUSAL_LOG_PERIOD_MS))
        ledger_log_message(LOG_LEVEL_INFO, "cluster", "election_grace",
                           pre_vote ? "[cluster] startup election grace active; suppressing pre-vote\n"
                                    : "[cluster] startup election grace active; suppressing election\n");
      break;
    case REFUSE_SNAPSHOT:
      if (pre_vote) {
        if (cluster_log_due(c->election_log_ms[LINE_PREVOTE_SNAPSHOT], now, REFUSAL_LOG_PERIOD_MS))
          ledger_log_message(LOG_LEVEL_INFO, "cluster", "election_grace",
                             "[cluster] snapshot install in progress; suppressing pre-vote\n");
      } else if (cluster_log_due(c->election_log_ms[LINE_ELECTION_SNAPSHOT], now, REFUSAL_LOG_PERIOD_MS)) {
        ledger_log_message(LOG_LEVEL_INFO, "cluster", "election_suppressed",
                           "[cluster] snapshot install in progress — suppressing candidacy (state is mid-swap; "
                           "campaigning would knock down the leader feeding us)\n");
      }
      break;
    case REFUSE_REPLAY_HOLE:
      if (cluster_log_due(c->election_log_ms[LINE_REPLAY_HOLE], now, REFUSAL_LOG_PERIOD_MS))
        ledger_log_message(LOG_LEVEL_WARN, "cluster", "replay_hole_no_candidacy",
                           "[cluster] %s suppressed: this node's replay left committed transfer seq=%llu unapplied "
                           "(replay_hole_latched); it votes and follows but never leads. Re-seed it from an "
                           "unlatched leader\n",
                           what, (unsigned long long)note.a);
      break;
    case REFUSE_DIVERGED:
      if (cluster_log_due(c->election_log_ms[LINE_CONTROL_DIVERGED], now, REFUSAL_LOG_PERIOD_MS))
        ledger_log_message(LOG_LEVEL_WARN, "cluster", "control_account_diverged_no_candidacy",
                           "[cluster] %s suppressed: this node refused the cluster's committed ledger-create for "
                           "ledger 1 (control_account.diverged); it votes and follows but never leads. Re-seed it "
                           "from a peer (rolling-upgrade.md section 10)\n",
                           what);
      break;
    case REFUSE_APPLY_LAG:
      // Logged for pre-votes only, since election_refusal_locked does not hand the two positions
      // on. apply 90 and commit 100 print lag=10.
      if (pre_vote && cluster_log_due(c->election_log_ms[LINE_APPLY_LAG], now, REFUSAL_LOG_PERIOD_MS))
        ledger_log_message(LOG_LEVEL_WARN, "cluster", "prevote_blocked_apply_lag",
                           "[cluster] declining to campaign: apply=%llu < commit=%llu (lag=%llu); this node cannot "
                           "win an election until apply catches up\n",
                           (unsigned long long)note.a, (unsigned long long)note.b,
                           (unsigned long long)(note.b - note.a));
      break;
    case REFUSE_WAL_FAILSTOP:
      if (cluster_log_due(c->election_log_ms[LINE_WAL_FAILSTOP], now, REFUSAL_LOG_PERIOD_MS))
        ledger_log_message(LOG_LEVEL_INFO, "cluster", "election_suppressed",
                           "[cluster] WAL fail-stopped (unhealthy) — suppressing candidacy so a healthy peer can "
                           "lead; awaiting restart/reconciliation\n");
      break;
    default:
      break;  // the disk hold logs itself; the others are silent by design
  }
}

// Waits on the election condition in slices until done() or the cluster clock reaches until_ms. The main mutex is
// held on entry and on return. The slice count is bounded so a clock that stands still cannot hold the caller.
template <typename Done>
void wait_slices_locked(ClusterState* c, uint64_t until_ms, Done done) {
  uint64_t now = ledger_now_ms();
  // The limit is on ledger_now_ms while the slices are timed by the monotonic clock. A limit 1200
  // ms ahead gives 1200 / 20 + 2 = 62 slices, about 1.2 s of real waiting even if ledger_now_ms
  // stands still.
  uint64_t span = until_ms > now ? until_ms - now : 0;
  uint64_t slices = span / WAIT_SLICE_MS + 2;
  for (uint64_t i = 0; i < slices; i++) {
    // Tested before the first wait, so a round that is already decided returns without sleeping,
    // and after each wake-up, which makes spurious ones harmless.
    if (done() || ledger_now_ms() >= until_ms) return;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += long(WAIT_SLICE_MS * 1000000ULL);
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    (void)cluster_cond_timedwait_cancel_safe(&c->election_cond, &c->mutex, &deadline);
    c->lock_acquired_ns = ledger_mono_ns();  // the hold profile leaves the wait out
  }
}

// The peers a round asks, copied under the mutex so the sends run without it.
uint32_t round_targets_locked(const ClusterState* c, uint32_t out[LEDGER_MAX_NODES]) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++)
    if (c->peers[i].node_id != 0) out[n++] = c->peers[i].node_id;
  return n;
}

uint32_t send_to_all(ClusterState* c, const uint32_t* targets, uint32_t count, const uint8_t* frame, bool votes) {
  // The number of failed sends is returned so that a pre-vote round can stop waiting for answers
  // that cannot come. votes decides only whether the vote-request totals move.
  uint32_t failed = 0;
  for (uint32_t i = 0; i < count; i++) {
    bool sent = cluster_ctrl_send_to_node(c, targets[i], frame) == 0;
    if (!sent) failed++;
    if (votes) (sent ? c->vote_req_sent_total : c->vote_req_send_fail_total).fetch_add(1);
  }
  return failed;
}

void build_request(ClusterState* c, uint8_t type, uint64_t term, uint64_t last_index, uint64_t last_term,
                   uint8_t frame[CLUSTER_CTRL_MSG_SIZE]) {
  // Must run with the main mutex released, because cluster_ctrl_build_common takes it to read the
  // lane count. The fields are put in after that call, which zeroes the frame. In a request
  // CTRL_INDEX_TERM is the term of the last log entry; in a pre-vote response it names the round.
  cluster_ctrl_build_common(c, type, frame);
  put_u64le(frame + M::CTRL_TERM, term);
  put_u64le(frame + M::CTRL_INDEX, last_index);
  put_u64le(frame + M::CTRL_INDEX_TERM, last_term);
}

// A response carried a term above ours: adopt it (persisted first) and follow no one, or latch the fault.
void adopt_higher_term_locked(ClusterState* c, uint64_t term, uint64_t now, const char* caller) {
  // Disk comes before memory: if the new term cannot be stored it is not adopted, and the latched
  // fault keeps this node from campaigning. In both cases the round is dropped, the deadline
  // re-armed and any waiter woken to see that its round is over.
  if (cluster_persist_raft_state(c, term, 0) == 0) {
    cluster_become_follower_locked_inner(c, term, 0, caller);
  } else {
    cluster_mark_raft_meta_fault_locked(c);
  }
  cluster_election_round_clear_locked(c);
  schedule_new_election_deadline(c, now);
  pthread_cond_broadcast(&c->election_cond);
}

// What a win does once the mutex is released: the line, and the first heartbeat so followers learn at once.
void after_win(ClusterState* c, uint64_t term) {
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "leader_elected", "[cluster] leader_elected node=%u term=%llu",
                     c->node_id, (unsigned long long)term);
  // Writes wait for an entry of this term to commit and apply; the no-op is that entry (one lane only: a barrier
  // on lane 0 orders nothing on the others). Its write waits for the quorum, which a simulation steps on this very
  // thread: there the simulation writes it itself (cluster_sim_write_leader_noop).
  if (c->wal != nullptr && c->peer_count > 0 && wal_lane_count(c->wal) == 1 && c->rpc_hook == nullptr)
    cluster_write_leader_noop(c);
  if (c->peer_count > 0) cluster_send_heartbeat_once(c);
}

// The pre-vote round's wait: until it is decided one way or the other, or its limit passes.
bool pre_vote_round_decided_locked(ClusterState* c, uint64_t round_term) {
  // Runs under the main mutex as the done test of wait_slices_locked. A change that makes the
  // round pointless ends the wait at once: a stop, this node leading, another round, or a term
  // that moved on.
  if (c->cluster_stopping.load() != 0 || c->role.load() == RAFT_ROLE_LEADER) return true;
  if (c->prevote_term.load() != round_term || c->current_term.load() + 1 != round_term) return true;
  if (cluster_election_satisfies_quorum_locked(c, c->prevote_flags)) return true;
  uint32_t grants = c->prevote_grants.load(), rejects = c->prevote_rejects.load();
  if (rejects >= reject_majority_locked(c)) return true;
  // The unreachable count is used only when it belongs to the present round; a number left from an
  // earlier one would end this round too soon.
  uint32_t unreachable = c->prevote_unreachable_round == c->prevote_round.load() ? c->prevote_unreachable.load() : 0;
  // With four peers there are five nodes. Two grants including the own one, one refusal and two
  // failed sends add up to 5, so no answer is outstanding and waiting longer cannot help.
  return uint64_t(grants) + unreachable + rejects >= uint64_t(c->peer_count) + 1;  // less the self grant
}

}  // namespace

uint64_t cluster_election_jitter_draw(ClusterState* c) {
  if (c == nullptr) return 0;
  // A draw from 0 to hi - lo, both included: 0 to 300 for limits of 300 and 600. The spread keeps
  // nodes from timing out together and splitting the vote. Equal or reversed limits give 0.
  uint32_t lo = c->raft_election_min_ms, hi = c->raft_election_max_ms;
  if (hi <= lo) return 0;
  // The state is a plain field shared by threads, hence the atomic_ref. The shift steps map 0 to
  // 0, so the state needs a non-zero seed for the draws to differ. If all 64 exchanges fail, the
  // last computed value is used without being stored.
  std::atomic_ref<uint64_t> state(c->election_rng_state);
  uint64_t seen = state.load();
  uint64_t next = seen;
  for (int tries = 0; tries < RNG_CAS_TRIES; tries++) {
    next = seen;
    next ^= next << 13;
    next ^= next >> 7;
    next ^= next << 17;
    if (state.compare_exchange_weak(seen, next)) break;
  }
  return next % (uint64_t(hi - lo) + 1);
}

void schedule_new_election_deadline(ClusterState* c, uint64_t from_ms) {
  if (c == nullptr) return;
  // With limits of 300 and 600, a jitter of 120 and three failed elections, the timeout is 300 +
  // 120 + 3 x 300 = 1320 ms. From eight failures on the back-off stays at 2400, below its cap of
  // 4800.
  uint64_t timeout = uint64_t(c->raft_election_min_ms) + cluster_election_jitter_draw(c);
  uint32_t failed = c->failed_elections.load();
  if (failed > 0) {
    uint64_t steps = failed < BACKOFF_STEPS_MAX ? failed : BACKOFF_STEPS_MAX;
    uint64_t step_ms = c->raft_election_min_ms != 0 ? c->raft_election_min_ms : 500;
    uint64_t cap_ms = c->raft_election_max_ms != 0 ? 8ULL * c->raft_election_max_ms : 8000;
    uint64_t backoff = steps * step_ms;
    timeout += backoff < cap_ms ? backoff : cap_ms;
  }
  c->election_deadline_ms.store(from_ms + timeout);
}

int cluster_disk_holds_candidacy(ClusterState* c, uint64_t now_ms) {
  if (c == nullptr || c->disk_guard == nullptr || ledger_disk_guard_critical(c->disk_guard) == 0) return 0;
  uint64_t span = c->raft_election_min_ms != 0 ? 4ULL * c->raft_election_min_ms : 4000;
  // A node that never heard a leader counts from the first time it asked, so the promised campaign still comes.
  uint64_t origin = c->last_leader_contact_ms;
  if (origin == 0) {
    if (c->disk_hold_origin_ms == 0) c->disk_hold_origin_ms = now_ms;
    origin = c->disk_hold_origin_ms;
  }
  // The hold ends four minimum timeouts after the last leader contact: with a minimum of 300 and
  // contact at 10000, candidacy is held until 11200 and then allowed with the disk still critical.
  // Both refusal checks call this with the main mutex held, which guards the plain stamps written
  // here.
  if (now_ms >= origin && now_ms - origin >= span) return 0;
  uint64_t logged = c->disk_critical_logged_ms;
  if (logged == 0 || now_ms >= logged + DISK_HOLD_LOG_PERIOD_MS) {
    c->disk_critical_logged_ms = now_ms != 0 ? now_ms : 1;
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "disk_critical_candidacy_held",
                       "[cluster] disk CRITICAL: holding back candidacy so a peer with room can lead; campaigns "
                       "anyway after %llu ms without a leader. Logged at most every 10 s\n",
                       (unsigned long long)span);
  }
  return 1;
}

int cluster_election_satisfies_quorum_locked(ClusterState* c, const uint8_t peer_flags[LEDGER_MAX_NODES]) {
  if (c == nullptr || peer_flags == nullptr) return 0;
  // Grants are tallied per half and both halves need their own majority. Suppose old voters 1, 2,
  // 3 and new voters 3, 4, 5, with node 3 as candidate: a grant from 1 gives old 2 and new 1,
  // which is not enough; one from 4 raises new to 2 and the quorum is met.
  const ClusterConfig* config = cluster_quorum_config_locked(c);
  uint32_t old_voters = 0, new_voters = 0;
  for (uint32_t i = 0; config != nullptr && i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
    uint8_t phase = config_phase_of(config, cluster_member_node_id(&config->members[i]));
    if (phase & VOTER_PHASE_OLD) old_voters++;
    if (phase & VOTER_PHASE_NEW) new_voters++;
  }
  uint32_t fallback = (c->peer_count + 1) / 2 + 1;
  bool has_voters = old_voters + new_voters != 0;
  uint32_t need_old = has_voters ? old_voters / 2 + 1 : fallback;
  uint32_t need_new = has_voters ? new_voters / 2 + 1 : fallback;
  uint32_t got_old = 0, got_new = 0;
  auto add = [&](uint8_t phase) {
    if (phase & VOTER_PHASE_OLD) got_old++;
    if (phase & VOTER_PHASE_NEW) got_new++;
  };
  // This node's own vote is added here, and only if it is a voter, so peer_flags covers peers
  // alone. The grant counters are not consulted; a flag per slot cannot count the same peer twice.
  add(config_phase_of(config, c->node_id));
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++)
    if (peer_flags[i] != 0) add(config_phase_of(config, c->peers[i].node_id));
  return got_old >= need_old && got_new >= need_new ? 1 : 0;
}

void cluster_election_round_clear_locked(ClusterState* c) {
  if (c == nullptr) return;
  // Clears both the pre-vote and the vote round. prevote_term 0 means that no round is open, so a
  // late pre-vote response finds nothing to match. The round number is left alone, because it has
  // to keep growing to tell rounds apart.
  c->vote_grants.store(0);
  c->vote_rejects.store(0);
  memset(c->vote_flags, 0, sizeof(c->vote_flags));
  memset(c->vote_refused, 0, sizeof(c->vote_refused));
  c->prevote_term.store(0);
  c->prevote_grants.store(0);
  c->prevote_rejects.store(0);
  memset(c->prevote_flags, 0, sizeof(c->prevote_flags));
  memset(c->prevote_refused, 0, sizeof(c->prevote_refused));
}

int cluster_pre_vote_round_lost_locked(ClusterState* c) {
  if (c == nullptr || c->prevote_term.load() == 0) return 0;
  if (cluster_election_satisfies_quorum_locked(c, c->prevote_flags)) return 0;
  uint32_t grants = c->prevote_grants.load(), rejects = c->prevote_rejects.load();
  if (rejects >= reject_majority_locked(c)) return 1;
  uint32_t unreachable = c->prevote_unreachable_round == c->prevote_round.load() ? c->prevote_unreachable.load() : 0;
  return uint64_t(grants) + unreachable + rejects >= uint64_t(c->peer_count) + 1 ? 1 : 0;
}

int cluster_pre_vote_begin(ClusterState* c, uint64_t* prevote_term_out, uint64_t* wait_until_out) {
  if (c == nullptr || !c->sync_ready) return 0;
  uint64_t now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  RefusalNote note = pre_vote_refusal_locked(c, now);
  if (note.why != REFUSE_NONE) {
    bool from_fence = note.why == REFUSE_APPLY_LAG || note.why == REFUSE_FENCE;
    schedule_new_election_deadline(c, from_fence ? fence_rearm_base(c, now) : now);
    cluster_unlock(c);
    log_refusal(c, note, now, true);
    return 0;
  }
  // The term is only proposed. Neither current_term nor the file changes, so a round that fails
  // leaves no trace in the node's term.
  uint64_t term = c->current_term.load() + 1;
  cluster_election_round_clear_locked(c);
  c->prevote_term.store(term);
  // The round number is needed beside the term, because two rounds in a row can ask for the same
  // term when the first one failed.
  uint64_t round = c->prevote_round.fetch_add(1) + 1;
  c->prevote_unreachable.store(0);
  c->prevote_unreachable_round = round;
  c->prevote_grants.store(1);  // self
  schedule_new_election_deadline(c, now);
  uint64_t wait_until = now + wait_span_ms(c);
  uint64_t last_index = 0, last_term = 0;
  cluster_local_log_freshness(c, &last_index, &last_term, 0);
  uint32_t targets[LEDGER_MAX_NODES];
  uint32_t count = round_targets_locked(c, targets);
  cluster_unlock(c);

  uint8_t frame[CLUSTER_CTRL_MSG_SIZE];
  build_request(c, CTRL_PRE_VOTE_REQUEST, term, last_index, last_term, frame);
  uint32_t unsent = send_to_all(c, targets, count, frame, false);
  cluster_lock(c, __LINE__);
  // The sends ran without the mutex, so another round may have begun meanwhile; its unreachable
  // count must not be overwritten. The broadcast lets a waiter include the failed sends.
  if (c->prevote_round.load() == round) {
    c->prevote_unreachable.store(unsent);
    c->prevote_unreachable_round = round;
    pthread_cond_broadcast(&c->election_cond);
  }
  cluster_unlock(c);
  if (prevote_term_out != nullptr) *prevote_term_out = term;
  if (wait_until_out != nullptr) *wait_until_out = wait_until;
  return 1;
}

int cluster_pre_vote_conclude_locked(ClusterState* c, uint64_t prevote_term) {
  if (c == nullptr) return 0;
  uint64_t unused_apply = 0, unused_commit = 0;
  // The round counts only if it is still the one the caller started. Lag is tested again because
  // commit may have moved on during the wait. A win closes the round without re-arming, as the
  // candidacy that follows sets its own deadline; a loss closes it and re-arms.
  bool open = prevote_term != 0 && c->prevote_term.load() == prevote_term;
  if (open && c->cluster_stopping.load() == 0 && c->role.load() != RAFT_ROLE_LEADER &&
      c->current_term.load() + 1 == prevote_term && cluster_election_satisfies_quorum_locked(c, c->prevote_flags) &&
      !apply_behind(c, &unused_apply, &unused_commit)) {
    c->prevote_term.store(0);
    return 1;
  }
  if (open) {
    c->prevote_term.store(0);
    schedule_new_election_deadline(c, ledger_now_ms());
  }
  return 0;
}

int cluster_start_election_begin(ClusterState* c, uint64_t* term_out, uint64_t* wait_until_out) {
  if (c == nullptr || !c->sync_ready) return 0;
  uint64_t now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  // The exchange consumes the order: it is gone even when the candidacy is refused below, so one
  // order starts at most one attempt.
  bool armed = c->timeout_now_armed.exchange(0) != 0;
  bool ordered = false;
  uint64_t ordered_term = c->timeout_now_term;
  uint32_t orderer = c->timeout_now_sender;
  uint64_t term_now = c->current_term.load();
  uint32_t leader_now = c->leader_id.load();
  // An order holds only in the term it was given and from the node still followed as leader. Given
  // by node 2 in term 7 it is stale once the term is 8; the attempt then goes on as a normal one
  // with the full set of checks.
  if (armed) ordered = ordered_term == term_now && orderer != 0 && orderer == leader_now;
  uint32_t failed = c->failed_elections.load();
  // Raised before the refusal checks, so a refused attempt lengthens the next deadline too. A win
  // or a known leader sets it back to 0.
  c->failed_elections.store(failed < FAILED_ELECTIONS_MAX ? failed + 1 : FAILED_ELECTIONS_MAX);
  // The lines are logged once the mutex is released.
  auto log_order = [&] {
    if (armed && !ordered) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "leader_transfer",
                         "[cluster] dropping stale CTRL_TIMEOUT_NOW (ordered in term %llu by node %u; now term %llu, "
                         "leader %u)\n",
                         (unsigned long long)ordered_term, orderer, (unsigned long long)term_now, leader_now);
    }
  };
  RefusalNote note = election_refusal_locked(c, now, ordered);
  if (note.why != REFUSE_NONE) {
    cluster_election_round_clear_locked(c);
    bool from_fence = note.why == REFUSE_APPLY_LAG || note.why == REFUSE_FENCE;
    schedule_new_election_deadline(c, from_fence ? fence_rearm_base(c, now) : now);
    cluster_unlock(c);
    log_order();
    log_refusal(c, note, now, false);
    return 0;
  }
  uint64_t term = term_now + 1;
  // The new term and the self-vote are stored before memory changes. If that fails, role and term
  // stay as they were and the latched fault makes the election thread skip further rounds.
  if (cluster_persist_raft_state(c, term, c->node_id) != 0) {
    cluster_mark_raft_meta_fault_locked(c);
    cluster_election_round_clear_locked(c);
    cluster_unlock(c);
    log_order();
    return 0;
  }
  wal_set_local_open_term(c->wal, 0);
  c->role.store(RAFT_ROLE_CANDIDATE);
  c->leader_id.store(0);
  c->current_term.store(term);
  c->voted_for = c->node_id;
  cluster_election_round_clear_locked(c);
  c->vote_grants.store(1);  // self
  c->last_leader_contact_ms = now;
  schedule_new_election_deadline(c, now);
  if (ordered) c->election_deadline_ms.fetch_add(ORDERED_ELECTION_EXTRA_MS);
  uint64_t limit = now + wait_span_ms(c) + (ordered ? ORDERED_ELECTION_EXTRA_MS : 0);
  uint64_t deadline = c->election_deadline_ms.load();
  // With now 10000, a minimum of 300, a jitter of 100 and one failed election, the deadline is
  // 10700 and the limit 11200, so the candidate waits until 11200. An ordered one gets 4000 ms
  // more on both.
  uint64_t wait_until = deadline > limit ? deadline : limit;
  c->elections_started_total.fetch_add(1);
  uint64_t last_index = 0, last_term = 0;
  cluster_local_log_freshness(c, &last_index, &last_term, 0);
  uint32_t targets[LEDGER_MAX_NODES];
  uint32_t count = round_targets_locked(c, targets);
  pthread_cond_broadcast(&c->election_cond);
  cluster_unlock(c);
  log_order();
  if (ordered) {
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "leader_transfer",
                       "[cluster] CTRL_TIMEOUT_NOW received — starting expedited election\n");
  }

  uint8_t frame[CLUSTER_CTRL_MSG_SIZE];
  build_request(c, CTRL_VOTE_REQUEST, term, last_index, last_term, frame);
  if (ordered) {
    frame[M::CTRL_FLAGS] |= CLUSTER_CTRL_FLAG_TRANSFER;
    put_u32le(frame + M::LEADER_ID, orderer);
    put_u64le(frame + M::PRIOR_TERM, term_now);
  }
  (void)send_to_all(c, targets, count, frame, true);
  if (term_out != nullptr) *term_out = term;
  if (wait_until_out != nullptr) *wait_until_out = wait_until;
  return 1;
}

int cluster_election_conclude_locked(ClusterState* c, uint64_t term) {
  if (c == nullptr) return 0;
  uint64_t now = ledger_now_ms();
  // If a higher term was adopted during the wait, the role or the term no longer matches, and the
  // call changes nothing: the round was already cleaned up there.
  bool candidate = c->role.load() == RAFT_ROLE_CANDIDATE && c->current_term.load() == term;
  uint64_t unused_apply = 0, unused_commit = 0;
  if (candidate && c->cluster_stopping.load() == 0 && c->shutdown_draining.load() == 0 &&
      cluster_election_satisfies_quorum_locked(c, c->vote_flags) && !apply_behind(c, &unused_apply, &unused_commit)) {
    // The role is stored after the barrier, the leader id and the WAL's open term. It is atomic
    // and can be read without the mutex, so a thread that sees the leader role finds these in
    // place.
    cluster_leader_barrier_arm_locked(c, term);
    c->leadership_start_ms = now;
    c->leader_id.store(c->node_id);
    wal_set_local_open_term(c->wal, int64_t(term));
    c->role.store(RAFT_ROLE_LEADER);
    // TODO: every peer's per-lane replication cursors restart after the local log tail (and their pipelines reset)
    // once log replication keeps them.
    c->last_leader_contact_ms = now;
    c->lmaint_grace_until_ms = now + (c->raft_heartbeat_ms != 0 ? 5ULL * c->raft_heartbeat_ms : 250);
    c->failed_elections.store(0);
    c->leader_changes_total.fetch_add(1);
    pthread_cond_broadcast(&c->election_cond);
    return 1;
  }
  if (candidate) {
    // The file keeps the self-vote; in memory the node may now vote for another candidate of this term.
    wal_set_local_open_term(c->wal, 0);
    c->role.store(RAFT_ROLE_FOLLOWER);
    c->voted_for = 0;
    cluster_election_round_clear_locked(c);
    schedule_new_election_deadline(c, now);
    pthread_cond_broadcast(&c->election_cond);
  }
  return 0;
}

void cluster_start_election(ClusterState* c) {
  uint64_t term = 0, wait_until = 0;
  if (!cluster_start_election_begin(c, &term, &wait_until)) return;
  cluster_lock(c, __LINE__);
  // The wait ends early on a quorum, a stop or a lost candidacy. The mutex is held from there
  // through cluster_election_conclude_locked, so the verdict rests on the same state the wait saw.
  // after_win sends and therefore runs once it is released.
  wait_slices_locked(c, wait_until, [&] {
    return c->cluster_stopping.load() != 0 || c->role.load() != RAFT_ROLE_CANDIDATE || c->current_term.load() != term ||
           cluster_election_satisfies_quorum_locked(c, c->vote_flags);
  });
  int won = cluster_election_conclude_locked(c, term);
  cluster_unlock(c);
  if (won) after_win(c, term);
}

void cluster_on_leader_elected(ClusterState* c, uint32_t leader) {
  if (c == nullptr || !c->sync_ready) return;
  cluster_lock(c, __LINE__);
  // The change total moves only when the leader differs, so repeated news of the same leader is
  // not counted. leader 0 stands for none: the node becomes follower and the failure count is
  // kept, so the back-off goes on.
  if (c->leader_id.load() != leader) {
    c->leader_id.store(leader);
    c->leader_changes_total.fetch_add(1);
  }
  if (leader == c->node_id) {
    wal_set_local_open_term(c->wal, int64_t(c->current_term.load()));
    c->role.store(RAFT_ROLE_LEADER);
  } else {
    wal_set_local_open_term(c->wal, 0);
    c->role.store(RAFT_ROLE_FOLLOWER);
  }
  if (leader != 0) c->failed_elections.store(0);
  pthread_cond_broadcast(&c->election_cond);
  cluster_unlock(c);
}

void cluster_handle_pre_vote_response(ClusterState* c, const uint8_t* frame) {
  if (c == nullptr || frame == nullptr || !c->sync_ready) return;
  uint32_t sender = get_u32le(frame + M::SENDER_ID);
  uint32_t granted = get_u32le(frame + M::GRANTED);
  uint64_t term = get_u64le(frame + M::CTRL_TERM);
  uint64_t round_term = get_u64le(frame + M::CTRL_INDEX_TERM);
  uint64_t now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  uint64_t mine = c->current_term.load();
  // A higher term ends the round whatever the answer was. Otherwise the response must name the
  // open round's term, or it is ignored.
  if (term > mine) {
    c->raft_prevote_term_caught_up_total.fetch_add(1);
    adopt_higher_term_locked(c, term, now, "prevote_response_higher_term");
  } else if (c->prevote_term.load() != 0 && round_term == c->prevote_term.load()) {
    int at = cluster_peer_index_locked(c, sender);
    // One answer per peer slot: a repeated response finds a flag set and changes no count. A grant
    // from a peer without a vote sets neither flag, so it counts for nothing.
    if (at >= 0 && c->prevote_flags[at] == 0 && c->prevote_refused[at] == 0) {
      if (granted != 0 && peer_grant_counts_locked(c, at)) {
        c->prevote_flags[at] = 1;
        c->prevote_grants.fetch_add(1);
      } else if (granted == 0) {
        c->prevote_refused[at] = 1;
        c->prevote_rejects.fetch_add(1);
      }
      pthread_cond_broadcast(&c->election_cond);
    }
  }
  cluster_unlock(c);
  if (cluster_log_due(c->election_log_ms[LINE_PREVOTE_RESP], now, REFUSAL_LOG_PERIOD_MS)) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "prevote_resp_rx",
                       "[cluster] pre-vote response from node=%llu term=%llu (mine=%llu) granted=%u round=%llu\n",
                       (unsigned long long)sender, (unsigned long long)term, (unsigned long long)mine, granted,
                       (unsigned long long)round_term);
  }
}

void cluster_handle_vote_response(ClusterState* c, const uint8_t* frame) {
  if (c == nullptr || frame == nullptr || !c->sync_ready) return;
  uint32_t sender = get_u32le(frame + M::SENDER_ID);
  uint32_t granted = get_u32le(frame + M::GRANTED);
  uint64_t term = get_u64le(frame + M::CTRL_TERM);
  uint64_t now = ledger_now_ms();
  c->vote_resp_recv_total.fetch_add(1);
  cluster_lock(c, __LINE__);
  // The order of the tests sorts the responses: a higher term first, then a node no longer
  // candidate, which is where grants arriving after a win end up, then a lower term. A fresh
  // refusal moves vote_rejects alone, so the detailed totals can add up to less than
  // vote_resp_recv_total.
  if (term > c->current_term.load()) {
    c->vote_resp_higher_term_total.fetch_add(1);
    adopt_higher_term_locked(c, term, now, "vote_response_higher_term");
  } else if (c->role.load() != RAFT_ROLE_CANDIDATE) {
    c->vote_resp_not_candidate_total.fetch_add(1);
  } else if (term != c->current_term.load()) {
    c->vote_resp_term_mismatch_total.fetch_add(1);
  } else {
    int at = cluster_peer_index_locked(c, sender);
    bool fresh = at >= 0 && c->vote_flags[at] == 0 && c->vote_refused[at] == 0;
    if (granted != 0 && fresh && peer_grant_counts_locked(c, at)) {
      c->vote_flags[at] = 1;
      c->vote_grants.fetch_add(1);
      c->vote_resp_counted_total.fetch_add(1);
      pthread_cond_broadcast(&c->election_cond);
    } else if (granted == 0 && fresh) {
      c->vote_refused[at] = 1;
      c->vote_rejects.fetch_add(1);
      pthread_cond_broadcast(&c->election_cond);
    } else {
      c->vote_resp_filtered_total.fetch_add(1);  // a duplicate, an unknown sender or one without a vote
    }
  }
  cluster_unlock(c);
}

void cluster_set_disk_guard(ClusterState* c, DiskGuard* guard) {
  if (c == nullptr) return;
  // Only the pointer is stored, so the guard must live as long as the cluster state uses it. Null
  // switches the disk hold off.
  if (!c->sync_ready) {
    c->disk_guard = guard;
    return;
  }
  cluster_lock(c, __LINE__);
  c->disk_guard = guard;
  cluster_unlock(c);
}

void* cluster_election_thread(void* arg) {
  ClusterState* c = static_cast<ClusterState*>(arg);
  if (c == nullptr) return nullptr;
  pthread_setname_np(pthread_self(), "odb-elect");
  int slot = ledger_watchdog_register("cluster_election");
  // Bounded by the stop flag: every pass ends in a 10 ms sleep and every wait inside it by its wait limit.
  while (c->cluster_stopping.load() == 0) {
    ledger_watchdog_tick(slot);
    if (c->raft_meta_fault.load() == 0) {
      if (c->heartbeat_over_tcp && c->fabric != nullptr) {
        uint64_t ready_total = cluster_tcp_link_ready_total(c->fabric);
        if (c->ctrl_tcp_link_ready_seen.exchange(ready_total) != ready_total) cluster_ctrl_link_ready(c);
      }
      uint64_t now = ledger_now_ms();
      cluster_lock(c, __LINE__);
      bool leader = c->role.load() == RAFT_ROLE_LEADER;
      if (leader) schedule_new_election_deadline(c, now);  // a leader never times out
      if (c->leader_id.load() != 0) c->failed_elections.store(0);
      // Only looked at here; cluster_start_election_begin consumes it. An ordered election skips
      // the pre-vote round and the deadline.
      bool ordered = c->timeout_now_armed.load() != 0;
      uint64_t deadline = c->election_deadline_ms.load();
      cluster_unlock(c);
      if (!leader && ordered) {
        cluster_start_election(c);
      } else if (!leader && now >= deadline) {
        // How far past its deadline the timer fired: a deadline at 10000 seen at 10007 adds 7.
        // Large values point to a thread that was busy or not scheduled.
        uint64_t late = now - deadline;
        c->election_timer_late_ms_total.fetch_add(late);
        cluster_atomic_raise(c->election_timer_late_ms_max, late);
        c->election_timer_fires_total.fetch_add(1);
        uint64_t round_term = 0, wait_until = 0;
        if (cluster_pre_vote_begin(c, &round_term, &wait_until)) {
          cluster_lock(c, __LINE__);
          wait_slices_locked(c, wait_until, [&] { return pre_vote_round_decided_locked(c, round_term); });
          int won = cluster_pre_vote_conclude_locked(c, round_term);
          cluster_unlock(c);
          if (won) cluster_start_election(c);
        }
      }
    }
    // Measured on the monotonic clock, so the value is real time. A sleep of 37 ms counts as 27 ms
    // of oversleep.
    uint64_t before = ledger_mono_ns();
    usleep(useconds_t(TICK_MS * 1000));
    uint64_t slept_ms = (ledger_mono_ns() - before) / 1000000ULL;
    if (slept_ms > TICK_MS) cluster_atomic_raise(c->election_timer_oversleep_ms_max, slept_ms - TICK_MS);
  }
  ledger_watchdog_unregister(slot);
  return nullptr;
}

// The step functions run the begin and conclude halves without the wait between them, so a
// simulation can deliver the responses itself in between.
int cluster_sim_pre_vote_begin(ClusterState* c) { return cluster_pre_vote_begin(c, nullptr, nullptr); }

int cluster_sim_pre_vote_settled(ClusterState* c) {
  if (c == nullptr || !c->sync_ready) return 0;
  cluster_lock(c, __LINE__);
  int settled = 0;
  // Unlike pre_vote_round_decided_locked, this does not stop early at a quorum or a majority of
  // refusals: it answers 1 once grants, refusals and failed sends account for all nodes.
  if (c->prevote_term.load() != 0) {
    uint32_t unreachable = c->prevote_unreachable_round == c->prevote_round.load() ? c->prevote_unreachable.load() : 0;
    settled =
        uint64_t(c->prevote_grants.load()) + unreachable + c->prevote_rejects.load() >= uint64_t(c->peer_count) + 1;
  }
  cluster_unlock(c);
  return settled;
}

int cluster_sim_pre_vote_conclude(ClusterState* c) {
  if (c == nullptr || !c->sync_ready) return 0;
  cluster_lock(c, __LINE__);
  uint64_t round_term = c->prevote_term.load();
  int won = round_term != 0 ? cluster_pre_vote_conclude_locked(c, round_term) : 0;
  cluster_unlock(c);
  return won;
}

int cluster_sim_start_election_begin(ClusterState* c) { return cluster_start_election_begin(c, nullptr, nullptr); }

int cluster_sim_election_conclude(ClusterState* c) {
  if (c == nullptr || !c->sync_ready) return 0;
  cluster_lock(c, __LINE__);
  // No term is passed in, so the present one is used. A node that is not a candidate gets 0 and
  // nothing changes.
  uint64_t term = c->current_term.load();
  int won = cluster_election_conclude_locked(c, term);
  cluster_unlock(c);
  if (won) after_win(c, term);
  return won;
}

uint64_t cluster_sim_arm_election_timer(ClusterState* c) {
  if (c == nullptr || !c->sync_ready) return 0;
  cluster_lock(c, __LINE__);
  schedule_new_election_deadline(c, ledger_now_ms());
  uint64_t deadline = c->election_deadline_ms.load();
  cluster_unlock(c);
  return deadline;
}

void cluster_sim_rearm_boot_fence(ClusterState* c) {
  if (c == nullptr || !c->sync_ready) return;
  cluster_lock(c, __LINE__);
  // The fence ends the larger of the capped span and the floor from now, which is at most
  // fence_bound_ms, so fence_rearm_base accepts it as plausible. A span of 2000 and a floor of 700
  // give now + 2000.
  uint64_t span = c->vote_fence_span_ms < FENCE_SPAN_CAP_MS ? c->vote_fence_span_ms : FENCE_SPAN_CAP_MS;
  uint64_t floor = cluster_heartbeat_pair_ms(c->raft_heartbeat_ms) + c->cluster_clock_skew_max_ms;
  c->fence_until_ms.store(ledger_now_ms() + (span > floor ? span : floor));
  cluster_unlock(c);
}

void cluster_metrics_fill_elections(ClusterState* c, ClusterMetrics* out) {
  if (c == nullptr || out == nullptr) return;
  // Each value is loaded on its own without the mutex, so the set is not one consistent snapshot:
  // a total may include an event that a related one does not yet.
  out->elections_started_total = c->elections_started_total.load();
  out->leader_changes_total = c->leader_changes_total.load();
  out->election_timer_fires_total = c->election_timer_fires_total.load();
  out->election_timer_late_ms_total = c->election_timer_late_ms_total.load();
  out->election_timer_late_ms_max = c->election_timer_late_ms_max.load();
  out->election_timer_oversleep_ms_max = c->election_timer_oversleep_ms_max.load();
  out->raft_prevote_blocked_apply_lag_total = c->raft_prevote_blocked_apply_lag_total.load();
  out->raft_prevote_blocked_recent_leader_total = c->raft_prevote_blocked_recent_leader_total.load();
  out->raft_prevote_term_caught_up_total = c->raft_prevote_term_caught_up_total.load();
  out->vote_resp_recv_total = c->vote_resp_recv_total.load();
  out->vote_resp_higher_term_total = c->vote_resp_higher_term_total.load();
  out->vote_resp_not_candidate_total = c->vote_resp_not_candidate_total.load();
  out->vote_resp_term_mismatch_total = c->vote_resp_term_mismatch_total.load();
  out->vote_resp_filtered_total = c->vote_resp_filtered_total.load();
  out->vote_resp_counted_total = c->vote_resp_counted_total.load();
  out->vote_req_sent_total = c->vote_req_sent_total.load();
  out->vote_req_send_fail_total = c->vote_req_send_fail_total.load();
  out->election_backoff_rounds = c->failed_elections.load();
  out->raft_heal_rearms_total = c->raft_heal_rearms_total.load();
}
