// The query read API of the engine: transaction search with its four plans (account history, facet time,
// timestamp, segment scan), one transaction by identity, account history, the transfer, rejected and pending
// lists, and the account search.
// Invariant: a read never returns a record at or below the logical history floor or above the engine's current
// batch seq, refuses while reads are halted, and withdraws any page an install gap or emitter hole could touch;
// an index plan that cannot prove itself complete for the range gives way to the segment scan.
// Callers: the server's read requests, export and tests.
#pragma once

#include <stdint.h>

#include <atomic>

#include "foundation/ledger_status.h"
#include "query/ledger_query_match.h"
#include "store/acct_store.h"
#include "store/ledger_segment.h"
#include "store/ledger_transfer_id.h"

struct LedgerEngine;

enum QueryPlan : uint8_t {
  QUERY_PLAN_ACCOUNT_HISTORY = 1,
  QUERY_PLAN_FACET_TIME = 2,
  QUERY_PLAN_TIMESTAMP = 3,
  QUERY_PLAN_SEGMENT_SCAN = 4,
};

// What one search did; zeroed at entry of engine_search_transactions_ex.
struct TxnSearchInfo {
  uint8_t plan;       // QueryPlan
  uint8_t fell_back;  // an index plan was given up, or the segment scan ran
  uint8_t has_more;   // the page is full and more rows may follow
  uint32_t refs_examined;
  uint32_t records_read;
  uint32_t rows_returned;
  uint64_t next_timestamp;
  uint64_t next_batch_seq;
  uint64_t next_segment_id;
  uint32_t next_slot;
  uint8_t next_cursor_valid;
};

// The account an account-history read is for: rows of another account that shares the 16-byte id in another
// ledger or currency stay out.
struct HistoryKeepOther {
  LedgerEngine* engine;
  AccountKey key;
  const AccountRecord* account;
};

// 1 when the record belongs to the context's account: the account found under (its id, the record's ledger, the
// record's currency) is the context's own.
int history_keep_other_key(const TxnSegmentRecord* record, const HistoryKeepOther* context);

// "account_history", "facet_time", "timestamp", "segment_scan"; "unknown" for any other value.
const char* ledger_query_plan_name(uint8_t plan);
// The set flag of the cursor (0 for none).
int ledger_txn_cursor_is_set(const TxnCursor* cursor);
// True when the cursor is not set or (timestamp, batch_seq, segment_id, slot) is above its keys, unsigned.
int ledger_txn_cursor_ref_after(const TxnCursor* cursor, uint64_t timestamp, uint64_t batch_seq, uint64_t segment_id,
                                uint32_t slot);

// One page of the search; out holds room for query->limit records.
LedgerStatus engine_search_transactions(LedgerEngine* engine, const TxnSearchQuery* query, TxnSegmentRecord* out,
                                        uint32_t* out_count);
// The same, filling info (optional); only with info does query_scan_budget_records bound the segment scan.
LedgerStatus engine_search_transactions_ex(LedgerEngine* engine, const TxnSearchQuery* query, TxnSegmentRecord* out,
                                           uint32_t* out_count, TxnSearchInfo* info);
// The account-history step: 0 served (possibly empty), -2 a candidate record was damaged, -1 the index cannot
// serve this range (the caller falls back). keep_other, query, cursor and info are optional.
int account_history_index_get(LedgerEngine* engine, const uint8_t account_id[16], const HistoryKeepOther* keep_other,
                              uint64_t after_seq, uint32_t after_index, uint64_t upto_seq, uint64_t time_from,
                              uint64_t time_to, uint32_t limit, const TxnSearchQuery* query, const TxnCursor* cursor,
                              TxnSegmentRecord* out, uint32_t* out_count, TxnSearchInfo* info);

// One transaction by identity: OK, ERR_NOT_FOUND, ERR_HISTORY_PURGED, ERR_QUERY_UNAVAILABLE or ERR_CORRUPTION.
LedgerStatus engine_get_transaction(LedgerEngine* engine, TxnSegmentRecord* out, const TransferId* id);
// An account's history after (after_seq, after_index), ascending: OK, ERR_NOT_FOUND (no such account),
// ERR_QUERY_UNAVAILABLE or ERR_CORRUPTION.
LedgerStatus engine_get_account_history_ex(LedgerEngine* engine, uint64_t after_seq, uint32_t after_index,
                                           uint32_t limit, TxnSegmentRecord* out, uint32_t* out_count,
                                           const AccountKey* key);
LedgerStatus engine_get_account_history(LedgerEngine* engine, uint64_t after_seq, uint32_t limit, TxnSegmentRecord* out,
                                        uint32_t* out_count, const AccountKey* key);
LedgerStatus engine_get_account_history_by_key(LedgerEngine* engine, uint64_t after_seq, uint32_t after_index,
                                               uint32_t limit, TxnSegmentRecord* out, uint32_t* out_count,
                                               const AccountKey* key);
// Pages of every transfer, of rejected transfers (status above 1) and of open reservations, ascending by
// (batch_seq, index).
LedgerStatus engine_list_transfers(LedgerEngine* engine, uint64_t after_seq, uint32_t after_index, uint32_t limit,
                                   TxnSegmentRecord* out, uint32_t* out_count);
LedgerStatus engine_list_rejected_transfers(LedgerEngine* engine, uint64_t after_seq, uint32_t after_index,
                                            uint32_t limit, TxnSegmentRecord* out, uint32_t* out_count);
LedgerStatus engine_list_pending_reservations(LedgerEngine* engine, uint64_t after_seq, uint32_t after_index,
                                              uint32_t limit, TxnSegmentRecord* out, uint32_t* out_count);
// Whether a PENDING record still stands for an open reservation.
int list_pending_row_open(LedgerEngine* engine, const TxnSegmentRecord* record);
// Accounts matching the query, pending balances net of uncommitted effects; the total of matches and the
// (offset, limit) page copied into out (128-byte records; out may be null to count only).
LedgerStatus engine_search_accounts(LedgerEngine* engine, const AccountSearchQuery* query, AccountRecord* out,
                                    uint32_t* out_total, uint32_t* out_count);
