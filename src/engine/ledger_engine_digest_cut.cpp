// The digest-cut state's life and the apply loop's capture. The follower captures here, inside the committed-frame
// apply with the apply lock held, so nothing is applied while the capture runs.
#include "engine/ledger_engine_digest_cut.h"

#include <stdlib.h>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"

// Keeps the state of one digest cut and lets the apply loop run its capture. Init resets the
// record and marks it initialised last; the hook then moves the state word from armed to
// capturing, reads the capture function and its context under the mutex, calls the function with
// the mutex released and marks the cut captured. A separate try-read samples the batch seq and the
// active cuts while briefly holding the write barrier.
void engine_digest_cut_resident_free(DigestCutState* state) {
  free(state->resident);
  state->resident = nullptr;
  state->resident_count = 0;
  state->resident_capacity = 0;
  state->resident_failed = 0;
}

void engine_digest_cut_init(LedgerEngine* engine) {
  if (engine == nullptr) return;
  DigestCutState& s = engine->digest_cut;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    s.busy = 0;
    s.cut_seq = 0;
    s.options = 0;
    s.walk_budget_ms = 0;
    s.result = nullptr;
    s.capture = nullptr;
    engine_digest_cut_resident_free(&s);
  }
  s.state.store(DIGEST_CUT_IDLE);
  s.active.store(0);
  s.barrier_closed.store(0);
  engine->apply_driver.digest_cut_seq.store(0);
  // Stored last, because the hook returns while this is 0 and so cannot act on fields that are
  // half reset.
  s.initialised.store(1);
}

void engine_digest_cut_destroy(LedgerEngine* engine) {
  if (engine == nullptr) return;
  DigestCutState& s = engine->digest_cut;
  s.initialised.store(0);
  std::lock_guard<std::mutex> g(s.mutex);
  engine_digest_cut_resident_free(&s);
}

uint32_t engine_digest_cut_active(const LedgerEngine* engine) {
  return engine == nullptr ? 0 : engine->digest_cut.active.load();
}

int engine_digest_cut_barrier_closed(const LedgerEngine* engine) {
  return engine != nullptr && engine->digest_cut.barrier_closed.load() != 0 ? 1 : 0;
}

int engine_write_barrier_try_read(LedgerEngine* engine, uint64_t* batch_seq, uint32_t* active_cuts) {
  if (engine == nullptr) return 1;
  CutBarrier& cut = engine->write.cut;
  if (!cut.cut_mutex.try_lock()) return 1;
  int rc = 1;
  if (cut.gate_closed.load() == 0 && cut.writers_inside.load() == 0) {
    *batch_seq = engine->state_batch_seq.load(std::memory_order_acquire);
    *active_cuts = engine->digest_cut.active.load();
    rc = 0;
  }
  cut.cut_mutex.unlock();
  return rc;
}

void engine_digest_cut_apply_hook(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return;
  DigestCutState& s = engine->digest_cut;
  if (s.initialised.load() == 0 || s.state.load() != DIGEST_CUT_ARMED) return;
  // A leader or a single node captures under the consistent cut instead: its writers do not pass through here.
  if (cluster_is_leader_or_standalone(engine->runtime.cluster) != 0) return;
  // Published and applied seq must both equal this frame's, and the next line refuses out-of-order
  // frames and writers inside the barrier, so the capture sees the state at exactly seq.
  if (engine->published_batch_seq.load() != seq || engine->applied.applied_seq.load() != seq) return;
  if (engine->applied.ooo_count.load() != 0 || engine->write.cut.writers_inside.load() != 0) return;
  uint32_t expected = DIGEST_CUT_ARMED;
  if (!s.state.compare_exchange_strong(expected, DIGEST_CUT_CAPTURING)) return;
  DigestCutCaptureFn capture = nullptr;
  void* ctx = nullptr;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    // The state word alone does not say which seq is wanted, so the request is matched under the
    // mutex; on a mismatch the state goes back to armed and a later frame can try.
    if (s.cut_seq == seq && s.result != nullptr) {
      capture = s.capture;
      ctx = s.result;
    }
  }
  if (capture == nullptr) {
    s.state.store(DIGEST_CUT_ARMED);
    return;
  }
  capture(engine, ctx, seq, 1);
  s.state.store(DIGEST_CUT_CAPTURED);
}
