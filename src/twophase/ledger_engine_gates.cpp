// Admission gates for NEW transfers: the node's free-space reserve, the voters' disk room, the history segment
// table, the memory budget and the idempotency tier's size and compaction health.
// Invariant: a closed gate refuses with ERR_CAPACITY (retryable) and changes nothing; each gate logs once when it
// closes and once when it reopens (the thread that wins the latch's compare-and-swap logs), and counts every refusal.
// Called by the single-phase staging (and later the reserve and tiered paths); the evictor refreshes the levels and
// wakes the writers that wait at the hard limit for its next cycle.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "cluster/ledger_cluster.h"
#include "dedup/ledger_dedup_store.h"
#include "foundation/ledger_futex.h"
#include "foundation/ledger_log.h"
#include "query/ledger_history_retention.h"
#include "twophase/ledger_engine_transfer_internal.h"

namespace {

// Red starts at 72 runs and is left once the count falls below 60, so a shard hovering around 72
// does not flip the gate at each refresh. With 65 runs the level stays 2 if it was 2, and is 1
// otherwise, because 65 is still above the amber mark of 48.
constexpr uint32_t RED_RUNS = 72;
constexpr uint32_t RED_CLEAR_RUNS = 60;
constexpr uint32_t AMBER_RUNS = 48;
// Counted in refreshes, not in time: the compaction debt must grow on 20 refreshes in a row, since
// one refresh without growth sets the count back to 0.
constexpr uint32_t AMBER_TICKS = 20;
constexpr uint32_t LOOKUP_FAIL_RUNS = 128;
// The growth count stops here instead of wrapping to 0, which would drop amber in the middle of a
// long stretch of growth.
constexpr uint32_t TICKS_MAX = 0xFFFFFFFFu;
// Every 128th call that reaches the counter recounts 64 partitions. An index of 1024 partitions
// therefore needs 16 steps, or 2048 calls, for one full count when admissions alone drive it.
constexpr uint32_t RECOUNT_EVERY = 128;
constexpr uint32_t RECOUNT_PARTITIONS_PER_STEP = 64;
constexpr uint64_t RING_HOLD_SLICE_NS = 2000000ULL;  // how often a held writer looks at the ring again
constexpr uint64_t DISK_BURST_MARGIN_BYTES = 805306368;  // 768 MiB on top of twice a checkpoint's measured burst

// 1 when the latch moved from `from` to the other value.
bool latch_move(std::atomic<uint8_t>* latch, uint8_t from) {
  // Every admitted item asks to reopen an open latch: answering that from a read keeps the latch's cache line
  // shared between writer threads instead of taking it exclusive for a compare-and-swap that would fail.
  if (latch->load() != from) return false;
  // The xor turns 0 into 1 and 1 into 0. The strong form does not fail spuriously, so when several
  // threads see the same transition exactly one gets true, and that one writes the log line.
  uint8_t expected = from;
  return latch->compare_exchange_strong(expected, uint8_t(from ^ 1));
}

const char* retention_sentence_disk(const LedgerEngine* engine) {
  return engine->config.history_retention_hours != 0
             ? "History retention was asked for a pass; admission resumes by itself once free space is back above "
               "the reserve. If purge cannot free enough (export behind, a hold pinning the floor), free space or "
               "grow the volume."
             : "History retention is OFF, so the node frees nothing by itself: free space, grow the volume, or "
               "enable history_retention_hours.";
}

void retention_kick(LedgerEngine* engine) { history_retention_kick(engine); }

// A filesystem's figure in MiB as the gate's lines give it; 0 without a filesystem.
unsigned long long mib_of(const DiskGuardFs* fs, std::atomic<uint64_t> DiskGuardFs::*field) {
  return fs != nullptr ? (unsigned long long)((fs->*field).load() >> 20) : 0ULL;
}

}  // namespace

// Takes a verdict already reached by the caller and turns it into an answer: 1 refuses, 0 admits.
// The latch does not decide the answer, it only marks the episode, so a thread that loses the swap
// still returns the right value. `tightest` may be null; the log line then shows "?" and zeros.
int engine_admission_disk_step(LedgerEngine* engine, int below_reserve, const DiskGuardFs* tightest) {
  AdmissionGates& g = engine->write.admission;
  // The figures are read only by the caller that logs a transition.
  const char* path = tightest != nullptr ? tightest->path : "?";
  if (below_reserve != 0) {
    // Counted before the latch is tried, so the total covers each refused call and not just the
    // one that opened the episode.
    g.disk_rejected_total.fetch_add(1);
    if (latch_move(&g.disk_latch, 0)) {
      // Asked for once per episode, by the thread that closed the gate; the refusals that follow
      // do not kick retention again.
      retention_kick(engine);
      ledger_log_message(
          LOG_LEVEL_ERROR, "engine", "disk_capacity_admission_blocked",
          "[admit] DISK NEARLY FULL: %s has %llu MiB free of %llu MiB, below its reserve of %llu MiB. NEW transfers "
          "are refused with ERR_CAPACITY (retryable) so the node keeps room for everything already committed instead "
          "of dying when the disk fills. %s Logged once per episode; see obridb_disk_capacity_rejected_total\n",
          path, mib_of(tightest, &DiskGuardFs::free_bytes), mib_of(tightest, &DiskGuardFs::total_bytes),
          mib_of(tightest, &DiskGuardFs::reserve_bytes), retention_sentence_disk(engine));
    }
    return 1;
  }
  // There is no timer behind the reopening: the latch goes back to 0 when a later call arrives
  // with room available. With no traffic it stays at 1, which refuses nobody, because the latch is
  // not what answers.
  if (latch_move(&g.disk_latch, 1)) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "disk_capacity_admission_resumed",
                       "[admit] free space is back above the reserve (%s: %llu MiB free, reserve %llu MiB): new "
                       "transfers are admitted\n",
                       path, mib_of(tightest, &DiskGuardFs::free_bytes), mib_of(tightest, &DiskGuardFs::reserve_bytes));
  }
  return 0;
}

// Works like the disk step but does not kick history retention: the missing space is on the
// voters, and a purge asked for here is a local one.
int engine_admission_disk_quorum_step(LedgerEngine* engine, int short_of_quorum) {
  AdmissionGates& g = engine->write.admission;
  if (short_of_quorum != 0) {
    g.disk_quorum_rejected_total.fetch_add(1);
    if (latch_move(&g.disk_quorum_latch, 0)) {
      ledger_log_message(
          LOG_LEVEL_ERROR, "engine", "disk_quorum_admission_blocked",
          "[admit] too few voters have disk room to form a quorum (their free space is below half the reserve and "
          "they refuse replication): NEW transfers are refused with ERR_CAPACITY (retryable) instead of timing out on "
          "a quorum that cannot form. Free space on those nodes (obridb_cluster_follower_disk_low_node names the "
          "last). Logged once per episode; see obridb_disk_quorum_rejected_total\n");
    }
    return 1;
  }
  if (latch_move(&g.disk_quorum_latch, 1)) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "disk_quorum_admission_resumed",
                       "[admit] a quorum of voters has disk room again: new transfers are admitted\n");
  }
  return 0;
}

// `segment_limit` and `headroom` go into the log text alone; `short_of_room` is what decides.
int engine_admission_segment_step(LedgerEngine* engine, int short_of_room, uint32_t segment_limit, uint32_t headroom) {
  AdmissionGates& g = engine->write.admission;
  if (short_of_room != 0) {
    g.segment_rejected_total.fetch_add(1);
    if (latch_move(&g.segment_latch, 0)) {
      retention_kick(engine);
      ledger_log_message(
          LOG_LEVEL_ERROR, "engine", "segment_capacity_admission_blocked",
          "[admit] the query segment table is down to its LAST segment (all %u slots in use, no spare left): NEW "
          "transfers are refused with ERR_CAPACITY (retryable) so that every transfer already committed keeps its "
          "history. %s Logged once per episode; see obridb_segment_capacity_rejected_total\n",
          segment_limit,
          engine->config.history_retention_hours != 0
              ? "History retention was asked for a pass now; admission resumes by itself once a purge frees a slot. "
                "If it cannot purge (nothing old enough, export behind, an open hold pinning the floor), restart "
                "with a larger max_segments (ceiling 16384)."
              : "History retention is OFF, so nothing frees room: enable history_retention_hours, or restart with a "
                "larger max_segments (ceiling 16384).");
    }
    return 1;
  }
  if (latch_move(&g.segment_latch, 1)) {
    ledger_log_message(LOG_LEVEL_INFO, "engine", "segment_capacity_admission_resumed",
                       "[admit] the query segment table has room again (%u segment(s) of headroom, "
                       "max_segments=%u): new transfers are admitted\n",
                       headroom, segment_limit);
  }
  return 0;
}

// The two byte figures feed the log lines and do not influence the answer. The gap between closing
// and reopening must already be in `over_budget`, since this step compares nothing with the budget
// itself.
int engine_admission_memory_step(LedgerEngine* engine, int over_budget, uint64_t anon_bytes, uint64_t projected_bytes) {
  AdmissionGates& g = engine->write.admission;
  uint64_t budget = g.memory_budget.limit_bytes;
  if (over_budget != 0) {
    g.memory_rejected_total.fetch_add(1);
    if (latch_move(&g.memory_latch, 0)) {
      ledger_log_message(
          LOG_LEVEL_ERROR, "engine", "memory_budget_admission_blocked",
          "[admit] MEMORY BUDGET REACHED: the process holds %llu MiB of anonymous memory, and the next checkpoint is "
          "projected to add %llu MiB, against a budget of %llu MiB. NEW transfers are refused with ERR_CAPACITY "
          "(retryable) so the node keeps running instead of being OOM-killed; retries, 2PC commits and rollbacks, "
          "reads and replication go on. Admission reopens below %u%% of the budget. What grows: the idempotency "
          "index (obridb_idempotency_live_entries), pending holds, query indexes. Logged once per episode; see "
          "obridb_memory_budget_rejected_total\n",
          (unsigned long long)(anon_bytes >> 20), (unsigned long long)(projected_bytes >> 20),
          (unsigned long long)(budget >> 20), g.memory_budget.resume_pct);
    }
    return 1;
  }
  if (latch_move(&g.memory_latch, 1)) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "memory_budget_admission_resumed",
                       "[admit] memory is back below %u%% of the budget (%llu MiB + %llu MiB projected for the next "
                       "checkpoint, of %llu MiB): new transfers are admitted\n",
                       g.memory_budget.resume_pct, (unsigned long long)(anon_bytes >> 20),
                       (unsigned long long)(projected_bytes >> 20), (unsigned long long)(budget >> 20));
  }
  return 0;
}

namespace {

// The engine whose hard limit the batch this thread stages passed at its entry (null: none).
thread_local const LedgerEngine* tl_limit_passed = nullptr;

}  // namespace

// The checks run from the hardest to the mildest: red refuses everything, the hard limit refuses
// batches without a pass, amber refuses one call in four. Red returns before the counter moves, so
// calls refused for red do not drive the recount.
int engine_admission_idem_step(LedgerEngine* engine) {
  AdmissionGates& g = engine->write.admission;
  if (g.compaction_level.load() == 2) {
    g.red_rejected_total.fetch_add(1);
    return 1;
  }
  uint64_t hard_limit = engine->config.dedup_hot_hard_limit_entries;
  uint64_t n = 0;
  if (hard_limit != 0) {
    n = g.call_counter.fetch_add(1);
    // The recount comes before the backpressure test, so calls that are about to be refused still
    // push the count forward and can help the gate reopen.
    if (n % RECOUNT_EVERY == 0) engine_dedup_scan_step(engine);
  }
  // A batch that found the gate open on entry keeps its pass on this thread, so a limit reached
  // halfway through does not split it into admitted and refused items. The comparison is by
  // engine, so a pass for one engine does not count for another.
  if (g.backpressure.load() != 0 && tl_limit_passed != engine) {
    g.hard_limit_rejected_total.fetch_add(1);
    return 1;
  }
  // Calls numbered 0, 4, 8 and so on are refused, the three between them go through. Without a
  // hard limit `n` stays 0 and would match every time, so the `hard_limit` test is what keeps
  // amber from refusing everything in that setup.
  if (g.compaction_level.load() == 1 && hard_limit != 0 && n % 4 == 0) {
    g.amber_rejected_total.fetch_add(1);
    return 1;
  }
  return 0;
}

int engine_segment_admission_blocked(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  return engine_admission_segment_step(engine, engine_segment_capacity_short(engine), engine->config.max_segments, 0);
}

// The verdict and the filesystem named in the log are two separate reads of the guard, so under a
// concurrent poll the printed figures can be newer than the verdict.
int engine_disk_admission_blocked(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  DiskGuard* guard = &engine->write.admission.disk_guard;
  int low = ledger_disk_guard_low(guard);
  return engine_admission_disk_step(engine, low, ledger_disk_guard_tightest(guard));
}

int engine_memory_admission_blocked(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  MemBudget* budget = &engine->write.admission.memory_budget;
  // With the budget disabled the step is skipped altogether, so neither its counter nor its latch
  // moves.
  if (budget->enabled == 0) return 0;
  int over = ledger_mem_budget_over(budget);
  // The figures are those of the sample that decided; only the caller that logs a transition reads them.
  return engine_admission_memory_step(engine, over, budget->last_anon_bytes.load(), budget->last_extra_bytes.load());
}

// Stops at the first gate that refuses, so one refusal is charged to one gate and the latches of
// the later gates are left as they were until the earlier ones let a call through. The idempotency
// step comes last because it consumes a number from the call counter: the one-in-four share of
// amber is thus taken from calls the other gates would admit.
int engine_admission_capacity_blocked(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  if (engine_disk_admission_blocked(engine) != 0) return 1;
  if (engine_admission_disk_quorum_step(engine, cluster_disk_quorum_short(engine->runtime.cluster)) != 0) return 1;
  if (engine_segment_admission_blocked(engine) != 0) return 1;
  if (engine_memory_admission_blocked(engine) != 0) return 1;
  if (engine_admission_idem_step(engine) != 0) {
    // Added on top of the red, hard-limit or amber counter that the step has already raised, so
    // this is their sum as seen from this path and must not be added to them again.
    engine->write.admission.idem_rejected_total.fetch_add(1);
    return 1;
  }
  return 0;
}

void engine_disk_guard_init(LedgerEngine* engine) {
  if (engine == nullptr) return;
  const NodeConfig& c = engine->config;
  DiskGuard* guard = &engine->write.admission.disk_guard;
  ledger_disk_guard_init(guard, c.disk_min_free_pct, c.disk_min_free_bytes);
  guard->burst_margin = DISK_BURST_MARGIN_BYTES;
  if (guard->enabled == 0) {
    // A data directory with this text in its path skips the warning; the reserve is off for it all
    // the same.
    if (strstr(c.data_dir, "checkpoint_mirror_") == nullptr) {
      ledger_log_message(LOG_LEVEL_WARN, "engine", "disk_reserve_off",
                         "[disk] disk_min_free_pct and disk_min_free_bytes are both 0: no free-space reserve. A disk "
                         "that fills is not refused early: writes fail (checkpoints, WAL, history), the node wedges, "
                         "and where segment blocks cannot be preallocated it dies with SIGBUS\n");
    }
    return;
  }
  char segments[1024], wal[1024];
  ledger_config_segments_dir(&c, segments, sizeof segments);
  if (c.wal_dir[0] != 0) {
    snprintf(wal, sizeof wal, "%s", c.wal_dir);
  } else {
    snprintf(wal, sizeof wal, "%s/wal", c.data_dir);
  }
  // An unset meta or snapshot directory falls back to the data directory, so the same path may
  // appear several times in this list.
  const char* dirs[] = {c.data_dir, c.meta_dir[0] != 0 ? c.meta_dir : c.data_dir,
                        c.snapshot_dir[0] != 0 ? c.snapshot_dir : c.data_dir, segments, wal};
  for (const char* dir : dirs)
    (void)ledger_disk_guard_add(guard, dir);  // one entry per filesystem
  // Polled before the guard is handed to the cluster and before the loop below prints, so both
  // start from measured figures.
  ledger_disk_guard_poll(guard, 1);
  // The cluster holds back candidacy and counts this node out of a disk quorum by the same guard.
  cluster_set_disk_guard(engine->runtime.cluster, guard);
  uint32_t n = guard->fs_count.load();
  for (uint32_t i = 0; i < n; i++) {
    const DiskGuardFs& fs = guard->fs[i];
    bool low = fs.low.load() != 0;
    ledger_log_message(low ? LOG_LEVEL_ERROR : LOG_LEVEL_INFO, "engine", "disk_reserve",
                       "[disk] watching %s: %llu MiB free of %llu MiB, reserve %llu MiB%s\n", fs.path,
                       (unsigned long long)(fs.free_bytes.load() >> 20),
                       (unsigned long long)(fs.total_bytes.load() >> 20),
                       (unsigned long long)(fs.reserve_bytes.load() >> 20),
                       low ? " -- ALREADY BELOW IT: new transfers are refused until space is freed" : "");
  }
}

// A pure function of its arguments; the caller keeps the previous level. Coming from 2, 60 runs
// give 2 and 59 give 1. With 10 runs the level is 0, unless the debt has grown for 20 ticks, which
// gives 1. `engine_dedup_refresh_compaction_pressure` spells out the same thresholds itself, so
// the two must change together.
uint8_t engine_dedup_compaction_level(uint8_t previous_level, uint32_t worst_shard_live_runs, uint32_t growth_ticks) {
  if (worst_shard_live_runs >= RED_RUNS || (previous_level == 2 && worst_shard_live_runs >= RED_CLEAR_RUNS)) return 2;
  if (worst_shard_live_runs >= AMBER_RUNS || growth_ticks >= AMBER_TICKS) return 1;
  return 0;
}

// Holds the calling writer until the gate opens, the evictor proves useless or the time is up. It
// does not report which of these happened: the caller has to read `backpressure` again afterwards,
// as `EngineLimitPass` does.
void engine_dedup_backpressure_wait(LedgerEngine* engine) {
  if (engine == nullptr || engine->config.dedup_hot_hard_limit_entries == 0) return;
  AdmissionGates& g = engine->write.admission;
  if (g.backpressure.load(std::memory_order_acquire) == 0) return;
  uint64_t start = ledger_mono_ns();
  uint64_t deadline = start + uint64_t(g.backpressure_wait_max_ms) * 1000000ULL;
  // Read before the waiter counts itself: whoever sees the count has seen the cycle this wait starts from.
  uint32_t cycles_at_start = g.evictor_cycles.load(std::memory_order_acquire);
  // Must precede the futex wait, because the evictor skips the wake when it finds this count at 0.
  g.backpressure_waiters.fetch_add(1);
  for (;;) {
    // Read before the gate is tested. If a cycle ends after this read, the futex word no longer
    // equals `seen` and the wait returns at once, so that wake cannot be lost.
    uint32_t seen = g.evictor_cycles.load(std::memory_order_acquire);
    if (g.backpressure.load(std::memory_order_acquire) == 0) break;
    // No evictor, or one that can no longer move anything: waiting would not open the gate.
    if (g.evictor_alive.load(std::memory_order_acquire) == 0) break;
    if (engine_dedup_backpressure_hopeless(cycles_at_start, seen, g.evictor_progress.load(std::memory_order_acquire)))
      break;
    uint64_t now = ledger_mono_ns();
    if (now >= deadline) break;
    // Sleeps in slices of at most 100 ms, so an evictor that dies without a wake is noticed at the
    // next turn. With 250 ms left and no wake the slices are 100, 100 and 50 ms.
    uint64_t left = std::min<uint64_t>(deadline - now, 100000000ULL);
    struct timespec timeout = {time_t(left / 1000000000ULL), long(left % 1000000000ULL)};
    ledger_futex_wait(&g.evictor_cycles, seen, &timeout);
  }
  // Each way out of the loop is a `break` to here, so the waiter count is given back on all of
  // them. A `return` inside the loop would leave it raised for good.
  g.backpressure_waiters.fetch_sub(1);
  g.backpressure_waits_total.fetch_add(1);
  g.backpressure_wait_ns_total.fetch_add(ledger_mono_ns() - start);
}

// The fill is in hundredths of a percent, hence the factor 100 on the percent constants. The delay
// climbs in a straight line from 0 at the pacing mark, so halfway through the band it is half of
// `ENGINE_RING_PACE_MAX_NS`. `UINT64_MAX` is not a duration but the signal to hold, and must never
// reach `sleep_ns`.
uint64_t engine_wal_ring_pace_ns(uint32_t fill_bp) {
  if (fill_bp < ENGINE_RING_PACE_FROM_PCT * 100) return 0;
  if (fill_bp >= ENGINE_RING_HOLD_FROM_PCT * 100) return UINT64_MAX;
  // Cannot be 0 here: a fill that passed both tests lies at or above the lower mark and below the
  // upper one, so the two differ.
  uint64_t band = (ENGINE_RING_HOLD_FROM_PCT - ENGINE_RING_PACE_FROM_PCT) * 100;
  return ENGINE_RING_PACE_MAX_NS * (fill_bp - ENGINE_RING_PACE_FROM_PCT * 100) / band;
}

namespace {

// The pacing of the fullest lane now.
uint64_t ring_pace_now(WalState* wal) {
  // The maximum lets one lane at the hold mark stop the writer whatever the others show, since
  // `UINT64_MAX` beats any delay. With no lanes the answer is 0.
  uint64_t pace = 0;
  uint32_t lanes = wal_lane_count(wal);
  for (uint32_t lane = 0; lane < lanes; lane++)
    pace = std::max(pace, engine_wal_ring_pace_ns(wal_ring_fill_bp(wal, lane)));
  return pace;
}

// Both fields are needed because `tv_nsec` must stay below one second. A signal can end the sleep
// early, and the remainder is not slept.
void sleep_ns(uint64_t ns) {
  struct timespec ts = {time_t(ns / 1000000000ULL), long(ns % 1000000000ULL)};
  nanosleep(&ts, nullptr);
}

}  // namespace

// Switching it off also frees writers already in a hold, as their loop reads the flag again after
// each 2 ms slice.
void engine_set_wal_ring_pacing(LedgerEngine* engine, int on) {
  if (engine != nullptr) engine->write.admission.ring_pacing.store(on != 0 ? 1 : 0, std::memory_order_release);
}

// Returns the nanoseconds really spent, which `EngineLimitPass` passes on so that the second delay
// is shortened by them. It is 0 when there is no open WAL, pacing is off or the ring is below the
// pacing mark.
uint64_t engine_wal_ring_pace(LedgerEngine* engine) {
  if (engine == nullptr || engine->wal == nullptr || engine->wal_opened.load(std::memory_order_acquire) == 0) return 0;
  AdmissionGates& g = engine->write.admission;
  if (g.ring_pacing.load(std::memory_order_acquire) == 0) return 0;
  uint64_t pace = ring_pace_now(engine->wal);
  if (pace == 0) return 0;
  uint64_t start = ledger_mono_ns();
  if (pace != UINT64_MAX) {
    // A plain delay is slept once and the ring is not looked at again afterwards.
    sleep_ns(pace);
  } else {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "wal_ring_hold",
                       "[engine] the WAL ring is %u %% full or more: writes are held until a checkpoint frees it "
                       "(at most %u ms each), and slowed from %u %%; checkpoints are not keeping up with the write "
                       "rate\n",
                       unsigned(ENGINE_RING_HOLD_FROM_PCT), unsigned(g.ring_hold_max_ms),
                       unsigned(ENGINE_RING_PACE_FROM_PCT));
    uint64_t deadline = start + uint64_t(g.ring_hold_max_ms) * 1000000ULL;
    // Bounded: the hold ends at its deadline whatever the ring does, and at once when the engine halts or the
    // checkpoint worker stops.
    while (pace == UINT64_MAX && engine_halted(engine) == 0 && g.ring_pacing.load(std::memory_order_acquire) != 0 &&
           ledger_mono_ns() < deadline) {
      sleep_ns(RING_HOLD_SLICE_NS);
      // Once the fullest lane drops below the hold mark the loop ends, and the smaller delay now
      // in `pace` is not slept on top of the hold.
      pace = ring_pace_now(engine->wal);
    }
  }
  const uint64_t waited = ledger_mono_ns() - start;
  g.ring_paced_total.fetch_add(1, std::memory_order_relaxed);
  g.ring_paced_ns_total.fetch_add(waited, std::memory_order_relaxed);
  return waited;
}

// Pacing begins a quarter of the way from the target to the hard limit. With a target of 1000 and
// a limit of 2000 it starts above 1250, and 1625 resident entries give half the maximum delay. At
// 2000 it returns 0, because from there the hard limit itself holds the writers. The first test
// also rules out a negative difference and a zero divisor, and covers a limit of 0.
uint64_t engine_dedup_resident_pace_ns(uint64_t resident, uint64_t hot_target, uint64_t hard_limit) {
  if (hot_target == 0 || hard_limit <= hot_target || resident >= hard_limit) return 0;
  uint64_t from = hot_target + (hard_limit - hot_target) / 4;
  if (resident <= from) return 0;
  return ENGINE_RESIDENT_PACE_MAX_NS * (resident - from) / (hard_limit - from);
}

// Sleeps only what the ring has not already cost: a delay of 5 ms after a ring wait of 3 ms leaves
// 2 ms, and after 6 ms nothing.
void engine_dedup_resident_pace(LedgerEngine* engine, uint64_t waited_ns) {
  if (engine == nullptr) return;
  AdmissionGates& g = engine->write.admission;
  if (g.evictor_alive.load(std::memory_order_acquire) == 0) return;
  // This is the total of the last complete recount, so the delay follows the index with a lag of
  // up to one full scan.
  uint64_t pace = engine_dedup_resident_pace_ns(g.resident_counted.load(std::memory_order_relaxed),
                                                engine->config.dedup_hot_target_entries,
                                                engine->config.dedup_hot_hard_limit_entries);
  if (pace <= waited_ns) return;
  pace -= waited_ns;
  sleep_ns(pace);
  g.resident_paced_total.fetch_add(1, std::memory_order_relaxed);
  g.resident_paced_ns_total.fetch_add(pace, std::memory_order_relaxed);
}

// Marks the thread for the lifetime of the object and puts the earlier mark back at the end, so
// passes can nest. It must be destroyed on the thread that created it and in reverse order of
// creation, since the mark is thread-local. A null engine leaves the mark untouched.
EngineLimitPass::EngineLimitPass(LedgerEngine* engine, bool wait) : saved(tl_limit_passed) {
  if (engine == nullptr) return;
  // One delay, the larger of the two: the ring's and the resident index's each slow the writers enough alone.
  if (wait) engine_dedup_resident_pace(engine, engine_wal_ring_pace(engine));
  if (wait) engine_dedup_backpressure_wait(engine);
  // Read after the waits, so a writer whose wait ended at its deadline with the gate still closed
  // gets no pass and its items are refused in the idempotency step.
  tl_limit_passed = engine->write.admission.backpressure.load(std::memory_order_acquire) == 0 ? engine : nullptr;
}

EngineLimitPass::~EngineLimitPass() { tl_limit_passed = saved; }

// Two cycles are required because the first to finish may have begun before the wait did. The
// unsigned difference survives a wrap of the counter: a start of 4294967295 and a current value of
// 1 give 2.
bool engine_dedup_backpressure_hopeless(uint32_t cycles_at_start, uint32_t cycles_seen, uint8_t progress) {
  return uint32_t(cycles_seen - cycles_at_start) >= 2 && progress == 0;
}

void engine_dedup_backpressure_cycle_done(LedgerEngine* engine, bool progress) {
  if (engine == nullptr) return;
  AdmissionGates& g = engine->write.admission;
  // Progress is stored before the cycle count goes up, so a waiter that sees the new count also
  // sees the progress of that cycle or a later one. In the other order it could judge a new cycle
  // by the old result and give up too early.
  g.evictor_progress.store(progress ? 1 : 0, std::memory_order_release);
  g.evictor_cycles.fetch_add(1, std::memory_order_acq_rel);
  // Wakes every waiter, as each one checks the gate and its own deadline for itself. The wake
  // follows the increment, so a woken thread finds a changed count.
  if (g.backpressure_waiters.load(std::memory_order_acquire) != 0) ledger_futex_wake(&g.evictor_cycles, INT32_MAX);
}

// Turns the store's compaction debt into the level that the idempotency step reads. The growth
// count is updated with separate loads and stores, so it relies on one thread refreshing at a
// time.
void engine_dedup_refresh_compaction_pressure(LedgerEngine* engine) {
  if (engine == nullptr || engine->dedup_store == nullptr) return;
  AdmissionGates& g = engine->write.admission;
  DedupCompactionDebt debt{};
  dedup_store_compaction_debt(engine->dedup_store, &debt);
  // No live runs and nothing owed clears the level directly, without going through the red
  // hysteresis.
  if (debt.max_shard_live_runs == 0 && debt.pending_bytes == 0) {
    g.compaction_level.store(0);
    return;
  }
  uint64_t prev = g.owed_bytes_prev.load();
  uint64_t entry_bytes = debt.live_bytes;
  // Growth counts only when the debt is also more than an eighth of the live bytes, so small
  // stores do not turn amber over trifles. With 800 MB live, a rise from 90 to 95 MB resets the
  // count and one from 100 to 110 MB adds a tick.
  if (debt.pending_bytes > prev && debt.pending_bytes > entry_bytes / 8) {
    uint32_t t = g.growth_ticks.load();
    if (t < TICKS_MAX) g.growth_ticks.store(t + 1);
  } else {
    g.growth_ticks.store(0);
  }
  g.owed_bytes_prev.store(debt.pending_bytes);
  // Taken before the new level is stored: it feeds the hysteresis and limits the red and recovery
  // lines to one per change.
  uint8_t previous = g.compaction_level.load();
  uint32_t runs = debt.max_shard_live_runs;
  if (runs >= RED_RUNS || (previous == 2 && runs >= RED_CLEAR_RUNS)) {
    g.compaction_level.store(2);
    if (previous != 2) {
      g.red_episodes.fetch_add(1);
      ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_compaction_red",
                         "[dedup-run] compaction cannot keep pace: shard %u holds %u live runs (RED at %u, clears "
                         "below %u; lookups fail closed at %u), %u merges in flight, %llu MB owed — reducing "
                         "admissions until it catches up\n",
                         unsigned(debt.worst_shard), runs, RED_RUNS, RED_CLEAR_RUNS, LOOKUP_FAIL_RUNS,
                         unsigned(debt.active_merges), (unsigned long long)(debt.pending_bytes / 1000000));
    }
    return;
  }
  // Leaving red does not mean going straight to 0: a shard that falls from 72 to 55 runs gets
  // level 1, which still sheds calls.
  uint8_t level = (g.growth_ticks.load() > AMBER_TICKS - 1 || runs >= AMBER_RUNS) ? 1 : 0;
  g.compaction_level.store(level);
  if (previous == 2) {
    ledger_log_message(LOG_LEVEL_INFO, "dedup", "dedup_compaction_recovered",
                       "[dedup-run] compaction caught up: worst shard %u live runs, %llu MB owed — admissions "
                       "restored\n",
                       unsigned(debt.worst_shard), (unsigned long long)(debt.pending_bytes / 1000000));
  }
}

// Counts the resident entries a few partitions at a time, so that no single writer pays for a walk
// over the whole index. The result is a sum of readings taken at different moments, not a
// snapshot.
LedgerEngine* engine_dedup_scan_step(LedgerEngine* engine) {
  if (engine == nullptr) return engine;
  AdmissionGates& g = engine->write.admission;
  uint64_t limit = engine->config.dedup_hot_hard_limit_entries;
  PartitionIndex* index = &engine->partition_index;
  if (limit == 0 || index->slabs == nullptr || index->partition_count == 0) return engine;
  // Whoever finds the flag set leaves at once instead of waiting. The flag is what protects the
  // cursor and the running sum, so any return added below must clear it first, or counting stops
  // for good.
  if (g.scan_busy.exchange(1) != 0) return engine;
  if (g.scan_cursor >= index->partition_count) {
    g.scan_cursor = 0;
    g.scan_sum = 0;
  }
  uint32_t end = g.scan_cursor + RECOUNT_PARTITIONS_PER_STEP;
  if (end > index->partition_count) end = index->partition_count;
  for (uint32_t p = g.scan_cursor; p < end; p++)
    g.scan_sum += index->slabs[p].live.load();
  g.scan_cursor = end;
  // The gate is judged on a full pass alone; a partial sum would look too small and open it
  // wrongly.
  if (end >= index->partition_count) {
    g.resident_counted.store(g.scan_sum, std::memory_order_relaxed);
    // Reaching the limit exactly already closes the gate, and the next full count below it opens
    // it again, with no margin between the two.
    bool on = g.scan_sum >= limit;
    g.backpressure.store(on ? 1 : 0);
    // Set here and not cleared when the gate reopens, so it records that the limit was reached at
    // some time.
    if (on) g.hard_limit_seen.store(1);
    g.scan_cursor = 0;
    g.scan_sum = 0;
  }
  g.scan_busy.store(0);
  return engine;
}
