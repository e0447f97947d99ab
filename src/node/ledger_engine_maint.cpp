// The engine's three maintenance threads (dedup evictor, TTL reaper, query repair), the floor sweep, the
// headroom estimator and the stale-pending report.
// Invariant: every decision takes its clock as an argument (the threads are thin shells that read the clock and
// sleep in slices of at most 100 ms, checking their stop flag); hot-ring slots change only under their spin
// byte and partition entries only under their partition lock. Started and joined by engine start/shutdown.
#include "node/ledger_engine_maint.h"

#include <math.h>
#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_recovery_latch.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "node/ledger_engine_metrics.h"
#include "node/ledger_engine_start.h"
#include "query/ledger_query_state.h"
#include "twophase/ledger_pending.h"
#include "wal/wal.h"

namespace {

constexpr uint64_t NS_PER_MS = 1000000ULL;
constexpr uint64_t NS_PER_S = 1000000000ULL;
// The query repair thread's poll sleep. It also sets the pace of the stale-pending report, which
// counts polls and not time.
constexpr uint64_t SLEEP_SLICE_NS = 100 * NS_PER_MS;
constexpr uint64_t EVICTOR_IDLE_NS = 250 * NS_PER_MS;
// Fewer identities than this, moved or waiting, are left for after the idle sleep.
constexpr uint64_t EVICTOR_AGAIN_MIN_IDS = 4096;
// One extra sweep slice is earned for this much time spent in the eviction step, see
// engine_dedup_sweep_slices.
constexpr uint64_t SWEEP_SLICE_COST_NS = 25 * NS_PER_MS;
constexpr uint32_t SWEEP_SLICE_PARTITIONS = 64;
constexpr uint64_t EVICTOR_REPORT_EVERY = 20;
// A wedge has to last longer than this before its first warning, so a short spell at the limit
// ends without a log line.
constexpr uint64_t WEDGE_AFTER_NS = 30 * NS_PER_S;
constexpr uint64_t WEDGE_WARN_EVERY_NS = 60 * NS_PER_S;
constexpr uint64_t HEADROOM_EVERY_NS = 10 * NS_PER_S;
constexpr uint64_t HEADROOM_WARN_EVERY_NS = 60 * NS_PER_S;
constexpr double HEADROOM_SOON_S = 600.0;
// The streak must exceed this, so the sixth growing window in a row is the first that can warn:
// about a minute of steady growth at one window per 10 s.
constexpr uint32_t HEADROOM_WINDOWS_BEFORE_WARN = 5;
constexpr uint64_t TTL_SWEEP_DEFAULT_NS = 60 * NS_PER_S;
constexpr uint64_t GROWER_STALL_NS = 10 * NS_PER_S;
constexpr uint64_t GROWER_WARN_EVERY_NS = 60 * NS_PER_S;
constexpr uint64_t REAPER_BACKOFF_MAX_NS = 30 * NS_PER_S;
// Bounds the shift of a 64-bit interval so that the product fits easily in the 128-bit
// intermediate, however many passes have failed.
constexpr uint32_t REAPER_BACKOFF_MAX_SHIFT = 16;
constexpr uint64_t REAPER_MIN_WAIT_NS = NS_PER_MS;
constexpr uint32_t COLD_REPAIR_MAX = 4;
constexpr uint64_t COLD_BACKOFF_MAX_MS = 3600ULL * 1000ULL;
constexpr uint32_t QUERY_RETRY_MAX_S = 60;
// At 100 ms per poll this is about one report a minute. Steps that do repair work are not counted,
// so a busy thread reports later.
constexpr uint32_t QUERY_POLLS_PER_REPORT = 600;
constexpr uint64_t STALE_DETAIL_QUIET_NS = 15ULL * 60ULL * NS_PER_S;
constexpr uint32_t STALE_HOLDS_SHOWN = 5;
// The kernel's own ioprio values, defined here because the call is made through syscall(): the
// class sits above the low 13 bits, which hold the priority within the class.
constexpr int IOPRIO_CLASS_IDLE = 3;
constexpr int IOPRIO_CLASS_SHIFT = 13;
constexpr int IOPRIO_WHO_PROCESS = 1;

void slot_lock(HotRingSlot* slot) { engine_hot_slot_lock(slot); }
void slot_unlock(HotRingSlot* slot) { engine_hot_slot_unlock(slot); }

// The phases in which a transfer has reached its end. A pending reservation is not among them, so
// the floor sweep leaves its ring slot live however old it is.
bool phase_retirable(uint8_t phase) { return phase == PHASE_POSTED || phase == PHASE_VOIDED || phase == PHASE_EXPIRED; }

// Sums the counters of both eviction paths, so a before and after comparison works whichever path
// the configuration selects. The two loads are separate, so the sum is good for spotting growth
// and is not an exact snapshot.
uint64_t evictor_cap_hits(LedgerEngine* engine) {
  return engine->write.eviction.capped_batches.load() + engine->dedup_index.counters.cap_hits.load();
}

// The seq of the published state snapshot this node's state rests on: nothing below it needs replaying.
uint64_t snapshot_boundary_seq(const LedgerEngine* engine) { return engine_snapshot_index(engine); }

// Serves both kinds of warning. When only the lag estimate exceeds the limit, r.soon is 0 and the
// text says the limit is not projected to be reached, then adds that the lag alone holds more than
// the limit.
void log_evictor_headroom(LedgerEngine* engine, const DedupHeadroomResult& r, const DedupHeadroomAnswer& a) {
  const NodeConfig& c = engine->config;
  ledger_log_message(
      LOG_LEVEL_WARN, "dedup", "dedup_resident_headroom",
      "[dedup] the resident dedup index is on course for dedup_hot_hard_limit_entries (%llu), where new transfers "
      "are shed with ERR_CAPACITY: resident %llu (hot target %llu), growing at least %.0f/s for %u windows of 10 s "
      "(%s); ingest %.0f identities/s x D1 durable lag %.1f s (%llu batches) keeps %llu resident%s. The D1 "
      "indexer's publish rate bounds the drain (dedup_index_publish_ns_total); raise the limit, or find what slows "
      "the publish. Warning only: nothing is shed by this check\n",
      (unsigned long long)c.dedup_hot_hard_limit_entries, (unsigned long long)r.resident,
      (unsigned long long)c.dedup_hot_target_entries, r.min_growth, r.windows,
      r.soon && isfinite(a.seconds_to_limit) ? "reaches it in under 10 min" : "not projected to reach it", r.ingest,
      r.lag_seconds, (unsigned long long)r.lag_batches, (unsigned long long)r.lag_held,
      r.over_limit ? ", more than the limit" : "");
}

// Linux accepts at most 15 characters plus the terminator. A longer name is refused, and as the
// result is dropped here the thread would silently keep its old name.
void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Headroom estimator.

DedupHeadroomAnswer engine_dedup_headroom_window(DedupHeadroomWindow* state, uint64_t now_ns, uint64_t resident,
                                                 uint64_t batch_seq, uint64_t taken_in, uint64_t covered_seq,
                                                 uint64_t hot_target, uint64_t hard_limit, DedupHeadroomResult* out) {
  // Callers that want only the answer may pass null. The local stands in so that the code below
  // can write its results without testing the pointer each time.
  DedupHeadroomResult local{};
  if (out == nullptr) out = &local;
  *out = DedupHeadroomResult{};
  out->resident = resident;
  if (state == nullptr) return {0, 0.0};
  // The first sample, or a clock that has not moved forward, only sets the baseline: there is no
  // interval to divide by, and the unsigned subtraction below would wrap. valid stays 0, so the
  // caller does not publish rates.
  if (state->previous_ns == 0 || state->previous_ns >= now_ns) {
    state->previous_ns = now_ns;
    state->resident = resident;
    state->batch_seq = batch_seq;
    state->taken_in = taken_in;
    return {0, 0.0};
  }
  double dt = double(now_ns - state->previous_ns) / double(NS_PER_S);
  // A counter that went backwards gives a rate of 0 here and in the two rates below. Without the
  // comparison the unsigned difference would wrap to a huge number.
  double batch_rate = batch_seq > state->batch_seq ? double(batch_seq - state->batch_seq) / dt : 0.0;
  bool grew = resident > state->resident;
  double growth = grew ? double(resident - state->resident) / dt : 0.0;
  double ingest = taken_in > state->taken_in ? double(taken_in - state->taken_in) / dt : 0.0;
  // Example: batch_seq went from 800 to 1000 in 10 s, which is 20 batches/s. With covered_seq at
  // 400 the lag is 600 batches, or 30 s. At an ingest of 5000 identities/s the index must hold
  // 150000 of them until they are covered.
  uint64_t lag_batches = batch_seq > covered_seq ? batch_seq - covered_seq : 0;
  double lag_seconds = batch_rate > 0.0 ? double(lag_batches) / batch_rate : 0.0;
  double held = ingest * lag_seconds;
  // The constant is 2 to the power of 64. Converting a double of that size or more to uint64_t is
  // undefined behaviour, so such an estimate is pinned to the maximum first.
  uint64_t lag_held = held >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(held);
  out->valid = 1;
  out->growth = growth;
  out->ingest = ingest;
  out->lag_batches = lag_batches;
  out->lag_seconds = lag_seconds;
  out->lag_held = lag_held;
  // The sample becomes the next window's baseline before any of the returns below, so each window
  // is measured against the one just before it even when a warning is held back.
  state->previous_ns = now_ns;
  state->resident = resident;
  state->batch_seq = batch_seq;
  state->taken_in = taken_in;

  // A streak counts consecutive windows that grew while above the hot target. Growth below the
  // target is normal filling, and a single flat or shrinking window starts the count again.
  if (grew && resident > hot_target) {
    if (state->windows == 0) {
      state->windows = 1;
      state->min_growth = growth;
    } else {
      state->windows++;
      // The slowest growth of the streak is kept, so the projection below understates the pace and
      // one burst cannot bring the limit near by itself.
      state->min_growth = std::min(state->min_growth, growth);
    }
  } else {
    state->windows = 0;
    state->min_growth = 0.0;
  }
  out->windows = state->windows;
  out->min_growth = state->min_growth;

  // At the limit there is nothing left to project, and the wedge check covers that state.
  // Returning here also keeps hard_limit - resident from wrapping. A hard_limit of 0 (no limit
  // configured) ends here too, since every count reaches it, so it never warns.
  if (resident >= hard_limit) return {0, INFINITY};
  out->over_limit = lag_held > hard_limit ? 1 : 0;
  // One quiet period is shared by both warnings below: whichever fires first silences the other
  // for the same minute.
  bool quiet = state->last_warn_ns != 0 && now_ns - state->last_warn_ns < HEADROOM_WARN_EVERY_NS;
  double seconds = INFINITY;
  // Example: limit 10000000, resident 7000000 and a slowest growth of 6000/s give 500 s. That is
  // under 600 s, so the sixth growing window warns.
  if (state->windows > HEADROOM_WINDOWS_BEFORE_WARN && state->min_growth > 0.0) {
    seconds = double(hard_limit - resident) / state->min_growth;
    if (seconds < HEADROOM_SOON_S) {
      // Set even when the warning is held back, so the result describes the situation and the
      // answer's first field says whether to log it.
      out->soon = 1;
      if (quiet) return {0, seconds};
      state->last_warn_ns = now_ns;
      return {1, seconds};
    }
  }
  // Independent of the streak: even a flat index is reported when the current lag multiplied by
  // the ingest would not fit under the limit. seconds may still be INFINITY here.
  if (out->over_limit && !quiet) {
    state->last_warn_ns = now_ns;
    return {1, seconds};
  }
  return {0, seconds};
}

// ---------------------------------------------------------------------------------------------------------
// Dedup evictor.

int engine_dedup_wedge_step(DedupWedgeState* state, uint64_t now_ns, int wedged, uint64_t* seconds_out) {
  if (seconds_out != nullptr) *seconds_out = 0;
  // Any cycle that is not wedged resets the start, so the 30 s must be one unbroken spell.
  if (!wedged) {
    state->start_ns = 0;
    // last_warn_ns doubles as the mark that a warning went out. CLEARED is therefore answered
    // once, and only after a warning; a shorter wedge ends unannounced.
    if (state->last_warn_ns != 0) {
      state->last_warn_ns = 0;
      return DEDUP_WEDGE_CLEARED;
    }
    return DEDUP_WEDGE_NONE;
  }
  if (state->start_ns == 0) {
    state->start_ns = now_ns;
    return DEDUP_WEDGE_NONE;
  }
  uint64_t ran = now_ns > state->start_ns ? now_ns - state->start_ns : 0;
  // Example: a wedge first seen at 0 s and stepped every second warns at 31 s, then at 91 s and
  // 151 s, with the full duration in seconds_out each time.
  if (ran <= WEDGE_AFTER_NS) return DEDUP_WEDGE_NONE;
  if (state->last_warn_ns != 0 && now_ns - state->last_warn_ns < WEDGE_WARN_EVERY_NS) return DEDUP_WEDGE_NONE;
  state->last_warn_ns = now_ns;
  if (seconds_out != nullptr) *seconds_out = ran / NS_PER_S;
  return DEDUP_WEDGE_WARN;
}

// Decides how many slices of 64 partitions one cycle sweeps, never less than one. With 1024
// partitions a full pass is 16 slices: a 10 ms step gets 1, a 130 ms step gets 130 / 25 = 5, a 2 s
// step is cut to 16, and an index over its hot target gets 16 at once.
uint32_t engine_dedup_sweep_slices(uint64_t step_ns, uint32_t partition_count, bool over_target) {
  // Rounded up so that a partial last slice counts: 65 partitions need 2 slices. Zero partitions
  // give 0, which the max calls below lift to 1.
  uint64_t full_pass = (uint64_t(partition_count) + SWEEP_SLICE_PARTITIONS - 1) / SWEEP_SLICE_PARTITIONS;
  if (over_target) return uint32_t(std::max<uint64_t>(1, full_pass));
  if (step_ns < SWEEP_SLICE_COST_NS) return 1;
  uint64_t paced = step_ns / SWEEP_SLICE_COST_NS;
  return uint32_t(std::max<uint64_t>(1, std::min(full_pass, paced)));
}

// Tells whether another cycle should follow without the idle sleep. A cycle that moved nothing
// always sleeps, even with writers waiting, because repeating it at once would only spin.
bool engine_dedup_evictor_work_left(int64_t moved, uint64_t backlog, uint64_t resident, uint64_t hot_target,
                                    uint32_t waiters) {
  if (moved <= 0) return false;
  return backlog >= EVICTOR_AGAIN_MIN_IDS || (uint64_t(moved) >= EVICTOR_AGAIN_MIN_IDS && resident > hot_target) ||
         waiters != 0;
}

// The progress flag handed to the backpressure side. A cycle that moved nothing still counts as
// progress when identities are queued or a batch has been assigned but not yet published, since
// later cycles then have something to take. A failed cycle does not count.
bool engine_dedup_evictor_progress(int64_t moved, uint64_t backlog, uint64_t assigned_seq, uint64_t published_seq) {
  if (moved < 0) return false;
  return moved > 0 || backlog != 0 || assigned_seq > published_seq;
}

void dedup_evictor_log_stats(LedgerEngine* engine, const char* reason, int level) {
  if (engine == nullptr) return;
  const IdentityEviction& ev = engine->write.eviction;
  // EVICT_BATCH_BUCKETS has to stay at 7 to match this array and the eight values in the format:
  // fewer would print unset entries, more would write past the end.
  unsigned long long hist[8];
  hist[0] = engine->maint.evict_empty_cycles.load();
  for (uint32_t b = 0; b < EVICT_BATCH_BUCKETS; b++)
    hist[b + 1] = ev.batch_buckets[b].load();
  ledger_log_message(level, "engine", "engine_runtime_event",
                     "[dedup-evictor] stats(%s): cycles=%llu entries=%llu cap_hits=%llu max_batch=%u "
                     "persist_ns_total=%llu persist_ns_max=%llu "
                     "hist[0,1-16,17-32,33-64,65-128,129-256,257-512,513+]=%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu\n",
                     reason, (unsigned long long)ev.passes.load(), (unsigned long long)ev.evicted_entries.load(),
                     (unsigned long long)evictor_cap_hits(engine), unsigned(ev.largest_batch.load()),
                     (unsigned long long)ev.publish_ns_total.load(), (unsigned long long)ev.publish_ns_longest.load(),
                     hist[0], hist[1], hist[2], hist[3], hist[4], hist[5], hist[6], hist[7]);
  // The index counters belong to the WAL-driven path, so the second line is left out when the
  // other eviction path is configured.
  if (!engine->config.dedup_eviction_wal_index) return;
  const DedupIndexCounters& c = engine->dedup_index.counters;
  ledger_log_message(level, "dedup", "dedup_index_stats",
                     "[dedup-index] stats(%s): frames=%llu entries=%llu decoded=%llu terminal=%llu skipped=%llu "
                     "replay_dups=%llu hot_removals=%llu lag=%llu publish_ns_max=%llu batch=%u batch_hwm=%u "
                     "backlog=%llu batch_grows=%llu batch_shrinks=%llu\n",
                     reason, (unsigned long long)c.frames.load(), (unsigned long long)c.entries.load(),
                     (unsigned long long)c.decoded.load(), (unsigned long long)c.terminal.load(),
                     (unsigned long long)c.skipped.load(), (unsigned long long)c.replay_dups.load(),
                     (unsigned long long)c.hot_removals.load(), (unsigned long long)c.lag.load(),
                     (unsigned long long)c.publish_ns_max.load(), unsigned(c.batch.load()),
                     unsigned(c.batch_hwm.load()), (unsigned long long)c.backlog.load(),
                     (unsigned long long)c.batch_grows.load(), (unsigned long long)c.batch_shrinks.load());
}

// One evictor round: move identities out through the configured path, sweep the partitions,
// refresh the admission pressure, check for a wedge, sample the headroom, then choose between
// sleeping, running again and ending the thread. now_ns drives the warning schedules, while the
// durations are measured with fresh clock reads.
int dedup_evictor_cycle(LedgerEngine* engine, DedupEvictorLocal* local, uint64_t now_ns) {
  const NodeConfig& cfg = engine->config;
  EngineMaintState& m = engine->maint;
  IdentityEviction& ev = engine->write.eviction;
  // Counting starts at 1, so the periodic statistics come at cycles 20, 40 and so on, and the
  // fault report at 1, 21, 41 if those cycles failed.
  local->cycle++;
  uint64_t cycle_start = ledger_mono_ns();
  // Taken before the work, so that the checks further down can tell what this cycle added from
  // what was already counted.
  uint64_t cap_before = evictor_cap_hits(engine);
  uint64_t proof_before = ev.sweep_proven.load();

  // Negative means the step failed, otherwise it is the number of identities moved. The sweep
  // below runs in both cases.
  int64_t r =
      cfg.dedup_eviction_wal_index ? engine_dedup_index_committed_adaptive(engine) : engine_dedup_maybe_evict(engine);
  uint64_t step_end = ledger_mono_ns();
  uint64_t step_ns = step_end - cycle_start;
  m.evict_step_ns_total.fetch_add(step_ns);

  // Over the hot target the sweep takes a whole pass, so a partition never waits several cycles for its turn
  // while the writers fill it.
  uint32_t slices = engine_dedup_sweep_slices(step_ns, engine->partition_index.partition_count,
                                              engine_partition_live_total(engine) > cfg.dedup_hot_target_entries);
  int64_t released = 0;
  bool sweep_failed = false;
  // The first failing slice ends the sweep. What earlier slices released stays in released and
  // still counts for the wedge check.
  for (uint32_t i = 0; i < slices; i++) {
    int64_t s = engine_dedup_sweep_partitions(engine, SWEEP_SLICE_PARTITIONS);
    if (s < 0) {
      sweep_failed = true;
      break;
    }
    released += s;
  }
  if (slices > 1) m.evict_extra_slices.fetch_add(slices - 1);
  uint64_t sweep_end = ledger_mono_ns();
  uint64_t sweep_ns = sweep_end - step_end;
  m.evict_sweep_ns_total.fetch_add(sweep_ns);
  // The sweep released something and flagged itself saturated, so the next round starts without
  // the idle sleep.
  bool skip_sleep = released > 0 && ev.sweep_saturated.load() != 0;
  // A failed sweep leaves r at the step's own count and does not turn the cycle into a failed one:
  // only a failing step makes r negative.
  if (r >= 0 && !sweep_failed) r += released;

  // Both pressure states are recomputed after the sweep and before the cycle is reported done, so
  // that report follows a refresh that already counts what this cycle released.
  engine_dedup_refresh_backpressure(engine);
  engine_dedup_refresh_compaction_pressure(engine);
  engine_dedup_backpressure_cycle_done(
      engine, engine_dedup_evictor_progress(r, engine->dedup_index.counters.backlog.load(),
                                            wal_lane_assigned_seq(engine->wal, 0), engine->published_batch_seq.load()));

  uint64_t limit = cfg.dedup_hot_hard_limit_entries;
  // Read after the sweep. The wedge check, the headroom sample and the decision to run again all
  // use this one count.
  uint64_t resident = engine_partition_live_total(engine);
  if (limit != 0) {
    // engine_dedup_refresh_backpressure above has just set the admission's at-limit flag from this count.
    bool at_limit = resident >= limit;
    // Being at the limit is not enough. The sweep must also have released nothing and proven
    // nothing: a new proof counts as movement even when no entry went with it.
    bool wedged = at_limit && released <= 0 && ev.sweep_proven.load() == proof_before;
    uint64_t seconds = 0;
    int wedge = engine_dedup_wedge_step(&local->wedge, now_ns, wedged ? 1 : 0, &seconds);
    if (wedge == DEDUP_WEDGE_CLEARED) {
      ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_sweep_wedge_cleared",
                         "[dedup-evictor] the sweep is releasing entries again (resident %llu, hard limit %llu)\n",
                         (unsigned long long)resident, (unsigned long long)limit);
    } else if (wedge == DEDUP_WEDGE_WARN) {
      ledger_log_message(
          LOG_LEVEL_WARN, "dedup", "dedup_sweep_wedged",
          "[dedup-evictor] resident index %llu >= dedup_hot_hard_limit_entries %llu for %llu s with NO entry the "
          "sweep could release: none over budget is flagged durable and none could be proven in the run tier "
          "(proof misses so far %llu, not-durable visits %llu). Every new transfer is refused with ERR_CAPACITY "
          "until this clears; it does not clear on its own if the tier lacks the resident identities\n",
          (unsigned long long)resident, (unsigned long long)limit, (unsigned long long)seconds,
          (unsigned long long)ev.sweep_proof_failures.load(), (unsigned long long)ev.sweep_unproven.load());
    }
  }

  // Cycles may follow each other without a pause, so the estimator is fed at most every 10 s. Much
  // shorter windows would turn ordinary jitter into growth rates.
  if (local->headroom_last_ns == 0 || now_ns - local->headroom_last_ns >= HEADROOM_EVERY_NS) {
    local->headroom_last_ns = now_ns;
    DedupHeadroomResult hr{};
    // The index's pushed counter serves as the intake and its durable_seq as the covered position,
    // so the lag is the distance from the published batches to what the index has made durable.
    DedupHeadroomAnswer answer = engine_dedup_headroom_window(
        &local->headroom, now_ns, resident, engine->published_batch_seq.load(),
        engine->dedup_index.counters.pushed.load(), engine->dedup_index.counters.durable_seq.load(),
        cfg.dedup_hot_target_entries, limit, &hr);
    // The first sample has no rates yet. Skipping it keeps the two gauges at their earlier values
    // instead of writing zeros.
    if (hr.valid) {
      m.resident_growth_per_s.store(uint64_t(hr.growth));
      m.resident_lag_held.store(hr.lag_held);
    }
    if (answer.warn) {
      m.headroom_warnings.fetch_add(1);
      log_evictor_headroom(engine, hr, answer);
    }
  }

  int verdict = DEDUP_EVICTOR_SLEEP;
  // A failed step on a halted engine ends the thread, as retrying cannot help there. On a running
  // engine the verdict stays SLEEP, so the retry comes after the idle pause.
  if (r < 0) {
    if (engine_halted(engine) != 0) return DEDUP_EVICTOR_EXIT;
    if (local->cycle % EVICTOR_REPORT_EVERY == 1) dedup_evictor_log_stats(engine, "evict-fault-retry", LOG_LEVEL_WARN);
    m.evict_cycles.fetch_add(1);
  } else {
    uint64_t cap_now = evictor_cap_hits(engine);
    if (local->cycle % EVICTOR_REPORT_EVERY == 0) {
      // The periodic line is raised to a warning when batches have hit their cap since the last
      // periodic report, not merely since the last cycle.
      int level = cap_now > local->cap_hits_reported ? LOG_LEVEL_WARN : LOG_LEVEL_INFO;
      dedup_evictor_log_stats(engine, "periodic", level);
      local->cap_hits_reported = cap_now;
    }
    m.evict_cycles.fetch_add(1);
    // Empty cycles become the first histogram bucket of the statistics line; the other buckets are
    // filled by the eviction code.
    if (r == 0) m.evict_empty_cycles.fetch_add(1);
    bool work_left = engine_dedup_evictor_work_left(
        r, engine->dedup_index.counters.backlog.load(), resident, cfg.dedup_hot_target_entries,
        engine->write.admission.backpressure_waiters.load(std::memory_order_acquire));
    // A batch cut short by its cap means more was waiting, so the next cycle follows at once. The
    // test of r keeps a cycle that hit the cap without moving anything from looping without a
    // pause.
    if (cap_now > cap_before && r > 0) {
      m.evict_capped_cycles.fetch_add(1);
      verdict = DEDUP_EVICTOR_AGAIN;
    } else if (skip_sleep || work_left) {
      verdict = DEDUP_EVICTOR_AGAIN;
    }
  }
  uint64_t book_ns = ledger_mono_ns() - sweep_end;
  if (book_ns > sweep_ns) m.evict_book_ns_total.fetch_add(book_ns);
  return verdict;
}

// evictor_alive is 1 only between the start delay and the end of the loop. Before and after that,
// waiting writers must not count on this thread to make room.
void* dedup_evictor_thread_fn(void* arg) {
  set_thread_name("odb-evict");
  LedgerEngine* engine = static_cast<LedgerEngine*>(arg);
  const std::atomic<uint8_t>* stop = &engine->threads.evictor_stop;
  if (engine->config.dedup_evict_io_idle) {
    long tid = syscall(SYS_gettid);
    // With the process selector, Linux takes a thread id here, so only the evictor's disk priority
    // drops. A refusal is just logged and the thread goes on at normal priority.
    long rc = syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, int(tid), IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
    ledger_log_message(LOG_LEVEL_INFO, "engine", "engine_runtime_event", "[dedup-evictor] io_idle requested: %s\n",
                       rc == 0 ? "applied" : "unavailable (normal priority)");
  }
  ledger_log_message(LOG_LEVEL_INFO, "engine", "engine_runtime_event", "[dedup-evictor] started\n");
  // The sleep watches the stop flag, so a shutdown during the start delay does not wait it out;
  // the loop below is then never entered.
  engine_thread_sleep(stop, uint64_t(engine->config.dedup_evict_start_delay_ms) * NS_PER_MS);
  engine->write.admission.evictor_alive.store(1, std::memory_order_release);
  DedupEvictorLocal local{};
  while (stop->load() == 0) {
    int verdict = dedup_evictor_cycle(engine, &local, ledger_mono_ns());
    if (verdict == DEDUP_EVICTOR_EXIT) break;
    if (verdict == DEDUP_EVICTOR_SLEEP) {
      // Timed by the clock and not added as a fixed 250 ms, because a stop can cut the sleep
      // short.
      uint64_t start = ledger_mono_ns();
      engine_thread_sleep(stop, EVICTOR_IDLE_NS);
      engine->maint.evict_idle_ns_total.fetch_add(ledger_mono_ns() - start);
    }
  }
  // Writers waiting at the hard limit stop waiting for a thread that is gone.
  engine->write.admission.evictor_alive.store(0, std::memory_order_release);
  // Called after evictor_alive is cleared, so whoever reacts to this last report already sees that
  // no further cycle will come.
  engine_dedup_backpressure_cycle_done(engine, false);
  dedup_evictor_log_stats(engine, "final", LOG_LEVEL_INFO);
  ledger_log_message(LOG_LEVEL_INFO, "engine", "engine_runtime_event", "[dedup-evictor] stopped\n");
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Floor sweep and hot-ring aging.

void resident_sweep_expire_cb(void* context, const uint8_t* id) {
  FloorSweepContext* ctx = static_cast<FloorSweepContext*>(context);
  if (ctx == nullptr || id == nullptr) return;
  // Counts the index entry whether or not the ring still holds the same id; hot_expired counts the
  // ring slots separately.
  ctx->retired++;
  HotRingSlot* slot = engine_hot_ring_slot_for(&ctx->engine->write.hot_ring, id);
  if (slot == nullptr) return;
  slot_lock(slot);
  // The slot is found before its lock is taken, and another id may occupy it. State and full id
  // are therefore compared under the lock, or an unrelated live transfer could be expired.
  if (slot->state == HOT_RING_LIVE && memcmp(slot->id, id, 32) == 0) {
    slot->state = HOT_RING_EXPIRED;
    ctx->hot_expired++;
  }
  slot_unlock(slot);
}

// Cold runs may be dropped only up to the lower of the two positions: batches after the snapshot
// can be replayed and must still find their identities. Example: bound 900 with a snapshot at 700
// gives 700. With no snapshot (0) nothing is dropped.
uint64_t engine_floor_drop_ceiling(uint64_t bound, uint64_t snapshot_boundary_seq) {
  return std::min(bound, snapshot_boundary_seq);
}

// Walks the whole ring holding one slot's lock at a time, so writers are held up briefly. A
// deadline of 0 means none, and a slot whose deadline equals now_hlc stays live until the clock
// has passed it.
uint64_t engine_hot_ring_expire_deadlines(LedgerEngine* engine, uint64_t now_hlc) {
  if (engine == nullptr) return 0;
  HotRing& ring = engine->write.hot_ring;
  uint64_t expired = 0;
  for (uint32_t i = 0; ring.slots != nullptr && i < ring.slot_count; i++) {
    HotRingSlot* slot = &ring.slots[i];
    slot_lock(slot);
    if (slot->state == HOT_RING_LIVE && slot->deadline != 0 && slot->deadline < now_hlc) {
      slot->state = HOT_RING_EXPIRED;
      expired++;
    }
    slot_unlock(slot);
  }
  return expired;
}

// Retires identities at or below the purge floor in three places: the hot ring, the resident
// partitions and the cold runs. Answers the entries retired from the last two, 0 when there is no
// floor or it is not yet in force, or -1 when the cold drop failed.
int64_t engine_idem_floor_sweep(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  EngineMaintState& m = engine->maint;
  uint64_t floor = engine_idem_purge_floor(engine);
  if (floor == 0) return 0;
  bool in_force = engine_idem_retire_floor(engine) == floor;

  HotRing& ring = engine->write.hot_ring;
  uint64_t aged = 0;
  for (uint32_t i = 0; ring.slots != nullptr && i < ring.slot_count; i++) {
    HotRingSlot* slot = &ring.slots[i];
    slot_lock(slot);
    // Slots without a seq cannot be placed relative to the floor and are left alone, as are
    // transfers that are still pending.
    if (slot->state == HOT_RING_LIVE && slot->seq != 0 && slot->seq <= floor && phase_retirable(slot->phase)) {
      slot->state = HOT_RING_EXPIRED;
      aged++;
    }
    slot_unlock(slot);
  }
  m.floor_hot_expired.fetch_add(aged);
  // A floor recorded beyond the log's end belongs to a history this node has not replayed yet: retiring
  // identities by it could re-admit transfers the log still holds.
  if (!in_force) return 0;

  // Held through the scan and the cold drop: it guards the floor_scanned fields and keeps two
  // sweeps from overlapping. The ring pass above does without it because it relies on the slot
  // locks.
  std::lock_guard<std::mutex> hold(m.floor_mutex);
  uint64_t bound = floor;
  // With the index active, only what it has made durable may be retired. Example: floor 1000 and
  // durable_seq 800 give limit and bound 800. With the index inactive the limit stays at the
  // maximum and the floor alone decides.
  uint64_t limit = UINT64_MAX;
  if (engine->dedup_index.active.load() != 0) {
    limit = engine->dedup_index.counters.durable_seq.load();
    bound = std::min(floor, limit);
  }
  // Read before the scan. If an install changes the state while the scan runs, the recorded
  // generation no longer matches and the next sweep scans again.
  uint64_t generation = engine->write.install_generation.load();
  uint64_t retired = 0;
  // The full partition scan is skipped when the same floor was already applied completely to the
  // same installed state.
  if (!m.floor_scanned_valid || m.floor_scanned != floor || m.floor_scanned_generation != generation) {
    FloorSweepContext ctx{engine, 0, 0};
    uint64_t scan_floor = floor;
    partition_scan_expired_upto(&engine->partition_index, &scan_floor, limit, resident_sweep_expire_cb, &ctx);
    retired = ctx.retired;
    m.floor_retired.fetch_add(retired);
    m.floor_hot_expired.fetch_add(ctx.hot_expired);
    // Only a scan that could go all the way to the floor is remembered. In the example above the
    // durable limit stopped it at 800, so the next sweep scans again once more is durable.
    if (limit >= floor) {
      m.floor_scanned = floor;
      m.floor_scanned_generation = generation;
      m.floor_scanned_valid = 1;
    }
  }

  // Recomputed even when the scan was skipped, because the snapshot boundary and the durable
  // position can advance while the floor stays put.
  uint64_t ceiling = engine_floor_drop_ceiling(bound, snapshot_boundary_seq(engine));
  m.floor_drop_ceiling.store(ceiling);
  uint64_t dropped = 0;
  if (ceiling != 0 && engine->dedup_store != nullptr) {
    uint32_t runs = 0, kept = 0;
    int64_t rc = dedup_store_floor_drop(engine->dedup_store, ceiling, &runs, &kept);
    // The scan result is already recorded at this point, so the next sweep can repeat just the
    // cold drop.
    if (rc < 0) return -1;
    dropped = uint64_t(rc);
    m.floor_cold_runs_dropped.fetch_add(runs);
    m.floor_cold_dropped.fetch_add(dropped);
  }
  return int64_t(retired + dropped);
}

// ---------------------------------------------------------------------------------------------------------
// TTL reaper.

uint64_t engine_ttl_reaper_wait_ns(uint64_t pass_interval_ns, uint32_t failed_passes, uint64_t pass_took_ns,
                                   uint64_t now_ns, uint64_t next_sweep_ns) {
  uint64_t wait;
  // After failures the interval doubles with each one up to 30 s. Example: 500 ms gives 1 s after
  // one failed pass, 2 s after two, and from the sixth on 32 s or more is cut to 30 s.
  if (failed_passes > 0) {
    uint32_t shift = std::min(failed_passes, REAPER_BACKOFF_MAX_SHIFT);
    // Widened to 128 bits because shifting a large configured interval by up to 16 could lose its
    // top bits in 64.
    unsigned __int128 backoff = (unsigned __int128)pass_interval_ns << shift;
    wait = backoff > REAPER_BACKOFF_MAX_NS ? REAPER_BACKOFF_MAX_NS : uint64_t(backoff);
  } else if (pass_took_ns > pass_interval_ns) {
    // A pass that overran its interval still yields for 1 ms, so a reaper that is behind does not
    // take a whole core.
    wait = REAPER_MIN_WAIT_NS;
  } else {
    wait = pass_interval_ns - pass_took_ns;
  }
  // The wait never runs past the next floor sweep, so a 30 s backoff of the expiry pass cannot
  // delay the sweeps. A sweep that is already due gives 0.
  uint64_t until_sweep = next_sweep_ns > now_ns ? next_sweep_ns - now_ns : 0;
  return std::min(wait, until_sweep);
}

// One reaper round: the grower check, the sweeps when they are due, then the reserve expiry pass,
// which runs every time. Answers how long to sleep before the next round, where 0 means at once.
uint64_t ttl_reaper_pass(LedgerEngine* engine, TtlReaperLocal* local, uint64_t now_ns, uint64_t sweep_interval_ns,
                         uint64_t pass_interval_ns) {
  uint64_t waited_ms = 0;
  PartitionIndex* index = &engine->partition_index;
  // The stall is tested every pass but logged at most once a minute. grower_stall_warnings
  // therefore counts warnings logged, not passes that saw the stall.
  if (partition_grower_stalled(index, now_ns, GROWER_STALL_NS, &waited_ms) != 0 &&
      (local->last_stall_warn_ns == 0 || now_ns - local->last_stall_warn_ns >= GROWER_WARN_EVERY_NS)) {
    local->last_stall_warn_ns = now_ns;
    __atomic_add_fetch(&index->grower_stall_warnings, 1, __ATOMIC_RELAXED);
    ledger_log_message(LOG_LEVEL_WARN, "storage", "partition_grower_stalled",
                       "[pidx] the idempotency-slab grower (odb-idx-grow) has not swept for %llu ms while flagged "
                       "work waits. It is the only reclaimer of tombstones: a capped slab under churn without it "
                       "fills to used == capacity and every miss then walks the whole sprig. Watch "
                       "partition_worst_used against partition_worst_capacity and partition_probe_length_max\n",
                       (unsigned long long)waited_ms);
  }
  // One reading serves the deadline sweep and the expiry pass, so both judge expiry by the same
  // moment.
  uint64_t hlc = engine_hlc_now(engine);
  int swept = 0;
  // next_sweep_ns starts at 0, so the first round after start sweeps immediately.
  if (now_ns >= local->next_sweep_ns) {
    engine_idem_floor_sweep(engine);  // a failed floor drop is simply tried again at the next sweep
    engine_hot_ring_expire_deadlines(engine, hlc);
    engine_dedup_uncovered_tick(engine);
    local->next_sweep_ns = now_ns + sweep_interval_ns;
    swept = 1;
  }
  uint64_t start = ledger_mono_ns();
  engine_reserve_expiry_pass(engine, hlc, swept);
  uint64_t took = ledger_mono_ns() - start;
  return engine_ttl_reaper_wait_ns(pass_interval_ns, engine_reserve_expiry_failed_passes(engine), took, now_ns + took,
                                   local->next_sweep_ns);
}

void* ttl_reaper_thread_fn(void* arg) {
  set_thread_name("odb-ttl");
  LedgerEngine* engine = static_cast<LedgerEngine*>(arg);
  const std::atomic<uint8_t>* stop = &engine->threads.reaper_stop;
  // A configured interval of 0 means the 60 s default and does not switch the sweep off.
  uint64_t sweep_interval =
      engine->config.ttl_sweep_interval_ns ? engine->config.ttl_sweep_interval_ns : TTL_SWEEP_DEFAULT_NS;
  uint64_t pass_interval = ledger_config_reserve_expiry_interval_ns(&engine->config);
  ledger_log_message(LOG_LEVEL_INFO, "engine", "engine_runtime_event", "[ttl-reaper] started\n");
  TtlReaperLocal local{};
  while (stop->load() == 0) {
    uint64_t wait = ttl_reaper_pass(engine, &local, ledger_mono_ns(), sweep_interval, pass_interval);
    if (wait != 0) engine_thread_sleep(stop, wait);
  }
  ledger_log_message(LOG_LEVEL_INFO, "engine", "engine_runtime_event", "[ttl-reaper] stopped\n");
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Query repair.

uint64_t engine_cold_repair_backoff_ms(uint32_t cooldown_ms, uint32_t repair_count) {
  // Doubles the cooldown once more than the repairs already made: 1000 ms gives 2000 for the first
  // repair and 16000 for the fourth. The loop stops as soon as the cap is passed, so a large
  // repair_count cannot overflow it.
  uint64_t backoff = cooldown_ms != 0 ? cooldown_ms : 1000;
  for (uint64_t i = 0; i <= uint64_t(repair_count) && backoff <= COLD_BACKOFF_MAX_MS; i++)
    backoff *= 2;
  return std::min(backoff, COLD_BACKOFF_MAX_MS);
}

// The order of the tests matters. A spent repair budget is answered even during the backoff, and
// the backoff is tested before the damage, so a caller may pass 0 for damaged while no repair is
// due without it being taken for undamaged stores. Only RUN changes the count and the next time.
ColdRepairDecision engine_cold_repair_decide(uint32_t repair_count, uint64_t next_repair_ns, uint64_t now_ns,
                                             uint32_t damaged, uint32_t cooldown_ms) {
  ColdRepairDecision d{COLD_REPAIR_WAIT, repair_count, next_repair_ns, 0};
  if (repair_count >= COLD_REPAIR_MAX) {
    d.action = COLD_REPAIR_EXHAUSTED;
    return d;
  }
  if (now_ns < next_repair_ns) return d;
  if (damaged == 0) {
    d.action = COLD_REPAIR_CLEAN;
    return d;
  }
  d.action = COLD_REPAIR_RUN;
  d.backoff_ms = engine_cold_repair_backoff_ms(cooldown_ms, repair_count);
  d.next_ns = now_ns + d.backoff_ms * NS_PER_MS;
  d.count_after = repair_count + 1;
  return d;
}

namespace {

// Needs engine->query to be set; cold store slots that are not open are skipped.
uint32_t cold_damaged_total(LedgerEngine* engine) {
  uint32_t total = 0;
  for (IndexColdStore* store : engine->query->cold_stores)
    if (store != nullptr) total += ledger_cold_store_damaged(store);
  return total;
}

// Brings the derived indexes forward to seq without a full rebuild. It answers AGAIN in every
// case, because the follow-up, such as a full repair after a failure, is found in the flags by the
// next step.
int query_catchup(LedgerEngine* engine, uint64_t seq) {
  QueryState& q = *engine->query;
  uint64_t start = ledger_mono_ns();
  int rc = engine_rebuild_query_index_tail_catchup(engine, seq);
  uint64_t ms = (ledger_mono_ns() - start) / NS_PER_MS;
  // Clear only this request: a newer one that arrived meanwhile still runs.
  uint64_t expected = seq;
  engine->query_flags.catchup_seq.compare_exchange_strong(expected, 0);
  if (rc == 0) {
    // A catch-up that took under a millisecond is stored as 1, so the gauge is not 0 after a
    // completed one.
    if (ms == 0) ms = 1;
    engine->maint.query_catchups_done.fetch_add(1);
    engine->maint.query_catchup_last_ms.store(ms);
    ledger_log_message(
        LOG_LEVEL_WARN, "engine", "query_index_catchup_done",
        "[query-repair] query-index catch-up from the checkpoint at seq=%llu through seq=%llu done "
        "in %llums; derived reads %s\n",
        (unsigned long long)q.checkpoint_seq.load(), (unsigned long long)seq, (unsigned long long)ms,
        ledger_query_state_reads_safe(engine) ? "reopened" : "stay closed (a repair was requested meanwhile)");
    return QUERY_REPAIR_AGAIN;
  }
  // Giving way (-2) or being stopped is not treated as a failure: nothing is invalidated and
  // nothing is logged.
  if (rc == -2 || engine->threads.qrepair_stop.load() != 0) return QUERY_REPAIR_AGAIN;
  // Reads may have been reopened by other work in the meantime, and then no repair is asked for.
  // Otherwise the invalidation does so, and the state is read again for the log text.
  if (!ledger_query_state_reads_safe(engine)) ledger_query_state_invalidate(engine);
  bool safe = ledger_query_state_reads_safe(engine) != 0;
  ledger_log_message(
      LOG_LEVEL_WARN, "engine", "query_index_catchup_failed",
      "[query-repair] query-index catch-up through seq=%llu %s after %llums; %s\n", (unsigned long long)seq,
      rc == -4 ? "superseded by a full rebuild" : "failed", (unsigned long long)ms,
      safe ? "derived reads are open" : "a full repair runs instead; derived reads stay closed until it completes");
  return QUERY_REPAIR_AGAIN;
}

int query_repair_run(LedgerEngine* engine, QueryRepairLocal* local, uint64_t now_ns, uint32_t* sleep_s_out) {
  EngineQueryFlags& q = engine->query_flags;
  // Both flags are cleared before the target seq is read. A request that arrives during the
  // rebuild sets them again and is noticed after it, where clearing them later would lose it.
  q.repair_requested.store(0);
  q.repair_pending.store(0);
  uint64_t seq = engine->published_batch_seq.load();
  ledger_log_message(LOG_LEVEL_INFO, "engine", "engine_runtime_event",
                     "[query-repair] rebuilding derived query indexes in background through seq=%llu\n",
                     (unsigned long long)seq);
  int rc = engine_rebuild_query_index_with_mode(engine, seq, 0, 1);
  // The rebuild gave way to a snapshot install. The request is put back, but no failure is counted
  // and the retry delay does not grow.
  if (rc == -2) {
    q.repair_requested.store(1);
    return QUERY_REPAIR_GATE_WAIT;
  }
  if (rc != 0) {
    q.repair_requested.store(1);
    engine->maint.query_repair_failures.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "engine", "query_repair_failed",
                       "[query-repair] rebuild failed; retrying in %us\n", local->retry_delay_s);
    *sleep_s_out = local->retry_delay_s;
    local->retry_delay_s = std::min(local->retry_delay_s * 2, QUERY_RETRY_MAX_S);
    return QUERY_REPAIR_RETRY;
  }
  // now_ns was read before the rebuild started, so the cool-down runs from the start of a repair
  // and not from its end.
  q.last_repair_ns.store(now_ns);
  if (q.repair_requested.exchange(0) != 0 || q.repair_pending.load() != 0) {
    // A request that arrived while the rebuild ran waits out the cool-down with reads closed.
    q.repair_pending.store(1);
    q.reads_closed.store(1);
  }
  ledger_log_message(LOG_LEVEL_INFO, "engine", "engine_runtime_event", "[query-repair] repair complete\n");
  local->retry_delay_s = 1;
  return QUERY_REPAIR_AGAIN;
}

}  // namespace

// Performs at most one action per call, in a fixed order: stop, catch-up, cold damage, requested
// repair, cooled-down pending repair, periodic report. The returned code tells the thread how long
// to pause before it looks again.
int query_repair_step(LedgerEngine* engine, QueryRepairLocal* local, uint64_t now_ns, uint32_t* sleep_s_out) {
  EngineQueryFlags& q = engine->query_flags;
  if (sleep_s_out != nullptr) *sleep_s_out = 0;
  uint32_t scratch = 0;
  if (sleep_s_out == nullptr) sleep_s_out = &scratch;
  // A zeroed local would otherwise stay at 0, as doubling 0 gives no delay, and failures would be
  // retried without a pause.
  if (local->retry_delay_s == 0) local->retry_delay_s = 1;
  if (engine->threads.qrepair_stop.load() != 0) return QUERY_REPAIR_EXIT;

  uint64_t catchup = q.catchup_seq.load();
  bool requested = q.repair_requested.load() != 0;
  if (catchup != 0) {
    // A full rebuild covers whatever the catch-up would have done, so the catch-up is dropped. The
    // exchange clears just the seq read above and leaves a newer request in place.
    if (requested || q.repair_pending.load() != 0) {
      uint64_t expected = catchup;
      q.catchup_seq.compare_exchange_strong(expected, 0);
      q.repairs_suppressed_total.fetch_add(1);
      ledger_log_message(LOG_LEVEL_INFO, "engine", "query_index_catchup_superseded",
                         "[query-repair] query-index catch-up through seq=%llu superseded by a pending full repair\n",
                         (unsigned long long)catchup);
      return QUERY_REPAIR_AGAIN;
    }
    if (engine_halted(engine) != 0) return QUERY_REPAIR_EXIT;
    return query_catchup(engine, catchup);
  }

  // Skipped when a full repair is already requested, since that rebuild deals with the damage
  // without using up one of the cold repairs.
  if (!requested && q.cold_damage.load() != 0) {
    uint32_t count = q.cold_repair_count.load();
    bool due = now_ns >= q.next_cold_repair_ns.load();
    // The stores are asked for their damage only when a repair is due. Before that the 0 passed in
    // has no effect, because the decision is to wait.
    ColdRepairDecision d =
        engine_cold_repair_decide(count, q.next_cold_repair_ns.load(), now_ns, due ? cold_damaged_total(engine) : 0,
                                  engine->config.query_repair_cooldown_ms);
    if (d.action == COLD_REPAIR_EXHAUSTED) {
      // The flag is dropped but the count stays, so damage reported later ends here again and does
      // not start a new round of repairs.
      q.cold_damage.store(0);
      ledger_log_message(LOG_LEVEL_WARN, "index", "cold_bad_repair_exhausted",
                         "[index-cold] a cold run failed verification again after %u repairs; not repairing again "
                         "(reads covering it use the segment scan; check the cold-tier disk)\n",
                         count);
    } else if (d.action == COLD_REPAIR_CLEAN) {
      q.cold_damage.store(0);
    } else if (d.action == COLD_REPAIR_RUN) {
      // Cleared before the rebuild, so damage found while it runs raises the flag again and is
      // judged against the new count and backoff.
      q.cold_damage.store(0);
      q.next_cold_repair_ns.store(d.next_ns);
      q.cold_repair_count.store(d.count_after);
      ledger_log_message(LOG_LEVEL_WARN, "index", "cold_bad_repair",
                         "[index-cold] a cold run failed body verification; repairing the query indexes (%u of at "
                         "most %u; next not before %llus)\n",
                         d.count_after, COLD_REPAIR_MAX, (unsigned long long)(d.backoff_ms / 1000));
      q.invalidations.fetch_add(1);
      ledger_query_repair_request(engine);
      q.reads_closed.store(1);
      // Lets the repair run in this same step, subject to the halt and install checks below,
      // instead of at the next one.
      requested = true;
    }
  }

  if (requested) {
    if (engine_halted(engine) != 0) return QUERY_REPAIR_EXIT;
    // While a snapshot install holds the rebuild gate a rebuild would only give way at once: wait the install out
    // without starting one (and without a log line per try).
    if (engine->query != nullptr && engine->query->install_gate_count.load() != 0) return QUERY_REPAIR_GATE_WAIT;
    return query_repair_run(engine, local, now_ns, sleep_s_out);
  }

  if (q.repair_pending.load() != 0) {
    uint64_t last = q.last_repair_ns.load();
    uint64_t cooldown_ns = uint64_t(engine->config.query_repair_cooldown_ms) * NS_PER_MS;
    // A pending repair becomes a requested one once the cool-down is over. It goes ahead at once
    // when no repair has run yet, or when the clock reads earlier than the last repair, where the
    // subtraction would wrap. Example: cool-down 5000 ms and last repair at 100 s, so the request
    // is made from 105 s on.
    if (last == 0 || now_ns < last || now_ns - last >= cooldown_ns) {
      q.repair_pending.store(0);
      q.repair_requested.store(1);
      return QUERY_REPAIR_AGAIN;
    }
  }
  local->polls++;
  if (local->polls >= QUERY_POLLS_PER_REPORT) {
    local->polls = 0;
    // Dead holds are reaped either way, because engine_warn_stale_pending reaps before it reports.
    if (engine->config.pending_reserve_alert_age_ns != 0) {
      engine_warn_stale_pending(engine);
    } else {
      engine_reap_dead_pending_holds(engine);
    }
  }
  return QUERY_REPAIR_POLL;
}

void* query_repair_thread_fn(void* arg) {
  set_thread_name("odb-qrepair");
  LedgerEngine* engine = static_cast<LedgerEngine*>(arg);
  const std::atomic<uint8_t>* stop = &engine->threads.qrepair_stop;
  ledger_log_message(LOG_LEVEL_INFO, "engine", "engine_runtime_event", "[query-repair] started\n");
  QueryRepairLocal local{1, 0};
  // AGAIN has no sleep of its own and goes straight into the next step. A gate wait pauses 1 ms so
  // the repair starts soon after the install, and an idle poll pauses 100 ms.
  for (;;) {
    uint32_t sleep_s = 0;
    int action = query_repair_step(engine, &local, ledger_mono_ns(), &sleep_s);
    if (action == QUERY_REPAIR_EXIT) break;
    if (action == QUERY_REPAIR_POLL) engine_thread_sleep(stop, SLEEP_SLICE_NS);
    if (action == QUERY_REPAIR_GATE_WAIT) engine_thread_sleep(stop, NS_PER_MS);
    if (action == QUERY_REPAIR_RETRY) {
      // Slept one second at a time with the stop flag tested in between, so a 60 s retry delay
      // does not hold up shutdown.
      for (uint32_t s = 0; s < sleep_s && stop->load() == 0; s++)
        engine_thread_sleep(stop, NS_PER_S);
    }
  }
  ledger_log_message(LOG_LEVEL_INFO, "engine", "engine_runtime_event", "[query-repair] stopped\n");
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Stale-pending report.

namespace {

// Says why a hold is still open, judged by its dedup phase. 255 is the report's own marker for an
// identity that was not found in the partition index.
const char* stale_phase_text(uint32_t phase) {
  if (phase == PHASE_PENDING) return "a reservation nobody resolved";
  if (phase >= 4 && phase <= 6) return "a LOCAL STAGE that never finalised -- in-memory only";
  if (phase == 255) return "no dedup entry: the hold has no identity here";
  return "terminal: the reaper should have taken it";
}

}  // namespace

// Logs one summary line, then up to five of the oldest holds with their dedup phase. The summary
// comes from the engine's metrics and the details from the pending cache, so the two can differ
// slightly.
void engine_warn_stale_pending(LedgerEngine* engine) {
  if (engine == nullptr) return;
  // Dead holds go first, so they are neither counted nor listed. This happens even when the report
  // is off.
  engine_reap_dead_pending_holds(engine);
  uint64_t alert_age_ns = engine->config.pending_reserve_alert_age_ns;
  if (alert_age_ns == 0) return;  // the report is off
  EngineMetrics* metrics = new EngineMetrics;
  engine_get_metrics(engine, metrics);
  uint64_t over = metrics->pending_reserve_over_threshold;
  uint64_t oldest_age = metrics->pending_reserve_oldest_age_ns;
  uint64_t backlog = metrics->reserve_expiry_overdue_backlog;
  delete metrics;
  if (over == 0) return;
  EngineMaintState& m = engine->maint;
  uint64_t now = ledger_mono_ns();
  uint64_t last_detail = m.stale_detail_logged_ns.load();
  // The short form is used only when details were logged within 15 minutes and the expiry backlog
  // is growing. Without a growing backlog, every report goes on to the detailed form.
  bool detail_recent = last_detail != 0 && now - last_detail < STALE_DETAIL_QUIET_NS;
  if (detail_recent && engine_reserve_expiry_backlog_growing(engine) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "stale_pending_reserve",
                       "[engine] WARN: %llu pending reservation(s) have been open longer than "
                       "pending_reserve_alert_age_ns (oldest_age_ns=%llu) while the reserve-expiry reaper is behind "
                       "(overdue backlog %llu, see reserve_expiry_backlog_growing): they are overdue reservations "
                       "waiting to be expired, not holds nobody resolved. Per-hold detail is withheld while the "
                       "reaper's backlog drains (at most 15 minutes at a time).",
                       (unsigned long long)over, (unsigned long long)oldest_age, (unsigned long long)backlog);
    return;
  }
  // Set before the details are gathered, so the quiet period starts even if the hold list turns
  // out empty or an install withholds it.
  m.stale_detail_logged_ns.store(now);
  ledger_log_message(LOG_LEVEL_WARN, "engine", "stale_pending_reserve",
                     "[engine] WARN: %llu pending reservation(s) have been open longer than "
                     "pending_reserve_alert_age_ns (oldest_age_ns=%llu). Each one is carried into every snapshot "
                     "from here on; issue commit or rollback, or investigate client health.",
                     (unsigned long long)over, (unsigned long long)oldest_age);
  PendingCacheEntry holds[STALE_HOLDS_SHOWN];
  uint32_t n = pc_oldest(engine, STALE_HOLDS_SHOWN, holds);
  uint64_t wall_ms = ledger_wall_now_ms();  // the clock the age figures above were taken at
  uint64_t alert_ms = alert_age_ns / NS_PER_MS;
  uint32_t kept = 0;
  uint64_t ages_ms[STALE_HOLDS_SHOWN] = {};
  for (uint32_t i = 0; i < n && i < STALE_HOLDS_SHOWN; i++) {
    uint64_t opened_ms = ledger_hlc_physical_ms(holds[i].hlc);
    uint64_t age_ms = wall_ms > opened_ms ? wall_ms - opened_ms : 0;
    // Ending the loop here relies on the holds arriving oldest first: once one is too young, the
    // rest are too. Example: with an alert age of 90 s, ages of 300, 120 and 40 s keep the first
    // two.
    if (age_ms < alert_ms) break;
    ages_ms[kept++] = age_ms;
  }
  if (kept == 0) return;
  // Tried and not waited for, so this thread does not block behind an install. An odd generation
  // means an install is in progress. The lock is then kept until the last hold has been looked up.
  std::unique_lock<std::mutex> report(m.pending_report_mutex, std::try_to_lock);
  if (!report.owns_lock() || (engine->write.install_generation.load() & 1) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "stale_pending_reserve_detail",
                       "[engine] per-hold detail withheld: a snapshot install is replacing this node's state, so "
                       "the holds' identities are not loaded yet\n");
    return;
  }
  PartitionIndex* index = &engine->partition_index;
  for (uint32_t i = 0; i < kept; i++) {
    const PendingCacheEntry& h = holds[i];
    // Stays 255 when there are no slabs or no used entry for the id.
    uint32_t phase = 255;
    if (index->slabs != nullptr && index->partition_count != 0) {
      // The partition stored with the hold is used when it is in range; otherwise it is derived
      // from the transfer id, so the slab index below stays within bounds.
      uint32_t p = h.partition < index->partition_count
                       ? h.partition
                       : partition_id_from_digest(h.transfer_id, index->partition_count);
      partition_lock(&index->slabs[p]);
      PartitionEntry* e = partition_probe(index, h.transfer_id, p);
      // The phase is copied out under the partition lock, because the entry may change or be
      // reused once it is released. Logging happens after the unlock, so writers do not wait for
      // it.
      if (e != nullptr && e->state == PARTITION_SLOT_USED) phase = e->phase;
      partition_unlock(&index->slabs[p]);
    }
    ledger_log_message(LOG_LEVEL_WARN, "engine", "stale_pending_reserve_detail",
                       "[engine] stale hold %02x%02x%02x%02x... amount=%lld opened at seq=%llu age=%llus "
                       "dedup_phase=%u (%s)\n",
                       h.transfer_id[0], h.transfer_id[1], h.transfer_id[2], h.transfer_id[3], (long long)h.amount,
                       (unsigned long long)h.stamp_seq, (unsigned long long)(ages_ms[i] / 1000), phase,
                       stale_phase_text(phase));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Metrics.

void engine_maint_get_metrics(LedgerEngine* engine, EngineMetrics* out) {
  if (engine == nullptr || out == nullptr) return;
  const EngineMaintState& m = engine->maint;
  // Each counter is loaded by itself while the threads keep running, so the values may come from
  // different cycles and need not add up exactly.
  out->dedup_sweep_paced_slices_total = m.evict_extra_slices.load();
  out->dedup_resident_growth_per_s = m.resident_growth_per_s.load();
  out->dedup_resident_need_entries = m.resident_lag_held.load();
  out->dedup_resident_headroom_warnings_total = m.headroom_warnings.load();
  out->dedup_evict_cycles_total = m.evict_cycles.load();
  out->dedup_evict_capped_cycles_total = m.evict_capped_cycles.load();
  out->dedup_evict_d1_ns_total = m.evict_step_ns_total.load();
  out->dedup_evict_sweep_ns_total = m.evict_sweep_ns_total.load();
  out->dedup_evict_book_ns_total = m.evict_book_ns_total.load();
  out->dedup_evict_sleep_ns_total = m.evict_idle_ns_total.load();
  // The request total is the invalidation counter, which also rises when the repair thread starts
  // a cold-run repair on its own.
  out->query_repair_requests_total = engine->query_flags.invalidations.load();
  out->query_repair_suppressed_total = engine->query_flags.repairs_suppressed_total.load();
}
