// Quorum failure and deposed ranges: what a replicated range that found no quorum ends in, and the divergence checks
// between the log and live memory (stranded truncations, frames kept under failed writers).
// Invariant: writers at or below the quorum floor (lane commit, WAL quorum-acked seq) are always released as success;
// a failed suffix is truncated only by the WAL's recovery; divergence fails the WAL closed and halts unless
// quorum_failstop_halt_on_stranded is off. Callers: the raft work thread, the heartbeat (latch retry), the fabric
// server (AppendEntries conflict, chain repair).
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"

namespace {

// One pass holds at most one wait as follower and, after a re-election, one wait as leader. When
// the passes run out, the range is decided as a quorum failure.
constexpr uint32_t DEPOSED_MAX_PASSES = 64;  // re-elections and step-downs one deposed range may ride through

bool is_leader(const ClusterState* c) { return c->role.load() == RAFT_ROLE_LEADER; }
bool stopping(const ClusterState* c) { return c->cluster_stopping.load() != 0; }
// A configured 0 means the 5000 ms default, not an immediate timeout.
uint64_t ack_timeout_ms(const ClusterState* c) {
  return c->quorum_ack_timeout_ms != 0 ? c->quorum_ack_timeout_ms : 5000;
}
bool halt_on_stranded(const ClusterState* c) { return c->config.quorum_failstop_halt_on_stranded != 0; }
// A lane outside the table reads as commit 0, so none of its frames count as committed.
uint64_t lane_commit(const ClusterState* c, uint32_t lane) {
  return lane < CLUSTER_LANES ? c->lane_commit[lane].load() : 0;
}
// Leader id 0 means that no leader is known. That and this node's own id both give false.
bool foreign_leader_known(const ClusterState* c) {
  uint32_t leader = c->leader_id.load();
  return leader != 0 && leader != c->node_id;
}

// Without the hook this answers 0, which is below any real truncation point, so the stranded check
// then finds nothing.
uint64_t engine_applied_frames(const ClusterState* c) {
  return c->engine_hooks.applied_frames_seq != nullptr ? c->engine_hooks.applied_frames_seq(c->engine_hooks.ctx) : 0;
}
void engine_halt(ClusterState* c, const char* event, const char* reason) {
  if (c->engine_hooks.halt != nullptr) c->engine_hooks.halt(c->engine_hooks.ctx, event, reason);
}

// Before sync_ready is set the lock is skipped. The matching unlock tests the same flag, so the
// pair stays balanced as long as the flag does not change in between.
void lock_if_ready(ClusterState* c, uint32_t line) {
  if (c->sync_ready) cluster_lock(c, line);
}
void unlock_if_ready(ClusterState* c) {
  if (c->sync_ready) cluster_unlock(c);
}

void sleep_ms(uint32_t ms) { usleep(useconds_t(ms) * 1000); }

// Runs the WAL's recovery of lane from `from` with the truncation report around it.
int recover_lane(WalState* wal, ClusterState* c, uint32_t lane, uint64_t from, uint64_t ceiling, bool foreign,
                 uint64_t* kept_floor, uint64_t* truncated_from) {
  uint64_t commit = lane_commit(c, lane);
  // The report brackets exactly one recovery call, so truncated_from describes what this call cut
  // on this lane. It is filled in whatever rc is, because callers look at it even after a declined
  // recovery.
  wal_truncation_report_begin();
  int rc = wal_quorum_failstop_recover(wal, lane, from, ceiling, foreign ? 1 : 0, &commit, kept_floor);
  *truncated_from = wal_truncation_report_end();
  return rc;
}

struct StrandSource {
  const char* event;
  const char* text;
};
// Indexed by the source argument of the stranded check: 0 and 1 share an event name and a counter
// and differ only in the text, while 2 and 3 have their own.
constexpr StrandSource STRAND_SOURCES[4] = {
    {"quorum_failstop_stranded", "quorum-failure"},
    {"quorum_failstop_stranded", "quorum-latch-retry"},
    {"ae_conflict_stranded", "AppendEntries-conflict"},
    {"chain_repair_stranded", "chain-repair"},
};

}  // namespace

// Compares where the log was cut with how far the engine had applied. Returns 1 when applied state
// lies at or above the cut, and 0 when nothing was cut, there is no engine, or the engine had not
// got that far.
int cluster_check_truncation_stranded(ClusterState* c, uint32_t lane, uint64_t truncated_from, uint32_t source) {
  if (c == nullptr || c->engine == nullptr || truncated_from == 0) return 0;
  uint64_t applied = engine_applied_frames(c);
  // With a cut from 120, an engine applied through 119 has lost nothing. One applied through 120
  // or more holds state whose frames are gone from the log.
  if (applied < truncated_from) return 0;
  // An unknown source is reported as entry 0, which keeps the index inside the table.
  const StrandSource& s = STRAND_SOURCES[source < 4 ? source : 0];
  if (source == 2) {
    c->ae_conflict_stranded_total.fetch_add(1);
  } else if (source == 3) {
    c->chain_repair_stranded_total.fetch_add(1);
  } else {
    c->quorum_failstop_stranded_total.fetch_add(1);
  }
  bool halt = halt_on_stranded(c);
  ledger_log_message(
      LOG_LEVEL_ERROR, "cluster", s.event,
      "[cluster] %s truncation discarded lane=%u uncommitted suffix from %llu but the engine had applied "
      "state-carrying frames through %llu -- the state those frames produced stays in memory and "
      "nothing undoes it. halt_on_stranded=%u",
      s.text, lane, (unsigned long long)truncated_from, (unsigned long long)applied, halt ? 1u : 0u);
  if (halt) {
    char reason[160];
    snprintf(reason, sizeof(reason),
             "%s truncation stranded applied state; restart re-derives through the committed-capped replay", s.text);
    WalState* wal = c->raft_work_wal.load();
    // The WAL is closed before the engine's halt hook runs, so it is failed even on a node that
    // has no hook installed.
    if (wal != nullptr) wal_fail_closed(wal, reason);
    // The prefix adds 10 characters to at most 159 of reason, so 176 bytes hold the line uncut.
    char line[176];
    snprintf(line, sizeof(line), "[cluster] %s", reason);
    engine_halt(c, "stranded_halt", line);
  }
  return 1;
}

// Looks for the opposite divergence: frames that recovery left in the log although their callers
// had been told of a failure. The floor is exclusive, being the first seq after the kept part.
// Returns 1 when such frames were found and 0 otherwise, also while stopping.
int cluster_check_failed_then_kept(ClusterState* c, uint32_t lane, uint64_t floor, uint32_t source) {
  if (c == nullptr) return 0;
  WalState* wal = c->raft_work_wal.load();
  if (wal == nullptr) return 0;
  // The WAL is asked before the stopping test, so a mark found during a stop is dropped without a
  // count or a halt.
  uint64_t kept = wal_lane_take_failed_kept(wal, lane);
  if (kept == 0 || stopping(c)) return 0;
  c->failed_then_kept_total.fetch_add(1);
  const char* what = source == 1 ? "quorum-latch-retry" : "quorum-failure";
  // With kept=100 and floor=105 the report says through 104. When the floor is not above kept,
  // just that one seq is named.
  uint64_t through = kept < floor ? floor - 1 : kept;
  bool halt = halt_on_stranded(c);
  ledger_log_message(LOG_LEVEL_ERROR, "cluster", "quorum_failed_then_kept",
                     "[cluster] %s recovery lane=%u KEPT frames from %llu (through at most %llu) whose local callers "
                     "were already told ERR_QUORUM_TIMEOUT and unstaged their writes -- the log (replay, every "
                     "follower) holds a write this node's live state has undone, and the clients must treat it as "
                     "INDETERMINATE. halt_on_stranded=%u",
                     what, lane, (unsigned long long)kept, (unsigned long long)through, halt ? 1u : 0u);
  if (halt) {
    char reason[192];
    snprintf(reason, sizeof(reason),
             "%s kept frames from seq %llu whose callers were failed and unstaged (quorum_failed_then_kept); restart "
             "re-derives state through the committed-capped replay",
             what, (unsigned long long)kept);
    wal_fail_closed(wal, reason);
    engine_halt(c, "failed_then_kept_halt", reason);
  }
  return 1;
}

// Splits first..last at the quorum floor, releases the lower part as success and fails the upper
// part. It then steps down if this node still leads in the failed term, lets the WAL recover from
// the split point, and checks both kinds of divergence. A term of 0 means the caller does not tie
// the failure to a term, so there is no step-down.
void cluster_handle_quorum_failure(ClusterState* c, uint32_t lane, uint64_t first, uint64_t last, uint64_t term) {
  if (c == nullptr || first == 0 || last < first) return;
  WalState* wal = c->raft_work_wal.load();
  if (wal == nullptr) return;
  // 2 and 3: everything a majority holds is released, even on this path.
  uint64_t commit = lane_commit(c, lane);
  // The floor is the higher of lane commit and the WAL's own acked watermark. Using the commit
  // alone could fail frames that a majority already holds.
  uint64_t floor = commit;
  uint64_t acked = wal_lane_quorum_acked_seq(wal, lane);
  if (acked > floor) {
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "quorum_event",
                       "[cluster] lane=%u discard floor raised from commit=%llu to the WAL's quorum-acked watermark "
                       "%llu — those frames reached a majority and their state is already applied",
                       lane, (unsigned long long)commit, (unsigned long long)acked);
    floor = acked;
  }
  uint64_t start = first;
  if (floor >= first) {
    // For 10..20 and a floor of 14, 10..14 are acknowledged and 15..20 go on to fail. With a floor
    // of 25 the acknowledgement is capped at 20 and start becomes 26, which is past last, so the
    // method returns below.
    start = floor + 1;
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "quorum_event",
                       "[cluster] stale quorum failure below commit (lane=%u first=%llu commit=%llu) — recovering from "
                       "%llu",
                       lane, (unsigned long long)first, (unsigned long long)floor, (unsigned long long)start);
    wal_on_quorum_ack_range(wal, lane, first, floor < last ? floor : last);
  }
  if (last < start) {
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "quorum_event",
                       "[cluster] lane=%u quorum failure %llu..%llu is entirely at/below the floor %llu — every frame "
                       "reached a majority and is kept; waiters released as SUCCESS and no fail-stop taken",
                       lane, (unsigned long long)first, (unsigned long long)last, (unsigned long long)floor);
    return;
  }
  // 5 and 6: fail the rest (the WAL latches), stepping down first when this leader's own term failed.
  wal_on_quorum_failure_range(wal, lane, start, last);
  // Term and role are read under the cluster lock, so the step-down acts on the same term that was
  // compared. The lock is released again before the WAL recovery runs.
  lock_if_ready(c, __LINE__);
  uint64_t current = c->current_term.load();
  // A term of 0 is excluded explicitly, or it would match a node whose current term is still 0.
  bool same_term = term != 0 && term == current;
  if (same_term && is_leader(c)) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "quorum_failure_stepdown",
                       "[cluster] stepping down before discarding uncommitted WAL suffix [%llu..%llu] lane=%u",
                       (unsigned long long)start, (unsigned long long)last, lane);
    cluster_become_follower_locked_inner(c, current, 0, "cluster_stepdown_locked");
  }
  unlock_if_ready(c);
  // 7 and 8.
  uint64_t ceiling = same_term ? current : (current != 0 ? current - 1 : 0);
  // A failure in the current term recovers with that term as ceiling and no foreign leader. Any
  // other failure uses one term less, so 6 when the current term is 7, and also tells the WAL
  // whether another node is known to lead.
  bool foreign = same_term ? false : foreign_leader_known(c);
  uint64_t kept_floor = 0, truncated_from = 0;
  int rc = recover_lane(wal, c, lane, start, ceiling, foreign, &kept_floor, &truncated_from);
  if (rc != 0) {
    // A declined recovery can still report a cut, so applied state is checked here too. The
    // kept-frames check is left to a recovery that succeeds.
    cluster_check_truncation_stranded(c, lane, truncated_from, 0);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "quorum_event",
                       "[cluster] quorum-failure recovery declined lane=%u first=%llu ceiling=%llu foreign_leader=%u — "
                       "WAL stays fail-stopped until the heartbeat-tick retry or a later failure event clears it",
                       lane, (unsigned long long)start, (unsigned long long)ceiling, foreign ? 1u : 0u);
    return;
  }
  // The failed-then-kept check comes first because it is the serious case. The warning is for kept
  // frames without failed callers: with start=15 and kept_floor=18, the three frames 15..17 stay.
  if (!cluster_check_failed_then_kept(c, lane, kept_floor, 0) && kept_floor > start) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "quorum_kept_above_floor",
                       "[cluster] lane=%u: %llu frame(s) in [%llu,%llu) of the failed range are KEPT (recovery raised "
                       "the floor to %llu); no local waiter on them was failed, so live state and the log agree",
                       lane, (unsigned long long)(kept_floor - start), (unsigned long long)start,
                       (unsigned long long)kept_floor, (unsigned long long)kept_floor);
  }
  cluster_check_truncation_stranded(c, lane, truncated_from, 0);
}

// Repeats the recovery on each lane without a new failed range. It neither fails waiters nor steps
// down, and it does not test the latch itself, so the caller decides when a retry is due.
void cluster_quorum_latch_retry(ClusterState* c) {
  if (c == nullptr) return;
  WalState* wal = c->raft_work_wal.load();
  if (wal == nullptr) return;
  uint64_t term = c->current_term.load();
  // The ceiling stays below the current term. Term 0 is kept at 0 because subtracting one would
  // wrap to the largest value.
  uint64_t ceiling = term != 0 ? term - 1 : 0;
  bool foreign = foreign_leader_known(c);
  uint32_t lanes = cluster_position_lanes(c);
  for (uint32_t lane = 0; lane < lanes; lane++) {
    uint64_t floor = lane_commit(c, lane);
    uint64_t acked = wal_lane_quorum_acked_seq(wal, lane);
    // Recovery starts one above the higher of the two watermarks, so frames that a quorum
    // acknowledged lie outside what it is asked to decide.
    if (acked > floor) floor = acked;
    uint64_t kept_floor = 0, truncated_from = 0;
    int rc = recover_lane(wal, c, lane, floor + 1, ceiling, foreign, &kept_floor, &truncated_from);
    cluster_check_truncation_stranded(c, lane, truncated_from, 1);
    // The cut is checked whatever rc is, but kept_floor is used only after a recovery that
    // succeeded, as in the failure path.
    if (rc == 0) cluster_check_failed_then_kept(c, lane, kept_floor, 1);
  }
}

// Runs the retry only when the WAL is latched with the quorum timeout. Other faults are left as
// they are.
void cluster_sim_quorum_latch_retry(ClusterState* c) {
  if (c == nullptr) return;
  uint32_t status = 0;
  WalState* wal = c->raft_work_wal.load();
  if (wal != nullptr && wal_health_fault(wal, &status, nullptr, 0) == 1 && status == uint32_t(ERR_QUORUM_TIMEOUT))
    cluster_quorum_latch_retry(c);
}

// Decides a range whose leader lost its term. As follower it polls for a commit, a term change or
// the deadline; as leader again it looks for a frame of the new term to carry the range. Each exit
// releases, fails or re-queues the range, or finds it already truncated. It sleeps in the calling
// thread, so call it without holding raft_work_mutex.
void cluster_dispose_deposed_range(ClusterState* c, uint32_t lane, uint64_t first, uint64_t last, uint64_t deadline_ms,
                                   uint64_t term, std::atomic<uint64_t>* counter) {
  if (c == nullptr || first == 0 || last < first) return;
  WalState* wal = c->raft_work_wal.load();
  if (wal == nullptr) return;
  uint64_t seen_term = c->current_term.load();
  uint32_t extensions = 0;
  for (uint32_t pass = 0; pass < DEPOSED_MAX_PASSES && !stopping(c); pass++) {
    // 1. As a follower: the successor's commit, a new term, or the deadline decides. The count bounds the wait
    // when the clock does not move.
    uint64_t now = ledger_now_ms();
    // 5000 ms left gives 252 polls of 20 ms, and a deadline already passed gives 2. The
    // subtraction is guarded because the values are unsigned.
    uint64_t polls = (deadline_ms > now ? (deadline_ms - now) / 20 : 0) + 2;
    while (!is_leader(c) && !stopping(c) && polls-- > 0) {
      if (lane_commit(c, lane) >= last) {
        c->deposed_resolved_by_commit_total.fetch_add(1);
        if (counter != nullptr) counter->fetch_add(1);
        // The failure handler also serves as the release path: with the commit at or above last,
        // its floor covers the range, so it acknowledges everything and returns before failing
        // anything.
        cluster_handle_quorum_failure(c, lane, first, last, term);
        return;
      }
      // A new term means a new leader may still commit the range, so the wait starts over in the
      // next pass. The deadline stays the same on this path.
      if (c->current_term.load() != seen_term) break;
      // The loop condition has already counted this poll down, so zero here marks the last one and
      // the range is decided instead of falling out of the loop.
      if (ledger_now_ms() >= deadline_ms || polls == 0) {
        cluster_handle_quorum_failure(c, lane, first, last, term);
        return;
      }
      sleep_ms(20);
    }
    if (stopping(c)) break;
    if (!is_leader(c)) {
      seen_term = c->current_term.load();
      continue;
    }
    // 2. Leader again: the range rides behind this term's first frame at the tip, if one arrives in time.
    uint64_t current = c->current_term.load();
    now = ledger_now_ms();
    // A new leader gets at least one second: at now=10000 a deadline of 10200 becomes 11000, while
    // 15000 is kept.
    uint64_t wait_until = now + 1000 > deadline_ms ? now + 1000 : deadline_ms;
    uint64_t tip = 0;
    bool none_survives = false;
    for (uint64_t tries = (wait_until - now) / 5 + 2; tries > 0 && is_leader(c) && !stopping(c); tries--) {
      uint64_t last_seq = wal_lane_last_written_seq(wal, lane);
      uint64_t frame_term = 0;
      // The log now ends before the range begins, so no frame of it is left to commit.
      if (last_seq < first) {
        none_survives = true;
        break;
      }
      // In Raft a leader counts replicas only for frames of its own term, and older frames commit
      // along with them. The old range therefore needs a current-term frame at the tip before it
      // can be queued again.
      if (wal_fetch_term(wal, lane, last_seq, &frame_term) == 0 && frame_term == current) {
        tip = last_seq;
        break;
      }
      if (ledger_now_ms() >= wait_until) break;
      sleep_ms(5);
    }
    // 3.
    if (is_leader(c) && !stopping(c)) {
      if (none_survives) {
        ledger_log_message(LOG_LEVEL_INFO, "cluster", "quorum_event",
                           "[cluster] lane=%u range %llu..%llu of a deposed term: re-elected in term %llu but none of "
                           "it survives in the log (its waiters were failed by the truncation) -- nothing to re-queue",
                           lane, (unsigned long long)first, (unsigned long long)last, (unsigned long long)current);
        return;
      }
      // The tip is at or above first, because a shorter log ended the search earlier.
      if (tip != 0) {
        c->deposed_requeued_total.fetch_add(1);
        ledger_log_message(LOG_LEVEL_INFO, "cluster", "quorum_event",
                           "[cluster] lane=%u range %llu..%llu of a deposed term: re-elected in term %llu -- re-queued "
                           "as %llu..%llu (to this term's frame at the tip), released by its commit (not failed, not "
                           "truncated)",
                           lane, (unsigned long long)first, (unsigned long long)last, (unsigned long long)current,
                           (unsigned long long)first, (unsigned long long)tip);
        // The range now runs up to the tip, which may lie past the old last. If the queue stopped
        // meanwhile, the enqueue itself fails the range, so it is not lost.
        cluster_raft_work_enqueue(c, lane, first, tip);
        return;
      }
      ledger_log_message(
          LOG_LEVEL_WARN, "cluster", "quorum_event",
          "[cluster] lane=%u range %llu..%llu: re-elected in term %llu but no frame of that term reached "
          "the log in time -- stepping down so the range is decided as a follower",
          lane, (unsigned long long)first, (unsigned long long)last, (unsigned long long)current);
      lock_if_ready(c, __LINE__);
      // The role is read again under the lock, since it may have changed after the search, and the
      // term passed is the one valid now.
      if (is_leader(c)) cluster_become_follower_locked_inner(c, c->current_term.load(), 0, "cluster_stepdown_locked");
      unlock_if_ready(c);
    }
    // 4.
    if (extensions < 2) {
      deadline_ms = ledger_now_ms() + ack_timeout_ms(c);
      extensions++;
    }
    seen_term = c->current_term.load();
  }
  // 5. Stopping fails the range; a range that rode through every pass is decided as a failure.
  if (stopping(c)) {
    // At a stop the waiters are only failed. No recovery runs, so this path truncates nothing.
    wal_on_quorum_failure_range(wal, lane, first, last);
  } else {
    cluster_handle_quorum_failure(c, lane, first, last, term);
  }
}

void cluster_sim_quorum_failure(ClusterState* c, uint32_t lane, uint64_t first, uint64_t last, uint64_t term) {
  cluster_handle_quorum_failure(c, lane, first, last, term);
}

// Passes term 0, so a failure decided here does not cause a step-down, and no extra counter is
// raised.
void cluster_sim_dispose_deposed_range(ClusterState* c, uint32_t lane, uint64_t first, uint64_t last,
                                       uint64_t deadline_ms) {
  cluster_dispose_deposed_range(c, lane, first, last, deadline_ms, 0, nullptr);
}
