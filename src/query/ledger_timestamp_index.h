// The timestamp index: every committed history record as one 32-byte reference in arrival order, bounded by
// max_refs with eviction of the oldest batch seqs, an evict floor, a spill list for the cold tier, a low-append
// mark for incremental checkpoints and a generation for chunked copies.
// Invariant: a reference with batch_seq at or below evict_floor is never in the array; evict_floor only grows
// (except on reset); every reference removed from the array is either in the spill list, handed to the cold
// writer, or counted in spill_gap.
// Callers: the query append path and the indexer (record), the read API (collect), checkpoints (copy, load),
// the index builder's cold writer (spill).
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "store/ledger_segment.h"

// 32 bytes, little-endian; also the record of the timestamp cold runs and checkpoint files, and the hit record of
// every collect of the three query indexes.
struct TimestampRef {
  uint64_t timestamp;
  uint64_t batch_seq;
  uint64_t segment_id;
  uint32_t slot;
  uint32_t reserved;
};
static_assert(sizeof(TimestampRef) == 32);

struct TimestampIndex {
  std::mutex lock;
  TimestampRef* refs = nullptr;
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
  uint64_t low_append = ~uint64_t(0);  // all ones = nothing appended since the last take
  TimestampRef* spill = nullptr;
  uint32_t spill_count = 0;
  uint32_t spill_capacity = 0;
  uint8_t spill_enabled = 0;
  std::atomic<uint32_t> spill_in_flight{0};
  uint8_t initialised = 0;
};

int ledger_timestamp_index_init(TimestampIndex* index, uint32_t capacity);
void ledger_timestamp_index_destroy(TimestampIndex* index);
void ledger_timestamp_index_reset(TimestampIndex* index);
void ledger_timestamp_index_set_max_refs(TimestampIndex* index, uint32_t max_refs);
// Files one reference; 0 (also when timestamp, segment_id or slot is 0) or -1 (index unchanged).
int ledger_timestamp_index_record(TimestampIndex* index, uint64_t timestamp, uint64_t batch_seq, uint64_t segment_id,
                                  uint32_t slot);
// Files the n records' references as n calls of _record would, in order, under one hold of the lock (so
// committing threads take it once per appended batch); answers how many of them failed.
uint32_t ledger_timestamp_index_record_txns(TimestampIndex* index, const TxnSegmentRecord* const* records,
                                            const uint64_t* segment_ids, const uint32_t* slots, uint32_t n);
// Every reference with after_seq < seq <= through_seq (0 = no bound) and time_from <= timestamp <= time_to
// (0 = no bound), ascending by (timestamp, batch_seq, segment_id, slot). The caller frees *out.
int ledger_timestamp_index_collect(TimestampIndex* index, uint64_t after_seq, uint64_t through_seq, uint64_t time_from,
                                   uint64_t time_to, TimestampRef** out, uint32_t* out_count);
// Replaces the whole content (a checkpoint's); floor, spill gap and low-append mark are the caller's.
int ledger_timestamp_index_load_refs(TimestampIndex* index, const TimestampRef* refs, uint32_t count);
uint64_t ledger_timestamp_index_take_low_append(TimestampIndex* index);
void ledger_timestamp_index_restore_low_append(TimestampIndex* index, uint64_t seq);
uint32_t ledger_timestamp_index_ref_count(TimestampIndex* index);
// The count, with generation, evict floor and straddle seq (each optional), read under one lock hold.
uint32_t ledger_timestamp_index_ref_count_gen(TimestampIndex* index, uint64_t* generation, uint64_t* evict_floor,
                                              uint64_t* straddle_seq);
uint64_t ledger_timestamp_index_evict_floor(const TimestampIndex* index);
void ledger_timestamp_index_set_evict_floor(TimestampIndex* index, uint64_t seq);
uint64_t ledger_timestamp_index_spill_gap(const TimestampIndex* index);
void ledger_timestamp_index_set_spill_gap(TimestampIndex* index, uint64_t seq);
void ledger_timestamp_index_enable_spill(TimestampIndex* index);
// Hands the spill list to the caller (who frees it) and counts it in flight until _spill_done.
int ledger_timestamp_index_take_spill(TimestampIndex* index, TimestampRef** out, uint32_t* out_count);
void ledger_timestamp_index_spill_done(TimestampIndex* index, uint32_t n);
uint32_t ledger_timestamp_index_spill_staged(TimestampIndex* index);
uint64_t ledger_timestamp_index_spill_pending(TimestampIndex* index);
// All references in array order (the caller frees *out).
int ledger_timestamp_index_copy_refs(TimestampIndex* index, TimestampRef** out, uint32_t* out_count);
// Up to max references from array position first into dest, with the generation at the time of the copy.
int ledger_timestamp_index_copy_refs_range(TimestampIndex* index, uint32_t first, uint32_t max, TimestampRef* dest,
                                           uint32_t* out_count, uint64_t* out_generation);
