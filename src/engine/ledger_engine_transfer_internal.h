// Helpers shared by the files of the engine's transfer write road; private to src/engine.
// Invariant: pure helpers and the test hooks' storage; nothing here locks.
// Included by the staging, batch, rejection, idempotency and WAL-batch files.
#pragma once

#include <stdint.h>

#include "engine/ledger_engine.h"

void engine_fire_reject_claim_hook(LedgerEngine* engine, int point);

inline int64_t rec_get_i64(const AccountRecord* r, size_t off) { return int64_t(acct_get_u64(r, off)); }
inline void rec_put_i64(AccountRecord* r, size_t off, int64_t v) { acct_put_u64(r, off, uint64_t(v)); }
