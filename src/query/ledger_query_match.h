// The search queries of the read API and the two filters it applies: a history record against a transaction
// search query, an account record against an account search query.
// Invariant: pure predicates; a filter at its "any" value never excludes, and a null input never matches.
// Called by the search and history reads of the query subsystem.
#pragma once

#include <stdint.h>

#include "store/acct_store.h"
#include "store/ledger_segment.h"

constexpr uint32_t QUERY_MATCH_ANY_U32 = 0xFFFFFFFFu;
constexpr uint16_t QUERY_MATCH_ANY_U16 = 0xFFFF;
constexpr uint8_t QUERY_MATCH_ANY_PHASE = 0xFF;

// Resume point in timestamp order; set when any of the four keys is non-zero.
struct TxnCursor {
  uint64_t timestamp;
  uint64_t batch_seq;
  uint64_t segment_id;
  uint32_t slot;
  uint8_t set;
};

// A transaction search. The u32 filters take QUERY_MATCH_ANY_U32 for any; `kind` is compared with the record's
// status byte. Time bounds are inclusive, 0 = unbounded; a zero account id or txn_id_len 0 = any.
struct TxnSearchQuery {
  uint64_t after_seq;
  uint32_t after_index;  // 0xFFFFFFFF skips the whole batch after_seq
  uint64_t time_from;
  uint64_t time_to;
  TxnCursor cursor;
  uint32_t limit;
  uint32_t ledger_id;
  uint32_t currency;
  uint32_t source_id;
  uint32_t kind;
  uint8_t account_id[16];
  uint8_t phase;  // QUERY_MATCH_ANY_PHASE = any
  uint8_t flags_mask;
  uint8_t flags_value;
  uint8_t txn_id_len;  // above 36 never matches
  char txn_id[TxnSegmentRecord::TXN_ID_MAX + 1];
};

// An account search. ledger and currency take QUERY_MATCH_ANY_U32, tier QUERY_MATCH_ANY_U16 for any.
struct AccountSearchQuery {
  uint32_t offset;
  uint32_t limit;
  uint32_t ledger;
  uint32_t currency;
  uint16_t tier;
  uint16_t flags_mask;  // 0 = no flag test
  uint16_t flags_value;
  uint8_t include_closed;   // 0: accounts flagged closed never match
  uint8_t control_only;     // non-zero: only control accounts match
  uint8_t settlement_only;  // non-zero: only settlement accounts match
};

// Zero-fills the query and sets every filter to its "any" value (nothing excluded, closed accounts included).
void ledger_txn_query_init_any(TxnSearchQuery* query);
void ledger_account_query_init_any(AccountSearchQuery* query);

// 1 when the record passes every filter of the query, else 0 (also for a null record or query).
int ledger_txn_matches_query(const TxnSegmentRecord* record, const TxnSearchQuery* query);
// 1 when the account passes every filter of the query, else 0 (also for a null account or query).
int ledger_account_matches_query(const AccountRecord* account, const AccountSearchQuery* query);
