// The facet-time index: four 40-byte references per committed history record (status kind, currency, phase,
// ledger), in a flat array in arrival order.
// Invariant: the four references of a record share its batch seq, so an eviction that does not split a seq keeps
// or drops them together. Callers: the query append path and the indexer (record_txn), the read API (collect),
// checkpoints (copy, load), the cold writer (spill). The algorithm lives in ledger_query_index_internal.h.
#include "query/ledger_facet_time_index.h"

#include "foundation/ledger_endian.h"
#include "query/ledger_query_index_internal.h"
#include "store/ledger_segment.h"

int ledger_facet_time_index_init(FacetTimeIndex* index, uint32_t capacity) {
  // The requested capacity is only a lower wish: a caller that passes 0 still asks for
  // QUERY_INDEX_FIRST_SLOTS slots.
  return flat_index_init<FacetTimeIndex, FacetTimeRef>(index, std::max(capacity, QUERY_INDEX_FIRST_SLOTS));
}

void ledger_facet_time_index_destroy(FacetTimeIndex* index) { flat_index_destroy(index); }
void ledger_facet_time_index_reset(FacetTimeIndex* index) { flat_index_reset(index); }
void ledger_facet_time_index_set_max_refs(FacetTimeIndex* index, uint32_t max_refs) {
  query_index_set_max_refs(index, max_refs);
}

namespace {

// The four references of one record (kinds 1 to 4 in that order), the caller holding the lock of an initialised
// index; stops at the first failure.
int record_txn_locked(FacetTimeIndex* index, const TxnSegmentRecord* record, uint64_t segment_id, uint32_t slot) {
  // The record is a raw byte image, so its fields are read by offset through the little-endian
  // helpers rather than through a struct cast that would depend on host byte order and alignment.
  const uint8_t* bytes = record->bytes;
  uint64_t timestamp = get_u64le(bytes + TxnSegmentRecord::TIMESTAMP);
  uint64_t batch_seq = get_u64le(bytes + TxnSegmentRecord::BATCH_SEQ);
  // Slot kind - 1 holds the value of that kind. Status and phase are single bytes, currency and
  // ledger 32-bit numbers, all widened to 64 bits; collect compares all 64 bits, so asking for
  // status 256 matches no record filed here.
  const uint64_t values[4] = {
      bytes[TxnSegmentRecord::STATUS],
      get_u32le(bytes + TxnSegmentRecord::CURRENCY),
      bytes[TxnSegmentRecord::PHASE],
      get_u32le(bytes + TxnSegmentRecord::LEDGER),
  };
  // The array order and the loop both rest on these numbers. Renumbering or inserting a kind
  // without this check would file a value under the wrong kind.
  static_assert(FACET_KIND_STATUS == 1 && FACET_KIND_CURRENCY == 2 && FACET_KIND_PHASE == 3 && FACET_KIND_LEDGER == 4);
  for (uint16_t kind = FACET_KIND_STATUS; kind <= FACET_KIND_LEDGER; kind++) {
    FacetTimeRef ref{timestamp, batch_seq, segment_id, values[kind - 1], slot, kind, 0};
    // Kinds already filed stay when a later one fails: a failure at phase leaves the status and
    // currency references in place and does not try the ledger one.
    int rc = flat_index_record_locked(index, ref);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

// Unlike the timestamp index, a zero timestamp is filed: a facet query without a time window still finds it.
int ledger_facet_time_index_record(FacetTimeIndex* index, uint16_t facet_kind, uint64_t facet_value, uint64_t timestamp,
                                   uint64_t batch_seq, uint64_t segment_id, uint32_t slot) {
  // Only zeros in these three are turned away, and the answer is still 0. A facet value or batch
  // seq of 0 is filed, and a kind above 4 is not refused here.
  if (facet_kind == 0 || segment_id == 0 || slot == 0) return 0;
  FacetTimeRef ref{timestamp, batch_seq, segment_id, facet_value, slot, facet_kind, 0};
  return flat_index_record(index, ref);
}

int ledger_facet_time_index_record_txn(FacetTimeIndex* index, const TxnSegmentRecord* record, uint64_t segment_id,
                                       uint32_t slot) {
  if (record == nullptr || segment_id == 0 || slot == 0) return 0;
  // One hold of the lock spans all four references, so a thread that takes the same lock cannot
  // find a record half filed while this call is running.
  std::lock_guard<std::mutex> guard(index->lock);
  // Tested under the lock because record_txn_locked relies on an initialised index. The 0 returned
  // here does not tell the caller that nothing was filed.
  if (!index->initialised) return 0;
  return record_txn_locked(index, record, segment_id, slot);
}

uint32_t ledger_facet_time_index_record_txns(FacetTimeIndex* index, const TxnSegmentRecord* const* records,
                                             const uint64_t* segment_ids, const uint32_t* slots, uint32_t n) {
  // The whole batch runs under one hold, so other users of this lock wait for a time that grows
  // with n.
  std::lock_guard<std::mutex> guard(index->lock);
  if (!index->initialised) return 0;
  uint32_t failed = 0;
  for (uint32_t i = 0; i < n; i++) {
    // A skipped entry is not a failure and is not counted.
    if (records[i] == nullptr || segment_ids[i] == 0 || slots[i] == 0) continue;
    // A failing record counts once, whichever kind failed, and the loop goes on. With five
    // records, one null and one failing at its second reference, the answer is 1 and the other
    // three are filed.
    failed += record_txn_locked(index, records[i], segment_ids[i], slots[i]) != 0 ? 1 : 0;
  }
  return failed;
}

int ledger_facet_time_index_collect(FacetTimeIndex* index, uint16_t facet_kind, uint64_t facet_value,
                                    uint64_t after_seq, uint64_t through_seq, uint64_t time_from, uint64_t time_to,
                                    FacetTimeRef** out, uint32_t* out_count) {
  // The seq range excludes after_seq and includes through_seq: 10 and 12 give seqs 11 and 12. A 0
  // in through_seq, time_from or time_to leaves that side open; both time bounds are inclusive.
  // Once time_from is set, references with a zero timestamp no longer match.
  auto match = [=](const FacetTimeRef& r) {
    return facet_kind != 0 && r.facet_kind == facet_kind && r.facet_value == facet_value && after_seq < r.batch_seq &&
           (through_seq == 0 || r.batch_seq <= through_seq) && (time_from == 0 || r.timestamp >= time_from) &&
           (time_to == 0 || r.timestamp <= time_to);
  };
  return flat_index_collect(index, match, out, out_count);
}

int ledger_facet_time_index_load_refs(FacetTimeIndex* index, const FacetTimeRef* refs, uint32_t count) {
  return flat_index_load_refs(index, refs, count, /*empty_on_failure=*/false);
}

// From here down the wrappers pass their arguments on unchanged and return what the shared helper
// returns, so a change of behaviour belongs in the helpers.
uint64_t ledger_facet_time_index_take_low_append(FacetTimeIndex* index) { return query_index_take_low_append(index); }
void ledger_facet_time_index_restore_low_append(FacetTimeIndex* index, uint64_t seq) {
  query_index_restore_low_append(index, seq);
}
uint32_t ledger_facet_time_index_ref_count(FacetTimeIndex* index) { return query_index_ref_count(index); }
uint32_t ledger_facet_time_index_ref_count_gen(FacetTimeIndex* index, uint64_t* generation, uint64_t* evict_floor,
                                               uint64_t* straddle_seq) {
  return query_index_ref_count_gen(index, generation, evict_floor, straddle_seq);
}
uint64_t ledger_facet_time_index_evict_floor(const FacetTimeIndex* index) { return query_index_evict_floor(index); }
void ledger_facet_time_index_set_evict_floor(FacetTimeIndex* index, uint64_t seq) {
  query_index_set_evict_floor(index, seq);
}
uint64_t ledger_facet_time_index_spill_gap(const FacetTimeIndex* index) { return query_index_spill_gap(index); }
void ledger_facet_time_index_set_spill_gap(FacetTimeIndex* index, uint64_t seq) {
  query_index_set_spill_gap(index, seq);
}
void ledger_facet_time_index_enable_spill(FacetTimeIndex* index) { query_index_enable_spill(index); }
int ledger_facet_time_index_take_spill(FacetTimeIndex* index, FacetTimeRef** out, uint32_t* out_count) {
  return query_index_take_spill(index, out, out_count);
}
void ledger_facet_time_index_spill_done(FacetTimeIndex* index, uint32_t n) { query_index_spill_done(index, n); }
uint32_t ledger_facet_time_index_spill_staged(FacetTimeIndex* index) { return query_index_spill_staged(index); }
uint64_t ledger_facet_time_index_spill_pending(FacetTimeIndex* index) { return query_index_spill_pending(index); }
int ledger_facet_time_index_copy_refs(FacetTimeIndex* index, FacetTimeRef** out, uint32_t* out_count) {
  return flat_index_copy_refs(index, out, out_count);
}
int ledger_facet_time_index_copy_refs_range(FacetTimeIndex* index, uint32_t first, uint32_t max, FacetTimeRef* dest,
                                            uint32_t* out_count, uint64_t* out_generation) {
  return flat_index_copy_refs_range(index, first, max, dest, out_count, out_generation);
}
