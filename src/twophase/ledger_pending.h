// The two-phase services the engine's maintenance threads call: the reservation-expiry pass with its failure
// and backlog signals and the dead-hold reaper (the oldest open holds come from the pending-hold index).
// Invariant: with no hold index every answer is the empty one (nothing expired, nothing pending, nothing failed).
// Called by the TTL reaper and the stale-pending report (engine maintenance threads).
#pragma once

#include <stdint.h>

struct LedgerEngine;

// One expiry pass on the leader at the given HLC (swept: the reaper's floor sweep ran this pass); the number of
// reservations expired. TODO: expires nothing until the reserve-expiry queue and expire frames land.
int64_t engine_reserve_expiry_pass(LedgerEngine* engine, uint64_t now_hlc, int swept);
// Consecutive passes whose expire frames failed to commit (0 once they commit again).
// TODO: always 0 until expire frames are written.
uint32_t engine_reserve_expiry_failed_passes(const LedgerEngine* engine);
// Non-zero while the overdue backlog grows from pass to pass. TODO: always 0 until the expiry queue lands.
int engine_reserve_expiry_backlog_growing(const LedgerEngine* engine);
// Removes holds whose transfer is already final. TODO: removes nothing until the dead-hold reaper lands.
void engine_reap_dead_pending_holds(LedgerEngine* engine);
