// Read-only views of a live partition index: a capture of every live entry with its partition (whole, or collected
// after a cut armed it), a private index rebuilt from a capture, a callback walk, the live count and statistics.
// Invariant: at most one partition lock is held at a time; callbacks and large allocations run without any lock,
// except the capture's array growth, which copies a partition in one hold; a collected capture is always dropped.
// Callers: the state-snapshot writer (capture at its cut), the engine metrics, the census.
#include "store/ledger_pidx_internal.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The first allocation holds 1024 rows of 64 bytes, or 64 KiB, and doubles from there.
constexpr uint32_t CAPTURE_FIRST_CAPACITY = 1024;

// Copies one partition at a time under its lock and calls back on the copy after the unlock, so a
// slow callback does not hold up writers. A nonzero answer or a failed allocation ends the walk
// with -1, and rows already delivered are not taken back.
template <typename Fn>
int collect_walk(PartitionIndex* index, Fn call) {
  if (index == nullptr || index->slabs == nullptr) return 0;
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    // The count and the copy belong to the same lock hold. If the lock were dropped between them,
    // an insert could leave more live rows than the buffer has room for.
    uint32_t used = pidx_slab_used_locked(slab);
    PartitionEntry* copy =
        used == 0 ? nullptr : static_cast<PartitionEntry*>(malloc(size_t(used) * sizeof(PartitionEntry)));
    if (used != 0 && copy == nullptr) {
      partition_unlock(slab);
      return -1;
    }
    uint32_t n = used == 0 ? 0 : pidx_slab_copy_live_locked(slab, copy, used);
    partition_unlock(slab);
    for (uint32_t i = 0; i < n; ++i) {
      // The private copy must be freed on this early exit too. Later rows and partitions are not
      // visited.
      if (call(copy[i]) != 0) {
        free(copy);
        return -1;
      }
    }
    free(copy);
  }
  return 0;
}

}  // namespace

// Fills two parallel arrays, where partitions[i] is the partition of entries[i], and the caller
// releases both with free(). Each partition is consistent in itself, but they are copied one after
// another, so writers may change later ones meanwhile. An empty index succeeds with count 0 and
// possibly null arrays.
int pidx_store_capture_live(PartitionIndex* index, PartitionEntry** entries_out, uint32_t** partitions_out,
                            uint64_t* count_out) {
  if (entries_out == nullptr || partitions_out == nullptr || count_out == nullptr) return -1;
  *entries_out = nullptr;
  *partitions_out = nullptr;
  *count_out = 0;
  if (index == nullptr || index->slabs == nullptr) return 0;
  PartitionEntry* entries = nullptr;
  uint32_t* parts = nullptr;
  uint64_t cap = 0, count = 0;
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    uint32_t used = pidx_slab_used_locked(slab);
    // Room for the whole partition is made before copying. With 900 rows held and 300 to add, a
    // capacity of 1024 doubles once to 2048; a first partition of 3000 rows goes from 1024 to
    // 4096.
    if (count + used > cap) {
      uint64_t want = cap == 0 ? CAPTURE_FIRST_CAPACITY : cap;
      while (want < count + used)
        want *= 2;
      // Each successful realloc is stored at once because it invalidates the old pointer. If the
      // second one fails, both variables still name valid blocks, or null, and can be freed.
      auto* e2 = static_cast<PartitionEntry*>(realloc(entries, size_t(want) * sizeof(PartitionEntry)));
      if (e2 != nullptr) entries = e2;
      auto* p2 = e2 == nullptr ? nullptr : static_cast<uint32_t*>(realloc(parts, size_t(want) * sizeof(uint32_t)));
      if (p2 != nullptr) parts = p2;
      if (e2 == nullptr || p2 == nullptr) {
        partition_unlock(slab);
        free(entries);
        free(parts);
        return -1;
      }
      cap = want;
    }
    // Only the entry copy needs the lock. The partition numbers go into a private array, so they
    // are filled in after the unlock.
    uint32_t n = pidx_slab_copy_live_locked(slab, entries + count, used);
    partition_unlock(slab);
    for (uint32_t i = 0; i < n; ++i)
      parts[count + i] = p;
    count += n;
  }
  *entries_out = entries;
  *partitions_out = parts;
  *count_out = count;
  return 0;
}

// Finishes a capture armed earlier: it claims every partition's copy, adds up the counts, then
// joins the copies in partition order into arrays the caller frees. Sizing after the claims allows
// one exact allocation instead of growth under a lock.
int pidx_store_capture_collect(PartitionIndex* index, PartitionEntry** entries_out, uint32_t** partitions_out,
                               uint64_t* count_out) {
  if (entries_out == nullptr || partitions_out == nullptr || count_out == nullptr) {
    partition_capture_drop(index);
    return -1;
  }
  *entries_out = nullptr;
  *partitions_out = nullptr;
  *count_out = 0;
  if (index == nullptr || index->slabs == nullptr) return 0;
  struct Claimed {
    PartitionEntry* rows;
    uint32_t count;
    bool caller_frees;
  };
  // Zeroed so that partitions not reached after a failure have null rows, count 0 and caller_frees
  // false, which lets the cleanup loop run over the full array.
  Claimed* claimed = static_cast<Claimed*>(calloc(index->partition_count, sizeof(Claimed)));
  bool ok = claimed != nullptr;
  uint64_t total = 0;
  for (uint32_t p = 0; ok && p < index->partition_count; ++p) {
    ok = partition_capture_claim(index, p, &claimed[p].rows, &claimed[p].count, &claimed[p].caller_frees) == 0;
    total += claimed[p].count;
  }
  PartitionEntry* entries = nullptr;
  uint32_t* parts = nullptr;
  if (ok) {
    // With no rows at all, room for one is requested, because malloc(0) may return null and that
    // would be mistaken for a failure.
    entries = static_cast<PartitionEntry*>(malloc(size_t(total == 0 ? 1 : total) * sizeof(PartitionEntry)));
    parts = static_cast<uint32_t*>(malloc(size_t(total == 0 ? 1 : total) * sizeof(uint32_t)));
    ok = entries != nullptr && parts != nullptr;
  }
  uint64_t at = 0;
  // Runs after a failure as well, then only to free the claimed heap copies. Rows lying in the
  // arena are left alone, since the arena is released as a whole.
  for (uint32_t p = 0; claimed != nullptr && p < index->partition_count; ++p) {
    if (ok && claimed[p].count != 0) {
      memcpy(entries + at, claimed[p].rows, size_t(claimed[p].count) * sizeof(PartitionEntry));
      for (uint32_t i = 0; i < claimed[p].count; ++i)
        parts[at + i] = p;
      at += claimed[p].count;
    }
    if (claimed[p].caller_frees) free(claimed[p].rows);
  }
  free(claimed);
  // A failure part way leaves later partitions armed or taken: none of it may outlive this call.
  partition_capture_drop(index);
  if (!ok) {
    free(entries);
    free(parts);
    return -1;
  }
  *entries_out = entries;
  *partitions_out = parts;
  *count_out = total;
  return 0;
}

// Builds a private index from captured rows. The record is zeroed first, so it must not own tables
// on entry or they would be lost. On failure it is zeroed again, so the caller never sees a partly
// filled index.
int pidx_store_index_from_capture(PartitionIndex* index, uint32_t partition_count, uint32_t load_factor_pct,
                                  uint32_t slot_cap, const PartitionEntry* entries, const uint32_t* partitions,
                                  uint64_t count) {
  if (index == nullptr) return -1;
  memset(static_cast<void*>(index), 0, sizeof(*index));
  if (partition_index_init_ex(index, nullptr, partition_count, 256, load_factor_pct, slot_cap) != 0) {
    memset(static_cast<void*>(index), 0, sizeof(*index));
    return -1;
  }
  if (count > 0 && (entries == nullptr || partitions == nullptr)) {
    partition_index_destroy(index);
    memset(static_cast<void*>(index), 0, sizeof(*index));
    return -1;
  }
  // Sub-tables grow once up front, so the inserts below never run a sprig to full, into pages written first.
  index->populate_tables = true;
  PidxPresize presize;
  presize.init(index);
  // Applies the same two filters as the insert loop below, so room is planned just for rows that
  // will be inserted.
  for (uint64_t i = 0; i < count; ++i)
    if (partitions[i] < partition_count && !pidx_is_leaked_reserve(entries[i].phase, entries[i].kind, entries[i].seq))
      presize.add_to(index, partitions[i], entries[i].id);
  presize.apply(index);
  uint64_t leaked = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const PartitionEntry& e = entries[i];
    uint32_t p = partitions[i];
    // A row whose partition number does not exist here is passed over without an error, since
    // using it would index past the slab array.
    if (p >= partition_count) continue;
    if (pidx_is_leaked_reserve(e.phase, e.kind, e.seq)) {
      ++leaked;
      continue;
    }
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    PartitionEntry* stored = nullptr;
    // The insert chooses the slot and updates the counts, but it clears flags and is given no
    // location. The probe then finds that slot under the same lock hold, and the whole captured
    // entry is written over it.
    if (partition_insert(index, e.id, p, e.kind, e.phase, 0, 0, e.deadline, e.seq, e.result) == 0)
      stored = partition_probe(index, e.id, p);
    if (stored != nullptr) *stored = e;  // location and flags come back exactly as captured
    partition_unlock(slab);
    // Covers both a refused insert and a failed lookup. The index is torn down after the unlock,
    // because destroying it releases the structure the lock lies in.
    if (stored == nullptr) {
      partition_index_destroy(index);
      memset(static_cast<void*>(index), 0, sizeof(*index));
      return -1;
    }
  }
  pidx_leaked_reserve_note("captured-cut rebuild", leaked);
  return 0;
}

// The callback gets a pointer to the walk's copy, valid only during the call, with the id in its
// first 32 bytes. The signed result is passed as its unsigned bit pattern, so -1 arrives as
// 4294967295.
int pidx_store_collect_live(PartitionIndex* index, PidxCollectFn callback, void* user) {
  if (callback == nullptr) return 0;
  return collect_walk(
      index, [&](const PartitionEntry& e) { return callback(user, &e, e.kind, e.phase, e.seq, uint32_t(e.result)); });
}

// The same walk, with the hold deadline as an extra argument, where 0 means none.
int pidx_store_collect_live_exp(PartitionIndex* index, PidxCollectExpFn callback, void* user) {
  if (callback == nullptr) return 0;
  return collect_walk(index, [&](const PartitionEntry& e) {
    return callback(user, &e, e.kind, e.phase, e.seq, uint32_t(e.result), e.deadline);
  });
}

// Counts slot states instead of reading the stored counters, so its cost grows with table size,
// not with the number of live entries.
uint32_t pidx_store_live_count(PartitionIndex* index) {
  if (index == nullptr || index->slabs == nullptr) return 0;
  uint64_t live = 0;
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    for (uint32_t s = 0; s < slab->sprig_count; ++s) {
      const PartitionSprig* sprig = &slab->sprigs[s];
      for (uint32_t i = 0; i < sprig->slots; ++i)
        if (sprig->table[i].state == PARTITION_SLOT_USED) ++live;
    }
    partition_unlock(slab);
  }
  // Saturates instead of wrapping: 4294967296 entries would otherwise be reported as 0.
  return live > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(live);
}

// The fullest partition is measured in occupied slots, not as a share of its size. Sprigs with 100
// used and 5 tombstones, and 80 used and 15 tombstones, give 200. A largest cap of 0 means no
// partition has one.
void pidx_store_slab_stats(PartitionIndex* index, uint64_t* slots_out, uint64_t* tombstones_out, uint64_t* fullest_out,
                           uint64_t* largest_cap_out) {
  uint64_t slots = 0, tombstones = 0, fullest = 0, largest_cap = 0;
  if (index != nullptr && index->slabs != nullptr) {
    for (uint32_t p = 0; p < index->partition_count; ++p) {
      PartitionSlab* slab = &index->slabs[p];
      partition_lock(slab);
      uint64_t occupied = 0;
      for (uint32_t s = 0; s < slab->sprig_count; ++s) {
        slots += slab->sprigs[s].slots;
        tombstones += slab->sprigs[s].tombstones;
        occupied += uint64_t(slab->sprigs[s].used) + slab->sprigs[s].tombstones;
      }
      if (occupied > fullest) fullest = occupied;
      if (slab->slot_cap > largest_cap) largest_cap = slab->slot_cap;
      partition_unlock(slab);
    }
  }
  if (slots_out != nullptr) *slots_out = slots;
  if (tombstones_out != nullptr) *tombstones_out = tombstones;
  if (fullest_out != nullptr) *fullest_out = fullest;
  if (largest_cap_out != nullptr) *largest_cap_out = largest_cap;
}

// Finds the most occupied sprig from the counters alone, then locks its partition again to scan
// that one table. Writers may run in between, so the figures describe the sprig as it is at the
// second lock.
void pidx_store_worst_sprig(PartitionIndex* index, uint64_t* used_out, uint64_t* tombstones_out, uint64_t* occupied_out,
                            uint64_t* capacity_out, uint32_t* partition_out, uint64_t* longest_probe_out) {
  if (used_out != nullptr) *used_out = 0;
  if (tombstones_out != nullptr) *tombstones_out = 0;
  if (occupied_out != nullptr) *occupied_out = 0;
  if (capacity_out != nullptr) *capacity_out = 0;
  if (partition_out != nullptr) *partition_out = 0;
  if (longest_probe_out != nullptr) *longest_probe_out = 0;
  if (index == nullptr || index->slabs == nullptr) return;
  bool found = false;
  uint32_t worst_p = 0, worst_s = 0;
  uint64_t worst = 0;
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    if (slab->sprigs == nullptr || slab->sprig_count == 0) continue;
    partition_lock(slab);
    for (uint32_t s = 0; s < slab->sprig_count; ++s) {
      uint64_t occ = uint64_t(slab->sprigs[s].used) + slab->sprigs[s].tombstones;
      // The found flag lets the first sprig win even at occupancy 0. Later ties do not replace it,
      // so the lowest partition and sprig are kept.
      if (!found || occ > worst) {
        found = true;
        worst = occ;
        worst_p = p;
        worst_s = s;
      }
    }
    partition_unlock(slab);
  }
  if (!found) return;
  PartitionSlab* slab = &index->slabs[worst_p];
  partition_lock(slab);
  if (worst_s < slab->sprig_count) {
    const PartitionSprig* sprig = &slab->sprigs[worst_s];
    uint64_t longest = 0;
    // The run count has to start at an empty slot, or a run that wraps past the end of the table
    // would be split in two.
    uint32_t first_empty = sprig->slots;
    for (uint32_t i = 0; i < sprig->slots; ++i)
      if (sprig->table[i].state == PARTITION_SLOT_EMPTY) {
        first_empty = i;
        break;
      }
    // With no empty slot there is nothing to stop a lookup that misses, so the longest probe is
    // the whole table.
    if (first_empty == sprig->slots) {
      longest = sprig->slots;
    } else {
      uint64_t run = 0, best = 0;
      // Visits every slot once, ending back at first_empty. With 8 slots and 0, 1, 6 and 7
      // occupied, it starts after slot 2 and counts 6, 7, 0 and 1 as one run of 4. Tombstones
      // extend a run because a lookup must pass over them.
      for (uint32_t n = 1; n <= sprig->slots; ++n) {
        uint32_t i = (first_empty + n) % sprig->slots;
        if (sprig->table[i].state != PARTITION_SLOT_EMPTY) {
          ++run;
          if (run > best) best = run;
        } else {
          run = 0;
        }
      }
      // Adds the empty slot at which a missing lookup stops, so a run of 4 gives 5.
      longest = best + 1;
    }
    if (used_out != nullptr) *used_out = sprig->used;
    if (tombstones_out != nullptr) *tombstones_out = sprig->tombstones;
    if (occupied_out != nullptr) *occupied_out = uint64_t(sprig->used) + sprig->tombstones;
    if (capacity_out != nullptr) *capacity_out = sprig->slots;
    if (partition_out != nullptr) *partition_out = worst_p;
    if (longest_probe_out != nullptr) *longest_probe_out = longest;
  }
  partition_unlock(slab);
}
