// Sharded run tier of the idempotency store: <dir>/dedup_runs split into 1..64 shard directories by the first
// 12 bits of an identity, plus the tier-wide SHARDS and COVERAGE records, compactor threads and batched lookups.
// Invariant: the recorded shard count never changes (it is the routing function), and the coverage value in
// memory never runs ahead of the COVERAGE record on disk.
// Callers: the run back end (ledger_dedup_runstore), and the dedup_backend resolution (dedup_shardset_read_shards).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dedup/ledger_dedup_runset.h"
#include "dedup/ledger_dedup_store.h"
#include "store/ledger_partition_index.h"

struct DedupRunTier;
struct DedupLookupBatch;
struct ShardRunSet;
struct RunStoreState;

constexpr uint32_t DEDUP_TIER_MAX_SHARDS = 64;
constexpr size_t DEDUP_TIER_RECORD_SIZE = 32;
constexpr uint32_t DEDUP_SHARDS_MAGIC = 0x44485344;    // "DSHD"
constexpr uint32_t DEDUP_COVERAGE_MAGIC = 0x564F4344;  // "DCOV"
constexpr uint32_t DEDUP_TIER_RECORD_VERSION = 1;
constexpr size_t DEDUP_TIER_REC_OFF_MAGIC = 0;
constexpr size_t DEDUP_TIER_REC_OFF_VERSION = 4;
constexpr size_t DEDUP_TIER_REC_OFF_VALUE = 8;
constexpr size_t DEDUP_TIER_REC_OFF_RESERVED = 16;
constexpr size_t DEDUP_TIER_REC_OFF_CRC = 28;
static_assert(DEDUP_TIER_REC_OFF_CRC + 4 == DEDUP_TIER_RECORD_SIZE);

// Record codec shared by SHARDS and COVERAGE: encode into 32 bytes; decode answers 0 when magic, version and CRC
// hold (the value is then written to *value), else -1.
void dedup_tier_record_encode(uint32_t magic, uint64_t value, uint8_t* out);
int dedup_tier_record_decode(const uint8_t* in, size_t len, uint32_t magic, uint64_t* value);

// Opens or creates the tier at path and stores it in state->tier; 0 or -1 (logged, nothing left running).
int dedup_shardset_open_ex(const char* path, uint32_t shards, int io_idle, RunStoreState* state);
int dedup_shardset_open(const char* path, uint32_t shards, RunStoreState* state);
void dedup_shardset_close(DedupRunTier* tier);
// 0 with *out set when the tier directory's SHARDS record is valid and its count lies in 1..64, else -1.
int dedup_shardset_read_shards(const char* path, uint32_t* out);

// Routing and lookups: 1 found (entry filled when given), 0 absent, -1 cannot prove absence.
uint32_t dedup_shardset_count(const DedupRunTier* tier);
uint32_t dedup_shardset_shard_of(const DedupRunTier* tier, const uint8_t* id);
int dedup_shardset_lookup(DedupRunTier* tier, const uint8_t* id, DedupRunEntry* entry);
uint64_t dedup_shardset_prefetch(DedupRunTier* tier, const uint8_t (*ids)[32], size_t n);
DedupLookupBatch* dedup_shardset_batch_begin(DedupRunTier* tier, const uint8_t (*ids)[32], size_t n, int prefetch,
                                             uint64_t* hints);
int dedup_shardset_lookup_batched(DedupRunTier* tier, DedupLookupBatch* batch, const uint8_t* id, DedupRunEntry* entry);
// 0 when the batch proves id absent without a read, 2 when dedup_shardset_lookup_batched must answer.
int dedup_shardset_absent_without_read(DedupRunTier* tier, const DedupLookupBatch* batch, const uint8_t* id);
void dedup_shardset_batch_end(DedupLookupBatch* batch);

// Publishing and coverage. Publish: -1 for a null tier or a null array with n > 0, 0 for n = 0.
int dedup_shardset_publish(DedupRunTier* tier, const PartitionEntry* entries, size_t n);
int dedup_shardset_publish_uncovered(DedupRunTier* tier, const PartitionEntry* entries, size_t n);
int dedup_shardset_coverage_advance(DedupRunTier* tier, uint64_t seq);
uint64_t dedup_shardset_coverage_seq(DedupRunTier* tier);

// Compaction.
void dedup_shardset_signal_compaction(DedupRunTier* tier);
int dedup_shardset_compact_to(DedupRunTier* tier, uint32_t threshold, uint32_t target);
uint32_t dedup_shardset_max_run_count(DedupRunTier* tier);
uint32_t dedup_shardset_run_count(DedupRunTier* tier);
void dedup_shardset_debt(DedupRunTier* tier, DedupCompactionDebt* debt);
void dedup_shardset_set_compactor_io_idle(DedupRunTier* tier, int flag);

// Maintenance.
int64_t dedup_shardset_floor_drop(DedupRunTier* tier, uint64_t floor, uint32_t* dropped, uint32_t* kept);
int dedup_shardset_reset(DedupRunTier* tier);
uint32_t dedup_shardset_quarantined(DedupRunTier* tier);
int dedup_shardset_retire_quarantined(DedupRunTier* tier);
int dedup_shardset_verify(DedupRunTier* tier);
// Every identity once, shard by shard, as held by the newest run of its shard; a shard that answers non-zero
// (a callback stop or an unreadable shard) ends the walk with -1.
int dedup_shardset_walk(DedupRunTier* tier, DedupScanFn callback, void* user);

// Scrub and filters.
void dedup_shardset_set_scrub_rate(DedupRunTier* tier, uint64_t bytes_per_second);
void dedup_shardset_set_write_filter(DedupRunTier* tier, uint32_t mode);
void dedup_shardset_scrub_stats(DedupRunTier* tier, uint64_t* passes, uint64_t* bytes, uint64_t* failures);
void dedup_shardset_filter_stats(DedupRunTier* tier, uint64_t* negatives, uint64_t* bypass,
                                 uint64_t* valid_filter_runs);
void dedup_shardset_filter_totals(DedupRunTier* tier, DedupFilterTotals* totals);

// Health and counts.
int dedup_shardset_is_poisoned(DedupRunTier* tier);
int dedup_shardset_poisoned_shard(DedupRunTier* tier);
uint64_t dedup_shardset_entry_count(DedupRunTier* tier);
uint64_t dedup_shardset_empty_lookups(DedupRunTier* tier);

// Scrub bytes one shard may read after elapsed_ns: its share max(1, rate / shards) bytes per second over at most
// one second of elapsed time.
uint64_t dedup_shardset_scrub_budget(uint64_t rate_bytes_per_second, uint32_t shards, uint64_t elapsed_ns);

// Process-wide number of shard-opening workers; 0 means the online processor count.
void dedup_shardset_set_open_threads(uint32_t n);

// Test switches.
void dedup_shardset_test_set_open_delay_us(uint32_t us);
uint32_t dedup_shardset_test_open_max_concurrency();
ShardRunSet* dedup_shardset_test_runset(DedupRunTier* tier, uint32_t index);
