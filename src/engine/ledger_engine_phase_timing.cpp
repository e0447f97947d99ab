// Histograms of the plain transfer batch's steps, attached on demand (see the header).
// Invariant: recording is relaxed increments only; a quantile read while batches record is approximate but
// never out of range.
// Callers: ledger_engine_batch.cpp and ledger_engine_settle.cpp record; benchmarks attach and read.
#include "engine/ledger_engine_phase_timing.h"

#include "engine/ledger_engine.h"

namespace {

// Per thread: the settle-turn wait of the batch this thread is running.
thread_local uint64_t tl_turn_wait_ns = 0;

uint32_t bucket_of(uint64_t ns) {
  if (ns < 16) return uint32_t(ns);
  uint32_t e = 63 - uint32_t(__builtin_clzll(ns));  // e >= 4
  uint32_t sub = uint32_t(ns >> (e - 4)) & 15;
  return (e - 3) * 16 + sub;
}

uint64_t bucket_mid(uint32_t index) {
  if (index < 16) return index;
  uint32_t e = index / 16 + 3;
  uint64_t sub = index % 16;
  uint64_t low = (16 + sub) << (e - 4);
  return low + ((uint64_t(1) << (e - 4)) >> 1);
}

}  // namespace

void engine_phase_timing_attach(LedgerEngine* engine, EnginePhaseTimings* timings) {
  if (engine != nullptr) engine->write.phase_timings.store(timings, std::memory_order_release);
}

void engine_phase_timing_reset(EnginePhaseTimings* timings) {
  if (timings == nullptr) return;
  for (uint32_t p = 0; p < ENGINE_PHASES; p++) {
    for (uint32_t b = 0; b < ENGINE_PHASE_BUCKETS; b++)
      timings->buckets[p][b].store(0, std::memory_order_relaxed);
    timings->count[p].store(0, std::memory_order_relaxed);
    timings->sum_ns[p].store(0, std::memory_order_relaxed);
  }
}

void engine_phase_note(EnginePhaseTimings* timings, uint32_t phase, uint64_t ns) {
  if (timings == nullptr || phase >= ENGINE_PHASES) return;
  timings->buckets[phase][bucket_of(ns)].fetch_add(1, std::memory_order_relaxed);
  timings->count[phase].fetch_add(1, std::memory_order_relaxed);
  timings->sum_ns[phase].fetch_add(ns, std::memory_order_relaxed);
}

uint64_t engine_phase_quantile_ns(const EnginePhaseTimings* timings, uint32_t phase, double q) {
  if (timings == nullptr || phase >= ENGINE_PHASES) return 0;
  uint64_t total = 0;
  for (uint32_t b = 0; b < ENGINE_PHASE_BUCKETS; b++)
    total += timings->buckets[phase][b].load(std::memory_order_relaxed);
  if (total == 0) return 0;
  if (q < 0) q = 0;
  if (q > 1) q = 1;
  uint64_t rank = uint64_t(q * double(total - 1));  // 0-based
  uint64_t seen = 0;
  for (uint32_t b = 0; b < ENGINE_PHASE_BUCKETS; b++) {
    seen += timings->buckets[phase][b].load(std::memory_order_relaxed);
    if (seen > rank) return bucket_mid(b);
  }
  return bucket_mid(ENGINE_PHASE_BUCKETS - 1);
}

const char* engine_phase_name(uint32_t phase) {
  static const char* const names[ENGINE_PHASES] = {
      "identity pass",          "staging", "frame build", "submit+wait",
      "settle turn wait",       "settle",  "finalize",    "history turn wait (in finalize)",
      "finalize less its waits"};
  return phase < ENGINE_PHASES ? names[phase] : "?";
}

void engine_phase_turn_wait_add(uint64_t ns) { tl_turn_wait_ns += ns; }

uint64_t engine_phase_turn_wait_take(void) {
  uint64_t ns = tl_turn_wait_ns;
  tl_turn_wait_ns = 0;
  return ns;
}
