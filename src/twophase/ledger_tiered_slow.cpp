// The tiered slow path: one held tiered transfer committed, rolled back or expired with a frame of its own.
// TODO: bodies land with the tiered slow path; until then it refuses.
#include "engine/ledger_engine.h"
#include "twophase/ledger_engine_twopc.h"

LedgerStatus engine_tiered_commit_or_rollback_inner(LedgerEngine*, TieredTransferResult*, const uint8_t*, int) {
  return ERR_CONFIG;
}
LedgerStatus engine_tiered_commit_inner(LedgerEngine* e, TieredTransferResult* r, const uint8_t id[32]) {
  return engine_tiered_commit_or_rollback_inner(e, r, id, 1);
}
LedgerStatus engine_tiered_rollback_inner(LedgerEngine* e, TieredTransferResult* r, const uint8_t id[32]) {
  return engine_tiered_commit_or_rollback_inner(e, r, id, 0);
}
