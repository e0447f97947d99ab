// Overflow-checked moves of an amount between the pending and posted balance counters of two accounts.
// Invariant: every sum is formed in 128-bit arithmetic and written only when it fits an i64; amounts of 0 or
// below are never applied. Called by the single-phase and two-phase paths under the accounts' slab locks.
#pragma once

#include <stdint.h>

#include "foundation/ledger_status.h"

struct AccountRecord;

bool ledger_pending_can_commit_i64(const AccountRecord* debit, const AccountRecord* credit, int64_t amount);
bool ledger_pending_can_release_i64(const AccountRecord* debit, int64_t amount);
// Applies all three moves, or none when any result would not fit (false).
bool ledger_pending_apply_commit_i64(AccountRecord* debit, AccountRecord* credit, int64_t amount);
AccountRecord* ledger_pending_apply_release_i64(AccountRecord* debit, int64_t amount);
LedgerStatus ledger_pending_undo_commit_i64(AccountRecord* debit, AccountRecord* credit, int64_t amount);
LedgerStatus ledger_pending_undo_release_i64(AccountRecord* debit, int64_t amount);
LedgerStatus ledger_posted_undo_transfer_i64(AccountRecord* debit, AccountRecord* credit, int64_t amount);
