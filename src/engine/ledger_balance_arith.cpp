// Overflow-checked pending and posted moves on account balance counters.
// Invariant: a counter is written only with a value that fits an i64; an amount of 0 or below changes nothing.
// Called by the single-phase undo and the two-phase commit, release and their undo paths.
#include "engine/ledger_balance_arith.h"

#include "store/acct_store.h"

namespace {

int64_t get_i64(const AccountRecord* r, size_t off) { return int64_t(acct_get_u64(r, off)); }
void put_i64(AccountRecord* r, size_t off, int64_t v) { acct_put_u64(r, off, uint64_t(v)); }

bool fits(__int128 v) { return v >= __int128(INT64_MIN) && v <= __int128(INT64_MAX); }

// Adds delta to the counter when the result fits; answers whether it did.
bool add_checked(AccountRecord* r, size_t off, __int128 delta) {
  __int128 v = __int128(get_i64(r, off)) + delta;
  if (!fits(v)) return false;
  put_i64(r, off, int64_t(v));
  return true;
}

}  // namespace

bool ledger_pending_can_commit_i64(const AccountRecord* debit, const AccountRecord* credit, int64_t amount) {
  if (debit == nullptr || credit == nullptr || amount <= 0) return false;
  if (get_i64(debit, AccountRecord::DEBITS_PENDING) < amount) return false;
  return fits(__int128(get_i64(debit, AccountRecord::DEBITS_POSTED)) + amount) &&
         fits(__int128(get_i64(credit, AccountRecord::CREDITS_POSTED)) + amount);
}

bool ledger_pending_can_release_i64(const AccountRecord* debit, int64_t amount) {
  return debit != nullptr && amount > 0 && get_i64(debit, AccountRecord::DEBITS_PENDING) >= amount;
}

bool ledger_pending_apply_commit_i64(AccountRecord* debit, AccountRecord* credit, int64_t amount) {
  if (debit == nullptr || credit == nullptr || amount <= 0) return false;
  // All three moves or none: a caller that skipped the can-commit check must not post half a commit.
  if (!fits(__int128(get_i64(debit, AccountRecord::DEBITS_PENDING)) - amount) ||
      !fits(__int128(get_i64(debit, AccountRecord::DEBITS_POSTED)) + amount) ||
      !fits(__int128(get_i64(credit, AccountRecord::CREDITS_POSTED)) + amount)) {
    return false;
  }
  add_checked(debit, AccountRecord::DEBITS_PENDING, -__int128(amount));
  add_checked(debit, AccountRecord::DEBITS_POSTED, amount);
  add_checked(credit, AccountRecord::CREDITS_POSTED, amount);
  return true;
}

AccountRecord* ledger_pending_apply_release_i64(AccountRecord* debit, int64_t amount) {
  if (debit == nullptr || amount <= 0) return debit;
  add_checked(debit, AccountRecord::DEBITS_PENDING, -__int128(amount));
  return debit;
}

LedgerStatus ledger_pending_undo_commit_i64(AccountRecord* debit, AccountRecord* credit, int64_t amount) {
  if (debit == nullptr || credit == nullptr || amount <= 0) return ERR_CONFIG;
  if (!fits(__int128(get_i64(debit, AccountRecord::DEBITS_PENDING)) + amount) ||
      !fits(__int128(get_i64(debit, AccountRecord::DEBITS_POSTED)) - amount) ||
      !fits(__int128(get_i64(credit, AccountRecord::CREDITS_POSTED)) - amount)) {
    return ERR_LIMIT;
  }
  add_checked(debit, AccountRecord::DEBITS_PENDING, amount);
  add_checked(debit, AccountRecord::DEBITS_POSTED, -__int128(amount));
  add_checked(credit, AccountRecord::CREDITS_POSTED, -__int128(amount));
  return OK;
}

LedgerStatus ledger_pending_undo_release_i64(AccountRecord* debit, int64_t amount) {
  if (debit == nullptr || amount <= 0) return ERR_CONFIG;
  return add_checked(debit, AccountRecord::DEBITS_PENDING, amount) ? OK : ERR_LIMIT;
}

LedgerStatus ledger_posted_undo_transfer_i64(AccountRecord* debit, AccountRecord* credit, int64_t amount) {
  if (debit == nullptr || credit == nullptr || amount <= 0) return ERR_CONFIG;
  if (!fits(__int128(get_i64(debit, AccountRecord::DEBITS_POSTED)) - amount) ||
      !fits(__int128(get_i64(credit, AccountRecord::CREDITS_POSTED)) - amount)) {
    return ERR_LIMIT;
  }
  add_checked(debit, AccountRecord::DEBITS_POSTED, -__int128(amount));
  add_checked(credit, AccountRecord::CREDITS_POSTED, -__int128(amount));
  return OK;
}
