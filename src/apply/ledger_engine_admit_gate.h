// The gates every client write passes before it stages: the engine's write admission (closed by the shutdown),
// leader readiness (which pins the term stamped on the write's frames) and the idempotency admission (which holds
// the digest-cut barrier).
// Invariant: nothing the shutdown frees is touched by a write call outside its write admission place; the other two
// gates keep thread-local state that nests per engine, for up to eight engines per thread.
// Called by every caller-facing write entry point, the WAL batch builders and the shutdown.
#pragma once

#include <stdint.h>

struct LedgerEngine;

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

// 1 the write may proceed, 0 refuse (ERR_QUORUM_TIMEOUT). TODO: the cluster's readiness, latches and term
// checks land with the cluster; a node without one is always ready, in term 0.
int engine_leader_admission_ready(LedgerEngine* engine);
// The term to stamp on a frame this thread builds for the engine.
uint64_t engine_admission_term(LedgerEngine* engine);
// 0 admitted, -1 refused (ERR_CAPACITY). Enters the digest-cut barrier.
int engine_idem_admission_enter(LedgerEngine* engine);
void engine_idem_admission_exit(LedgerEngine* engine);
