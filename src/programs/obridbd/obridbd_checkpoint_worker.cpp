// The checkpoint worker "odb-ckpt": feeds the warm mirror while idle and writes one committed-WAL checkpoint per
// request; the periodic, manual and final triggers that queue those requests; the shutdown hand-off thread.
// Invariant: one request at most is pending (a manual one folds into it, a periodic one is dropped while another
// is queued or running); the final checkpoint is bounded only by the engine's checkpoint deadline.
// Called by start-up (start, hand-off), the main loop (manual, periodic) and the shutdown (final, stop, join).
#include "programs/obridbd/obridbd_checkpoint_worker.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>

#include "apply/ledger_query_emit.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_mirror_audit.h"
#include "checkpoint/ledger_warm_feed.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "node/ledger_engine_metrics.h"
#include "query/ledger_query_state.h"
#include "wal/wal.h"

namespace {

// 8 << 20 is 8388608 bytes, so the worker asks for an 8 MiB stack instead of depending on the
// platform default.
constexpr size_t CHECKPOINT_WORKER_STACK_BYTES = size_t(8) << 20;
// The worker lock is released during a slice, but a request that arrives meanwhile is taken up
// only after the slice returns, so a larger slice means a longer delay before a checkpoint starts.
constexpr uint64_t WARM_FEED_SLICE_FRAMES = 4096;
constexpr uint64_t EMIT_SLICE_FRAMES = 256;  // frames of history the idle worker writes per step
constexpr auto IDLE_WAIT = std::chrono::milliseconds(20);
constexpr uint64_t FALLBACK_PRESSURE_MS = 30000;
constexpr uint64_t FALLBACK_MIN_MS = 30000;
constexpr uint64_t FALLBACK_SLOW_CHECKPOINT_MS = 600000;
// 60 s in nanoseconds. Ten times 60 s is 600000 ms, which equals FALLBACK_SLOW_CHECKPOINT_MS, so
// the fallback interval grows with checkpoint duration up to ten minutes and stays there without a
// jump.
constexpr uint64_t SLOW_CHECKPOINT_NS = 60000000000ULL;

// Writes one checkpoint for a taken request and logs it; answers the engine's result and the snapshot seq.
int run_checkpoint(CheckpointWorker* worker, uint8_t kind, uint64_t trigger_seq, uint8_t rotate,
                   uint64_t* snapshot_seq) {
  // Runs without the worker lock, so requests can be queued while the engine writes. The
  // trigger_seq goes into the log lines and is not passed to the engine calls. A negative result
  // is a failure, a positive one a deferral, and 0 a written checkpoint; the first two leave
  // *snapshot_seq at 0.
  LedgerEngine* engine = worker->engine;
  *snapshot_seq = 0;
  // The counter is cumulative, so it is sampled before the call; a different value afterwards
  // shows that a checkpoint was cut short in between.
  uint64_t bounded_before = engine->ckpt_committed->range_bounded_total.load();
  int result = rotate != 0 ? ledger_rotate_committed_wal_generation(engine, snapshot_seq)
                           : ledger_write_committed_wal_checkpoint(engine, snapshot_seq);
  const char* kind_name = checkpoint_trigger_kind_name(kind);
  if (result < 0) {
    char reason[CHECKPOINT_FAILURE_REASON_BYTES];
    checkpoint_last_failure_reason(engine, reason, sizeof reason);
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "async_snapshot_failed",
                       "%s committed-WAL checkpoint failed trigger_seq=%llu: %s", kind_name,
                       (unsigned long long)trigger_seq, reason);
    *snapshot_seq = 0;
  } else if (result > 0) {
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "async_snapshot_deferred",
                       "%s committed-WAL checkpoint deferred trigger_seq=%llu: no new committed target or pending "
                       "2PC reservations present",
                       kind_name, (unsigned long long)trigger_seq);
    *snapshot_seq = 0;
  } else {
    ledger_log_message(LOG_LEVEL_INFO, "snapshot", "async_snapshot_written",
                       "%s committed-WAL checkpoint written trigger_seq=%llu snapshot_seq=%llu", kind_name,
                       (unsigned long long)trigger_seq, (unsigned long long)*snapshot_seq);
    // Cut short of its target: the main loop asks for a continuation from here.
    if (*snapshot_seq != 0 && engine->ckpt_committed->range_bounded_total.load() != bounded_before) {
      // Hands the cut-off point to checkpoint_periodic_tick, which takes it with an exchange to 0.
      // A newer value replaces one that has not been taken yet.
      worker->bounded_seq.exchange(*snapshot_seq);
    }
  }
  return result;
}

// Queues a periodic request when none is queued or running: 1 queued, 0 dropped, -1 no worker.
int queue_periodic(CheckpointWorker* worker, uint64_t batch_seq, uint8_t rotate) {
  if (worker == nullptr || worker->alive == 0) return -1;
  std::lock_guard<std::mutex> guard(worker->lock);
  // A dropped request changes nothing here, and the callers leave their periodic state alone on 0,
  // so the trigger is still due at a later tick.
  if (worker->pending != 0 || worker->busy != 0) return 0;
  worker->trigger_seq = batch_seq;
  if (worker->kind == CHECKPOINT_TRIGGER_NONE) worker->kind = CHECKPOINT_TRIGGER_PERIODIC;
  // The flag is raised but not lowered here; the worker clears it when it takes the request.
  if (rotate != 0) worker->rotate = 1;
  worker->pending = 1;
  worker->wake.notify_one();
  return 1;
}

// The WAL ring as the decision sees it: pressure on any lane, and the usable bytes of all lanes.
void ring_view(LedgerEngine* engine, uint8_t* pressure, uint64_t* usable_sum) {
  *pressure = 0;
  *usable_sum = 0;
  // Without a WAL both outputs stay 0, which reads as no pressure and also makes ring_check return
  // early.
  if (engine->wal == nullptr) return;
  uint32_t lanes = wal_lane_count(engine->wal);
  for (uint32_t lane = 0; lane < lanes; lane++) {
    uint64_t in_use = 0;
    uint64_t usable = 0;
    (void)wal_ring_pressure_floor(engine->wal, lane, 100, &in_use, &usable);
    *usable_sum += usable;
    // A lane is under pressure from about a quarter full. Dividing first keeps the product from
    // overflowing and rounds the threshold down: 1050 usable bytes give 10 * 25 = 250. A lane with
    // no usable bytes is skipped, since 0 >= 0 would count as pressure. The loop goes on after a
    // hit because the sum needs every lane.
    if (*pressure == 0 && usable != 0 && in_use >= usable / 100 * 25) *pressure = 1;
  }
}

// Once per process: warns when the WAL written since the last request exceeds half the ring.
void ring_check(CheckpointPeriodicState* state, const CheckpointPeriodicInputs* in) {
  if (in->usable_ring_bytes == 0) return;
  // Unsigned subtraction, so the reference must come from the same growing counter as
  // wal_bytes_total. It is taken when a request is queued, and at init.
  uint64_t wal_bytes = in->wal_bytes_total - state->last_request_wal_bytes;
  // The ring has to hold about two intervals, so one interval may use half of it: with 1000 usable
  // bytes, 500 stays quiet and 501 warns. Returning here leaves ring_warned unset, so later
  // intervals are checked as well.
  if (wal_bytes <= in->usable_ring_bytes / 2) return;
  uint64_t batches = in->batch_seq > state->last_request_seq ? in->batch_seq - state->last_request_seq : 0;
  uint64_t elapsed_ms = in->now_ms > state->last_request_ms ? in->now_ms - state->last_request_ms : 0;
  // Keeps the rate in the message from dividing by zero when both times fall in the same
  // millisecond or the clock went back.
  if (elapsed_ms == 0) elapsed_ms = 1;
  ledger_log_message(
      LOG_LEVEL_WARN, "wal", "wal_ring_vs_checkpoint_tick",
      "the last checkpoint interval was %llu batches in %.1f s (%llu bytes of WAL; snapshot_interval_batches=%llu), "
      "but the WAL ring (%llu bytes usable) must hold ~2 intervals. obridbd checks the batch trigger only every ~10 "
      "s, so at the %.0f batches/s committed (a full ring caps that figure) the tick, not snapshot_interval_batches, "
      "sets the interval: the ring fills before a checkpoint frees it and writes get ERR_CAPACITY until one does. "
      "Raise wal_segment_count / wal_segment_bytes so the ring holds 2 x 10 s of WAL at this rate. Logged once",
      (unsigned long long)batches, double(elapsed_ms) / 1000.0, (unsigned long long)wal_bytes,
      (unsigned long long)in->interval_batches, (unsigned long long)in->usable_ring_bytes,
      double(batches) * 1000.0 / double(elapsed_ms));
  state->ring_warned = 1;
}

}  // namespace

// Writes history on the worker only when the engine's emit interval is 0 and query emission is
// active. A result above 0 makes the worker loop again at once instead of waiting.
uint64_t checkpoint_worker_emit_step(LedgerEngine* engine) {
  if (engine == nullptr || engine->config.query_emit_interval_us != 0 || engine_query_emit_active(engine) == 0) {
    return 0;
  }
  return engine_query_emit_drain_bounded(engine, EMIT_SLICE_FRAMES);
}

const char* checkpoint_trigger_kind_name(uint32_t kind) {
  switch (kind) {
    case CHECKPOINT_TRIGGER_PERIODIC:
      return "periodic";
    case CHECKPOINT_TRIGGER_MANUAL:
      return "manual";
    case CHECKPOINT_TRIGGER_FINAL:
      return "final";
    default:
      return "none";
  }
}

// The lock is held whenever the request fields are read or changed, and released around the feed,
// the emission and the checkpoint itself. That lets a manual request set pending again while a
// checkpoint runs; it is then served on the next turn of the loop.
void* checkpoint_worker_main(void* arg) {
  CheckpointWorker* worker = static_cast<CheckpointWorker*>(arg);
  pthread_setname_np(pthread_self(), "odb-ckpt");
  std::unique_lock<std::mutex> lock(worker->lock);
  for (;;) {
    if (worker->stop == 0 && worker->pending == 0) {
      // Idle: keep the mirror warm so the next checkpoint replays only what arrived since, and the history of the
      // committed frames written, which the checkpoint would otherwise drain all at once before its reclaim.
      lock.unlock();
      int64_t fed = ledger_checkpoint_warm_feed(worker->engine, WARM_FEED_SLICE_FRAMES);
      uint64_t emitted = checkpoint_worker_emit_step(worker->engine);
      lock.lock();
      // Progress on either side skips the wait but returns to the top, so a request is noticed
      // between slices. A negative feed result counts as no progress, which avoids spinning on an
      // error.
      if (fed > 0 || emitted > 0) continue;
      // The lock was released during the slice, so a request or stop may have been signalled with
      // nobody waiting. Without this second test that notification would be missed and the worker
      // would sleep out IDLE_WAIT; with it, control falls through to the code below.
      if (worker->stop == 0 && worker->pending == 0) {
        worker->wake.wait_until(lock, std::chrono::system_clock::now() + IDLE_WAIT);
        continue;
      }
    }
    // A request that is still pending is served before the thread exits. checkpoint_worker_stop
    // clears pending itself, so a normal stop does not start another checkpoint.
    if (worker->stop != 0 && worker->pending == 0) return nullptr;
    uint64_t trigger_seq = worker->trigger_seq;
    uint8_t kind = worker->kind;
    uint8_t rotate = worker->rotate;
    // Busy is set and pending cleared within one locked section. If the lock were released between
    // the two, queue_periodic or the final wait could see the worker as idle while it owns a
    // request.
    worker->busy = 1;
    worker->pending = 0;
    worker->trigger_seq = 0;
    worker->kind = CHECKPOINT_TRIGGER_NONE;
    worker->rotate = 0;
    lock.unlock();
    uint64_t snapshot_seq = 0;
    int result = run_checkpoint(worker, kind, trigger_seq, rotate, &snapshot_seq);
    lock.lock();
    worker->busy = 0;
    // Any negative engine result is folded to -1, while a positive deferral is kept as it is. The
    // result and the seq are stored before completions moves, because checkpoint_worker_final
    // reads them once it sees the count change.
    worker->last_result = result < 0 ? -1 : result;
    worker->last_snapshot_seq = result == 0 ? snapshot_seq : 0;
    worker->completions++;
    // The worker and checkpoint_worker_final share this condition variable, so every waiter is
    // woken to test its own predicate.
    worker->wake.notify_all();
  }
}

int checkpoint_worker_start(CheckpointWorker* worker, LedgerEngine* engine) {
  if (worker == nullptr || engine == nullptr || worker->alive != 0) return -1;
  // The fields are filled in before pthread_create because the new thread reads them straight
  // away.
  worker->engine = engine;
  worker->stop = 0;
  worker->pending = 0;
  worker->busy = 0;
  worker->kind = CHECKPOINT_TRIGGER_NONE;
  worker->trigger_seq = 0;
  worker->rotate = 0;
  worker->bounded_seq.store(0);
  worker->alive = 1;
  pthread_attr_t attributes;
  bool have_attributes = pthread_attr_init(&attributes) == 0;
  // If the attributes cannot be initialised, or the size is refused, the thread is still created
  // with a default stack size.
  if (have_attributes) (void)pthread_attr_setstacksize(&attributes, CHECKPOINT_WORKER_STACK_BYTES);
  int rc = pthread_create(&worker->thread, have_attributes ? &attributes : nullptr, checkpoint_worker_main, worker);
  if (have_attributes) pthread_attr_destroy(&attributes);
  if (rc != 0) {
    // Undoes the early mark, so queueing is refused, checkpoint_worker_stop does not join a thread
    // that was never created, and a later start may try again.
    worker->alive = 0;
    return -1;
  }
  return 0;
}

// Drops a queued request but lets a running checkpoint finish, since the join waits for it. A
// final checkpoint therefore has to be requested before this call. Once alive is 0, a second stop
// returns at once.
void checkpoint_worker_stop(CheckpointWorker* worker) {
  if (worker == nullptr || worker->alive == 0) return;
  {
    std::lock_guard<std::mutex> guard(worker->lock);
    worker->kind = CHECKPOINT_TRIGGER_NONE;
    worker->stop = 1;
    worker->pending = 0;
    worker->trigger_seq = 0;
    worker->wake.notify_one();
  }
  pthread_join(worker->thread, nullptr);
  worker->alive = 0;
}

// Spreads the first checkpoints of the voters over one interval. With an interval of 1000 and 2
// replicas there are 3 voters, so nodes 1, 2 and 3 get 0, 333 and 666. Node 4 would wrap round to
// 0. Multiplying before dividing keeps the fraction.
uint64_t checkpoint_stagger_compute(uint64_t interval_batches, uint64_t replica_count, uint32_t node_id) {
  if (interval_batches == 0 || replica_count == 0 || node_id == 0) return 0;
  uint64_t voters = replica_count + 1;
  return interval_batches * ((uint64_t(node_id) - 1) % voters) / voters;
}

void checkpoint_periodic_init(CheckpointPeriodicState* state, const NodeConfig* config, const EngineMetrics* metrics,
                              uint64_t now_ms) {
  *state = CheckpointPeriodicState{};
  // The batch trigger counts from the snapshot index, so batches after it already count towards
  // the first interval. The request references below start from the present instead, so the ring
  // warning measures only what this run writes.
  state->base_seq = metrics->snapshot_index_seq;
  state->last_periodic_ms = now_ms;
  state->last_request_ms = now_ms;
  state->last_request_wal_bytes = metrics->wal.bytes;
  state->last_request_seq = metrics->current_batch_seq;
  state->stagger =
      checkpoint_stagger_compute(config->snapshot_interval_batches, config->replica_count, config->node_id);
  if (state->stagger != 0) {
    ledger_log_message(LOG_LEVEL_INFO, "snapshot", "checkpoint_stagger",
                       "first periodic checkpoint offset by %llu batches (node %u of %llu voters)",
                       (unsigned long long)state->stagger, config->node_id,
                       (unsigned long long)(uint64_t(config->replica_count) + 1));
  }
}

int checkpoint_request_manual(CheckpointWorker* worker, CheckpointPeriodicState* state, const EngineMetrics* metrics,
                              uint64_t now_ms) {
  if (worker == nullptr || worker->alive == 0) {
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "manual_snapshot_failed", "SIGUSR1: failed to queue async snapshot");
    return -1;
  }
  uint64_t batch_seq = metrics->current_batch_seq;
  uint64_t queued_seq = 0;
  {
    std::lock_guard<std::mutex> guard(worker->lock);
    // A waiting request's seq can only be raised. A pending periodic request at 900 met by a
    // manual one at 950 becomes a manual request at 950. Its rotate flag is left alone, so a
    // rotation already asked for still happens.
    if (worker->pending == 0 || worker->trigger_seq < batch_seq) worker->trigger_seq = batch_seq;
    worker->kind = CHECKPOINT_TRIGGER_MANUAL;
    worker->pending = 1;
    // Copied under the lock because the worker may take the request and reset trigger_seq before
    // the log line is written.
    queued_seq = worker->trigger_seq;
    worker->wake.notify_one();
  }
  // The periodic base does not move: only the ring warning's reference does.
  state->last_request_ms = now_ms;
  state->last_request_wal_bytes = metrics->wal.bytes;
  state->last_request_seq = batch_seq;
  ledger_log_message(LOG_LEVEL_INFO, "snapshot", "manual_snapshot_queued",
                     "SIGUSR1: async snapshot queued trigger_seq=%llu", (unsigned long long)queued_seq);
  return 0;
}

// Picks between the time fallback, the batch trigger and a continuation. It changes the state even
// when it queues nothing: the continuation flag, the base and the refusal counter are updated on
// each call, so it should run once per tick.
CheckpointPeriodicDecision checkpoint_periodic_decide(CheckpointPeriodicState* state,
                                                      const CheckpointPeriodicInputs* in) {
  CheckpointPeriodicDecision decision{};
  uint64_t batch_seq = in->batch_seq;
  if (in->bounded_seq != 0) {
    // The flag stays set until a request is really queued, so a continuation survives a tick on
    // which the worker was busy. Pulling the base back makes the uncovered batches count as new:
    // with base 5000, cut-off 4200 and batch 5000, the node has advanced again.
    state->continue_flag = 1;
    if (in->bounded_seq < state->base_seq) state->base_seq = in->bounded_seq;
  }
  // Compares with the previous call, so a refusal counts for one decision and not for the rest of
  // the process.
  decision.refusing = in->rollover_refused_total > state->prev_rollover_refused ? 1 : 0;
  state->prev_rollover_refused = in->rollover_refused_total;
  bool pressure = decision.refusing != 0 || in->lane_pressure != 0;

  if (pressure) {
    decision.fallback_interval_ms = FALLBACK_PRESSURE_MS;
  } else if (in->last_checkpoint_ns >= SLOW_CHECKPOINT_NS) {
    decision.fallback_interval_ms = FALLBACK_SLOW_CHECKPOINT_MS;
  } else {
    // Ten times the last duration, at least 30 s: a 12 s checkpoint gives 120000 ms, while a 2 s
    // one gives 20000 and is raised to 30000. An unset duration of 0 also gives 30000.
    decision.fallback_interval_ms = in->last_checkpoint_ns / 1000000 * 10;
    if (decision.fallback_interval_ms < FALLBACK_MIN_MS) decision.fallback_interval_ms = FALLBACK_MIN_MS;
  }
  bool advanced = batch_seq > state->base_seq;
  // With base 5000, interval 1000 and stagger 333 the trigger is due from batch 6333. An interval
  // of 0 turns it off, leaving the time fallback and continuations.
  bool batch_due = in->interval_batches != 0 && batch_seq >= state->base_seq + in->interval_batches + state->stagger;
  // A clock that went back gives 0 instead of a huge unsigned difference that would fire the
  // fallback.
  uint64_t since_ms = in->now_ms > state->last_periodic_ms ? in->now_ms - state->last_periodic_ms : 0;

  // An idle node with nothing new is not checkpointed again and again; a frozen batch seq passes
  // only when rollovers are refused or the dedup rebuild is missing. This branch comes first but
  // still records batch_due, so the ring check is not lost.
  if (since_ms >= decision.fallback_interval_ms &&
      (advanced || decision.refusing != 0 || in->dedup_rebuild_missing != 0)) {
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "checkpoint_time_fallback",
                       "no checkpoint in %llus (batch_seq=%llu, %s) — checkpointing on the time fallback so WAL "
                       "reclaim can advance (batch-seq-only triggers cannot fire once a full ring stops commits)",
                       (unsigned long long)(decision.fallback_interval_ms / 1000), (unsigned long long)batch_seq,
                       advanced ? "advanced"
                                : "frozen, but the WAL ring is refusing rollovers: checkpointing anyway to rotate the "
                                  "fallback generation and release the ring");
    decision.queue = 1;
    decision.time_fallback = 1;
    decision.batch_due = batch_due ? 1 : 0;
  } else if (batch_due) {
    decision.queue = 1;
    decision.batch_due = 1;
  } else if (state->continue_flag != 0 && advanced) {
    // A continuation waits for neither the interval nor the clock, just for batches above the
    // base.
    decision.queue = 1;
  }
  return decision;
}

namespace {

// Fills the inputs both ticks share. The bounded seq, the mirror flag and the last failure stay 0
// for the caller that uses them.
void periodic_inputs(LedgerEngine* engine, const EngineMetrics* metrics, uint64_t now_ms, CheckpointPeriodicInputs* in) {
  *in = CheckpointPeriodicInputs{};
  in->now_ms = now_ms;
  in->batch_seq = metrics->current_batch_seq;
  in->interval_batches = engine->config.snapshot_interval_batches;
  in->rollover_refused_total = metrics->wal_rollover_unavailable_total;
  in->wal_bytes_total = metrics->wal.bytes;
  ring_view(engine, &in->lane_pressure, &in->usable_ring_bytes);
  in->last_checkpoint_ns = engine->ckpt_committed->last_duration_ns.load();
  in->dedup_rebuild_missing = engine->latches.dedup_missing_latched.load() != 0 ? 1 : 0;
}

// A queued periodic request moves the base and the request times.
void note_queued(CheckpointPeriodicState* state, const CheckpointPeriodicInputs* in) {
  // The base moves when the request is queued, not when the checkpoint completes; a checkpoint cut
  // short pulls it back through bounded_seq.
  state->base_seq = in->batch_seq;
  state->last_periodic_ms = in->now_ms;
  // The offset applies to the first interval only. Later ones run a full interval from the new
  // base, which keeps the nodes apart.
  state->stagger = 0;
  state->continue_flag = 0;
  state->last_request_ms = in->now_ms;
  state->last_request_wal_bytes = in->wal_bytes_total;
  state->last_request_seq = in->batch_seq;
}

}  // namespace

// Changes no state, unlike the periodic decision. After a failed checkpoint it holds back, leaving
// the retry to the periodic or manual triggers. Needing a batch above the base stops it from
// repeating while nothing new is committed.
CheckpointPeriodicDecision checkpoint_pressure_decide(const CheckpointPeriodicState* state,
                                                      const CheckpointPeriodicInputs* in) {
  CheckpointPeriodicDecision decision{};
  bool due = in->lane_pressure != 0 || in->warm_mirror_missing != 0;
  decision.queue = due && in->last_failed == 0 && in->batch_seq > state->base_seq ? 1 : 0;
  return decision;
}

int checkpoint_pressure_tick(CheckpointWorker* worker, CheckpointPeriodicState* state, LedgerEngine* engine,
                             const EngineMetrics* metrics, uint64_t now_ms) {
  CheckpointPeriodicInputs in{};
  periodic_inputs(engine, metrics, now_ms, &in);
  const NodeConfig& c = engine->config;
  // An empty slot counts as missing only while both mirror options are on and the audit has not
  // disabled the mirror; otherwise an empty slot is expected and would request checkpoints for no
  // gain.
  in.warm_mirror_missing = c.checkpoint_warm_mirror != 0 && c.checkpoint_warm_feed != 0 &&
                                   engine->warm->slot.load() == nullptr && engine->warm_audit->warm_disabled.load() == 0
                               ? 1
                               : 0;
  if (worker != nullptr) {
    std::lock_guard<std::mutex> guard(worker->lock);
    // Before the first completion last_result does not describe a run, so it is ignored until
    // completions is above 0.
    in.last_failed = worker->completions != 0 && worker->last_result < 0 ? 1 : 0;
  }
  if (checkpoint_pressure_decide(state, &in).queue == 0) return 0;
  if (queue_periodic(worker, in.batch_seq, 0) != 1) return 0;  // busy or pending: the next tick asks again
  note_queued(state, &in);
  return 1;
}

int checkpoint_periodic_tick(CheckpointWorker* worker, CheckpointPeriodicState* state, LedgerEngine* engine,
                             const EngineMetrics* metrics, uint64_t now_ms) {
  CheckpointPeriodicInputs in{};
  periodic_inputs(engine, metrics, now_ms, &in);
  // The exchange reads and clears in one step, so a value the worker stores just afterwards is
  // kept for the next tick.
  in.bounded_seq = worker != nullptr ? worker->bounded_seq.exchange(0) : 0;

  CheckpointPeriodicDecision decision = checkpoint_periodic_decide(state, &in);
  if (decision.queue == 0) return 0;
  // Refused rollovers turn the request into a generation rotation instead of a plain checkpoint.
  int queued = queue_periodic(worker, in.batch_seq, decision.refusing);
  if (queued < 0) {
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "periodic_snapshot_failed", "failed to queue async snapshot");
    return 0;
  }
  if (queued == 0) return 0;  // another request is queued or running: nothing moves
  // Must come before note_queued, which overwrites the very references the check measures from.
  if (decision.batch_due != 0 && state->ring_warned == 0) ring_check(state, &in);
  note_queued(state, &in);
  return 1;
}

// Returns 0 when a checkpoint was written, 1 when it was skipped or deferred, and -1 when it
// failed or no worker is alive. It blocks the caller until the worker has answered.
int checkpoint_worker_final(CheckpointWorker* worker, LedgerEngine* engine, uint32_t budget_ms) {
  if (budget_ms == 0 || engine == nullptr || engine->halted.load() != 0 || engine->wal == nullptr ||
      engine->wal_opened.load() == 0) {
    return 1;
  }
  CheckpointCommittedState& committed = *engine->ckpt_committed;
  uint64_t start_ns = ledger_mono_ns();
  uint64_t abandoned_before = committed.deadline_abandoned_total.load();
  // Set before any waiting, so it also covers a checkpoint already in flight. A budget of 5000 ms
  // becomes 5000000000 ns, which would not fit in 32 bits, hence the widening.
  committed.deadline_ns.exchange(start_ns + uint64_t(budget_ms) * 1000000ULL);
  uint64_t target = engine->published_batch_seq.load();

  int result = -1;
  uint64_t snapshot_seq = 0;
  if (worker != nullptr && worker->alive != 0) {
    std::unique_lock<std::mutex> lock(worker->lock);
    // A periodic or manual checkpoint in flight finishes first; the engine's deadline bounds both waits.
    worker->wake.wait(lock, [worker] { return worker->pending == 0 && worker->busy == 0; });
    worker->trigger_seq = target;
    worker->kind = CHECKPOINT_TRIGGER_FINAL;
    worker->rotate = 0;
    worker->pending = 1;
    // Read under the same lock that sets pending, so the worker cannot finish the request before
    // the count is taken and the wait below cannot miss it.
    uint64_t completions_before = worker->completions;
    worker->wake.notify_all();
    worker->wake.wait(lock, [worker, completions_before] { return worker->completions != completions_before; });
    result = worker->last_result;
    snapshot_seq = worker->last_snapshot_seq;
  }
  // Clears the deadline so that it does not outlive this call.
  committed.deadline_ns.exchange(0);
  uint64_t elapsed_ms = (ledger_mono_ns() - start_ns) / 1000000;

  if (result == 0 && snapshot_seq != 0) {
    bool indexes_included = engine->query->health.last_checkpoint_seq.load() == snapshot_seq;
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "final_snapshot_written",
                       "final shutdown checkpoint written seq=%llu in %llums (budget %ums, query indexes %s); a "
                       "restart replays only what is above it",
                       (unsigned long long)snapshot_seq, (unsigned long long)elapsed_ms, budget_ms,
                       indexes_included ? "included" : "not included");
    return 0;
  }
  // The abandoned counter is tested first because running out of budget explains the outcome
  // better than the bare result. A missing worker also lands in the failed case, as result is
  // still -1.
  const char* reason = committed.deadline_abandoned_total.load() != abandoned_before
                           ? "the budget ran out before anything was published"
                       : result <= 0 ? "the checkpoint failed (the previous one stands)"
                                     : "nothing new to publish (deferred: no new committed target or the checkpoint "
                                       "deferred)";
  ledger_log_message(LOG_LEVEL_WARN, "snapshot", "final_snapshot_skipped",
                     "final shutdown checkpoint NOT written after %llums (budget %ums): %s; recovery will replay from "
                     "the last completed snapshot and WAL tail",
                     (unsigned long long)elapsed_ms, budget_ms, reason);
  // A result of 0 without a snapshot seq becomes 1, so 0 is returned only for a checkpoint that
  // was written.
  return result == 0 ? 1 : result;
}

// Allows two maximum election periods, within limits: 1000 gives 2000, 150 gives 300 and is raised
// to 500, and 0 falls back to 2000. The sum is done in 64 bits, so 3000000000 is capped at
// UINT32_MAX and does not wrap.
uint32_t shutdown_handoff_timeout_ms(uint32_t election_max_ms) {
  if (election_max_ms == 0) return 2000;
  uint64_t timeout = uint64_t(election_max_ms) * 2;
  if (timeout < 500) timeout = 500;
  return timeout > UINT32_MAX ? UINT32_MAX : uint32_t(timeout);
}

void* shutdown_handoff_thread(void* arg) {
  ShutdownHandoff* handoff = static_cast<ShutdownHandoff*>(arg);
  pthread_setname_np(pthread_self(), "odb-handoff");
  char byte = 0;
  for (;;) {
    ssize_t n = read(handoff->stop_pipe_read_fd, &byte, 1);
    // An interrupting signal is not a stop request, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    break;  // a byte, end of file or an error: the stop has come (or the pipe is gone)
  }
  ledger_log_message(LOG_LEVEL_INFO, "daemon", "shutdown_handoff_start",
                     "stop requested: orderly leadership hand-off starting");
  LedgerEngine* engine = handoff->engine;
  // The cluster holds the configuration's election bound as the engine was opened with it.
  uint32_t timeout_ms = shutdown_handoff_timeout_ms(engine->config.raft_election_max_ms);
  (void)cluster_shutdown_handoff(engine->runtime.cluster, timeout_ms);
  return nullptr;
}

// The thread keeps using the handoff object, so it must stay valid until shutdown_handoff_join
// returns. Running is set only after the thread exists, so a failed start can be repeated and
// needs no join.
int shutdown_handoff_start(ShutdownHandoff* handoff, LedgerEngine* engine, int stop_pipe_read_fd) {
  if (handoff == nullptr || engine == nullptr || stop_pipe_read_fd < 0 || handoff->running != 0) return -1;
  handoff->engine = engine;
  handoff->stop_pipe_read_fd = stop_pipe_read_fd;
  if (pthread_create(&handoff->thread, nullptr, shutdown_handoff_thread, handoff) != 0) return -1;
  handoff->running = 1;
  return 0;
}

void shutdown_handoff_join(ShutdownHandoff* handoff) {
  if (handoff == nullptr || handoff->running == 0) return;
  // Blocks until the thread has left its read and finished the hand-off, so the stop pipe must
  // have been written or closed by then.
  pthread_join(handoff->thread, nullptr);
  handoff->running = 0;
}
