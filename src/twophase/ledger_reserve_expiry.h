// Reservation expiry: the kind -5 expiry record and its codec, the apply that turns one record into a released
// hold and an EXPIRED identity, the leader's deadline queue and the reaper pass that writes waves of expiry frames.
// Invariant: an identity moves PENDING -> EXPIRED only through the apply, at the expiry frame's seq, and only while
// the entry still carries the record's reserve seq and deadline; every node answers every record alike.
// Called by the TTL reaper thread (the pass), the engine open and shutdown (queue attach and free) and the
// committed-frame apply (the record apply).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_status.h"

struct LedgerEngine;
struct EngineMetrics;

// One expiry on the wire, after its u16 length prefix: every integer little-endian, at these offsets only.
// A record is 60 bytes without a hold, 156 with one leg, 196 with two; nothing else is valid.
struct ReserveExpireRecord {
  static constexpr size_t TRANSFER_ID = 0;  // 32 bytes
  static constexpr size_t PARTITION = 32;   // u32
  static constexpr size_t RESERVE_SEQ = 36;  // u64, the seq of the reservation's own frame
  static constexpr size_t DEADLINE = 44;     // HlcTimestamp the expiry was decided against
  static constexpr size_t EXPIRY_TIME = 52;  // HlcTimestamp of the deciding leader's clock
  static constexpr size_t LEG_COUNT = 60;    // u8, present only with a hold
  static constexpr size_t HOLD_FLAGS = 61;
  static constexpr size_t TXN_ID_LEN = 62;
  static constexpr size_t ZERO_BYTE = 63;
  static constexpr size_t LEDGER_ID = 64;
  static constexpr size_t CURRENCY_ID = 68;
  static constexpr size_t SOURCE_ID = 72;
  static constexpr size_t TXN_ID = 76;  // 36 bytes, zero-padded
  static constexpr size_t ZERO_WORD = 112;
  static constexpr size_t LEGS = 116;  // each: debit id (16), credit id (16), amount (i64)
  static constexpr size_t LEG_BYTES = 40;
  static constexpr size_t LEG_DEBIT = 0;
  static constexpr size_t LEG_CREDIT = 16;
  static constexpr size_t LEG_AMOUNT = 32;

  static constexpr size_t NO_LEGS_BYTES = 60;
  static constexpr size_t ONE_LEG_BYTES = LEGS + LEG_BYTES;
  static constexpr size_t TWO_LEGS_BYTES = LEGS + 2 * LEG_BYTES;
  static constexpr size_t TXN_ID_MAX = 36;
  static constexpr size_t MAX_WIRE_BYTES = 2 + TWO_LEGS_BYTES;  // with the length prefix
};
static_assert(ReserveExpireRecord::EXPIRY_TIME + 8 == ReserveExpireRecord::NO_LEGS_BYTES);
static_assert(ReserveExpireRecord::TXN_ID + ReserveExpireRecord::TXN_ID_MAX == ReserveExpireRecord::ZERO_WORD);
static_assert(ReserveExpireRecord::ONE_LEG_BYTES == 156);
static_assert(ReserveExpireRecord::TWO_LEGS_BYTES == 196);
static_assert(ReserveExpireRecord::MAX_WIRE_BYTES == 198);

constexpr uint32_t RESERVE_EXPIRE_EMIT_MAX = 1024;  // items one single-frame emit takes

// The expiry work item: one hold in a wave (filled from the pass, then from the hold) or one decoded record.
struct ReserveExpiryLeg {
  uint8_t debit_account[16];
  uint8_t credit_account[16];
  int64_t amount;
};
struct ReserveExpiryItem {
  uint8_t transfer_id[32];
  uint32_t partition;
  uint64_t reserve_seq;
  uint64_t deadline;     // HlcTimestamp
  uint64_t expiry_time;  // HlcTimestamp
  uint8_t leg_count;     // 0 no hold found, 1 plain, 2 tiered
  uint8_t hold_flags;
  uint8_t txn_id_len;
  uint32_t ledger_id;
  uint32_t currency_id;
  uint32_t source_id;
  char txn_id[ReserveExpireRecord::TXN_ID_MAX + 1];
  ReserveExpiryLeg legs[2];
  // Not in the record: the position of the item's first history record in its frame, counted over the legs of
  // the items before it (reserve_expire_history_position), so every record of a frame has its own position.
  uint32_t history_pos;
};

// The history position of the next item of a frame after one with this many legs (0 or 0xFF: no record).
inline uint32_t reserve_expire_history_position(uint32_t pos, const ReserveExpiryItem* item) {
  return pos + (item->leg_count == 1 || item->leg_count == 2 ? item->leg_count : 0);
}

// Record codec. encode: the record's length L (60, 156 or 196) written at out, 0 when it does not fit or the item
// is malformed. decode: OK, or ERR_CORRUPTION for any length but the three, a leg count that does not match it or
// a transaction id length above 36.
size_t reserve_expire_record_encode(const ReserveExpiryItem* item, uint8_t* out, size_t capacity);
LedgerStatus reserve_expire_record_decode(const uint8_t* bytes, size_t len, ReserveExpiryItem* out);
// Walks a kind -5 payload of `count` records; OK with *decoded = count, or ERR_CORRUPTION (a zero length, a bad
// record, a record running past the payload, or bytes left over). At most max records are written to out.
LedgerStatus reserve_expire_frame_decode(const uint8_t* payload, size_t len, uint32_t count, ReserveExpiryItem* out,
                                         uint32_t max, uint32_t* decoded);

// How an applied expiry reaches the history records.
enum ReserveExpireApplyType : int {
  RESERVE_EXPIRE_APPLY_NO_RECORD = 0,
  RESERVE_EXPIRE_APPLY_RECORD = 1,  // the leader's own apply; any unknown type counts as this
  RESERVE_EXPIRE_APPLY_REPLAY = 2,
  RESERVE_EXPIRE_APPLY_MARK_STALE = 3,
};

// Applies one record at the frame's seq. 0 after applying or skipping a stale record; ERR_CONFIG without an
// engine or item; for a tiered hold the tiered apply's answer.
int engine_apply_reserve_expire_default(LedgerEngine* engine, const ReserveExpiryItem* item, uint64_t seq,
                                        uint32_t index, int apply_type);
// The tiered expiry: while the record still matches an open tiered reservation, both debit legs' holds released
// across the four accounts and the identity EXPIRED at seq and index; a hold gone, changed or not tiered changes
// nothing. 0, or ERR_CONFIG without an engine or item.
int engine_apply_reserve_expire_tiered(LedgerEngine* engine, const ReserveExpiryItem* item, uint64_t seq,
                                       uint32_t index, int apply_type);
// Replaces the result status of an identity still EXPIRED at seq.
void engine_expire_restamp(LedgerEngine* engine, const uint8_t id[32], uint32_t partition, uint64_t seq,
                           uint32_t status);
// One frame of the given items, written, waited for and applied outside any wave; the committed seq, or 0.
uint64_t engine_reserve_expire_emit_one(LedgerEngine* engine, const ReserveExpiryItem* item);
uint64_t engine_reserve_expire_emit_batch(LedgerEngine* engine, const ReserveExpiryItem* items, uint32_t n);

// The deadline queue. attach: 0, or -1 when it cannot be allocated; free is safe when never attached.
int engine_reserve_expiry_queue_attach(LedgerEngine* engine);
void engine_reserve_expiry_queue_free(LedgerEngine* engine);
// The partition index's deadline hook (user = the engine).
void rxq_deadline_hook(void* user, const uint8_t* id, uint32_t partition, uint64_t deadline);

// One pass on the leader at the given HLC (swept: also look for holds the queue missed); 1 when a frame of this
// pass failed, else 0.
int64_t engine_reserve_expiry_pass(LedgerEngine* engine, uint64_t now_hlc, int swept);
int64_t engine_reserve_expiry_reaper_sweep(LedgerEngine* engine, uint64_t now_hlc);
// Consecutive passes whose expiry frames failed to commit (0 once they commit again).
uint32_t engine_reserve_expiry_failed_passes(const LedgerEngine* engine);
// Non-zero while the overdue backlog grows from pass to pass.
int engine_reserve_expiry_backlog_growing(const LedgerEngine* engine);
// The expiry figures of the metrics record.
void engine_reserve_expiry_get_metrics(LedgerEngine* engine, EngineMetrics* out);

// Why overdue holds were left by the last pass.
enum ReserveExpiryCause : uint32_t {
  RESERVE_EXPIRY_CAUSE_NONE = 0,
  RESERVE_EXPIRY_CAUSE_CAPPED = 1,
  RESERVE_EXPIRY_CAUSE_WAL = 2,
  RESERVE_EXPIRY_CAUSE_LEADERSHIP = 3,
  RESERVE_EXPIRY_CAUSE_NOT_READY = 4,
  RESERVE_EXPIRY_CAUSE_UNSTAMPED = 5,
  RESERVE_EXPIRY_CAUSE_SHUTDOWN = 6,
};
const char* reserve_expiry_cause_text(uint32_t cause);

// What tests and operators read beside the metrics record.
struct ReserveExpiryStats {
  uint64_t queue_depth;
  uint64_t overdue_backlog;
  uint64_t last_pass_overdue;
  uint64_t frames_total;
  uint64_t emit_failures_total;
  uint64_t unreleasable_total;  // records that matched a PENDING entry but whose hold could not be released
  uint32_t cause;
  uint32_t failed_passes;
  uint32_t next_records_per_frame;
  uint8_t active;
};
void engine_reserve_expiry_stats(LedgerEngine* engine, ReserveExpiryStats* out);

// Test seam: a hook consulted before each wave thread is started; non-zero makes that start fail. Unset by default.
typedef int (*ReserveExpiryThreadStartFn)(uint32_t frame, void* ctx);
void reserve_expiry_test_set_thread_start(ReserveExpiryThreadStartFn hook, void* ctx);
