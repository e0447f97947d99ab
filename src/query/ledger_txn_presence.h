// Whether the history segments hold one record: (identity, phase) at a batch seq, optionally at one item index;
// and the per-thread presence scope that gathers the rows of one seq once while a frame's records are checked.
// Invariant: "absent" is answered only after every segment that may hold the seq was read without a failed slot;
// a failed slot turns a miss into "cannot tell" (-1), never into "absent".
// Called by the boot repairs of the query-record emitter (probe walks) and the committed-frame apply.
#pragma once

#include <stdint.h>

struct LedgerEngine;

// 1 when a record of that identity and phase carries batch seq `seq`; 0 when none does (also for seq 0 and an
// engine without history); -1 when a segment that may hold it had an unreadable slot.
int engine_has_txn_record_phase_at_seq(LedgerEngine* engine, uint64_t seq, uint8_t phase, const uint8_t id[32]);
// The same, matching the record's item index too.
int engine_has_txn_record_at_seq_index(LedgerEngine* engine, uint64_t seq, uint32_t index, uint8_t phase,
                                       const uint8_t id[32]);

// Opens and closes a nested presence scope of the calling thread: inside it, the rows of the seq last asked are
// kept and re-read only when a segment changed. The outermost end frees them.
void engine_presence_frame_begin(LedgerEngine* engine);
void engine_presence_frame_end(LedgerEngine* engine);

// Tests: how many times the calling thread's scope gathered rows from the segments.
uint64_t presence_test_gathers(void);
