// Whether the history segments hold one record: (identity, phase) at a batch seq, optionally at one item index;
// the per-thread presence scope that gathers the rows of one seq once per segment while a frame is checked, the
// per-pass memo of exhaustive scans for boot replay, and the engine's lookup state (ceiling, bitmap, counters).
// Invariant: "absent" is answered only after every segment that may hold the seq was read without a failed slot
// (or the boot's presence ceiling proves it); a failed slot turns a miss into "cannot tell" (-1), never "absent".
// Called by the boot repairs of the query-record emitter (probe walks), boot replay and the committed-frame apply.
#pragma once

#include <stdint.h>

#include <atomic>

struct LedgerEngine;
struct PresencePassCache;

// Which batch seqs the history segments held when boot recovery built it: bit (seq - base) of words is set when
// some record carries seq, for seq in [base, top]. Built and freed by ledger_recovery_bits; read by boot replay.
struct RecoverySeqBits {
  uint64_t base = 0;
  uint64_t top = 0;
  uint64_t* words = nullptr;  // null: not loaded
  uint8_t read_error = 0;     // a slot could not be read while building: readers ignore the bitmap
  uint8_t partial = 0;        // base lies above the lowest seq present: below base nothing is known
  uint8_t disabled = 0;       // the boot switched its fast path off around a probe that must see its own writes
  uint64_t records_read = 0;
};

// The engine's share of the record lookups, attached to LedgerEngine as `txn_lookup` (engine_query_state_attach).
struct TxnLookupState {
  // Highest batch seq the segments held when boot replay started; above it presence answers absent without a
  // read. 0 outside boot recovery.
  std::atomic<uint64_t> presence_ceiling{0};
  RecoverySeqBits recovery_bits;
  // The replay pass's memo of exhaustive scans; only the thread whose token is pass_owner touches it.
  std::atomic<PresencePassCache*> pass{nullptr};
  std::atomic<uint64_t> pass_owner{0};
  // Published as "scan_exhaustive_total" and "scan_exhaustive_slots_total"; slot reads of presence walks.
  std::atomic<uint64_t> scan_exhaustive_total{0};
  std::atomic<uint64_t> scan_exhaustive_slots_total{0};
  std::atomic<uint64_t> presence_reads_total{0};
};

// 1 when a record of that identity and phase carries batch seq `seq`; 0 when none does (also for seq 0, a seq
// above the presence ceiling and an engine without history); -1 when a segment that may hold it had an
// unreadable slot.
int engine_has_txn_record_phase_at_seq(LedgerEngine* engine, uint64_t seq, uint8_t phase, const uint8_t id[32]);
// The same, matching the record's item index too.
int engine_has_txn_record_at_seq_index(LedgerEngine* engine, uint64_t seq, uint32_t index, uint8_t phase,
                                       const uint8_t id[32]);
// Whether history holds the identity's record of that phase at seq: 1 present, 0 absent, -1 unknown (segments
// unreadable). While boot's record-presence bitmap is loaded (and not switched off), a seq it shows without any
// record answers 0 without a read.
int recovery_query_record_present(LedgerEngine* engine, uint64_t seq, uint8_t phase, int has_timestamp,
                                  const uint8_t* id);

// Opens and closes a nested presence scope of the calling thread: inside it, each segment's rows of the seq last
// asked are kept and re-read only when that segment changed. The outermost end frees them.
void engine_presence_frame_begin(LedgerEngine* engine);
void engine_presence_frame_end(LedgerEngine* engine);

// Creates (replacing any previous) and frees the engine's pass cache, owned by the calling thread: while it
// lives, exhaustive scans of that thread's presence scopes remember each range's (seq, slot) pairs.
void engine_presence_pass_begin(LedgerEngine* engine);
void engine_presence_pass_end(LedgerEngine* engine);

// Tests: how many presence checks of the calling thread's scope (re)gathered rows from a segment.
uint64_t presence_test_gathers(void);
