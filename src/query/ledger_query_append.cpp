// Least bodies of the query append path until the history segments take outcome records from the write paths.
// Invariant: nothing is appended, so nothing can be reported appended that is not.
// Called by the two-phase group submit.
#include "query/ledger_query_append.h"

#include <string.h>

#include "twophase/ledger_pending_index.h"

int ledger_query_append_init_phase(LedgerEngine* engine, QueryAppendEntry* out, const TransferRequest* request,
                                   const uint8_t id[32], const AccountRecord* debit, const AccountRecord* credit,
                                   uint64_t stamp, uint64_t seq, uint32_t partition, uint8_t phase, uint32_t status,
                                   uint32_t index) {
  (void)engine, (void)request, (void)debit, (void)credit, (void)stamp, (void)partition, (void)phase, (void)status;
  (void)index;
  if (out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  out->seq = seq;
  if (id != nullptr) memcpy(out->transfer_id, id, 32);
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
