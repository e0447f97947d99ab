// Least bodies of the two-phase services the maintenance threads call, until reservations exist.
// Invariant: while no hold can be opened, nothing is pending, nothing expires and no expire frame can fail.
// Called by the TTL reaper and the stale-pending report.
#include "twophase/ledger_pending.h"

int64_t engine_reserve_expiry_pass(LedgerEngine* engine, uint64_t now_hlc, int swept) {
  (void)engine;
  (void)now_hlc;
  (void)swept;
  return 0;
}

uint32_t engine_reserve_expiry_failed_passes(const LedgerEngine* engine) {
  (void)engine;
  return 0;
}

int engine_reserve_expiry_backlog_growing(const LedgerEngine* engine) {
  (void)engine;
  return 0;
}

void engine_reap_dead_pending_holds(LedgerEngine* engine) { (void)engine; }
