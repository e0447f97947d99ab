// Pruning of the checkpoint mirror's partition index: identities retired at the history floor (floor prune) and
// terminal identities the live idempotency tier answers for (tier prune), split over "odb-ckpt-prune" threads for a
// large index; and the sampling-off latch that such a prune carries and clears.
// Invariant: an identity leaves the mirror only when it is retired at the floor or the tier answered for it at or
// above its final seq; lookup errors and unexpected absences keep it resident.
// Callers: the committed-WAL checkpoint, the warm mirror's feed and the content audit; the engine open (latch).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct LedgerEngine;
struct PartitionEntry;
struct PartitionIndex;

constexpr const char* CHECKPOINT_PRUNE_SAMPLING_OFF_FILE = "checkpoint_prune_sampling_off";
constexpr uint32_t CHECKPOINT_PRUNE_BATCH_MAX = 256;
// Threads are started only for an index holding more identities than this.
constexpr uint64_t CHECKPOINT_PRUNE_THREADED_MIN = 65535;
constexpr uint32_t CHECKPOINT_PRUNE_THREADS_MAX = 8;

// What the live engine keeps of the prunes: its `ckpt_prune`, attached zeroed by the open.
struct CheckpointPruneCounters {
  std::atomic<uint64_t> idem_floor_mirror_pruned_total{0};
  std::atomic<uint64_t> withheld_expected_total{0};
  std::atomic<uint64_t> withheld_unexpected_above_total{0};  // unexpected, above the highest seq of earlier prunes
  std::atomic<uint64_t> lookup_errors_total{0};
  std::atomic<uint64_t> highest_tier_prune_seq{0};
  std::atomic<uint64_t> last_withheld{0};      // withheld-as-expected of the last prune
  std::atomic<uint64_t> previous_withheld{0};  // and of the one before it
  // 1 while sampled verification stays off (the latch file exists); loaded at open, cleared by a clean prune.
  std::atomic<uint8_t> checkpoint_prune_sampling_off{0};
};

// The tier's bounds, read from the live engine by the caller: the tier's coverage seq and the idempotency
// indexer's durable seq (-1 when that indexer is not active).
struct CheckpointPruneBounds {
  uint64_t coverage_seq;
  int64_t d1_durable;
};

// The bounds as the live engine stands now.
CheckpointPruneBounds checkpoint_prune_bounds_live(LedgerEngine* live);

// One tier-prune range's approval context.
struct CheckpointPruneContext {
  LedgerEngine* live;
  uint64_t highest_before;  // the highest tier-prune seq of earlier prunes
  void* batch;              // the open batched lookup, or null
  uint32_t batch_count;
  uint8_t ids[CHECKPOINT_PRUNE_BATCH_MAX][32];
  uint64_t lookup_errors;
  uint64_t withheld_expected;
  uint64_t withheld_unexpected;
  uint64_t withheld_unexpected_above;
  uint64_t unexpected_posted;
  uint64_t unexpected_voided;
  uint64_t unexpected_expired;
};

// One range of partitions [first, end) and what its walk found.
struct CheckpointPruneRange {
  PartitionIndex* index;
  uint32_t first;
  uint32_t end;
  uint64_t bound;
  CheckpointPruneContext context;
  uint64_t removed;
  uint64_t withheld;
};

// Prunes the mirror at prune seq a. Outputs: floor-pruned and tier-pruned counts, tier-withheld (declined
// candidates), threads used (1 when none was started) and ledger_mono_ns() after each of the two prunes.
// 0, or -1 for a missing engine.
int checkpoint_mirror_prune_at(LedgerEngine* mirror, LedgerEngine* live, uint64_t a,
                               const CheckpointPruneBounds* bounds, uint64_t* floor_pruned, uint64_t* tier_pruned,
                               uint64_t* tier_withheld, uint32_t* threads, uint64_t* floor_done_ns,
                               uint64_t* tier_done_ns);

// The floor prune's approval: always 1 (what sits at or below the floor is retired).
int checkpoint_prune_retired(const PartitionEntry* entry, void* context);
// The tier prune's approval (context: CheckpointPruneContext): 1 remove, 0 keep.
int checkpoint_prune_tier_holds(const PartitionEntry* entry, void* context);
// Shown each batch of up to 256 candidates before their approvals; (null, 0) ends the open batch.
void checkpoint_prune_batch(const PartitionEntry* candidates, uint32_t count, void* context);
// 1 when the entry's absence from the live tier is expected: retired at the live history floor, within the last
// install's set, or at or below what boot recovery rebuilt the tier through.
int checkpoint_prune_special(const LedgerEngine* live, const PartitionEntry* entry);
// Body of an "odb-ckpt-prune" thread (range: CheckpointPruneRange); its result is null.
void* checkpoint_prune_worker(void* range);

// How many ranges a tier prune uses: 1 unless the index has more than one partition and more than 65,535
// identities; then half the CPUs (none below 2), at most 8, at most dedup_run_shards when that is non-zero,
// at most the partition count, rounded down to a power of two.
uint32_t checkpoint_prune_thread_plan(uint32_t partition_count, uint64_t resident, int64_t cpus,
                                      uint32_t dedup_run_shards);

// The latch file's path: "<meta_dir or data_dir>/checkpoint_prune_sampling_off". 0, or -1 when it does not fit.
int checkpoint_prune_latch_path(const LedgerEngine* live, char* out, size_t out_size);
