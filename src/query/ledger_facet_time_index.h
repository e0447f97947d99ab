// The facet-time index: every committed history record filed four times, under its status kind, currency, phase
// and ledger, as 40-byte references in arrival order; bounded, evicting and spilling like the timestamp index.
// Invariant: as for the timestamp index; the four references of one record share its batch seq, so an eviction
// that never splits a seq keeps or drops them together.
// Callers: the query append path and the indexer (record), the read API (collect), checkpoints (copy, load),
// the index builder's cold writer (spill).
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

struct TxnSegmentRecord;

// Facet kinds: the record field each is taken from.
enum : uint16_t {
  FACET_KIND_STATUS = 1,  // the status byte (the record's kind)
  FACET_KIND_CURRENCY = 2,
  FACET_KIND_PHASE = 3,
  FACET_KIND_LEDGER = 4,
};

// 40 bytes, little-endian; also the record of the facet-time cold runs and checkpoint files.
struct FacetTimeRef {
  uint64_t timestamp;
  uint64_t batch_seq;
  uint64_t segment_id;
  uint64_t facet_value;
  uint32_t slot;
  uint16_t facet_kind;
  uint16_t reserved;
};
static_assert(sizeof(FacetTimeRef) == 40);

struct FacetTimeIndex {
  std::mutex lock;
  FacetTimeRef* refs = nullptr;
  uint32_t ref_count = 0;
  uint32_t ref_capacity = 0;  // slots of the allocation
  uint32_t ref_head = 0;      // the slot of the oldest reference (the array is a ring)
  uint8_t refs_unsorted = 0;  // a reference arrived below the one before it since the last sort
  uint32_t max_refs = 0;      // 0 = unbounded
  std::atomic<uint64_t> evicted_total{0};
  std::atomic<uint64_t> evict_floor{0};
  std::atomic<uint64_t> spill_gap{0};
  uint64_t generation = 0;
  uint64_t straddle_seq = 0;
  uint64_t low_append = ~uint64_t(0);
  FacetTimeRef* spill = nullptr;
  uint32_t spill_count = 0;
  uint32_t spill_capacity = 0;
  uint8_t spill_enabled = 0;
  std::atomic<uint32_t> spill_in_flight{0};
  uint8_t initialised = 0;
};

int ledger_facet_time_index_init(FacetTimeIndex* index, uint32_t capacity);
void ledger_facet_time_index_destroy(FacetTimeIndex* index);
void ledger_facet_time_index_reset(FacetTimeIndex* index);
void ledger_facet_time_index_set_max_refs(FacetTimeIndex* index, uint32_t max_refs);
// Files one reference; 0 (also when the kind, segment_id or slot is 0) or -1 (index unchanged).
int ledger_facet_time_index_record(FacetTimeIndex* index, uint16_t facet_kind, uint64_t facet_value, uint64_t timestamp,
                                   uint64_t batch_seq, uint64_t segment_id, uint32_t slot);
// Files the record under kinds 1 to 4 in that order; 0 or the first failure.
int ledger_facet_time_index_record_txn(FacetTimeIndex* index, const TxnSegmentRecord* record, uint64_t segment_id,
                                       uint32_t slot);
// Files n records as n calls of _record_txn would, in order, under one hold of the lock; answers how many of the
// records failed.
uint32_t ledger_facet_time_index_record_txns(FacetTimeIndex* index, const TxnSegmentRecord* const* records,
                                             const uint64_t* segment_ids, const uint32_t* slots, uint32_t n);
// As the timestamp collect, for one facet kind and value, as whole references; kind 0 gives an empty result.
// The caller frees *out.
int ledger_facet_time_index_collect(FacetTimeIndex* index, uint16_t facet_kind, uint64_t facet_value,
                                    uint64_t after_seq, uint64_t through_seq, uint64_t time_from, uint64_t time_to,
                                    FacetTimeRef** out, uint32_t* out_count);
int ledger_facet_time_index_load_refs(FacetTimeIndex* index, const FacetTimeRef* refs, uint32_t count);
uint64_t ledger_facet_time_index_take_low_append(FacetTimeIndex* index);
void ledger_facet_time_index_restore_low_append(FacetTimeIndex* index, uint64_t seq);
uint32_t ledger_facet_time_index_ref_count(FacetTimeIndex* index);
uint32_t ledger_facet_time_index_ref_count_gen(FacetTimeIndex* index, uint64_t* generation, uint64_t* evict_floor,
                                               uint64_t* straddle_seq);
uint64_t ledger_facet_time_index_evict_floor(const FacetTimeIndex* index);
void ledger_facet_time_index_set_evict_floor(FacetTimeIndex* index, uint64_t seq);
uint64_t ledger_facet_time_index_spill_gap(const FacetTimeIndex* index);
void ledger_facet_time_index_set_spill_gap(FacetTimeIndex* index, uint64_t seq);
void ledger_facet_time_index_enable_spill(FacetTimeIndex* index);
int ledger_facet_time_index_take_spill(FacetTimeIndex* index, FacetTimeRef** out, uint32_t* out_count);
void ledger_facet_time_index_spill_done(FacetTimeIndex* index, uint32_t n);
uint32_t ledger_facet_time_index_spill_staged(FacetTimeIndex* index);
uint64_t ledger_facet_time_index_spill_pending(FacetTimeIndex* index);
int ledger_facet_time_index_copy_refs(FacetTimeIndex* index, FacetTimeRef** out, uint32_t* out_count);
int ledger_facet_time_index_copy_refs_range(FacetTimeIndex* index, uint32_t first, uint32_t max, FacetTimeRef* dest,
                                            uint32_t* out_count, uint64_t* out_generation);
