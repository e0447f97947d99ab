// Search filters over history records and account records, tested in a fixed order, the first miss answering 0.
// Invariant: reads only the record bytes at their offsets; never reads past a 36-byte transaction id.
// Called through ledger_query_match.h by the query subsystem's search and history reads.
#include "query/ledger_query_match.h"

#include <string.h>

#include "foundation/ledger_endian.h"

namespace {

// Decides whether one record satisfies a search, with wildcards held in the query itself. The two
// init functions produce a query that excludes nothing, callers then narrow single fields, and the
// two match functions test a record against the result. No state is kept between calls. Paging
// fields such as the limits are not looked at here, so applying them is left to the caller.
bool u32_filter_passes(uint32_t filter, uint32_t value) { return filter == QUERY_MATCH_ANY_U32 || filter == value; }

}  // namespace

void ledger_txn_query_init_any(TxnSearchQuery* query) {
  if (query == nullptr) return;
  // Zero already means "any" for the time bounds, flags_mask, account_id and txn_id_len. The
  // wildcards below are non-zero, so they must be set after this fill.
  memset(query, 0, sizeof(*query));
  query->ledger_id = QUERY_MATCH_ANY_U32;
  query->currency = QUERY_MATCH_ANY_U32;
  query->source_id = QUERY_MATCH_ANY_U32;
  query->kind = QUERY_MATCH_ANY_U32;
  query->phase = QUERY_MATCH_ANY_PHASE;
}

void ledger_account_query_init_any(AccountSearchQuery* query) {
  if (query == nullptr) return;
  memset(query, 0, sizeof(*query));
  query->ledger = QUERY_MATCH_ANY_U32;
  query->currency = QUERY_MATCH_ANY_U32;
  query->tier = QUERY_MATCH_ANY_U16;
  // Zero would shut out closed accounts, so this switch has to be turned on explicitly.
  query->include_closed = 1;
}

int ledger_txn_matches_query(const TxnSegmentRecord* record, const TxnSearchQuery* query) {
  if (record == nullptr || query == nullptr) return 0;
  const uint8_t* b = record->bytes;
  if (!u32_filter_passes(query->ledger_id, get_u32le(b + TxnSegmentRecord::LEDGER))) return 0;
  if (!u32_filter_passes(query->currency, get_u32le(b + TxnSegmentRecord::CURRENCY))) return 0;
  if (!u32_filter_passes(query->source_id, get_u32le(b + TxnSegmentRecord::SOURCE_ID))) return 0;
  // The status byte is widened to 32 bits, so a kind from 256 up matches nothing, except the
  // wildcard.
  if (!u32_filter_passes(query->kind, b[TxnSegmentRecord::STATUS])) return 0;
  uint64_t timestamp = get_u64le(b + TxnSegmentRecord::TIMESTAMP);
  if (query->time_from != 0 && timestamp < query->time_from) return 0;
  if (query->time_to != 0 && timestamp > query->time_to) return 0;
  if (query->phase != QUERY_MATCH_ANY_PHASE && query->phase != b[TxnSegmentRecord::PHASE]) return 0;
  // With mask 0x06 and value 0x02, flags 0x03 pass and 0x07 fail. A value bit outside the mask can
  // never match.
  if (query->flags_mask != 0 && (b[TxnSegmentRecord::FLAGS] & query->flags_mask) != query->flags_value) return 0;
  static const uint8_t ANY_ACCOUNT[16] = {};
  // Either side of the transfer is enough: a record is dropped only when both its debit and credit
  // accounts differ.
  if (memcmp(query->account_id, ANY_ACCOUNT, 16) != 0 &&
      memcmp(query->account_id, b + TxnSegmentRecord::DEBIT_ACCOUNT_ID, 16) != 0 &&
      memcmp(query->account_id, b + TxnSegmentRecord::CREDIT_ACCOUNT_ID, 16) != 0) {
    return 0;
  }
  if (query->txn_id_len != 0) {
    // This bound must precede the memcmp, which takes its length from the query.
    if (query->txn_id_len > TxnSegmentRecord::TXN_ID_MAX) return 0;
    // Equal lengths are required, so a prefix of an id does not match.
    if (query->txn_id_len != b[TxnSegmentRecord::TXN_ID_LEN]) return 0;
    if (memcmp(query->txn_id, b + TxnSegmentRecord::TXN_ID, query->txn_id_len) != 0) return 0;
  }
  return 1;
}

int ledger_account_matches_query(const AccountRecord* account, const AccountSearchQuery* query) {
  if (account == nullptr || query == nullptr) return 0;
  if (!u32_filter_passes(query->ledger, acct_get_u32(account, AccountRecord::LEDGER))) return 0;
  if (!u32_filter_passes(query->currency, acct_get_u32(account, AccountRecord::CURRENCY))) return 0;
  uint16_t tier = acct_get_u16(account, AccountRecord::TIER);
  if (query->tier != QUERY_MATCH_ANY_U16 && query->tier != tier) return 0;
  uint16_t flags = acct_get_u16(account, AccountRecord::FLAGS);
  if (query->flags_mask != 0 && (flags & query->flags_mask) != query->flags_value) return 0;
  if (query->include_closed == 0 && (flags & ACCOUNT_FLAG_CLOSED) != 0) return 0;
  if (query->control_only != 0 && (flags & ACCOUNT_FLAG_CONTROL) == 0) return 0;
  // This returns at once, so any new filter belongs above it. With control_only also set, an
  // account needs both flags.
  if (query->settlement_only != 0) return (flags & ACCOUNT_FLAG_SETTLEMENT) != 0 ? 1 : 0;
  return 1;
}
