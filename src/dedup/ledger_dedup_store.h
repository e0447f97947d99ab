// Front door of the idempotency store: the operations table every back end fills, the handle the engine holds,
// and the dedup_store_* functions every caller goes through.
// Invariant: lookups never fail open; a missing store answers absent (0), a back-end doubt answers negative, and
// a leaked failed reserve is answered absent so a retry is processed afresh.
// Callers: the engine's idempotency glue, the coverage indexer, boot recovery, snapshot install, the census;
// the engine open for the back-end resolution.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "store/ledger_partition_index.h"

// One identity of a run, in memory; the run file codec writes it field by field at these offsets.
struct DedupRunEntry {
  uint8_t id[32];        // TransferId
  uint64_t terminal_id;  // terminal seq << 13 | index within the frame
  uint32_t reserved0;    // 0 on publish; compaction copies it unchanged
  uint8_t status;        // LedgerStatus code of the outcome
  uint8_t phase;         // TransferPhase (final phases only)
  uint16_t reserved1;    // 0 on publish; compaction copies it unchanged
};
static_assert(sizeof(DedupRunEntry) == 48);
static_assert(offsetof(DedupRunEntry, terminal_id) == 32);
static_assert(offsetof(DedupRunEntry, reserved0) == 40);
static_assert(offsetof(DedupRunEntry, status) == 44);
static_assert(offsetof(DedupRunEntry, phase) == 45);
static_assert(offsetof(DedupRunEntry, reserved1) == 46);

// Compaction backlog, summed over shards ("max" fields keep the largest value of any shard).
struct DedupCompactionDebt {
  uint64_t pending_bytes;
  uint32_t pending_runs;
  uint64_t oldest_age_ns;
  uint64_t input_bytes_total;
  uint64_t output_bytes_total;
  uint32_t max_shard_live_runs;
  uint64_t live_bytes;
  uint8_t active_merges;  // capped at 255
  uint32_t worst_shard;
  uint32_t total_runs;
  uint32_t shard_count;
  uint64_t publish_waits;
  uint64_t publish_refusals;
  uint64_t floor_drops_deferred_total;
  uint32_t floor_drops_deferred_consecutive;
  uint64_t merge_failures_total;
  uint32_t backoff_runs;         // runs in merge backoff
  uint64_t small_lane_merges;
  uint64_t big_lane_merges;
  uint32_t manifest_broken_shards;
};
static_assert(sizeof(DedupCompactionDebt) == 144);
static_assert(offsetof(DedupCompactionDebt, pending_runs) == 8);
static_assert(offsetof(DedupCompactionDebt, oldest_age_ns) == 16);
static_assert(offsetof(DedupCompactionDebt, max_shard_live_runs) == 40);
static_assert(offsetof(DedupCompactionDebt, live_bytes) == 48);
static_assert(offsetof(DedupCompactionDebt, active_merges) == 56);
static_assert(offsetof(DedupCompactionDebt, worst_shard) == 60);
static_assert(offsetof(DedupCompactionDebt, total_runs) == 64);
static_assert(offsetof(DedupCompactionDebt, shard_count) == 68);
static_assert(offsetof(DedupCompactionDebt, publish_waits) == 72);
static_assert(offsetof(DedupCompactionDebt, floor_drops_deferred_consecutive) == 96);
static_assert(offsetof(DedupCompactionDebt, merge_failures_total) == 104);
static_assert(offsetof(DedupCompactionDebt, backoff_runs) == 112);
static_assert(offsetof(DedupCompactionDebt, small_lane_merges) == 120);
static_assert(offsetof(DedupCompactionDebt, big_lane_merges) == 128);
static_assert(offsetof(DedupCompactionDebt, manifest_broken_shards) == 136);

// Statistics of a back end; 24 eight-byte fields, zeroed before filling.
struct DedupStoreStats {
  uint64_t cold_entries;
  uint64_t runs;
  uint64_t filter_bytes;
  uint64_t lookups;
  uint64_t found;
  uint64_t reserved;  // always 0
  uint64_t errors;
  uint64_t filter_negatives;
  uint64_t filter_bypass;
  uint64_t false_positives;
  uint64_t empty_lookups;
  uint64_t from_checkpoint;  // always 0
  double false_positive_rate;  // always 0.0
  uint64_t scrub_passes;
  uint64_t scrub_bytes;
  uint64_t scrub_failures;
  uint64_t prefetch_batches;
  uint64_t prefetch_hints;
  uint64_t fuse_runs;
  uint64_t fuse32_runs;
  uint64_t filter_drops;
  uint64_t index_retirements;
  uint64_t addressing_failed;
  uint64_t reopened;
};
static_assert(sizeof(DedupStoreStats) == 24 * 8);
static_assert(offsetof(DedupStoreStats, lookups) == 3 * 8);
static_assert(offsetof(DedupStoreStats, false_positive_rate) == 12 * 8);
static_assert(offsetof(DedupStoreStats, reopened) == 23 * 8);

// Scan callback: (user, entry, status, phase, terminal seq, index within the frame); non-zero stops the scan.
typedef int (*DedupScanFn)(void* user, const DedupRunEntry* entry, uint8_t status, uint8_t phase, uint64_t seq,
                           uint32_t index);

struct DedupStoreHandle;

// A back end's operations; slot 0 is its name. Any operation slot may be null.
struct DedupStoreOps {
  const char* name;
  int (*open)(DedupStoreHandle* handle, const char* dir);
  int (*lookup)(DedupStoreHandle* handle, const uint8_t* id, PartitionEntry* entry);
  int (*prefetch)(DedupStoreHandle* handle, const uint8_t (*ids)[32], size_t count);
  void* (*batch_begin)(DedupStoreHandle* handle, const uint8_t (*ids)[32], size_t count, int prefetch);
  int (*lookup_batched)(DedupStoreHandle* handle, void* batch, const uint8_t* id, PartitionEntry* entry);
  void (*batch_end)(DedupStoreHandle* handle, void* batch);
  int (*persist_batch)(DedupStoreHandle* handle, const PartitionEntry* entries, size_t count);
  int (*persist_batch_uncovered)(DedupStoreHandle* handle, const PartitionEntry* entries, size_t count);
  int (*coverage_advance)(DedupStoreHandle* handle, uint64_t seq);
  int (*publish_blocked)(DedupStoreHandle* handle);
  int (*compact_step)(DedupStoreHandle* handle);
  int (*verify)(DedupStoreHandle* handle);
  uint64_t (*coverage_seq)(DedupStoreHandle* handle);
  void (*compaction_debt)(DedupStoreHandle* handle, DedupCompactionDebt* debt);
  int64_t (*floor_drop)(DedupStoreHandle* handle, uint64_t floor, uint32_t* runs_dropped, uint32_t* runs_kept);
  int (*scan_all)(DedupStoreHandle* handle, DedupScanFn callback, void* user);
  uint64_t (*quarantined)(DedupStoreHandle* handle);
  int (*retire_quarantined)(DedupStoreHandle* handle);
  int (*reset)(DedupStoreHandle* handle);
  void (*stats)(DedupStoreHandle* handle, DedupStoreStats* out);
  void (*close)(DedupStoreHandle* handle);
  // 0 when the batch proves id absent without reading or blocking, 2 when lookup_batched must answer.
  int (*absent_without_read)(DedupStoreHandle* handle, void* batch, const uint8_t* id);
};

// One per engine; the engine owns it and frees it with dedup_store_close.
struct DedupStoreHandle {
  const DedupStoreOps* ops;
  void* state;  // owned by the back end
  char open_error[1024] = {};  // set by a back end whose open refused, naming what is damaged; "" otherwise
  std::atomic<uint64_t> leaked_reserve_ignored{0};  // leaked failed reserves this handle answered absent
};

extern const DedupStoreOps g_memory_ops;

// A handle on the memory back end (no cold tier, every lookup absent), or null when memory runs out.
DedupStoreHandle* dedup_store_memory_create();
// Calls the back end's close when present, then frees the handle. Null is ignored.
void dedup_store_close(DedupStoreHandle* handle);

// 1 found (entry filled when given), 0 provably absent, negative: absence cannot be proven.
int dedup_store_lookup(DedupStoreHandle* handle, const uint8_t* id, PartitionEntry* entry);
bool dedup_store_lookup_may_block(const DedupStoreHandle* handle);
bool dedup_store_has_prefetch(const DedupStoreHandle* handle);
int dedup_store_prefetch(DedupStoreHandle* handle, const uint8_t (*ids)[32], size_t count);
bool dedup_store_has_batch(const DedupStoreHandle* handle);
void* dedup_store_batch_begin(DedupStoreHandle* handle, const uint8_t (*ids)[32], size_t count, int prefetch);
int dedup_store_lookup_batched(DedupStoreHandle* handle, void* batch, const uint8_t* id, PartitionEntry* entry);
void dedup_store_batch_end(DedupStoreHandle* handle, void* batch);
// 0 when the batch proves id absent without reading or blocking (callers may hold their own locks), 2 otherwise:
// then only dedup_store_lookup_batched answers.
int dedup_store_absent_without_read(DedupStoreHandle* handle, void* batch, const uint8_t* id);

int dedup_store_persist_uncovered(DedupStoreHandle* handle, const PartitionEntry* entries, size_t count);
int dedup_store_coverage_advance(DedupStoreHandle* handle, uint64_t seq);
uint64_t dedup_store_coverage_seq(DedupStoreHandle* handle);
int dedup_store_publish_blocked(DedupStoreHandle* handle);
int dedup_store_compact_step(DedupStoreHandle* handle);

void dedup_store_compaction_debt(DedupStoreHandle* handle, DedupCompactionDebt* debt);
int64_t dedup_store_floor_drop(DedupStoreHandle* handle, uint64_t floor, uint32_t* runs_out, uint32_t* kept_out);
int dedup_store_scan_all(DedupStoreHandle* handle, DedupScanFn callback, void* user);
uint64_t dedup_store_quarantined(DedupStoreHandle* handle);
int dedup_store_retire_quarantined(DedupStoreHandle* handle);
int dedup_store_reset(DedupStoreHandle* handle);

// Leaked failed reserves the handle answered absent ("dedup_cold_leaked_reserve_ignored_total"); 0 for null.
uint64_t dedup_store_cold_leaked_reserve_ignored_total(const DedupStoreHandle* handle);

// Test switch: non-zero turns batched lookups off; returns the previous value.
int dedup_store_test_disable_batch(int flag);

// Resolves dedup_backend "auto" in the record against what is on disk: "memory" with several WAL lanes, or over a
// store that is not fresh and holds no run tier; otherwise "run", with the shard count of an existing tier (or
// fitted to partition_count) and the hot-tier limits when neither is set. Nothing for a null record or another
// back end. Called at engine open and by the memory plan, before validation.
struct NodeConfig;
void ledger_config_resolve_dedup_backend(NodeConfig* cfg);
