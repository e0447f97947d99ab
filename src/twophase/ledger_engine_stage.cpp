// Staging gate and batch scratch pool: how many threads stage against the accounts at once, and the engine's one
// pooled set of batch arrays. Invariant: a thread holds at most one place per gate whatever its nesting; a place
// given up for a WAL wait is never given back twice; the pool is lent to one borrower at a time (try-lock only).
// Called by the engine open (init, destroy) and by every batch write path (enter, exit, suspend, borrow).
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "engine/ledger_engine.h"
#include "foundation/ledger_futex.h"
#include "planning/ledger_cpu_budget.h"
#include "twophase/ledger_engine_twopc.h"

namespace {

// Per thread: the staging-gate place this thread holds (its depth, its engine, whether it gave it up a while).
thread_local int32_t tl_stage_gate_depth = 0;
// Compared by the held-by-self check, so a place in one engine's gate does not count as a place in
// another's.
thread_local LedgerEngine* tl_stage_gate_engine = nullptr;
// Set between suspend and resume. It tells the outermost exit that the place has already been
// given back.
thread_local uint8_t tl_stage_gate_suspended = 0;

bool gate_try_take(StageGate* gate) {
  int32_t holders = gate->holders.load(std::memory_order_acquire);
  // A failed exchange reloads the holder count, so capacity is checked again on each turn. Holders
  // can exceed capacity after a resume: with capacity 4 and 5 holders, two must leave before a
  // newcomer gets in.
  while (holders < int32_t(gate->capacity)) {
    if (gate->holders.compare_exchange_weak(holders, holders + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// Returns true when a wake was actually sent.
bool gate_wake_one(StageGate* gate) {
  // One wake is outstanding at a time. The plain load spares the exchange when the flag is already
  // up, and the exchange picks one sender among racing threads. A waiter lowers the flag before it
  // tries for a place.
  if (gate->wake_pending.load(std::memory_order_acquire) != 0 ||
      gate->wake_pending.exchange(1, std::memory_order_acq_rel) != 0) {
    gate->wake_suppressed_total.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The sequence moves before the futex call, so a waiter that read the old value but is not yet
  // asleep will not go to sleep on it.
  gate->wake_seq.fetch_add(1, std::memory_order_acq_rel);
  gate->wake_signals_total.fetch_add(1, std::memory_order_relaxed);
  ledger_futex_wake(&gate->wake_seq, 1);
  return true;
}

// A bound of 0 means no deadline, and the call then returns only with a place taken. With a bound,
// false means the time ran out and no place is held.
bool gate_wait_acquire(StageGate* gate, uint32_t bound_ms) {
  uint64_t deadline = bound_ms > 0 ? ledger_mono_ns() + uint64_t(bound_ms) * 1000000ULL : 0;
  gate->waits_total.fetch_add(1, std::memory_order_relaxed);
  gate->waiters.fetch_add(1, std::memory_order_acq_rel);
  for (;;) {
    // Read before the try: if a place is freed and signalled between a failed try and the sleep,
    // the value has changed and the futex wait returns at once.
    uint32_t seen = gate->wake_seq.load(std::memory_order_acquire);
    // Lowered before the try, so that a release from here on can send a new wake. Left up, it
    // would suppress every later one.
    gate->wake_pending.store(0, std::memory_order_release);
    if (gate_try_take(gate)) {
      gate->waiters.fetch_sub(1, std::memory_order_acq_rel);
      // Wakes are merged, so two places freed together may wake just one thread. That thread takes
      // the first place and wakes the next waiter for the second.
      if (gate->holders.load(std::memory_order_acquire) < int32_t(gate->capacity) &&
          gate->waiters.load(std::memory_order_acquire) > 0) {
        gate_wake_one(gate);  // pass a freed place on
      }
      return true;
    }
    struct timespec ts;
    const struct timespec* timeout = nullptr;
    if (deadline != 0) {
      uint64_t now = ledger_mono_ns();
      if (now >= deadline) {
        gate->waiters.fetch_sub(1, std::memory_order_acq_rel);
        return false;
      }
      uint64_t left = deadline - now;
      ts.tv_sec = time_t(left / 1000000000ULL);
      ts.tv_nsec = long(left % 1000000000ULL);
      timeout = &ts;
    }
    // The return reason is not looked at. Wake, timeout or interruption all lead back to a new try
    // and a new deadline check.
    ledger_futex_wait(&gate->wake_seq, seen, timeout);
  }
}

// Holders minus one, never below zero; answers the new count.
int32_t gate_release_place(StageGate* gate) {
  int32_t holders = gate->holders.load(std::memory_order_acquire);
  while (holders > 0) {
    if (gate->holders.compare_exchange_weak(holders, holders - 1, std::memory_order_acq_rel)) return holders - 1;
  }
  return 0;
}

uint32_t resolve_gate_capacity(const NodeConfig* cfg) {
  // A configured value is used as it is. Otherwise the CPU budget is held between 1 and 65536: 0
  // gives 1 and 100000 gives 65536. A capacity of 0 would let nobody in.
  if (cfg->batch_stage_concurrency > 0) return cfg->batch_stage_concurrency;
  CpuBudget budget;
  ledger_cpu_budget_resolve(&budget, cfg->cpu_budget);
  int64_t cpus = budget.effective;
  return cpus >= 1 ? uint32_t(cpus > 65536 ? 65536 : cpus) : 1;
}

// Accepts a partly filled set, since free ignores null. Clearing the struct afterwards makes a
// second call harmless.
void free_arrays(BatchScratch* s) {
  free(s->apply_work);
  free(s->group_slots);
  free(s->tiered_group_slots);
  free(s->tiered_stages);
  free(s->tiered_rejections);
  free(s->item_state);
  memset(s, 0, sizeof(*s));
}

}  // namespace

int engine_batch_scratch_init(LedgerEngine* engine) {
  if (engine == nullptr) return -1;
  EngineWritePath& w = engine->write;
  StageGate& g = w.gate;
  g.holders.store(0);
  g.waiters.store(0);
  g.wake_seq.store(0);
  g.wake_pending.store(0);
  g.capacity = resolve_gate_capacity(&engine->config);
  BatchScratch& a = w.scratch.arrays;
  memset(&a, 0, sizeof(a));
  a.apply_work = static_cast<ApplyWork*>(calloc(ENGINE_BATCH_MAX, sizeof(ApplyWork)));
  a.group_slots = static_cast<TwoPhaseGroupSlot*>(calloc(ENGINE_GROUP_SLOTS_MAX, sizeof(TwoPhaseGroupSlot)));
  a.tiered_group_slots = static_cast<TieredGroupSlot*>(calloc(ENGINE_GROUP_SLOTS_MAX, sizeof(TieredGroupSlot)));
  a.tiered_stages = static_cast<TieredStage*>(calloc(ENGINE_BATCH_MAX, sizeof(TieredStage)));
  a.tiered_rejections = static_cast<TieredRejection*>(calloc(ENGINE_BATCH_MAX, sizeof(TieredRejection)));
  a.item_state = static_cast<uint8_t*>(calloc(ENGINE_BATCH_MAX, 1));
  if (a.apply_work == nullptr || a.group_slots == nullptr || a.tiered_group_slots == nullptr ||
      a.tiered_stages == nullptr || a.tiered_rejections == nullptr || a.item_state == nullptr) {
    // None of the flags is up yet, so after this failure borrowing is refused and the staging gate
    // lets threads pass without counting them.
    free_arrays(&a);
    return -1;
  }
  a.pooled = 1;
  // The flags go up last, with release order, so a thread that sees one also sees the arrays or
  // the gate capacity written before it.
  w.scratch.initialised.store(1, std::memory_order_release);
  w.scratch.ready.store(1, std::memory_order_release);
  g.initialised.store(1, std::memory_order_release);
  return 0;
}

void engine_batch_scratch_destroy(LedgerEngine* engine) {
  if (engine == nullptr) return;
  EngineWritePath& w = engine->write;
  // Lowered first to turn new borrowers away. Taking the lock below then waits until the current
  // borrower has returned the arrays, and the exchange makes a repeated destroy skip the freeing.
  w.scratch.ready.store(0, std::memory_order_release);
  if (w.scratch.initialised.exchange(0) != 0) {
    std::lock_guard<std::mutex> hold(w.scratch.lock);
    free_arrays(&w.scratch.arrays);
  }
  w.gate.initialised.store(0, std::memory_order_release);
}

void engine_write_path_init(LedgerEngine* engine) {
  if (engine == nullptr) return;
  // Order is enforced with at most one WAL lane; with more, engine_unc_settle_turn returns without
  // waiting.
  engine->write.settle_order_enforced.store(engine->config.wal_lane_count <= 1 ? 1 : 0);
  engine->write.settle_degraded.store(0);
}

int engine_hot_ring_attach(LedgerEngine* engine, HotRingSlot* slots, uint32_t slot_count, uint64_t ttl_ns) {
  if (engine == nullptr) return -1;
  // The slot count must be 0 or a power of two: 8 & 7 is 0 and passes, 12 & 11 is 8 and is
  // refused. A count of 0 detaches the ring. Only the pointer is stored, so the slots must outlive
  // their use.
  if (slot_count != 0 && (slots == nullptr || (slot_count & (slot_count - 1)) != 0)) return -1;
  engine->write.hot_ring.slots = slot_count != 0 ? slots : nullptr;
  engine->write.hot_ring.slot_count = slot_count;
  engine->write.hot_ring.ttl_ns = ttl_ns;
  return 0;
}

int engine_batch_scratch_borrow(LedgerEngine* engine, uint32_t count, uint32_t flags, BatchScratch* scratch) {
  if (scratch == nullptr) return -1;
  memset(scratch, 0, sizeof(*scratch));
  if (engine == nullptr || engine->write.scratch.ready.load(std::memory_order_acquire) == 0) return -1;
  if (count == 0 || count > ENGINE_BATCH_MAX) return -1;
  BatchScratchPool& pool = engine->write.scratch;
  // The lock stays held until the scratch is returned, and the same thread must return it, as
  // std::mutex requires. The borrower gets all arrays whatever its flags, and they are not zeroed
  // between loans, unlike the private ones below.
  if (pool.lock.try_lock()) {
    *scratch = pool.arrays;
    scratch->pooled = 1;
    return 0;
  }
  uint32_t groups = count < ENGINE_GROUP_SLOTS_MAX ? count : ENGINE_GROUP_SLOTS_MAX;
  bool failed = false;
  if ((flags & BATCH_SCRATCH_WANT_APPLY_WORK) != 0) {
    scratch->apply_work = static_cast<ApplyWork*>(calloc(count, sizeof(ApplyWork)));
    failed |= scratch->apply_work == nullptr;
  }
  if ((flags & BATCH_SCRATCH_WANT_GROUPS) != 0) {
    scratch->group_slots = static_cast<TwoPhaseGroupSlot*>(calloc(groups, sizeof(TwoPhaseGroupSlot)));
    failed |= scratch->group_slots == nullptr;
  }
  if ((flags & BATCH_SCRATCH_WANT_TIERED_GROUPS) != 0) {
    scratch->tiered_group_slots = static_cast<TieredGroupSlot*>(calloc(groups, sizeof(TieredGroupSlot)));
    failed |= scratch->tiered_group_slots == nullptr;
  }
  if ((flags & BATCH_SCRATCH_WANT_TIERED) != 0) {
    scratch->tiered_stages = static_cast<TieredStage*>(calloc(count, sizeof(TieredStage)));
    scratch->tiered_rejections = static_cast<TieredRejection*>(calloc(count, sizeof(TieredRejection)));
    scratch->item_state = static_cast<uint8_t*>(calloc(count, 1));
    failed |=
        scratch->tiered_stages == nullptr || scratch->tiered_rejections == nullptr || scratch->item_state == nullptr;
  }
  // Allocation failures are gathered and handled once, so arrays that did succeed are freed here.
  if (failed) {
    free_arrays(scratch);
    return -1;
  }
  scratch->pooled = 0;
  return 0;
}

void engine_batch_scratch_return(LedgerEngine* engine, BatchScratch* scratch) {
  if (scratch == nullptr) return;
  if (scratch->pooled != 0) {
    // Only the borrower's copy of the pointers is wiped, before the unlock; the pool keeps its own
    // for the next loan.
    memset(scratch, 0, sizeof(*scratch));
    if (engine != nullptr) engine->write.scratch.lock.unlock();
    return;
  }
  free_arrays(scratch);
}

void engine_stage_gate_enter(LedgerEngine* engine) {
  if (engine == nullptr || engine->write.gate.initialised.load(std::memory_order_acquire) == 0) return;
  // Nested entries only raise the depth, so each enter needs its own exit, and only the outermost
  // pair takes and gives back a place.
  if (tl_stage_gate_depth++ > 0) return;
  StageGate* gate = &engine->write.gate;
  if (!gate_try_take(gate)) gate_wait_acquire(gate, 0);
  tl_stage_gate_engine = engine;
  tl_stage_gate_suspended = 0;
}

void engine_stage_gate_exit(LedgerEngine* engine) {
  if (engine == nullptr || engine->write.gate.initialised.load(std::memory_order_acquire) == 0) return;
  if (tl_stage_gate_depth == 0) return;
  if (--tl_stage_gate_depth > 0) return;
  tl_stage_gate_engine = nullptr;
  // Suspend has already released this place. Releasing again would take away one that another
  // thread holds.
  if (tl_stage_gate_suspended != 0) {
    tl_stage_gate_suspended = 0;
    return;
  }
  StageGate* gate = &engine->write.gate;
  int32_t left = gate_release_place(gate);
  // No wake while the gate is still full: with capacity 4 and 6 holders, 5 remain and a woken
  // thread would find no place.
  if (left < int32_t(gate->capacity) && gate->waiters.load(std::memory_order_acquire) > 0) gate_wake_one(gate);
}

// A suspended place counts as not held, so a second suspend answers 0 and its paired resume does
// nothing.
int engine_stage_gate_held_by_self(LedgerEngine* engine) {
  return engine != nullptr && tl_stage_gate_depth > 0 && tl_stage_gate_engine == engine && tl_stage_gate_suspended == 0
             ? 1
             : 0;
}

int engine_stage_gate_suspend(LedgerEngine* engine) {
  if (engine_stage_gate_held_by_self(engine) == 0) return 0;
  StageGate* gate = &engine->write.gate;
  int32_t left = gate_release_place(gate);
  if (left < int32_t(gate->capacity) && gate->waiters.load(std::memory_order_acquire) > 0 && gate_wake_one(gate)) {
    gate->suspend_signals_total.fetch_add(1, std::memory_order_relaxed);
  }
  tl_stage_gate_suspended = 1;
  gate->suspends_total.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

void engine_stage_gate_resume(LedgerEngine* engine, int suspended) {
  if (engine == nullptr || suspended == 0 || tl_stage_gate_suspended == 0) return;
  // Takes the place back without looking at capacity, so it never blocks but may push holders
  // above the limit until others leave.
  engine->write.gate.holders.fetch_add(1, std::memory_order_acq_rel);
  tl_stage_gate_suspended = 0;
}

void engine_stage_gate_resume_wait(LedgerEngine* engine, int suspended, uint32_t bound_ms) {
  if (engine == nullptr || suspended == 0 || tl_stage_gate_suspended == 0) return;
  StageGate* gate = &engine->write.gate;
  // A bound of 0 becomes 1 ms, because the wait below reads 0 as no deadline.
  if (!gate_try_take(gate) && !gate_wait_acquire(gate, bound_ms == 0 ? 1 : bound_ms)) {
    gate->holders.fetch_add(1, std::memory_order_acq_rel);  // overcommit for a moment rather than wait on
  }
  tl_stage_gate_suspended = 0;
}

void engine_stage_gate_note_wal_wait(LedgerEngine* engine) {
  // Threads that suspended their place before the WAL wait are not counted.
  if (engine_stage_gate_held_by_self(engine) != 0) {
    engine->write.gate.wal_waits_while_held.fetch_add(1, std::memory_order_relaxed);
  }
}
