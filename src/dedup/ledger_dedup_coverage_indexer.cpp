// The coverage indexer's rings, publish, coverage walk and adaptive batch.
// Invariant: the cursor and the tier's durable coverage move only to a frame all of whose final identities were
// proven in the tier or published by this cycle before the move; lookup doubts fail the walk.
// Called through the engine's indexer entries (start/shutdown, the evictor thread, producers on writer/apply/expiry
// threads, WAL reclaim); the node's objects and the engine-only acts come through the services record.
#include "dedup/ledger_dedup_coverage_indexer.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "dedup/ledger_dedup_store.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_pidx_checkpoint.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

constexpr const char* COMPONENT = "dedup";

// Test seam, per process: called by a producer that has taken the ring and not yet written its slot.
std::atomic<DedupPushHook> g_push_hook{nullptr};
std::atomic<void*> g_push_hook_ctx{nullptr};

// Finality is a range test on the numeric order of the phase values: both ends count, and so does
// whatever lies between them. A new phase placed inside that range would be published and demanded
// by the walk as a final outcome.
bool final_phase(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }

uint64_t mono_ms() { return ledger_mono_ns() / 1000000ULL; }

// A failed exchange reloads cur, so the loop also ends when another thread has already stored
// something as large. With cur 5 and v 8, a racing store of 9 makes the next test 8 > 9 and leaves
// the 9 in place.
void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load();
  while (v > cur && !a.compare_exchange_weak(cur, v)) {
  }
}

// Without the callback the answer is 0, not applied. The stall and expire paths then wait, since
// both need an answer of exactly 1 before they halt or count a frame as covered.
uint32_t frame_applied(const DedupServices* s, uint64_t seq) {
  return s->frame_applied != nullptr ? s->frame_applied(s->context, seq) : 0;
}

uint64_t applied_seq(const DedupServices* s) { return s->applied_seq != nullptr ? s->applied_seq->load() : 0; }

bool owner_halted(const DedupServices* s) { return s->halted != nullptr && s->halted(s->context) != 0; }

// A missing source reads as 0, which run_cycle takes to mean that no frame has been published, so
// it skips the walk.
uint64_t published_seq(const DedupServices* s) { return s->published_seq != nullptr ? s->published_seq->load() : 0; }

void halt(const DedupServices* s, const char* component, const char* event, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The argument list is handed on as a va_list and ended right after the call, so the callback must
// finish with it before returning. With no callback this does nothing and control returns to the
// caller, which therefore has to leave its own path sensibly after calling it.
void halt(const DedupServices* s, const char* component, const char* event, const char* fmt, ...) {
  if (s->halt == nullptr) return;
  va_list args;
  va_start(args, fmt);
  s->halt(s->context, component, event, fmt, args);
  va_end(args);
}

// Decides what happens to an entry once it has been published. Under "d1" or "both" it joins the
// deferred ring and is tombstoned later; under other owners it stays resident and gets the durable
// flag.
bool owner_defers(const DedupServices* s) {
  const char* o = s->config->reclaim_owner;
  return strcmp(o, "d1") == 0 || strcmp(o, "both") == 0;
}

bool store_persists(const DedupServices* s) {
  const DedupStoreHandle* store = s->store;
  return store != nullptr && store->ops != nullptr && store->ops->persist_batch_uncovered != nullptr;
}

uint32_t partition_of(const DedupServices* s, const uint8_t* id) {
  return partition_id_from_digest(id, s->partition_index->partition_count);
}

// A copy of the identity's resident entry taken under its partition lock; false when none is used.
bool resident_copy(const DedupServices* s, const uint8_t* id, PartitionEntry* out) {
  // The copy lets callers decide without holding the lock, but the entry may change as soon as the
  // lock is dropped. Whoever acts on the copy later must check the sequence again under the lock,
  // as mark_durable_locked and the tombstone call do.
  PartitionIndex* index = s->partition_index;
  if (index->slabs == nullptr) return false;
  uint32_t p = partition_of(s, id);
  partition_lock(&index->slabs[p]);
  PartitionEntry* e = partition_probe(index, id, p);
  bool used = e != nullptr && e->state == PARTITION_SLOT_USED;
  if (used) *out = *e;
  partition_unlock(&index->slabs[p]);
  return used;
}

// Sets the durable bit when the resident entry is still used, final and at seq; the caller holds its partition.
void mark_durable_locked(PartitionIndex* index, const uint8_t* id, uint32_t partition, uint64_t seq) {
  // The entry is probed afresh because it may have changed between being copied for the publish
  // and this call. If the copy was published at 10 and the slot now holds an outcome at 12, the
  // flag stays off, so it does not vouch for a version that was not in that batch.
  PartitionEntry* e = partition_probe(index, id, partition);
  if (e != nullptr && e->state == PARTITION_SLOT_USED && final_phase(e->phase) && e->seq == seq) {
    e->flags |= DEDUP_ENTRY_FLAG_DURABLE;
  }
}

void mark_durable(const DedupServices* s, const uint8_t* id, uint64_t seq) {
  PartitionIndex* index = s->partition_index;
  if (index->slabs == nullptr) return;
  uint32_t p = partition_of(s, id);
  partition_lock(&index->slabs[p]);
  mark_durable_locked(index, id, p, seq);
  partition_unlock(&index->slabs[p]);
}

// An identity with its partition, for passes that take each partition's lock once for all of its identities:
// the writers stage under the same locks, so one acquisition per identity makes the indexer queue behind them.
struct PartitionedId {
  uint32_t partition;
  uint32_t at;  // position in the source list, so a partition's identities keep their order
};

// The positions 0..n-1 ordered by partition, ties in their original order.
template <typename PartitionOf>
void order_by_partition(std::vector<PartitionedId>* out, size_t n, PartitionOf partition_of_at) {
  out->resize(n);
  for (size_t i = 0; i < n; i++)
    (*out)[i] = PartitionedId{partition_of_at(i), uint32_t(i)};
  // std::sort is not stable, so the position has to break ties. Four identities in partitions 5,
  // 2, 5, 2 come out as positions 1, 3, 0, 2.
  std::sort(out->begin(), out->end(), [](const PartitionedId& a, const PartitionedId& b) {
    return a.partition != b.partition ? a.partition < b.partition : a.at < b.at;
  });
}

// Marks every published entry durable, one lock acquisition per partition.
void mark_durable_all(const DedupServices* s, const std::vector<PartitionEntry>& entries) {
  PartitionIndex* index = s->partition_index;
  if (index->slabs == nullptr || entries.empty()) return;
  std::vector<PartitionedId> order;
  order_by_partition(&order, entries.size(), [&](size_t i) { return partition_of(s, entries[i].id); });
  for (size_t i = 0; i < order.size();) {
    uint32_t p = order[i].partition;
    partition_lock(&index->slabs[p]);
    // The inner loop moves the same index as the outer one, consuming the whole run of equal
    // partitions under one lock. The outer loop therefore has no step of its own.
    for (; i < order.size() && order[i].partition == p; i++) {
      const PartitionEntry& e = entries[order[i].at];
      mark_durable_locked(index, e.id, p, e.seq);
    }
    partition_unlock(&index->slabs[p]);
  }
}

// Takes the partition's lock itself, so the caller must come without it. The removal applies just
// to the entry at the given sequence; a slot that has moved to another outcome stays, and removed
// is not raised, which the trim in run_cycle relies on to keep its live count right.
void tombstone_if_seq(const DedupServices* s, const uint8_t* id, uint32_t partition, uint64_t seq, uint64_t* removed) {
  PartitionIndex* index = s->partition_index;
  if (index->slabs == nullptr || partition >= index->partition_count) return;
  partition_lock(&index->slabs[partition]);
  if (partition_tombstone_if_seq(index, id, partition, seq) == 0) {
    if (removed != nullptr) (*removed)++;
  }
  partition_unlock(&index->slabs[partition]);
}

// Queues a published entry for later removal, oldest at the head. A full ring makes room by
// tombstoning its oldest entry now. With capacity 4, head 3 and count 4, slot 3 is removed, head
// becomes 0 and count 3, and the new entry goes to (0 + 3) % 4, slot 3 again. Without a ring the
// entry simply stays resident.
void deferred_push(const DedupServices* s, DedupCoverageIndexer* ix, const PartitionEntry* e, uint64_t* removed) {
  if (ix->deferred == nullptr || ix->deferred_capacity == 0) return;
  if (ix->deferred_count == ix->deferred_capacity) {
    DedupDeferredSlot* old = &ix->deferred[ix->deferred_head];
    tombstone_if_seq(s, old->id, old->partition, old->seq, removed);
    ix->deferred_head = (ix->deferred_head + 1) % ix->deferred_capacity;
    ix->deferred_count--;
  }
  DedupDeferredSlot* slot = &ix->deferred[(ix->deferred_head + ix->deferred_count) % ix->deferred_capacity];
  memcpy(slot->id, e->id, 32);
  slot->partition = partition_of(s, e->id);
  slot->seq = e->seq;
  ix->deferred_count++;
}

// A publish batch of whole partition entries; limit 0 = unlimited.
struct Batch {
  std::vector<PartitionEntry> entries;
  size_t limit = 0;
  bool full() const { return limit != 0 && entries.size() >= limit; }
  // Room grows from 1,024 by doubling, never past the limit; false when memory runs out.
  bool append(const PartitionEntry& e) {
    if (entries.size() == entries.capacity()) {
      size_t room = entries.capacity() == 0 ? DEDUP_INDEX_BATCH_FIRST_ROOM : entries.capacity() * 2;
      if (limit != 0 && room > limit) room = limit;
      // For a batch already at its limit the cap above leaves no new room, so one more slot is
      // granted. The limit is thus not enforced here: callers with a limit ask full() first, and
      // append fails just when memory runs out.
      if (room <= entries.size()) room = entries.size() + 1;
      try {
        entries.reserve(room);
      } catch (...) {
        // A reserve that throws leaves the vector as it was, so the entries collected so far can
        // still be published by the caller.
        return false;
      }
    }
    entries.push_back(e);
    return true;
  }
};

// Persists the batch through the owner's uncovered publish; -1 leaves the batch as it was.
int64_t publish_batch(const DedupServices* s, DedupCoverageIndexer* ix, Batch* batch, uint64_t* removed) {
  // Publishes first and touches the resident entries afterwards. The reverse order could flag as
  // durable, or queue for removal, an entry the tier does not hold. An empty batch returns 0
  // without calling the owner, so callers may flush unconditionally.
  if (batch->entries.empty()) return 0;
  uint64_t t0 = ledger_mono_ns();
  // A missing publish callback gives a nonzero code and so takes the same failure path as a
  // refused publish.
  int rc = s->publish_uncovered != nullptr
               ? s->publish_uncovered(s->context, batch->entries.data(), batch->entries.size())
               : -2;
  uint64_t dt = ledger_mono_ns() - t0;
  // Time is recorded before the result is checked, so a slow publish that fails counts as well.
  // The per-cycle maximum is what the adaptive rule later compares with the configured limit.
  ix->counters.publish_ns_total.fetch_add(dt);
  if (dt > ix->cycle_publish_max_ns) ix->cycle_publish_max_ns = dt;
  raise_to(ix->counters.publish_ns_max, dt);
  if (rc != 0) return -1;
  if (owner_defers(s)) {
    for (const PartitionEntry& e : batch->entries)
      deferred_push(s, ix, &e, removed);
  } else {
    mark_durable_all(s, batch->entries);
  }
  size_t n = batch->entries.size();
  ix->counters.entries.fetch_add(n);
  batch->entries.clear();
  return int64_t(n);
}

// The tier's coverage is advanced first, and the cursor and durable_seq follow only if that
// succeeded. durable_seq is the floor handed to WAL reclaim, so raising it early could release
// frames the tier does not yet cover. A frame at or below the cursor is a successful no-op, which
// lets callers pass 0 when nothing was proven.
int move_coverage(const DedupServices* s, DedupCoverageIndexer* ix, uint64_t frame) {
  if (frame <= ix->cursor) return 0;
  if (dedup_store_coverage_advance(s->store, frame) != 0) return -1;
  ix->cursor = frame;
  ix->counters.durable_seq.store(frame);
  return 0;
}

// A stall_frame of 0 means no stall is open. Once coverage has passed the stalled frame, its cycle
// count and start time are dropped, so a later stall starts its own clock.
void clear_stall_at_or_below(DedupCoverageIndexer* ix, uint64_t seq) {
  if (ix->stall_frame != 0 && ix->stall_frame <= seq) {
    ix->stall_frame = 0;
    ix->stall_cycles = 0;
    ix->stall_start_ms = 0;
    ix->counters.stall_seq.store(0);
    ix->counters.stall_ms.store(0);
  }
}

// Renders the first eight bytes as sixteen lower-case digits plus the terminator, high half first:
// a byte of 0xA3 becomes "a3". The buffer must hold 17 characters.
void hex8(const uint8_t* id, char out[17]) {
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 8; i++) {
    out[2 * i] = digits[id[i] >> 4];
    out[2 * i + 1] = digits[id[i] & 15];
  }
  out[16] = 0;
}

// PROVEN and REPAIRED let the walk go on to the next identity, though a repaired one still has to
// be published before coverage passes its frame. STALLED, WAITING and BATCH_FULL end the walk at
// this frame without failing it, so earlier frames still settle. FAILED makes the whole walk
// return -1.
enum ProveResult { PROVEN, REPAIRED, STALLED, WAITING, BATCH_FULL, FAILED };

// One identity taken off the handoff ring, with its partition and what the probe of its resident entry found.
enum DrainVerdict : uint8_t { DRAIN_TAKE, DRAIN_MOVED_ON, DRAIN_GONE };
// Filled in two passes: id, seq and partition when the slot is read, verdict and entry later under
// the partition's lock. The entry has meaning only with DRAIN_TAKE. DRAIN_MOVED_ON means the slot
// is used but not final, or at another sequence; DRAIN_GONE means no used slot was found.
struct DrainedId {
  uint8_t id[32];
  uint64_t seq;
  uint32_t partition;
  DrainVerdict verdict;
  PartitionEntry entry;  // the resident entry's copy when taken
};
constexpr size_t DRAIN_CHUNK_SLOTS = 65536;  // slots taken off the ring before their partitions are visited

// Carried through one walk. The last_repair fields remember the newest identity put in the batch,
// so a repeated record for it in the same frame is not appended twice; removed collects the
// tombstones made by publishes along the way.
struct WalkState {
  Batch* batch;
  uint64_t removed;
  uint64_t last_repair_seq;
  uint8_t last_repair_id[32];
  bool have_last_repair;
};

// An unprovable identity at frame seq: count, publish the stall, warn or halt.
void stall(const DedupServices* s, DedupCoverageIndexer* ix, uint64_t seq, const LedgerWalDecoded* rec,
           const char* why) {
  ix->counters.stall_retries.fetch_add(1);
  uint64_t now = mono_ms();
  // The walk stops at its first stall, so this counts walks that ended at the same frame. A
  // different frame restarts the count, the clock and the warning timer.
  if (ix->stall_frame == seq) {
    ix->stall_cycles++;
  } else {
    ix->stall_frame = seq;
    ix->stall_cycles = 1;
    ix->stall_start_ms = now;
    ix->stall_last_warn_ms = 0;
  }
  uint64_t ms = now - ix->stall_start_ms;
  ix->counters.stall_seq.store(seq);
  ix->counters.stall_ms.store(ms);
  uint32_t applied = frame_applied(s, seq);
  uint64_t contiguous = applied_seq(s);
  char hex[17];
  hex8(rec->transfer_id, hex);
  // Halting needs all three: the frame is applied, this is at least the third walk stuck here, and
  // 60 seconds have passed since the first. Three walks within 45 seconds only warn. A frame not
  // yet applied does not halt however long it takes, because its outcome may still become visible.
  if (applied == 1 && ix->stall_cycles > 2 && ms >= 60000) {
    ix->counters.stall_halts.fetch_add(1);
    halt(s, COMPONENT, "dedup_index_unaccountable",
         "[dedup-index] frame seq=%llu is APPLIED (the watermark covers it) but identity %s... is still not "
         "terminal there (WAL phase=%u, %s) after %llu ms and %llu walk cycles: this node holds state its "
         "log does not account for. Halting fail-closed. Recovery: restart the node -- it reloads the last "
         "periodic checkpoint, which is built by replaying the committed log (never from live state; live "
         "snapshots are refused while this stall stands), and replays the WAL above it. If this halt "
         "recurs after a restart, the checkpoint itself is suspect: wipe the node and let it rejoin by "
         "snapshot install",
         (unsigned long long)seq, hex, unsigned(rec->phase), why, (unsigned long long)ms,
         (unsigned long long)ix->stall_cycles);
    return;
  }
  // The first two walks at a frame stay silent, as a short wait is ordinary. After that one
  // warning is written at once and then at most one every 10 seconds; a last-warn time of 0 marks
  // a stall not yet warned about.
  if (ix->stall_cycles >= 3 && (ix->stall_last_warn_ms == 0 || now - ix->stall_last_warn_ms >= 10000)) {
    ix->stall_last_warn_ms = now;
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_index_stalled",
                       "[dedup-index] coverage walk STALLED at frame seq=%llu for %llu ms (%llu cycles): the WAL says "
                       "identity %s... is terminal (phase=%u) at this frame, but %s; frame applied=%d "
                       "(applied_contiguous_seq=%llu). Coverage and WAL reclaim are held. %s\n",
                       (unsigned long long)seq, (unsigned long long)ms, (unsigned long long)ix->stall_cycles, hex,
                       unsigned(rec->phase), why, applied == 1 ? 1 : 0, (unsigned long long)contiguous,
                       applied == 1 ? "The frame is applied, so this is state the log does not account for; the "
                                      "engine halts if it persists"
                                    : "Waiting for the frame's apply to become visible");
  }
}

// Queues the resident entry for publishing when the tier lacks it. BATCH_FULL covers both a
// reached limit and failed memory growth. With a limit of 100 and 250 missing identities in one
// frame, the first walk publishes 100 and coverage stays below the frame; later walks find those
// in the tier and add the rest.
ProveResult repair(DedupCoverageIndexer* ix, WalkState* w, uint64_t seq, const PartitionEntry& resident) {
  if (w->batch->full()) return BATCH_FULL;
  if (!w->batch->append(resident)) return BATCH_FULL;
  w->have_last_repair = true;
  w->last_repair_seq = seq;
  memcpy(w->last_repair_id, resident.id, 32);
  ix->counters.repaired.fetch_add(1);
  return REPAIRED;
}

ProveResult prove_identity(const DedupServices* s, DedupCoverageIndexer* ix, WalkState* w, uint64_t seq,
                           const LedgerWalDecoded* rec) {
  // A record whose phase is not final places no demand on the tier, so it does not hold coverage
  // back.
  if (!final_phase(rec->phase)) return PROVEN;
  if (w->have_last_repair && w->last_repair_seq == seq && memcmp(w->last_repair_id, rec->transfer_id, 32) == 0) {
    return PROVEN;
  }
  // One copy of the resident entry, taken here, serves all the decisions below, so they agree with
  // each other even if the slot changes meanwhile. Where the slot is modified, mark_durable checks
  // it again.
  bool expiry = rec->expiry_marker != 0;
  PartitionEntry r{};
  bool has = resident_copy(s, rec->transfer_id, &r);
  PartitionEntry t{};
  // Flag shortcut: a resident entry marked durable at this frame needs no lookup, except one sample in 64.
  if (ix->flag_off.load() == 0 && has && r.seq == seq && final_phase(r.phase) && (r.flags & DEDUP_ENTRY_FLAG_DURABLE)) {
    // The counter spans frames and cycles, so 63 flagged identities pass on the flag alone and the
    // next one is compared with the tier. This is how a wrong flag gets noticed at all.
    if (++ix->flag_sample % DEDUP_INDEX_FLAG_SAMPLE_EVERY != 0) {
      ix->counters.flag_hits.fetch_add(1);
      return PROVEN;
    }
    ix->counters.flag_sampled.fetch_add(1);
    int lk = dedup_store_lookup(s->store, rec->transfer_id, &t);
    if (lk == 1 && t.seq >= seq) return PROVEN;
    // The tier answered and contradicts the flag, so flags are no longer believed and this walk
    // fails. The next one takes the full path for the same identity and repairs it. A lookup
    // error, in contrast, drops through to the ordinary lookup below, which tries once more.
    if (lk >= 0) {
      bool older = lk == 1;
      ix->counters.flag_mismatches.fetch_add(1);
      ix->flag_off.store(1);
      ix->counters.flag_shortcut_off.store(1);
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "dedup_index_flag_mismatch",
                         "[dedup-index] an identity marked durable at frame seq=%llu is %s in the run tier%s; the "
                         "coverage walk's flag shortcut is OFF from now on (every identity is looked up), and the "
                         "full path repairs this one from its resident entry\n",
                         (unsigned long long)seq, older ? "present only at an older position" : "absent",
                         older ? " (a previous admission)" : "");
      return FAILED;
    }
  }
  // A negative answer means the tier could not tell, which is not the same as absent. Treating it
  // as absent could raise a stall, and treating it as present could move coverage over an unproven
  // identity, so the walk fails.
  int lk = dedup_store_lookup(s->store, rec->transfer_id, &t);
  if (lk < 0) {
    ix->counters.skipped.fetch_add(1);
    return FAILED;
  }
  // A tier entry at the frame proves it, and one above it is a later outcome that replaces it. The
  // resident flag is then set, except under "d1", so that a later walk over this frame can skip
  // the lookup; the lock is taken again to do it.
  if (lk == 1 && t.seq >= seq) {
    if (!owner_defers(s) || strcmp(s->config->reclaim_owner, "both") == 0) {
      if (has && final_phase(r.phase) && r.seq == seq) mark_durable(s, rec->transfer_id, seq);
    }
    return PROVEN;
  }
  // With nothing resident, an older tier entry or an expire record is accepted as enough. What
  // remains is a final outcome found neither in memory nor in the tier, and that holds the walk
  // here.
  if (!has) {
    if (lk == 1 || expiry) return PROVEN;
    stall(s, ix, seq, rec, "no resident entry");
    return STALLED;
  }
  if (r.seq > seq) return PROVEN;  // a later outcome supersedes
  if (expiry) {
    if (r.phase == PHASE_PENDING) {
      // The expire record names the generation it was aimed at. If it carries 40 and the pending
      // entry sits at 52, this is a newer reservation that the expire did not touch, so nothing
      // has to be in the tier for this frame.
      if (r.seq != rec->expiry_value) return PROVEN;
      uint32_t applied = frame_applied(s, seq);
      if (applied == 1) {
        uint64_t n = ix->counters.expire_noops.fetch_add(1) + 1;
        ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_index_expire_noop",
                           "[dedup-index] expire frame seq=%llu was applied but its reservation is still PENDING at "
                           "generation %llu: a guard missed and the frame changed nothing; counted covered (%llu so "
                           "far). If peers expired it, this node has diverged.\n",
                           (unsigned long long)seq, (unsigned long long)r.seq, (unsigned long long)n);
        return PROVEN;
      }
      // The expire has not visibly been applied, so the pending entry may still turn into an
      // expired one. Passing the frame now would lose that outcome from the proof; WAITING ends
      // the walk without failure and the next cycle asks again.
      ix->counters.apply_waits.fetch_add(1);
      if (ix->expire_wait_frame == seq) {
        ix->expire_wait_cycles++;
      } else {
        ix->expire_wait_frame = seq;
        ix->expire_wait_cycles = 1;
      }
      // Testing for exactly 3 gives one warning per waited frame, however many cycles follow.
      if (ix->expire_wait_cycles == 3) {
        ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_index_apply_wait",
                           "[dedup-index] the coverage walk has waited 3 cycles at expire frame seq=%llu for the "
                           "applied watermark (applied_contiguous_seq=%llu, answer=%d); coverage and WAL reclaim "
                           "stay held until it moves\n",
                           (unsigned long long)seq, (unsigned long long)applied_seq(s), int(applied));
      }
      return WAITING;
    }
    // Only an entry that expired at this very frame needs to be in the tier for it. Another final
    // phase, or an earlier sequence, means the expire did not produce the resident outcome.
    if (!(r.phase == PHASE_EXPIRED && r.seq == seq)) return PROVEN;
    return repair(ix, w, seq, r);
  }
  // Later sequences have already returned, so what fails here is an older entry or one not yet
  // final. The log says the identity ended at this frame and memory disagrees, which is a stall
  // rather than a repair: publishing the resident entry would store the wrong outcome.
  if (!final_phase(r.phase) || r.seq != seq) {
    char why[96];
    snprintf(why, sizeof(why), "resident phase=%u at seq=%llu", unsigned(r.phase), (unsigned long long)r.seq);
    stall(s, ix, seq, rec, why);
    return STALLED;
  }
  return repair(ix, w, seq, r);
}

void collect_record(const LedgerWalDecoded* record, uint64_t, uint32_t, void* context) {
  static_cast<std::vector<LedgerWalDecoded>*>(context)->push_back(*record);
}

// Publishes the pending batch, then moves coverage to frame; -1 when either fails.
int settle_at(const DedupServices* s, DedupCoverageIndexer* ix, WalkState* w, uint64_t frame) {
  // Repairs must reach the tier before coverage passes their frames. If the publish fails,
  // coverage stays and the next walk meets the same frames again.
  int64_t n = publish_batch(s, ix, w->batch, &w->removed);
  if (n < 0) return -1;
  ix->counters.marked_via_walk.fetch_add(uint64_t(n));
  return move_coverage(s, ix, frame);
}

// Missing frames before `next`: 1 stepped over, 0 walk ends (latched), -1 failed.
int handle_gap(const DedupServices* s, DedupCoverageIndexer* ix, WalkState* w, uint64_t expected, uint64_t next,
               uint64_t last_proven) {
  WalState* wal = s->wal;
  uint64_t reclaimed = wal_reclaimed_through(wal, 0);
  // When armed, everything below the oldest retained frame counts as reclaimed, even if the WAL
  // reports less. With an oldest frame of 500, the value becomes at least 499, and a jump below it
  // is judged as lost frames instead of unused numbers.
  if (ix->gap_armed) {
    uint64_t oldest = wal_oldest_retained_seq(wal, 0);
    if (oldest > 0 && oldest - 1 > reclaimed) reclaimed = oldest - 1;
  }
  // Frames that were not reclaimed yet are missing are holes in the numbering and carry no
  // identities. With frame 101 expected, 105 found and reclaim through 90, frames 101 to 104 are
  // simply stepped over.
  if (reclaimed < expected) {
    ix->counters.holes_stepped.fetch_add(1);
    return 1;
  }
  uint64_t last = next - 1;
  uint64_t coverage = dedup_store_coverage_seq(s->store);
  uint64_t floor = ix->recovery_floor.load();
  // Reclaimed frames can be passed if the tier covers them or recovery rebuilt their identities in
  // memory. When both end below the last missing frame, nothing can vouch for the rest, so the
  // walk ends here and the node is latched.
  if (coverage < last && floor < last) {
    // Later walks meet the same gap again. Remembering its last frame keeps the latch, the
    // counter, the log line and the halt to once per gap, while the return of 0 still holds
    // coverage each time.
    if (ix->last_gap_logged != last) {
      ix->last_gap_logged = last;
      bool marker_written = s->latch_uncovered != nullptr && s->latch_uncovered(s->context, last) == 0;
      ix->counters.coverage_gaps.fetch_add(1);
      bool standalone = s->config->replica_count == 0;
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "dedup_index_coverage_gap",
                         "[dedup-index] cursor=%llu but the WAL resumes at seq=%llu: frames %llu..%llu were reclaimed "
                         "(through %llu) and the tier's coverage (%llu) does not reach them -- their identities "
                         "cannot be proven, coverage will not advance past %llu; node latched dedup-UNCOVERED (marker "
                         "%s)%s. See runbooks.md \"Dedup coverage gap below the D1 cursor\".\n",
                         (unsigned long long)ix->cursor, (unsigned long long)next, (unsigned long long)expected,
                         (unsigned long long)last, (unsigned long long)reclaimed, (unsigned long long)coverage,
                         (unsigned long long)ix->cursor, marker_written ? "written" : "WRITE FAILED",
                         standalone ? "; standalone: engine halted" : "");
      if (standalone) {
        halt(s, COMPONENT, "dedup_index_coverage_gap",
             "[dedup-index] unverifiable WAL gap %llu..%llu below the dedup cursor; halted rather than "
             "re-admit identities it can no longer prove",
             (unsigned long long)expected, (unsigned long long)last);
      }
    }
    return 0;
  }
  // Repairs from frames before the gap are still in the batch. They must be published now, because
  // coverage is about to jump to the end of the gap and would otherwise pass them.
  if (settle_at(s, ix, w, last_proven) != 0) return -1;
  // Here the recovery floor reaches the gap's end but the tier does not. The log can no longer
  // supply these identities, so the resident ones are published from memory before coverage moves.
  // With coverage 200 and the gap ending at 300, entries at 201 to 300 are sent.
  if (coverage < last) {
    uint64_t published = 0;
    int rc = dedup_index_republish_range(ix, s, coverage, last, &published);
    ledger_log_message(rc == 0 ? LOG_LEVEL_WARN : LOG_LEVEL_ERROR, COMPONENT, "dedup_index_republish_rebuilt",
                       "[dedup-index] %s %llu resident identities at or below seq=%llu (rebuilt by recovery, not in "
                       "the tier) before coverage passes them\n",
                       rc == 0 ? "republished" : "FAILED to republish", (unsigned long long)published,
                       (unsigned long long)last);
    if (rc != 0) return -1;
  }
  if (move_coverage(s, ix, last) != 0) return -1;
  clear_stall_at_or_below(ix, last);
  return 1;
}

// The proof over the log from the cursor up to bound: 0 done or ended early, -1 failed.
int coverage_walk(const DedupServices* s, DedupCoverageIndexer* ix, Batch* batch, uint64_t bound, uint64_t* removed) {
  WalLaneCursor cur;
  memset(&cur, 0, sizeof(cur));
  // Without a log or an open cursor nothing is proven and nothing moves, and the cycle is not
  // counted as failed. The batch is empty at this point, since run_cycle published the drain's
  // entries first.
  if (s->wal == nullptr || wal_seq_cursor_open(s->wal, 0, ix->cursor, &cur) != 0) return 0;
  WalkState w{};
  w.batch = batch;
  uint64_t expected = ix->cursor + 1;
  // Stays 0 until a frame is proven, so the settle at the end publishes what is pending but leaves
  // coverage alone.
  uint64_t last_proven = 0;
  int result = 0;
  bool ended = false;
  std::vector<LedgerWalDecoded> records;
  while (!ended) {
    WalFrameHeader h{};
    uint8_t* payload = nullptr;
    uint32_t len = 0;
    int rc = wal_seq_cursor_next(&cur, &h, &payload, &len);
    if (rc < 0) {
      result = -1;
      break;
    }
    if (rc == 0) break;
    uint64_t seq = h.batch_seq;
    // Each payload belongs to the walk and must be freed on every way out of the loop body. Frames
    // below the expected one are skipped because they are already covered; the first one above the
    // bound ends the walk.
    if (seq > bound || seq < expected) {
      free(payload);
      if (seq < expected) continue;
      break;
    }
    if (seq > expected) {
      int g = handle_gap(s, ix, &w, expected, seq, last_proven);
      if (g <= 0) {
        free(payload);
        result = g;
        break;
      }
      // Passing a reclaimed gap moves the cursor to the frame just before this one, and
      // last_proven has to follow. A stepped hole leaves the cursor where it was.
      if (ix->cursor > last_proven) last_proven = ix->cursor;
    }
    expected = seq + 1;
    bool proven = true;
    bool repaired_any = false;
    uint64_t proven_here = 0;
    // Frames of other types are passed without a visit, so they count as proven at once and do not
    // hold back the cursor.
    if (h.frame_type == WAL_FRAME_TYPE_DATA) {
      records.clear();
      int v = wal_frame_visit_terminal_identities(h.ledger_id, seq, payload, len, collect_record, &records);
      // A frame that cannot be read may hold final identities nobody can name, so coverage must
      // not cross it. The walk fails and returns to this frame in the next cycle.
      if (v == WAL_VISIT_UNSUPPORTED || v == WAL_VISIT_MALFORMED) {
        ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "dedup_index_frame_unreadable",
                           "[dedup-index] frame seq=%llu ledger_id=0x%x %s \xE2\x80\x94 coverage halted\n",
                           (unsigned long long)seq, unsigned(h.ledger_id),
                           v == WAL_VISIT_UNSUPPORTED ? "UNSUPPORTED" : "MALFORMED");
        free(payload);
        result = -1;
        break;
      }
      if (v == WAL_VISIT_OK) {
        for (const LedgerWalDecoded& rec : records) {
          ProveResult p = prove_identity(s, ix, &w, seq, &rec);
          if (p == PROVEN) {
            proven_here++;
            continue;
          }
          if (p == REPAIRED) {
            repaired_any = true;
            continue;
          }
          // One unproven identity is enough to stop before this frame, since coverage is a single
          // number and cannot leave a gap. Frames proven earlier keep their result unless the
          // reason was FAILED.
          proven = false;
          if (p == FAILED) result = -1;
          ended = true;
          break;
        }
      }
    }
    free(payload);
    if (!proven) break;
    last_proven = seq;
    ix->counters.frames.fetch_add(1);
    if (!repaired_any) ix->counters.proven.fetch_add(proven_here);
    clear_stall_at_or_below(ix, seq);
    // A full batch is settled at a frame boundary, where every identity of the frame is either
    // proven or in the batch. This empties the batch for the next frame and lets coverage advance
    // in steps during a long walk.
    if (batch->full() && settle_at(s, ix, &w, seq) != 0) {
      result = -1;
      break;
    }
  }
  wal_seq_cursor_close(&cur);
  *removed += w.removed;
  // After a failure the pending repairs are not published and the cursor stays at the last settled
  // frame. Nothing is lost by this, because the next walk reads those frames again.
  if (result < 0) return -1;
  if (settle_at(s, ix, &w, last_proven) != 0) return -1;
  return 0;
}

void log_adapt(DedupCoverageIndexer* ix, uint32_t from, const DedupAdaptOutput& out, uint64_t backlog,
               uint64_t previous, uint32_t base, uint32_t ceiling) {
  uint64_t now = mono_ms();
  // At most one line in five seconds. Changes in between are counted and reported with the next
  // line.
  if (ix->last_adapt_log_ms != 0 && now - ix->last_adapt_log_ms < 5000) {
    ix->adapt_changes_unlogged++;
    return;
  }
  ix->last_adapt_log_ms = now;
  // The log level hangs on the text of the reason: the shrink reason in the adapt step contains
  // this setting's name. Rewording it there would turn the warning into an ordinary information
  // line.
  bool slow = strstr(out.reason, "dedup_evict_publish_max_ms") != nullptr;
  ledger_log_message(slow ? LOG_LEVEL_WARN : LOG_LEVEL_INFO, COMPONENT, "dedup_index_batch_adapt",
                     "[dedup-index] publish batch %u -> %u (%s): backlog %llu identities (previous cycle %llu), "
                     "slowest publish this cycle %.1f ms, base %u (dedup_evict_max_batch), ceiling %u; %u more "
                     "change(s) since the last line (dedup_index_batch_grow_total / _shrink_total count them all)\n",
                     from, out.batch, out.reason, (unsigned long long)backlog, (unsigned long long)previous,
                     double(ix->cycle_publish_max_ns) / 1e6, base, ceiling, ix->adapt_changes_unlogged);
  ix->adapt_changes_unlogged = 0;
}

// One cycle with the given limit (0 unlimited); adapt runs the adaptive rule afterwards.
int64_t run_cycle(DedupCoverageIndexer* ix, const DedupServices* s, size_t limit, bool adapt, uint32_t base,
                  uint32_t ceiling) {
  // Held for the whole cycle. The cursor, the deferred ring, the stall and wait fields and the
  // adaptive values changed inside the cycle are ordinary fields and rely on it; producers do not
  // take it and meet the cycle only at the ring's atomics.
  std::lock_guard<std::mutex> hold(ix->mutex);
  ix->cycle_publish_max_ns = 0;
  Batch batch;
  batch.limit = limit;
  uint64_t removed = 0;
  uint64_t published = 0;
  bool capped = false;
  bool failed = false;
  uint64_t highest_taken = 0;
  PartitionIndex* index = s->partition_index;
  // The walk below goes only as far as the frames published before this drain: theirs are the identities the drain
  // takes. A frame published while the cycle runs is walked by the next one, after the drain took its identities;
  // walking it now would look each of them up in the tier, repair it and publish it a second time when the next
  // drain takes it off the ring.
  uint64_t published_before_drain = published_seq(s);

  // a. Drain the handoff ring, a chunk of slots at a time, each chunk's identities probed partition by partition.
  if (ix->ring != nullptr && index->slabs != nullptr) {
    uint64_t taken = 0;
    std::vector<DrainedId> chunk;
    std::vector<PartitionedId> order;
    bool ring_empty = false;
    chunk.reserve(DRAIN_CHUNK_SLOTS);
    while (!failed && !ring_empty && !capped) {
      chunk.clear();
      while (chunk.size() < DRAIN_CHUNK_SLOTS) {
        // The limit counts slots taken, including those that turn out to need no publish. With a
        // limit of 100000 the first chunk takes 65536 and the second 34464, and then the cycle is
        // marked as capped.
        if (limit != 0 && taken >= limit) {
          capped = true;
          break;
        }
        DedupHandoffSlot* slot = &ix->ring[ix->consumer.load() & ix->ring_mask];
        // Pairs with the release store in push: once the number is seen as nonzero, the 32 bytes
        // of the identity are complete. Zero also describes a slot whose producer has reserved it
        // but not finished, and the drain stops there to keep ring order.
        uint64_t seq_plus_one = slot->seq_plus_one.load(std::memory_order_acquire);
        if (seq_plus_one == 0) {
          ring_empty = true;
          break;
        }
        DrainedId d;
        memcpy(d.id, slot->id, 32);
        // The slot is given back only after the identity has been copied, because a producer may
        // overwrite it as soon as the zero becomes visible.
        slot->seq_plus_one.store(0, std::memory_order_release);
        ix->consumer.fetch_add(1);
        ix->counters.decoded.fetch_add(1);
        taken++;
        // Producers store the sequence plus one, so that zero can mean an empty slot.
        d.seq = seq_plus_one - 1;
        d.partition = partition_of(s, d.id);
        if (d.seq > highest_taken) highest_taken = d.seq;
        chunk.push_back(d);
      }
      // Probe partition by partition, one lock acquisition each.
      order_by_partition(&order, chunk.size(), [&](size_t i) { return chunk[i].partition; });
      for (size_t k = 0; k < order.size();) {
        uint32_t p = order[k].partition;
        partition_lock(&index->slabs[p]);
        for (; k < order.size() && order[k].partition == p; k++) {
          DrainedId& d = chunk[order[k].at];
          PartitionEntry* e = partition_probe(index, d.id, p);
          // The ring holds just an identity and a sequence, so the slot is checked against the
          // current entry. One that has since changed sequence is passed over here, and its newer
          // outcome is left to its own ring slot or to the walk.
          bool used = e != nullptr && e->state == PARTITION_SLOT_USED;
          if (!used) {
            d.verdict = DRAIN_GONE;
          } else if (!final_phase(e->phase) || e->seq != d.seq) {
            d.verdict = DRAIN_MOVED_ON;
          } else {
            d.verdict = DRAIN_TAKE;
            d.entry = *e;
          }
        }
        partition_unlock(&index->slabs[p]);
      }
      // The batch takes the entries in ring order (the deferred-removal trim goes oldest published first); a full
      // batch is published with no partition lock held.
      for (size_t i = 0; i < chunk.size() && !failed; i++) {
        const DrainedId& d = chunk[i];
        if (d.verdict != DRAIN_TAKE) {
          (d.verdict == DRAIN_GONE ? ix->counters.replay_dups : ix->counters.skipped).fetch_add(1);
          continue;
        }
        if (batch.full()) {
          int64_t n = publish_batch(s, ix, &batch, &removed);
          if (n < 0) {
            // Identities already taken are not put back on the ring. The walk is skipped in this
            // cycle, and a later one looks them up from their frames and repairs what is missing.
            failed = true;
            break;
          }
          published += uint64_t(n);
          ix->counters.marked_via_queue.fetch_add(uint64_t(n));
        }
        if (!batch.append(d.entry)) {
          failed = true;
          break;
        }
        ix->counters.terminal.fetch_add(1);
      }
    }
  }
  // b. Publish what the drain collected.
  if (!failed) {
    int64_t n = publish_batch(s, ix, &batch, &removed);
    if (n < 0) {
      failed = true;
    } else {
      published += uint64_t(n);
      ix->counters.marked_via_queue.fetch_add(uint64_t(n));
    }
  }
  // c, d. Walk the log; identities of frames above what was drained may still be on the ring when capped.
  if (!failed) {
    uint64_t bound = published_before_drain;
    bool skip = bound == 0;  // nothing published yet: no frame may be proven
    if (capped) {
      // The highest frame taken may have been drained only in part, so a capped cycle walks to the
      // one below it. With cursor 100, highest 120 and 150 published, the bound is 119; with
      // highest 101 there is nothing left between and the walk is skipped.
      if (highest_taken < 2 || ix->cursor >= highest_taken - 1) {
        skip = true;
      } else if (highest_taken - 1 < bound) {
        bound = highest_taken - 1;
      }
    }
    if (!skip) {
      // The walk reports success or failure but no count, so its publishes, including those for a
      // reclaimed gap, are measured by how far the entries counter grew.
      uint64_t before = ix->counters.entries.load();
      if (coverage_walk(s, ix, &batch, bound, &removed) != 0) failed = true;
      published += ix->counters.entries.load() - before;
    }
  }
  // e. Deferred-removal trim down to the hot target.
  uint64_t target = s->config->dedup_hot_target_entries;
  // Runs after a failed cycle too, because the ring holds entries whose publish had already
  // succeeded, so dropping them from memory loses nothing.
  if (owner_defers(s) && ix->deferred != nullptr && target != 0 && index->slabs != nullptr) {
    uint64_t live = 0;
    for (uint32_t p = 0; p < index->partition_count; p++) live += index->slabs[p].live.load();
    while (ix->deferred_count > 0 && live > target) {
      DedupDeferredSlot* oldest = &ix->deferred[ix->deferred_head];
      uint64_t before = removed;
      tombstone_if_seq(s, oldest->id, oldest->partition, oldest->seq, &removed);
      // A slot that had moved on is not removed, so live stays as it is, yet its ring entry is
      // discarded all the same. The loop thus ends even if no removal succeeds.
      if (removed > before) live--;
      ix->deferred_head = (ix->deferred_head + 1) % ix->deferred_capacity;
      ix->deferred_count--;
    }
  }
  ix->counters.hot_removals.fetch_add(removed);
  // f. Backlog.
  uint64_t backlog = ix->counters.pushed.load() - ix->counters.decoded.load();
  ix->counters.backlog.store(backlog);
  // g. Adapt.
  if (adapt) {
    uint64_t publish_max_ms = s->config->dedup_evict_publish_max_ms == 0 ? 1000 : s->config->dedup_evict_publish_max_ms;
    DedupAdaptInput in{ix->batch, base, ceiling, uint8_t(capped), uint8_t(failed), backlog, ix->previous_backlog,
                       ix->cycle_publish_max_ns, publish_max_ms * 1000000ULL};
    DedupAdaptOutput out{};
    engine_dedup_index_adapt_step(&in, &out);
    // Updated only after the input was built, so the step and the log line still see the previous
    // cycle's value through in. The new batch size applies from the next cycle, as this one has
    // already run.
    ix->previous_backlog = backlog;
    uint32_t from = ix->batch;
    ix->batch = out.batch;
    if (out.batch > ix->batch_hwm) ix->batch_hwm = out.batch;
    ix->counters.batch.store(ix->batch);
    ix->counters.batch_hwm.store(ix->batch_hwm);
    if (out.direction != 0) {
      (out.direction > 0 ? ix->counters.batch_grows : ix->counters.batch_shrinks).fetch_add(1);
      log_adapt(ix, from, out, backlog, in.previous_backlog, base, ceiling);
    }
  }
  if (capped && !failed) ix->counters.cap_hits.fetch_add(1);
  uint64_t pub = published_seq(s);
  // The cursor may be ahead of the published number, for instance right after seeding. The test
  // keeps the unsigned subtraction from wrapping to a huge lag.
  ix->counters.lag.store(pub > ix->cursor ? pub - ix->cursor : 0);
  if (failed) return -1;
  return int64_t(published + removed);
}

bool may_run(DedupCoverageIndexer* ix, const DedupServices* s) { return store_persists(s) && ix->active.load() != 0; }

// Producers run on writer, apply and expiry threads without the indexer's mutex: the ring stands until the
// owner's shutdown has joined every one of them.
void push(DedupCoverageIndexer* ix, const uint8_t* id, uint64_t seq) {
  DedupHandoffSlot* ring = ix->ring;
  // Sequence 0 is refused and so is everything before activation. The acquire load pairs with the
  // release store in dedup_index_activate, so a producer that sees the indexer active also sees
  // what was set up before it.
  if (ix->active.load(std::memory_order_acquire) == 0 || ring == nullptr || id == nullptr || seq == 0) return;
  DedupPushHook hook = g_push_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(g_push_hook_ctx.load(std::memory_order_acquire));
  // The atomic increment gives each producer its own position, and the mask turns it into a slot.
  uint64_t pos = ix->producer.fetch_add(1);
  DedupHandoffSlot* slot = &ring[pos & ix->ring_mask];
  // A nonzero slot has not been drained yet, so the ring is full at this position. The identity is
  // dropped and counted rather than making the producer wait; the coverage walk meets it again in
  // its WAL frame.
  if (slot->seq_plus_one.load(std::memory_order_acquire) != 0) {
    ix->counters.overflow.fetch_add(1);
    return;
  }
  // The identity is written before the number is released, since a nonzero number is the
  // consumer's sign that the slot can be read.
  memcpy(slot->id, id, 32);
  slot->seq_plus_one.store(seq + 1, std::memory_order_release);
  ix->counters.pushed.fetch_add(1);
}

}  // namespace

// Rounds up to a power of two, because slots are found by masking with slots - 1. A setting of
// 5000 gives 8192 if the maximum allows it, and 0 selects the default.
uint64_t engine_dedup_index_ring_slots_for(uint32_t configured) {
  if (configured == 0) return DEDUP_INDEX_RING_DEFAULT_SLOTS;
  uint64_t n = 1;
  while (n < configured && n < DEDUP_INDEX_RING_MAX_SLOTS) n <<= 1;
  return n;
}

uint32_t engine_dedup_index_deferred_slots_for(uint64_t hot_target) {
  if (hot_target < DEDUP_INDEX_DEFERRED_MIN) return DEDUP_INDEX_DEFERRED_MIN;
  if (hot_target > DEDUP_INDEX_DEFERRED_MAX) return DEDUP_INDEX_DEFERRED_MAX;
  return uint32_t(hot_target);
}

// The upper end for the adaptive batch. Without an explicit setting it is 16 times the base, so
// 4096 gives 65536, and 1048576 for a base above 65536. An eighth of the hard entry limit caps it:
// 400000 allows 50000. The result is not below the base, so a base of 60000 then returns 60000 and
// leaves no room to adapt. A base of 0, meaning unlimited, returns 0.
uint32_t engine_dedup_index_batch_ceiling(const NodeConfig* config) {
  uint64_t base = config->dedup_evict_max_batch;
  if (base == 0) return 0;
  uint64_t top;
  if (config->dedup_evict_adaptive_max_batch != 0) {
    top = config->dedup_evict_adaptive_max_batch;
    if (top > DEDUP_INDEX_RING_MAX_SLOTS) top = DEDUP_INDEX_RING_MAX_SLOTS;
  } else {
    top = base <= 65536 ? 16 * base : 1048576;
  }
  if (config->dedup_hot_hard_limit_entries != 0 && top > config->dedup_hot_hard_limit_entries / 8) {
    top = config->dedup_hot_hard_limit_entries / 8;
  }
  return uint32_t(top > base ? top : base);
}

// A calculation without state: the caller keeps the batch and the previous backlog. The cases are
// ordered by urgency, so a failure outranks a slow publish, and a slow publish outranks growth
// even when the backlog is large.
void engine_dedup_index_adapt_step(const DedupAdaptInput* in, DedupAdaptOutput* out) {
  uint32_t b = in->base;
  uint32_t t = in->ceiling > b ? in->ceiling : b;
  out->direction = 0;
  out->reason = "unchanged";
  if (t == b) {
    out->batch = b;
    return;
  }
  // The starting value is first pulled into the range from base to ceiling, and the direction
  // below is measured from it, not from the raw input.
  uint64_t f = in->batch < b ? b : (in->batch < t ? in->batch : t);
  auto clamp = [&](uint64_t v) { return uint32_t(v < b ? (b < t ? b : t) : (v < t ? v : t)); };
  uint32_t result;
  const char* reason;
  if (in->failed) {
    result = b;
    reason = "reset: the cycle failed";
  } else if (in->slowest_publish_ns > in->publish_max_ns) {
    result = clamp(f / 2);
    reason = "shrink: a publish took longer than dedup_evict_publish_max_ms";
  } else if (in->capped) {
    // Growth needs a capped cycle, two batches waiting and a backlog that is not falling. With
    // base 1000, ceiling 16000 and batch 2000, a backlog of 5000 after 4500 gives 4000; after 6000
    // the batch stays at 2000, since the present size is already catching up.
    if (in->backlog >= 2 * f && in->backlog >= in->previous_backlog) {
      result = clamp(2 * f);
      reason = "grow: the cycle was capped and the backlog holds 2+ batches";
    } else {
      result = clamp(f);
      reason = "unchanged";
    }
  } else if (in->backlog < f / 4) {
    // Reached only when the cycle was not capped. With a batch of 2000, a backlog under 500 halves
    // it to 1000; the gap between this threshold and the one for growth keeps the size from
    // swinging.
    result = clamp(f / 2);
    reason = "shrink: the cycle drained the backlog";
  } else {
    result = clamp(f);
    reason = "unchanged";
  }
  out->batch = result;
  // Taken after clamping, so growing at the ceiling or shrinking at the base counts as no change
  // and the caller neither counts nor logs it.
  out->direction = result > f ? 1 : (result < f ? -1 : 0);
  out->reason = out->direction == 0 ? "unchanged" : reason;
}

int dedup_index_init(DedupCoverageIndexer* ix, const DedupServices* s) {
  // Makes a repeated init release the earlier rings first. The ring pointers must therefore be
  // null or come from an earlier init.
  dedup_index_free(ix, s);
  uint64_t slots = engine_dedup_index_ring_slots_for(s->config->dedup_index_queue_slots);
  ix->ring = new (std::nothrow) DedupHandoffSlot[slots];
  if (ix->ring == nullptr) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_index_q_alloc_failed",
                       "[dedup-index] handoff queue alloc failed; indexer cannot run\n");
    return -1;
  }
  for (uint64_t i = 0; i < slots; i++) {
    ix->ring[i].seq_plus_one.store(0);
    memset(ix->ring[i].id, 0, 32);
  }
  ix->ring_slots = slots;
  ix->ring_mask = slots - 1;
  ix->producer.store(0);
  ix->consumer.store(0);
  // Backlog is computed as pushed minus decoded, so both restart together with the empty ring.
  ix->counters.pushed.store(0);
  ix->counters.overflow.store(0);
  ix->counters.decoded.store(0);
  uint32_t cap = engine_dedup_index_deferred_slots_for(s->config->dedup_hot_target_entries);
  ix->deferred = static_cast<DedupDeferredSlot*>(calloc(cap, sizeof(DedupDeferredSlot)));
  if (ix->deferred == nullptr) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_index_ring_alloc_failed",
                       "[dedup-index] deferred-removal ring alloc failed (%llu slots); hot-tier trim disabled this "
                       "run\n",
                       (unsigned long long)cap);
    return -1;
  }
  ix->deferred_capacity = cap;
  ix->deferred_head = 0;
  ix->deferred_count = 0;
  // Installed last, once both rings exist. An init that fails earlier leaves the index without
  // this hook, and dedup_index_free releases a ring that was already allocated.
  s->partition_index->terminal_user = ix;
  s->partition_index->terminal_hook = dedup_index_terminal_hook;
  return 0;
}

void dedup_index_free(DedupCoverageIndexer* ix, const DedupServices* s) {
  // The hook is removed before the ring it feeds is deleted, and only if it is this indexer's own
  // function. The pointers are nulled afterwards, so a second call does no harm.
  if (s->partition_index->terminal_hook == dedup_index_terminal_hook) {
    s->partition_index->terminal_hook = nullptr;
    s->partition_index->terminal_user = nullptr;
  }
  delete[] ix->ring;
  ix->ring = nullptr;
  ix->ring_slots = 0;
  ix->ring_mask = 0;
  free(ix->deferred);
  ix->deferred = nullptr;
  ix->deferred_capacity = 0;
  ix->deferred_head = 0;
  ix->deferred_count = 0;
}

namespace {
// The caller holds ix->mutex. The cursor and the reclaim floor are set to the same value without
// writing to the tier, so the caller must pass a frame that is already covered. An open stall is
// dropped, because it belonged to the old position.
void seed_locked(DedupCoverageIndexer* ix, uint64_t seq, const char* source) {
  ix->cursor = seq;
  ix->counters.durable_seq.store(seq);
  ix->stall_frame = 0;
  ix->stall_cycles = 0;
  ix->stall_start_ms = 0;
  ix->counters.stall_seq.store(0);
  ix->counters.stall_ms.store(0);
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "dedup_index_cursor_seeded", "[dedup-index] cursor %s at %llu (source=%s)\n",
                     strcmp(source, "install") == 0 ? "reseeded" : "seeded", (unsigned long long)seq, source);
}
}  // namespace

void dedup_index_seed_cursor(DedupCoverageIndexer* ix, uint64_t seq) {
  std::lock_guard<std::mutex> hold(ix->mutex);
  // TODO: with seq 0 the evictor's legacy low-water seq is the next source; the evictor has none yet.
  seed_locked(ix, seq, seq != 0 ? "coverage" : "fresh");
}

// For a caller that already holds ix->mutex. Forgetting the last reported gap lets a gap ending at
// the same frame be latched and logged again after the install.
void dedup_index_reseed_locked(DedupCoverageIndexer* ix, uint64_t seq) {
  ix->last_gap_logged = 0;
  seed_locked(ix, seq, "install");
}

void dedup_index_arm_gap_check(DedupCoverageIndexer* ix, const DedupServices* s) {
  const NodeConfig& c = *s->config;
  // The snapshot directory is used when it is set and holds a store, otherwise the data directory.
  const char* dir = c.snapshot_dir[0] != 0 && pidx_store_exists(c.snapshot_dir) ? c.snapshot_dir : c.data_dir;
  uint64_t ckpt_seq = 0, delegated = 0;
  uint64_t coverage = s->store != nullptr ? dedup_store_coverage_seq(s->store) : 0;
  std::lock_guard<std::mutex> hold(ix->mutex);
  // Armed when the checkpoint counts on the tier for more than it covers, for example 500
  // delegated against a coverage of 300. If the checkpoint cannot be read, the check is disarmed
  // and handle_gap relies on the WAL's own reclaim mark.
  if (pidx_store_peek_coverage(dir, &ckpt_seq, &delegated) == 0 && coverage < delegated) {
    ix->gap_armed = 1;
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_index_gap_armed",
                       "[dedup-index] the tier's coverage (%llu) is below what the live checkpoint delegated to it "
                       "(%llu): frames below the oldest retained WAL frame are treated as reclaimed, never as holes\n",
                       (unsigned long long)coverage, (unsigned long long)delegated);
  } else {
    ix->gap_armed = 0;
  }
}

// The walk reads lane 0 alone, so a second WAL lane rules the indexer out. A store that can
// persist uncovered batches, a hot target, the WAL index setting and a zero mirror value are
// needed as well.
int dedup_index_will_activate(const DedupServices* s) {
  const NodeConfig& c = *s->config;
  return store_persists(s) && c.dedup_hot_target_entries != 0 && c.dedup_eviction_wal_index &&
                 c.wal_lane_count < 2 && s->mirror == 0
             ? 1
             : 0;
}

int dedup_index_note_prestart_reclaim(DedupCoverageIndexer* ix, const DedupServices* s, uint64_t seq) {
  std::lock_guard<std::mutex> hold(ix->mutex);
  if (ix->active.load() != 0) return 0;
  // Judged once, on the first call, and kept, since reclaim itself moves the oldest retained
  // frame. With coverage 200, an oldest frame of 201 joins up and is coverable; 205 leaves 201 to
  // 204 in doubt, and an empty or unknown log is not coverable.
  if (!ix->prestart_checked) {
    ix->prestart_checked = 1;
    uint64_t oldest = s->wal != nullptr ? wal_oldest_retained_seq(s->wal, 0) : 0;
    uint64_t coverage = s->store != nullptr ? dedup_store_coverage_seq(s->store) : 0;
    ix->prestart_coverable = oldest != 0 && oldest <= coverage + 1 ? 1 : 0;
    if (!ix->prestart_coverable) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_prestart_reclaim_gap",
                         "[dedup-index] WAL reclaim before ledger_start: the WAL resumes at seq=%llu (0 = unknown) but "
                         "the tier covers only through %llu, so this process cannot vouch for the frames in between; "
                         "ledger_start's coverage walk decides about them\n",
                         (unsigned long long)oldest, (unsigned long long)coverage);
    }
  }
  // Keeps the highest frame reclaimed, and only while the range is coverable; dedup_index_activate
  // later publishes up to it. The return of 1 tells the caller that the indexer was not yet
  // active, and 0 that nothing was recorded.
  if (ix->prestart_coverable && seq > ix->prestart_reclaimed) ix->prestart_reclaimed = seq;
  return 1;
}

void dedup_index_activate(DedupCoverageIndexer* ix, const DedupServices* s) {
  std::lock_guard<std::mutex> hold(ix->mutex);
  // Producers may push from here on, before the range below is published, so outcomes reached
  // meanwhile already go onto the ring.
  ix->active.store(1, std::memory_order_release);
  if (!ix->prestart_coverable || s->store == nullptr) return;
  uint64_t k = dedup_store_coverage_seq(s->store);
  uint64_t r = ix->prestart_reclaimed;
  if (r <= k) return;
  uint64_t published = 0;
  const char* why = nullptr;
  // The resident identities go into the tier before its coverage is raised over them. The cursor
  // is not moved here: the next walk finds the reclaimed frames missing, sees that coverage
  // reaches them and steps over in handle_gap.
  if (dedup_index_republish_range(ix, s, k, r, &published) != 0) {
    why = "publishing its resident identities into the tier failed";
  } else if (dedup_store_coverage_advance(s->store, r) != 0) {
    why = "the coverage watermark could not be made durable";
  }
  ix->counters.prestart_republished.store(published);
  if (why != nullptr) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "dedup_prestart_cover_failed",
                       "[dedup-index] WAL through seq=%llu was reclaimed before ledger_start and the tier covers only "
                       "through %llu; %s, so the coverage walk cannot vouch for that range and will latch "
                       "dedup-uncovered\n",
                       (unsigned long long)r, (unsigned long long)k, why);
    return;
  }
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "dedup_prestart_reclaim_covered",
                     "[dedup-index] WAL through seq=%llu was reclaimed before ledger_start: published %llu resident "
                     "identities at (%llu, %llu] into the tier and advanced its coverage to %llu\n",
                     (unsigned long long)r, (unsigned long long)published, (unsigned long long)k,
                     (unsigned long long)r, (unsigned long long)r);
}

// The largest value means no restriction on a lane. While the indexer is active, lane 0 is held at
// durable_seq, which is an atomic, so reclaim can ask without waiting for a running cycle.
void dedup_index_reclaim_floor(DedupCoverageIndexer* ix, uint64_t floors[16]) {
  for (int i = 0; i < 16; i++) floors[i] = ~uint64_t(0);
  if (ix->active.load() != 0) floors[0] = ix->counters.durable_seq.load();
}

// The context is the indexer that init stored beside the hook. This and the two entries below
// tolerate null and end in push, which applies the remaining checks.
void dedup_index_terminal_hook(void* context, const uint8_t* id, uint64_t seq) {
  if (context != nullptr) push(static_cast<DedupCoverageIndexer*>(context), id, seq);
}

void dedup_index_note_terminal(DedupCoverageIndexer* ix, const uint8_t* id, uint64_t seq) {
  if (ix != nullptr) push(ix, id, seq);
}

void dedup_index_note_expired(DedupCoverageIndexer* ix, const LedgerWalDecoded* record, uint64_t seq) {
  if (ix != nullptr && record != nullptr) push(ix, record->transfer_id, seq);
}

// Publishes resident final entries above lower and up to upper, so 200 and 300 select 201 to 300.
// It does not take ix->mutex itself, because activation and the walk call it while holding it. On
// failure published_out still tells how many had gone through.
int dedup_index_republish_range(DedupCoverageIndexer* ix, const DedupServices* s, uint64_t lower, uint64_t upper,
                                uint64_t* published_out) {
  uint64_t published = 0;
  if (published_out != nullptr) *published_out = 0;
  PartitionIndex* index = s->partition_index;
  if (index->slabs == nullptr) return 0;
  Batch batch;
  uint64_t removed = 0;
  int rc = 0;
  for (uint32_t p = 0; p < index->partition_count && rc == 0; p++) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    for (uint32_t sp = 0; sp < slab->sprig_count && rc == 0; sp++) {
      PartitionSprig* sprig = &slab->sprigs[sp];
      for (uint32_t i = 0; i < sprig->slots; i++) {
        const PartitionEntry& e = sprig->table[i];
        if (e.state != PARTITION_SLOT_USED || !final_phase(e.phase) || e.seq <= lower || e.seq > upper) continue;
        if (!batch.append(e)) {
          // The break leaves just the slot loop; rc ends the two outer ones, after the partition
          // has been unlocked.
          rc = -1;
          break;
        }
      }
    }
    partition_unlock(slab);
    // Flushed between partitions and after unlocking, because publish_batch takes partition locks
    // to flag or tombstone entries. A batch may exceed this size by what one partition
    // contributes.
    if (rc == 0 && batch.entries.size() >= DEDUP_INDEX_BATCH_FIRST_ROOM) {
      int64_t n = publish_batch(s, ix, &batch, &removed);
      if (n < 0) rc = -1;
      else published += uint64_t(n);
    }
  }
  if (rc == 0) {
    int64_t n = publish_batch(s, ix, &batch, &removed);
    if (n < 0) rc = -1;
    else published += uint64_t(n);
  }
  ix->counters.hot_removals.fetch_add(removed);
  if (published_out != nullptr) *published_out = published;
  return rc;
}

int64_t dedup_index_committed(DedupCoverageIndexer* ix, const DedupServices* s, uint32_t max_batch) {
  if (ix == nullptr || s == nullptr) return -1;
  if (owner_halted(s)) return -1;
  if (!may_run(ix, s)) return 0;
  uint32_t base = s->config->dedup_evict_max_batch;
  // The configured batch is a ceiling on the request, and 0 asks for the most allowed. With a base
  // of 5000, requests of 0 and 9000 both become 5000 while 300 stays. With a base of 0 the request
  // is used as given, and 0 then means unlimited.
  uint32_t limit = base != 0 && (max_batch == 0 || max_batch > base) ? base : max_batch;
  return run_cycle(ix, s, limit, false, base, 0);
}

// Returns -1 when halted or failed, and 0 when the indexer may not run, so a caller can tell an
// idle cycle from a broken one.
int64_t dedup_index_committed_adaptive(DedupCoverageIndexer* ix, const DedupServices* s) {
  if (ix == nullptr || s == nullptr) return -1;
  if (owner_halted(s)) return -1;
  if (!may_run(ix, s)) return 0;
  uint32_t base = s->config->dedup_evict_max_batch;
  if (base == 0) {
    ix->batch = 0;
    ix->counters.batch.store(0);
    return run_cycle(ix, s, 0, false, 0, 0);
  }
  uint32_t ceiling = engine_dedup_index_batch_ceiling(s->config);
  // With no room above the base the size is fixed and the adaptive step is not run; the gauges are
  // still kept current.
  if (ceiling <= base) {
    ix->batch = base;
    if (ix->batch_hwm < base) ix->batch_hwm = base;
    ix->counters.batch.store(base);
    ix->counters.batch_hwm.store(ix->batch_hwm);
    return run_cycle(ix, s, base, false, base, ceiling);
  }
  // Brings a size from before the first cycle, or from other settings, back to the base before it
  // is used as a limit.
  if (ix->batch < base || ix->batch > ceiling) ix->batch = base;
  return run_cycle(ix, s, ix->batch, true, base, ceiling);
}

void dedup_index_test_set_push_hook(DedupPushHook hook, void* ctx) {
  // The hook is set after its context and cleared before it, so no producer pairs a hook with a stale context.
  if (hook == nullptr) g_push_hook.store(nullptr, std::memory_order_release);
  g_push_hook_ctx.store(ctx, std::memory_order_release);
  if (hook != nullptr) g_push_hook.store(hook, std::memory_order_release);
}
