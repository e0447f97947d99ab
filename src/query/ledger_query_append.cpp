// Entries of the query append path: outcome records built in place by the history record builders; the flush
// does not yet append them to the history segments.
// Invariant: an entry is valid only once its record is fully built; nothing is appended, so nothing can be
// reported appended that is not.
// Called by the write paths (two-phase group submit) while the query-record emitter is not running.
#include "query/ledger_query_append.h"

#include <string.h>

#include "apply/ledger_query_record.h"
#include "foundation/ledger_transfer.h"
#include "twophase/ledger_pending_index.h"

namespace {

// The identity-keyed part of an entry; returns the transfer id the record carries (zero without an id).
TransferId entry_begin(QueryAppendEntry* out, const uint8_t id[32], uint64_t seq, uint32_t partition) {
  memset(out, 0, sizeof(*out));
  out->seq = seq;
  out->value = partition;
  TransferId transfer_id{};
  if (id != nullptr) {
    memcpy(out->transfer_id, id, LEDGER_TRANSFER_ID_BYTES);
    memcpy(transfer_id.bytes, id, LEDGER_TRANSFER_ID_BYTES);
  }
  return transfer_id;
}

}  // namespace

int ledger_query_append_init_phase(LedgerEngine* engine, QueryAppendEntry* out, const TransferRequest* request,
                                   const uint8_t id[32], const AccountRecord* debit, const AccountRecord* credit,
                                   uint64_t stamp, uint64_t seq, uint32_t partition, uint8_t phase, uint32_t status,
                                   uint32_t index) {
  (void)engine;
  if (out == nullptr) return -1;
  TransferId transfer_id = entry_begin(out, id, seq, partition);
  // The record's sort key is the step's index in this frame, which the caller names.
  TransferRequest framed{};
  const TransferRequest* source = nullptr;
  if (request != nullptr) {
    framed = *request;
    framed.item_index = index;
    source = &framed;
  }
  ledger_query_record_build_phase(source, debit, credit, request != nullptr ? request->amount : 0, seq, stamp,
                                  transfer_id, phase, int(status), id, &out->record);
  // A record built without its request or images is all zero: never hand it to the append.
  if (request == nullptr || debit == nullptr || credit == nullptr) return -1;
  out->valid = 1;
  return 0;
}

int ledger_query_append_init_posted(LedgerEngine* engine, QueryAppendEntry* out, const TransferRequest* request,
                                    const uint8_t id[32], const AccountRecord* debit, const AccountRecord* credit,
                                    uint64_t amount, uint64_t seq, uint64_t stamp, uint32_t status,
                                    uint32_t partition) {
  (void)engine;
  if (out == nullptr) return -1;
  TransferId transfer_id = entry_begin(out, id, seq, partition);
  ledger_query_record_build_posted(request, debit, credit, amount, seq, stamp, transfer_id, int(status), id,
                                   &out->record);
  // A record built without its request or images is all zero: never hand it to the append.
  if (request == nullptr || debit == nullptr || credit == nullptr) return -1;
  out->valid = 1;
  return 0;
}

int ledger_query_append_flush_batch(LedgerEngine* engine, QueryAppendEntry* entries, uint32_t count) {
  (void)engine, (void)entries;
  return count > QUERY_APPEND_BATCH_MAX ? -1 : 0;
}

int engine_is_tiered_pending_txn(LedgerEngine* engine, const PartitionEntry* entry, const uint8_t id[32]) {
  (void)entry;
  if (engine == nullptr || id == nullptr) return 0;
  const PendingCacheEntry* hold = pc_get(engine, id);
  return hold != nullptr && (hold->flags & PC_FLAG_TIERED) != 0 ? 1 : 0;
}
