// The two-phase services around the pending-hold index that the engine's maintenance threads, snapshots and loads
// call: the reservation-expiry pass (ledger_reserve_expiry.h), the snapshot image of the open holds (192-byte
// records, encoded as one consistent moment and restored through the index's normal insert), and the dead-hold
// reaper.
// Invariant: the reaper removes a hold only when its identity is final and the hold still carries the stamp seq it
// was copied with, so a hold put again meanwhile survives.
// Called by the snapshot writers, boot recovery, snapshot install, the mirror seeding, the TTL reaper and the
// stale-pending report.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "twophase/ledger_reserve_expiry.h"

struct LedgerEngine;
struct PendingCacheEntry;

constexpr uint32_t PENDING_SNAPSHOT_RECORD_BYTES = 192;
constexpr uint32_t PENDING_ENCODE_SLICE = 2048;      // records encoded per hold of the index lock
constexpr uint32_t PENDING_ENCODE_MAX_RESTARTS = 3;  // after these the lock is kept to the end
constexpr uint32_t PENDING_REAP_BATCH = 128;

// Field offsets of one record (little-endian integers).
struct PendingSnapshotRecord {
  static constexpr size_t TRANSFER_ID = 0;
  static constexpr size_t DEBIT = 32;
  static constexpr size_t CREDIT = 48;
  static constexpr size_t SECOND_DEBIT = 64;
  static constexpr size_t SECOND_CREDIT = 80;
  static constexpr size_t AMOUNT = 96;
  static constexpr size_t SECOND_AMOUNT = 104;
  static constexpr size_t HLC = 112;
  static constexpr size_t STAMP_SEQ = 120;
  static constexpr size_t SOURCE = 128;
  static constexpr size_t LEDGER = 132;
  static constexpr size_t CURRENCY = 136;
  static constexpr size_t PARTITION = 140;
  static constexpr size_t FLAGS = 144;
  static constexpr size_t LEG_COUNT = 145;
  static constexpr size_t TXN_ID_LEN = 146;
  static constexpr size_t TXN_ID = 148;
  static constexpr size_t SIZE = PENDING_SNAPSHOT_RECORD_BYTES;
};

// One hold to and from its record (the record is zeroed first; the text length is clamped to 36).
void pending_snapshot_record_encode(const PendingCacheEntry* hold, uint8_t out[PENDING_SNAPSHOT_RECORD_BYTES]);
void pending_snapshot_record_decode(const uint8_t in[PENDING_SNAPSHOT_RECORD_BYTES], PendingCacheEntry* out);

// Every live hold into buf: 0 with *out_len = 192 x *out_count (both 0 without holds or engine), -1 when buf is
// missing or smaller than 192 x the live count. The image is of one moment: the index lock is held in slices and
// the encode starts again (at most three times) when a writer changed the index between slices.
int pc_encode_snapshot(LedgerEngine* engine, uint8_t* buf, uint64_t capacity, uint64_t* out_len, uint32_t* out_count);
// Puts every record back as a live hold: 0, or -1 (no engine, missing bytes, a length not a multiple of 192, or
// no room in the index; holds restored before the failure stay).
int pc_restore_encoded(LedgerEngine* engine, const uint8_t* section, uint64_t len);
// Restores the open holds of the snapshot in dir (its pending section): 0 (also without holds), or -1. name tags
// the log line.
int recovery_restore_pending_holds(LedgerEngine* engine, const char* dir, const char* name);

// Removes holds whose transfer is already final (POSTED, VOIDED or EXPIRED); answers how many it removed.
uint64_t engine_reap_dead_pending_holds(LedgerEngine* engine);
// Test seam: called by the reaper between its copy of a batch and the removals (null: none).
extern void (*g_pending_reap_between_hook)(LedgerEngine* engine);
