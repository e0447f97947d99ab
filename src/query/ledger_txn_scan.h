// Lookups of history records straight from the segments, without any query index: the newest record of an
// identity (optionally in one phase, optionally only one that is evidence of its current state), the records of
// an identity written by one batch, export pages from a batch sequence on, and the open-tiered-reservation test.
// Invariant: every lookup holds the directory read lock while it reads, and a read failure is answered as a
// failure, never as absence; an export page never ends inside a batch.
// Called by the get-transaction read, the export cursor and the two-phase slow paths.
#pragma once

#include <stdint.h>

struct LedgerEngine;
struct PartitionEntry;
struct TxnSegmentRecord;

// Optional filter of the phase lookups: a record counts only when it is the identity's current state. With
// use_entry set the given entry decides when there is one in use; otherwise the partition index is probed; failing
// both, the idempotency store's cold tier.
struct TxnRecordEvidence {
  uint8_t use_entry;
  const PartitionEntry* entry;
};

// 0 and the newest record of the identity with batch seq in 1..bound (ties to the later slot); -1 none or a read
// failure. The walk form yields the directory lock to waiting writers between segments.
int engine_find_txn_record_by_id(LedgerEngine* engine, uint64_t bound, TxnSegmentRecord* out, const uint8_t id[32]);
int engine_find_txn_record_by_id_walk(LedgerEngine* engine, uint64_t bound, TxnSegmentRecord* out,
                                      const uint8_t id[32]);
// The newest record that snapshot install has not hidden, with its hidden kind: 0 found; -1 none; -2 a slot that
// is not hidden could not be read (its segment read code in read_code_out).
int engine_find_txn_record_by_id_visible(LedgerEngine* engine, uint64_t bound, TxnSegmentRecord* out,
                                         uint8_t* hidden_kind_out, int* read_code_out, const uint8_t id[32]);
// The newest record of the identity in that phase (batch seq 1..bound); with evidence, only a record install did
// not hide and that is evidence. 0 found; -1 none or a read failure. The _loc form also gives its location.
int engine_find_txn_record_by_id_phase(LedgerEngine* engine, uint64_t bound, uint8_t phase, TxnSegmentRecord* out,
                                       const TxnRecordEvidence* evidence, const uint8_t id[32]);
int engine_find_txn_record_by_id_phase_loc(LedgerEngine* engine, uint64_t bound, uint8_t phase, TxnSegmentRecord* out,
                                           const TxnRecordEvidence* evidence, uint64_t* segment_id_out,
                                           uint32_t* slot_out, const uint8_t id[32]);
// Up to capacity records of the identity and phase carrying exactly batch_seq, in segment order. 0 with at least
// one (count_out set); -1 none, bad arguments or a read failure.
int engine_collect_txn_records_by_id_phase_batch(LedgerEngine* engine, uint64_t batch_seq, uint8_t phase,
                                                 TxnSegmentRecord* out, uint32_t capacity, uint32_t* count_out,
                                                 const uint8_t id[32], const TxnRecordEvidence* evidence);
// An export page: records with batch seq >= first_seq, whole batches only. 0 with the count and the last complete
// batch seq (every record of every batch up to it that belongs is in the page or below first_seq); a page that
// cannot hold its first batch comes back as exactly that batch, or -1 when the batch exceeds the capacity (grow
// the buffer and collect again). -1 also for bad arguments or a read failure.
int engine_collect_txn_records_from_batch(LedgerEngine* engine, uint64_t first_seq, TxnSegmentRecord* out,
                                          uint32_t capacity, uint32_t* count_out, uint64_t* last_complete_out);
// The same for the records whose batch seq modulo part_count equals part_index (part_count 0 or 1: all); -1 at
// once when part_count is above 1 and part_index is not below it.
int engine_collect_txn_records_from_batch_part(LedgerEngine* engine, uint64_t first_seq, uint32_t part_count,
                                               uint32_t part_index, TxnSegmentRecord* out, uint32_t capacity,
                                               uint32_t* count_out, uint64_t* last_complete_out);

// 1 when the identity is an open tiered reservation: its hold says so, else the located PENDING record, else its
// newest PENDING records (evidence from the entry; without one the partition index is probed under its lock, so a
// caller holding the identity's partition lock passes its entry); else 0.
int engine_is_tiered_pending_txn(LedgerEngine* engine, const PartitionEntry* entry, const uint8_t id[32]);
