// Whole-index walks of the partition index: open-hold counts and minima, the seq range of identities without a
// history location, eviction of final identities the idempotency tier took over, pruning below a seq with the
// caller's approval, and emptying a partition.
// Invariant: one partition lock at a time, in ascending order; eviction callbacks run with no lock held.
// Callers: checkpoint, reclaim, retention and recovery code and the query-index rebuild, never while holding a
// partition lock.
#include <string.h>

#include "store/ledger_partition_index.h"

namespace {


// Evicted identities are handed over in batches of this many, outside the partition lock.
constexpr uint32_t EXPIRED_BATCH = 64;
// Prune candidates are shown to the batch callback in groups of at most this many.
constexpr uint32_t PRUNE_BATCH = 256;

// A range test, so it holds only while the final phases are numbered without a gap from
// PHASE_POSTED to PHASE_EXPIRED. A phase placed between the two would become evictable and
// prunable in the walks below.
bool phase_is_final(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }
bool phase_in_flight(uint8_t phase) { return phase >= PHASE_COMMITTING && phase <= PHASE_RESERVING; }

// Zero in *current means no value recorded yet, so callers filter out zero before passing a value.
// Starting from 0, the values 9, 4 and 7 leave 9, then 4, then 4.
void lower_nonzero(uint64_t* current, uint64_t value) {
  if (*current == 0 || value < *current) *current = value;
}

}  // namespace

// The total is a sum of counts taken at different moments, since writers can change a partition
// before or after its turn. It is exact only while nothing else changes the index.
uint64_t partition_count_pending(PartitionIndex* index) {
  if (index == nullptr || index->slabs == nullptr) return 0;
  uint64_t pending = 0;
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    for (uint32_t s = 0; s < slab->sprig_count; ++s) {
      const PartitionSprig* sprig = &slab->sprigs[s];
      for (uint32_t i = 0; i < sprig->slots; ++i) {
        const PartitionEntry* entry = &sprig->table[i];
        if (entry->state == PARTITION_SLOT_USED && entry->phase == PHASE_PENDING) ++pending;
      }
    }
    partition_unlock(slab);
  }
  return pending;
}

// With a null or uninitialised index the outputs are still written, as zeros, so a caller can read
// them without checking the index first.
uint64_t partition_unlocated_range(PartitionIndex* index, uint64_t* lowest_seq, uint64_t* highest_seq) {
  uint64_t count = 0, lowest = 0, highest = 0;
  if (index != nullptr && index->slabs != nullptr) {
    for (uint32_t p = 0; p < index->partition_count; ++p) {
      PartitionSlab* slab = &index->slabs[p];
      partition_lock(slab);
      for (uint32_t s = 0; s < slab->sprig_count; ++s) {
        const PartitionSprig* sprig = &slab->sprigs[s];
        for (uint32_t i = 0; i < sprig->slots; ++i) {
          const PartitionEntry* entry = &sprig->table[i];
          // The state test matters because an evicted slot keeps its old seq and location and
          // would otherwise be counted. Skipping seq 0 also keeps the zero-means-none rule of the
          // two bounds intact.
          if (entry->state != PARTITION_SLOT_USED || entry->seq == 0 || entry->location != 0) continue;
          ++count;
          lower_nonzero(&lowest, entry->seq);
          if (entry->seq > highest) highest = entry->seq;
        }
      }
      partition_unlock(slab);
    }
  }
  if (lowest_seq != nullptr) *lowest_seq = lowest;
  if (highest_seq != nullptr) *highest_seq = highest;
  return count;
}

// Returns the number of open holds and three minima, each 0 when nothing set it. With one hold at
// seq 40 in segment 3 and another with no seq in segment 2, it returns 2, with seq 40, segment 2
// and no-seq segment 2.
uint64_t partition_min_open_hold_ex(PartitionIndex* index, uint64_t* min_seq, uint64_t* min_segment,
                                    uint64_t* min_segment_no_seq) {
  uint64_t lowest_seq = 0, lowest_segment = 0, lowest_segment_no_seq = 0, holds = 0;
  if (index != nullptr && index->slabs != nullptr) {
    for (uint32_t p = 0; p < index->partition_count; ++p) {
      PartitionSlab* slab = &index->slabs[p];
      partition_lock(slab);
      for (uint32_t s = 0; s < slab->sprig_count; ++s) {
        const PartitionSprig* sprig = &slab->sprigs[s];
        for (uint32_t i = 0; i < sprig->slots; ++i) {
          const PartitionEntry* entry = &sprig->table[i];
          if (entry->state != PARTITION_SLOT_USED || entry->kind != 0) continue;
          // An in-flight entry counts only once it carries a seq or a location. One with neither
          // would fall into the last branch below and force the lowest seq to 1, although it has
          // left no trace to protect.
          bool open = entry->phase == PHASE_PENDING ||
                      (phase_in_flight(entry->phase) && (entry->seq != 0 || entry->location != 0));
          if (!open) continue;
          ++holds;
          // The segment is what remains above the 24 slot bits: location 50331665 is 3 << 24 | 17
          // and gives segment 3. A result of 0 is treated as an unknown segment.
          uint64_t segment = entry->location >> PARTITION_LOCATION_SHIFT;
          if (entry->seq != 0) {
            lower_nonzero(&lowest_seq, entry->seq);
            if (segment != 0) lower_nonzero(&lowest_segment, segment);
          } else if (segment != 0) {
            lower_nonzero(&lowest_segment, segment);
            lower_nonzero(&lowest_segment_no_seq, segment);
          } else {
            // A hold known by neither seq nor history record pins the log at its start.
            lowest_seq = 1;
          }
        }
      }
      partition_unlock(slab);
    }
  }
  if (min_seq != nullptr) *min_seq = lowest_seq;
  if (min_segment != nullptr) *min_segment = lowest_segment;
  if (min_segment_no_seq != nullptr) *min_segment_no_seq = lowest_segment_no_seq;
  return holds;
}

// Holds without a seq still lower *min_segment here; the caller just cannot tell that such a hold
// set it.
uint64_t partition_min_open_hold(PartitionIndex* index, uint64_t* min_seq, uint64_t* min_segment) {
  return partition_min_open_hold_ex(index, min_seq, min_segment, nullptr);
}

// Removes final entries whose seq is at or below both *floor and bound, then reports their ids. By
// the time the callback sees an id its entry has been removed, and since no lock is held the
// callback may use the index itself. A null callback still evicts, without reporting.
void partition_scan_expired_upto(PartitionIndex* index, const uint64_t* floor, uint64_t bound,
                                 PartitionExpiredFn callback, void* user) {
  if (index == nullptr || index->slabs == nullptr || floor == nullptr) return;
  // The ids are copied here, 2048 bytes on the stack, because a slot may be reused by another
  // writer as soon as the lock is dropped.
  uint8_t batch[EXPIRED_BATCH][32];
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    uint32_t batched = 0;
    partition_lock(slab);
    for (uint32_t s = 0; s < slab->sprig_count; ++s) {
      // Re-read the sprig after every unlock: growth may have replaced its table meanwhile.
      for (uint32_t i = 0; i < slab->sprigs[s].slots; ++i) {
        PartitionSprig* sprig = &slab->sprigs[s];
        PartitionEntry* entry = &sprig->table[i];
        if (entry->state != PARTITION_SLOT_USED || !phase_is_final(entry->phase) || entry->seq == 0) continue;
        // Loaded afresh for each candidate, so a floor raised by another thread during the walk
        // takes effect at once. With floor 50 and bound 40, seq 40 is evicted and seq 41 stays.
        uint64_t floor_now = __atomic_load_n(floor, __ATOMIC_ACQUIRE);
        if (entry->seq > floor_now || entry->seq > bound) continue;
        // The id has to be copied while the lock still guards the slot. Passing false for
        // clear_fields turns the slot into a tombstone but leaves its other bytes in place.
        memcpy(batch[batched++], entry->id, 32);
        partition_remove_slot_locked(index, slab, sprig, entry, false);
        // Emptying the batch here keeps the next copy inside the array and bounds how long writers
        // wait. A partition with 150 evictions reports 64, 64 and then 22 after its last unlock.
        if (batched == EXPIRED_BATCH) {
          partition_unlock(slab);
          if (callback != nullptr)
            for (uint32_t b = 0; b < batched; ++b)
              callback(user, batch[b]);
          batched = 0;
          partition_lock(slab);
        }
      }
    }
    partition_unlock(slab);
    // Reports the remainder of this partition before the next is locked, so the batch never mixes
    // partitions. With nothing left over, the loop does not run.
    if (callback != nullptr)
      for (uint32_t b = 0; b < batched; ++b)
        callback(user, batch[b]);
  }
}

// The maximum bound never excludes a seq, which leaves *floor as the only limit.
void partition_scan_expired(PartitionIndex* index, const uint64_t* floor, PartitionExpiredFn callback, void* user) {
  partition_scan_expired_upto(index, floor, UINT64_MAX, callback, user);
}

// Removes final entries with a seq from 1 to bound in partitions first up to but not including
// end. Unlike the eviction walk, it calls approve and batch with the partition lock held, so
// neither may take that lock: the thread would wait for itself.
uint64_t pidx_prune_terminal_below_range_ex(PartitionIndex* index, uint32_t first, uint32_t end, uint64_t bound,
                                            PidxPruneApproveFn approve, PidxPruneBatchFn batch, void* user,
                                            uint64_t* refused_out) {
  uint64_t removed = 0, refused = 0;
  if (refused_out != nullptr) *refused_out = 0;
  if (index == nullptr || index->slabs == nullptr || index->partition_count == 0 || bound == 0) return 0;
  // An end past the last partition is clamped: with 1024 partitions, 4096 becomes 1024. If first
  // is not below the result, the walk does nothing and returns 0.
  uint32_t last = end < index->partition_count ? end : index->partition_count;
  // Copies give the callbacks a contiguous array, while slots keeps the matching addresses in the
  // table. Both stay in step because the lock is held from gathering a group until its removals
  // are done.
  PartitionEntry candidates[PRUNE_BATCH];
  PartitionEntry* slots[PRUNE_BATCH];
  for (uint32_t p = first; p < last; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    for (uint32_t s = 0; s < slab->sprig_count; ++s) {
      PartitionSprig* sprig = &slab->sprigs[s];
      uint32_t i = 0;
      // The position i carries over between groups, so each slot is examined once. A sprig with
      // 600 eligible entries is offered as groups of 256, 256 and 88.
      while (i < sprig->slots) {
        uint32_t count = 0;
        for (; i < sprig->slots && count < PRUNE_BATCH; ++i) {
          PartitionEntry* entry = &sprig->table[i];
          if (entry->state != PARTITION_SLOT_USED || !phase_is_final(entry->phase) || entry->seq == 0 ||
              entry->seq > bound)
            continue;
          candidates[count] = *entry;
          slots[count] = entry;
          ++count;
        }
        // Reached when the rest of the table held no candidate. Leaving here spares the batch
        // callback an empty group, which it would confuse with the end-of-batch signal.
        if (count == 0) break;
        if (batch != nullptr) batch(candidates, count, user);
        for (uint32_t c = 0; c < count; ++c) {
          // A null approve accepts every candidate. A refused entry stays untouched and is
          // counted, so removed plus refused equals the number of candidates offered.
          if (approve != nullptr && approve(user, &candidates[c]) != 1) {
            ++refused;
            continue;
          }
          // Passes true, so the entry's fields are cleared along with the change of state. The
          // callbacks are unaffected because they work on the copies.
          partition_remove_slot_locked(index, slab, sprig, slots[c], true);
          ++removed;
        }
        if (batch != nullptr) batch(nullptr, 0, user);
      }
    }
    partition_unlock(slab);
  }
  if (refused_out != nullptr) *refused_out = refused;
  return removed;
}

uint64_t pidx_prune_terminal_below_range(PartitionIndex* index, uint32_t first, uint32_t end, uint64_t bound,
                                         PidxPruneApproveFn approve, void* user, uint64_t* refused_out) {
  return pidx_prune_terminal_below_range_ex(index, first, end, bound, approve, nullptr, user, refused_out);
}

// A null index gives a count of 0 and is passed on, so the shared walk still zeroes *refused_out
// before returning 0.
uint64_t pidx_prune_terminal_below(PartitionIndex* index, uint64_t bound, PidxPruneApproveFn approve, void* user,
                                   uint64_t* refused_out) {
  uint32_t count = index != nullptr ? index->partition_count : 0;
  return pidx_prune_terminal_below_range_ex(index, 0, count, bound, approve, nullptr, user, refused_out);
}

// Empties the tables but keeps their memory and size, so the partition can be refilled without
// growing again. It takes no lock, so the caller must keep other threads out of the partition
// meanwhile.
void partition_slab_clear(PartitionSlab* slab) {
  if (slab == nullptr || slab->sprigs == nullptr) return;
  uint64_t highest = 0;
  for (uint32_t s = 0; s < slab->sprig_count; ++s) {
    PartitionSprig* sprig = &slab->sprigs[s];
    for (uint32_t i = 0; i < sprig->slots; ++i) {
      const PartitionEntry* entry = &sprig->table[i];
      // The highest seq has to be gathered before the table is wiped. In-flight entries are left
      // out, so their seqs do not raise the partition's highest removed seq.
      if (entry->state == PARTITION_SLOT_USED && !phase_in_flight(entry->phase) && entry->seq > highest)
        highest = entry->seq;
    }
    // PARTITION_SLOT_EMPTY is 0, so zeroed bytes are empty slots. Tombstones vanish with the rest,
    // which is why both counters can return to 0.
    if (sprig->table != nullptr) memset(sprig->table, 0, static_cast<uint64_t>(sprig->slots) * sizeof(PartitionEntry));
    sprig->used = 0;
    sprig->tombstones = 0;
    sprig->grow_requested = 0;
  }
  uint64_t seen = slab->highest_removed_seq.load(std::memory_order_relaxed);
  // Raises the mark without ever lowering it; a failed exchange reloads seen and the test runs
  // again. A mark of 90 with highest 120 becomes 120, while a mark of 150 stays.
  while (highest > seen && !slab->highest_removed_seq.compare_exchange_weak(seen, highest, std::memory_order_relaxed)) {
  }
  slab->live.store(0, std::memory_order_relaxed);
  slab->tombstones = 0;
  slab->grow_requested.store(0, std::memory_order_relaxed);
}

void partition_scan_stale_pending(void) {}
