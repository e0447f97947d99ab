// The account figures carried in every transfer result and balance answer: the four counters, three net figures
// saturated to the i64 range, and the record seq.
// Invariant: pure code; the net figures are formed in 128-bit arithmetic and clamped, never wrapped.
// Called by the engine's write paths, its balance reads and the committed-frame apply.
#pragma once

#include <stdint.h>

struct AccountRecord;

struct AccountSnapshot {
  uint8_t account_id[16];
  uint64_t credits_posted;
  uint64_t debits_posted;
  uint64_t credits_pending;
  uint64_t debits_pending;
  int64_t posted;         // credits_posted - debits_posted
  int64_t available;      // posted + credits_pending - debits_pending, from the four counters at once
  int64_t pending;        // credits_pending - debits_pending
  uint64_t account_word;  // the record's u64 at offset 80 (its record seq)
};
static_assert(sizeof(AccountSnapshot) == 80);

// Fills out from the account record and returns out; a null record leaves out zeroed.
AccountSnapshot* ledger_account_snapshot(AccountSnapshot* out, const AccountRecord* record);

struct TransferRequest;
struct TransferResult;
struct TieredTransferRequest;
struct TieredTransferResult;
struct PendingCacheEntry;

// A tiered result as a plain one: identity, the position legs' two snapshots, phase, status, seq and timestamp.
void ledger_transfer_result_from_tiered(const TieredTransferResult* tiered, TransferResult* out);
// The position leg (position debit to position credit) and the settlement leg of a tiered request: same id,
// source, ledger, currency and amount, flags with 0x08 set. A null request leaves out zeroed.
void ledger_fill_position_req_from_tiered(const TieredTransferRequest* tiered, TransferRequest* out);
void ledger_fill_settlement_req_from_tiered(const TieredTransferRequest* tiered, TransferRequest* out);
// 1 when the hold is a tiered one (flag 0x08, two legs, a settlement account set).
int ledger_pc_entry_is_tiered(const PendingCacheEntry* entry);
// Both legs of an open tiered reservation; the settlement amount falls back to the main amount when 0.
void ledger_fill_tiered_reqs_from_pc_entry(const PendingCacheEntry* entry, TransferRequest* position,
                                           TransferRequest* settlement);
