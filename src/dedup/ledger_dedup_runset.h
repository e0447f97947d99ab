// Shard run set: the live runs of one shard directory, newest first, backed by the shard's manifest.
// Invariant: a lookup answers 0 only when every live run proved the identity absent; a run that cannot be
// opened or proved poisons the shard, which then answers every lookup "cannot prove" until the cause clears.
// Callers: the sharded run tier (lookups, batches, publish, floor drop, reset, walk, verify, scrub, statistics).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dedup/ledger_dedup_manifest.h"
#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_store.h"
#include "store/ledger_partition_index.h"

struct ShardRunSet;
struct DedupRun;

constexpr uint32_t DEDUP_RUNSET_MAX_SLOTS = 4096;
constexpr uint32_t DEDUP_RUNSET_LOOKUP_RUNS = 128;

// One shard group of a lookup batch: referenced handles (newest first) and the filter verdict of every
// (identity, run) pair, row by row. Zero-initialise before begin; end releases everything.
struct DedupShardBatchState {
  DedupRun* runs[DEDUP_RUNSET_LOOKUP_RUNS];
  uint32_t handle_count;
  uint32_t id_count;
  uint8_t* verdicts;  // id_count x handle_count bytes
};

// A run written and verified but not yet recorded in the manifest (publish's first half).
struct DedupRunsetPrepared {
  DedupRun* run;  // null: nothing to commit
  RunManifestLive meta;
  char path[DEDUP_RUN_PATH_MAX];
};

// Filter totals of the tier (40 bytes), summed over shards.
struct DedupFilterTotals {
  uint64_t filter_bytes;
  uint32_t fuse_runs;
  uint32_t fuse32_runs;
  uint32_t filter_drops;
  uint32_t index_retirements;
  uint64_t addressing_failed;
  uint64_t reopened;
};
static_assert(sizeof(DedupFilterTotals) == 40);

int dedup_runset_open(const char* shard_dir, ShardRunSet** out);
void dedup_runset_close(ShardRunSet* set);

// Lookups: 1 found (entry filled when given), 0 absent, -1 cannot prove absence.
int dedup_runset_lookup(ShardRunSet* set, const uint8_t* id, DedupRunEntry* entry);
// Fills state for n identities (fuse_keys may be null); answers the read-ahead hints requested with prefetch set.
uint64_t dedup_runset_batch_begin(ShardRunSet* set, const uint8_t (*ids)[32], const uint64_t* fuse_keys, size_t n,
                                  int prefetch, DedupShardBatchState* state);
// index: the identity's position among the n handed to batch_begin.
int dedup_runset_lookup_batched(ShardRunSet* set, DedupShardBatchState* state, uint32_t index, const uint8_t* id,
                                DedupRunEntry* entry);
// The batched lookup when it needs no read: 0 absent (the live set is empty, or it is still the batch's snapshot
// and every run's filter verdict rules id out), 2 when it would read (or cannot prove): ask
// dedup_runset_lookup_batched then.
int dedup_runset_absent_without_read(ShardRunSet* set, const DedupShardBatchState* state, uint32_t index,
                                     const uint8_t* id);
void dedup_runset_batch_end(DedupShardBatchState* state);
uint64_t dedup_runset_prefetch(ShardRunSet* set, const uint8_t (*ids)[32], size_t n);

// Publishing: one new run from n partition entries of this shard.
int dedup_runset_publish(ShardRunSet* set, const PartitionEntry* entries, size_t n);
int dedup_runset_publish_prepare(ShardRunSet* set, const PartitionEntry* entries, size_t n,
                                 DedupRunsetPrepared* prepared);
int dedup_runset_publish_commit(ShardRunSet* set, DedupRunsetPrepared* prepared);
void dedup_runset_publish_discard(DedupRunsetPrepared* prepared);

// Retirement and reset.
int64_t dedup_runset_floor_drop(ShardRunSet* set, uint64_t floor, uint32_t* dropped, uint32_t* kept);
int dedup_runset_drop_all(ShardRunSet* set);
uint32_t dedup_runset_quarantined(ShardRunSet* set);
int dedup_runset_retire_quarantined(ShardRunSet* set);

// Every identity once, in identity order, as the newest run holding it has it; a non-zero callback answer stops
// the walk and is returned; -1 when the shard cannot be read whole or one of its runs failed its body CRC. No entry
// is handed on before its run's body has matched its CRC; a run that fails is quarantined (the shard is poisoned),
// and one found rotten only by the check after a whole walk fails that walk, whose caller drops what it received.
int dedup_runset_walk(ShardRunSet* set, DedupScanFn callback, void* user);
int dedup_runset_verify(ShardRunSet* set);

// Background scrub: reads up to budget bytes of run bodies, verifying their CRCs; answers the bytes read.
uint64_t dedup_runset_scrub_step(ShardRunSet* set, uint64_t budget_bytes);
void dedup_runset_scrub_stats(ShardRunSet* set, uint64_t* passes, uint64_t* bytes, uint64_t* failures);
uint32_t dedup_runset_unverified_runs(ShardRunSet* set);

// Counters.
uint32_t dedup_runset_run_count(ShardRunSet* set);
uint64_t dedup_runset_entry_count(ShardRunSet* set);
uint64_t dedup_runset_empty_lookups(ShardRunSet* set);
int dedup_runset_is_poisoned(ShardRunSet* set);
int dedup_runset_manifest_broken(ShardRunSet* set);
uint64_t dedup_runset_max_seq(ShardRunSet* set);
void dedup_runset_filter_stats(ShardRunSet* set, uint64_t* negatives, uint64_t* bypass, uint64_t* valid_filter_runs);
// Adds this shard's figures into totals.
void dedup_runset_filter_totals(ShardRunSet* set, DedupFilterTotals* totals);
void dedup_runset_set_write_filter(ShardRunSet* set, uint32_t mode);

// Test switches.
void dedup_runset_test_poison(ShardRunSet* set);
void dedup_runset_test_unpoison(ShardRunSet* set);
// Removes live slot index and appends its remove record without the lane locks: 0, or -1.
int dedup_runset_test_retire_unlocked(ShardRunSet* set, uint32_t index);
// Reads one slot's reserved word, entry count and merging mark: 0, or -1 when out of range.
int dedup_runset_test_slot_meta(ShardRunSet* set, uint32_t index, uint32_t* reserved, uint64_t* entries,
                                uint8_t* merging);
// Live slot index's handle with a reference the caller drops; null when out of range.
DedupRun* dedup_runset_test_run(ShardRunSet* set, uint32_t index);
// Size above which merges, walks and scrubs drop cached pages behind them; all ones restores 64 MiB.
void dedup_runset_test_drop_min_bytes(uint64_t bytes);
