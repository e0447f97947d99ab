// Opt-in timing of the plain transfer batch's steps (identity pass, staging, frame build, submit and wait, waiting
// for the settle turn, settle, finalize and the history turn wait inside it): log-linear histograms a benchmark
// attaches to an engine and reads.
// Invariant: detached (the default) the write path pays one predictable branch per batch and nothing else; attached
// it only adds clock reads and relaxed counter increments, never changing an answer, a byte or an order.
// Callers: the batch driver and the settle turn record; bench/engine_bench attaches, resets and reads.
#pragma once

#include <stdint.h>

#include <atomic>

struct LedgerEngine;

enum EnginePhase : uint32_t {
  ENGINE_PHASE_IDENTITY = 0,      // identities derived and the batch's cold lookup opened
  ENGINE_PHASE_STAGING = 1,       // every item staged under the staging gate
  ENGINE_PHASE_FRAME_BUILD = 2,   // cold lookup closed, WAL inputs gathered, the frame built
  ENGINE_PHASE_SUBMIT_WAIT = 3,   // the frame submitted and waited for until durable
  ENGINE_PHASE_TURN_WAIT = 4,     // waiting for the frame before to be applied (0 when it already was)
  ENGINE_PHASE_SETTLE = 5,        // settle, without the turn wait
  ENGINE_PHASE_FINALIZE = 6,      // finalize or publish every record, then mark the frame applied
  ENGINE_PHASE_HISTORY_TURN = 7,  // of finalize: waiting for earlier frames' history appends, or the index filer
  ENGINE_PHASE_FINALIZE_OWN = 8,  // finalize less that wait: the batch's own work in it
};
constexpr uint32_t ENGINE_PHASES = 9;
// 16 exact buckets below 16 ns, then 16 per power of two up to 2^64 ns: every bucket within 1/16 of its value.
constexpr uint32_t ENGINE_PHASE_BUCKETS = 976;

struct EnginePhaseTimings {
  std::atomic<uint64_t> buckets[ENGINE_PHASES][ENGINE_PHASE_BUCKETS];
  std::atomic<uint64_t> count[ENGINE_PHASES];
  std::atomic<uint64_t> sum_ns[ENGINE_PHASES];
};

// Attaches the caller's histograms (null detaches). The memory stays the caller's and must outlive every batch
// that may still record into it: detach and free only while no batch runs.
void engine_phase_timing_attach(LedgerEngine* engine, EnginePhaseTimings* timings);
void engine_phase_timing_reset(EnginePhaseTimings* timings);
void engine_phase_note(EnginePhaseTimings* timings, uint32_t phase, uint64_t ns);
// The value (bucket midpoint, ns) at quantile q in [0, 1] of one phase; 0 with no samples.
uint64_t engine_phase_quantile_ns(const EnginePhaseTimings* timings, uint32_t phase, double q);
const char* engine_phase_name(uint32_t phase);

// The settle turn adds its wait to this thread's tally; the batch driver takes it (and so clears it) around settle.
void engine_phase_turn_wait_add(uint64_t ns);
uint64_t engine_phase_turn_wait_take(void);
