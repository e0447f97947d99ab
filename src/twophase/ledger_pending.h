// The two-phase services the engine's maintenance threads call: the reservation-expiry pass with its failure
// and backlog signals (ledger_reserve_expiry.h) and the dead-hold reaper.
// Invariant: with no hold index every answer is the empty one (nothing expired, nothing pending, nothing failed).
// Called by the TTL reaper and the stale-pending report (engine maintenance threads).
#pragma once

#include <stdint.h>

#include "twophase/ledger_reserve_expiry.h"

struct LedgerEngine;

// Removes holds whose transfer is already final. TODO: removes nothing until the dead-hold reaper lands.
void engine_reap_dead_pending_holds(LedgerEngine* engine);
