// The two-phase services the engine's maintenance threads call: the reservation-expiry pass with its failure
// and backlog signals, the dead-hold reaper and the oldest open holds of the pending-hold index.
// Invariant: with no hold index every answer is the empty one (nothing expired, nothing pending, nothing failed).
// Called by the TTL reaper and the stale-pending report (engine maintenance threads).
#pragma once

#include <stdint.h>

struct LedgerEngine;

// One open hold as the stale-pending report reads it.
struct PendingHoldInfo {
  uint8_t id[32];
  uint32_t partition;
  int64_t amount;
  uint64_t open_seq;
  uint64_t hlc;  // HlcTimestamp the hold was opened at
};

// One expiry pass on the leader at the given HLC (swept: the reaper's floor sweep ran this pass); the number of
// reservations expired. TODO: expires nothing until the reserve-expiry queue and expire frames land.
int64_t engine_reserve_expiry_pass(LedgerEngine* engine, uint64_t now_hlc, int swept);
// Consecutive passes whose expire frames failed to commit (0 once they commit again).
// TODO: always 0 until expire frames are written.
uint32_t engine_reserve_expiry_failed_passes(const LedgerEngine* engine);
// Non-zero while the overdue backlog grows from pass to pass. TODO: always 0 until the expiry queue lands.
int engine_reserve_expiry_backlog_growing(const LedgerEngine* engine);
// Removes holds whose transfer is already final. TODO: nothing to remove until the pending-hold index lands.
void engine_reap_dead_pending_holds(LedgerEngine* engine);
// Copies up to n oldest open holds (by HLC stamp) and answers how many. TODO: 0 until the hold index lands.
uint32_t pc_oldest(LedgerEngine* engine, uint32_t n, PendingHoldInfo* out);
