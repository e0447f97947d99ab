// The two per-thread gates every client write passes before it stages: leader readiness (which pins the term
// stamped on the write's frames) and the idempotency admission (which holds the digest-cut barrier).
// Invariant: all state is thread-local; enter and exit nest per engine, for up to eight engines per thread.
// Called by the transfer batch entry points and the WAL batch builders.
#pragma once

#include <stdint.h>

struct LedgerEngine;

// 1 the write may proceed, 0 refuse (ERR_QUORUM_TIMEOUT). TODO: the cluster's readiness, latches and term
// checks land with the cluster; a node without one is always ready, in term 0.
int engine_leader_admission_ready(LedgerEngine* engine);
// The term to stamp on a frame this thread builds for the engine.
uint64_t engine_admission_term(LedgerEngine* engine);
// 0 admitted, -1 refused (ERR_CAPACITY). Enters the digest-cut barrier.
int engine_idem_admission_enter(LedgerEngine* engine);
void engine_idem_admission_exit(LedgerEngine* engine);
