// The account-history index: references chained per account through a ring in arrival order, an open-addressed
// head table keyed by the 16-byte account id, eviction of the oldest batch seqs in ring or rebuild mode.
// Invariant: every used head's chain runs first -> last through `next` over ring positions in ring order; a
// reference leaves the ring only by eviction, into the spill list or counted in spill_gap.
// Callers: the query append path and the indexer (record), the read API (collect), checkpoints (copy, load), the
// cold writer (spill). Bookkeeping shared with the flat indexes lives in ledger_query_index_internal.h.
#include "query/ledger_account_history.h"

#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "foundation/ledger_endian.h"
#include "planning/ledger_mem_plan.h"
#include "query/ledger_query_index_internal.h"

namespace {

constexpr uint32_t AH_MEM_NOTE_SLOT = 5;  // noted-memory counter of the account-history head table
constexpr uint8_t AH_HEAD_USED = 1;

// Set while the head table is being rebuilt on this thread, so a re-append that finds no free head fails
// instead of starting a nested rebuild.
thread_local bool t_ah_rebuilding_heads = false;

uint64_t ah_hash(const uint8_t account[16]) {
  uint64_t lo = get_u64le(account);
  uint64_t hi = get_u64le(account + 8);
  uint64_t h = lo ^ (hi + 0x9e3779b97f4a7c15ULL + (lo << 6) + (lo >> 2));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The head table is as large as twice the account directory: heads are fetched this many references ahead.
constexpr uint32_t AH_PREFETCH_AHEAD = 8;

// The bucket an account's head is probed from.
uint32_t ah_home_bucket(const AccountHistoryIndex* index, const uint8_t account[16]) {
  return uint32_t(ah_hash(account) & (index->bucket_count - 1));
}

void ah_prefetch_head(const AccountHistoryIndex* index, const uint8_t account[16]) {
  __builtin_prefetch(&index->heads[ah_home_bucket(index, account)], 1);
}

// Notes a newly claimed bucket in the used list; a failed growth marks the list lost (full-table scans until the
// next clear) instead of failing the append.
void ah_note_used(AccountHistoryIndex* index, uint32_t bucket) {
  if (index->used_lost) return;
  if (index->heads_used == index->used_capacity) {
    uint64_t capacity = 0;
    if (!query_index_grown_capacity(index->used_capacity, uint64_t(index->heads_used) + 1, QUERY_INDEX_FIRST_SLOTS,
                                    index->bucket_count, &capacity) ||
        !query_index_realloc(&index->used_buckets, index->used_capacity, capacity)) {
      index->used_lost = 1;
      return;
    }
    index->used_capacity = uint32_t(capacity);
  }
  index->used_buckets[index->heads_used] = bucket;
}

// Linear probing from the home bucket over at most bucket_count buckets; null when absent (or, when creating,
// when the table is full).
AccountHistoryHead* ah_find_head(AccountHistoryIndex* index, const uint8_t account[16], bool create) {
  uint32_t mask = index->bucket_count - 1;
  uint32_t bucket = ah_home_bucket(index, account);
  for (uint32_t probe = 0; probe < index->bucket_count; probe++, bucket = (bucket + 1) & mask) {
    AccountHistoryHead* head = &index->heads[bucket];
    if (head->state != AH_HEAD_USED) {
      if (!create) return nullptr;
      memcpy(head->account_id, account, 16);
      head->first = head->last = 0;
      head->state = AH_HEAD_USED;
      ah_note_used(index, bucket);
      index->heads_used++;
      return head;
    }
    if (memcmp(head->account_id, account, 16) == 0) return head;
  }
  return nullptr;
}

// The ring slot an append to this account would link from (its newest reference), when its head is found.
void ah_prefetch_tail(AccountHistoryIndex* index, const uint8_t account[16]) {
  const AccountHistoryHead* head = ah_find_head(index, account, false);
  if (head != nullptr && head->last != 0) __builtin_prefetch(&index->ring[head->last - 1], 1);
}

// Empties the head table: only the listed buckets when the list is whole, else all of it.
void ah_clear_heads(AccountHistoryIndex* index) {
  if (index->used_lost) {
    memset(static_cast<void*>(index->heads), 0, size_t(index->bucket_count) * sizeof(AccountHistoryHead));
    index->used_lost = 0;
  } else {
    for (uint32_t i = 0; i < index->heads_used; i++)
      memset(static_cast<void*>(&index->heads[index->used_buckets[i]]), 0, sizeof(AccountHistoryHead));
  }
  index->heads_used = 0;
}

// Calls f on every used head: through the list when it is whole, else by scanning the table.
template <class F>
void ah_for_each_head(AccountHistoryIndex* index, F f) {
  if (!index->used_lost) {
    for (uint32_t i = 0; i < index->heads_used; i++)
      f(&index->heads[index->used_buckets[i]]);
    return;
  }
  for (uint32_t b = 0; b < index->bucket_count; b++) {
    if (index->heads[b].state == AH_HEAD_USED) f(&index->heads[b]);
  }
}

uint32_t ah_ring_pos(const AccountHistoryIndex* index, uint32_t nth) {
  return uint32_t((uint64_t(index->ring_start) + nth) % index->ring_capacity);
}

// Rotates the ring in place so the oldest reference sits at position 0 and translates every chain position.
void ah_linearise(AccountHistoryIndex* index) {
  uint32_t start = index->ring_start;
  if (start == 0) return;
  uint32_t capacity = index->ring_capacity;
  std::rotate(index->ring, index->ring + start, index->ring + capacity);
  auto moved = [=](uint32_t p) -> uint32_t {
    if (p == 0) return 0;
    return p - 1 >= start ? p - start : p + capacity - start;
  };
  for (uint32_t i = 0; i < index->ref_count; i++)
    index->ring[i].next = moved(index->ring[i].next);
  ah_for_each_head(index, [&](AccountHistoryHead* head) {
    head->first = moved(head->first);
    head->last = moved(head->last);
  });
  index->ring_start = 0;
  index->generation++;
}

int ah_append(AccountHistoryIndex* index, AccountHistoryRef ref);

// Clears the head table and refiles the (linearised) ring in order: compact chains, and heads of accounts left
// without references disappear. Each reference is refiled at the position it already holds.
int ah_refile_ring(AccountHistoryIndex* index) {
  uint32_t count = index->ref_count;
  ah_clear_heads(index);
  index->ref_count = 0;
  index->unsorted = 0;
  index->generation++;
  t_ah_rebuilding_heads = true;
  int rc = 0;
  for (uint32_t i = 0; i < count && rc == 0; i++) {
    if (i + AH_PREFETCH_AHEAD < count) ah_prefetch_head(index, index->ring[i + AH_PREFETCH_AHEAD].account_id);
    rc = ah_append(index, index->ring[i]);
  }
  t_ah_rebuilding_heads = false;
  return rc;
}

// Ring first, then the head: a failed growth must not leave a claimed head behind.
int ah_append(AccountHistoryIndex* index, AccountHistoryRef ref) {
  if (index->ref_count == index->ring_capacity) {
    ah_linearise(index);
    uint64_t capacity = 0;
    if (!query_index_grown_capacity(index->ring_capacity, uint64_t(index->ref_count) + 1, QUERY_INDEX_FIRST_SLOTS,
                                    QUERY_INDEX_MAX_SLOTS, &capacity) ||
        !query_index_realloc(&index->ring, index->ring_capacity, capacity)) {
      return -1;
    }
    index->ring_capacity = uint32_t(capacity);
  }
  AccountHistoryHead* head = ah_find_head(index, ref.account_id, true);
  if (head == nullptr) {
    if (t_ah_rebuilding_heads) return -1;
    uint32_t used_before = index->heads_used;
    ah_linearise(index);
    if (ah_refile_ring(index) != 0 || index->heads_used >= used_before) return -1;
    head = ah_find_head(index, ref.account_id, true);
    if (head == nullptr) return -1;
  }
  uint32_t pos = ah_ring_pos(index, index->ref_count);
  if (index->ref_count > 0 && ref.batch_seq < index->ring[ah_ring_pos(index, index->ref_count - 1)].batch_seq) {
    index->unsorted = 1;
  }
  ref.next = 0;
  index->ring[pos] = ref;
  if (head->last != 0) {
    index->ring[head->last - 1].next = pos + 1;
  } else {
    head->first = pos + 1;
  }
  head->last = pos + 1;
  index->ref_count++;
  return 0;
}

// Hands the first `cut` references in ring order to the spill list, all or none, without their ring links.
void ah_spill_prefix(AccountHistoryIndex* index, uint32_t cut) {
  AccountHistoryRef* room = query_index_spill_reserve(index, cut, index->evict_floor.load(std::memory_order_relaxed));
  if (room == nullptr) return;
  for (uint32_t i = 0; i < cut; i++) {
    room[i] = index->ring[ah_ring_pos(index, i)];
    room[i].next = 0;
  }
}

// Sorts the ring by seq when needed, evicts a prefix and refiles the rest: exact after late arrivals, and it
// purges heads of accounts that have no references left.
void ah_evict_rebuild(AccountHistoryIndex* index, uint32_t keep) {
  ah_linearise(index);
  index->generation++;
  AccountHistoryRef* ring = index->ring;
  uint32_t count = index->ref_count;
  query_index_sort_by_seq(ring, count);
  uint32_t cut = query_index_cut(index, count, count - keep, [&](uint32_t i) { return ring[i].batch_seq; });
  query_index_raise(index->evict_floor, ring[cut - 1].batch_seq);
  ah_spill_prefix(index, cut);
  memmove(static_cast<void*>(ring), ring + cut, size_t(count - cut) * sizeof(AccountHistoryRef));
  index->ref_count = count - cut;
  // Cannot fail: the kept references name no more accounts than the table held.
  ah_refile_ring(index);
  index->evicted_total.fetch_add(cut, std::memory_order_relaxed);
}

// Evicts the oldest prefix of a seq-ordered ring by advancing ring_start; each evicted reference is the first of
// its account's chain, so its head simply steps to `next`.
void ah_evict_ring(AccountHistoryIndex* index, uint32_t keep) {
  uint32_t count = index->ref_count;
  auto seq_at = [&](uint32_t i) { return index->ring[ah_ring_pos(index, i)].batch_seq; };
  uint32_t cut = query_index_cut(index, count, count - keep, seq_at);
  index->generation++;
  uint64_t highest = 0;
  for (uint32_t i = 0; i < cut; i++)
    highest = std::max(highest, seq_at(i));
  query_index_raise(index->evict_floor, highest);
  ah_spill_prefix(index, cut);
  for (uint32_t i = 0; i < cut; i++) {
    if (i + AH_PREFETCH_AHEAD < cut) {
      ah_prefetch_head(index, index->ring[ah_ring_pos(index, i + AH_PREFETCH_AHEAD)].account_id);
    }
    const AccountHistoryRef& ref = index->ring[ah_ring_pos(index, i)];
    AccountHistoryHead* head = ah_find_head(index, ref.account_id, false);
    if (head == nullptr) continue;
    head->first = ref.next;
    if (ref.next == 0) head->last = 0;
  }
  index->ring_start = ah_ring_pos(index, cut);
  index->ref_count = count - cut;
  index->evicted_total.fetch_add(cut, std::memory_order_relaxed);
}

// What an eviction leaves: an eighth below the limit.
uint32_t ah_keep_mark(const AccountHistoryIndex* index) {
  return std::max<uint32_t>(index->max_refs - index->max_refs / 8, 1);
}

// Where an eviction ahead of need may start: a sixteenth below the limit, halfway between it and the keep mark.
uint32_t ah_evict_ahead_mark(const AccountHistoryIndex* index) { return index->max_refs - index->max_refs / 16; }

// A ring out of seq order, or a head table more than half full, is evicted by a sort and a refile of the whole
// ring instead of a cut at its start.
bool ah_evicts_by_rebuild(const AccountHistoryIndex* index) {
  return index->unsorted || index->heads_used > index->bucket_count / 2;
}

void ah_evict_check(AccountHistoryIndex* index) {
  if (index->max_refs == 0 || index->ref_count < index->max_refs) return;
  uint32_t keep = ah_keep_mark(index);
  if (index->ref_count <= keep) return;
  if (ah_evicts_by_rebuild(index)) {
    ah_evict_rebuild(index, keep);
  } else {
    ah_evict_ring(index, keep);
  }
}

AccountHistoryRef ah_ref(const uint8_t account[16], uint64_t timestamp, uint64_t batch_seq, uint64_t segment_id,
                         uint32_t slot) {
  AccountHistoryRef ref{};
  memcpy(ref.account_id, account, 16);
  ref.timestamp = timestamp;
  ref.batch_seq = batch_seq;
  ref.segment_id = segment_id;
  ref.slot = slot;
  return ref;
}

// The smallest power of two at or above max(want, 1024), at most 2^31.
uint32_t ah_buckets_at_least(uint64_t want) {
  uint64_t buckets = QUERY_INDEX_FIRST_SLOTS;
  while (buckets < want && buckets < QUERY_INDEX_MAX_SLOTS)
    buckets *= 2;
  return uint32_t(buckets);
}

// The head table is sized from max_accounts, far beyond what a cache holds, and every filing probes it at random:
// a large table is mapped on its own with huge pages where the kernel allows, so a probe costs one miss and not a
// page walk as well. Fresh anonymous pages read as zero, as calloc's do.
constexpr size_t AH_HUGE_TABLE_BYTES = size_t(2) << 20;

AccountHistoryHead* ah_heads_alloc(uint64_t bucket_count) {
  size_t bytes = size_t(bucket_count) * sizeof(AccountHistoryHead);
  if (bytes < AH_HUGE_TABLE_BYTES) {
    return static_cast<AccountHistoryHead*>(calloc(size_t(bucket_count), sizeof(AccountHistoryHead)));
  }
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  madvise(map, bytes, MADV_HUGEPAGE);  // advice only: without huge pages the table works the same
  return static_cast<AccountHistoryHead*>(map);
}

void ah_heads_free(AccountHistoryHead* heads, uint64_t bucket_count) {
  if (heads == nullptr) return;
  size_t bytes = size_t(bucket_count) * sizeof(AccountHistoryHead);
  if (bytes < AH_HUGE_TABLE_BYTES) {
    free(heads);
  } else {
    munmap(heads, bytes);
  }
}

// 2 MiB-aligned regions the mapped table reaches into, the partial first and last included.
uint64_t ah_region_count(const AccountHistoryIndex* index) {
  size_t table_bytes = size_t(index->bucket_count) * sizeof(AccountHistoryHead);
  return (reinterpret_cast<uintptr_t>(index->heads) % AH_HUGE_TABLE_BYTES + table_bytes + AH_HUGE_TABLE_BYTES - 1) /
         AH_HUGE_TABLE_BYTES;
}

// Writing into a page never touched costs a fault that zeroes it (2 MiB with huge pages); populating the region on
// request does that outside the filing step. The contents stay as they are. False when the kernel cannot.
bool ah_populate_region(AccountHistoryIndex* index, uint64_t region) {
  std::atomic<uint64_t>* populated = index->populated;
  uint64_t bit = uint64_t(1) << (region % 64);
  if ((populated[region / 64].load(std::memory_order_relaxed) & bit) != 0) return true;
  uintptr_t base = reinterpret_cast<uintptr_t>(index->heads);
  uintptr_t end = base + uintptr_t(index->bucket_count) * sizeof(AccountHistoryHead);
  uintptr_t first = base & ~uintptr_t(AH_HUGE_TABLE_BYTES - 1);
  uintptr_t from = std::max(base, first + region * AH_HUGE_TABLE_BYTES);
  uintptr_t to = std::min(end, first + (region + 1) * AH_HUGE_TABLE_BYTES);
  if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
    index->populate_off.store(1, std::memory_order_relaxed);  // a kernel without it: filings fault as before
    return false;
  }
  // Marked after any other failure too (no memory now): the filing then faults as before, and nobody asks again.
  populated[region / 64].fetch_or(bit, std::memory_order_relaxed);
  return true;
}

void ah_prefault_main(AccountHistoryIndex* index) {
  pthread_setname_np(pthread_self(), "odb-ahprefault");
  uint64_t regions = ah_region_count(index);
  for (uint64_t r = 0; r < regions && index->prefault_stop.load(std::memory_order_relaxed) == 0; r++) {
    if (index->populate_off.load(std::memory_order_relaxed) != 0 || !ah_populate_region(index, r)) return;
  }
}

void ah_prefault_stop(AccountHistoryIndex* index) {
  if (!index->prefaulter.joinable()) return;
  index->prefault_stop.store(1, std::memory_order_relaxed);
  index->prefaulter.join();
  index->prefault_stop.store(0, std::memory_order_relaxed);
}

void ah_free(AccountHistoryIndex* index) {
  ah_prefault_stop(index);  // it populates without the lock: it must be gone before the table is
  ah_heads_free(index->heads, index->bucket_count);
  free(index->ring);
  free(index->spill);
  free(index->used_buckets);
  delete[] index->populated;
  index->populated = nullptr;
  index->populate_off.store(0, std::memory_order_relaxed);
  index->heads = nullptr;
  index->ring = nullptr;
  index->spill = nullptr;
  index->used_buckets = nullptr;
  index->used_capacity = 0;
  index->used_lost = 0;
  index->bucket_count = index->heads_used = 0;
  index->ref_count = index->ring_capacity = index->ring_start = 0;
  index->spill_count = index->spill_capacity = 0;
}

}  // namespace

uint32_t ledger_account_history_bucket_count(uint64_t accounts) {
  return ah_buckets_at_least(accounts > QUERY_INDEX_MAX_SLOTS ? QUERY_INDEX_MAX_SLOTS : accounts * 2);
}

int ledger_account_history_index_init(AccountHistoryIndex* index, uint32_t buckets, uint32_t ring_capacity) {
  std::lock_guard<std::mutex> guard(index->lock);
  ah_free(index);
  query_index_clear_shared(index);
  index->unsorted = 0;
  uint64_t bucket_count = ah_buckets_at_least(buckets);
  uint64_t ring_slots = std::max(ring_capacity, QUERY_INDEX_FIRST_SLOTS);
  if (ring_slots > QUERY_INDEX_MAX_SLOTS) return -1;
  index->heads = ah_heads_alloc(bucket_count);
  index->bucket_count = uint32_t(bucket_count);  // what ah_free needs to give the table back
  size_t table_bytes = size_t(bucket_count) * sizeof(AccountHistoryHead);
  if (index->heads != nullptr && table_bytes >= AH_HUGE_TABLE_BYTES) {
    // One bit per region.
    index->populated = new (std::nothrow) std::atomic<uint64_t>[ah_region_count(index) / 64 + 1]();
  }
  index->ring = static_cast<AccountHistoryRef*>(calloc(size_t(ring_slots), sizeof(AccountHistoryRef)));
  if (index->heads == nullptr || index->ring == nullptr) {
    ah_free(index);
    return -1;
  }
  ledger_mem_note(AH_MEM_NOTE_SLOT, bucket_count * sizeof(AccountHistoryHead));
  index->bucket_count = uint32_t(bucket_count);
  index->ring_capacity = uint32_t(ring_slots);
  index->low_append = QUERY_INDEX_NONE;
  index->initialised = 1;
  return 0;
}

void ledger_account_history_index_destroy(AccountHistoryIndex* index) {
  std::lock_guard<std::mutex> guard(index->lock);
  ah_free(index);
  index->initialised = 0;
}

void ledger_account_history_index_reset(AccountHistoryIndex* index) {
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return;
  ah_clear_heads(index);
  index->ref_count = 0;
  index->ring_start = 0;
  index->unsorted = 0;
  index->evict_floor.store(0, std::memory_order_release);
  index->spill_gap.store(0, std::memory_order_release);
  index->spill_count = 0;
  index->straddle_seq = 0;
  index->evicting_ahead = 0;
  index->low_append = 0;  // everything refiled after a reset is new to the next incremental checkpoint
  index->generation++;
}

void ledger_account_history_index_set_max_refs(AccountHistoryIndex* index, uint32_t max_refs) {
  query_index_set_max_refs(index, max_refs);
}

namespace {

// One record under both accounts, the caller holding the lock of an initialised index.
int ah_record_pair_locked(AccountHistoryIndex* index, const uint8_t debit_account[16], const uint8_t credit_account[16],
                          uint64_t timestamp, uint64_t batch_seq, uint64_t segment_id, uint32_t slot) {
  bool self_transfer = memcmp(debit_account, credit_account, 16) == 0;
  AccountHistoryRef debit = ah_ref(debit_account, timestamp, batch_seq, segment_id, slot);
  AccountHistoryRef credit = ah_ref(credit_account, timestamp, batch_seq, segment_id, slot);
  uint64_t floor = index->evict_floor.load(std::memory_order_acquire);
  if (floor != 0 && batch_seq <= floor) {
    query_index_below_floor(index, debit);
    if (!self_transfer) query_index_below_floor(index, credit);
    return 0;
  }
  if (batch_seq < index->low_append) index->low_append = batch_seq;
  int rc = ah_append(index, debit);
  if (rc == 0 && !self_transfer) rc = ah_append(index, credit);
  ah_evict_check(index);
  return rc;
}

}  // namespace

int ledger_account_history_index_record_pair(AccountHistoryIndex* index, const uint8_t debit_account[16],
                                             const uint8_t credit_account[16], uint64_t timestamp, uint64_t batch_seq,
                                             uint64_t segment_id, uint32_t slot) {
  if (segment_id == 0 || slot == 0) return 0;
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return 0;
  return ah_record_pair_locked(index, debit_account, credit_account, timestamp, batch_seq, segment_id, slot);
}

bool ledger_account_history_index_evict_ahead(AccountHistoryIndex* index, uint32_t most) {
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised || index->max_refs == 0 || most == 0) return false;
  if (index->ahead_holds.load(std::memory_order_acquire) != 0) return false;
  uint32_t keep = ah_keep_mark(index);
  if (index->ref_count <= keep || (index->evicting_ahead == 0 && index->ref_count < ah_evict_ahead_mark(index))) {
    index->evicting_ahead = 0;
    return false;
  }
  uint32_t before = index->ref_count;
  if (ah_evicts_by_rebuild(index)) {
    ah_evict_rebuild(index, keep);  // the whole ring at once: it cannot be cut into steps
  } else {
    ah_evict_ring(index, std::max(keep, before > most ? before - most : 0));
  }
  index->evicting_ahead = index->ref_count > keep ? 1 : 0;
  // A step that could not evict (no scratch memory for a rebuild) is not retried until the next call.
  return index->evicting_ahead != 0 && index->ref_count < before;
}

void ledger_account_history_index_hold_evict_ahead(AccountHistoryIndex* index) {
  index->ahead_holds.fetch_add(1, std::memory_order_acq_rel);
}

void ledger_account_history_index_release_evict_ahead(AccountHistoryIndex* index) {
  index->ahead_holds.fetch_sub(1, std::memory_order_acq_rel);
}

uint32_t ledger_account_history_index_record_txns(AccountHistoryIndex* index, const TxnSegmentRecord* const* records,
                                                  const uint64_t* segment_ids, const uint32_t* slots, uint32_t n) {
  constexpr uint32_t AHEAD = AH_PREFETCH_AHEAD;
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return 0;
  // Two misses per reference on a large account set: the head, then the ring slot of the account's newest
  // reference, which the append links from. Heads are fetched 2 x AHEAD records ahead; AHEAD ahead the head is
  // in cache and names that slot.
  auto fetch = [&](uint32_t i, bool tail) {
    const uint8_t* b = records[i]->bytes;
    for (size_t side : {TxnSegmentRecord::DEBIT_ACCOUNT_ID, TxnSegmentRecord::CREDIT_ACCOUNT_ID}) {
      if (tail) {
        ah_prefetch_tail(index, b + side);
      } else {
        ah_prefetch_head(index, b + side);
      }
    }
  };
  for (uint32_t i = 0; i < n && i < 2 * AHEAD; i++) {
    fetch(i, false);
    if (i < AHEAD) fetch(i, true);
  }
  uint32_t failed = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (i + 2 * AHEAD < n) fetch(i + 2 * AHEAD, false);
    if (i + AHEAD < n) fetch(i + AHEAD, true);
    if (segment_ids[i] == 0 || slots[i] == 0) continue;
    const uint8_t* b = records[i]->bytes;
    failed += ah_record_pair_locked(index, b + TxnSegmentRecord::DEBIT_ACCOUNT_ID,
                                    b + TxnSegmentRecord::CREDIT_ACCOUNT_ID, get_u64le(b + TxnSegmentRecord::TIMESTAMP),
                                    get_u64le(b + TxnSegmentRecord::BATCH_SEQ), segment_ids[i], slots[i]) != 0
                  ? 1
                  : 0;
  }
  return failed;
}

void ledger_account_history_index_populate(AccountHistoryIndex* index, const TxnSegmentRecord* const* records,
                                           uint32_t n) {
  if (index->populated == nullptr || index->populate_off.load(std::memory_order_relaxed) != 0) return;
  uintptr_t first = reinterpret_cast<uintptr_t>(index->heads) & ~uintptr_t(AH_HUGE_TABLE_BYTES - 1);
  for (uint32_t i = 0; i < n; i++) {
    for (size_t side : {TxnSegmentRecord::DEBIT_ACCOUNT_ID, TxnSegmentRecord::CREDIT_ACCOUNT_ID}) {
      uintptr_t head = reinterpret_cast<uintptr_t>(&index->heads[ah_home_bucket(index, records[i]->bytes + side)]);
      if (!ah_populate_region(index, (head - first) / AH_HUGE_TABLE_BYTES)) return;
    }
  }
}

AccountHistoryIndex::~AccountHistoryIndex() { ah_prefault_stop(this); }

void ledger_account_history_index_prefault_start(AccountHistoryIndex* index) {
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised || index->populated == nullptr || index->prefaulter.joinable()) return;
  try {
    index->prefaulter = std::thread(ah_prefault_main, index);
  } catch (...) {
    // Without the thread, filings populate the regions they reach as before.
  }
}

int ledger_account_history_index_record_account(AccountHistoryIndex* index, const uint8_t account[16],
                                                uint64_t timestamp, uint64_t batch_seq, uint64_t segment_id,
                                                uint32_t slot) {
  if (segment_id == 0 || slot == 0) return 0;
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return 0;
  if (batch_seq < index->low_append) index->low_append = batch_seq;
  int rc = ah_append(index, ah_ref(account, timestamp, batch_seq, segment_id, slot));
  ah_evict_check(index);
  return rc;
}

int ledger_account_history_index_collect_range(AccountHistoryIndex* index, const uint8_t account[16],
                                               uint64_t after_seq, uint64_t through_seq, uint64_t time_from,
                                               uint64_t time_to, TimestampRef** out, uint32_t* out_count) {
  if (out == nullptr || out_count == nullptr) return -1;
  *out = nullptr;
  *out_count = 0;
  auto match = [=](const AccountHistoryRef& r) {
    return after_seq < r.batch_seq && (through_seq == 0 || r.batch_seq <= through_seq) &&
           (time_from == 0 || r.timestamp >= time_from) && (time_to == 0 || r.timestamp <= time_to);
  };
  TimestampRef* hits = nullptr;
  uint32_t hit_count = 0;
  bool out_of_order = false;
  {
    std::lock_guard<std::mutex> guard(index->lock);
    if (!index->initialised) return 0;
    AccountHistoryHead* head = ah_find_head(index, account, false);
    if (head == nullptr) return 0;
    // A chain never has more links than the ring has references; the bound keeps a damaged chain from looping.
    uint32_t steps = 0;
    for (uint32_t p = head->first; p != 0 && steps < index->ref_count; p = index->ring[p - 1].next, steps++) {
      hit_count += match(index->ring[p - 1]) ? 1 : 0;
    }
    if (hit_count == 0) return 0;
    hits = static_cast<TimestampRef*>(malloc(size_t(hit_count) * sizeof(TimestampRef)));
    if (hits == nullptr) return -1;
    uint32_t n = 0;
    steps = 0;
    for (uint32_t p = head->first; p != 0 && steps < index->ref_count; p = index->ring[p - 1].next, steps++) {
      const AccountHistoryRef& r = index->ring[p - 1];
      if (!match(r)) continue;
      hits[n] = TimestampRef{r.timestamp, r.batch_seq, r.segment_id, r.slot, 0};
      if (n > 0 && query_index_time_less(hits[n], hits[n - 1])) out_of_order = true;
      n++;
    }
  }
  if (out_of_order) std::sort(hits, hits + hit_count, query_index_time_less<TimestampRef>);
  *out = hits;
  *out_count = hit_count;
  return 0;
}

int ledger_account_history_index_collect(AccountHistoryIndex* index, const uint8_t account[16], uint64_t after_seq,
                                         uint64_t through_seq, TimestampRef** out, uint32_t* out_count) {
  return ledger_account_history_index_collect_range(index, account, after_seq, through_seq, 0, 0, out, out_count);
}

uint32_t ledger_account_history_index_ref_count(AccountHistoryIndex* index) { return query_index_ref_count(index); }
uint32_t ledger_account_history_index_ref_count_gen(AccountHistoryIndex* index, uint64_t* generation,
                                                    uint64_t* evict_floor, uint64_t* straddle_seq) {
  return query_index_ref_count_gen(index, generation, evict_floor, straddle_seq);
}
uint64_t ledger_account_history_index_evict_floor(const AccountHistoryIndex* index) {
  return query_index_evict_floor(index);
}
void ledger_account_history_index_set_evict_floor(AccountHistoryIndex* index, uint64_t seq) {
  query_index_set_evict_floor(index, seq);
}
uint64_t ledger_account_history_index_spill_gap(const AccountHistoryIndex* index) {
  return query_index_spill_gap(index);
}
void ledger_account_history_index_set_spill_gap(AccountHistoryIndex* index, uint64_t seq) {
  query_index_set_spill_gap(index, seq);
}
uint64_t ledger_account_history_index_take_low_append(AccountHistoryIndex* index) {
  return query_index_take_low_append(index);
}
void ledger_account_history_index_restore_low_append(AccountHistoryIndex* index, uint64_t seq) {
  query_index_restore_low_append(index, seq);
}
void ledger_account_history_index_enable_spill(AccountHistoryIndex* index) { query_index_enable_spill(index); }
int ledger_account_history_index_take_spill(AccountHistoryIndex* index, AccountHistoryRef** out, uint32_t* out_count) {
  return query_index_take_spill(index, out, out_count);
}
void ledger_account_history_index_spill_done(AccountHistoryIndex* index, uint32_t n) {
  query_index_spill_done(index, n);
}
uint32_t ledger_account_history_index_spill_staged(AccountHistoryIndex* index) {
  return query_index_spill_staged(index);
}
uint64_t ledger_account_history_index_spill_pending(AccountHistoryIndex* index) {
  return query_index_spill_pending(index);
}

int ledger_account_history_index_copy_refs(AccountHistoryIndex* index, AccountHistoryRef** out, uint32_t* out_count) {
  if (out == nullptr || out_count == nullptr) return -1;
  *out = nullptr;
  *out_count = 0;
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised || index->ref_count == 0) return 0;
  auto* copy = static_cast<AccountHistoryRef*>(malloc(size_t(index->ref_count) * sizeof(AccountHistoryRef)));
  if (copy == nullptr) return -1;
  for (uint32_t i = 0; i < index->ref_count; i++) {
    copy[i] = index->ring[ah_ring_pos(index, i)];
    copy[i].next = 0;  // a ring position means nothing outside the ring
  }
  *out = copy;
  *out_count = index->ref_count;
  return 0;
}

int ledger_account_history_index_copy_refs_range(AccountHistoryIndex* index, uint32_t first, uint32_t max,
                                                 AccountHistoryRef* dest, uint32_t* out_count,
                                                 uint64_t* out_generation) {
  if (dest == nullptr || out_count == nullptr) return -1;
  *out_count = 0;
  if (out_generation) *out_generation = 0;
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return 0;
  if (out_generation) *out_generation = index->generation;
  if (first >= index->ref_count) return 0;
  uint32_t n = std::min(max, index->ref_count - first);
  for (uint32_t i = 0; i < n; i++) {
    dest[i] = index->ring[ah_ring_pos(index, first + i)];
    dest[i].next = 0;
  }
  *out_count = n;
  return 0;
}
