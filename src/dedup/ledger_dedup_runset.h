// Shard run set: the live runs of one shard directory, newest first, backed by the shard's manifest.
// Invariant: a lookup answers 0 only when every live run proved the identity absent; a run that cannot be
// opened or proved poisons the shard, which then answers every lookup "cannot prove" until the cause clears.
// Callers: the sharded run tier (lookups, publish, floor drop, reset, quarantine retirement).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dedup/ledger_dedup_store.h"
#include "store/ledger_partition_index.h"

struct ShardRunSet;

constexpr uint32_t DEDUP_RUNSET_MAX_SLOTS = 4096;
constexpr uint32_t DEDUP_RUNSET_LOOKUP_RUNS = 128;

int dedup_runset_open(const char* shard_dir, ShardRunSet** out);
void dedup_runset_close(ShardRunSet* set);
// 1 found (entry filled when given), 0 absent, -1 cannot prove absence.
int dedup_runset_lookup(ShardRunSet* set, const uint8_t* id, DedupRunEntry* entry);
int dedup_runset_publish(ShardRunSet* set, const PartitionEntry* entries, size_t n);
int64_t dedup_runset_floor_drop(ShardRunSet* set, uint64_t floor, uint32_t* dropped, uint32_t* kept);
int dedup_runset_drop_all(ShardRunSet* set);
uint32_t dedup_runset_quarantined(ShardRunSet* set);
int dedup_runset_retire_quarantined(ShardRunSet* set);
uint32_t dedup_runset_run_count(ShardRunSet* set);
uint64_t dedup_runset_entry_count(ShardRunSet* set);
uint64_t dedup_runset_empty_lookups(ShardRunSet* set);
int dedup_runset_is_poisoned(ShardRunSet* set);
int dedup_runset_manifest_broken(ShardRunSet* set);
uint64_t dedup_runset_max_seq(ShardRunSet* set);
void dedup_runset_set_write_filter(ShardRunSet* set, uint32_t mode);

// Test switches.
void dedup_runset_test_poison(ShardRunSet* set);
void dedup_runset_test_unpoison(ShardRunSet* set);
// Live slot index's handle with a reference the caller drops; null when out of range.
struct DedupRun;
DedupRun* dedup_runset_test_run(ShardRunSet* set, uint32_t index);
