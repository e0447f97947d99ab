// Least body of the dead-hold reaper the stale-pending report calls, until that reaper lands.
// Invariant: it removes nothing, so no hold of an open reservation can be lost through it.
// Called by the TTL reaper and the stale-pending report.
#include "twophase/ledger_pending.h"

void engine_reap_dead_pending_holds(LedgerEngine* engine) { (void)engine; }
