// Account directory: sizing, routing by id, the per-slab primary indexes, lookups, slab locks, and the
// directory-wide load, merge, flatten, listing and scan.
// Invariant: every record with one id lies in one slab and on one probe sequence; a primary index is at most
// half full; load and merge are all-or-nothing. Called by the engine open, the account API and recovery.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/ledger_account_dir.h"
#include "foundation/ledger_futex.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_mem_plan.h"

namespace {

void set_err(char* err, size_t err_size, const char* text) {
  if (err != nullptr && err_size > 0) snprintf(err, err_size, "%s", text);
}

bool key_equal(const AccountKey& a, const AccountKey& b) {
  return a.id_lo == b.id_lo && a.id_hi == b.id_hi && a.ledger == b.ledger && a.currency == b.currency;
}

bool record_has_id(const AccountRecord* r, uint64_t id_lo, uint64_t id_hi) {
  return acct_get_u64(r, AccountRecord::ID) == id_lo && acct_get_u64(r, AccountRecord::ID + 8) == id_hi;
}

// Empties every slab, the live count and the per-ledger index (load's first and failure step).
void dir_empty(AccountDirectory* dir) {
  for (uint32_t i = 0; i < dir->slab_count; i++) {
    AccountSlab* s = &dir->slabs[i];
    s->count = 0;
    // Record bytes are left in place, since count alone bounds what is valid. The index has to be
    // wiped, though: a stale slot would be ignored only while count is 0 and would point at a live
    // record again once the slab refills.
    if (s->pk_slots != nullptr) memset(s->pk_slots, 0, size_t(s->pk_slot_count) * sizeof(AccountPkSlot));
    s->pk_used = 0;
    s->pk_longest_probe = 0;
  }
  dir->live_count.store(0);
  ledger_account_dir_ledger_index_reset(dir);
}

}  // namespace

// Mixes just the two id words, never the ledger or the currency. Records that share an id
// therefore share a hash, which puts them in one slab and on one probe path and lets the lookups
// by id alone work.
uint64_t ledger_account_id_hash(uint64_t w0, uint64_t w1) {
  uint64_t x = w0 ^ (w1 + 0x9E3779B97F4A7C15ULL);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  // Zero is replaced by a fixed constant, so no id hashes to 0.
  return x == 0 ? 0x9E3779B97F4A7C15ULL : x;
}

uint32_t ledger_account_route(const AccountDirectory* dir, uint64_t id_lo, uint64_t id_hi, uint64_t* hash_out) {
  uint64_t h = ledger_account_id_hash(id_lo, id_hi);
  // The hash is handed out before the directory is checked, so a caller gets it even when the
  // directory is null or has no slabs; the slab index is then 0.
  if (hash_out != nullptr) *hash_out = h;
  if (dir == nullptr || dir->slab_count == 0) return 0;
  // The slab comes from the upper 32 bits and the home slot from the low bits. If both used the
  // low bits, 16 slabs would leave each slab's records sharing four hash bits, and their home
  // slots would crowd into a sixteenth of the table.
  return uint32_t((h >> 32) % dir->slab_count);
}

uint32_t ledger_account_slab_id(const AccountDirectory* dir, const AccountKey* key) {
  if (dir == nullptr || key == nullptr || dir->slab_count == 0) return 0;
  return ledger_account_route(dir, key->id_lo, key->id_hi, nullptr);
}

AccountSlab* ledger_account_slab_at(AccountDirectory* dir, uint32_t slab_index) {
  if (dir == nullptr || dir->slabs == nullptr || slab_index >= dir->slab_count) return nullptr;
  return &dir->slabs[slab_index];
}

// Sizes one slab for an even share plus headroom, because hashing spreads accounts unevenly; 0
// means no usable size. With 1,000,000 accounts and 16 slabs the share is 62,500 and the headroom
// formula gives floor(2 * sqrt(2 * 62,500 * ln 16)) + 1 = 1,178, so the capacity is 63,678 unless
// the minimum headroom is larger.
uint64_t ledger_account_slab_capacity_for(uint64_t max_accounts, uint32_t n) {
  if (n == 0) return 0;
  uint64_t base = max_accounts / n + (max_accounts % n != 0 ? 1 : 0);
  uint64_t headroom = ACCOUNT_SLAB_MIN_HEADROOM;
  bool overflow = max_accounts > UINT64_MAX - n;  // M - 1 + n would not fit
  if (n > 1 && !overflow) {
    double h = floor(2.0 * sqrt(2.0 * double(base) * log(double(n)))) + 1.0;
    // The comparison with 1.8e19 comes before the cast because converting a double beyond the
    // range of uint64_t is undefined behaviour.
    if (h > double(ACCOUNT_SLAB_MIN_HEADROOM)) headroom = h >= 1.8e19 ? UINT64_MAX / 2 : uint64_t(h);
  }
  if (base > UINT64_MAX - headroom) return 0;
  uint64_t capacity = base + headroom;
  // Slabs keep their capacity and record indexes in 32 bits, so a larger result is refused here
  // instead of being cut off by the casts in the init.
  if (capacity >= (uint64_t(1) << 32)) return 0;
  return capacity;
}

int ledger_account_slab_pk_init(AccountSlab* slab, uint32_t capacity) {
  if (slab == nullptr || (capacity & 0x80000000u) != 0) return -1;
  uint32_t slots = 16;
  // The table gets twice the capacity, rounded up to a power of two so that a mask can wrap the
  // probe: capacity 1000 wants 2000 and gets 2048 slots. Capacities below 8 use 16 slots. The cap
  // of 2^31 is the largest power of two that fits in uint32_t.
  if (capacity >= 8) {
    uint64_t want = uint64_t(capacity) * 2;
    uint64_t p = 1;
    while (p < want) p <<= 1;
    slots = p > 0x80000000ULL ? 0x80000000u : uint32_t(p);
  }
  // Zeroed memory is already a valid empty table, because index_plus1 == 0 marks a free slot. That
  // is why slots hold the record index plus one.
  auto* table = static_cast<AccountPkSlot*>(calloc(slots, sizeof(AccountPkSlot)));
  if (table == nullptr) return -1;
  slab->pk_slots = table;
  slab->pk_slot_count = slots;
  slab->pk_used = 0;
  slab->pk_longest_probe = 0;
  ledger_mem_note(LEDGER_MEM_SLOT_ACCOUNT_PK, uint64_t(slots) * sizeof(AccountPkSlot));
  return 0;
}

void ledger_account_slab_pk_destroy(AccountSlab* slab) {
  if (slab == nullptr) return;
  // Freeing a null table does nothing and the fields are reset below, so a repeated call is
  // harmless. A slab left without a table falls back to linear search in the lookups.
  free(slab->pk_slots);
  slab->pk_slots = nullptr;
  slab->pk_slot_count = 0;
  slab->pk_used = 0;
  slab->pk_longest_probe = 0;
}

int ledger_account_dir_init(AccountDirectory* dir, uint64_t max_accounts, uint32_t n, int mirror,
                            uint32_t wal_lane_count, char* err, size_t err_size) {
  if (dir == nullptr) return -1;
  if (n == 0) {
    set_err(err, err_size, "failed to allocate account directory");
    return -1;
  }
  uint64_t capacity = ledger_account_slab_capacity_for(max_accounts, n);
  if (capacity == 0) {
    set_err(err, err_size, "account slab capacity too large");
    return -1;
  }
  // Keeps n * capacity * 128 within uint64_t, so the record count multiplied out below cannot
  // wrap.
  if (capacity > UINT64_MAX / 128 / n) {
    set_err(err, err_size, "account pool allocation too large");
    return -1;
  }
  auto* slabs = new (std::nothrow) AccountSlab[n];
  if (slabs == nullptr) {
    set_err(err, err_size, "failed to allocate account directory");
    return -1;
  }
  uint64_t pool_records = uint64_t(n) * capacity;
  auto* pool = static_cast<AccountRecord*>(calloc(pool_records, sizeof(AccountRecord)));
  if (pool == nullptr) {
    delete[] slabs;
    set_err(err, err_size, "failed to allocate account pool");
    return -1;
  }
  ledger_mem_note(LEDGER_MEM_SLOT_ACCOUNT_RECORDS, pool_records * sizeof(AccountRecord));
  for (uint32_t i = 0; i < n; i++) {
    // Every slab gets a fixed slice of the one pool: slab i starts at record i * capacity. The
    // slabs do not own their records, so the pool is freed once, apart from them, and records keep
    // their addresses while the directory lives.
    slabs[i].records = pool + uint64_t(i) * capacity;
    slabs[i].count = 0;
    slabs[i].capacity = uint32_t(capacity);
    if (ledger_account_slab_pk_init(&slabs[i], uint32_t(capacity)) != 0) {
      // Only the slabs before i hold a table at this point. The directory's own fields are not set
      // until all tables exist, so the failures up to here release local allocations only and
      // leave dir as it was.
      for (uint32_t j = 0; j < i; j++) ledger_account_slab_pk_destroy(&slabs[j]);
      free(pool);
      delete[] slabs;
      set_err(err, err_size, "failed to allocate account primary index");
      return -1;
    }
  }
  dir->slabs = slabs;
  dir->slab_count = n;
  dir->pool = pool;
  dir->slab_capacity = uint32_t(capacity);
  if (ledger_account_dir_ledger_index_init(dir) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "acct_ledger_index_alloc",
                       "[engine] per-ledger account index not allocated: ledger-create checks walk every account "
                       "instead\n");
  }
  if (!mirror) {
    if (wal_lane_count >= 2) {
      ledger_log_message(LOG_LEVEL_WARN, "config", "uncommitted_settle_unordered",
                         "[config] wal_lane_count=%u: committed-balance reads are NOT ordered by log position on a "
                         "multi-lane WAL (a failed frame on one lane is never marked applied, so ordering would "
                         "stall every later frame). Reads still never show an uncommitted write, but may show a "
                         "state no single log prefix held. Single-lane (the supported setting) is unaffected.\n",
                         wal_lane_count);
    }
    if (ledger_account_dir_unc_init(dir, pool, uint32_t(capacity), ACCOUNT_UNC_INITIAL_CAPACITY) != 0) {
      // The directory already owns the slabs and the pool here, so the full destroy undoes
      // everything, including the per-ledger index, in place of the piecemeal frees used above.
      ledger_account_dir_destroy(dir);
      set_err(err, err_size, "failed to allocate account uncommitted-effect tables");
      return -1;
    }
    ledger_mem_note(LEDGER_MEM_SLOT_ACCOUNT_UNC, uint64_t(n) * 896);
  }
  dir->live_count.store(0);
  return 0;
}

void ledger_account_dir_destroy(AccountDirectory* dir) {
  if (dir == nullptr) return;
  // These two calls receive the directory itself, so they run while its slabs, slab count and pool
  // are still set.
  ledger_account_dir_unc_destroy(dir);
  ledger_account_dir_ledger_index_destroy(dir);
  if (dir->slabs != nullptr) {
    for (uint32_t i = 0; i < dir->slab_count; i++) ledger_account_slab_pk_destroy(&dir->slabs[i]);
    delete[] dir->slabs;
  }
  free(dir->pool);
  dir->slabs = nullptr;
  dir->slab_count = 0;
  dir->pool = nullptr;
  dir->slab_capacity = 0;
  dir->live_count.store(0);
}

// ---------------------------------------------------------------------------------------------------------------
// Primary index.

int account_slab_pk_insert_locked_hash(AccountSlab* slab, uint64_t hash, uint32_t record_index,
                                       const AccountKey* key) {
  if (slab == nullptr || key == nullptr) return -1;
  if (slab->pk_slots == nullptr) return 0;  // a slab without a table is searched linearly
  // Linear probing from the home slot, wrapping through the mask: in a table of 16 slots, home 15
  // is followed by 0. A full circle without a free slot ends in -1.
  uint32_t mask = slab->pk_slot_count - 1;
  uint32_t pos = uint32_t(hash) & mask;
  for (uint32_t steps = 0; steps < slab->pk_slot_count; steps++, pos = (pos + 1) & mask) {
    AccountPkSlot* s = &slab->pk_slots[pos];
    // The first free slot settles the insert. Slots are never freed one by one, so a record with
    // the same key would have been met earlier on this path.
    if (s->index_plus1 == 0) {
      s->hash = hash;
      s->index_plus1 = record_index + 1;
      slab->pk_used++;
      if (steps > slab->pk_longest_probe) slab->pk_longest_probe = steps;
      return 0;
    }
    // An equal hash is not yet a duplicate: the same id may exist under another ledger or
    // currency, so the full key decides. The index is checked against count first, so only live
    // records are read.
    if (s->hash == hash && s->index_plus1 - 1 < slab->count) {
      AccountKey k = acct_record_key(&slab->records[s->index_plus1 - 1]);
      if (key_equal(k, *key)) return -1;
    }
  }
  return -1;
}

int ledger_account_slab_pk_insert(AccountSlab* slab, uint32_t record_index, const AccountKey* key) {
  // The record must already be stored and counted, so callers raise count before they insert. The
  // hashed variant above does not check this and relies on its caller.
  if (slab == nullptr || key == nullptr || record_index >= slab->count) return -1;
  return account_slab_pk_insert_locked_hash(slab, ledger_account_id_hash(key->id_lo, key->id_hi), record_index,
                                            key);
}

int ledger_account_slab_pk_rebuild(AccountSlab* slab) {
  if (slab == nullptr) return -1;
  if (slab->pk_slots == nullptr) return 0;
  memset(slab->pk_slots, 0, size_t(slab->pk_slot_count) * sizeof(AccountPkSlot));
  slab->pk_used = 0;
  slab->pk_longest_probe = 0;
  for (uint32_t i = 0; i < slab->count; i++) {
    AccountKey k = acct_record_key(&slab->records[i]);
    // Two records with the same key stop the rebuild with -1, leaving the table filled only up to
    // the second of them.
    if (account_slab_pk_insert_locked_hash(slab, ledger_account_id_hash(k.id_lo, k.id_hi), i, &k) != 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Lookups.

namespace {

// Visits, in probe order, every record whose id equals (id_lo, id_hi); stops when fn answers true.
template <typename Fn>
void for_each_id_record(AccountSlab* slab, uint64_t hash, uint64_t id_lo, uint64_t id_hi, Fn fn) {
  // Without a table the records are walked in index order. This gives the same matches, at the
  // cost of a scan of the whole slab.
  if (slab->pk_slots == nullptr) {
    for (uint32_t i = 0; i < slab->count; i++) {
      if (record_has_id(&slab->records[i], id_lo, id_hi) && fn(&slab->records[i])) return;
    }
    return;
  }
  uint32_t mask = slab->pk_slot_count - 1;
  uint32_t pos = uint32_t(hash) & mask;
  for (uint32_t steps = 0; steps < slab->pk_slot_count; steps++, pos = (pos + 1) & mask) {
    const AccountPkSlot* s = &slab->pk_slots[pos];
    // A free slot proves that no further record with this hash exists, because an insert would
    // have taken it. A slot with another hash or an index beyond count is only skipped, since a
    // match may still follow it.
    if (s->index_plus1 == 0) return;
    if (s->hash != hash || s->index_plus1 - 1 >= slab->count) continue;
    AccountRecord* r = &slab->records[s->index_plus1 - 1];
    if (record_has_id(r, id_lo, id_hi) && fn(r)) return;
  }
}

AccountRecord* find_exact_hashed(AccountSlab* slab, uint64_t hash, const AccountKey* key) {
  AccountRecord* found = nullptr;
  for_each_id_record(slab, hash, key->id_lo, key->id_hi, [&](AccountRecord* r) {
    if (acct_get_u32(r, AccountRecord::LEDGER) == key->ledger &&
        acct_get_u32(r, AccountRecord::CURRENCY) == key->currency) {
      found = r;
      return true;
    }
    return false;
  });
  return found;
}

AccountRecord* find_unique_hashed(AccountSlab* slab, uint64_t hash, uint64_t id_lo, uint64_t id_hi,
                                  uint32_t* matches_out) {
  AccountRecord* first = nullptr;
  uint32_t matches = 0;
  for_each_id_record(slab, hash, id_lo, id_hi, [&](AccountRecord* r) {
    if (matches++ == 0) first = r;
    // Stops at the second match, so the count handed out is 0, 1 or 2, where 2 means two or more.
    // The record is returned only when it is the sole one with that id.
    return matches >= 2;
  });
  if (matches_out != nullptr) *matches_out = matches;
  return matches == 1 ? first : nullptr;
}

}  // namespace

AccountRecord* ledger_account_slab_find_exact(AccountSlab* slab, const AccountKey* key) {
  if (slab == nullptr || key == nullptr) return nullptr;
  return find_exact_hashed(slab, ledger_account_id_hash(key->id_lo, key->id_hi), key);
}

AccountRecord* ledger_account_slab_find_routed(AccountSlab* slab, uint64_t hash, const AccountKey* key) {
  if (slab == nullptr || key == nullptr) return nullptr;
  // Tries the exact key first, then accepts a sole record with the same id whatever its ledger and
  // currency. If an id exists only in ledger 1, asking for ledger 3 returns that record and counts
  // a fallback; if it exists in ledgers 1 and 2, the answer is null. Callers that need the exact
  // account must compare the key of the result or use the exact lookup.
  AccountRecord* r = find_exact_hashed(slab, hash, key);
  if (r != nullptr) return r;
  r = find_unique_hashed(slab, hash, key->id_lo, key->id_hi, nullptr);
  if (r != nullptr) slab->key_fallbacks.fetch_add(1, std::memory_order_relaxed);
  return r;
}

uint64_t ledger_account_key_fallbacks(const AccountDirectory* dir) {
  if (dir == nullptr) return 0;
  // The counters are read one after another without locks, so the sum is a running statistic, not
  // a snapshot.
  uint64_t total = 0;
  for (uint32_t i = 0; i < dir->slab_count; i++)
    total += dir->slabs[i].key_fallbacks.load(std::memory_order_relaxed);
  return total;
}

AccountRecord* ledger_account_slab_find(AccountSlab* slab, const AccountKey* key) {
  if (slab == nullptr || key == nullptr) return nullptr;
  return ledger_account_slab_find_routed(slab, ledger_account_id_hash(key->id_lo, key->id_hi), key);
}

AccountRecord* ledger_account_slab_find_any_id_p1(AccountSlab* slab, uint64_t id_lo, uint64_t id_hi) {
  if (slab == nullptr) return nullptr;
  AccountRecord* found = nullptr;
  for_each_id_record(slab, ledger_account_id_hash(id_lo, id_hi), id_lo, id_hi, [&](AccountRecord* r) {
    // Takes the first match in probe order. Later inserts go past filled slots, so this is the
    // record with that id that was indexed first.
    found = r;
    return true;
  });
  return found;
}

AccountRecord* ledger_account_slab_find_unique_id_p1(AccountSlab* slab, uint64_t id_lo, uint64_t id_hi,
                                                     uint32_t* matches_out) {
  // Cleared before the slab check, so a null slab reports zero matches instead of leaving the
  // caller's old value.
  if (matches_out != nullptr) *matches_out = 0;
  if (slab == nullptr) return nullptr;
  return find_unique_hashed(slab, ledger_account_id_hash(id_lo, id_hi), id_lo, id_hi, matches_out);
}

uint32_t ledger_account_slab_collect_ledger_id(AccountSlab* slab, uint32_t ledger, uint64_t id_lo, uint64_t id_hi,
                                               AccountRecord** out, uint32_t max) {
  if (slab == nullptr || out == nullptr || max == 0) return 0;
  uint32_t n = 0;
  for_each_id_record(slab, ledger_account_id_hash(id_lo, id_hi), id_lo, id_hi, [&](AccountRecord* r) {
    // The ledger is fixed but the currency is not, so one id can give several records. The visit
    // stops as soon as max is reached, which keeps the write within out; a result equal to max
    // does not tell whether more exist.
    if (acct_get_u32(r, AccountRecord::LEDGER) == ledger) out[n++] = r;
    return n >= max;
  });
  return n;
}

// ---------------------------------------------------------------------------------------------------------------
// Locks.

void ledger_account_slab_lock(AccountSlab* slab) { ledger_futex_lock(&slab->lock); }

void ledger_account_slab_unlock(AccountSlab* slab) { ledger_futex_unlock(&slab->lock); }

void ledger_account_slabs_lock(AccountDirectory* dir, uint32_t a, uint32_t b) {
  // Both indexes must be below slab_count, as nothing is checked here. Equal indexes take the lock
  // once, and the unlock below mirrors that.
  if (a == b) {
    ledger_account_slab_lock(&dir->slabs[a]);
    return;
  }
  // The lower index is always locked first. Two threads working on slabs 2 and 5 in opposite roles
  // then queue on slab 2 instead of each holding the lock the other waits for.
  ledger_account_slab_lock(&dir->slabs[std::min(a, b)]);
  ledger_account_slab_lock(&dir->slabs[std::max(a, b)]);
}

void ledger_account_slabs_unlock(AccountDirectory* dir, uint32_t a, uint32_t b) {
  ledger_account_slab_unlock(&dir->slabs[a]);
  if (a != b) ledger_account_slab_unlock(&dir->slabs[b]);
}

// ---------------------------------------------------------------------------------------------------------------
// Directory-wide operations.

int acct_dir_key_cmp(const AccountKey* a, const AccountKey* b) {
  if (a->ledger != b->ledger) return a->ledger < b->ledger ? -1 : 1;
  if (a->currency != b->currency) return a->currency < b->currency ? -1 : 1;
  // The high word goes before the low word, so ids order as 128-bit numbers within a ledger and
  // currency.
  if (a->id_hi != b->id_hi) return a->id_hi < b->id_hi ? -1 : 1;
  if (a->id_lo != b->id_lo) return a->id_lo < b->id_lo ? -1 : 1;
  return 0;
}

int ledger_account_dir_load(AccountDirectory* dir, const AccountRecord* records, uint32_t n) {
  if (dir == nullptr || (n > 0 && records == nullptr)) return -1;
  // The old contents go first, so a failed load leaves the directory empty and does not bring them
  // back. Callers can test the records beforehand with ledger_account_dir_load_would_fit. No slab
  // lock is taken, so nothing else may use the directory meanwhile.
  dir_empty(dir);
  for (uint32_t i = 0; i < n; i++) {
    AccountKey key = acct_record_key(&records[i]);
    uint64_t hash = 0;
    uint32_t si = ledger_account_route(dir, key.id_lo, key.id_hi, &hash);
    AccountSlab* slab = ledger_account_slab_at(dir, si);
    // Fails on a full slab or on a repeated key; an id that repeats under another ledger or
    // currency is accepted.
    if (slab == nullptr || slab->count >= slab->capacity || find_exact_hashed(slab, hash, &key) != nullptr) {
      dir_empty(dir);
      return -1;
    }
    slab->records[slab->count] = records[i];
    slab->count++;
    if (account_slab_pk_insert_locked_hash(slab, hash, slab->count - 1, &key) != 0) {
      dir_empty(dir);
      return -1;
    }
    ledger_account_dir_ledger_index_note(dir, &slab->records[slab->count - 1]);
    dir->live_count.fetch_add(1);
  }
  return 0;
}

int ledger_account_dir_load_would_fit(const AccountDirectory* dir, const AccountRecord* records, uint32_t n) {
  if (n == 0) return 0;
  if (dir == nullptr || records == nullptr || dir->slab_count == 0) return -1;
  std::vector<uint32_t> per_slab(dir->slab_count, 0);
  std::vector<AccountKey> keys(n);
  for (uint32_t i = 0; i < n; i++) {
    keys[i] = acct_record_key(&records[i]);
    uint32_t si = ledger_account_route(dir, keys[i].id_lo, keys[i].id_hi, nullptr);
    // Compared with the full capacity, not with the free room, because a load empties the slabs
    // before it fills them.
    if (++per_slab[si] > dir->slabs[si].capacity) return -1;
  }
  // Sorting puts equal keys next to each other, so one pass over neighbours finds every duplicate.
  std::sort(keys.begin(), keys.end(),
            [](const AccountKey& a, const AccountKey& b) { return acct_dir_key_cmp(&a, &b) < 0; });
  for (uint32_t i = 1; i < n; i++) {
    if (acct_dir_key_cmp(&keys[i - 1], &keys[i]) == 0) return -1;
  }
  return 0;
}

int ledger_account_dir_merge_missing(AccountDirectory* dir, const AccountRecord* records, uint32_t n,
                                     uint32_t* added_out) {
  if (dir == nullptr || (n > 0 && records == nullptr) || dir->slab_count == 0) return -1;
  // A record whose key the directory lacks: its hash, its position in the input and its target
  // slab.
  struct Want {
    uint64_t hash;
    uint32_t position;
    uint32_t slab;
  };
  std::vector<Want> wants;
  for (uint32_t i = 0; i < n; i++) {
    AccountKey key = acct_record_key(&records[i]);
    uint64_t hash = 0;
    uint32_t si = ledger_account_route(dir, key.id_lo, key.id_hi, &hash);
    if (find_exact_hashed(&dir->slabs[si], hash, &key) == nullptr) wants.push_back({hash, i, si});
  }
  // A first pass only counts the room needed, so that a shortage is found before anything is
  // written. Sorting by hash brings equal keys into one run, which keeps the search for repeats
  // short.
  std::sort(wants.begin(), wants.end(), [](const Want& a, const Want& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
  });
  std::vector<uint32_t> need(dir->slab_count, 0);
  for (size_t w = 0; w < wants.size(); w++) {
    AccountKey key = acct_record_key(&records[wants[w].position]);
    bool repeat = false;
    // Looks back only through entries with the same hash. The whole run has to be checked, as
    // records with one id under different ledgers share a hash and may lie between two equal keys.
    for (size_t e = w; e > 0 && wants[e - 1].hash == wants[w].hash; e--) {
      AccountKey other = acct_record_key(&records[wants[e - 1].position]);
      if (key_equal(other, key)) {
        repeat = true;
        break;
      }
    }
    if (repeat) continue;
    AccountSlab* slab = &dir->slabs[wants[w].slab];
    // With capacity 10 and 8 accounts present, the first two new keys for the slab pass and the
    // third fails, since 2 < 3.
    if (slab->capacity - slab->count < ++need[wants[w].slab]) return -1;
  }
  uint32_t added = 0;
  for (uint32_t i = 0; i < n; i++) {
    AccountKey key = acct_record_key(&records[i]);
    uint64_t hash = 0;
    uint32_t si = ledger_account_route(dir, key.id_lo, key.id_hi, &hash);
    AccountSlab* slab = &dir->slabs[si];
    // Looks the key up again, because the input may repeat it: the first copy was added by this
    // loop, so later copies are skipped and the earliest one wins.
    if (find_exact_hashed(slab, hash, &key) != nullptr) continue;
    // The counting pass has already established the room, which holds as long as nobody else adds
    // accounts during the merge; no slab lock is taken here.
    if (slab->count >= slab->capacity) return -1;
    slab->records[slab->count] = records[i];
    slab->count++;
    if (account_slab_pk_insert_locked_hash(slab, hash, slab->count - 1, &key) != 0) {
      slab->count--;
      memset(&slab->records[slab->count], 0, sizeof(AccountRecord));
      return -1;
    }
    ledger_account_dir_ledger_index_note(dir, &slab->records[slab->count - 1]);
    dir->live_count.fetch_add(1);
    added++;
  }
  if (added_out != nullptr) *added_out = added;
  return 0;
}

int ledger_account_dir_adopt_settings(AccountDirectory* dir, const AccountRecord* records, uint32_t n,
                                      uint32_t* changed_out) {
  if (dir == nullptr || (n > 0 && records == nullptr) || dir->slab_count == 0) return -1;
  uint32_t changed = 0;
  for (uint32_t i = 0; i < n; i++) {
    AccountKey key = acct_record_key(&records[i]);
    uint64_t hash = 0;
    uint32_t si = ledger_account_route(dir, key.id_lo, key.id_hi, &hash);
    AccountRecord* r = find_exact_hashed(&dir->slabs[si], hash, &key);
    // Accounts the directory lacks are skipped, not added; adding them is the job of the merge.
    if (r == nullptr) continue;
    AccountRecord before = *r;
    acct_store_update_apply(r, &records[i]);
    // Counts a record only if its bytes really differ after the update, so applying the same
    // settings again reports 0. An account listed twice counts twice if both entries change it.
    if (memcmp(before.bytes, r->bytes, AccountRecord::SIZE) != 0) changed++;
  }
  if (changed_out != nullptr) *changed_out = changed;
  return 0;
}

uint32_t ledger_account_dir_flatten(AccountDirectory* dir, AccountRecord* out, uint32_t max) {
  if (dir == nullptr || out == nullptr || max == 0) return 0;
  uint32_t copied = 0;
  for (uint32_t i = 0; i < dir->slab_count && copied < max; i++) {
    AccountSlab* slab = &dir->slabs[i];
    // Locks one slab at a time, so each slab is copied consistently while the whole is not a
    // picture of a single moment. The records are copied as they stand, unlike in the paged
    // listing, which goes through ledger_account_durable_copy.
    ledger_account_slab_lock(slab);
    uint32_t take = std::min(slab->count, max - copied);
    memcpy(out + copied, slab->records, size_t(take) * sizeof(AccountRecord));
    copied += take;
    ledger_account_slab_unlock(slab);
  }
  return copied;
}

uint32_t ledger_account_dir_list_page(AccountDirectory* dir, uint64_t start, uint32_t limit, AccountRecord* out,
                                      uint32_t out_max, uint64_t* total_out) {
  if (total_out != nullptr) *total_out = dir != nullptr ? dir->live_count.load() : 0;
  if (dir == nullptr || out == nullptr || out_max == 0 || limit == 0) return 0;
  uint64_t want = std::min(limit, out_max);
  uint64_t position = 0;  // position of the current slab's first record
  uint32_t copied = 0;
  for (uint32_t i = 0; i < dir->slab_count && copied < want; i++) {
    AccountSlab* slab = &dir->slabs[i];
    ledger_account_slab_lock(slab);
    uint64_t count = slab->count;
    // Positions run through the slabs as if they were one list. With slabs of 3 and 5 accounts and
    // start 4, the first slab is passed over and copying begins at index 1 of the second. An
    // account added to an earlier slab between two pages shifts the later positions, so a page can
    // repeat a record.
    uint64_t want_from = start + copied;
    if (want_from < position + count) {
      for (uint64_t j = want_from - position; j < count && copied < want; j++) {
        ledger_account_durable_copy(dir, &slab->records[j], &out[copied]);
        copied++;
      }
    }
    position += count;
    ledger_account_slab_unlock(slab);
  }
  return copied;
}

uint32_t ledger_account_dir_scan_from(AccountDirectory* dir, uint32_t slab_cursor, uint32_t position_cursor,
                                      AccountRecord* out, uint32_t max, uint32_t* next_slab_out,
                                      uint32_t* next_position_out) {
  // The cursors are echoed first, so a call that can copy nothing for lack of a directory or
  // buffer leaves the caller where it was. A cursor names a slab and an index in it, so accounts
  // added to other slabs do not shift it.
  if (next_slab_out != nullptr) *next_slab_out = slab_cursor;
  if (next_position_out != nullptr) *next_position_out = position_cursor;
  if (dir == nullptr || out == nullptr || max == 0) return 0;
  uint32_t copied = 0;
  uint32_t position = position_cursor;
  for (uint32_t i = slab_cursor; i < dir->slab_count; i++, position = 0) {
    AccountSlab* slab = &dir->slabs[i];
    ledger_account_slab_lock(slab);
    uint32_t count = slab->count;
    while (position < count && copied < max) out[copied++] = slab->records[position++];
    ledger_account_slab_unlock(slab);
    // The cursor may point just past the slab's last record here; the next call then copies
    // nothing from that slab and moves on. A full buffer therefore does not mean that more
    // follows, and the end is reported as slab_count with position 0.
    if (copied == max) {
      if (next_slab_out != nullptr) *next_slab_out = i;
      if (next_position_out != nullptr) *next_position_out = position;
      return copied;
    }
  }
  if (next_slab_out != nullptr) *next_slab_out = dir->slab_count;
  if (next_position_out != nullptr) *next_position_out = 0;
  return copied;
}

int ledger_account_dir_control_exists(AccountDirectory* dir, uint32_t ledger, uint32_t currency, uint16_t tier) {
  if (dir == nullptr) return 0;
  for (uint32_t i = 0; i < dir->slab_count; i++) {
    AccountSlab* slab = &dir->slabs[i];
    ledger_account_slab_lock(slab);
    bool found = false;
    // Walks the records one by one, since the primary index is keyed by id and cannot answer this.
    // The lock is released before returning, so a negative answer can be outdated unless the
    // caller keeps other creates out.
    for (uint32_t j = 0; j < slab->count && !found; j++) {
      const AccountRecord* r = &slab->records[j];
      found = (acct_get_u16(r, AccountRecord::FLAGS) & ACCOUNT_FLAG_CONTROL) != 0 &&
              acct_get_u32(r, AccountRecord::LEDGER) == ledger &&
              acct_get_u32(r, AccountRecord::CURRENCY) == currency && acct_get_u16(r, AccountRecord::TIER) == tier;
    }
    ledger_account_slab_unlock(slab);
    if (found) return 1;
  }
  return 0;
}
