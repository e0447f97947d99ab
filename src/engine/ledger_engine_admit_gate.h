// The gates every client write passes before it stages: the engine's write admission (closed by the shutdown),
// leader readiness (which pins the term stamped on the write's frames) and the idempotency admission (which holds
// the digest-cut barrier).
// Invariant: nothing the shutdown frees is touched by a write call outside its write admission place; the other two
// gates keep thread-local state that nests per engine, for up to eight engines per thread.
// Called by every caller-facing write entry point, the WAL batch builders and the shutdown.
#pragma once

#include <stdint.h>

#include "engine/ledger_engine_replica_apply.h"

struct LedgerEngine;

// The per-thread state of the gates (zero at thread start), with the apply context of the committed-frame apply.
struct IdemGateSlot {
  LedgerEngine* engine;
  int32_t depth;  // free at 0
};
constexpr uint32_t IDEM_GATE_SLOTS = 8;
constexpr uint64_t ADMISSION_TERM_CHANGED = ~uint64_t(0);
struct AdmissionThreadState {
  uint64_t admission_term;      // 0 none, ADMISSION_TERM_CHANGED, else the term the current write was admitted in
  LedgerEngine* pinned_engine;  // the engine the term belongs to; null: any engine
  IdemGateSlot idem_slots[IDEM_GATE_SLOTS];
  uint64_t frame_pos;  // committed seq of the frame this thread applies; 0 outside an apply
  ApplyThreadContext apply;
};
AdmissionThreadState* engine_admission_thread_state(void);

// 0 admitted (pair with engine_write_admission_exit), -1 refused because the engine is shutting down: the caller
// answers ERR_WAL_TIMEOUT (retryable) with nothing staged or written. A null engine is admitted, so the call's own
// argument checks answer it. One atomic add on entry and one on exit.
int engine_write_admission_enter(LedgerEngine* engine);
void engine_write_admission_exit(LedgerEngine* engine);
// Holds a place for the life of the object when admitted; a refused call returns at once.
struct EngineWriteHold {
  LedgerEngine* engine;
  bool admitted;
  explicit EngineWriteHold(LedgerEngine* e) : engine(e), admitted(engine_write_admission_enter(e) == 0) {}
  ~EngineWriteHold() {
    if (admitted) engine_write_admission_exit(engine);
  }
  EngineWriteHold(const EngineWriteHold&) = delete;
  EngineWriteHold& operator=(const EngineWriteHold&) = delete;
};
// The shutdown's first step: refuses every later write call for the life of the engine object (the open starts
// from a fresh record) and waits until none is inside. Logs the close once; while calls are still inside after
// warn_after_ns (0: the shutdown phase budget) it logs at ERROR and keeps waiting, again after each further period:
// freeing under a writer would be a use-after-free.
void engine_write_admission_close_and_drain(LedgerEngine* engine, uint64_t warn_after_ns);

// 1 the write may proceed (the admission term is pinned), 0 refuse (the caller answers ERR_QUORUM_TIMEOUT): a
// missing-identity latch or replay hole refuses a solo node or a leader, an uncovered solo node refuses while
// leader_require_dedup_coverage is set, then the cluster's readiness decides (waiting at most
// engine_admission_wait_budget_ms). A null engine answers 1.
int engine_leader_admission_ready(LedgerEngine* engine);
// How long readiness is waited for: quorum_ack_timeout_ms capped at 3000, or 1000 when it is 0.
uint32_t engine_admission_wait_budget_ms(uint32_t quorum_ack_timeout_ms);
// The term to stamp on a frame this thread builds for the engine: the pinned term (a changed term answers 0),
// else the engine's current cluster term (0 for a null engine).
uint64_t engine_admission_term(LedgerEngine* engine);
// The raw thread-local admission term (including 0 and ADMISSION_TERM_CHANGED).
uint64_t engine_admission_term_capture(void);
// Carries a term captured on another thread into this one, pinned to no engine.
void engine_admission_term_adopt(uint64_t term);
// The expiry emitters' stricter re-check: 1 when leader (or standalone), ready and the term held still; else 0.
int engine_leader_admission_term_pin(LedgerEngine* engine);
// 1 when no peers are configured and the cluster has fewer than two voters; 0 otherwise (or without engine).
int engine_is_solo_now_pub(LedgerEngine* engine);
// The committed seq of the frame this thread applies (0 clears it); the read answers fallback outside an apply.
void engine_idem_frame_pos_set(uint64_t seq);
uint64_t engine_idem_frame_pos(uint64_t fallback);
// 0 admitted, -1 refused (ERR_CAPACITY). Enters the digest-cut barrier.
int engine_idem_admission_enter(LedgerEngine* engine);
void engine_idem_admission_exit(LedgerEngine* engine);
