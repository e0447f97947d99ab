// The daemon's checkpoint worker ("odb-ckpt"), its three triggers (periodic, manual, final) and the shutdown
// hand-off thread. The worker keeps the checkpoint mirror warm while idle and writes one committed-WAL checkpoint
// per request; the main loop decides when.
// Invariant: at most one request is pending; a checkpoint in progress is never interrupted, and the final one is
// bounded by the engine's checkpoint deadline, not by a wait of our own.
// Called by start-up (start, hand-off thread), the main loop (manual, periodic) and the shutdown (final, stop).
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

struct EngineMetrics;
struct LedgerEngine;
struct NodeConfig;

enum CheckpointTriggerKind : uint8_t {
  CHECKPOINT_TRIGGER_NONE = 0,
  CHECKPOINT_TRIGGER_PERIODIC = 1,
  CHECKPOINT_TRIGGER_MANUAL = 2,
  CHECKPOINT_TRIGGER_FINAL = 3,
};
// "periodic", "manual", "final"; "none" otherwise.
const char* checkpoint_trigger_kind_name(uint32_t kind);

// One per process, owned by main and shared with the worker thread. `lock` guards every field after it except
// `bounded_seq`, which the worker stores and the main loop takes with atomic exchanges.
struct CheckpointWorker {
  LedgerEngine* engine = nullptr;
  std::mutex lock;
  std::condition_variable wake;  // signalled on a request and on stop; broadcast on each completion
  pthread_t thread{};
  uint8_t alive = 0;  // from just before the thread is created until it has been joined
  uint8_t stop = 0;
  uint8_t pending = 0;
  uint8_t busy = 0;
  uint8_t kind = CHECKPOINT_TRIGGER_NONE;
  uint64_t trigger_seq = 0;
  uint8_t rotate = 0;                    // republish as a rotation of the retained fallback generation
  std::atomic<uint64_t> bounded_seq{0};  // snapshot seq of the last checkpoint cut short of its target
  uint64_t completions = 0;
  int32_t last_result = 0;  // 0 written, > 0 deferred, < 0 failed
  uint64_t last_snapshot_seq = 0;
};

// The idle worker's share of the query emitter when nothing else drains it (no emit interval): one bounded slice
// of committed frames' history written. The frames written (0 with nothing to write or the emitter off).
uint64_t checkpoint_worker_emit_step(LedgerEngine* engine);

// Starts the worker thread (8 MiB stack). 0, or -1 with `alive` clear.
int checkpoint_worker_start(CheckpointWorker* worker, LedgerEngine* engine);
// Only when alive: discards a pending request, waits for a running checkpoint, joins the thread.
void checkpoint_worker_stop(CheckpointWorker* worker);
// The thread body (exposed for the thread start only).
void* checkpoint_worker_main(void* arg);

// What the main loop keeps between ticks for the periodic decision and the once-only ring warning.
struct CheckpointPeriodicState {
  uint64_t base_seq = 0;
  uint64_t stagger = 0;  // delays only the first periodic request
  uint64_t last_periodic_ms = 0;
  uint64_t prev_rollover_refused = 0;
  uint8_t continue_flag = 0;  // a checkpoint bounded short of its target was reported
  // The last request of any kind, for the ring warning.
  uint64_t last_request_ms = 0;
  uint64_t last_request_wal_bytes = 0;
  uint64_t last_request_seq = 0;
  uint8_t ring_warned = 0;
};

// N x ((node_id - 1) mod voters) / voters with voters = replica_count + 1; 0 when any input is 0.
uint64_t checkpoint_stagger_compute(uint64_t interval_batches, uint64_t replica_count, uint32_t node_id);
// Before the main loop: the base is the engine's snapshot seq, the stagger is computed (and logged when not 0).
// `now_ms` is the monotonic clock in ms, the same clock the later calls pass.
void checkpoint_periodic_init(CheckpointPeriodicState* state, const NodeConfig* config, const EngineMetrics* metrics,
                              uint64_t now_ms);

// SIGUSR1 (main loop): queues a manual request for this tick's batch seq, folding into a pending one.
// 0 queued, -1 the worker is not alive (logged).
int checkpoint_request_manual(CheckpointWorker* worker, CheckpointPeriodicState* state, const EngineMetrics* metrics,
                              uint64_t now_ms);

// Inputs of the periodic decision, gathered from the engine and the tick's metrics.
struct CheckpointPeriodicInputs {
  uint64_t now_ms;
  uint64_t batch_seq;               // B
  uint64_t interval_batches;        // N (`snapshot_interval_batches`)
  uint64_t rollover_refused_total;  // refused WAL rollovers since start
  uint64_t wal_bytes_total;         // WAL bytes written since start
  uint8_t lane_pressure;            // a lane holds at least a quarter of its usable ring
  uint64_t usable_ring_bytes;       // sum over lanes
  uint64_t last_checkpoint_ns;
  uint8_t dedup_rebuild_missing;
  uint64_t bounded_seq;  // taken from the worker (0 = none)
  // Read by the pressure decision only: the warm mirror is on but none is kept yet (before the node's first
  // checkpoint, or after one was discarded), and the worker's last request failed.
  uint8_t warm_mirror_missing;
  uint8_t last_failed;
};
// What the decision concluded (also used by tests).
struct CheckpointPeriodicDecision {
  uint8_t queue;  // a periodic request should be queued
  uint8_t refusing;
  uint8_t batch_due;  // the batch trigger is due
  uint8_t time_fallback;
  uint64_t fallback_interval_ms;
};
// The decision alone: moves the continue flag, the base (bounded) and the rollover count; logs the time fallback.
CheckpointPeriodicDecision checkpoint_periodic_decide(CheckpointPeriodicState* state,
                                                      const CheckpointPeriodicInputs* in);
// Every tenth tick (main loop): gathers the inputs, decides and queues. Answers 1 when a request was queued, else 0.
int checkpoint_periodic_tick(CheckpointWorker* worker, CheckpointPeriodicState* state, LedgerEngine* engine,
                             const EngineMetrics* metrics, uint64_t now_ms);

// Between the tenth ticks, once the batch seq has moved past the base and unless the last request failed (the time
// fallback paces retries): a checkpoint is due at once when a WAL lane is under pressure, since only a checkpoint
// releases the ring and at a high write rate it fills well before the time fallback's 30 s; and when the warm
// mirror is on but none is kept, so the node's first (cold) checkpoint replays seconds of log rather than the
// whole of it and the idle feed keeps the mirror current from then on. Pure; moves nothing.
CheckpointPeriodicDecision checkpoint_pressure_decide(const CheckpointPeriodicState* state,
                                                      const CheckpointPeriodicInputs* in);
// Every tick but the tenth (main loop): queues a periodic request when the ring is under pressure and the worker is
// idle. Answers 1 when a request was queued, else 0.
int checkpoint_pressure_tick(CheckpointWorker* worker, CheckpointPeriodicState* state, LedgerEngine* engine,
                             const EngineMetrics* metrics, uint64_t now_ms);

// Shutdown: the final checkpoint within `budget_ms` through the worker, logged as written or skipped. Does nothing
// (answers 1) when the budget is 0, the engine halted or its WAL is not open. Otherwise 0 written, else non-zero.
int checkpoint_worker_final(CheckpointWorker* worker, LedgerEngine* engine, uint32_t budget_ms);

// The hand-off timeout: twice the cluster's maximum election timeout, at least 500 ms, 2000 ms when it is 0.
uint32_t shutdown_handoff_timeout_ms(uint32_t election_max_ms);
// The hand-off thread: waits for one byte (or EOF/error) on the stop pipe's read end, then hands leadership off.
struct ShutdownHandoff {
  LedgerEngine* engine = nullptr;
  int stop_pipe_read_fd = -1;
  pthread_t thread{};
  uint8_t running = 0;  // started and not yet joined
};
void* shutdown_handoff_thread(void* arg);
// 0 started, -1 not (running stays 0).
int shutdown_handoff_start(ShutdownHandoff* handoff, LedgerEngine* engine, int stop_pipe_read_fd);
// Joins the thread when it runs (the caller first writes a byte to the stop pipe).
void shutdown_handoff_join(ShutdownHandoff* handoff);
