// Leader readiness and idempotency admission, the per-thread gates of every client write.
// Invariant: enter and exit pair up per engine on one thread; the cut barrier is held from enter to exit.
// Called by the transfer batch entry points; the WAL builders read the pinned term.
#include "apply/ledger_engine_admit_gate.h"

#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"

namespace {

struct IdemGateSlot {
  LedgerEngine* engine;
  int32_t depth;
};

constexpr uint32_t IDEM_GATE_SLOTS = 8;

thread_local uint64_t tl_admission_term = 0;
thread_local LedgerEngine* tl_admission_engine = nullptr;
thread_local IdemGateSlot tl_idem_slots[IDEM_GATE_SLOTS] = {};

}  // namespace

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
