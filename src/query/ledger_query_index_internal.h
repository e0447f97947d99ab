// Private to the three query indexes: the bookkeeping they share (evict floor, spill list, low-append mark,
// generation, the accessors over them) and the whole flat-array algorithm of the timestamp and facet-time indexes.
// Invariant: the spill list takes a batch of evicted references all or none, never beyond 4 x max_refs; when it
// refuses, spill_gap covers their batch seqs so readers go to a segment scan for them.
// Included only by ledger_account_history.cpp, ledger_timestamp_index.cpp and ledger_facet_time_index.cpp; every
// template works on any index struct with the shared field names and any reference with timestamp, batch_seq,
// segment_id and slot.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>

constexpr uint64_t QUERY_INDEX_MAX_SLOTS = uint64_t(1) << 31;  // no array of references grows past this
constexpr uint32_t QUERY_INDEX_FIRST_SLOTS = 1024;             // first capacity of an empty array
constexpr uint32_t QUERY_INDEX_FIRST_SPILL = 256;              // first capacity of the spill list
constexpr uint64_t QUERY_INDEX_NONE = ~uint64_t(0);            // low_append: nothing appended since the last take

inline void query_index_raise(std::atomic<uint64_t>& value, uint64_t to) {
  uint64_t seen = value.load(std::memory_order_relaxed);
  while (to > seen && !value.compare_exchange_weak(seen, to, std::memory_order_acq_rel)) {
  }
}

// Ascending by (batch_seq, segment_id, slot): the eviction order.
template <class Ref>
bool query_index_seq_less(const Ref& a, const Ref& b) {
  if (a.batch_seq != b.batch_seq) return a.batch_seq < b.batch_seq;
  if (a.segment_id != b.segment_id) return a.segment_id < b.segment_id;
  return a.slot < b.slot;
}

// Ascending by (timestamp, batch_seq, segment_id, slot): the order of every collect result.
template <class Ref>
bool query_index_time_less(const Ref& a, const Ref& b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  return query_index_seq_less(a, b);
}

template <class Ref>
bool query_index_seq_sorted(const Ref* refs, uint32_t count) {
  for (uint32_t i = 1; i < count; i++) {
    if (refs[i].batch_seq < refs[i - 1].batch_seq) return false;
  }
  return true;
}

// Stable sort by (batch_seq, segment_id, slot): the order a full std::stable_sort gives. An array filed nearly in
// seq order is a few ascending runs (a batch filed late starts one): those are merged in place, pairwise, which
// costs a pass or two over the array instead of a whole sort.
template <class Ref>
void query_index_sort_by_seq(Ref* refs, uint32_t count) {
  constexpr uint32_t MERGED_RUNS_MAX = 16;
  uint32_t starts[MERGED_RUNS_MAX + 1];
  uint32_t runs = 0;
  starts[runs++] = 0;
  for (uint32_t i = 1; i < count; i++) {
    if (!query_index_seq_less(refs[i], refs[i - 1])) continue;
    if (runs == MERGED_RUNS_MAX) {
      std::stable_sort(refs, refs + count, query_index_seq_less<Ref>);
      return;
    }
    starts[runs++] = i;
  }
  starts[runs] = count;
  // Each round merges neighbouring runs (the left one first among equals) and halves their number.
  while (runs > 1) {
    uint32_t kept = 0;
    for (uint32_t r = 0; r < runs; r += 2) {
      if (r + 1 < runs) {
        std::inplace_merge(refs + starts[r], refs + starts[r + 1], refs + starts[r + 2], query_index_seq_less<Ref>);
      }
      starts[kept++] = starts[r];
    }
    starts[kept] = count;
    runs = kept;
  }
}

// Doubles `capacity` (from `first` when 0) until it holds `need`; false when that would pass `limit`.
inline bool query_index_grown_capacity(uint64_t capacity, uint64_t need, uint64_t first, uint64_t limit,
                                       uint64_t* out) {
  uint64_t grown = capacity == 0 ? first : capacity;
  while (grown < need)
    grown *= 2;
  if (grown > limit) return false;
  *out = grown;
  return true;
}

// Reallocates an array of trivially copyable elements, zeroing the new tail; false (array unchanged) on failure.
template <class T>
bool query_index_realloc(T** array, uint64_t old_capacity, uint64_t new_capacity) {
  T* grown = static_cast<T*>(realloc(*array, size_t(new_capacity) * sizeof(T)));
  if (grown == nullptr) return false;
  memset(static_cast<void*>(grown + old_capacity), 0, size_t(new_capacity - old_capacity) * sizeof(T));
  *array = grown;
  return true;
}

// Reserves room for n evicted references at the end of the spill list and returns it; the caller fills it. A
// refusal (4 x max_refs bound, failed growth) returns null and raises spill_gap to gap_seq, so a batch reaches
// the cold tier all or none. Without spill it returns null: the references are dropped. Caller holds the lock.
template <class Index>
auto query_index_spill_reserve(Index* index, uint32_t n, uint64_t gap_seq) -> decltype(index->spill) {
  if (!index->spill_enabled || n == 0) return nullptr;
  uint64_t need = uint64_t(index->spill_count) + n;
  bool fits = index->max_refs == 0 || need <= uint64_t(index->max_refs) * 4;
  if (fits && need > index->spill_capacity) {
    uint64_t capacity = 0;
    fits = query_index_grown_capacity(index->spill_capacity, need, QUERY_INDEX_FIRST_SPILL, UINT32_MAX, &capacity) &&
           query_index_realloc(&index->spill, index->spill_capacity, capacity);
    if (fits) index->spill_capacity = uint32_t(capacity);
  }
  if (!fits) {
    query_index_raise(index->spill_gap, gap_seq);
    return nullptr;
  }
  auto* room = index->spill + index->spill_count;
  index->spill_count += n;
  return room;
}

// A reference at or below the evict floor never enters the index: it goes to the cold tier or is counted lost.
template <class Index, class Ref>
void query_index_below_floor(Index* index, const Ref& ref) {
  if (Ref* room = query_index_spill_reserve(index, 1, ref.batch_seq)) *room = ref;
  index->evicted_total.fetch_add(1, std::memory_order_relaxed);
}

// Where an eviction of the oldest `evict` of `count` seq-ordered references cuts: moved later past the rest of
// the last evicted seq so no seq is split, unless the whole remainder carries it. Sets straddle_seq to the seq
// left split, else 0. seq_at(i) is the batch seq at ring-order position i.
template <class Index, class SeqAt>
uint32_t query_index_cut(Index* index, uint32_t count, uint32_t evict, SeqAt seq_at) {
  uint32_t cut = evict;
  while (cut < count && seq_at(cut) == seq_at(cut - 1))
    cut++;
  if (cut == count) cut = evict;
  index->straddle_seq = cut < count && seq_at(cut) == seq_at(cut - 1) ? seq_at(cut) : 0;
  return cut;
}

// ---------------------------------------------------------------------------------------------------------------
// Accessors shared by all three indexes. Each is a no-op (or answers 0) on an index that is not initialised.

template <class Index>
void query_index_set_max_refs(Index* index, uint32_t max_refs) {
  std::lock_guard<std::mutex> guard(index->lock);
  if (index->initialised) index->max_refs = max_refs;
}

template <class Index>
uint64_t query_index_take_low_append(Index* index) {
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return QUERY_INDEX_NONE;
  uint64_t mark = index->low_append;
  index->low_append = QUERY_INDEX_NONE;
  return mark;
}

template <class Index>
void query_index_restore_low_append(Index* index, uint64_t seq) {
  std::lock_guard<std::mutex> guard(index->lock);
  if (index->initialised && seq < index->low_append) index->low_append = seq;
}

template <class Index>
uint32_t query_index_ref_count(Index* index) {
  std::lock_guard<std::mutex> guard(index->lock);
  return index->initialised ? index->ref_count : 0;
}

template <class Index>
uint32_t query_index_ref_count_gen(Index* index, uint64_t* generation, uint64_t* evict_floor, uint64_t* straddle_seq) {
  if (generation) *generation = 0;
  if (evict_floor) *evict_floor = 0;
  if (straddle_seq) *straddle_seq = 0;
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return 0;
  if (generation) *generation = index->generation;
  if (evict_floor) *evict_floor = index->evict_floor.load(std::memory_order_acquire);
  if (straddle_seq) *straddle_seq = index->straddle_seq;
  return index->ref_count;
}

// Lock-free: readers consult the floor on every request.
template <class Index>
uint64_t query_index_evict_floor(const Index* index) {
  return index->initialised ? index->evict_floor.load(std::memory_order_acquire) : 0;
}

template <class Index>
void query_index_set_evict_floor(Index* index, uint64_t seq) {
  if (index->initialised) query_index_raise(index->evict_floor, seq);
}

template <class Index>
uint64_t query_index_spill_gap(const Index* index) {
  return index->initialised ? index->spill_gap.load(std::memory_order_acquire) : 0;
}

template <class Index>
void query_index_set_spill_gap(Index* index, uint64_t seq) {
  std::lock_guard<std::mutex> guard(index->lock);
  if (index->initialised) query_index_raise(index->spill_gap, seq);
}

template <class Index>
void query_index_enable_spill(Index* index) {
  std::lock_guard<std::mutex> guard(index->lock);
  if (index->initialised) index->spill_enabled = 1;
}

// The caller owns (and frees) the handed-over list; the references count as pending until _spill_done.
template <class Index, class Ref>
int query_index_take_spill(Index* index, Ref** out, uint32_t* out_count) {
  if (out == nullptr || out_count == nullptr) return -1;
  *out = nullptr;
  *out_count = 0;
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised || index->spill_count == 0) return 0;  // an empty list keeps its memory
  *out = index->spill;
  *out_count = index->spill_count;
  index->spill_in_flight.fetch_add(index->spill_count, std::memory_order_acq_rel);
  index->spill = nullptr;
  index->spill_count = 0;
  index->spill_capacity = 0;
  return 0;
}

// Saturates at 0: a writer reporting more than it took must not make the pending count wrap to "huge".
template <class Index>
void query_index_spill_done(Index* index, uint32_t n) {
  if (!index->initialised) return;
  uint32_t seen = index->spill_in_flight.load(std::memory_order_relaxed);
  while (!index->spill_in_flight.compare_exchange_weak(seen, seen > n ? seen - n : 0, std::memory_order_acq_rel)) {
  }
}

template <class Index>
uint32_t query_index_spill_staged(Index* index) {
  std::lock_guard<std::mutex> guard(index->lock);
  return index->initialised ? index->spill_count : 0;
}

template <class Index>
uint64_t query_index_spill_pending(Index* index) {
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return 0;
  return uint64_t(index->spill_count) + index->spill_in_flight.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------------------------
// The flat array of the timestamp and facet-time indexes: references in arrival order, kept as a ring of
// ref_capacity slots whose oldest reference is at slot ref_head. An eviction steps ref_head past the evicted prefix,
// so what it keeps is never moved; only a growth or a sort puts the ring back in slot order first.

// The slot of the i-th oldest reference.
template <class Index>
uint32_t flat_index_slot(const Index* index, uint32_t i) {
  uint32_t to_end = index->ref_capacity - index->ref_head;
  return i < to_end ? index->ref_head + i : i - to_end;
}

// Copies n references from the i-th oldest on into dest, in ring order.
template <class Index, class Ref>
void flat_index_copy_out(const Index* index, uint32_t i, uint32_t n, Ref* dest) {
  uint32_t at = flat_index_slot(index, i);
  uint32_t first = std::min(n, index->ref_capacity - at);
  memcpy(static_cast<void*>(dest), index->refs + at, size_t(first) * sizeof(Ref));
  if (first < n) memcpy(static_cast<void*>(dest + first), index->refs, size_t(n - first) * sizeof(Ref));
}

// Puts the oldest reference back at slot 0, the ring then in slot order (a rotation of the whole allocation).
template <class Index>
void flat_index_unwrap(Index* index) {
  if (index->ref_head == 0) return;
  std::rotate(index->refs, index->refs + index->ref_head, index->refs + index->ref_capacity);
  index->ref_head = 0;
}

template <class Index>
void flat_index_free(Index* index) {
  free(index->refs);
  free(index->spill);
  index->refs = nullptr;
  index->spill = nullptr;
  index->ref_count = index->ref_capacity = index->ref_head = 0;
  index->refs_unsorted = 0;
  index->spill_count = index->spill_capacity = 0;
}

// The fields every index shares, back to their creation values, field by field: the struct holds a mutex and
// atomics.
template <class Index>
void query_index_clear_shared(Index* index) {
  index->max_refs = 0;
  index->evicted_total.store(0);
  index->evict_floor.store(0);
  index->spill_gap.store(0);
  index->generation = 0;
  index->straddle_seq = 0;
  index->spill_enabled = 0;
  index->spill_in_flight.store(0);
  index->initialised = 0;
}

// `capacity` is the exact slot count to allocate.
template <class Index, class Ref>
int flat_index_init(Index* index, uint64_t capacity) {
  std::lock_guard<std::mutex> guard(index->lock);
  flat_index_free(index);
  query_index_clear_shared(index);
  if (capacity > QUERY_INDEX_MAX_SLOTS) return -1;
  index->refs = static_cast<Ref*>(calloc(size_t(capacity), sizeof(Ref)));
  if (index->refs == nullptr) return -1;
  index->ref_capacity = uint32_t(capacity);
  index->low_append = QUERY_INDEX_NONE;
  index->initialised = 1;
  return 0;
}

template <class Index>
void flat_index_destroy(Index* index) {
  std::lock_guard<std::mutex> guard(index->lock);
  flat_index_free(index);
  index->initialised = 0;
}

template <class Index>
void flat_index_reset(Index* index) {
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return;
  index->ref_count = 0;
  index->ref_head = 0;
  index->refs_unsorted = 0;
  index->evict_floor.store(0, std::memory_order_release);
  index->spill_gap.store(0, std::memory_order_release);
  index->spill_count = 0;
  index->straddle_seq = 0;
  index->low_append = 0;  // everything refiled after a reset is new to the next incremental checkpoint
  index->generation++;
}

// Evicts the oldest batch seqs down to the keep mark once the array has reached max_refs. Sorting by seq first
// (only when a reference arrived out of order since the last sort) makes the cut exact even after late arrivals;
// the cut never splits a seq unless the rest of the array shares it.
template <class Index, class Ref>
void flat_index_evict(Index* index) {
  if (index->max_refs == 0 || index->ref_count < index->max_refs) return;
  uint32_t keep = std::max<uint32_t>(index->max_refs - index->max_refs / 8, 1);
  if (index->ref_count <= keep) return;
  uint32_t count = index->ref_count;
  index->generation++;
  if (index->refs_unsorted != 0) {
    flat_index_unwrap(index);
    // Stable, so the references of one record keep their filing order.
    query_index_sort_by_seq(index->refs, count);
    index->refs_unsorted = 0;
  }
  auto seq_at = [&](uint32_t i) { return index->refs[flat_index_slot(index, i)].batch_seq; };
  uint32_t cut = query_index_cut(index, count, count - keep, seq_at);
  query_index_raise(index->evict_floor, seq_at(cut - 1));
  Ref* room = query_index_spill_reserve(index, cut, index->evict_floor.load(std::memory_order_relaxed));
  if (room != nullptr) flat_index_copy_out(index, 0, cut, room);
  index->ref_head = flat_index_slot(index, cut);
  index->ref_count = count - cut;
  index->evicted_total.fetch_add(cut, std::memory_order_relaxed);
}

// One reference, the caller holding the lock of an initialised index.
template <class Index, class Ref>
int flat_index_record_locked(Index* index, const Ref& ref) {
  uint64_t floor = index->evict_floor.load(std::memory_order_acquire);
  if (floor != 0 && ref.batch_seq <= floor) {
    query_index_below_floor(index, ref);
    return 0;
  }
  if (index->ref_count == index->ref_capacity) {
    uint64_t capacity = 0;
    if (!query_index_grown_capacity(index->ref_capacity, uint64_t(index->ref_count) + 1, QUERY_INDEX_FIRST_SLOTS,
                                    QUERY_INDEX_MAX_SLOTS, &capacity)) {
      return -1;
    }
    // The full ring in slot order first: the new slots then follow its newest reference.
    flat_index_unwrap(index);
    if (!query_index_realloc(&index->refs, index->ref_capacity, capacity)) return -1;
    index->ref_capacity = uint32_t(capacity);
  }
  if (index->ref_count != 0 && query_index_seq_less(ref, index->refs[flat_index_slot(index, index->ref_count - 1)])) {
    index->refs_unsorted = 1;
  }
  index->refs[flat_index_slot(index, index->ref_count)] = ref;
  index->ref_count++;
  if (ref.batch_seq < index->low_append) index->low_append = ref.batch_seq;
  flat_index_evict<Index, Ref>(index);
  return 0;
}

template <class Index, class Ref>
int flat_index_record(Index* index, const Ref& ref) {
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return 0;
  return flat_index_record_locked(index, ref);
}

// Counts, then copies, the references `match` accepts, in array order under the lock; sorts by time outside it,
// and only when the copy is out of order (records filed out of time order).
template <class Index, class Ref, class Match>
int flat_index_collect(Index* index, Match match, Ref** out, uint32_t* out_count) {
  if (out == nullptr || out_count == nullptr) return -1;
  *out = nullptr;
  *out_count = 0;
  Ref* hits = nullptr;
  uint32_t hit_count = 0;
  bool out_of_order = false;
  {
    std::lock_guard<std::mutex> guard(index->lock);
    if (!index->initialised) return 0;
    for (uint32_t i = 0; i < index->ref_count; i++)
      hit_count += match(index->refs[flat_index_slot(index, i)]) ? 1 : 0;
    if (hit_count == 0) return 0;
    hits = static_cast<Ref*>(malloc(size_t(hit_count) * sizeof(Ref)));
    if (hits == nullptr) return -1;
    uint32_t n = 0;
    for (uint32_t i = 0; i < index->ref_count; i++) {
      const Ref& ref = index->refs[flat_index_slot(index, i)];
      if (!match(ref)) continue;
      hits[n] = ref;
      if (n > 0 && query_index_time_less(hits[n], hits[n - 1])) out_of_order = true;
      n++;
    }
  }
  if (out_of_order) std::sort(hits, hits + hit_count, query_index_time_less<Ref>);
  *out = hits;
  *out_count = hit_count;
  return 0;
}

// Replaces the content with a checkpoint's references. On a failed growth the index is emptied when
// `empty_on_failure` (the timestamp index), else left as it was (the facet-time index).
template <class Index, class Ref>
int flat_index_load_refs(Index* index, const Ref* refs, uint32_t count, bool empty_on_failure) {
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return 0;
  if (count > 0 && refs == nullptr) return -1;
  // A failed growth below leaves the content in the ring order it had (or empties it).
  if (count > index->ref_capacity) flat_index_unwrap(index);
  if (count > index->ref_capacity) {
    uint64_t capacity = 0;
    if (!query_index_grown_capacity(index->ref_capacity, count, QUERY_INDEX_FIRST_SLOTS, QUERY_INDEX_MAX_SLOTS,
                                    &capacity) ||
        !query_index_realloc(&index->refs, index->ref_capacity, capacity)) {
      if (empty_on_failure) {
        index->ref_count = 0;
        index->generation++;
      }
      return -1;
    }
    index->ref_capacity = uint32_t(capacity);
  }
  if (count > 0) memcpy(static_cast<void*>(index->refs), refs, size_t(count) * sizeof(Ref));
  index->ref_head = 0;
  index->ref_count = count;
  index->refs_unsorted = 1;  // a checkpoint's order is not known here
  index->generation++;
  index->straddle_seq = 0;
  return 0;
}

template <class Index, class Ref>
int flat_index_copy_refs(Index* index, Ref** out, uint32_t* out_count) {
  if (out == nullptr || out_count == nullptr) return -1;
  *out = nullptr;
  *out_count = 0;
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised || index->ref_count == 0) return 0;
  Ref* copy = static_cast<Ref*>(malloc(size_t(index->ref_count) * sizeof(Ref)));
  if (copy == nullptr) return -1;
  flat_index_copy_out(index, 0, index->ref_count, copy);
  *out = copy;
  *out_count = index->ref_count;
  return 0;
}

template <class Index, class Ref>
int flat_index_copy_refs_range(Index* index, uint32_t first, uint32_t max, Ref* dest, uint32_t* out_count,
                               uint64_t* out_generation) {
  if (dest == nullptr || out_count == nullptr) return -1;
  *out_count = 0;
  if (out_generation) *out_generation = 0;
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return 0;
  if (out_generation) *out_generation = index->generation;
  if (first >= index->ref_count) return 0;
  uint32_t n = std::min(max, index->ref_count - first);
  if (n > 0) flat_index_copy_out(index, first, n, dest);
  *out_count = n;
  return 0;
}
