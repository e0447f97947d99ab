// Digest-cut write barrier: writers enter and leave around each change; a cut closes the gate, waits for the
// writers inside to drain, does its work and reopens. Invariant: a writer publishes itself before it reads the
// gate and a cut closes the gate before it reads the count, so no writer is inside a closed, drained barrier;
// a thread already inside never waits. Callers: the idempotency admission, snapshot writers, digest cuts.
#include <time.h>

#include "engine/ledger_engine.h"

namespace {

struct CutSlot {
  LedgerEngine* engine;
  uint32_t depth;
};

// Per thread: the cuts this thread is inside, one slot per engine.
thread_local CutSlot tls_cut[CUT_THREAD_SLOTS] = {};

CutSlot* cut_match(LedgerEngine* engine) {
  for (CutSlot& s : tls_cut) {
    if (s.engine == engine && s.depth > 0) return &s;
  }
  return nullptr;
}

CutSlot* cut_claim(LedgerEngine* engine) {
  for (CutSlot& s : tls_cut) {
    if (s.depth == 0) {
      s.engine = engine;
      s.depth = 0;
      return &s;
    }
  }
  return nullptr;
}

void sleep_us(long us) {
  struct timespec ts = {0, us * 1000};
  nanosleep(&ts, nullptr);
}

}  // namespace

void engine_cut_enter(LedgerEngine* engine) {
  if (engine == nullptr) return;
  CutBarrier& cut = engine->write.cut;
  CutSlot* slot = cut_match(engine);
  if (slot != nullptr) {
    slot->depth++;
    cut.writers_inside.fetch_add(1, std::memory_order_seq_cst);
    return;
  }
  slot = cut_claim(engine);
  if (slot != nullptr) slot->depth = 1;
  for (;;) {
    cut.writers_inside.fetch_add(1, std::memory_order_seq_cst);
    if (cut.gate_closed.load(std::memory_order_seq_cst) == 0) return;
    cut.writers_inside.fetch_sub(1, std::memory_order_seq_cst);
    while (cut.gate_closed.load(std::memory_order_seq_cst) != 0)
      sleep_us(50);
  }
}

void engine_cut_adopt(LedgerEngine* engine) {
  if (engine == nullptr) return;
  CutSlot* slot = cut_match(engine);
  if (slot != nullptr) {
    slot->depth++;
  } else if ((slot = cut_claim(engine)) != nullptr) {
    slot->depth = 1;
  }
  engine->write.cut.writers_inside.fetch_add(1, std::memory_order_seq_cst);
}

void engine_cut_exit(LedgerEngine* engine) {
  if (engine == nullptr) return;
  engine->write.cut.writers_inside.fetch_sub(1, std::memory_order_seq_cst);
  CutSlot* slot = cut_match(engine);
  if (slot != nullptr) slot->depth--;
}

int engine_cut_inside(LedgerEngine* engine) { return engine != nullptr && cut_match(engine) != nullptr ? 1 : 0; }

int engine_cut_close(LedgerEngine* engine, uint32_t timeout_ms) {
  if (engine == nullptr || cut_match(engine) != nullptr) return 1;
  CutBarrier& cut = engine->write.cut;
  cut.cut_mutex.lock();
  uint64_t start = ledger_mono_ns();
  cut.close_start_ns.store(start);
  cut.gate_closed.store(1, std::memory_order_seq_cst);
  while (cut.writers_inside.load(std::memory_order_seq_cst) != 0) {
    if (ledger_mono_ns() - start >= uint64_t(timeout_ms) * 1000000ULL) {
      cut.gate_closed.store(0, std::memory_order_seq_cst);
      cut.cut_mutex.unlock();
      return 1;
    }
    sleep_us(20);
  }
  cut.last_drain_ns.store(ledger_mono_ns() - start);
  return 0;
}

void engine_cut_open(LedgerEngine* engine) {
  if (engine == nullptr) return;
  CutBarrier& cut = engine->write.cut;
  cut.gate_closed.store(0, std::memory_order_seq_cst);
  uint64_t closed = ledger_mono_ns() - cut.close_start_ns.load();
  cut.last_closed_ns.store(closed);
  cut.total_closed_ns.fetch_add(closed);
  cut.closed_periods.fetch_add(1);
  uint64_t longest = cut.longest_closed_ns.load();
  while (closed > longest && !cut.longest_closed_ns.compare_exchange_weak(longest, closed)) {
  }
  cut.cut_mutex.unlock();
}
