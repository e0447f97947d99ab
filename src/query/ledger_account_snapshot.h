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
