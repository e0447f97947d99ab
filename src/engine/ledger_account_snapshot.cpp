// Account snapshots for transfer results and balance answers.
// Invariant: every signed figure is computed wide and clamped; the four counters are copied as stored.
// Called by the engine's write paths and balance reads.
#include "engine/ledger_account_snapshot.h"

#include <string.h>

#include "engine/ledger_engine.h"
#include "engine/ledger_pending_index.h"
#include "foundation/ledger_transfer.h"
#include "store/acct_store.h"

namespace {

constexpr uint8_t TXN_ID_MAX = 36;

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

void ledger_transfer_result_from_tiered(const TieredTransferResult* tiered, TransferResult* out) {
  if (tiered == nullptr || out == nullptr) return;
  memset(out, 0, sizeof(*out));
  memcpy(out->identity, tiered->identity, 32);
  out->debit = tiered->debit_position;
  out->credit = tiered->credit_position;
  out->phase = tiered->phase;
  out->status = tiered->status;
  out->seq = tiered->seq;
  out->timestamp = tiered->timestamp;
}

namespace {

// The fields both legs of a tiered request share; the id text is cut at 36 and always NUL-terminated.
void fill_leg_common(const TieredTransferRequest* tiered, TransferRequest* out) {
  out->source_id = tiered->source_id;
  out->ledger_id = tiered->ledger_id;
  out->currency_id = tiered->currency_id;
  out->amount = uint64_t(tiered->amount);
  uint8_t len = tiered->txn_id_len > TXN_ID_MAX ? uint8_t(TXN_ID_MAX) : tiered->txn_id_len;
  memcpy(out->txn_id, tiered->txn_id, len);
  out->txn_id[len] = 0;
  out->txn_id_len = len;
  out->flags = uint8_t(tiered->flags | TRANSFER_FLAG_TIERED);
}

void fill_leg_from_entry(const PendingCacheEntry* entry, TransferRequest* out) {
  out->source_id = entry->source_id;
  out->ledger_id = entry->ledger_id;
  out->currency_id = entry->currency_id;
  out->flags = entry->flags;
  uint8_t len = entry->txn_id_len > TXN_ID_MAX ? uint8_t(TXN_ID_MAX) : entry->txn_id_len;
  memcpy(out->txn_id, entry->txn_id, len);
  out->txn_id[len] = 0;
  out->txn_id_len = len;
}

bool id_nonzero(const uint8_t id[16]) {
  for (int i = 0; i < 16; i++) {
    if (id[i] != 0) return true;
  }
  return false;
}

}  // namespace

void ledger_fill_position_req_from_tiered(const TieredTransferRequest* tiered, TransferRequest* out) {
  if (out == nullptr) return;
  memset(out, 0, sizeof(*out));
  if (tiered == nullptr) return;
  fill_leg_common(tiered, out);
  memcpy(out->debit_account_id, tiered->debit_position_account_id, 16);
  memcpy(out->credit_account_id, tiered->credit_position_account_id, 16);
}

void ledger_fill_settlement_req_from_tiered(const TieredTransferRequest* tiered, TransferRequest* out) {
  if (out == nullptr) return;
  memset(out, 0, sizeof(*out));
  if (tiered == nullptr) return;
  fill_leg_common(tiered, out);
  memcpy(out->debit_account_id, tiered->debit_settlement_account_id, 16);
  memcpy(out->credit_account_id, tiered->credit_settlement_account_id, 16);
}

int ledger_pc_entry_is_tiered(const PendingCacheEntry* entry) {
  if (entry == nullptr || (entry->flags & TRANSFER_FLAG_TIERED) == 0 || entry->leg_count <= 1) return 0;
  return id_nonzero(entry->second_debit_account) || id_nonzero(entry->second_credit_account) ? 1 : 0;
}

void ledger_fill_tiered_reqs_from_pc_entry(const PendingCacheEntry* entry, TransferRequest* position,
                                           TransferRequest* settlement) {
  if (position != nullptr) memset(position, 0, sizeof(*position));
  if (settlement == nullptr) return;
  memset(settlement, 0, sizeof(*settlement));
  if (entry == nullptr || position == nullptr) return;
  fill_leg_from_entry(entry, position);
  fill_leg_from_entry(entry, settlement);
  memcpy(position->debit_account_id, entry->debit_account, 16);
  memcpy(position->credit_account_id, entry->credit_account, 16);
  position->amount = uint64_t(entry->amount);
  memcpy(settlement->debit_account_id, entry->second_debit_account, 16);
  memcpy(settlement->credit_account_id, entry->second_credit_account, 16);
  settlement->amount = uint64_t(entry->second_amount != 0 ? entry->second_amount : entry->amount);
}
