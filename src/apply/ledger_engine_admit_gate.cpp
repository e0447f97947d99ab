// Write admission (closed by the shutdown), leader readiness and idempotency admission: the gates of every client
// write. Invariant: once the shutdown has closed the write admission and seen it empty, no write call is inside or
// gets in; enter and exit of the per-thread gates pair up per engine; the cut barrier is held from enter to exit.
// Called by the write entry points and the shutdown; the WAL builders read the pinned term.
#include "apply/ledger_engine_admit_gate.h"

#include <time.h>
#include <unistd.h>

#include "engine/ledger_engine.h"
#include "foundation/ledger_futex.h"
#include "foundation/ledger_log.h"

namespace {

constexpr uint32_t WRITERS_MASK = ~WRITE_ADMISSION_CLOSED;

struct IdemGateSlot {
  LedgerEngine* engine;
  int32_t depth;
};

constexpr uint32_t IDEM_GATE_SLOTS = 8;

thread_local uint64_t tl_admission_term = 0;
thread_local LedgerEngine* tl_admission_engine = nullptr;
thread_local IdemGateSlot tl_idem_slots[IDEM_GATE_SLOTS] = {};

}  // namespace

int engine_write_admission_enter(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  // Counted before the look, so a shutdown that has seen the count empty after its close can never be passed.
  if ((engine->write.admission_word.fetch_add(1, std::memory_order_seq_cst) & WRITE_ADMISSION_CLOSED) == 0) return 0;
  engine_write_admission_exit(engine);
  return -1;
}

void engine_write_admission_exit(LedgerEngine* engine) {
  if (engine == nullptr) return;
  std::atomic<uint32_t>& word = engine->write.admission_word;
  uint32_t before = word.fetch_sub(1, std::memory_order_seq_cst);
  // Only the last one out of a closed admission has someone to wake.
  if (before == (WRITE_ADMISSION_CLOSED | 1u)) ledger_futex_wake(&word, INT32_MAX);
}

void engine_write_admission_close_and_drain(LedgerEngine* engine, uint64_t warn_after_ns) {
  if (engine == nullptr) return;
  std::atomic<uint32_t>& word = engine->write.admission_word;
  uint32_t seen = word.fetch_or(WRITE_ADMISSION_CLOSED, std::memory_order_seq_cst);
  if ((seen & WRITE_ADMISSION_CLOSED) == 0) {
    ledger_log_message(LOG_LEVEL_INFO, "engine", "write_admission_closed",
                       "[engine] shutting down: every new write is refused with ERR_WAL_TIMEOUT (retryable, nothing "
                       "staged or written); waiting for the %u write call(s) already inside to answer",
                       seen & WRITERS_MASK);
  }
  if (warn_after_ns == 0) warn_after_ns = ENGINE_SHUTDOWN_PHASE_BUDGET_NS;
  uint64_t start = ledger_mono_ns();
  uint64_t warn_at = start + warn_after_ns;
  for (;;) {
    seen = word.load(std::memory_order_seq_cst);
    if ((seen & WRITERS_MASK) == 0) return;
    uint64_t now = ledger_mono_ns();
    if (now >= warn_at) {
      ledger_log_message(LOG_LEVEL_ERROR, "shutdown", "shutdown_writers_inside",
                         "[shutdown] %u write call(s) still inside the engine after %llums; nothing is stopped or "
                         "freed while one is inside, so the shutdown keeps waiting. A stuck WAL or quorum wait is "
                         "the usual cause; killing the process is safe, acknowledged writes are in the log",
                         seen & WRITERS_MASK, (unsigned long long)((now - start) / 1000000ULL));
      warn_at = now + warn_after_ns;
    }
    uint64_t left = warn_at - now;
    struct timespec timeout = {time_t(left / 1000000000ULL), long(left % 1000000000ULL)};
    // Returns at once when the word moved since the load; the last writer out wakes it.
    ledger_futex_wait(&word, seen, &timeout);
  }
}

int engine_leader_admission_ready(LedgerEngine* engine) {
  if (engine == nullptr) return 1;
  // TODO: the cluster's latch, coverage, contact-lost and readiness checks land with the cluster; a node without
  // one admits in term 0.
  tl_admission_engine = engine;
  tl_admission_term = 0;
  return 1;
}

uint64_t engine_admission_term(LedgerEngine* engine) {
  if (tl_admission_term != 0 && (tl_admission_engine == nullptr || tl_admission_engine == engine)) {
    return tl_admission_term == ~uint64_t(0) ? 0 : tl_admission_term;
  }
  return 0;  // TODO: the cluster's current term
}

int engine_idem_admission_enter(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  engine_cut_enter(engine);
  for (IdemGateSlot& s : tl_idem_slots) {
    if (s.engine == engine && s.depth > 0) {
      s.depth++;
      return 0;
    }
  }
  for (IdemGateSlot& s : tl_idem_slots) {
    if (s.depth == 0) {
      s.engine = engine;
      s.depth = 1;
      return 0;
    }
  }
  ledger_log_message(LOG_LEVEL_WARN, "engine", "idem_gate_slots",
                     "[idem] admission gate: too many engines nested on one thread; admission refused");
  engine_cut_exit(engine);
  return -1;
}

void engine_idem_admission_exit(LedgerEngine* engine) {
  if (engine == nullptr) return;
  engine_cut_exit(engine);
  for (IdemGateSlot& s : tl_idem_slots) {
    if (s.engine == engine && s.depth > 0) {
      if (--s.depth == 0) s.engine = nullptr;
      for (const IdemGateSlot& t : tl_idem_slots) {
        if (t.depth != 0) return;
      }
      tl_admission_term = 0;
      tl_admission_engine = nullptr;
      return;
    }
  }
}
