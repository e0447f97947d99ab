// Helpers shared by the files of the engine's transfer write road; private to src/engine.
// Invariant: pure helpers and the test hooks' storage; nothing here locks.
// Included by the staging, batch, rejection, idempotency and WAL-batch files.
#pragma once

#include <stdint.h>

#include "engine/ledger_engine.h"

// The status an earlier outcome gives a new request for the same identity: 10 in flight, a recorded
// non-retryable refusal, else OK_DUPLICATE.
uint32_t engine_idem_answer_status(uint8_t phase, uint8_t kind);
// Fills the duplicate answer of an existing entry into the result.
void engine_idem_fill_answer(TransferResult* out, const uint8_t* id, const PartitionEntry* entry);
void engine_fire_reject_claim_hook(LedgerEngine* engine, int point);
// The account with its uncommitted effect removed, read under its slab lock; false when it cannot be found.
bool engine_durable_account_copy(LedgerEngine* engine, const AccountRecord* record, AccountRecord* out);
AccountKey engine_key_from_id(const uint8_t id[16], uint32_t ledger, uint32_t currency);

inline int64_t rec_get_i64(const AccountRecord* r, size_t off) { return int64_t(acct_get_u64(r, off)); }
inline void rec_put_i64(AccountRecord* r, size_t off, int64_t v) { acct_put_u64(r, off, uint64_t(v)); }
