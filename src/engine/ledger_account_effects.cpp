// The two structures hung off the account directory: per-slab tables of uncommitted effects (staged deltas
// not yet durable) and the per-ledger account index (count, currency, tiers per ledger).
// Invariant: an effect entry exists only while its sums are non-zero, and reserve makes every allocation the
// following adds need; the ledger index is either enabled and complete, or disabled and walked around.
// Called by stagers and settling (effects), by account creation and loads (notes), by registry checks (summaries).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_account_dir.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_mem_plan.h"

// Each armed failure is used up by one growth attempt, and a rebuild's shadow table draws on the
// same counter as the live table: armed with 1, the next growth of either fails and the one after
// goes through.
std::atomic<uint32_t> g_ledger_index_test_fail_growths{0};

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Uncommitted effects.

inline uint32_t unc_home(uint32_t key, uint32_t capacity) { return (key * 0x9E3779B1u) & (capacity - 1); }

// Looks at each field, not at a total: +5 in one counter and -5 in another is still an effect and
// keeps its entry.
bool delta_zero(const UncommittedDelta& d) {
  return d.credits_posted == 0 && d.debits_posted == 0 && d.credits_pending == 0 && d.debits_pending == 0 &&
         d.staged_debit == 0 && d.staged_credit == 0;
}

// The sum is formed unsigned because signed overflow is undefined in C++. Wrapping modulo 2^64
// also means that subtracting a delta undoes its addition exactly, even if the sum wrapped in
// between.
int64_t wrap_add(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
int64_t wrap_sub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }

// Maps a record address to (slab, key = slot + 1); false when the tables are absent or it lies outside.
bool unc_locate(AccountDirectory* dir, const AccountRecord* record, AccountSlab** slab_out, uint32_t* key_out) {
  // A zero slab capacity must be refused here, since it is the divisor below.
  if (dir == nullptr || dir->unc_base == nullptr || record == nullptr || dir->unc_slab_capacity == 0) return false;
  if (record < dir->unc_base) return false;
  // Pointer subtraction counts in records, not bytes. With 1000 records a slab, index 2345 is slab
  // 2, slot 345, key 346; the + 1 keeps key 0 free to mean an empty entry.
  uint64_t index = uint64_t(record - dir->unc_base);
  uint64_t slab_index, slot;
  if (index <= UINT32_MAX) {
    // Every staged item locates its accounts several times: the 32-bit division is the cheaper one.
    slab_index = uint32_t(index) / dir->unc_slab_capacity;
    slot = uint32_t(index) % dir->unc_slab_capacity;
  } else {
    slab_index = index / dir->unc_slab_capacity;
    slot = index % dir->unc_slab_capacity;
  }
  if (slab_index >= dir->slab_count) return false;
  *slab_out = &dir->slabs[slab_index];
  *key_out = uint32_t(slot) + 1;
  return (*slab_out)->unc != nullptr;
}

// Linear probing from the key's home. Stopping at the first empty entry is right only because
// removal closes the gap it leaves. The wide signed result keeps -1 distinct from any 32-bit
// position.
int64_t unc_probe(const AccountSlab* slab, uint32_t key) {
  if (slab->unc == nullptr || slab->unc_capacity == 0) return -1;
  uint32_t mask = slab->unc_capacity - 1;
  uint32_t pos = unc_home(key, slab->unc_capacity);
  for (uint32_t i = 0; i < slab->unc_capacity; i++, pos = (pos + 1) & mask) {
    if (slab->unc[pos].key == 0) return -1;
    if (slab->unc[pos].key == key) return pos;
  }
  return -1;
}

// The new capacity must be a power of two with room to spare, or the placing loop would find no
// empty entry. A failed allocation leaves the old table as it was.
int unc_grow_to(AccountSlab* slab, uint32_t new_capacity) {
  auto* table = static_cast<UncommittedEffect*>(calloc(new_capacity, sizeof(UncommittedEffect)));
  if (table == nullptr) return -1;
  uint32_t mask = new_capacity - 1;
  for (uint32_t i = 0; i < slab->unc_capacity; i++) {
    if (slab->unc[i].key == 0) continue;
    // An entry's home depends on the capacity, so entries are placed anew rather than copied
    // across at the same position.
    uint32_t pos = unc_home(slab->unc[i].key, new_capacity);
    while (table[pos].key != 0) pos = (pos + 1) & mask;
    table[pos] = slab->unc[i];
  }
  // Pointers that ledger_account_unc_find gave out for this slab dangle from here on.
  free(slab->unc);
  slab->unc = table;
  slab->unc_capacity = new_capacity;
  return 0;
}

int unc_grow(AccountSlab* slab) {
  // With the top bit set, doubling would wrap the 32-bit capacity to 0.
  if ((slab->unc_capacity & 0x80000000u) != 0) return -1;
  return unc_grow_to(slab, slab->unc_capacity * 2);
}

// Backward-shift deletion at position h.
void unc_remove_at(AccountSlab* slab, uint32_t h) {
  // Clearing the entry alone would cut the probe chains running through it. With homes 5, 5, 6
  // stored at 5, 6, 7, removing 5 moves the second entry to 5 and the third to 6, then clears 7.
  // The scan ends at an empty entry, which the at-most-half-full rule provides.
  uint32_t mask = slab->unc_capacity - 1;
  uint32_t j = (h + 1) & mask;
  while (slab->unc[j].key != 0) {
    uint32_t home = unc_home(slab->unc[j].key, slab->unc_capacity);
    // The entry at j may move into h unless its home lies cyclically within (h, j].
    bool home_in_range = h <= j ? (home > h && home <= j) : (home > h || home <= j);
    if (!home_in_range) {
      slab->unc[h] = slab->unc[j];
      h = j;
    }
    j = (j + 1) & mask;
  }
  // By now h is the last gap opened by the moves, not necessarily the position passed in.
  memset(&slab->unc[h], 0, sizeof(UncommittedEffect));
  slab->unc_count--;
}

}  // namespace

// The capacity must be a power of two because positions are masked, and at least 2 because a table
// is kept at most half full: a capacity of 2 holds one entry.
int ledger_account_dir_unc_init(AccountDirectory* dir, AccountRecord* region_base, uint32_t slab_capacity,
                                uint32_t initial_capacity) {
  if (dir == nullptr || region_base == nullptr || slab_capacity == 0 || initial_capacity < 2 ||
      (initial_capacity & (initial_capacity - 1)) != 0) {
    return -1;
  }
  for (uint32_t i = 0; i < dir->slab_count; i++) {
    auto* table = static_cast<UncommittedEffect*>(calloc(initial_capacity, sizeof(UncommittedEffect)));
    if (table == nullptr) {
      ledger_account_dir_unc_destroy(dir);
      return -1;
    }
    dir->slabs[i].unc = table;
    dir->slabs[i].unc_capacity = initial_capacity;
    dir->slabs[i].unc_count = 0;
  }
  // Set only once each slab has its table: until then unc_locate refuses every record, so no
  // lookup sees a half-built set.
  dir->unc_base = region_base;
  dir->unc_slab_capacity = slab_capacity;
  return 0;
}

void ledger_account_dir_unc_destroy(AccountDirectory* dir) {
  if (dir == nullptr) return;
  // Slabs that never got a table are fine, as free ignores null. Clearing the fields makes a
  // second call harmless, and init relies on this function to undo a partial run.
  for (uint32_t i = 0; dir->slabs != nullptr && i < dir->slab_count; i++) {
    free(dir->slabs[i].unc);
    dir->slabs[i].unc = nullptr;
    dir->slabs[i].unc_capacity = 0;
    dir->slabs[i].unc_count = 0;
  }
  dir->unc_base = nullptr;
  dir->unc_slab_capacity = 0;
}

void ledger_account_unc_prefetch(AccountDirectory* dir, const AccountRecord* record) {
  AccountSlab* slab = nullptr;
  uint32_t key = 0;
  if (!unc_locate(dir, record, &slab, &key)) return;
  // A grow may swap the table meanwhile: a stale pair only aims the hint at memory nobody reads through it.
  UncommittedEffect* table = __atomic_load_n(&slab->unc, __ATOMIC_RELAXED);
  uint32_t capacity = __atomic_load_n(&slab->unc_capacity, __ATOMIC_RELAXED);
  // Hints for a write (1) with high locality (3), as an add or retire modifies the entry it finds.
  if (table != nullptr && capacity != 0) __builtin_prefetch(&table[unc_home(key, capacity)], 1, 3);
}

// Null means no uncommitted effect or a record outside the tables. The pointer holds only until
// the next add, retire or reserve on the slab, since growth frees the table and removal shifts
// entries; the slab lock must be held that long.
UncommittedDelta* ledger_account_unc_find(AccountDirectory* dir, const AccountRecord* record) {
  AccountSlab* slab = nullptr;
  uint32_t key = 0;
  if (!unc_locate(dir, record, &slab, &key) || slab->unc_count == 0) return nullptr;
  int64_t pos = unc_probe(slab, key);
  return pos < 0 ? nullptr : &slab->unc[pos].deltas;
}

// After a 0 return, adds for these records need no allocation, provided the slab locks stay held
// so that nobody else takes the room. On -1 some slabs may already have grown, but no effect has
// changed. Records outside the tables are skipped.
int ledger_account_unc_reserve(AccountDirectory* dir, AccountRecord* const* records, uint32_t n) {
  if (records == nullptr) return n == 0 ? 0 : -1;
  // Most calls find room for n new entries in every slab at once: nothing to count, nothing to grow.
  bool roomy = true;
  for (uint32_t i = 0; i < n && roomy; i++) {
    AccountSlab* slab = nullptr;
    uint32_t key = 0;
    if (unc_locate(dir, records[i], &slab, &key)) {
      // Assumes all n records are new and fall in this slab, so it can only overestimate. With
      // capacity 16 and n = 4, a slab with 4 entries passes (2 * 8 = 16) and one with 5 goes on to
      // the exact count (18).
      roomy = uint64_t(slab->unc_capacity) >= 2 * (uint64_t(slab->unc_count) + n);
    }
  }
  if (roomy) return 0;
  for (uint32_t i = 0; i < n; i++) {
    AccountSlab* slab = nullptr;
    uint32_t key = 0;
    if (!unc_locate(dir, records[i], &slab, &key)) continue;
    bool handled = false;
    // A slab is dealt with at the first record that falls in it. Comparing pairs keeps this free
    // of allocation, at a cost that grows faster than n.
    for (uint32_t e = 0; e < i && !handled; e++) {
      AccountSlab* other = nullptr;
      uint32_t other_key = 0;
      handled = unc_locate(dir, records[e], &other, &other_key) && other == slab;
    }
    if (handled) continue;
    // k counts the distinct records of this slab that have no entry yet. Searching for repeats
    // from i is enough, because no earlier record lies in this slab.
    uint32_t k = 0;
    for (uint32_t j = i; j < n; j++) {
      AccountSlab* s = nullptr;
      uint32_t kj = 0;
      if (!unc_locate(dir, records[j], &s, &kj) || s != slab) continue;
      bool repeat = false;
      for (uint32_t e = i; e < j && !repeat; e++) repeat = records[e] == records[j];
      if (!repeat && unc_probe(slab, kj) < 0) k++;
    }
    // The same half-full rule as in ledger_account_unc_add, applied to all k entries at once.
    // Capacity 16 with 7 entries and k = 3 needs 20, so it grows to 32; the third add then checks
    // 2 * 9 + 2 = 20 and finds room.
    while (uint64_t(slab->unc_capacity) < 2 * (uint64_t(slab->unc_count) + k)) {
      if (unc_grow(slab) != 0) return -1;
    }
  }
  return 0;
}

// A record without a table counts as success, so directories that carry no effect tables can run
// the same path. -1 means only that a needed growth failed, and then nothing was added.
int ledger_account_unc_add(AccountDirectory* dir, const AccountRecord* record, const UncommittedDelta* delta) {
  if (delta == nullptr || delta_zero(*delta)) return 0;
  AccountSlab* slab = nullptr;
  uint32_t key = 0;
  if (!unc_locate(dir, record, &slab, &key)) return 0;
  int64_t pos = unc_probe(slab, key);
  if (pos < 0) {
    // Growth has to come before the position is chosen, because it changes both the mask and every
    // home. An existing entry never needs it.
    if (uint64_t(slab->unc_capacity) < 2 * uint64_t(slab->unc_count) + 2 && unc_grow(slab) != 0) return -1;
    uint32_t mask = slab->unc_capacity - 1;
    uint32_t p = unc_home(key, slab->unc_capacity);
    while (slab->unc[p].key != 0) p = (p + 1) & mask;
    slab->unc[p].key = key;
    slab->unc[p].deltas = UncommittedDelta{};
    slab->unc_count++;
    pos = p;
  }
  UncommittedDelta& d = slab->unc[pos].deltas;
  d.credits_posted = wrap_add(d.credits_posted, delta->credits_posted);
  d.debits_posted = wrap_add(d.debits_posted, delta->debits_posted);
  d.credits_pending = wrap_add(d.credits_pending, delta->credits_pending);
  d.debits_pending = wrap_add(d.debits_pending, delta->debits_pending);
  d.staged_debit = wrap_add(d.staged_debit, delta->staged_debit);
  d.staged_credit = wrap_add(d.staged_credit, delta->staged_credit);
  // Deltas can cancel out. Dropping the entry keeps unc_count equal to the accounts with a real
  // effect, which the shortcut in ledger_account_unc_find relies on.
  if (delta_zero(d)) unc_remove_at(slab, uint32_t(pos));
  return 0;
}

// Takes back what an add put in: after adds of 100 and 50, retiring 100 leaves 50 and retiring 50
// removes the entry. Unlike the add, a non-zero delta for a record with no table or no entry
// returns -1, with nothing changed.
int ledger_account_unc_retire(AccountDirectory* dir, const AccountRecord* record, const UncommittedDelta* delta) {
  if (delta == nullptr || delta_zero(*delta)) return 0;
  AccountSlab* slab = nullptr;
  uint32_t key = 0;
  if (!unc_locate(dir, record, &slab, &key)) return -1;
  int64_t pos = unc_probe(slab, key);
  if (pos < 0) return -1;
  UncommittedDelta& d = slab->unc[pos].deltas;
  d.credits_posted = wrap_sub(d.credits_posted, delta->credits_posted);
  d.debits_posted = wrap_sub(d.debits_posted, delta->debits_posted);
  d.credits_pending = wrap_sub(d.credits_pending, delta->credits_pending);
  d.debits_pending = wrap_sub(d.debits_pending, delta->debits_pending);
  d.staged_debit = wrap_sub(d.staged_debit, delta->staged_debit);
  d.staged_credit = wrap_sub(d.staged_credit, delta->staged_credit);
  if (delta_zero(d)) unc_remove_at(slab, uint32_t(pos));
  return 0;
}

// Takes the slab locks itself, one after another, so the caller must hold none of them. The total
// is not a snapshot of one instant if other threads are staging meanwhile.
uint64_t ledger_account_dir_unc_count(AccountDirectory* dir) {
  if (dir == nullptr) return 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < dir->slab_count; i++) {
    ledger_account_slab_lock(&dir->slabs[i]);
    total += dir->slabs[i].unc_count;
    ledger_account_slab_unlock(&dir->slabs[i]);
  }
  return total;
}

void ledger_account_durable_copy(AccountDirectory* dir, const AccountRecord* record, AccountRecord* out) {
  *out = *record;
  // The lookup must use the address of record, not of the copy: the effect key comes from the
  // position in the record region.
  const UncommittedDelta* d = ledger_account_unc_find(dir, record);
  if (d == nullptr) return;
  // Unsigned subtraction handles both signs. A counter of 500 with 120 uncommitted gives 380; a
  // delta of -30 puts 30 back. The two staged sums have no balance counter here and are left
  // alone.
  auto sub = [&](size_t off, int64_t v) {
    acct_put_u64(out, off, acct_get_u64(out, off) - uint64_t(v));
  };
  sub(AccountRecord::CREDITS_POSTED, d->credits_posted);
  sub(AccountRecord::DEBITS_POSTED, d->debits_posted);
  sub(AccountRecord::CREDITS_PENDING, d->credits_pending);
  sub(AccountRecord::DEBITS_PENDING, d->debits_pending);
}

// ---------------------------------------------------------------------------------------------------------------
// Per-ledger account index.

namespace {

// Uses the upper half of the 64-bit product, where the ledger's bits are well mixed. The mask
// needs slot_count to be a power of two.
inline uint32_t ledger_home(uint32_t ledger, uint32_t slot_count) {
  return uint32_t((uint64_t(ledger) * 0x9E3779B97F4A7C15ULL) >> 32) & (slot_count - 1);
}

// The account count, not the currency value, tells whether first_currency is set, so the summary
// must start zeroed. Tiers 5, 7, 5, 9, 2 leave the list 5, 7, 9, and the 2 sets the overflow flag.
void summary_count(LedgerAccountSummary* s, uint32_t currency, uint16_t tier) {
  if (s->account_count == 0) {
    s->first_currency = currency;
  } else if (currency != s->first_currency) {
    s->mixed_currency = 1;
  }
  s->account_count++;
  // After an overflow the three listed tiers are final; accounts are still counted above.
  if (s->tier_overflow) return;
  for (uint8_t i = 0; i < s->tier_count; i++) {
    if (s->tiers[i] == tier) return;
  }
  if (s->tier_count < 3) {
    s->tiers[s->tier_count++] = tier;
  } else {
    s->tier_overflow = 1;
  }
}

void summary_count_record(LedgerAccountSummary* s, const AccountRecord* r) {
  summary_count(s, acct_get_u32(r, AccountRecord::CURRENCY), acct_get_u16(r, AccountRecord::TIER));
}

// A slot table with its counts, so the live table and a rebuild's shadow share one insert path.
struct SlotTable {
  // Pointers to the owner's fields, so that growth replaces the owner's table and counts in place.
  LedgerIndexSlot** slots;
  uint32_t* slot_count;
  uint32_t* used;
};

// On failure the old table stays intact and usable. On success it is freed, so summary pointers
// taken before are invalid. The caller holds the index mutex.
int table_grow(SlotTable t) {
  if (g_ledger_index_test_fail_growths.load() > 0) {
    g_ledger_index_test_fail_growths.fetch_sub(1);
    return -1;
  }
  uint32_t old_count = *t.slot_count;
  if ((old_count & 0x80000000u) != 0) return -1;
  uint32_t new_count = old_count * 2;
  auto* fresh = static_cast<LedgerIndexSlot*>(calloc(new_count, sizeof(LedgerIndexSlot)));
  if (fresh == nullptr) return -1;
  for (uint32_t i = 0; i < old_count; i++) {
    const LedgerIndexSlot& s = (*t.slots)[i];
    if (!s.occupied) continue;
    uint32_t pos = ledger_home(s.ledger_id, new_count);
    while (fresh[pos].occupied) pos = (pos + 1) & (new_count - 1);
    fresh[pos] = s;
  }
  free(*t.slots);
  *t.slots = fresh;
  *t.slot_count = new_count;
  return 0;
}

// The ledger's summary in the table, adding its slot when new; none when growth failed.
LedgerAccountSummary* table_find_or_add(SlotTable t, uint32_t ledger) {
  uint32_t mask = *t.slot_count - 1;
  uint32_t pos = ledger_home(ledger, *t.slot_count);
  for (uint32_t i = 0; i < *t.slot_count; i++, pos = (pos + 1) & mask) {
    LedgerIndexSlot& s = (*t.slots)[pos];
    if (!s.occupied) break;
    if (s.ledger_id == ledger) return &s.summary;
  }
  // Keeps the table at most half full, so that probing meets an empty slot: 64 slots hold 32
  // ledgers, and the 33rd (2 * 32 + 2 = 66) doubles them to 128.
  if (*t.slot_count < 2 * *t.used + 2 && table_grow(t) != 0) return nullptr;
  // Growth may have replaced the table, so the mask and home are worked out again.
  mask = *t.slot_count - 1;
  pos = ledger_home(ledger, *t.slot_count);
  while ((*t.slots)[pos].occupied) pos = (pos + 1) & mask;
  LedgerIndexSlot& s = (*t.slots)[pos];
  memset(&s, 0, sizeof(s));
  s.ledger_id = ledger;
  s.occupied = 1;
  (*t.used)++;
  return &s.summary;
}

const LedgerAccountSummary* table_find(const LedgerIndexSlot* slots, uint32_t slot_count, uint32_t ledger) {
  if (slots == nullptr || slot_count == 0) return nullptr;
  uint32_t mask = slot_count - 1;
  uint32_t pos = ledger_home(ledger, slot_count);
  for (uint32_t i = 0; i < slot_count; i++, pos = (pos + 1) & mask) {
    if (!slots[pos].occupied) return nullptr;
    if (slots[pos].ledger_id == ledger) return &slots[pos].summary;
  }
  return nullptr;
}

// Walks every slab under its lock, counting the ledger's records except the one with exactly `skip`.
void summary_walk(AccountDirectory* dir, uint32_t ledger, LedgerAccountSummary* out, const AccountKey* skip) {
  // The walk adds to out, so callers zero it first. It locks one slab at a time: an account
  // created in a slab already passed is not counted.
  dir->summary_walks_total.fetch_add(1);
  for (uint32_t i = 0; i < dir->slab_count; i++) {
    AccountSlab* slab = &dir->slabs[i];
    ledger_account_slab_lock(slab);
    for (uint32_t j = 0; j < slab->count; j++) {
      const AccountRecord* r = &slab->records[j];
      if (acct_get_u32(r, AccountRecord::LEDGER) != ledger) continue;
      if (skip != nullptr) {
        AccountKey k = acct_record_key(r);
        if (acct_key_equal(&k, skip)) continue;
      }
      summary_count_record(out, r);
    }
    ledger_account_slab_unlock(slab);
  }
}

}  // namespace

// Starts enabled, which is true only while the directory is empty: an empty index is complete for
// no accounts, and later ones come in through the note function.
int ledger_account_dir_ledger_index_init(AccountDirectory* dir) {
  if (dir == nullptr) return -1;
  auto* ix = new (std::nothrow) LedgerAccountIndex();
  if (ix == nullptr) return -1;
  ix->slots = static_cast<LedgerIndexSlot*>(calloc(LEDGER_INDEX_INITIAL_SLOTS, sizeof(LedgerIndexSlot)));
  if (ix->slots == nullptr) {
    delete ix;
    return -1;
  }
  ix->slot_count = LEDGER_INDEX_INITIAL_SLOTS;
  ix->enabled.store(1);
  dir->ledger_index = ix;
  ledger_mem_note(LEDGER_MEM_SLOT_LEDGER_INDEX, uint64_t(LEDGER_INDEX_INITIAL_SLOTS) * sizeof(LedgerIndexSlot));
  return 0;
}

// Takes no mutex, so no other thread may still be using the index.
void ledger_account_dir_ledger_index_destroy(AccountDirectory* dir) {
  if (dir == nullptr || dir->ledger_index == nullptr) return;
  free(dir->ledger_index->slots);
  free(dir->ledger_index->shadow);
  delete dir->ledger_index;
  dir->ledger_index = nullptr;
}

// The index claims to be complete again at once, so the caller must note each account the
// directory holds afterwards. The grown slot count is kept.
void ledger_account_dir_ledger_index_reset(AccountDirectory* dir) {
  if (dir == nullptr || dir->ledger_index == nullptr) return;
  LedgerAccountIndex* ix = dir->ledger_index;
  std::lock_guard<std::mutex> guard(ix->mutex);
  memset(ix->slots, 0, size_t(ix->slot_count) * sizeof(LedgerIndexSlot));
  // Tells a running rebuild that what it gathered is out of date. The rebuild's own fields are
  // left alone: it sees the change and disposes of its shadow itself.
  ix->generation++;
  ix->used = 0;
  ix->enabled.store(1);
}

// Append and note must happen under one hold of the record's slab lock. Otherwise a rebuild could
// scan the slab in between and count the record twice.
void ledger_account_dir_ledger_index_note(AccountDirectory* dir, const AccountRecord* record) {
  if (dir == nullptr || dir->ledger_index == nullptr || record == nullptr) return;
  LedgerAccountIndex* ix = dir->ledger_index;
  uint32_t ledger = acct_get_u32(record, AccountRecord::LEDGER);
  uint32_t disabled_at = 0;
  {
    std::lock_guard<std::mutex> guard(ix->mutex);
    if (ix->enabled.load()) {
      LedgerAccountSummary* s = table_find_or_add({&ix->slots, &ix->slot_count, &ix->used}, ledger);
      if (s != nullptr) {
        summary_count_record(s, record);
        return;
      }
      // The table now lacks this account, so it may no longer answer. Turning it off sends
      // summaries to the walk instead of giving wrong counts.
      ix->enabled.store(0);
      dir->ledger_index_disabled_total.fetch_add(1);
      disabled_at = ix->slot_count;
    } else if (ix->rebuild_in_progress && !ix->rebuild_failed) {
      AccountKey k = acct_record_key(record);
      // With a frontier of 3, a record in slab 1 was added after its slab was scanned and must be
      // counted here; one in slab 5 is left for the scan, which would otherwise count it again.
      if (ledger_account_slab_id(dir, &k) < ix->rebuild_frontier) {
        LedgerAccountSummary* s = table_find_or_add({&ix->shadow, &ix->shadow_slot_count, &ix->shadow_used}, ledger);
        if (s != nullptr) {
          summary_count_record(s, record);
        } else {
          // The shadow has missed a record, so the rebuild must not publish it.
          ix->rebuild_failed = 1;
        }
      }
      return;
    } else {
      return;
    }
  }
  // Reached only by the call that turned the index off, so there is one warning per disabling, and
  // it is written after the mutex is released.
  ledger_log_message(LOG_LEVEL_WARN, "engine", "ledger_account_index_disabled",
                     "[registry] the per-ledger account index could not grow past %u slots (an allocation failed): "
                     "registry checks walk every account until it is rebuilt (retried every 10 s; "
                     "ledger_acct_index_disabled_total)\n",
                     disabled_at);
}

// Builds a fresh table beside the disabled one while accounts may still be created, then swaps it
// in. Returns 0 if the index ends up enabled, otherwise -1. It locks each slab in turn, so the
// caller must hold no slab lock.
int ledger_account_dir_ledger_index_rebuild(AccountDirectory* dir) {
  if (dir == nullptr || dir->ledger_index == nullptr) return -1;
  LedgerAccountIndex* ix = dir->ledger_index;
  uint32_t want_slots = 0;
  {
    std::lock_guard<std::mutex> guard(ix->mutex);
    if (ix->enabled.load()) return 0;
    if (ix->rebuild_in_progress) return -1;
    want_slots = ix->slot_count;
  }
  if (want_slots < LEDGER_INDEX_INITIAL_SLOTS) want_slots = LEDGER_INDEX_INITIAL_SLOTS;
  auto* shadow = static_cast<LedgerIndexSlot*>(calloc(want_slots, sizeof(LedgerIndexSlot)));
  if (shadow == nullptr) return -1;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(ix->mutex);
    // The mutex was released for the allocation, so another thread may have enabled the index or
    // started its own rebuild meanwhile.
    if (ix->enabled.load()) {
      free(shadow);
      return 0;
    }
    if (ix->rebuild_in_progress) {
      free(shadow);
      return -1;
    }
    generation = ix->generation;
    ix->rebuild_frontier = 0;
    ix->rebuild_in_progress = 1;
    ix->rebuild_failed = 0;
    ix->shadow = shadow;
    ix->shadow_slot_count = want_slots;
    ix->shadow_used = 0;
  }
  for (uint32_t i = 0; i < dir->slab_count; i++) {
    AccountSlab* slab = &dir->slabs[i];
    // The slab lock comes before the index mutex. Code that holds both has to keep this order, or
    // two threads could each wait for the other.
    ledger_account_slab_lock(slab);
    bool stop = false;
    {
      std::lock_guard<std::mutex> guard(ix->mutex);
      for (uint32_t j = 0; j < slab->count && !ix->rebuild_failed; j++) {
        const AccountRecord* r = &slab->records[j];
        LedgerAccountSummary* s = table_find_or_add({&ix->shadow, &ix->shadow_slot_count, &ix->shadow_used},
                                                    acct_get_u32(r, AccountRecord::LEDGER));
        if (s == nullptr) {
          ix->rebuild_failed = 1;
        } else {
          summary_count_record(s, r);
        }
      }
      // Raised while the slab is still locked, so a record appended right after the unlock already
      // goes into the shadow. Raised any later, such a record could be missed by both scan and
      // note.
      ix->rebuild_frontier = i + 1;
      stop = ix->rebuild_failed || ix->generation != generation;
    }
    ledger_account_slab_unlock(slab);
    if (stop) break;
  }
  int result = 0;
  LedgerIndexSlot* unused = nullptr;
  {
    std::lock_guard<std::mutex> guard(ix->mutex);
    // Checked again because notes and resets can run after the last slab was released. If a reset
    // has enabled the index meanwhile, the shadow is dropped and the result is still 0.
    if (ix->rebuild_failed || ix->generation != generation || ix->enabled.load()) {
      result = ix->enabled.load() ? 0 : -1;
      unused = ix->shadow;
    } else {
      unused = ix->slots;
      ix->slots = ix->shadow;
      ix->slot_count = ix->shadow_slot_count;
      ix->used = ix->shadow_used;
      ix->enabled.store(1);
      dir->ledger_index_rebuilt_total.fetch_add(1);
    }
    // One of the two tables is now held only by unused. Clearing the shadow pointer keeps the
    // destroy function from freeing that memory again.
    ix->rebuild_in_progress = 0;
    ix->shadow = nullptr;
    ix->shadow_slot_count = 0;
    ix->shadow_used = 0;
  }
  free(unused);
  return result;
}

int ledger_account_dir_ledger_index_try_rebuild(AccountDirectory* dir) {
  if (dir == nullptr || dir->ledger_index == nullptr) return -1;
  LedgerAccountIndex* ix = dir->ledger_index;
  if (ix->enabled.load()) return 0;
  uint64_t now = ledger_now_ms();
  uint64_t last = ix->last_rebuild_attempt_ms.load();
  // 0 means never tried, so the first attempt goes ahead at once. After a try at 50000, a call at
  // 59999 is refused (9999) and one at 60000 goes through.
  if (last != 0 && now - last <= LEDGER_INDEX_REBUILD_INTERVAL_MS) return -1;
  // Of several threads that read the same last time, one wins the exchange and rebuilds; the
  // others fall back to walking. A clock reading of 0 is stored as 1 to keep 0 for never tried.
  if (!ix->last_rebuild_attempt_ms.compare_exchange_strong(last, now == 0 ? 1 : now)) return -1;
  return ledger_account_dir_ledger_index_rebuild(dir);
}

// Only a hint: the state can change right after the read, so functions that use the slots check it
// again under the mutex.
int ledger_account_dir_ledger_index_usable(const AccountDirectory* dir) {
  if (dir == nullptr || dir->ledger_index == nullptr) return 0;
  return int(dir->ledger_index->enabled.load());
}

// The visitor runs with the index mutex held, so it must not call back into functions that take
// it, and must copy a summary it wants to keep. Ledgers come in table order, not sorted.
int ledger_account_dir_ledger_index_foreach(AccountDirectory* dir, LedgerIndexVisitFn visitor, void* context) {
  if (dir == nullptr || dir->ledger_index == nullptr || visitor == nullptr) return -1;
  LedgerAccountIndex* ix = dir->ledger_index;
  std::lock_guard<std::mutex> guard(ix->mutex);
  if (!ix->enabled.load()) return -1;
  for (uint32_t i = 0; i < ix->slot_count; i++) {
    if (ix->slots[i].occupied && ix->slots[i].summary.account_count != 0) {
      visitor(ix->slots[i].ledger_id, &ix->slots[i].summary, context);
    }
  }
  return 0;
}

int ledger_account_dir_ledger_summary_indexed(AccountDirectory* dir, uint32_t ledger, LedgerAccountSummary* out) {
  if (out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  if (dir == nullptr || dir->ledger_index == nullptr) return -1;
  LedgerAccountIndex* ix = dir->ledger_index;
  std::lock_guard<std::mutex> guard(ix->mutex);
  if (!ix->enabled.load()) return -1;
  const LedgerAccountSummary* s = table_find(ix->slots, ix->slot_count, ledger);
  // While enabled the index is complete, so a ledger missing from it has no accounts: the zeroed
  // summary is the true answer, returned with 0.
  if (s != nullptr) *out = *s;
  return 0;
}

// Tries the index, then a rebuild if one is due, then the walk. Since the last two lock slabs, the
// caller must hold no slab lock.
int ledger_account_dir_ledger_summary(AccountDirectory* dir, uint32_t ledger, LedgerAccountSummary* out,
                                      int* walked_out) {
  if (walked_out != nullptr) *walked_out = 0;
  if (out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  if (dir == nullptr) return -1;
  if (ledger_account_dir_ledger_summary_indexed(dir, ledger, out) == 0) return 0;
  if (dir->ledger_index != nullptr && ledger_account_dir_ledger_index_try_rebuild(dir) == 0 &&
      ledger_account_dir_ledger_summary_indexed(dir, ledger, out) == 0) {
    return 0;
  }
  memset(out, 0, sizeof(*out));
  if (walked_out != nullptr) *walked_out = 1;
  summary_walk(dir, ledger, out, nullptr);
  return 0;
}

// Always walks, because one account cannot be taken out of an index summary: it does not record
// how many accounts share a tier or currency. A null key excludes nothing.
int ledger_account_dir_ledger_summary_excluding(AccountDirectory* dir, uint32_t ledger, LedgerAccountSummary* out,
                                                const AccountKey* key) {
  if (out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  if (dir == nullptr) return -1;
  summary_walk(dir, ledger, out, key);
  return 0;
}
