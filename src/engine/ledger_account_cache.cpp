// Lookup cache of the batch paths: per item, the debit and the credit account last found by exact key.
// Invariant: only exact-key answers are cached, so a cached address is always the account asked for; addresses
// stay valid because records never move. Callers: the transfer stagers, under the looked-up account's slab lock.
#include "engine/ledger_account_dir.h"

namespace {

AccountRecord* cache_find(AccountLookupCacheSide* side, AccountSlab* slab, const AccountKey* key) {
  if (slab == nullptr || key == nullptr) return nullptr;
  if (side == nullptr) return ledger_account_slab_find(slab, key);
  if (side->valid && acct_key_equal(&side->key, key)) return side->record;
  AccountRecord* r = ledger_account_slab_find(slab, key);
  if (r != nullptr) {
    AccountKey found = acct_record_key(r);
    if (acct_key_equal(&found, key)) {
      side->key = *key;
      side->record = r;
      side->valid = 1;
      return r;
    }
  }
  side->valid = 0;
  return r;
}

}  // namespace

AccountRecord* ledger_account_cache_find_debit(AccountLookupCache* cache, AccountSlab* slab, const AccountKey* key) {
  return cache_find(cache != nullptr ? &cache->debit : nullptr, slab, key);
}

AccountRecord* ledger_account_cache_find_credit(AccountLookupCache* cache, AccountSlab* slab, const AccountKey* key) {
  return cache_find(cache != nullptr ? &cache->credit : nullptr, slab, key);
}

void ledger_account_prefetch_slab(AccountDirectory* dir, uint64_t id_lo, uint64_t id_hi) {
  if (dir == nullptr || dir->slabs == nullptr || dir->slab_count == 0) return;
  // For writing: staging takes this slab's lock. Both lines: the lookup reads the first, and the lock shares its
  // line with the uncommitted-effects table the next round aims at.
  AccountSlab* slab = &dir->slabs[ledger_account_route(dir, id_lo, id_hi, nullptr)];
  __builtin_prefetch(slab, 1, 3);
  __builtin_prefetch(&slab->lock, 1, 3);
}

namespace {

// The primary-index home slot of an account id, from the slab's table pointer and size read without the lock
// (the table lives as long as the directory); null without a table.
const AccountPkSlot* pk_home(AccountDirectory* dir, uint64_t id_lo, uint64_t id_hi, AccountSlab** slab_out,
                             uint64_t* hash_out) {
  if (dir == nullptr || dir->slabs == nullptr || dir->slab_count == 0) return nullptr;
  AccountSlab* slab = &dir->slabs[ledger_account_route(dir, id_lo, id_hi, hash_out)];
  AccountPkSlot* slots = __atomic_load_n(&slab->pk_slots, __ATOMIC_RELAXED);
  uint32_t count = __atomic_load_n(&slab->pk_slot_count, __ATOMIC_RELAXED);
  if (slots == nullptr || count == 0) return nullptr;
  *slab_out = slab;
  return &slots[uint32_t(*hash_out) & (count - 1)];
}

}  // namespace

void ledger_account_prefetch(AccountDirectory* dir, uint64_t id_lo, uint64_t id_hi) {
  AccountSlab* slab = nullptr;
  uint64_t hash = 0;
  const AccountPkSlot* home = pk_home(dir, id_lo, id_hi, &slab, &hash);
  if (home != nullptr) __builtin_prefetch(home, 0, 3);
}

void ledger_account_prefetch_record(AccountDirectory* dir, uint64_t id_lo, uint64_t id_hi) {
  AccountSlab* slab = nullptr;
  uint64_t hash = 0;
  const AccountPkSlot* home = pk_home(dir, id_lo, id_hi, &slab, &hash);
  if (home == nullptr) return;
  // Reading the slot without the lock is safe (see pk_home); a slot an insert is filling, or one holding another
  // id, only misaims the hint. The record region, too, lives as long as the directory.
  uint32_t index_plus1 = __atomic_load_n(&home->index_plus1, __ATOMIC_RELAXED);
  if (index_plus1 == 0 || index_plus1 > slab->capacity || __atomic_load_n(&home->hash, __ATOMIC_RELAXED) != hash)
    return;
  const AccountRecord* record = &slab->records[index_plus1 - 1];
  __builtin_prefetch(record, 1, 3);
  __builtin_prefetch(reinterpret_cast<const char*>(record) + 64, 1, 3);
  ledger_account_unc_prefetch(dir, record);
}
