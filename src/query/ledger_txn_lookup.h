// Finding a transfer's history record by its identity and phase, for paths that lost the in-memory facts (a
// reservation without its hold).
// Invariant: "absent" is answered only after every record the segments hold was looked at.
// Called by the two-phase slow paths and reservation expiry.
#pragma once

#include <stdint.h>

struct LedgerEngine;
struct SegmentDirectory;
struct TxnSegmentRecord;

// 0 with the record when the segments hold one of that identity in that phase; 1 when none; -1 when the segments
// cannot be read.
int engine_find_txn_record_by_id_phase(LedgerEngine* engine, SegmentDirectory* segments, uint8_t phase,
                                       TxnSegmentRecord* out, const uint8_t id[32]);
// Up to capacity records of that identity in that phase, in commit order: how many, or -1 when the segments
// cannot be read.
int engine_collect_txn_records_by_id_phase_batch(LedgerEngine* engine, SegmentDirectory* segments, uint8_t phase,
                                                 TxnSegmentRecord* out, uint32_t capacity, const uint8_t id[32]);
