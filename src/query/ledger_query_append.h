// The query append path: history records of transfer outcomes, built in place and appended in batches to the
// history segments, the partition index's locators and the query indexes.
// Invariant: an entry is appended only when it was built valid; a failed flush changes nothing it reports done; a
// flush is counted in flight from before its records are readable until their references are filed.
// Called by the write paths while the query-record emitter is not running, and by the index reads (the wait).
#pragma once

#include <stdint.h>

#include "store/ledger_segment.h"

struct LedgerEngine;
struct TransferRequest;
struct AccountRecord;
struct PartitionEntry;

constexpr uint32_t QUERY_APPEND_BATCH_MAX = 1024;  // a whole plain batch: one append per batch

struct QueryAppendEntry {
  uint64_t seq;
  const void* source_a;
  const void* source_b;
  uint8_t valid;
  uint8_t flags;
  uint32_t value;  // the identity's partition
  uint8_t transfer_id[32];
  TxnSegmentRecord record;
};

// Builds the record of one transfer outcome (phase and status) at seq and index within its frame, amount from the
// request, id as both transfer id and identity, partition kept in `value`; marks the entry valid.
// 0, or -1 (entry left invalid) for a null entry, request or image.
int ledger_query_append_init_phase(LedgerEngine* engine, QueryAppendEntry* out, const TransferRequest* request,
                                   const uint8_t id[32], const AccountRecord* debit, const AccountRecord* credit,
                                   uint64_t stamp, uint64_t seq, uint32_t partition, uint8_t phase, uint32_t status,
                                   uint32_t index);
// Builds the POSTED record of a transfer at seq (item index from the request), id as both transfer id and
// identity; marks the entry valid. 0, or -1 (entry left invalid) for a null entry, request or image.
int ledger_query_append_init_posted(LedgerEngine* engine, QueryAppendEntry* out, const TransferRequest* request,
                                    const uint8_t id[32], const AccountRecord* debit, const AccountRecord* credit,
                                    uint64_t amount, uint64_t seq, uint64_t stamp, uint32_t status, uint32_t partition);
// Appends up to QUERY_APPEND_BATCH_MAX valid entries to the history segments as one append and points each
// identity's locator at its record; non-zero on failure (nothing appended): -2 when the segment table has no
// room for them, -1 otherwise. While the engine's index bypass is set the records are not filed in the query
// indexes.
int ledger_query_append_flush_batch(LedgerEngine* engine, QueryAppendEntry* entries, uint32_t count);
// Waits until every append that was in flight when called has filed its references (or stopped): a record an
// append had made readable by then is in the query indexes, or in the indexer's intake. 1 done, 0 at the timeout.
int ledger_query_append_wait_filed(LedgerEngine* engine, uint32_t timeout_ms);
// Sets or clears the engine's index bypass; answers the previous setting.
int ledger_query_append_set_index_bypass(LedgerEngine* engine, int on);
