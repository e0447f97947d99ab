// Consistency check of one engine's memory and the orphaned-PENDING scan with its periodic two-scan confirmation.
// Invariant: nothing here writes engine state; every step runs even after a violation and only the first
// violation's text is kept. Called by the offline verifier, the backup restore check and the WAL checkpoint.
#include "engine/ledger_engine_check.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"

// Walks an engine's accounts, partition index, hot ring and pending holds, and compares stored
// counts with what it counts itself. Each check adds to one ConsistencyReport, which must be
// cleared first because the first violation is recognised by a count of 0. Orphans are found by a
// scan that collects candidates under the partition lock and tests them again later. The full
// check reports what a single scan finds; the periodic check reports only orphans also seen in the
// scan before, which it keeps in engine->orphans under a busy flag. This hook, when set, replaces
// the pending-cache lookup that decides whether a hold exists.
PendingHoldLookupFn g_check_pending_hold_lookup = nullptr;

namespace {

// Entries visited between two releases of the partition lock, which bounds how long one scan keeps
// writers waiting.
constexpr uint32_t ORPHAN_RELOCK_EVERY = 4096;
// Room reserved before the partition lock is taken, so that a partition with up to 64 candidates
// allocates nothing while holding it.
constexpr uint32_t ORPHAN_FIRST_ROOM = 64;

// The text is kept only while the count is still 0, so the increment has to come after the test. A
// text longer than the field is cut.
void violation(ConsistencyReport* r, const char* text) {
  if (r->violations == 0) snprintf(r->first_violation, sizeof(r->first_violation), "%s", text);
  r->violations++;
}

// Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, while 12 & 11 is 8.
// Zero would pass that test too and is therefore ruled out first.
bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Answers 1 when a hold for the id exists. The orphan scan calls it with the partition lock
// released.
int pending_hold_exists(LedgerEngine* engine, const uint8_t id[32]) {
  if (g_check_pending_hold_lookup != nullptr) return g_check_pending_hold_lookup(engine, id);
  return pc_get(engine, id) != nullptr ? 1 : 0;
}

void check_config(LedgerEngine* engine, ConsistencyReport* r) {
  const NodeConfig* c = &engine->config;
  if (!power_of_two(c->partition_count)) violation(r, "partition_count must be a non-zero power of two");
  if (c->max_accounts == 0) violation(r, "max_accounts must be non-zero");
  // A configured 0 sets no expectation, so whatever size the ring has is accepted.
  if (c->hot_ring_slots != 0 && c->hot_ring_slots != engine->write.hot_ring.slot_count) {
    violation(r, "hot ring slot_count does not match config");
  }
  // A halted engine never passes as consistent, even when all its structures agree.
  if (engine_halted(engine) != 0) violation(r, "engine is halted");
}

void check_account(const AccountRecord* a, ConsistencyReport* r) {
  // The stored 64-bit fields are read as signed, so a counter that was taken below zero shows up
  // as negative and not as a huge balance.
  int64_t cp = int64_t(acct_get_u64(a, AccountRecord::CREDITS_POSTED));
  int64_t dp = int64_t(acct_get_u64(a, AccountRecord::DEBITS_POSTED));
  int64_t cpe = int64_t(acct_get_u64(a, AccountRecord::CREDITS_PENDING));
  int64_t dpe = int64_t(acct_get_u64(a, AccountRecord::DEBITS_PENDING));
  int64_t low = int64_t(acct_get_u64(a, AccountRecord::LIMIT_LOW));
  int64_t high = int64_t(acct_get_u64(a, AccountRecord::LIMIT_HIGH));
  if (cp < 0 || dp < 0 || cpe < 0 || dpe < 0) violation(r, "account cumulative/pending counters must be non-negative");
  // A reversed pair is reported a second time below, since no balance can lie within it.
  if (low > high) violation(r, "account limit_low exceeds limit_high");
  // Exact: four 64-bit terms cannot overflow 128 bits.
  __int128 effective = (__int128(cp) - dp) + (__int128(cpe) - dpe);
  // Pending amounts count towards the limits. Posted 100 and 30 with pending 5 and 25, credits
  // first, give 70 - 20 = 50, which breaks a high limit of 40; a balance equal to a limit passes.
  if (effective < __int128(low) || effective > __int128(high)) {
    violation(r, "account effective balance is outside configured limits");
  }
}

// Reads the slabs without their locks, so the sums are sure to agree only while no writer changes
// accounts. The same holds for check_partitions.
void check_accounts(LedgerEngine* engine, ConsistencyReport* r) {
  AccountDirectory* dir = &engine->accounts;
  if (dir->slabs == nullptr) {
    // No slabs and a count of 0 is an engine without accounts, which is consistent.
    if (dir->slab_count != 0) violation(r, "account directory has slab_count but no slabs");
    return;
  }
  if (dir->slab_count != engine->config.partition_count) {
    violation(r, "account directory slab_count does not match partition_count");
  }
  uint64_t live = 0;
  for (uint32_t s = 0; s < dir->slab_count; s++) {
    const AccountSlab* slab = &dir->slabs[s];
    r->account_slabs_checked++;
    if (slab->count > slab->capacity) violation(r, "account slab count exceeds capacity");
    live += slab->count;
    if (slab->count != 0 && slab->records == nullptr) {
      violation(r, "account slab has live accounts but no entries");
      // There are no records to walk, but the slab's count is already in the sum, so the directory
      // total is still compared with what the slabs claim.
      continue;
    }
    for (uint32_t i = 0; i < slab->count; i++) {
      r->accounts_checked++;
      check_account(&slab->records[i], r);
    }
  }
  uint64_t total = dir->live_count.load();
  if (total != live) violation(r, "account directory total does not equal slab live count");
  if (total > engine->config.max_accounts) violation(r, "account directory total exceeds max_accounts");
}

// Checks counts on two levels: the entries of each sprig against the sprig's own counters, then
// the sums over the sprigs against the slab's. A wrong counter is thereby pinned to its level.
void check_partitions(LedgerEngine* engine, ConsistencyReport* r) {
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr) {
    if (index->partition_count != 0) violation(r, "partition index has count but no slabs");
    return;
  }
  if (index->partition_count != engine->config.partition_count) {
    violation(r, "partition index count does not match partition_count");
  }
  for (uint32_t p = 0; p < index->partition_count; p++) {
    const PartitionSlab* slab = &index->slabs[p];
    r->partitions_checked++;
    uint64_t slab_live = slab->live.load(), slab_tomb = slab->tombstones;
    if (slab->sprig_count == 0 && slab->total_slots != 0) violation(r, "partition slab has slots but no sprigs");
    if (slab->sprig_count != 0 && slab->sprigs == nullptr) {
      violation(r, "partition slab has sprig_count but no sprig array");
    }
    if (slab->sprig_count > PARTITION_MAX_SPRIGS) violation(r, "partition slab sprig_count exceeds max");
    if (slab_live + slab_tomb > slab->total_slots) violation(r, "partition slab live+tombstone exceeds slot_count");
    uint64_t slot_sum = 0, live_seen = 0, tomb_seen = 0;
    // The walk is capped at the maximum, so an oversized sprig_count, already reported above,
    // doesn't lead it past that many sprigs.
    uint32_t sprigs = slab->sprigs != nullptr ? std::min(slab->sprig_count, PARTITION_MAX_SPRIGS) : 0;
    for (uint32_t s = 0; s < sprigs; s++) {
      const PartitionSprig* sprig = &slab->sprigs[s];
      // Added before the table is tested, so a sprig without a table still counts towards the
      // slab's total_slots comparison.
      slot_sum += sprig->slots;
      if (sprig->slots != 0 && sprig->table == nullptr) {
        violation(r, "partition sprig has slots but no entries");
      }
      // Widened to 64 bits so that two large counters can't wrap around and slip under the slot
      // count.
      if (uint64_t(sprig->used) + sprig->tombstones > sprig->slots) {
        violation(r, "partition sprig live+tombstone exceeds slot_count");
      }
      if (sprig->table == nullptr) continue;
      uint64_t sprig_live = 0, sprig_tomb = 0;
      for (uint32_t i = 0; i < sprig->slots; i++) {
        const PartitionEntry* e = &sprig->table[i];
        r->partition_entries_checked++;
        if (e->state == PARTITION_SLOT_USED) {
          sprig_live++;
          // Phases are judged only in used slots; what an empty or deleted slot still holds
          // doesn't matter.
          if (e->phase > PHASE_RESERVING) violation(r, "live partition entry has invalid phase");
        } else if (e->state == PARTITION_SLOT_TOMBSTONE) {
          sprig_tomb++;
        } else if (e->state != PARTITION_SLOT_EMPTY) {
          violation(r, "partition entry has invalid state");
        }
      }
      // The counter is compared with the entries just seen: used says 5 while 4 slots are in use,
      // and the sprig is reported.
      if (sprig_live != sprig->used) violation(r, "partition sprig live_count does not match live entries");
      if (sprig_tomb != sprig->tombstones) {
        violation(r, "partition sprig tombstone_count does not match tombstone entries");
      }
      live_seen += sprig_live;
      tomb_seen += sprig_tomb;
    }
    r->partition_live_entries += live_seen;
    r->partition_tombstones += tomb_seen;
    // These three comparisons use the sums over all sprigs walked, so one sprig without its table
    // can also show up here as a slab mismatch.
    if (slab->total_slots != slot_sum) violation(r, "partition slab slot_count does not match sprig slots");
    if (slab_live != live_seen) violation(r, "partition slab live_count does not match live entries");
    if (slab_tomb != tomb_seen) violation(r, "partition slab tombstone_count does not match tombstone entries");
  }
}

void slot_lock(HotRingSlot* slot) { engine_hot_slot_lock(slot); }
void slot_unlock(HotRingSlot* slot) { engine_hot_slot_unlock(slot); }

// Copies the three fields it needs under the slot lock and judges them after the unlock, so a slot
// is held only briefly and its fields belong together.
void check_hot_ring(LedgerEngine* engine, ConsistencyReport* r) {
  HotRing* ring = &engine->write.hot_ring;
  // A ring with no slots is simply not in use and needs no check.
  if (ring->slot_count == 0) return;
  if (ring->slots == nullptr) {
    violation(r, "hot ring has slot_count but no slots");
    return;
  }
  for (uint32_t i = 0; i < ring->slot_count; i++) {
    HotRingSlot* slot = &ring->slots[i];
    slot_lock(slot);
    uint8_t state = slot->state, phase = slot->phase;
    uint32_t partition = slot->partition;
    slot_unlock(slot);
    r->hot_ring_slots_checked++;
    // The state must be valid in every slot; the phase and partition are looked at only in live
    // ones.
    if (state > HOT_RING_EXPIRED) violation(r, "hot ring entry has invalid state");
    if (state != HOT_RING_LIVE) continue;
    r->hot_ring_live_entries++;
    if (phase > PHASE_RESERVING) violation(r, "live hot ring entry has invalid phase");
    if (partition >= engine->config.partition_count) violation(r, "hot ring partition_id is out of range");
  }
}

// The index's own self-check, then every open hold's bounded fields.
void check_pending_holds(LedgerEngine* engine, ConsistencyReport* r) {
  // Held from the self-check to the end of the loop, because the live count and the positions
  // taken from it are valid only while no hold comes or goes.
  pc_lock(engine);
  const char* broken = pc_verify_locked(engine);
  // The self-check's own text becomes the violation, and the walk over the holds still follows.
  if (broken != nullptr) violation(r, broken);
  r->pending_index_slots = engine->pending.slot_capacity;
  uint32_t live = pc_live_count_locked(engine);
  for (uint32_t i = 0; i < live; i++) {
    const PendingCacheEntry* e = pc_live_at_locked(engine, i);
    r->pending_index_live_entries++;
    // A length of 36 is the last accepted, and below it a leg_count of 2.
    if (e->txn_id_len > 36) violation(r, "pc_cache txn_id_len exceeds max");
    if (e->leg_count >= 3) violation(r, "pc_cache leg_count exceeds supported max");
    if (e->partition >= engine->config.partition_count) violation(r, "pc_cache partition_id is out of range");
  }
  pc_unlock(engine);
}

// Every open hold and every live hot-ring slot must name a partition slab that was built.
void check_cross_references(LedgerEngine* engine, ConsistencyReport* r) {
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr) return;
  pc_lock(engine);
  uint32_t live = pc_live_count_locked(engine);
  for (uint32_t i = 0; i < live; i++) {
    const PendingCacheEntry* e = pc_live_at_locked(engine, i);
    r->pending_holds_cross_checked++;
    // The range test protects the array access; a partition out of range is not reported again
    // here, since the earlier hold check does that.
    if (e->partition < index->partition_count && index->slabs[e->partition].total_slots == 0) {
      violation(r, "pc_cache LIVE entry references an uninitialized partition slab");
      // One example is enough, so the cross-checked count can be lower than the number of live
      // holds after a violation.
      break;
    }
  }
  pc_unlock(engine);
  HotRing* ring = &engine->write.hot_ring;
  for (uint32_t i = 0; ring->slots != nullptr && i < ring->slot_count; i++) {
    HotRingSlot* slot = &ring->slots[i];
    slot_lock(slot);
    uint8_t state = slot->state;
    uint32_t partition = slot->partition;
    slot_unlock(slot);
    // The same split as for the holds: a partition out of range was reported by check_hot_ring and
    // must not index the slabs here.
    if (state != HOT_RING_LIVE || partition >= index->partition_count) continue;
    if (index->slabs[partition].total_slots == 0) {
      violation(r, "hot ring LIVE entry references an uninitialized partition slab");
      break;
    }
  }
}

// An entry with a deadline is never a candidate. Passing this test only makes an entry suspect, as
// a normal open hold may still stand behind it; the scan asks for that separately.
bool is_orphan_candidate(const PartitionEntry* e) {
  return e->state == PARTITION_SLOT_USED && e->phase == PHASE_PENDING && e->kind == 0 && e->deadline == 0;
}

// Orders by id bytes, then by seq. The periodic check sorts and searches with this one rule, and
// both must use the same. An id seen at seq 10 and later at seq 12 counts as two different
// orphans, so it isn't confirmed.
bool orphan_less(const OrphanPending& a, const OrphanPending& b) {
  int c = memcmp(a.id, b.id, 32);
  return c != 0 ? c < 0 : a.seq < b.seq;
}

// One scan: the orphans of every partition, appended to out (allocation failures skip candidates).
void orphan_scan(LedgerEngine* engine, std::vector<OrphanPending>* out) {
  PartitionIndex* index = &engine->partition_index;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    PartitionSlab* slab = &index->slabs[p];
    std::vector<OrphanPending> candidates;
    try {
      candidates.reserve(ORPHAN_FIRST_ROOM);
    } catch (...) {
      continue;
    }
    // 1. Collect, letting writers in every few thousand entries; a table swapped meanwhile is re-read.
    partition_lock(slab);
    uint32_t visited = 0;
    for (uint32_t s = 0; slab->sprigs != nullptr && s < slab->sprig_count; s++) {
      for (uint32_t i = 0;; i++) {
        // Looked up anew for each entry, because the lock may have been released in the last round
        // and the table replaced or resized since.
        const PartitionSprig* sprig = &slab->sprigs[s];
        if (sprig->table == nullptr || i >= sprig->slots) break;
        const PartitionEntry* e = &sprig->table[i];
        if (is_orphan_candidate(e)) {
          OrphanPending o;
          memcpy(o.id, e->id, 32);
          o.seq = e->seq;
          try {
            candidates.push_back(o);
          } catch (...) {
          }
        }
        // The count runs on across the sprigs of a partition, so many small sprigs also lead to a
        // release, at entries 4096, 8192 and so on.
        if (++visited % ORPHAN_RELOCK_EVERY == 0) {
          partition_unlock(slab);
          partition_lock(slab);
          // The sprig array may be gone or shorter after the lock is taken back; the break ends
          // this sprig and the outer condition then ends the partition.
          if (slab->sprigs == nullptr || s >= slab->sprig_count) break;
        }
      }
    }
    partition_unlock(slab);
    // 2-3. Drop those with a hold; re-check the rest under the lock, then the hold once more on its own.
    for (const OrphanPending& c : candidates) {
      // Asked without the partition lock, so the scan never holds it while looking into the
      // pending cache.
      if (pending_hold_exists(engine, c.id) != 0) continue;
      partition_lock(slab);
      const PartitionEntry* e = partition_probe(index, c.id, p);
      // The entry must still be the one collected: the same id at another seq was written in the
      // meantime and is not judged on the old evidence.
      bool still = e != nullptr && is_orphan_candidate(e) && e->seq == c.seq;
      partition_unlock(slab);
      // The second lookup catches a hold that was entered after the first one, which would
      // otherwise make a fresh reservation look like an orphan.
      if (!still || pending_hold_exists(engine, c.id) != 0) continue;
      try {
        out->push_back(c);
      } catch (...) {
      }
    }
  }
}

// Adds a single violation however many orphans there are. It relies on one scan, without the
// confirmation by a second that the periodic check asks for.
void check_orphans(LedgerEngine* engine, ConsistencyReport* r) {
  if (engine->partition_index.slabs == nullptr) return;
  if (engine_orphan_pending_scan(engine, nullptr) != 0) {
    violation(r,
              "PENDING idempotency entry with no hold deadline and no pending-cache hold (orphan: a resolved "
              "transfer set back)");
  }
}

}  // namespace

void ledger_consistency_report_init(ConsistencyReport* report) {
  if (report != nullptr) memset(report, 0, sizeof(*report));
}

// Without a report it fills a local one, so the caller still gets the verdict. The report is
// cleared on entry and can be reused between calls. A null engine counts as a violation and not as
// a bad argument.
LedgerStatus ledger_engine_check_consistency(LedgerEngine* engine, ConsistencyReport* report) {
  ConsistencyReport own;
  ConsistencyReport* r = report != nullptr ? report : &own;
  ledger_consistency_report_init(r);
  if (engine == nullptr) {
    violation(r, "engine is null");
    return ERR_INVARIANT_VIOLATED;
  }
  check_config(engine, r);
  check_accounts(engine, r);
  check_partitions(engine, r);
  check_hot_ring(engine, r);
  check_pending_holds(engine, r);
  check_cross_references(engine, r);
  check_orphans(engine, r);
  return r->violations != 0 ? ERR_INVARIANT_VIOLATED : OK;
}

int ledger_engine_is_consistent(LedgerEngine* engine) {
  return ledger_engine_check_consistency(engine, nullptr) == OK ? 1 : 0;
}

// Returns how many orphans one scan found. The example in first comes from the lowest partition
// with an orphan, not from the smallest id, and stays zeroed when there is none.
uint64_t engine_orphan_pending_scan(LedgerEngine* engine, OrphanPending* first) {
  if (first != nullptr) memset(first, 0, sizeof(*first));
  if (engine == nullptr || engine->partition_index.slabs == nullptr) return 0;
  std::vector<OrphanPending> found;
  orphan_scan(engine, &found);
  if (first != nullptr && !found.empty()) *first = found[0];
  return found.size();
}

// Returns the orphans found both now and in the previous scan. The first check can therefore only
// remember, and an entry caught halfway through a change has to look the same twice before it is
// logged.
uint64_t engine_orphan_pending_check(LedgerEngine* engine, const char* tag) {
  if (engine == nullptr) return 0;
  EngineOrphanState* st = &engine->orphans;
  // 1. Only ledgers whose reservations expire can leave an entry that a reaper should have resolved.
  bool any_ttl = false;
  ledger_directory_lock(&engine->ledgers);
  for (uint32_t i = 0; engine->ledgers.records != nullptr && i < engine->ledgers.count; i++) {
    if (engine->ledgers.records[i].reserve_ttl_ns != 0) any_ttl = true;
  }
  ledger_directory_unlock(&engine->ledgers);
  // Leaves the remembered scan and the last result as they were.
  if (!any_ttl) return 0;
  // 2. One check at a time.
  uint32_t expected = 0;
  // A caller that finds a check running doesn't wait but gets the result of the last finished one,
  // which may be 0 if none has finished yet.
  if (!st->busy.compare_exchange_strong(expected, 1)) return st->last_result.load();
  uint64_t confirmed = 0;
  if (engine->partition_index.slabs == nullptr) {
    // With the index gone the old list is dropped too, so that a later scan isn't confirmed
    // against entries of an index that no longer exists.
    free(st->previous);
    st->previous = nullptr;
    st->previous_count = 0;
    st->last_result.store(0);
    st->busy.store(0);
    return 0;
  }
  std::vector<OrphanPending> now;
  orphan_scan(engine, &now);
  // Sorted because this list becomes the next check's previous one, where binary_search needs the
  // order.
  std::sort(now.begin(), now.end(), orphan_less);
  const OrphanPending* example = nullptr;
  for (const OrphanPending& o : now) {
    if (st->previous != nullptr &&
        std::binary_search(st->previous, st->previous + st->previous_count, o, orphan_less)) {
      // The pointer leads into now, which must not be changed before the log line below has used
      // it.
      if (confirmed++ == 0) example = &o;
    }
  }
  if (confirmed != 0) {
    // Adds up reports and not distinct entries: one orphan present in three scans in a row adds 1
    // at the second and 1 at the third.
    st->reported_total.fetch_add(confirmed);
    ledger_log_message(LOG_LEVEL_ERROR, "engine", "orphan_pending_identities",
                       "[%s] %llu PENDING idempotency entr%s with no hold deadline and no hold behind it, in two "
                       "consecutive scans (e.g. identity %02x%02x%02x%02x... at seq %llu): a resolved transfer whose "
                       "entry was set back to PENDING. No reaper clears it; it pins the open-hold floor (history "
                       "purge, dedup reclaim) and a late commit of the id would read it as open. See "
                       "orphan_pending_identities.\n",
                       tag != nullptr ? tag : "check", (unsigned long long)confirmed, confirmed == 1 ? "y" : "ies",
                       example->id[0], example->id[1], example->id[2], example->id[3],
                       (unsigned long long)example->seq);
  }
  // 6. Keep this scan (cut) for the next check.
  free(st->previous);
  st->previous = nullptr;
  st->previous_count = 0;
  // The cut keeps the smallest ids, as the list is sorted. An orphan beyond it can't be confirmed
  // by the next check.
  uint32_t keep = uint32_t(std::min<size_t>(now.size(), ORPHAN_REMEMBER_MAX));
  if (keep != 0) {
    st->previous = static_cast<OrphanPending*>(malloc(sizeof(OrphanPending) * keep));
    // When the allocation fails nothing is remembered, and the next check confirms nothing but
    // starts afresh.
    if (st->previous != nullptr) {
      memcpy(st->previous, now.data(), sizeof(OrphanPending) * keep);
      st->previous_count = keep;
    }
  }
  st->last_result.store(confirmed);
  // Cleared last, when the list and the result are in place, since the next check reads and frees
  // them as soon as it gets the flag.
  st->busy.store(0);
  return confirmed;
}

// Doesn't look at the busy flag, so no check may be running. The pointer is nulled, which makes a
// second call harmless.
void engine_orphan_pending_free(LedgerEngine* engine) {
  if (engine == nullptr) return;
  free(engine->orphans.previous);
  engine->orphans.previous = nullptr;
  engine->orphans.previous_count = 0;
}
