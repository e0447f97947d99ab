// Helpers shared by the files of the transfer write road; private to src/twophase.
// Invariant: pure helpers, the rejections' shared steps and the test hooks' storage; none holds a lock on return.
// Included by the staging, batch, rejection, idempotency and WAL-batch files.
#pragma once

#include <stdint.h>

#include "engine/ledger_engine.h"

void engine_fire_reject_claim_hook(LedgerEngine* engine, int point);
// A rejection's account image: the snapshot re-read as committed, or (none given) an empty record naming only the
// account and the ledger.
void engine_reject_committed_snapshot(LedgerEngine* engine, const AccountRecord* given, const uint8_t* account_id,
                                      uint32_t ledger, AccountRecord* out);

inline int64_t rec_get_i64(const AccountRecord* r, size_t off) { return int64_t(acct_get_u64(r, off)); }
inline void rec_put_i64(AccountRecord* r, size_t off, int64_t v) { acct_put_u64(r, off, uint64_t(v)); }
// Writes a rejection's verdict (phase, reason, seq, frame position) into its identity's slot, over a claim or the
// same verdict only, under the partition lock. OK with *claims the claim count; else ERR_CONFIG (no such
// partition), ERR_WRONG_PHASE (another verdict holds the slot: counted and logged, left alone) or ERR_CORRUPTION
// (the insert failed and the engine halted).
LedgerStatus engine_reject_publish_slot(LedgerEngine* engine, const uint8_t* identity, uint32_t partition,
                                        uint32_t phase, uint32_t reason, uint64_t seq, int32_t value, int* claims);
