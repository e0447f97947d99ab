// The committed transfer-frame apply: decodes every transfer frame kind of a committed data frame and moves the
// balances, holds and identities of a node that did not stage it (follower, boot replay, checkpoint mirror),
// with the history records the mode asks for; and the per-frame apply context wrapper around it.
// Invariant: fail closed: a record that cannot be applied exactly once refuses the frame (the cursor stays) or
// halts the engine; a frame is marked applied only after it applied. Called by the committed-frame drain.
#pragma once

#include <stdint.h>

#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_status.h"

struct LedgerEngine;
struct QueryAppendEntry;

// Apply modes.
enum TransferApplyMode : int {
  TRANSFER_APPLY_STATE_ONLY = 0,  // no history records, no query invalidation
  TRANSFER_APPLY_REPLICA = 1,     // live replica apply that builds history records itself
  TRANSFER_APPLY_REPLAY = 2,      // boot replay: records only for outcomes history lacks
  TRANSFER_APPLY_EMITTER = 3,     // the query-record emitter writes history: clock fed, then as mode 0
};

// The history records of one frame, appended together after it (mode 1 and 2).
constexpr uint32_t APPLY_HISTORY_BATCH_ROWS = 256;
struct ApplyHistoryBatch {
  QueryAppendEntry* entries;
  uint32_t count;
  uint32_t capacity;
};
// 0, or -1 when the rows cannot be allocated (the batch is then empty and pushes append one by one).
int apply_history_batch_init(ApplyHistoryBatch* batch);
void apply_history_batch_free(ApplyHistoryBatch* batch);
// Adds a built record, appending the full batch first; without a batch the record is appended alone. A failed
// append marks the query state stale. 0, or -1.
int apply_history_batch_push(LedgerEngine* engine, ApplyHistoryBatch* batch, const QueryAppendEntry* entry);
int apply_history_batch_flush(LedgerEngine* engine, ApplyHistoryBatch* batch);

// One committed transfer frame (ledger_id: the header's ledger id or batch kind) at seq; index is its position
// when called for a group of a batch. OK applied (also a duplicate); ERR_WRONG_PHASE midstage or conflicting
// entry; ERR_CORRUPTION malformed, reserved or refused (or halted); other statuses as the record apply answers.
LedgerStatus engine_apply_wal_frame_inner(LedgerEngine* engine, uint64_t seq, uint32_t index, int32_t ledger_id,
                                          const uint8_t* payload, uint32_t len, int mode, int publish,
                                          ApplyHistoryBatch* batch);
// The same inside the calling thread's apply context: an outer call captures the frame's facts, a nested one
// only deepens the context. A halted engine refuses (ERR_CORRUPTION).
LedgerStatus engine_apply_wal_frame_internal(LedgerEngine* engine, uint64_t seq, uint32_t index, int32_t ledger_id,
                                             const uint8_t* payload, uint32_t len, int mode, int publish,
                                             ApplyHistoryBatch* batch);
// One record of a frame whose facts were captured elsewhere (a parallel worker): state only, no publish.
LedgerStatus engine_apply_wal_record_in_frame(LedgerEngine* engine, const ApplyFrameEntry* entry, uint64_t seq,
                                              uint32_t index, int32_t ledger_id, const uint8_t* payload, uint32_t len);
