// Boot recovery: rebuilds an opened engine's state from its stores before the engine serves anything.
// Invariant: an engine that recovery answered 0 for holds every account the account store made durable.
// Called by the engine open after the WAL is up; refusals come back as one line of text.
#pragma once

#include <stddef.h>

struct LedgerEngine;

// 0, or non-zero with the refusal text in err.
// TODO: the snapshot load, WAL replay and the identity rebuild land with boot recovery; for now it restores the
// recovery latches from their marker files, loads the registries, the feature gates and the account store from
// the metadata directory, and refuses a WAL that holds frames (it cannot replay them, and skipping them would lose
// or double-apply acknowledged writes).
int ledger_recover(LedgerEngine* engine, char* err, size_t err_size);

// Gives the engine the state apply keeps per engine (boot proofs, recovery figures, the replica veto's counters,
// the emit certificate),
// zeroed, and registers its free with the record. Idempotent. 0, or -1 when out of memory.
int engine_apply_state_attach(LedgerEngine* engine);
