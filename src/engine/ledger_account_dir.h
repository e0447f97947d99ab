// Accounts in memory: the slabbed account directory with its primary indexes, the per-slab tables of
// uncommitted effects, the per-ledger account summary index and the two-sided lookup cache.
// Invariant: records are appended and never move or vanish for the life of the directory (callers keep their
// addresses); a slab's records, count, primary index and effect table change only under its lock.
// Included through engine/ledger_engine.h; callers: the engine open, the account API, transfer paths, recovery.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "store/acct_store.h"

// One primary-index slot: the id's hash (never 0 when used) and the record index + 1 (0 = empty).
struct AccountPkSlot {
  uint64_t hash;
  uint32_t index_plus1;
  uint32_t reserved;
};
static_assert(sizeof(AccountPkSlot) == 16);

// The six deltas one staged transfer puts on an account, in this order.
struct UncommittedDelta {
  int64_t credits_posted;
  int64_t debits_posted;
  int64_t credits_pending;
  int64_t debits_pending;
  int64_t staged_debit;
  int64_t staged_credit;
};

// One entry of a slab's effect table: the account's slot in its slab + 1 (0 = empty) and its summed deltas.
struct UncommittedEffect {
  uint32_t key;
  uint32_t reserved;
  UncommittedDelta deltas;
};
static_assert(sizeof(UncommittedEffect) == 56);

// Two cache lines per slab: the lookup fields, which change only when an account is created, apart from the lock
// and the effect table, which every staged transfer writes (so lookups that read ahead without the lock do not
// miss on a line another core keeps taking).
struct alignas(64) AccountSlab {
  AccountRecord* records = nullptr;  // inside the directory's one record region
  uint32_t count = 0;                // records in use
  uint32_t capacity = 0;
  AccountPkSlot* pk_slots = nullptr;
  uint32_t pk_slot_count = 0;  // a power of two, at least twice the capacity
  uint32_t pk_used = 0;
  uint32_t pk_longest_probe = 0;
  alignas(64) std::atomic<uint32_t> lock{0};  // 0 free, 1 held, 2 held with sleepers
  UncommittedEffect* unc = nullptr;
  uint32_t unc_capacity = 0;  // a power of two
  uint32_t unc_count = 0;
  std::atomic<uint64_t> key_fallbacks{0};  // lookups the id-only fallback answered (rare: off the lookup line)
};

// What the directory knows of one ledger's accounts.
struct LedgerAccountSummary {
  uint64_t account_count;
  uint32_t first_currency;
  uint8_t mixed_currency;
  uint8_t tier_count;     // 0..3
  uint8_t tier_overflow;  // a fourth distinct tier was seen
  uint16_t tiers[4];      // first three distinct tiers in order of appearance; the fourth stays 0
};

struct LedgerIndexSlot {
  uint32_t ledger_id;
  uint32_t occupied;
  LedgerAccountSummary summary;
};
static_assert(sizeof(LedgerIndexSlot) == 32);

struct LedgerAccountIndex {
  std::mutex mutex;
  LedgerIndexSlot* slots = nullptr;
  uint32_t slot_count = 0;
  uint32_t used = 0;
  std::atomic<uint32_t> enabled{0};  // 1: complete and current
  std::atomic<uint64_t> last_rebuild_attempt_ms{0};
  uint32_t rebuild_in_progress = 0;
  uint32_t rebuild_failed = 0;
  uint32_t rebuild_frontier = 0;  // slabs the running rebuild has scanned
  LedgerIndexSlot* shadow = nullptr;
  uint32_t shadow_slot_count = 0;
  uint32_t shadow_used = 0;
  uint64_t generation = 0;  // raised by every reset
};

struct AccountDirectory {
  AccountSlab* slabs = nullptr;
  uint32_t slab_count = 0;
  std::atomic<uint32_t> live_count{0};
  AccountRecord* pool = nullptr;  // the one record region, slab i at pool + i * slab_capacity
  uint32_t slab_capacity = 0;
  AccountRecord* unc_base = nullptr;  // set only while effect tables exist
  uint32_t unc_slab_capacity = 0;
  LedgerAccountIndex* ledger_index = nullptr;
  // Read by the metrics: per-ledger index disables and rebuilds, and summaries that walked every slab.
  std::atomic<uint64_t> ledger_index_disabled_total{0};
  std::atomic<uint64_t> ledger_index_rebuilt_total{0};
  std::atomic<uint64_t> summary_walks_total{0};
};

// Two one-entry caches of the accounts a transfer item looked up.
struct AccountLookupCacheSide {
  AccountKey key;
  AccountRecord* record;
  uint8_t valid;
};
struct AccountLookupCache {
  AccountLookupCacheSide debit;
  AccountLookupCacheSide credit;
};

constexpr uint32_t ACCOUNT_SLAB_MIN_HEADROOM = 128;
constexpr uint32_t ACCOUNT_UNC_INITIAL_CAPACITY = 16;
constexpr uint32_t LEDGER_INDEX_INITIAL_SLOTS = 64;
constexpr uint64_t LEDGER_INDEX_REBUILD_INTERVAL_MS = 9999;  // a retry needs more than this since the last try
// Noted-memory slots of the directory's allocations.
constexpr uint32_t LEDGER_MEM_SLOT_ACCOUNT_RECORDS = 2;
constexpr uint32_t LEDGER_MEM_SLOT_ACCOUNT_UNC = 3;
constexpr uint32_t LEDGER_MEM_SLOT_ACCOUNT_PK = 4;
constexpr uint32_t LEDGER_MEM_SLOT_LEDGER_INDEX = 8;

// Lookups of the directory the id-only fallback answered (the slabs' counts summed), read by the metrics.
uint64_t ledger_account_key_fallbacks(const AccountDirectory* dir);
// Test seam: the next N growths of the per-ledger index fail as an allocation would. 0 unless a test arms it.
extern std::atomic<uint32_t> g_ledger_index_test_fail_growths;

// Sizing and creation at open: n = partition_count slabs of ceil(M / n) + headroom records, the primary
// indexes, the per-ledger index (its failure only warns) and, unless mirror, the effect tables.
// 0, or -1 with the reason in err and nothing left allocated.
int ledger_account_dir_init(AccountDirectory* dir, uint64_t max_accounts, uint32_t partition_count, int mirror,
                            uint32_t wal_lane_count, char* err, size_t err_size);
void ledger_account_dir_destroy(AccountDirectory* dir);
// The per-slab capacity the sizing gives; 0 when it would fail.
uint64_t ledger_account_slab_capacity_for(uint64_t max_accounts, uint32_t partition_count);

int ledger_account_slab_pk_init(AccountSlab* slab, uint32_t capacity);
void ledger_account_slab_pk_destroy(AccountSlab* slab);

// Routing: the slab of an account (its id alone decides) and the id's 64-bit hash.
uint64_t ledger_account_id_hash(uint64_t id_lo, uint64_t id_hi);
uint32_t ledger_account_slab_id(const AccountDirectory* dir, const AccountKey* key);
uint32_t ledger_account_route(const AccountDirectory* dir, uint64_t id_lo, uint64_t id_hi, uint64_t* hash_out);
// The slab at an index, or none.
AccountSlab* ledger_account_slab_at(AccountDirectory* dir, uint32_t slab_index);

// Primary index (slab lock held).
int ledger_account_slab_pk_insert(AccountSlab* slab, uint32_t record_index, const AccountKey* key);
int account_slab_pk_insert_locked_hash(AccountSlab* slab, uint64_t hash, uint32_t record_index, const AccountKey* key);
int ledger_account_slab_pk_rebuild(AccountSlab* slab);

// Lookups (slab lock held).
AccountRecord* ledger_account_slab_find_exact(AccountSlab* slab, const AccountKey* key);
AccountRecord* ledger_account_slab_find(AccountSlab* slab, const AccountKey* key);
AccountRecord* ledger_account_slab_find_routed(AccountSlab* slab, uint64_t hash, const AccountKey* key);
AccountRecord* ledger_account_slab_find_any_id_p1(AccountSlab* slab, uint64_t id_lo, uint64_t id_hi);
AccountRecord* ledger_account_slab_find_unique_id_p1(AccountSlab* slab, uint64_t id_lo, uint64_t id_hi,
                                                     uint32_t* matches_out);
uint32_t ledger_account_slab_collect_ledger_id(AccountSlab* slab, uint32_t ledger, uint64_t id_lo, uint64_t id_hi,
                                               AccountRecord** out, uint32_t max);

// Locks: spin briefly, then sleep on the word until the unlock wakes one sleeper. Two slabs: taken once when equal,
// else lower index first.
void ledger_account_slab_lock(AccountSlab* slab);
void ledger_account_slab_unlock(AccountSlab* slab);
void ledger_account_slabs_lock(AccountDirectory* dir, uint32_t slab_a, uint32_t slab_b);
void ledger_account_slabs_unlock(AccountDirectory* dir, uint32_t slab_a, uint32_t slab_b);

// Directory-wide operations. Load, fit check and merge take no slab locks: the caller has the directory alone.
int ledger_account_dir_load(AccountDirectory* dir, const AccountRecord* records, uint32_t n);
int ledger_account_dir_load_would_fit(const AccountDirectory* dir, const AccountRecord* records, uint32_t n);
int ledger_account_dir_merge_missing(AccountDirectory* dir, const AccountRecord* records, uint32_t n,
                                     uint32_t* added_out);
// For every given record whose account the directory holds: that account takes the record's limits and
// inactive bit (what an account store update changes), nothing else. The count of accounts changed goes out.
int ledger_account_dir_adopt_settings(AccountDirectory* dir, const AccountRecord* records, uint32_t n,
                                      uint32_t* changed_out);
uint32_t ledger_account_dir_flatten(AccountDirectory* dir, AccountRecord* out, uint32_t max);
uint32_t ledger_account_dir_list_page(AccountDirectory* dir, uint64_t start, uint32_t limit, AccountRecord* out,
                                      uint32_t out_max, uint64_t* total_out);
uint32_t ledger_account_dir_scan_from(AccountDirectory* dir, uint32_t slab_cursor, uint32_t position_cursor,
                                      AccountRecord* out, uint32_t max, uint32_t* next_slab_out,
                                      uint32_t* next_position_out);
int ledger_account_dir_control_exists(AccountDirectory* dir, uint32_t ledger, uint32_t currency, uint16_t tier);
// Key order of the fit check: ledger, currency, then the id as an unsigned 128-bit number.
int acct_dir_key_cmp(const AccountKey* a, const AccountKey* b);

// Lookup cache (slab lock of the looked-up account held). An id-only fallback answer is never cached.
AccountRecord* ledger_account_cache_find_debit(AccountLookupCache* cache, AccountSlab* slab, const AccountKey* key);
AccountRecord* ledger_account_cache_find_credit(AccountLookupCache* cache, AccountSlab* slab, const AccountKey* key);
void ledger_account_cache_clear_debit(AccountLookupCache* cache);
void ledger_account_cache_clear_credit(AccountLookupCache* cache);
// Cache hints for an account id's lookup, taken without the slab lock and issued in rounds a few items apart, each
// reading only what an earlier round fetched: the slab (its header, for the lock), the primary-index home slot
// (reads the slab's table pointer and size), then the record the home slot names and the record's effect slot
// (reads the slot).
void ledger_account_prefetch_slab(AccountDirectory* dir, uint64_t id_lo, uint64_t id_hi);
void ledger_account_prefetch(AccountDirectory* dir, uint64_t id_lo, uint64_t id_hi);
void ledger_account_prefetch_record(AccountDirectory* dir, uint64_t id_lo, uint64_t id_hi);
// A cache hint for the record's effect slot (reads the slab's table pointer and size only).
void ledger_account_unc_prefetch(AccountDirectory* dir, const AccountRecord* record);

// Uncommitted effects (slab locks of the accounts held, except for the count).
int ledger_account_dir_unc_init(AccountDirectory* dir, AccountRecord* region_base, uint32_t slab_capacity,
                                uint32_t initial_capacity);
void ledger_account_dir_unc_destroy(AccountDirectory* dir);
UncommittedDelta* ledger_account_unc_find(AccountDirectory* dir, const AccountRecord* record);
int ledger_account_unc_reserve(AccountDirectory* dir, AccountRecord* const* records, uint32_t n);
int ledger_account_unc_add(AccountDirectory* dir, const AccountRecord* record, const UncommittedDelta* delta);
int ledger_account_unc_retire(AccountDirectory* dir, const AccountRecord* record, const UncommittedDelta* delta);
uint64_t ledger_account_dir_unc_count(AccountDirectory* dir);
// The record with its uncommitted effect taken off the four balance counters (slab lock held).
void ledger_account_durable_copy(AccountDirectory* dir, const AccountRecord* record, AccountRecord* out);

// Per-ledger account index.
int ledger_account_dir_ledger_index_init(AccountDirectory* dir);
void ledger_account_dir_ledger_index_destroy(AccountDirectory* dir);
void ledger_account_dir_ledger_index_reset(AccountDirectory* dir);
void ledger_account_dir_ledger_index_note(AccountDirectory* dir, const AccountRecord* record);
int ledger_account_dir_ledger_index_rebuild(AccountDirectory* dir);
int ledger_account_dir_ledger_index_try_rebuild(AccountDirectory* dir);
int ledger_account_dir_ledger_index_usable(const AccountDirectory* dir);
typedef void (*LedgerIndexVisitFn)(uint32_t ledger_id, const LedgerAccountSummary* summary, void* context);
int ledger_account_dir_ledger_index_foreach(AccountDirectory* dir, LedgerIndexVisitFn visitor, void* context);
int ledger_account_dir_ledger_summary_indexed(AccountDirectory* dir, uint32_t ledger, LedgerAccountSummary* out);
int ledger_account_dir_ledger_summary(AccountDirectory* dir, uint32_t ledger, LedgerAccountSummary* out,
                                      int* walked_out);
int ledger_account_dir_ledger_summary_excluding(AccountDirectory* dir, uint32_t ledger, LedgerAccountSummary* out,
                                                const AccountKey* key);
constexpr uint32_t ledger_account_dir_ledger_index_slot_bytes() { return sizeof(LedgerIndexSlot); }
constexpr uint32_t ledger_account_dir_ledger_index_initial_slots() { return LEDGER_INDEX_INITIAL_SLOTS; }
