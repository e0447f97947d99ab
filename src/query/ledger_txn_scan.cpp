// History record lookups straight from the segments: newest by identity (plain, walking, visible, by phase),
// collect by identity and batch, export pages from a batch seq, and the open-tiered-reservation test.
// Invariant: reads happen only under the directory read lock and only through segment_read_record; a page ends at
// a batch boundary, and a failed read ends a finder or collector with -1 (the visible lookup with -2).
// Called by the get-transaction read, the export cursor and the two-phase and tiered slow paths.
#include "query/ledger_txn_scan.h"

#include <string.h>

#include <algorithm>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_account_snapshot.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_install_hidden.h"
#include "engine/ledger_pending_index.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_transfer.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_segment.h"

namespace {

constexpr uint64_t LOCATION_SLOT_MASK = 0xFFFFFF;

// What a lookup needs of a segment's descriptor, read once under the directory lock: the count first, so the
// bounds (raised by an append before it publishes the count) cover every slot counted.
struct SegmentView {
  uint64_t segment_id;
  uint32_t count;
  uint64_t lowest;
  uint64_t highest;
  bool bounds_valid;
  bool unsorted;
};

SegmentView view_of(const SegmentEntry* e) {
  SegmentView v;
  v.segment_id = e->segment_id;
  v.count = e->count.load(std::memory_order_acquire);
  v.lowest = e->lowest_seq.load(std::memory_order_acquire);
  v.highest = e->highest_seq.load(std::memory_order_acquire);
  v.bounds_valid = e->bounds_trusted != 0;
  v.unsorted = e->unsorted != 0;
  return v;
}

bool same_id(const TxnSegmentRecord& r, const uint8_t id[32]) {
  return memcmp(r.bytes + TxnSegmentRecord::TRANSFER_ID, id, 32) == 0;
}

SegmentDirectory* dir_of(LedgerEngine* engine) {
  if (engine == nullptr || engine->segments == nullptr || engine->segments->table == nullptr) return nullptr;
  return engine->segments;
}

// Scoped directory read lock (plain or yielding walk form).
struct DirReadLock {
  SegmentDirectory* dir;
  DirReadLock(SegmentDirectory* d, bool walk) : dir(d) {
    if (walk) {
      segment_dir_read_lock_walk(dir);
    } else {
      segment_dir_read_lock(dir);
    }
  }
  ~DirReadLock() { segment_dir_read_unlock(dir); }
  DirReadLock(const DirReadLock&) = delete;
  DirReadLock& operator=(const DirReadLock&) = delete;
};

// Whether the record is the identity's current state as the entry, the partition index or the idempotency
// store's cold tier tells.
bool is_evidence(LedgerEngine* engine, const TxnRecordEvidence* evidence, const TxnSegmentRecord& rec) {
  const uint8_t* id = rec.bytes + TxnSegmentRecord::TRANSFER_ID;
  uint64_t seq = txn_record_batch_seq(&rec);
  uint8_t phase = rec.bytes[TxnSegmentRecord::PHASE];
  PartitionEntry found{};
  bool have = false;
  if (evidence->use_entry != 0) {
    if (evidence->entry != nullptr && evidence->entry->state == PARTITION_SLOT_USED) {
      found = *evidence->entry;
      have = true;
    }
  } else if (engine->partition_index.slabs != nullptr && engine->partition_index.partition_count != 0) {
    PartitionIndex* index = &engine->partition_index;
    uint32_t partition = partition_id_from_digest(id, index->partition_count);
    PartitionSlab* slab = &index->slabs[partition];
    partition_lock(slab);
    const PartitionEntry* e = partition_probe(index, id, partition);
    if (e != nullptr && e->state == PARTITION_SLOT_USED) {
      found = *e;
      have = true;
    }
    partition_unlock(slab);
  }
  if (have) return found.seq == seq && found.phase == phase;
  if (engine->dedup_store == nullptr) return false;
  PartitionEntry cold{};
  return dedup_store_lookup(engine->dedup_store, id, &cold) == 1 && cold.seq == seq && cold.phase == phase;
}

// Passes the evidence filter: no filter, or not hidden by install and evidence.
bool passes_evidence(LedgerEngine* engine, const TxnRecordEvidence* evidence, const TxnSegmentRecord& rec,
                     uint64_t segment_id, uint32_t slot) {
  if (evidence == nullptr) return true;
  if (engine_install_hidden_kind(engine, segment_id, slot, &rec) == INSTALL_HIDDEN_KIND_HIDDEN) return false;
  return is_evidence(engine, evidence, rec);
}

struct NewestQuery {
  uint64_t bound;
  int phase;  // -1: any
  const TxnRecordEvidence* evidence;
  const uint8_t* id;
  bool walk;
};

// The newest record matching q: 0 found (out, location), -1 none or a read failure.
int find_newest(LedgerEngine* engine, const NewestQuery& q, TxnSegmentRecord* out, uint64_t* segment_out,
                uint32_t* slot_out) {
  SegmentDirectory* dir = dir_of(engine);
  if (dir == nullptr || out == nullptr || q.id == nullptr) return -1;
  DirReadLock lock(dir, q.walk);
  bool found = false;
  uint64_t best_seq = 0, best_segment = 0;
  uint32_t best_slot = 0;
  for (uint32_t i = 0; i < dir->count; i = q.walk ? segment_dir_walk_next(dir, i) : i + 1) {
    SegmentView v = view_of(&dir->table[i]);
    if (v.count == 0 || (v.bounds_valid && v.lowest != 0 && v.lowest > q.bound)) continue;
    for (uint32_t slot = 1; slot <= v.count; slot++) {
      TxnSegmentRecord rec;
      if (segment_read_record(dir, v.segment_id, slot, &rec) != SEGMENT_READ_OK) return -1;
      uint64_t seq = txn_record_batch_seq(&rec);
      if (seq == 0 || seq > q.bound || !same_id(rec, q.id)) continue;
      if (q.phase >= 0 && rec.bytes[TxnSegmentRecord::PHASE] != uint8_t(q.phase)) continue;
      if (found && seq < best_seq) continue;
      if (!passes_evidence(engine, q.evidence, rec, v.segment_id, slot)) continue;
      *out = rec;
      found = true;
      best_seq = seq;
      best_segment = v.segment_id;
      best_slot = slot;
    }
  }
  if (!found) return -1;
  if (segment_out != nullptr) *segment_out = best_segment;
  if (slot_out != nullptr) *slot_out = best_slot;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Export pages.

struct PageQuery {
  uint64_t first;  // F, at least 1
  uint32_t parts;  // P; below 2 = every record belongs
  uint32_t part;   // R
  bool belongs(uint64_t seq) const { return seq >= first && (parts < 2 || seq % parts == part); }
};

// The batch seq at a slot; false on a read failure.
bool seq_at(SegmentDirectory* dir, uint64_t segment_id, uint32_t slot, TxnSegmentRecord* rec, uint64_t* seq) {
  if (segment_read_record(dir, segment_id, slot, rec) != SEGMENT_READ_OK) return false;
  *seq = txn_record_batch_seq(rec);
  return true;
}

// First slot in [lo, hi] (sorted by seq) whose seq is at least target, hi + 1 when none; -1 on a read failure.
int64_t lower_bound_slot(SegmentDirectory* dir, uint64_t segment_id, uint32_t lo, uint32_t hi, uint64_t target) {
  uint32_t a = lo, b = hi + 1;
  TxnSegmentRecord rec;
  while (a < b) {
    uint32_t mid = a + (b - a) / 2;
    uint64_t s = 0;
    if (!seq_at(dir, segment_id, mid, &rec, &s)) return -1;
    if (s < target) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return a;
}

// Where a sorted segment's walk for F starts: the first slot at or above F, or 1 (and the segment treated as
// unsorted) when a slot before it holds F or more. The slot just before it is checked, and slot 1 too: the search
// itself saw the former below F, while a high record at the head is the usual shape of a mis-sorted segment and
// costs one read to catch. -1 on a read failure.
int64_t sorted_start(SegmentDirectory* dir, const SegmentView& v, uint64_t first, bool* unsorted) {
  int64_t start = lower_bound_slot(dir, v.segment_id, 1, v.count, first);
  if (start <= 1) return start;
  TxnSegmentRecord rec;
  for (uint32_t slot : {uint32_t(start - 1), uint32_t(1)}) {
    uint64_t before = 0;
    if (!seq_at(dir, v.segment_id, slot, &rec, &before)) return -1;
    if (before < first) continue;
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "txn_scan_segment_unordered",
                       "[txn-scan] segment %llu is NOT sorted by batch_seq (slot %u has %llu, at/above the %llu floor "
                       "whose lower bound is slot %u) \xe2\x80\x94 the indexed seek cannot be trusted here; falling "
                       "back to an exhaustive scan of this segment\n",
                       (unsigned long long)v.segment_id, slot, (unsigned long long)before, (unsigned long long)first,
                       uint32_t(start));
    *unsorted = true;
    return 1;
  }
  return start;
}

// In a sorted segment, the first slot after `slot` whose seq is at least target: galloping probes 1, 2, 4, ...
// then a binary search between the last two. count + 1 when none; -1 on a read failure.
int64_t gallop_to(SegmentDirectory* dir, const SegmentView& v, uint32_t slot, uint64_t target) {
  uint64_t below = slot;  // seq at `below` is under target
  uint64_t step = 1;
  TxnSegmentRecord rec;
  for (;;) {
    uint64_t probe = below + step;
    if (probe > v.count) return lower_bound_slot(dir, v.segment_id, uint32_t(below + 1), v.count, target);
    uint64_t s = 0;
    if (!seq_at(dir, v.segment_id, uint32_t(probe), &rec, &s)) return -1;
    if (s >= target) return lower_bound_slot(dir, v.segment_id, uint32_t(below + 1), uint32_t(probe), target);
    below = probe;
    step *= 2;
  }
}

// Lowers *v to the smallest belonging seq of slots lo..count. false on a read failure.
bool lower_by_slots(SegmentDirectory* dir, const SegmentView& sv, uint32_t lo, const PageQuery& q, uint64_t* v) {
  TxnSegmentRecord rec;
  for (uint32_t slot = lo; slot <= sv.count; slot++) {
    uint64_t s = 0;
    if (!seq_at(dir, sv.segment_id, slot, &rec, &s)) return false;
    if (q.belongs(s) && s < *v) *v = s;
  }
  return true;
}

// Exactly the records of batch seq `seq` from every segment that may hold them. 0 (count set); -1 on a read
// failure or when they exceed the capacity.
int collect_one_batch(SegmentDirectory* dir, uint64_t seq, TxnSegmentRecord* out, uint32_t capacity, uint32_t* count) {
  *count = 0;
  TxnSegmentRecord rec;
  for (uint32_t i = 0; i < dir->count; i++) {
    SegmentView v = view_of(&dir->table[i]);
    if (v.count == 0) continue;
    if (v.bounds_valid && ((v.highest != 0 && v.highest < seq) || (v.lowest != 0 && v.lowest > seq))) continue;
    bool unsorted = v.unsorted;
    int64_t start = 1;
    if (!unsorted) {
      start = sorted_start(dir, v, seq, &unsorted);
      if (start < 0) return -1;
    }
    for (uint32_t slot = uint32_t(start); slot <= v.count; slot++) {
      uint64_t s = 0;
      if (!seq_at(dir, v.segment_id, slot, &rec, &s)) return -1;
      if (s != seq) {
        if (!unsorted && s > seq) break;
        continue;
      }
      if (*count == capacity) return -1;
      out[(*count)++] = rec;
    }
  }
  return 0;
}

int collect_page(LedgerEngine* engine, const PageQuery& q, TxnSegmentRecord* out, uint32_t capacity,
                 uint32_t* count_out, uint64_t* last_out) {
  *count_out = 0;
  *last_out = 0;
  SegmentDirectory* dir = dir_of(engine);
  if (dir == nullptr) return 0;  // no history: an empty page
  DirReadLock lock(dir, false);
  uint32_t count = 0;
  uint64_t m = 0;  // highest copied seq
  TxnSegmentRecord rec;
  for (uint32_t i = 0; i < dir->count; i++) {
    SegmentView v = view_of(&dir->table[i]);
    if (v.count == 0) continue;
    if (v.bounds_valid && v.highest != 0 && v.highest < q.first) continue;
    bool unsorted = v.unsorted;
    int64_t start = 1;
    if (!unsorted) {
      start = sorted_start(dir, v, q.first, &unsorted);
      if (start < 0) return -1;
    }
    for (uint32_t slot = uint32_t(start); slot <= v.count; slot++) {
      uint64_t s = 0;
      if (!seq_at(dir, v.segment_id, slot, &rec, &s)) return -1;
      if (q.belongs(s)) {
        if (count < capacity) {
          out[count++] = rec;
          m = std::max(m, s);
          continue;
        }
        // Full: the page ends below the lowest batch that may have records beyond it, and never above M's
        // predecessor, since the record that did not fit may belong to batch M.
        uint64_t cut = count == 0 ? s : std::min(m, s);
        if (unsorted && !lower_by_slots(dir, v, slot + 1, q, &cut)) return -1;
        for (uint32_t j = i + 1; j < dir->count; j++) {
          SegmentView later = view_of(&dir->table[j]);
          if (later.count == 0) continue;
          // A later segment whose bounds cannot be relied on is read as well: it may hold a lower batch.
          if (later.bounds_valid &&
              ((later.highest != 0 && later.highest < q.first) || (later.lowest != 0 && later.lowest >= cut))) {
            continue;
          }
          if (!lower_by_slots(dir, later, 1, q, &cut)) return -1;
        }
        uint32_t kept = 0;
        for (uint32_t k = 0; k < count; k++) {
          if (txn_record_batch_seq(&out[k]) < cut) out[kept++] = out[k];
        }
        if (kept == 0) {
          // The first batch alone fills the page: it comes back alone, or -1 so the caller grows its buffer.
          if (collect_one_batch(dir, cut, out, capacity, &kept) != 0) return -1;
          *count_out = kept;
          *last_out = cut;
          return 0;
        }
        *count_out = kept;
        *last_out = cut - 1;
        return 0;
      }
      if (!unsorted && q.parts >= 2 && s >= q.first) {
        uint64_t next = s + (q.parts + q.part - s % q.parts) % q.parts;
        int64_t to = gallop_to(dir, v, slot, next);
        if (to < 0) return -1;
        slot = uint32_t(to - 1);  // the loop steps onto it
      }
    }
  }
  *count_out = count;
  *last_out = m;
  return 0;
}

}  // namespace

int engine_find_txn_record_by_id(LedgerEngine* engine, uint64_t bound, TxnSegmentRecord* out, const uint8_t id[32]) {
  return find_newest(engine, NewestQuery{bound, -1, nullptr, id, false}, out, nullptr, nullptr);
}

int engine_find_txn_record_by_id_walk(LedgerEngine* engine, uint64_t bound, TxnSegmentRecord* out,
                                      const uint8_t id[32]) {
  return find_newest(engine, NewestQuery{bound, -1, nullptr, id, true}, out, nullptr, nullptr);
}

int engine_find_txn_record_by_id_phase(LedgerEngine* engine, uint64_t bound, uint8_t phase, TxnSegmentRecord* out,
                                       const TxnRecordEvidence* evidence, const uint8_t id[32]) {
  return find_newest(engine, NewestQuery{bound, phase, evidence, id, false}, out, nullptr, nullptr);
}

int engine_find_txn_record_by_id_phase_loc(LedgerEngine* engine, uint64_t bound, uint8_t phase, TxnSegmentRecord* out,
                                           const TxnRecordEvidence* evidence, uint64_t* segment_id_out,
                                           uint32_t* slot_out, const uint8_t id[32]) {
  return find_newest(engine, NewestQuery{bound, phase, evidence, id, false}, out, segment_id_out, slot_out);
}

int engine_find_txn_record_by_id_visible(LedgerEngine* engine, uint64_t bound, TxnSegmentRecord* out,
                                         uint8_t* hidden_kind_out, int* read_code_out, const uint8_t id[32]) {
  SegmentDirectory* dir = dir_of(engine);
  if (dir == nullptr || out == nullptr || id == nullptr) return -1;
  DirReadLock lock(dir, true);
  bool found = false;
  uint64_t best_seq = 0;
  uint8_t best_kind = 0;
  for (uint32_t i = 0; i < dir->count; i = segment_dir_walk_next(dir, i)) {
    SegmentView v = view_of(&dir->table[i]);
    if (v.count == 0 || (v.bounds_valid && v.lowest != 0 && v.lowest > bound)) continue;
    for (uint32_t slot = 1; slot <= v.count; slot++) {
      TxnSegmentRecord rec;
      int rc = segment_read_record(dir, v.segment_id, slot, &rec);
      if (rc != SEGMENT_READ_OK) {
        if (engine_install_hidden_at(engine, v.segment_id, slot) == INSTALL_HIDDEN_KIND_HIDDEN) continue;
        if (read_code_out != nullptr) *read_code_out = rc;
        return -2;
      }
      uint64_t seq = txn_record_batch_seq(&rec);
      if (seq == 0 || seq > bound || !same_id(rec, id) || (found && seq < best_seq)) continue;
      uint8_t kind = engine_install_hidden_kind(engine, v.segment_id, slot, &rec);
      if (kind == INSTALL_HIDDEN_KIND_HIDDEN) continue;
      *out = rec;
      found = true;
      best_seq = seq;
      best_kind = kind;
    }
  }
  if (!found) return -1;
  if (hidden_kind_out != nullptr) *hidden_kind_out = best_kind;
  return 0;
}

int engine_collect_txn_records_by_id_phase_batch(LedgerEngine* engine, uint64_t batch_seq, uint8_t phase,
                                                 TxnSegmentRecord* out, uint32_t capacity, uint32_t* count_out,
                                                 const uint8_t id[32], const TxnRecordEvidence* evidence) {
  if (count_out != nullptr) *count_out = 0;
  SegmentDirectory* dir = dir_of(engine);
  if (dir == nullptr || out == nullptr || count_out == nullptr || id == nullptr || capacity == 0 || batch_seq == 0) {
    return -1;
  }
  DirReadLock lock(dir, false);
  uint32_t count = 0;
  for (uint32_t i = 0; i < dir->count && count < capacity; i++) {
    SegmentView v = view_of(&dir->table[i]);
    if (v.count == 0 ||
        (v.bounds_valid && ((v.lowest != 0 && v.lowest > batch_seq) || (v.highest != 0 && v.highest < batch_seq)))) {
      continue;
    }
    for (uint32_t slot = 1; slot <= v.count && count < capacity; slot++) {
      TxnSegmentRecord rec;
      if (segment_read_record(dir, v.segment_id, slot, &rec) != SEGMENT_READ_OK) return -1;
      if (txn_record_batch_seq(&rec) != batch_seq || rec.bytes[TxnSegmentRecord::PHASE] != phase || !same_id(rec, id)) {
        continue;
      }
      if (!passes_evidence(engine, evidence, rec, v.segment_id, slot)) continue;
      out[count++] = rec;
    }
  }
  *count_out = count;
  return count != 0 ? 0 : -1;
}

int engine_collect_txn_records_from_batch(LedgerEngine* engine, uint64_t first_seq, TxnSegmentRecord* out,
                                          uint32_t capacity, uint32_t* count_out, uint64_t* last_complete_out) {
  return engine_collect_txn_records_from_batch_part(engine, first_seq, 0, 0, out, capacity, count_out,
                                                    last_complete_out);
}

int engine_collect_txn_records_from_batch_part(LedgerEngine* engine, uint64_t first_seq, uint32_t part_count,
                                               uint32_t part_index, TxnSegmentRecord* out, uint32_t capacity,
                                               uint32_t* count_out, uint64_t* last_complete_out) {
  if (part_count > 1 && part_index >= part_count) return -1;
  if (engine == nullptr || out == nullptr || count_out == nullptr || last_complete_out == nullptr) return -1;
  // Seq 0 marks "no batch": a page always starts at 1 at the lowest.
  PageQuery q{std::max<uint64_t>(first_seq, 1), part_count, part_index};
  return collect_page(engine, q, out, capacity, count_out, last_complete_out);
}

int engine_is_tiered_pending_txn(LedgerEngine* engine, const PartitionEntry* entry, const uint8_t id[32]) {
  if (engine == nullptr || id == nullptr) return 0;
  // 1: the hold, while there is one, knows.
  const PendingCacheEntry* hold = pc_get(engine, id);
  if (hold != nullptr) return ledger_pc_entry_is_tiered(hold);
  if (dir_of(engine) == nullptr) return 0;
  // 2: the record the entry locates.
  TxnSegmentRecord record;
  if (entry != nullptr) {
    uint64_t segment = entry->location >> 24;
    uint32_t slot = uint32_t(entry->location & LOCATION_SLOT_MASK);
    if (segment != 0 && slot != 0 && segment_read_record(engine->segments, segment, slot, &record) == SEGMENT_READ_OK &&
        same_id(record, id) && record.bytes[TxnSegmentRecord::PHASE] == PHASE_PENDING &&
        (record.bytes[TxnSegmentRecord::FLAGS] & TRANSFER_FLAG_TIERED) != 0) {
      return 1;
    }
  }
  // 3: the newest PENDING record that is the identity's current state. Without an entry the partition index is
  // probed (callers that hold the identity's partition lock always pass their entry).
  uint64_t bound = engine->published_batch_seq.load(std::memory_order_acquire);
  if (bound == 0) bound = UINT64_MAX;  // an engine that publishes no seq bounds nothing
  TxnRecordEvidence evidence{uint8_t(entry != nullptr ? 1 : 0), entry};
  if (engine_find_txn_record_by_id_phase(engine, bound, PHASE_PENDING, &record, &evidence, id) != 0) return 0;
  if ((record.bytes[TxnSegmentRecord::FLAGS] & TRANSFER_FLAG_TIERED) != 0) return 1;
  // 4: the legs written by that batch: a tiered pair or group carries the flag on one of its records.
  TxnSegmentRecord legs[4];
  uint32_t n = 0;
  if (engine_collect_txn_records_by_id_phase_batch(engine, txn_record_batch_seq(&record), PHASE_PENDING, legs, 4, &n,
                                                   id, nullptr) != 0 ||
      n < 2) {
    return 0;
  }
  auto tiered = [&](uint32_t k) { return (legs[k].bytes[TxnSegmentRecord::FLAGS] & TRANSFER_FLAG_TIERED) != 0; };
  if (tiered(0) || tiered(1)) return 1;
  if (n == 2) return 0;
  return (tiered(2) || (n == 4 && tiered(3))) ? 1 : 0;
}
