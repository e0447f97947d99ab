// Eviction of final identities from the partition index into the idempotency store, by a seq bound.
// Invariant: an identity leaves memory only after the store accepted it, and only if its entry still carries the
// published terminal seq (an identity re-stamped meanwhile stays); evictions run one at a time.
// Called by the idempotency evictor thread (maybe_evict) and snapshot tooling (evict_below).
#include <stdlib.h>

#include <vector>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine_transfer_internal.h"

namespace {

constexpr size_t EVICT_FIRST_CAPACITY = 1024;

bool phase_final(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }

bool store_persists(const DedupStoreHandle* store) {
  return store != nullptr && store->ops != nullptr && store->ops->persist_batch_uncovered != nullptr;
}

uint32_t bucket_of(size_t n) {
  uint32_t b = 0;
  for (size_t limit = 16; b + 1 < EVICT_BATCH_BUCKETS && n > limit; limit <<= 1) b++;
  return b;
}

void raise(std::atomic<uint64_t>* slot, uint64_t v) {
  uint64_t cur = slot->load();
  while (v > cur && !slot->compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

int64_t engine_dedup_evict_below(LedgerEngine* engine, uint64_t bound) {
  if (engine == nullptr || !store_persists(engine->dedup_store) || engine_halted(engine) != 0) return -1;
  IdentityEviction& ev = engine->write.eviction;
  std::lock_guard<std::mutex> hold(ev.mutex);
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr) return 0;
  size_t limit = engine->config.dedup_evict_max_batch;
  std::vector<PartitionEntry> batch;
  batch.reserve(EVICT_FIRST_CAPACITY);
  bool capped = false;
  for (uint32_t p = 0; p < index->partition_count && !capped; p++) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    for (uint32_t s = 0; s < slab->sprig_count && !capped; s++) {
      const PartitionSprig& sprig = slab->sprigs[s];
      for (uint32_t i = 0; i < sprig.slots; i++) {
        const PartitionEntry& e = sprig.table[i];
        if (e.state != PARTITION_SLOT_USED || !phase_final(e.phase) || e.seq == 0 || e.seq > bound) continue;
        if (limit != 0 && batch.size() >= limit) {
          capped = true;
          break;
        }
        batch.push_back(e);
      }
    }
    partition_unlock(slab);
  }
  if (batch.empty()) return 0;
  ev.batch_buckets[bucket_of(batch.size())].fetch_add(1);
  raise(&ev.largest_batch, batch.size());
  if (capped) ev.capped_batches.fetch_add(1);
  uint64_t start = ledger_mono_ns();
  int rc = engine_dedup_publish_uncovered(engine, batch.data(), batch.size());
  uint64_t took = ledger_mono_ns() - start;
  ev.publish_ns_total.fetch_add(took);
  raise(&ev.publish_ns_longest, took);
  if (rc != 0) return -1;
  int64_t removed = 0;
  for (const PartitionEntry& e : batch) {
    uint32_t p = partition_id_from_digest(e.id, index->partition_count);
    partition_lock(&index->slabs[p]);
    if (partition_tombstone_if_seq(index, e.id, p, e.seq) == 0) removed++;
    partition_unlock(&index->slabs[p]);
  }
  ev.passes.fetch_add(1);
  ev.evicted_entries.fetch_add(uint64_t(removed));
  return removed;
}

int64_t engine_dedup_maybe_evict(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  if (engine_halted(engine) != 0) return -1;
  uint64_t target = engine->config.dedup_hot_target_entries;
  if (target == 0 || !store_persists(engine->dedup_store)) return 0;
  uint64_t live = engine_partition_live_total(engine);
  if (live <= target) return 0;
  bool hard = engine->config.dedup_hot_hard_limit_entries != 0;
  if (hard) engine_dedup_refresh_backpressure(engine);
  IdentityEviction& ev = engine->write.eviction;
  uint64_t published = engine->published_batch_seq.load();
  uint64_t last = ev.last_bound.load();
  int64_t removed = 0;
  if (last < published) {
    uint64_t span = published - last;
    uint64_t c = uint64_t((unsigned __int128)target * span / live);
    if (c < span) {
      uint64_t bound = published - c;
      uint64_t capped_before = ev.capped_batches.load();
      removed = engine_dedup_evict_below(engine, bound);
      if (removed >= 0 && ev.capped_batches.load() == capped_before) ev.last_bound.store(bound);
      // TODO: write a state snapshot after an eviction once the checkpoint writer lands.
    }
  }
  if (hard) engine_dedup_refresh_backpressure(engine);
  return removed;
}
