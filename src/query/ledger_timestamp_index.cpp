// The timestamp index: one 32-byte reference per committed history record, in a flat array in arrival order.
// Invariant: no reference at or below evict_floor enters the array (the evicting cut may leave one split seq).
// Callers: the query append path and the indexer (record), the read API (collect), checkpoints (copy, load), the
// cold writer (spill). The algorithm is shared with the facet-time index in ledger_query_index_internal.h.
#include "query/ledger_timestamp_index.h"

#include "query/ledger_query_index_internal.h"

int ledger_timestamp_index_init(TimestampIndex* index, uint32_t capacity) {
  // A power of two at or above max(capacity, 1024): at most 2^31, as the array never grows past that.
  uint64_t slots = QUERY_INDEX_FIRST_SLOTS;
  while (slots < capacity)
    slots *= 2;
  return flat_index_init<TimestampIndex, TimestampRef>(index, slots);
}

void ledger_timestamp_index_destroy(TimestampIndex* index) { flat_index_destroy(index); }
void ledger_timestamp_index_reset(TimestampIndex* index) { flat_index_reset(index); }
void ledger_timestamp_index_set_max_refs(TimestampIndex* index, uint32_t max_refs) {
  query_index_set_max_refs(index, max_refs);
}

int ledger_timestamp_index_record(TimestampIndex* index, uint64_t timestamp, uint64_t batch_seq, uint64_t segment_id,
                                  uint32_t slot) {
  // A record without a time cannot be placed in a time window, and one without a location cannot be fetched.
  if (timestamp == 0 || segment_id == 0 || slot == 0) return 0;
  TimestampRef ref{timestamp, batch_seq, segment_id, slot, 0};
  return flat_index_record(index, ref);
}

uint32_t ledger_timestamp_index_record_txns(TimestampIndex* index, const TxnSegmentRecord* const* records,
                                            const uint64_t* segment_ids, const uint32_t* slots, uint32_t n) {
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return 0;
  uint32_t failed = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint64_t timestamp = txn_record_timestamp(records[i]);
    if (timestamp == 0 || segment_ids[i] == 0 || slots[i] == 0) continue;
    TimestampRef ref{timestamp, txn_record_batch_seq(records[i]), segment_ids[i], slots[i], 0};
    failed += flat_index_record_locked(index, ref) != 0 ? 1 : 0;
  }
  return failed;
}

int ledger_timestamp_index_collect(TimestampIndex* index, uint64_t after_seq, uint64_t through_seq, uint64_t time_from,
                                   uint64_t time_to, TimestampRef** out, uint32_t* out_count) {
  auto match = [=](const TimestampRef& r) {
    return after_seq < r.batch_seq && (through_seq == 0 || r.batch_seq <= through_seq) &&
           (time_from == 0 || r.timestamp >= time_from) && (time_to == 0 || r.timestamp <= time_to);
  };
  return flat_index_collect(index, match, out, out_count);
}

int ledger_timestamp_index_load_refs(TimestampIndex* index, const TimestampRef* refs, uint32_t count) {
  return flat_index_load_refs(index, refs, count, /*empty_on_failure=*/true);
}

uint64_t ledger_timestamp_index_take_low_append(TimestampIndex* index) { return query_index_take_low_append(index); }
void ledger_timestamp_index_restore_low_append(TimestampIndex* index, uint64_t seq) {
  query_index_restore_low_append(index, seq);
}
uint32_t ledger_timestamp_index_ref_count(TimestampIndex* index) { return query_index_ref_count(index); }
uint32_t ledger_timestamp_index_ref_count_gen(TimestampIndex* index, uint64_t* generation, uint64_t* evict_floor,
                                              uint64_t* straddle_seq) {
  return query_index_ref_count_gen(index, generation, evict_floor, straddle_seq);
}
uint64_t ledger_timestamp_index_evict_floor(const TimestampIndex* index) { return query_index_evict_floor(index); }
void ledger_timestamp_index_set_evict_floor(TimestampIndex* index, uint64_t seq) {
  query_index_set_evict_floor(index, seq);
}
uint64_t ledger_timestamp_index_spill_gap(const TimestampIndex* index) { return query_index_spill_gap(index); }
void ledger_timestamp_index_set_spill_gap(TimestampIndex* index, uint64_t seq) {
  query_index_set_spill_gap(index, seq);
}
void ledger_timestamp_index_enable_spill(TimestampIndex* index) { query_index_enable_spill(index); }
int ledger_timestamp_index_take_spill(TimestampIndex* index, TimestampRef** out, uint32_t* out_count) {
  return query_index_take_spill(index, out, out_count);
}
void ledger_timestamp_index_spill_done(TimestampIndex* index, uint32_t n) { query_index_spill_done(index, n); }
uint32_t ledger_timestamp_index_spill_staged(TimestampIndex* index) { return query_index_spill_staged(index); }
uint64_t ledger_timestamp_index_spill_pending(TimestampIndex* index) { return query_index_spill_pending(index); }
int ledger_timestamp_index_copy_refs(TimestampIndex* index, TimestampRef** out, uint32_t* out_count) {
  return flat_index_copy_refs(index, out, out_count);
}
int ledger_timestamp_index_copy_refs_range(TimestampIndex* index, uint32_t first, uint32_t max, TimestampRef* dest,
                                           uint32_t* out_count, uint64_t* out_generation) {
  return flat_index_copy_refs_range(index, first, max, dest, out_count, out_generation);
}
