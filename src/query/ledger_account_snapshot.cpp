// Account snapshots for transfer results and balance answers.
// Invariant: every signed figure is computed wide and clamped; the four counters are copied as stored.
// Called by the engine's write paths and balance reads.
#include "query/ledger_account_snapshot.h"

#include <string.h>

#include "store/acct_store.h"

namespace {

int64_t clamp_i128(__int128 v) {
  if (v > __int128(INT64_MAX)) return INT64_MAX;
  if (v < __int128(INT64_MIN)) return INT64_MIN;
  return int64_t(v);
}

}  // namespace

AccountSnapshot* ledger_account_snapshot(AccountSnapshot* out, const AccountRecord* record) {
  if (out == nullptr) return nullptr;
  memset(out, 0, sizeof(*out));
  if (record == nullptr) return out;
  memcpy(out->account_id, record->bytes + AccountRecord::ID, 16);
  out->credits_posted = acct_get_u64(record, AccountRecord::CREDITS_POSTED);
  out->debits_posted = acct_get_u64(record, AccountRecord::DEBITS_POSTED);
  out->credits_pending = acct_get_u64(record, AccountRecord::CREDITS_PENDING);
  out->debits_pending = acct_get_u64(record, AccountRecord::DEBITS_PENDING);
  __int128 cp = int64_t(out->credits_posted);
  __int128 dp = int64_t(out->debits_posted);
  __int128 cq = int64_t(out->credits_pending);
  __int128 dq = int64_t(out->debits_pending);
  out->posted = clamp_i128(cp - dp);
  out->available = clamp_i128(cp - dp + cq - dq);
  out->pending = clamp_i128(cq - dq);
  out->account_word = acct_get_u64(record, AccountRecord::RECORD_SEQ);
  return out;
}

// TODO: the tiered request helpers land with the multi-leg work.
void ledger_transfer_result_from_tiered(const TieredTransferResult*, TransferResult*) {}
void ledger_fill_position_req_from_tiered(const TieredTransferRequest*, TransferRequest*) {}
void ledger_fill_settlement_req_from_tiered(const TieredTransferRequest*, TransferRequest*) {}
int ledger_pc_entry_is_tiered(const PendingCacheEntry*) { return 0; }
void ledger_fill_tiered_reqs_from_pc_entry(const PendingCacheEntry*, TransferRequest*, TransferRequest*) {}
