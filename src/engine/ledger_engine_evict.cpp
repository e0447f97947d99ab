// Eviction of final identities from the partition index into the idempotency store, by a seq bound.
// Invariant: an identity leaves memory only after the store accepted it, and only if its entry still carries the
// published terminal seq (an identity re-stamped meanwhile stays); evictions run one at a time.
// Called by the idempotency evictor thread (maybe_evict) and snapshot tooling (evict_below).
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include <vector>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"

namespace {

// Moves final identities out of resident memory once the cold store holds them, by three routes.
// Eviction by bound gathers entries, publishes them and tombstones those left unchanged. The sweep
// walks some partitions per call from a shared cursor and removes entries flagged as cold or
// proven so by a lookup. The recovery republish persists rebuilt entries up to a seq and then
// advances the store's coverage. Each route copies what it needs under a partition lock and calls
// the store with that lock released, so entries are found again by id before removal.
constexpr size_t EVICT_FIRST_CAPACITY = 1024;
constexpr size_t REPUBLISH_BUFFER_ENTRIES = 262144;
constexpr uint64_t REPUBLISH_RETRY_NS = 20000000ULL;
constexpr uint64_t REPUBLISH_STALL_NS = 120000000000ULL;
constexpr uint64_t REPUBLISH_NOTE_NS = 5000000000ULL;

// Relies on the numeric order of the phases: everything from posted to expired counts as final.
bool phase_final(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }

// Without the uncovered persist operation the callers refuse to evict: evict_below answers -1,
// while maybe_evict and the sweep answer 0.
bool store_persists(const DedupStoreHandle* store) {
  return store != nullptr && store->ops != nullptr && store->ops->persist_batch_uncovered != nullptr;
}

// Bucket 0 takes batches of up to 16 entries and each later bucket doubles the limit: 16 gives 0,
// 17 gives 1, 33 gives 2. The last bucket takes whatever is larger.
uint32_t bucket_of(size_t n) {
  uint32_t b = 0;
  for (size_t limit = 16; b + 1 < EVICT_BATCH_BUCKETS && n > limit; limit <<= 1)
    b++;
  return b;
}

// Lifts an atomic maximum without a lock. A failed exchange reloads cur, so the loop ends once v
// is stored or another thread has stored a value at least as large.
void raise(std::atomic<uint64_t>* slot, uint64_t v) {
  uint64_t cur = slot->load();
  while (v > cur && !slot->compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

// Sums the partition counters with relaxed loads and no locks, so while writers run the total is
// an approximation and not a count at one moment.
uint64_t engine_partition_live_total(const LedgerEngine* engine) {
  if (!engine || !engine->partition_index.slabs) return 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < engine->partition_index.partition_count; i++)
    total += engine->partition_index.slabs[i].live.load(std::memory_order_relaxed);
  return total;
}

// Takes final entries with a seq from 1 to bound, publishes the whole batch and only then
// tombstones. Returns the number removed, 0 when nothing qualified, or -1 when the engine is null
// or halted, the store cannot persist or the publish failed; a failed publish tombstones nothing.
int64_t engine_dedup_evict_below(LedgerEngine* engine, uint64_t bound) {
  if (engine == nullptr || !store_persists(engine->dedup_store) || engine_halted(engine) != 0) return -1;
  IdentityEviction& ev = engine->write.eviction;
  // Held through the publish and the removals, so two callers cannot gather and publish the same
  // entries at once.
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
        // A limit of 0 means no cap. Otherwise the scan stops on meeting one eligible entry too
        // many, so a batch of exactly limit entries with nothing left over does not count as
        // capped.
        if (limit != 0 && batch.size() >= limit) {
          capped = true;
          break;
        }
        // Copied by value, since the slot may change as soon as the partition lock is released.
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
  // Refreshed here and again at the end, so the backpressure flag reflects the live count both
  // before the eviction and after the removals.
  if (hard) engine_dedup_refresh_backpressure(engine);
  IdentityEviction& ev = engine->write.eviction;
  uint64_t published = engine->published_batch_seq.load();
  uint64_t last = ev.last_bound.load();
  int64_t removed = 0;
  if (last < published) {
    uint64_t span = published - last;
    // Treats live entries as spread evenly over the seqs since the last bound and keeps the newest
    // share that fills the target. With target 1000, live 4000, last 0 and published 8000, c is
    // 1000 * 8000 / 4000 = 2000 and the bound becomes 6000. The product is taken in 128 bits
    // because target times span can overflow 64.
    uint64_t c = uint64_t((unsigned __int128)target * span / live);
    if (c < span) {
      uint64_t bound = published - c;
      uint64_t capped_before = ev.capped_batches.load();
      removed = engine_dedup_evict_below(engine, bound);
      // A capped batch leaves eligible entries below the bound, so last_bound moves only when the
      // capped counter stood still; otherwise the next call computes from the old bound again.
      if (removed >= 0 && ev.capped_batches.load() == capped_before) ev.last_bound.store(bound);
      // The evicted identities now live only in the cold tier; a new snapshot moves the boundary past them.
      if (removed > 0 && engine->dedup_hooks.state_snapshot != nullptr) {
        (void)engine->dedup_hooks.state_snapshot(engine);
      }
    }
  }
  if (hard) engine_dedup_refresh_backpressure(engine);
  return removed;
}

namespace {

// Persists one gathered batch, waiting out run-count backpressure by compacting on this thread; 0 or -1.
int republish_persist(LedgerEngine* engine, const std::vector<PartitionEntry>& batch) {
  DedupStoreHandle* store = engine->dedup_store;
  uint64_t wait_start = 0, last_progress = 0, last_note = 0, compacted = 0;
  bool retried_plain = false;
  for (;;) {
    if (dedup_store_persist_uncovered(store, batch.data(), batch.size()) == 0) {
      if (wait_start != 0) {
        ledger_log_message(LOG_LEVEL_WARN, "engine", "dedup_republish_backpressure_cleared",
                           "[recovery] republish resumed after %llu ms of run-count backpressure (%llu run(s) "
                           "compacted away on the recovery thread)\n",
                           (unsigned long long)((ledger_mono_ns() - wait_start) / 1000000ULL),
                           (unsigned long long)compacted);
      }
      return 0;
    }
    // An unblocked store means the persist failed for another reason, or the block cleared between
    // the two calls. One plain retry tells these apart; the flag is not reset, so a second such
    // failure ends the republish.
    if (dedup_store_publish_blocked(store) == 0) {
      if (retried_plain) return -1;
      retried_plain = true;
      continue;
    }
    uint64_t now = ledger_mono_ns();
    if (wait_start == 0) wait_start = last_progress = last_note = now;
    int step = dedup_store_compact_step(store);
    if (step < 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "engine", "dedup_republish_compact_failed",
                         "[recovery] the cold tier is at its run-count limit and cannot be compacted (poisoned or "
                         "I/O); the rebuilt identities cannot be republished\n");
      return -1;
    }
    // Progress restarts the stall clock and goes straight back to the persist; only a step of 0
    // leads on to the sleep.
    if (step > 0) {
      compacted += uint64_t(step);
      last_progress = now;
      continue;
    }
    // Measured from the last compacted run and not from the start of the wait, so a long wait goes
    // on as long as runs keep disappearing.
    if (now - last_progress >= REPUBLISH_STALL_NS) {
      ledger_log_message(LOG_LEVEL_ERROR, "engine", "dedup_republish_stalled",
                         "[recovery] the cold tier has stayed at its run-count limit for %llu s with no compaction "
                         "progress; giving up the republish\n",
                         (unsigned long long)(REPUBLISH_STALL_NS / 1000000000ULL));
      return -1;
    }
    if (now - last_note >= REPUBLISH_NOTE_NS) {
      last_note = now;
      ledger_log_message(LOG_LEVEL_WARN, "engine", "dedup_republish_backpressure",
                         "[recovery] republish waiting on cold-tier compaction for %llu s (%llu run(s) compacted away "
                         "so far)\n",
                         (unsigned long long)((now - wait_start) / 1000000000ULL), (unsigned long long)compacted);
    }
    struct timespec ts = {0, long(REPUBLISH_RETRY_NS)};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

// Drains final entries with a seq up to upto in batches of at most 262144. Returns the number
// removed or -1; after a failure part way, earlier batches are already persisted and removed, and
// coverage has not moved.
int64_t engine_dedup_republish_rebuilt(LedgerEngine* engine, uint64_t upto) {
  if (engine == nullptr || engine->dedup_store == nullptr) return -1;
  PartitionIndex* index = &engine->partition_index;
  int64_t removed = 0;
  if (index->slabs != nullptr) {
    std::vector<PartitionEntry> batch;
    uint32_t p = 0;
    while (p < index->partition_count) {
      batch.clear();
      bool full = false;
      // A partition that fills the buffer is scanned again after the batch: its published entries are gone.
      for (; p < index->partition_count && !full; p++) {
        PartitionSlab* slab = &index->slabs[p];
        partition_lock(slab);
        for (uint32_t s = 0; s < slab->sprig_count && !full; s++) {
          const PartitionSprig& sprig = slab->sprigs[s];
          for (uint32_t i = 0; i < sprig.slots; i++) {
            const PartitionEntry& e = sprig.table[i];
            if (e.state != PARTITION_SLOT_USED || !phase_final(e.phase) || e.seq == 0 || e.seq > upto) continue;
            if (batch.size() >= REPUBLISH_BUFFER_ENTRIES) {
              full = true;
              break;
            }
            batch.push_back(e);
          }
        }
        partition_unlock(slab);
        // Leaves before p++ runs, so p still names the partition that was cut short and the next
        // batch starts there.
        if (full) break;
      }
      if (batch.empty()) break;
      if (republish_persist(engine, batch) != 0) return -1;
      for (const PartitionEntry& e : batch) {
        uint32_t q = partition_id_from_digest(e.id, index->partition_count);
        partition_lock(&index->slabs[q]);
        if (partition_tombstone(index, e.id, q) == 0) removed++;
        partition_unlock(&index->slabs[q]);
      }
    }
  }
  // Coverage moves only after every batch was persisted; moving it earlier would claim identities
  // that are still in memory alone. An upto of 0 leaves it untouched.
  if (upto != 0 && dedup_store_coverage_advance(engine->dedup_store, upto) != 0) return -1;
  return removed;
}

namespace {

constexpr uint32_t SWEEP_PARTITION_SHARE_MAX = 4096;
constexpr size_t SWEEP_PROOF_CAP_DEFAULT = 65536;
constexpr size_t SWEEP_PROOF_CAP_MAX = 4194304;
constexpr size_t SWEEP_CANDIDATES_MAX = 65536;

// What the sweep carries past the partition lock: enough to find the entry again and to tell
// whether it changed. Pointers into a table are used only while its lock is held.
struct SweepItem {
  uint8_t id[32];
  uint64_t seq;
  uint32_t partition;
};

bool by_seq(const PartitionEntry* a, const PartitionEntry* b) { return a->seq < b->seq; }

// The coverage indexer's verified seq while it is active: every identity at or below it is in the tier.
uint64_t coverage_verified_seq(LedgerEngine* engine) {
  const DedupCoverageIndexer& indexer = engine->dedup_index;
  // Answering 0 while the indexer is inactive means no entry with a nonzero seq counts as
  // verified, so the sweep asks for no proofs.
  return indexer.active.load(std::memory_order_acquire) ? indexer.counters.durable_seq.load(std::memory_order_acquire)
                                                         : 0;
}

// A durable entry of a frame the active coverage indexer has still to walk stays resident: the walk proves it from
// this copy, and once it is gone it must read the identity back from the tier, a disk read each, which at full
// load leaves the walk behind the writers until they meet the hard limit.
bool held_for_walk(LedgerEngine* engine, uint64_t verified, uint64_t seq) {
  return engine->dedup_index.active.load(std::memory_order_acquire) != 0 && seq > verified;
}

}  // namespace

// Works in three steps: a locked scan that queues cold entries and notes unproven ones, store
// lookups with no partition lock held, then the removals. Returns the number removed, 0 when
// sweeping is not configured, or -1 on a halted engine.
int64_t engine_dedup_sweep_partitions(LedgerEngine* engine, uint32_t partitions) {
  if (engine == nullptr) return 0;
  if (engine_halted(engine) != 0) return -1;
  const NodeConfig& cfg = engine->config;
  PartitionIndex* index = &engine->partition_index;
  bool owner = strcmp(cfg.reclaim_owner, "sweep") == 0 || strcmp(cfg.reclaim_owner, "both") == 0;
  if (!store_persists(engine->dedup_store) || cfg.dedup_hot_target_entries == 0 || index->slabs == nullptr ||
      partitions == 0 || !owner) {
    return 0;
  }
  IdentityEviction& ev = engine->write.eviction;
  uint32_t count = index->partition_count;
  uint64_t share = std::min<uint32_t>(count, SWEEP_PARTITION_SHARE_MAX);
  // The resident target of one partition. A target of 1000000 over 256 partitions gives 3906 each;
  // above 4096 partitions the divisor stays at 4096, giving 244. The minimum of 1 keeps a small
  // target from turning into 0.
  uint64_t per_partition = std::max<uint64_t>(1, cfg.dedup_hot_target_entries / share);
  size_t proof_cap = cfg.dedup_sweep_proof_max_per_cycle == 0
                         ? SWEEP_PROOF_CAP_DEFAULT
                         : std::min<size_t>(cfg.dedup_sweep_proof_max_per_cycle, SWEEP_PROOF_CAP_MAX);
  uint64_t verified = coverage_verified_seq(engine);
  uint64_t published = engine->published_batch_seq.load();
  std::vector<SweepItem> candidates;
  std::vector<SweepItem> proofs;
  bool proofs_full = false;
  uint32_t cursor = ev.sweep_cursor.load() % count;
  if (cursor == 0 && ev.sweep_pass_start_ns.load() == 0) ev.sweep_pass_start_ns.store(ledger_mono_ns());
  std::vector<PartitionEntry*> mine;
  std::vector<PartitionEntry*> my_proofs;
  for (uint32_t k = 0; k < partitions; k++) {
    uint32_t p = (cursor + k) % count;
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    uint64_t live = slab->live.load();
    // A partition within its share is passed over whole; otherwise only the excess is taken, so
    // the sweep does not drain a partition below its share.
    if (live > per_partition) {
      uint64_t excess = live - per_partition;
      mine.clear();
      my_proofs.clear();
      for (uint32_t s = 0; s < slab->sprig_count; s++) {
        PartitionSprig& sprig = slab->sprigs[s];
        for (uint32_t i = 0; i < sprig.slots; i++) {
          PartitionEntry* e = &sprig.table[i];
          if (e->state != PARTITION_SLOT_USED) continue;
          if (!phase_final(e->phase)) {
            ev.sweep_nonfinal_skipped.fetch_add(1);
            continue;
          }
          if (e->seq == 0) {
            ev.sweep_zero_seq_skipped.fetch_add(1);
            continue;
          }
          ev.sweep_final_seen.fetch_add(1);
          // The flag keeps an entry from being queued twice, also when partitions exceeds the
          // partition count and the scan wraps onto the same slab.
          bool queued = (e->flags & PARTITION_FLAG_SWEEP_QUEUED) != 0;
          if (queued) {
            ev.sweep_already_queued.fetch_add(1);
            continue;
          }
          if ((e->flags & PARTITION_FLAG_IN_COLD_TIER) != 0) {
            if (held_for_walk(engine, verified, e->seq)) {
              ev.sweep_held_for_walk.fetch_add(1);
              continue;
            }
            mine.push_back(e);
            continue;
          }
          ev.sweep_unproven.fetch_add(1);
          uint64_t age = published > e->seq ? published - e->seq : 0;
          // Age is the distance behind the published seq, in steps of ten: 999 falls in slot 0,
          // 1000 in slot 1, 10000 in slot 2 and 100000 or more in slot 3.
          ev.sweep_unproven_age[age < 1000 ? 0 : age < 10000 ? 1 : age < 100000 ? 2 : 3].fetch_add(1);
          ev.sweep_unproven_phase[e->phase & 7].fetch_add(1);
          // Only entries at or below the verified seq are worth a lookup. The cap counts proofs
          // from earlier partitions plus this one's, which bounds the store reads of one call.
          if (verified >= e->seq && proofs.size() + my_proofs.size() < proof_cap) my_proofs.push_back(e);
        }
      }
      // Sorted oldest first, so when more entries qualify than the excess, the most recent ones
      // stay resident.
      std::sort(mine.begin(), mine.end(), by_seq);
      size_t take = std::min<size_t>(mine.size(), excess);
      // Cutting take to the room left keeps candidates from passing its maximum, so this
      // subtraction cannot wrap on a later partition.
      take = std::min(take, SWEEP_CANDIDATES_MAX - candidates.size());
      for (size_t i = 0; i < take; i++) {
        mine[i]->flags |= PARTITION_FLAG_SWEEP_QUEUED;
        SweepItem item;
        memcpy(item.id, mine[i]->id, 32);
        item.seq = mine[i]->seq;
        item.partition = p;
        candidates.push_back(item);
        ev.sweep_queued.fetch_add(1);
      }
      if (mine.size() < excess) {
        std::sort(my_proofs.begin(), my_proofs.end(), by_seq);
        // Lookups cover only what the cold entries leave open: with an excess of 100 and 70
        // entries in mine, at most the 30 oldest unproven ones are asked for.
        size_t keep = std::min<size_t>(my_proofs.size(), excess - mine.size());
        for (size_t i = 0; i < keep; i++) {
          SweepItem item;
          memcpy(item.id, my_proofs[i]->id, 32);
          item.seq = my_proofs[i]->seq;
          item.partition = p;
          proofs.push_back(item);
        }
        if (proofs.size() >= proof_cap) proofs_full = true;
      }
    }
    partition_unlock(slab);
  }
  // Proofs: an identity the store holds with this seq (or a newer one) may leave memory.
  for (const SweepItem& item : proofs) {
    PartitionEntry found{};
    if (dedup_store_lookup(engine->dedup_store, item.id, &found) != 1 || found.seq < item.seq) {
      ev.sweep_proof_failures.fetch_add(1);
      continue;
    }
    PartitionSlab* slab = &index->slabs[item.partition];
    partition_lock(slab);
    // The lookup ran without the partition lock, so the entry is probed again and must still be
    // final with the same seq before it is flagged.
    PartitionEntry* e = partition_probe(index, item.id, item.partition);
    if (e != nullptr && e->seq == item.seq && phase_final(e->phase)) {
      e->flags |= PARTITION_FLAG_IN_COLD_TIER;
      ev.sweep_proven.fetch_add(1);
      // When the queue is full the entry still keeps its cold-tier flag, so a later sweep can take
      // it without another lookup.
      if (candidates.size() < SWEEP_CANDIDATES_MAX) {
        e->flags |= PARTITION_FLAG_SWEEP_QUEUED;
        candidates.push_back(item);
        ev.sweep_queued.fetch_add(1);
      }
    }
    partition_unlock(slab);
  }
  // Set when either cap was reached, meaning eligible entries may be left that this call did not
  // take.
  ev.sweep_saturated.store(candidates.size() >= SWEEP_CANDIDATES_MAX || proofs_full ? 1 : 0);
  uint64_t advanced = uint64_t(cursor) + partitions;
  ev.sweep_cursor.store(uint32_t(advanced % count));
  // A pass ends when the cursor wraps: from cursor 250 with 16 partitions and a count of 256,
  // advanced is 266, the cursor becomes 10 and one pass is counted.
  if (advanced >= count) {
    uint64_t now = ledger_mono_ns();
    ev.sweep_last_pass_ns.store(now - ev.sweep_pass_start_ns.load());
    ev.sweep_pass_start_ns.store(now);
    ev.sweep_passes.fetch_add(1);
  }
  int64_t removed = 0;
  for (const SweepItem& item : candidates) {
    PartitionSlab* slab = &index->slabs[item.partition];
    partition_lock(slab);
    PartitionEntry* e = partition_probe(index, item.id, item.partition);
    // Locks were dropped since the entry was queued, so flag and seq are both checked again; an
    // identity stamped with a new seq meanwhile stays resident.
    if (e != nullptr && (e->flags & PARTITION_FLAG_SWEEP_QUEUED) != 0 &&
        partition_tombstone_if_seq(index, item.id, item.partition, item.seq) == 0) {
      removed++;
    }
    partition_unlock(slab);
  }
  ev.sweep_removed.fetch_add(uint64_t(removed));
  return removed;
}

// Recounts the live entries and raises backpressure at or above the hard limit; a limit of 0 turns
// it off. The flag clears again once the count falls, whereas hard_limit_seen is only ever set
// here.
void engine_dedup_refresh_backpressure(LedgerEngine* engine) {
  if (engine == nullptr) return;
  uint64_t limit = engine->config.dedup_hot_hard_limit_entries;
  uint64_t live = engine_partition_live_total(engine);
  engine->write.admission.resident_counted.store(live, std::memory_order_relaxed);
  uint8_t on = engine->partition_index.slabs != nullptr && limit != 0 && live >= limit ? 1 : 0;
  engine->write.admission.backpressure.store(on);
  if (on != 0) engine->write.admission.hard_limit_seen.store(1);
}
